#pragma once
// Publishes the cloud's pushes to a real MQTT broker through libmosquitto,
// an implementation independent of the terminal's own client, so that a
// fault in one is not hidden by the same fault in the other.
// publish() may be called from any thread; it blocks until the broker has
// acknowledged the message (QoS 1) or the timeout has passed.

#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

struct mosquitto;

namespace ktv::cloud {

class PushPublisher {
public:
    PushPublisher() = default;
    ~PushPublisher();
    PushPublisher(const PushPublisher &) = delete;
    PushPublisher &operator=(const PushPublisher &) = delete;

    // Starts the network thread and connects in the background; reconnects
    // by itself when the broker goes away.
    [[nodiscard]] tl::expected<void, std::string> start(const std::string &host, int port);
    bool configured() const { return m_mosq != nullptr; }

    [[nodiscard]] tl::expected<void, std::string> publish(const std::string &topic, const std::string &payload,
                                                          int qos, bool retain,
                                                          std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid);

    mosquitto *m_mosq = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_connected = false;
    bool m_stopping = false;
    std::thread m_connector;
    std::set<int> m_acked;
};

} // namespace ktv::cloud
