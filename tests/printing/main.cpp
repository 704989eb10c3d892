// The printing tests draw on QPrinter and measure fonts, which needs a
// QGuiApplication; the offscreen platform lets it run without a display.
// Workers write daily-log lines on their failure paths; they go to a
// temporary folder instead of next to the test program.
#include "foundation/DailyLog.h"

#include "support/TempDir.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ktv::test::TempDir logDir;
    ktv::startDailyLog(logDir.path());
    const int rc = RUN_ALL_TESTS();
    ktv::stopDailyLog();
    return rc;
}
