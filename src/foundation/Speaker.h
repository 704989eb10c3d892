#pragma once
// Where a worker sends words to be spoken (the production reminder of the
// print workers). The speech worker's queue implements it (SpeechQueueSpeaker);
// speak hands the text over and returns at once, so a print worker never
// waits for the voice. Any thread may call it.

#include <string>

namespace ktv {

class Speaker {
public:
    virtual ~Speaker() = default;
    virtual void speak(const std::string &text) = 0;
};

} // namespace ktv
