#pragma once
// A /24 of the loopback network (127.a.b.0) of this test process's own, for
// tests and benchmarks whose peers must sit on fixed ports: the terminal
// prints on port 9100 of its printers' addresses, so each run puts its
// printer simulators on addresses no other run uses at the same time.
//
//   LoopbackBlock block;
//   PrinterSimProcess kitchen(block.at(3), 9100);
//
// The block is chosen at random among 127.64.0.0 to 127.191.255.0 and kept
// when port 9100 of its first hosts is free. Nothing here throws.

#include <string>

namespace ktv::test {

class LoopbackBlock {
public:
    LoopbackBlock();
    // "127.a.b.<host>", host 1 to 254.
    std::string at(int host) const;
    // "127.a.b".
    const std::string &prefix() const { return m_prefix; }

private:
    std::string m_prefix;
};

} // namespace ktv::test
