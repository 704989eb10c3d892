#pragma once
// The text a person reads in a picture of a window (Chinese and Latin), as
// the tesseract OCR program reads it (Debian's tesseract-ocr with
// tesseract-ocr-chi-sim), with every blank removed: the reader puts blanks
// between Chinese characters and breaks lines where a person would not.
//
// Blocks for the reader (a few seconds). On failure the text is
// "<tesseract failed: ...>", which contains no sentence a test looks for.

#include <filesystem>
#include <string>

namespace ktv::test {

std::string readPictureText(const std::filesystem::path &picture);

} // namespace ktv::test
