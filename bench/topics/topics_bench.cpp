// Serialising and deserialising one filled sample of each topic type through its type support,
// against a plain copy of the same number of bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "topics/topic_samples.h"

#include "dds/HeartBeatPubSubTypes.h"
#include "protocol/TTECardStatePubSubTypes.h"
#include "protocol/TTECmdDataPubSubTypes.h"
#include "protocol/TTELogPubSubTypes.h"
#include "protocol/TTEMessagePubSubTypes.h"
#include "protocol/TTEOrderDataPubSubTypes.h"
#include "protocol/TTERcvRawDataPubSubTypes.h"
#include "protocol/TTERcvRawMessageQueuePubSubTypes.h"
#include "protocol/TTESampleDataPubSubTypes.h"
#include "protocol/TTESchedulePubSubTypes.h"
#include "protocol/TTEServiceStatePubSubTypes.h"
#include "protocol/TTETTDataPubSubTypes.h"
#include "protocol/TTEVideoDataPubSubTypes.h"

using eprosima::fastrtps::rtps::SerializedPayload_t;

namespace {

// Holds one type support, a sample filled by topic_samples::full and a payload serialised once, so
// Deserialize and Memcpy start from valid bytes and setup stays outside the timed loops.
template <class Support>
struct Fixture {
    Support support;
    typename Support::type sample = topic_samples::full<typename Support::type>();
    SerializedPayload_t payload;

    Fixture() {
        // Reserves the serialized size the support computes for this sample before the first
        // serialize writes into the payload.
        payload.reserve(support.getSerializedSizeProvider(&sample)());
        support.serialize(&sample, &payload);
    }
};

template <class Support>
void Serialize(benchmark::State& state) {
    Fixture<Support> f;
    for (auto _ : state) {
        // Each pass serialises again into the same payload; a failure stops the run and reports
        // the error.
        if (!f.support.serialize(&f.sample, &f.payload)) state.SkipWithError("serialize failed");
        benchmark::DoNotOptimize(f.payload.data);
        benchmark::ClobberMemory();
    }
    // Throughput uses the payload length set by the fixture, so all three benchmarks of a type
    // count bytes on the same basis.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.payload.length);
}

template <class Support>
void Deserialize(benchmark::State& state) {
    Fixture<Support> f;
    // Declared outside the loop, so constructing the output object is not timed.
    typename Support::type out;
    for (auto _ : state) {
        if (!f.support.deserialize(&f.payload, &out)) state.SkipWithError("deserialize failed");
        benchmark::DoNotOptimize(&out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.payload.length);
}

// The floor: copying the payload's bytes once.
template <class Support>
void Memcpy(benchmark::State& state) {
    Fixture<Support> f;
    // The destination is sized to the serialized length and allocated before the timed loop.
    std::vector<unsigned char> copy(f.payload.length);
    for (auto _ : state) {
        std::memcpy(copy.data(), f.payload.data, f.payload.length);
        // DoNotOptimize and ClobberMemory stop the compiler from dropping the copy as unused.
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.payload.length);
}

// Registers all three benchmarks for one support type, each named with the type as its template
// argument.
#define TOPIC_BENCH(Support)                  \
    BENCHMARK_TEMPLATE(Serialize, Support);   \
    BENCHMARK_TEMPLATE(Deserialize, Support); \
    BENCHMARK_TEMPLATE(Memcpy, Support)

TOPIC_BENCH(TTECmdDataPubSubType);
TOPIC_BENCH(TTEVideoDataPubSubType);
TOPIC_BENCH(TTEOrderDataPubSubType);
// Element and container supports of the same topic are registered separately, so each is measured
// on its own.
TOPIC_BENCH(TTESampleElementPubSubType);
TOPIC_BENCH(TTESampleDataPubSubType);
TOPIC_BENCH(TTETTElementPubSubType);
TOPIC_BENCH(TTETTDataPubSubType);
TOPIC_BENCH(TTEScheduleElementPubSubType);
TOPIC_BENCH(TTESchedulePubSubType);
TOPIC_BENCH(TTEMessagePubSubType);
TOPIC_BENCH(HeartBeatPubSubType);
TOPIC_BENCH(TTECardStateElementPubSubType);
TOPIC_BENCH(TTECardStatePubSubType);
TOPIC_BENCH(TTEServiceStatePubSubType);
TOPIC_BENCH(TTELogPubSubType);
TOPIC_BENCH(TTERcvRawDataPubSubType);
TOPIC_BENCH(TTEFramePubSubType);
TOPIC_BENCH(TTERcvRawMessagePubSubType);
TOPIC_BENCH(TTERcvRawMessageQueuePubSubType);

}  // namespace

// Supplies main, which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
