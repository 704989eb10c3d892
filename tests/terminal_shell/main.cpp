// The shell's window parts need a QApplication (offscreen, a real browser
// runtime behind the window); daily-log lines go to a temporary folder.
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
