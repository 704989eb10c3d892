#pragma once
// Printers for the tests on the private scheduler: script backend bodies
// that behave as receipt printers do (and, for the tests that include it,
// the recorder of what print workers report of a printer's health).

#include "support/RecordingHealth.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ktv::test {

// Script backend bodies: $1 is the job id; the document is the file $6 (on
// a queue without filters) or stdin.
inline std::string printsTo(const std::filesystem::path &folder, const std::string &queue)
{
    return "cat \"${6:-/dev/stdin}\" > '" + (folder / queue).string() + "-$1.pdf'\nexit 0";
}
// A printer that waits for the staff: the scheduler's cancel ends it.
inline std::string waitsWith(const std::string &reason)
{
    return "echo 'STATE: +" + reason + "' >&2\ncat > /dev/null\nexec sleep 60";
}
inline const char *const kStopsTheQueue = "cat > /dev/null\nexit 4"; // CUPS_BACKEND_STOP

// The documents printsTo wrote for the queue.
inline std::vector<std::filesystem::path> printedOn(const std::filesystem::path &folder, const std::string &queue)
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().filename().string().rfind(queue + "-", 0) == 0)
            files.push_back(e.path());
    return files;
}

} // namespace ktv::test
