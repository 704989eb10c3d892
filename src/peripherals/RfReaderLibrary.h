#pragma once
// The RF card reader library, loaded at run time from the file a deployment
// names, its functions taken by name (see RfReaderAbi.h).
//
// Every function of the library's interface is looked up. The nine the card
// worker calls are required: rf_init, rf_beep, rf_get_status,
// rf_load_key_hex, rf_card, rf_authentication, rf_read_hex, rf_write and
// rf_exit; a library without one of them counts as missing. rf_load_key,
// rf_read and rf_halt are taken when present and may be null.
//
// Threads: load and unload on one thread while no call is running; the
// functions themselves are the library's (the card worker calls them from
// its own thread only). Nothing throws.

#include "peripherals/RfReaderAbi.h"

#include <tl/expected.hpp>

#include <string>

namespace ktv {

struct RfReaderFunctions {
    RfInitFn rf_init = nullptr;
    RfBeepFn rf_beep = nullptr;
    RfGetStatusFn rf_get_status = nullptr;
    RfLoadKeyFn rf_load_key = nullptr;
    RfLoadKeyHexFn rf_load_key_hex = nullptr;
    RfCardFn rf_card = nullptr;
    RfAuthenticationFn rf_authentication = nullptr;
    RfReadFn rf_read = nullptr;
    RfReadHexFn rf_read_hex = nullptr;
    RfWriteFn rf_write = nullptr;
    RfHaltFn rf_halt = nullptr;
    RfExitFn rf_exit = nullptr;
};

class RfReaderLibrary {
public:
    RfReaderLibrary() = default;
    // Unloads.
    ~RfReaderLibrary();
    RfReaderLibrary(const RfReaderLibrary &) = delete;
    RfReaderLibrary &operator=(const RfReaderLibrary &) = delete;

    // Load `file` (a bare name is looked for on the library search path) and
    // take its functions. The error says what is missing: the file or a
    // required function. Loading again unloads the previous library first.
    [[nodiscard]] tl::expected<void, std::string> load(const std::string &file);
    void unload();
    bool loaded() const { return m_handle != nullptr; }

    // The functions of the loaded library; all null when none is loaded.
    const RfReaderFunctions &fn() const { return m_fn; }

private:
    void *m_handle = nullptr;
    RfReaderFunctions m_fn;
};

} // namespace ktv
