// An RF card reader with a Mifare-like card of 16 sectors of 4 blocks in
// memory, driven by a control file and reporting what it was asked to do.
//
// KTV_RFREADER_SIM_CONTROL names a JSON file, read again whenever its text
// changes (write it to a temporary file and rename it over, so no call sees
// half a file):
//
//   {"reader": true,                       // false: rf_init fails
//    "card": {"serial": 305419896,          // null or absent: no card
//             "refuse": [2],                // sectors refusing authentication
//             "blocks": {"5": "<32 hex>"}}} // contents given to blocks
//
// Each card (by serial) keeps its memory for the life of the process, so a
// card lifted off (card null) and laid on again still holds what was written
// to it; "blocks" are written into it each time the file changes. Sectors
// open with key A when the key loaded for them is six bytes 0xFF.
//
// KTV_RFREADER_SIM_RECORD names a file the simulator appends one JSON line
// to per call: {"call": name, "rc": result, ...} with "block" and "data" (32
// hex) for reads and writes, "sector" for authentication, "msec" for beeps.
// Every poll (rf_card) is recorded too, so a test can wait for the reader to
// have been asked again; leave the variable unset in a long demo.

#include "peripherals/RfReaderAbi.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace {

using Json = nlohmann::json;
using Block = std::array<std::uint8_t, 16>;
using Card = std::array<Block, 64>;

constexpr long kHandle = 7;
constexpr const char *kFactoryKey = "FFFFFFFFFFFF";

struct Sim {
    std::mutex lock;
    std::string controlText;
    bool reader = true;
    bool cardPresent = false;
    unsigned long serial = 0;
    std::set<int> refused;
    std::map<unsigned long, Card> cards;
    long handle = 0;
    int authenticated = -1;
    std::array<std::string, 16> keyA;
};

Sim &sim()
{
    static Sim s;
    return s;
}

std::string toHex(const std::uint8_t *bytes, std::size_t n)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

bool fromHex(const std::string &hex, Block &out)
{
    if (hex.size() != 32)
        return false;
    for (std::size_t i = 0; i < 16; ++i) {
        unsigned value = 0;
        std::istringstream in(hex.substr(2 * i, 2));
        if (!(in >> std::hex >> value))
            return false;
        out[i] = static_cast<std::uint8_t>(value);
    }
    return true;
}

void record(const Json &line)
{
    const char *path = std::getenv("KTV_RFREADER_SIM_RECORD");
    if (!path || !*path)
        return;
    std::ofstream out(path, std::ios::app);
    out << line.dump() << '\n';
}

// Called with the lock held at the start of every function.
void refresh(Sim &s)
{
    const char *path = std::getenv("KTV_RFREADER_SIM_CONTROL");
    if (!path || !*path)
        return;
    std::ifstream in(path);
    if (!in)
        return;
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    if (text == s.controlText)
        return;
    const Json control = Json::parse(text, nullptr, false);
    if (control.is_discarded() || !control.is_object())
        return;
    s.controlText = text;
    s.reader = control.value("reader", true);
    const bool wasPresent = s.cardPresent;
    const unsigned long wasSerial = s.serial;
    s.cardPresent = false;
    s.refused.clear();
    if (auto card = control.find("card"); card != control.end() && card->is_object()) {
        s.cardPresent = true;
        s.serial = card->value("serial", 1UL);
        if (auto refuse = card->find("refuse"); refuse != card->end() && refuse->is_array())
            for (const Json &sector : *refuse)
                if (sector.is_number_integer())
                    s.refused.insert(sector.get<int>());
        Card &memory = s.cards[s.serial];
        if (auto blocks = card->find("blocks"); blocks != card->end() && blocks->is_object()) {
            for (const auto &[number, hex] : blocks->items()) {
                const int block = std::atoi(number.c_str());
                Block data{};
                if (block >= 0 && block < 64 && hex.is_string() && fromHex(hex.get<std::string>(), data))
                    memory[std::size_t(block)] = data;
            }
        }
    }
    // A card taken away or swapped loses its authentication, as on a reader.
    if (s.cardPresent != wasPresent || s.serial != wasSerial)
        s.authenticated = -1;
}

bool open(Sim &s, long handle)
{
    return s.reader && s.handle > 0 && handle == s.handle;
}

bool blockOpen(Sim &s, long handle, unsigned char block)
{
    return open(s, handle) && s.cardPresent && block < 64 && s.authenticated == block / 4;
}

} // namespace

#define KTV_EXPORT extern "C" __attribute__((visibility("default")))

KTV_EXPORT long rf_init(short port, long baud)
{
    Sim &s = sim();
    std::lock_guard lock(s.lock);
    refresh(s);
    s.handle = s.reader ? kHandle : 0;
    const long rc = s.reader ? kHandle : -1;
    record({{"call", "rf_init"}, {"port", port}, {"baud", baud}, {"rc", rc}});
    return rc;
}

KTV_EXPORT int rf_beep(long handle, unsigned short msec)
{
    Sim &s = sim();
    std::lock_guard lock(s.lock);
    refresh(s);
    const int rc = open(s, handle) ? 0 : -1;
    record({{"call", "rf_beep"}, {"msec", msec}, {"rc", rc}});
    return rc;
}

KTV_EXPORT int rf_get_status(long handle, unsigned char *status)
{
    Sim &s = sim();
    std::lock_guard lock(s.lock);
    refresh(s);
    const int rc = open(s, handle) && status ? 0 : -1;
    if (rc == 0)
        std::memcpy(status, "KTV-RF-SIM 1.0", 15);
    record({{"call", "rf_get_status"}, {"rc", rc}});
    return rc;
}

namespace {

int loadKey(const char *call, long handle, unsigned char mode, unsigned char sector, const std::string &hexKey)
{
    Sim &s = sim();
    int rc = -1;
    if (open(s, handle) && sector < 16) {
        if (mode == 0)
            s.keyA[sector] = hexKey;
        rc = 0;
    }
    record({{"call", call}, {"mode", mode}, {"sector", sector}, {"rc", rc}});
    return rc;
}

} // namespace

KTV_EXPORT int rf_load_key(long handle, unsigned char mode, unsigned char sector, unsigned char *key)
{
    Sim &s = sim();
    std::lock_guard lock(s.lock);
    refresh(s);
    return loadKey("rf_load_key", handle, mode, sector, key ? toHex(key, 6) : std::string());
}

KTV_EXPORT int rf_load_key_hex(long handle, unsigned char mode, unsigned char sector, char *hexKey)
{
    Sim &s = sim();
    std::lock_guard lock(s.lock);
    refresh(s);
    std::string key = hexKey ? std::string(hexKey, ::strnlen(hexKey, 12)) : std::string();
    for (char &c : key)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return loadKey("rf_load_key_hex", handle, mode, sector, key);
}

KTV_EXPORT int rf_card(long handle, unsigned char mode, unsigned long *serial)
{
    Sim &s = sim();
    std::lock_guard lock(s.lock);
    refresh(s);
    int rc = -1;
    if (open(s, handle))
        rc = s.cardPresent ? 0 : 1;
    if (rc == 0 && serial)
        *serial = s.serial;
    Json line = {{"call", "rf_card"}, {"mode", mode}, {"rc", rc}};
    if (rc == 0)
        line["serial"] = s.serial;
    record(line);
    return rc;
}

KTV_EXPORT int rf_authentication(long handle, unsigned char mode, unsigned char sector)
{
    Sim &s = sim();
    std::lock_guard lock(s.lock);
    refresh(s);
    s.authenticated = -1;
    int rc = 1;
    if (open(s, handle) && s.cardPresent && mode == 0 && sector < 16 && s.keyA[sector] == kFactoryKey &&
        !s.refused.count(sector)) {
        s.authenticated = sector;
        rc = 0;
    }
    record({{"call", "rf_authentication"}, {"mode", mode}, {"sector", sector}, {"rc", rc}});
    return rc;
}

namespace {

int readBlock(long handle, unsigned char block, Block &out)
{
    Sim &s = sim();
    if (!blockOpen(s, handle, block))
        return 1;
    out = s.cards[s.serial][block];
    return 0;
}

} // namespace

KTV_EXPORT int rf_read(long handle, unsigned char block, unsigned char *data)
{
    Sim &s = sim();
    std::lock_guard lock(s.lock);
    refresh(s);
    Block content{};
    const int rc = data ? readBlock(handle, block, content) : -1;
    if (rc == 0)
        std::memcpy(data, content.data(), content.size());
    record({{"call", "rf_read"}, {"block", block}, {"rc", rc}});
    return rc;
}

KTV_EXPORT int rf_read_hex(long handle, unsigned char block, char *hexData)
{
    Sim &s = sim();
    std::lock_guard lock(s.lock);
    refresh(s);
    Block content{};
    const int rc = hexData ? readBlock(handle, block, content) : -1;
    Json line = {{"call", "rf_read_hex"}, {"block", block}, {"rc", rc}};
    if (rc == 0) {
        const std::string hex = toHex(content.data(), content.size());
        std::memcpy(hexData, hex.c_str(), hex.size() + 1);
        line["data"] = hex;
    }
    record(line);
    return rc;
}

KTV_EXPORT int rf_write(long handle, unsigned char block, unsigned char *data)
{
    Sim &s = sim();
    std::lock_guard lock(s.lock);
    refresh(s);
    // The manufacturer block and the sector trailers (keys and access bits)
    // are never written here: a blank card stays a blank card.
    int rc = 1;
    if (data && block != 0 && block % 4 != 3 && blockOpen(s, handle, block)) {
        std::memcpy(s.cards[s.serial][block].data(), data, 16);
        rc = 0;
    }
    Json line = {{"call", "rf_write"}, {"block", block}, {"rc", rc}};
    if (data)
        line["data"] = toHex(data, 16);
    record(line);
    return rc;
}

KTV_EXPORT int rf_halt(long handle)
{
    Sim &s = sim();
    std::lock_guard lock(s.lock);
    refresh(s);
    const int rc = open(s, handle) ? 0 : -1;
    s.authenticated = -1;
    record({{"call", "rf_halt"}, {"rc", rc}});
    return rc;
}

KTV_EXPORT int rf_exit(long handle)
{
    Sim &s = sim();
    std::lock_guard lock(s.lock);
    const int rc = handle == s.handle && s.handle > 0 ? 0 : -1;
    s.handle = 0;
    s.authenticated = -1;
    record({{"call", "rf_exit"}, {"rc", rc}});
    return rc;
}
