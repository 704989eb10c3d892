#pragma once
// What the fetch step and the bill layouts need to know about the print
// worker they run on: its channel, its paper and the logical printers
// attached to it. The fields carry the worker's own names. A plain record;
// the worker fills it at set-up and only reads it afterwards.

#include "printing/TPrintSet.h"

#include <string>
#include <string_view>
#include <vector>

namespace ktv {

struct LayoutPrinter {
    std::string PrinterMode;           // "0" driver printer, "1" network printer
    std::string PrinterZhiZhangKuanDu; // "1" narrow paper
    std::string PrinterBillSize;       // "1" the large bill size (bound printer)
    std::vector<TPrintSet> FPrintSets; // attached logical printers, in set-up order
    std::string PrinterSplitLine;      // dashed separator: 42 "-", 46 on the large bill size
    std::string PrinterSolidLine;      // solid separator: 21 "━", 23 on the large bill size
    std::string CunJiuPrinter;         // the separate liquor-deposit printer's name; empty: none
    std::string CunJiuDanZhiZhang;     // paper setting of liquor bills (above 0: narrow)
    std::string CunJiuFontSize;        // font size setting of liquor bills

    bool isNetworkPrinter() const { return PrinterMode == "1"; }
    // The first attached logical printer with this id; null when none (an
    // empty id finds none).
    const TPrintSet *findPrintSet(std::string_view printerId) const;
};

} // namespace ktv
