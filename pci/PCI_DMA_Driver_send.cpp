// Frame transmission: frame image by port type, free-space check, transmit
// control block, frame block and transmit status.
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "com/LogRepeatLimit.h"
#include "com/log.h"
#include "pci/PCI_DMA_Driver.h"
#include "protocol/protocol.h"

namespace {

constexpr uint32_t kTxFailed = 0xFFFFFFFF;

#define ESSEND_RULE "###########################################################################"

int hexDigit(QChar c) {
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

// Writes the six bytes of a MAC text ("-" separators allowed) to out. A text
// that is not 12 digits long after removing "-" leaves out untouched; a pair
// that is not two hex digits gives byte 0 and an ERR line.
void applyMacText(QString text, uint8_t* out, int card, common::LogRepeatLimit& limit) {
    text.remove(QLatin1Char('-'));
    if (text.size() != 12) return;
    for (int i = 0; i < 6; ++i) {
        const int hi = hexDigit(text.at(2 * i));
        const int lo = hexDigit(text.at(2 * i + 1));
        if (hi < 0 || lo < 0) {
            LOG_ERR_LIMITED_BY(limit, "tte_index:%d, MAC convert err!", card);
            out[i] = 0;
        } else {
            out[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
    }
}

// Dotted-decimal IPv4: exactly four parts, each a decimal number 0-255 as Qt
// reads numbers (blanks around a part, as a workbook cell may hold, are fine).
bool parseIpv4(const QStringList& parts, uint32_t* address) {
    if (parts.size() != 4) return false;
    uint32_t value = 0;
    for (const QString& part : parts) {
        bool ok = false;
        const uint n = part.toUInt(&ok, 10);
        if (!ok || n > 255) return false;
        value = value << 8 | n;
    }
    *address = value;
    return true;
}

}  // namespace

int PCI_DMA_Driver::essend(uint32_t port, uint32_t porttype, QByteArray bytes, uint32_t send_len,
                           uint32_t count, const StructTTEScheduleElement& ele,
                           const StructTTEExtScheduleElement& eleExt, int bus_type,
                           std::chrono::milliseconds roomWait) {
    LOG_MSG(ESSEND_RULE "  essend request, port_id:%d, porttype:%d, send_len:%d, count:%d ", port, porttype,
            send_len, count);
    const int card = m_TTEIndex + 1;

    alignas(4) uint8_t image[es::TX_IMAGE_SIZE];
    std::memset(image, 0, sizeof image);

    // The control word has three bits for it; a larger value would spill
    // into the frame length.
    if (porttype > es::TX_CTRL_PORTTYPE_MAX) {
        LOG_ERR_LIMITED_BY(
            m_limits.portType,
            "tte_index:%d, porttype:%d does not fit the control word, port_id:%d, frame refused", card,
            porttype, port);
        return 0;
    }
    if (send_len > static_cast<uint32_t>(bytes.size())) {
        LOG_ERR_LIMITED_BY(m_limits.sendLen,
                           "tte_index:%d, send_len:%d larger than the %d payload bytes, frame refused", card,
                           send_len, bytes.size());
        return 0;
    }
    const auto* payload = reinterpret_cast<const uint8_t*>(bytes.constData());

    // Bytes the port type drops from the front of the payload, and where the
    // rest lands in the image.
    uint32_t drop = 0;
    uint32_t imageOffset = 0;
    switch (porttype) {
        case 0:
        case 1:
        case 3:
            drop = es::TX_DROP_UDP;
            break;
        case 2:
            drop = es::TX_DROP_ETH;
            break;
        default:
            break;
    }

    uint32_t ipAddress = 0;
    if (porttype == 3) {
        const QStringList parts = ele.recver_ip.split(QLatin1Char('.'));
        if (parts.size() < 4) {
            LOG_ERR_LIMITED_BY(m_limits.ipNull, "tte_index:%d, Target IP IS NULL!", card);
            return 0;
        }
        if (!parseIpv4(parts, &ipAddress)) {
            LOG_ERR_LIMITED_BY(m_limits.ipInvalid, "tte_index:%d, Target IP invalid: %s", card,
                               ele.recver_ip.toUtf8().constData());
            return 0;
        }
        imageOffset = sizeof(es::UdpAddressPrefix);
    }

    if (send_len < drop) {
        LOG_ERR_LIMITED_BY(
            m_limits.payloadShort,
            "tte_index:%d, payload of %d bytes shorter than the %d header bytes of port type %d, frame "
            "refused",
            card, send_len, drop, porttype);
        return 0;
    }
    const uint32_t copyLen = send_len - drop;
    const uint32_t length = copyLen + imageOffset;
    // Headers alone leave a frame of length 0, which no card sends and whose
    // receiver refuses it as a length error: refused here like an empty message.
    if (length == 0) {
        LOG_ERR_LIMITED_BY(m_limits.payloadShort,
                           "tte_index:%d, payload of %d bytes is only the header bytes of port type %d, "
                           "empty frame refused",
                           card, send_len, porttype);
        return 0;
    }
    if (length > es::TX_IMAGE_SIZE) {
        LOG_ERR_LIMITED_BY(
            m_limits.frameTooLong,
            "tte_index:%d, frame of %d bytes longer than %d, port_id:%d porttype:%d, frame refused", card,
            length, es::TX_IMAGE_SIZE, port, porttype);
        return 0;
    }
    if (copyLen != 0) std::memcpy(image + imageOffset, payload + drop, copyLen);

    switch (porttype) {
        case 3: {
            es::UdpAddressPrefix prefix{};
            const uint32_t udpPort = ele.ext_recv_udp_port;
            prefix.udpPort[0] = static_cast<uint8_t>(udpPort >> 8);
            prefix.udpPort[1] = static_cast<uint8_t>(udpPort);
            for (int i = 0; i < 4; ++i) prefix.ipv4[i] = static_cast<uint8_t>(ipAddress >> (24 - 8 * i));
            std::memcpy(image, &prefix, sizeof prefix);
            break;
        }
        case 4:
            applyMacText(eleExt.ext_recv_mac, image, card, m_limits.mac);
            image[11] = 0x20;
            if (bus_type >= 1 && bus_type <= 4) {
                const uint16_t etherType = es::BUS_TYPE_ETHERTYPE[bus_type];
                image[12] = static_cast<uint8_t>(etherType >> 8);
                image[13] = static_cast<uint8_t>(etherType);
            }
            break;
        case 5:
            applyMacText(eleExt.ext_recv_mac, image, card, m_limits.mac);
            applyMacText(eleExt.ext_send_mac, image + 6, card, m_limits.mac);
            image[12] = 0x08;
            image[13] = 0x00;
            break;
        default:
            break;
    }

    for (uint32_t i = 0; i < count; ++i) {
        uint32_t r = roomWait > std::chrono::milliseconds::zero()
                         ? frame_send_when_room(port, porttype, length, image, roomWait)
                         : tte_es_frame_send(port, porttype, length, image, 1);
        if (r != 0) r = tte_es_frame_send(port, porttype, length, image, 1);
        LOG_MSG(ESSEND_RULE " tte_index:%d  essend:%s, port_id:%d, porttype:%d, send_len:%d, count:%d ", card,
                r == 0 ? "ok" : "failed", port, porttype, length, count);
    }
    return 0;
}

// Holds the transmit lock for the whole frame: ports 0-255 share one control
// block, so two senders must never interleave their transfers.
uint32_t PCI_DMA_Driver::tte_es_frame_send(uint32_t port_id, uint32_t ptype, uint32_t frame_len,
                                           uint8_t* pay_load, uint32_t is_dma) {
    std::lock_guard<std::mutex> tx(m_txMutex);
    return frame_send_checked_locked(port_id, ptype, frame_len, pay_load, is_dma,
                                     tte_es_get_oport_status(port_id, frame_len));
}

// The room check and the write share one hold of the transmit lock, so a VL
// thread cannot take the room the wait saw; between two polls the lock is
// free and the time-triggered senders are never held up by the wait. A card
// that cannot be read, reads as gone or has no such port is not waited for.
uint32_t PCI_DMA_Driver::frame_send_when_room(uint32_t port_id, uint32_t ptype, uint32_t frame_len,
                                              uint8_t* pay_load, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // A frame drains in microseconds on a fast line and in milliseconds on a
    // slow one: start with short polls and lengthen them while no room comes.
    std::chrono::microseconds pause(50);
    for (;;) {
        {
            std::lock_guard<std::mutex> tx(m_txMutex);
            uint32_t freeBytes = 0;
            const TxRoom room = tx_room(port_id, frame_len, &freeBytes);
            if (room != TxRoom::Short || std::chrono::steady_clock::now() >= deadline)
                return frame_send_checked_locked(port_id, ptype, frame_len, pay_load, 1,
                                                 report_tx_room(port_id, frame_len, room, freeBytes));
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        std::this_thread::sleep_for(std::max(std::chrono::microseconds::zero(), std::min(pause, left)));
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(1));
    }
}

uint32_t PCI_DMA_Driver::frame_send_checked_locked(uint32_t port_id, uint32_t ptype, uint32_t frame_len,
                                                   uint8_t* pay_load, uint32_t is_dma, uint32_t roomStatus) {
    const int card = m_TTEIndex + 1;
    if (roomStatus != 0) {
        LOG_ERR_LIMITED_BY(m_limits.txNotReady,
                           "tte_index:%d, tx tte_es_get_oport_status not ready,port_id[%d] frame_len[%d] ",
                           card, port_id, frame_len);
        return kTxFailed;
    }
    if (tte_es_write_data(port_id, ptype, frame_len, pay_load, is_dma) == 0) return 0;
    LOG_ERR_LIMITED_BY(m_limits.txWriteFailed,
                       "tte_index:%d, tx tte_es_write_data failed, port_id[%d] frame_len[%d] ", card, port_id,
                       frame_len);
    return kTxFailed;
}

uint32_t PCI_DMA_Driver::tte_es_get_oport_status(uint32_t port_id, uint32_t frame_len) {
    uint32_t freeBytes = 0;
    const TxRoom room = tx_room(port_id, frame_len, &freeBytes);
    return report_tx_room(port_id, frame_len, room, freeBytes);
}

PCI_DMA_Driver::TxRoom PCI_DMA_Driver::tx_room(uint32_t port_id, uint32_t frame_len, uint32_t* freeBytes) {
    *freeBytes = 0;
    if (port_id > es::TX_BE_PORT) return TxRoom::NoBuffer;
    const bool be = port_id == es::TX_BE_PORT;
    uint32_t word = 0;
    if (read32(hdev.load(), be ? es::TX_BE_FILL : es::TX_FREE_SPACE, &word) == 0) return TxRoom::ReadFailed;
    // A card gone from the bus reads all ones, which would pass for room.
    if (word == es::CARD_GONE_WORD) return TxRoom::Gone;
    if (be) {
        const uint32_t fill = word & es::TX_BE_FILL_MASK;
        *freeBytes = fill >= es::TX_BE_CAPACITY ? 0 : es::TX_BE_CAPACITY - fill;
    } else {
        *freeBytes = (word & es::TX_FREE_SPACE_MASK) * es::TX_FREE_SPACE_UNIT;
    }
    return *freeBytes >= frame_len ? TxRoom::Enough : TxRoom::Short;
}

uint32_t PCI_DMA_Driver::report_tx_room(uint32_t port_id, uint32_t frame_len, TxRoom room,
                                        uint32_t freeBytes) {
    const int card = m_TTEIndex + 1;
    switch (room) {
        case TxRoom::Enough:
            return 0;
        case TxRoom::Short:
            LOG_ERR_LIMITED_BY(
                m_limits.txNoRoom,
                "tte_index:%d, memory out, buffer not enough, port_id:%d,mem_free:%d,frame_len:%d ", card,
                port_id, freeBytes, frame_len);
            break;
        case TxRoom::NoBuffer:
            LOG_ERR_LIMITED_BY(m_limits.txNoBuffer, "tte_index:%d, cannot get be buffer info, port_id:%d ",
                               card, port_id);
            break;
        case TxRoom::ReadFailed:
            LOG_ERR_LIMITED_BY(m_limits.txRoomRead, "tte_index:%d, tx free space read failed, port_id:%d ",
                               card, port_id);
            break;
        case TxRoom::Gone: {
            // One line per 10 s, not one set of lines per frame.
            const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
            int64_t last = m_txGoneReportedMs.load();
            if ((last == 0 || now - last >= 10000) && m_txGoneReportedMs.compare_exchange_strong(last, now))
                LOG_ERR("tte_index:%d, card reads all ones: gone from the bus, frames not sent", card);
            break;
        }
    }
    return kTxFailed;
}

uint32_t PCI_DMA_Driver::tte_es_write_data(uint32_t port_id, uint32_t ptype, uint32_t frame_len,
                                           uint8_t* pay_load, uint32_t /*is_dma*/) {
    const int card = m_TTEIndex + 1;
    const bool be = port_id == es::TX_BE_PORT;
    const uint32_t block = be ? es::TX_BE_CTRL_BLOCK : es::TX_CTRL_BLOCK;
    const uint32_t statusReg = be ? es::TX_BE_STATUS : es::TX_STATUS;
    const device_t dev = hdev.load();

    bool ok = write32(dev, block, es::txControlWord(port_id, ptype, frame_len)) != 0;
    ok = ok && write32(dev, block + 4, es::TX_CTRL_PREAMBLE_SFD) != 0;
    for (uint32_t off = 8; ok && off < es::TX_FRAME_OFFSET; off += 4)
        ok = write32(dev, block + off, es::TX_CTRL_PREAMBLE) != 0;
    const uint32_t padded = (frame_len + 3) & ~3u;
    ok = ok && write(dev, pay_load, padded, block + es::TX_FRAME_OFFSET, block + es::TX_FRAME_OFFSET) != 0;
    if (!ok) {
        LOG_ERR_LIMITED_BY(m_limits.txTransfer,
                           "tte_index:%d, tx transfer failed, port_id[%d] frame_len[%d] ", card, port_id,
                           frame_len);
        return kTxFailed;
    }

    uint32_t status = 0;
    if (read32(dev, statusReg, &status) == 0) {
        LOG_ERR_LIMITED_BY(m_limits.txStatusRead, "tte_index:%d, tx status read failed, port_id[%d] ", card,
                           port_id);
        return kTxFailed;
    }
    if ((status & es::TX_STATUS_ERROR_BITS) == 0) return 0;
    QThread::msleep(1);
    if (read32(dev, statusReg, &status) == 0) {
        LOG_ERR_LIMITED_BY(m_limits.txStatusRead, "tte_index:%d, tx status read failed, port_id[%d] ", card,
                           port_id);
        return kTxFailed;
    }
    if ((status & es::TX_STATUS_ERROR_BITS) == 0) return 0;
    if (status == es::TX_STATUS_TOO_LONG)
        LOG_ERR_LIMITED_BY(m_limits.txTooLongStatus,
                           "tte_index:%d, tx warning status:[0x%x][%d] length too long", card, status,
                           status);
    else
        LOG_ERR_LIMITED_BY(m_limits.txOtherStatus,
                           "tte_index:%d, tx warning status:[0x%x][%d] other error, maybe port error", card,
                           status, status);
    return kTxFailed;
}
