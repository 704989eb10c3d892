/*
 * Plays the broker side of an MQTT link for the scripted tests, over a local TCP server on a port
 * the system picks. onNewConnection adopts each incoming socket as the single client, replacing
 * and aborting the previous one and resetting the receive buffer. onData cuts the byte stream into
 * whole packets using the MQTT remaining-length encoding. It answers CONNECT and PINGREQ when
 * autoConnAck and autoPingResp ask for it, then queues every packet. next and nextOfType hand
 * packets to the test in arrival order while running the event loop through waitUntil. The
 * connection and PINGREQ counters only grow, which lets tests wait for the n-th connection.
 */
#include "ScriptedPeer.h"

#include "MqttTestKit.h"

#include <QTcpSocket>

namespace ktv::test {

ScriptedPeer::ScriptedPeer()
{
    // Port 0 lets the system pick a free loopback port, which port() then reports for the client
    // to connect to.
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] { onNewConnection(); });
}

ScriptedPeer::~ScriptedPeer()
{
    if (m_client) {
        // Signals are cut before the abort, so the abort's disconnection does not run the
        // readyRead lambda on a peer being destroyed.
        QObject::disconnect(m_client, nullptr, nullptr, nullptr);
        m_client->abort();
        delete m_client;
    }
}

int ScriptedPeer::port() const
{
    return m_server.serverPort();
}

void ScriptedPeer::onNewConnection()
{
    // Drains every pending connection; each one replaces the previous one, so only the last
    // accepted socket stays as m_client.
    while (QTcpSocket *s = m_server.nextPendingConnection()) {
        if (m_client) {
            QObject::disconnect(m_client, nullptr, nullptr, nullptr);
            m_client->abort();
            // The old socket is deleted later from the event loop instead of at once.
            m_client->deleteLater();
        }
        m_client = s;
        // A partial packet from the old connection must not be glued onto the new stream. Packets
        // already queued stay, and m_connections grows so waitForConnection can count reconnects.
        m_buffer.clear();
        ++m_connections;
        QObject::connect(s, &QTcpSocket::readyRead, [this] { onData(); });
    }
}

void ScriptedPeer::onData()
{
    const QByteArray in = m_client->readAll();
    // Bytes are appended to whatever remains from the previous read, because TCP may split or join
    // packets arbitrarily.
    m_buffer.append(in.constData(), static_cast<std::size_t>(in.size()));
    for (;;) {
        // Fixed header, then up to four length bytes.
        if (m_buffer.size() < 2)
            return;
        // The remaining length is little-endian base 128 starting at byte 1. For 30 81 08 the
        // first length byte gives 1 with the continuation bit set and the second adds 8*128, so
        // len is 1025, pos ends at 3 and the packet is 1028 bytes.
        std::size_t len = 0, mult = 1, pos = 1;
        bool complete = false;
        // At most four length bytes are read; if the fourth still has the continuation bit, or the
        // buffer ends first, complete stays false and the method waits for more data.
        while (pos < m_buffer.size() && pos <= 4) {
            const auto d = static_cast<unsigned char>(m_buffer[pos++]);
            len += (d & 0x7F) * mult;
            mult *= 128;
            if (!(d & 0x80)) {
                complete = true;
                break;
            }
        }
        // An incomplete packet stays in m_buffer until the next readyRead.
        if (!complete || m_buffer.size() < pos + len)
            return;
        std::string packet = m_buffer.substr(0, pos + len);
        // The loop goes on, so several packets delivered in one read are all split and queued.
        m_buffer.erase(0, pos + len);
        const int type = static_cast<unsigned char>(packet[0]) >> 4;
        // Type 1 is CONNECT; the reply is a CONNACK (type 2) with the configured return code and
        // is sent before the CONNECT is queued.
        if (type == 1 && autoConnAck)
            send(bytes({0x20, 0x02, 0x00, *autoConnAck}));
        if (type == 12) {
            ++m_pings;
            if (autoPingResp)
                send(bytes({0xD0, 0x00}));
        }
        // Auto-answered packets are still queued, so tests can inspect the CONNECT and every
        // PINGREQ.
        m_packets.push_back(std::move(packet));
    }
}

bool ScriptedPeer::waitForConnection(int n, std::chrono::milliseconds timeout)
{
    return waitUntil([&] { return m_connections >= n; }, timeout);
}

bool ScriptedPeer::connected() const
{
    // Null after construction, and false after drop() or a remote close, since those change the
    // socket state.
    return m_client && m_client->state() == QAbstractSocket::ConnectedState;
}

bool ScriptedPeer::waitForDisconnect(std::chrono::milliseconds timeout)
{
    return waitUntil([&] { return !connected(); }, timeout);
}

int ScriptedPeer::clientPort() const
{
    // The client's local port, which the client under test builds its default client id from; 0
    // when nothing is connected.
    return m_client ? m_client->peerPort() : 0;
}

std::optional<std::string> ScriptedPeer::next(std::chrono::milliseconds timeout)
{
    if (!waitUntil([&] { return !m_packets.empty(); }, timeout))
        return std::nullopt;
    std::string p = std::move(m_packets.front());
    m_packets.pop_front();
    return p;
}

std::optional<std::string> ScriptedPeer::nextOfType(int type, std::chrono::milliseconds timeout)
{
    // The deadline is fixed once, so skipping packets of other types never extends the total wait
    // past timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Time already used up is clamped to zero instead of handing next a negative timeout.
        auto p = next(std::max(left, std::chrono::milliseconds(0)));
        if (!p)
            return std::nullopt;
        // The type is the high nibble of the first byte; packets of other types are taken from the
        // queue and lost to later calls.
        if ((static_cast<unsigned char>((*p)[0]) >> 4) == type)
            return p;
    }
}

bool ScriptedPeer::receiveBlocking(std::chrono::milliseconds timeout)
{
    // waitForReadyRead raises readyRead itself, which runs onData.
    return m_client && m_client->waitForReadyRead(static_cast<int>(timeout.count()));
}

void ScriptedPeer::send(const std::string &data)
{
    if (m_client) {
        m_client->write(data.data(), static_cast<qint64>(data.size()));
        // flush pushes the bytes to the socket at once instead of waiting for the event loop, so
        // they are on their way before the test's next wait.
        m_client->flush();
    }
}

void ScriptedPeer::drop()
{
    if (m_client)
        m_client->abort();
}

} // namespace ktv::test
