// Order handling and routing of the monitor flow state.
#include "com/log.h"
#include "control/FlowMonitorState.h"
#include "control/WorkbookReaders.h"
#include "pci/PCI_DMA_Driver.h"
#include "tte/TTEDriver.h"
#include "tte/TTEGlobals.h"

namespace {

enum SendType { SEND_TYPE_NONE = 0, SEND_TYPE_TT = 1, SEND_TYPE_SAMPLE = 2 };

// Bus types of essend.
constexpr int kBusTypeBestEffort = 1;
constexpr int kBusTypeRC = 2;
constexpr int kBusTypeTT = 3;
constexpr uint16_t kBestEffortPort = 256;

// Start, pause and stop select the card of index i by bit i of the mask, 0
// selects every card. Only indexes a card can have get a bit: a card of index
// 32 must not answer to the bit of card 0.
bool selectedByMask(int index, uint16_t mask) {
    if (mask == 0) return true;
    if (index < 0 || index >= static_cast<int>(workbooks::kMaxCards)) return false;
    return ((mask >> index) & 1u) != 0;
}

template <typename F>
void forEachCard(const std::vector<std::shared_ptr<TTEDriver> >* cards, F f) {
    if (cards == nullptr) return;
    for (const std::shared_ptr<TTEDriver>& card : *cards)
        if (card) f(*card);
}

}  // namespace

void FlowMonitorState::controlDriver(const StructTTEOrderData& order) {
    switch (order.cmd) {
        case TTE_ORDER_RESET:
            forEachCard(m_pDriver, [](TTEDriver& card) { card.m_TTE_State.store(TTE_CARD_STATE_INIT); });
            break;

        case TTE_ORDER_CHANGEMODE:
            // One send type for all cards: the last card in a known mode decides it.
            forEachCard(m_pDriver, [this](TTEDriver& card) {
                switch (card.m_TTE_WorkMode.load()) {
                    case TTE_CARD_MODE_MONITOR:
                        card.m_TTE_WorkMode.store(TTE_CARD_MODE_INTERACTIVE);
                        m_send_type = SEND_TYPE_TT;
                        break;
                    case TTE_CARD_MODE_INTERACTIVE:
                        card.m_TTE_WorkMode.store(TTE_CARD_MODE_HG);
                        m_send_type = SEND_TYPE_SAMPLE;
                        break;
                    case TTE_CARD_MODE_HG:
                        card.m_TTE_WorkMode.store(TTE_CARD_MODE_MONITOR);
                        m_send_type = SEND_TYPE_NONE;
                        break;
                    default:
                        break;
                }
            });
            break;

        case TTE_ORDER_START:
        case TTE_ORDER_PAUSE:
        case TTE_ORDER_STOP: {
            const int state = order.cmd == TTE_ORDER_START   ? TTE_CARD_STATE_SENDING
                              : order.cmd == TTE_ORDER_PAUSE ? TTE_CARD_STATE_PAUSE
                                                             : TTE_CARD_STATE_STOP;
            forEachCard(m_pDriver, [&](TTEDriver& card) {
                if (!selectedByMask(card.m_TTEIndex, order.param2)) return;
                card.m_TTE_State.store(state);
                if (m_send_type == SEND_TYPE_TT) {
                    if (order.cmd == TTE_ORDER_START)
                        card.StartSendTTData();
                    else if (order.cmd == TTE_ORDER_PAUSE)
                        card.PauseSendTTData();
                    else
                        card.StopSendTTData();
                } else if (m_send_type == SEND_TYPE_SAMPLE) {
                    if (order.cmd == TTE_ORDER_START)
                        card.StartSendSampleData();
                    else if (order.cmd == TTE_ORDER_PAUSE)
                        card.PauseSendSampleData();
                    else
                        card.StopSendSampleData();
                }
            });
            break;
        }

        case TTE_ORDER_LOAD_SCHEDULE:
            LoadScheduleFile();
            break;
        case TTE_ORDER_LOAD_TT:
            LoadTTFile();
            break;
        case TTE_ORDER_LOAD_HG:
            // Before the load: whoever sees the cards' new state (a host, a
            // state report) must see the repeat setting that goes with it.
            if (order.param1 == 0 || order.param1 == 1) HG_SEND_TIMES.store(order.param1);
            LoadHGFile();
            break;

        case TTE_ORDER_MODE: {
            const int mode = order.param1;
            if (mode != TTE_CARD_MODE_MONITOR && mode != TTE_CARD_MODE_HG &&
                mode != TTE_CARD_MODE_INTERACTIVE)
                break;
            if (m_pDriver == nullptr || m_pDriver->empty()) break;
            forEachCard(m_pDriver, [mode](TTEDriver& card) { card.m_TTE_WorkMode.store(mode); });
            m_send_type = mode == TTE_CARD_MODE_MONITOR ? SEND_TYPE_NONE
                          : mode == TTE_CARD_MODE_HG    ? SEND_TYPE_SAMPLE
                                                        : SEND_TYPE_TT;
            break;
        }

        // Modes go to every card: these orders carry no card mask.
        case TTE_ORDER_REDUMMODE:
            forEachCard(m_pDriver, [&](TTEDriver& card) { card.set_redum_mode(order.param1); });
            break;
        case TTE_ORDER_DMAMODE:
            forEachCard(m_pDriver, [&](TTEDriver& card) { card.set_mode(order.param1); });
            break;

        default:
            // 9, 10, 11, 15, 16 and unknown codes are accepted and do nothing.
            break;
    }
}

void FlowMonitorState::sendMsgData(const StructTTEMessage& msg, const QByteArray& /*body*/) {
    const QByteArray vlid = msg.vlid.toUtf8();
    // The listeners refuse an empty payload at the input already; one that
    // comes this far anyway is refused the same way. The card would put a
    // frame of length 0 on the bus, which every receiver reads as a length
    // error.
    if (msg.msg.isEmpty()) {
        ++m_emptyRefused;
        LOG_ERR_LIMITED_BY(m_emptyLines,
                           "TTE Message refused: empty payload, tte_index[%d], port[%d], porttype[%d], "
                           "vlid[%s] (%llu refused in all)",
                           msg.tte_index, msg.port, msg.porttype, vlid.constData(),
                           static_cast<unsigned long long>(m_emptyRefused));
        return;
    }

    // The first card of the list whose number is the message's. A configured
    // card that is not present has number 0; a message for it still goes to
    // it, so that the not-ready line below names it.
    TTEDriver* card = nullptr;
    unsigned long number = 0;
    const int configured = m_pDriver != nullptr ? static_cast<int>(m_pDriver->size()) : 0;
    if (m_pDriver != nullptr) {
        for (const std::shared_ptr<TTEDriver>& c : *m_pDriver) {
            if (!c) continue;
            number = c->get_pci_device_id();
            if (number == msg.tte_index) {
                card = c.get();
                break;
            }
        }
        for (size_t i = 0; card == nullptr && i < m_pDriver->size(); ++i) {
            const std::shared_ptr<TTEDriver>& c = (*m_pDriver)[i];
            if (c && static_cast<unsigned long>(c->m_TTEIndex) + 1 == msg.tte_index) {
                card = c.get();
                number = c->get_pci_device_id();
            }
        }
    }
    if (card == nullptr) {
        ++m_noCardRefused;
        LOG_ERR_LIMITED_BY(m_noCardLines,
                           "TTE Message refused: no configured card has card number %d (%d cards "
                           "configured), port[%d], porttype[%d], vlid[%s] (%llu refused in all)",
                           msg.tte_index, configured, msg.port, msg.porttype, vlid.constData(),
                           static_cast<unsigned long long>(m_noCardRefused));
        return;
    }

    // The flow-control thread is the tables' only writer: no lock to read them here.
    StructTTEScheduleElement route;
    const auto r = m_mapRouteTable->constFind(msg.vlid);
    if (r != m_mapRouteTable->constEnd())
        route = r.value();
    else if (!msg.vlid.isEmpty())
        LOG_MSG("could not find StructTTEScheduleElement:routetable size[%d] vlid[%s]",
                m_mapRouteTable->size(), vlid.constData());

    StructTTEExtScheduleElement ext;
    const auto e = m_mapExtSchedule.constFind(msg.vlid);
    if (e != m_mapExtSchedule.constEnd())
        ext = e.value();
    else if (!msg.vlid.isEmpty())
        LOG_MSG("could not find StructTTEScheduleElement:routetable size[%d] vlid[%s]",
                m_mapRouteTable->size(), vlid.constData());

    const int busType = route.msg_type == QLatin1String("TT") ? kBusTypeTT : kBusTypeRC;

    PCI_DMA_Driver* pci = card->m_PCIDriver.load();
    const char cardIndex = static_cast<char>(card->m_TTEIndex);
    // A card's number is 0 exactly while it is not present; deciding on the
    // number matched keeps a card that comes up meanwhile from taking a
    // message meant for an absent one.
    if (number == 0 || pci == nullptr) {
        if (pci != nullptr) pci->log_cloud(QStringLiteral("pci_driver_not_ready"), cardIndex);
        LOG_MSG(
            "pci driver not ready, could not send msg, tte_index[%d], port[%d], porttype[%d], "
            "msglen:[%d],msgbyte "
            "length:[%d], msg[%s]",
            msg.tte_index, msg.port, msg.porttype, msg.msg_len, msg.msg.size(),
            QString::fromUtf8(msg.msg).toUtf8().constData());
        return;
    }

    const uint32_t length = static_cast<uint32_t>(msg.msg.size());
    // A port short of room is given time to drain: this thread is then held
    // back, the application queue fills to its marks and they hold the
    // writers back, where a refused frame would lose the message. The bound
    // keeps a stuck card from holding an order or a stop back for longer.
    const std::chrono::milliseconds roomWait = PCI_DMA_Driver::kTxRoomWait;
    switch (msg.porttype) {
        case 0:
        case 1:
        case 2:
        case 3:
            pci->essend(msg.port, msg.porttype, msg.msg, length, 1, route, ext, busType, roomWait);
            break;
        case 4:
        case 5:
            pci->essend(msg.port, msg.porttype, msg.msg, length, 1, route, ext,
                        msg.port == kBestEffortPort ? kBusTypeBestEffort : busType, roomWait);
            break;
        default:
            pci->log_cloud(QStringLiteral("porttype-not-correct"), cardIndex);
            LOG_ERR(
                "porttype not correct, tte_index[%d], port[%d], porttype[%d], msglen:[%d],msgbyte "
                "length:[%d], "
                "msg[%s]",
                msg.tte_index, msg.port, msg.porttype, msg.msg_len, msg.msg.size(),
                QString::fromUtf8(msg.msg).toUtf8().constData());
            break;
    }
}

void FlowMonitorState::sendCmdData(const StructTTECmdData& cmd) {
    const auto it = m_mapVlDriver->constFind(cmd.vlid);
    if (it != m_mapVlDriver->constEnd() && it.value()) it.value()->SendCommand(cmd.vlid, cmd);
}

void FlowMonitorState::sendVideoData(const StructTTEVideoData& video) {
    const auto it = m_mapVlDriver->constFind(video.vlid);
    if (it != m_mapVlDriver->constEnd() && it.value()) it.value()->SendVideo(video.vlid, video);
}

bool FlowMonitorState::getPortAndPortType(const QString& vlid, uint16_t& port, uint16_t& portType) {
    uint32_t sendPort = 0;
    uint16_t type = 0;
    {
        std::lock_guard<std::mutex> lock(*m_tablesMutex);
        const auto it = m_mapRouteTable->constFind(vlid);
        if (it == m_mapRouteTable->constEnd()) return false;
        sendPort = it->ext_send_port;
        type = it->sender_port_type;
    }
    // Cut to 16 bits, 65537 would address port 1: a VL whose workbook port is
    // out of range has no port to send to.
    if (sendPort > 0xFFFF) {
        LOG_ERR("vlid[%s] send port[%u] is not a port number, nothing to send to", vlid.toUtf8().constData(),
                sendPort);
        return false;
    }
    port = static_cast<uint16_t>(sendPort);
    portType = type;
    return true;
}
