#pragma once
// A replacement cloud publishing to a real mosquitto broker, and an
// independent subscriber (mosquitto_sub) to see what it pushes.

#include "support/ChildProcess.h"
#include "support/CloudProcess.h"
#include "support/MosquittoBroker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace ktv::test {

class CloudPushFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker.start()) << broker.lastError();
        cloud = std::make_unique<CloudProcess>(CloudProcess::Options{"PROD", "", broker.port()});
        ASSERT_TRUE(cloud->start()) << cloud->lastError();
    }

    // Starts mosquitto_sub on the topic filter for `count` messages and
    // returns once its subscription is acknowledged, so no later push can
    // be missed.
    void subscribe(const std::string &filter, int count)
    {
        // Line-buffered, or the acknowledgement would sit in a pipe buffer.
        ASSERT_TRUE(sub.start({"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub", "-d", "-v", "-h", "127.0.0.1", "-p",
                               std::to_string(broker.port()), "-t", filter, "-q", "1", "-C",
                               std::to_string(count), "-W", "20"},
                              ""));
        ASSERT_TRUE(sub.waitForLine("Subscribed", std::chrono::seconds(10)));
    }

    // The next message as (topic, payload); empty after 10 s without one.
    std::pair<std::string, nlohmann::ordered_json> nextMessage()
    {
        for (;;) {
            auto line = sub.readLine(std::chrono::seconds(10));
            if (!line)
                return {};
            if (line->rfind("Client ", 0) == 0)
                continue;
            auto space = line->find(' ');
            return {line->substr(0, space), nlohmann::ordered_json::parse(line->substr(space + 1), nullptr, false)};
        }
    }

    MosquittoBroker broker{{}, false};
    std::unique_ptr<CloudProcess> cloud;
    ChildProcess sub;
};

} // namespace ktv::test
