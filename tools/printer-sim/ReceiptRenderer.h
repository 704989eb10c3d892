#pragma once
// Draws a decoded job as the printer would put it on paper: 80 mm paper of
// 576 dots (58 mm: 384), 24-dot CJK cells and 12-dot ASCII cells scaled by
// GS !, alignment, ESC $ positions, line spacing, raster images dot for dot,
// cut marks, TSPL labels as framed labels, and unknown bytes in red hex.
// Needs a QGuiApplication (the offscreen platform serves); main thread.

#include "EscPosDecoder.h"

#include <QImage>

namespace ktv::printersim {

QImage renderJob(const std::vector<Op> &ops, int paperDots = 576);

} // namespace ktv::printersim
