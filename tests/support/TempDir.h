#pragma once
// A fresh folder under the system's temporary folder, removed with its
// contents when the fixture goes.

#include <filesystem>
#include <string>

namespace ktv::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return m_path; }
    std::filesystem::path operator/(const std::string &name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Whole file as bytes; empty when missing.
std::string readFile(const std::filesystem::path &p);
void writeFile(const std::filesystem::path &p, const std::string &bytes);

} // namespace ktv::test
