#pragma once
// Recognises a keyboard-wedge scanner in the stream of typed characters: a
// scanner types its characters less than 50 ms apart and ends with Enter.
// A pause of more than 50 ms opens a new sequence with the character typed
// after it (an Enter after a pause too), so hand typing never completes one.
// Pure and single-threaded; the caller owns the clock.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace ktv {

class ScannerKeys {
public:
    static constexpr std::int64_t kMaxGapMs = 50;
    static constexpr int kCodeLength = 10;

    // One character event at `nowMs` (milliseconds since 1970). Returns the
    // finished sequence's characters, joined, when this was its Enter (an
    // empty text when Enter came with nothing before it).
    std::optional<QString> character(const QString &c, bool isEnter, std::int64_t nowMs);

    // The code the page or the cloud gets: padded on the left with "0" to
    // ten characters; a longer code is unchanged.
    static QString padCode(const QString &code);

    std::int64_t keyDownTime() const { return m_keyDownTime; }

private:
    QStringList m_scannedCodes;
    std::int64_t m_keyDownTime = 0;
};

} // namespace ktv
