#pragma once
// The one place where texts change encoding. In memory every text is UTF-8;
// the daily log, Sysconf.ini, receipt text for network printers and texts for
// song systems use the PC's "ANSI code page", a deployment setting (GBK by
// default), converted with iconv. Safe to call from any thread.

#include <string>
#include <string_view>

namespace ktv {

// Set the process-wide ANSI code page (an iconv name such as "GBK").
// Returns false, and keeps the previous one, when iconv does not know it.
[[nodiscard]] bool setAnsiCodePage(const std::string &name);
std::string ansiCodePage();

// UTF-8 to the ANSI code page. Characters the code page cannot hold and
// malformed UTF-8 become '?', as the Windows conversion does.
std::string toAnsi(std::string_view utf8);
// toAnsi(utf8) appended to `out`, for callers that convert many short texts
// (a bill's lines): no allocation beyond out's growth, no lock, and texts of
// plain ASCII are copied as they are when the code page holds ASCII as
// ASCII. The result is byte for byte that of toAnsi.
void appendAnsi(std::string &out, std::string_view utf8);
// The ANSI code page writes every ASCII byte as itself, so ASCII bytes may
// be put between converted texts, or converted with them, alike.
bool ansiKeepsAscii();
// ANSI code page to UTF-8. Malformed bytes become U+FFFD.
std::string fromAnsi(std::string_view ansi);

// General conversion between two iconv encodings with the same substitution
// rules; `replacement` is written in the target encoding.
std::string convertEncoding(std::string_view in, const char *from, const char *to,
                            std::string_view replacement);

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view s);

} // namespace ktv
