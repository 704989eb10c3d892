#pragma once
// How a printer's condition is put into words: for the staff (the notice
// on the window and the voice, "厨房打印机缺纸") and for the page and the
// logs (a fixed English name per condition). Pure functions, any thread.

#include "printing/PrinterHealth.h"

#include <string>

namespace ktv {

// "缺纸", "纸将用尽", "盖未关", "离线", "故障"; empty for Well.
std::string conditionWords(PrinterCondition condition);
// The staff's sentence: the printer's name, "打印机" unless the name says
// it already, and the condition's words ("厨房打印机缺纸"). Empty for Well.
std::string printerHealthNotice(const PrinterHealth &health);
// "well", "paperNearEnd", "paperOut", "coverOpen", "offline", "fault".
const char *conditionName(PrinterCondition condition);

} // namespace ktv
