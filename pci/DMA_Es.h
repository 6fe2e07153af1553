// End-system card: register addresses, bit fields, port commands, status codes
// and the packed layouts that the card reads and writes. Card words are
// big-endian in card memory; the constants here are host-order values.
#ifndef PCI_DMA_ES_H
#define PCI_DMA_ES_H

#include <atomic>
#include <cstdint>

namespace es {

// ---- identity ---------------------------------------------------------------
constexpr uint32_t PCI_VENDOR_ID = 0x1556;
constexpr uint32_t PCI_DEVICE_ID = 0x5555;

// ---- end-system control and status ------------------------------------------
constexpr uint32_t ES_CONFIG = 0x203000;          // configuration word
constexpr uint32_t ES_CONFIG_REDUNDANCY = 0x200;  // bit 9: redundancy on
constexpr uint32_t ES_BUS_CHECK = 0x203028;       // reads ES_BUS_CHECK_VALUE while the bus works
constexpr uint32_t ES_BUS_CHECK_VALUE = 0x87654321;
constexpr uint32_t ES_STATUS = 0x203040;  // bytes 0..2: table config, host config, ES ready
constexpr uint32_t ES_STAGE_DONE = 0x5A;  // each status byte once its stage is done
constexpr int ES_READY_ATTEMPTS = 30;

// ---- transmit ---------------------------------------------------------------
constexpr uint32_t TX_BE_PORT = 256;             // best-effort output port; 0..255 are the TT/RC ports
constexpr uint32_t TX_CTRL_BLOCK = 0x2007C0;     // shared by ports 0..255
constexpr uint32_t TX_BE_CTRL_BLOCK = 0x2017C0;  // port 256
constexpr uint32_t TX_FRAME_OFFSET = 0x40;       // frame follows the control block
constexpr uint32_t TX_STATUS = 0x200000;
constexpr uint32_t TX_BE_STATUS = 0x201000;
constexpr uint32_t TX_STATUS_ERROR_BITS = 0x3A;
constexpr uint32_t TX_STATUS_TOO_LONG = 8;
constexpr uint32_t TX_FREE_SPACE = 0x206800;  // bits 0..13, units of 64 bytes
constexpr uint32_t TX_FREE_SPACE_MASK = 0x3FFF;
constexpr uint32_t TX_FREE_SPACE_UNIT = 64;
constexpr uint32_t TX_BE_FILL = 0x20500C;  // bits 0..16; free = capacity - fill
constexpr uint32_t TX_BE_FILL_MASK = 0x1FFFF;
constexpr uint32_t TX_BE_CAPACITY = 0x8000;
constexpr uint32_t TX_CTRL_PREAMBLE_SFD = 0x555555D5;
constexpr uint32_t TX_CTRL_PREAMBLE = 0x55555555;
constexpr uint32_t TX_CTRL_PORTTYPE_SHIFT = 13;
constexpr uint32_t TX_CTRL_LENGTH_SHIFT = 16;
constexpr uint32_t TX_CTRL_PORTTYPE_MAX = 7;  // three bits

constexpr uint32_t txControlWord(uint32_t port, uint32_t portType, uint32_t length) {
    return port | (portType << TX_CTRL_PORTTYPE_SHIFT) | (length << TX_CTRL_LENGTH_SHIFT);
}

// Frame image of one transmission; the block write pads to whole words.
constexpr uint32_t TX_IMAGE_SIZE = 1520;
constexpr uint32_t TX_DROP_UDP = 42;  // Ethernet + IPv4 + UDP headers
constexpr uint32_t TX_DROP_ETH = 14;  // Ethernet header

// Bytes 12-13 of a port-type-4 frame by bus type.
constexpr uint16_t BUS_TYPE_ETHERTYPE[5] = {0, 0x0800, 0x0888, 0x88D7, 0x891D};

// Transmit control block as the card reads it (16 words, then the frame).
struct TxControlBlock {
    uint32_t control;       // txControlWord()
    uint32_t preambleSfd;   // TX_CTRL_PREAMBLE_SFD
    uint32_t preamble[14];  // TX_CTRL_PREAMBLE
} __attribute__((packed));
static_assert(sizeof(TxControlBlock) == TX_FRAME_OFFSET, "frame must follow the 16-word control block");

// The 8-byte address prefix of a port-type-3 frame.
struct UdpAddressPrefix {
    uint8_t zero[2];
    uint8_t udpPort[2];  // high byte first
    uint8_t ipv4[4];     // first part first
} __attribute__((packed));
static_assert(sizeof(UdpAddressPrefix) == 8, "port-type-3 prefix is 8 bytes");

// ---- receive ----------------------------------------------------------------
constexpr uint32_t RX_CT_PORTS = 512;  // critical-traffic input ports 0..511
constexpr uint32_t RX_BE_PORT = 512;   // best-effort input port
constexpr uint32_t RX_CT_GROUPS = 16;
constexpr uint32_t RX_PORTS_PER_GROUP = 32;

constexpr uint32_t RX_CT_PORT_CTR = 0x400000;
constexpr uint32_t RX_CT_GROUP_HAS_DATA = 0x40004C;
constexpr uint32_t RX_CT_PORT_HAS_DATA_BASE = 0x400050;
constexpr uint32_t RX_CT_STATUS1 = 0x400110;
constexpr uint32_t RX_CT_WINDOW = 0x500000;
constexpr uint32_t RX_BE_PORT_CTR = 0x401000;
constexpr uint32_t RX_BE_HAS_DATA = 0x401038;
constexpr uint32_t RX_BE_STATUS1 = 0x401060;
constexpr uint32_t RX_BE_WINDOW = 0x600000;

constexpr uint32_t ctPortHasData(uint32_t group) {
    return RX_CT_PORT_HAS_DATA_BASE + 4 * group;
}

// STATUS1 of the locked port; the word after it holds the total length.
constexpr uint32_t RX_STATUS1_LOCKED = 1u << 7;
constexpr uint32_t RX_STATUS1_HAS_DATA = 1u << 8;
constexpr uint32_t RX_STATUS1_MSGS_MASK = 0x3FFE00;
constexpr uint32_t RX_STATUS1_MSGS_SHIFT = 9;
constexpr uint32_t RX_TOTAL_LEN_OFFSET = 4;
constexpr uint32_t RX_TOTAL_LEN_MASK = 0x1FFFF;  // words

// Port commands, written to the port's control register.
constexpr uint32_t RX_CMD_LOCK_MULTI = 0x30000000;   // | port
constexpr uint32_t RX_CMD_LOCK_SINGLE = 0x20000000;  // | port
constexpr uint32_t RX_CMD_RELEASE = 0x80000000;      // | port, after a failed lock
constexpr uint32_t RX_CMD_CLOSE = 0x48000000;
// What every read of a card that has left the bus returns.
constexpr uint32_t CARD_GONE_WORD = 0xFFFFFFFF;
constexpr int RX_LOCK_TRIES = 3;
constexpr unsigned long RX_LOCK_WAIT_MS = 10;
constexpr unsigned long RX_LOCK_RETRY_MS = 1;

// Read modes: several messages per port read, or exactly one.
constexpr uint32_t READ_MODE_MULTI = 0x55;
constexpr uint32_t READ_MODE_SINGLE = 0xAA;

// Window layout: multi mode skips three words; single mode has the header there.
constexpr uint32_t RX_WINDOW_DATA_OFFSET = 0x0C;

// One received message: three header words, payload words, and in multi mode
// a 16-word trailer after messages of port types 0 to 3.
struct RxMessageHeader {
    uint32_t status2;  // bits 0-1 channel, bits 3-31 time stamp low
    uint32_t status3;
    uint32_t status4;  // bits 0-2 port type, bits 18-31 payload length in bytes
} __attribute__((packed));
static_assert(sizeof(RxMessageHeader) == 3 * sizeof(uint32_t), "message header is three words");
constexpr uint32_t RX_HEADER_WORDS = 3;
constexpr uint32_t RX_TRAILER_WORDS = 16;
constexpr uint32_t RX_LENGTH_SHIFT = 18;
constexpr uint32_t RX_PTYPE_MASK = 7;
constexpr uint32_t RX_TRAILER_MAX_PTYPE = 3;

constexpr uint32_t RX_BUFFER_WORDS = 131072;  // per receive buffer (512 KiB)
constexpr uint32_t RX_MSG_MAX_WORDS = 400;    // payload limit of one record
constexpr uint32_t RX_MSG_MAX_BYTES = 4 * RX_MSG_MAX_WORDS;

// Status codes of the receive routines.
constexpr uint8_t STA_LOCKED = 0x10;
constexpr uint8_t STA_LOCK_FAILED = 0x11;
constexpr uint8_t STA_NO_DATA = 0x12;
constexpr uint8_t STA_HAS_DATA = 0x13;
constexpr uint8_t STA_READ_DONE = 0x18;
constexpr uint8_t STA_READ_FAILED = 0x19;  // a transfer failed or the length was refused; item dropped
constexpr uint8_t STA_CARD_GONE = 0x1F;    // a register read all ones: the card has left the bus
constexpr uint8_t STA_POLL_DONE = 0x20;
constexpr uint8_t STA_BAD_PORT = 0x22;
constexpr uint8_t STA_PORT_READY = 0x39;  // locked and holding data

// Data types of card-to-application records.
constexpr uint8_t DATA_TYPE_BE = 1;
constexpr uint8_t DATA_TYPE_CT = 2;
constexpr uint8_t DATA_TYPE_LOG = 3;

// Transfer methods (tx_method).
constexpr uint32_t TX_METHOD_DMA = 0x22;
constexpr uint32_t TX_METHOD_SINGLE = 0x11;

}  // namespace es

// Status words of one end system. Bring-up stores the three bytes of the
// status register in the first three; tx_method is read by the receivers while
// a mode change may write it, so every word is atomic.
struct Es_Status_Info {
    std::atomic<uint32_t> tablecfgdone{0};
    std::atomic<uint32_t> hostcfgbyinn{0};
    std::atomic<uint32_t> esready{0};
    std::atomic<uint32_t> upper_config{0};
    std::atomic<uint32_t> esresetflag{0};
    std::atomic<uint32_t> genericconfig{0};
    std::atomic<uint32_t> macfilter{0};
    std::atomic<uint32_t> rxtxconfig{0};
    std::atomic<uint32_t> txcontrolflag{0};
    std::atomic<uint32_t> tx_count{0};
    std::atomic<uint32_t> rev_mode{0};
    std::atomic<uint32_t> rev_method{0};
    std::atomic<uint32_t> rx_message{0};
    std::atomic<uint32_t> rxdma_flag{0};
    std::atomic<uint32_t> sample_flag{0};
    std::atomic<uint32_t> tx_method{0};
    std::atomic<uint32_t> tx_mode{0};
};

#endif
