#include "printing/DurableFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ktv {

namespace fs = std::filesystem;

namespace {

bool writeAll(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

} // namespace

bool syncFolder(const fs::path &folder)
{
    // The folder's entry of a renamed or deleted file is on disk only once
    // the folder itself is synced.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

tl::expected<void, std::string> writeFileDurably(const fs::path &file, const std::string &bytes)
{
    fs::path temp = file;
    temp += ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return tl::unexpected("cannot write " + temp.string());
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    std::error_code ec;
    if (!written || !closed) {
        fs::remove(temp, ec);
        return tl::unexpected("cannot write " + temp.string());
    }
    fs::rename(temp, file, ec);
    if (ec) {
        fs::remove(temp, ec);
        return tl::unexpected("cannot replace " + file.string());
    }
    if (!syncFolder(file.parent_path()))
        return tl::unexpected("cannot sync the folder of " + file.string());
    return {};
}

bool appendDurably(int fd, const std::string &bytes)
{
    // fdatasync is enough: the length of the file is data, its times are not.
    return fd >= 0 && writeAll(fd, bytes) && ::fdatasync(fd) == 0;
}

} // namespace ktv
