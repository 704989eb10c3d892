#include "mqtt/TMQTTClient.h"

#include "foundation/DailyLog.h"
#include "mqtt/MQTTWire.h"
#include "mqtt/TopicMatch.h"

#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <exception>

namespace ktv {

namespace {

QTimer *makeTimer(QObject *owner)
{
    auto *t = new QTimer(owner);
    // Every session timer is one-shot: it is re-armed by whoever needs it next.
    t->setSingleShot(true);
    t->setTimerType(Qt::PreciseTimer);
    return t;
}

} // namespace

TMQTTClient::TMQTTClient(QObject *parent) : QObject(parent)
{
    Link = new QTcpSocket(this);
    FTimerConnect = makeTimer(this);
    FTimerKeepAlive = makeTimer(this);
    FTimerRetry = makeTimer(this);
    FTimerPingResp = makeTimer(this);
    FTimerConnectWait = makeTimer(this);

    Parser.OnSend = [this](std::uint16_t anID, std::int32_t aRetry, const std::string &aStream) {
        linkSend(anID, aRetry, aStream);
    };
    Parser.OnConnAck = [this](std::uint8_t aCode) { onConnAck(aCode); };
    Parser.OnPublish = [this](std::uint16_t anID, const std::string &aTopic, const std::string &aMessage) {
        onPublish(anID, aTopic, aMessage);
    };
    Parser.OnSubAck = [this](std::uint16_t anID, const std::vector<TMQTTQOSType> &Qoss) { onSubAck(anID, Qoss); };
    Parser.OnUnsubAck = [this](std::uint16_t anID) {
        FInFlight.DelPacket(anID);
        mon("Message ", anID, " disposed of.");
    };
    Parser.OnPubAck = [this](std::uint16_t anID) {
        FInFlight.DelPacket(anID);
        mon("ACK Message ", anID, " disposed of.");
    };
    Parser.OnPubRel = [this](std::uint16_t anID) { onPubRel(anID); };
    Parser.OnPubRec = [this](std::uint16_t anID) { onPubRec(anID); };
    Parser.OnPubComp = [this](std::uint16_t anID) {
        FInFlight.DelPacket(anID);
        mon("COMP Message ", anID, " disposed of.");
    };

    connect(Link, &QTcpSocket::connected, this, [this] { linkConnected(); });
    connect(Link, &QTcpSocket::readyRead, this, [this] { linkData(); });
    // Unconnected is reached after every connection and after every failed
    // attempt, which is exactly the "session closed" the reconnect rule needs.
    connect(Link, &QAbstractSocket::stateChanged, this, [this](QAbstractSocket::SocketState s) {
        // Counted from the SYN, not the name lookup: a slow resolver is not
        // a silent network, and giving up on it would never connect at all.
        if (s == QAbstractSocket::ConnectingState && FTimings.ConnectTimeout.count() > 0)
            FTimerConnectWait->start(FTimings.ConnectTimeout);
        if (s == QAbstractSocket::UnconnectedState)
            linkClosed();
    });

    connect(FTimerConnect, &QTimer::timeout, this, [this] { timerConnect(); });
    connect(FTimerKeepAlive, &QTimer::timeout, this, [this] { timerKeepAlive(); });
    connect(FTimerRetry, &QTimer::timeout, this, [this] { timerRetry(); });
    connect(FTimerPingResp, &QTimer::timeout, this, [this] { timerPingResp(); });
    connect(FTimerConnectWait, &QTimer::timeout, this, [this] { timerConnectWait(); });
}

TMQTTClient::~TMQTTClient()
{
    // No event may reach a half-destroyed session.
    QObject::disconnect(Link, nullptr, this, nullptr);
    FTimerConnect->stop();
    FTimerKeepAlive->stop();
    FTimerRetry->stop();
    FTimerPingResp->stop();
    FTimerConnectWait->stop();
    Link->abort();
}

void TMQTTClient::mon(const char *aPrefix, std::uint16_t anID, const char *aSuffix)
{
    // Monitor lines are built only when someone listens: this runs per message.
    if (OnMon)
        OnMon(aPrefix + std::to_string(anID) + aSuffix);
}

void TMQTTClient::Mon(const std::string &aStr)
{
    if (OnMon)
        OnMon(aStr);
}

bool TMQTTClient::linkConnectedState() const
{
    return Link->state() == QAbstractSocket::ConnectedState;
}

// ---- activation ----

void TMQTTClient::Activate(bool Enable)
{
    if (Enable == FEnable)
        return;
    FEnable = Enable;
    if (linkConnectedState()) {
        Parser.SendDisconnect();
        FGraceful = true;
    }
    closeDelayed();
    if (Enable) {
        FTimerConnect->start(FTimings.ConnectDelay);
    } else {
        FTimerConnect->stop();
        FTimerKeepAlive->stop();
        FTimerRetry->stop();
        FTimerPingResp->stop();
        FTimerConnectWait->stop();
    }
    if (OnEnableChange)
        OnEnableChange();
}

void TMQTTClient::closeDelayed()
{
    // The close runs after the current event returns: a close from inside a
    // socket or parser callback would re-enter the session half-way through.
    FClosing = true;
    const std::uint64_t generation = FLinkGeneration;
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
            if (generation != FLinkGeneration || Link->state() == QAbstractSocket::UnconnectedState)
                return;
            // Push out what is queued (a DISCONNECT) without waiting on a peer
            // that may be gone; a graceful close could wait forever on a
            // half-open link.
            Link->flush();
            Link->abort();
        },
        Qt::QueuedConnection);
}

// ---- sending ----

void TMQTTClient::linkSend(std::uint16_t anID, std::int32_t aRetry, const std::string &aStream)
{
    FLastSendHanded = false;
    if (aStream.empty() || !linkConnectedState())
        return;
    // The keep-alive count starts again with every send. Re-arming a timer per
    // packet costs more than the packet at push rates, so the send is only
    // stamped here and the timer re-arms itself for the rest of the interval.
    FLastSend = std::chrono::steady_clock::now();
    if (KeepAlive() > 0 && !FTimerKeepAlive->isActive())
        FTimerKeepAlive->start(keepAliveSendInterval());

    const mqttwire::TMQTTHeader h = mqttwire::ReadHdr(static_cast<std::uint8_t>(aStream[0]));
    if ((h.Qos == qtAT_LEAST_ONCE || h.Qos == qtEXACTLY_ONCE)
        && (h.MsgType == mtPUBLISH || h.MsgType == mtSUBSCRIBE || h.MsgType == mtUNSUBSCRIBE) && anID > 0) {
        makeRoomInFlight();
        FInFlight.AddPacket(anID, aStream, aRetry, RetryTime());
        mon("Message ", anID, " created.");
    }
    if (h.MsgType == mtPINGREQ && FPingRespTimeoutFactor > 0 && KeepAlive() > 0 && !FTimerPingResp->isActive()) {
        // Counted from the first unanswered PINGREQ, not the latest, or a
        // dead link would keep pushing its own deadline away.
        const double ms = static_cast<double>(FTimings.KeepAliveUnit.count()) * KeepAlive() * FPingRespTimeoutFactor;
        FTimerPingResp->start(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
    }
    Link->write(aStream.data(), static_cast<qint64>(aStream.size()));
    // Hand the bytes to the kernel now, except while a received chunk is being
    // parsed: its acknowledgements leave together in one write, before any of
    // its messages reaches OnMsg (linkData). Every write costs a full trip
    // through the TCP stack, and at push rates that dominates.
    if (!FParsing)
        Link->flush();
    FLastSendHanded = true;
}

// ---- link events ----

void TMQTTClient::linkConnected()
{
    FTimerConnectWait->stop();
    FGraceful = false;
    FClosing = false;
    Parser.Reset();
    // Pushes are small and latency matters more than packing.
    Link->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    std::string id = Parser.ClientID;
    if (id.empty())
        id = "PC_QuvexErp_" + std::to_string(Link->localPort());
    if (OnClientID)
        OnClientID(id);
    Parser.ClientID = id;
    if (Parser.Clean) {
        FInFlight.Clear();
        FReleasables.Clear();
    }
    const bool built = FBroker
        ? Parser.SendBrokerConnect(Parser.ClientID, Parser.UserName, Parser.Password, KeepAlive(), Parser.Clean)
        : Parser.SendConnect(Parser.ClientID, Parser.UserName, Parser.Password, KeepAlive(), Parser.Clean);
    if (!built) {
        // Retrying cannot help; behave as for a refused connection.
        Mon("Connection not attempted: client id or credentials too long");
        Log("MQTT: client id or credentials too long to connect; push client switched off");
        Activate(false);
    }
}

void TMQTTClient::linkData()
{
    // Qt does not raise readyRead again while a readyRead handler runs, so
    // bytes that arrive while an owner's OnMsg spins a nested event loop are
    // only buffered; they are picked up here once delivery returns.
    do {
        const QByteArray data = Link->readAll();
        if (FClosing || data.isEmpty())
            return;
        const std::uint64_t before = Parser.PacketsReceived();
        FParsing = true;
        const auto parsed = Parser.Parse(std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
        FParsing = false;
        // The acknowledgements of the whole chunk, before any of its messages
        // is delivered.
        Link->flush();
        if (Parser.PacketsReceived() != before)
            FTimerPingResp->stop();
        if (!parsed) {
            Mon("Malformed input: " + parsed.error());
            Log("MQTT: malformed input from the broker (" + parsed.error() + "); closing the link");
            closeDelayed();
        }
        deliverPending();
    } while (!FDelivering && Link->bytesAvailable() > 0);
}

void TMQTTClient::deliverPending()
{
    // An owner that runs a nested event loop inside OnMsg may bring the next
    // chunk in here; its messages join the queue behind ours and the outer
    // call delivers them, so the order stays the order of arrival.
    if (FDelivering)
        return;
    FDelivering = true;
    while (!FDeliveries.empty()) {
        TDelivery d = std::move(FDeliveries.front());
        FDeliveries.pop_front();
        // Delivered even when the owner has meanwhile switched the session
        // off: the message has been acknowledged and would not come again.
        // A handler that throws loses its own message, not the ones queued
        // behind it.
        try {
            if (OnMsg)
                OnMsg(d.Topic, d.Message, d.Qos, d.Retained);
        } catch (const std::exception &e) {
            Log("MQTT: message handler failed on " + d.Topic + ": " + e.what());
        } catch (...) {
            Log("MQTT: message handler failed on " + d.Topic);
        }
        if (d.CompleteID)
            Parser.SendPubComp(*d.CompleteID);
    }
    FDelivering = false;
}

void TMQTTClient::linkClosed()
{
    FTimerKeepAlive->stop();
    FTimerRetry->stop();
    FTimerPingResp->stop();
    FTimerConnectWait->stop();
    const bool givenUp = FConnectGivenUp;
    FConnectGivenUp = false;
    const bool wasOnline = FOnline;
    FOnline = false;
    if (wasOnline && OnOffline)
        OnOffline(FGraceful);
    if (!FEnable)
        return;
    if (givenUp)
        FTimerConnect->start(0);
    else if (!FTimerConnect->isActive())
        // A connect already due (a restart asked for one) is not pushed out
        // by the close of the link it replaces.
        FTimerConnect->start(FTimings.ReconnectDelay);
}

// ---- received packets ----

void TMQTTClient::onConnAck(std::uint8_t aCode)
{
    if (FClosing)
        return;
    Mon("Connection " + CodeNames(aCode));
    if (aCode != 0) {
        Log("MQTT: broker refused the connection (" + CodeNames(aCode) + "); push client switched off");
        Activate(false);
        return;
    }
    FOnline = true;
    FGraceful = false;
    FTimerRetry->start(FTimings.RetryTick);
    if (OnOnline)
        OnOnline();
    if (!FAutoSubscribe || FClosing)
        return;
    // By index: a SUBSCRIBE sent here never changes the list.
    for (std::size_t i = 0; i < FSubscriptions.size(); ++i) {
        const std::uint16_t id = NextMessageID();
        (void)Parser.SendSubscribe(id, FSubscriptions[i].Topic, FSubscriptions[i].Qos());
    }
}

void TMQTTClient::queueDelivery(const std::string &aTopic, const std::string &aMessage, TMQTTQOSType aQos,
                                bool aRetained)
{
    FDeliveries.push_back({aTopic, aMessage, aQos, aRetained, std::nullopt});
}

void TMQTTClient::onPublish(std::uint16_t anID, const std::string &aTopic, const std::string &aMessage)
{
    // Once the link is being closed nothing more is acknowledged or
    // delivered; the broker sends an unacknowledged message again.
    if (FClosing)
        return;
    const TMQTTQOSType qos = Parser.RxQos;
    const bool retained = Parser.RxRetain;
    switch (qos) {
    case qtAT_MOST_ONCE:
        queueDelivery(aTopic, aMessage, qos, retained);
        break;
    case qtAT_LEAST_ONCE:
        Parser.SendPubAck(anID);
        queueDelivery(aTopic, aMessage, qos, retained);
        break;
    case qtEXACTLY_ONCE:
        Parser.SendPubRec(anID);
        // Delivered on PUBREL; a repeated PUBLISH finds the stored copy.
        if (FReleasables.GetMsg(anID)) {
            mon("Message ", anID, " already stored.");
        } else {
            makeRoomForRelease(aTopic.size() + aMessage.size());
            FReleasables.AddMsg(anID, aTopic, aMessage, qos, 0, 0, retained);
            mon("Message ", anID, " stored and idle.");
        }
        break;
    default:
        break;
    }
}

void TMQTTClient::onPubRel(std::uint16_t anID)
{
    if (FClosing)
        return;
    if (TMQTTMessage *held = FReleasables.GetMsg(anID)) {
        if (OnMon)
            OnMon("REL Message " + std::to_string(anID) + " publishing @ " + QOSNames[held->Qos & 3]);
        // Taken out of the store now, so a repeated PUBREL later in the same
        // chunk cannot deliver it a second time. The PUBCOMP follows OnMsg.
        std::unique_ptr<TMQTTMessage> msg = FReleasables.Remove(held);
        FDeliveries.push_back({std::move(msg->Topic), std::move(msg->Message), msg->Qos, msg->Retained, anID});
        msg.reset();
        mon("REL Message ", anID, " removed from storage.");
    } else {
        mon("REL Message ", anID, " has been already removed from storage.");
        Parser.SendPubComp(anID);
    }
}

void TMQTTClient::onPubRec(std::uint16_t anID)
{
    if (TMQTTPacket *p = FInFlight.GetPacket(anID)) {
        p->Counter = RetryTime();
        if (p->Publishing) {
            p->Publishing = false;
            mon("REC Message ", anID, " recorded.");
        } else {
            mon("REC Message ", anID, " already recorded.");
        }
    } else {
        mon("REC Message ", anID, " not found.");
    }
    Parser.SendPubRel(anID, false);
}

void TMQTTClient::onSubAck(std::uint16_t anID, const std::vector<TMQTTQOSType> &Qoss)
{
    FInFlight.DelPacket(anID);
    mon("Message ", anID, " disposed of.");
    // The broker may grant less than was asked; the next re-subscription
    // asks for what was granted.
    for (std::size_t i = 0; i < Qoss.size() && i <= 254; ++i) {
        for (auto &s : FSubscriptions) {
            if ((s.Value >> 16) == anID && ((s.Value >> 8) & 0xFF) == i)
                s.Value = 0xFF00u + (Qoss[i] & 3);
        }
    }
}

// ---- owner operations ----

std::uint16_t TMQTTClient::NextMessageID()
{
    // InFlight holds fewer than 65,535 packets (MaxInFlight), so a free
    // identifier is met within Count() + 1 steps; the bound is a guard only.
    for (int n = 0; n < 65535; ++n) {
        ++FMessageID;
        if (FMessageID == 0)
            FMessageID = 1;
        if (!FInFlight.Holds(FMessageID))
            break;
    }
    return FMessageID;
}

void TMQTTClient::SetMaxInFlight(std::size_t v)
{
    FMaxInFlight = std::clamp<std::size_t>(v, 1, 65534);
}

void TMQTTClient::SetMaxReleasables(std::size_t v)
{
    FMaxReleasables = std::max<std::size_t>(v, 1);
}

void TMQTTClient::SetMaxReleasableBytes(std::size_t v)
{
    FMaxReleasableBytes = std::max<std::size_t>(v, 1);
}

void TMQTTClient::makeRoomInFlight()
{
    if (FInFlight.Count() < FMaxInFlight) {
        FInFlightFullLogged = false;
        return;
    }
    while (FInFlight.Count() >= FMaxInFlight) {
        // A packet whose count-down has stopped is never sent again: it only
        // keeps its identifier from being reused under a late acknowledgement.
        // Such packets pile up while a broker ignores us; they go first.
        TMQTTPacket *victim = nullptr;
        for (std::size_t i = 0; i < FInFlight.Count() && !victim; ++i)
            if (FInFlight.Items(i)->Counter == 0)
                victim = FInFlight.Items(i);
        if (!victim)
            victim = FInFlight.Items(0);
        if (!FInFlightFullLogged) {
            FInFlightFullLogged = true;
            Log("MQTT: " + std::to_string(FInFlight.Count()) + " packets waiting for acknowledgement reached the limit of "
                + std::to_string(FMaxInFlight) + "; dropping the oldest, " + std::to_string(victim->ID) + " after "
                + std::to_string(victim->Retries) + " re-sends, and more as needed");
        }
        const std::unique_ptr<TMQTTPacket> dropped = FInFlight.Remove(victim);
        mon("Message ", dropped->ID, " dropped: too many waiting.");
    }
}

void TMQTTClient::makeRoomForRelease(std::size_t aBytes)
{
    const auto full = [&] {
        return FReleasables.Count() >= FMaxReleasables
            || (FReleasables.Count() > 0 && FReleasables.Bytes() + aBytes > FMaxReleasableBytes);
    };
    if (!full()) {
        FReleasablesFullLogged = false;
        return;
    }
    while (full()) {
        // The oldest has waited longest for a PUBREL: a broker that lost its
        // session never sends it, and those messages would stay for good.
        TMQTTMessage *oldest = FReleasables.Items(0);
        if (!FReleasablesFullLogged) {
            FReleasablesFullLogged = true;
            Log("MQTT: " + std::to_string(FReleasables.Count()) + " QoS 2 messages (" + std::to_string(FReleasables.Bytes())
                + " bytes) waiting for PUBREL reached the limit of " + std::to_string(FMaxReleasables) + " messages or "
                + std::to_string(FMaxReleasableBytes) + " bytes; dropping the oldest, " + std::to_string(oldest->ID)
                + " on " + oldest->Topic + ", and more as needed");
        }
        const std::unique_ptr<TMQTTMessage> dropped = FReleasables.Remove(oldest);
        mon("Message ", dropped->ID, " dropped from storage: too many waiting.");
    }
}

void TMQTTClient::storeSubscription(const std::string &aTopic, std::uint32_t aValue)
{
    for (auto &s : FSubscriptions) {
        if (s.Topic == aTopic) {
            s.Value = aValue;
            return;
        }
    }
    FSubscriptions.push_back({aTopic, aValue});
}

bool TMQTTClient::Subscribe(const std::string &aTopic, TMQTTQOSType aQos)
{
    if (aTopic.empty() || aTopic.size() > mqttwire::kMaxStringLength)
        return false;
    const std::uint16_t id = NextMessageID();
    storeSubscription(aTopic, (static_cast<std::uint32_t>(id) << 16) | (aQos & 3u));
    (void)Parser.SendSubscribe(id, aTopic, aQos);
    return true;
}

bool TMQTTClient::Subscribe(const TMQTTTopicList &Topics)
{
    if (Topics.empty())
        return false;
    std::size_t body = 2;
    for (const auto &t : Topics) {
        if (t.Topic.size() > mqttwire::kMaxStringLength)
            return false;
        body += 3 + t.Topic.size();
    }
    if (body > mqttwire::kMaxRemainingLength)
        return false;
    const std::uint16_t id = NextMessageID();
    for (std::size_t i = 0; i < Topics.size(); ++i) {
        const std::uint32_t qos = Topics[i].Qos & 3u;
        // The index byte tells the SUBACK's positions apart; past 254 there is
        // no room for it and the entry keeps just its QoS.
        const std::uint32_t value =
            i <= 254 ? (static_cast<std::uint32_t>(id) << 16) + static_cast<std::uint32_t>(i) * 256 + qos : qos;
        storeSubscription(Topics[i].Topic, value);
    }
    (void)Parser.SendSubscribe(id, Topics);
    return true;
}

bool TMQTTClient::Unsubscribe(const std::string &aTopic)
{
    if (aTopic.empty())
        return false;
    return Unsubscribe(std::vector<std::string>{aTopic});
}

bool TMQTTClient::Unsubscribe(const std::vector<std::string> &Topics)
{
    if (Topics.empty())
        return false;
    std::size_t body = 2;
    for (const auto &t : Topics) {
        if (t.size() > mqttwire::kMaxStringLength)
            return false;
        body += 2 + t.size();
    }
    if (body > mqttwire::kMaxRemainingLength)
        return false;
    for (const auto &t : Topics) {
        for (auto it = FSubscriptions.rbegin(); it != FSubscriptions.rend(); ++it) {
            if (it->Topic == t) {
                FSubscriptions.erase(std::next(it).base());
                break;
            }
        }
    }
    const std::uint16_t id = NextMessageID();
    if (Topics.size() == 1)
        (void)Parser.SendUnsubscribe(id, Topics.front());
    else
        (void)Parser.SendUnsubscribe(id, Topics);
    return true;
}

bool TMQTTClient::Publish(const std::string &aTopic, const std::string &aMessage, TMQTTQOSType aQos, bool aRetain)
{
    if (aTopic.size() > mqttwire::kMaxStringLength
        || 4 + aTopic.size() + aMessage.size() > mqttwire::kMaxRemainingLength)
        return false;
    if (FLocalBounce && OnMsg) {
        for (const auto &s : FSubscriptions) {
            if (IsSubscribed(s.Topic, aTopic)) {
                OnMsg(aTopic, aMessage, aQos, false);
                break;
            }
        }
    }
    FLastSendHanded = false;
    if (!Parser.SendPublish(NextMessageID(), aTopic, aMessage, aQos, false, aRetain))
        return false;
    return FLastSendHanded;
}

void TMQTTClient::Ping()
{
    Parser.SendPing();
}

void TMQTTClient::SetWill(const std::string &aTopic, const std::string &aMessage, TMQTTQOSType aQos, bool aRetain)
{
    Parser.SetWill(aTopic, aMessage, aQos, aRetain);
}

// ---- timers ----

void TMQTTClient::timerConnect()
{
    if (OnMon)
        OnMon("Connecting to " + FHost + " on Port " + std::to_string(FPort));
    // A link still closing reports its close, and the close re-arms this timer.
    if (Link->state() != QAbstractSocket::UnconnectedState)
        return;
    ++FLinkGeneration;
    FClosing = false;
    Link->connectToHost(QString::fromStdString(FHost), static_cast<quint16>(FPort));
}

std::chrono::milliseconds TMQTTClient::keepAliveSendInterval() const
{
    // Three quarters of the interval, so the PINGREQ is there well before
    // the broker's one and a half intervals run out.
    return FTimings.KeepAliveUnit * KeepAlive() * 3 / 4;
}

void TMQTTClient::timerKeepAlive()
{
    if (KeepAlive() == 0)
        return;
    const auto interval = keepAliveSendInterval();
    const auto idle = std::chrono::steady_clock::now() - FLastSend;
    if (idle < interval) {
        FTimerKeepAlive->start(std::chrono::ceil<std::chrono::milliseconds>(interval - idle));
        return;
    }
    Parser.SendPing();
}

void TMQTTClient::timerRetry()
{
    // From the back: a re-sent packet is appended and is not met again in
    // this walk.
    for (std::size_t k = FInFlight.Count(); k-- > 0;) {
        TMQTTPacket *p = FInFlight.Items(k);
        if (!p || p->Counter == 0)
            continue;
        if (--p->Counter > 0)
            continue;
        ++p->Retries;
        if (p->Retries > static_cast<std::int32_t>(MaxRetries())) {
            // The packet keeps its identifier out of use and is not counted
            // down again.
            const std::uint16_t id = p->ID;
            const std::int32_t retries = p->Retries - 1;
            bool closeClient = true;
            if (OnFailure)
                OnFailure(1, closeClient);
            Log("MQTT: packet " + std::to_string(id) + " not acknowledged after " + std::to_string(retries)
                + " re-sends" + (closeClient ? "; closing the link" : ""));
            if (closeClient)
                closeDelayed();
        } else if (p->Publishing) {
            std::unique_ptr<TMQTTPacket> old = FInFlight.Remove(p);
            mon("Message ", old->ID, " disposed of..");
            if (OnMon)
                OnMon("Re-issuing Message " + std::to_string(old->ID) + " Retry " + std::to_string(old->Retries));
            old->SetDup();
            // Stores a fresh copy with a full count-down.
            linkSend(old->ID, old->Retries, old->Msg);
        } else {
            if (OnMon)
                OnMon("Re-issuing PUBREL Message " + std::to_string(p->ID) + " Retry " + std::to_string(p->Retries));
            Parser.SendPubRel(p->ID, true);
            p->Counter = RetryTime();
        }
    }
    if (FOnline)
        FTimerRetry->start(FTimings.RetryTick);
}

void TMQTTClient::timerConnectWait()
{
    if (Link->state() != QAbstractSocket::ConnectingState)
        return;
    // The waiting was the pause: the next attempt goes at once (linkClosed).
    Mon("No answer to the connect; trying again");
    FConnectGivenUp = true;
    Link->abort();
}

void TMQTTClient::timerPingResp()
{
    // A half-open link (a router that dropped its state) never reports a
    // close by itself; without this the session would believe it is online
    // while every push is lost.
    Mon("No packet since the PINGREQ; closing the link");
    Log("MQTT: broker silent after PINGREQ; closing the link");
    closeDelayed();
}

} // namespace ktv
