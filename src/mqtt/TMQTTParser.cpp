/*
 * Encodes and decodes MQTT 3.1 packets for one byte stream. Parse takes received chunks of any
 * size through a three-state machine (fixed header, remaining length, body) whose state carries
 * over between calls, then hands each complete packet to the matching On event with copies of its
 * fields. The Send methods build one packet in FTxStream and pass it to OnSend with its
 * identifier. Each completed length field and body restarts the keep-alive count that
 * CheckKeepAlive, called from outside, counts down.
 */
#include "mqtt/TMQTTParser.h"

#include "mqtt/MQTTWire.h"

#include <algorithm>

namespace ktv {

using namespace mqttwire;

// Indexed by the two QoS bits; value 3 is not a valid QoS and reads as RESERVED.
const char *const QOSNames[4] = {"AT_MOST_ONCE", "AT_LEAST_ONCE", "EXACTLY_ONCE", "RESERVED"};

// Names CONNACK return codes 0 to 5; any other code is named with its number, 7 giving RESERVED 7.
std::string CodeNames(std::uint8_t aCode)
{
    switch (aCode) {
    case 0: return "ACCEPTED";
    case 1: return "PROTOCOL UNACCEPTABLE";
    case 2: return "IDENTIFIER REJECTED";
    case 3: return "SERVER UNAVILABLE";
    case 4: return "BAD LOGIN";
    case 5: return "NOT AUTHORISED";
    default: return "RESERVED " + std::to_string(aCode);
    }
}

namespace {

bool fitsString(std::string_view s)
{
    return s.size() <= kMaxStringLength;
}

// Encoded size of a string with its two-byte length prefix: abc takes 5 bytes.
std::size_t strSize(std::string_view s)
{
    return 2 + s.size();
}

} // namespace

// The count is cleared after SetKeepAlive set it, so CheckKeepAlive reports alive until the first
// connect or received packet starts the count-down.
TMQTTParser::TMQTTParser()
{
    SetKeepAlive(10);
    FKeepAliveCount = 0;
}

// Drops any partly received packet and the unsent transmit buffer; the next byte parsed is taken
// as a fixed header.
void TMQTTParser::Reset()
{
    FRxState = 0;
    FRxMult = 0;
    FRxVal = 0;
    FRxLenBytes = 0;
    FRxStream.clear();
    FTxStream.clear();
    RxMsg = mtReserved15;
    RxDup = false;
    RxQos = qtAT_MOST_ONCE;
    RxRetain = false;
}

// The count is ten times the value: with KeepAlive 10 it starts at 100.
void TMQTTParser::SetKeepAlive(std::uint16_t Value)
{
    FKeepAlive = Value;
    FKeepAliveCount = static_cast<std::uint32_t>(Value) * 10;
}

// Returns false only on the call that brings the count to zero, the 100th after KeepAlive 10; a
// zero count, as with KeepAlive 0 or after that call, always returns true.
bool TMQTTParser::CheckKeepAlive()
{
    if (FKeepAliveCount == 0)
        return true;
    --FKeepAliveCount;
    return FKeepAliveCount != 0;
}

void TMQTTParser::SetWill(const std::string &aTopic, const std::string &aMessage, TMQTTQOSType aQos, bool aRetain)
{
    WillTopic = aTopic;
    WillMessage = aMessage;
    WillQos = aQos;
    WillRetain = aRetain;
    // The will goes into a CONNECT only when both topic and message are non-empty; otherwise the
    // fields are kept but not sent.
    FWillFlag = !aTopic.empty() && !aMessage.empty();
}

void TMQTTParser::Mon(const std::string &aStr)
{
    if (OnMon)
        OnMon("P " + aStr);
}

tl::expected<void, std::string> TMQTTParser::malformed(std::string aWhy)
{
    // Without a trustworthy length the next byte cannot be known to be a
    // fixed header, so nothing more of this stream can be read.
    Reset();
    return tl::unexpected(std::move(aWhy));
}

// The loop may stop in any state and the next call resumes there, so a packet can arrive split
// over many chunks; events run inside the loop, before Parse returns. Only an oversized or
// overlong length ends the call with an error.
tl::expected<void, std::string> TMQTTParser::Parse(std::string_view aStr)
{
    std::size_t i = 0;
    const std::size_t n = aStr.size();
    while (i < n) {
        switch (FRxState) {
        case 0: {
            const TMQTTHeader h = ReadHdr(static_cast<std::uint8_t>(aStr[i++]));
            RxMsg = h.MsgType;
            RxDup = h.Dup;
            RxQos = h.Qos;
            RxRetain = h.Retain;
            FRxState = 1;
            FRxMult = 1;
            FRxVal = 0;
            FRxLenBytes = 0;
            if (OnHeader)
                OnHeader(RxMsg, RxDup, RxQos, RxRetain);
            break;
        }
        case 1: {
            const auto d = static_cast<std::uint8_t>(aStr[i++]);
            ++FRxLenBytes;
            // Each byte adds its low seven bits times 128 to the power of its position: 0xC1 0x02
            // gives 65 + 2 * 128 = 321.
            FRxVal += (d & 0x7F) * FRxMult;
            // Checked on every byte so that a huge declared length is refused
            // before anything is buffered for it.
            if (static_cast<std::uint32_t>(FRxVal) > FMaxPacketSize)
                return malformed("remaining length " + std::to_string(FRxVal) + " above the limit of "
                                 + std::to_string(FMaxPacketSize) + " bytes");
            if (d & 0x80) {
                // Four length bytes are the most the format allows, so a fourth byte with the
                // continuation bit set is refused.
                if (FRxLenBytes == 4)
                    return malformed("remaining length longer than four bytes");
                FRxMult *= 128;
                break;
            }
            // A complete length shows the link is alive, so the keep-alive count restarts here as
            // well as at the end of a body.
            FKeepAliveCount = static_cast<std::uint32_t>(FKeepAlive) * 10;
            FRxStream.clear();
            if (FRxVal == 0) {
                FRxState = 0;
                completeEmpty();
            } else {
                FRxState = 2;
            }
            break;
        }
        default: {
            // Bodies are copied in runs rather than byte by byte; the result is
            // the same, the throughput is not.
            const std::size_t take = std::min<std::size_t>(n - i, static_cast<std::size_t>(FRxVal));
            FRxStream.append(aStr.data() + i, take);
            i += take;
            // A body split over chunks keeps its remaining count: 10 bytes declared and 4 in this
            // chunk leave FRxVal at 6 and the state at 2 for the next call.
            FRxVal -= static_cast<std::int32_t>(take);
            if (FRxVal == 0) {
                FRxState = 0;
                FKeepAliveCount = static_cast<std::uint32_t>(FKeepAlive) * 10;
                decodeBody();
            }
            break;
        }
        }
    }
    return {};
}

// Only PINGREQ, PINGRESP and DISCONNECT raise events; any other packet with zero length, such as a
// CONNACK without its two bytes, is counted and dropped.
void TMQTTParser::completeEmpty()
{
    ++FRxPackets;
    switch (RxMsg) {
    case mtPINGREQ:
        if (OnPing)
            OnPing();
        break;
    case mtPINGRESP:
        if (OnPingResp)
            OnPingResp();
        break;
    case mtDISCONNECT:
        if (OnDisconnect)
            OnDisconnect();
        break;
    default:
        break;
    }
}

// Each case checks the body size it needs before reading; a CONNACK or an acknowledgement whose
// body is not exactly two bytes raises nothing.
void TMQTTParser::decodeBody()
{
    ++FRxPackets;
    // Events get their own copies of every field, so a handler may Reset the
    // parser or send while this body is still in hand.
    TMQTTReader r(FRxStream);
    const std::size_t size = FRxStream.size();
    switch (RxMsg) {
    case mtBROKERCONNECT:
    // Fields are read in wire order; the flags byte says which optional strings follow: will topic
    // and message (0x04), user name (0x80), password (0x40), with will QoS in bits 3-4 and will
    // retain in 0x20.
    case mtCONNECT: {
        const std::string protocol = r.ReadStr();
        const std::uint8_t version = r.ReadByte();
        const std::uint8_t flags = r.ReadByte();
        const std::uint16_t keepAlive = r.ReadWord();
        const std::string clientId = r.ReadStr();
        if (flags & 0x04) {
            const std::string wt = r.ReadStr();
            const std::string wm = r.ReadStr();
            if (OnSetWill)
                OnSetWill(wt, wm, static_cast<TMQTTQOSType>((flags & 0x18) / 8), (flags & 0x20) != 0);
        }
        std::string user, pass;
        if (flags & 0x80)
            user = r.ReadStr();
        if (flags & 0x40)
            pass = r.ReadStr();
        const bool clean = (flags & 0x02) != 0;
        const TMQTTConnectEvent &ev = RxMsg == mtCONNECT ? OnConnect : OnBrokerConnect;
        if (ev)
            ev(protocol, version, clientId, user, pass, keepAlive, clean);
        break;
    }
    case mtCONNACK:
        if (size == 2) {
            r.ReadByte();
            const std::uint8_t code = r.ReadByte();
            if (OnConnAck)
                OnConnAck(code);
        }
        break;
    case mtPUBLISH:
        if (size >= 4 && OnPublish) {
            const std::string topic = r.ReadStr();
            // Only QoS 1 and 2 PUBLISHes carry an identifier; at QoS 0 the event gets 0 and
            // everything after the topic is the message.
            const std::uint16_t id = (RxQos == qtAT_LEAST_ONCE || RxQos == qtEXACTLY_ONCE) ? r.ReadWord() : 0;
            const std::string message = r.ReadRest();
            OnPublish(id, topic, message);
        }
        break;
    case mtPUBACK:
    case mtPUBREC:
    case mtPUBREL:
    case mtPUBCOMP:
    case mtUNSUBACK:
        if (size == 2) {
            const std::uint16_t id = r.ReadWord();
            const std::function<void(std::uint16_t)> *ev = nullptr;
            switch (RxMsg) {
            case mtPUBACK: ev = &OnPubAck; break;
            case mtPUBREC: ev = &OnPubRec; break;
            case mtPUBREL: ev = &OnPubRel; break;
            case mtPUBCOMP: ev = &OnPubComp; break;
            default: ev = &OnUnsubAck; break;
            }
            if (*ev)
                (*ev)(id);
        }
        break;
    case mtSUBSCRIBE:
        if (size >= 2 && OnSubscribe) {
            const std::uint16_t id = r.ReadWord();
            TMQTTTopicList topics;
            // Three bytes is the least a topic entry can take, a length prefix and a QoS byte
            // around an empty topic; fewer trailing bytes are ignored.
            while (r.Remaining() >= 3) {
                std::string topic = r.ReadStr();
                const auto qos = static_cast<TMQTTQOSType>(r.ReadByte() & 3);
                topics.push_back({std::move(topic), qos});
            }
            OnSubscribe(id, topics);
        }
        break;
    case mtSUBACK:
        if (size >= 2 && OnSubAck) {
            const std::uint16_t id = r.ReadWord();
            std::vector<TMQTTQOSType> qoss;
            qoss.reserve(r.Remaining());
            while (r.Remaining() > 0)
                qoss.push_back(static_cast<TMQTTQOSType>(r.ReadByte() & 3));
            OnSubAck(id, qoss);
        }
        break;
    case mtUNSUBSCRIBE:
        if (size >= 2 && OnUnsubscribe) {
            const std::uint16_t id = r.ReadWord();
            std::vector<std::string> topics;
            while (r.Remaining() >= 2)
                topics.push_back(r.ReadStr());
            OnUnsubscribe(id, topics);
        }
        break;
    default:
        // PINGREQ, PINGRESP, DISCONNECT and type 15 carry no body; one that
        // has one is dropped.
        break;
    }
}

// ---- Send operations ----

void TMQTTParser::raiseSend(std::uint16_t anID)
{
    // Passes the packet's identifier, 0 for packets without one, and a retry count of 0.
    if (OnSend)
        OnSend(anID, 0, FTxStream);
}

// Every string is checked before anything is built, so false leaves FTxStream as it was. The
// remaining length is 12 fixed bytes (prefixed MQIsdp, version, flags, keep-alive) plus the
// payload: client id abc alone gives 12 + 5 = 17.
bool TMQTTParser::sendConnectPacket(std::uint8_t aFirstByte, const std::string &aClientID,
                                    const std::string &aUsername, const std::string &aPassword,
                                    std::uint16_t aKeepAlive, bool aClean)
{
    if (!fitsString(aClientID) || !fitsString(aUsername) || !fitsString(aPassword)
        || (FWillFlag && (!fitsString(WillTopic) || !fitsString(WillMessage))))
        return false;
    SetKeepAlive(aKeepAlive);
    std::size_t payload = strSize(aClientID);
    std::uint8_t flags = 0;
    if (!aUsername.empty()) {
        flags |= 0x80;
        payload += strSize(aUsername);
    }
    if (!aPassword.empty()) {
        flags |= 0x40;
        payload += strSize(aPassword);
    }
    if (FWillFlag) {
        flags |= 0x04 | ((WillQos & 3) << 3) | (WillRetain ? 0x20 : 0);
        payload += strSize(WillTopic) + strSize(WillMessage);
    }
    if (aClean)
        flags |= 0x02;
    const auto len = static_cast<std::uint32_t>(12 + payload);
    FTxStream.clear();
    AddByte(FTxStream, aFirstByte);
    AddLength(FTxStream, len);
    AddStr(FTxStream, "MQIsdp");
    AddByte(FTxStream, 3);
    AddByte(FTxStream, flags);
    AddWord(FTxStream, aKeepAlive);
    AddStr(FTxStream, aClientID);
    // Payload order is client id, will topic and message, user name, password, the order
    // decodeBody reads them in.
    if (FWillFlag) {
        AddStr(FTxStream, WillTopic);
        AddStr(FTxStream, WillMessage);
    }
    if (!aUsername.empty())
        AddStr(FTxStream, aUsername);
    if (!aPassword.empty())
        AddStr(FTxStream, aPassword);
    raiseSend(0);
    return true;
}

bool TMQTTParser::SendConnect(const std::string &aClientID, const std::string &aUsername,
                              const std::string &aPassword, std::uint16_t aKeepAlive, bool aClean)
{
    return sendConnectPacket(0x12, aClientID, aUsername, aPassword, aKeepAlive, aClean);
}

bool TMQTTParser::SendBrokerConnect(const std::string &aClientID, const std::string &aUsername,
                                    const std::string &aPassword, std::uint16_t aKeepAlive, bool aClean)
{
    return sendConnectPacket(0x02, aClientID, aUsername, aPassword, aKeepAlive, aClean);
}

void TMQTTParser::SendConnAck(std::uint8_t aCode)
{
    FTxStream.clear();
    AddByte(FTxStream, 0x20);
    AddByte(FTxStream, 2);
    AddByte(FTxStream, 0);
    AddByte(FTxStream, aCode);
    raiseSend(0);
}

bool TMQTTParser::SendPublish(std::uint16_t anID, std::string_view aTopic, std::string_view aMessage,
                              TMQTTQOSType aQOS, bool aDup, bool aRetain)
{
    // Nothing is built when the topic or the whole body is too long, and the caller gets false.
    // Topic a/b at QoS 1 with a 5-byte message gives a body of 5 + 2 + 5 = 12.
    if (!fitsString(aTopic))
        return false;
    const bool withId = aQOS == qtAT_LEAST_ONCE || aQOS == qtEXACTLY_ONCE;
    const std::size_t body = strSize(aTopic) + (withId ? 2 : 0) + aMessage.size();
    if (body > kMaxRemainingLength)
        return false;
    FTxStream.clear();
    FTxStream.reserve(1 + LengthSize(static_cast<std::uint32_t>(body)) + body);
    AddHdr(FTxStream, mtPUBLISH, aDup, aQOS, aRetain);
    AddLength(FTxStream, static_cast<std::uint32_t>(body));
    AddStr(FTxStream, aTopic);
    if (withId)
        AddWord(FTxStream, anID);
    FTxStream.append(aMessage);
    raiseSend(anID);
    return true;
}

// Builds the four-byte packets that carry only an identifier: the given first byte, length 2 and
// the identifier in two bytes.
void TMQTTParser::sendIdOnly(std::uint8_t aFirstByte, std::uint16_t anID)
{
    FTxStream.clear();
    AddByte(FTxStream, aFirstByte);
    AddByte(FTxStream, 2);
    AddWord(FTxStream, anID);
    raiseSend(anID);
}

void TMQTTParser::SendPubAck(std::uint16_t anID)
{
    sendIdOnly(0x40, anID);
}

void TMQTTParser::SendPubRec(std::uint16_t anID)
{
    sendIdOnly(0x50, anID);
}

void TMQTTParser::SendPubRel(std::uint16_t anID, bool aDup)
{
    // 0x62 carries the 0x02 flag bits that PUBREL requires; a re-sent one also gets the DUP bit
    // 0x08.
    sendIdOnly(static_cast<std::uint8_t>(0x62 | (aDup ? 0x08 : 0)), anID);
}

void TMQTTParser::SendPubComp(std::uint16_t anID)
{
    sendIdOnly(0x70, anID);
}

void TMQTTParser::SendUnsubAck(std::uint16_t anID)
{
    sendIdOnly(0xB0, anID);
}

bool TMQTTParser::SendSubscribe(std::uint16_t anID, std::string_view aTopic, TMQTTQOSType aQOS)
{
    return SendSubscribe(anID, TMQTTTopicList{{std::string(aTopic), aQOS}});
}

// The body is the two-byte identifier plus, per topic, its prefixed string and one QoS byte:
// topics a and bc give 2 + 4 + 5 = 11.
bool TMQTTParser::SendSubscribe(std::uint16_t anID, const TMQTTTopicList &Topics)
{
    std::size_t body = 2;
    for (const auto &t : Topics) {
        if (!fitsString(t.Topic))
            return false;
        body += strSize(t.Topic) + 1;
    }
    if (body > kMaxRemainingLength)
        return false;
    FTxStream.clear();
    AddByte(FTxStream, 0x82);
    AddLength(FTxStream, static_cast<std::uint32_t>(body));
    AddWord(FTxStream, anID);
    for (const auto &t : Topics) {
        AddStr(FTxStream, t.Topic);
        AddByte(FTxStream, t.Qos & 3);
    }
    raiseSend(anID);
    return true;
}

bool TMQTTParser::SendUnsubscribe(std::uint16_t anID, std::string_view aTopic)
{
    return SendUnsubscribe(anID, std::vector<std::string>{std::string(aTopic)});
}

bool TMQTTParser::SendUnsubscribe(std::uint16_t anID, const std::vector<std::string> &Topics)
{
    std::size_t body = 2;
    for (const auto &t : Topics) {
        if (!fitsString(t))
            return false;
        body += strSize(t);
    }
    if (body > kMaxRemainingLength)
        return false;
    FTxStream.clear();
    AddByte(FTxStream, 0xA2);
    AddLength(FTxStream, static_cast<std::uint32_t>(body));
    AddWord(FTxStream, anID);
    for (const auto &t : Topics)
        AddStr(FTxStream, t);
    raiseSend(anID);
    return true;
}

void TMQTTParser::SendSubAck(std::uint16_t anID, const std::vector<TMQTTQOSType> &Qoss)
{
    // A SUBACK is only ever built by a broker for a SUBSCRIBE it parsed, so its
    // size is bounded by that packet.
    FTxStream.clear();
    AddByte(FTxStream, 0x90);
    AddLength(FTxStream, static_cast<std::uint32_t>(2 + Qoss.size()));
    AddWord(FTxStream, anID);
    for (auto q : Qoss)
        AddByte(FTxStream, q);
    raiseSend(anID);
}

// Two-byte packets with a zero remaining length: PINGREQ, PINGRESP and DISCONNECT.
void TMQTTParser::sendEmpty(std::uint8_t aFirstByte)
{
    FTxStream.clear();
    AddByte(FTxStream, aFirstByte);
    AddByte(FTxStream, 0);
    raiseSend(0);
}

void TMQTTParser::SendPing()
{
    sendEmpty(0xC0);
}

void TMQTTParser::SendPingResp()
{
    sendEmpty(0xD0);
}

void TMQTTParser::SendDisconnect()
{
    sendEmpty(0xE0);
}

} // namespace ktv
