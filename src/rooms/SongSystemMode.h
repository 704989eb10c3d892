#pragma once
// Which kind of song system the venue's rooms have, from the system
// parameters the login stored. Pure.

#include "foundation/TSysset.h"

namespace ktv {

enum class SongSystemMode {
    ShiYi,     // the terminal sends nothing
    YinChuang, // YinChuang boxes over UDP
    SongServer, // the song server's HTTP room API
    SetTopBox, // set-top boxes through the installed component
};

// ShiYi before YinChuang before a configured song server; set-top boxes
// otherwise.
SongSystemMode songSystemMode(const TSysset &sysset);

} // namespace ktv
