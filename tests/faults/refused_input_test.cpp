// Inputs that once got through to the card wrongly, each refused now with one
// ERR line and nothing written.
#include <gtest/gtest.h>

#include <QMutex>

#include <atomic>
#include <chrono>

#include "k7sim.h"
#include "pci/PCI_DMA_Driver.h"
#include "support/log_capture.h"

namespace {

class RefusedInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        k7sim_reset(1);
        PCI_DMA_Driver::setReadyPollIntervalForTests(std::chrono::milliseconds(1));
        pci.init_pci();
        ASSERT_EQ(present.load(), 1);
        k7sim_clear_tx(0);
    }
    void TearDown() override { pci.close(); }

    testsupport::LogCapture log;
    QMutex presentMutex;
    std::atomic<int> present{0};
    PCI_DMA_Driver pci{0, &presentMutex, &present};
};

// The control word holds the port type in three bits; 8 and up used to spill
// into the frame length, so the card got a frame of another type and length.
TEST_F(RefusedInputTest, PortTypeBeyondThreeBitsIsRefused) {
    const QByteArray payload(64, 'x');
    for (uint32_t porttype : {8u, 9u, 0x2D00u, 0xFFFFu}) {
        pci.essend(5, porttype, payload, 64, 1, StructTTEScheduleElement(), StructTTEExtScheduleElement(), 1);
        EXPECT_EQ(log.count("porttype:" + std::to_string(porttype) + " does not fit the control word"), 1)
            << log.text();
    }
    EXPECT_EQ(k7sim_tx_count(0), 0u);
    pci.essend(5, 7, payload, 64, 1, StructTTEScheduleElement(), StructTTEExtScheduleElement(), 1);
    EXPECT_EQ(k7sim_tx_count(0), 1u);
}

}  // namespace
