// A card whose worker threads the system would not make: each is logged and
// the card still shuts down, since nothing waits for a thread that never ran.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QMutex>
#include <QQueue>
#include <QSemaphore>

#include <chrono>
#include <future>

#include "k7sim.h"
#include "support/log_capture.h"
#include "tte/TTEDriver.h"
#include "tte/TTEWorkerThread.h"

namespace {

using namespace std::chrono_literals;

TEST(WorkerStartTest, WorkerThreadsThatCannotStartAreLoggedAndNeverWaitedFor) {
    k7sim_reset(1);
    testsupport::LogCapture log;
    QQueue<QByteArray> queue;
    QMutex mutex;
    QSemaphore sem;
    auto driver = std::make_unique<TTEDriver>(0);
    driver->set_send_to_app_param(&queue, &mutex, &sem);

    // A stack size the system refuses: every start fails as when it is out of threads.
    TTEWorkerThread::setStackSizeForTests(1);
    EXPECT_TRUE(driver->InitTTE());
    TTEWorkerThread::setStackSizeForTests(0);
    for (const char* name : {"card1-pci", "card1-tt", "card1-sample", "card1-cmd", "card1-video", "card1-recv",
                             "card1-be-recv"})
        EXPECT_EQ(log.count(std::string("ERR: thread ") + name + " could not be started"), 1) << name;
    EXPECT_EQ(driver->get_pci_device_id(), 0u) << "the card was never brought up";

    // Stop and release on another thread, so a hang shows as a failure.
    auto done = std::async(std::launch::async, [&] {
        driver->stop();
        driver.reset();
    });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready)
        << "the shut-down waits for threads that never ran";
    EXPECT_EQ(k7sim_open_handles(0), 0u);
}

}  // namespace
