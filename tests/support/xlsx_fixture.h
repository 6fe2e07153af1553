// Workbook fixtures for tests. They are written by libxlsxwriter (or, for
// damaged packages, straight into a zip with libzip), never by our own reader,
// so a test compares our reader with an independent writer.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

namespace testsupport {

// One cell of a fixture sheet. A default-constructed cell is not written at
// all: the position has no cell.
class XlsxCell {
public:
    enum class Kind { None, Number, Text, Boolean, NumberFormula, TextFormula, Blank, Rich };

    XlsxCell() = default;
    XlsxCell(int value) : kind(Kind::Number), number(value) {}
    XlsxCell(unsigned value) : kind(Kind::Number), number(value) {}
    XlsxCell(long long value) : kind(Kind::Number), number(static_cast<double>(value)) {}
    XlsxCell(double value) : kind(Kind::Number), number(value) {}
    XlsxCell(const char* text) : kind(Kind::Text), text(QString::fromUtf8(text)) {}
    XlsxCell(const QString& text) : kind(Kind::Text), text(text) {}

    static XlsxCell boolean(bool value);
    // A formula with its cached result, as a spreadsheet program saves it.
    static XlsxCell formula(const QString& formula, double cachedResult);
    static XlsxCell textFormula(const QString& formula, const QString& cachedResult);
    // A formatted cell without a value: the cell exists, its value is empty.
    static XlsxCell blank();
    // Rich text, one formatted run per entry.
    static XlsxCell rich(const QStringList& runs);

    Kind kind = Kind::None;
    double number = 0;
    QString text;  // text, formula, or cached text result
    QString formulaText;
    QStringList runs;
};

using XlsxRow = std::vector<XlsxCell>;
using XlsxRows = std::vector<XlsxRow>;

// Shared: texts go to the shared-string table. Inline: the writer's
// constant-memory mode, which stores texts inline in the sheet.
enum class XlsxStrings { Shared, Inline };

struct XlsxSheet {
    QString name;  // empty: the writer's default name
    XlsxRows rows;
    int firstRow = 1;  // 1-based position of rows[0][0]
    int firstColumn = 1;
};

struct XlsxOptions {
    XlsxStrings strings = XlsxStrings::Shared;
    int activeSheet = 0;  // 0-based tab that is open when the workbook loads
};

// Writes one sheet whose rows[0][0] is cell A1. False (with a test failure
// message added) when the writer fails.
bool writeXlsx(const QString& path, const XlsxRows& rows, XlsxStrings strings = XlsxStrings::Shared);
bool writeXlsx(const QString& path, const std::vector<XlsxSheet>& sheets, const XlsxOptions& options = {});

// Writes one sheet of rowCount rows from A1, each made by makeRow(index from
// 0) as it is written: for sheets too large to hold as XlsxRows.
bool writeXlsxRows(const QString& path, int rowCount, const std::function<XlsxRow(int)>& makeRow,
                   XlsxStrings strings = XlsxStrings::Shared);

// Hand-made or damaged packages: a zip holding exactly these entries, in order.
using ZipEntries = std::vector<std::pair<QString, QByteArray>>;
bool writeZip(const QString& path, const ZipEntries& entries, bool deflate = true);
// A large entry made while the zip is written, never whole in memory: head,
// then unit repeated count times, then tail. For inputs that inflate to far
// more than they take on disk.
struct RepeatedEntry {
    QString name;
    QByteArray head;
    QByteArray unit;
    qint64 count = 0;
    QByteArray tail;
};
// entries, with big in place of the entry of the same name (or added).
bool writeZip(const QString& path, const ZipEntries& entries, const RepeatedEntry& big);
// Rewrites the uncompressed size that the zip's headers (local and central)
// declare for one entry, as a zip bomb understates it.
bool declareZipEntrySize(const QString& path, const QByteArray& name, quint32 size);
// Reads one entry of a zip; empty and *ok false when it is missing.
QByteArray readZipEntry(const QString& path, const QString& name, bool* ok = nullptr);
// Replaces an entry (or adds it when missing) / removes it, in place.
bool replaceZipEntry(const QString& path, const QString& name, const QByteArray& content);
bool removeZipEntry(const QString& path, const QString& name);

// The smallest valid package around one sheet's XML, for cell kinds no writer
// library produces (error cells, missing references, odd dimensions). The
// sheet body goes inside <worksheet>; sharedStrings, if not null, is the whole
// xl/sharedStrings.xml.
ZipEntries minimalPackage(const QByteArray& sheetBody, const QByteArray& sharedStrings = QByteArray());

}  // namespace testsupport
