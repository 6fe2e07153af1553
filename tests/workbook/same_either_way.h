// A workbook read by one pass over its sheet and again with the sheet cut
// into pieces parsed on several threads: both reads must give the same
// answer, the same message and the same log lines.
#ifndef TESTS_WORKBOOK_SAME_EITHER_WAY_H
#define TESTS_WORKBOOK_SAME_EITHER_WAY_H

#include "workbook/workbook.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QDir>

#include <string>
#include <vector>

namespace testsupport {

// Everything a caller can ask of a loaded workbook, with the log lines its
// load wrote.
inline std::vector<std::string> workbookAnswer(const QString& path, const wbook::Limits& limits,
                                               qint64 piecewiseFrom) {
    wbook::setPiecewiseSheetBytesForTest(piecewiseFrom);
    LogCapture log;
    const wbook::Workbook wb(path, limits);
    wbook::setPiecewiseSheetBytesForTest(4ll * 1024 * 1024);
    std::vector<std::string> out = log.lines();
    for (std::string& line : out) {  // without the time it was written
        for (const char* level : {" ERR: ", " MSG: "}) {
            const size_t at = line.find(level);
            if (at != std::string::npos) line.erase(0, at);
        }
    }
    const auto range = [](const wbook::CellRange& r) {
        return QString("%1,%2:%3,%4").arg(r.firstRow).arg(r.firstColumn).arg(r.lastRow).arg(r.lastColumn);
    };
    out.push_back(QString("loaded %1 error '%2' sheet '%3' dimension %4 bounds %5 cells %6")
                      .arg(wb.isLoaded())
                      .arg(wb.errorString(), wb.sheetName(), range(wb.dimension()), range(wb.cellBounds()))
                      .arg(wb.cellCount())
                      .toStdString());
    for (int i = 0; i < wb.cellCount(); ++i) {
        const QVariant v = wb.readAt(i);
        out.push_back(QString("%1 %2 '%3' %4")
                          .arg(wb.columnAt(i))
                          .arg(QLatin1String(v.typeName() ? v.typeName() : "null"))
                          .arg(v.toString())
                          .arg(wb.isUncomputedFormulaAt(i))
                          .toStdString());
    }
    for (const int row : wb.rowsWithCells()) {
        const auto span = wb.rowSpan(row);
        out.push_back(QString("row %1: %2-%3").arg(row).arg(span.first).arg(span.last).toStdString());
        for (const int column : wb.columnsInRow(row)) {
            const auto cell = wb.cellAt(row, column);
            out.push_back(QString("%1,%2 type %3")
                              .arg(row)
                              .arg(column)
                              .arg(static_cast<int>(cell->type()))
                              .toStdString());
        }
    }
    return out;
}

// True when the second read did cut the sheet into pieces.
inline bool sameEitherWay(const QString& path, const wbook::Limits& limits = wbook::Limits()) {
    SCOPED_TRACE(path.toStdString());
    const auto serial = workbookAnswer(path, limits, -1);
    const qint64 before = wbook::piecewiseSheetReadsForTest();
    const auto pieces = workbookAnswer(path, limits, 0);
    EXPECT_EQ(serial, pieces);
    return wbook::piecewiseSheetReadsForTest() > before;
}

// sameEitherWay for every workbook in a directory; how many were read in pieces.
inline int sameEitherWayIn(const QString& dir) {
    int piecewise = 0;
    const QDir d(dir);
    for (const QString& name : d.entryList({QStringLiteral("*.xlsx")}, QDir::Files, QDir::Name))
        piecewise += sameEitherWay(d.filePath(name)) ? 1 : 0;
    return piecewise;
}

}  // namespace testsupport

#endif
