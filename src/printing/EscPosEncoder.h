#pragma once
// A content array as the ESC/POS bytes a network receipt printer gets on
// TCP 9100. Text goes in the ANSI code page (ktv::toAnsi, GBK by default).
// The printer keeps its state between bills; nothing here resets it, each
// bill sets what it needs. Pure, any thread.

#include "printing/PrintLine.h"

#include <tl/expected.hpp>

#include <string>

namespace ktv {

struct EscPosOptions {
    // The narrow paper (PrinterZhiZhangKuanDu "1"): its printers take no
    // absolute position or line spacing; positions become two blanks.
    bool narrowPaper = false;
};

// Every record's bytes, in order. Fails only when a QR code cannot be made.
[[nodiscard]] tl::expected<std::string, std::string> encodeEscPos(const PrintContent &content,
                                                                  const EscPosOptions &options = {});

} // namespace ktv
