#pragma once
// Page sizes and text of PDF files as poppler reads them, for tests that
// check the paper a bill was printed on and what is on it.

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace ktv::test {

// Page sizes of a PDF in millimetres (width, height), first page first.
inline std::vector<std::pair<double, double>> pdfPageSizes(const std::filesystem::path &file)
{
    std::string path;
    for (char c : file.string())
        path += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string command = "pdfinfo -f 1 -l 99 '" + path + "' 2>/dev/null";
    FILE *pipe = ::popen(command.c_str(), "r");
    std::string out;
    if (pipe) {
        char buf[512];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
            out.append(buf, n);
        ::pclose(pipe);
    }
    std::vector<std::pair<double, double>> sizes;
    static const std::regex pageSize(R"(Page\s+\d+\s+size:\s+([0-9.]+) x ([0-9.]+) pts)");
    for (std::sregex_iterator it(out.begin(), out.end(), pageSize), end; it != end; ++it)
        sizes.emplace_back(std::stod((*it)[1]) / 72 * 25.4, std::stod((*it)[2]) / 72 * 25.4);
    return sizes;
}

// The text of a PDF as poppler's pdftotext reads it, in reading order.
inline std::string pdfText(const std::filesystem::path &file)
{
    std::string path;
    for (char c : file.string())
        path += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string command = "pdftotext -q '" + path + "' - 2>/dev/null";
    std::string out;
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
            out.append(buf, n);
        ::pclose(pipe);
    }
    return out;
}

} // namespace ktv::test
