#pragma once
// The terminal's window for tests and benchmarks that drive the page's
// commands without a browser: the window actions do nothing, every call to
// the page is recorded with its time, and the file dialogs are recorded
// ("open FILTER", "save PRESET FILTER") and answered with `chosenFile`
// (empty: the user cancels). A subclass that must not hold the payloads
// (a large result) overrides callPage. Single thread, as the page's commands
// call it.

#include "terminal/TPageCommands.h"

#include <chrono>
#include <string>
#include <vector>

namespace ktv::test {

class RecordingPageWindow : public PageCommandWindow {
public:
    struct Call {
        std::string name;
        std::string payload;
        bool payloadIsString = false;
        std::chrono::steady_clock::time_point at;
    };

    void setScreenWidthReported() override {}
    double zoomLevel() const override { return 1.0; }
    void applyZoomLevel(double) override {}
    void exitApp() override {}
    void shutDown() override {}
    void minApp() override {}
    void toolWindow() override {}
    void callPage(const std::string &name, const std::string &payload, bool payloadIsString) override
    {
        calls.push_back({name, payload, payloadIsString, std::chrono::steady_clock::now()});
    }
    std::string chooseOpenFile(const std::string &filter) override
    {
        dialogs.push_back("open " + filter);
        return chosenFile;
    }
    std::string chooseSaveFile(const std::string &presetFileName, const std::string &filter) override
    {
        dialogs.push_back("save " + presetFileName + " " + filter);
        return chosenFile;
    }

    std::vector<Call> calls;
    std::vector<std::string> dialogs;
    std::string chosenFile;
};

} // namespace ktv::test
