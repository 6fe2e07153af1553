// Parser, parse worker, log records, and the whole receive path under load.
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "com/QueueBounds.h"
#include "pci_fixture.h"

namespace pcitest {
namespace {

// Read-mode values handed to parse_recv_data: 0x55 for multi-message items and 0xAA for
// single-message ones, the same values set_mode leaves in readMode.
constexpr uint32_t kMulti = 0x55;
constexpr uint32_t kSingle = 0xAA;

// Builds the words of a work item as the card lays them out.
struct Words {
    // The item's words in order, as parse_recv_data receives them.
    std::vector<uint32_t> w;

    // One message: header, payload words (most significant byte first), and
    // the 16-word trailer when asked.
    Words& message(const QByteArray& payload, uint32_t ptype, bool trailer, uint32_t length = UINT32_MAX) {
        const uint32_t len = length == UINT32_MAX ? static_cast<uint32_t>(payload.size()) : length;
        w.push_back(0x100u << 3 | 1);
        w.push_back(0x77);
        w.push_back(len << 18 | ptype);
        // Payload bytes go four to a word, first byte in bits 24..31; a short last word is padded
        // with zero bytes, so 'abc' becomes 0x61626300.
        for (int i = 0; i < payload.size(); i += 4) {
            uint32_t word = 0;
            for (int b = 0; b < 4; ++b)
                word |=
                    static_cast<uint32_t>(i + b < payload.size() ? static_cast<uint8_t>(payload[i + b]) : 0)
                    << (24 - 8 * b);
            w.push_back(word);
        }
        // The trailer is 16 words of 0xDEADBEEF placed after the payload.
        if (trailer) w.insert(w.end(), 16, 0xDEADBEEF);
        return *this;
    }
    // Appends n zero words after the last message, 128 by default, so the item holds more words
    // than its messages take.
    Words& pad(size_t n = 128) {
        w.insert(w.end(), n, 0);
        return *this;
    }
};

// Six fixed bytes, 0x11 up to 0x66.
QByteArray bytes6() {
    return QByteArray::fromHex("112233445566");
}

class ParseTest : public CardTest {
protected:
    // Clears the records first so each check sees only this call's output; the word count passed
    // is the vector's size, and datatype defaults to 2.
    int parse(uint32_t mode, uint32_t port, const Words& words, uint32_t msgs, uint32_t datatype = 2) {
        records.clear();
        return card.drv->parse_recv_data(mode, port, words.w.data(), words.w.size(), msgs, datatype, records);
    }
    // Decodes record i with bounds checking, so a missing record fails instead of reading past the
    // vector.
    CardRecord decoded(size_t i) const { return decodeCardRecord(records.at(i)); }

    // Card index 0: its records carry card byte 1 and tte_index 1.
    Card card{0};
    std::vector<QByteArray> records;
};

// Pins every byte of the record made from a three-byte payload of port type 5 on port 5, so any
// change to the record layout fails here and not only through decodeCardRecord.
TEST_F(ParseTest, RecordBytesAreExact) {
    Words words;
    words.message(QByteArray("abc"), 5, false).pad();
    ASSERT_EQ(parse(kMulti, 5, words, 1), 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].toHex(), QByteArray("0102"
                                             "0001000500010003"
                                             "00000003616263"
                                             "0001"
                                             "ffffffff"));
}

// Message 1 takes 3 header words and 2 payload words. Message 2 (port type 2) takes 3 + 2 words
// plus its 16 trailer words, and 128 pad words follow. Both records come out whole, with the port
// given to parse.
TEST_F(ParseTest, TwoMessagesWithTrailerSkip) {
    Words words;
    words.message(pattern(8, 0x10), 5, false).message(pattern(6, 0x20), 2, true).pad();
    ASSERT_EQ(parse(kMulti, 17, words, 2), 0);
    ASSERT_EQ(records.size(), 2u);
    const uint16_t lengths[] = {8, 6};
    for (size_t i = 0; i < 2; ++i) {
        const CardRecord r = decoded(i);
        // Every record of card index 0 has card 1 and tte_index 1; porttype and send_type are 1
        // for both messages, though their headers carry port types 5 and 2.
        EXPECT_EQ(r.card, 1);
        EXPECT_EQ(r.dataType, 2);
        EXPECT_EQ(r.msg.tte_index, 1);
        EXPECT_EQ(r.msg.port, 17);
        EXPECT_EQ(r.msg.porttype, 1);
        EXPECT_EQ(r.msg.send_type, 1);
        EXPECT_EQ(r.msg.msg_len, lengths[i]);
        EXPECT_TRUE(r.msg.vlid.isNull());
    }
    EXPECT_EQ(decoded(0).msg.msg, pattern(8, 0x10));
    EXPECT_EQ(decoded(1).msg.msg, pattern(6, 0x20));

    // The same words in single-message mode skip no trailer either way.
    Words one;
    one.message(bytes6(), 1, false).pad();
    // The datatype argument goes straight into the record, here 1.
    ASSERT_EQ(parse(kSingle, 3, one, 1, 1), 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(decoded(0).dataType, 1);
    EXPECT_EQ(decoded(0).msg.msg.toHex(), QByteArray("112233445566"));
}

// Single-message mode refuses an item that claims two messages outright: -1, no record at all, and
// the count given in the ERR line.
TEST_F(ParseTest, SingleModeNeedsExactlyOneMessage) {
    Words words;
    words.message(pattern(8), 5, false).message(pattern(8), 5, false).pad();
    EXPECT_EQ(parse(kSingle, 3, words, 2), -1);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(log.count("ERR: tte_index:1, single Num_Of_Msgs Err: 2 "), 1) << log.text();

    // A null word pointer is refused with -1 and an ERR line giving the length 0.
    EXPECT_EQ(card.drv->parse_recv_data(kMulti, 3, nullptr, 0, 1, 2, records), -1);
    EXPECT_EQ(log.count("ERR: tte_index:1, Recv_Addr is null Err: Length:0"), 1) << log.text();
    // Zero messages in multi mode is not an error: 0 and no records.
    EXPECT_EQ(parse(kMulti, 3, words, 0), 0);
    EXPECT_TRUE(records.empty());
}

// The zero-length first message is logged and skipped; the parser still steps past its 3 header
// words to find and parse the 6-byte message after it.
TEST_F(ParseTest, ZeroLengthIsRefusedAndTheNextStillParses) {
    Words words;
    words.message(QByteArray(), 6, false).message(pattern(6, 0x50), 4, false).pad();
    ASSERT_EQ(parse(kMulti, 3, words, 2), 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(log.count("ERR: tte_index:1, Length Err: Length:0"), 1) << log.text();
    EXPECT_EQ(decoded(0).msg.msg_len, 6);
    EXPECT_EQ(decoded(0).msg.msg, pattern(6, 0x50));
}

// A payload longer than a record holds is refused, not cut to size: the
// header of a window that reads all ones claims 16383 bytes. The messages
// around it still parse.
TEST_F(ParseTest, TooLongMessagesAreRefusedAndTheNextStillParse) {
    // Layout: a 2000-byte message with trailer, a 6-byte one, an all-ones header, 4096 words of
    // ones, then a 1600-byte message. 2000 is over 4 * 400 = 1600 and is refused; 1600 is exactly
    // the limit and is kept.
    Words words;
    words.message(pattern(2000, 1), 2, true).message(pattern(6, 0x50), 4, false);
    words.w.insert(words.w.end(), {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});  // all ones, 4096 payload words
    // The claimed 16383 bytes round up to (16383 + 3) / 4 = 4096 words, which the parser steps
    // over to reach the last message.
    words.w.insert(words.w.end(), 4096, 0xFFFFFFFF);
    words.message(pattern(1600, 2), 5, false).pad();
    ASSERT_EQ(parse(kMulti, 30, words, 4), 0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(decoded(0).msg.msg_len, 6);
    EXPECT_EQ(decoded(0).msg.msg, pattern(6, 0x50));
    EXPECT_EQ(decoded(1).msg.msg_len, 1600);
    EXPECT_EQ(decoded(1).msg.msg, pattern(1600, 2));
    // One Length Err line per refused message, each with the length its header claimed, plus one
    // refusal line for each.
    EXPECT_EQ(log.count("ERR: tte_index:1, Length Err: Length:2000"), 1) << log.text();
    EXPECT_EQ(log.count("ERR: tte_index:1, Length Err: Length:16383"), 1) << log.text();
    EXPECT_EQ(log.count("ERR: tte_index:1, Port_ID:[30],LENGTH too long, greater than 4*400 uint32_t "
                        "data_covert[400] ! message refused"),
              2)
        << log.text();
}

// One malformed item: the function that builds its words, the message count claimed, the records
// expected before the parser stops and the ERR text it must log.
struct OverrunCase {
    const char* name;
    std::function<Words()> words;
    uint32_t msgs;
    size_t records;
    const char* line;
};

class OverrunTest : public ParseTest, public ::testing::WithParamInterface<OverrunCase> {};

// The parser returns -1 on running out of words but keeps the records it made before that point.
TEST_P(OverrunTest, ParserStopsAtTheEndOfItsItemAndKeepsEarlierRecords) {
    const OverrunCase& c = GetParam();
    const Words words = c.words();
    EXPECT_EQ(parse(kMulti, 8, words, c.msgs), -1);
    EXPECT_EQ(records.size(), c.records);
    EXPECT_EQ(log.count(c.line), 1) << log.text();
}

// An 8-byte message takes 3 + 2 = 5 words. MoreMessagesThanWords claims 3 messages in those 5
// words. PayloadPastTheEnd's second header claims 100 bytes (25 words) with only 2 of 10 words
// left. A port type 1 message needs 16 trailer words but only 10 pad words follow, so the next
// header would start at word 21 of 15. A first header of all ones claims 16383 bytes in 7 words.
INSTANTIATE_TEST_SUITE_P(
    Items, OverrunTest,
    ::testing::Values(OverrunCase{"MoreMessagesThanWords",
                                  [] { return Words().message(pattern(8), 5, false); }, 3, 1,
                                  "2 of 3 messages lie past the 5 words read"},
                      OverrunCase{"PayloadPastTheEnd",
                                  [] {
                                      Words w;
                                      w.message(pattern(8), 5, false);
                                      // Two header words, a third claiming 100 bytes on port type
                                      // 5, and only two payload words.
                                      w.w.insert(w.w.end(), {0, 0, 100u << 18 | 5, 1, 2});
                                      return w;
                                  },
                                  2, 1, "message 2 of 2 runs past the 10 words read"},
                      OverrunCase{"HeaderInsideTheTrailerGap",
                                  [] {
                                      Words w;
                                      w.message(pattern(8), 1,
                                                false);  // port type 1: a trailer should follow
                                      w.pad(10);
                                      return w;
                                  },
                                  2, 1, "1 of 2 messages lie past the 15 words read"},
                      OverrunCase{"HugeLengthInTheFirstHeader",
                                  [] {
                                      Words w;
                                      // The third header word is all ones: the largest length a
                                      // header can claim.
                                      w.w = {0, 0, 0xFFFFFFFF};
                                      return w.pad(4);
                                  },
                                  1, 0, "message 1 of 1 runs past the 7 words read"}),
    [](const ::testing::TestParamInfo<OverrunCase>& info) { return std::string(info.param.name); });

TEST_F(ParseTest, LogCloudRecord) {
    // A second card at index 2, whose log record is checked in its own queue.
    Card second(2);
    second.drv->log_cloud("pci_driver_not_ready", 0);
    const auto out = second.records();
    ASSERT_EQ(out.size(), 1u);
    // One record, one release of that card's semaphore.
    EXPECT_EQ(second.sem.available(), 1);
    // The text is 20 bytes long, which appears as 0x14 in both length fields of the expected
    // bytes.
    const QByteArray text("pci_driver_not_ready");
    // Card byte from the caller's index, tte_index from the driver's own.
    EXPECT_EQ(out[0].toHex(), QByteArray("0103"
                                         "0003000000000014") +
                                  QByteArray("00000014") + text.toHex() +
                                  QByteArray("0000"
                                             "ffffffff"));
}

class WorkerTest : public CardTest {};

TEST_F(WorkerTest, OneWakeTakesEveryQueuedItem) {
    Card card(0);
    card.drv->init_pci();
    ASSERT_TRUE(card.drv->workerRunning());

    Words words;
    words.message(pattern(4), 5, false).pad();
    {
        std::lock_guard<std::mutex> lock(card.drv->m_workMutex);
        for (uint32_t port : {11u, 12u, 13u}) {
            PCI_DMA_Driver::DATA_INFO item;
            item.Read_Mode = kMulti;
            item.Port_ID = port;
            item.Recv_Addr = words.w;
            item.Num_Of_Msgs = 1;
            item.datatype = 2;
            card.drv->m_workDatas.push_back(item);
        }
        card.drv->m_semWork.release(3);
    }
    // The first wake appends all three records before it releases once.
    ASSERT_TRUE(testsupport::waitUntil([&] { return card.sem.available() >= 1; }));
    EXPECT_EQ(card.recordCount(), 3);
    // The card's semaphore ends at 3, one release per record, although all the records were
    // appended on the first wake.
    ASSERT_TRUE(testsupport::waitUntil([&] { return card.sem.available() == 3; }));
    const auto out = card.records();
    ASSERT_EQ(out.size(), 3u);
    // Records keep the queue order: ports 11, 12, 13.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(decodeCardRecord(out[i]).msg.port, 11 + i);
}

// Closing while the worker waits on an empty queue stops it with no record appended and no release
// of the card's semaphore.
TEST_F(WorkerTest, CloseWhileTheWorkerWaitsEndsItWithoutTouchingTheQueue) {
    Card card(0);
    card.drv->init_pci();
    ASSERT_TRUE(card.drv->workerRunning());
    card.drv->close();
    EXPECT_FALSE(card.drv->workerRunning());
    EXPECT_EQ(card.recordCount(), 0);
    EXPECT_EQ(card.sem.available(), 0);
}

// A host whose callback is slower than the cards: the card-to-application
// queue stays at its high-water mark and the parse worker waits. Past a
// second the cards may be dropping frames, which is an error, and so is what
// a close then leaves unhandled.
TEST_F(WorkerTest, SlowConsumerMakesTheWaitAndWhatCloseLeavesErrLines) {
    // A high-water mark of 4 lets the test fill the card-to-application queue with just four
    // records.
    constexpr int kMark = 4;
    // Sets the mark back to 0 in its destructor, so the lowered mark does not outlast this test
    // even when an assertion returns early.
    struct LoweredMark {
        LoweredMark() { queue_bounds::setCardToAppHighWaterForTests(kMark); }
        ~LoweredMark() { queue_bounds::setCardToAppHighWaterForTests(0); }
    } lowered;
    Card card(0);
    card.drv->init_pci();
    ASSERT_TRUE(card.drv->workerRunning());
    {
        SharedQueueLock lock(&card.queueMutex);
        // Four records that no consumer takes put the queue at its mark before any card data
        // arrives.
        for (int i = 0; i < kMark; ++i) card.queue.enqueue(QByteArray("not yet taken"));
    }
    for (int i = 0; i < 3; ++i) ASSERT_NE(k7sim_inject(0, 5, 5, 0, pattern(8, i).constData(), 8), 0u);
    // Three 8-byte messages on port 5 become one multi-message work item, which the worker parses
    // into three records it cannot hand over.
    card.drv->recv_ct_data_hasdata(kMulti, kMulti);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return log.contains(
                "ERR: tte_index:1, card-to-application queue at 4 records: parse worker waits");
        },
        std::chrono::seconds(5)))
        << log.text();
    // The wait is reported as ERR, and no MSG line about the queue appears.
    EXPECT_EQ(log.count("MSG: tte_index:1, card-to-application queue"), 0) << log.text();

    // Read from the card while the worker waits, never parsed.
    Words words;
    words.message(pattern(4), 5, false).message(pattern(4), 5, false);
    PCI_DMA_Driver::DATA_INFO item;
    item.Read_Mode = kMulti;
    item.Port_ID = 9;
    item.Recv_Addr = words.w;
    item.Num_Of_Msgs = 2;
    item.datatype = 2;
    // A second, two-message item queued behind the waiting worker; it is never parsed and shows up
    // at close as 2 frames.
    card.drv->queue_work_item(std::move(item));

    card.drv->close();
    // The queue still holds only the 4 records put in by hand.
    EXPECT_EQ(card.recordCount(), kMark);
    EXPECT_EQ(log.count("ERR: tte_index:1, 3 records not handled at close, the queue being full"), 1)
        << log.text();
    EXPECT_EQ(log.count("ERR: tte_index:1, 2 frames read from the card not parsed at close"), 1)
        << log.text();
}

// Threads that poll until told to stop. A poll that never returns (a card
// lock never handed over) leaves its thread blocked: the test then gives up
// on it after its own bound instead of hanging in join.
class Pollers {
public:
    // Stops any threads still running, within 5 seconds, so a test that returns early leaves no
    // thread joinable.
    ~Pollers() {
        if (!m_threads.empty()) stopWithin(std::chrono::seconds(5));
    }
    void add(std::function<void()> poll) {
        // Each thread holds its own reference to the shared flags, so a thread detached while
        // blocked in a poll still reads valid stop and ended values after Pollers is gone.
        std::shared_ptr<Shared> shared = m_shared;
        m_threads.emplace_back([shared, poll] {
            while (!shared->stop.load()) {
                poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Counted only once the loop ends, so ended reaches the thread count only when every
            // thread has left its poll.
            shared->ended.fetch_add(1);
        });
    }
    // True when every thread ended within `bound` (they are then joined);
    // false leaves the blocked ones detached.
    bool stopWithin(std::chrono::milliseconds bound) {
        m_shared->stop.store(true);
        const int all = static_cast<int>(m_threads.size());
        const bool ended = testsupport::waitUntil([&] { return m_shared->ended.load() == all; }, bound);
        // The threads are all joined or, when any is still blocked, all detached, since a join on
        // a blocked one would hang.
        for (std::thread& t : m_threads) ended ? t.join() : t.detach();
        m_threads.clear();
        return ended;
    }

private:
    struct Shared {
        std::atomic<bool> stop{false};
        std::atomic<int> ended{0};
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    std::vector<std::thread> m_threads;
};

// Waits while `count` keeps growing towards `target`; false once it has not
// moved for `stall`.
template <typename Count>
bool waitWhileGrowing(Count count, int target, std::chrono::milliseconds stall) {
    // The stall clock restarts at each change of the count, so the wait can run well past the
    // stall while records keep coming. With a 10 s stall and the count stuck at 1795 of 1800, it
    // returns false 10 s after the last change.
    int last = count();
    auto lastMove = std::chrono::steady_clock::now();
    while (last < target) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int now = count();
        if (now != last) {
            last = now;
            lastMove = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastMove > stall) {
            return false;
        }
    }
    return true;
}

// Messages injected on several ports of several cards while each card's two
// receivers poll: every message reaches the queue exactly once, in order per port.
class LoadTest : public CardTest, public ::testing::WithParamInterface<int> {};

// Mode 0 runs single-message reads with 25 messages per port, mode 2 multi-message reads with 120.
// Each card expects perPort * 5 records: 600 in multi mode, 1800 over the three cards.
TEST_P(LoadTest, EveryMessageComesOutOnceInOrderPerPort) {
    const int dmaMode = GetParam();
    const bool single = dmaMode == 0;
    constexpr int kCards = 3;
    // Port 512 is the one whose records carry dataType 1; the rest give 2.
    const std::vector<uint32_t> ports = {0, 37, 300, 511, 512};
    const int perPort = single ? 25 : 120;

    std::vector<std::unique_ptr<Card>> cards;
    for (int c = 0; c < kCards; ++c) {
        cards.emplace_back(new Card(c));
        cards.back()->drv->set_mode(dmaMode);
        cards.back()->drv->init_pci();
        ASSERT_EQ(cards.back()->present.load(), 1);
    }
    Pollers pollers;
    for (auto& card : cards) {
        PCI_DMA_Driver* drv = card->drv.get();
        // As the receivers do, once a millisecond.
        pollers.add([drv] { drv->recv_ct_data_hasdata(drv->readMode.load(), 0x55); });
        pollers.add([drv] { drv->recv_be_ext_data_hasdata(drv->readMode.load(), 0x55); });
    }
    std::thread injector([&] {
        for (int i = 0; i < perPort; ++i)
            for (int c = 0; c < kCards; ++c)
                for (uint32_t port : ports) {
                    // 12 to 16 bytes: the first four are card, port high byte, port low byte and
                    // sequence i. The port type cycles through 1..6.
                    QByteArray payload(12 + (i % 5), '\0');
                    payload[0] = static_cast<char>(c);
                    payload[1] = static_cast<char>(port >> 8);
                    payload[2] = static_cast<char>(port);
                    // i stays below 120, so it fits the one byte compared per port below.
                    payload[3] = static_cast<char>(i);
                    k7sim_inject(static_cast<uint32_t>(c), port, 1 + (i % 6), 0, payload.constData(),
                                 payload.size());
                }
    });
    // Injection finishes before the wait starts; the pollers read messages while it runs.
    injector.join();
    const int expected = perPort * static_cast<int>(ports.size());
    auto total = [&] {
        int n = 0;
        for (auto& card : cards) n += card->recordCount();
        return n;
    };
    // Fails only when the total stops moving for 10 s, not after a fixed time, so a slow machine
    // still passes.
    EXPECT_TRUE(waitWhileGrowing(total, expected * kCards, std::chrono::seconds(10)))
        << "no new record for 10 s: " << total() << " of " << expected * kCards;
    if (!pollers.stopWithin(std::chrono::seconds(5))) {
        ADD_FAILURE() << "a poll still had not returned 5 s after the last was asked for";
        // Its card's lock is still taken: a close would wait for ever.
        for (auto& card : cards) card.release();
        return;
    }

    for (int c = 0; c < kCards; ++c) {
        // The next expected sequence byte for each port, starting at 0.
        std::map<int, int> next;
        const auto out = cards[c]->records();
        EXPECT_EQ(out.size(), static_cast<size_t>(expected));
        for (const QByteArray& raw : out) {
            const CardRecord r = decodeCardRecord(raw);
            ASSERT_GE(r.msg.msg.size(), 4);
            EXPECT_EQ(r.card, c + 1);
            // The port is rebuilt from payload bytes 1 and 2: port 300 was sent as 0x01, 0x2C.
            const int port = static_cast<uint8_t>(r.msg.msg[1]) << 8 | static_cast<uint8_t>(r.msg.msg[2]);
            EXPECT_EQ(static_cast<uint8_t>(r.msg.msg[0]), c);
            EXPECT_EQ(r.msg.port, port);
            EXPECT_EQ(r.dataType, port == 512 ? 1 : 2);
            EXPECT_EQ(static_cast<uint8_t>(r.msg.msg[3]), next[port]++) << "card " << c << " port " << port;
        }
        // Nothing is left on the card, and the simulator counted no protocol error.
        EXPECT_EQ(k7sim_pending_total(static_cast<uint32_t>(c)), 0u);
        EXPECT_EQ(counters(static_cast<uint32_t>(c)).protocol_errors, 0u);
    }
    // The log dump is cut at 4000 characters to keep a failure message readable.
    EXPECT_EQ(log.count("ERR:"), 0) << log.text().substr(0, 4000);
}

// Names the cases by read mode: 0 is SingleMessage and 2 is MultiMessage.
INSTANTIATE_TEST_SUITE_P(ReadModes, LoadTest, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 0 ? "SingleMessage" : "MultiMessage");
                         });

}  // namespace
}  // namespace pcitest
