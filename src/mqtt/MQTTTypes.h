#pragma once
// Packet types, QoS levels and the display tables shared by the MQTT 3.1
// codec and the session. The enumerators carry their wire values.

#include <cstdint>
#include <string>
#include <vector>

namespace ktv {

enum TMQTTMessageType : std::uint8_t {
    mtBROKERCONNECT = 0, // a second connect packet with the body of CONNECT
    mtCONNECT = 1,
    mtCONNACK = 2,
    mtPUBLISH = 3,
    mtPUBACK = 4,
    mtPUBREC = 5,
    mtPUBREL = 6,
    mtPUBCOMP = 7,
    mtSUBSCRIBE = 8,
    mtSUBACK = 9,
    mtUNSUBSCRIBE = 10,
    mtUNSUBACK = 11,
    mtPINGREQ = 12,
    mtPINGRESP = 13,
    mtDISCONNECT = 14,
    mtReserved15 = 15,
};

enum TMQTTQOSType : std::uint8_t {
    qtAT_MOST_ONCE = 0,
    qtAT_LEAST_ONCE = 1,
    qtEXACTLY_ONCE = 2,
    qtReserved3 = 3,
};

// "AT_MOST_ONCE", "AT_LEAST_ONCE", "EXACTLY_ONCE", "RESERVED", indexed by QoS.
extern const char *const QOSNames[4];

// Text of a CONNACK return code: "ACCEPTED" for 0 ... "NOT AUTHORISED" for 5,
// "RESERVED <code>" for any other value.
std::string CodeNames(std::uint8_t aCode);

// One topic of a SUBSCRIBE with the QoS asked for it.
struct TMQTTTopicEntry {
    std::string Topic; // UTF-8
    TMQTTQOSType Qos = qtAT_MOST_ONCE;

    bool operator==(const TMQTTTopicEntry &) const = default;
};

using TMQTTTopicList = std::vector<TMQTTTopicEntry>;

} // namespace ktv
