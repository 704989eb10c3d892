// Installing the updater from the cloud's 7z archive.

#include "shell/TAutoUpdate.h"

#include "foundation/SysUtils.h"
#include "support/ChildProcess.h"
#include "support/CloudProcess.h"
#include "support/LargeReplyServer.h"
#include "support/LocalDeployment.h"
#include "support/PeakMemory.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace ktv;
using ktv::test::ChildProcess;
using ktv::test::CloudProcess;
using ktv::test::readFile;
using ktv::test::TempDir;
using ktv::test::writeFile;
namespace fs = std::filesystem;

namespace {

// Folder of the built tools; the cloud's static data and the updater program it packs are both
// read from here.
fs::path bin()
{
    return ChildProcess::toolsBinDir();
}

TEST(AutoUpdate, FirstItemOfTheArchiveIsTheUpdater)
{
    // The archive the cloud serves must hold, as its first item, the built updater byte for byte.
    const auto item = extractFirstArchiveItem(readFile(bin() / "ktv-cloud-data/static/autoupdate.7z"));
    ASSERT_TRUE(item.has_value()) << item.error();
    EXPECT_EQ(*item, readFile(bin() / "ktv-autoupdate"));

    // Anything that is not a 7z archive is refused with the reader's reason.
    for (const std::string &bytes : {std::string("<html>404</html>"), std::string("PK\x03\x04 zip", 8), std::string()}) {
        // The three inputs are an HTML error page, the first eight bytes of a zip file and nothing
        // at all; each must be refused with a non-empty reason.
        const auto refused = extractFirstArchiveItem(bytes);
        ASSERT_FALSE(refused.has_value()) << bytes;
        EXPECT_FALSE(refused.error().empty());
    }

    // An archive whose first item is empty gives empty data.
    TempDir dir;
    writeFile(dir / "autoupdate", "");
    // Packs an empty file with 7zz, which must exit with code 0 within 30 seconds, so the reader
    // is shown a valid archive whose first item has zero length.
    ChildProcess sevenZip;
    ASSERT_TRUE(sevenZip.start({"/usr/bin/7zz", "a", "-t7z", "-bd", "-y", (dir / "empty.7z").string(),
                                (dir / "autoupdate").string()},
                               (dir / "7zz.err").string()));
    ASSERT_EQ(sevenZip.waitForExit(std::chrono::seconds(30)), std::optional<int>(0));
    const auto empty = extractFirstArchiveItem(readFile(dir / "empty.7z"));
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(*empty, "");
}

TEST(AutoUpdate, DownloadSavesARunnableUpdaterOrSaysWhatFailed)
{
    CloudProcess cloud;
    ASSERT_TRUE(cloud.start()) << cloud.lastError();
    HttpApi api;
    TempDir dir;
    const fs::path target = dir / "autoupdate";
    // The settings next to the programs pin the archive this build packed.
    const std::string pinned = ktv::test::localDeployment().updaterArchiveSha256;
    // A hex SHA-256 digest has 64 characters; anything else means the settings carry no usable
    // digest, and the rows below would fail for the wrong reason.
    ASSERT_EQ(pinned.size(), 64u) << "the build did not stamp the updater digest";

    // A stale updater is replaced whole.
    writeFile(target, "old");
    // The target already holds "old", so success must replace it with the full program, leave it
    // executable and leave no ".part" file beside it.
    ASSERT_TRUE(downLoadAutoUpdateExe(api, cloud.baseUrl() + "/static/autoupdate.7z", pinned, target).has_value());
    EXPECT_EQ(readFile(target), readFile(bin() / "ktv-autoupdate"));
    EXPECT_EQ(::access(target.c_str(), X_OK), 0);
    EXPECT_FALSE(fs::exists(target.string() + ".part"));

    struct Row {
        const char *name;
        std::string url;
        std::string digest;
        fs::path target;
        std::string messageStart;
        // Nothing answered: the start waits for the network instead of
        // ending.
        bool unreachable = false;
    };
    const std::string missing = cloud.baseUrl() + "/static/missing.7z";
    const std::string archive = cloud.baseUrl() + "/static/autoupdate.7z";
    const std::string logo = cloud.baseUrl() + "/static/logo.svg";
    // Flipping only the first character keeps a 64-character digest that can never equal the
    // pinned one: for example "a3…" becomes "03…", and "03…" becomes "13…".
    std::string otherDigest = pinned;
    otherDigest[0] = otherDigest[0] == '0' ? '1' : '0';
    // Each message is checked as a prefix; the signed address must show its token as "***" while
    // other parameters stay; the logo row pins the logo's own digest so the digest check passes
    // and the unpacking fails; "cannot be saved" aims at a folder that does not exist.
    const std::vector<Row> rows{
        {"nothing arrives", missing, pinned, dir / "a", "无法访问外网或文件不存在" + missing},
        {"nothing arrives from a signed address", missing + "?token=abc&v=2", pinned, dir / "f",
         "无法访问外网或文件不存在" + missing + "?token=***&v=2"},
        {"storage unreachable", "http://127.0.0.1:1/static/autoupdate.7z", pinned, dir / "b",
         "无法访问外网或文件不存在http://127.0.0.1:1/static/autoupdate.7z", true},
        {"not an archive", logo, sha256Hex(readFile(bin() / "ktv-cloud-data" / "static" / "logo.svg")), dir / "c",
         "解压autoupdate失败:"},
        {"cannot be saved", archive, pinned, dir / "no-such-folder" / "autoupdate", "下载autoupdate.exe出错:"},
        {"not the pinned archive", archive, otherDigest, dir / "d", "下载autoupdate.exe出错:文件校验不符"},
        {"no digest pinned", archive, "", dir / "e", "下载autoupdate.exe出错:未配置更新程序的校验值"},
    };
    for (const Row &row : rows) {
        const auto r = downLoadAutoUpdateExe(api, row.url, row.digest, row.target);
        ASSERT_FALSE(r.has_value()) << row.name;
        EXPECT_EQ(r.error().message.rfind(row.messageStart, 0), 0u) << row.name << ": " << r.error().message;
        // A prefix ending in ':' must be followed by the reason for the failure.
        if (row.messageStart.back() == ':') {
            EXPECT_GT(r.error().message.size(), row.messageStart.size()) << row.name << ": the reason is missing";
        }
        EXPECT_EQ(r.error().unreachable, row.unreachable) << row.name;
        // No failure may leave anything at the target path.
        EXPECT_FALSE(fs::exists(row.target)) << row.name;
    }
}

TEST(AutoUpdate, AnArchiveOverItsLimitIsRefusedWhileItDownloads)
{
    // Unbounded, a 512 MiB answer was held in memory twice over before its
    // digest refused it. Now it goes to disk as it comes and stops at the
    // limit, so memory stays under a quarter of the limit.
    constexpr std::int64_t kCeilingKiB = kMaxUpdaterArchiveBytes / 4 / 1024;
    // Serves 1 GiB, far above the limit, so the wire count below shows the download stopped early
    // and did not read the whole answer.
    constexpr std::uint64_t kServed = 1024ull * 1024 * 1024;
    ktv::test::LargeReplyServer storage;
    storage.start();
    HttpApi api;
    TempDir dir;
    const std::string pinned = ktv::test::localDeployment().updaterArchiveSha256;
    const std::string expected =
        "下载autoupdate.exe出错:更新程序压缩包超过" + std::to_string(kMaxUpdaterArchiveBytes) + "字节的上限";

    // Both of the storage server's paths must stop at the limit with the same message.
    for (const std::string path : {"/plain/", "/chunked/"}) {
        SCOPED_TRACE(path);
        const fs::path target = dir / "autoupdate";
        const std::uint64_t wireBefore = storage.wireBytes();
        auto peak = ktv::test::PeakMemory::start();
        const auto r = downLoadAutoUpdateExe(api, storage.baseUrl() + path + std::to_string(kServed), pinned, target);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, expected);
        EXPECT_FALSE(r.error().unreachable) << "an answer too large is an answer";
        // The peak memory is checked only when PeakMemory::start could measure it on this machine.
        if (peak) {
            EXPECT_LT(peak->riseKiB(), kCeilingKiB);
        }
        // Stopped at the limit (give or take what the sockets buffer), not
        // at the end of the answer.
        EXPECT_LT(storage.wireBytes() - wireBefore, kMaxUpdaterArchiveBytes + 16 * 1024 * 1024);
        EXPECT_FALSE(fs::exists(target));
        // The folder must be empty: neither the target nor a partial download may remain.
        EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing of the download is left";
    }

    // The unpacked item has its own bound.
    const std::string archive = readFile(bin() / "ktv-cloud-data/static/autoupdate.7z");
    const std::string program = readFile(bin() / "ktv-autoupdate");
    // The second argument bounds the unpacked size. A bound equal to the program's size passes,
    // and one byte less refuses with a message naming that smaller bound.
    const auto whole = extractFirstArchiveItem(archive, program.size());
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(*whole, program);
    const auto cut = extractFirstArchiveItem(archive, program.size() - 1);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error(), "更新程序超过" + std::to_string(program.size() - 1) + "字节的上限");
}

} // namespace
