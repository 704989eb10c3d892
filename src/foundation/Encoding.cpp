#include "foundation/Encoding.h"

#include <atomic>
#include <cerrno>
#include <iconv.h>
#include <map>
#include <mutex>

namespace ktv {

namespace {

std::mutex g_cpLock;
std::string g_codePage = "GBK";
// Bumped whenever the code page changes, so a thread's cached converter
// knows it is stale without taking the lock on every text.
std::atomic<unsigned> g_cpGeneration{1};

// Length of the UTF-8 sequence starting with this byte, 1 for junk, so a bad
// byte is skipped alone and the rest of the text survives.
std::size_t utf8SeqLen(unsigned char c)
{
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return 4;
    return 1;
}

const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

// iconv descriptors are not thread-safe and costly to open, so each thread
// keeps its own per direction. Each one holds tens of kilobytes of tables,
// and print workers are made afresh at every login: the holder closes them
// when its thread ends.
struct DescriptorCache {
    std::map<std::pair<std::string, std::string>, iconv_t> open;
    DescriptorCache() = default;
    DescriptorCache(const DescriptorCache &) = delete;
    DescriptorCache &operator=(const DescriptorCache &) = delete;
    ~DescriptorCache()
    {
        for (auto &entry : open)
            if (entry.second != kNoDescriptor)
                iconv_close(entry.second);
    }
};

iconv_t descriptor(const char *from, const char *to)
{
    thread_local DescriptorCache cache;
    auto key = std::make_pair(std::string(from), std::string(to));
    auto it = cache.open.find(key);
    if (it != cache.open.end()) {
        iconv(it->second, nullptr, nullptr, nullptr, nullptr);
        return it->second;
    }
    iconv_t cd = iconv_open(to, from);
    cache.open.emplace(key, cd);
    return cd;
}

// Appends `in` converted through `cd`; every caller, whole texts or one
// line at a time, goes through these same substitution rules.
void convertInto(std::string &out, std::string_view in, iconv_t cd, bool fromUtf8, std::string_view replacement)
{
    char buf[1024];
    char *src = const_cast<char *>(in.data());
    std::size_t srcLeft = in.size();
    while (srcLeft > 0) {
        char *dst = buf;
        std::size_t dstLeft = sizeof buf;
        std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        out.append(buf, sizeof buf - dstLeft);
        if (rc != static_cast<std::size_t>(-1))
            continue;
        if (errno == E2BIG)
            continue;
        // EILSEQ or EINVAL (truncated input): substitute and skip one character.
        out.append(replacement);
        std::size_t skip = fromUtf8 ? utf8SeqLen(static_cast<unsigned char>(*src)) : 1;
        if (skip > srcLeft) skip = srcLeft;
        src += skip;
        srcLeft -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush any shift state.
    char *dst = buf;
    std::size_t dstLeft = sizeof buf;
    iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    out.append(buf, sizeof buf - dstLeft);
}

// The calling thread's converter to the current ANSI code page.
struct AnsiTarget {
    unsigned generation = 0;
    iconv_t cd = kNoDescriptor;
    // The code page writes every ASCII byte as itself (GBK, BIG5, the
    // Windows single-byte pages), so ASCII texts need no conversion.
    bool asciiAsIs = false;
};

const AnsiTarget &ansiTarget()
{
    thread_local AnsiTarget target;
    const unsigned generation = g_cpGeneration.load(std::memory_order_acquire);
    if (target.generation == generation)
        return target;
    const std::string cp = ansiCodePage();
    target.cd = descriptor("UTF-8", cp.c_str());
    target.asciiAsIs = false;
    if (target.cd != kNoDescriptor) {
        std::string ascii(128, '\0');
        for (int c = 0; c < 128; ++c)
            ascii[std::size_t(c)] = char(c);
        std::string converted;
        convertInto(converted, ascii, target.cd, true, "?");
        target.asciiAsIs = converted == ascii;
    }
    target.generation = generation;
    return target;
}

bool isAscii(std::string_view s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

} // namespace

bool setAnsiCodePage(const std::string &name)
{
    iconv_t cd = iconv_open(name.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(cd);
    std::lock_guard lock(g_cpLock);
    g_codePage = name;
    g_cpGeneration.fetch_add(1, std::memory_order_release);
    return true;
}

std::string ansiCodePage()
{
    std::lock_guard lock(g_cpLock);
    return g_codePage;
}

std::string convertEncoding(std::string_view in, const char *from, const char *to,
                            std::string_view replacement)
{
    if (in.empty())
        return {};
    iconv_t cd = descriptor(from, to);
    if (cd == kNoDescriptor)
        return std::string(in);
    std::string out;
    out.reserve(in.size() * 2);
    convertInto(out, in, cd, std::string_view(from) == "UTF-8", replacement);
    return out;
}

void appendAnsi(std::string &out, std::string_view utf8)
{
    if (utf8.empty())
        return;
    const AnsiTarget &target = ansiTarget();
    if (target.cd == kNoDescriptor || (target.asciiAsIs && isAscii(utf8))) {
        out.append(utf8);
        return;
    }
    convertInto(out, utf8, target.cd, true, "?");
}

std::string toAnsi(std::string_view utf8)
{
    const std::string cp = ansiCodePage();
    return convertEncoding(utf8, "UTF-8", cp.c_str(), "?");
}

bool ansiKeepsAscii()
{
    return ansiTarget().asciiAsIs;
}

std::string fromAnsi(std::string_view ansi)
{
    const std::string cp = ansiCodePage();
    return convertEncoding(ansi, cp.c_str(), "UTF-8", "\xEF\xBF\xBD");
}

bool isValidUtf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = utf8SeqLen(c);
        if (n == 1 && c >= 0x80)
            return false;
        if (i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

} // namespace ktv
