/*
 * Looks up the voice card driver's seven functions by name into members of an object that owns the
 * dlopen handle, and wraps each one in a method with C++ types. load either returns an object with
 * every pointer set or an error naming the first missing symbol. When it fails, the partly filled
 * object is destroyed, which closes the handle. The two text calls give the driver a zeroed buffer
 * one byte larger than it writes and cut the result at the first NUL.
 */
#include "peripherals/VoiceCardLibrary.h"

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <type_traits>

namespace ktv {

namespace {

// The driver writes into buffers of these sizes; one byte more, kept zero,
// stops a reader even when the driver fills the buffer to the end.
constexpr std::size_t kErrorTextBytes = 200;
constexpr std::size_t kCallerIdBytes = 100;

template <std::size_t N> std::string terminatedText(const std::array<char, N> &buffer)
{
    // The length is capped at N - 1, so the final zero byte is never read as text: a 101-byte
    // caller-id buffer gives at most 100 characters.
    return std::string(buffer.data(), ::strnlen(buffer.data(), N - 1));
}

} // namespace

tl::expected<std::unique_ptr<VoiceCardLibrary>, std::string> VoiceCardLibrary::load(const std::string &library)
{
    if (library.empty())
        return tl::unexpected(std::string("no voice card library configured"));
    void *handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *error = ::dlerror();
        return tl::unexpected(std::string(error ? error : "dlopen failed"));
    }
    // The unique_ptr owns the handle from here, so every early return below closes it through the
    // destructor.
    std::unique_ptr<VoiceCardLibrary> card(new VoiceCardLibrary(handle));
    std::string missing;
    auto take = [&](auto &fn, const char *name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
        // Only the first missing name is kept: with SsmGetChState and SsmCloseCti both absent, the
        // error names SsmGetChState.
        if (!fn && missing.empty())
            missing = name;
    };
    take(card->m_startCti, "SsmStartCti");
    take(card->m_getLastErrMsg, "SsmGetLastErrMsg");
    take(card->m_getMaxCh, "SsmGetMaxCh");
    take(card->m_getAutoCallDirection, "SsmGetAutoCallDirection");
    take(card->m_getChState, "SsmGetChState");
    take(card->m_getCallerId, "SsmGetCallerId");
    take(card->m_closeCti, "SsmCloseCti");
    if (!missing.empty())
        return tl::unexpected("the voice card library lacks " + missing);
    return card;
}

VoiceCardLibrary::~VoiceCardLibrary()
{
    if (m_handle)
        ::dlclose(m_handle);
}

int VoiceCardLibrary::SsmStartCti(const std::string &configFile, const std::string &indexFile)
{
    return m_startCti(configFile.c_str(), indexFile.c_str());
}

std::string VoiceCardLibrary::SsmGetLastErrMsg()
{
    std::array<char, kErrorTextBytes + 1> buffer{};
    m_getLastErrMsg(buffer.data());
    return terminatedText(buffer);
}

int VoiceCardLibrary::SsmGetMaxCh()
{
    return m_getMaxCh();
}

int VoiceCardLibrary::SsmGetAutoCallDirection(int channel, int *direction)
{
    return m_getAutoCallDirection(channel, direction);
}

int VoiceCardLibrary::SsmGetChState(int channel)
{
    return m_getChState(channel);
}

int VoiceCardLibrary::SsmGetCallerId(int channel, std::string &ansiNumber)
{
    std::array<char, kCallerIdBytes + 1> buffer{};
    const int written = m_getCallerId(channel, buffer.data());
    // A zero or negative count gives an empty number, whatever the buffer holds. The count is
    // still returned, so a caller can treat a value of 0 or less as no number yet.
    ansiNumber = written > 0 ? terminatedText(buffer) : std::string();
    return written;
}

int VoiceCardLibrary::SsmCloseCti()
{
    return m_closeCti();
}

} // namespace ktv
