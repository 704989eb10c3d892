#pragma once
// Helpers the device simulators share. printLine may be called from any
// thread; the others are pure.

#include <string>

namespace ktv::sim {

// Writes one record line to stdout and flushes it, whole, even when several
// server threads report at once (test fixtures wait for these lines).
void printLine(const std::string &line);

// One member of a query text "a=1&b=2", exactly as sent (no decoding: the
// signature covers the text as it came); empty when absent.
std::string queryMember(const std::string &query, const std::string &name);

// Simulators listen and send on loopback addresses only.
bool isLoopback(const std::string &address);

// Now on CLOCK_REALTIME in microseconds: the time a record line gives for an
// event, comparable with another process's reading on the same machine.
long long realtimeMicros();

} // namespace ktv::sim
