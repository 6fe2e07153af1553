/*
 * Holds each card table as an immutable shared snapshot. Getters copy the current pointer under
 * the mutex. Setters build a replacement, trim TT and sample tables to their caps, then swap it in
 * and record its size in an atomic. A reader keeps its older snapshot alive until it drops it, and
 * sizes are read without the lock.
 */
#include "tte/TTECardTables.h"

#include "com/log.h"

// Every pointer starts on an empty table, so a getter never returns null before the first set.
TTECardTables::TTECardTables()
    : m_route(std::make_shared<const TTERouteTable>()),
      m_ext(std::make_shared<const TTEExtScheduleTable>()),
      m_tt(std::make_shared<const TTETTTable>()),
      m_sample(std::make_shared<const TTESampleRows>()) {}

std::shared_ptr<const TTERouteTable> TTECardTables::routeTable() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_route;
}

std::shared_ptr<const TTEExtScheduleTable> TTECardTables::extSchedule() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ext;
}

std::shared_ptr<const TTETTTable> TTECardTables::ttTable() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tt;
}

std::shared_ptr<const TTESampleRows> TTECardTables::sampleRows() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sample;
}

// Each setter builds the new snapshot outside the lock and only swaps the
// pointer under it; the old table is released outside the lock too.
void TTECardTables::setRouteTable(TTERouteTable table) {
    const int size = table.size();
    std::shared_ptr<const TTERouteTable> next = std::make_shared<const TTERouteTable>(std::move(table));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_route.swap(next);
        // The size is stored under the same lock as the swap, so racing setters cannot pair one
        // table with another's size.
        m_routeSize.store(size);
    }
}

void TTECardTables::setExtSchedule(TTEExtScheduleTable table) {
    const int size = table.size();
    std::shared_ptr<const TTEExtScheduleTable> next =
        std::make_shared<const TTEExtScheduleTable>(std::move(table));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ext.swap(next);
        m_extSize.store(size);
    }
}

void TTECardTables::setTTTable(TTETTTable table) {
    if (table.size() > TTE_MAX_TT_VLS_PER_CARD) {
        const int total = table.size();
        // The card the rows were handed to, as their card column names it.
        const int card = table.first().isEmpty() ? 0 : table.first().first().dataCardId;
        // QMap iterates keys ascending, so with 1030 VLs the cut lands on the 1025th key and 6
        // keys are erased; erase returns the next iterator.
        auto cut = table.begin() + TTE_MAX_TT_VLS_PER_CARD;
        const QString firstRefused = cut.key();
        while (cut != table.end()) cut = table.erase(cut);
        LOG_ERR("card %d: TT table of %d VLs, %d from VL [%s] on refused, at most %d per card", card, total,
                total - TTE_MAX_TT_VLS_PER_CARD, firstRefused.toUtf8().constData(), TTE_MAX_TT_VLS_PER_CARD);
    }
    const int size = table.size();
    std::shared_ptr<const TTETTTable> next = std::make_shared<const TTETTTable>(std::move(table));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tt.swap(next);
        m_ttSize.store(size);
    }
}

void TTECardTables::setSampleRows(TTESampleRows rows) {
    if (rows.size() > TTE_MAX_SAMPLE_ROWS_PER_CARD) {
        const int total = rows.size();
        // rows exceeds the cap here, so first() is valid.
        const int card = static_cast<int>(rows.first().CardId);
        rows.resize(TTE_MAX_SAMPLE_ROWS_PER_CARD);
        // With 1030 rows, rows 1 to 1024 stay and the line reports 6 refused from row 1025.
        LOG_ERR("card %d: %d sample rows, %d from row %d on refused, at most %d per card", card, total,
                total - TTE_MAX_SAMPLE_ROWS_PER_CARD, TTE_MAX_SAMPLE_ROWS_PER_CARD + 1,
                TTE_MAX_SAMPLE_ROWS_PER_CARD);
    }
    const int size = rows.size();
    std::shared_ptr<const TTESampleRows> next = std::make_shared<const TTESampleRows>(std::move(rows));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sample.swap(next);
        m_sampleSize.store(size);
    }
}
