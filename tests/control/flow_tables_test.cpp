// Loading the schedule, TT and HG workbooks and handing the rows to the cards:
// by sender IP, by card number (0 for an absent card), and published whole
// while other threads read.
#include <QFile>

#include <atomic>
#include <thread>

#include "flow_fixture.h"
#include "support/es_table.h"
#include "support/wait_until.h"

using namespace flowtest;
using testsupport::EsTableDir;
using testsupport::waitUntil;

namespace {

const QString kIpA = "10.0.0.1";
const QString kIpB = "10.0.0.2";

class TableLoadTest : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        ASSERT_TRUE(dir.isValid());
    }
    EsTableDir dir;
};

QStringList keys(const TTERouteTable& t) {
    return t.keys();
}

StructTTETTElement ttRow(const QString& vlid, quint16 card, char tag) {
    StructTTETTElement row;
    row.vlid = vlid;
    row.dataCardId = card;
    row.data = payload(tag, 16);
    return row;
}

StructTTESampleElement hgRow(quint32 index, quint32 card, char tag) {
    StructTTESampleElement row;
    row.index = index;
    row.vlid = "0x0001";
    row.CardId = card;
    row.period = 100;
    row.data = payload(tag, 16);
    return row;
}

QList<char> tags(const QVector<StructTTETTElement>& rows) {
    QList<char> out;
    for (const auto& r : rows) out.append(r.data.at(0));
    return out;
}

// A route goes to a card only when its sender IP is the card's IP text
// exactly: no blanks trimmed, no letter case folded.
TEST_F(TableLoadTest, RoutesGoOnlyToCardsWhoseIpIsExactlyTheSenderIp) {
    // Card 1's IP text is lowercase, so the uppercase "ES-A" sender of 0x0003 must not match it.
    // Of the five routes, 0x0001 has a leading blank and 0x0002 a trailing blank, so only 0x0004
    // and 0x0005 match a card exactly.
    addCard(0, kIpA, Card::Bare);
    addCard(1, "es-a", Card::Bare);
    ASSERT_TRUE(dir.writeSchedule({route("0x0001", " " + kIpA), route("0x0002", kIpA + " "),
                                   route("0x0003", "ES-A"), route("0x0004", kIpA), route("0x0005", "es-a")}));
    // Only 0x0004 gets an ext row, yet 0x0005 still reaches card 1, so a route is placed on a card
    // whether or not it has an ext row.
    ASSERT_TRUE(dir.writeExt({extRow("0x0004", kIpA, 5)}));

    order(TTE_ORDER_LOAD_SCHEDULE);

    // The flow's own table keeps all five rows, including the three that matched no card.
    ASSERT_EQ(flow->m_mapRouteTable.size(), 5);
    EXPECT_EQ(keys(*cards[0]->routeTable()), QStringList({"0x0004"}));
    EXPECT_EQ(keys(*cards[1]->routeTable()), QStringList({"0x0005"}));
    // Only VLs whose sender IP matched some card get an entry in the VL driver map.
    EXPECT_EQ(flow->m_mapVlDriver.keys(), QStringList({"0x0004", "0x0005"}));
}

// Cards 0 and 2 share kIpA. The second 0x0001 row (kIpB, RC, period 50) is dropped in favour of
// the first. 0x0003 names an IP that no card has.
TEST_F(TableLoadTest, ScheduleGoesToEveryCardWithTheSenderIpAndTheFirstRowOfAVlWins) {
    addCard(0, kIpA, Card::Bare);
    addCard(1, kIpB, Card::Bare);
    addCard(2, kIpA, Card::Bare);
    StructTTEScheduleElement first = route("0x0001", kIpA, "TT", 20);
    StructTTEScheduleElement duplicate = route("0x0001", kIpB, "RC", 50);
    ASSERT_TRUE(dir.writeSchedule({first, duplicate, route("0x0002", kIpB), route("0x0003", "10.0.0.9")}));
    ASSERT_TRUE(dir.writeExt({extRow("0x0001", kIpA, 5), extRow("0x0002", kIpB, 9)}));

    order(TTE_ORDER_LOAD_SCHEDULE);

    // Three keys, not four: the duplicate 0x0001 row leaves no trace.
    ASSERT_EQ(flow->m_mapRouteTable.keys(), QStringList({"0x0001", "0x0002", "0x0003"}));
    EXPECT_EQ(flow->m_mapRouteTable["0x0001"].sender_ip, kIpA);
    // Port 5 comes from the ext row for 0x0001, merged into the kept route.
    EXPECT_EQ(flow->m_mapRouteTable["0x0001"].ext_send_port, 5u);
    EXPECT_EQ(keys(*cards[0]->routeTable()), QStringList({"0x0001"}));
    EXPECT_EQ(keys(*cards[1]->routeTable()), QStringList({"0x0002"}));
    EXPECT_EQ(keys(*cards[2]->routeTable()), QStringList({"0x0001"}));
    // Card 2 gets the same first row, with period 20, not the duplicate's 50.
    EXPECT_EQ(cards[2]->routeTable()->value("0x0001").msg_period, 20);
    // Every card, including those that received no route for a given VL, gets the whole ext
    // schedule and moves to the schedule-set state.
    for (auto& card : cards) {
        EXPECT_EQ(card->m_TTE_State.load(), TTE_CARD_STATE_SEDULE_SET);
        EXPECT_EQ(card->extSchedule()->keys(), QStringList({"0x0001", "0x0002"}));
    }
    // The shared IP maps the VL to the first of its cards; the unknown IP to none.
    EXPECT_EQ(flow->m_mapVlDriver.keys(), QStringList({"0x0001", "0x0002"}));
    EXPECT_EQ(flow->m_mapVlDriver["0x0001"], cards[0]);
    EXPECT_EQ(flow->m_mapVlDriver["0x0002"], cards[1]);
}

TEST_F(TableLoadTest, AVlMovedOnReloadChangesCardsButCommandsStayWithItsFirstCard) {
    // Card 0 is absent and card 1 is present. The first load puts 0x0001 on card 0; the reload
    // moves it to card 1.
    addCard(0, kIpA, Card::Absent);
    addCard(1, kIpB, Card::Present);
    ASSERT_TRUE(waitCards());
    ASSERT_TRUE(dir.writeExt({extRow("0x0001", kIpA, 5)}));
    ASSERT_TRUE(dir.writeSchedule({route("0x0001", kIpA)}));
    order(TTE_ORDER_LOAD_SCHEDULE);
    ASSERT_TRUE(dir.writeSchedule({route("0x0001", kIpB)}));
    order(TTE_ORDER_LOAD_SCHEDULE);

    EXPECT_TRUE(cards[0]->routeTable()->isEmpty());
    EXPECT_EQ(keys(*cards[1]->routeTable()), QStringList({"0x0001"}));
    // The reload rebuilt the card tables, but the VL driver map still names card 0, the first card
    // the VL went to.
    EXPECT_EQ(flow->m_mapVlDriver.value("0x0001"), cards[0]);

    // The log is cleared so that the count below sees only what the command send writes.
    log.clear();
    StructTTECmdData cmd;
    cmd.vlid = "0x0001";
    // The command is looked up by VL and lands on the absent card 0, not on card 1, which now
    // holds the route.
    state().sendCmdData(cmd);
    // Only the absent first card answers so.
    EXPECT_EQ(log.count("] ERR: SendCmdData m_PCIDriver DRIVER is NOT present ! "), 1) << log.text();
}

TEST_F(TableLoadTest, AnUnreadableScheduleEmptiesTheCardsButKeepsTheVlMap) {
    addCard(0, kIpA, Card::Bare);
    addCard(1, kIpB, Card::Bare);
    ASSERT_TRUE(dir.writeExt({extRow("0x0001", kIpA, 5)}));
    ASSERT_TRUE(dir.writeSchedule({route("0x0001", kIpA), route("0x0002", kIpB)}));
    order(TTE_ORDER_LOAD_SCHEDULE);
    // This checks that the first load really filled card 0, so the emptying below is the broken
    // load's doing.
    ASSERT_EQ(cards[0]->routeTable()->size(), 1);

    // The workbook is overwritten with plain text, so the next load fails at reading the schedule.
    QFile broken(dir.path("schedule.xlsx"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("not a workbook");
    broken.close();
    // Card 0 is moved off the schedule-set state, to show that even a failed load sets it back.
    cards[0]->m_TTE_State.store(TTE_CARD_STATE_SENDING);
    order(TTE_ORDER_LOAD_SCHEDULE);

    EXPECT_TRUE(flow->m_mapRouteTable.isEmpty());
    for (auto& card : cards) {
        EXPECT_TRUE(card->routeTable()->isEmpty());
        EXPECT_EQ(card->m_TTE_State.load(), TTE_CARD_STATE_SEDULE_SET);
        EXPECT_EQ(card->extSchedule()->size(), 1) << "kept: no route to go with a new one";
    }
    EXPECT_EQ(flow->m_mapVlDriver.keys(), QStringList({"0x0001", "0x0002"}));
    // The failed read is reported once, with this message.
    EXPECT_EQ(log.count("] ERR: schedule column number not enough."), 1);
}

TEST_F(TableLoadTest, TTGroupsGoWholeToTheFirstRowsCardAndBestEffortRowsToTheirOwn) {
    // In the TT workbook, cards are named by card number: present cards count from 1 in the order
    // added, and the absent card is 0.
    addCard(0, kIpA);                      // card number 1
    addCard(1, kIpB);                      // 2
    addCard(2, "10.0.0.3");                // 3
    addCard(3, "10.0.0.4", Card::Absent);  // 0
    ASSERT_TRUE(waitCards());
    // Card 1 also sends a TT VL, so its sender has two keys to start threads for.
    ASSERT_TRUE(dir.writeExt({extRow("0x0030", kIpA, 5)}));
    ASSERT_TRUE(dir.writeSchedule({route("0x0030", kIpA, "TT", 100)}));
    order(TTE_ORDER_LOAD_SCHEDULE);
    // VL 0x0010's first row names card 2 ('a') and a later row names card 3 ('c'). Rows with an
    // empty VL ('b','d','e','f') are best-effort and each goes to the card it names; 'f' and the
    // 0x0020 row name card 0.
    ASSERT_TRUE(dir.writeTT({ttRow("0x0010", 2, 'a'), ttRow("", 1, 'b'), ttRow("0x0010", 3, 'c'),
                             ttRow("", 2, 'd'), ttRow("", 1, 'e'), ttRow("", 0, 'f'), ttRow("0x0020", 0, 'g'),
                             ttRow("0x0030", 1, 'h')}));

    order(TTE_ORDER_LOAD_TT);

    // The flow keeps every group keyed by VL, with the best-effort rows under "" in workbook
    // order.
    ASSERT_EQ(flow->m_mapTTData.keys(), QStringList({"", "0x0010", "0x0020", "0x0030"}));
    EXPECT_EQ(tags(flow->m_mapTTData[""]), QList<char>({'b', 'd', 'e', 'f'}));
    EXPECT_EQ(tags(flow->m_mapTTData["0x0010"]), QList<char>({'a', 'c'}));

    const auto card1 = cards[0]->ttTable();
    // Card 1 gets its best-effort rows 'b' and 'e' plus the 0x0030 group.
    EXPECT_EQ(card1->keys(), QStringList({"", "0x0030"}));
    EXPECT_EQ(tags(card1->value("")), QList<char>({'b', 'e'}));
    const auto card2 = cards[1]->ttTable();
    EXPECT_EQ(card2->keys(), QStringList({"", "0x0010"}));
    EXPECT_EQ(tags(card2->value("")), QList<char>({'d'}));
    EXPECT_EQ(tags(card2->value("0x0010")), QList<char>({'a', 'c'})) << "the row naming card 3 goes along";
    const auto card3 = cards[2]->ttTable();
    // Every card gets a "" key, even when empty. Card 3 has nothing else, because row 'c' followed
    // its group to card 2.
    EXPECT_EQ(card3->keys(), QStringList({""}));
    EXPECT_TRUE(card3->value("").isEmpty());
    const auto absent = cards[3]->ttTable();
    // The absent card, as card number 0, takes 'f' and the whole 0x0020 group.
    EXPECT_EQ(absent->keys(), QStringList({"", "0x0020"}));
    EXPECT_EQ(tags(absent->value("")), QList<char>({'f'}));
    // All four cards, the absent one included, reach the TT-set state.
    for (auto& card : cards) EXPECT_EQ(card->m_TTE_State.load(), TTE_CARD_STATE_TT_SET);

    // Each sender heard of its new table: card 1 runs its best-effort group and its VL.
    EXPECT_TRUE(waitUntil([&] { return cards[0]->ttVlThreadCount() == 2; }));
}

TEST_F(TableLoadTest, HgRowsGoToTheCardTheyName) {
    addCard(0, kIpA);
    addCard(1, kIpB);
    addCard(2, "10.0.0.3", Card::Absent);
    ASSERT_TRUE(waitCards());
    ASSERT_TRUE(dir.writeExt({extRow("0x0001", kIpA, 5)}));
    ASSERT_TRUE(dir.writeSchedule({route("0x0001", kIpA, "TT", 100)}));
    order(TTE_ORDER_LOAD_SCHEDULE);
    // Three rows (indexes 1, 3 and 4) name card 1; index 2 names card 0.
    ASSERT_TRUE(dir.writeHG({hgRow(1, 1, 'a'), hgRow(2, 0, 'z'), hgRow(3, 1, 'b'), hgRow(4, 1, 'c')}));

    order(TTE_ORDER_LOAD_HG);

    // The flow's sample map is keyed by card number, holding only the numbers that some row named.
    EXPECT_EQ(flow->m_mapSampleData.keys(), QList<unsigned>({0, 1}));
    const auto rows = cards[0]->sampleRows();
    // Card 1's rows keep their workbook order: 1, 3, 4.
    ASSERT_EQ(rows->size(), 3);
    EXPECT_EQ((*rows)[0].index, 1u);
    EXPECT_EQ((*rows)[1].index, 3u);
    EXPECT_EQ((*rows)[2].index, 4u);
    // A present card that no row names gets an empty list.
    EXPECT_TRUE(cards[1]->sampleRows()->isEmpty());
    ASSERT_EQ(cards[2]->sampleRows()->size(), 1) << "an absent card has card number 0";
    EXPECT_EQ(cards[2]->sampleRows()->at(0).index, 2u);
    for (auto& card : cards) EXPECT_EQ(card->m_TTE_State.load(), TTE_CARD_STATE_SAMPLE_SET);
    // Card 1's sample thread count must reach three, matching its three rows.
    EXPECT_TRUE(waitUntil([&] { return cards[0]->sampleVlThreadCount() == 3; }));
}

// Another thread looking up routes while the schedule is reloaded over and
// over sees one whole table or the other, never one half rebuilt.
TEST_F(TableLoadTest, LookupsDuringReloadsSeeWholeTables) {
    addCard(0, kIpA, Card::Bare);
    // There are 32 VLs, formatted as four hex digits: i = 32 gives "0x0020".
    constexpr int kVls = 32;
    std::vector<StructTTEExtScheduleElement> extA, extB;
    std::vector<StructTTEScheduleElement> routes;
    for (int i = 1; i <= kVls; ++i) {
        const QString vlid = QString("0x%1").arg(i, 4, 16, QLatin1Char('0'));
        // The two ext workbooks differ only in port (10 against 20), so a table that mixed two
        // loads would show both ports.
        extA.push_back(extRow(vlid, kIpA, 10));
        extB.push_back(extRow(vlid, kIpA, 20));
        routes.push_back(route(vlid, kIpA));
    }
    ASSERT_TRUE(dir.writeSchedule(routes));
    ASSERT_TRUE(testsupport::writeXlsx(dir.path("extA.xlsx"), testsupport::extSheet(extA)));
    ASSERT_TRUE(testsupport::writeXlsx(dir.path("extB.xlsx"), testsupport::extSheet(extB)));
    // The old ext.xlsx is removed first because QFile::copy does not overwrite an existing file.
    auto useExt = [&](const char* name) {
        QFile::remove(dir.path("ext.xlsx"));
        return QFile::copy(dir.path(name), dir.path("ext.xlsx"));
    };
    ASSERT_TRUE(useExt("extA.xlsx"));
    // The first load runs before the reader starts, so its first lookups already find a full
    // table.
    order(TTE_ORDER_LOAD_SCHEDULE);

    std::atomic<bool> done{false};
    std::atomic<int> lookups{0}, torn{0};
    FlowMonitorState* monitor = &state();
    // The reader holds its own shared_ptr to the card, keeping it alive for the thread's lifetime.
    std::shared_ptr<TTEDriver> card = cards[0];
    std::thread reader([&] {
        while (!done.load()) {
            for (int i = 1; i <= kVls; ++i) {
                uint16_t port = 0, type = 0;
                const QString vlid = QString("0x%1").arg(i, 4, 16, QLatin1Char('0'));
                // A lookup that fails, or yields a port other than 10 or 20, counts as torn.
                if (!monitor->getPortAndPortType(vlid, port, type) || (port != 10 && port != 20)) ++torn;
                ++lookups;
            }
            // The card's table is one load's: every route with one port.
            const auto table = card->routeTable();
            // A whole table has all 32 routes and a single port across them.
            if (table->size() != kVls) ++torn;
            for (const auto& r : *table)
                if (r.ext_send_port != table->first().ext_send_port) ++torn;
        }
    });
    // Twelve reloads alternate B and A, starting with B because A is loaded. Each round swaps the
    // ext file before ordering the load.
    for (int round = 0; round < 12; ++round) {
        ASSERT_TRUE(useExt(round % 2 == 0 ? "extB.xlsx" : "extA.xlsx"));
        order(TTE_ORDER_LOAD_SCHEDULE);
    }
    // This waits for at least one lookup, so a reader that never ran cannot pass with zero torn.
    EXPECT_TRUE(waitUntil([&] { return lookups.load() > 0; }));
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
