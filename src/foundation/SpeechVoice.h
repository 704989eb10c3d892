#pragma once
// The speech service the settings module speaks through (TSysset::TTS). The
// peripherals part provides the real engine; a program without one simply
// stays silent.

#include <string>

namespace ktv {

class SpeechVoice {
public:
    virtual ~SpeechVoice() = default;
    // Speaks the UTF-8 text and returns once it has been spoken. Any thread
    // may call it; calls are spoken one after another. False when nothing
    // could be spoken (no engine, no sound output, an engine error).
    [[nodiscard]] virtual bool speak(const std::string &text) = 0;
};

} // namespace ktv
