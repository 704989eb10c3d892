#pragma once
// The speech engine on espeak-ng: speaks UTF-8 texts (Mandarin by default)
// on the sound output, or hands the synthesized samples to a sink (tests,
// machines without sound). It can also hand over the phonemes it spoke.
//
// espeak-ng keeps one engine per process, so every EspeakVoice of a process
// shares it: the first speak() starts the engine in that voice's output
// mode, and a voice asking for the other mode later gets false. speak() is
// thread-safe (calls are spoken one after another) and blocks until the text
// has been spoken.

#include "foundation/SpeechVoice.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ktv {

struct EspeakVoiceOptions {
    // espeak-ng voice name. "cmn-latn-pinyin" speaks Chinese characters as
    // Mandarin. Plain "cmn" does not on espeak-ng 1.51 (Debian 12): it turns
    // them into tone-numbered pinyin and reads that as English. The program
    // takes the name from the deployment setting "speechVoice".
    std::string voiceName = "cmn-latn-pinyin";
    // Empty: play on the sound output. Otherwise the samples (16-bit mono at
    // sampleRate()) are handed here instead, chunk by chunk.
    std::function<void(const std::vector<std::int16_t> &samples)> sampleSink;
    // When set, each speak() also hands over the phonemes it spoke, in
    // espeak-ng's mnemonics ("tS;h'i21N_| ..."; a switch to another language
    // shows as "(en)"), once the text has been spoken. For checking what
    // listeners hear, not needed to speak.
    std::function<void(const std::string &phonemes)> phonemeSink;
};

class EspeakVoice final : public SpeechVoice {
public:
    explicit EspeakVoice(EspeakVoiceOptions options = {});
    ~EspeakVoice() override;

    [[nodiscard]] bool speak(const std::string &text) override;

    // The engine's sample rate once it has started; 0 before, or when it
    // could not start.
    static int sampleRate();

private:
    EspeakVoiceOptions m_options;
};

} // namespace ktv
