// ktv-stb-box-sim: a room's set-top box as the music-rights payment sees it,
// for tests and the demo world.
//
//   ktv-stb-box-sim [--address 127.0.0.6] [--port 2007]
//                   [--deployment FILE] [--answer json|text|hang]
//
// Two calls, both POST with a JSON body: "/association/querycode" (the
// room's payment QR code) and "/association/orderverify" (offline check of
// an order code). The query ends in "&sign=" and the lower-case MD5 of the
// query before it followed by the signing key, and carries the application
// id; both come from the deployment settings ("songServerAppId",
// "songServerSignKey"; default: deployment.json next to this program).
//
// Answers (--answer, or POST /sim/answer with body "json", "text" or "hang"
// while it runs):
//   json  a passing call gets {"code":"200","msg":"成功","data":{...}} with
//         a QR code address or the order's state; a bad signature or
//         application id gets {"code":"401","msg":"签名错误"}.
//   text  an HTML error page (a box whose service is broken).
//   hang  no answer for up to 120 s (a box that hangs).
//
// Prints "listening <port>" once it accepts calls, then one line per call:
// "request " + {"path","query","sign":"ok"|"bad","appid":"ok"|"bad",
// "answer","credentials","headers","body"} as one line of JSON
// ("credentials": the call came with an "Authorization" header, which a box
// must never get; "headers": the terminal's identity headers). Listens on
// loopback addresses only.
// Ends on SIGTERM or SIGINT.

#include "foundation/JsonValue.h"
#include "foundation/SysUtils.h"

#include "SimLines.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace {

using ktv::sim::isLoopback;
using ktv::sim::printLine;
using ktv::sim::queryMember;
using ktv::dumpJson;

using Json = nlohmann::ordered_json;

httplib::Server *g_server = nullptr;
std::atomic<bool> g_stopping{false};

void onSignal(int)
{
    g_stopping = true;
    if (g_server)
        g_server->stop();
}

int usage(const std::string &why)
{
    std::fprintf(stderr,
                 "ktv-stb-box-sim: %s\n"
                 "usage: ktv-stb-box-sim [--address A] [--port N] [--deployment FILE] [--answer json|text|hang]\n",
                 why.c_str());
    return 2;
}

bool validAnswer(const std::string &a)
{
    return a == "json" || a == "text" || a == "hang";
}

} // namespace

int main(int argc, char **argv)
{
    std::string address = "127.0.0.6";
    int port = 2007;
    std::string deploymentFile;
    std::string initialAnswer = "json";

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
        else if (a == "--answer" && (v = value()) && validAnswer(v))
            initialAnswer = v;
        else
            return usage("unknown or incomplete option " + a);
    }
    if (port < 0 || port > 65535)
        return usage("port out of range");
    if (!isLoopback(address))
        return usage("only loopback addresses (127.x.x.x) are served");

    const auto deployment = ktv::sim::loadSimDeployment(deploymentFile, "ktv-stb-box-sim");
    if (!deployment)
        return 1;
    const std::string appId = deployment->songServerAppId;
    const std::string signKey = deployment->songServerSignKey;

    std::mutex answerLock;
    std::string answer = initialAnswer;
    auto currentAnswer = [&] {
        std::lock_guard lock(answerLock);
        return answer;
    };

    httplib::Server server;
    server.Post("/sim/answer", [&](const httplib::Request &req, httplib::Response &res) {
        if (!validAnswer(req.body)) {
            res.status = 400;
            res.set_content(R"({"code":"400","msg":"json, text or hang"})", "application/json");
            return;
        }
        {
            std::lock_guard lock(answerLock);
            answer = req.body;
        }
        res.set_content(R"({"code":"200","msg":"ok"})", "application/json");
    });
    server.Post(R"(/association/(querycode|orderverify))", [&](const httplib::Request &req,
                                                                httplib::Response &res) {
        const std::string &target = req.target;
        const size_t q = target.find('?');
        const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
        const size_t signAt = query.rfind("&sign=");
        const std::string signedPart = signAt == std::string::npos ? query : query.substr(0, signAt);
        const std::string sign = signAt == std::string::npos ? std::string() : query.substr(signAt + 6);
        const bool signOk = signAt != std::string::npos && sign == ktv::StrtoMd5(signedPart + signKey);
        const bool appIdOk = queryMember(signedPart, "appid") == appId;
        const std::string mode = currentAnswer();

        Json record = {{"path", req.path},
                       {"query", signedPart},
                       {"sign", signOk ? "ok" : "bad"},
                       {"appid", appIdOk ? "ok" : "bad"},
                       {"answer", mode},
                       {"credentials", req.has_header("Authorization")},
                       {"headers", ktv::sim::identityHeaders(req)},
                       {"body", req.body}};
        printLine("request " + dumpJson(record));

        if (mode == "hang") {
            // Holds the connection without a byte of answer, as a box whose
            // service has hung does; a stop of the simulator ends the wait.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!g_stopping && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            res.status = 504;
            return;
        }
        if (mode == "text") {
            res.status = 500;
            res.set_content("<html><body>500 Internal Server Error</body></html>", "text/html");
            return;
        }
        Json reply;
        if (!signOk || !appIdOk) {
            reply = {{"code", "401"}, {"msg", "签名错误"}};
        } else {
            const Json body = Json::parse(req.body, nullptr, false);
            const std::string roomIp =
                body.is_object() && body.contains("room_ip") && body["room_ip"].is_string() ? body["room_ip"].get<std::string>()
                                                                                            : std::string();
            if (req.path == "/association/querycode") {
                reply = {{"code", "200"},
                         {"msg", "成功"},
                         {"data", {{"room_ip", roomIp}, {"qrcode", "https://pay.invalid/music-rights?room=" + roomIp}}}};
            } else {
                const std::string orderCode = body.is_object() && body.contains("orderCode") &&
                                                      body["orderCode"].is_string()
                                                  ? body["orderCode"].get<std::string>()
                                                  : std::string();
                reply = {{"code", "200"},
                         {"msg", "成功"},
                         {"data", {{"room_ip", roomIp}, {"orderCode", orderCode}, {"status", "paid"}}}};
            }
        }
        res.set_content(dumpJson(reply), "application/json; charset=utf-8");
    });

    const int bound = port == 0 ? server.bind_to_any_port(address) : (server.bind_to_port(address, port) ? port : -1);
    if (bound <= 0) {
        std::fprintf(stderr, "ktv-stb-box-sim: cannot listen on %s:%d\n", address.c_str(), port);
        return 1;
    }
    g_server = &server;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    printLine("listening " + std::to_string(bound));
    server.listen_after_bind();
    return 0;
}
