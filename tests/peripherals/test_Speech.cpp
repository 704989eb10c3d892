#include "peripherals/EspeakVoice.h"
#include "peripherals/TSpeakThread.h"

#include "support/LocalDeployment.h"

#include <gtest/gtest.h>

#include <cctype>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ktv;
using namespace std::chrono_literals;

namespace {

// A voice whose speaking lasts until the test lets it end, so texts can be
// made to arrive "while a text is being spoken".
class GatedVoice final : public SpeechVoice {
public:
    bool speak(const std::string &text) override
    {
        std::unique_lock lock(m_lock);
        m_started.push_back(text);
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open || m_released > m_finished.size(); });
        m_finished.push_back(text);
        m_changed.notify_all();
        if (text == "boom")
            throw std::runtime_error("engine failed");
        return true;
    }
    void release()
    {
        std::lock_guard lock(m_lock);
        ++m_released;
        m_changed.notify_all();
    }
    void open()
    {
        std::lock_guard lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    bool waitStarted(std::size_t n)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, 10s, [&] { return m_started.size() >= n; });
    }
    bool waitFinished(std::size_t n)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, 10s, [&] { return m_finished.size() >= n; });
    }
    std::vector<std::string> spoken()
    {
        std::lock_guard lock(m_lock);
        return m_finished;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_started;
    std::vector<std::string> m_finished;
    std::size_t m_released = 0;
    bool m_open = false;
};

struct SpeechWorker {
    SpeechWorker()
    {
        sysset.voice = voice;
        worker.start();
    }
    std::shared_ptr<GatedVoice> voice = std::make_shared<GatedVoice>();
    TSysset sysset;
    TSafeStrings queue;
    TSpeakThread worker{queue, sysset};
};

TEST(SpeakThread, OnlyTheNewestOfTheTextsThatWaitedIsSpoken)
{
    SpeechWorker w;
    queueSpeech(w.queue, "欢迎光临，请到前台领取您的会员卡");
    ASSERT_TRUE(w.voice->waitStarted(1));
    // Three requests while the long text is being spoken.
    queueSpeech(w.queue, "一号包厢呼叫服务");
    queueSpeech(w.queue, "二号包厢呼叫服务");
    queueSpeech(w.queue, "三号包厢呼叫服务");
    w.voice->open();
    ASSERT_TRUE(w.voice->waitFinished(2));
    w.worker.stop();
    EXPECT_EQ(w.voice->spoken(), (std::vector<std::string>{"欢迎光临，请到前台领取您的会员卡", "三号包厢呼叫服务"}));
    EXPECT_EQ(w.queue.Count(), 0u);
}

TEST(SpeakThread, AnEmptyTextIsNotSpokenAndDoesNotSilenceTheOthers)
{
    SpeechWorker w;
    queueSpeech(w.queue, "第一句");
    ASSERT_TRUE(w.voice->waitStarted(1));
    queueSpeech(w.queue, "第二句");
    queueSpeech(w.queue, "");
    w.voice->open();
    ASSERT_TRUE(w.voice->waitFinished(2));
    w.worker.stop();
    EXPECT_EQ(w.voice->spoken(), (std::vector<std::string>{"第一句", "第二句"}));
}

TEST(SpeakThread, AFailingEngineDoesNotEndTheWorker)
{
    SpeechWorker w;
    w.voice->open();
    queueSpeech(w.queue, "boom");
    ASSERT_TRUE(w.voice->waitFinished(1));
    queueSpeech(w.queue, "有新订单了");
    ASSERT_TRUE(w.voice->waitFinished(2));
    EXPECT_EQ(w.voice->spoken().back(), "有新订单了");
}

TEST(SpeakThread, StopWaitsForTheTextBeingSpokenAndKeepsTheRestQueued)
{
    SpeechWorker w;
    queueSpeech(w.queue, "正在说的话");
    ASSERT_TRUE(w.voice->waitStarted(1));
    queueSpeech(w.queue, "下一句");
    std::thread stopper([&] { w.worker.stop(); });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(w.worker.running()) << "the sentence is not cut off";
    w.voice->release();
    stopper.join();
    EXPECT_EQ(w.voice->spoken(), (std::vector<std::string>{"正在说的话"}));
    EXPECT_EQ(w.queue.GetItem(0), "下一句") << "left for the next worker";
}

TEST(SpeakThread, AWorkersReminderIsHandedOverWithoutWaitingForTheVoice)
{
    SpeechWorker w;
    SpeechQueueSpeaker speaker(w.queue);
    speaker.speak("正在说的话");
    ASSERT_TRUE(w.voice->waitStarted(1));
    // The voice is still speaking (the test holds it): the reminder must not
    // hold up the print worker that gives it.
    speaker.speak("有新订单了");
    speaker.speak("");
    EXPECT_EQ(w.queue.GetItem(0), "有新订单了");
    w.voice->open();
    ASSERT_TRUE(w.voice->waitFinished(2));
    EXPECT_EQ(w.voice->spoken().back(), "有新订单了");
}

// Characters of a UTF-8 text in the CJK Unified Ideographs block.
std::size_t hanCount(const std::string &text)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        const auto b1 = static_cast<unsigned char>(text[i + 1]);
        // U+4E00 to U+9FFF: E4 B8 80 to E9 BF BF.
        if ((b0 == 0xE4 && b1 >= 0xB8) || (b0 >= 0xE5 && b0 <= 0xE9)) {
            ++n;
            i += 2;
        }
    }
    return n;
}

// espeak-ng's phoneme mnemonics split into syllables ("_|" and blanks part
// them).
std::vector<std::string> syllables(const std::string &phonemes)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : phonemes) {
        if (c == '_' || c == '|' || std::isspace(static_cast<unsigned char>(c))) {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

// A Mandarin syllable carries exactly one tone, written as two or three
// digits of pitch (55, 35, 214, 51, and the neutral tone's low ones).
bool hasOneMandarinTone(const std::string &syllable)
{
    int runs = 0;
    for (std::size_t i = 0; i < syllable.size();) {
        if (!std::isdigit(static_cast<unsigned char>(syllable[i]))) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < syllable.size() && std::isdigit(static_cast<unsigned char>(syllable[j])))
            ++j;
        if (j - i < 2 || j - i > 3 || syllable[i] < '1' || syllable[i] > '5')
            return false;
        ++runs;
        i = j;
    }
    return runs == 1;
}

// What staff hear: the voice the deployment configures must speak Chinese
// texts as Mandarin. espeak-ng's "cmn" voice on Debian 12 reads them as
// English letters of pinyin ("(en)kI55NTr'i:55 ..."), which still makes
// plenty of loud audio, so the phonemes spoken are checked, not the sound.
TEST(EspeakVoice, TheConfiguredVoiceSpeaksChineseTextsAsMandarin)
{
    const std::string voiceName = test::localDeployment().speechVoice;
    ASSERT_FALSE(voiceName.empty());
    std::string phonemes;
    std::size_t samples = 0;
    EspeakVoice voice(EspeakVoiceOptions{voiceName, [&](const std::vector<std::int16_t> &chunk) { samples += chunk.size(); },
                                         [&](const std::string &p) { phonemes = p; }});
    // Texts the terminal speaks: reminders, QR answers, page requests.
    for (const std::string text : {"请到前台取单", "有新订单了", "无效的二维码", "三号包厢呼叫服务"}) {
        phonemes.clear();
        samples = 0;
        ASSERT_TRUE(voice.speak(text)) << text;
        EXPECT_GT(samples, 0u) << text;
        EXPECT_EQ(phonemes.find('('), std::string::npos) << text << " switches language: " << phonemes;
        const auto parts = syllables(phonemes);
        EXPECT_EQ(parts.size(), hanCount(text)) << text << ": one syllable per character: " << phonemes;
        for (const auto &s : parts)
            EXPECT_TRUE(hasOneMandarinTone(s)) << text << ": \"" << s << "\" in " << phonemes;
    }
}

// The real engine, synthesizing into memory instead of a sound card.
TEST(EspeakVoice, SpeaksMandarinTextAsAudio)
{
    std::vector<std::int16_t> samples;
    EspeakVoice voice(EspeakVoiceOptions{.sampleSink = [&](const std::vector<std::int16_t> &chunk) {
                                             samples.insert(samples.end(), chunk.begin(), chunk.end());
                                         }});
    ASSERT_TRUE(voice.speak("有新订单了"));
    const int rate = EspeakVoice::sampleRate();
    ASSERT_GT(rate, 0);
    const double shortSeconds = double(samples.size()) / rate;
    EXPECT_GT(shortSeconds, 0.5) << "five syllables take more than half a second";
    int peak = 0;
    for (std::int16_t s : samples)
        peak = std::max(peak, std::abs(int(s)));
    EXPECT_GT(peak, 1000) << "not silence";

    samples.clear();
    ASSERT_TRUE(voice.speak("有新订单了，请厨房尽快出品，谢谢"));
    EXPECT_GT(double(samples.size()) / rate, shortSeconds * 1.5) << "a longer text speaks longer";

    samples.clear();
    EXPECT_FALSE(voice.speak(""));
    EXPECT_TRUE(samples.empty());

    // Through the settings module, as every caller speaks.
    TSysset sysset;
    sysset.voice = std::make_shared<EspeakVoice>(EspeakVoiceOptions{.sampleSink = [&](const std::vector<std::int16_t> &chunk) {
                                                                        samples.insert(samples.end(), chunk.begin(),
                                                                                       chunk.end());
                                                                    }});
    sysset.TTS("无效的二维码");
    EXPECT_GT(samples.size(), 0u);

    // The engine runs in one mode per process: a playing voice now fails
    // quietly instead of disturbing the one in use.
    EspeakVoice playing;
    EXPECT_FALSE(playing.speak("测试"));
}

} // namespace
