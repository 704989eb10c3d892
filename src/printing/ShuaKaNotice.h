#pragma once
// Where a print worker hands the page a production ticket that waits for a
// card swipe (the page callback "addWaitPrint"). The notice is the JSON text
// {"id": <job id>, "detail": <the cloud's bill>}; after the swipe the page
// sends the job back ("shuaKaPrint"), which queues it with inShuaKaPrint.
//
// Called on the worker's thread; may block until the main thread took it.

#include <string>

namespace ktv {

class ShuaKaNotice {
public:
    virtual ~ShuaKaNotice() = default;
    virtual void addWaitPrint(const std::string &notice) = 0;
};

} // namespace ktv
