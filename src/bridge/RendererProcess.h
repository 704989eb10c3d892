#pragma once
// Ending a renderer process of this program's browser by its pid, for a
// renderer that no longer answers: the browser notices the death and the
// page is reloaded in a new one.
//
// A pid is only signalled once it is verified to be ours: a descendant of
// this process (a few generations down) that is a renderer, either forked
// by the browser's zygote (a child of a "--type=zygote" process, whose
// command line it keeps) or started on its own with "--type=renderer". The
// browser tells which pid its page's renderer has; this says that pid is
// still that kind of process of ours. Where the
// kernel offers pid file descriptors the process is pinned before it is
// checked, so a pid reused in between is never signalled. Linux only.
//
// Any thread; blocks only for a few small reads under /proc. Nothing throws.

#include <tl/expected.hpp>

#include <cstdint>
#include <string>

namespace ktv {

// Whether `pid` is a renderer process of this program; the reason when not.
[[nodiscard]] tl::expected<void, std::string> checkOwnRenderer(std::int64_t pid);

// SIGKILL to `pid` once checkOwnRenderer passes; the reason when nothing
// was sent or the signal failed.
[[nodiscard]] tl::expected<void, std::string> killOwnRenderer(std::int64_t pid);

} // namespace ktv
