#include "tte/TTESampleSender.h"

#include <limits>
#include <system_error>

#include "com/log.h"
#include "pci/PCI_DMA_Driver.h"
#include "tte/TTEStdout.h"

std::atomic<unsigned int> HG_SEND_TIMES{0};

namespace {

using namespace tte_vl;

constexpr int kBusTypeBestEffort = 1;
constexpr int kBusTypeRC = 2;
constexpr int kBusTypeTT = 3;

// A period above this came from a negative workbook value; such a row is not
// sent rather than sleeping for weeks.
constexpr uint32_t kMaxPeriodMs = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

// Bus type by the route's message type. Routing sends every route that is not
// "TT" with the RC bus type, and so does this sender.
int busTypeOf(const QString& msgType) {
    return msgType == QLatin1String("TT") ? kBusTypeTT : kBusTypeRC;
}

}  // namespace

TTESampleSender::TTESampleSender(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present)
    : TTEVlSender(pCIDriver, tte_present) {}

TTESampleSender::~TTESampleSender() {
    endVlThreads();
}

bool TTESampleSender::InitTTE(const TTECardTables* tables) {
    TTEVlSender::InitTTE(tables);
    sending_state.store(SAMPLE_SEND_NOT_READY);
    return true;
}

void TTESampleSender::SetSampleData() {
    markNewData();
    sending_state.store(SAMPLE_SEND_READY);
    holdVlThreads();
}

void TTESampleSender::StartSendSampleData() {
    sending_state.store(SAMPLE_SEND_SENDING);
}
void TTESampleSender::PauseSendSampleData() {
    sending_state.store(SAMPLE_SEND_PAUSE);
}
void TTESampleSender::StopSendSampleData() {
    sending_state.store(SAMPLE_SEND_STOP);
}

void TTESampleSender::StartListening() {
    LOG_MSG("============== TTESampleSender thread launched! ");
    while (!shuttingDown()) {
        const unsigned long wakes = sending_state.wakeCount();
        // A card still being brought up is waited for; one that is closed, or
        // could not be opened, ends the loop.
        if (m_PCIDriver != nullptr && m_PCIDriver->closed_for_good()) break;
        if (takeNewData()) {
            startVlThreads();
            continue;
        }
        switch (sending_state.load()) {
            case SAMPLE_SEND_SENDING:
                setThreadWord(VL_SEND);
                sleepStep(kStep, wakes);
                break;
            case SAMPLE_SEND_PAUSE:
                setThreadWord(VL_PAUSE);
                sleepStep(kStep, wakes);
                break;
            case SAMPLE_SEND_STOP:
                stopVlThreads(SAMPLE_SEND_STOP, SAMPLE_SEND_NOT_READY);
                break;
            default:
                sleepStep(kStep, wakes);
                break;
        }
    }
    // No VL thread outlives the control loop.
    endVlThreads();
}

void TTESampleSender::startVlThreads() {
    beginVlThreads();
    const std::shared_ptr<const TTESampleRows> rows =
        m_tables != nullptr ? m_tables->sampleRows() : std::make_shared<const TTESampleRows>();
    const std::shared_ptr<const TTERouteTable> routes =
        m_tables != nullptr ? m_tables->routeTable() : std::make_shared<const TTERouteTable>();

    for (const StructTTESampleElement& row : *rows) {
        if (shuttingDown()) break;
        StructSending_SampleMsg record;
        record.vlinfo = StructTTEScheduleElement{};
        if (row.vlid.isEmpty()) {
            record.dataType = kBusTypeBestEffort;
        } else {
            const auto route = routes->constFind(row.vlid);
            if (route == routes->cend()) {
                LOG_ERR("StructTTEScheduleElement  Hasn't The vlid :  [%s]", row.vlid.toUtf8().constData());
            } else if (row.period > kMaxPeriodMs) {
                LOG_ERR("sample row [%s]: period %u ms out of range, row not sent",
                        row.vlid.toUtf8().constData(), row.period);
            } else {
                record.vlid = row.vlid.toStdString();
                record.content = row.data;
                record.vlinfo = route.value();
                record.period = milliseconds(row.period);
                record.dataType = busTypeOf(route.value().msg_type);
            }
        }
        record.thread_state = m_thead_send_state.atomicWord();
        try {
            startVlThread(&TTESampleSender::sendSampleMessage, this, record, m_PCIDriver);
        } catch (const std::system_error& e) {
            LOG_ERR("sample row [%s]: cannot start its thread: %s", row.vlid.toUtf8().constData(), e.what());
        }
    }
    settleVlThreads();
}

void TTESampleSender::sendSampleMessage(const StructSending_SampleMsg& tt_msg, PCI_DMA_Driver* pPCIDriver) {
    TTEStateWord& word = m_thead_send_state;
    // Prepared at once: a thread that starts late may first see the word
    // already past "prepare".
    StructTTEScheduleElement route = tt_msg.vlinfo;
    for (;;) {
        const int w = tt_msg.thread_state->load();
        switch (w) {
            case VL_PREPARE:
                route = tt_msg.vlinfo;
                word.sleepWhileEquals(w, kStep);
                break;
            case VL_PREPARED:
                tteStdoutLine("HG Data Prepared for Sending message, wait for to send:");
                word.sleepWhileEquals(w, kStep);
                break;
            case VL_SEND:
                if (tt_msg.content.isEmpty())
                    word.sleepWhileEquals(w, kStep);
                else
                    sendRow(tt_msg, pPCIDriver, route);
                break;
            case VL_PAUSE:
                tteStdoutLine("HG Data  Pause send message:");
                word.sleepWhileEquals(w, kStep);
                break;
            case VL_STOP:
                tteStdoutLine("HG Data  Stop send message:");
                return;
            default:
                word.sleepWhileEquals(w, kStep);
                break;
        }
    }
}

// Writes the row's frame once per period while the word stays VL_SEND, to
// absolute deadlines. Returns the word that ended the loop.
int TTESampleSender::sendRow(const StructSending_SampleMsg& tt_msg, PCI_DMA_Driver* pPCIDriver,
                             const StructTTEScheduleElement& route) {
    TTEStateWord& word = m_thead_send_state;
    const StructTTEExtScheduleElement ext{};
    const milliseconds period = tt_msg.period;
    SlotGrid grid(tt_msg.vlid);
    for (;;) {
        const bool present = pPCIDriver != nullptr && pPCIDriver->m_TTEPCI_present->load() == 1;
        if (present) {
            tteStdoutLine("HG Data Sending message:HG_SEND_TIMES:", HG_SEND_TIMES.load());
            pPCIDriver->essend(route.ext_send_port, route.sender_port_type, tt_msg.content,
                               static_cast<uint32_t>(tt_msg.content.size()), 1, route, ext, tt_msg.dataType);
            if (HG_SEND_TIMES.load() == 0) {
                // One frame per start: pause the whole sender, unless a newer
                // command (new data, stop) has replaced the start meanwhile.
                if (sending_state.compareExchange(SAMPLE_SEND_SENDING, SAMPLE_SEND_PAUSE) ||
                    sending_state.load() == SAMPLE_SEND_PAUSE)
                    word.compareExchange(VL_SEND, VL_PAUSE);
            }
        }
        const int w = waitNextSlot(word, period, present, grid);
        if (w != VL_SEND) return w;
    }
}
