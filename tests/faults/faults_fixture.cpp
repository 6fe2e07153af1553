/*
 * These fixture methods run the whole service against simulated boards so that faults can be
 * injected per card. SetUp wires the app-side input and output queues into the flow object and
 * starts it on its own thread. startCards injects each card's fault, writes the schedule, ext and
 * TT workbooks, waits until every card settles, then posts the mode, schedule and TT orders and
 * waits for the senders' TT threads. post and postOrder feed the input queue; drainRecords and
 * collectFrames gather what came back, per card. TearDown goes through shutDown, which stops the
 * flow thread before the cards.
 */
#include "faults_fixture.h"

#include <QFile>

#include "com/SharedQueueLock.h"
#include "pci/PCI_DMA_Driver.h"
#include "support/wait_until.h"

namespace faulttest {

using testsupport::waitUntil;

void FaultsTest::SetUp() {
    FlowTest::SetUp();
    ASSERT_TRUE(dir.isValid());
    k7sim_set_loopback(K7SIM_ALL_BOARDS, 0);
    flow->SetRecvFromAppParam(&fromApp, &fromAppMutex, &fromAppSem);
    flow->set_send_to_app_param(&toApp, &toAppMutex, &toAppSem);
    // The flow object is moved to flowThread before the thread starts, so startLienter, connected
    // to started, runs on that thread.
    flow->moveToThread(&flowThread);
    QObject::connect(&flowThread, &QThread::started, flow.get(), &MsgFlowControl::startLienter);
    flowThread.start();
}

void FaultsTest::TearDown() {
    shutDown();
    FlowTest::TearDown();
}

// The elapsed time is returned so that a test can bound how long shutdown takes.
std::chrono::milliseconds FaultsTest::shutDown() {
    const auto start = std::chrono::steady_clock::now();
    if (flowThread.isRunning()) {
        flow->stop();
        // After stop, one release wakes anything waiting on the input semaphore so it can see the
        // stop. The thread is then quit and joined before the cards stop.
        fromAppSem.release(1);
        flowThread.quit();
        flowThread.wait();
    }
    for (auto& card : cards) card->stop();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Card i gets faults[i]. OpenFails needs no simulator setup here because the card is added as
// absent; the other faults are set on the board before its card is added.
void FaultsTest::startCards(const std::vector<Fault>& faults, char version) {
    faults_ = faults;
    std::vector<StructTTEScheduleElement> routes;
    std::vector<StructTTEExtScheduleElement> ext;
    for (int i = 0; i < static_cast<int>(faults.size()); ++i) {
        const auto board = static_cast<uint32_t>(i);
        switch (faults[static_cast<size_t>(i)]) {
            case Fault::None:
            case Fault::OpenFails:  // addCard injects it
                break;
            case Fault::NeverReady:
                k7sim_set_ready_script(board, 1, 1, K7SIM_NEVER);
                break;
            case Fault::BusCheck:
                k7sim_fail_bus_check(board, K7SIM_FOREVER, 0x12345678);
                break;
            case Fault::PortsWontLock:
                k7sim_set_lock_fault(board, kCtPort, K7SIM_LOCK_FAIL, K7SIM_FOREVER);
                k7sim_set_lock_fault(board, kBePort, K7SIM_LOCK_FAIL, K7SIM_FOREVER);
                break;
        }
        addCard(i, cardIp(i),
                faults[static_cast<size_t>(i)] == Fault::OpenFails ? flowtest::Card::Absent
                                                                   : flowtest::Card::Present);
        routes.push_back(flowtest::route(vlOf(i), cardIp(i), "TT", kTTPeriodMs, kPlainPortType));
        ext.push_back(flowtest::extRow(vlOf(i), cardIp(i), ttPortOf(i)));
    }
    ASSERT_TRUE(dir.writeSchedule(routes));
    ASSERT_TRUE(dir.writeExt(ext));
    ASSERT_TRUE(writeTTVersion(version));

    // Every card settles: up, given up on, or refused at open.
    ASSERT_TRUE(waitUntil([&] {
        for (int i = 0; i < static_cast<int>(faults.size()); ++i) {
            const Fault f = faults[static_cast<size_t>(i)];
            PCI_DMA_Driver* pci = cards[static_cast<size_t>(i)]->m_PCIDriver.load();
            if (f == Fault::OpenFails && (pci == nullptr || !pci->closed_for_good())) return false;
            if (f == Fault::NeverReady && k7sim_status_reads(static_cast<uint32_t>(i)) < 30) return false;
            if (sends(i) && cards[static_cast<size_t>(i)]->m_TTEPCI_present.load() != 1) return false;
        }
        return true;
    }));

    // Orders are posted only after every card has settled, in mode, schedule, TT order. The final
    // wait holds until each sending card runs exactly one TT thread, for its own VL.
    postOrder(TTE_ORDER_MODE, TTE_CARD_MODE_INTERACTIVE);
    postOrder(TTE_ORDER_LOAD_SCHEDULE);
    postOrder(TTE_ORDER_LOAD_TT);
    ASSERT_TRUE(waitUntil([&] {
        for (int i = 0; i < static_cast<int>(faults.size()); ++i)
            if (sends(i) && cards[static_cast<size_t>(i)]->ttVlThreadCount() != 1) return false;
        return true;
    }));
}

bool FaultsTest::writeTTVersion(char version) {
    std::vector<StructTTETTElement> rows;
    for (int i = 0; i < kCards; ++i) {
        StructTTETTElement row;
        row.vlid = vlOf(i);
        // Card numbers in the TT workbook start at 1, so card index i is written as i + 1. Each
        // payload carries sequence 0 and the given version.
        row.dataCardId = static_cast<quint16>(i + 1);
        row.data = taggedPayload(i, 0, version);
        rows.push_back(row);
    }
    // The workbook is written under another name and then renamed, so a load running at that
    // moment reads either the old or the new workbook whole.
    const QString tmp = dir.path("tt.xlsx.new");
    if (!testsupport::writeXlsx(tmp, testsupport::ttSheet(rows))) return false;
    // rename(2) replaces the old file in one step.
    return std::rename(QFile::encodeName(tmp).constData(),
                       QFile::encodeName(dir.path("tt.xlsx")).constData()) == 0;
}

void FaultsTest::post(const QByteArray& entry) {
    {
        QMutexLocker lock(&fromAppMutex);
        // The entry is enqueued under the mutex, and the semaphore is released after unlocking,
        // one release per entry.
        fromApp.enqueue(entry);
    }
    fromAppSem.release(1);
}

void FaultsTest::postOrder(quint16 cmd, quint16 param1, quint16 param2) {
    post(
        encodeAppMessage(MSG_TYPE_TTE_ORDER, 4, encodeOrderBody(StructTTEOrderData{cmd, param1, param2, 0})));
}

void FaultsTest::drainRecords() {
    QQueue<QByteArray> taken;
    {
        SharedQueueLock lock(&toAppMutex);
        // The whole output queue is swapped out under the lock, so the lock is held only briefly
        // while the entries are decoded outside it.
        taken.swap(toApp);
    }
    for (const QByteArray& entry : taken) {
        const CardRecord r = decodeCardRecord(entry);
        // Records carry card numbers from 1, hence the minus one. Log records are only counted;
        // other records have their payload tag decoded.
        Received& to = received[static_cast<int>(r.card) - 1];
        if (r.dataType == CARD_RECORD_LOG)
            ++to.logRecords;
        else
            to.tags.push_back(tagOf(r.msg.msg));
    }
}

void FaultsTest::collectFrames() {
    // One static batch of 512 frames is reused for every board. Each board is read until a take
    // returns 0, so more than 512 pending frames are all drained.
    static k7sim_frame batch[512];
    for (int b = 0; b < kCards; ++b) {
        uint32_t n = 0;
        while ((n = k7sim_take_tx_frames(static_cast<uint32_t>(b), batch, 512)) != 0)
            frames[b].insert(frames[b].end(), batch, batch + n);
    }
}

}  // namespace faulttest
