#pragma once
// The RF card reader simulator library (tools/rfreader-sim) as a test drives
// it: the library file to hand the card worker, a control file the test
// rewrites (atomically) to lay cards on the reader, lift them and make
// sectors refuse authentication, and the record of the calls the simulator
// received.
//
// The simulator reads its file names from the environment, so one object at
// a time per process: the constructor points the environment at its own
// files, and must run while no reader worker is running.
//
// Use from the test's thread. Nothing here throws.

#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ktv::test {

class RfReaderSim {
public:
    // A reader with no card on it.
    RfReaderSim();
    ~RfReaderSim();

    // The simulator library's file, next to the test programs.
    static std::string libraryPath();

    // A reader that is (not) connected: rf_init fails when not.
    void setReader(bool connected);
    // Lay a card on the reader. `blocks`: block number -> 16 bytes written
    // into the card's memory first (the card keeps its memory while lifted).
    void lay(unsigned long serial, std::set<int> refusedSectors = {},
             const std::map<int, std::string> &blocks = {});
    void lift();

    // Every call recorded so far, in order, optionally only those named.
    std::vector<nlohmann::json> calls(const std::string &name = {}) const;
    // The bytes last written to a block (rf_write calls that succeeded).
    std::string lastWritten(int block) const;
    // Polls (rf_card calls) so far.
    std::size_t polls() const { return calls("rf_card").size(); }

private:
    void writeControl();

    TempDir m_dir;
    bool m_reader = true;
    nlohmann::json m_card;
};

// Poll `pred` every 20 ms until it holds or `timeout` passes (no event loop
// is run); returns pred().
bool waitFor(const std::function<bool()> &pred, std::chrono::milliseconds timeout);

} // namespace ktv::test
