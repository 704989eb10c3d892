// Fuzz target for the MQTT codec's receive side. Arbitrary bytes are parsed
// twice: whole, and cut into chunks chosen by the input itself. Both runs
// must raise the same events and agree on where the stream became
// malformed; a split that changed the outcome would mean the state machine
// lost its place. Every PUBLISH decoded is encoded again and must decode to
// the same thing.

#include "mqtt/TMQTTParser.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace ktv;

// Keeps allocations per packet small so the fuzzer's malloc limit catches any
// buffering that does not respect the limit.
constexpr std::uint32_t kLimit = 64 * 1024;

struct Run {
    std::vector<std::string> events;
    bool malformed = false;
};

void attach(TMQTTParser &p, Run &run)
{
    auto add = [&run](std::string s) { run.events.push_back(std::move(s)); };
    p.OnConnAck = [add](std::uint8_t c) { add("connack " + std::to_string(c)); };
    p.OnPublish = [add, &p](std::uint16_t id, const std::string &t, const std::string &m) {
        add("publish " + std::to_string(id) + " " + std::to_string(p.RxQos) + std::to_string(p.RxDup)
            + std::to_string(p.RxRetain) + " " + t + "|" + m);
    };
    auto idEvent = [add](const char *k) { return [add, k](std::uint16_t id) { add(k + std::to_string(id)); }; };
    p.OnPubAck = idEvent("puback ");
    p.OnPubRec = idEvent("pubrec ");
    p.OnPubRel = idEvent("pubrel ");
    p.OnPubComp = idEvent("pubcomp ");
    p.OnUnsubAck = idEvent("unsuback ");
    p.OnSubscribe = [add](std::uint16_t id, const TMQTTTopicList &l) {
        std::string s = "subscribe " + std::to_string(id);
        for (const auto &e : l)
            s += " " + e.Topic + ":" + std::to_string(e.Qos);
        add(s);
    };
    p.OnUnsubscribe = [add](std::uint16_t id, const std::vector<std::string> &l) {
        std::string s = "unsubscribe " + std::to_string(id);
        for (const auto &e : l)
            s += " " + e;
        add(s);
    };
    p.OnSubAck = [add](std::uint16_t id, const std::vector<TMQTTQOSType> &q) {
        std::string s = "suback " + std::to_string(id);
        for (auto e : q)
            s += std::to_string(e);
        add(s);
    };
    p.OnConnect = [add](const std::string &proto, std::uint8_t v, const std::string &id, const std::string &u,
                        const std::string &pw, std::uint16_t ka, bool clean) {
        add("connect " + proto + std::to_string(v) + id + "|" + u + "|" + pw + std::to_string(ka) + std::to_string(clean));
    };
    p.OnBrokerConnect = p.OnConnect;
    p.OnSetWill = [add](const std::string &t, const std::string &m, TMQTTQOSType q, bool r) {
        add("will " + t + "|" + m + std::to_string(q) + std::to_string(r));
    };
    p.OnPing = [add] { add("ping"); };
    p.OnPingResp = [add] { add("pingresp"); };
    p.OnDisconnect = [add] { add("disconnect"); };
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses the chunk sizes of the split run.
    const std::size_t seed = data[0];
    const std::string_view in(reinterpret_cast<const char *>(data) + 1, size - 1);

    Run whole;
    {
        TMQTTParser p;
        p.SetMaxPacketSize(kLimit);
        attach(p, whole);
        whole.malformed = !p.Parse(in).has_value();
    }

    Run split;
    {
        TMQTTParser p;
        p.SetMaxPacketSize(kLimit);
        attach(p, split);
        std::size_t pos = 0, step = 0;
        while (pos < in.size()) {
            const std::size_t n = 1 + (seed * 31 + step++ * 7) % 13;
            if (!p.Parse(in.substr(pos, n)).has_value()) {
                split.malformed = true;
                break;
            }
            pos += n;
        }
    }
    check(whole.malformed == split.malformed);
    check(whole.events == split.events);

    // Re-encoding what was decoded gives the same packet back.
    TMQTTParser p;
    p.SetMaxPacketSize(kLimit);
    p.OnPublish = [&](std::uint16_t id, const std::string &t, const std::string &m) {
        TMQTTParser enc, dec;
        std::string bytes;
        enc.OnSend = [&](std::uint16_t, std::int32_t, const std::string &s) { bytes = s; };
        check(enc.SendPublish(id, t, m, p.RxQos, p.RxDup, p.RxRetain));
        bool seen = false;
        dec.OnPublish = [&](std::uint16_t id2, const std::string &t2, const std::string &m2) {
            seen = true;
            // A QoS 0 PUBLISH carries no identifier; a body cut short after
            // the topic decodes as identifier 0 on the way in.
            check(t2 == t && m2 == m && (id2 == id || p.RxQos == qtAT_MOST_ONCE || p.RxQos == qtReserved3));
        };
        // A topic-only QoS 0 body is below the 4-byte minimum on the way
        // back too when the topic is a single byte; that is the size rule.
        const bool expectEvent = bytes.size() >= 2 && t.size() + 2 + m.size() + ((p.RxQos == 1 || p.RxQos == 2) ? 2 : 0) >= 4;
        check(dec.Parse(bytes).has_value());
        check(seen == expectEvent);
    };
    (void)p.Parse(in);
    return 0;
}
