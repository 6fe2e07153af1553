// Load time and peak memory of the schedule and TT workbooks at 1,000, 10,000
// and 100,000 rows. The workbooks are written once per size by the fixture
// writer; each iteration reads one from scratch. peak_MiB is measured in a
// fresh process (this program run again with --peak-of): its resident peak
// after one read, less the peak of the same process that reads nothing.
//
// The peers in the same run. BM_PeerUnzipExpat: the same files unzipped
// (libzip) and every sheet and the shared strings parsed by expat, counting
// cells and their text: the floor of any reader of these files that inflates
// a part and then parses it. It does a little less than a reader must (no
// namespaces, no end handler, nothing kept). BM_PeerExpatParseOnly: the
// parse alone of parts inflated beforehand, set up as our reader sets expat
// up: the floor of a reader that inflates beside its parse, as ours does.
// "--write DIR" writes the workbooks into DIR and ends, for the openpyxl peer
// (bench/workbook/peer_openpyxl.py).
#include "com/log.h"
#include "control/WorkbookReaders.h"
#include "support/es_table.h"

#include <benchmark/benchmark.h>
#include <expat.h>
#include <zip.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

QTemporaryDir& scratch() {
    static QTemporaryDir dir;
    return dir;
}

std::uint32_t readOnce(const std::string& kind, const QString& path) {
    if (kind == "schedule") {
        StructTTESchedule s;
        workbooks::readBaseSchedule(path, s);
        return s.number;
    }
    if (kind == "tt") {
        StructTTETTData tt;
        workbooks::readTT(path, tt);
        return tt.number;
    }
    return 0;
}

// Resident peak of this process in KiB (VmHWM: the new process's own peak,
// unlike getrusage, which a spawned child inherits from its parent).
long ownPeakKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
    return -1;
}

// Resident peak in KiB of this program run as "--peak-of kind path".
long childPeakKiB(const std::string& kind, const QString& path) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = 0;
    const std::string cmd = std::string("'") + self + "' --peak-of " + kind + " '" + path.toStdString() + "'";
    FILE* child = popen(cmd.c_str(), "r");
    if (!child) return -1;
    long kib = -1;
    if (fscanf(child, "%ld", &kib) != 1) kib = -1;
    return pclose(child) == 0 ? kib : -1;
}

QString scheduleFile(int rows) {
    static std::map<int, QString> made;
    auto it = made.find(rows);
    if (it != made.end()) return it->second;
    std::vector<StructTTEScheduleElement> routes(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        StructTTEScheduleElement& r = routes[static_cast<size_t>(i)];
        r.index = static_cast<quint32>(i + 1);
        r.business_type = "telemetry";
        r.udp_port = static_cast<quint16>(5000 + i % 1000);
        r.sender_equip = QString("eq-%1").arg(i % 50);
        r.sender_ip = QString("10.0.%1.%2").arg(i % 8).arg(1 + i % 200);
        r.sender_switchboard = "sw-1";
        r.recver_equip = "eq-b";
        r.recver_ip = "192.168.1.20";
        r.recver_switchboard = "sw-2";
        r.msg_type = i % 3 ? "TT" : "RC";
        r.msg_len = 60;
        r.msg_period = static_cast<quint16>(1 + i % 100);
        r.vlid = QString("0x%1").arg(i, 5, 16, QChar('0'));
        r.sender_port_type = static_cast<quint16>(i % 6);
        r.recver_port_type = 1;
    }
    const QString path = scratch().filePath(QString("schedule-%1.xlsx").arg(rows));
    testsupport::writeXlsx(path, testsupport::scheduleSheet(routes), testsupport::XlsxStrings::Shared);
    return made[rows] = path;
}

QString ttFile(int rows) {
    static std::map<int, QString> made;
    auto it = made.find(rows);
    if (it != made.end()) return it->second;
    std::vector<StructTTETTElement> frames(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        StructTTETTElement& f = frames[static_cast<size_t>(i)];
        f.vlid = QString("0x%1").arg(i / 4, 5, 16, QChar('0'));
        f.data = QByteArray(64, static_cast<char>(i));
        f.data_index = static_cast<quint16>(i % 4);
        f.dataCardId = static_cast<quint16>(1 + i % 8);
    }
    const QString path = scratch().filePath(QString("tt-%1.xlsx").arg(rows));
    // Inline strings: the writer's constant-memory mode.
    testsupport::writeXlsx(path, testsupport::ttSheet(frames), testsupport::XlsxStrings::Inline);
    return made[rows] = path;
}

void measure(benchmark::State& state, const std::string& kind, const QString& path) {
    common::Logger::Instance()->m_iLevel = 1;  // keep the per-load success lines out of the output
    std::uint32_t rows = 0;
    for (auto _ : state) rows = readOnce(kind, path);
    state.counters["rows"] = rows;
    state.counters["peak_MiB"] =
        static_cast<double>(childPeakKiB(kind, path) - childPeakKiB("none", path)) / 1024.0;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}

void BM_ReadSchedule(benchmark::State& state) {
    measure(state, "schedule", scheduleFile(static_cast<int>(state.range(0))));
}

void BM_ReadTT(benchmark::State& state) {
    measure(state, "tt", ttFile(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_ReadSchedule)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTT)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

struct ExpatCount {
    uint64_t cells = 0;
    uint64_t textBytes = 0;
};

void XMLCALL countStart(void* data, const XML_Char* name, const XML_Char** /*attrs*/) {
    if (name[0] == 'c' && name[1] == 0) ++static_cast<ExpatCount*>(data)->cells;
}
void XMLCALL countText(void* data, const XML_Char* /*text*/, int len) {
    static_cast<ExpatCount*>(data)->textBytes += static_cast<uint64_t>(len);
}

// With namespaces resolved a name is "namespace\1local".
void XMLCALL countStartNS(void* data, const XML_Char* name, const XML_Char** /*attrs*/) {
    const char* sep = std::strrchr(name, '\1');
    const char* local = sep ? sep + 1 : name;
    if (local[0] == 'c' && local[1] == 0) ++static_cast<ExpatCount*>(data)->cells;
}
void XMLCALL countEnd(void* /*data*/, const XML_Char* /*name*/) {}

// The sheets and the shared strings of a workbook, inflated.
std::vector<std::string> inflatedParts(const QString& path) {
    std::vector<std::string> parts;
    int err = 0;
    zip_t* archive = zip_open(path.toLocal8Bit().constData(), ZIP_RDONLY, &err);
    if (archive == nullptr) return parts;
    const zip_int64_t entries = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        if (name == nullptr || (std::strncmp(name, "xl/worksheets/sheet", 19) != 0 &&
                                std::strcmp(name, "xl/sharedStrings.xml") != 0))
            continue;
        zip_stat_t st;
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
        std::string part(static_cast<size_t>(st.size), '\0');
        zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (f == nullptr) continue;
        const zip_int64_t got = zip_fread(f, part.data(), part.size());
        zip_fclose(f);
        if (got < 0) continue;
        part.resize(static_cast<size_t>(got));
        parts.push_back(std::move(part));
    }
    zip_close(archive);
    return parts;
}

// Unzips every sheet and the shared strings into memory and parses them.
ExpatCount unzipAndParse(const QString& path) {
    ExpatCount count;
    int err = 0;
    zip_t* archive = zip_open(path.toLocal8Bit().constData(), ZIP_RDONLY, &err);
    if (archive == nullptr) return count;
    std::vector<char> part;
    const zip_int64_t entries = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        if (name == nullptr || (std::strncmp(name, "xl/worksheets/sheet", 19) != 0 &&
                                std::strcmp(name, "xl/sharedStrings.xml") != 0))
            continue;
        zip_stat_t st;
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
        part.resize(static_cast<size_t>(st.size));
        zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (f == nullptr) continue;
        const zip_int64_t got = zip_fread(f, part.data(), part.size());
        zip_fclose(f);
        if (got < 0) continue;
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetUserData(parser, &count);
        XML_SetStartElementHandler(parser, countStart);
        XML_SetCharacterDataHandler(parser, countText);
        XML_Parse(parser, part.data(), static_cast<int>(got), 1);
        XML_ParserFree(parser);
    }
    zip_close(archive);
    return count;
}

void BM_PeerUnzipExpat(benchmark::State& state, const std::string& kind) {
    const int rows = static_cast<int>(state.range(0));
    const QString path = kind == "schedule" ? scheduleFile(rows) : ttFile(rows);
    ExpatCount count;
    for (auto _ : state) {
        count = unzipAndParse(path);
        benchmark::DoNotOptimize(count);
    }
    state.counters["rows"] = rows;
    state.counters["cells"] = static_cast<double>(count.cells);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}

// The parse alone, of parts inflated before the clock starts, with expat set
// up as our reader sets it up (namespaces resolved, start and end handlers):
// what a reader that inflates beside its parse cannot go below.
void BM_PeerExpatParseOnly(benchmark::State& state, const std::string& kind) {
    const int rows = static_cast<int>(state.range(0));
    const std::vector<std::string> parts =
        inflatedParts(kind == "schedule" ? scheduleFile(rows) : ttFile(rows));
    ExpatCount count;
    for (auto _ : state) {
        count = ExpatCount();
        for (const std::string& part : parts) {
            XML_Parser parser = XML_ParserCreateNS(nullptr, '\1');
            XML_SetUserData(parser, &count);
            XML_SetElementHandler(parser, countStartNS, countEnd);
            XML_SetCharacterDataHandler(parser, countText);
            XML_Parse(parser, part.data(), static_cast<int>(part.size()), 1);
            XML_ParserFree(parser);
        }
        benchmark::DoNotOptimize(count);
    }
    state.counters["rows"] = rows;
    state.counters["cells"] = static_cast<double>(count.cells);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}

BENCHMARK_CAPTURE(BM_PeerExpatParseOnly, Schedule, std::string("schedule"))
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeerExpatParseOnly, TT, std::string("tt"))
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_PeerUnzipExpat, Schedule, std::string("schedule"))
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeerUnzipExpat, TT, std::string("tt"))
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--peak-of") == 0) {
        common::Logger::Instance()->m_iLevel = 1;
        readOnce(argv[2], QString::fromLocal8Bit(argv[3]));
        printf("%ld\n", ownPeakKiB());
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
        const QDir out(QString::fromLocal8Bit(argv[2]));
        for (int rows : {1000, 10000, 100000}) {
            const QString schedule = scheduleFile(rows);
            const QString tt = ttFile(rows);
            QFile::remove(out.filePath(QFileInfo(schedule).fileName()));
            QFile::remove(out.filePath(QFileInfo(tt).fileName()));
            if (!QFile::copy(schedule, out.filePath(QFileInfo(schedule).fileName())) ||
                !QFile::copy(tt, out.filePath(QFileInfo(tt).fileName())))
                return 1;
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
