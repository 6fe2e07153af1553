// Cost of turning one card-to-application record into its raw-data record
// (and, with a callback registered, its TTERcvRawMessage). No sockets: the
// publisher is neither initialised nor started.
#include <benchmark/benchmark.h>

#include <vector>

#include "dds/TTEMsgPublisher.h"
#include "protocol/queue_codec.h"

namespace {

QByteArray frameRecord(int payloadSize) {
    StructTTEMessage msg;
    msg.tte_index = 1;
    msg.port = 5;
    msg.porttype = 1;
    msg.msg_len = static_cast<uint16_t>(payloadSize);
    msg.msg = QByteArray(payloadSize, '\x5A');
    return encodeCardRecord(1, CARD_RECORD_CT_FRAME, msg);
}

void discard(TTERcvRawMessage& m) {
    benchmark::DoNotOptimize(m.data_len());
}

void BM_PublishRecord(benchmark::State& state) {
    TTEMsgPublisher pub;
    if (state.range(1) != 0) pub.RegisterDataCallback(&discard);
    const QByteArray record = frameRecord(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        bytes datagram;
        pub.publish(record, datagram);
        benchmark::DoNotOptimize(datagram.data()->data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PublishRecord)->ArgsProduct({{64, 512, 1400}, {0, 1}})->ArgNames({"payload", "callback"});

}  // namespace

BENCHMARK_MAIN();
