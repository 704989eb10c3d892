#pragma once
// Helpers the device simulators share. printLine may be called from any
// thread; the others are pure.

#include "foundation/DeploymentSettings.h"

#include <nlohmann/json.hpp>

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

// The terminal's identity headers a request came with, for the record line:
// {"client-ver", "deviceMac", "login-user-id"}, an absent one left out.
// `Request` is the HTTP server's request (has_header, get_header_value).
template <typename Request>
nlohmann::ordered_json identityHeaders(const Request &req)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const char *name : {"client-ver", "deviceMac", "login-user-id"})
        if (req.has_header(name))
            out[name] = req.get_header_value(name);
    return out;
}

} // namespace ktv::sim
