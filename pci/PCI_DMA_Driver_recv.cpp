// Receive polls: has-data scan, port lock protocol, port reads into work items.
#include <QThread>

#include "com/LogRepeatLimit.h"
#include "com/log.h"
#include "pci/PCI_DMA_Driver.h"

#define RECV_STARS "****************************************"

uint8_t PCI_DMA_Driver::recv_ct_data_hasdata(uint32_t Read_Mode, uint32_t Recv_Mode) {
    std::lock_guard<common::TicketMutex> all(m_mutex_all);
    // A poll that lost the race with close() must not touch the card.
    if (hdev.load() == nullptr) return es::STA_POLL_DONE;
    // The parse worker waits for room: the card keeps its frames meanwhile.
    if (m_parseWaiting.load()) return es::STA_POLL_DONE;

    const int card = m_TTEIndex + 1;
    uint32_t GROUP_Value = 0;
    uint32_t PORT_Value = 0;
    for (uint32_t g = 0; g < es::RX_CT_GROUPS; ++g) {
        read32(hdev.load(), es::RX_CT_GROUP_HAS_DATA, &GROUP_Value);
        // Only the low 16 bits name groups: all ones is a card gone from the bus.
        if (GROUP_Value == es::CARD_GONE_WORD) {
            report_card_gone_locked(-1);
            return es::STA_POLL_DONE;
        }
        if (g == 0) card_answers_locked();
        if ((GROUP_Value >> g & 1u) == 0) continue;
        for (uint32_t q = 0; q < es::RX_PORTS_PER_GROUP; ++q) {
            read32(hdev.load(), es::ctPortHasData(g), &PORT_Value);
            if ((PORT_Value >> q & 1u) == 0) continue;
            const uint32_t Port_ID = es::RX_PORTS_PER_GROUP * g + q;
            const uint8_t open = tte_es_open_oport(Read_Mode, Port_ID, es::RX_CT_PORT_CTR, es::RX_CT_STATUS1);
            // A card that left the bus during the poll: whatever its window
            // shows now is no message, and no reset reaches it.
            if (open == es::STA_CARD_GONE) {
                report_card_gone_locked(static_cast<int>(Port_ID));
                return es::STA_POLL_DONE;
            }
            if (open == es::STA_PORT_READY) {
                const uint8_t r =
                    tte_es_read_data(Read_Mode, Recv_Mode, Port_ID, es::RX_CT_PORT_CTR, es::RX_CT_STATUS1,
                                     reinterpret_cast<uint32_t*>(es::RX_CT_WINDOW));
                if (r == es::STA_CARD_GONE || !close_port_locked(Port_ID)) {
                    report_card_gone_locked(static_cast<int>(Port_ID));
                    return es::STA_POLL_DONE;
                }
                if (r != es::STA_READ_DONE)
                    LOG_ERR_LIMITED_BY(m_limits.ctRecvErr, "[ct_hasdata]tte_index:%d, Recv Err:0x%x", card,
                                       r);
            } else {
                reset_after_error_locked();
                LOG_ERR_LIMITED_BY(m_limits.ctOpenErr, "tte_index:%d, tte_es_open_oport Port_ID:[%d] error!",
                                   card, Port_ID);
                LOG_ERR_LIMITED_BY(m_limits.ctOpenErrStatus,
                                   RECV_STARS "Recv_Sta_Ok===Judge_sta :0x%x===0x%x", es::STA_PORT_READY,
                                   open);
                LOG_ERR_LIMITED_BY(
                    m_limits.ctOpenErrPort,
                    RECV_STARS "PORT_Value===CT_PORT_HAS_DATA(Group_Offset) ===PORT_ID:0x%x===0x%x===0x%x",
                    PORT_Value, es::ctPortHasData(g), Port_ID);
            }
        }
    }
    return es::STA_POLL_DONE;
}

uint8_t PCI_DMA_Driver::recv_be_ext_data_hasdata(uint32_t Read_Mode, uint32_t Recv_Mode) {
    std::lock_guard<common::TicketMutex> all(m_mutex_all);
    // After close() the bus check would read 0 and reset a released card.
    if (hdev.load() == nullptr) return es::STA_POLL_DONE;
    if (m_parseWaiting.load()) return es::STA_POLL_DONE;

    const int card = m_TTEIndex + 1;
    uint32_t busCheck = 0;
    read32(hdev.load(), es::ES_BUS_CHECK, &busCheck);
    if (busCheck == es::CARD_GONE_WORD) {
        // Nothing answers: a reset would reach no card, and every register
        // would claim data.
        report_card_gone_locked(-1);
        return es::STA_POLL_DONE;
    }
    card_answers_locked();
    if (busCheck != es::ES_BUS_CHECK_VALUE) {
        reset_after_error_locked();
        LOG_ERR_LIMITED_BY(m_limits.busCheck,
                           "tte_index:%d, pci bus is not correct, Read_Mode:%d ,Recv_Mode:%d ,%d", card,
                           Read_Mode, Recv_Mode, busCheck);
    }

    uint32_t hasData = 0;
    read32(hdev.load(), es::RX_BE_HAS_DATA, &hasData);
    if ((hasData & 1u) == 0) return es::STA_POLL_DONE;

    const uint8_t open = tte_es_open_oport(Read_Mode, es::RX_BE_PORT, es::RX_BE_PORT_CTR, es::RX_BE_STATUS1);
    if (open == es::STA_CARD_GONE) {
        report_card_gone_locked(es::RX_BE_PORT);
        return open;
    }
    if (open != es::STA_PORT_READY) {
        LOG_ERR_LIMITED_BY(m_limits.beOpenErr, "[be_hasdata]tte_index:%d, Judge_Recv_Sta Err: %x    %x", card,
                           open, es::STA_PORT_READY);
        return open;
    }
    const uint8_t r = tte_es_read_be_data(Read_Mode, Recv_Mode, es::RX_BE_PORT, es::RX_BE_PORT_CTR,
                                          es::RX_BE_STATUS1, reinterpret_cast<uint32_t*>(es::RX_BE_WINDOW));
    if (r == es::STA_CARD_GONE || !close_port_locked(es::RX_BE_PORT)) {
        report_card_gone_locked(es::RX_BE_PORT);
        return es::STA_CARD_GONE;
    }
    if (r != es::STA_READ_DONE)
        LOG_ERR_LIMITED_BY(m_limits.beRecvErr, "[be_hasdata]tte_index:%d, Recv Err:0x%x", card, r);
    return r;
}

// A reset brings the card's configuration back to its power-on value; a card
// that was brought up gets its redundancy mode back at once.
void PCI_DMA_Driver::reset_after_error_locked() {
    reset_card_locked();
    if (m_TTEPCI_present != nullptr && m_TTEPCI_present->load() == 1)
        apply_redum_mode_locked(m_redumMode.load());
}

void PCI_DMA_Driver::report_card_gone_locked(int port) {
    m_readsAllOnes.store(true);
    if (port >= 0) m_gonePort = port;
    const auto now = std::chrono::steady_clock::now();
    if (m_goneReported.time_since_epoch().count() != 0 && now - m_goneReported < std::chrono::seconds(10))
        return;
    m_goneReported = now;
    m_goneLineOpen = true;
    LOG_ERR("tte_index:%d, card reads all ones: gone from the bus, receive polls skipped", m_TTEIndex + 1);
}

void PCI_DMA_Driver::card_answers_locked() {
    if (!m_readsAllOnes.load()) return;
    // The port in hand when the card went may still be locked, its batch
    // latched: a release gives the batch back without consuming it.
    if (m_gonePort >= 0) {
        const uint32_t port = static_cast<uint32_t>(m_gonePort);
        write32(hdev.load(), port == es::RX_BE_PORT ? es::RX_BE_PORT_CTR : es::RX_CT_PORT_CTR,
                es::RX_CMD_RELEASE | port);
        m_gonePort = -1;
    }
    m_readsAllOnes.store(false);
    if (m_goneLineOpen) {
        m_goneLineOpen = false;
        LOG_MSG("tte_index:%d, card answers again: receive polls resume", m_TTEIndex + 1);
    }
}

uint8_t PCI_DMA_Driver::tte_es_open_oport(uint32_t Read_Mode, uint32_t Port_ID, uint64_t pPORT_CTR,
                                          uint64_t pSTATUS1) {
    const int card = m_TTEIndex + 1;
    if (Port_ID > es::RX_BE_PORT) {
        LOG_ERR_LIMITED_BY(m_limits.badPort, "tte_index:%d, Enter tte_es_open_oport Port_ID:[%d], Lock_err!",
                           card, Port_ID);
        return es::STA_BAD_PORT;
    }
    const uint8_t Lock_sta = judge_lock_status(Read_Mode, Port_ID, pPORT_CTR, pSTATUS1);
    if (Lock_sta == es::STA_CARD_GONE) return Lock_sta;
    if (Lock_sta != es::STA_LOCKED) {
        LOG_ERR_LIMITED_BY(m_limits.lockErr,
                           "tte_index:%d, Lock_Error,Err_Num=0x%x,Port_ID=%d,pPORT_CTR=0x%x,pSTATUS1=0x%x!!!",
                           card, Lock_sta, Port_ID, static_cast<uint32_t>(pPORT_CTR),
                           static_cast<uint32_t>(pSTATUS1));
        LOG_ERR_LIMITED_BY(m_limits.lockErrStatus, RECV_STARS "Lock_OK===Lock_sta :0x%x===0x%x",
                           es::STA_LOCKED, Lock_sta);
        write32(hdev.load(), static_cast<uint32_t>(pPORT_CTR), es::RX_CMD_RELEASE | Port_ID);
        return Lock_sta;
    }
    const uint8_t Data_sta = judge_data_status(pSTATUS1);
    if (Data_sta == es::STA_HAS_DATA) return es::STA_PORT_READY;
    if (Data_sta == es::STA_CARD_GONE) return Data_sta;
    LOG_ERR_LIMITED_BY(m_limits.dataErr, "tte_index:%d, Lock Data_Sta_Error,Err_Num=0x%x!!! pSTATUS1=0x%x",
                       card, Data_sta, static_cast<uint32_t>(pSTATUS1));
    LOG_ERR_LIMITED_BY(m_limits.dataErrStatus, RECV_STARS "Lock_Has_Data===Data_sta :0x%x===0x%x",
                       es::STA_HAS_DATA, Data_sta);
    write32(hdev.load(), static_cast<uint32_t>(pPORT_CTR), es::RX_CMD_CLOSE);
    return Data_sta;
}

uint8_t PCI_DMA_Driver::judge_lock_status(uint32_t Read_Mode, uint32_t Port_ID, uint64_t pPORT_CTR,
                                          uint64_t pSTATUS1) {
    uint32_t status = 0;
    for (int attempt = 0; attempt < es::RX_LOCK_TRIES; ++attempt) {
        if (Read_Mode == es::READ_MODE_MULTI)
            write32(hdev.load(), static_cast<uint32_t>(pPORT_CTR), es::RX_CMD_LOCK_MULTI | Port_ID);
        else if (Read_Mode == es::READ_MODE_SINGLE)
            write32(hdev.load(), static_cast<uint32_t>(pPORT_CTR), es::RX_CMD_LOCK_SINGLE | Port_ID);
        QThread::msleep(es::RX_LOCK_WAIT_MS);
        read32(hdev.load(), static_cast<uint32_t>(pSTATUS1), &status);
        // STATUS1 never sets all its bits: all ones is a card gone from the bus.
        if (status == es::CARD_GONE_WORD) return es::STA_CARD_GONE;
        if (status & es::RX_STATUS1_LOCKED) return es::STA_LOCKED;
        QThread::msleep(es::RX_LOCK_RETRY_MS);
    }
    return es::STA_LOCK_FAILED;
}

uint8_t PCI_DMA_Driver::judge_data_status(uint64_t STATUS1) {
    uint32_t status = 0;
    read32(hdev.load(), static_cast<uint32_t>(STATUS1), &status);
    if (status == es::CARD_GONE_WORD) return es::STA_CARD_GONE;
    return (status & es::RX_STATUS1_HAS_DATA) ? es::STA_HAS_DATA : es::STA_NO_DATA;
}

void PCI_DMA_Driver::tte_es_close_oport(uint32_t Port_ID) {
    if (!close_port_locked(Port_ID)) report_card_gone_locked(static_cast<int>(Port_ID));
}

bool PCI_DMA_Driver::close_port_locked(uint32_t Port_ID) {
    const bool be = Port_ID == es::RX_BE_PORT;
    const uint32_t ctr = be ? es::RX_BE_PORT_CTR : es::RX_CT_PORT_CTR;
    std::vector<DATA_INFO> batch;
    batch.swap(m_portBatch);
    uint32_t msgs = 0;
    for (const DATA_INFO& item : batch) msgs += item.Num_Of_Msgs;
    if (write32(hdev.load(), ctr, es::RX_CMD_CLOSE) != 0) {
        // A card that left the bus during the read lost the close, and its
        // window read all ones somewhere in the batch: only a card that still
        // answers after the close has delivered what was read.
        uint32_t after = 0;
        read32(hdev.load(), be ? es::RX_BE_STATUS1 : es::RX_CT_STATUS1, &after);
        if (after == es::CARD_GONE_WORD) {
            if (!batch.empty())
                LOG_ERR_LIMITED_BY(
                    m_limits.goneBatch,
                    "tte_index:%d, Port_ID:[%d] card gone from the bus during the read: its %d "
                    "messages not handed on",
                    m_TTEIndex + 1, Port_ID, msgs);
            return false;
        }
        for (DATA_INFO& item : batch) queue_work_item(std::move(item));
        return true;
    }
    // The card never saw the close: the port stays locked and keeps the
    // batch, so the next poll reads it again. Handing it on now as well would
    // deliver it twice. The release unlocks the port without consuming.
    LOG_ERR_LIMITED_BY(
        m_limits.closeFailed,
        "tte_index:%d, Port_ID:[%d] close failed, its %d messages stay on the card and are read again",
        m_TTEIndex + 1, Port_ID, msgs);
    write32(hdev.load(), ctr, es::RX_CMD_RELEASE | Port_ID);
    return true;
}

uint8_t PCI_DMA_Driver::tte_es_read_data(uint32_t Read_Mode, uint32_t /*Recv_Mode*/, uint32_t Port_ID,
                                         uint64_t /*pPORT_CTR*/, uint64_t pSTATUS1, uint32_t* /*pSTATUS2*/) {
    return read_port(Read_Mode, Port_ID, static_cast<uint32_t>(pSTATUS1), es::RX_CT_WINDOW, recv_multi_buff,
                     es::DATA_TYPE_CT);
}

uint8_t PCI_DMA_Driver::tte_es_read_be_data(uint32_t Read_Mode, uint32_t /*Recv_Mode*/, uint32_t Port_ID,
                                            uint64_t /*pPORT_CTR*/, uint64_t pSTATUS1,
                                            uint32_t* /*pSTATUS2*/) {
    return read_port(Read_Mode, Port_ID, static_cast<uint32_t>(pSTATUS1), es::RX_BE_WINDOW,
                     recv_be_multi_buff, es::DATA_TYPE_BE);
}

// Reads a locked port into a work item, held until the port's close takes
// effect. A failed transfer or a length the buffer cannot hold drops the
// item; the caller closes the port either way.
uint8_t PCI_DMA_Driver::read_port(uint32_t Read_Mode, uint32_t Port_ID, uint32_t pSTATUS1, uint32_t window,
                                  uint32_t* buffer, uint32_t datatype) {
    m_portBatch.clear();
    const int card = m_TTEIndex + 1;
    const device_t dev = hdev.load();
    uint32_t Total_Len = 0;
    uint32_t status1 = 0;

    if (Read_Mode == es::READ_MODE_SINGLE) {
        uint32_t status2 = 0, status3 = 0, status4 = 0;
        if (read32(dev, window, &status2) == 0 || read32(dev, window + 4, &status3) == 0 ||
            read32(dev, window + 8, &status4) == 0 || read32(dev, pSTATUS1, &status1) == 0)
            return es::STA_READ_FAILED;
        if (status1 == es::CARD_GONE_WORD) return es::STA_CARD_GONE;
        const uint32_t LENGTH = status4 >> es::RX_LENGTH_SHIFT;
        const uint32_t words = LENGTH / 4 + (LENGTH % 4 != 0 ? 1 : 0);
        buffer[0] = status2;
        buffer[1] = status3;
        buffer[2] = status4;
        if (words != 0 && read(dev, buffer + es::RX_HEADER_WORDS, 4 * words,
                               window + es::RX_WINDOW_DATA_OFFSET, window + es::RX_WINDOW_DATA_OFFSET) == 0)
            return es::STA_READ_FAILED;
        Total_Len = words + es::RX_HEADER_WORDS;
    } else {
        uint32_t lengthWord = 0;
        if (read32(dev, pSTATUS1 + es::RX_TOTAL_LEN_OFFSET, &lengthWord) == 0 ||
            read32(dev, pSTATUS1, &status1) == 0)
            return es::STA_READ_FAILED;
        if (lengthWord == es::CARD_GONE_WORD || status1 == es::CARD_GONE_WORD) return es::STA_CARD_GONE;
        Total_Len = lengthWord & es::RX_TOTAL_LEN_MASK;
        if (Total_Len > es::RX_BUFFER_WORDS) {
            LOG_ERR_LIMITED_BY(m_limits.totalLen, "tte_index:%d, Port_ID:[%d] Data Total_Len%d >%d", card,
                               Port_ID, Total_Len, es::RX_BUFFER_WORDS);
            return es::STA_READ_FAILED;
        }
        if (Total_Len != 0 && read(dev, buffer, 4 * Total_Len, window + es::RX_WINDOW_DATA_OFFSET,
                                   window + es::RX_WINDOW_DATA_OFFSET) == 0)
            return es::STA_READ_FAILED;
    }

    // The item holds exactly the words read: a message count the data does
    // not bear out must not turn whatever follows them into messages.
    DATA_INFO item;
    item.Read_Mode = Read_Mode;
    item.Port_ID = Port_ID;
    item.Recv_Addr.assign(buffer, buffer + Total_Len);
    item.Num_Of_Msgs = (status1 & es::RX_STATUS1_MSGS_MASK) >> es::RX_STATUS1_MSGS_SHIFT;
    item.datatype = datatype;
    m_portBatch.push_back(std::move(item));
    return es::STA_READ_DONE;
}

void PCI_DMA_Driver::queue_work_item(DATA_INFO&& item) {
    {
        std::lock_guard<std::mutex> lock(m_workMutex);
        m_workDatas.push_back(std::move(item));
    }
    m_semWork.release(1);
}
