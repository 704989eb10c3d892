#pragma once
// Small text helpers the bill layouts share. Pure functions unless noted;
// any thread.

#include "foundation/Clock.h"

#include <string>
#include <string_view>

namespace ktv {

// f rounded to two decimals, halves away from zero, written without trailing
// zeros or point: 3.456 -> "3.46", 12.5 -> "12.5", 0.001 -> "0". The rounding
// is done on the number's shortest decimal form, so 2.675 gives "2.68" as it
// reads on the bill. Not-a-number and infinities give "0".
std::string roundFloat(double f);

// The copy line "***** 第一联 *****" for n from 1 to 10; empty otherwise.
std::string getPrintCountName(int n);
// "第一联" for n from 1 to 10 (liquor deposit and withdrawal slips); empty
// otherwise.
std::string getCunQuJiuPrintCountName(int n);

// "YYYY-MM-DD HH:MM:SS" of s, Unix seconds as text, at the venues' fixed
// UTC+8; the clock's current time when s is empty or "0". Empty when s is
// not a whole number.
std::string getPrintTime(std::string_view s, const Clock &clock = SystemClock::instance());

// The name of the system's default printer, else of the first printer it
// knows; empty when there is none. Asks the print system (CUPS), so it may
// block briefly.
std::string getSystemDefaultPrinter();

} // namespace ktv
