// Workbook loading of the monitor flow state: the schedule, TT and HG loads
// and their distribution to the cards.
//
// Other threads read what a load replaces: the host's route lookup reads the
// flow control's route table, each card's senders and the heartbeat read the
// card's tables. So every table is built aside and published whole: the flow
// control's under its tables lock, a card's through its own snapshot setter.
// A card's tables and state are complete before its sender hears of new data.
#include "control/FlowMonitorState.h"
#include "control/WorkbookReaders.h"
#include "tte/TTEDriver.h"

namespace {

const std::vector<std::shared_ptr<TTEDriver> >& cardList(
    const std::vector<std::shared_ptr<TTEDriver> >* cards) {
    static const std::vector<std::shared_ptr<TTEDriver> > none;
    return cards != nullptr ? *cards : none;
}

// The card numbers a load distributes by, read once per load: a card coming up
// halfway through then gets either all or none of what was meant for it.
std::vector<unsigned long> cardNumbers(const std::vector<std::shared_ptr<TTEDriver> >& cards) {
    std::vector<unsigned long> numbers;
    numbers.reserve(cards.size());
    for (const std::shared_ptr<TTEDriver>& card : cards)
        numbers.push_back(card ? card->get_pci_device_id() : 0);
    return numbers;
}

}  // namespace

bool FlowMonitorState::ReadBaseScheduleFromFile(StructTTESchedule& tteSchedule) {
    return workbooks::ReadBaseScheduleFromFile(QString::fromLatin1(workbooks::kScheduleFile), tteSchedule);
}

bool FlowMonitorState::ReadExtScheduleFromFile(StructTTESchedule& tteSchedule) {
    return workbooks::ReadExtScheduleFromFile(QString::fromLatin1(workbooks::kExtFile), m_mapExtSchedule,
                                              tteSchedule);
}

void FlowMonitorState::ReadScheduleFromFile(StructTTESchedule& tteSchedule) {
    workbooks::ReadScheduleFromFile(QString::fromLatin1(workbooks::kScheduleFile),
                                    QString::fromLatin1(workbooks::kExtFile), m_mapExtSchedule, tteSchedule);
}

void FlowMonitorState::ReadTTFromFile(StructTTETTData& tteTT) {
    workbooks::ReadTTFromFile(QString::fromLatin1(workbooks::kTTFile), tteTT);
}

void FlowMonitorState::ReadHGFromFile(StructTTESampleData& tteTT) {
    workbooks::ReadHGFromFile(QString::fromLatin1(workbooks::kHGFile), tteTT);
}

void FlowMonitorState::LoadScheduleFile() {
    StructTTESchedule schedule;
    ReadScheduleFromFile(schedule);

    QMap<QString, StructTTEScheduleElement> routes;
    for (const StructTTEScheduleElement& row : schedule.schedule_list)
        if (!routes.contains(row.vlid)) routes.insert(row.vlid, row);  // the first row of a VL wins
    {
        std::lock_guard<std::mutex> lock(*m_tablesMutex);
        m_mapRouteTable->swap(routes);
    }
    updateDriverSchedule();
}

void FlowMonitorState::updateDriverSchedule() {
    const std::vector<std::shared_ptr<TTEDriver> >& cards = cardList(m_pDriver);
    const QMap<QString, StructTTEScheduleElement>& routes = *m_mapRouteTable;

    std::vector<TTERouteTable> tables(cards.size());
    // A VL keeps the card it was first mapped to, across every later load.
    QMap<QString, std::shared_ptr<TTEDriver> > vlDriver = *m_mapVlDriver;
    for (auto it = routes.cbegin(); it != routes.cend(); ++it) {
        for (size_t i = 0; i < cards.size(); ++i) {
            if (!cards[i] || it->sender_ip != cards[i]->m_TTE_IP) continue;
            tables[i].insert(it.key(), it.value());
            if (!vlDriver.contains(it.key())) vlDriver.insert(it.key(), cards[i]);
        }
    }

    for (size_t i = 0; i < cards.size(); ++i) {
        if (!cards[i]) continue;
        cards[i]->setRouteTable(std::move(tables[i]));
        if (!routes.isEmpty()) cards[i]->setExtSchedule(m_mapExtSchedule);
        cards[i]->m_TTE_State.store(TTE_CARD_STATE_SEDULE_SET);
    }
    {
        std::lock_guard<std::mutex> lock(*m_tablesMutex);
        m_mapVlDriver->swap(vlDriver);
    }
}

void FlowMonitorState::LoadTTFile() {
    StructTTETTData tt;
    ReadTTFromFile(tt);

    QMap<QString, QVector<StructTTETTElement> > table;
    for (const StructTTETTElement& row : tt.schedule_list) table[row.vlid].append(row);
    {
        std::lock_guard<std::mutex> lock(*m_tablesMutex);
        m_mapTTData->swap(table);
    }
    updateDriverTTData();
}

void FlowMonitorState::updateDriverTTData() {
    const std::vector<std::shared_ptr<TTEDriver> >& cards = cardList(m_pDriver);
    const std::vector<unsigned long> numbers = cardNumbers(cards);
    const QMap<QString, QVector<StructTTETTElement> >& table = *m_mapTTData;

    std::vector<TTETTTable> tables(cards.size());
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        const QVector<StructTTETTElement>& group = it.value();
        if (!it.key().isEmpty()) {
            // A VL goes whole to the card its first row names.
            const unsigned long owner = group.isEmpty() ? 0 : group.first().dataCardId;
            for (size_t i = 0; i < cards.size(); ++i)
                if (numbers[i] == owner) tables[i].insert(it.key(), group);
        } else {
            // Best-effort rows go each to the card it names; every card gets the group.
            for (size_t i = 0; i < cards.size(); ++i) {
                QVector<StructTTETTElement> own;
                for (const StructTTETTElement& row : group)
                    if (row.dataCardId == numbers[i]) own.append(row);
                tables[i].insert(it.key(), own);
            }
        }
    }

    for (size_t i = 0; i < cards.size(); ++i) {
        if (!cards[i]) continue;
        cards[i]->setTTTable(std::move(tables[i]));
        cards[i]->m_TTE_State.store(TTE_CARD_STATE_TT_SET);
    }
    for (const std::shared_ptr<TTEDriver>& card : cards)
        if (card) card->SetTTData();
}

void FlowMonitorState::LoadHGFile() {
    StructTTESampleData samples;
    ReadHGFromFile(samples);

    QMap<unsigned int, QVector<StructTTESampleElement> > table;
    for (const StructTTESampleElement& row : samples.data_list) table[row.CardId].append(row);
    {
        std::lock_guard<std::mutex> lock(*m_tablesMutex);
        m_mapSampleData->swap(table);
    }
    updateDriverSampleData();
}

void FlowMonitorState::updateDriverSampleData() {
    const std::vector<std::shared_ptr<TTEDriver> >& cards = cardList(m_pDriver);
    const std::vector<unsigned long> numbers = cardNumbers(cards);
    const QMap<unsigned int, QVector<StructTTESampleElement> >& table = *m_mapSampleData;

    std::vector<TTESampleRows> rows(cards.size());
    for (size_t i = 0; i < cards.size(); ++i) {
        const auto it = table.constFind(static_cast<unsigned int>(numbers[i]));
        if (it != table.constEnd()) rows[i] = it.value();
    }

    for (size_t i = 0; i < cards.size(); ++i) {
        if (!cards[i]) continue;
        cards[i]->setSampleRows(std::move(rows[i]));
        cards[i]->m_TTE_State.store(TTE_CARD_STATE_SAMPLE_SET);
    }
    for (const std::shared_ptr<TTEDriver>& card : cards)
        if (card) card->SetSampleData();
}
