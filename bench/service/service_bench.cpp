/*
 * Provides the runtime helpers for the service bench: clock, CPU, memory and thread probes read
 * from the kernel, a mutex-guarded result stream, a temporary work tree, workbook generation for a
 * card/VL plan, stamped payloads, a DDS order writer and a multicast record receiver.
 * writeWorkbooks embeds stampedPayload bytes in the TT and sample rows, so a payload the receiver
 * later passes to readStamp can be traced back to its card and VL. A WorkDir has to exist before
 * workbooks are written to its tableDir. OrderWriter::ready lets a caller wait for a matched
 * reader before calling order.
 */
#include "service_bench.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <QDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "protocol/TTEOrderData.h"
#include "protocol/TTEOrderDataPubSubTypes.h"
#include "support/es_table.h"
#include "support/xlsx_fixture.h"

using namespace eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

namespace svcbench {

namespace {

// Destination for result and line output; it changes only when setResultStream's fdopen succeeds,
// otherwise it stays standard output.
FILE* g_results = stdout;
// Serialises writers of g_results so lines from concurrent callers, such as a receiver callback
// and the main thread, stay whole.
std::mutex g_resultsMutex;

// Marker at payload offset 16 that readStamp checks before it trusts the fields that follow it.
constexpr char kStampMagic[4] = {'S', 'V', 'C', 'B'};

}  // namespace

// Nanoseconds from a fixed but arbitrary point, e.g. 2 s and 500 ns gives 2000000500; only
// differences are meaningful, which is why stamps and latencies use it.
uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// CPU time used by all threads of the process, in seconds; the difference between two calls gives
// the CPU spent over an interval.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads /proc/self/status token by token; on any key other than VmRSS: the rest of the line is
// skipped with getline so its value is not taken as the next key. Returns 0 when the field is
// absent or the file can't be opened.
long rssKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        std::getline(status, key);
    }
    return 0;
}

// Counts the entries of /proc/self/task, one per thread, skipping the dot entries; gives 0 when
// the directory can't be opened.
int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Wraps fd in a stdio stream; if fdopen fails the previous stream is kept. The new FILE is not
// closed here.
void setResultStream(int fd) {
    FILE* f = fdopen(fd, "w");
    if (f != nullptr) g_results = f;
}

// %.15g prints up to fifteen significant digits with no trailing zeros, e.g. 0.25 as 0.25 and
// 1234567 as 1234567; flushing each line lets a reading process see results at once.
void result(const std::string& key, double value) {
    std::lock_guard<std::mutex> lock(g_resultsMutex);
    std::fprintf(g_results, "result %s %.15g\n", key.c_str(), value);
    std::fflush(g_results);
}

void line(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_resultsMutex);
    std::fprintf(g_results, "%s\n", text.c_str());
    std::fflush(g_results);
}

// After the deadline cond is checked one last time, so a condition that became true during the
// final sleep still counts. The overshoot past timeout is about one step plus the cost of cond.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step) {
    const auto end = Clock::now() + timeout;
    while (!cond()) {
        if (Clock::now() > end) return cond();
        std::this_thread::sleep_for(step);
    }
    return true;
}

// Makes a unique directory under TMPDIR, or /tmp when it is unset or empty, then work/ and
// es_table/ inside it, and changes into work/. m_root is set as soon as mkdtemp succeeds, so the
// destructor cleans up even if a later step fails; ok() is true only if all three later steps
// succeed.
WorkDir::WorkDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kalvor-bench-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern is passed as a writable buffer and then
    // holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) return;
    m_root = pattern;
    m_ok = QDir().mkpath(QString::fromStdString(m_root + "/work")) &&
           QDir().mkpath(QString::fromStdString(tableDir())) && ::chdir((m_root + "/work").c_str()) == 0;
}

// Changes to the root first so the process is not left inside a directory it removes; if that
// chdir fails nothing is removed. When the keep variable is set, the tree is left on disk.
WorkDir::~WorkDir() {
    if (m_root.empty()) return;
    if (::chdir("/") != 0) return;
    if (std::getenv("KALVOR_BENCH_KEEP") == nullptr) QDir(QString::fromStdString(m_root)).removeRecursively();
}

// The last octet is the card index plus one, e.g. card 2 gives 3.
QString cardIp(int card) {
    return QStringLiteral("10.0.0.%1").arg(card + 1);
}

// Card+1 and vl each become two lowercase, zero-padded hex digits: card 0, vl 10 gives 0x010a.
QString vlId(int card, int vl) {
    return QStringLiteral("0x%1%2").arg(card + 1, 2, 16, QLatin1Char('0')).arg(vl, 2, 16, QLatin1Char('0'));
}

// Builds one schedule, ext, TT and sample row for each (card, VL) pair, all sharing the VL id.
// Indexes count from 1 across cards, so with 2 cards of 2 VLs, card 1 VL 0 gets index 3. Writing
// stops at the first workbook that fails, and the later ones are not written.
bool writeWorkbooks(const std::string& tableDir, const Plan& plan) {
    std::vector<StructTTEScheduleElement> routes;
    std::vector<StructTTEExtScheduleElement> ext;
    std::vector<StructTTETTElement> tt;
    std::vector<StructTTESampleElement> hg;
    uint32_t index = 0;
    for (int c = 0; c < plan.cards; ++c) {
        for (int v = 0; v < plan.vlsPerCard; ++v) {
            StructTTEScheduleElement r;
            // Pre-increment makes the first index 1; the sample row reuses the same value.
            r.index = ++index;
            r.vlid = vlId(c, v);
            r.sender_ip = cardIp(c);
            r.recver_ip = QStringLiteral("10.1.0.1");
            r.msg_type = QStringLiteral("TT");
            r.msg_len = 60;
            r.msg_period = static_cast<uint16_t>(plan.periodMs);
            r.sender_port_type = 7;  // the payload goes out unchanged
            routes.push_back(r);
            StructTTEExtScheduleElement e =
                testsupport::cardRow(static_cast<unsigned>(c), cardIp(c), static_cast<unsigned>(v), r.vlid);
            ext.push_back(e);
            StructTTETTElement f;
            f.vlid = r.vlid;
            f.dataCardId = static_cast<uint16_t>(c + 1);
            // The frame is stamped with the VL number as its sequence and time 0; the sample row
            // repeats these same bytes.
            f.data = stampedPayload(plan.payloadBytes, static_cast<uint32_t>(c), static_cast<uint32_t>(v), 0);
            tt.push_back(f);
            StructTTESampleElement s;
            s.index = index;
            s.vlid = r.vlid;
            s.CardId = static_cast<uint32_t>(c + 1);
            s.period = static_cast<uint32_t>(plan.periodMs);
            s.data = f.data;
            hg.push_back(s);
        }
    }
    const QString dir = QString::fromStdString(tableDir) + "/";
    return testsupport::writeXlsx(dir + "schedule.xlsx", testsupport::scheduleSheet(routes)) &&
           testsupport::writeXlsx(dir + "ext.xlsx", testsupport::extSheet(ext)) &&
           testsupport::writeXlsx(dir + "tt.xlsx", testsupport::ttSheet(tt)) &&
           testsupport::writeXlsx(dir + "hg.xlsx", testsupport::hgSheet(hg));
}

// Fills the buffer with a counting pattern (byte i holds i mod 256), then overwrites offsets 16 to
// 35 with the marker, card, seq and ns in host byte order. The size is at least 40, so the 36-byte
// stamp always fits: a request for 10 bytes gives 40.
QByteArray stampedPayload(int bytes, uint32_t card, uint32_t seq, uint64_t ns) {
    std::vector<char> p(static_cast<size_t>(std::max(bytes, 40)));
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i);
    std::memcpy(&p[16], kStampMagic, 4);
    std::memcpy(&p[20], &card, 4);
    std::memcpy(&p[24], &seq, 4);
    std::memcpy(&p[28], &ns, 8);
    return QByteArray(p.data(), static_cast<int>(p.size()));
}

bool readStamp(const uint8_t* data, size_t size, uint32_t* card, uint32_t* seq, uint64_t* ns) {
    // 36 is offset 16 plus 4 marker, 4 card, 4 seq and 8 ns bytes; a shorter buffer or a different
    // marker returns false and leaves the outputs untouched.
    if (size < 36 || std::memcmp(data + 16, kStampMagic, 4) != 0) return false;
    std::memcpy(card, data + 20, 4);
    std::memcpy(seq, data + 24, 4);
    std::memcpy(ns, data + 28, 8);
    return true;
}

// Joins domain 0, registers the order type and creates the TT_ORDER topic, a publisher and a
// reliable keep-all writer, so commands are neither dropped nor overwritten in history. On any
// failure m_writer stays null, and ready and order then return false.
OrderWriter::OrderWriter() {
    DomainParticipantFactory* factory = DomainParticipantFactory::get_instance();
    DomainParticipantQos pqos = PARTICIPANT_QOS_DEFAULT;
    pqos.name("bench_orders");
    m_participant = factory->create_participant(0, pqos);
    if (m_participant == nullptr) return;
    TypeSupport type(new TTEOrderDataPubSubType());
    type.register_type(m_participant);
    Topic* topic = m_participant->create_topic("TT_ORDER", type.get_type_name(), TOPIC_QOS_DEFAULT);
    Publisher* pub = m_participant->create_publisher(PUBLISHER_QOS_DEFAULT);
    DataWriterQos wqos = DATAWRITER_QOS_DEFAULT;
    wqos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    wqos.history().kind = KEEP_ALL_HISTORY_QOS;
    if (topic != nullptr && pub != nullptr) m_writer = pub->create_datawriter(topic, wqos);
}

OrderWriter::~OrderWriter() {
    if (m_participant == nullptr) return;
    // delete_participant fails while the participant still owns entities, so the contained
    // entities are deleted first.
    m_participant->delete_contained_entities();
    DomainParticipantFactory::get_instance()->delete_participant(m_participant);
}

// Polls the publication-matched status every 10 ms and returns true once at least one reader is
// matched.
bool OrderWriter::ready(std::chrono::milliseconds timeout) {
    if (m_writer == nullptr) return false;
    return waitFor(
        [&] {
            PublicationMatchedStatus st;
            return m_writer->get_publication_matched_status(st) == ReturnCode_t::RETCODE_OK &&
                   st.current_count > 0;
        },
        timeout, std::chrono::milliseconds(10));
}

// Writes one order, then blocks up to 10 s for matched readers to acknowledge it, so true means
// the order was acknowledged and not merely queued.
bool OrderWriter::order(uint16_t cmd, uint16_t param1, uint16_t param2) {
    if (m_writer == nullptr) return false;
    TTEOrderData o;
    o.cmd(cmd);
    o.param1(param1);
    o.param2(param2);
    return m_writer->write(&o) && m_writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(10, 0)) ==
                                      ReturnCode_t::RETCODE_OK;
}

// Opens a UDP socket, binds the port on the group address, joins the group on the loopback
// interface and runs loop on its own thread. If bind or the join fails, the socket is closed and
// m_fd set to -1, so ok() is false and no thread starts.
RecordReceiver::RecordReceiver(const std::string& group, uint16_t port, OnRecord onRecord)
    : m_onRecord(std::move(onRecord)) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (m_fd < 0) return;
    const int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Room for bursts; the forcing variant needs the namespace's root.
    const int buffer = 64 << 20;
    // 64 << 20 is 64 MiB; if forcing is refused, SO_RCVBUF asks for the same size, which the
    // kernel caps at its configured maximum.
    if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = inet_addr(group.c_str());
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = inet_addr(group.c_str());
    mreq.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    // Started last, once m_fd has its final value, because loop reads m_fd without any locking.
    m_thread = std::thread([this] { loop(); });
}

RecordReceiver::~RecordReceiver() {
    // loop notices the flag within one 20 ms poll timeout; the join comes before close so the
    // thread never polls a closed descriptor.
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
}

void RecordReceiver::loop() {
    // 70000 bytes exceeds the largest IPv4 UDP payload of 65507, so one recv always takes a whole
    // datagram.
    std::vector<uint8_t> buf(70000);
    while (!m_stop.load()) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(m_fd, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        m_datagrams.fetch_add(1);
        // Records: seven tagged little-endian words, then the tagged payload.
        size_t pos = 0;
        const auto size = static_cast<size_t>(n);
        while (pos < size) {
            // Each record needs a 40-byte header: seven 5-byte tagged words starting with tag 1,
            // then tag 3 at offset 35 and a 4-byte length at 36. A short or mistagged header
            // counts as one malformed datagram and drops the rest of it, because later record
            // boundaries can't be found.
            if (pos + 7 * 5 + 5 > size || buf[pos] != 1 || buf[pos + 35] != 3) {
                m_malformed.fetch_add(1);
                break;
            }
            uint32_t len = 0;
            std::memcpy(&len, &buf[pos + 36], 4);
            // E.g. at pos 0 with len 60 the record needs 100 bytes, so a 90-byte datagram counts
            // as malformed.
            if (pos + 40 + len > size) {
                m_malformed.fetch_add(1);
                break;
            }
            // The pointer is into buf and is valid only during the callback, which runs on the
            // receiver thread.
            m_onRecord(&buf[pos + 40], len);
            pos += 40 + len;
        }
    }
}

// Picks index round(p*(n-1)), clamped to n-1: for n=5 and p=0.9, 3.6+0.5 truncates to 4, the
// maximum, and p=0.5 gives index 2. v is taken by value so the caller's vector is not reordered.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[k];
}

// For an even count this gives the upper middle value, not the mean of the two: n=4 gives 1.5+0.5,
// which is index 2.
double median(std::vector<double> v) {
    return percentile(std::move(v), 0.5);
}

}  // namespace svcbench
