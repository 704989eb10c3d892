/*
 * Finds an attached logical printer by id with a linear scan of FPrintSets, in set-up order.
 */
#include "printing/LayoutPrinter.h"

namespace ktv {

const TPrintSet *LayoutPrinter::findPrintSet(std::string_view printerId) const
{
    if (printerId.empty())
        return nullptr;
    // The returned pointer points into FPrintSets, so it is valid only while that vector is not
    // resized or reassigned.
    for (const TPrintSet &p : FPrintSets)
        if (p.PrinterID == printerId)
            return &p;
    return nullptr;
}

} // namespace ktv
