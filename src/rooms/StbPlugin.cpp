/*
 * Loads the set-top-box library afresh for each call, looks up one entry point, calls it and
 * unloads the library on return. An unconfigured or unloadable library, or a missing symbol, gives
 * NoPlugin rather than an error; a nonzero return code becomes an error text.
 */
#include "rooms/StbPlugin.h"

#include "rooms/StbPluginAbi.h"

#include <dlfcn.h>

#include <utility>

namespace ktv {

namespace {

// The library handle for one call; closed when the call is over.
class LoadedPlugin {
public:
    explicit LoadedPlugin(const std::filesystem::path &library)
    {
        // An empty path leaves the handle null, which makes every symbol lookup return null.
        if (!library.empty())
            m_handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    ~LoadedPlugin()
    {
        if (m_handle)
            ::dlclose(m_handle);
    }
    LoadedPlugin(const LoadedPlugin &) = delete;
    LoadedPlugin &operator=(const LoadedPlugin &) = delete;

    template <typename Fn> Fn symbol(const char *name) const
    {
        return m_handle ? reinterpret_cast<Fn>(::dlsym(m_handle, name)) : nullptr;
    }

    std::string failureText(int code) const
    {
        std::string text;
        // The library's own text is preferred; a missing function or a null or empty text falls
        // back to the code, e.g. code 3 gives "set-top-box plugin failed with code 3".
        if (auto lastError = symbol<StbLastErrorTextFn>("LastErrorText"))
            if (const char *t = lastError())
                text = t;
        return text.empty() ? "set-top-box plugin failed with code " + std::to_string(code) : text;
    }

private:
    void *m_handle = nullptr;
};

} // namespace

StbPlugin::StbPlugin(std::filesystem::path library) : m_library(std::move(library)) {}

tl::expected<StbPlugin::Outcome, std::string> StbPlugin::operationRoom(const std::string &roomIp, int command) const
{
    // The loaded library lives until the call returns, so failureText can still read its error
    // text.
    LoadedPlugin plugin(m_library);
    auto fn = plugin.symbol<StbOperationRoomFn>("OperationRoom");
    if (!fn)
        return Outcome::NoPlugin;
    if (int rc = fn(roomIp.c_str(), command); rc != 0)
        return tl::unexpected(plugin.failureText(rc));
    return Outcome::Sent;
}

tl::expected<StbPlugin::Outcome, std::string> StbPlugin::sendCaptions(const std::string &roomIp,
                                                                       const std::string &caption) const
{
    LoadedPlugin plugin(m_library);
    auto fn = plugin.symbol<StbSendCaptionsFn>("SendCaptions");
    if (!fn)
        return Outcome::NoPlugin;
    if (int rc = fn(roomIp.c_str(), 99, 0, "CAPTION", caption.c_str()); rc != 0)
        return tl::unexpected(plugin.failureText(rc));
    return Outcome::Sent;
}

} // namespace ktv
