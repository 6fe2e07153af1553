// A host of the workbook reader alone, built without sanitizers whatever the
// build: their shadow memory reserves terabytes of address space, so no
// sanitized process can run under an address-space limit, and it counts in
// every resident figure. Tests run it to measure what a load takes.
//
//   plain_reader_host <log base> measure <pieces|onepass> <workbook>
//       loads the workbook with its sheet read in pieces or by one pass and
//       prints the address space the load added at its peak
//   plain_reader_host <log base> limit <MiB> <workbook> <next workbook>
//       limits the address space to what the process holds now and MiB more,
//       loads the workbook as the service does, then the next one
//   plain_reader_host <log base> peak - <workbook>
//       loads the workbook and prints the time it took and how far the
//       resident size grew at its peak
//
// Prints "result <key> <value>" lines; exits 0 whenever it got to its end.
#include "com/log.h"
#include "workbook/workbook.h"

#include <malloc.h>
#include <sys/resource.h>

#include <QFile>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void result(const char* key, long long value) {
    std::printf("result %s %lld\n", key, value);
    std::fflush(stdout);
}

// A field of /proc/self/status in KiB ("VmSize:", "VmPeak:", "VmHWM:").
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

// Loads one workbook and prints what a caller sees of it.
void load(const char* path, const char* prefix) {
    const wbook::Workbook wb(QFile::decodeName(path));
    result((std::string(prefix) + "loaded").c_str(), wb.isLoaded());
    result((std::string(prefix) + "cells").c_str(), wb.cellCount());
    result((std::string(prefix) + "out_of_memory").c_str(),
           wb.errorString().contains(QLatin1String("out of memory")));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <log base> measure|limit|peak <argument> <workbook> [next]\n",
                     argv[0]);
        return 2;
    }
    // One malloc arena: each thread's own would reserve 64 MiB of address
    // space, which the figures would count although the read never uses it.
    mallopt(M_ARENA_MAX, 1);
    common::Logger::Instance()->Init(argv[1], 2, 1 << 30, 2);
    const std::string mode = argv[2];
    const std::string arg = argv[3];
    const char* workbook = argv[4];

    if (mode == "measure") {
        wbook::setPiecewiseSheetBytesForTest(arg == "pieces" ? 0 : -1);
        const long long before = statusKiB("VmSize:");
        load(workbook, "");
        result("grew_kib", statusKiB("VmPeak:") - before);
        result("piecewise_reads", wbook::piecewiseSheetReadsForTest());
    } else if (mode == "limit" && argc >= 6) {
        const long long held = statusKiB("VmSize:");
        const rlim_t bytes = static_cast<rlim_t>(held * 1024 + std::atoll(arg.c_str()) * 1024 * 1024);
        const rlimit limit{bytes, bytes};
        if (held < 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
            std::perror("setrlimit");
            return 3;
        }
        load(workbook, "");
        result("piecewise_reads", wbook::piecewiseSheetReadsForTest());
        // The host goes on: the next workbook loads.
        load(argv[5], "next_");
    } else if (mode == "peak") {
        // "5" resets the resident peak to the present size.
        if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        const long long before = statusKiB("VmRSS:");
        const auto t0 = std::chrono::steady_clock::now();
        load(workbook, "");
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        result("ms", ms.count());
        result("rss_grew_kib", statusKiB("VmHWM:") - before);
    } else {
        std::fprintf(stderr, "unknown mode %s or missing arguments\n", mode.c_str());
        return 2;
    }
    common::Logger::Instance()->Flush();
    return 0;
}
