// The first sheet of an older .xls (BIFF in an OLE2 compound file), through
// libfreexl. libfreexl reads the whole file at open, and at open it keeps a
// cell for every position of every sheet's declared range and a slot for
// every shared string the file declares: an 80 KB file declaring three
// sheets of 65536 x 256 makes it take 770 MB. So those declarations are read
// first, from the compound file's workbook stream, and a workbook declaring
// more than the limits allow is refused before libfreexl sees it. The cells
// are then taken one by one.

#include "sheets/CellFormat.h"
#include "sheets/WorkbookReader.h"

#include <freexl.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace ktv {

namespace {

struct FreexlCloser {
    void operator()(const void *handle) const { freexl_close(handle); }
};

WorkbookError failure(const char *what, int code)
{
    return {std::string(what) + " (libfreexl error " + std::to_string(code) + ")", false};
}

tl::unexpected<WorkbookError> damaged(const std::string &what)
{
    return tl::unexpected(WorkbookError{"damaged workbook: " + what, false});
}

// A compound file (OLE2) in memory, enough of it to read one stream.
class CompoundFile {
public:
    CompoundFile(std::unique_ptr<char[]> bytes, std::uint64_t size) : m_bytes(std::move(bytes)), m_size(size) {}

    // The file offsets of the stream `names` (any of them), one per unit of
    // `unitSize` bytes, and the stream's size.
    struct Stream {
        std::vector<std::uint64_t> units;
        std::uint32_t unitSize = 0;
        std::uint64_t size = 0;
    };
    tl::expected<Stream, WorkbookError> stream(std::initializer_list<std::u16string_view> names)
    {
        if (auto read = readHeader(); !read)
            return tl::unexpected(read.error());
        const auto directory = chain(m_firstDirectory);
        if (!directory)
            return tl::unexpected(directory.error());
        std::optional<Entry> root, wanted;
        for (const std::uint64_t sector : *directory)
            for (std::uint32_t at = 0; at + 128 <= m_sectorSize; at += 128) {
                // The name field holds 64 bytes. libfreexl converts as many
                // bytes as the entry claims from its copy of the field, so a
                // longer claim makes it read past its own buffer.
                if (u16(sector + at + 0x40) > kNameFieldBytes)
                    return damaged("directory entry name longer than its field");
                const Entry entry = entryAt(sector + at);
                if (entry.type == 5 && !root)
                    root = entry;
                else if (entry.type == 2 && !wanted)
                    for (const auto name : names)
                        if (sameName(entry.name, name))
                            wanted = entry;
            }
        if (!wanted)
            return damaged("no workbook stream");
        Stream out;
        out.size = wanted->size;
        if (wanted->size >= m_miniCutoff) {
            auto sectors = chain(wanted->start);
            if (!sectors)
                return tl::unexpected(sectors.error());
            out.units = std::move(*sectors);
            out.unitSize = m_sectorSize;
        } else {
            // A small stream lives in the root's mini stream, in 64-byte
            // units chained by the mini FAT.
            if (!root)
                return damaged("no root entry");
            auto rootSectors = chain(root->start);
            auto miniFatSectors = chain(m_firstMiniFat);
            if (!rootSectors || !miniFatSectors)
                return damaged("broken mini stream");
            const std::uint32_t perSector = m_sectorSize / 64;
            std::uint32_t unit = wanted->start;
            const std::uint64_t miniFatEntries = miniFatSectors->size() * (m_sectorSize / 4);
            while (unit < miniFatEntries && out.units.size() < miniFatEntries) {
                if (unit / perSector >= rootSectors->size())
                    return damaged("broken mini stream");
                out.units.push_back((*rootSectors)[unit / perSector] + (unit % perSector) * 64);
                const std::uint64_t fatAt = (*miniFatSectors)[unit / (m_sectorSize / 4)] + (unit % (m_sectorSize / 4)) * 4;
                unit = u32(fatAt);
            }
            out.unitSize = 64;
        }
        out.size = std::min<std::uint64_t>(out.size, out.units.size() * std::uint64_t(out.unitSize));
        return out;
    }

    // `size` bytes of a stream from `offset`; false past its end.
    bool read(const Stream &stream, std::uint64_t offset, std::uint32_t size, unsigned char *into) const
    {
        if (offset + size > stream.size)
            return false;
        while (size > 0) {
            // The part of the range in one unit.
            const std::uint64_t within = offset % stream.unitSize;
            const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, stream.unitSize - within));
            const std::uint64_t at = stream.units[offset / stream.unitSize] + within;
            for (std::uint32_t i = 0; i < n; ++i)
                into[i] = byte(at + i);
            into += n;
            offset += n;
            size -= n;
        }
        return true;
    }

private:
    struct Entry {
        std::u16string name;
        int type = 0; // 2: stream, 5: root
        std::uint32_t start = 0;
        std::uint64_t size = 0;
    };

    static constexpr std::uint32_t kLastRegularSector = 0xFFFFFFFA;
    static constexpr std::uint32_t kNameFieldBytes = 64;

    unsigned char byte(std::uint64_t at) const
    {
        return at < m_size ? static_cast<unsigned char>(m_bytes[at]) : 0;
    }
    std::uint32_t u16(std::uint64_t at) const { return byte(at) | byte(at + 1) << 8; }
    std::uint32_t u32(std::uint64_t at) const { return u16(at) | u16(at + 2) << 16; }
    std::uint64_t sectorOffset(std::uint32_t sector) const { return (std::uint64_t(sector) + 1) * m_sectorSize; }

    static bool sameName(const std::u16string &a, std::u16string_view b)
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
            if (lower(a[i]) != lower(b[i]))
                return false;
        }
        return true;
    }

    Entry entryAt(std::uint64_t at) const
    {
        Entry entry;
        const std::uint32_t nameBytes = std::min<std::uint32_t>(u16(at + 0x40), kNameFieldBytes);
        for (std::uint32_t i = 0; i + 2 <= nameBytes; i += 2)
            if (const char16_t c = static_cast<char16_t>(u16(at + i)); c != 0)
                entry.name += c;
        entry.type = byte(at + 0x42);
        entry.start = u32(at + 0x74);
        entry.size = u32(at + 0x78);
        if (m_majorVersion >= 4)
            entry.size |= std::uint64_t(u32(at + 0x7C)) << 32;
        return entry;
    }

    tl::expected<void, WorkbookError> readHeader()
    {
        if (m_size < 512)
            return damaged("short compound file");
        m_majorVersion = u16(0x1A);
        const std::uint32_t shift = u16(0x1E);
        if ((shift != 9 && shift != 12) || u16(0x20) != 6)
            return damaged("unknown compound file sector size");
        m_sectorSize = 1u << shift;
        m_sectorCount = (m_size + m_sectorSize - 1) / m_sectorSize - 1;
        m_firstDirectory = u32(0x30);
        m_miniCutoff = u32(0x38);
        m_firstMiniFat = u32(0x3C);
        const std::uint32_t fatSectors = u32(0x2C);
        if (fatSectors > m_sectorCount)
            return damaged("more FAT sectors than the file holds");
        // The FAT's own sectors: 109 in the header, the rest in a chain of
        // DIFAT sectors.
        std::vector<std::uint32_t> fatList;
        for (std::uint32_t i = 0; i < 109 && fatList.size() < fatSectors; ++i)
            fatList.push_back(u32(0x4C + 4 * i));
        std::uint32_t difat = u32(0x44);
        for (std::uint64_t steps = 0; fatList.size() < fatSectors && difat < m_sectorCount; ++steps) {
            if (steps > m_sectorCount)
                return damaged("DIFAT chain loops");
            const std::uint64_t at = sectorOffset(difat);
            for (std::uint32_t i = 0; i + 1 < m_sectorSize / 4 && fatList.size() < fatSectors; ++i)
                fatList.push_back(u32(at + 4 * i));
            difat = u32(at + m_sectorSize - 4);
        }
        m_fat.clear();
        m_fat.reserve(fatList.size() * (m_sectorSize / 4));
        for (const std::uint32_t sector : fatList) {
            if (sector >= m_sectorCount)
                return damaged("FAT sector outside the file");
            const std::uint64_t at = sectorOffset(sector);
            for (std::uint32_t i = 0; i < m_sectorSize / 4; ++i)
                m_fat.push_back(u32(at + 4 * i));
        }
        return {};
    }

    // The file offsets of a chain's sectors; a chain that loops or leaves
    // the FAT is damage.
    tl::expected<std::vector<std::uint64_t>, WorkbookError> chain(std::uint32_t sector) const
    {
        std::vector<std::uint64_t> offsets;
        while (sector <= kLastRegularSector) {
            if (sector >= m_fat.size() || sector >= m_sectorCount || offsets.size() >= m_sectorCount)
                return damaged("broken sector chain");
            offsets.push_back(sectorOffset(sector));
            sector = m_fat[sector];
        }
        return offsets;
    }

    std::unique_ptr<char[]> m_bytes;
    std::uint64_t m_size;
    std::uint32_t m_majorVersion = 3;
    std::uint32_t m_sectorSize = 512;
    std::uint64_t m_sectorCount = 0;
    std::uint32_t m_firstDirectory = 0;
    std::uint32_t m_miniCutoff = 4096;
    std::uint32_t m_firstMiniFat = 0;
    std::vector<std::uint32_t> m_fat;
};

// What the workbook stream declares: the positions of every sheet's range,
// counted as libfreexl counts them, and the shared strings (SST), refused
// beyond the limits.
tl::expected<void, WorkbookError> checkDeclaredSize(const std::filesystem::path &file, const WorkbookLimits &limits,
                                                    const std::function<void()> &serve)
{
    std::ifstream in(file, std::ios::binary);
    std::error_code unknown;
    const std::uintmax_t size = std::filesystem::file_size(file, unknown);
    if (!in || unknown)
        return tl::unexpected(WorkbookError{"cannot open " + file.filename().string()});
    if (size > limits.fileBytes)
        return tl::unexpected(WorkbookError{file.filename().string() + " is over " + std::to_string(limits.fileBytes) +
                                                " bytes",
                                            true});
    // Read once, in blocks between which the caller is served; the memory
    // is not touched before it is read into.
    std::unique_ptr<char[]> bytes(new char[size + 1]);
    std::uint64_t got = 0;
    while (got < size) {
        in.read(bytes.get() + got, static_cast<std::streamsize>(std::min<std::uint64_t>(size - got, 1 << 20)));
        if (in.gcount() <= 0)
            break;
        got += static_cast<std::uint64_t>(in.gcount());
        if (serve)
            serve();
    }
    CompoundFile compound(std::move(bytes), got);
    const auto stream = compound.stream({u"Workbook", u"Book"});
    if (!stream)
        return tl::unexpected(stream.error());

    // A sheet's range is what its DIMENSIONS record declares or, without
    // one, what its cells reach: libfreexl sizes a sheet by its cells then.
    // Ranges beyond BIFF8's 65536 x 256 libfreexl refuses by itself.
    constexpr std::uint64_t kBiffRows = 65536, kBiffColumns = 256;
    std::uint64_t cells = 0, strings = 0, records = 0;
    std::uint64_t sheetRows = 0, sheetColumns = 0; // of the sheet being read
    int depth = 0;                                  // of BOF ... EOF substreams
    auto sheetEnds = [&] {
        if (sheetRows <= kBiffRows && sheetColumns <= kBiffColumns)
            cells += sheetRows * sheetColumns;
        sheetRows = sheetColumns = 0;
    };
    auto overCells = [&] {
        return tl::unexpected(WorkbookError{"the workbook's sheets declare over " + std::to_string(limits.cells) + " cells",
                                            true});
    };
    unsigned char header[4], body[14];
    for (std::uint64_t at = 0; compound.read(*stream, at, 4, header); ++records) {
        const std::uint32_t type = header[0] | header[1] << 8;
        const std::uint32_t length = header[2] | header[3] << 8;
        auto u16 = [&](std::uint32_t offset) { return std::uint64_t(body[offset] | body[offset + 1] << 8); };
        switch (type) {
        case 0x0809: // BOF: a sheet (or the workbook's globals) begins;
                     // a chart inside a sheet begins and ends within it
            if (depth++ == 0)
                sheetEnds();
            break;
        case 0x000A: // EOF
            if (--depth <= 0) {
                depth = 0;
                sheetEnds();
                if (cells > limits.cells)
                    return overCells();
            }
            break;
        case 0x0200: // DIMENSIONS: the last row and column plus one
            if (length >= 10 && compound.read(*stream, at + 4, std::min<std::uint32_t>(length, 14), body)) {
                // BIFF8 counts rows in 32 bits, BIFF5 in 16.
                const std::uint64_t rows = length >= 14 ? u16(4) | u16(6) << 16 : u16(2);
                const std::uint64_t columns = length >= 14 ? u16(10) : u16(6);
                sheetRows = std::max(sheetRows, rows);
                sheetColumns = std::max(sheetColumns, columns);
            }
            break;
        case 0x0006: // FORMULA
        case 0x00D6: // RSTRING
        case 0x00FD: // LABELSST
        case 0x0201: // BLANK
        case 0x0203: // NUMBER
        case 0x0204: // LABEL
        case 0x0205: // BOOLERR
        case 0x027E: // RK: one cell, its row and column first
            if (length >= 4 && compound.read(*stream, at + 4, 4, body)) {
                sheetRows = std::max(sheetRows, u16(0) + 1);
                sheetColumns = std::max(sheetColumns, u16(2) + 1);
            }
            break;
        case 0x00BD: // MULRK
        case 0x00BE: // MULBLANK: cells of a row, the last column at the end
            if (length >= 6 && compound.read(*stream, at + 4, 2, body) &&
                compound.read(*stream, at + 4 + length - 2, 2, body + 2)) {
                sheetRows = std::max(sheetRows, u16(0) + 1);
                sheetColumns = std::max(sheetColumns, u16(2) + 1);
            }
            break;
        default:
            break;
        }
        if (type == 0x00FC && length >= 8 && compound.read(*stream, at + 4, 8, body)) {
            // SST: the count of unique strings follows the total.
            strings += body[4] | body[5] << 8 | body[6] << 16 | std::uint64_t(body[7]) << 24;
            if (strings > limits.cells)
                return tl::unexpected(WorkbookError{"the workbook has over " + std::to_string(limits.cells) +
                                                        " shared strings",
                                                    true});
        }
        at += 4 + length;
        if (serve && records % 65536 == 0)
            serve();
    }
    sheetEnds();
    if (cells > limits.cells)
        return overCells();
    return {};
}

} // namespace

tl::expected<SheetGrid, WorkbookError> readXlsFirstSheet(const std::filesystem::path &file,
                                                       const WorkbookLimits &limits,
                                                       const std::function<void()> &serve)
{
    if (auto declared = checkDeclaredSize(file, limits, serve); !declared)
        return tl::unexpected(declared.error());

    // libfreexl reads the whole file in one call: on a thread of its own,
    // while this one keeps serving (in this thread when none can be made).
    const void *raw = nullptr;
    const int opened = [&] {
        try {
            auto opening = std::async(std::launch::async, [&file, &raw] { return freexl_open(file.c_str(), &raw); });
            while (opening.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
                if (serve)
                    serve();
            return opening.get();
        } catch (const std::system_error &) {
            return freexl_open(file.c_str(), &raw);
        }
    }();
    std::unique_ptr<const void, FreexlCloser> handle(raw);
    if (opened != FREEXL_OK)
        return tl::unexpected(failure("not a readable Excel workbook", opened));
    if (const int r = freexl_select_active_worksheet(raw, 0); r != FREEXL_OK)
        return tl::unexpected(failure("the workbook has no sheet", r));
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (const int r = freexl_worksheet_dimensions(raw, &rows, &columns); r != FREEXL_OK)
        return tl::unexpected(failure("damaged workbook", r));

    SheetGrid grid(limits);
    for (unsigned int row = 0; row < rows; ++row) {
        if (serve)
            serve();
        for (unsigned short col = 0; col < columns; ++col) {
            FreeXL_CellValue cell;
            if (const int r = freexl_get_cell_value(raw, row, col, &cell); r != FREEXL_OK)
                return tl::unexpected(failure("damaged workbook", r));
            tl::expected<void, WorkbookError> kept;
            switch (cell.type) {
            case FREEXL_CELL_INT:
                kept = grid.set(row, col, std::to_string(cell.value.int_value));
                break;
            case FREEXL_CELL_DOUBLE:
                kept = grid.set(row, col, generalNumberText(cell.value.double_value));
                break;
            case FREEXL_CELL_TEXT:
            case FREEXL_CELL_SST_TEXT:
            case FREEXL_CELL_DATE:
            case FREEXL_CELL_DATETIME:
            case FREEXL_CELL_TIME:
                if (cell.value.text_value)
                    kept = grid.set(row, col, cell.value.text_value);
                break;
            default:
                break;
            }
            if (!kept)
                return tl::unexpected(kept.error());
        }
    }
    grid.finish();
    return grid;
}

} // namespace ktv
