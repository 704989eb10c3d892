#include "PushPublisher.h"

#include <mosquitto.h>

#include <random>

namespace ktv::cloud {

PushPublisher::~PushPublisher()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_cv.notify_all();
    }
    if (m_connector.joinable())
        m_connector.join();
    if (m_mosq) {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, true);
        mosquitto_destroy(m_mosq);
        mosquitto_lib_cleanup();
    }
}

tl::expected<void, std::string> PushPublisher::start(const std::string &host, int port)
{
    mosquitto_lib_init();
    std::random_device rd;
    std::string id = "ktv-cloud-" + std::to_string(rd());
    m_mosq = mosquitto_new(id.c_str(), true, this);
    if (!m_mosq)
        return tl::unexpected(std::string("mosquitto_new failed"));
    mosquitto_connect_callback_set(m_mosq, &PushPublisher::onConnect);
    mosquitto_disconnect_callback_set(m_mosq, &PushPublisher::onDisconnect);
    mosquitto_publish_callback_set(m_mosq, &PushPublisher::onPublish);
    mosquitto_reconnect_delay_set(m_mosq, 1, 5, false);
    // A broker that is not up yet is not fatal. libmosquitto's loop thread
    // reconnects a session that was once connected, but not one whose first
    // connection failed, so the first connection is tried here until it
    // succeeds, and only then is the loop started.
    m_connector = std::thread([this, host, port] {
        for (;;) {
            if (mosquitto_connect(m_mosq, host.c_str(), port, 30) == MOSQ_ERR_SUCCESS) {
                mosquitto_loop_start(m_mosq);
                return;
            }
            std::unique_lock lock(m_mutex);
            if (m_cv.wait_for(lock, std::chrono::milliseconds(500), [this] { return m_stopping; }))
                return;
        }
    });
    return {};
}

void PushPublisher::onConnect(mosquitto *, void *self, int rc)
{
    auto *p = static_cast<PushPublisher *>(self);
    std::lock_guard lock(p->m_mutex);
    p->m_connected = rc == 0;
    p->m_cv.notify_all();
}

void PushPublisher::onDisconnect(mosquitto *, void *self, int)
{
    auto *p = static_cast<PushPublisher *>(self);
    std::lock_guard lock(p->m_mutex);
    p->m_connected = false;
    p->m_cv.notify_all();
}

void PushPublisher::onPublish(mosquitto *, void *self, int mid)
{
    auto *p = static_cast<PushPublisher *>(self);
    std::lock_guard lock(p->m_mutex);
    p->m_acked.insert(mid);
    p->m_cv.notify_all();
}

tl::expected<void, std::string> PushPublisher::publish(const std::string &topic, const std::string &payload,
                                                       int qos, bool retain, std::chrono::milliseconds timeout)
{
    if (!m_mosq)
        return tl::unexpected(std::string("no broker configured (--mqtt-host)"));
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_mutex);
    // Wait for the session first: a message handed over while disconnected
    // would only be sent after a reconnect, and the caller wants to know.
    if (!m_cv.wait_until(lock, deadline, [this] { return m_connected; }))
        return tl::unexpected(std::string("broker not connected"));
    int mid = 0;
    // The callback may fire before mosquitto_publish returns, and it takes
    // the same lock, so the lock is released around the call.
    lock.unlock();
    int rc = mosquitto_publish(m_mosq, &mid, topic.c_str(), int(payload.size()), payload.data(), qos, retain);
    lock.lock();
    if (rc != MOSQ_ERR_SUCCESS)
        return tl::unexpected(std::string("mosquitto_publish: ") + mosquitto_strerror(rc));
    if (qos == 0)
        return {};
    if (!m_cv.wait_until(lock, deadline, [&] { return m_acked.count(mid) > 0; }))
        return tl::unexpected(std::string("broker did not acknowledge the message"));
    m_acked.erase(mid);
    return {};
}

} // namespace ktv::cloud
