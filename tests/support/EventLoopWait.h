#pragma once
// Waiting in tests and benchmarks whose objects live on the Qt event loop of
// the calling thread (sockets, timers): the loop keeps running while waiting.
// Needs a QCoreApplication.

#include <chrono>
#include <functional>

namespace ktv::test {

// Runs the event loop until pred() is true or the time is up; returns pred().
bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout);
// Runs the event loop for the given time.
void spin(std::chrono::milliseconds duration);

} // namespace ktv::test
