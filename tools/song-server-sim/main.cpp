// ktv-song-server-sim: a venue song server's room API, for tests and the
// demo world.
//
//   ktv-song-server-sim [--address 127.0.0.5] [--port 8008]
//                       [--deployment FILE] [--old-unsupported]
//                       [--presearch-port 8888] [--store-id ID] [--hash-id ID]
//
// Every call is a POST to a room path whose query ends in "&sign=" and the
// lower-case MD5 of the query before it followed by the signing key; the
// query must carry the application id. Both come from the deployment
// settings ("songServerAppId", "songServerSignKey"; default: deployment.json
// next to this program). A call that passes answers {"errcode":"200",...};
// a bad signature or application id answers errcode "401".
//
// With --old-unsupported (or after POST /sim/old-unsupported with body "1";
// "0" turns it off) the first generation of paths ("/room/...") answers
// errcode "500" with errmsg "不支持此功能", as newer servers do, so the
// terminal moves to the "/erp/..." paths.
//
// The pre-search service answers GET "/auth/presearch" on its own port with
// the server's store identifiers: {"errcode":"200","data":{"store_id",
// "hash_id"}} (store id "KTV-SIM-0001" and hash id "SIMDOG0001" unless
// given; an empty --store-id answers an empty one). --presearch-port -1
// leaves the service off.
//
// Prints "listening <port>" once it accepts calls, then one line per call:
// "request " + {"path","query","sign":"ok"|"bad","appid":"ok"|"bad",
// "errcode","body","at","headers","credentials"} as one line of JSON
// ("headers": the terminal's identity headers; "credentials": the call came
// with an "Authorization" header, which the server must never get); a
// pre-search call prints
// {"path":"/auth/presearch","port","method","at"} the same way. "at" is when
// the call arrived, CLOCK_REALTIME in microseconds, so a benchmark on the
// same machine can measure to it. Listens on loopback addresses
// only. Ends on SIGTERM or SIGINT.

#include "foundation/SysUtils.h"

#include "SimLines.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using ktv::sim::isLoopback;
using ktv::sim::printLine;
using ktv::sim::queryMember;
using ktv::sim::realtimeMicros;

using Json = nlohmann::ordered_json;

httplib::Server *g_server = nullptr;
httplib::Server *g_presearch = nullptr;

void onSignal(int)
{
    if (g_presearch)
        g_presearch->stop();
    if (g_server)
        g_server->stop();
}

int usage(const std::string &why)
{
    std::fprintf(stderr,
                 "ktv-song-server-sim: %s\n"
                 "usage: ktv-song-server-sim [--address A] [--port N] [--deployment FILE] [--old-unsupported]\n"
                 "       [--presearch-port N] [--store-id ID] [--hash-id ID]\n",
                 why.c_str());
    return 2;
}

// Paths of the first generation, which newer servers refuse.
const std::set<std::string> kOldPaths{"/room/open", "/room/close", "/room/switch", "/room/caption"};
const std::set<std::string> kNewPaths{"/erp/openroom",  "/erp/closeroom",  "/erp/switchroom",
                                      "/erp/caption",   "/erp/cancelcall", "/erp/limitedtimediscount"};

} // namespace

int main(int argc, char **argv)
{
    std::string address = "127.0.0.5";
    int port = 8008;
    std::string deploymentFile;
    std::atomic<bool> oldUnsupported{false};
    int presearchPort = 8888;
    std::string storeId = "KTV-SIM-0001";
    std::string hashId = "SIMDOG0001";

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--address" && (v = value()))
            address = v;
        else if (a == "--port" && (v = value()))
            port = std::atoi(v);
        else if (a == "--deployment" && (v = value()))
            deploymentFile = v;
        else if (a == "--presearch-port" && (v = value()))
            presearchPort = std::atoi(v);
        else if (a == "--store-id" && (v = value()))
            storeId = v;
        else if (a == "--hash-id" && (v = value()))
            hashId = v;
        else if (a == "--old-unsupported")
            oldUnsupported = true;
        else
            return usage("unknown or incomplete option " + a);
    }
    if (port < 0 || port > 65535 || presearchPort < -1 || presearchPort > 65535)
        return usage("port out of range");
    if (!isLoopback(address))
        return usage("only loopback addresses (127.x.x.x) are served");

    const auto deployment = ktv::sim::loadSimDeployment(deploymentFile, "ktv-song-server-sim");
    if (!deployment)
        return 1;
    const std::string appId = deployment->songServerAppId;
    const std::string signKey = deployment->songServerSignKey;

    httplib::Server server;
    server.Post("/sim/old-unsupported", [&](const httplib::Request &req, httplib::Response &res) {
        oldUnsupported = req.body == "1";
        res.set_content(R"({"errcode":"200","errmsg":"ok"})", "application/json");
    });
    server.Post(R"(/(room|erp)/[a-z]+)", [&](const httplib::Request &req, httplib::Response &res) {
        const long long arrivedAt = realtimeMicros();
        // The signature covers the query text exactly as it came, so it is
        // read from the raw target, not from the decoded parameters.
        const std::string &target = req.target;
        const size_t q = target.find('?');
        const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
        const size_t signAt = query.rfind("&sign=");
        const std::string signedPart = signAt == std::string::npos ? query : query.substr(0, signAt);
        const std::string sign = signAt == std::string::npos ? std::string() : query.substr(signAt + 6);
        const bool signOk = signAt != std::string::npos && sign == ktv::StrtoMd5(signedPart + signKey);
        const bool appIdOk = queryMember(signedPart, "appid") == appId;

        Json reply;
        if (!kOldPaths.count(req.path) && !kNewPaths.count(req.path)) {
            res.status = 404;
            reply = {{"errcode", "404"}, {"errmsg", "接口不存在"}};
        } else if (!signOk || !appIdOk) {
            reply = {{"errcode", "401"}, {"errmsg", "签名错误"}};
        } else if (oldUnsupported && kOldPaths.count(req.path)) {
            reply = {{"errcode", "500"}, {"errmsg", "不支持此功能"}};
        } else {
            reply = {{"errcode", "200"}, {"errmsg", "成功"}};
        }
        Json record = {{"path", req.path},        {"query", signedPart},
                       {"sign", signOk ? "ok" : "bad"}, {"appid", appIdOk ? "ok" : "bad"},
                       {"errcode", reply["errcode"]}, {"body", req.body}, {"at", arrivedAt},
                       {"headers", ktv::sim::identityHeaders(req)},
                       {"credentials", req.has_header("Authorization")}};
        printLine("request " + record.dump(-1, ' ', false, Json::error_handler_t::replace));
        res.set_content(reply.dump(), "application/json; charset=utf-8");
    });

    const int bound = port == 0 ? server.bind_to_any_port(address) : (server.bind_to_port(address, port) ? port : -1);
    if (bound <= 0) {
        std::fprintf(stderr, "ktv-song-server-sim: cannot listen on %s:%d\n", address.c_str(), port);
        return 1;
    }

    // The pre-search service is a separate server on its own port, as on a
    // real song server.
    httplib::Server presearch;
    int presearchBound = -1;
    if (presearchPort >= 0) {
        presearch.Get("/auth/presearch", [&](const httplib::Request &req, httplib::Response &res) {
            const Json reply = {{"errcode", "200"},
                                {"errmsg", "成功"},
                                {"data", {{"store_id", storeId}, {"hash_id", hashId}}}};
            const Json record = {{"path", req.path}, {"port", presearchBound}, {"method", req.method},
                                 {"at", realtimeMicros()}};
            printLine("request " + record.dump(-1, ' ', false, Json::error_handler_t::replace));
            res.set_content(reply.dump(-1, ' ', false, Json::error_handler_t::replace),
                            "application/json; charset=utf-8");
        });
        presearchBound = presearchPort == 0 ? presearch.bind_to_any_port(address)
                                            : (presearch.bind_to_port(address, presearchPort) ? presearchPort : -1);
        if (presearchBound <= 0) {
            std::fprintf(stderr, "ktv-song-server-sim: cannot listen on %s:%d\n", address.c_str(), presearchPort);
            return 1;
        }
    }

    g_server = &server;
    if (presearchBound > 0)
        g_presearch = &presearch;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    std::thread presearchThread;
    if (presearchBound > 0)
        presearchThread = std::thread([&] { presearch.listen_after_bind(); });
    if (presearchBound > 0) {
        // A stop before the service runs would not reach it, so both run
        // before the simulator says it is ready.
        while (!presearch.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        printLine("presearch " + std::to_string(presearchBound));
    }
    printLine("listening " + std::to_string(bound));
    server.listen_after_bind();
    if (presearchThread.joinable()) {
        presearch.stop();
        presearchThread.join();
    }
    return 0;
}
