// The member card reader and writer against the simulator library, loaded as
// the terminal loads the reader's: what reaches the card's blocks, what the
// page is told, once per placement, and the start-up failures. The cipher is
// checked against the openssl command line, not against itself.

#include "foundation/Msgbox.h"
#include "peripherals/MemberCardCipher.h"
#include "peripherals/THuiJinCardThread.h"

#include "support/ChildProcess.h"
#include "support/LocalDeployment.h"
#include "support/RfReaderSim.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QStringList>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace ktv;
using namespace ktv::test;
using namespace std::chrono_literals;

namespace {

// Upper bound on each wait for the worker or the simulator. The waits end as soon as their
// condition holds.
constexpr auto kDeadline = 20s;

// Upper-case hex, the form the card's blocks hold. It is also the form openssl's -K and -iv
// arguments take.
std::string hexOf(const std::string &bytes)
{
    return toHexUpper(bytes);
}

// openssl enc with DES-CBC from the legacy provider; PKCS#5 padding unless
// `noPad`. The output as bytes; nullopt when the command failed.
std::optional<std::string> opensslDes(const std::string &input, const std::string &key, const DesIv &iv,
                                      bool decrypt = false, bool noPad = false)
{
    // DES-CBC is only in OpenSSL 3's legacy provider. Naming any provider stops the default one
    // loading implicitly, so both are named.
    QStringList args{"enc", "-des-cbc", "-provider", "legacy", "-provider", "default",
                     "-K", QString::fromStdString(hexOf(key)),
                     "-iv", QString::fromStdString(hexOf(std::string(iv.begin(), iv.end())))};
    if (decrypt)
        args << "-d";
    // With -nopad nothing is added on encryption, so the input must already be a whole number of
    // 8-byte blocks.
    if (noPad)
        args << "-nopad";
    QProcess openssl;
    openssl.start("openssl", args);
    // A launch failure, timeout, abnormal exit or nonzero exit code all give nullopt, which the
    // callers assert on.
    if (!openssl.waitForStarted(10000))
        return std::nullopt;
    openssl.write(input.data(), qint64(input.size()));
    // Closing stdin ends openssl's input. Without it openssl keeps reading and waitForFinished
    // times out.
    openssl.closeWriteChannel();
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        return std::nullopt;
    // Only stdout is kept. Without -a the output is raw ciphertext bytes, converted to hex by the
    // callers.
    const QByteArray out = openssl.readAllStandardOutput();
    return std::string(out.constData(), std::size_t(out.size()));
}

// Key and IV for the cipher. CardRig may replace the key but always keeps the deployment's IV.
struct CardKeys {
    std::string key;
    DesIv iv;
};

// Read from the local deployment on each call, so the tests encrypt with the key and IV the worker
// is given.
CardKeys deploymentKeys()
{
    const DeploymentSettings d = localDeployment();
    return {d.memberCardDesKey, d.memberCardDesIv};
}

// The blocks a card holds for `number`, made with openssl: the ciphertext
// as upper-case hex text, 16 characters per block 5, 9, 13.
std::map<int, std::string> cardBlocks(const std::string &number, const CardKeys &keys)
{
    std::map<int, std::string> blocks;
    const auto cipherText = opensslDes(number, keys.key, keys.iv);
    // EXPECT rather than ASSERT because the function returns a value. On failure the empty text
    // gives an empty map.
    EXPECT_TRUE(cipherText.has_value());
    const std::string text = hexOf(cipherText.value_or(""));
    // A 16-byte ciphertext is 32 hex characters: i=0 fills block 4*1+1=5 and i=1 fills block 9. A
    // 24-byte ciphertext adds i=2, block 13. Each entry is exactly 16 characters because DES
    // output is whole 8-byte blocks.
    for (std::size_t i = 0; i * 16 < text.size(); ++i)
        blocks[int(4 * (i + 1) + 1)] = text.substr(i * 16, 16);
    return blocks;
}

// Our ciphertext must equal openssl's byte for byte, in hex, and decrypt back to the input. PKCS#5
// always pads to the next multiple of 8: 1 or 7 bytes give 8, and 8 bytes gain a whole padding
// block to 16.
TEST(MemberCardCipher, MatchesOpensslAndReadsBack)
{
    const CardKeys keys = deploymentKeys();
    // DES keys are 8 bytes. The other tests here build on the deployment key being valid.
    ASSERT_EQ(keys.key.size(), 8u) << "the committed deployment's key";
    struct Row {
        const char *name;
        std::string plain;
        std::size_t cipherBytes;
    };
    const std::vector<Row> rows{
        {"one byte", "7", 8},
        {"seven bytes", "1234567", 8},
        {"eight bytes: a whole block of padding", "12345678", 16},
        {"nine bytes", "123456789", 16},
        {"ANSI text (GBK)", "\xBB\xE1\xD4\xB1" "0001", 16},
        {"twenty-three bytes: three card blocks", "ABCDEFGHIJKLMNOPQRSTUVW", 24},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto ours = encryptCardText(row.plain, keys.key, keys.iv);
        ASSERT_TRUE(ours.has_value()) << ours.error();
        const auto theirs = opensslDes(row.plain, keys.key, keys.iv);
        ASSERT_TRUE(theirs.has_value()) << "openssl enc -des-cbc with the legacy provider failed";
        EXPECT_EQ(theirs->size(), row.cipherBytes);
        EXPECT_EQ(*ours, hexOf(*theirs));
        const auto back = decryptCardText(*ours, keys.key, keys.iv);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, row.plain);
    }
}

// openssl encrypts with -nopad, so the plaintext's last byte reaches decryptCardText as it is. A
// last byte N from 1 to 8 removes N bytes without checking the other N-1. A 0, or any value above
// the 8-byte text length, removes nothing.
TEST(MemberCardCipher, PaddingIsTakenOffByTheLastByteOnly)
{
    const CardKeys keys = deploymentKeys();
    struct Row {
        const char *name;
        std::string plain; // encrypted without padding by openssl
        std::string read;
    };
    // "ABCDEFG\x03" loses its last three bytes, "FG\x03", leaving "ABCDE", though "F" and "G" are
    // not 3.
    const std::vector<Row> rows{
        {"last byte 3: three bytes go", std::string("ABCDE\x03\x03\x03", 8), "ABCDE"},
        {"last byte 3 over bytes that are not padding", std::string("ABCDEFG\x03", 8), "ABCDE"},
        {"last byte 8: the whole block goes", std::string(8, '\x08'), ""},
        {"last byte 0: nothing goes", std::string("ABCDEFG\0", 8), std::string("ABCDEFG\0", 8)},
        {"last byte larger than the text: nothing goes", std::string("ABCDEFG\x09", 8),
         std::string("ABCDEFG\x09", 8)},
        {"a digit is far larger than the text", "12345678", "12345678"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto cipherText = opensslDes(row.plain, keys.key, keys.iv, false, true);
        ASSERT_TRUE(cipherText.has_value());
        const auto read = decryptCardText(hexOf(*cipherText), keys.key, keys.iv);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, row.read);
    }
}

// Keys of 7, 9 and 0 bytes fail in both directions with the same message, whatever the text.
TEST(MemberCardCipher, RefusesKeysOfTheWrongLengthAndTextsThatAreNotCipherText)
{
    const CardKeys keys = deploymentKeys();
    for (const std::string &key : {std::string("1234567"), std::string("123456789"), std::string()}) {
        SCOPED_TRACE(key);
        const auto encrypted = encryptCardText("12345678", key, keys.iv);
        ASSERT_FALSE(encrypted.has_value());
        EXPECT_EQ(encrypted.error(), "Key must be 8 bytes long.");
        const auto decrypted = decryptCardText("64A94AF2EE5DF818", key, keys.iv);
        ASSERT_FALSE(decrypted.has_value());
        EXPECT_EQ(decrypted.error(), "Key must be 8 bytes long.");
    }
    // Rejected in turn: text that is not hex, an odd count of hex characters, six bytes (not a
    // whole 8-byte block), and empty text.
    for (const char *text : {"ZZZZZZZZZZZZZZZZ", "64A94AF2EE5DF81", "64A94AF2EE5D", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decryptCardText(text, keys.key, keys.iv).has_value());
    }
}

// The reader with the simulator's card and the numbers the worker reported.
class CardRig {
public:
    // keys is first filled from the deployment and then only its key is replaced, so a wrong key
    // can be tested with the right IV.
    explicit CardRig(std::string key = deploymentKeys().key) : keys(deploymentKeys())
    {
        keys.key = std::move(key);
    }

    // Start the worker; false (and the failure kept) when it did not start.
    bool start(std::string library = RfReaderSim::libraryPath())
    {
        HuiJinCardSettings settings;
        settings.library = std::move(library);
        settings.desKey = keys.key;
        settings.desIv = keys.iv;
        // A short interval keeps letPoll and the waits quick.
        settings.pollInterval = 50ms;
        // cardRead is called by the worker, so the list is guarded by m_lock. read() copies it
        // under the same lock.
        settings.cardRead = [this](const std::string &number) {
            std::lock_guard lock(m_lock);
            m_read.push_back(number);
        };
        // The folder path given here appears in the library-missing text, which
        // StartFailuresTellTheDeskAndStartNoWorker checks.
        auto created = THuiJinCardThread::Create(std::move(settings), folder.path().string());
        if (!created) {
            failure = created.error();
            return false;
        }
        card = std::move(*created);
        return true;
    }

    std::vector<std::string> read() const
    {
        std::lock_guard lock(m_lock);
        return m_read;
    }

    // Lift the card and wait until the worker has seen the empty reader.
    void liftSeen()
    {
        // Only rf_card calls logged after the lift count. One with a nonzero rc shows the worker
        // found the reader empty, so the next lay is a new placement.
        const std::size_t before = sim.polls();
        sim.lift();
        // A fatal assertion in this helper only returns from the helper. The calling test
        // continues but is marked failed.
        ASSERT_TRUE(waitFor(
            [&] {
                const auto polls = sim.calls("rf_card");
                for (std::size_t i = before; i < polls.size(); ++i)
                    if (polls[i].value("rc", 0) != 0)
                        return true;
                return false;
            },
            kDeadline));
    }

    // Let the worker poll the reader `n` more times.
    void letPoll(std::size_t n = 8)
    {
        // Counted from the current total, so this waits for n new polls however many came before.
        const std::size_t until = sim.polls() + n;
        ASSERT_TRUE(waitFor([&] { return sim.polls() >= until; }, kDeadline));
    }

    // Wait for the write of a placement to end with its beep.
    bool waitBeeps(std::size_t n)
    {
        // The start-up beeps once, so the first write's end shows as a count of 2.
        return waitFor([&] { return sim.calls("rf_beep").size() >= n; }, kDeadline);
    }

    TempDir folder;
    RfReaderSim sim;
    CardKeys keys;
    // Set only when start() returns false.
    std::optional<HuiJinCardStartFailure> failure;
    // Destroying the worker closes the reader with rf_exit.
    std::unique_ptr<THuiJinCardThread> card;

private:
    // mutable so that read(), a const member, can lock it.
    mutable std::mutex m_lock;
    std::vector<std::string> m_read;
};

// Apart from rf_card polls, the calls come in this order: init, one beep, status, one key load per
// sector, and exit once the worker is reset.
TEST(HuiJinCard, StartsTheReaderAndClosesItOnDestroy)
{
    CardRig rig;
    ASSERT_TRUE(rig.start()) << rig.failure->detail;
    // Resetting the worker issues rf_exit, so the log is read only after it.
    rig.card.reset();

    std::vector<std::string> names;
    for (const auto &call : rig.sim.calls())
        if (call["call"] != "rf_card")
            names.push_back(call["call"]);
    std::vector<std::string> expected{"rf_init", "rf_beep", "rf_get_status"};
    // Sixteen key loads. Below they are checked to cover sectors 0 to 15, each in mode 0 with rc
    // 0.
    expected.insert(expected.end(), 16, "rf_load_key_hex");
    expected.push_back("rf_exit");
    EXPECT_EQ(names, expected);

    const auto init = rig.sim.calls("rf_init").at(0);
    EXPECT_EQ(init["port"], 0);
    EXPECT_EQ(init["baud"], 115200);
    EXPECT_EQ(rig.sim.calls("rf_beep").at(0)["msec"], 2);
    std::set<int> sectors;
    for (const auto &key : rig.sim.calls("rf_load_key_hex")) {
        EXPECT_EQ(key["mode"], 0);
        EXPECT_EQ(key["rc"], 0);
        sectors.insert(key["sector"].get<int>());
    }
    EXPECT_EQ(sectors.size(), 16u);
    EXPECT_EQ(*sectors.begin(), 0);
    EXPECT_EQ(*sectors.rbegin(), 15);
    EXPECT_EQ(rig.sim.calls("rf_exit").at(0)["rc"], 0);
}

TEST(HuiJinCard, StartFailuresTellTheDeskAndStartNoWorker)
{
    struct Row {
        const char *name;
        std::string library;
        bool reader;
        HuiJinCardStartFailure::Kind kind;
    };
    const std::vector<Row> rows{
        {"library file missing", "/nonexistent/libmwrf32.so", true, HuiJinCardStartFailure::Kind::libraryMissing},
        {"library that is not the reader's",
         ChildProcess::toolsBinDir() + "/libktv-stb-plugin-sim.so", true,
         HuiJinCardStartFailure::Kind::libraryMissing},
        {"reader not connected", RfReaderSim::libraryPath(), false, HuiJinCardStartFailure::Kind::readerMissing},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        CardRig rig;
        // With the reader absent, only the library row reaches the reader at all.
        rig.sim.setReader(row.reader);
        ASSERT_FALSE(rig.start(row.library));
        const HuiJinCardStartFailure &failure = *rig.failure;
        EXPECT_EQ(failure.kind, row.kind);
        if (row.kind == HuiJinCardStartFailure::Kind::libraryMissing) {
            // The library text names the rig's own folder, the one Create was given.
            EXPECT_EQ(failure.text, "明华读卡器初始化失败：请先将mwrf32.dll文件拷贝到" + rig.folder.path().string() +
                                        "目录后再重新打开程序");
            EXPECT_EQ(failure.caption, "注意");
            EXPECT_EQ(failure.flags, MB_ICONWARNING);
        } else {
            EXPECT_EQ(failure.text, "明华读卡器初始化失败：请先正确连接读卡器设备后再重新打开程序");
            EXPECT_EQ(failure.caption, "错误");
            EXPECT_EQ(failure.flags, MB_ICONERROR);
            // The reader was asked once and nothing after it.
            EXPECT_EQ(rig.sim.calls().size(), 1u);
        }
    }
}

// "12345678" is 8 bytes and pads to 16 bytes of ciphertext, 32 hex characters. The first 16 go
// into block 5 and the next 16 into block 9.
TEST(HuiJinCard, WritesTheNumberIntoBlocks5And9AndReadsItOnTheNextPlacement)
{
    CardRig rig;
    ASSERT_TRUE(rig.start());
    rig.card->inWriteCard("12345678");
    rig.sim.lay(0x1001);
    ASSERT_TRUE(rig.waitBeeps(2)); // the start-up's and the write's

    const auto cipherText = opensslDes("12345678", rig.keys.key, rig.keys.iv);
    ASSERT_TRUE(cipherText.has_value());
    ASSERT_EQ(cipherText->size(), 16u);
    const std::string text = hexOf(*cipherText);
    ASSERT_EQ(text.size(), 32u);
    EXPECT_EQ(rig.sim.lastWritten(5), text.substr(0, 16));
    EXPECT_EQ(rig.sim.lastWritten(9), text.substr(16, 16));
    // The third block is emptied, so no older number's tail stays behind.
    EXPECT_EQ(rig.sim.lastWritten(13), std::string(16, '\0'));
    // The three writes come in block order 5, 9, 13.
    const auto written = rig.sim.calls("rf_write");
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0]["block"], 5);
    EXPECT_EQ(written[1]["block"], 9);
    EXPECT_EQ(written[2]["block"], 13);

    // Not read in the placement it was written in.
    rig.letPoll();
    EXPECT_TRUE(rig.read().empty());
    EXPECT_TRUE(rig.sim.calls("rf_read_hex").empty());

    // Lifting and laying the same serial again counts as a new placement, so the number is read
    // once. The used-up write request writes nothing more.
    rig.liftSeen();
    rig.sim.lay(0x1001);
    ASSERT_TRUE(waitFor([&] { return !rig.read().empty(); }, kDeadline));
    EXPECT_EQ(rig.read(), std::vector<std::string>{"12345678"});
    EXPECT_EQ(rig.sim.calls("rf_write").size(), 3u) << "written once";
}

// A second inWriteCard before any card arrives replaces the first text, so only three writes
// happen, all from "22222222".
TEST(HuiJinCard, OnlyTheLastOfTwoWritesBeforeACardIsWritten)
{
    CardRig rig;
    ASSERT_TRUE(rig.start());
    rig.card->inWriteCard("11111111");
    rig.card->inWriteCard("22222222");
    rig.sim.lay(0x1002);
    ASSERT_TRUE(rig.waitBeeps(2));
    const auto blocks = cardBlocks("22222222", rig.keys);
    EXPECT_EQ(rig.sim.lastWritten(5), blocks.at(5));
    EXPECT_EQ(rig.sim.lastWritten(9), blocks.at(9));
    EXPECT_EQ(rig.sim.calls("rf_write").size(), 3u);

    rig.liftSeen();
    rig.sim.lay(0x1002);
    ASSERT_TRUE(waitFor([&] { return !rig.read().empty(); }, kDeadline));
    EXPECT_EQ(rig.read(), std::vector<std::string>{"22222222"});
    EXPECT_EQ(rig.sim.calls("rf_write").size(), 3u) << "the first text was never written";
}

// The card is preloaded with openssl-made blocks. Ten more polls of the same placement add no
// report and no beep, and a new placement reports the number again.
TEST(HuiJinCard, ACardLeftOnTheReaderIsReportedOncePerPlacement)
{
    CardRig rig;
    ASSERT_TRUE(rig.start());
    rig.sim.lay(0x1003, {}, cardBlocks("88880001", rig.keys));
    ASSERT_TRUE(waitFor([&] { return !rig.read().empty(); }, kDeadline));
    rig.letPoll(10);
    EXPECT_EQ(rig.read().size(), 1u);
    EXPECT_EQ(rig.sim.calls("rf_beep").size(), 2u); // start-up and the one read

    rig.liftSeen();
    rig.sim.lay(0x1003);
    ASSERT_TRUE(waitFor([&] { return rig.read().size() == 2; }, kDeadline));
    rig.letPoll(10);
    EXPECT_EQ(rig.read(), (std::vector<std::string>{"88880001", "88880001"}));
}

// Blocks 5, 9 and 13 lie in sectors 1, 2 and 3, four blocks to a sector. Reading stops at the
// first sector that refuses, so blocksRead is the count of blocks before it: refusing sector 2
// leaves block 5, and refusing sector 1 leaves none.
TEST(HuiJinCard, ReadsWhatTheSectorsItCanOpenHold)
{
    // 20 bytes pad to 24, so all three blocks are used.
    const std::string twenty = "M0001234567890123456"; // 20 bytes: three blocks
    struct Row {
        const char *name;
        std::string number;
        std::set<int> refused;
        std::optional<std::string> reported;
        int blocksRead;
    };
    // "A1B2C3D4E5F6" is 12 bytes, giving 16 bytes of ciphertext. Block 5 alone decrypts to
    // "A1B2C3D4", whose last byte '4' (52) is no padding count. Likewise the first 16 bytes of
    // twenty end in '2' and stay whole.
    const std::vector<Row> rows{
        {"all sectors open", "12345678", {}, "12345678", 3},
        // Block 5 alone is the first 8 bytes of ciphertext: CBC decrypts
        // them to the first 8 bytes of the number, which for an 8-byte
        // number is all of it (its last digit is no padding count).
        {"sector 2 refuses: block 5 alone", "12345678", {2}, "12345678", 1},
        {"sector 2 refuses a longer number: its first 8 bytes", "A1B2C3D4E5F6", {2}, "A1B2C3D4", 1},
        {"sector 3 refuses a three-block number: its first 16 bytes", twenty, {3}, twenty.substr(0, 16), 2},
        {"sector 1 refuses: nothing", "12345678", {1}, std::nullopt, 0},
        {"ANSI text comes back as the card holds it", "\xBB\xE1\xD4\xB1" "0001", {}, "\xBB\xE1\xD4\xB1" "0001", 3},
    };
    CardRig rig;
    ASSERT_TRUE(rig.start());
    // Each row lays a card with a new serial and lifts it at the end.
    unsigned long serial = 0x2000;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Counts taken before laying, so each row checks only the calls it caused.
        const std::size_t readsBefore = rig.sim.calls("rf_read_hex").size();
        const std::size_t reportedBefore = rig.read().size();
        const std::size_t triesBefore = rig.sim.calls("rf_authentication").size();
        rig.sim.lay(++serial, row.refused, cardBlocks(row.number, rig.keys));
        if (row.reported) {
            ASSERT_TRUE(waitFor([&] { return rig.read().size() > reportedBefore; }, kDeadline));
            EXPECT_EQ(rig.read().back(), *row.reported);
        } else {
            // With nothing to report, wait for the failed authentication, then poll more so that a
            // late report would show.
            ASSERT_TRUE(waitFor(
                [&] {
                    const auto tries = rig.sim.calls("rf_authentication");
                    return tries.size() > triesBefore && tries.back()["rc"] != 0;
                },
                kDeadline));
            rig.letPoll();
            EXPECT_EQ(rig.read().size(), reportedBefore);
        }
        rig.letPoll();
        EXPECT_EQ(rig.read().size(), reportedBefore + (row.reported ? 1 : 0));
        EXPECT_EQ(rig.sim.calls("rf_read_hex").size() - readsBefore, std::size_t(row.blocksRead));
        rig.liftSeen();
    }
}

TEST(HuiJinCard, ACardWithoutValidTextGivesNothingUntilLaidOnAnew)
{
    CardRig rig;
    ASSERT_TRUE(rig.start());
    // Not hexadecimal at all.
    rig.sim.lay(0x3001, {}, {{5, "ZZZZZZZZZZZZZZZZ"}});
    ASSERT_TRUE(waitFor([&] { return !rig.sim.calls("rf_read_hex").empty(); }, kDeadline));
    rig.letPoll(10);
    EXPECT_TRUE(rig.read().empty());
    const std::size_t readsOnce = rig.sim.calls("rf_read_hex").size();
    // All three blocks are read once even though they give nothing, and there is no beep.
    EXPECT_EQ(readsOnce, 3u) << "the three blocks read once";
    EXPECT_EQ(rig.sim.calls("rf_beep").size(), 1u) << "no beep for a card that gave nothing";

    rig.liftSeen();
    // The same card laid anew is read again in full, still reporting nothing.
    rig.sim.lay(0x3001);
    ASSERT_TRUE(waitFor([&] { return rig.sim.calls("rf_read_hex").size() == 2 * readsOnce; }, kDeadline));
    rig.letPoll();
    EXPECT_TRUE(rig.read().empty());

    // A blank card gives nothing either, without a beep.
    rig.liftSeen();
    // A card laid with no block contents given is read the same way and also reports nothing.
    rig.sim.lay(0x3002);
    ASSERT_TRUE(waitFor([&] { return rig.sim.calls("rf_read_hex").size() == 3 * readsOnce; }, kDeadline));
    rig.letPoll();
    EXPECT_TRUE(rig.read().empty());
    EXPECT_EQ(rig.sim.calls("rf_beep").size(), 1u);
}

// The old 20-byte number filled blocks 5, 9 and 13. The new 8-byte one fills 5 and 9 and empties
// 13, so only the new number is read back.
TEST(HuiJinCard, AShorterNumberWrittenOverALongerOneReadsBackWhole)
{
    CardRig rig;
    ASSERT_TRUE(rig.start());
    rig.card->inWriteCard("66660001");
    rig.sim.lay(0x4001, {}, cardBlocks("M0001234567890123456", rig.keys));
    ASSERT_TRUE(rig.waitBeeps(2));
    rig.liftSeen();
    rig.sim.lay(0x4001);
    ASSERT_TRUE(waitFor([&] { return !rig.read().empty(); }, kDeadline));
    EXPECT_EQ(rig.read(), std::vector<std::string>{"66660001"});
}

TEST(HuiJinCard, ANumberLongerThanThreeBlocksIsNeverWritten)
{
    // 23 bytes pad to 24, three blocks. 24 bytes gain a whole padding block, making 32 bytes, four
    // blocks, which is too many.
    const std::string fits(23, '7');
    const std::string tooLong(24, '7');
    CardRig rig;
    ASSERT_TRUE(rig.start());

    rig.card->inWriteCard(tooLong);
    rig.sim.lay(0x5001);
    // Wait until a poll finds the card (rc 0), then poll more to show no write follows.
    ASSERT_TRUE(waitFor([&] { return !rig.sim.calls("rf_card").empty() &&
                                     rig.sim.calls("rf_card").back()["rc"] == 0; }, kDeadline));
    rig.letPoll();
    EXPECT_TRUE(rig.sim.calls("rf_write").empty());
    EXPECT_EQ(rig.sim.calls("rf_beep").size(), 1u);
    // The request was used up on that card: it is not read meanwhile either.
    EXPECT_TRUE(rig.sim.calls("rf_read_hex").empty());

    rig.liftSeen();
    // After a lift, a request that fits is written in three writes with the second beep.
    rig.card->inWriteCard(fits);
    rig.sim.lay(0x5001);
    ASSERT_TRUE(rig.waitBeeps(2));
    EXPECT_EQ(rig.sim.calls("rf_write").size(), 3u);
    rig.liftSeen();
    rig.sim.lay(0x5001);
    ASSERT_TRUE(waitFor([&] { return !rig.read().empty(); }, kDeadline));
    EXPECT_EQ(rig.read(), std::vector<std::string>{fits});
}

// Refusing sector 2 lets block 5 be written, then fails the authentication for block 9. The write
// stops there, with no beep beyond the start-up's.
TEST(HuiJinCard, AWriteASectorRefusesIsGivenUpWithoutABeep)
{
    CardRig rig;
    ASSERT_TRUE(rig.start());
    rig.card->inWriteCard("12345678");
    rig.sim.lay(0x6001, {2});
    ASSERT_TRUE(waitFor([&] { return rig.sim.calls("rf_write").size() == 1 &&
                                     !rig.sim.calls("rf_authentication").empty() &&
                                     rig.sim.calls("rf_authentication").back()["rc"] != 0; },
                        kDeadline));
    rig.letPoll();
    EXPECT_EQ(rig.sim.calls("rf_write").size(), 1u) << "block 5 only";
    EXPECT_EQ(rig.sim.calls("rf_beep").size(), 1u);
    EXPECT_TRUE(rig.read().empty()) << "not read in the placement of the failed write";

    // The text is lost: the next placement reads and writes nothing more.
    rig.liftSeen();
    // No sector refuses now. The card is read, but the lost request is not retried.
    rig.sim.lay(0x6001, {});
    ASSERT_TRUE(waitFor([&] { return !rig.sim.calls("rf_read_hex").empty(); }, kDeadline));
    rig.letPoll();
    EXPECT_EQ(rig.sim.calls("rf_write").size(), 1u);
}

// A 7-byte key still lets the worker start and poll. Each pass reads the three blocks but cannot
// decrypt them, and a write request never reaches rf_write.
TEST(HuiJinCard, AKeyOfTheWrongLengthEndsEachPassButNotThePoll)
{
    const CardKeys good = deploymentKeys();
    CardRig rig(good.key.substr(0, 7));
    ASSERT_TRUE(rig.start());
    rig.sim.lay(0x7001, {}, cardBlocks("12345678", good));
    ASSERT_TRUE(waitFor([&] { return rig.sim.calls("rf_read_hex").size() == 3; }, kDeadline));
    rig.letPoll();
    EXPECT_TRUE(rig.read().empty());

    rig.card->inWriteCard("12345678");
    rig.letPoll();
    EXPECT_TRUE(rig.sim.calls("rf_write").empty());

    // Still polling: the card is read again when laid on anew.
    rig.liftSeen();
    rig.sim.lay(0x7001);
    // A new placement reads the three blocks again, six in total, and still reports nothing.
    ASSERT_TRUE(waitFor([&] { return rig.sim.calls("rf_read_hex").size() == 6; }, kDeadline));
    EXPECT_TRUE(rig.read().empty());
}

} // namespace
