/*
 * Runs the sequencer control loop and the UDP listeners for one make's settings. Start binds
 * udpMain, and for make "1" also udpSetTool, before it starts the thread that drains the unit's
 * request queue through sendUdpCmd. sendUdpCmd turns each JSON request into frames for each IP,
 * spaced kFrameGapMs apart by pause. Datagrams arrive on the endpoints' handlers: make "1"
 * announcements are acknowledged or answered with an address assignment, limited per MAC by
 * assignmentDue, and other main-port datagrams are parsed as state replies for the report
 * callback. Stop sets FTerminated under FStopLock and wakes pause, so the loop ends before the
 * sockets close.
 */
#include "sequencer/TControlThread.h"

#include "foundation/DailyLog.h"
#include "foundation/JsonValue.h"
#include "sequencer/SequencerFrames.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace ktv::sequencer {

namespace {

// Passed to WaitOutTask as its wait, so the loop checks FTerminated again between waits even when
// no request arrives.
constexpr auto kIdleWait = std::chrono::milliseconds(200);
// The boxes take the frames of one command 200 ms apart.
constexpr int kFrameGapMs = 200;

// Make "1" is the only make for which this file opens udpSetTool and handles announcements.
bool isLeiShi(const std::string &make)
{
    return make == "1";
}

} // namespace

// Fields follow SequencerPorts order: ListenPort, SendPort, SetToolListenPort, SetToolSendPort.
// Makes "4" and "5" get ListenPort 0, so Start opens udpMain on port 0 with no handler and these
// makes only send. An unknown make gets all zeros.
SequencerPorts portsForMake(const std::string &sSXQType)
{
    if (sSXQType == "1")
        return {2020, 5000, 12340, 5000};
    if (sSXQType == "2")
        return {7692, 7692, 0, 0};
    if (sSXQType == "3")
        return {8090, 8089, 0, 0};
    if (sSXQType == "4")
        return {0, 8080, 0, 0};
    if (sSXQType == "5")
        return {0, 6800, 0, 0};
    return {};
}

// The ports always follow the make; bindAddress and assignmentInterval keep their member defaults.
SequencerSettings sequencerSettings(const std::string &sSXQType, std::string deviceIp, std::string broadcastAddress)
{
    SequencerSettings s;
    s.sSXQType = sSXQType;
    s.ports = portsForMake(sSXQType);
    s.deviceIp = std::move(deviceIp);
    s.broadcastAddress = std::move(broadcastAddress);
    return s;
}

TControlThread::TControlThread(TControlTask &unit, SequencerSettings settings, StateReport report)
    : FUnit(unit), FSettings(std::move(settings)), FReport(std::move(report))
{
}

// Stop joins the control thread and closes both endpoints before the members that their callbacks
// reach through this are destroyed.
TControlThread::~TControlThread()
{
    Stop();
}

tl::expected<void, std::string> TControlThread::Start()
{
    // Stopping first means a second Start never leaves an earlier thread or binding running. Stop
    // also sets FTerminated, which is why the next line clears it.
    Stop();
    FTerminated = false;
    UdpEndpoint::Handler mainHandler;
    if (FSettings.ports.ListenPort > 0)
        mainHandler = [this](const std::string &b, const std::string &ip, int port) { udpMainUDPRead(b, ip, port); };
    // The endpoint opens even with ListenPort 0, because SendMsg sends through udpMain for every
    // make.
    auto opened = udpMain.open(FSettings.bindAddress, FSettings.ports.ListenPort > 0 ? FSettings.ports.ListenPort : 0,
                               true, std::move(mainHandler), "sequencer main");
    if (!opened)
        return opened;
    // If the set-tool endpoint fails to open, the main endpoint that is already open is closed, so
    // a failed Start leaves nothing bound.
    if (isLeiShi(FSettings.sSXQType)) {
        opened = udpSetTool.open(
            FSettings.bindAddress, FSettings.ports.SetToolListenPort, true,
            [this](const std::string &b, const std::string &ip, int port) { udpSetToolUDPRead(b, ip, port); },
            "sequencer set-tool");
        if (!opened) {
            udpMain.close();
            return opened;
        }
    }
    // The thread starts last, once every endpoint it may send through is open.
    FThread = std::thread([this] { Execute(); });
    return {};
}

void TControlThread::Stop()
{
    {
        // FTerminated is set under FStopLock so that a pause which has just evaluated its
        // predicate cannot miss the notify and sleep out its full wait.
        std::lock_guard lock(FStopLock);
        FTerminated = true;
    }
    FStopCond.notify_all();
    // The control thread is joined before the endpoints close, so its last SendMsg runs on an open
    // socket.
    if (FThread.joinable())
        FThread.join();
    udpMain.close();
    udpSetTool.close();
}

// wait_for with a predicate returns the predicate's value, so the result is negated. pause(200)
// with no Stop returns true after 200 ms; a Stop during the wait returns false at once.
bool TControlThread::pause(int ms)
{
    std::unique_lock lock(FStopLock);
    return !FStopCond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FTerminated.load(); });
}

void TControlThread::Execute()
{
    while (!FTerminated) {
        // Each request is handled inside try, so an exception from parsing or sending is logged
        // and the loop goes on. An exception escaping a std::thread function would call
        // std::terminate.
        try {
            std::string request;
            if (FUnit.WaitOutTask(request, kIdleWait))
                sendUdpCmd(request);
        } catch (const std::exception &e) {
            Log(std::string("sequencer control: ") + e.what());
        } catch (...) {
            Log("sequencer control: unknown exception");
        }
    }
}

std::string TControlThread::destination(const std::string &ip) const
{
    // Broadcasts go only where the deployment says, never to an address
    // worked out from a network interface.
    if (ip == "255.255.255.255" || ip == "0.0.0.0")
        return FSettings.broadcastAddress;
    return ip;
}

bool TControlThread::SendMsg(const std::string &sIP, const std::string &sMsg)
{
    const std::string &make = FSettings.sSXQType;
    // Only makes "1" to "5" have frames. Any other make sends nothing and returns false without a
    // log line.
    if (make != "1" && make != "2" && make != "3" && make != "4" && make != "5")
        return false;
    // frameBytes turns the frame text into this make's bytes. The port is always SendPort,
    // whatever port a reply came from.
    const bool sent = udpMain.sendTo(frameBytes(make, sMsg), destination(sIP), FSettings.ports.SendPort);
    if (!sent)
        Log("sequencer: send to " + sIP + " failed");
    return sent;
}

bool TControlThread::SendSetToolMsg(const std::string &sIP, const std::string &sMsg)
{
    if (!isLeiShi(FSettings.sSXQType))
        return false;
    // Set-tool frames are hex text decoded by HexToBytes, unlike main frames, which go through
    // frameBytes.
    const bool sent = udpSetTool.sendTo(HexToBytes(sMsg), destination(sIP), FSettings.ports.SetToolSendPort);
    if (!sent)
        Log("sequencer set-tool: send to " + sIP + " failed");
    return sent;
}

void TControlThread::sendUdpCmd(const std::string &request)
{
    // With allow_exceptions false, malformed JSON yields a discarded value instead of a throw, so
    // a bad request is dropped without a log line.
    const auto parsed = nlohmann::ordered_json::parse(request, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return;
    const std::string cmd = GetJsonValue(parsed, "cmd");
    const auto ips = GetJsonObject(parsed, "ip");
    // An ip array holding one string and one number sends to the string only, because the number
    // is skipped in the loop. An empty cmd, or an ip that is missing, not an array or empty, sends
    // nothing.
    if (cmd.empty() || !ips.is_array() || ips.empty())
        return;
    for (const auto &entry : ips) {
        if (!entry.is_string())
            continue;
        const std::string ip = entry.get<std::string>();
        const auto frames = commandFrames(FSettings.sSXQType, cmd, ip);
        if (!frames) {
            // One bad address must not cost the others their command.
            Log("sequencer: " + frames.error());
            continue;
        }
        // The gap comes before every frame except the first, so a three-frame command takes about
        // 400 ms. A Stop during a gap abandons the rest of this request, including the IPs not yet
        // reached.
        for (std::size_t i = 0; i < frames->size(); ++i) {
            if (i > 0 && !pause(kFrameGapMs))
                return;
            SendMsg(ip, (*frames)[i]);
        }
    }
}

bool TControlThread::ProcessLeiShiDeviceSet(const std::string &configuredIpHex, const std::string &deviceIp)
{
    // The frame carries the configured address and this PC's deviceIp. It goes to the address the
    // announcement came from, not to the configured one.
    const auto frame = leiShiSetIpFrame(configuredIpHex, FSettings.deviceIp);
    if (!frame) {
        Log("sequencer: no address assignment, this PC's or the configured address is malformed");
        return false;
    }
    return SendSetToolMsg(deviceIp, *frame);
}

bool TControlThread::assignmentDue(const std::string &mac)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(FAssignLock);
    // Keys are configured MACs only, so the map stays as small as the list.
    const auto it = FLastAssignment.find(mac);
    // A MAC refused within the interval keeps its old time, so the interval counts from the last
    // accepted assignment. With 1000 ms, announcements at 0, 400 and 1100 ms assign at 0 and 1100.
    if (it != FLastAssignment.end() && now - it->second < FSettings.assignmentInterval)
        return false;
    FLastAssignment[mac] = now;
    return true;
}

// The callback may be empty. It runs on the listener thread that delivered the datagram.
void TControlThread::report(const std::string &text)
{
    if (FReport)
        FReport(text);
}

void TControlThread::udpMainUDPRead(const std::string &bytes, const std::string &senderIp, int)
{
    const std::string &make = FSettings.sSXQType;
    if (isLeiShi(make)) {
        // On make "1", a datagram that parses as an announcement with this prefix is handled here
        // and never read as a state reply. Announcements from MACs with no configured IP are
        // ignored.
        if (const auto mac = leiShiAnnouncementMac(bytes, "55AA0307")) {
            const auto configured = FUnit.configuredIp(*mac);
            if (!configured)
                return;
            // ip2Hex puts the sender's address in the configured value's hex form. A device
            // already at its configured address gets an acknowledgement built from its own
            // announcement; any other device gets an assignment if one is due.
            if (ip2Hex(senderIp) == *configured)
                udpMain.sendTo(leiShiAnnouncementAck(bytes), senderIp, FSettings.ports.SendPort);
            else if (assignmentDue(*mac))
                ProcessLeiShiDeviceSet(*configured, senderIp);
            return;
        }
    }
    // A refusal for too many channels is recorded in FChannelLimit, which logs once per episode;
    // other refusals are dropped without a log line.
    const auto state = readStateReply(make, bytes, senderIp);
    if (state)
        report(dumpJson(*state));
    else if (state.error() == StateReplyRefusal::TooManyChannels)
        FChannelLimit.refuse(senderIp);
}

void TControlThread::udpSetToolUDPRead(const std::string &bytes, const std::string &senderIp, int)
{
    // The set-tool port accepts only announcements with its own prefix and has no acknowledgement
    // path. A configured MAC always gets an assignment, subject to the same per-MAC limit as the
    // main port.
    const auto mac = leiShiAnnouncementMac(bytes, "55AA0107");
    if (!mac)
        return;
    const auto configured = FUnit.configuredIp(*mac);
    if (configured && assignmentDue(*mac))
        ProcessLeiShiDeviceSet(*configured, senderIp);
}

} // namespace ktv::sequencer
