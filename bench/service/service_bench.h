// Pieces shared by the whole-service bench host and the soak: a working
// directory with its "../es_table/", a plan of cards and VLs written as the
// four workbooks, an application's order writer inside the host, a plain
// multicast receiver that counts raw-data records, and small statistics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QString>

namespace eprosima {
namespace fastdds {
namespace dds {
class DomainParticipant;
class DataWriter;
}  // namespace dds
}  // namespace fastdds
}  // namespace eprosima

namespace svcbench {

using Clock = std::chrono::steady_clock;

uint64_t monotonicNs();
double processCpuSeconds();
long rssKiB();
int threadCount();

// "result <key> <value>" lines on the result stream (standard output by
// default; the host sends the service's own standard output elsewhere).
void setResultStream(int fd);
void result(const std::string& key, double value);
void line(const std::string& text);

// Sleeps in small steps until cond holds or timeout passes.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step = std::chrono::milliseconds(1));

// A fresh <tmp>/work (made the working directory) beside <tmp>/es_table.
class WorkDir {
public:
    WorkDir();
    ~WorkDir();
    std::string tableDir() const { return m_root + "/es_table"; }
    bool ok() const { return m_ok; }

private:
    std::string m_root;
    bool m_ok = false;
};

// Card c (index 0..cards-1) has IP 10.0.0.<c+1>; its VL v is "0x<c+1><v>" on
// output port v with the plan's period; application messages for a card go
// to output port kMessagePort with port type 4 on the card's first VL.
struct Plan {
    int cards = 8;
    int vlsPerCard = 1;
    int periodMs = 10;
    int payloadBytes = 64;
};
constexpr uint16_t kMessagePort = 200;
QString cardIp(int card);
QString vlId(int card, int vl);
// Writes schedule.xlsx, ext.xlsx, tt.xlsx and hg.xlsx for the plan (the TT
// frames and the sample rows carry the same VLs). False when a write failed.
bool writeWorkbooks(const std::string& tableDir, const Plan& plan);

// A payload that carries a sequence number and a time stamp (monotonic ns)
// at offset 16; the rest counts up. readStamp gives false for anything else.
QByteArray stampedPayload(int bytes, uint32_t card, uint32_t seq, uint64_t ns);
bool readStamp(const uint8_t* data, size_t size, uint32_t* card, uint32_t* seq, uint64_t* ns);

// Publishes orders on "TT_ORDER" as an application would, from inside the
// host: start, pause and stop come only this way.
class OrderWriter {
public:
    OrderWriter();
    ~OrderWriter();
    // Waits until the service's reader has matched.
    bool ready(std::chrono::milliseconds timeout);
    bool order(uint16_t cmd, uint16_t param1 = 0, uint16_t param2 = 0);

private:
    eprosima::fastdds::dds::DomainParticipant* m_participant = nullptr;
    eprosima::fastdds::dds::DataWriter* m_writer = nullptr;
};

// Joins group:port on lo and hands the payload of every raw-data record of
// every datagram to onRecord, on a thread of its own.
class RecordReceiver {
public:
    using OnRecord = std::function<void(const uint8_t* payload, size_t size)>;
    RecordReceiver(const std::string& group, uint16_t port, OnRecord onRecord);
    ~RecordReceiver();
    bool ok() const { return m_fd >= 0; }
    uint64_t datagrams() const { return m_datagrams.load(); }
    uint64_t malformed() const { return m_malformed.load(); }

private:
    void loop();
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_datagrams{0};
    std::atomic<uint64_t> m_malformed{0};
    OnRecord m_onRecord;
    std::thread m_thread;
};

// Sorted copy percentiles (p in 0..1); 0 for an empty set.
double percentile(std::vector<double> v, double p);
double median(std::vector<double> v);

}  // namespace svcbench
