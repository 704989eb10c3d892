/*
 * The first matching setting decides, so ShiYi wins even when YinChuang is set as well.
 */
#include "rooms/SongSystemMode.h"

namespace ktv {

SongSystemMode songSystemMode(const TSysset &sysset)
{
    if (sysset.bDianGeIsShiYi)
        return SongSystemMode::ShiYi;
    if (sysset.bDianGeIsYinChuang)
        return SongSystemMode::YinChuang;
    if (!sysset.sDianGeFuWuQiIP.empty())
        return SongSystemMode::SongServer;
    return SongSystemMode::SetTopBox;
}

} // namespace ktv
