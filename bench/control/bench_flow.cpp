// Routed application messages per second: type-7 entries appended to the
// application-to-card queue, taken by the flow-control thread, routed by card
// number and VL and written by essend to an output port of the software card.
// Log lines go to a file at level 2, as in the service, or at level 1 (no MSG
// lines).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QMutex>
#include <QQueue>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <memory>
#include <vector>

#include "com/log.h"
#include "control/FlowMonitorState.h"
#include "control/MsgFlowControl.h"
#include "k7sim.h"
#include "pci/PCI_DMA_Driver.h"
#include "protocol/queue_codec.h"
#include "tte/TTEDriver.h"

namespace {

void logTo(int level) {
    static QTemporaryDir dir;
    static bool once = [] {
        common::Logger::Instance()->Init((dir.path() + "/log/bench").toUtf8().constData(), 2, 1 << 30, 2);
        return true;
    }();
    (void)once;
    common::Logger::Instance()->m_iLevel = level;
}

// One present card and the flow control on its own thread, as the service wires them.
struct Rig {
    QQueue<QByteArray> toApp;
    QMutex toAppMutex;
    QSemaphore toAppSem;
    QQueue<QByteArray> fromApp;
    QMutex fromAppMutex;
    QSemaphore fromAppSem;
    std::vector<std::shared_ptr<TTEDriver> > cards;
    std::unique_ptr<MsgFlowControl> flow;
    QThread flowThread;
    uint32_t committed = 0;  // frames the card has taken since the rig was made

    bool start() {
        k7sim_reset(K7SIM_DEFAULT_BOARDS);
        k7sim_set_tx_capacity(0, 256);
        // Routing as fast as the host goes, not the line: buffers that never fill.
        k7sim_set_tx_drain(K7SIM_ALL_BOARDS, 0, K7SIM_DEFAULT_TX_PORT_BYTES);
        PCI_DMA_Driver::setReadyPollIntervalForTests(std::chrono::milliseconds(1));
        auto card = std::make_shared<TTEDriver>(0);
        card->InitTTEAddress("1", "10.0.0.1", 0);
        card->set_send_to_app_param(&toApp, &toAppMutex, &toAppSem);
        if (!card->InitTTE()) return false;
        for (int i = 0; i < 5000 && card->m_TTEPCI_present.load() != 1; ++i) QThread::msleep(1);
        if (card->m_TTEPCI_present.load() != 1) return false;
        cards.push_back(card);

        flow = std::make_unique<MsgFlowControl>(&cards);
        StructTTEScheduleElement route;
        route.vlid = "0x0001";
        route.sender_ip = "10.0.0.1";
        route.msg_type = "TT";
        flow->m_mapRouteTable.insert(route.vlid, route);
        StructTTEExtScheduleElement ext;
        ext.ext_vlid = route.vlid;
        ext.ext_recv_mac = "00-11-22-33-44-55";
        ext.ext_send_port = 5;
        flow->currentState->m_mapExtSchedule.insert(ext.ext_vlid, ext);
        flow->SetRecvFromAppParam(&fromApp, &fromAppMutex, &fromAppSem);
        flow->moveToThread(&flowThread);
        QObject::connect(&flowThread, &QThread::started, flow.get(), &MsgFlowControl::startLienter);
        flowThread.start();
        return true;
    }

    ~Rig() {
        if (flow) {
            flow->stop();
            flowThread.quit();
            flowThread.wait();
        }
        flow.reset();
        cards.clear();
    }
};

std::unique_ptr<Rig> g_rig;

void BM_RoutedMessages(benchmark::State& state) {
    logTo(static_cast<int>(state.range(0)));
    if (!g_rig) {
        g_rig = std::make_unique<Rig>();
        if (!g_rig->start()) {
            state.SkipWithError("the card did not come up");
            return;
        }
    }
    const int batch = static_cast<int>(state.range(1));
    // Port type 4 (full frame, addresses rewritten), a typical 256-byte payload.
    StructTTEMessage m;
    m.tte_index = 1;
    m.port = 5;
    m.porttype = 4;
    m.msg = QByteArray(256, '\x5A');
    m.msg_len = 256;
    m.vlid = "0x0001";
    const QByteArray entry = encodeAppMessage(MSG_TYPE_TTE_MESSAGE, 4, encodeMessageBody(m));

    for (auto _ : state) {
        {
            QMutexLocker lock(&g_rig->fromAppMutex);
            for (int i = 0; i < batch; ++i) g_rig->fromApp.enqueue(entry);
        }
        g_rig->fromAppSem.release(batch);
        g_rig->committed += static_cast<uint32_t>(batch);
        if (k7sim_wait_tx(0, g_rig->committed, 10000) < g_rig->committed) {
            state.SkipWithError("frames missing");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RoutedMessages)->ArgNames({"log_level", "batch"})->ArgsProduct({{2, 1}, {1, 64}})->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_rig.reset();
    return 0;
}
