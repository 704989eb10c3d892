// The browser host tests and the shell's window tests run a real Qt
// WebEngine browser, which needs a QApplication; headless and without a sandbox (see WebEngineEnvironment).
// Daily-log lines go to a temporary folder instead of next to the program.
#include "foundation/DailyLog.h"

#include "support/TempDir.h"
#include "support/WebEngineEnvironment.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ktv::test::prepareWebEngineEnvironment();
    QApplication app(argc, argv);
    ktv::test::TempDir logDir;
    ktv::startDailyLog(logDir.path());
    const int rc = RUN_ALL_TESTS();
    ktv::stopDailyLog();
    return rc;
}
