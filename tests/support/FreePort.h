#pragma once
// Ports free on this machine at the time of the call, for the servers a test
// starts. Another process may take one before the test binds it; the tests
// bind at once.

namespace ktv::test {

// TCP on 127.0.0.1.
int freeLoopbackPort();
// TCP on every local address.
int freeTcpPort();
// UDP on every local address.
int freeUdpPort();

} // namespace ktv::test
