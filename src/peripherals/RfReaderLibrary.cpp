/*
 * Opens the reader library with dlopen, looks up each interface function by name into a local
 * table, and stores the handle and table in the object only once every required entry is present.
 * Otherwise the handle is closed and the error names the missing file or function. unload clears
 * the table before closing, so fn() never hands out pointers into a closed library; the destructor
 * and every load start with it.
 */
#include "peripherals/RfReaderLibrary.h"

#include <dlfcn.h>

namespace ktv {

namespace {

template <typename Fn>
void take(void *handle, const char *name, Fn &out)
{
    // dlsym yields null for an absent symbol; the null stays in the table and the required list
    // below decides whether that matters.
    out = reinterpret_cast<Fn>(::dlsym(handle, name));
}

} // namespace

RfReaderLibrary::~RfReaderLibrary()
{
    unload();
}

tl::expected<void, std::string> RfReaderLibrary::load(const std::string &file)
{
    // Unloading first means a failed load leaves nothing loaded, rather than the previous library.
    unload();
    if (file.empty())
        return tl::unexpected(std::string("no reader library configured"));
    void *handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = ::dlerror();
        return tl::unexpected(std::string("cannot load ") + file + ": " + (why ? why : "unknown error"));
    }
    RfReaderFunctions fn;
    take(handle, "rf_init", fn.rf_init);
    take(handle, "rf_beep", fn.rf_beep);
    take(handle, "rf_get_status", fn.rf_get_status);
    take(handle, "rf_load_key", fn.rf_load_key);
    take(handle, "rf_load_key_hex", fn.rf_load_key_hex);
    take(handle, "rf_card", fn.rf_card);
    take(handle, "rf_authentication", fn.rf_authentication);
    take(handle, "rf_read", fn.rf_read);
    take(handle, "rf_read_hex", fn.rf_read_hex);
    take(handle, "rf_write", fn.rf_write);
    take(handle, "rf_halt", fn.rf_halt);
    take(handle, "rf_exit", fn.rf_exit);

    // rf_load_key, rf_read and rf_halt are left out here, so a library without them still loads,
    // with those entries null.
    const std::pair<const char *, bool> required[] = {
        {"rf_init", fn.rf_init != nullptr},
        {"rf_beep", fn.rf_beep != nullptr},
        {"rf_get_status", fn.rf_get_status != nullptr},
        {"rf_load_key_hex", fn.rf_load_key_hex != nullptr},
        {"rf_card", fn.rf_card != nullptr},
        {"rf_authentication", fn.rf_authentication != nullptr},
        {"rf_read_hex", fn.rf_read_hex != nullptr},
        {"rf_write", fn.rf_write != nullptr},
        {"rf_exit", fn.rf_exit != nullptr},
    };
    for (const auto &[name, present] : required) {
        if (!present) {
            ::dlclose(handle);
            return tl::unexpected(file + " lacks " + name);
        }
    }
    // Handle and table are stored together only after every check passed, so loaded() and fn()
    // always agree.
    m_handle = handle;
    m_fn = fn;
    return {};
}

void RfReaderLibrary::unload()
{
    // The table is cleared before dlclose, so no caller of fn() sees pointers into a library being
    // closed.
    m_fn = {};
    if (m_handle) {
        ::dlclose(m_handle);
        m_handle = nullptr;
    }
}

} // namespace ktv
