#pragma once
// VoiceCardLibrary: the caller-id voice card's driver library, loaded at run
// time and unloaded with this object. The driver's functions are taken by
// name; a library that lacks one of them is as good as missing.
//
// Texts cross this interface as the driver gives and takes them: bytes in
// the PC's ANSI code page. Nothing says the driver is thread-safe,
// so its owner calls it from one thread at a time (the main thread to start
// it, then the poll thread, then the main thread to close it).

#include <tl/expected.hpp>

#include <memory>
#include <string>

namespace ktv {

class VoiceCardLibrary {
public:
    // dlopen `library` (a bare name is looked for on the library search path,
    // a path is taken as it stands) and take every function. The error is
    // the loader's text or names the missing function. Does not throw.
    [[nodiscard]] static tl::expected<std::unique_ptr<VoiceCardLibrary>, std::string>
    load(const std::string &library);

    // Unloads the library. The caller has closed the card first.
    ~VoiceCardLibrary();
    VoiceCardLibrary(const VoiceCardLibrary &) = delete;
    VoiceCardLibrary &operator=(const VoiceCardLibrary &) = delete;

    // Start the card with its configuration and index files (ANSI paths);
    // 0 means the card runs.
    int SsmStartCti(const std::string &configFile, const std::string &indexFile);
    // The driver's last error text (ANSI), at most 200 bytes.
    std::string SsmGetLastErrMsg();
    int SsmGetMaxCh();
    // 1 when `direction` holds the channel's direction (0 incoming only,
    // 1 outgoing only, 2 both).
    int SsmGetAutoCallDirection(int channel, int *direction);
    // The channel's state; 2 is ringing.
    int SsmGetChState(int channel);
    // Above 0 when a caller number (ANSI, at most 100 bytes) was written
    // into `ansiNumber`; otherwise `ansiNumber` is empty.
    int SsmGetCallerId(int channel, std::string &ansiNumber);
    int SsmCloseCti();

private:
    using StartCtiFn = int (*)(const char *, const char *);
    using GetLastErrMsgFn = int (*)(char *);
    using GetMaxChFn = int (*)();
    using GetAutoCallDirectionFn = int (*)(int, int *);
    using GetChStateFn = int (*)(int);
    using GetCallerIdFn = int (*)(int, char *);
    using CloseCtiFn = int (*)();

    explicit VoiceCardLibrary(void *handle) : m_handle(handle) {}

    void *m_handle = nullptr;
    StartCtiFn m_startCti = nullptr;
    GetLastErrMsgFn m_getLastErrMsg = nullptr;
    GetMaxChFn m_getMaxCh = nullptr;
    GetAutoCallDirectionFn m_getAutoCallDirection = nullptr;
    GetChStateFn m_getChState = nullptr;
    GetCallerIdFn m_getCallerId = nullptr;
    CloseCtiFn m_closeCti = nullptr;
};

} // namespace ktv
