// Records and codes shared by every layer of the service: the entries of the
// route, extension, TT and sample tables, the order, command, video and
// message records, and the code families that travel in application messages.
//
// The records are plain values. They are laid out with natural alignment: they
// hold QString/QByteArray/std::vector members, and one-byte packing would put
// those objects at misaligned addresses (undefined behaviour on every use).
// Nothing depends on their memory layout; what crosses a queue is the
// QDataStream encoding in protocol/queue_codec.h.
//
// Every integer field starts at 0 so that no record is ever streamed with an
// indeterminate value; texts and byte arrays start null.
#ifndef PROTOCOL_PROTOCOL_H
#define PROTOCOL_PROTOCOL_H

#include <QByteArray>
#include <QString>
#include <QVector>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Message types: the msg_type word of an application message.
enum {
    MSG_TYPE_TTE_CMD = 1,
    MSG_TYPE_TTE_SAMPLE = 2,
    MSG_TYPE_TTE_SCHEDULE = 3,
    MSG_TYPE_TTE_TT = 4,
    MSG_TYPE_TTE_VIDEO = 5,
    MSG_TYPE_TTE_ORDER = 6,
    MSG_TYPE_TTE_MESSAGE = 7,
};

// Order codes: StructTTEOrderData::cmd.
enum {
    TTE_ORDER_RESET = 1,
    TTE_ORDER_CHANGEMODE = 2,
    TTE_ORDER_START = 3,
    TTE_ORDER_PAUSE = 4,
    TTE_ORDER_STOP = 5,
    TTE_ORDER_LOAD_SCHEDULE = 6,
    TTE_ORDER_LOAD_TT = 7,
    TTE_ORDER_LOAD_HG = 8,
    TTE_ORDER_INIT = 9,
    TTE_ORDER_HG_TIMES = 10,
    TTE_ORDER_CONTINUE = 11,
    TTE_ORDER_MODE = 12,
    TTE_ORDER_REDUMMODE = 13,
    TTE_ORDER_DMAMODE = 14,
    TTE_ORDER_DEL_DATA = 15,
    TTE_ORDER_LOAD_IP = 16,
};

// Card states, held by the card driver and published in the card-state report.
enum {
    TTE_CARD_STATE_ON = 1,
    TTE_CARD_STATE_INIT = 2,
    TTE_CARD_STATE_SEDULE_SET = 3,
    TTE_CARD_STATE_TT_SET = 4,
    TTE_CARD_STATE_SAMPLE_SET = 5,
    TTE_CARD_STATE_SENDING = 6,
    TTE_CARD_STATE_PAUSE = 7,
    TTE_CARD_STATE_STOP = 8,
};

// Work modes: which sender the start, pause and stop orders drive.
enum {
    TTE_CARD_MODE_MONITOR = 1,
    TTE_CARD_MODE_INTERACTIVE = 3,
    TTE_CARD_MODE_HG = 2,
};

// Values of the TT sender's command word.
enum {
    TT_SEND_NOT_READY = 1,
    TT_SEND_READY = 2,
    TT_SEND_SENDING = 3,
    TT_SEND_PAUSE = 4,
    TT_SEND_STOP = 5,
};

// Values of the sample sender's command word.
enum {
    SAMPLE_SEND_NOT_READY = 1,
    SAMPLE_SEND_READY = 2,
    SAMPLE_SEND_SENDING = 3,
    SAMPLE_SEND_PAUSE = 4,
    SAMPLE_SEND_STOP = 5,
};

// Header of an application message (bytes 0..7 of a queue entry).
struct StructMsgHeader {
    std::uint32_t msg_type = 0;
    std::uint32_t msg_len = 0;
};

struct StructTTECmdData {
    std::uint16_t data_len = 0;
    std::uint16_t data_type = 0;
    std::uint16_t period = 0;
    QString vlid;
    QString data_content;
};

struct StructTTEVideoData {
    std::uint16_t data_len = 0;
    std::uint16_t data_type = 0;
    std::uint16_t period = 0;
    QString vlid;
    QString data_content;
};

struct StructTTEOrderData {
    std::uint16_t cmd = 0;
    std::uint16_t param1 = 0;
    std::uint16_t param2 = 0;  // card mask of start/pause/stop: bit i = card index i, 0 = every card
    std::uint16_t param3 = 0;
};

// A message for a card to send, or one a card received.
struct StructTTEMessage {
    std::uint16_t tte_index = 0;  // card number (card index + 1)
    std::uint16_t port = 0;
    std::uint16_t porttype = 0;
    std::uint16_t msg_len = 0;
    QByteArray msg;
    std::uint16_t send_type = 0;
    QString vlid;
};

// One route-table entry, keyed by vlid.
struct StructTTEScheduleElement {
    std::uint32_t index = 0;
    QString business_type;
    std::uint16_t udp_port = 0;
    QString sender_equip;
    QString sender_ip;
    std::uint32_t sender_udp_port = 0;
    QString sender_switchboard;
    QString recver_equip;
    QString recver_ip;
    QString recver_switchboard;
    QString msg_type;  // "TT" or "RC"
    std::uint16_t msg_len = 0;
    std::uint16_t msg_period = 0;
    // Set by the workbook reader for a row whose period it refused: the
    // route is kept with period 0, which must not pace a TT VL back-to-back.
    // Internal: no topic or queue entry carries it.
    bool period_refused = false;
    std::uint16_t sender_port_type = 0;
    std::uint16_t recver_port_type = 0;
    QString vlid;
    std::uint32_t ext_slot_no = 0;
    QString ext_tte_ip;
    QString ext_send_mac;
    std::uint32_t ext_send_port = 0;
    std::uint32_t ext_send_ch = 0;
    QString ext_recv_mac;
    std::uint32_t ext_recv_udp_port = 0;
    QString ext_vlid;
};

// One row of the extension workbook, keyed by ext_vlid.
struct StructTTEExtScheduleElement {
    std::uint32_t ext_slot_no = 0;
    QString ext_tte_ip;
    QString ext_send_mac;
    std::uint32_t ext_send_port = 0;
    std::uint32_t ext_send_ch = 0;
    QString ext_recv_mac;
    std::uint32_t ext_recv_udp_port = 0;
    QString ext_vlid;
};

// One row of the TT workbook.
struct StructTTETTElement {
    QString vlid;  // empty or "0xf..." (any case): a best-effort group
    std::uint16_t data_index = 0;
    std::uint16_t data_type = 0;
    std::uint16_t dataCardId = 0;
    std::uint16_t beport = 0;
    std::uint16_t betime = 0;
    QByteArray data;
};

// One row of the HG workbook.
struct StructTTESampleElement {
    std::uint32_t index = 0;
    QString vlid;
    QByteArray data;
    std::uint32_t CardId = 0;
    std::uint32_t period = 0;
};

struct StructTTESchedule {
    std::uint32_t number = 0;
    std::vector<StructTTEScheduleElement> schedule_list;
};

struct StructTTETTData {
    std::uint32_t number = 0;
    std::vector<StructTTETTElement> schedule_list;
};

struct StructTTESampleData {
    std::uint32_t number = 0;
    std::vector<StructTTESampleElement> data_list;
};

// Argument of one TT VL thread; the thread keeps its own copy.
struct StructSending_TTMsg {
    std::string vlid;  // key in lower case, UTF-8
    QVector<StructTTETTElement> content;
    StructTTEScheduleElement vlinfo;
    std::chrono::milliseconds period{0};
    int beport = 0;
    std::atomic<int>* thread_state = nullptr;  // the sender's shared state word
};

// Argument of one sample VL thread; the thread keeps its own copy.
struct StructSending_SampleMsg {
    std::string vlid;
    QByteArray content;
    StructTTEScheduleElement vlinfo;
    std::chrono::milliseconds period{0};
    int dataType = 0;                          // bus type for essend: 1 no VL id, 2 "RC", 3 "TT"
    std::atomic<int>* thread_state = nullptr;  // the sender's shared state word
};

// One row of the card configuration.
struct StructTTECardElement {
    std::uint32_t index = 0;
    QString ip;
    QString mac;
    QString dst_mac;
    std::uint16_t port = 0;
    std::uint32_t ch = 0;
    std::uint16_t dst_port = 0;
    QString vlid;
    std::uint32_t type = 0;
};

#endif
