#pragma once
// What the YinChuang link takes from the LAN, and how fast it passes it on
// to the cloud. Any host on the venue's LAN can send to the link's ports;
// these keep a flood from growing the terminal's memory or turning into a
// flood of calls that carry the terminal's token.

#include <cstddef>

namespace ktv {

// Longest datagram taken on the control, drink-order and service-call
// ports. Boxes send a few dozen bytes ("KONE#ROOM#101#ON", a code reply) and
// a drink order or service call is one line of text; a longer datagram is
// refused whole, never cut.
inline constexpr std::size_t kYinChuangDatagramMax = 4096;

// Forwarding tasks waiting at most. A room's order arriving while this many
// wait is refused; an order identical to a waiting one is dropped as always.
inline constexpr std::size_t kYinChuangTasksMax = 128;

// Forwarding calls to "/api/yinChuang", all task threads together: a burst
// of this many at once, then this many a second. Rooms order by hand, a few
// a minute in a busy venue; a backlog of kYinChuangTasksMax is through in
// under 15 s.
inline constexpr int kYinChuangForwardBurst = 20;
inline constexpr int kYinChuangForwardPerSecond = 10;

// Room-state reports confirmed to the cloud (an open log and a confirmation
// each): a burst of this many, then this many a second. Every room of a large
// venue reporting at once fits the burst; the terminal's own status queries
// come about one a second.
inline constexpr int kYinChuangReportBurst = 60;
inline constexpr int kYinChuangReportPerSecond = 5;

} // namespace ktv
