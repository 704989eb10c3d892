#include "terminal/LanPrintNotices.h"

namespace ktv {

LanPrintNotices lanPrintNoticesTo(PrintWorkers &workers)
{
    return [&workers](const LanPrintNotice &notice) {
        const int index = notice.cunJiu ? workers.findCunJiuPrintThread("0", notice.printerId)
                                        : workers.findPrintThread(notice.printerId);
        if (const auto worker = workers.at(index))
            worker->inPrint("00", notice.content, "0");
    };
}

} // namespace ktv
