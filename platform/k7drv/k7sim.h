/* Test control of the software end-system card behind libk7drv_so.so.
 *
 * Only tests, benchmarks and the example host include this header; the service
 * reaches the card through k7cmdboard_def.h alone. Every call may be made from
 * any thread; each takes the lock of the board it names, never a driver lock.
 *
 * Card words are big-endian in card memory. Values passed and returned here
 * are card words as numbers (the value a driver gets after swapping), except
 * message payloads and frame bytes, which are bytes in memory order. */
#ifndef K7SIM_H
#define K7SIM_H

#ifdef K7DRV_SERVICE_SIDE
#error "k7sim.h is the software card's test control; the service reaches the card through k7cmdboard_def.h only"
#endif

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Boards 0 .. K7SIM_MAX_BOARDS - 1 can exist; k7sim_reset decides how many. */
#define K7SIM_MAX_BOARDS 16u
#define K7SIM_DEFAULT_BOARDS 8u

/* Count meaning "for ever" wherever a call takes a number of reads, tries or
 * frames. */
#define K7SIM_FOREVER 0xFFFFFFFFu
/* Bus-check fault that lasts until the next card reset. */
#define K7SIM_UNTIL_RESET 0xFFFFFFFEu
/* Readiness step that never completes. */
#define K7SIM_NEVER 0xFFFFFFFFu

#define K7SIM_VENDOR_ID 0x1556u
#define K7SIM_DEVICE_ID 0x5555u

/* Receive sides: critical traffic (ports 0-511, window 0x500000) and best
 * effort (port 512, window 0x600000). */
#define K7SIM_RX_CT 0u
#define K7SIM_RX_BE 1u
#define K7SIM_CT_PORTS 512u
#define K7SIM_BE_PORT 512u
/* Message area of the multi-message window, in words after the 12 skipped
 * bytes; a lock latches the queued messages that fit into it. */
#define K7SIM_RX_BATCH_WORDS 130944u
/* Most messages one status word can report (13 bits). */
#define K7SIM_RX_BATCH_MSGS 8191u
/* Longest payload a message header can carry, in bytes (14 bits). */
#define K7SIM_MAX_PAYLOAD 16383u

/* Transmit sides: ports 0-255 (control block 0x2007C0) and port 256 (0x2017C0). */
#define K7SIM_TX_CT 0u
#define K7SIM_TX_BE 1u
/* Size of a frame area; a committed frame carries at most this many bytes. */
#define K7SIM_FRAME_MAX 2048u
/* Frames kept per board until they are taken or cleared (oldest dropped). */
#define K7SIM_DEFAULT_TX_CAPACITY 16384u

/* ---- how real the card is -------------------------------------------------
 * A fresh model behaves like a real card (the defaults below); each trait can
 * be set per board (K7SIM_ALL_BOARDS: every board) and lasts until the next
 * k7sim_reset. */

/* Transmit: every output port (0-255, and 256) has a buffer of `port_bytes`
 * that a committed frame fills by its length, and that drains at
 * `bits_per_second`. A frame that does not fit is dropped by the card
 * (counted in tx_overflows, not recorded). The free-space
 * register 0x206800 reads the least free space of ports 0-255 (a driver reads
 * it before it names the port), in units of 64 bytes, at most 0x3FFF; the
 * best-effort fill level 0x20500C reads the bytes held for port 256.
 * bits_per_second 0: buffers drain at once and never fill. */
#define K7SIM_DEFAULT_LINE_BPS 1000000000ull
#define K7SIM_DEFAULT_TX_PORT_BYTES 0x8000u
void k7sim_set_tx_drain(uint32_t board, uint64_t bits_per_second, uint32_t port_bytes);
/* Bytes waiting in the buffer of output port `port` (0-256) now. */
uint32_t k7sim_tx_buffered(uint32_t board, uint32_t port);

/* Receive: each input port holds at most `words_per_port` words of queued
 * messages (header and payload; the trailer is the window's, not the
 * queue's); a message that does not fit is dropped (rx_overflows) and its
 * injection returns 0. 0: unbounded. */
#define K7SIM_DEFAULT_RX_PORT_WORDS 65536u
void k7sim_set_rx_capacity(uint32_t board, uint32_t words_per_port);

/* A lock command takes effect `us` microseconds after it was written; until
 * then STATUS1 reads 0 and the window shows nothing. A repeated lock of the
 * same port while one is pending changes nothing; a release cancels it. */
#define K7SIM_DEFAULT_LOCK_DELAY_US 200u
void k7sim_set_lock_delay_us(uint32_t board, uint32_t us);

/* Card reset (v_reset_card). Realistic (on, the default): every receive
 * queue and transmit buffer is emptied, the configuration word returns to its
 * power-on value (0, or what k7sim_set_config_word set), and the end-system
 * status reads 0 for `not_ready_us` microseconds before the readiness script
 * applies again. Off: the reset only ends a port lock, the control blocks and
 * the bus-check fault. */
#define K7SIM_DEFAULT_RESET_NOT_READY_US 1000u
void k7sim_set_reset_realism(uint32_t board, int on, uint32_t not_ready_us);

/* Card gone (surprise removal): every read of the card gives all ones and
 * succeeds, as reads of a device that left the bus do; writes are lost; the
 * reset fails. Handles stay valid. */
void k7sim_set_gone(uint32_t board, int gone);

/* Turns all of the above off on a board: no drain limit, unbounded queues,
 * locks at once, the old gentle reset, card present. For tests that check a
 * driver path in isolation and for benchmarks that measure the host alone. */
void k7sim_set_ideal(uint32_t board);

/* ---- the whole model ---------------------------------------------------- */

/* Back to power-on state: boards 0 .. boards-1 exist (at most
 * K7SIM_MAX_BOARDS), every handle becomes invalid, every queue, frame record,
 * fault and counter is cleared, loopback returns to its default (on when the
 * environment variable K7SIM_LOOPBACK is 1). */
void k7sim_reset(uint32_t boards);
/* Number of boards that exist. */
uint32_t k7sim_boards(void);

/* ---- open ----------------------------------------------------------------- */

/* The next `count` opens of the board fail (K7SIM_FOREVER: every open). */
void k7sim_fail_open(uint32_t board, uint32_t count);
void k7sim_fail_next_open(uint32_t board);
/* Handles of the board that are open now. */
uint32_t k7sim_open_handles(uint32_t board);

/* ---- end-system status and configuration --------------------------------- */

/* Readiness script: byte 0 (tablecfgdone), byte 1 (hostcfgbyinn) and byte 2
 * (esready) of the status word 0x203040 read 0x5A from the n-th status read
 * after the last card reset on (0 or 1: at the first read; K7SIM_NEVER: never),
 * and 0x00 before. Default: ready at the first read. */
void k7sim_set_ready_script(uint32_t board, uint32_t table_reads, uint32_t host_reads, uint32_t es_reads);
/* Status reads since the last card reset. */
uint32_t k7sim_status_reads(uint32_t board);

/* End-system configuration word 0x203000: set its value (not recorded as a
 * write; it is also the value a realistic card reset brings back), read it,
 * and read the values written since the model reset (up to `max` of the most
 * recent; result: how many writes there were in all). */
void k7sim_set_config_word(uint32_t board, uint32_t value);
uint32_t k7sim_config_word(uint32_t board);
uint32_t k7sim_config_writes(uint32_t board, uint32_t* values, uint32_t max);

/* Bus-check register 0x203028 reads `value` instead of 0x87654321 for the next
 * `reads` reads (K7SIM_UNTIL_RESET: until the next card reset; K7SIM_FOREVER:
 * until cleared with reads 0). */
void k7sim_fail_bus_check(uint32_t board, uint32_t reads, uint32_t value);

/* ---- receive side --------------------------------------------------------- */

/* Queues one message on input port `port` (0-511 critical traffic, 512 best
 * effort): header word S2 = time stamp (microseconds) << 3 | channel (2 bits),
 * S3 = the board's injection sequence number (from 1), S4 = len << 18 |
 * port type (3 bits); payload `len` bytes. Returns the sequence number, or 0
 * when the board, port or length (above K7SIM_MAX_PAYLOAD) is refused. */
uint32_t k7sim_inject(uint32_t board, uint32_t port, uint32_t porttype, uint32_t channel, const void* bytes,
                      uint32_t len);
/* Queues one message given as the card's words (host numbers; header, payload
 * and any trailer exactly as the window should show them, no trailer added),
 * for messages whose header does not match their words. Returns a sequence
 * number as above, or 0. */
uint32_t k7sim_inject_words(uint32_t board, uint32_t port, const uint32_t* words, uint32_t count);
/* Messages queued on a port, latched ones included. */
uint32_t k7sim_pending(uint32_t board, uint32_t port);
/* Messages queued on every port of the board. */
uint32_t k7sim_pending_total(uint32_t board);

/* Lock faults of one input port. */
#define K7SIM_LOCK_NORMAL 0u /* clears the port's fault */
#define K7SIM_LOCK_FAIL 1u   /* the next `count` lock commands do not lock */
#define K7SIM_LOCK_EMPTY 2u  /* the next `count` locks show no data and latch nothing */
void k7sim_set_lock_fault(uint32_t board, uint32_t port, uint32_t fault, uint32_t count);

/* Forces the message count (STATUS1 bits 9-21) and the total length (the next
 * word, bits 0-16) that a locked port reports on one receive side; a negative
 * value leaves that field to the model. Lasts until cleared with -1, -1. The
 * latched batch and what a close consumes do not change. */
void k7sim_force_rx_counts(uint32_t board, uint32_t rx, int32_t msgs, int32_t total_words);

/* The next `count` writes to one side's control register (0x400000 or
 * 0x401000) whose command byte (bits 24-31) is `cmd` fail: result 0, and the
 * card never sees the command (a close that fails leaves the port locked with
 * its batch latched). K7SIM_FOREVER: until cleared with count 0. */
void k7sim_fail_port_command(uint32_t board, uint32_t rx, uint32_t cmd, uint32_t count);

/* Port control words written to one side's control register (0x400000 or
 * 0x401000), oldest first: up to `max` of the most recent (a ring of 1024);
 * result: how many were written since the last clear. */
uint32_t k7sim_port_commands(uint32_t board, uint32_t rx, uint32_t* words, uint32_t max);
void k7sim_clear_port_commands(uint32_t board);

/* ---- transmit side -------------------------------------------------------- */

/* Fixes the raw value of the free-space register 0x206800 and of the
 * best-effort fill level 0x20500C, in place of what the transmit buffers
 * give; K7SIM_TX_MODEL returns the register to the buffers. */
#define K7SIM_TX_MODEL 0xFFFFFFFFu
void k7sim_set_tx_free(uint32_t board, uint32_t value);
void k7sim_set_be_fill(uint32_t board, uint32_t value);
/* For the next `frames` frames committed on one side (K7SIM_FOREVER: all), the
 * first read of that side's status register after the commit gives `first`,
 * later reads `second`. Otherwise, and after a card reset, status reads 0. */
void k7sim_set_tx_status(uint32_t board, uint32_t tx, uint32_t first, uint32_t second, uint32_t frames);

typedef struct k7sim_frame {
    uint64_t time_ns;  /* CLOCK_MONOTONIC at the commit */
    uint32_t tx;       /* K7SIM_TX_CT or K7SIM_TX_BE: the frame area written */
    uint32_t control;  /* control word latched with the frame */
    uint32_t port;     /* control bits 0-12 */
    uint32_t porttype; /* control bits 13-15 */
    uint32_t length;   /* control bits 16-31 */
    uint32_t torn;     /* 1: the control block since the previous commit was not
                          words 0-15 in order with the fixed words, or a card
                          reset came in between */
    uint32_t offset;   /* start of the write inside the frame area (0 normally) */
    uint32_t nbytes;   /* bytes written to the frame area */
    uint8_t bytes[K7SIM_FRAME_MAX];
} k7sim_frame;

/* Frames committed since the last clear (dropped ones included). */
uint32_t k7sim_tx_count(uint32_t board);
/* Copies up to `max` of the recorded frames, oldest first, into `out`; result:
 * how many were copied. `take` also removes them from the record. */
uint32_t k7sim_tx_frames(uint32_t board, k7sim_frame* out, uint32_t max);
uint32_t k7sim_take_tx_frames(uint32_t board, k7sim_frame* out, uint32_t max);
/* Waits until at least `count` frames were committed since the last clear or
 * `timeout_ms` passed; result: the count reached. */
uint32_t k7sim_wait_tx(uint32_t board, uint32_t count, uint32_t timeout_ms);
void k7sim_clear_tx(uint32_t board);
/* How many frames the record keeps before dropping the oldest. */
void k7sim_set_tx_capacity(uint32_t board, uint32_t frames);

/* Every committed frame that is not torn comes back on the same board's input
 * port: output port p (0-255) to port p, port 256 to port 512, with the port
 * type and length of the control word, channel 0. K7SIM_ALL_BOARDS sets all. */
#define K7SIM_ALL_BOARDS 0xFFFFFFFFu
void k7sim_set_loopback(uint32_t board, int on);
int k7sim_loopback(uint32_t board);

/* ---- transfer faults, latency, trace -------------------------------------- */

/* The next `count` transfers (RecvData, SendData and the dword calls) whose
 * start address lies in [lo, hi) fail: result 0, nothing moved
 * (K7SIM_FOREVER: until cleared with count 0). One range per board. */
void k7sim_fail_transfers(uint32_t board, uint32_t lo, uint32_t hi, uint32_t count);
/* Every transfer on the board takes at least this long (0: none). */
void k7sim_set_latency_ns(uint32_t board, uint32_t ns);

#define K7SIM_READ 0u
#define K7SIM_WRITE 1u
typedef struct k7sim_transfer {
    uint32_t dir; /* K7SIM_READ or K7SIM_WRITE */
    uint32_t addr;
    uint32_t len;
    uint32_t ok; /* the call's result was nonzero */
} k7sim_transfer;
/* Records every transfer of the board while on (a ring of 65536); turning it
 * on clears the record. */
void k7sim_trace(uint32_t board, int on);
/* Up to `max` of the most recent transfers, oldest first; result: how many
 * were recorded since tracing was turned on. */
uint32_t k7sim_trace_read(uint32_t board, k7sim_transfer* out, uint32_t max);

/* Reads and writes of one register address (single-word registers only; 0
 * for anything else), since the model reset. */
uint64_t k7sim_reg_reads(uint32_t board, uint32_t addr);
uint64_t k7sim_reg_writes(uint32_t board, uint32_t addr);

/* ---- counters ------------------------------------------------------------- */

typedef struct k7sim_counters {
    uint64_t opens;           /* handles given out */
    uint64_t open_failures;   /* opens refused by a fault */
    uint64_t closes;          /* handles closed */
    uint64_t resets;          /* v_reset_card on a valid handle */
    uint64_t protocol_errors; /* stray control word, wrong port, second lock */
    uint64_t locks;           /* lock commands that took effect */
    uint64_t lock_failures;   /* lock commands refused by a fault */
    uint64_t releases;        /* release commands */
    uint64_t port_closes;     /* close commands */
    uint64_t empty_closes;    /* close commands with nothing locked */
    uint64_t delivered;       /* messages consumed by closes */
    uint64_t injected;        /* messages queued (loopback included) */
    uint64_t frames;          /* frames committed */
    uint64_t torn_frames;     /* of those, torn */
    uint64_t bus_check_failures;
    uint64_t bad_addresses;    /* transfers touching addresses outside the map */
    uint64_t failed_transfers; /* transfers failed by a fault */
    uint64_t bad_arguments;    /* null buffer with a length */
    uint64_t rx_overflows;     /* messages dropped by a full receive queue */
    uint64_t tx_overflows;     /* frames dropped by a full transmit buffer */
    uint64_t gone_reads;       /* reads answered with all ones while gone */
} k7sim_counters;
void k7sim_get_counters(uint32_t board, k7sim_counters* out);
/* Calls with a null handle or a closed handle, on any board. */
uint64_t k7sim_bad_handle_calls(void);

#ifdef __cplusplus
}
#endif

#endif
