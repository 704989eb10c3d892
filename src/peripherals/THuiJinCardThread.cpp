#include "peripherals/THuiJinCardThread.h"

#include "foundation/DailyLog.h"
#include "foundation/Msgbox.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace ktv {

namespace {

// Card layout: the text sits in block 1 of sectors 1..3, 16 characters each.
constexpr int kFirstSector = 1;
constexpr int kLastSector = 3;
constexpr int kBlockChars = 16;
// PKCS#5 always adds at least one byte, so 3 blocks of 8-byte ciphertext
// pairs (48 hex characters) hold at most 23 bytes of number.
constexpr std::size_t kMaxNumberBytes = 23;

constexpr unsigned char kKeyA = 0;
constexpr unsigned char kAllCards = 1;
constexpr unsigned short kShortBeep = 2;
// The key every blank card leaves the factory with.
constexpr const char *kFactoryKey = "FFFFFFFFFFFF";

int dataBlock(int sector)
{
    return 4 * sector + 1;
}

std::string replaceFolder(std::string text, const std::string &folder)
{
    if (auto at = text.find("%s"); at != std::string::npos)
        text.replace(at, 2, folder);
    return text;
}

} // namespace

tl::expected<std::unique_ptr<THuiJinCardThread>, HuiJinCardStartFailure>
THuiJinCardThread::Create(HuiJinCardSettings settings, const std::string &programFolder)
{
    std::unique_ptr<THuiJinCardThread> card(new THuiJinCardThread(std::move(settings)));
    if (auto loaded = card->m_library.load(card->m_settings.library); !loaded) {
        return tl::unexpected(HuiJinCardStartFailure{
            HuiJinCardStartFailure::Kind::libraryMissing,
            replaceFolder("明华读卡器初始化失败：请先将mwrf32.dll文件拷贝到%s目录后再重新打开程序", programFolder),
            "注意", MB_ICONWARNING, loaded.error()});
    }
    const RfReaderFunctions &fn = card->m_library.fn();
    const long handle = fn.rf_init(0, 115200);
    if (handle <= 0) {
        return tl::unexpected(HuiJinCardStartFailure{
            HuiJinCardStartFailure::Kind::readerMissing,
            "明华读卡器初始化失败：请先正确连接读卡器设备后再重新打开程序", "错误", MB_ICONERROR,
            "rf_init returned " + std::to_string(handle)});
    }
    card->m_handle = handle;
    fn.rf_beep(handle, kShortBeep);
    // The status is only asked for, as the reader expects after opening;
    // nothing depends on its text.
    unsigned char status[256] = {};
    fn.rf_get_status(handle, status);
    char key[13];
    for (int sector = 0; sector < 16; ++sector) {
        std::memcpy(key, kFactoryKey, sizeof key);
        fn.rf_load_key_hex(handle, kKeyA, static_cast<unsigned char>(sector), key);
    }
    THuiJinCardThread *self = card.get();
    card->m_thread = std::thread([self] { self->Execute(); });
    return card;
}

THuiJinCardThread::THuiJinCardThread(HuiJinCardSettings settings) : m_settings(std::move(settings)) {}

THuiJinCardThread::~THuiJinCardThread()
{
    stop();
    try {
        if (m_handle > 0 && m_library.fn().rf_exit)
            m_library.fn().rf_exit(m_handle);
    } catch (...) {
    }
    m_handle = 0;
    m_library.unload();
}

void THuiJinCardThread::stop()
{
    {
        std::lock_guard lock(m_stopLock);
        m_terminated = true;
    }
    m_stopCond.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void THuiJinCardThread::inWriteCard(const std::string &ansiText)
{
    // The slot is handed over under a lock: the worker takes and clears it
    // in one step, so a text written meanwhile is never half seen or lost
    // between the take and the clear.
    std::lock_guard lock(m_slotLock);
    m_pendingWrite = ansiText;
}

void THuiJinCardThread::Execute()
{
    std::unique_lock lock(m_stopLock);
    while (!m_terminated && m_handle > 0) {
        lock.unlock();
        try {
            pass();
        } catch (const std::exception &e) {
            Log(std::string("会员卡读写异常:") + e.what());
        } catch (...) {
            Log("会员卡读写异常");
        }
        lock.lock();
        m_stopCond.wait_for(lock, m_settings.pollInterval, [this] { return m_terminated; });
    }
}

void THuiJinCardThread::pass()
{
    const RfReaderFunctions &fn = m_library.fn();
    unsigned long serial = 0;
    if (fn.rf_card(m_handle, kAllCards, &serial) != 0) {
        m_cardHandled = false;
        return;
    }
    std::string pending;
    {
        std::lock_guard lock(m_slotLock);
        pending.swap(m_pendingWrite);
    }
    if (!pending.empty()) {
        m_cardHandled = true;
        writeCard(pending);
        return;
    }
    if (!m_cardHandled) {
        m_cardHandled = true;
        readCard();
    }
}

bool THuiJinCardThread::authenticate(int sector)
{
    return m_library.fn().rf_authentication(m_handle, kKeyA, static_cast<unsigned char>(sector)) == 0;
}

void THuiJinCardThread::writeCard(const std::string &ansiText)
{
    const RfReaderFunctions &fn = m_library.fn();
    if (ansiText.size() > kMaxNumberBytes) {
        // Written on, it would run into sector 4, which no reader reads: the
        // card would come back as a different number.
        Log("会员卡号超过" + std::to_string(kMaxNumberBytes) + "字节，卡片放不下，未写卡");
        return;
    }
    auto hex = encryptCardText(ansiText, m_settings.desKey, m_settings.desIv);
    if (!hex) {
        Log("会员卡写卡失败:" + hex.error());
        return;
    }
    const int pieces = int(hex->size()) / kBlockChars;
    for (int i = 0; i < pieces; ++i) {
        const int sector = kFirstSector + i;
        if (!authenticate(sector)) {
            Log("会员卡写卡失败:扇区" + std::to_string(sector) + "认证失败");
            return;
        }
        unsigned char block[kBlockChars];
        std::memcpy(block, hex->data() + i * kBlockChars, kBlockChars);
        if (fn.rf_write(m_handle, static_cast<unsigned char>(dataBlock(sector)), block) != 0) {
            Log("会员卡写卡失败:块" + std::to_string(dataBlock(sector)) + "写入失败");
            return;
        }
    }
    // A shorter number written over a longer one would leave the old
    // number's tail in the later blocks, and the reader would join it in and
    // decrypt garbage. Empty blocks read as nothing, so they are cleared. A
    // sector that refuses authentication ends the clearing: the reader stops
    // at the same sector.
    for (int sector = kFirstSector + pieces; sector <= kLastSector; ++sector) {
        if (!authenticate(sector))
            break;
        unsigned char empty[kBlockChars] = {};
        if (fn.rf_write(m_handle, static_cast<unsigned char>(dataBlock(sector)), empty) != 0) {
            Log("会员卡写卡失败:块" + std::to_string(dataBlock(sector)) + "清除失败");
            return;
        }
    }
    fn.rf_beep(m_handle, kShortBeep);
}

void THuiJinCardThread::readCard()
{
    const RfReaderFunctions &fn = m_library.fn();
    std::string text;
    for (int sector = kFirstSector; sector <= kLastSector; ++sector) {
        if (!authenticate(sector))
            break;
        // 32 hex characters and a NUL; room to spare for a library that
        // writes more.
        char hex[64] = {};
        if (fn.rf_read_hex(m_handle, static_cast<unsigned char>(dataBlock(sector)), hex) != 0) {
            Log("会员卡读卡失败:块" + std::to_string(dataBlock(sector)) + "读取失败");
            return;
        }
        auto characters = fromHex(std::string_view(hex, ::strnlen(hex, 2 * kBlockChars)));
        if (!characters) {
            Log("会员卡读卡失败:" + characters.error());
            return;
        }
        text += *characters;
    }
    // Blocks never written hold zero bytes; they are not part of the text.
    std::erase(text, '\0');
    if (text.empty())
        return;
    auto number = decryptCardText(text, m_settings.desKey, m_settings.desIv);
    if (!number) {
        Log("会员卡内容无效:" + number.error());
        return;
    }
    fn.rf_beep(m_handle, kShortBeep);
    if (m_settings.cardRead)
        m_settings.cardRead(*number);
}

} // namespace ktv
