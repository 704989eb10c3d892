#include "printing/PrintConfirm.h"

#include "foundation/ReplyEnvelope.h"
#include "printing/BillTypes.h"

namespace ktv {

std::string_view confirmPath(std::string_view billType)
{
    // One table says where every bill type is fetched, confirmed and listed.
    const BillType *type = findBillType(billType);
    return type ? type->confirmPath : std::string_view();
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
