// The first sheet of an .xlsx: the zip's parts are read with libarchive and
// streamed through QXmlStreamReader, three passes over the zip's directory:
// the relations (small, kept), then the workbook, styles and shared strings,
// then the sheet itself.

#include "sheets/CellFormat.h"
#include "sheets/WorkbookReader.h"

#include <archive.h>
#include <archive_entry.h>

#include <QDir>
#include <QIODevice>
#include <QXmlStreamReader>

#include <map>
#include <memory>
#include <optional>
#include <set>

namespace ktv {

namespace {

// The largest sheet a spreadsheet program makes; cells beyond are ignored so
// that a damaged reference cannot claim unbounded memory.
constexpr long long kMaxRows = 1048576;
constexpr long long kMaxCols = 16384;

// One zip entry's data as a sequential device, for QXmlStreamReader.
class ZipEntryDevice final : public QIODevice {
public:
    explicit ZipEntryDevice(archive *zip) : m_zip(zip) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    const std::string &failure() const { return m_failure; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const la_ssize_t n = archive_read_data(m_zip, data, static_cast<size_t>(maxSize));
        if (n < 0) {
            const char *text = archive_error_string(m_zip);
            m_failure = text ? text : "zip data error";
            return -1;
        }
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    archive *m_zip;
    std::string m_failure;
};

struct ArchiveCloser {
    void operator()(archive *a) const { archive_read_free(a); }
};

using EntryUse = std::function<tl::expected<void, std::string>(const std::string &name, ZipEntryDevice &data)>;

// Go through the zip's entries once; `wanted` entries are handed to `use`.
tl::expected<void, std::string> forEntries(const std::filesystem::path &file,
                                           const std::function<bool(const std::string &)> &wanted,
                                           const EntryUse &use)
{
    std::unique_ptr<archive, ArchiveCloser> zip(archive_read_new());
    if (!zip)
        return tl::unexpected(std::string("out of memory"));
    // The central directory, not the local headers: entries written with
    // data descriptors have no sizes in their local header.
    archive_read_support_format_zip_seekable(zip.get());
    if (archive_read_open_filename(zip.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK) {
        const char *text = archive_error_string(zip.get());
        return tl::unexpected(std::string("not an Excel workbook (") + (text ? text : "unreadable zip") + ")");
    }
    archive_entry *entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(zip.get(), &entry);
        if (r == ARCHIVE_EOF)
            return {};
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            const char *text = archive_error_string(zip.get());
            return tl::unexpected(std::string("damaged workbook: ") + (text ? text : "zip error"));
        }
        const char *path = archive_entry_pathname_utf8(entry);
        if (!path)
            path = archive_entry_pathname(entry);
        const std::string name = path ? path : "";
        if (!wanted(name))
            continue;
        ZipEntryDevice data(zip.get());
        if (auto used = use(name, data); !used)
            return used;
        if (!data.failure().empty())
            return tl::unexpected("damaged workbook part " + name + ": " + data.failure());
    }
}

tl::expected<void, std::string> xmlResult(const QXmlStreamReader &xml, const std::string &name)
{
    if (xml.hasError())
        return tl::unexpected("damaged workbook part " + name + ": " + xml.errorString().toStdString());
    return {};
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

Relations parseRelations(const QByteArray &text, const std::string &relsName)
{
    // Targets are relative to the folder of the part the relations belong to.
    const std::string relsFolder = relsName.substr(0, relsName.rfind('/') + 1); // ".../_rels/"
    std::string base = relsFolder.size() >= 6 ? relsFolder.substr(0, relsFolder.size() - 6) : "";
    Relations relations;
    QXmlStreamReader xml(text);
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement() || xml.name() != u"Relationship")
            continue;
        const QXmlStreamAttributes a = xml.attributes();
        const QString target = a.value(QLatin1String("Target")).toString();
        if (a.value(QLatin1String("TargetMode")) == u"External")
            continue;
        const QString path = target.startsWith(u'/') ? target.mid(1)
                                                    : QDir::cleanPath(QString::fromStdString(base) + target);
        const QString type = a.value(QLatin1String("Type")).toString();
        relations[a.value(QLatin1String("Id")).toString().toStdString()] = {path.toStdString(),
                                                              type.mid(type.lastIndexOf(u'/') + 1).toStdString()};
    }
    return relations;
}

bool sameName(const std::string &a, const std::string &b)
{
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

struct Styles {
    std::map<int, std::string> formats; // the workbook's own format codes by id
    std::vector<int> cellFormatIds;     // number format id by cell style index

    // The number format of a cell style, read once per style.
    const NumberFormat &formatOf(int styleIndex) const
    {
        if (styleIndex < 0 || styleIndex >= static_cast<int>(cellFormatIds.size()))
            return general;
        if (parsed.size() != cellFormatIds.size())
            parsed.resize(cellFormatIds.size());
        std::optional<NumberFormat> &format = parsed[styleIndex];
        if (!format) {
            const int id = cellFormatIds[styleIndex];
            const auto own = formats.find(id);
            format.emplace(own != formats.end() ? own->second : builtinNumberFormat(id));
        }
        return *format;
    }

private:
    NumberFormat general;
    mutable std::vector<std::optional<NumberFormat>> parsed;
};

void parseStyles(QXmlStreamReader &xml, Styles &styles)
{
    bool inCellXfs = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            if (xml.name() == u"numFmt") {
                const QXmlStreamAttributes a = xml.attributes();
                styles.formats[a.value(QLatin1String("numFmtId")).toInt()] = a.value(QLatin1String("formatCode")).toString().toStdString();
            } else if (xml.name() == u"cellXfs") {
                inCellXfs = true;
            } else if (inCellXfs && xml.name() == u"xf") {
                styles.cellFormatIds.push_back(xml.attributes().value(QLatin1String("numFmtId")).toInt());
            }
        } else if (xml.isEndElement() && xml.name() == u"cellXfs") {
            inCellXfs = false;
        }
    }
}

// The text of a string item (<si> or <is>) up to its end element: plain and
// rich runs, without the phonetic guide runs.
std::string readStringItem(QXmlStreamReader &xml)
{
    const QString end = xml.name().toString();
    QString text;
    int phonetic = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            if (xml.name() == u"rPh")
                ++phonetic;
            else if (xml.name() == u"t" && phonetic == 0)
                text += xml.readElementText();
        } else if (xml.isEndElement()) {
            if (xml.name() == u"rPh")
                --phonetic;
            else if (xml.name() == end)
                break;
        }
    }
    return text.toStdString();
}

void parseSharedStrings(QXmlStreamReader &xml, std::vector<std::string> &strings)
{
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == u"si")
            strings.push_back(readStringItem(xml));
    }
}

// "BC12" -> column 54 (0-based); -1 when it holds no letters.
long long columnOf(QStringView reference)
{
    long long col = 0;
    int letters = 0;
    for (QChar c : reference) {
        const char16_t u = c.unicode();
        if (u >= u'A' && u <= u'Z')
            col = col * 26 + (u - u'A' + 1);
        else if (u >= u'a' && u <= u'z')
            col = col * 26 + (u - u'a' + 1);
        else
            break;
        if (++letters > 4)
            return kMaxCols;
    }
    return letters == 0 ? -1 : col - 1;
}

struct WorkbookInfo {
    bool date1904 = false;
    std::string firstSheetId;
};

void parseWorkbook(QXmlStreamReader &xml, WorkbookInfo &info)
{
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == u"workbookPr") {
            const QStringView v = xml.attributes().value(QLatin1String("date1904"));
            info.date1904 = v == u"1" || v == u"true";
        } else if (xml.name() == u"sheet" && info.firstSheetId.empty()) {
            // The relation id is the attribute "id" of the relationships
            // namespace (written "r:id").
            for (const QXmlStreamAttribute &a : xml.attributes())
                if (a.name() == u"id")
                    info.firstSheetId = a.value().toString().toStdString();
        }
    }
}

struct SheetContext {
    const std::vector<std::string> &sharedStrings;
    const Styles &styles;
    bool date1904;
    const std::function<void()> &onRow;
};

std::string cellText(const QString &type, const QString &value, const std::string &inlineText, int style,
                     const SheetContext &context)
{
    if (type == u"inlineStr")
        return inlineText;
    if (type == u"s") {
        bool ok = false;
        const long long index = value.toLongLong(&ok);
        return ok && index >= 0 && index < static_cast<long long>(context.sharedStrings.size())
                   ? context.sharedStrings[index]
                   : std::string();
    }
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

void parseSheet(QXmlStreamReader &xml, SheetGrid &grid, const SheetContext &context)
{
    long long row = -1, col = -1;
    QString type, value;
    std::string inlineText;
    int style = 0;
    bool inCell = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const QStringView name = xml.name();
            if (name == u"c") {
                const QXmlStreamAttributes a = xml.attributes();
                const long long given = columnOf(a.value(QLatin1String("r")));
                col = given >= 0 ? given : col + 1;
                type = a.value(QLatin1String("t")).toString();
                style = a.value(QLatin1String("s")).toInt();
                value.clear();
                inlineText.clear();
                inCell = true;
            } else if (name == u"row") {
                bool ok = false;
                const long long given = xml.attributes().value(QLatin1String("r")).toLongLong(&ok);
                row = ok && given > 0 ? given - 1 : row + 1;
                col = -1;
                if (context.onRow)
                    context.onRow();
            } else if (inCell && name == u"v") {
                value = xml.readElementText();
            } else if (inCell && name == u"is") {
                inlineText = readStringItem(xml);
            }
        } else if (xml.isEndElement() && xml.name() == u"c") {
            inCell = false;
            if (row >= 0 && row < kMaxRows && col >= 0 && col < kMaxCols)
                grid.set(static_cast<std::size_t>(row), static_cast<std::size_t>(col),
                         cellText(type, value, inlineText, style, context));
        }
    }
}

} // namespace

tl::expected<SheetGrid, std::string> readXlsxFirstSheet(const std::filesystem::path &file,
                                                      const std::function<void()> &onRow)
{
    auto endsWith = [](const std::string &s, std::string_view end) {
        return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    };

    // Pass 1: the relations, which name every other part.
    std::map<std::string, QByteArray> relationFiles;
    auto pass1 = forEntries(
        file, [&](const std::string &name) { return endsWith(name, ".rels"); },
        [&](const std::string &name, ZipEntryDevice &data) -> tl::expected<void, std::string> {
            relationFiles[QString::fromStdString(name).toLower().toStdString()] = data.readAll();
            return {};
        });
    if (!pass1)
        return tl::unexpected(pass1.error());
    auto relationsIn = [&](const std::string &part) {
        const auto found = relationFiles.find(QString::fromStdString(relationsOf(part)).toLower().toStdString());
        return found == relationFiles.end() ? Relations{} : parseRelations(found->second, relationsOf(part));
    };
    std::string workbookPart;
    for (const auto &[id, relation] : relationsIn(""))
        if (relation.type == "officeDocument")
            workbookPart = relation.target;
    if (workbookPart.empty())
        return tl::unexpected(std::string("not an Excel workbook (no workbook part)"));
    const Relations workbookRelations = relationsIn(workbookPart);
    std::string stylesPart, sharedStringsPart;
    for (const auto &[id, relation] : workbookRelations) {
        if (relation.type == "styles")
            stylesPart = relation.target;
        else if (relation.type == "sharedStrings")
            sharedStringsPart = relation.target;
    }

    // Pass 2: the workbook, its number formats and its shared strings.
    WorkbookInfo info;
    Styles styles;
    std::vector<std::string> sharedStrings;
    bool haveWorkbook = false;
    auto pass2 = forEntries(
        file,
        [&](const std::string &name) {
            return sameName(name, workbookPart) || (!stylesPart.empty() && sameName(name, stylesPart)) ||
                   (!sharedStringsPart.empty() && sameName(name, sharedStringsPart));
        },
        [&](const std::string &name, ZipEntryDevice &data) {
            QXmlStreamReader xml(&data);
            if (sameName(name, workbookPart)) {
                haveWorkbook = true;
                parseWorkbook(xml, info);
            } else if (sameName(name, stylesPart)) {
                parseStyles(xml, styles);
            } else {
                parseSharedStrings(xml, sharedStrings);
            }
            return xmlResult(xml, name);
        });
    if (!pass2)
        return tl::unexpected(pass2.error());
    if (!haveWorkbook)
        return tl::unexpected(std::string("not an Excel workbook (no ") + workbookPart + ")");
    const auto sheet = workbookRelations.find(info.firstSheetId);
    if (sheet == workbookRelations.end())
        return tl::unexpected(std::string("the workbook has no sheet"));

    // Pass 3: the sheet, streamed cell by cell.
    SheetGrid grid;
    bool haveSheet = false;
    const SheetContext context{sharedStrings, styles, info.date1904, onRow};
    auto pass3 = forEntries(
        file, [&](const std::string &name) { return sameName(name, sheet->second.target); },
        [&](const std::string &name, ZipEntryDevice &data) {
            haveSheet = true;
            QXmlStreamReader xml(&data);
            parseSheet(xml, grid, context);
            return xmlResult(xml, name);
        });
    if (!pass3)
        return tl::unexpected(pass3.error());
    if (!haveSheet)
        return tl::unexpected("damaged workbook: no part " + sheet->second.target);
    return grid;
}

} // namespace ktv
