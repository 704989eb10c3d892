// shixuqi: the power-sequencer agent. The same start order as the terminal:
// the daily log and the deployment settings, the settings module with the
// PC's identity, the application, the single-instance guard under the
// agent's own name and, in the first instance only, the main window.

#include "agent/TfrmMain.h"
#include "foundation/DailyLog.h"
#include "foundation/DataFolder.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/Encoding.h"
#include "foundation/ProgramFolder.h"
#include "foundation/TSysset.h"
#include "shell/window/ExitSignals.h"
#include "shell/window/TRunOnce.h"

#include <QApplication>

#include <cstdio>
#include <filesystem>

int main(int argc, char **argv)
{
    using namespace ktv;
    const std::filesystem::path folder = programFolder();
    const std::filesystem::path settingsFile = deploymentSettingsPath(folder, "shixuqi");
    // The daily log goes to the data folder, which the settings may name.
    auto dataFolder = prepareProgramDataFolder("shixuqi", folder, settingsFile);
    if (!dataFolder) {
        std::fprintf(stderr, "shixuqi: %s\n", dataFolder.error().c_str());
        return 1;
    }
    startDailyLog(*dataFolder);

    auto deployment = loadDeploymentSettings(settingsFile);
    if (!deployment) {
        std::fprintf(stderr, "shixuqi: %s\n", deployment.error().c_str());
        Log("shixuqi: " + deployment.error());
        stopDailyLog();
        return 1;
    }
    setDailyLogKeepDays(deployment->dailyLogKeepDays);
    // Logs, settings, receipts and the unconfirmed jobs are written in the
    // PC's ANSI code page; a name iconv does not know would garble them all.
    if (!setAnsiCodePage(deployment->ansiCodePage)) {
        const std::string error = "deployment settings: key \"ansiCodePage\" names no code page this PC can convert to";
        std::fprintf(stderr, "shixuqi: %s\n", error.c_str());
        Log("shixuqi: " + error);
        stopDailyLog();
        return 1;
    }

    TSysset &sysset = Sysset();
    sysset.initPara(*deployment);
    if (!deployment->deviceMacOverride.empty())
        sysset.deviceMac = deployment->deviceMacOverride;
    if (!deployment->deviceIpOverride.empty())
        sysset.deviceIp = deployment->deviceIpOverride;

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("shixuqi"));
    QApplication::setQuitOnLastWindowClosed(false);

    TRunOnce runOnce(QString::fromStdString(deployment->instanceSuffix), nullptr, kAgentRunOnceMappingName);
    if (runOnce.AppHasRun()) {
        Log("shixuqi already runs on this desktop; its window was brought back");
        std::printf("already running\n");
        stopDailyLog();
        return 0;
    }

    int code = 0;
    {
        agent::TfrmMainSetup setup;
        setup.programFolder = folder;
        setup.dataFolder = *dataFolder;
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        setup.programFileName = ec ? std::string("shixuqi") : self.filename().string();
        agent::TfrmMain frmMain(sysset, *deployment, std::move(setup));
        runOnce.setMainWindow(&frmMain);
        QObject::connect(&runOnce, &TRunOnce::restoreRequested, [] {
            std::printf("window restored\n");
            std::fflush(stdout);
        });
        QObject::connect(&frmMain, &agent::TfrmMain::closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
        ExitSignals exitSignals([&frmMain] { frmMain.doExitApp(); });
        frmMain.show();
        code = QApplication::exec();
    }
    Log("shixuqi ended");
    stopDailyLog();
    return code;
}
