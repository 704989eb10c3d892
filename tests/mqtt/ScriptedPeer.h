#pragma once
// A scripted MQTT peer: a QTcpServer on 127.0.0.1 that the test drives by
// hand. It splits what the client sends into whole packets (its own framing,
// independent of the codec under test), can answer CONNECT and PINGREQ on its
// own, and sends whatever bytes the test gives it. One client at a time; a
// new connection replaces the old one.

#include <QTcpServer>

#include <chrono>
#include <deque>
#include <optional>
#include <string>

class QTcpSocket;

namespace ktv::test {

class ScriptedPeer {
public:
    ScriptedPeer();
    ~ScriptedPeer();

    int port() const;

    // Answers every CONNECT with this CONNACK code (nullopt: no answer).
    std::optional<int> autoConnAck = 0;
    // Answers every PINGREQ with a PINGRESP.
    bool autoPingResp = true;

    // Waits for the n-th connection since creation (1-based).
    bool waitForConnection(int n, std::chrono::milliseconds timeout);
    int connections() const { return m_connections; }
    // Waits until the current client is gone.
    bool waitForDisconnect(std::chrono::milliseconds timeout);
    bool connected() const;
    // The client's port as seen here.
    int clientPort() const;

    // The next packet received (whole fixed header and body), in order.
    std::optional<std::string> next(std::chrono::milliseconds timeout);
    // The next packet whose first byte's type nibble is `type`, skipping others.
    std::optional<std::string> nextOfType(int type, std::chrono::milliseconds timeout);
    // Packets received and not yet taken.
    std::size_t pending() const { return m_packets.size(); }
    // PINGREQs received since creation, answered or not.
    int pingsReceived() const { return m_pings; }

    // Blocks (no event loop) until the client's next bytes arrive and are
    // split into packets; for looking at the wire from inside a callback.
    bool receiveBlocking(std::chrono::milliseconds timeout);

    void send(const std::string &data);
    // Closes the connection from this side at once.
    void drop();

private:
    void onNewConnection();
    void onData();

    QTcpServer m_server;
    QTcpSocket *m_client = nullptr;
    std::string m_buffer;
    std::deque<std::string> m_packets;
    int m_connections = 0;
    int m_pings = 0;
};

} // namespace ktv::test
