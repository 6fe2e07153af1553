// A host of the workbook reader alone, for the test of large workbooks under
// an address-space limit. It is built without sanitizers whatever the build:
// their shadow memory reserves terabytes of address space, so no sanitized
// process can run under such a limit.
//
//   workbook_address_limit_child <log base> <workbook> <small workbook> <mode> [arg]
//     measure <pieces|onepass>
//         no limit; loads <workbook> with its sheet read in pieces or by one
//         pass and prints the address space the load added at its peak
//     limit <MiB>
//         limits the address space to what the process holds now and MiB
//         more, loads <workbook> as the service does, then <small workbook>
//
// Prints "result <key> <value>" lines; exits 0 whenever it got to its end.
#include "com/log.h"
#include "workbook/workbook.h"

#include <malloc.h>
#include <sys/resource.h>

#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void result(const char* key, long long value) {
    std::printf("result %s %lld\n", key, value);
    std::fflush(stdout);
}

// A field of /proc/self/status in KiB ("VmSize:", "VmPeak:").
long long statusKiB(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long long value = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, std::strlen(field)) == 0) value = std::atoll(line + std::strlen(field));
    std::fclose(f);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s <log base> <workbook> <small workbook> measure <pieces|onepass> | "
                             "limit <MiB>\n", argv[0]);
        return 2;
    }
    // One malloc arena: each thread's own would reserve 64 MiB of address
    // space, which the figures would count although the read never uses it.
    mallopt(M_ARENA_MAX, 1);
    common::Logger::Instance()->Init(argv[1], 2, 1 << 30, 2);
    const QString workbook = QFile::decodeName(argv[2]);
    const QString small = QFile::decodeName(argv[3]);
    const std::string mode = argv[4];
    const std::string arg = argv[5];

    if (mode == "measure") {
        wbook::setPiecewiseSheetBytesForTest(arg == "pieces" ? 0 : -1);
        const long long before = statusKiB("VmSize:");
        int cells = 0;
        {
            const wbook::Workbook wb(workbook);
            cells = wb.cellCount();
            result("loaded", wb.isLoaded());
        }
        result("cells", cells);
        result("grew_kib", statusKiB("VmPeak:") - before);
        result("piecewise_reads", wbook::piecewiseSheetReadsForTest());
    } else if (mode == "limit") {
        const long long held = statusKiB("VmSize:");
        const rlim_t bytes = static_cast<rlim_t>(held * 1024 + std::atoll(arg.c_str()) * 1024 * 1024);
        const rlimit limit{bytes, bytes};
        if (held < 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
            std::perror("setrlimit");
            return 3;
        }
        {
            const wbook::Workbook wb(workbook);
            result("loaded", wb.isLoaded());
            result("cells", wb.cellCount());
            result("out_of_memory", wb.errorString().contains(QLatin1String("out of memory")));
        }
        result("piecewise_reads", wbook::piecewiseSheetReadsForTest());
        // The host goes on: the next workbook loads.
        const wbook::Workbook next(small);
        result("small_loaded", next.isLoaded());
        result("small_cells", next.cellCount());
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    common::Logger::Instance()->Flush();
    return 0;
}
