#pragma once
// SenderRateLimit: at most one pass per sender and interval, remembering a
// bounded number of senders.
//
// Answers to datagrams go to the address the datagram claims to come from;
// a peer that forges that address turns every answer larger than its
// request into free traffic aimed at someone else. One answer per sender and
// interval bounds it per address, and the bounded table bounds it in all:
// with the table full of senders that passed within the interval, nobody new
// passes until one of them ages out.
//
// Not thread-safe: one listener thread owns it. Never throws beyond
// allocation; never blocks.

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace ktv {

class SenderRateLimit {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    SenderRateLimit(std::size_t maxSenders, std::chrono::milliseconds interval);

    // True, and `sender` remembered at `now`, when it did not pass within
    // the interval before `now` and the table has room for it.
    bool allow(const std::string &sender, TimePoint now);
    // Senders remembered.
    std::size_t size() const { return m_last.size(); }

private:
    void forgetOlderThan(TimePoint limit);

    const std::size_t m_maxSenders;
    const std::chrono::milliseconds m_interval;
    std::unordered_map<std::string, TimePoint> m_last;
};

} // namespace ktv
