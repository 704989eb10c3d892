// Fuzz target for the workbook import: the first sheet of a file the user
// opens, read within small limits so that every bound is reached.
//
// Input: a mode byte, then
//   even mode: the parts of an .xlsx separated by NUL bytes (sheet, shared
//     strings, styles, workbook), put into a zip of stored entries with the
//     relations a workbook has, so the fuzzer works on the XML itself;
//   odd mode: the file's bytes as they are (zip, compound file or neither).
//
// Checked: a read gives a sheet or an error with a message, never a crash,
// an exception or a hang; a sheet stays within the limits it was read with
// (used range, cells, text) and every cell of its used range can be read.

#include "sheets/WorkbookReader.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace ktv;

// Names the broken invariant's line, so that a crash report says which.
void check(bool ok, unsigned line = __builtin_LINE())
{
    if (ok)
        return;
    std::fprintf(stderr, "invariant broken at line %u\n", line);
    std::abort();
}

const char *const kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const char *const kRelationType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

std::string relationships(const std::string &inside)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
           inside + "</Relationships>";
}

std::string relationship(const std::string &id, const std::string &type, const std::string &target)
{
    return "<Relationship Id=\"" + id + "\" Type=\"" + kRelationType + type + "\" Target=\"" + target + "\"/>";
}

bool writeZip(const std::string &file, const std::vector<std::pair<std::string, std::string>> &parts)
{
    archive *zip = archive_write_new();
    bool ok = archive_write_set_format_zip(zip) == ARCHIVE_OK &&
              archive_write_set_options(zip, "zip:compression=store") == ARCHIVE_OK &&
              archive_write_open_filename(zip, file.c_str()) == ARCHIVE_OK;
    for (const auto &[name, body] : parts) {
        if (!ok)
            break;
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, la_int64_t(body.size()));
        ok = archive_write_header(zip, entry) == ARCHIVE_OK &&
             archive_write_data(zip, body.data(), body.size()) == la_ssize_t(body.size());
        archive_entry_free(entry);
    }
    ok = archive_write_close(zip) == ARCHIVE_OK && ok;
    archive_write_free(zip);
    return ok;
}

std::vector<std::string> pieces(std::string_view text)
{
    std::vector<std::string> out;
    for (;;) {
        const std::size_t nul = text.find('\0');
        out.emplace_back(text.substr(0, nul));
        if (nul == std::string_view::npos || out.size() == 4)
            return out;
        text.remove_prefix(nul + 1);
    }
}

bool writeXlsx(const std::string &file, std::string_view text)
{
    std::vector<std::string> part = pieces(text);
    part.resize(4);
    if (part[3].empty())
        part[3] = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"") + kMain +
                  "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets><sheet "
                  "name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
    // Shared strings and styles are there when the input gives them, as in
    // a workbook that has none.
    std::string workbookRelations = relationship("rId1", "worksheet", "worksheets/sheet1.xml");
    std::vector<std::pair<std::string, std::string>> parts{
        {"_rels/.rels", relationships(relationship("rId1", "officeDocument", "xl/workbook.xml"))},
        {"xl/workbook.xml", part[3]},
        {"xl/worksheets/sheet1.xml", part[0]},
    };
    if (!part[1].empty()) {
        workbookRelations += relationship("rId2", "sharedStrings", "sharedStrings.xml");
        parts.emplace_back("xl/sharedStrings.xml", part[1]);
    }
    if (!part[2].empty()) {
        workbookRelations += relationship("rId3", "styles", "styles.xml");
        parts.emplace_back("xl/styles.xml", part[2]);
    }
    parts.emplace_back("xl/_rels/workbook.xml.rels", relationships(workbookRelations));
    return writeZip(file, parts);
}

// Small enough that the fuzzer reaches every bound with inputs of a few
// kilobytes.
WorkbookLimits smallLimits()
{
    WorkbookLimits limits;
    limits.fileBytes = 1 << 20;
    limits.partBytes = 256 << 10;
    limits.relationsBytes = 16 << 10;
    limits.inflatedBytes = 1 << 20;
    limits.xmlTokenBytes = 16 << 10;
    limits.xmlDepth = 16;
    limits.rows = 64;
    limits.columns = 32;
    limits.cells = 512;
    limits.textBytes = 64 << 10;
    return limits;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    static const std::string file = [] {
        // One scratch file per fuzzing process, removed when it ends.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove(std::filesystem::temp_directory_path() /
                                        ("ktv-fuzz-workbook-" + std::to_string(getpid())),
                                    ignored);
        });
        return (std::filesystem::temp_directory_path() / ("ktv-fuzz-workbook-" + std::to_string(getpid()))).string();
    }();
    const std::string_view body(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        check(writeXlsx(file, body));
    } else {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(body.data(), std::streamsize(body.size()));
        out.close();
        check(bool(out));
    }

    const WorkbookLimits limits = smallLimits();
    std::size_t serves = 0;
    const auto grid = readFirstSheet(file, limits, [&serves] { ++serves; });
    if (!grid) {
        check(!grid.error().message.empty());
        return 0;
    }
    check(grid->lastRow() < int(limits.rows) && grid->lastCol() < int(limits.columns));
    check(grid->cellCount() <= limits.cells);
    // The reply is made of the used range, so the range itself is bounded.
    check(std::uint64_t(grid->lastRow() + 1) * std::uint64_t(grid->lastCol() + 1) <= limits.cells);
    check((grid->lastRow() < 0) == (grid->lastCol() < 0));
    std::size_t filled = 0;
    for (int r = 0; r <= grid->lastRow(); ++r) {
        const SheetGrid::Row row = grid->row(r);
        for (int c = 0; c <= grid->lastCol(); ++c) {
            const std::string_view text = row.text(c);
            check(text == grid->text(r, c));
            filled += text.empty() ? 0 : 1;
        }
    }
    check(filled <= grid->cellCount());
    // The used range ends at a cell that shows a text.
    check((grid->lastRow() < 0) == (filled == 0));
    return 0;
}
