/*
 * Keeps sent packets in send order, each in its own heap block, beside a map from identifier to
 * the number of records that carry it. Every add and removal keeps that count in step, so Holds is
 * one lookup and GetPacket returns at once for an identifier not held.
 */
#include "mqtt/TMQTTPacketStore.h"

#include <algorithm>

namespace ktv {

TMQTTPacketStore::TMQTTPacketStore() : Stamp(std::chrono::system_clock::now()) {}

TMQTTPacket *TMQTTPacketStore::AddPacket(std::uint16_t anID, std::string_view aMsg, std::int32_t aRetry,
                                         std::uint32_t aCount)
{
    auto p = std::make_unique<TMQTTPacket>();
    p->ID = anID;
    p->Stamp = std::chrono::system_clock::now();
    p->Counter = aCount;
    p->Retries = aRetry;
    p->Publishing = true;
    p->Msg.assign(aMsg);
    indexAdd(anID);
    List.push_back(std::move(p));
    return List.back().get();
}

void TMQTTPacketStore::indexDrop(std::uint16_t anID)
{
    const auto it = m_ids.find(anID);
    // The entry goes only when its count reaches zero: with two records for identifier 5, deleting
    // one leaves Holds(5) true.
    if (it != m_ids.end() && --it->second == 0)
        m_ids.erase(it);
}

TMQTTPacket *TMQTTPacketStore::GetPacket(std::uint16_t anID) const
{
    if (!Holds(anID))
        return nullptr;
    for (const auto &p : List)
        if (p->ID == anID)
            return p.get();
    return nullptr;
}

void TMQTTPacketStore::DelPacket(std::uint16_t anID)
{
    for (auto it = List.rbegin(); it != List.rend(); ++it) {
        if ((*it)->ID == anID) {
            indexDrop(anID);
            List.erase(std::next(it).base());
            return;
        }
    }
}

std::unique_ptr<TMQTTPacket> TMQTTPacketStore::Remove(TMQTTPacket *aPacket)
{
    auto it = std::find_if(List.begin(), List.end(), [aPacket](const auto &p) { return p.get() == aPacket; });
    if (it == List.end())
        return nullptr;
    auto owned = std::move(*it);
    List.erase(it);
    indexDrop(owned->ID);
    return owned;
}

void TMQTTPacketStore::Assign(const TMQTTPacketStore &aOther)
{
    if (&aOther == this)
        return;
    Clear();
    for (const auto &p : aOther.List)
        List.push_back(std::make_unique<TMQTTPacket>(*p));
    // The index is copied whole, so it matches the copied records.
    m_ids = aOther.m_ids;
}

} // namespace ktv
