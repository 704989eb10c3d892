/*
 * Parses an id's text once into a JSON value and the job flags read from that value, and keeps
 * text, value and flags together in one shared, immutable block. Copies share that block, and
 * every accessor reads from it. The default id points at one static block whose value is
 * discarded, so isJson() is false and member() gives empty for it.
 */
#include "printing/PrintJobId.h"

#include "foundation/JsonValue.h"

namespace ktv {

using json = nlohmann::ordered_json;

struct PrintJobId::Data {
    std::string text;
    json value;
    PrintJobFlags flags;
};

PrintJobId::PrintJobId()
{
    // Empty ids are made for every default-constructed job; they share one.
    static const std::shared_ptr<const Data> empty = [] {
        auto data = std::make_shared<Data>();
        data->value = json(json::value_t::discarded);
        return data;
    }();
    m_data = empty;
}

PrintJobId::PrintJobId(std::string text)
{
    // Parsed here once; the two-argument constructor then derives the flags, and its block is
    // taken over.
    json value = parseJson(text);
    PrintJobId made(std::move(text), std::move(value));
    m_data = std::move(made.m_data);
}

PrintJobId::PrintJobId(std::string_view text) : PrintJobId(std::string(text)) {}

PrintJobId::PrintJobId(const char *text) : PrintJobId(std::string(text ? text : "")) {}

PrintJobId::PrintJobId(std::string text, json value)
{
    auto data = std::make_shared<Data>();
    // The flags are read before `value` is moved into the block.
    data->flags = readJobFlagsJson(value);
    data->text = std::move(text);
    data->value = std::move(value);
    m_data = std::move(data);
}

const std::string &PrintJobId::text() const
{
    return m_data->text;
}

const json &PrintJobId::value() const
{
    return m_data->value;
}

bool PrintJobId::isJson() const
{
    return !m_data->value.is_discarded();
}

std::string PrintJobId::member(std::string_view key) const
{
    const json &v = m_data->value;
    // Arrays, strings and the discarded value of a non-JSON text have no members.
    if (!v.is_object())
        return {};
    const auto it = v.find(std::string(key));
    return it == v.end() ? std::string() : jsonText(*it);
}

const PrintJobFlags &PrintJobId::flags() const
{
    return m_data->flags;
}

} // namespace ktv
