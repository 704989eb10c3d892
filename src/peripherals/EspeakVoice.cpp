#include "peripherals/EspeakVoice.h"

#include "foundation/DailyLog.h"

#include <espeak-ng/speak_lib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ktv {

namespace {

// espeak-ng is one engine per process with global state: one lock for all.
std::mutex g_engineLock;
enum class EngineMode { None, Playback, Samples, Failed };
EngineMode g_mode = EngineMode::None;
int g_sampleRate = 0;
std::string g_voiceName;

// Where the samples of the text being synthesized go (under g_engineLock).
const std::function<void(const std::vector<std::int16_t> &)> *g_sink = nullptr;

int onSamples(short *wav, int count, espeak_EVENT *)
{
    if (g_sink && wav && count > 0)
        (*g_sink)(std::vector<std::int16_t>(wav, wav + count));
    return 0; // go on synthesizing
}

bool startEngine(EngineMode mode)
{
    if (g_mode == mode)
        return true;
    if (g_mode != EngineMode::None)
        return false;
    // Without DONT_EXIT a missing data folder would end the program.
    const int rate = espeak_Initialize(mode == EngineMode::Playback ? AUDIO_OUTPUT_SYNCH_PLAYBACK
                                                                     : AUDIO_OUTPUT_SYNCHRONOUS,
                                       0, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (rate <= 0) {
        g_mode = EngineMode::Failed;
        Log("语音引擎无法启动");
        return false;
    }
    g_mode = mode;
    g_sampleRate = rate;
    if (mode == EngineMode::Samples)
        espeak_SetSynthCallback(onSamples);
    return true;
}

} // namespace

EspeakVoice::EspeakVoice(EspeakVoiceOptions options) : m_options(std::move(options)) {}

EspeakVoice::~EspeakVoice() = default;

int EspeakVoice::sampleRate()
{
    std::lock_guard lock(g_engineLock);
    return g_sampleRate;
}

bool EspeakVoice::speak(const std::string &text)
{
    if (text.empty())
        return false;
    std::lock_guard lock(g_engineLock);
    if (!startEngine(m_options.sampleSink ? EngineMode::Samples : EngineMode::Playback))
        return false;
    if (g_voiceName != m_options.voiceName) {
        if (espeak_SetVoiceByName(m_options.voiceName.c_str()) != EE_OK)
            return false;
        g_voiceName = m_options.voiceName;
    }
    g_sink = m_options.sampleSink ? &m_options.sampleSink : nullptr;
    // The engine writes the phonemes of what it synthesizes as it goes, so
    // they are exactly the ones spoken, not a second translation of the text.
    char *traceText = nullptr;
    std::size_t traceSize = 0;
    FILE *trace = m_options.phonemeSink ? open_memstream(&traceText, &traceSize) : nullptr;
    if (trace)
        espeak_SetPhonemeTrace(espeakPHONEMES_SHOW, trace);
    const espeak_ERROR queued =
        espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
    const espeak_ERROR done = queued == EE_OK ? espeak_Synchronize() : queued;
    g_sink = nullptr;
    if (trace) {
        espeak_SetPhonemeTrace(0, nullptr);
        std::fclose(trace);
        const std::string phonemes(traceText ? traceText : "", traceSize);
        std::free(traceText);
        m_options.phonemeSink(phonemes);
    }
    return done == EE_OK;
}

} // namespace ktv
