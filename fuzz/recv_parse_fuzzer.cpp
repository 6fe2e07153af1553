// The card driver's parser of received buffers on a work item a faulty or
// hostile card could produce: any words, any message count, either read mode.
// It must stay inside the words it was given, make at most one record per
// message, and every record must name the card and carry at most the payload
// limit.

#include <fuzzer/FuzzedDataProvider.h>

#include <QMutex>

#include <atomic>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "pci/PCI_DMA_Driver.h"
#include "protocol/queue_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::quietLogging();
    static QMutex presentMutex;
    static std::atomic<int> present{0};
    static PCI_DMA_Driver* driver = new PCI_DMA_Driver(2, &presentMutex, &present);

    FuzzedDataProvider in(data, size);
    const uint32_t readMode = in.ConsumeBool() ? es::READ_MODE_MULTI : es::READ_MODE_SINGLE;
    const uint32_t port = in.ConsumeIntegralInRange<uint32_t>(0, es::RX_BE_PORT);
    const uint32_t datatype = in.ConsumeBool() ? es::DATA_TYPE_CT : es::DATA_TYPE_BE;
    // The count comes from 13 bits of a status register.
    const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, 8191);
    const std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
    // An exact-size heap copy, so that reading one word too far is caught.
    std::vector<uint32_t> words(rest.size() / 4);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = uint32_t(rest[4 * i]) << 24 | uint32_t(rest[4 * i + 1]) << 16 |
                   uint32_t(rest[4 * i + 2]) << 8 | uint32_t(rest[4 * i + 3]);

    std::vector<QByteArray> records;
    driver->parse_recv_data(readMode, port, words.data(), words.size(), count, datatype, records);
    if (records.size() > count) __builtin_trap();
    for (const QByteArray& r : records) {
        const CardRecord rec = decodeCardRecord(r);
        if (rec.card != 3 || rec.dataType != datatype || rec.msg.tte_index != 3 || rec.msg.port != port)
            __builtin_trap();
        if (rec.msg.msg.size() != rec.msg.msg_len ||
            rec.msg.msg.size() > static_cast<int>(es::RX_MSG_MAX_BYTES))
            __builtin_trap();
    }
    return 0;
}
