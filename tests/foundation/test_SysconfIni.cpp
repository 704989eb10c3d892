/*
 * These tests check how readSysconf maps a Sysconf.ini into SysconfValues with defaults, the typed
 * SysconfIni lookups beneath it, and ensureSysconfTemplate, which writes the template only when no
 * file exists. The fixtures are raw bytes, so decoding, trimming and comment handling are tested
 * on exact file content, and the written template is compared byte for byte.
 */
#include "foundation/SysconfIni.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace ktv;
using ktv::test::TempDir;
using ktv::test::readFile;
using ktv::test::writeFile;

namespace {

// A Sysconf.ini as a venue PC holds it: GBK bytes, CR LF, blanks around names
// and values, comments, a non-integer "显示日志".
const std::string kGbkSysconf =
    "; \xb1\xbe\xbb\xfa\xc9\xe8\xd6\xc3\r\n"
    "[\xb5\xf7\xca\xd4]\r\n"
    "  \xcf\xd4\xca\xbe\xc8\xd5\xd6\xbe = abc  \r\n"
    "\xcf\xd4\xca\xbe" "DevTools=1\r\n"
    "\xd2\xf4\xb4\xb4\xbe\xc6\xcb\xae\xbd\xd3\xbf\xda\xb5\xd8\xd6\xb7 =  http://192.168.1.9:8090/api  \r\n"
    "// \xb5\xf7\xca\xd4\xcd\xf8\xd6\xb7=http://ignored\r\n"
    "[\xbd\xe7\xc3\xe6]\r\n"
    "\xcb\xf5\xb7\xc5\xb1\xc8\xc0\xfd= 1.25 \r\n"
    "[\xd7\xc9\xbf\xcd]\r\n"
    "\xbb\xe1\xd4\xb1\xbf\xa8\xb6\xc1\xbf\xa8\xc6\xf7\xc0\xe0\xd0\xcd=  2 \r\n";

// The template exactly as the terminal writes it: GBK, CR LF after each line.
const std::string kGbkTemplate =
    "[\xd7\xc9\xbf\xcd]\r\n"
    "\xca\xc7\xb7\xf1\xb0\xb2\xd7\xb0\xc1\xcb\xc0\xb4\xb5\xe7\xcf\xd4\xca\xbe\xc9\xe8\xb1\xb8=0\r\n"
    "//0:\xce\xb4\xb0\xb2\xd7\xb0 1:\xd2\xd1\xb0\xb2\xd7\xb0(\xd0\xe8\xd2\xaa\xbd\xab" "C://ShCti\xc4\xbf\xc2\xbc\xcf\xc2"
    "\xb5\xc4ShConfig.ini\xba\xcdShIndex.ini\xc5\xe4\xd6\xc3\xce\xc4\xbc\xfe\xbf\xbd\xb1\xb4\xb5\xbd\xb4\xcb\xc4\xbf"
    "\xc2\xbc\xcf\xc2)\r\n";

// Values are trimmed on both sides, for example " 1.25 " becomes 1.25 and "  2 " becomes "2". A
// line starting with // is skipped, so its key stays at the default.
TEST(SysconfIni, ReadsGbkTrimmedWithDefaults)
{
    TempDir dir;
    writeFile(dir / "Sysconf.ini", kGbkSysconf);
    const SysconfValues v = readSysconf(dir / "Sysconf.ini");
    EXPECT_EQ(v.showLog, 0) << "a non-integer value takes the default";
    EXPECT_EQ(v.showDevTools, 1);
    EXPECT_EQ(v.yinChuangFoodApiUrl, "http://192.168.1.9:8090/api");
    EXPECT_EQ(v.debugWebUrl, "") << "commented out";
    EXPECT_DOUBLE_EQ(v.configZoomLevel, 1.25);
    EXPECT_EQ(v.laiDianDevice, "0") << "missing key";
    EXPECT_EQ(v.cardDevice, "2");
}

// With no file, every field takes its default; the two device fields default to the text "0", not
// to an empty string.
TEST(SysconfIni, MissingFileGivesEveryDefault)
{
    TempDir dir;
    const SysconfValues v = readSysconf(dir / "Sysconf.ini");
    EXPECT_EQ(v.showLog, 0);
    EXPECT_EQ(v.showDevTools, 0);
    EXPECT_EQ(v.yinChuangFoodApiUrl, "");
    EXPECT_EQ(v.debugWebUrl, "");
    EXPECT_EQ(v.configZoomLevel, 0.0);
    EXPECT_EQ(v.laiDianDevice, "0");
    EXPECT_EQ(v.cardDevice, "0");
}

// readInteger accepts only a whole decimal number that fits its range, so "1.5", "0x10", "2 3", ""
// and 99999999999 all fall back to the default. readFloat rejects "nan" in the same way.
// readString returns "" for a key that is present but empty, and the default only for a missing
// key. Within a section, the first of two keys that differ only in ASCII case wins, which is why a
// still reads "12".
TEST(SysconfIni, TypedLookups)
{
    const std::string text = "[调试]\n"
                             "a= 12 \n"
                             "b=-3\n"
                             "c=1.5\n"
                             "d=99999999999\n"
                             "e=\n"
                             "f=0x10\n"
                             "g=nan\n"
                             "h=2 3\n"
                             "A=second a is ignored\n"
                             "[Other]\n"
                             "a=7\n";
    // UTF-8 with a byte order mark, as an editor may save it.
    const SysconfIni ini = SysconfIni::fromBytes("\xEF\xBB\xBF" + text);
    EXPECT_EQ(ini.readInteger("调试", "a", -1), 12);
    EXPECT_EQ(ini.readInteger("调试", "b", -1), -3);
    EXPECT_EQ(ini.readInteger("调试", "c", -1), -1);
    EXPECT_EQ(ini.readInteger("调试", "d", -1), -1) << "out of range";
    EXPECT_EQ(ini.readInteger("调试", "e", -1), -1);
    EXPECT_EQ(ini.readInteger("调试", "f", -1), -1);
    EXPECT_EQ(ini.readInteger("调试", "h", -1), -1);
    EXPECT_DOUBLE_EQ(ini.readFloat("调试", "c", 0), 1.5);
    EXPECT_DOUBLE_EQ(ini.readFloat("调试", "g", 4), 4);
    EXPECT_EQ(ini.readString("调试", "e", "def"), "");
    EXPECT_EQ(ini.readString("调试", "missing", "def"), "def");
    EXPECT_EQ(ini.readInteger("other", "A", -1), 7) << "names compare without ASCII case";
    EXPECT_EQ(ini.readString("调试", "a", ""), "12");
    EXPECT_TRUE(ini.hasKey("调试", "e"));
    EXPECT_FALSE(ini.hasKey("界面", "a"));
}

// A true result means the file was written. Reading it back checks that the template parses with
// the reader's own rules.
TEST(SysconfIni, TemplateWrittenWhenMissing)
{
    TempDir dir;
    EXPECT_TRUE(ensureSysconfTemplate(dir.path()));
    EXPECT_EQ(readFile(dir / "Sysconf.ini"), kGbkTemplate);
    // And the terminal reads its own template back.
    EXPECT_EQ(readSysconf(dir / "Sysconf.ini").laiDianDevice, "0");
}

// Any existing file, even an empty one, makes the function return false and leaves the bytes
// unchanged. The empty file replaces the earlier one by rename.
TEST(SysconfIni, ExistingFileLeftUntouched)
{
    TempDir dir;
    writeFile(dir / "Sysconf.ini", kGbkSysconf);
    EXPECT_FALSE(ensureSysconfTemplate(dir.path()));
    EXPECT_EQ(readFile(dir / "Sysconf.ini"), kGbkSysconf);

    writeFile(dir / "empty" , "");
    std::filesystem::rename(dir / "empty", dir / "Sysconf.ini");
    EXPECT_FALSE(ensureSysconfTemplate(dir.path()));
    EXPECT_EQ(readFile(dir / "Sysconf.ini"), "");
}

// A folder that does not exist gives false, and the function does not create the folder.
TEST(SysconfIni, UnwritableFolderIsNotAnError)
{
    TempDir dir;
    EXPECT_FALSE(ensureSysconfTemplate(dir / "no-such-folder"));
    EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
}

} // namespace
