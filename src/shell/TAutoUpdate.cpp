#include "shell/TAutoUpdate.h"

#include "foundation/SysUtils.h"

#include <archive.h>
#include <archive_entry.h>

#include <QProcess>
#include <QStringList>

#include <fstream>
#include <memory>
#include <sstream>

namespace ktv {

namespace {

struct ArchiveCloser {
    void operator()(archive *a) const { archive_read_free(a); }
};

std::string readerError(archive *a, const char *fallback)
{
    const char *msg = archive_error_string(a);
    return msg && *msg ? msg : fallback;
}

} // namespace

tl::expected<std::string, std::string> extractFirstArchiveItem(const std::string &bytes)
{
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    if (!a)
        return tl::unexpected(std::string("out of memory"));
    // Only the 7z format: anything else the storage might answer (an error
    // page, a zip) is not the updater.
    archive_read_support_format_7zip(a.get());
    archive_read_support_filter_all(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return tl::unexpected(readerError(a.get(), "not a 7z archive"));
    archive_entry *entry = nullptr;
    const int header = archive_read_next_header(a.get(), &entry);
    if (header == ARCHIVE_EOF)
        return std::string();
    if (header < ARCHIVE_WARN)
        return tl::unexpected(readerError(a.get(), "cannot read the archive's first item"));
    std::string data;
    char buffer[64 * 1024];
    for (;;) {
        const la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0)
            return tl::unexpected(readerError(a.get(), "cannot extract the archive's first item"));
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

tl::expected<void, std::string> downLoadAutoUpdateExe(HttpApi &api, const std::string &archiveUrl,
                                                     const std::string &archiveSha256,
                                                     const std::filesystem::path &updaterPath)
{
    std::ostringstream download;
    if (!api.GetUrlStream(archiveUrl, download) || download.str().empty())
        return tl::unexpected("无法访问外网或文件不存在" + archiveUrl);

    // Whoever can answer for the storage address (a LAN host, a proxy) could
    // otherwise hand every terminal a program of their own to run.
    if (archiveSha256.empty())
        return tl::unexpected(std::string("下载autoupdate.exe出错:未配置更新程序的校验值(updaterArchiveSha256)"));
    if (sha256Hex(download.str()) != archiveSha256)
        return tl::unexpected(std::string("下载autoupdate.exe出错:文件校验不符(SHA-256)"));

    auto program = extractFirstArchiveItem(download.str());
    if (!program)
        return tl::unexpected("解压autoupdate失败:" + program.error());
    if (program->empty())
        return tl::unexpected(std::string("解压autoupdate的文件为空!"));

    // Written beside the target and renamed over it, so a terminal that
    // stops half-way never leaves a truncated updater that looks present.
    std::error_code ec;
    const std::filesystem::path partial = updaterPath.string() + ".part";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(program->data(), static_cast<std::streamsize>(program->size()));
        out.close();
        if (!out) {
            std::filesystem::remove(partial, ec);
            return tl::unexpected("下载autoupdate.exe出错:cannot write " + partial.string());
        }
    }
    using std::filesystem::perms;
    std::filesystem::permissions(partial, perms::owner_all | perms::group_read | perms::group_exec |
                                              perms::others_read | perms::others_exec, ec);
    if (!ec)
        std::filesystem::rename(partial, updaterPath, ec);
    if (ec) {
        const std::string why = ec.message();
        std::filesystem::remove(partial, ec);
        return tl::unexpected("下载autoupdate.exe出错:" + why);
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
