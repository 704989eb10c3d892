#pragma once
// Identity of the PC and small utilities shared by both programs' settings
// modules. All may be called from any thread except Delay (see there).

#include <string>

namespace ktv {

// MAC of the first network adapter that is not loopback and has a six-byte,
// non-zero hardware address, as "AA:BB:CC:DD:EE:FF" (upper case). Empty when
// there is none; the start checks refuse to run then.
std::string getMac();
// The PC's IPv4 address in dotted form: the last non-loopback address the
// host name resolves to, else the first non-loopback address of an interface
// that is up; empty when there is none. Blocks while the name is looked up.
std::string getIp();
// The program's build number (the fourth number of its version) in decimal;
// "0.0.0.0" when the program was built without one.
std::string GetBuildInfo();
// A new random GUID: 32 upper-case hexadecimal digits, no braces or hyphens.
std::string getGUID();
// MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string StrtoMd5(const std::string &text);
// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(const std::string &bytes);
// Return once at least `ms` milliseconds have passed, running the calling
// thread's Qt event loop all the while so windows and timers stay alive.
// Without an application object it simply waits.
void Delay(int ms);

} // namespace ktv
