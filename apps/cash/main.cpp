// cash: the venue terminal. The start order matters: the daily log (in the
// data folder) and the deployment settings first, then the settings module with the PC's
// identity, then the application, the single-instance guard and, in the
// first instance only, the main window.

#include "foundation/DailyLog.h"
#include "foundation/DataFolder.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/Encoding.h"
#include "foundation/ProgramFolder.h"
#include "foundation/TSysset.h"
#include "peripherals/EspeakVoice.h"
#include "shell/window/ExitSignals.h"
#include "shell/window/TRunOnce.h"
#include "terminal/TfrmMain.h"

#include <QApplication>

#include <cstdio>
#include <filesystem>
#include <memory>

int main(int argc, char **argv)
{
    using namespace ktv;
    const std::filesystem::path folder = programFolder();
    const std::filesystem::path settingsFile = deploymentSettingsPath(folder, "cash");
    // The daily log goes to the data folder, which the settings may name.
    auto dataFolder = prepareProgramDataFolder("cash", folder, settingsFile);
    if (!dataFolder) {
        std::fprintf(stderr, "cash: %s\n", dataFolder.error().c_str());
        return 1;
    }
    startDailyLog(*dataFolder);

    auto deployment = loadDeploymentSettings(settingsFile);
    if (!deployment) {
        std::fprintf(stderr, "cash: %s\n", deployment.error().c_str());
        Log("cash: " + deployment.error());
        stopDailyLog();
        return 1;
    }
    setDailyLogKeepDays(deployment->dailyLogKeepDays);
    // Logs, settings, receipts and the unconfirmed jobs are written in the
    // PC's ANSI code page; a name iconv does not know would garble them all.
    if (!setAnsiCodePage(deployment->ansiCodePage)) {
        const std::string error = "deployment settings: key \"ansiCodePage\" names no code page this PC can convert to";
        std::fprintf(stderr, "cash: %s\n", error.c_str());
        Log("cash: " + error);
        stopDailyLog();
        return 1;
    }

    TSysset &sysset = Sysset();
    sysset.initPara(*deployment);
    // A demo or a test may log in as any device of its venue, and several
    // may share one machine on their own loopback addresses.
    if (!deployment->deviceMacOverride.empty())
        sysset.deviceMac = deployment->deviceMacOverride;
    if (!deployment->deviceIpOverride.empty())
        sysset.deviceIp = deployment->deviceIpOverride;
    EspeakVoiceOptions voice;
    voice.voiceName = deployment->speechVoice;
    sysset.voice = std::make_shared<EspeakVoice>(std::move(voice));

    // The browser shares its GL contexts with the widgets.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("cash"));
    // The program ends when the main window's close sequence has, not when
    // the last visible window goes (the window hides itself while the
    // browser closes).
    QApplication::setQuitOnLastWindowClosed(false);

    TRunOnce runOnce(QString::fromStdString(deployment->instanceSuffix));
    if (runOnce.AppHasRun()) {
        // The first terminal shows itself; this process leaves without a window.
        Log("cash already runs on this desktop; its window was brought back");
        std::printf("already running\n");
        stopDailyLog();
        return 0;
    }

    int code = 0;
    {
        TfrmMainSetup setup;
        setup.programFolder = folder;
        setup.dataFolder = *dataFolder;
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        setup.programFileName = ec ? std::string("cash") : self.filename().string();
        TfrmMain frmMain(sysset, *deployment, std::move(setup));
        runOnce.setMainWindow(&frmMain);
        QObject::connect(&runOnce, &TRunOnce::restoreRequested, [] {
            std::printf("window restored\n");
            std::fflush(stdout);
        });
        QObject::connect(&frmMain, &TfrmMain::closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
        ExitSignals exitSignals([&frmMain] { frmMain.doExitApp(); });
        frmMain.show();
        code = QApplication::exec();
    }
    stopDailyLog();
    return code;
}
