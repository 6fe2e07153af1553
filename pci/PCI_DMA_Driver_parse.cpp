// Parse worker: splits work items into messages and appends one
// card-to-application record per message; log records from log_cloud.
#include <algorithm>
#include <chrono>
#include <thread>

#include "com/QueueBounds.h"
#include "com/LogRepeatLimit.h"
#include "com/log.h"
#include "pci/PCI_DMA_Driver.h"
#include "com/SharedQueueLock.h"
#include "protocol/protocol.h"
#include "protocol/queue_codec.h"

namespace {

// How long the parse worker waits for room before it says so.
constexpr std::chrono::seconds kParseWaitReported{1};

}  // namespace

void PCI_DMA_Driver::parse_worker() {
    if (hdev.load() == nullptr) return;
    const int card = m_TTEIndex + 1;
    // Since when the worker has been held back: waits for room that follow
    // one another within a second count as one hold. A slow host keeps each
    // wait short (its callbacks take a batch of records at a time), while the
    // card, holding its frames during each of them, fills all the same.
    std::chrono::steady_clock::time_point heldSince{};
    std::chrono::steady_clock::time_point lastWaitEnd{};
    bool held = false;
    for (;;) {
        m_semWork.acquire(1);
        // close() nulls the handle before releasing the permit that wakes us.
        if (hdev.load() == nullptr) return;

        std::vector<DATA_INFO> items;
        {
            std::lock_guard<std::mutex> lock(m_workMutex);
            items.swap(m_workDatas);
        }
        std::vector<QByteArray> records;
        for (const DATA_INFO& item : items)
            parse_recv_data(item.Read_Mode, item.Port_ID, item.Recv_Addr.data(), item.Recv_Addr.size(),
                            item.Num_Of_Msgs, item.datatype, records);

        if (m_SendToAppQueue != nullptr && m_SendToAppMutex != nullptr && !records.empty()) {
            // Past the high-water mark the worker waits and the card keeps what
            // it holds, instead of the queue growing for as long as the host's
            // callback is slower than the cards. A close ends the wait.
            struct WaitFlag {
                std::atomic<bool>& flag;
                ~WaitFlag() { flag.store(false); }
            } waitFlag{m_parseWaiting};
            bool waitedForRoom = false;
            for (;;) {
                int queued = 0;
                {
                    SharedQueueLock lock(m_SendToAppMutex);
                    queued = m_SendToAppQueue->size();
                }
                if (queued < queue_bounds::cardToAppHighWater()) {
                    if (waitedForRoom) lastWaitEnd = std::chrono::steady_clock::now();
                    break;
                }
                m_parseWaiting.store(true);
                if (!waitedForRoom) {
                    waitedForRoom = true;
                    const auto now = std::chrono::steady_clock::now();
                    if (!held || now - lastWaitEnd > kParseWaitReported) heldSince = now;
                    held = true;
                }
                if (hdev.load() == nullptr) {
                    LOG_ERR("tte_index:%d, %d records not handled at close, the queue being full", card,
                            static_cast<int>(records.size()));
                    return;
                }
                // The polls leave frames on the card meanwhile: a wait this long
                // may have filled its receive buffers, and then it drops frames.
                const auto waited = std::chrono::steady_clock::now() - heldSince;
                if (waited >= kParseWaitReported) {
                    LOG_ERR_LIMITED_BY(
                        m_limits.parseWait,
                        "tte_index:%d, card-to-application queue at %d records: parse worker waits %d s, "
                        "the card may be dropping frames",
                        card, queued,
                        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(waited).count()));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (m_SendToAppQueue != nullptr && m_SendToAppMutex != nullptr) {
            SharedQueueLock lock(m_SendToAppMutex);
            for (QByteArray& record : records) m_SendToAppQueue->append(std::move(record));
        } else if (!records.empty()) {
            LOG_ERR_LIMITED_BY(m_limits.parseNoQueue,
                               "tte_index:%d, no card-to-application queue, %d records dropped", card,
                               static_cast<int>(records.size()));
        }
        if (m_pSemSendTo != nullptr) m_pSemSendTo->release(1);

        if (hdev.load() == nullptr) return;
    }
}

int PCI_DMA_Driver::parse_recv_data(uint32_t Read_Mode, uint32_t Port_ID, const uint32_t* Recv_Addr,
                                    size_t Recv_Words, uint32_t Num_Of_Msgs, uint32_t datatype,
                                    std::vector<QByteArray>& msgs) {
    const int card = m_TTEIndex + 1;
    if (Recv_Addr == nullptr) {
        LOG_ERR_LIMITED_BY(m_limits.parseNullAddr, "tte_index:%d, Recv_Addr is null Err: Length:%d", card, 0);
        return -1;
    }
    if (Read_Mode == es::READ_MODE_SINGLE && Num_Of_Msgs != 1) {
        LOG_ERR_LIMITED_BY(m_limits.parseSingleCount, "tte_index:%d, single Num_Of_Msgs Err: %d ", card,
                           Num_Of_Msgs);
        return -1;
    }

    uint32_t data_covert[es::RX_MSG_MAX_WORDS];
    size_t cursor = 0;
    for (uint32_t m = 0; m < Num_Of_Msgs; ++m) {
        if (Recv_Words - std::min(cursor, Recv_Words) < es::RX_HEADER_WORDS) {
            // The card counted more messages than it delivered: whatever
            // lies past the words read is no message of this port.
            LOG_ERR_LIMITED_BY(m_limits.parsePastEnd,
                               "tte_index:%d, Port_ID:[%d] %d of %d messages lie past the %d words read",
                               card, Port_ID, Num_Of_Msgs - m, Num_Of_Msgs, static_cast<int>(Recv_Words));
            return -1;
        }
        const uint32_t status4 = Recv_Addr[cursor + 2];
        const uint32_t LENGTH = status4 >> es::RX_LENGTH_SHIFT;
        const uint32_t PTYPE = status4 & es::RX_PTYPE_MASK;
        const uint32_t readCount = (LENGTH & 3u) != 0 ? (status4 >> 20) + 1 : status4 >> 20;
        cursor += es::RX_HEADER_WORDS;

        if (readCount == 0 || readCount > es::RX_MSG_MAX_WORDS)
            LOG_ERR_LIMITED_BY(m_limits.parseLength, "tte_index:%d, Length Err: Length:%d", card, LENGTH);
        if (Recv_Words - cursor < readCount) {
            LOG_ERR_LIMITED_BY(m_limits.parseRunsPast,
                               "tte_index:%d, Port_ID:[%d] message %d of %d runs past the %d words read",
                               card, Port_ID, m + 1, Num_Of_Msgs, static_cast<int>(Recv_Words));
            return -1;
        }
        // The whole message is skipped, so the ones after a refused message still parse.
        const uint32_t* payloadWords = Recv_Addr + cursor;
        cursor += readCount;
        const bool trailer = Read_Mode == es::READ_MODE_MULTI && PTYPE <= es::RX_TRAILER_MAX_PTYPE;
        // No card sends a frame without payload, and the service refuses an
        // empty message at its input: one that says length 0 is refused with
        // its "Length Err" line, never handed on as an empty frame.
        if (LENGTH == 0) {
            if (trailer) cursor += es::RX_TRAILER_WORDS;
            continue;
        }
        // A payload longer than a record holds is no frame a card delivers (a
        // window that reads all ones claims 16383 bytes): refused, never cut
        // to size and handed on.
        if (LENGTH > es::RX_MSG_MAX_BYTES) {
            LOG_ERR_LIMITED_BY(m_limits.parseTooLong,
                               "tte_index:%d, Port_ID:[%d],LENGTH too long, greater than 4*400 uint32_t "
                               "data_covert[400] ! message refused",
                               card, Port_ID);
            if (trailer) cursor += es::RX_TRAILER_WORDS;
            continue;
        }
        std::copy(payloadWords, payloadWords + readCount, data_covert);

        try {
            QByteArray payload(static_cast<int>(LENGTH), Qt::Uninitialized);
            for (uint32_t i = 0; i < LENGTH; ++i)
                payload[static_cast<int>(i)] = static_cast<char>(data_covert[i / 4] >> (24 - 8 * (i % 4)));

            StructTTEMessage message;
            message.tte_index = static_cast<quint16>(card);
            message.port = static_cast<quint16>(Port_ID);
            message.porttype = 1;
            message.msg_len = static_cast<quint16>(LENGTH);
            message.msg = payload;
            message.send_type = 1;
            msgs.push_back(
                encodeCardRecord(static_cast<quint8>(card), static_cast<quint8>(datatype), message));
        } catch (...) {
            LOG_ERR_LIMITED_BY(m_limits.parseAbort, "tte_index:%d, recive_CT_Port_ID :[%d] data_error,abort!",
                               card, Port_ID);
        }

        if (trailer) cursor += es::RX_TRAILER_WORDS;
    }
    return 0;
}

void PCI_DMA_Driver::log_cloud(QString logInfo, char index) {
    const QByteArray text = logInfo.toUtf8();
    StructTTEMessage message;
    message.tte_index = static_cast<quint16>(m_TTEIndex + 1);
    message.port = 0;
    message.porttype = 0;
    message.msg_len = static_cast<quint16>(std::min<int>(text.size(), 0xFFFF));
    message.msg = text;
    message.send_type = 0;
    const QByteArray record = encodeCardRecord(static_cast<quint8>(index + 1), es::DATA_TYPE_LOG, message);
    if (m_SendToAppQueue == nullptr || m_SendToAppMutex == nullptr) {
        LOG_ERR_LIMITED_BY(m_limits.logNoQueue,
                           "tte_index:%d, no card-to-application queue, log record dropped", m_TTEIndex + 1);
        return;
    }
    {
        SharedQueueLock lock(m_SendToAppMutex);
        m_SendToAppQueue->append(record);
    }
    if (m_pSemSendTo != nullptr) m_pSemSendTo->release(1);
}
