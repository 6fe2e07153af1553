// Frame building and transmission with what applications and workbooks put
// into a message and its route: any port, port type, length, payload, target
// IP and MAC texts. On the software card, every frame written must be whole,
// carry the port and port type it was asked for, fit the frame image, and no
// transfer may touch an address outside the card's map.

#include <fuzzer/FuzzedDataProvider.h>

#include <QMutex>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "k7sim.h"
#include "pci/PCI_DMA_Driver.h"

namespace {

constexpr uint32_t kBoard = 0;

QString text(FuzzedDataProvider& in, size_t max) {
    return QString::fromStdString(in.ConsumeRandomLengthString(max));
}

PCI_DMA_Driver* openCard() {
    static QMutex presentMutex;
    static std::atomic<int> present{0};
    k7sim_reset(1);
    PCI_DMA_Driver::setReadyPollIntervalForTests(std::chrono::milliseconds(1));
    auto* driver = new PCI_DMA_Driver(static_cast<int>(kBoard), &presentMutex, &present);
    driver->init_pci();
    if (present.load() != 1) __builtin_trap();
    return driver;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::quietLogging();
    static PCI_DMA_Driver* driver = openCard();
    static k7sim_frame frames[4];

    FuzzedDataProvider in(data, size);
    const uint32_t port = in.ConsumeIntegral<uint16_t>();
    const uint32_t porttype = in.ConsumeIntegral<uint16_t>();
    const int busType = in.ConsumeIntegralInRange<int>(-1, 6);
    const bool exactLength = in.ConsumeBool();
    const uint32_t askedLength = in.ConsumeIntegralInRange<uint32_t>(0, 4000);
    StructTTEScheduleElement route;
    route.recver_ip = text(in, 24);
    route.ext_recv_udp_port = in.ConsumeIntegral<uint32_t>();
    StructTTEExtScheduleElement ext;
    ext.ext_recv_mac = text(in, 24);
    ext.ext_send_mac = text(in, 24);
    const std::string payload = in.ConsumeRemainingBytesAsString();
    const QByteArray bytes(payload.data(), static_cast<int>(payload.size()));
    const uint32_t sendLength = exactLength ? static_cast<uint32_t>(bytes.size()) : askedLength;

    driver->essend(port, porttype, bytes, sendLength, 1, route, ext, busType);

    const uint32_t n = k7sim_take_tx_frames(kBoard, frames, 4);
    if (n > 2) __builtin_trap();  // one frame, and one retry at most
    for (uint32_t i = 0; i < n; ++i) {
        const k7sim_frame& f = frames[i];
        if (f.torn != 0 || f.port != port || f.porttype != porttype) __builtin_trap();
        if (f.length > es::TX_IMAGE_SIZE || f.length > sendLength + 8 || f.nbytes < f.length)
            __builtin_trap();
    }
    k7sim_counters c;
    k7sim_get_counters(kBoard, &c);
    if (c.bad_addresses != 0 || c.protocol_errors != 0 || c.bad_arguments != 0 || c.torn_frames != 0)
        __builtin_trap();
    return 0;
}
