/*
 * Keeps received messages in arrival order, each in its own heap block, with a running total of
 * topic and message bytes that every add and removal updates. Pointers handed out stay valid while
 * the list grows and end only when their record is deleted, removed or cleared.
 */
#include "mqtt/TMQTTMessageStore.h"

#include <algorithm>

namespace ktv {

TMQTTMessageStore::TMQTTMessageStore() : Stamp(std::chrono::system_clock::now()) {}

TMQTTMessage *TMQTTMessageStore::AddMsg(std::uint16_t anID, const std::string &aTopic, const std::string &aMessage,
                                        TMQTTQOSType aQos, std::int32_t aRetry, std::uint32_t aCount,
                                        bool aRetained)
{
    auto m = std::make_unique<TMQTTMessage>();
    m->ID = anID;
    m->Stamp = std::chrono::system_clock::now();
    m->LastUsed = m->Stamp;
    m->Qos = aQos;
    m->Retained = aRetained;
    m->Counter = aCount;
    m->Retries = aRetry;
    m->Topic = aTopic;
    m->Message = aMessage;
    m_bytes += aTopic.size() + aMessage.size();
    List.push_back(std::move(m));
    return List.back().get();
}

TMQTTMessage *TMQTTMessageStore::GetMsg(std::uint16_t anID) const
{
    for (const auto &m : List)
        if (m->ID == anID)
            return m.get();
    return nullptr;
}

void TMQTTMessageStore::DelMsg(std::uint16_t anID)
{
    for (auto it = List.rbegin(); it != List.rend(); ++it) {
        if ((*it)->ID == anID) {
            m_bytes -= (*it)->Topic.size() + (*it)->Message.size();
            // std::next(it).base() is the forward iterator to the element the reverse iterator
            // points at; with duplicate identifiers this frees the newest record, while GetMsg
            // finds the oldest.
            List.erase(std::next(it).base());
            return;
        }
    }
}

std::unique_ptr<TMQTTMessage> TMQTTMessageStore::Remove(TMQTTMessage *aMsg)
{
    auto it = std::find_if(List.begin(), List.end(), [aMsg](const auto &m) { return m.get() == aMsg; });
    if (it == List.end())
        return nullptr;
    auto owned = std::move(*it);
    List.erase(it);
    m_bytes -= owned->Topic.size() + owned->Message.size();
    return owned;
}

void TMQTTMessageStore::Assign(const TMQTTMessageStore &aOther)
{
    if (&aOther == this)
        return;
    Clear();
    for (const auto &m : aOther.List)
        List.push_back(std::make_unique<TMQTTMessage>(*m));
    // The byte total is copied along with the records, so it matches them; Stamp keeps this
    // store's own value.
    m_bytes = aOther.m_bytes;
}

} // namespace ktv
