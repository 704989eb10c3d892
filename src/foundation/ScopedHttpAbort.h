#pragma once
// Makes every HTTP exchange of the current thread abortable by a flag, so a
// worker that is being stopped does not sit out a 30 s cloud time-out. A
// worker creates one at the top of its loop with its stop flag; every
// httpPerform on that thread (through HttpApi or directly) whose request has
// no flag of its own then uses it: set to true, an exchange in flight ends
// within about 100 ms and a new one does not start, both with the transport
// error "aborted" (HttpApi turns it into its usual error reply).
//
// The holder is per thread and nests: the destructor puts back the flag that
// was current before. The flag must outlive the holder; it is only read.
// Must be destroyed on the thread that created it.

#include <atomic>

namespace ktv {

class ScopedHttpAbort {
public:
    explicit ScopedHttpAbort(const std::atomic<bool> *flag);
    ~ScopedHttpAbort();
    ScopedHttpAbort(const ScopedHttpAbort &) = delete;
    ScopedHttpAbort &operator=(const ScopedHttpAbort &) = delete;

    // The flag of the innermost holder alive on the calling thread, or null.
    static const std::atomic<bool> *current();

private:
    const std::atomic<bool> *m_previous;
};

} // namespace ktv
