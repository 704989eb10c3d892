// Installing the updater from the cloud's 7z archive.

#include "shell/TAutoUpdate.h"

#include "foundation/SysUtils.h"
#include "support/ChildProcess.h"
#include "support/CloudProcess.h"
#include "support/LocalDeployment.h"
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

fs::path bin()
{
    return ChildProcess::toolsBinDir();
}

TEST(AutoUpdate, FirstItemOfTheArchiveIsTheUpdater)
{
    const auto item = extractFirstArchiveItem(readFile(bin() / "ktv-cloud-data/static/autoupdate.7z"));
    ASSERT_TRUE(item.has_value()) << item.error();
    EXPECT_EQ(*item, readFile(bin() / "ktv-autoupdate"));

    // Anything that is not a 7z archive is refused with the reader's reason.
    for (const std::string bytes : {std::string("<html>404</html>"), std::string("PK\x03\x04 zip", 8), std::string()}) {
        const auto refused = extractFirstArchiveItem(bytes);
        ASSERT_FALSE(refused.has_value()) << bytes;
        EXPECT_FALSE(refused.error().empty());
    }

    // An archive whose first item is empty gives empty data.
    TempDir dir;
    writeFile(dir / "autoupdate", "");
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
    ASSERT_EQ(pinned.size(), 64u) << "the build did not stamp the updater digest";

    // A stale updater is replaced whole.
    writeFile(target, "old");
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
    };
    const std::string missing = cloud.baseUrl() + "/static/missing.7z";
    const std::string archive = cloud.baseUrl() + "/static/autoupdate.7z";
    const std::string logo = cloud.baseUrl() + "/static/logo.svg";
    std::string otherDigest = pinned;
    otherDigest[0] = otherDigest[0] == '0' ? '1' : '0';
    const std::vector<Row> rows{
        {"nothing arrives", missing, pinned, dir / "a", "无法访问外网或文件不存在" + missing},
        {"storage unreachable", "http://127.0.0.1:1/static/autoupdate.7z", pinned, dir / "b",
         "无法访问外网或文件不存在http://127.0.0.1:1/static/autoupdate.7z"},
        {"not an archive", logo, sha256Hex(readFile(bin() / "ktv-cloud-data" / "static" / "logo.svg")), dir / "c",
         "解压autoupdate失败:"},
        {"cannot be saved", archive, pinned, dir / "no-such-folder" / "autoupdate", "下载autoupdate.exe出错:"},
        {"not the pinned archive", archive, otherDigest, dir / "d", "下载autoupdate.exe出错:文件校验不符"},
        {"no digest pinned", archive, "", dir / "e", "下载autoupdate.exe出错:未配置更新程序的校验值"},
    };
    for (const Row &row : rows) {
        const auto r = downLoadAutoUpdateExe(api, row.url, row.digest, row.target);
        ASSERT_FALSE(r.has_value()) << row.name;
        EXPECT_EQ(r.error().rfind(row.messageStart, 0), 0u) << row.name << ": " << r.error();
        if (row.messageStart.back() == ':') {
            EXPECT_GT(r.error().size(), row.messageStart.size()) << row.name << ": the reason is missing";
        }
        EXPECT_FALSE(fs::exists(row.target)) << row.name;
    }
}

} // namespace
