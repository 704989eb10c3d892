/*
 * Drives the reader simulator through two files in the object's own temporary folder. Every state
 * change rewrites the whole control file, and every query rereads the simulator's call record from
 * the start. The constructor points the environment at both files and writes a first control, so
 * the reader is connected and empty before any worker starts. lay, lift and setReader update the
 * remembered reader and card and then rewrite; calls and lastWritten only read.
 */
#include "support/RfReaderSim.h"

#include "support/ChildProcess.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ktv::test {

namespace {

std::string hexOf(const std::string &bytes)
{
    // Two uppercase hex digits per byte, high nibble first: byte 0xA7 becomes "A7".
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string bytesOf(const std::string &hex)
{
    std::string out;
    // Reads pairs of hex digits back into bytes; a single digit left at the end is skipped,
    // because a pair needs i + 1 inside the string.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace

RfReaderSim::RfReaderSim()
{
    ::setenv("KTV_RFREADER_SIM_CONTROL", (m_dir / "control.json").c_str(), 1);
    ::setenv("KTV_RFREADER_SIM_RECORD", (m_dir / "record.jsonl").c_str(), 1);
    writeControl();
}

RfReaderSim::~RfReaderSim()
{
    ::unsetenv("KTV_RFREADER_SIM_CONTROL");
    ::unsetenv("KTV_RFREADER_SIM_RECORD");
}

std::string RfReaderSim::libraryPath()
{
    return ChildProcess::toolsBinDir() + "/libktv-rfreader-sim.so";
}

void RfReaderSim::setReader(bool connected)
{
    m_reader = connected;
    writeControl();
}

void RfReaderSim::lay(unsigned long serial, std::set<int> refusedSectors, const std::map<int, std::string> &blocks)
{
    m_card = {{"serial", serial}, {"refuse", refusedSectors}};
    nlohmann::json contents = nlohmann::json::object();
    for (const auto &[block, bytes] : blocks) {
        std::string padded = bytes;
        // Each block is sent as exactly 16 bytes: "AB" becomes hex "4142" followed by 28 zeros,
        // and longer text is cut at 16 bytes.
        padded.resize(16, '\0');
        contents[std::to_string(block)] = hexOf(padded);
    }
    m_card["blocks"] = contents;
    writeControl();
    // The blocks are given once: laying the card again later keeps what was
    // written to it since.
    m_card.erase("blocks");
}

void RfReaderSim::lift()
{
    // The card is written as JSON null.
    m_card = nullptr;
    writeControl();
}

void RfReaderSim::writeControl()
{
    // A sequence number makes every rewrite a change the simulator sees,
    // even when the reader's state is the same as two writes ago.
    static int sequence = 0;
    const nlohmann::json control = {{"reader", m_reader}, {"card", m_card}, {"sequence", ++sequence}};
    // Written beside the real file and renamed over it, so the simulator never reads a
    // half-written control; rename replaces the target in one step.
    const auto temporary = m_dir / "control.json.new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << control.dump();
    }
    std::filesystem::rename(temporary, m_dir / "control.json");
}

std::vector<nlohmann::json> RfReaderSim::calls(const std::string &name) const
{
    std::vector<nlohmann::json> out;
    std::ifstream in(m_dir / "record.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        // The simulator may be writing the last line right now.
        auto call = nlohmann::json::parse(line, nullptr, false);
        if (call.is_discarded())
            continue;
        // An empty name keeps every parsed call.
        if (name.empty() || call.value("call", "") == name)
            out.push_back(std::move(call));
    }
    return out;
}

std::string RfReaderSim::lastWritten(int block) const
{
    std::string data;
    // Later successful writes overwrite earlier ones, so the last wins; empty when the block was
    // never written successfully.
    for (const auto &call : calls("rf_write"))
        if (call.value("block", -1) == block && call.value("rc", -1) == 0)
            data = bytesOf(call.value("data", ""));
    return data;
}

bool waitFor(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // pred is asked once more at the deadline, so a condition that came true during the last
        // 20 ms sleep still counts.
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace ktv::test
