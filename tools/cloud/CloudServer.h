#pragma once
// The replacement cloud's HTTP face. Cloud paths live under "/" + the
// environment name and answer exactly the members the terminal and the agent
// read; "/admin/" is the test and demo interface (place orders, publish
// pushes, script failures, read what arrived) and never overlaps a cloud
// path. Pages and files are served from the www and static folders.
// bind() and run() are called by one thread; stop() from any thread.

#include "CloudStore.h"
#include "OpenFlagBook.h"
#include "PageChannel.h"
#include "PushPublisher.h"
#include "ReplyScript.h"
#include "VenueFixture.h"

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ktv::cloud {

struct CloudOptions {
    std::string env = "PROD";
    std::string bindAddress = "127.0.0.1";
    std::string mqttHost; // handed out in the redirect answer
    int mqttPort = 1883;
    std::string wwwDir;
    std::string staticDir;
};

class CloudServer {
public:
    // The largest request body accepted: the terminal's biggest requests
    // (debug uploads, confirmations of long bills) are a few kilobytes.
    static constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;

    CloudServer(CloudStore &store, const VenueFixture &fixture, PushPublisher &publisher, CloudOptions options);
    ~CloudServer();
    CloudServer(const CloudServer &) = delete;
    CloudServer &operator=(const CloudServer &) = delete;

    // Seeds the fixture's devices (kept when already registered) and binds;
    // port 0 takes a free port. Returns the port, or the reason it failed.
    [[nodiscard]] tl::expected<int, std::string> bind(int port);
    // Serves until stop(); returns false when the server failed.
    bool run();
    void stop();

    struct Reply {
        int status = 200;
        std::string body;
        std::string contentType = "application/json; charset=utf-8";
    };

private:
    void installRoutes();
    void handleCloud(const httplib::Request &req, httplib::Response &res, const std::string &path);
    Reply dispatch(const std::string &path, const httplib::Request &req);

    Reply checkServer();
    Reply login(const Json &body);
    Reply redirect(const Json &body, const httplib::Request &req);
    Reply miniQr(const Json &body, const httplib::Request &req);
    Reply createDevice(const Json &body);
    Reply updateDevice(const Json &body);
    Reply sysDate();
    Reply sysParams(const Json &body);
    Reply ping(const httplib::Request &req);
    Reply fetchBill(const std::string &path, const Json &body);
    Reply confirmBill(const std::string &path, const Json &body);
    Reply unprintedList(const std::string &path, const Json &body);
    Reply pushReceipt(const Json &body);
    Reply qrDecode(const Json &body);
    Reply mealConfirm(const Json &body);
    Reply roomList(const Json &body);
    Reply openFlagList(const Json &body);
    Reply openFlagConfirm(const Json &body);
    Reply setKtvId(const Json &body);
    Reply associationNotify(const Json &body);
    Reply yinChuangForward(const Json &body);

    Reply adminOrder(const Json &body);
    Reply adminPublish(const Json &body);
    Reply adminScript(const Json &body);
    Reply adminRegister(const Json &body);
    Reply adminDevice(const Json &body);
    Reply adminClock(const Json &body);
    Reply adminPageLog(const Json &body);
    Reply adminPageCommand(const Json &body);
    Reply adminPrinters(const Json &body);
    Reply adminRoomOpen(const Json &body);
    Reply adminRoomClose(const Json &body);
    Reply adminRoomTransfer(const Json &body);
    Reply adminSongSystem(const Json &body);

    // Stores an open-flag record for the room and publishes it on
    // "/control/" + venue id; the admin reply shows both. "ageSeconds" in
    // the admin body dates the record back, so a test can place one outside
    // the list's "Diff" window.
    Reply placeOpenFlag(const std::string &roomId, const Json &record, const Json &adminBody);

    // The login's "PrintSet" for a device: the venue's logical printers, or
    // only those an admin call gave the device.
    Json printSetFor(const std::string &mac);

    // Creates a job of the bill type and returns what the admin reply shows.
    tl::expected<Json, std::string> createJob(const std::string &billType, const Json &request);
    tl::expected<void, std::string> publishJson(const std::string &topic, const Json &payload);

    CloudStore &m_store;
    const VenueFixture &m_fixture;
    PushPublisher &m_publisher;
    CloudOptions m_options;
    ReplyScript m_script;
    // Seconds added to the time "/check/server" answers, so tests can put
    // the cloud's clock away from the terminal's.
    std::atomic<std::int64_t> m_clockOffset{0};
    // What the demo pages saw and what tests ask of them.
    PageChannel m_pages;
    // Devices that serve only some of the venue's printers (by printer id),
    // so that two terminals of a demo do not both print every ticket. Kept
    // in memory: a demo states it at each start.
    std::mutex m_printSetMutex;
    std::map<std::string, std::vector<std::string>> m_printSetLimits;
    // Open and close decisions the song systems have not confirmed.
    OpenFlagBook m_openFlags;
    // Song-system parameters and the YinChuang function flag an admin call
    // set, over the fixture's values; in memory like the printer limits.
    std::mutex m_songSystemMutex;
    std::map<std::string, std::string> m_sysParamOverrides;
    std::string m_yinChuangFun;
    httplib::Server m_server;
};

} // namespace ktv::cloud
