// quit() against what runs beside it, in a process of its own: a second
// quit() on another thread, a start-up held as its queued call is delivered,
// and the log as quit() leaves it. The services run one after another on the
// main thread, which owns them (run(1)).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include "Kalvor.h"
#include "KalvorPrivate.h"
#include "com/log.h"
#include "k7sim.h"
#include "one_route.h"
#include "support/es_table.h"
#include "support/netns_guard.h"
#include "support/wait_until.h"

using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

const char* const kGroup = "239.255.14.3";
constexpr uint16_t kGroupPort = 41490;

int start(Kalvor& k) {
    return k.init_board("127.0.0.1", kGroup, kGroupPort);
}

// A DDS participant of this process on the service's domain: the service's
// components own the only ones, and release them last in the stop.
bool serviceParticipantLeft() {
    return eprosima::fastdds::dds::DomainParticipantFactory::get_instance()->lookup_participant(0) != nullptr;
}

std::string logText() {
    std::ifstream f("log/morvane.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class QuitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        k7sim_set_loopback(K7SIM_ALL_BOARDS, 0);
        dir = new testsupport::EsTableDir(true);
        tablesWritten = testsupport::writeOneRoute(*dir);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        ASSERT_TRUE(tablesWritten);
    }
    static testsupport::EsTableDir* dir;
    static bool tablesWritten;
};
testsupport::EsTableDir* QuitTest::dir = nullptr;
bool QuitTest::tablesWritten = false;

TEST_F(QuitTest, EachOfTwoQuitsAtOnceReturnsOnceTheServiceHasStopped) {
    Kalvor k;
    k.run(1);
    ASSERT_EQ(start(k), 0);
    ASSERT_TRUE(serviceParticipantLeft()) << "the service's participants are what the check looks at";

    // Two threads quit at once; each looks at the service as its quit() returns.
    struct After {
        std::atomic<int> participantLeft{-1};
        std::atomic<int> cardHandles{-1};
    } after[2];
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    auto quitter = [&](After& a) {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        k.quit();
        a.participantLeft.store(serviceParticipantLeft() ? 1 : 0);
        a.cardHandles.store(static_cast<int>(k7sim_open_handles(0)));
    };
    std::thread first(quitter, std::ref(after[0]));
    std::thread second(quitter, std::ref(after[1]));
    EXPECT_TRUE(waitUntil([&] { return ready.load() == 2; }, 10s));
    go.store(true);
    const bool ended = waitUntil([&] { return after[0].cardHandles >= 0 && after[1].cardHandles >= 0; }, 60s);
    if (!ended) {
        // Left behind: a quit() that never returns is the failure.
        first.detach();
        second.detach();
        FAIL() << "a quit() did not return within 60 s";
    }
    first.join();
    second.join();
    for (const After& a : after) {
        EXPECT_EQ(a.participantLeft.load(), 0)
            << "a quit() returned while the service was still being stopped";
        EXPECT_EQ(a.cardHandles.load(), 0) << "a quit() returned with the card still open";
    }
    EXPECT_EQ(KalvorPrivate::of(k), nullptr);
}

// What the start-up hook below sees and does; one start-up at a time.
struct HeldStartUp {
    Kalvor* kalvor = nullptr;
    std::thread quitter;
    std::atomic<bool> delivered{false};
    std::atomic<bool> quitBegun{false};
    std::atomic<bool> quitReturned{false};
    std::atomic<bool> quitReturnedWhileHeld{false};
};
HeldStartUp g_held;

// On the main thread, as the start-up call is delivered: another thread
// quits; the call is held until that quit() has had ample time to return.
void holdStartUpAndQuit() {
    g_held.delivered.store(true);
    g_held.quitter = std::thread([] {
        g_held.quitBegun.store(true);
        g_held.kalvor->quit();
        g_held.quitReturned.store(true);
    });
    // The quit has taken the service object: it is in its stop now.
    waitUntil([] { return g_held.quitBegun.load() && KalvorPrivate::of(*g_held.kalvor) == nullptr; }, 10s);
    // A quit that does not wait for the call returns within this time.
    waitUntil([] { return g_held.quitReturned.load(); }, 1500ms);
    g_held.quitReturnedWhileHeld.store(g_held.quitReturned.load());
}

TEST_F(QuitTest, QuitAbandonsAStartUpWhoseCallIsBeingDelivered) {
    QFile::remove("log/morvane.log");
    Kalvor k;
    k.run(1);
    g_held.kalvor = &k;
    for (std::atomic<bool>* flag :
         {&g_held.delivered, &g_held.quitBegun, &g_held.quitReturned, &g_held.quitReturnedWhileHeld})
        flag->store(false);
    KalvorPrivate::startupDeliveredForTests.store(holdStartUpAndQuit);
    std::atomic<int> rs{99};
    std::thread starter([&] { rs.store(start(k)); });
    // The main thread owns the service: its events deliver the start-up call.
    const bool delivered = waitUntil(
        [] {
            QCoreApplication::processEvents();
            return g_held.delivered.load();
        },
        20s);
    KalvorPrivate::startupDeliveredForTests.store(nullptr);
    if (!waitUntil([&] { return rs.load() != 99 && (!delivered || g_held.quitReturned.load()); }, 60s)) {
        // Left behind: a call that never returns is the failure.
        starter.detach();
        if (g_held.quitter.joinable()) g_held.quitter.detach();
        FAIL() << "init_board or quit() did not return within 60 s";
    }
    starter.join();
    if (g_held.quitter.joinable()) g_held.quitter.join();
    ASSERT_TRUE(delivered) << "the start-up call never came";

    EXPECT_FALSE(g_held.quitReturnedWhileHeld.load())
        << "quit() returned while the start-up call was still being delivered";
    EXPECT_TRUE(g_held.quitReturned.load());
    EXPECT_EQ(rs.load(), -1);
    const std::string log = logText();
    EXPECT_EQ(log.find("MSG: Morvane Start"), std::string::npos) << "the abandoned start-up ran:\n" << log;
    EXPECT_NE(log.find("shut down during its start-up"), std::string::npos) << log;
    EXPECT_FALSE(serviceParticipantLeft());
}

TEST_F(QuitTest, WhatTheStopLoggedIsInTheFileWhenQuitReturns) {
    Kalvor k;
    k.run(1);
    ASSERT_EQ(start(k), 0);
    k.quit();
    // Read before anything else could write the lines still waiting.
    const std::string atReturn = logText();
    common::Logger::Instance()->Flush();
    const std::string flushed = logText();
    ASSERT_GE(flushed.size(), atReturn.size());
    EXPECT_EQ(atReturn.size(), flushed.size()) << "lines of the stop written only after quit() returned:\n"
                                               << flushed.substr(atReturn.size());
    EXPECT_NE(atReturn.find("MSG: service stopped"), std::string::npos) << "the stop's last line";
}

}  // namespace
