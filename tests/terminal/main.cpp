// The terminal tests open the login's windows and draw their QR codes, which
// needs a QApplication; the offscreen platform lets it run without a display.
// Daily-log lines go to a temporary folder instead of next to the program.
#include "foundation/DailyLog.h"

#include "support/TempDir.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ktv::test::TempDir logDir;
    ktv::startDailyLog(logDir.path());
    const int rc = RUN_ALL_TESTS();
    ktv::stopDailyLog();
    return rc;
}
