/*
 * Chooses the reader by the file's first bytes. The zip local-file signature goes to the .xlsx
 * reader, the compound-file signature goes to the .xls reader, and anything else is refused. The
 * file's size is checked against limits.fileBytes before either reader is called.
 */
#include "sheets/WorkbookReader.h"

#include <cstring>
#include <fstream>
#include <system_error>

namespace ktv {

tl::expected<SheetGrid, WorkbookError> readFirstSheet(const std::filesystem::path &file, const WorkbookLimits &limits,
                                                    const std::function<void()> &serve)
{
    // The content says what the file is: a renamed or mislabelled workbook
    // still reads, and a file that is neither is refused before a reader
    // parses it.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return tl::unexpected(WorkbookError{"cannot open " + file.filename().string()});
    char magic[8] = {};
    in.read(magic, sizeof magic);
    const std::streamsize got = in.gcount();
    // Closed before a reader opens the file again by its path.
    in.close();
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    // A size that cannot be read is not refused here.
    if (!error && size > limits.fileBytes)
        return tl::unexpected(WorkbookError{file.filename().string() + " is over " + std::to_string(limits.fileBytes) +
                                                " bytes",
                                            true});
    static const char kZip[] = {'P', 'K', '\x03', '\x04'};
    static const char kCompoundFile[] = {'\xD0', '\xCF', '\x11', '\xE0', '\xA1', '\xB1', '\x1A', '\xE1'};
    // A zip needs only its 4-byte signature; a compound file must match all 8 bytes.
    if (got >= 4 && std::memcmp(magic, kZip, sizeof kZip) == 0)
        return readXlsxFirstSheet(file, limits, serve);
    if (got == 8 && std::memcmp(magic, kCompoundFile, sizeof kCompoundFile) == 0)
        return readXlsFirstSheet(file, limits, serve);
    return tl::unexpected(WorkbookError{file.filename().string() + " is not an Excel workbook"});
}

} // namespace ktv
