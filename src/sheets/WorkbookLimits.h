#pragma once
// The bounds a workbook from outside is read within, and the error that says
// a workbook could not be read (damaged, or beyond a bound).
//
// A workbook is a file the page has the user open; its shape is never
// trusted: a few kilobytes of zip can inflate to gigabytes, claim a cell at
// XFD1048576 or nest elements millions deep. Every figure that costs memory
// or time is bounded before it is spent. The defaults leave room many times
// over for what venues import (member and price lists of tens of thousands
// of rows and a few dozen columns).

#include <cstdint>
#include <string>

namespace ktv {

// The largest sheet the format knows (XFD1048576); a reference beyond it is
// refused, whatever the limits below say.
constexpr std::uint32_t kSheetFormatRows = 1048576;
constexpr std::uint32_t kSheetFormatColumns = 16384;

// The file itself (.xlsx or .xls).
constexpr std::uint64_t kMaxWorkbookFileBytes = 128ull << 20;
// The entries of an .xlsx's zip and the size of its central directory (a
// real workbook has a few dozen entries; the zip library reads the whole
// directory before it hands over the first entry).
constexpr std::uint64_t kMaxWorkbookZipEntries = 10000;
constexpr std::uint64_t kMaxWorkbookZipDirectoryBytes = 1ull << 20;
// Any one part of an .xlsx, inflated (a 200000-row sheet of a dozen columns
// is about 100 MB of XML).
constexpr std::uint64_t kMaxWorkbookPartBytes = 256ull << 20;
// All relations parts of an .xlsx together, inflated (they are kept whole;
// a real workbook has a few kilobytes of them).
constexpr std::uint64_t kMaxWorkbookRelationsBytes = 4ull << 20;
// Everything inflated during one import.
constexpr std::uint64_t kMaxWorkbookInflatedBytes = 512ull << 20;
// One XML token (a text, a tag, a comment): a cell holds at most 32767
// characters, a few hundred kilobytes however escaped.
constexpr std::uint64_t kMaxWorkbookXmlTokenBytes = 1ull << 20;
// How deep XML elements may nest (a sheet's cells are six deep).
constexpr int kMaxWorkbookXmlDepth = 64;
// Cell formats and number formats of a workbook (a spreadsheet program
// allows 64000 cell formats).
constexpr std::uint32_t kMaxWorkbookStyles = 65536;
// One number format code (a spreadsheet program allows 255 characters).
constexpr int kMaxNumberFormatChars = 1024;
// The used range of the sheet read: rows (the header row included), columns
// and rows x columns, which is what the page's reply is made of. Also the
// most cells and shared strings kept.
constexpr std::uint32_t kMaxSheetRows = 200000;
constexpr std::uint32_t kMaxSheetColumns = 1024;
constexpr std::uint64_t kMaxSheetCells = 4000000;
// The texts kept: shared strings and the cells' own texts together.
constexpr std::uint64_t kMaxSheetTextBytes = 128ull << 20;

struct WorkbookLimits {
    std::uint64_t fileBytes = kMaxWorkbookFileBytes;
    std::uint64_t partBytes = kMaxWorkbookPartBytes;
    std::uint64_t relationsBytes = kMaxWorkbookRelationsBytes;
    std::uint64_t inflatedBytes = kMaxWorkbookInflatedBytes;
    std::uint64_t xmlTokenBytes = kMaxWorkbookXmlTokenBytes;
    int xmlDepth = kMaxWorkbookXmlDepth;
    std::uint32_t rows = kMaxSheetRows;
    std::uint32_t columns = kMaxSheetColumns;
    std::uint64_t cells = kMaxSheetCells;
    std::uint64_t textBytes = kMaxSheetTextBytes;
};

struct WorkbookError {
    std::string message;
    // The workbook reached one of the limits (rather than being damaged or
    // not a workbook at all).
    bool overLimit = false;
};

} // namespace ktv
