#include "shell/TAutoUpdate.h"

#include "foundation/SecretText.h"

#include <QCryptographicHash>
#include <QFile>

#include <archive.h>
#include <archive_entry.h>

#include <QProcess>
#include <QStringList>

#include <fstream>
#include <functional>
#include <memory>

namespace ktv {

namespace {

struct ArchiveCloser {
    void operator()(archive *a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveCloser>;

std::string readerError(archive *a, const char *fallback)
{
    const char *msg = archive_error_string(a);
    return msg && *msg ? msg : fallback;
}

ArchiveReader sevenZipReader()
{
    ArchiveReader a(archive_read_new());
    if (a) {
        // Only the 7z format: anything else the storage might answer (an
        // error page, a zip) is not the updater.
        archive_read_support_format_7zip(a.get());
        archive_read_support_filter_all(a.get());
    }
    return a;
}

std::string overLimitText(const char *what, std::uint64_t maxBytes)
{
    return std::string(what) + "超过" + std::to_string(maxBytes) + "字节的上限";
}

// Hands the first item of an opened archive to `write` piece by piece,
// stopping before it passes `maxBytes`. Returns the item's size.
tl::expected<std::uint64_t, std::string> readFirstItem(archive *a, std::uint64_t maxBytes,
                                                       const std::function<bool(const char *, std::size_t)> &write)
{
    archive_entry *entry = nullptr;
    const int header = archive_read_next_header(a, &entry);
    if (header == ARCHIVE_EOF)
        return 0;
    if (header < ARCHIVE_WARN)
        return tl::unexpected(readerError(a, "cannot read the archive's first item"));
    std::uint64_t total = 0;
    char buffer[64 * 1024];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0)
            return tl::unexpected(readerError(a, "cannot extract the archive's first item"));
        // The declared size in the header is the packer's word; only the
        // bytes actually unpacked count.
        if (static_cast<std::uint64_t>(n) > maxBytes - total)
            return tl::unexpected(overLimitText("更新程序", maxBytes));
        total += static_cast<std::uint64_t>(n);
        if (!write(buffer, static_cast<std::size_t>(n)))
            return tl::unexpected(std::string("cannot write the archive's first item"));
    }
    return total;
}

// The SHA-256 of a file in lower-case hex, read in pieces; empty when it
// cannot be read.
std::string fileSha256Hex(const std::filesystem::path &path)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return {};
    return hash.result().toHex().toStdString();
}

// Removes a file when the scope ends, whatever the way out.
class FileRemover {
public:
    explicit FileRemover(std::filesystem::path path) : m_path(std::move(path)) {}
    ~FileRemover()
    {
        std::error_code ec;
        std::filesystem::remove(m_path, ec);
    }
    FileRemover(const FileRemover &) = delete;
    FileRemover &operator=(const FileRemover &) = delete;

private:
    std::filesystem::path m_path;
};

} // namespace

tl::expected<std::string, std::string> extractFirstArchiveItem(const std::string &bytes, std::uint64_t maxBytes)
{
    ArchiveReader a = sevenZipReader();
    if (!a)
        return tl::unexpected(std::string("out of memory"));
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return tl::unexpected(readerError(a.get(), "not a 7z archive"));
    std::string data;
    const auto read = readFirstItem(a.get(), maxBytes, [&data](const char *p, std::size_t n) {
        data.append(p, n);
        return true;
    });
    if (!read)
        return tl::unexpected(read.error());
    return data;
}

tl::expected<void, UpdaterInstallError> downLoadAutoUpdateExe(HttpApi &api, const std::string &archiveUrl,
                                                     const std::string &archiveSha256,
                                                     const std::filesystem::path &updaterPath)
{
    // The archive goes to disk as it arrives: a storage answer of any size
    // costs the terminal no more memory than a small one, and stops at the
    // limit.
    const std::filesystem::path archivePath = updaterPath.string() + ".7z.part";
    const FileRemover archiveFile(archivePath);
    // A folder that cannot be written is told apart from a storage that
    // cannot be reached before anything is fetched.
    if (!std::ofstream(archivePath, std::ios::binary | std::ios::trunc))
        return tl::unexpected(UpdaterInstallError{"下载autoupdate.exe出错:cannot write " + archivePath.string()});
    const auto downloaded = api.GetUrlFile(archiveUrl, archivePath, kMaxUpdaterArchiveBytes);
    if (!downloaded && downloaded.error().message == kHttpReplyTooLarge)
        return tl::unexpected(
            UpdaterInstallError{"下载autoupdate.exe出错:" + overLimitText("更新程序压缩包", kMaxUpdaterArchiveBytes)});
    if (!downloaded || *downloaded == 0)
        return tl::unexpected(UpdaterInstallError{"无法访问外网或文件不存在" + redactAddress(archiveUrl),
                                                  !downloaded && downloaded.error().unreachable});

    // Whoever can answer for the storage address (a LAN host, a proxy) could
    // otherwise hand every terminal a program of their own to run.
    if (archiveSha256.empty())
        return tl::unexpected(
            UpdaterInstallError{std::string("下载autoupdate.exe出错:未配置更新程序的校验值(updaterArchiveSha256)")});
    if (fileSha256Hex(archivePath) != archiveSha256)
        return tl::unexpected(UpdaterInstallError{std::string("下载autoupdate.exe出错:文件校验不符(SHA-256)")});

    ArchiveReader a = sevenZipReader();
    if (!a)
        return tl::unexpected(UpdaterInstallError{std::string("解压autoupdate失败:out of memory")});
    if (archive_read_open_filename(a.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK)
        return tl::unexpected(UpdaterInstallError{"解压autoupdate失败:" + readerError(a.get(), "not a 7z archive")});

    // Written beside the target and renamed over it, so a terminal that
    // stops half-way never leaves a truncated updater that looks present.
    std::error_code ec;
    const std::filesystem::path partial = updaterPath.string() + ".part";
    {
        FileRemover partialFile(partial);
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (!out)
            return tl::unexpected(UpdaterInstallError{"下载autoupdate.exe出错:cannot write " + partial.string()});
        const auto extracted = readFirstItem(a.get(), kMaxUpdaterProgramBytes, [&out](const char *p, std::size_t n) {
            out.write(p, static_cast<std::streamsize>(n));
            return static_cast<bool>(out);
        });
        out.close();
        if (!extracted)
            return tl::unexpected(UpdaterInstallError{"解压autoupdate失败:" + extracted.error()});
        if (*extracted == 0)
            return tl::unexpected(UpdaterInstallError{std::string("解压autoupdate的文件为空!")});
        if (!out)
            return tl::unexpected(UpdaterInstallError{"下载autoupdate.exe出错:cannot write " + partial.string()});

        using std::filesystem::perms;
        std::filesystem::permissions(partial, perms::owner_all | perms::group_read | perms::group_exec |
                                                  perms::others_read | perms::others_exec, ec);
        if (!ec)
            std::filesystem::rename(partial, updaterPath, ec);
        if (ec)
            return tl::unexpected(UpdaterInstallError{"下载autoupdate.exe出错:" + ec.message()});
    }
    return {};
}

bool startAutoUpdate(const std::filesystem::path &autoUpdateExePath, const std::vector<std::string> &arguments)
{
    // Whatever an argument holds, it reaches the updater whole: no shell and
    // no command line to split.
    QStringList args;
    for (const std::string &a : arguments)
        args << QString::fromStdString(a);
    return QProcess::startDetached(QString::fromStdString(autoUpdateExePath.string()), args);
}

} // namespace ktv
