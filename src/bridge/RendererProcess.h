#pragma once
// Ending a renderer process of this program's browser by its pid, for a
// renderer that no longer answers: the browser notices the death and the
// page is reloaded in a new one.
//
// A pid is only signalled once it is verified to be ours: a descendant of
// this process (the browser starts renderers through its zygote, so a few
// generations down) whose command line says "--type=renderer". Where the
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
