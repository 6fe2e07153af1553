// Fixture of the order, loading and routing tests: a flow control with its
// monitor state over cards on the software card model, the cards'
// card-to-application queue, and frame read-back.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QQueue>
#include <QSemaphore>
#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "control/FlowMonitorState.h"
#include "control/MsgFlowControl.h"
#include "k7sim.h"
#include "protocol/protocol.h"
#include "protocol/queue_codec.h"
#include "support/log_capture.h"
#include "tte/TTEDriver.h"

namespace flowtest {

using namespace std::chrono_literals;

// Present: brought up on the software card (card number index + 1).
// Absent: its open fails, so it has its access object and workers but card
// number 0. Bare: never set up, no access object and no workers (any index).
enum class Card { Present, Absent, Bare };

class FlowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Adds a card to the end of the card list; index is also the board number.
    TTEDriver& addCard(int index, const QString& ip = QString(), Card kind = Card::Present);
    // Stops and releases every card.
    void clearCards() {
        cards.clear();
        kinds.clear();
    }
    // Waits until every present card is up and every absent card gave up.
    bool waitCards();

    FlowMonitorState& state() { return *static_cast<FlowMonitorState*>(flow->currentState); }
    void order(quint16 cmd, quint16 param1 = 0, quint16 param2 = 0);
    void message(quint16 tteIndex, const QString& vlid, quint16 port, quint16 porttype,
                 const QByteArray& payload);

    // Records the cards put on the card-to-application queue since the last call.
    std::vector<CardRecord> takeRecords();

    // Declared so that the flow control goes first, then the cards, then the queue.
    QQueue<QByteArray> toApp;
    QMutex toAppMutex;
    QSemaphore toAppSem;
    std::vector<std::shared_ptr<TTEDriver> > cards;
    std::vector<Card> kinds;
    std::unique_ptr<MsgFlowControl> flow;
    testsupport::LogCapture log;
};

// Frames the board committed since the last clear, oldest first.
std::vector<k7sim_frame> sentFrames(uint32_t board);
QByteArray frameBytes(const k7sim_frame& f);
// Mean interval between consecutive frames, in milliseconds.
double meanIntervalMs(const std::vector<k7sim_frame>& frames);
// True once the board has written nothing for `window` (bounded wait).
bool waitSilent(uint32_t board, std::chrono::milliseconds window = 150ms);

// A payload of `size` bytes starting with `tag`, the rest counting up.
QByteArray payload(char tag, int size);

StructTTEScheduleElement route(const QString& vlid, const QString& senderIp, const QString& msgType = "TT",
                               quint16 periodMs = 0, quint16 portType = 4);
StructTTEExtScheduleElement extRow(const QString& vlid, const QString& cardIp, quint32 sendPort,
                                   const QString& recvMac = QString());

}  // namespace flowtest
