#include "terminal/LanPrintNotices.h"

#include "printing/PrintLine.h"

namespace ktv {

LanPrintNotices lanPrintNoticesTo(PrintWorkers &workers)
{
    return [&workers](const LanPrintNotice &notice, const nlohmann::ordered_json &contentArray) -> std::string {
        // A notice of fifty kilobytes can ask for half a gigabyte of QR
        // raster; refused here, it never reaches a worker's queue.
        std::string refusal = printJobLimitExceeded(printJobCost(contentArray));
        if (!refusal.empty())
            return refusal;
        const int index = notice.cunJiu ? workers.findCunJiuPrintThread("0", notice.printerId)
                                        : workers.findPrintThread(notice.printerId);
        if (const auto worker = workers.at(index))
            worker->inPrint("00", notice.content, "0");
        return {};
    };
}

} // namespace ktv
