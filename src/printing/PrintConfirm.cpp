#include "printing/PrintConfirm.h"

#include "foundation/ReplyEnvelope.h"

#include <array>
#include <utility>

namespace ktv {

namespace {

const std::array<std::pair<std::string_view, std::string_view>, 10> kConfirmPaths{{
    {"01", "/print/confirm"},
    {"02", "/print/summary/confirm"},
    {"03", "/front/transfer/print/confirm"},
    {"04", "/ticket/meal/print/confirm"},
    {"11", "/front/settle/print/confirm"},
    {"12", "/front/vip/print/confirm"},
    {"13", "/ticket/print/confirm"},
    {"14", "/ticket/makeup/print/confirm"},
    {"18", "/wine/take/confirmPrint"},
    {"19", "/management/song/print/confirm"},
}};

} // namespace

std::string_view confirmPath(std::string_view billType)
{
    for (const auto &[type, path] : kConfirmPaths)
        if (type == billType)
            return path;
    return {};
}

ConfirmReply classifyConfirmReply(std::string_view reply)
{
    // "err" is read as a member, not searched for as text: a nested
    // "err":0 in the data, or white space after the colon, must not decide.
    if (ReplyEnvelope(reply).ok0())
        return ConfirmReply::Confirmed;
    // The client's own transport failure reply names an "Exception"; the
    // cloud was not reached, so the bill is still to be confirmed.
    if (reply.find("Exception") != std::string_view::npos)
        return ConfirmReply::Unreachable;
    return ConfirmReply::Refused;
}

ConfirmReply postConfirmation(HttpApi &api, const std::string &baseUrl, std::string_view path, const std::string &id)
{
    const std::string reply = api.PostWebPage(baseUrl + std::string(path), {id});
    return classifyConfirmReply(reply);
}

} // namespace ktv
