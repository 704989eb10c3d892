#include "support/WebEngineEnvironment.h"

#include <QCoreApplication>
#include <QtGlobal>

#include <unistd.h>

namespace ktv::test {

namespace {

void setDefault(const char *name, const QByteArray &value)
{
    if (qEnvironmentVariableIsEmpty(name))
        qputenv(name, value);
}

} // namespace

void prepareWebEngineEnvironment()
{
    setDefault("QT_QPA_PLATFORM", "offscreen");
    // Chromium refuses its sandbox to root; anyone else keeps it on.
    if (::getuid() == 0)
        setDefault("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // Without these Chromium tries update and sync servers, which a test
    // machine may not reach (and must not).
    setDefault("QTWEBENGINE_CHROMIUM_FLAGS",
               "--disable-gpu --no-first-run --disable-background-networking "
               "--disable-component-update --disable-sync");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

} // namespace ktv::test
