#pragma once
// The common part of our device simulators run as real processes: the
// program is started from the build's bin/ with its stderr in a folder of its
// own, and is ready once it prints its "listening " line (10 s at most). The
// process is stopped by its pid at the latest when this object goes.
//
// Not thread-safe; use from the test's thread. Nothing here throws.

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <string>
#include <vector>

namespace ktv::test {

class SimulatorProcess {
public:
    void stop() { m_process.stop(); }
    const std::string &lastError() const { return m_error; }

protected:
    ~SimulatorProcess() { stop(); }

    // `program` is the file name in the build's bin/; false, with the reason
    // in lastError(), when it did not get ready.
    [[nodiscard]] bool startProgram(const std::string &program, std::vector<std::string> args)
    {
        args.insert(args.begin(), ChildProcess::toolsBinDir() + "/" + program);
        const std::string errFile = (m_dir.path() / "sim.err").string();
        if (m_process.startUntilReady(args, errFile, "listening ", std::chrono::seconds(10)))
            return true;
        m_error = m_process.lastError();
        return false;
    }

    TempDir m_dir;
    ChildProcess m_process;
    std::string m_error;
};

} // namespace ktv::test
