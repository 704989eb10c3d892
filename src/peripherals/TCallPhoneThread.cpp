#include "peripherals/TCallPhoneThread.h"

#include "foundation/DailyLog.h"
#include "foundation/Encoding.h"
#include "foundation/JsonValue.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

namespace ktv {

namespace {

constexpr int kStateRinging = 2;
constexpr int kDirectionIncoming = 0;
constexpr int kDirectionBoth = 2;

// The operator's box names the Windows driver file: that is the name the
// venues' installers and support staff know the card's driver by.
constexpr const char *kLibraryMissingText = "未找到语音卡DLL文件:SHP_A3.dll";
constexpr const char *kStartFailedText = "电话语音卡连接失败:";

std::string inCurrentDirectory(const char *file)
{
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    return ec ? std::string(file) : (here / file).string();
}

// Digits a JavaScript number carries exactly and JSON accepts bare: no
// leading zero (a landline's area code would be dropped or the text refused),
// at most 15 digits (beyond 2^53 the last digits would change).
bool isBareNumber(const std::string &phone)
{
    if (phone.empty() || phone.size() > 15)
        return false;
    if (phone.size() > 1 && phone[0] == '0')
        return false;
    return std::all_of(phone.begin(), phone.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::unique_ptr<VoiceCardLibrary> startVoiceCard(const std::string &library, IMsgbox *msgbox)
{
    auto loaded = VoiceCardLibrary::load(library);
    if (!loaded) {
        Log("语音卡驱动加载失败:" + loaded.error());
        if (msgbox)
            msgbox->MessageBox(kLibraryMissingText, "注意", MB_ICONWARNING);
        return nullptr;
    }
    std::unique_ptr<VoiceCardLibrary> card = std::move(*loaded);
    const int started = card->SsmStartCti(toAnsi(inCurrentDirectory(kVoiceCardConfigFile)),
                                          toAnsi(inCurrentDirectory(kVoiceCardIndexFile)));
    if (started != 0) {
        const std::string error = fromAnsi(card->SsmGetLastErrMsg());
        Log(kStartFailedText + error);
        if (msgbox)
            msgbox->MessageBox(kStartFailedText + error, "错误", MB_ICONERROR);
        return nullptr;
    }
    return card;
}

std::string callPhoneMessage(const std::string &phone, int channel)
{
    if (isBareNumber(phone))
        return R"({"phone":)" + phone + R"(,"index":)" + std::to_string(channel) + "}";
    // Anything else is caller-supplied text: the JSON writer quotes it, so it
    // cannot end the member or add one.
    return dumpJson(nlohmann::ordered_json{{"phone", phone}, {"index", channel}});
}

TCallPhoneThread::TCallPhoneThread(std::unique_ptr<VoiceCardLibrary> card, CallPhonePage page, DebugSink *debug)
    : m_card(std::move(card)), m_page(std::move(page)), m_debug(debug), m_trunks(kTrunkCount)
{
    if (!m_card)
        return;
    const int reported = m_card->SsmGetMaxCh();
    m_channelCount = std::clamp(reported, 0, kTrunkCount);
    if (reported > kTrunkCount)
        Log("语音卡报告" + std::to_string(reported) + "个通道,超出通道表的" + std::to_string(kTrunkCount) +
            "个,第" + std::to_string(kTrunkCount) + "号及以后的通道不监视");
    for (int ch = 0; ch < m_channelCount; ++ch) {
        int direction = -1;
        const bool known = m_card->SsmGetAutoCallDirection(ch, &direction) == 1;
        m_trunks[ch].EnCalled = known && (direction == kDirectionIncoming || direction == kDirectionBoth);
    }
}

TCallPhoneThread::~TCallPhoneThread()
{
    stop();
}

std::vector<int> TCallPhoneThread::watchedChannels() const
{
    std::vector<int> watched;
    for (int ch = 0; ch < m_channelCount; ++ch)
        if (m_trunks[ch].EnCalled)
            watched.push_back(ch);
    return watched;
}

void TCallPhoneThread::start()
{
    if (!m_card || m_thread.joinable())
        return;
    m_thread = std::thread([this] { Execute(); });
}

void TCallPhoneThread::stop()
{
    {
        std::lock_guard lock(m_lock);
        m_terminated = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    if (m_card) {
        m_card->SsmCloseCti();
        m_card.reset();
    }
}

void TCallPhoneThread::Execute()
{
    std::unique_lock lock(m_lock);
    while (!m_terminated) {
        lock.unlock();
        try {
            pollOnce();
        } catch (const std::exception &e) {
            recordFailure(e.what());
        } catch (...) {
            recordFailure("unknown");
        }
        lock.lock();
        m_wake.wait_for(lock, kPollInterval, [this] { return m_terminated; });
    }
}

void TCallPhoneThread::recordFailure(const std::string &what)
{
    Log("来电显示线程异常:" + what);
    if (m_debug)
        m_debug->PushAlwaysRequest("2" + dumpJson(nlohmann::ordered_json{{"where", "TCallPhoneThread"},
                                                                          {"error", what}}));
}

void TCallPhoneThread::pollOnce()
{
    for (int ch = 0; ch < m_channelCount; ++ch) {
        TRUNK_STRUCT &trunk = m_trunks[ch];
        if (!trunk.EnCalled)
            continue;
        trunk.lineState = m_card->SsmGetChState(ch);
        if (trunk.lineState == kStateRinging) {
            if (!trunk.pCallerId.empty())
                continue;
            // A line may ring before the number has arrived: nothing is sent
            // and the number is asked for again on the next poll.
            std::string ansiNumber;
            if (m_card->SsmGetCallerId(ch, ansiNumber) <= 0 || ansiNumber.empty())
                continue;
            trunk.pCallerId = fromAnsi(ansiNumber);
            if (m_page.callPhone)
                m_page.callPhone(callPhoneMessage(trunk.pCallerId, ch));
        } else if (!trunk.pCallerId.empty()) {
            // Picked up or hung up: either way the ringing is over.
            const std::string number = std::move(trunk.pCallerId);
            trunk.pCallerId.clear();
            if (m_page.callEnd)
                m_page.callEnd(callPhoneMessage(number, ch));
        }
    }
}

} // namespace ktv
