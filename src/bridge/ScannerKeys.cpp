/*
 * Joins characters typed less than kMaxGapMs apart and returns them at Enter; a keyDownTime of 0
 * means no sequence is open.
 */
#include "bridge/ScannerKeys.h"

namespace ktv {

std::optional<QString> ScannerKeys::character(const QString &c, bool isEnter, std::int64_t nowMs)
{
    // This test comes before the Enter test, so an Enter after a pause starts a new sequence
    // holding its text instead of ending the old one.
    if (m_keyDownTime > 0 && nowMs - m_keyDownTime > kMaxGapMs) {
        // The previous sequence was typed by hand or broken off: drop it.
        m_scannedCodes.clear();
        m_keyDownTime = nowMs;
        m_scannedCodes.append(c);
        return std::nullopt;
    }
    if (isEnter) {
        m_keyDownTime = 0;
        QString code = m_scannedCodes.join(QString());
        m_scannedCodes.clear();
        return code;
    }
    m_keyDownTime = nowMs;
    m_scannedCodes.append(c);
    return std::nullopt;
}

QString ScannerKeys::padCode(const QString &code)
{
    return code.rightJustified(kCodeLength, QLatin1Char('0'));
}

} // namespace ktv
