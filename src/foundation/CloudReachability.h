#pragma once
// Whether the cloud answers, as the calls made to it show: the cloud client
// tells every call's end (HttpApi::setReachabilityObserver), from any
// thread; calls to addresses outside the cloud (the LAN, the song server)
// are ignored. The latest call decides: one that got any answer makes the
// cloud reachable, one that got none makes it unreachable. Reachable until
// told otherwise.
//
// Thread-safe; nothing blocks beyond a short lock.

#include <mutex>
#include <string>

namespace ktv {

class CloudReachability {
public:
    // `cloudAddress`: the login server's address (scheme, host and port,
    // no trailing "/"); the API environments lie under it.
    explicit CloudReachability(std::string cloudAddress);

    // A call to `url` ended, answered or not. True when it changed the
    // state (the caller then tells whoever watches).
    bool callEnded(const std::string &url, bool answered);
    bool reachable() const;

private:
    const std::string m_prefix;
    mutable std::mutex m_lock;
    bool m_reachable = true;
};

} // namespace ktv
