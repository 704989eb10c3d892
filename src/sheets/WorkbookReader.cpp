#include "sheets/WorkbookReader.h"

#include <cstring>
#include <fstream>

namespace ktv {

tl::expected<SheetGrid, std::string> readFirstSheet(const std::filesystem::path &file,
                                                  const std::function<void()> &onRow)
{
    // The content says what the file is: a renamed or mislabelled workbook
    // still reads, and a file that is neither is refused before a reader
    // parses it.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return tl::unexpected("cannot open " + file.filename().string());
    char magic[8] = {};
    in.read(magic, sizeof magic);
    const std::streamsize got = in.gcount();
    in.close();
    static const char kZip[] = {'P', 'K', '\x03', '\x04'};
    static const char kCompoundFile[] = {'\xD0', '\xCF', '\x11', '\xE0', '\xA1', '\xB1', '\x1A', '\xE1'};
    if (got >= 4 && std::memcmp(magic, kZip, sizeof kZip) == 0)
        return readXlsxFirstSheet(file, onRow);
    if (got == 8 && std::memcmp(magic, kCompoundFile, sizeof kCompoundFile) == 0)
        return readXlsFirstSheet(file, onRow);
    return tl::unexpected(file.filename().string() + " is not an Excel workbook");
}

} // namespace ktv
