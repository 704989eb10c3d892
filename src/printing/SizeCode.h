#pragma once
// The size codes of "textSize": the driver channel's font for each code and
// the GS ! byte a network printer gets for it. Pure, any thread.

#include <cstdint>
#include <optional>

namespace ktv {

struct SizeCode {
    bool known = false;      // unknown codes leave the font as it is and send nothing
    bool bold = false;       // driver font
    int pointSize = 0;       // driver font
    std::optional<std::uint8_t> gsExclamation; // n of GS ! n; none: nothing is sent
};

SizeCode sizeCodeFor(int code);

} // namespace ktv
