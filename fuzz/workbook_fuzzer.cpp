// Whole workbook files as they lie in "../es_table/": the zip package, its
// parts, and the four table readers and the card configuration on top. A file
// that is not a workbook loads empty with one ERR line; whatever loads must
// answer every cell query inside its bounds.

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "workbook_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::quietLogging();
    static const std::string path = fuzzsupport::scratchDir() + "/input.xlsx";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) __builtin_trap();
    if (size != 0 && std::fwrite(data, 1, size, f) != size) __builtin_trap();
    std::fclose(f);
    fuzzsupport::checkWorkbook(QString::fromStdString(path));
    return 0;
}
