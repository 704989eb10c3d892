#pragma once
// Ownership of C handles (curl, sqlite, iconv, FILE ...): a unique_ptr whose
// deleter is the library's release routine, so a routine's handles are freed
// when it returns, also when an exception passes.

#include <memory>

namespace ktv {

template <auto ReleaseFn>
struct CHandleDeleter {
    template <typename T>
    void operator()(T *p) const noexcept
    {
        if (p)
            ReleaseFn(p);
    }
};

template <typename T, auto ReleaseFn>
using CHandle = std::unique_ptr<T, CHandleDeleter<ReleaseFn>>;

} // namespace ktv
