#pragma once
// Qt WebEngine in tests and benchmarks: headless, possibly as root, and with
// no network beyond loopback. Call before the QApplication is created; values
// the caller has already set in the environment are kept.

namespace ktv::test {

// QT_QPA_PLATFORM=offscreen, QTWEBENGINE_DISABLE_SANDBOX=1 when root
// (Chromium's sandbox refuses to start as root; for anyone else it stays
// on), and Chromium switches that stop it from
// reaching out on its own (component updates, sync, background requests)
// and from using a GPU; shares the OpenGL contexts as Qt WebEngine requires.
void prepareWebEngineEnvironment();

} // namespace ktv::test
