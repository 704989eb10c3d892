/*
 * Starts ktv-printer-sim as a child process and learns its job port and admin port from the lines
 * it prints. waitJob() then parses each "job" line the simulator prints into a Job whose prefix
 * names the files written for that job. setState() changes the simulated sensors by posting to the
 * admin port. start() must succeed before waitJob() or setState() can give results.
 */
#include "support/PrinterSimProcess.h"

#include <httplib.h>

#include <sstream>

namespace ktv::test {

PrinterSimProcess::PrinterSimProcess(std::string address, int port, std::vector<std::string> extraArgs)
    : m_address(std::move(address)), m_port(port), m_extra(std::move(extraArgs))
{
}

PrinterSimProcess::~PrinterSimProcess()
{
    stop();
}

bool PrinterSimProcess::start()
{
    // Admin port 0 asks the simulator to pick one; the port it chose is read from its "admin "
    // line below.
    std::vector<std::string> argv{ChildProcess::toolsBinDir() + "/ktv-printer-sim", "--address", m_address,
                                  "--port", std::to_string(m_port), "--out", folder().string(),
                                  "--admin-port", "0"};
    argv.insert(argv.end(), m_extra.begin(), m_extra.end());
    // The child's stderr goes to printer.err in the temporary folder so that a failed start can
    // quote it in lastError().
    if (!m_process.start(argv, (m_dir / "printer.err").string())) {
        m_error = "cannot start ktv-printer-sim: " + m_process.lastError();
        return false;
    }
    auto line = m_process.waitForLine("listening ", std::chrono::seconds(10));
    if (!line) {
        m_process.stop();
        m_error = "ktv-printer-sim did not report its port; stderr:\n" + readFile(m_dir / "printer.err");
        return false;
    }
    // Skips the ten characters of "listening ", assuming the line begins with that prefix:
    // "listening 40123" gives 40123. This replaces a requested port of 0 with the one actually
    // used.
    m_port = std::atoi(line->c_str() + 10);
    auto admin = m_process.waitForLine("admin ", std::chrono::seconds(10));
    if (!admin) {
        m_process.stop();
        m_error = "ktv-printer-sim did not report its admin port; stderr:\n" + readFile(m_dir / "printer.err");
        return false;
    }
    m_adminPort = std::atoi(admin->c_str() + 6);
    // atoi gives 0 for text that is not a number, so a malformed line makes start() fail.
    return m_port > 0 && m_adminPort > 0;
}

bool PrinterSimProcess::setState(const std::string &query)
{
    httplib::Client client(m_address, m_adminPort);
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(5));
    // A POST with no body; a null reply (unreachable, or no answer within five seconds) and any
    // status but 200 both give false.
    auto reply = client.Post("/state?" + query);
    return reply && reply->status == 200;
}

void PrinterSimProcess::stop()
{
    m_process.stop();
}

std::optional<PrinterSimProcess::Job> PrinterSimProcess::waitJob(std::chrono::milliseconds timeout)
{
    auto line = m_process.waitForLine("job ", timeout);
    if (!line)
        return std::nullopt;
    // Skips "job " and reads three fields separated by blanks: number, file prefix, byte count.
    std::istringstream in(line->substr(4));
    Job job;
    in >> job.number >> job.prefix >> job.bytes;
    // A missing or non-numeric field sets the stream's fail state, so a partial line gives nothing
    // rather than a half-filled Job.
    if (!in)
        return std::nullopt;
    return job;
}

std::string PrinterSimProcess::Job::raw() const
{
    return readFile(prefix + ".bin");
}

std::string PrinterSimProcess::Job::transcript() const
{
    return readFile(prefix + ".txt");
}

} // namespace ktv::test
