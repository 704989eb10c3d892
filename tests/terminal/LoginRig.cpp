/*
 * Builds the fixtures for the login tests. A process-wide World holds the broker, the cloud and
 * two printer simulators, and starts them once per executable. LoginRig wires a terminal's
 * settings, debug store, HTTP API, MQTT client, workers and login onto that world around a
 * recording host. ModalWatch polls the event loop and acts once on a matching modal window.
 */
#include "LoginRig.h"

#include "foundation/ProgramFolder.h"

#include "support/LocalDeployment.h"

#include <QApplication>
#include <QTimer>

#include <fstream>
#include <random>
#include <sstream>

namespace ktv::test {

bool World::start()
{
    // After the first attempt cloud is always set, so later calls only repeat that outcome. The
    // failed-broker branch creates an empty CloudProcess for this reason.
    if (cloud)
        return error.empty();
    if (!broker.start()) {
        error = "broker: " + broker.lastError();
        cloud = std::make_unique<CloudProcess>();
        return false;
    }
    CloudProcess::Options options;
    options.mqttPort = broker.port();
    cloud = std::make_unique<CloudProcess>(options);
    if (!cloud->start()) {
        error = "cloud: " + cloud->lastError();
        return false;
    }
    printerA = std::make_unique<PrinterSimProcess>("127.0.0.2");
    if (!printerA->start()) {
        error = "printer 127.0.0.2: " + printerA->lastError();
        return false;
    }
    // The demo venue's printers differ by address only: one port serves both.
    printerB = std::make_unique<PrinterSimProcess>("127.0.0.3", printerA->port());
    if (!printerB->start()) {
        error = "printer 127.0.0.3: " + printerB->lastError();
        return false;
    }
    return true;
}

World &World::instance()
{
    static World world;
    return world;
}

std::string freshMac()
{
    // The generator is seeded once per process. The result is the fixed prefix 02:4B:54:7E plus
    // two random bytes, e.g. 02:4B:54:7E:3A:F0, so only 65536 endings are possible.
    static std::mt19937 random{std::random_device{}()};
    std::ostringstream mac;
    mac << "02:4B:54:7E";
    for (int i = 0; i < 2; ++i) {
        char part[4];
        std::snprintf(part, sizeof part, ":%02X", unsigned(random() & 0xFF));
        mac << part;
    }
    return mac.str();
}

DeploymentSettings worldDeployment(const World &world)
{
    DeploymentSettings d = localDeployment();
    d.loginServer = world.cloud->baseUrl();
    d.environment = world.cloud->env();
    d.mqttHost = MosquittoBroker::host();
    d.mqttPort = world.broker.port();
    return d;
}

namespace {

HttpApiOptions testApiOptions()
{
    HttpApiOptions options = HttpApiOptions::terminal();
    options.connectTimeout = std::chrono::seconds(5);
    options.responseTimeout = std::chrono::seconds(10);
    return options;
}

} // namespace

LoginRig::LoginRig(const std::string &mac)
    : world(World::instance()), deployment(worldDeployment(world)),
      debug(DebugStoreVariant::Terminal, dir.path(), SystemClock::instance()), api(testApiOptions(), &debug),
      context{sysset,
              api,
              debug,
              deployment,
              SystemClock::instance(),
              mqtt,
              SysconfValues{},
              dir.path(),
              "cash",
              autoUpdateExePathIn(dir.path())}
{
    // This registers the rig's settings globally, and the destructor resets the registration to
    // null.
    setSysset(&sysset);
    sysset.initPara(deployment);
    sysset.deviceMac = mac;
    sysset.deviceIp = "127.0.0.1";
    api.setDeviceMac(mac);
    debug.setDebugMac(mac);
    debug.setHttpUrl(sysset.URL);

    // The demo world's updater, where the terminal keeps it.
    std::filesystem::copy_file(programFolder() / "ktv-autoupdate", context.autoUpdateExePath);

    PrintWorkerSeams seams;
    // The fallback to port 9100 is used when the world never created printerA, e.g. after its
    // broker or cloud failed.
    seams.network.port = world.printerA ? world.printerA->port() : 9100;
    // Every canvas shares the rig's counter, so driverDocuments totals the documents ended on all
    // of them.
    seams.makeDriverCanvas = [documents = driverDocuments] { return std::make_unique<CountingCanvas>(documents); };
    seams.defaultPrinterName = [] { return std::string("默认打印机"); };
    workers = std::make_unique<TTerminalWorkers>(context, seams);
    mqttService = std::make_unique<TMqttService>(context, host);
    login = std::make_unique<TerminalLogin>(host, context, *workers, *mqttService);
}

LoginRig::~LoginRig()
{
    // login was built on workers and mqttService, so it goes first. The MQTT client is then
    // deactivated and the debug store stopped before the members themselves are destroyed.
    login.reset();
    mqttService.reset();
    workers.reset();
    mqtt.Activate(false);
    debug.stop();
    setSysset(nullptr);
}

std::vector<std::string> LoginRig::updaterCalls() const
{
    std::vector<std::string> calls;
    std::ifstream log(dir.path() / "autoupdate.log");
    for (std::string line; std::getline(log, line);)
        if (!line.empty())
            calls.push_back(line.substr(line.find('\t') + 1));
    return calls;
}

std::vector<std::string> LoginRig::valuesPushed(const std::string &setter) const
{
    std::vector<std::string> out;
    for (const auto &[name, value] : host.values)
        if (name == setter)
            out.push_back(value);
    return out;
}

void ModalWatch::arm()
{
    // The timer is deleted in the destructor, which ends its checks. The active modal window is
    // examined every 20 ms until the watch is spent.
    m_timer = new QTimer;
    m_timer->setInterval(20);
    QObject::connect(m_timer, &QTimer::timeout, [this] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || m_seen)
            return;
        if (!m_isTarget(modal))
            return;
        // The action may run nested event loops: the watch is spent first.
        m_seen = true;
        m_timer->stop();
        m_act(modal);
    });
    m_timer->start();
}

ModalWatch::~ModalWatch()
{
    delete m_timer;
}

} // namespace ktv::test
