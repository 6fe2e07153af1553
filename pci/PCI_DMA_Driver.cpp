// Construction, register access layer, bring-up, mode settings and close.
#include "pci/PCI_DMA_Driver.h"

#include <QMutexLocker>

#include <cstring>
#include <string>

#include "com/ThreadStart.h"
#include "com/log.h"

namespace {

std::atomic<int64_t> g_readyPollIntervalMs{1000};

inline uint32_t swap32(uint32_t v) {
    return __builtin_bswap32(v);
}

// Swaps the whole words of a byte buffer in place; a trailing part word stays.
void swapWords(void* data, uint32_t len) {
    auto* bytes = static_cast<unsigned char*>(data);
    for (uint32_t i = 0; i + 4 <= len; i += 4) {
        uint32_t w;
        std::memcpy(&w, bytes + i, 4);
        w = swap32(w);
        std::memcpy(bytes + i, &w, 4);
    }
}

}  // namespace

PCI_DMA_Driver::PCI_DMA_Driver(int index, QMutex* ttePresentMutex, std::atomic<int>* tte_present)
    : QObject(nullptr),
      m_TTEIndex(index),
      m_TTEPCI_present(tte_present),
      m_ttePresentMutex(ttePresentMutex),
      m_parseThreadName("pci-parse-" + std::to_string(index + 1)) {
    std::memset(recv_multi_buff, 0, sizeof recv_multi_buff);
    std::memset(recv_be_multi_buff, 0, sizeof recv_be_multi_buff);
    set_mode(2);
    set_redum_mode(0);
}

PCI_DMA_Driver::~PCI_DMA_Driver() {
    close();
}

void PCI_DMA_Driver::setReadyPollIntervalForTests(std::chrono::milliseconds interval) {
    g_readyPollIntervalMs.store(interval.count());
}

void PCI_DMA_Driver::set_send_to_app_param(QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem) {
    m_SendToAppQueue = pQueue;
    m_SendToAppMutex = pMutex;
    m_pSemSendTo = psem;
}

void PCI_DMA_Driver::set_mode(int mode) {
    m_mode.store(mode);
    Es_Sta_Info.tx_method.store(es::TX_METHOD_DMA);
    readMode.store(mode != 0 ? es::READ_MODE_MULTI : es::READ_MODE_SINGLE);
}

void PCI_DMA_Driver::set_redum_mode(int mode) {
    std::lock_guard<common::TicketMutex> all(m_mutex_all);
    m_redumMode.store(mode);
    if (hdev.load() != nullptr) apply_redum_mode_locked(mode);
}

// Caller holds m_mutex_all.
void PCI_DMA_Driver::apply_redum_mode_locked(int mode) {
    uint32_t word = 0;
    if (read32(hdev.load(), es::ES_CONFIG, &word) == 0) {
        // Writing back a word we could not read would clobber the other bits.
        LOG_ERR("tte_index:%d, es config read failed, redundancy mode %d not applied", m_TTEIndex + 1, mode);
        return;
    }
    if (mode == 1)
        word |= es::ES_CONFIG_REDUNDANCY;
    else
        word &= ~es::ES_CONFIG_REDUNDANCY;
    write32(hdev.load(), es::ES_CONFIG, word);
}

// ---- register access layer ---------------------------------------------------

uint32_t PCI_DMA_Driver::read32(device_t dev, uint32_t address, uint32_t* value) {
    *value = 0;
    if (dev == nullptr) return 0;
    uint32_t raw = 0;
    uint32_t r;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        device_t cur = hdev.load();
        if (cur == nullptr || cur != dev) return 0;
        r = RecvData(cur, &raw, 4, address);
    }
    if (r != 0) *value = swap32(raw);
    return r;
}

uint32_t PCI_DMA_Driver::write32(device_t dev, uint32_t address, uint32_t value) {
    if (dev == nullptr) return 0;
    uint32_t swapped = swap32(value);
    std::lock_guard<std::mutex> lock(m_mutex);
    device_t cur = hdev.load();
    if (cur == nullptr || cur != dev) return 0;
    return SendData(cur, &swapped, 4, address);
}

uint32_t PCI_DMA_Driver::read(device_t dev, void* pData, uint32_t len, uint32_t /*DmaDdrSize*/,
                              uint32_t ddrSize) {
    if (dev == nullptr || len == 0) return 0;
    constexpr uint32_t kPiece = 1024;
    auto* out = static_cast<unsigned char*>(pData);
    uint32_t r = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        device_t cur = hdev.load();
        if (cur == nullptr || cur != dev) return 0;
        const uint32_t full = len / kPiece;
        for (uint32_t i = 0; i < full; ++i) {
            r = RecvData(cur, out + kPiece * i, kPiece, ddrSize + kPiece * i);
            if (r == 0) return 0;
        }
        const uint32_t rest = len % kPiece;
        if (rest != 0) {
            r = RecvData(cur, out + kPiece * full, rest, ddrSize + kPiece * full);
            if (r == 0) return 0;
        }
    }
    swapWords(pData, len);
    return r;
}

uint32_t PCI_DMA_Driver::write(device_t dev, void* pData, uint32_t len, uint32_t DmaDdrSize,
                               uint32_t /*ddrSize*/) {
    if (dev == nullptr) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    device_t cur = hdev.load();
    if (cur == nullptr || cur != dev) return 0;
    return SendData(cur, pData, len, DmaDdrSize);
}

// Caller holds m_mutex_all. A reset must not fall between the transfers of a
// frame, so it also takes the transmit lock.
void PCI_DMA_Driver::reset_card_locked() {
    std::lock_guard<std::mutex> tx(m_txMutex);
    std::lock_guard<std::mutex> lock(m_mutex);
    device_t cur = hdev.load();
    if (cur != nullptr) v_reset_card(cur);
}

// ---- bring-up and close --------------------------------------------------------

// Sleeps one status-poll interval; false when close() asked bring-up to stop.
bool PCI_DMA_Driver::wait_ready_interval() {
    std::unique_lock<std::mutex> lock(m_waitMutex);
    const auto interval = std::chrono::milliseconds(g_readyPollIntervalMs.load());
    return !m_waitCv.wait_for(lock, interval, [this] { return m_closeRequested; });
}

// Writes the present flag under its mutex. Setting 1 is refused once close()
// has begun, so a close racing bring-up always ends with the flag at 0.
bool PCI_DMA_Driver::set_present(int value) {
    if (m_TTEPCI_present == nullptr) return false;
    QMutexLocker present(m_ttePresentMutex);
    if (value == 1) {
        std::lock_guard<std::mutex> wait(m_waitMutex);
        if (m_closeRequested) return false;
    }
    m_TTEPCI_present->store(value);
    return true;
}

void PCI_DMA_Driver::init_pci() {
    std::lock_guard<common::TicketMutex> all(m_mutex_all);
    {
        std::lock_guard<std::mutex> wait(m_waitMutex);
        if (m_closeRequested || m_closed.load()) return;  // closed before bring-up began
    }
    if (hdev.load() != nullptr) return;  // bring-up runs once

    device_t dev = v_open_card(es::PCI_VENDOR_ID, es::PCI_DEVICE_ID, static_cast<uint32_t>(m_TTEIndex));
    if (dev == nullptr) {
        LOG_ERR("打开第 %d 设备失败.", m_TTEIndex);
        m_closed.store(true);
        return;
    }
    hdev.store(dev);
    reset_card_locked();

    const int card = m_TTEIndex + 1;
    bool present = false;
    for (int attempt = 0; attempt < es::ES_READY_ATTEMPTS; ++attempt) {
        if (!wait_ready_interval()) break;
        uint32_t status = 0;
        read32(hdev.load(), es::ES_STATUS, &status);
        const uint32_t tableCfg = status & 0xFF;
        const uint32_t hostCfg = (status >> 8) & 0xFF;
        const uint32_t esReady = (status >> 16) & 0xFF;
        Es_Sta_Info.tablecfgdone.store(tableCfg);
        Es_Sta_Info.hostcfgbyinn.store(hostCfg);
        Es_Sta_Info.esready.store(esReady);
        if (tableCfg != es::ES_STAGE_DONE) continue;
        if (hostCfg != es::ES_STAGE_DONE) {
            LOG_ERR("tte_index:%d, es bus not ready\n", card);
            continue;
        }
        if (esReady != es::ES_STAGE_DONE) {
            LOG_ERR("tte_index:%d, es  not ready\n", card);
            continue;
        }
        LOG_MSG("es  ready\n");
        LOG_MSG("step0 start to set m_TTEPCI_present = 1:[%d]", card);
        present = set_present(1);
        if (present) LOG_MSG("step1 set m_TTEPCI_present = 1:[%d]", card);
        LOG_MSG("step0 finish to set m_TTEPCI_present = 1:[%d]", card);
        set_mode(m_mode.load());
        break;
    }

    {
        std::lock_guard<std::mutex> wait(m_waitMutex);
        if (m_closeRequested) return;  // close() is waiting for us and will release the card
    }
    if (present) {
        set_mode(m_mode.load());
        apply_redum_mode_locked(m_redumMode.load());
    }
    if (!common::startThread(m_work_thread, m_parseThreadName.c_str(), [this] { parse_worker(); }))
        close_without_worker_locked();
}

// Without its parse worker nothing the card receives would reach the host,
// and every poll would pile up work items: the card is closed for good, as
// one whose open failed. Caller holds m_mutex_all.
void PCI_DMA_Driver::close_without_worker_locked() {
    set_present(0);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        v_close_card(hdev.load());
        hdev.store(nullptr);
    }
    m_closed.store(true);
    LOG_MSG("tte_index:%d, card closed: it has no parse worker", m_TTEIndex + 1);
}

void PCI_DMA_Driver::close() {
    {
        std::lock_guard<std::mutex> wait(m_waitMutex);
        m_closeRequested = true;
    }
    m_waitCv.notify_all();
    if (hdev.load() != nullptr) set_present(0);

    std::thread worker;
    {
        std::lock_guard<common::TicketMutex> all(m_mutex_all);
        if (hdev.load() != nullptr) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                v_close_card(hdev.load());
                hdev.store(nullptr);
            }
            // Bring-up may have set the flag after the test above.
            if (m_TTEPCI_present != nullptr && m_TTEPCI_present->load() != 0) set_present(0);
        }
        m_closed.store(true);
        worker = std::move(m_work_thread);
    }
    m_semWork.release(1);
    if (worker.joinable()) worker.join();

    // What the polls read and the worker never parsed is lost with the card.
    uint32_t unparsed = 0;
    {
        std::lock_guard<std::mutex> lock(m_workMutex);
        for (const DATA_INFO& item : m_workDatas) unparsed += item.Num_Of_Msgs;
        m_workDatas.clear();
    }
    if (unparsed != 0)
        LOG_ERR("tte_index:%d, %u frames read from the card not parsed at close", m_TTEIndex + 1, unparsed);
}
