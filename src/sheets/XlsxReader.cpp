// The first sheet of an .xlsx: the zip's parts are read with libarchive and
// streamed through QXmlStreamReader, three passes over the zip's directory:
// the relations (small, kept), then the workbook, styles and shared strings,
// then the sheet itself.
//
// Every part is bounded while it inflates (its own size, the relations
// together, everything read), every XML token and the nesting depth while
// it parses, and every cell as it is kept (SheetGrid); the caller's `serve`
// runs for every block inflated and every row.

#include "sheets/CellFormat.h"
#include "sheets/WorkbookReader.h"

#include <archive.h>
#include <archive_entry.h>

#include <QCoreApplication>
#include <QDir>
#include <QIODevice>
#include <QXmlStreamReader>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace ktv {

namespace {

using Failure = tl::unexpected<WorkbookError>;

Failure damaged(std::string message)
{
    return Failure(WorkbookError{std::move(message), false});
}

// Watches the inflated bytes of one XML part for a token longer than the
// limit (a text, a tag, a comment, a CDATA section, a processing
// instruction or a document type declaration), before QXmlStreamReader
// gathers it whole: a few bytes of zip could otherwise become one text of
// hundreds of megabytes, held twice over as UTF-16.
class XmlTokenGuard {
public:
    explicit XmlTokenGuard(std::uint64_t limit) : m_limit(limit) {}

    // False once a token is over the limit.
    bool feed(const char *data, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            if (m_state == State::Text) {
                // Plain text runs to the next '<': skip it in one step.
                const void *lt = std::memchr(data + i, '<', size - i);
                const std::size_t run = lt ? static_cast<const char *>(lt) - (data + i) : size - i;
                m_run += run;
                if (m_run > m_limit)
                    return false;
                if (!lt)
                    return true;
                i += run;
                m_state = State::Open;
                m_run = 1;
                continue;
            }
            if (++m_run > m_limit)
                return false;
            const char c = data[i];
            switch (m_state) {
            case State::Text:
                break;
            case State::Open:
                if (c == '!') {
                    m_state = State::Bang;
                    m_prefix.clear();
                } else if (c == '?') {
                    m_state = State::Instruction;
                } else {
                    m_state = c == '>' ? endToken() : State::Tag;
                }
                m_last2 = 0;
                break;
            case State::Bang: {
                // "<!--" opens a comment, "<![CDATA[" a CDATA section,
                // anything else a declaration (DOCTYPE and its kin).
                static constexpr std::string_view kComment = "--";
                static constexpr std::string_view kCdata = "[CDATA[";
                m_prefix += c;
                if (m_prefix == kComment) {
                    m_state = State::Comment;
                } else if (m_prefix == kCdata) {
                    m_state = State::Cdata;
                } else if (kComment.substr(0, m_prefix.size()) != m_prefix &&
                           kCdata.substr(0, std::min(m_prefix.size(), kCdata.size())) != m_prefix) {
                    m_state = State::Declaration;
                    m_brackets = 0;
                    for (const char p : m_prefix)
                        if (m_state == State::Declaration)
                            feedDeclaration(p);
                }
                m_last2 = 0;
                break;
            }
            case State::Tag:
                if (c == '>')
                    m_state = endToken();
                break;
            case State::Comment:
                if (c == '>' && m_last2 == ('-' << 8 | '-'))
                    m_state = endToken();
                break;
            case State::Cdata:
                if (c == '>' && m_last2 == (']' << 8 | ']'))
                    m_state = endToken();
                break;
            case State::Instruction:
                if (c == '>' && (m_last2 & 0xFF) == '?')
                    m_state = endToken();
                break;
            case State::Declaration:
                feedDeclaration(c);
                break;
            }
            m_last2 = static_cast<std::uint16_t>(m_last2 << 8 | static_cast<unsigned char>(c));
        }
        return true;
    }

private:
    enum class State { Text, Open, Bang, Tag, Comment, Cdata, Instruction, Declaration };

    State endToken()
    {
        m_run = 0;
        return State::Text;
    }
    // A declaration's internal subset ("[...]") holds markup of its own;
    // the declaration ends at the '>' outside it.
    void feedDeclaration(char c)
    {
        if (c == '[')
            ++m_brackets;
        else if (c == ']')
            --m_brackets;
        else if (c == '>' && m_brackets <= 0)
            m_state = endToken();
    }

    const std::uint64_t m_limit;
    State m_state = State::Text;
    std::uint64_t m_run = 0;
    std::string m_prefix; // what followed "<!", while it may open a comment or a CDATA section
    int m_brackets = 0;
    std::uint16_t m_last2 = 0;
};

// Inflated bytes counted over one import, across its passes.
struct InflateBudget {
    std::uint64_t used = 0;
    std::uint64_t relations = 0;
};

// One zip entry's data as a sequential device, for QXmlStreamReader, bounded
// while it inflates: reading stops at the first block past a limit, so the
// rest is never inflated.
class ZipEntryDevice final : public QIODevice {
public:
    ZipEntryDevice(archive *zip, const std::string &name, bool relations, const WorkbookLimits &limits,
                   InflateBudget &budget, const std::function<void()> &serve)
        : m_zip(zip), m_name(name), m_relations(relations), m_limits(limits), m_budget(budget), m_serve(serve),
          m_guard(limits.xmlTokenBytes)
    {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    const std::optional<WorkbookError> &failure() const { return m_failure; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (m_failure)
            return -1;
        if (m_serve)
            m_serve();
        // Small blocks: the work between two calls of `serve` stays short.
        const la_ssize_t n = archive_read_data(m_zip, data, static_cast<size_t>(std::min<qint64>(maxSize, 64 * 1024)));
        if (n < 0) {
            const char *text = archive_error_string(m_zip);
            m_failure = WorkbookError{"damaged workbook part " + m_name + ": " + (text ? text : "zip data error"), false};
            return -1;
        }
        const auto got = static_cast<std::uint64_t>(n);
        m_read += got;
        m_budget.used += got;
        if (m_relations)
            m_budget.relations += got;
        if (m_read > m_limits.partBytes)
            return fail("workbook part " + m_name + " inflates to over " + std::to_string(m_limits.partBytes) + " bytes");
        if (m_relations && m_budget.relations > m_limits.relationsBytes)
            return fail("the workbook's relations inflate to over " + std::to_string(m_limits.relationsBytes) +
                        " bytes");
        if (m_budget.used > m_limits.inflatedBytes)
            return fail("the workbook inflates to over " + std::to_string(m_limits.inflatedBytes) + " bytes");
        if (!m_guard.feed(data, got))
            return fail("workbook part " + m_name + " has an XML token over " + std::to_string(m_limits.xmlTokenBytes) +
                        " bytes");
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    qint64 fail(std::string message)
    {
        m_failure = WorkbookError{std::move(message), true};
        return -1;
    }

    archive *m_zip;
    const std::string m_name;
    const bool m_relations;
    const WorkbookLimits &m_limits;
    InflateBudget &m_budget;
    const std::function<void()> &m_serve;
    XmlTokenGuard m_guard;
    std::uint64_t m_read = 0;
    std::optional<WorkbookError> m_failure;
};

// QXmlStreamReader within the nesting limit; a document type declaration
// (never in a workbook part) is refused, so no entity of the file's own is
// ever expanded. A parser that stops early (a limit, a cell refused) keeps
// its reason in failure().
class BoundedXml {
public:
    BoundedXml(QIODevice *device, const WorkbookLimits &limits) : m_xml(device), m_limits(limits) {}
    BoundedXml(const QByteArray &text, const WorkbookLimits &limits) : m_xml(text), m_limits(limits) {}

    // The next token; false at the end of the part or after an error.
    bool next()
    {
        if (m_xml.atEnd() || m_failure)
            return false;
        m_xml.readNext();
        if (m_xml.isStartElement()) {
            if (++m_depth > m_limits.xmlDepth) {
                stop(WorkbookError{"a workbook part nests XML elements over " + std::to_string(m_limits.xmlDepth) +
                                       " deep",
                                   true});
                return false;
            }
        } else if (m_xml.isEndElement()) {
            --m_depth;
        } else if (m_xml.isDTD()) {
            stop(WorkbookError{"document type declarations are not allowed", false});
            return false;
        }
        return !m_xml.hasError();
    }
    // The text of the element just started, up to its end, as
    // QXmlStreamReader::readElementText gives it (a child element is an
    // error); refused past `limit` characters, since CDATA sections or
    // entity references can make one text of many tokens.
    QString elementText(std::uint64_t limit)
    {
        QString text;
        while (next()) {
            if (m_xml.isCharacters() || m_xml.isEntityReference()) {
                text += m_xml.text();
                if (static_cast<std::uint64_t>(text.size()) > limit) {
                    stop(WorkbookError{"a workbook text is over " + std::to_string(limit) + " characters", true});
                    break;
                }
            } else if (m_xml.isEndElement()) {
                break;
            } else if (m_xml.isStartElement()) {
                m_xml.raiseError(QCoreApplication::translate("QXmlStream", "Expected character data."));
                break;
            }
        }
        return text;
    }
    void stop(WorkbookError error)
    {
        if (!m_failure)
            m_failure = std::move(error);
        m_xml.raiseError(QString::fromStdString(m_failure->message));
    }
    QXmlStreamReader &xml() { return m_xml; }
    const std::optional<WorkbookError> &failure() const { return m_failure; }

private:
    QXmlStreamReader m_xml;
    const WorkbookLimits &m_limits;
    int m_depth = 0;
    std::optional<WorkbookError> m_failure;
};

// The outcome of parsing one part: the device's limit first (the parser saw
// only its truncated data), then the parser's own stop, then the XML.
tl::expected<void, WorkbookError> partResult(const ZipEntryDevice *data, BoundedXml &xml, const std::string &name)
{
    if (data && data->failure()) {
        WorkbookError error = *data->failure();
        return Failure(std::move(error));
    }
    if (xml.failure()) {
        WorkbookError error = *xml.failure();
        if (!error.overLimit)
            error.message = "damaged workbook part " + name + ": " + error.message;
        return Failure(std::move(error));
    }
    if (xml.xml().hasError())
        return damaged("damaged workbook part " + name + ": " + xml.xml().errorString().toStdString());
    return {};
}

// What the zip's end record declares: its entries and the size of its
// central directory, refused beyond the limits before libarchive, which
// reads the whole directory into memory, one entry at a time, before it
// hands over the first entry (800000 empty entries in a 72 MB file took it
// seconds at a time, three times over). A file without an end record is
// left to libarchive to refuse.
tl::expected<void, WorkbookError> checkZipDirectory(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::error_code unknown;
    const std::uintmax_t size = std::filesystem::file_size(file, unknown);
    if (!in || unknown || size < 22)
        return {};
    // The end record (22 bytes) closes the file, after a comment of at
    // most 65535 bytes.
    const std::uint64_t tailSize = std::min<std::uint64_t>(size, 22 + 65535);
    std::string tail(tailSize, '\0');
    in.seekg(static_cast<std::streamoff>(size - tailSize));
    if (!in.read(tail.data(), static_cast<std::streamsize>(tailSize)))
        return {};
    auto u16 = [](const std::string &b, std::size_t at) {
        return std::uint64_t(static_cast<unsigned char>(b[at])) | std::uint64_t(static_cast<unsigned char>(b[at + 1])) << 8;
    };
    auto u32 = [&](const std::string &b, std::size_t at) { return u16(b, at) | u16(b, at + 2) << 16; };
    auto u64 = [&](const std::string &b, std::size_t at) { return u32(b, at) | u32(b, at + 4) << 32; };
    const std::size_t end = tail.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos || end + 22 > tail.size())
        return {};
    std::uint64_t entries = u16(tail, end + 10);
    std::uint64_t directoryBytes = u32(tail, end + 12);
    std::uint64_t directoryAt = u32(tail, end + 16);
    std::uint64_t endAt = size - tailSize + end;
    if ((entries == 0xFFFF || directoryBytes == 0xFFFFFFFF || directoryAt == 0xFFFFFFFF) && end >= 20 &&
        tail.compare(end - 20, 4, std::string("PK\x06\x07", 4)) == 0) {
        // Zip64: the real figures are in the zip64 end record.
        const std::uint64_t at = u64(tail, end - 20 + 8);
        std::string record(56, '\0');
        in.seekg(static_cast<std::streamoff>(at));
        if (at + 56 <= size && in.read(record.data(), 56) && record.compare(0, 4, std::string("PK\x06\x06", 4)) == 0) {
            entries = u64(record, 32);
            directoryBytes = u64(record, 40);
            directoryAt = u64(record, 48);
            endAt = at;
        }
    }
    // libarchive reads entries from where the directory is said to start
    // for as long as they follow one another, whatever the counts say: what
    // lies between that start and the end record is the directory.
    if (directoryAt < endAt)
        directoryBytes = std::max(directoryBytes, endAt - directoryAt);
    if (entries > kMaxWorkbookZipEntries)
        return Failure(WorkbookError{"the workbook's zip has over " + std::to_string(kMaxWorkbookZipEntries) +
                                         " entries",
                                     true});
    if (directoryBytes > kMaxWorkbookZipDirectoryBytes)
        return Failure(WorkbookError{"the workbook's zip directory is over " +
                                         std::to_string(kMaxWorkbookZipDirectoryBytes) + " bytes",
                                     true});
    return {};
}

struct ArchiveCloser {
    void operator()(archive *a) const { archive_read_free(a); }
};

using EntryUse =
    std::function<tl::expected<void, WorkbookError>(const std::string &name, ZipEntryDevice &data)>;

struct ZipPass {
    const std::filesystem::path &file;
    const WorkbookLimits &limits;
    InflateBudget &budget;
    const std::function<void()> &serve;
};

// Go through the zip's entries once; `wanted` entries are handed to `use`.
tl::expected<void, WorkbookError> forEntries(const ZipPass &pass,
                                             const std::function<bool(const std::string &)> &wanted,
                                             const std::function<bool(const std::string &)> &isRelations,
                                             const EntryUse &use)
{
    std::unique_ptr<archive, ArchiveCloser> zip(archive_read_new());
    if (!zip)
        return damaged("out of memory");
    // The central directory, not the local headers: entries written with
    // data descriptors have no sizes in their local header.
    archive_read_support_format_zip_seekable(zip.get());
    if (archive_read_open_filename(zip.get(), pass.file.c_str(), 64 * 1024) != ARCHIVE_OK) {
        const char *text = archive_error_string(zip.get());
        return damaged(std::string("not an Excel workbook (") + (text ? text : "unreadable zip") + ")");
    }
    archive_entry *entry = nullptr;
    for (;;) {
        if (pass.serve)
            pass.serve();
        const int r = archive_read_next_header(zip.get(), &entry);
        if (r == ARCHIVE_EOF)
            return {};
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            const char *text = archive_error_string(zip.get());
            return damaged(std::string("damaged workbook: ") + (text ? text : "zip error"));
        }
        const char *path = archive_entry_pathname_utf8(entry);
        if (!path)
            path = archive_entry_pathname(entry);
        const std::string name = path ? path : "";
        if (!wanted(name))
            continue;
        ZipEntryDevice data(zip.get(), name, isRelations(name), pass.limits, pass.budget, pass.serve);
        if (auto used = use(name, data); !used)
            return used;
        if (data.failure())
            return Failure(*data.failure());
    }
}

struct Relation {
    std::string target; // a path inside the zip
    std::string type;   // the relation type's last word ("worksheet", "styles" ...)
};
using Relations = std::map<std::string, Relation>; // by id

// The relations file of a part: "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels".
std::string relationsOf(const std::string &part)
{
    const std::size_t slash = part.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : part.substr(0, slash + 1);
    return folder + "_rels/" + part.substr(slash == std::string::npos ? 0 : slash + 1) + ".rels";
}

tl::expected<Relations, WorkbookError> parseRelations(const QByteArray &text, const std::string &relsName,
                                                      const WorkbookLimits &limits)
{
    // Targets are relative to the folder of the part the relations belong to.
    const std::string relsFolder = relsName.substr(0, relsName.rfind('/') + 1); // ".../_rels/"
    std::string base = relsFolder.size() >= 6 ? relsFolder.substr(0, relsFolder.size() - 6) : "";
    Relations relations;
    BoundedXml xml(text, limits);
    while (xml.next()) {
        if (!xml.xml().isStartElement() || xml.xml().name() != u"Relationship")
            continue;
        const QXmlStreamAttributes a = xml.xml().attributes();
        const QString target = a.value(QLatin1String("Target")).toString();
        if (a.value(QLatin1String("TargetMode")) == u"External")
            continue;
        const QString path = target.startsWith(u'/') ? target.mid(1)
                                                    : QDir::cleanPath(QString::fromStdString(base) + target);
        const QString type = a.value(QLatin1String("Type")).toString();
        relations[a.value(QLatin1String("Id")).toString().toStdString()] = {path.toStdString(),
                                                              type.mid(type.lastIndexOf(u'/') + 1).toStdString()};
    }
    // A damaged relations part keeps the relations read before the damage,
    // as it always did; only a limit refuses the workbook.
    if (xml.failure() && xml.failure()->overLimit)
        return Failure(*xml.failure());
    return relations;
}

bool sameName(const std::string &a, const std::string &b)
{
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

struct Styles {
    std::map<int, std::string> formats; // the workbook's own format codes by id
    std::vector<int> cellFormatIds;     // number format id by cell style index

    // The number format of a cell style. Each format code is read once,
    // however many styles use it.
    const NumberFormat &formatOf(int styleIndex) const
    {
        if (styleIndex < 0 || styleIndex >= static_cast<int>(cellFormatIds.size()))
            return general;
        if (parsed.size() != cellFormatIds.size())
            parsed.resize(cellFormatIds.size());
        std::optional<NumberFormat> &format = parsed[styleIndex];
        if (!format) {
            const int id = cellFormatIds[styleIndex];
            auto known = parsedById.find(id);
            if (known == parsedById.end()) {
                const auto own = formats.find(id);
                known = parsedById.emplace(id, NumberFormat(own != formats.end() ? own->second : builtinNumberFormat(id)))
                            .first;
            }
            format.emplace(known->second);
        }
        return *format;
    }

private:
    NumberFormat general;
    mutable std::map<int, NumberFormat> parsedById;
    mutable std::vector<std::optional<NumberFormat>> parsed; // by style index
};

void parseStyles(BoundedXml &xml, Styles &styles)
{
    bool inCellXfs = false;
    while (xml.next()) {
        QXmlStreamReader &x = xml.xml();
        if (x.isStartElement()) {
            if (x.name() == u"numFmt") {
                const QXmlStreamAttributes a = x.attributes();
                const QStringView code = a.value(QLatin1String("formatCode"));
                // Formatting a cell costs as much as its format is long.
                if (code.size() > kMaxNumberFormatChars) {
                    xml.stop({"a number format of the workbook is over " + std::to_string(kMaxNumberFormatChars) +
                                  " characters",
                              true});
                    return;
                }
                styles.formats[a.value(QLatin1String("numFmtId")).toInt()] = code.toString().toStdString();
            } else if (x.name() == u"cellXfs") {
                inCellXfs = true;
            } else if (inCellXfs && x.name() == u"xf") {
                styles.cellFormatIds.push_back(x.attributes().value(QLatin1String("numFmtId")).toInt());
            }
            if (styles.formats.size() > kMaxWorkbookStyles || styles.cellFormatIds.size() > kMaxWorkbookStyles)
                xml.stop({"the workbook has over " + std::to_string(kMaxWorkbookStyles) + " cell formats", true});
        } else if (x.isEndElement() && x.name() == u"cellXfs") {
            inCellXfs = false;
        }
    }
}

// The text of a string item (<si> or <is>) up to its end element: plain and
// rich runs, without the phonetic guide runs.
std::string readStringItem(BoundedXml &xml, std::uint64_t limit)
{
    QXmlStreamReader &x = xml.xml();
    const QString end = x.name().toString();
    QString text;
    int phonetic = 0;
    while (xml.next()) {
        if (x.isStartElement()) {
            if (x.name() == u"rPh")
                ++phonetic;
            else if (x.name() == u"t" && phonetic == 0)
                text += xml.elementText(limit);
            // Many runs of a text each within the token limit could still
            // make one text of any size.
            if (static_cast<std::uint64_t>(text.size()) > limit) {
                xml.stop({"a workbook text is over " + std::to_string(limit) + " characters", true});
                break;
            }
        } else if (x.isEndElement()) {
            if (x.name() == u"rPh")
                --phonetic;
            else if (x.name() == end)
                break;
        }
    }
    return text.toStdString();
}

void parseSharedStrings(BoundedXml &xml, SheetGrid &grid, std::uint64_t textLimit)
{
    while (xml.next()) {
        if (xml.xml().isStartElement() && xml.xml().name() == u"si") {
            const std::string text = readStringItem(xml, textLimit);
            if (auto added = grid.addShared(text); !added) {
                xml.stop(added.error());
                return;
            }
        }
    }
}

// A cell reference "BC12": column 54 and row 11 (0-based). Letters then
// digits, within XFD1048576; nullopt otherwise.
struct Reference {
    std::uint32_t col;
    std::uint32_t row;
};
std::optional<Reference> parseReference(QStringView reference)
{
    std::uint32_t col = 0, row = 0;
    qsizetype i = 0;
    for (; i < reference.size() && i < 4; ++i) {
        const char16_t u = reference[i].unicode();
        if (u >= u'A' && u <= u'Z')
            col = col * 26 + (u - u'A' + 1);
        else if (u >= u'a' && u <= u'z')
            col = col * 26 + (u - u'a' + 1);
        else
            break;
    }
    if (i == 0 || col > kSheetFormatColumns)
        return std::nullopt;
    const qsizetype digits = i;
    for (; i < reference.size() && i - digits < 8; ++i) {
        const char16_t u = reference[i].unicode();
        if (u < u'0' || u > u'9' || (i == digits && u == u'0'))
            return std::nullopt;
        row = row * 10 + (u - u'0');
    }
    if (i == digits || i != reference.size() || row > kSheetFormatRows)
        return std::nullopt;
    return Reference{col - 1, row - 1};
}

// A row number "12": row 11 (0-based), within the format's rows.
std::optional<std::uint32_t> parseRowNumber(QStringView number)
{
    bool ok = false;
    const qlonglong given = number.toLongLong(&ok);
    if (!ok || given < 1 || given > kSheetFormatRows)
        return std::nullopt;
    return static_cast<std::uint32_t>(given - 1);
}

struct WorkbookInfo {
    bool date1904 = false;
    std::string firstSheetId;
};

void parseWorkbook(BoundedXml &xml, WorkbookInfo &info)
{
    while (xml.next()) {
        QXmlStreamReader &x = xml.xml();
        if (!x.isStartElement())
            continue;
        if (x.name() == u"workbookPr") {
            const QStringView v = x.attributes().value(QLatin1String("date1904"));
            info.date1904 = v == u"1" || v == u"true";
        } else if (x.name() == u"sheet" && info.firstSheetId.empty()) {
            // The relation id is the attribute "id" of the relationships
            // namespace (written "r:id").
            for (const QXmlStreamAttribute &a : x.attributes())
                if (a.name() == u"id")
                    info.firstSheetId = a.value().toString().toStdString();
        }
    }
}

struct SheetContext {
    const Styles &styles;
    bool date1904;
    const std::function<void()> &serve;
    std::uint64_t textLimit;
};

std::string cellText(const QString &type, const QString &value, const std::string &inlineText, int style,
                     const SheetContext &context)
{
    if (type == u"inlineStr")
        return inlineText;
    if (type == u"b")
        return value.trimmed() == u"1" || value.trimmed() == u"true" ? "TRUE" : "FALSE";
    if (type == u"str" || type == u"e" || type == u"d")
        return value.toStdString();
    if (value.isEmpty())
        return {};
    bool ok = false;
    const double number = value.trimmed().toDouble(&ok);
    if (!ok)
        return value.toStdString();
    return context.styles.formatOf(style).format(number, context.date1904);
}

void parseSheet(BoundedXml &xml, SheetGrid &grid, const SheetContext &context)
{
    // Rows and columns count from -1 so that the first one without a
    // reference is 0; a reference that is given must be a sound one.
    long long row = -1, col = -1;
    QString type, value;
    std::string inlineText;
    int style = 0;
    bool inCell = false;
    QXmlStreamReader &x = xml.xml();
    while (xml.next()) {
        if (x.isStartElement()) {
            const QStringView name = x.name();
            if (name == u"c") {
                const QXmlStreamAttributes a = x.attributes();
                if (a.hasAttribute(QLatin1String("r"))) {
                    const QStringView r = a.value(QLatin1String("r"));
                    const auto reference = parseReference(r);
                    if (!reference) {
                        xml.stop({"cell reference \"" + r.left(20).toString().toStdString() + "\" is not within A1:XFD1048576",
                                  false});
                        return;
                    }
                    col = reference->col;
                } else if (++col >= kSheetFormatColumns) {
                    xml.stop({"a row has cells beyond column XFD", false});
                    return;
                }
                type = a.value(QLatin1String("t")).toString();
                style = a.value(QLatin1String("s")).toInt();
                value.clear();
                inlineText.clear();
                inCell = true;
            } else if (name == u"row") {
                const QXmlStreamAttributes a = x.attributes();
                if (a.hasAttribute(QLatin1String("r"))) {
                    const QStringView r = a.value(QLatin1String("r"));
                    const auto number = parseRowNumber(r);
                    if (!number) {
                        xml.stop({"row number \"" + r.left(20).toString().toStdString() + "\" is not within 1 to 1048576",
                                  false});
                        return;
                    }
                    row = *number;
                } else if (++row >= kSheetFormatRows) {
                    xml.stop({"the sheet has rows beyond row 1048576", false});
                    return;
                }
                col = -1;
                if (context.serve)
                    context.serve();
            } else if (inCell && name == u"v") {
                value = xml.elementText(context.textLimit);
            } else if (inCell && name == u"is") {
                inlineText = readStringItem(xml, context.textLimit);
            }
        } else if (x.isEndElement() && x.name() == u"c") {
            inCell = false;
            if (row < 0)
                continue; // a cell outside any row, as before: not shown
            const auto r = static_cast<std::uint32_t>(row);
            const auto c = static_cast<std::uint32_t>(col);
            tl::expected<void, WorkbookError> kept;
            if (type == u"s") {
                // A shared string is kept once, however many cells show it.
                bool ok = false;
                const qlonglong index = value.toLongLong(&ok);
                if (ok && index >= 0)
                    kept = grid.setShared(r, c, static_cast<std::uint64_t>(index));
            } else {
                kept = grid.set(r, c, cellText(type, value, inlineText, style, context));
            }
            if (!kept) {
                xml.stop(kept.error());
                return;
            }
        }
    }
}

} // namespace

tl::expected<SheetGrid, WorkbookError> readXlsxFirstSheet(const std::filesystem::path &file,
                                                        const WorkbookLimits &limits,
                                                        const std::function<void()> &serve)
{
    auto endsWith = [](const std::string &s, std::string_view end) {
        return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    };
    auto isRelations = [&](const std::string &name) { return endsWith(name, ".rels"); };
    if (auto directory = checkZipDirectory(file); !directory)
        return Failure(directory.error());
    InflateBudget budget;
    const ZipPass pass{file, limits, budget, serve};

    // Pass 1: the relations, which name every other part.
    std::map<std::string, QByteArray> relationFiles;
    auto pass1 = forEntries(pass, isRelations, isRelations,
                            [&](const std::string &name, ZipEntryDevice &data) -> tl::expected<void, WorkbookError> {
                                QByteArray text = data.readAll();
                                if (data.failure())
                                    return Failure(*data.failure());
                                relationFiles[QString::fromStdString(name).toLower().toStdString()] = std::move(text);
                                return {};
                            });
    if (!pass1)
        return Failure(pass1.error());
    auto relationsIn = [&](const std::string &part) -> tl::expected<Relations, WorkbookError> {
        const auto found = relationFiles.find(QString::fromStdString(relationsOf(part)).toLower().toStdString());
        return found == relationFiles.end() ? Relations{} : parseRelations(found->second, relationsOf(part), limits);
    };
    const auto packageRelations = relationsIn("");
    if (!packageRelations)
        return Failure(packageRelations.error());
    std::string workbookPart;
    for (const auto &[id, relation] : *packageRelations)
        if (relation.type == "officeDocument")
            workbookPart = relation.target;
    if (workbookPart.empty())
        return damaged("not an Excel workbook (no workbook part)");
    const auto workbookRelations = relationsIn(workbookPart);
    if (!workbookRelations)
        return Failure(workbookRelations.error());
    std::string stylesPart, sharedStringsPart;
    for (const auto &[id, relation] : *workbookRelations) {
        if (relation.type == "styles")
            stylesPart = relation.target;
        else if (relation.type == "sharedStrings")
            sharedStringsPart = relation.target;
    }

    // Pass 2: the workbook, its number formats and its shared strings.
    WorkbookInfo info;
    Styles styles;
    SheetGrid grid(limits);
    bool haveWorkbook = false;
    auto pass2 = forEntries(
        pass,
        [&](const std::string &name) {
            return sameName(name, workbookPart) || (!stylesPart.empty() && sameName(name, stylesPart)) ||
                   (!sharedStringsPart.empty() && sameName(name, sharedStringsPart));
        },
        isRelations,
        [&](const std::string &name, ZipEntryDevice &data) {
            BoundedXml xml(&data, limits);
            if (sameName(name, workbookPart)) {
                haveWorkbook = true;
                parseWorkbook(xml, info);
            } else if (sameName(name, stylesPart)) {
                parseStyles(xml, styles);
            } else {
                parseSharedStrings(xml, grid, limits.xmlTokenBytes);
            }
            return partResult(&data, xml, name);
        });
    if (!pass2)
        return Failure(pass2.error());
    if (!haveWorkbook)
        return damaged("not an Excel workbook (no " + workbookPart + ")");
    const auto sheet = workbookRelations->find(info.firstSheetId);
    if (sheet == workbookRelations->end())
        return damaged("the workbook has no sheet");

    // Pass 3: the sheet, streamed cell by cell.
    bool haveSheet = false;
    const SheetContext context{styles, info.date1904, serve, limits.xmlTokenBytes};
    auto pass3 = forEntries(
        pass, [&](const std::string &name) { return sameName(name, sheet->second.target); }, isRelations,
        [&](const std::string &name, ZipEntryDevice &data) {
            haveSheet = true;
            BoundedXml xml(&data, limits);
            parseSheet(xml, grid, context);
            return partResult(&data, xml, name);
        });
    if (!pass3)
        return Failure(pass3.error());
    if (!haveSheet)
        return damaged("damaged workbook: no part " + sheet->second.target);
    grid.finish();
    return grid;
}

} // namespace ktv
