// Cost of the software card per call, so that benchmarks of the service
// measure the service and not the card.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "k7cmdboard_def.h"
#include "k7sim.h"

namespace {

constexpr uint32_t BUS_CHECK = 0x203028, ES_CONFIG = 0x203000, TX_CTRL = 0x2007C0, TX_FRAME = 0x200800;
constexpr uint32_t TX_STATUS = 0x200000, TX_FREE = 0x206800, CT_CTR = 0x400000, CT_GROUP = 0x40004C;
constexpr uint32_t CT_STATUS1 = 0x400110, CT_WINDOW = 0x500000;

// Each benchmark builds one of these on its stack, so every run starts from a freshly reset
// simulator with board 0 opened, and the destructor closes the handle and resets again before the
// next benchmark.
struct Open {
    device_t h;
    Open() {
        k7sim_reset(K7SIM_DEFAULT_BOARDS);
        // The cost of the card calls themselves: no line limit, locks at once.
        k7sim_set_ideal(K7SIM_ALL_BOARDS);
        k7sim_set_tx_capacity(0, 1024);
        h = v_open_card(0x1556, 0x5555, 0);
    }
    ~Open() {
        v_close_card(h);
        k7sim_reset(K7SIM_DEFAULT_BOARDS);
    }
};

void BM_ReadRegister(benchmark::State& st) {
    Open o;
    uint32_t v;
    for (auto _ : st) {
        RecvData(o.h, &v, 4, BUS_CHECK);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ReadRegister);

void BM_WriteRegister(benchmark::State& st) {
    Open o;
    uint32_t v = 0x00020000;
    for (auto _ : st) SendData(o.h, &v, 4, ES_CONFIG);
}
BENCHMARK(BM_WriteRegister);

void BM_ReadWindowPiece(benchmark::State& st) {
    Open o;
    std::vector<uint8_t> payload(1400), buf(1024);
    // Eight 1400-byte messages are queued on port 1 before the lock, so the window holds data for
    // the whole loop.
    for (int i = 0; i < 8; ++i) k7sim_inject(0, 1, 2, 0, payload.data(), uint32_t(payload.size()));
    uint32_t lock = __builtin_bswap32(0x30000001);
    // The lock is written once and never closed, so each iteration times only one 1024-byte window
    // read.
    SendData(o.h, &lock, 4, CT_CTR);
    for (auto _ : st) {
        RecvData(o.h, buf.data(), 1024, CT_WINDOW + 0x0C);
        benchmark::DoNotOptimize(buf.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * 1024);
}
BENCHMARK(BM_ReadWindowPiece);

// One frame as the transmit path writes it: free space, 16 control words, the
// frame block, the status.
void BM_SendFrame(benchmark::State& st) {
    Open o;
    std::vector<uint8_t> frame(size_t(st.range(0)));
    uint32_t ctrl[16];
    // The words go out byte-swapped; with a 64-byte frame the value before swapping is 1 | 0x4000
    // | 0x400000 = 0x00404001.
    ctrl[0] = __builtin_bswap32(1 | 2u << 13 | uint32_t(frame.size()) << 16);
    ctrl[1] = __builtin_bswap32(0x555555D5);
    for (int k = 2; k < 16; ++k) ctrl[k] = 0x55555555;
    uint32_t v;
    for (auto _ : st) {
        RecvData(o.h, &v, 4, TX_FREE);
        // Each iteration makes 19 card calls: one free-space read, 16 control-word writes, one
        // frame write and one status read.
        for (uint32_t k = 0; k < 16; ++k) SendData(o.h, &ctrl[k], 4, TX_CTRL + 4 * k);
        SendData(o.h, frame.data(), uint32_t(frame.size()), TX_FRAME);
        RecvData(o.h, &v, 4, TX_STATUS);
    }
    st.counters["frames/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
    // Inverting a rate of 19 calls per iteration gives the time per card call rather than per
    // frame.
    st.counters["ns/transfer"] = benchmark::Counter(
        double(st.iterations()) * 19, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SendFrame)->Arg(64)->Arg(1520);

// A critical-traffic poll that finds nothing: 16 group register reads.
void BM_EmptyPoll(benchmark::State& st) {
    Open o;
    uint32_t v;
    // The same group register is read 16 times per iteration, and the values are thrown away.
    for (auto _ : st)
        for (int g = 0; g < 16; ++g) RecvData(o.h, &v, 4, CT_GROUP);
}
BENCHMARK(BM_EmptyPoll);

// One message through a port: lock, status, length, window, close.
void BM_ReceiveMessage(benchmark::State& st) {
    Open o;
    std::vector<uint8_t> payload(size_t(st.range(0)));
    std::vector<uint8_t> buf(2048);
    const uint32_t lock = __builtin_bswap32(0x30000005), close = __builtin_bswap32(0x48000000);
    uint32_t s[2];
    for (auto _ : st) {
        // A new message is injected in each iteration, so every lock finds one waiting; the
        // injection cost is part of the timed loop.
        k7sim_inject(0, 5, 2, 0, payload.data(), uint32_t(payload.size()));
        SendData(o.h, const_cast<uint32_t*>(&lock), 4, CT_CTR);
        RecvData(o.h, s, 8, CT_STATUS1);
        // The low 17 bits of the second status word count 4-byte words; a count of 350 gives 1400
        // bytes, read as 1024 bytes at offset 0 and 376 bytes at offset 1024.
        const uint32_t bytes = (__builtin_bswap32(s[1]) & 0x1FFFF) * 4;
        for (uint32_t off = 0; off < bytes; off += 1024)
            RecvData(o.h, buf.data(), std::min<uint32_t>(1024, bytes - off), CT_WINDOW + 0x0C + off);
        SendData(o.h, const_cast<uint32_t*>(&close), 4, CT_CTR);
    }
}
BENCHMARK(BM_ReceiveMessage)->Arg(64)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
