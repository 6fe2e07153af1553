// The checks both workbook fuzzers run on a file: our reader, then every
// table reader of the service on the same file.
#ifndef FUZZ_WORKBOOK_CHECK_H
#define FUZZ_WORKBOOK_CHECK_H

#include <QString>

#include <vector>

#include "control/WorkbookReaders.h"
#include "workbook/workbook.h"

namespace fuzzsupport {

inline void checkWorkbook(const QString& path) {
    // Small limits keep a zip bomb from costing seconds; the logic is the same.
    wbook::Limits limits;
    limits.maxPartBytes = 4 << 20;
    limits.maxCells = 1 << 16;
    limits.maxSharedStrings = 1 << 16;
    limits.maxSharedStringBytes = 4 << 20;
    wbook::Workbook book(path, limits);
    if (!book.isLoaded()) {
        if (book.cellCount() != 0 || book.dimension().isValid() || book.cellBounds().isValid())
            __builtin_trap();
    } else {
        const wbook::CellRange b = book.cellBounds();
        if (book.cellCount() != 0 && !b.isValid()) __builtin_trap();
        // Every stored cell is found where the bounds say, and nothing outside.
        int found = 0;
        for (int r = b.firstRow; b.isValid() && r <= b.lastRow && r < b.firstRow + 64; ++r)
            for (int c = b.firstColumn; c <= b.lastColumn && c < b.firstColumn + 64; ++c)
                if (book.cellAt(r, c)) ++found;
        if (found > book.cellCount()) __builtin_trap();
        if (b.isValid() &&
            (book.cellAt(b.lastRow + 1, b.firstColumn) || book.cellAt(b.firstRow, b.lastColumn + 1)))
            __builtin_trap();
        (void)book.read(0, 0);
        (void)book.read(wbook::kMaxRows + 1, wbook::kMaxColumns + 1);
    }

    // The readers load the file again with the service's own limits.
    StructTTESchedule schedule;
    QMap<QString, StructTTEExtScheduleElement> ext;
    workbooks::readSchedule(path, path, ext, schedule);
    StructTTETTData tt;
    workbooks::readTT(path, tt);
    StructTTESampleData samples;
    workbooks::readHG(path, samples);
    std::vector<StructTTECardElement> cards;
    workbooks::readCardConfig(path, cards);
}

}  // namespace fuzzsupport

#endif
