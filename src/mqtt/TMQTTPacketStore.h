#pragma once
// Copies of sent packets awaiting acknowledgement (the session's InFlight),
// kept in send order. An index of the identifiers held answers Holds in
// constant time, so handing out the next free identifier does not walk the
// store. A record's ID must not be changed while the store holds it. Used on
// the session's thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ktv {

struct TMQTTPacket {
    std::uint16_t ID = 0;
    std::chrono::system_clock::time_point Stamp;
    // Retry ticks left before the next re-send; 0 means no count-down.
    std::uint32_t Counter = 0;
    // Re-sends done so far.
    std::int32_t Retries = 0;
    // True until the PUBREC of a QoS 2 publication arrives.
    bool Publishing = true;
    // The encoded packet.
    std::string Msg;

    // Marks the packet as a re-delivery (DUP bit of the fixed header).
    void SetDup()
    {
        if (!Msg.empty())
            Msg[0] = static_cast<char>(Msg[0] | 0x08);
    }
};

class TMQTTPacketStore {
public:
    TMQTTPacketStore();

    std::size_t Count() const { return List.size(); }
    // Out of range: nullptr.
    TMQTTPacket *Items(std::size_t i) const { return i < List.size() ? List[i].get() : nullptr; }

    TMQTTPacket *AddPacket(std::uint16_t anID, std::string_view aMsg, std::int32_t aRetry, std::uint32_t aCount);
    // The first record with the identifier, from the front; nullptr if none.
    TMQTTPacket *GetPacket(std::uint16_t anID) const;
    // Whether any record has the identifier; constant time.
    bool Holds(std::uint16_t anID) const { return m_ids.find(anID) != m_ids.end(); }
    // Frees the first record with the identifier, searching from the back.
    void DelPacket(std::uint16_t anID);
    // Unlinks a record and hands it to the caller; nullptr if not held.
    std::unique_ptr<TMQTTPacket> Remove(TMQTTPacket *aPacket);
    void Clear()
    {
        List.clear();
        m_ids.clear();
    }
    // Deep copy of another store's records.
    void Assign(const TMQTTPacketStore &aOther);

    std::chrono::system_clock::time_point Stamp;

private:
    void indexAdd(std::uint16_t anID) { ++m_ids[anID]; }
    void indexDrop(std::uint16_t anID);

    std::vector<std::unique_ptr<TMQTTPacket>> List;
    // Identifier -> number of records holding it.
    std::unordered_map<std::uint16_t, std::uint32_t> m_ids;
};

} // namespace ktv
