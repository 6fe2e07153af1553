// Test control of the software card (k7sim.h).
#include "card_registry.h"
#include "k7sim.h"

using k7drv::CardModel;
using k7drv::Registry;

namespace {

// Gives null only for a board number at or above K7SIM_MAX_BOARDS. Boards that k7sim_reset left
// absent still return their model, so the calls below act on them too.
CardModel* card(uint32_t board) {
    return Registry::instance().card(board);
}

// K7SIM_ALL_BOARDS visits all K7SIM_MAX_BOARDS models, absent ones included. An out-of-range board
// is ignored without any error.
template <typename F>
void forBoards(uint32_t board, F f) {
    if (board == K7SIM_ALL_BOARDS) {
        for (uint32_t b = 0; b < K7SIM_MAX_BOARDS; ++b) f(*card(b));
    } else if (CardModel* c = card(board)) {
        f(*c);
    }
}

}  // namespace

extern "C" {

void k7sim_reset(uint32_t boards) {
    // A count above K7SIM_MAX_BOARDS is clamped to it. The bad-handle count and the environment
    // loopback setting are reset too.
    Registry::instance().resetModel(boards);
}
uint32_t k7sim_boards(void) {
    // Before any reset this is K7SIM_DEFAULT_BOARDS.
    return Registry::instance().boards();
}

void k7sim_set_tx_drain(uint32_t board, uint64_t bits_per_second, uint32_t port_bytes) {
    // Only setters that go through forBoards accept K7SIM_ALL_BOARDS. The others hand it to
    // card(), which returns null for it, so they do nothing.
    forBoards(board, [&](CardModel& c) { c.setTxDrain(bits_per_second, port_bytes); });
}
uint32_t k7sim_tx_buffered(uint32_t board, uint32_t port) {
    CardModel* c = card(board);
    return c ? c->txBuffered(port) : 0;
}
void k7sim_set_rx_capacity(uint32_t board, uint32_t words_per_port) {
    forBoards(board, [&](CardModel& c) { c.setRxCapacity(words_per_port); });
}
void k7sim_set_lock_delay_us(uint32_t board, uint32_t us) {
    forBoards(board, [&](CardModel& c) { c.setLockDelayUs(us); });
}
void k7sim_set_reset_realism(uint32_t board, int on, uint32_t not_ready_us) {
    forBoards(board, [&](CardModel& c) { c.setResetRealism(on != 0, not_ready_us); });
}
void k7sim_set_gone(uint32_t board, int gone) {
    forBoards(board, [&](CardModel& c) { c.setGone(gone != 0); });
}
void k7sim_set_ideal(uint32_t board) {
    forBoards(board, [](CardModel& c) { c.setIdeal(); });
}

void k7sim_fail_open(uint32_t board, uint32_t count) {
    // The count is passed on unchanged, so the card model alone gives K7SIM_FOREVER its meaning.
    if (CardModel* c = card(board)) c->failOpen(count);
}
void k7sim_fail_next_open(uint32_t board) {
    // Same as a count of 1.
    k7sim_fail_open(board, 1);
}
uint32_t k7sim_open_handles(uint32_t board) {
    CardModel* c = card(board);
    return c ? c->openHandles() : 0;
}

void k7sim_set_ready_script(uint32_t board, uint32_t table_reads, uint32_t host_reads, uint32_t es_reads) {
    if (CardModel* c = card(board)) c->setReadyScript(table_reads, host_reads, es_reads);
}
uint32_t k7sim_status_reads(uint32_t board) {
    CardModel* c = card(board);
    return c ? c->statusReads() : 0;
}

void k7sim_set_config_word(uint32_t board, uint32_t value) {
    if (CardModel* c = card(board)) c->setConfigWord(value);
}
uint32_t k7sim_config_word(uint32_t board) {
    CardModel* c = card(board);
    return c ? c->configWord() : 0;
}
uint32_t k7sim_config_writes(uint32_t board, uint32_t* values, uint32_t max) {
    CardModel* c = card(board);
    // An out-of-range board also gives 0, which a caller cannot tell apart from a board with no
    // config writes.
    return c ? c->configWrites(values, max) : 0;
}

void k7sim_fail_bus_check(uint32_t board, uint32_t reads, uint32_t value) {
    if (CardModel* c = card(board)) c->failBusCheck(reads, value);
}

uint32_t k7sim_inject(uint32_t board, uint32_t port, uint32_t porttype, uint32_t channel, const void* bytes,
                      uint32_t len) {
    CardModel* c = card(board);
    // 0 means refused or out of range. Sequence numbers start at 1, so 0 never names a queued
    // message.
    return c ? c->inject(port, porttype, channel, bytes, len) : 0;
}
uint32_t k7sim_inject_words(uint32_t board, uint32_t port, const uint32_t* words, uint32_t count) {
    CardModel* c = card(board);
    return c ? c->injectWords(port, words, count) : 0;
}
uint32_t k7sim_pending(uint32_t board, uint32_t port) {
    CardModel* c = card(board);
    return c ? c->pending(port) : 0;
}
uint32_t k7sim_pending_total(uint32_t board) {
    CardModel* c = card(board);
    return c ? c->pendingTotal() : 0;
}
void k7sim_set_lock_fault(uint32_t board, uint32_t port, uint32_t fault, uint32_t count) {
    if (CardModel* c = card(board)) c->setLockFault(port, fault, count);
}
void k7sim_force_rx_counts(uint32_t board, uint32_t rx, int32_t msgs, int32_t total_words) {
    // Negative values pass through as signed, so -1 reaches the model as its clear marker.
    if (CardModel* c = card(board)) c->forceRxCounts(rx, msgs, total_words);
}
void k7sim_fail_port_command(uint32_t board, uint32_t rx, uint32_t cmd, uint32_t count) {
    if (CardModel* c = card(board)) c->failPortCommand(rx, cmd, count);
}
uint32_t k7sim_port_commands(uint32_t board, uint32_t rx, uint32_t* words, uint32_t max) {
    CardModel* c = card(board);
    return c ? c->portCommands(rx, words, max) : 0;
}
void k7sim_clear_port_commands(uint32_t board) {
    if (CardModel* c = card(board)) c->clearPortCommands();
}

void k7sim_set_tx_free(uint32_t board, uint32_t value) {
    if (CardModel* c = card(board)) c->setTxFree(value);
}
void k7sim_set_be_fill(uint32_t board, uint32_t value) {
    if (CardModel* c = card(board)) c->setBeFill(value);
}
void k7sim_set_tx_status(uint32_t board, uint32_t tx, uint32_t first, uint32_t second, uint32_t frames) {
    if (CardModel* c = card(board)) c->setTxStatus(tx, first, second, frames);
}
uint32_t k7sim_tx_count(uint32_t board) {
    CardModel* c = card(board);
    return c ? c->txCount() : 0;
}
uint32_t k7sim_tx_frames(uint32_t board, k7sim_frame* out, uint32_t max) {
    CardModel* c = card(board);
    // With false, the copied frames stay in the record, so a later call returns them again.
    return c ? c->txFrames(out, max, false) : 0;
}
uint32_t k7sim_take_tx_frames(uint32_t board, k7sim_frame* out, uint32_t max) {
    CardModel* c = card(board);
    // With true, the copied frames are removed, so each frame is returned once.
    return c ? c->txFrames(out, max, true) : 0;
}
uint32_t k7sim_wait_tx(uint32_t board, uint32_t count, uint32_t timeout_ms) {
    CardModel* c = card(board);
    // Can block for up to timeout_ms inside the card; an out-of-range board returns 0 at once.
    return c ? c->waitTx(count, timeout_ms) : 0;
}
void k7sim_clear_tx(uint32_t board) {
    if (CardModel* c = card(board)) c->clearTx();
}
void k7sim_set_tx_capacity(uint32_t board, uint32_t frames) {
    if (CardModel* c = card(board)) c->setTxCapacity(frames);
}
void k7sim_set_loopback(uint32_t board, int on) {
    // on is captured by value and turned into a bool for each board.
    forBoards(board, [on](CardModel& c) { c.setLoopback(on != 0); });
}
int k7sim_loopback(uint32_t board) {
    CardModel* c = card(board);
    // An out-of-range board reads as off.
    return c && c->loopback() ? 1 : 0;
}

void k7sim_fail_transfers(uint32_t board, uint32_t lo, uint32_t hi, uint32_t count) {
    if (CardModel* c = card(board)) c->failTransfers(lo, hi, count);
}
void k7sim_set_latency_ns(uint32_t board, uint32_t ns) {
    forBoards(board, [ns](CardModel& c) { c.setLatencyNs(ns); });
}
void k7sim_trace(uint32_t board, int on) {
    if (CardModel* c = card(board)) c->trace(on != 0);
}
uint32_t k7sim_trace_read(uint32_t board, k7sim_transfer* out, uint32_t max) {
    CardModel* c = card(board);
    return c ? c->traceRead(out, max) : 0;
}
uint64_t k7sim_reg_reads(uint32_t board, uint32_t addr) {
    CardModel* c = card(board);
    return c ? c->regReads(addr) : 0;
}
uint64_t k7sim_reg_writes(uint32_t board, uint32_t addr) {
    CardModel* c = card(board);
    return c ? c->regWrites(addr) : 0;
}

void k7sim_get_counters(uint32_t board, k7sim_counters* out) {
    // A null out is ignored. For an out-of-range board every counter is zeroed, so out is written
    // in both cases.
    if (!out) return;
    if (CardModel* c = card(board)) {
        c->counters(out);
    } else {
        *out = k7sim_counters{};
    }
}
uint64_t k7sim_bad_handle_calls(void) {
    // One count for the whole registry, not per board. withCard adds to it on any call with a
    // null, closed or stale handle, close included, and resetModel sets it back to 0.
    return Registry::instance().badHandleCalls();
}
}
