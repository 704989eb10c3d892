/*
 * Puts a printer's condition into words: the staff's Chinese notice, built from conditionWords and
 * the printer's name, and a fixed English name per condition for the page and logs.
 */
#include "printing/PrinterHealthText.h"

#include <string_view>

namespace ktv {

std::string conditionWords(PrinterCondition condition)
{
    switch (condition) {
    case PrinterCondition::Well: return {};
    case PrinterCondition::PaperNearEnd: return "纸将用尽";
    case PrinterCondition::PaperOut: return "缺纸";
    case PrinterCondition::CoverOpen: return "盖未关";
    case PrinterCondition::Offline: return "离线";
    case PrinterCondition::Fault: return "故障";
    }
    // A value outside the enumerators, such as one cast from a stray int, leaves the switch and
    // reads as a fault.
    return "故障";
}

std::string printerHealthNotice(const PrinterHealth &health)
{
    if (health.condition == PrinterCondition::Well)
        return {};
    static constexpr std::string_view kPrinter = "打印机";
    std::string text = health.printer;
    // Venues name their printers "厨房" as often as "厨房打印机".
    const bool named = text.size() >= kPrinter.size() &&
                       std::string_view(text).substr(text.size() - kPrinter.size()) == kPrinter;
    // The suffix test compares bytes, so "厨房" becomes "厨房打印机缺纸" while "厨房打印机" is not doubled.
    if (!named)
        text += kPrinter;
    return text + conditionWords(health.condition);
}

const char *conditionName(PrinterCondition condition)
{
    switch (condition) {
    case PrinterCondition::Well: return "well";
    case PrinterCondition::PaperNearEnd: return "paperNearEnd";
    case PrinterCondition::PaperOut: return "paperOut";
    case PrinterCondition::CoverOpen: return "coverOpen";
    case PrinterCondition::Offline: return "offline";
    case PrinterCondition::Fault: return "fault";
    }
    // An unknown value falls back to "fault", matching conditionWords.
    return "fault";
}

} // namespace ktv
