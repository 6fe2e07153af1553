// The XML inside a workbook, past the zip layer: the input is up to five parts
// separated by NUL bytes (sheet, shared strings, workbook, workbook
// relationships, package relationships), stored uncompressed in an otherwise
// valid package, so every mutation reaches the XML readers.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "support/xlsx_fixture.h"
#include "workbook_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::quietLogging();
    static const QString path = QString::fromStdString(fuzzsupport::scratchDir() + "/xml.xlsx");
    static const char* const kParts[] = {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml",
                                         "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "_rels/.rels"};

    static const QByteArray kNoStrings =
        "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"0\" "
        "uniqueCount=\"0\"/>";
    testsupport::ZipEntries entries = testsupport::minimalPackage(QByteArray(), kNoStrings);
    const QList<QByteArray> parts =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size)).split('\0');
    for (int i = 0; i < parts.size() && i < 5; ++i)
        for (auto& entry : entries)
            if (entry.first == QLatin1String(kParts[i]))
                entry.second = QByteArray(parts[i].constData(), parts[i].size());
    if (!testsupport::writeZip(path, entries, /*deflate=*/false)) __builtin_trap();
    fuzzsupport::checkWorkbook(path);
    return 0;
}
