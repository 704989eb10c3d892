#include "printing/SizeCode.h"

namespace ktv {

SizeCode sizeCodeFor(int code)
{
    // GS ! n: the high nibble is the width factor - 1, the low nibble the
    // height factor - 1.
    switch (code) {
    case -1: return {true, false, 8, 0x00};
    case 0: return {true, false, 9, 0x00};
    case 1: return {true, true, 10, 0x01};
    case 2: return {true, true, 14, 0x10};
    case 3: return {true, true, 17, 0x11};
    case 4: return {true, true, 17, 0x02};
    case 5: return {true, true, 18, 0x20};
    case 6: return {true, true, 19, 0x22};
    case 7: return {true, true, 20, 0x03};
    case 8: return {true, true, 21, 0x30};
    case 9: return {true, true, 22, 0x33};
    case 10: return {true, true, 23, 0x04};
    case 11: return {true, true, 24, 0x40};
    case 12: return {true, true, 25, 0x44};
    // A driver-only size: network printers keep their current size.
    case 121: return {true, false, 12, std::nullopt};
    default: return {};
    }
}

} // namespace ktv
