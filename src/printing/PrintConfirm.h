#pragma once
// Telling the cloud that a bill was printed. One table of endpoints serves
// the first confirmation and every retry; bill types without an endpoint are
// simply removed once printed.
//
// postConfirmation blocks for the cloud call (HttpApi retries "/print/confirm"
// and "/print/summary/confirm" itself); any thread may call it.

#include "foundation/HttpApi.h"

#include <string>
#include <string_view>

namespace ktv {

// The confirmation path of a bill type, relative to the API base URL; empty
// when the type is not confirmed.
std::string_view confirmPath(std::string_view billType);

enum class ConfirmReply {
    Confirmed,   // the cloud answered with "err" 0
    Refused,     // the cloud answered otherwise
    Unreachable, // the request could not be made (the reply mentions "Exception")
};

// POST the job id as the whole body to baseUrl + path and classify the reply.
[[nodiscard]] ConfirmReply postConfirmation(HttpApi &api, const std::string &baseUrl, std::string_view path,
                                            const std::string &id);
// The classification alone, for a reply text already at hand.
ConfirmReply classifyConfirmReply(std::string_view reply);

} // namespace ktv
