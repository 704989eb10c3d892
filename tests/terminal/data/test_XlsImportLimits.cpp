// The page's spreadsheet import against workbooks built to hurt: a few
// kilobytes of zip that inflate to gigabytes, claim cells far out, nest
// elements millions deep or make a reply far larger than the file. Each is
// answered with the import's error form, one daily-log line per episode and
// a bounded peak of memory; and the window's events keep running through
// every pass of a long import that is legal.

#include "foundation/DailyLog.h"
#include "foundation/Encoding.h"
#include "sheets/WorkbookReader.h"
#include "terminal/data/TXlsCommands.h"

#include "support/RecordingPageWindow.h"
#include "support/TempDir.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace ktv;
using namespace ktv::test;
using Json = nlohmann::ordered_json;

namespace {

// One mebibyte, 1048576 bytes; the sizes and limits below are built from it.
constexpr std::uint64_t kMiB = 1 << 20;

// A part's XML handed out in pieces, so that a part of tens of megabytes is
// never held whole by the test either.
using Put = std::function<void(std::string_view)>;
using Pieces = std::function<void(const Put &)>;

// A piece source that hands out the whole string in one call.
Pieces text(std::string xml)
{
    return [xml = std::move(xml)](const Put &put) { put(xml); };
}

// `piece` `count` times between `head` and `tail`.
Pieces repeated(std::string head, std::function<std::string(std::uint64_t)> piece, std::uint64_t count,
                std::string tail)
{
    // Captures everything by value, so the source can be called after its arguments are gone.
    // `writeZip` calls each source twice, once to count and once to write, and both calls must
    // give the same bytes.
    return [=](const Put &put) {
        put(head);
        std::string block;
        for (std::uint64_t i = 0; i < count; ++i) {
            block += piece(i);
            // Pieces are gathered into blocks of at least 64 KiB before being handed out. A count
            // in the millions then costs thousands of calls, and only about one block is held at a
            // time.
            if (block.size() >= 64 * 1024) {
                put(block);
                block.clear();
            }
        }
        // The last block may be empty, as may the tail; `writeZip` skips empty pieces when
        // writing.
        put(block);
        put(tail);
    };
}

// A zip of deflated parts, written with libarchive.
void writeZip(const std::filesystem::path &file, const std::vector<std::pair<std::string, Pieces>> &parts)
{
    archive *zip = archive_write_new();
    ASSERT_EQ(archive_write_set_format_zip(zip), ARCHIVE_OK);
    ASSERT_EQ(archive_write_set_options(zip, "zip:compression=deflate"), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(zip, file.c_str()), ARCHIVE_OK);
    for (const auto &[name, pieces] : parts) {
        std::int64_t size = 0;
        // The first pass only sums the piece sizes, because the entry header declares the size
        // before any data is written.
        pieces([&](std::string_view piece) { size += static_cast<std::int64_t>(piece.size()); });
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, size);
        ASSERT_EQ(archive_write_header(zip, entry), ARCHIVE_OK) << archive_error_string(zip);
        // The second pass streams the same pieces into the entry just declared.
        pieces([&](std::string_view piece) {
            if (!piece.empty())
                archive_write_data(zip, piece.data(), piece.size());
        });
        archive_entry_free(entry);
    }
    ASSERT_EQ(archive_write_close(zip), ARCHIVE_OK);
    archive_write_free(zip);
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

// The sheet head ends inside sheetData, so rows can follow it directly and `kSheetTail` closes
// both elements.
const std::string kSheetHead = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"") + kMain +
                               "\"><sheetData>";
const std::string kSheetTail = "</sheetData></worksheet>";
const std::string kSstHead = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"") + kMain + "\">";

// A sheet of rows of inline-string cells: a header row, then data.
std::string inlineCell(const std::string &reference, const std::string &value)
{
    // An inline-string cell holds its text in the cell itself, so it needs no shared-strings part.
    return "<c r=\"" + reference + "\" t=\"inlineStr\"><is><t>" + value + "</t></is></c>";
}

// An aggregate filled with braces in field order: one value sets the sheet, a second sets the
// shared strings. An empty function means that part is left out of the zip.
struct Workbook {
    Pieces sheet;
    Pieces sharedStrings; // none when empty
    Pieces styles;        // none when empty
    Pieces packageRelations;
    std::vector<std::string> emptyEntries; // more zip entries, of no part
};

// The parts every workbook has, around the given ones.
void writeWorkbook(const std::filesystem::path &file, const Workbook &book)
{
    // The workbook's relations always name sheet1 and name shared strings and styles only when
    // those parts are given, each with its own id.
    std::string workbookRelations = relationship("rId1", "worksheet", "worksheets/sheet1.xml");
    if (book.sharedStrings)
        workbookRelations += relationship("rId2", "sharedStrings", "sharedStrings.xml");
    if (book.styles)
        workbookRelations += relationship("rId3", "styles", "styles.xml");
    // Content types, package relations, workbook, workbook relations and the sheet are always
    // written. `packageRelations` replaces the default package relations when it is set.
    std::vector<std::pair<std::string, Pieces>> parts{
        {"[Content_Types].xml",
         text(R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/></Types>)")},
        {"_rels/.rels", book.packageRelations ? book.packageRelations
                                              : text(relationships(relationship("rId1", "officeDocument", "xl/workbook.xml")))},
        {"xl/workbook.xml",
         text(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"") + kMain +
              "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets><sheet "
              "name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>")},
        {"xl/_rels/workbook.xml.rels", text(relationships(workbookRelations))},
        {"xl/worksheets/sheet1.xml", book.sheet},
    };
    if (book.sharedStrings)
        parts.emplace_back("xl/sharedStrings.xml", book.sharedStrings);
    if (book.styles)
        parts.emplace_back("xl/styles.xml", book.styles);
    // The extra entries have no content and no relation names them; they only add to the zip's
    // entry count and directory.
    for (const std::string &name : book.emptyEntries)
        parts.emplace_back(name, text(""));
    writeZip(file, parts);
}

// A header row and one data row, around `middle`.
Pieces smallSheet(const std::string &middle = {})
{
    // One header cell and one data cell make a small valid sheet, so a case can put its trouble in
    // another part or in `middle`.
    return text(kSheetHead + "<row r=\"1\">" + inlineCell("A1", "名称") + "</row><row r=\"2\">" + inlineCell("A2", "1") +
                "</row>" + middle + kSheetTail);
}

// Turns a 0-based column index into letters, base 26 with no zero digit. 0 gives A and 26 gives
// AA. 16383 gives XFD: 16384 takes D from remainder 3, then 630 takes F, then 24 takes X.
std::string columnName(std::uint64_t col)
{
    std::string name;
    for (++col; col > 0; col = (col - 1) / 26)
        name.insert(name.begin(), static_cast<char>('A' + (col - 1) % 26));
    return name;
}

// Entry names "e0", "e1" ... of `length` characters.
std::vector<std::string> entryNames(std::size_t count, std::size_t length)
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = "e" + std::to_string(i);
        // Each name is padded with x to `length` characters; a name already that long is kept as
        // it is.
        names.push_back(name + std::string(length > name.size() ? length - name.size() : 0, 'x'));
    }
    return names;
}

// Makes the zip's end record say its directory has `entries` entries of
// `bytes` bytes in all.
void understateDirectory(const std::filesystem::path &file, std::uint16_t entries, std::uint32_t bytes)
{
    std::string zip = readFile(file);
    // Searching from the end patches the last occurrence of the end-record signature.
    const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(end, std::string::npos);
    // Both 16-bit entry counts, at offsets 8 and 10 (this disk and in all), are written low byte
    // first.
    for (int i = 0; i < 2; ++i) {
        zip[end + 8 + 2 * i] = static_cast<char>(entries & 0xFF);
        zip[end + 9 + 2 * i] = static_cast<char>(entries >> 8);
    }
    // The directory's 32-bit size at offset 12, also low byte first.
    for (int i = 0; i < 4; ++i)
        zip[end + 12 + i] = static_cast<char>(bytes >> (8 * i));
    writeFile(file, zip);
}

// VmRSS or VmHWM of this process, in KiB.
long statusKiB(const char *field)
{
    // `field` includes its colon. The number starts one character after it, and `stol` skips the
    // padding and stops before the unit. The result is -1 when the field is missing.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field) + 1));
    return -1;
}

// How far this process's peak of resident memory rose above where it stood
// while `run` ran, in MiB. Memory freed by earlier work goes back to the
// system first (else `run` could reuse it unseen) and the kernel's peak is
// reset.
double peakGrowthMiB(const std::function<void()> &run)
{
    // Returns freed heap memory to the system, so `run` cannot reuse pages that are already
    // counted as resident.
    malloc_trim(0);
    // Writing 5 to clear_refs resets the kernel's peak resident size to the current one, so VmHWM
    // afterwards is the peak reached from here on.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKiB("VmRSS:");
    run();
    // The peak after `run` minus the resident size before it, converted from KiB to MiB.
    return (statusKiB("VmHWM:") - before) / 1024.0;
}

// Keeps only the import's one answer, as text: parsing a large reply in the
// test would cost more than the import.
class ImportWindow final : public RecordingPageWindow {
public:
    // Keeps every callback's name but only the last payload, raw; whether the payload is a string
    // is not checked.
    void callPage(const std::string &name, const std::string &payload, bool) override
    {
        names.push_back(name);
        lastPayload = payload;
    }
    std::vector<std::string> names;
    std::string lastPayload;
};

// gnumeric's converter, with a HOME of its own for its settings.
bool ssconvert(const std::filesystem::path &from, const std::filesystem::path &to, const std::filesystem::path &home)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.string()));
    process.setProcessEnvironment(env);
    // Always makes the older binary format. A failure adds no test failure of its own, so callers
    // assert the result.
    process.start("ssconvert", {"--export-type=Gnumeric_Excel:excel_biff8", QString::fromStdString(from.string()),
                                QString::fromStdString(to.string())});
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        return false;
    }
    return process.exitCode() == 0 && std::filesystem::exists(to);
}

} // namespace

TEST(XlsImportLimitsTest, HostileWorkbooksAreRefusedWithinTheirLimits)
{
    TempDir dir;
    TempDir logDir;
    // The daily log goes to a directory of its own, so the test can count its lines afterwards.
    startDailyLog(logDir.path());

    // Each set changes one limit from its default; cases that name none run with the defaults.
    WorkbookLimits small;
    small.partBytes = 16 * kMiB;
    WorkbookLimits smallTotal = small;
    smallTotal.inflatedBytes = 16 * kMiB;
    WorkbookLimits fewCells;
    fewCells.cells = 1000;
    WorkbookLimits fewTexts;
    fewTexts.textBytes = kMiB;
    WorkbookLimits fewRows;
    fewRows.rows = 100;
    WorkbookLimits tinyFile;
    tinyFile.fileBytes = 1024;

    // A case builds its file, expects this exact error message, and says whether the refusal
    // counts as over a limit. The reply limit defaults to the command's own, and peak growth to 16
    // MiB.
    struct Case {
        const char *name;
        std::function<void(const std::filesystem::path &)> make;
        std::string message;
        bool overLimit;
        WorkbookLimits limits = {};
        std::size_t replyBytes = kMaxReadXlsReplyBytes;
        double ceilingMiB = 16;
    };
    const std::string thousandChars(1000, 'h');
    const std::vector<Case> cases{
        {"one cell in column XFD in each of 3000 rows",
         [](const auto &file) {
             // 3000 rows, each with one cell in the last column. The 1024-column limit must refuse
             // it without a grid of 3000 by 16384 cells being built.
             writeWorkbook(file, {repeated(kSheetHead,
                                           [](std::uint64_t r) {
                                               const std::string row = std::to_string(r + 1);
                                               return "<row r=\"" + row + "\">" + inlineCell("XFD" + row, "x") + "</row>";
                                           },
                                           3000, kSheetTail)});
         },
         "the sheet has over 1024 columns", true},
        {"16384 headers and one cell in the last row",
         [](const auto &file) {
             // Headers in all 16384 columns, A to XFD, and one cell in the format's last row.
             writeWorkbook(file, {repeated(kSheetHead + "<row r=\"1\">",
                                           [](std::uint64_t c) {
                                               return "<c r=\"" + columnName(c) + "1\"><v>" + std::to_string(c) + "</v></c>";
                                           },
                                           16384, "</row><row r=\"1048576\"><c r=\"A1048576\"><v>1</v></c></row>" + kSheetTail)});
         },
         "the sheet has over 1024 columns", true},
        {"relations of 8 MiB",
         [](const auto &file) {
             Workbook book{smallSheet()};
             // The head is the opening element (the 16-character closing tag cut off) plus the
             // real officeDocument relation, so the package still names the workbook. Then 8 MiB /
             // 100 = 83886 extra relations of over 100 bytes each pass 8 MiB, against the
             // 4194304-byte relations limit.
             book.packageRelations = repeated(
                 relationships("").substr(0, relationships("").size() - 16) +
                     relationship("rId1", "officeDocument", "xl/workbook.xml"),
                 [](std::uint64_t i) { return relationship("rIdX" + std::to_string(i), "custom", "x.xml"); },
                 8 * kMiB / 100, "</Relationships>");
             writeWorkbook(file, book);
         },
         "the workbook's relations inflate to over 4194304 bytes", true},
        {"shared strings inflating to 64 MiB against a limit of 16 MiB",
         [](const auto &file) {
             // Each string is at least 24 bytes (its two characters take 6 bytes in UTF-8), so 64
             // MiB / 24 = 2796202 strings make at least 64 MiB. That is four times small's part
             // limit, and peak growth may reach 32 MiB here.
             writeWorkbook(file, {smallSheet(), repeated(kSstHead,
                                                         [](std::uint64_t i) {
                                                             return "<si><t>会员" + std::to_string(i) + "</t></si>";
                                                         },
                                                         64 * kMiB / 24, "</sst>")});
         },
         "workbook part xl/sharedStrings.xml inflates to over 16777216 bytes", true, small, kMaxReadXlsReplyBytes, 32},
        {"two parts of 12 MiB against 16 MiB in all",
         [](const auto &file) {
             // Each data row is about 45 bytes or more and each shared string exactly 17, so both
             // parts come to about 12 MiB. Each is under smallTotal's 16 MiB per part; only their
             // total of about 24 MiB passes the inflated limit.
             auto rows = repeated(
                 kSheetHead + "<row r=\"1\">" + inlineCell("A1", "h") + "</row>",
                 [](std::uint64_t r) { return "<row r=\"" + std::to_string(r + 2) + "\"><c r=\"A" + std::to_string(r + 2) + "\"><v>1</v></c></row>"; },
                 12 * kMiB / 45, kSheetTail);
             writeWorkbook(file, {rows, repeated(kSstHead, [](std::uint64_t) { return std::string("<si><t>x</t></si>"); },
                                                 12 * kMiB / 17, "</sst>")});
         },
         "the workbook inflates to over 16777216 bytes", true, smallTotal, kMaxReadXlsReplyBytes, 32},
        {"two million nested elements",
         [](const auto &file) {
             // Twenty pieces of 100000 opening tags, then twenty of closing tags, make two million
             // levels, far past the 64-deep limit in the message.
             writeWorkbook(file, {[](const Put &put) {
                 put(kSheetHead);
                 const std::string open(3 * 100000, ' '), close(4 * 100000, ' ');
                 std::string opens, closes;
                 for (int i = 0; i < 100000; ++i) {
                     opens += "<a>";
                     closes += "</a>";
                 }
                 for (int i = 0; i < 20; ++i)
                     put(opens);
                 for (int i = 0; i < 20; ++i)
                     put(closes);
                 put(kSheetTail);
             }});
         },
         "a workbook part nests XML elements over 64 deep", true},
        {"a text of 8 MiB",
         [](const auto &file) {
             // 8 × 1024 pieces of 1024 bytes make one text of 8 MiB, a single token eight times
             // the 1048576-byte limit.
             writeWorkbook(file, {repeated(kSheetHead + "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>",
                                           [](std::uint64_t) { return std::string(1024, 'x'); }, 8 * 1024,
                                           "</t></is></c></row>" + kSheetTail)});
         },
         "workbook part xl/worksheets/sheet1.xml has an XML token over 1048576 bytes", true},
        {"a comment of 8 MiB with markup inside",
         [](const auto &file) {
             // The comment is one token of about 8 MiB. The row markup inside it is comment text,
             // and the refusal comes from the token's size.
             writeWorkbook(file, {repeated(kSheetHead + "<!--", [](std::uint64_t) { return std::string("<row><c/>"); },
                                           8 * kMiB / 9, "-->" + kSheetTail)});
         },
         "workbook part xl/worksheets/sheet1.xml has an XML token over 1048576 bytes", true},
        {"one value of 2000 CDATA sections",
         [](const auto &file) {
             // Each CDATA section holds only 1024 characters, under the token limit, but the value
             // joins 2000 of them into 2048000 characters, which the text limit catches.
             writeWorkbook(file, {repeated(kSheetHead + "<row r=\"1\"><c r=\"A1\" t=\"str\"><v>",
                                           [](std::uint64_t) { return "<![CDATA[" + std::string(1024, 'x') + "]]>"; },
                                           2000, "</v></c></row>" + kSheetTail)});
         },
         "a workbook text is over 1048576 characters", true},
        {"70000 cell formats",
         [](const auto &file) {
             Workbook book{smallSheet()};
             // 70000 entries in cellXfs, over the 65536 in the message; the sheet itself stays
             // small.
             book.styles = repeated(std::string("<styleSheet xmlns=\"") + kMain + "\"><cellXfs>",
                                    [](std::uint64_t) { return std::string("<xf numFmtId=\"0\"/>"); }, 70000,
                                    "</cellXfs></styleSheet>");
             writeWorkbook(file, book);
         },
         "the workbook has over 65536 cell formats", true},
        {"2000 shared strings against 1000 cells",
         [](const auto &file) {
             // The shared-string count is held to the cells limit: 2000 strings against fewCells'
             // 1000.
             writeWorkbook(file, {smallSheet(), repeated(kSstHead,
                                                         [](std::uint64_t i) { return "<si><t>" + std::to_string(i) + "</t></si>"; },
                                                         2000, "</sst>")});
         },
         "the workbook has over 1000 shared strings", true, fewCells},
        {"2 MiB of shared strings against 1 MiB of texts",
         [](const auto &file) {
             // Each string is its number plus 1000 x, so 2000 of them hold over 2 MB of text
             // against fewTexts' 1 MiB.
             writeWorkbook(file, {smallSheet(), repeated(kSstHead,
                                                         [](std::uint64_t i) { return "<si><t>" + std::to_string(i) + std::string(1000, 'x') + "</t></si>"; },
                                                         2000, "</sst>")});
         },
         "the workbook's texts are over 1048576 bytes", true, fewTexts},
        {"150 rows against 100",
         [](const auto &file) {
             // Rows carry no r attribute; the cell references number them 1 to 150, over fewRows'
             // 100.
             writeWorkbook(file, {repeated(kSheetHead,
                                           [](std::uint64_t r) {
                                               return "<row>" + inlineCell("A" + std::to_string(r + 1), "v") + "</row>";
                                           },
                                           150, kSheetTail)});
         },
         "the sheet has over 100 rows", true, fewRows},
        {"100 rows of 20 columns against 1000 cells",
         [](const auto &file) {
             // 100 rows of 20 cells with no references at all, 2000 cells against fewCells' 1000.
             writeWorkbook(file, {repeated(kSheetHead,
                                           [](std::uint64_t r) {
                                               std::string row = "<row>";
                                               for (int c = 0; c < 20; ++c)
                                                   row += "<c><v>" + std::to_string(r * 20 + c) + "</v></c>";
                                               return row + "</row>";
                                           },
                                           100, kSheetTail)});
         },
         "the sheet's used range is over 1000 cells", true, fewCells},
        {"headers of 1000 characters repeated in a reply over 1 MiB",
         [&](const auto &file) {
             // Twenty headers of 1001 or 1002 characters, and a cell in row 100 so the range
             // reaches it. Up to 99 data rows, each repeating all 20 headers as keys, come to
             // about 2 MB, against the 1 MiB reply limit this case sets.
             std::string sheet = kSheetHead + "<row r=\"1\">";
             for (int c = 0; c < 20; ++c)
                 sheet += inlineCell(columnName(c) + "1", std::to_string(c) + thousandChars);
             sheet += "</row><row r=\"100\">" + inlineCell("A100", "v") + "</row>" + kSheetTail;
             writeWorkbook(file, {text(sheet)});
         },
         "the reply to the page is over 1048576 bytes", true, {}, kMiB},
        {"10001 zip entries",
         [](const auto &file) {
             Workbook book{smallSheet()};
             // 10001 extra entries alone pass the 10000-entry limit.
             book.emptyEntries = entryNames(10001, 4);
             writeWorkbook(file, book);
         },
         "the workbook's zip has over 10000 entries", true},
        {"a zip directory of 1.5 MB",
         [](const auto &file) {
             Workbook book{smallSheet()};
             // 5000 names of 250 characters. Each central-directory entry holds its name after a
             // 46-byte fixed part, so the directory is at least 5000 × 296 = 1480000 bytes.
             book.emptyEntries = entryNames(5000, 250);
             writeWorkbook(file, book);
         },
         "the workbook's zip directory is over 1048576 bytes", true},
        {"a zip directory of 30000 entries its end record calls 10 entries of 1000 bytes",
         [](const auto &file) {
             Workbook book{smallSheet()};
             // 30000 entries make a directory of at least 30000 × 54 = 1620000 bytes. The patched
             // end record then claims 10 entries in 1000 bytes, yet the expected refusal is still
             // the directory-size one.
             book.emptyEntries = entryNames(30000, 8);
             writeWorkbook(file, book);
             understateDirectory(file, 10, 1000);
         },
         "the workbook's zip directory is over 1048576 bytes", true},
        {"a file of over 1024 bytes",
         [](const auto &file) { writeWorkbook(file, {smallSheet()}); }, "book.xlsx is over 1024 bytes", true, tinyFile},
        // Not over a limit, but no workbook either: the error form, no log.
        {"a document type declaration",
         [](const auto &file) {
             // The declaration defines an entity that the cell uses. The message names the
             // declaration, and overLimit is false, so the refusal count stays the same.
             writeWorkbook(file, {text("<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY a \"aaaaaaaaaa\">]>" +
                                       kSheetHead.substr(kSheetHead.find("<worksheet")) + "<row><c t=\"str\"><v>&a;</v></c></row>" +
                                       kSheetTail)});
         },
         "damaged workbook part xl/worksheets/sheet1.xml: document type declarations are not allowed", false},
    };

    // The episode is shared by all commands. Counting from its value before the loop leaves out
    // refusals made by earlier tests.
    const std::uint64_t refusalsBefore = TXlsCommands::importLimitEpisode().refusals();
    std::uint64_t overLimitCases = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case rewrites the same book.xlsx, which is also the name in the tiny-file message
        // and in the log line.
        const auto file = dir / "book.xlsx";
        c.make(file);
        ImportWindow window;
        window.chosenFile = file.string();
        // A fresh command per case, with the case's limits and reply limit. Only the import is
        // inside the measurement.
        const double grewMiB = peakGrowthMiB([&] { TXlsCommands(window, c.limits, c.replyBytes).readXLS(R"({"key":"k"})"); });
        ASSERT_EQ(window.names, std::vector<std::string>{"onReadXLSResult"});
        EXPECT_EQ(Json::parse(window.lastPayload), (Json{{"key", "k"}, {"err", "1"}, {"msg", c.message}}));
        EXPECT_LT(grewMiB, c.ceilingMiB) << "peak memory grew by " << grewMiB << " MiB";
        // Only over-limit cases add a refusal; the damaged-file case leaves the count unchanged.
        overLimitCases += c.overLimit;
        EXPECT_EQ(TXlsCommands::importLimitEpisode().refusals() - refusalsBefore, overLimitCases);
    }

    // One daily-log line for the whole episode, naming the first refusal.
    stopDailyLog();
    // The log is stopped before its files are read, and every file in the directory is joined.
    std::string log;
    for (const auto &entry : std::filesystem::directory_iterator(logDir.path()))
        log += fromAnsi(readFile(entry.path()));
    // Nineteen refusals in the loop, yet a single line: the episode is logged once, naming its
    // first refusal, the column limit with book.xlsx.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("输入超出限制: workbook opened by the page (readXLS) beyond the import limits (the sheet has over "
                       "1024 columns, book.xlsx)"),
              std::string::npos)
        << log;
    // A static directory outlives the test, so the log restarted for later tests keeps a place to
    // write.
    static TempDir laterLogs;
    startDailyLog(laterLogs.path());
}

// A cell reference or row number that is not a cell of the format (beyond
// XFD1048576, or not a reference at all) is a damaged workbook, not a cell
// left out.
TEST(XlsImportLimitsTest, ReferencesOutsideTheFormatAreErrors)
{
    TempDir dir;
    struct Case {
        std::string row;  // the data row's element
        std::string says; // the message after the part's name
    };
    // Bad data rows: one row or one column past the end, too many letters, row zero, digits first,
    // letters after the digits, an empty reference, and a row number that is not ASCII digits.
    const std::vector<Case> cases{
        {"<row r=\"2\"><c r=\"A1048577\"><v>1</v></c></row>", "cell reference \"A1048577\" is not within A1:XFD1048576"},
        {"<row r=\"2\"><c r=\"XFE2\"><v>1</v></c></row>", "cell reference \"XFE2\" is not within A1:XFD1048576"},
        {"<row r=\"2\"><c r=\"AAAAA2\"><v>1</v></c></row>", "cell reference \"AAAAA2\" is not within A1:XFD1048576"},
        {"<row r=\"2\"><c r=\"A0\"><v>1</v></c></row>", "cell reference \"A0\" is not within A1:XFD1048576"},
        {"<row r=\"2\"><c r=\"2A\"><v>1</v></c></row>", "cell reference \"2A\" is not within A1:XFD1048576"},
        {"<row r=\"2\"><c r=\"A2B\"><v>1</v></c></row>", "cell reference \"A2B\" is not within A1:XFD1048576"},
        {"<row r=\"2\"><c r=\"\"><v>1</v></c></row>", "cell reference \"\" is not within A1:XFD1048576"},
        {"<row r=\"1048577\"><c><v>1</v></c></row>", "row number \"1048577\" is not within 1 to 1048576"},
        {"<row r=\"0\"><c><v>1</v></c></row>", "row number \"0\" is not within 1 to 1048576"},
        {"<row r=\"二\"><c><v>1</v></c></row>", "row number \"二\" is not within 1 to 1048576"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row);
        const auto file = dir / "refs.xlsx";
        // Each case is a header row plus the case's data row, written over the same file.
        writeWorkbook(file, {text(kSheetHead + "<row r=\"1\">" + inlineCell("A1", "h") + "</row>" + c.row + kSheetTail)});
        ImportWindow window;
        window.chosenFile = file.string();
        TXlsCommands(window).readXLS(R"({"key":"r"})");
        // The message names the part before the reason, and the request's key comes back.
        EXPECT_EQ(Json::parse(window.lastPayload),
                  (Json{{"key", "r"}, {"err", "1"}, {"msg", "damaged workbook part xl/worksheets/sheet1.xml: " + c.says}}));
    }

    // The last cell the format has is still a cell.
    const auto file = dir / "last.xlsx";
    // Only the two corner cells XFD1 and XFD1048576.
    writeWorkbook(file, {text(kSheetHead + "<row r=\"1\">" + inlineCell("XFD1", "h") + "</row><row r=\"1048576\">" +
                              inlineCell("XFD1048576", "v") + "</row>" + kSheetTail)});
    // The limits are raised to the whole format, so only the reference check is in play. Cells are
    // multiplied in 64 bits, since 1048576 × 16384 = 17179869184 is past 32 bits.
    WorkbookLimits wholeFormat;
    wholeFormat.rows = kSheetFormatRows;
    wholeFormat.columns = kSheetFormatColumns;
    wholeFormat.cells = std::uint64_t(kSheetFormatRows) * kSheetFormatColumns;
    const auto sheet = readFirstSheet(file, wholeFormat);
    ASSERT_TRUE(sheet) << sheet.error().message;
    // Rows and columns are 0-based here: row 1048576 is 1048575 and XFD is 16383.
    EXPECT_EQ(sheet->lastRow(), 1048575);
    EXPECT_EQ(sheet->lastCol(), 16383);
    EXPECT_EQ(sheet->text(1048575, 16383), "v");
    // Only the cells written are counted, not the range between them.
    EXPECT_EQ(sheet->cellCount(), 2u);
}

// With the whole format allowed, a sheet as wide and as long as it can be
// costs what its cells cost: one cell per row at XFD in 3000 rows, and 16384
// headers above one cell in the last row, are a few thousand cells each.
TEST(XlsImportLimitsTest, SheetsAreKeptSparsely)
{
    TempDir dir;
    WorkbookLimits wholeFormat;
    wholeFormat.rows = kSheetFormatRows;
    wholeFormat.columns = kSheetFormatColumns;
    wholeFormat.cells = std::uint64_t(kSheetFormatRows) * kSheetFormatColumns;

    const auto far = dir / "far.xlsx";
    writeWorkbook(far, {repeated(kSheetHead,
                                 [](std::uint64_t r) {
                                     const std::string row = std::to_string(r + 1);
                                     return "<row r=\"" + row + "\">" + inlineCell("XFD" + row, "x" + row) + "</row>";
                                 },
                                 3000, kSheetTail)});
    const auto wide = dir / "wide.xlsx";
    writeWorkbook(wide, {repeated(kSheetHead + "<row r=\"1\">",
                                  [](std::uint64_t c) {
                                      return "<c r=\"" + columnName(c) + "1\"><v>" + std::to_string(c) + "</v></c>";
                                  },
                                  16384, "</row><row r=\"1048576\"><c r=\"A1048576\"><v>7</v></c></row>" + kSheetTail)});

    // `expected` has to hold a value before the lambda assigns the read, so it starts as an error.
    tl::expected<SheetGrid, WorkbookError> sheet = tl::unexpected(WorkbookError{});
    double grewMiB = peakGrowthMiB([&] { sheet = readFirstSheet(far, wholeFormat); });
    ASSERT_TRUE(sheet) << sheet.error().message;
    EXPECT_EQ(sheet->cellCount(), 3000u);
    EXPECT_EQ(sheet->lastRow(), 2999);
    EXPECT_EQ(sheet->lastCol(), 16383);
    // The stored cell at XFD1500 reads back, while the position beside it reads as empty text.
    EXPECT_EQ(sheet->text(1499, 16383), "x1500");
    EXPECT_EQ(sheet->text(1499, 16382), "");
    // A dense grid of 3000 × 16384 would be 49152000 cells; the peak must stay under 16 MiB.
    EXPECT_LT(grewMiB, 16) << "3000 cells, not 3000 x 16384";

    grewMiB = peakGrowthMiB([&] { sheet = readFirstSheet(wide, wholeFormat); });
    ASSERT_TRUE(sheet) << sheet.error().message;
    // 16384 headers plus the cell in the last row.
    EXPECT_EQ(sheet->cellCount(), 16385u);
    EXPECT_EQ(sheet->lastRow(), 1048575);
    EXPECT_EQ(sheet->text(0, 16383), "16383");
    EXPECT_EQ(sheet->text(1048575, 0), "7");
    EXPECT_LT(grewMiB, 16) << "16385 cells, not 1048576 x 16384";
}

// libfreexl keeps a cell for every position of every sheet of an .xls (as
// declared, or as far as the cells reach), from the moment it opens the
// file: a workbook beyond the limits is refused before it does.
TEST(XlsImportLimitsTest, OldWorkbooksDeclaringTooManyCellsAreRefusedBeforeTheyAreRead)
{
    TempDir dir;
    // A header in A1 and one cell far out: in IV65536 (the whole range
    // BIFF8 has, 16.7 million cells), and in CW1000 (101000 cells).
    auto csv = [](int lastRow, int lastCol) {
        std::string text = "h\n";
        for (int r = 1; r < lastRow; ++r)
            text += '\n';
        return text + std::string(lastCol, ',') + "x\n";
    };
    writeFile(dir / "far.csv", csv(65535, 255));
    writeFile(dir / "mid.csv", csv(999, 100));
    ASSERT_TRUE(ssconvert(dir / "far.csv", dir / "far.xls", dir.path()));
    ASSERT_TRUE(ssconvert(dir / "mid.csv", dir / "mid.xls", dir.path()));
    // Without its DIMENSIONS record, libfreexl sizes the sheet by its
    // cells: the record's type is made one nobody knows.
    std::string far = readFile(dir / "far.xls");
    // The first match is taken as the record, and its two type bytes are overwritten.
    const std::size_t dimensions = far.find(std::string("\x00\x02\x0e\x00", 4));
    ASSERT_NE(dimensions, std::string::npos);
    far[dimensions] = '\xff';
    far[dimensions + 1] = '\x0f';
    writeFile(dir / "far-undeclared.xls", far);

    // Just under mid's 101000 cells.
    WorkbookLimits fewCells;
    fewCells.cells = 100000;
    struct Case {
        const char *file;
        WorkbookLimits limits;
        std::string refusal; // empty: it reads
    };
    // far declares 65536 × 256 = 16777216 cells, over the default 4000000. With its record renamed
    // it is still refused for the cells it reaches. mid's 101000 cells pass the default but not
    // fewCells.
    const std::vector<Case> cases{
        {"far.xls", {}, "the workbook's sheets declare over 4000000 cells"},
        {"far-undeclared.xls", {}, "the workbook's sheets declare over 4000000 cells"},
        {"mid.xls", fewCells, "the workbook's sheets declare over 100000 cells"},
        {"mid.xls", {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.refusal);
        // Counted per case, since a case that reads adds no refusal.
        const std::uint64_t refusalsBefore = TXlsCommands::importLimitEpisode().refusals();
        ImportWindow window;
        window.chosenFile = (dir / c.file).string();
        const double grewMiB = peakGrowthMiB([&] { TXlsCommands(window, c.limits).readXLS(R"({"key":"x"})"); });
        const Json reply = Json::parse(window.lastPayload);
        if (c.refusal.empty()) {
            ASSERT_EQ(reply.value("err", ""), "0") << window.lastPayload.substr(0, 200);
            ASSERT_EQ(reply["data"].size(), 999u);
            // The 100 columns without a header share the name "", which
            // takes the last one's value.
            EXPECT_EQ(reply["data"][998], (Json{{"ID", "999"}, {"h", ""}, {"", "x"}}));
        } else {
            EXPECT_EQ(reply, (Json{{"key", "x"}, {"err", "1"}, {"msg", c.refusal}}));
            EXPECT_EQ(TXlsCommands::importLimitEpisode().refusals() - refusalsBefore, 1u);
            EXPECT_LT(grewMiB, 16) << "libfreexl would have kept 16 bytes a cell";
        }
    }
}

// A compound file's directory entry says how many bytes of its 64-byte name
// field hold the name. libfreexl converts as many bytes as the entry says
// from its own copy of the field, so a longer claim has it read past its
// buffer: such a file is damaged, refused before libfreexl opens it.
TEST(XlsImportLimitsTest, OldWorkbooksWhoseEntriesClaimLongerNamesAreRefusedBeforeTheyAreRead)
{
    TempDir dir;
    writeFile(dir / "small.csv", "名称,数量\n啤酒,12\n");
    ASSERT_TRUE(ssconvert(dir / "small.csv", dir / "small.xls", dir.path()));
    const std::string original = readFile(dir / "small.xls");
    // The root entry comes first in the directory; its name is UTF-16.
    const std::string rootName("R\0o\0o\0t\0 \0E\0n\0t\0r\0y\0", 20);
    const std::size_t root = original.find(rootName);
    ASSERT_NE(root, std::string::npos);
    ASSERT_EQ(original.substr(root + 0x40, 2), std::string("\x16\x00", 2)) << "10 characters and the NUL";

    struct Case {
        std::uint16_t nameBytes;
        bool reads;
    };
    const std::vector<Case> cases{
        {22, true},     // as written
        {66, false},    // one character past the field
        {7446, false},  // far past it
        {65535, false},
    };
    // Each case writes its length into the root entry's 16-bit field at 0x40 past the name, low
    // byte first. 22 is the length as written, and 66 is one UTF-16 unit past the 64-byte field.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nameBytes);
        std::string bytes = original;
        bytes[root + 0x40] = static_cast<char>(c.nameBytes & 0xFF);
        bytes[root + 0x41] = static_cast<char>(c.nameBytes >> 8);
        writeFile(dir / "patched.xls", bytes);
        // Default limits; only the claimed name length changes between cases.
        const auto sheet = readFirstSheet(dir / "patched.xls");
        if (c.reads) {
            ASSERT_TRUE(sheet) << sheet.error().message;
            EXPECT_EQ(sheet->text(1, 0), "啤酒");
            EXPECT_EQ(sheet->text(1, 1), "12");
        } else {
            ASSERT_FALSE(sheet);
            EXPECT_EQ(sheet.error().message, "damaged workbook: directory entry name longer than its field");
            // The refusal is for damage, not a limit, so overLimit is false.
            EXPECT_FALSE(sheet.error().overLimit);
        }
    }
}

// The window's events run during every pass of a long import that is within
// the limits: each workbook here makes one pass the long one (inflating and
// parsing the shared strings, parsing the sheet, building the reply), and a
// zero-interval timer counts how often the event loop ran meanwhile. Without
// serving in that pass, the other passes are far too short to run it this
// often at one run per screen frame.
TEST(XlsImportLimitsTest, TheWindowsEventsRunDuringEveryPass)
{
    TempDir dir;
    struct Case {
        const char *longPass;
        std::function<void(const std::filesystem::path &)> make;
        std::size_t rows; // in the reply
    };
    const std::vector<Case> cases{
        {"shared strings",
         [](const auto &file) {
             // Only two cells, pointing at the first and the last of 400000 shared strings.
             // Reading the shared strings is the long pass, and the reply holds one row.
             writeWorkbook(file, {text(kSheetHead + "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row><row r=\"2\"><c "
                                                    "r=\"A2\" t=\"s\"><v>399999</v></c></row>" +
                                       kSheetTail),
                                  repeated(kSstHead,
                                           [](std::uint64_t i) { return "<si><t>会员 " + std::to_string(i) + " 号</t></si>"; },
                                           400000, "</sst>")});
         },
         1},
        {"sheet",
         [](const auto &file) {
             // 150000 data rows of a number and a text under two headers make reading the sheet
             // the long pass.
             writeWorkbook(file, {repeated(kSheetHead + "<row r=\"1\">" + inlineCell("A1", "编号") + inlineCell("B1", "名称") +
                                               "</row>",
                                           [](std::uint64_t r) {
                                               const std::string row = std::to_string(r + 2);
                                               return "<row r=\"" + row + "\"><c r=\"A" + row + "\"><v>" + row +
                                                      "</v></c><c r=\"B" + row + "\" t=\"inlineStr\"><is><t>啤酒</t></is></c></row>";
                                           },
                                           150000, kSheetTail)});
         },
         150000},
        {"reply",
         [](const auto &file) {
             // 1000 headers and one cell in row 2001 give a small sheet but 2000 reply rows of
             // 1000 keys each, two million pairs, so building the reply is the long pass.
             std::string sheet = kSheetHead + "<row r=\"1\">";
             for (int c = 0; c < 1000; ++c)
                 sheet += inlineCell(columnName(c) + "1", "标题" + std::to_string(c));
             sheet += "</row><row r=\"2001\">" + inlineCell("A2001", "v") + "</row>" + kSheetTail;
             writeWorkbook(file, {text(sheet)});
         },
         2000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.longPass);
        const auto file = dir / "long.xlsx";
        c.make(file);
        ImportWindow window;
        window.chosenFile = file.string();
        int ticks = 0;
        // A zero-interval timer times out on each turn of the event loop, so `ticks` counts how
        // often the command let the loop run.
        QTimer timer;
        timer.setInterval(0);
        QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start();
        TXlsCommands(window).readXLS(R"({"key":"long"})");
        timer.stop();
        ASSERT_EQ(window.names, std::vector<std::string>{"onReadXLSResult"});
        // The reply must be the success form, checked as text because parsing it would cost more
        // than the import.
        const std::string head = R"({"key":"long","err":"0","data":[)";
        ASSERT_EQ(window.lastPayload.substr(0, head.size()), head) << window.lastPayload.substr(0, 200);
        std::size_t rows = 0;
        // Counts rows by each object's opening with its ID key, since ID is always the first key.
        for (std::size_t at = 0; (at = window.lastPayload.find(R"({"ID":")", at)) != std::string::npos; ++at)
            ++rows;
        EXPECT_EQ(rows, c.rows);
        // At least five turns of the loop during the import.
        EXPECT_GE(ticks, 5);
    }
}
