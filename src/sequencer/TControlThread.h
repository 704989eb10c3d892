#pragma once
// TControlThread: sends the page's sequencer commands and reports the
// sequencers' replies. One runs while the sequencer page is loaded; a new
// page load stops the old one (Stop closes its sockets) before starting the
// next on the same ports.
//
// The control thread takes requests ({"cmd": "0".."3", "ip": [...]}) from
// the unit's queue and sends the configured make's frames to each IP. The
// main endpoint (udpMain) listens on ListenPort for replies; LeiShi also has
// the set-tool endpoint (udpSetTool), and its announcements from configured
// MACs are acknowledged or answered with an address assignment. Every state
// reply becomes a report text ({"ip": ..., "path1": ...}) handed to the
// report callback, which stands in for the main window and runs on the
// listener thread (it may block; the listener waits for it, and Stop waits
// for the listener: a callback must not wait for the thread that calls Stop).
//
// A MoFei reply of more than kMaxMoFeiChannels channels is dropped, with a
// daily-log line once per episode of such replies.
//
// Threads: construct, Start, Stop and destroy from the owning thread;
// SendMsg, SendSetToolMsg and sendUdpCmd from any thread. Nothing throws:
// malformed requests and datagrams are dropped, failures logged.

#include "foundation/LimitEpisode.h"
#include "foundation/UdpEndpoint.h"
#include "sequencer/SequencerFrames.h"
#include "sequencer/TControlTask.h"

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ktv::sequencer {

// The make's ports; 0 ListenPort: no listening.
struct SequencerPorts {
    int ListenPort = 0;
    int SendPort = 0;
    int SetToolListenPort = 0;
    int SetToolSendPort = 0;
};

// The devices' ports of a make (all 0 for a make that is not known).
SequencerPorts portsForMake(const std::string &sSXQType);

struct SequencerSettings {
    // The venue's make, "1" to "5"; anything else sends and parses nothing.
    std::string sSXQType;
    SequencerPorts ports;
    // Local address the endpoints bind; empty: every address.
    std::string bindAddress;
    // This PC's IP: the server address LeiShi devices are told to report to.
    std::string deviceIp;
    // Where datagrams for the limited broadcast 255.255.255.255 (and for a
    // device that announced itself without an address) go: the
    // deployment's broadcastAddress.
    std::string broadcastAddress;
    // A MAC gets at most one address assignment per interval, however often
    // announcements naming it arrive: anyone on the LAN can send one, and
    // each would otherwise make us send a longer frame wherever its source
    // claims to be.
    std::chrono::milliseconds assignmentInterval{1000};
};

// Settings with the make's standard ports.
SequencerSettings sequencerSettings(const std::string &sSXQType, std::string deviceIp,
                                    std::string broadcastAddress);

class TControlThread {
public:
    using StateReport = std::function<void(const std::string &report)>;

    TControlThread(TControlTask &unit, SequencerSettings settings, StateReport report);
    ~TControlThread();
    TControlThread(const TControlThread &) = delete;
    TControlThread &operator=(const TControlThread &) = delete;

    // Binds the endpoints and starts the control loop. On failure nothing
    // runs and the error names the address that could not be bound.
    [[nodiscard]] tl::expected<void, std::string> Start();
    // Ends the loop (a command in progress stops between frames) and closes
    // both endpoints. Idempotent.
    void Stop();

    // One frame text to sIP at SendPort through udpMain; false when this
    // make sends nothing or the send failed.
    bool SendMsg(const std::string &sIP, const std::string &sMsg);
    // One frame text to sIP at SetToolSendPort through udpSetTool (LeiShi).
    bool SendSetToolMsg(const std::string &sIP, const std::string &sMsg);
    // Sends the frames of one request; a request that does not parse or
    // lacks "cmd" or "ip" sends nothing.
    void sendUdpCmd(const std::string &request);
    // Assigns a LeiShi device at deviceIp its configured IP (8 hex digits).
    bool ProcessLeiShiDeviceSet(const std::string &configuredIpHex, const std::string &deviceIp);

    // The bound ports (0 when not open): the chosen one when 0 was asked.
    int mainPort() const { return udpMain.localPort(); }
    int setToolPort() const { return udpSetTool.localPort(); }
    // MoFei replies refused for their channel count (diagnostics and tests).
    std::uint64_t oversizedReports() const { return FChannelLimit.refusals(); }

private:
    void Execute();
    void udpMainUDPRead(const std::string &bytes, const std::string &senderIp, int senderPort);
    void udpSetToolUDPRead(const std::string &bytes, const std::string &senderIp, int senderPort);
    void report(const std::string &text);
    std::string destination(const std::string &ip) const;
    // Waits `ms` unless Stop comes first; false when stopping.
    bool pause(int ms);
    // Whether a MAC may be assigned now (records the time when it may).
    bool assignmentDue(const std::string &mac);

    TControlTask &FUnit;
    SequencerSettings FSettings;
    StateReport FReport;
    UdpEndpoint udpMain;
    UdpEndpoint udpSetTool;
    std::thread FThread;
    std::atomic<bool> FTerminated{false};
    std::mutex FStopLock;
    std::condition_variable FStopCond;
    std::mutex FAssignLock;
    std::map<std::string, std::chrono::steady_clock::time_point> FLastAssignment;
    LimitEpisode FChannelLimit{"MoFei state reply over " + std::to_string(kMaxMoFeiChannels) + " channels"};
};

} // namespace ktv::sequencer
