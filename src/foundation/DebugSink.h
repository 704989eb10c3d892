#pragma once
// Where diagnostic records go. A record is a flag character followed by its
// content, normally a JSON object: "0" routine API call (debug mode only),
// "1" failed API call, "2" print worker failure, "3" push link event,
// "4" bill already printed. The debug store implements it; the cloud API
// client and the workers only hand records over. Thread-safe, never blocks.

#include <string>

namespace ktv {

class DebugSink {
public:
    virtual ~DebugSink() = default;
    // Keep the record only in debug mode.
    virtual void PushRequest(std::string record) = 0;
    // Keep the record in every case.
    virtual void PushAlwaysRequest(std::string record) = 0;
    virtual bool isDebugMode() const = 0;
    // Debug mode is switched on by the login reply and never off in a run.
    virtual void switchDebugModeOn() = 0;
};

} // namespace ktv
