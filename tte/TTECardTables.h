// The card's own copies of the route, extension, TT and sample tables.
#ifndef TTE_TTECARDTABLES_H
#define TTE_TTECARDTABLES_H

#include <QMap>
#include <QString>
#include <QVector>

#include <atomic>
#include <memory>
#include <mutex>

#include "protocol/protocol.h"

using TTERouteTable = QMap<QString, StructTTEScheduleElement>;
using TTEExtScheduleTable = QMap<QString, StructTTEExtScheduleElement>;
using TTETTTable = QMap<QString, QVector<StructTTETTElement> >;
using TTESampleRows = QVector<StructTTESampleElement>;

// Every TT VL and every sample row of a card runs on a thread of its own; a
// card takes at most this many of each, so no workbook can exhaust the
// host's threads. What lies beyond is refused when the table reaches the
// card, so the table holds exactly what the senders run.
constexpr int TTE_MAX_TT_VLS_PER_CARD = 1024;
constexpr int TTE_MAX_SAMPLE_ROWS_PER_CARD = 1024;

// The flow-control thread replaces a table as a whole; every reader takes a
// snapshot that stays valid and unchanged for as long as it keeps it, so no
// reader ever sees a table half rebuilt. All members may be called from any
// thread.
class TTECardTables {
public:
    TTECardTables();

    std::shared_ptr<const TTERouteTable> routeTable() const;
    std::shared_ptr<const TTEExtScheduleTable> extSchedule() const;
    std::shared_ptr<const TTETTTable> ttTable() const;
    std::shared_ptr<const TTESampleRows> sampleRows() const;

    void setRouteTable(TTERouteTable table);
    void setExtSchedule(TTEExtScheduleTable table);
    // Keep the first TTE_MAX_TT_VLS_PER_CARD keys (ascending) or the first
    // TTE_MAX_SAMPLE_ROWS_PER_CARD rows; the rest are refused with one ERR line.
    void setTTTable(TTETTTable table);
    void setSampleRows(TTESampleRows rows);

    // Sizes as the heartbeat reports them, without taking the lock.
    int routeTableSize() const { return m_routeSize.load(); }
    int extScheduleSize() const { return m_extSize.load(); }
    int ttTableSize() const { return m_ttSize.load(); }
    int sampleRowCount() const { return m_sampleSize.load(); }

private:
    mutable std::mutex m_mutex;  // guards the four pointers, never held while a table is built or read
    std::shared_ptr<const TTERouteTable> m_route;
    std::shared_ptr<const TTEExtScheduleTable> m_ext;
    std::shared_ptr<const TTETTTable> m_tt;
    std::shared_ptr<const TTESampleRows> m_sample;
    std::atomic<int> m_routeSize{0};
    std::atomic<int> m_extSize{0};
    std::atomic<int> m_ttSize{0};
    std::atomic<int> m_sampleSize{0};
};

#endif
