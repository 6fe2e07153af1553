// Eight cards on the software card behind a running flow-control thread, with
// the four workbooks in "../es_table/": cards can be made faulty before they
// come up, traffic injected on their input ports is counted where it leaves
// the card layer, and frames are collected as the cards write them.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QQueue>
#include <QSemaphore>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "control/flow_fixture.h"
#include "k7sim.h"
#include "fault_tags.h"
#include "support/es_table.h"

namespace faulttest {

using namespace std::chrono_literals;

class FaultsTest : public flowtest::FlowTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Brings the cards up with the given faults, writes the schedule and
    // extension workbooks (one TT VL per card, its own output port) and a TT
    // workbook of version `version`, and loads them in TT mode.
    void startCards(const std::vector<Fault>& faults, char version = 'A');
    bool healthy(int index) const { return faults_[static_cast<size_t>(index)] == Fault::None; }
    // Cards that come up and get frames to send.
    bool sends(int index) const {
        const Fault f = faults_[static_cast<size_t>(index)];
        return f != Fault::OpenFails && f != Fault::NeverReady;
    }

    void post(const QByteArray& entry);
    void postOrder(quint16 cmd, quint16 param1 = 0, quint16 param2 = 0);
    // Writes tt.xlsx whole under a temporary name and renames it into place,
    // so a load never sees half a file.
    bool writeTTVersion(char version);

    // Moves what the cards put on the card-to-application queue into `received`.
    void drainRecords();
    // Moves every board's recorded frames into `frames`.
    void collectFrames();

    // Shuts the flow control and the cards down and says how long it took.
    std::chrono::milliseconds shutDown();

    testsupport::EsTableDir dir;
    QQueue<QByteArray> fromApp;
    QMutex fromAppMutex;
    QSemaphore fromAppSem;
    QThread flowThread;
    std::vector<Fault> faults_;

    struct Received {
        std::vector<Tag> tags;  // in queue order
        int logRecords = 0;
    };
    std::map<int, Received> received;                 // by card index
    std::map<int, std::vector<k7sim_frame> > frames;  // by board
};

}  // namespace faulttest
