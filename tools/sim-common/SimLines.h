#pragma once
// Helpers the device simulators share. printLine may be called from any
// thread; the others are pure.

#include "foundation/DeploymentSettings.h"

#include <optional>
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

// The deployment settings a simulator signs with: `file`, or
// "deployment.json" next to the program when empty. On failure the reason
// goes to stderr under the program's name and the result is empty.
std::optional<DeploymentSettings> loadSimDeployment(const std::string &file, const char *program);

} // namespace ktv::sim
