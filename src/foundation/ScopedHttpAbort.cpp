#include "foundation/ScopedHttpAbort.h"

namespace ktv {

namespace {
thread_local const std::atomic<bool> *t_abortFlag = nullptr;
} // namespace

ScopedHttpAbort::ScopedHttpAbort(const std::atomic<bool> *flag) : m_previous(t_abortFlag)
{
    t_abortFlag = flag;
}

ScopedHttpAbort::~ScopedHttpAbort()
{
    t_abortFlag = m_previous;
}

const std::atomic<bool> *ScopedHttpAbort::current()
{
    return t_abortFlag;
}

} // namespace ktv
