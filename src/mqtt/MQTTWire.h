#pragma once
// Wire primitives of MQTT 3.1: the fixed-header byte, the variable-length
// remaining length, big-endian 16-bit integers and length-prefixed strings.
// Writers append to a byte string; TMQTTReader walks a received body and
// never reads past its end.

#include "mqtt/MQTTTypes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ktv::mqttwire {

// The most the four remaining-length bytes can express.
inline constexpr std::uint32_t kMaxRemainingLength = 268'435'455;
// A string's length travels in two bytes.
inline constexpr std::size_t kMaxStringLength = 65'535;

inline void AddByte(std::string &out, std::uint8_t b)
{
    out.push_back(static_cast<char>(b));
}

inline void AddWord(std::string &out, std::uint16_t w)
{
    out.push_back(static_cast<char>(w >> 8));
    out.push_back(static_cast<char>(w & 0xFF));
}

inline void AddHdr(std::string &out, TMQTTMessageType aType, bool aDup, TMQTTQOSType aQos, bool aRetain)
{
    AddByte(out, static_cast<std::uint8_t>((aType << 4) | (aDup ? 0x08 : 0) | ((aQos & 3) << 1) | (aRetain ? 1 : 0)));
}

// Standard MQTT variable-length form; 0 is the single byte 0x00. The caller
// keeps the value at or below kMaxRemainingLength.
inline void AddLength(std::string &out, std::uint32_t aLen)
{
    do {
        std::uint8_t d = aLen % 128;
        aLen /= 128;
        if (aLen > 0)
            d |= 0x80;
        AddByte(out, d);
    } while (aLen > 0);
}

// Number of bytes AddLength writes for aLen.
inline std::size_t LengthSize(std::uint32_t aLen)
{
    std::size_t n = 1;
    while (aLen >= 128) {
        aLen /= 128;
        ++n;
    }
    return n;
}

// Two-byte big-endian byte count, then the bytes. The caller keeps the
// string at or below kMaxStringLength.
inline void AddStr(std::string &out, std::string_view s)
{
    AddWord(out, static_cast<std::uint16_t>(s.size()));
    out.append(s);
}

struct TMQTTHeader {
    TMQTTMessageType MsgType = mtReserved15;
    bool Dup = false;
    TMQTTQOSType Qos = qtAT_MOST_ONCE;
    bool Retain = false;
};

inline TMQTTHeader ReadHdr(std::uint8_t b)
{
    return {static_cast<TMQTTMessageType>(b >> 4), (b & 0x08) != 0, static_cast<TMQTTQOSType>((b >> 1) & 3),
            (b & 1) != 0};
}

// Reads a received packet body front to back.
class TMQTTReader {
public:
    explicit TMQTTReader(std::string_view data) : m_data(data) {}

    std::size_t Remaining() const { return m_data.size() - m_pos; }

    // At the end of the data: 0, and nothing is consumed.
    std::uint8_t ReadByte()
    {
        if (m_pos >= m_data.size())
            return 0;
        return static_cast<std::uint8_t>(m_data[m_pos++]);
    }

    std::uint16_t ReadWord()
    {
        std::uint16_t hi = ReadByte();
        return static_cast<std::uint16_t>((hi << 8) | ReadByte());
    }

    // Reads the length, then that many bytes. When fewer bytes are left than
    // the length says, the rest is left unread and the result is empty: a
    // half-read field would only mislead the handler.
    std::string ReadStr()
    {
        std::size_t len = ReadWord();
        if (len > Remaining())
            return {};
        std::string s(m_data.substr(m_pos, len));
        m_pos += len;
        return s;
    }

    // Everything not yet read.
    std::string ReadRest()
    {
        std::string s(m_data.substr(m_pos));
        m_pos = m_data.size();
        return s;
    }

private:
    std::string_view m_data;
    std::size_t m_pos = 0;
};

} // namespace ktv::mqttwire
