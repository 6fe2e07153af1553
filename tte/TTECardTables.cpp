#include "tte/TTECardTables.h"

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
    const int size = table.size();
    std::shared_ptr<const TTETTTable> next = std::make_shared<const TTETTTable>(std::move(table));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tt.swap(next);
        m_ttSize.store(size);
    }
}

void TTECardTables::setSampleRows(TTESampleRows rows) {
    const int size = rows.size();
    std::shared_ptr<const TTESampleRows> next = std::make_shared<const TTESampleRows>(std::move(rows));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sample.swap(next);
        m_sampleSize.store(size);
    }
}
