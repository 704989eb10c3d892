#pragma once
// Shared pieces of the MQTT tests: byte-string helpers, an event-loop wait
// with a deadline, and mosquitto_pub run as an independent publisher. The
// test executable gets one QCoreApplication for all tests (see
// MqttTestKit.cpp) and a daily log in a temporary folder.

#include "support/EventLoopWait.h"

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace ktv::test {

// Bytes from a list of values, e.g. bytes({0x20, 0x02, 0x00, 0x00}).
std::string bytes(std::initializer_list<int> values);
// "20 02 00 00"
std::string hex(const std::string &data);


// Everything the daily log of this test executable holds so far (lines
// still queued are written first), as UTF-8.
std::string dailyLogText();

// Publishes one message with mosquitto_pub (runs the event loop meanwhile).
// Returns mosquitto_pub's exit code, -1 when it could not run.
int mosquittoPub(int port, const std::string &topic, const std::string &message, int qos,
                 const std::vector<std::string> &extraArgs = {});

} // namespace ktv::test
