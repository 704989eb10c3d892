#pragma once
// Song ordering in the rooms, following the cloud's room openings and
// closings, on whichever song system the venue has (see SongSystemMode):
// nothing for ShiYi, coded commands through the YinChuang link, the song
// server's signed HTTP room API, or set-top boxes through the plugin. Each
// operation is reported to the cloud's open log, and confirmed to the cloud
// where the song system's answer allows.
//
// Called on worker threads (server request and song-order workers), never on
// the main thread: every call blocks on HTTP calls and, for YinChuang and
// set-top boxes, on deliberate pauses. A pause cut short by the worker's stop
// ends the operation: what would follow it (YinChuang's status query,
// the set-top box's repeated command and the confirmation) is skipped, so the
// cloud keeps the record unconfirmed and the next worker carries it out again. Several workers may call at once; the
// only shared state written is TSysset::bNewErp, flipped once from false to
// true. Nothing throws.

#include "foundation/Clock.h"
#include "foundation/HttpApi.h"
#include "foundation/TSysset.h"
#include "rooms/StbPlugin.h"

#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace ktv {

struct RoomSongDeps {
    // Mode switches, song server address and keys, cloud base, bNewErp.
    TSysset &sysset;
    HttpApi &http;
    // Queues one command for a YinChuang room box (the link adds the access
    // code). Empty: no YinChuang link runs, commands are dropped.
    std::function<void(const std::string &roomIp, const std::string &cmd)> sendYinChuangControl;
    StbPlugin stbPlugin;
    const Clock &clock = SystemClock::instance();
    // Pauses the calling thread for the given time. Returns true when the
    // whole pause passed, false when it was cut short because the worker
    // running the control is being stopped: the operation then ends there
    // (see the operations below). Empty: an uninterruptible sleep. Workers
    // pass their own stop-aware pause; tests pass one that records it.
    std::function<bool(std::chrono::milliseconds)> delay;
    // The on-screen log; empty when the show-log switch is off.
    std::function<void(const std::string &)> log;
};

class RoomSongControl {
public:
    explicit RoomSongControl(RoomSongDeps deps);

    // Carries out one open-flag record ("Flag", "R_ID", "R_IP", "R_Mac",
    // "OldIp"). A record that is not JSON or lacks "Flag" or "R_IP" is
    // dropped.
    void controlRoomSong(const std::string &sOpenGroup);
    // Set-top-box room command: 0 open, 1 close, anything else sends
    // nothing. A missing plugin sends nothing and is no failure; the error
    // is the plugin's failure.
    [[nodiscard]] tl::expected<void, std::string> SendMessage2STB(const std::string &strRoomIp, int nMsgtype);
    // A caption request {"room_ip": [...], "message": "..."} to its rooms.
    void sendRoomCaption(const std::string &sRoomCaptionGroup);
    // One caption text to one set-top box; same outcomes as SendMessage2STB.
    [[nodiscard]] tl::expected<void, std::string> SendMessage2STB_ZiMu(const std::string &strRoomIp,
                                                                       const std::string &sZiMu);
    // Posts one open-log record to the cloud; the reply is returned but
    // callers do not act on it.
    std::string writeOpenLog(const std::string &roomId, const std::string &roomIp, const std::string &flag,
                             const std::string &sRquest, const std::string &sResponse);

private:
    void songServerRoom(const std::string &record, const nlohmann::ordered_json &fields, bool retried);
    void setTopBoxRoom(const std::string &record, const nlohmann::ordered_json &fields);
    void yinChuangRoom(const std::string &record, const nlohmann::ordered_json &fields);
    std::string postToSongServer(const std::string &path, const std::string &query, const std::string &body);
    std::string stime() const;
    bool newErp() const;
    void show(const std::string &text) const;
    void queueYinChuang(const std::string &roomIp, const std::string &cmd) const;

    RoomSongDeps m_deps;
};

// The operation label of the open log: "0" "关点歌", "1" "开点歌" (each with
// "-新牌照" once the song server's second set of paths is in use), "2"
// "取消呼叫", "3" "限时秒杀", anything else empty.
std::string openLogLabel(const std::string &flag, bool newErp);

// The open-log record as posted to the cloud:
// {"R_ID", "R_IP", "Content": {"name", "time", "request", "response"}}.
// Every value is escaped, whatever it holds. Pure.
std::string openLogRecord(const std::string &roomId, const std::string &roomIp, const std::string &label,
                          const std::string &time, const std::string &request, const std::string &response);

} // namespace ktv
