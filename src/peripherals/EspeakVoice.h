#pragma once
// The speech engine on espeak-ng: speaks UTF-8 texts (Mandarin by default)
// on the sound output, or hands the synthesized samples to a sink (tests,
// machines without sound).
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
    // espeak-ng voice name; "cmn" is Mandarin.
    std::string voiceName = "cmn";
    // Empty: play on the sound output. Otherwise the samples (16-bit mono at
    // sampleRate()) are handed here instead, chunk by chunk.
    std::function<void(const std::vector<std::int16_t> &samples)> sampleSink;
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
