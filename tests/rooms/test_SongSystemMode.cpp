/*
 * Checks that songSystemMode picks ShiYi over YinChuang, YinChuang over a set song server address,
 * and the set-top box only when none of these is set.
 */
#include "rooms/SongSystemMode.h"

#include <gtest/gtest.h>

namespace ktv {
namespace {

TEST(SongSystemMode, ChosenInOrderOfPrecedence)
{
    struct Row {
        bool shiYi;
        bool yinChuang;
        const char *server;
        SongSystemMode mode;
    };
    const Row rows[] = {
        {true, true, "10.0.0.5", SongSystemMode::ShiYi},
        {false, true, "10.0.0.5", SongSystemMode::YinChuang},
        {false, false, "10.0.0.5", SongSystemMode::SongServer},
        {false, false, "", SongSystemMode::SetTopBox},
    };
    for (const Row &row : rows) {
        // A fresh TSysset for each row, so no setting from an earlier row carries over.
        TSysset sysset;
        sysset.bDianGeIsShiYi = row.shiYi;
        sysset.bDianGeIsYinChuang = row.yinChuang;
        sysset.sDianGeFuWuQiIP = row.server;
        EXPECT_EQ(songSystemMode(sysset), row.mode) << row.server << row.shiYi << row.yinChuang;
    }
}

} // namespace
} // namespace ktv
