#pragma once
// Received QoS 2 messages awaiting their PUBREL (the session's Releasables).
// Holding them here is what makes a QoS 2 message reach the owner exactly
// once, however often the broker repeats the PUBLISH. Records are kept in
// order of arrival, oldest first. Used on the session's thread only.

#include "mqtt/MQTTTypes.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ktv {

struct TMQTTMessage {
    std::uint16_t ID = 0;
    std::chrono::system_clock::time_point Stamp;
    std::chrono::system_clock::time_point LastUsed;
    TMQTTQOSType Qos = qtAT_MOST_ONCE;
    bool Retained = false;
    std::uint32_t Counter = 0; // kept for the record; not used
    std::int32_t Retries = 0;  // kept for the record; not used
    std::string Topic;         // UTF-8
    std::string Message;       // raw bytes
};

class TMQTTMessageStore {
public:
    TMQTTMessageStore();

    std::size_t Count() const { return List.size(); }
    // Topic and message bytes held, over all records. A record's Topic and
    // Message must not be changed while the store holds it.
    std::size_t Bytes() const { return m_bytes; }
    // Out of range: nullptr.
    TMQTTMessage *Items(std::size_t i) const { return i < List.size() ? List[i].get() : nullptr; }

    TMQTTMessage *AddMsg(std::uint16_t anID, const std::string &aTopic, const std::string &aMessage,
                         TMQTTQOSType aQos, std::int32_t aRetry, std::uint32_t aCount, bool aRetained);
    // The first record with the identifier, from the front; nullptr if none.
    TMQTTMessage *GetMsg(std::uint16_t anID) const;
    // Frees the first record with the identifier, searching from the back.
    void DelMsg(std::uint16_t anID);
    // Unlinks a record and hands it to the caller; nullptr if not held.
    std::unique_ptr<TMQTTMessage> Remove(TMQTTMessage *aMsg);
    void Clear()
    {
        List.clear();
        m_bytes = 0;
    }
    // Deep copy of another store's records.
    void Assign(const TMQTTMessageStore &aOther);

    std::chrono::system_clock::time_point Stamp;

private:
    std::vector<std::unique_ptr<TMQTTMessage>> List;
    std::size_t m_bytes = 0;
};

} // namespace ktv
