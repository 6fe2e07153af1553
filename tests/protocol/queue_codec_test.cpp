/*
 * Checks the queue codec's byte layouts. An application message is two big-endian unsigned 32-bit
 * header words followed by a body, and a card record is two single-byte header fields followed by
 * a message body. Order, command, video, message and list bodies store numbers as 16- or 32-bit
 * words, and texts and byte arrays as a 32-bit length followed by the payload, with ffffffff
 * marking null. Round-trip tests encode a struct and compare every field, checking null-ness apart
 * from content. Prefix and corrupt-length tests require the decoders to yield exactly what a plain
 * QDataStream reads from the same bytes, and hostile bodies check that claimed lengths and counts
 * never size a result beyond the body.
 */
#include "protocol/queue_codec.h"

#include <QDataStream>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Lets expected layouts be written one field per adjacent literal, since the literals join before
// the call; for example "0003" "0000" becomes the four bytes 00 03 00 00.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text));
}

// Its body encodes as four 16-bit words (8 bytes), 4+3 bytes for "abc", 2 for send_type and 4 for
// the untouched vlid, which reads ffffffff, giving 21 bytes; the card record test expects exactly
// these after its two header bytes.
StructTTEMessage sampleMessage() {
    StructTTEMessage m;
    m.tte_index = 1;
    m.port = 5;
    m.porttype = 1;
    m.msg_len = 3;
    m.msg = QByteArray("abc");
    m.send_type = 1;
    return m;
}

// Each value probes a width or a text case: index near the top of the unsigned 32-bit range, a
// non-ASCII business_type, udp_port at the 16-bit maximum, and sender_udp_port 70000, which only
// survives a 32-bit field.
StructTTEScheduleElement fullRoute(int seed) {
    StructTTEScheduleElement e;
    e.index = 0xFFFFFFF0u + seed;
    e.business_type = QString::fromUtf8("控制");
    e.udp_port = 0xFFFF;
    e.sender_equip = "eqA";
    e.sender_ip = "192.168.1.10";
    e.sender_udp_port = 70000;
    e.sender_switchboard = "";  // empty, not null
    e.recver_equip = "eqB";
    e.recver_ip = "192.168.1.20";
    e.recver_switchboard = "sw2";
    e.msg_type = "TT";
    e.msg_len = 60;
    e.msg_period = 8;
    e.sender_port_type = 2;
    e.recver_port_type = 3;
    e.vlid = QString("VL%1").arg(seed);
    e.ext_slot_no = 4;
    e.ext_tte_ip = "10.0.0.1";
    e.ext_send_mac = "00:11:22:33:44:55";
    e.ext_send_port = 9;
    e.ext_send_ch = 1;
    e.ext_recv_mac = "66:77:88:99:aa:bb";
    e.ext_recv_udp_port = 5001;
    e.ext_vlid = e.vlid;  // ext_tte_ip etc. set; one text left null below
    // With seed 0 ext_vlid stays "VL0", and with seed 1 it is null, so the two list elements
    // differ in the null-ness of the last field.
    if (seed == 1) e.ext_vlid = QString();
    return e;
}

// QString equality treats null and empty as equal, so null-ness is compared on its own; this
// catches a codec that writes ffffffff where 00000000 belongs, or the reverse.
void expectSameText(const QString& want, const QString& got, const char* field) {
    EXPECT_EQ(want, got) << field;
    EXPECT_EQ(want.isNull(), got.isNull()) << field << " null-ness";
}

// Same check for byte arrays, since QByteArray also compares a null array equal to an empty one.
void expectSameBytes(const QByteArray& want, const QByteArray& got, const char* field) {
    EXPECT_EQ(want, got) << field;
    EXPECT_EQ(want.isNull(), got.isNull()) << field << " null-ness";
}

}  // namespace

// The expected 16 bytes are an 8-byte header (type 6, then the given length 4) followed by the
// order body's four 16-bit words: cmd 3 and three zero params.
TEST(AppMessage, StartOrderForEveryCardIsSixteenExactBytes) {
    StructTTEOrderData order;
    order.cmd = TTE_ORDER_START;
    const QByteArray entry = encodeAppMessage(MSG_TYPE_TTE_ORDER, 4, encodeOrderBody(order));
    EXPECT_EQ(entry, hex("00000006"
                         "00000004"
                         "0003"
                         "0000"
                         "0000"
                         "0000"));

    // decodeMsgHeader reads only the first eight bytes, and appMessageBody returns everything
    // after them, so the pair splits the entry back into header and body.
    const StructMsgHeader header = decodeMsgHeader(entry);
    EXPECT_EQ(header.msg_type, 6u);
    EXPECT_EQ(header.msg_len, 4u);
    const StructTTEOrderData back = decodeOrderBody(appMessageBody(entry));
    EXPECT_EQ(back.cmd, 3);
    EXPECT_EQ(back.param1 | back.param2 | back.param3, 0);
}

// A header word with fewer than four bytes left reads as 0 instead of failing: three bytes give
// type 0, and six bytes give type 7 with the two-byte stub of the length word read as 0. The body
// is whatever follows byte 8, and it is empty when the entry has eight bytes or fewer.
TEST(AppMessage, HeaderOfShortEntriesReadsMissingBytesAsZero) {
    EXPECT_EQ(decodeMsgHeader(QByteArray()).msg_type, 0u);
    EXPECT_EQ(decodeMsgHeader(hex("000000")).msg_type, 0u);
    const StructMsgHeader h =
        decodeMsgHeader(hex("00000007"
                            "0000"));
    EXPECT_EQ(h.msg_type, 7u);
    EXPECT_EQ(h.msg_len, 0u);
    EXPECT_TRUE(appMessageBody(hex("00000007"
                                   "00000000"))
                    .isEmpty());
    EXPECT_TRUE(appMessageBody(hex("0000")).isEmpty());
    EXPECT_EQ(appMessageBody(hex("00000007"
                                 "00000000"
                                 "ab")),
              hex("ab"));
}

// 0xFFFFFFFF and 0x80000000 would turn negative on any path through a signed 32-bit int, so both
// must be written and read back bit for bit.
TEST(AppMessage, HeaderWordsAreUnsigned) {
    const QByteArray entry = encodeAppMessage(0xFFFFFFFFu, 0x80000000u, QByteArray());
    EXPECT_EQ(entry, hex("ffffffff"
                         "80000000"));
    EXPECT_EQ(decodeMsgHeader(entry).msg_type, 0xFFFFFFFFu);
    EXPECT_EQ(decodeMsgHeader(entry).msg_len, 0x80000000u);
}

// A default message encodes as four zero words, ffffffff, a zero send_type and ffffffff, 18 bytes
// in all; giving msg and vlid empty values turns both markers into the zero length 00000000.
TEST(MessageBody, NullAndEmptyTextsAndBytesEncodeDifferently) {
    StructTTEMessage m;  // msg and vlid null
    EXPECT_EQ(encodeMessageBody(m), hex("0000000000000000"
                                        "ffffffff"
                                        "0000"
                                        "ffffffff"));
    m.msg = QByteArray("", 0);
    m.vlid = QString("");
    EXPECT_EQ(encodeMessageBody(m), hex("0000000000000000"
                                        "00000000"
                                        "0000"
                                        "00000000"));

    // Decoding keeps the distinction: ffffffff yields null, and 00000000 yields empty but not
    // null.
    const StructTTEMessage nullBack = decodeMessageBody(encodeMessageBody(StructTTEMessage()));
    EXPECT_TRUE(nullBack.msg.isNull());
    EXPECT_TRUE(nullBack.vlid.isNull());
    const StructTTEMessage emptyBack = decodeMessageBody(encodeMessageBody(m));
    EXPECT_FALSE(emptyBack.msg.isNull());
    EXPECT_TRUE(emptyBack.msg.isEmpty());
    EXPECT_FALSE(emptyBack.vlid.isNull());
    EXPECT_TRUE(emptyBack.vlid.isEmpty());
}

// vector::data() on an empty vector may return a null pointer, and a QByteArray built from one is
// null; bytesOf must still give an empty, non-null array, so that it encodes as length 0 rather
// than as the null marker.
TEST(MessageBody, BytesOfAnEmptyContainerIsEmptyNotNull) {
    const std::vector<unsigned char> none;
    EXPECT_TRUE(QByteArray(reinterpret_cast<const char*>(none.data()), 0).isNull());  // the trap
    const QByteArray b = bytesOf(none);
    EXPECT_FALSE(b.isNull());
    EXPECT_TRUE(b.isEmpty());

    const std::vector<unsigned char> some{0x00, 0xff, 0x10};
    EXPECT_EQ(bytesOf(some), hex("00ff10"));
    // The std::string overload copies all four bytes, embedded zero included, instead of stopping
    // at the first zero.
    EXPECT_EQ(bytesOf(std::string("ab\0c", 4)), QByteArray("ab\0c", 4));
    // Even a null pointer with size 0 must give a non-null array.
    EXPECT_FALSE(bytesOf(nullptr, 0).isNull());
}

// Card byte 01 and data type byte 02 come first, followed by the message body unchanged: 0001 0005
// 0001 0003, length 3 plus "abc", send_type 0001, and ffffffff for vlid, which is 2+21 = 23 bytes.
TEST(CardRecord, CritialTrafficFrameIsTwentyThreeExactBytes) {
    const QByteArray record = encodeCardRecord(1, CARD_RECORD_CT_FRAME, sampleMessage());
    EXPECT_EQ(record, hex("0102"
                          "0001000500010003"
                          "00000003616263"
                          "0001"
                          "ffffffff"));
    EXPECT_EQ(record.size(), 23);

    const CardRecord back = decodeCardRecord(record);
    EXPECT_EQ(back.card, 1);
    EXPECT_EQ(back.dataType, 2);
    EXPECT_EQ(back.msg.port, 5);
    EXPECT_EQ(back.msg.msg, QByteArray("abc"));
    EXPECT_TRUE(back.msg.vlid.isNull());
}

// Card 200 must come back as 200, not -56, so the header bytes are read unsigned; records shorter
// than two bytes leave the missing fields and the message at zero or empty.
TEST(CardRecord, HeaderBytesAreUnsignedAndShortRecordsDecode) {
    StructTTEMessage m;
    m.msg = QByteArray("log text");
    const CardRecord back = decodeCardRecord(encodeCardRecord(200, CARD_RECORD_LOG, m));
    EXPECT_EQ(back.card, 200);
    EXPECT_EQ(back.dataType, 3);
    EXPECT_EQ(back.msg.msg, QByteArray("log text"));

    EXPECT_EQ(decodeCardRecord(QByteArray()).card, 0);
    // The single byte ff reads as card 255, with data type 0 and an empty message.
    const CardRecord one = decodeCardRecord(hex("ff"));
    EXPECT_EQ(one.card, 255);
    EXPECT_EQ(one.dataType, 0);
    EXPECT_TRUE(one.msg.msg.isEmpty());
}

// The first 18 bytes checked are data_len ffff, data_type 0002 and period 8000, then vlid "VL-7"
// as a byte length of 8 (four UTF-16 units at two bytes each) and 00 56 00 4c 00 2d 00 37;
// data_content holds a character outside the Basic Multilingual Plane, stored as a surrogate pair,
// which must survive the round trip.
TEST(Bodies, CommandAndVideoRoundTrip) {
    StructTTECmdData cmd;
    cmd.data_len = 0xFFFF;
    cmd.data_type = 2;
    cmd.period = 0x8000;
    cmd.vlid = "VL-7";
    cmd.data_content = QString::fromUtf8("héllo 𝄞");
    const QByteArray body = encodeCmdBody(cmd);
    // Texts are UTF-16 code units, most significant byte first.
    EXPECT_EQ(body.left(6 + 4 + 8), hex("ffff"
                                        "0002"
                                        "8000"
                                        "00000008"
                                        "0056004c002d0037"));
    const StructTTECmdData back = decodeCmdBody(body);
    EXPECT_EQ(back.data_len, 0xFFFF);
    EXPECT_EQ(back.data_type, 2);
    EXPECT_EQ(back.period, 0x8000);
    expectSameText(cmd.vlid, back.vlid, "vlid");
    expectSameText(cmd.data_content, back.data_content, "data_content");

    StructTTEVideoData video;
    video.data_len = 1;
    video.vlid = "";  // data_content stays null
    // The video body is data_len 0001 and two further zero 16-bit words, then an empty vlid as
    // 00000000 and the null data_content as ffffffff.
    EXPECT_EQ(encodeVideoBody(video), hex("0001"
                                          "0000"
                                          "0000"
                                          "00000000"
                                          "ffffffff"));
    const StructTTEVideoData vback = decodeVideoBody(encodeVideoBody(video));
    expectSameText(video.vlid, vback.vlid, "vlid");
    expectSameText(video.data_content, vback.data_content, "data_content");
}

TEST(Bodies, OrderAndMessageRoundTrip) {
    // TTE_ORDER_LOAD_IP must read back as cmd 16, and the param 0xFFFF checks that no param is
    // sign-extended.
    StructTTEOrderData order{TTE_ORDER_LOAD_IP, 0xFFFF, 0x00FF, 7};
    const StructTTEOrderData oback = decodeOrderBody(encodeOrderBody(order));
    EXPECT_EQ(oback.cmd, 16);
    EXPECT_EQ(oback.param1, 0xFFFF);
    EXPECT_EQ(oback.param2, 0x00FF);
    EXPECT_EQ(oback.param3, 7);

    StructTTEMessage m = sampleMessage();
    // msg holds 3000 bytes while msg_len stays 3, so the codec carries msg_len as an ordinary
    // field and takes the array length from msg itself.
    m.msg = QByteArray(3000, '\xA5');
    m.send_type = 0xFFFF;
    m.vlid = QString::fromUtf8("0xF1-vl");
    const StructTTEMessage back = decodeMessageBody(encodeMessageBody(m));
    EXPECT_EQ(back.tte_index, 1);
    EXPECT_EQ(back.porttype, 1);
    EXPECT_EQ(back.msg_len, 3);
    expectSameBytes(m.msg, back.msg, "msg");
    EXPECT_EQ(back.send_type, 0xFFFF);
    expectSameText(m.vlid, back.vlid, "vlid");
}

TEST(Bodies, SampleListRoundTripsAndCountsElements) {
    StructTTESampleData s;
    s.number = 99;  // the writer's own figure, carried as it is
    for (quint32 i = 0; i < 3; ++i) {
        StructTTESampleElement e;
        e.index = i + 1;
        // Element 1 has a null vlid and element 2 has an empty, non-null data array, so both
        // markers are covered inside list elements.
        e.vlid = i == 1 ? QString() : QString("VL%1").arg(i);
        e.data = i == 2 ? QByteArray("", 0) : QByteArray(5, char('a' + i));
        // CardId values just below 0xFFFFFFFF check the unsigned 32-bit width.
        e.CardId = 0xFFFFFFFFu - i;
        e.period = 10 * i;
        s.data_list.push_back(e);
    }
    // The body opens with number exactly as written (99, which is 00000063) and then a separate
    // element count of 3; the decoder keeps number as given and reads as many elements as the
    // count word says.
    const QByteArray body = encodeSampleListBody(s);
    EXPECT_EQ(body.left(8), hex("00000063"
                                "00000003"));
    const StructTTESampleData back = decodeSampleListBody(body);
    EXPECT_EQ(back.number, 99u);
    ASSERT_EQ(back.data_list.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back.data_list[i].index, s.data_list[i].index);
        expectSameText(s.data_list[i].vlid, back.data_list[i].vlid, "vlid");
        expectSameBytes(s.data_list[i].data, back.data_list[i].data, "data");
        EXPECT_EQ(back.data_list[i].CardId, s.data_list[i].CardId);
        EXPECT_EQ(back.data_list[i].period, s.data_list[i].period);
    }
}

TEST(Bodies, ScheduleListRoundTripsEveryField) {
    StructTTESchedule s;
    s.number = 2;
    s.schedule_list = {fullRoute(0), fullRoute(1)};
    const StructTTESchedule back = decodeScheduleListBody(encodeScheduleListBody(s));
    EXPECT_EQ(back.number, 2u);
    ASSERT_EQ(back.schedule_list.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const StructTTEScheduleElement& a = s.schedule_list[i];
        const StructTTEScheduleElement& b = back.schedule_list[i];
        EXPECT_EQ(a.index, b.index);
        expectSameText(a.business_type, b.business_type, "business_type");
        EXPECT_EQ(a.udp_port, b.udp_port);
        expectSameText(a.sender_equip, b.sender_equip, "sender_equip");
        expectSameText(a.sender_ip, b.sender_ip, "sender_ip");
        EXPECT_EQ(a.sender_udp_port, b.sender_udp_port);
        expectSameText(a.sender_switchboard, b.sender_switchboard, "sender_switchboard");
        expectSameText(a.recver_equip, b.recver_equip, "recver_equip");
        expectSameText(a.recver_ip, b.recver_ip, "recver_ip");
        expectSameText(a.recver_switchboard, b.recver_switchboard, "recver_switchboard");
        expectSameText(a.msg_type, b.msg_type, "msg_type");
        EXPECT_EQ(a.msg_len, b.msg_len);
        EXPECT_EQ(a.msg_period, b.msg_period);
        EXPECT_EQ(a.sender_port_type, b.sender_port_type);
        EXPECT_EQ(a.recver_port_type, b.recver_port_type);
        expectSameText(a.vlid, b.vlid, "vlid");
        EXPECT_EQ(a.ext_slot_no, b.ext_slot_no);
        expectSameText(a.ext_tte_ip, b.ext_tte_ip, "ext_tte_ip");
        expectSameText(a.ext_send_mac, b.ext_send_mac, "ext_send_mac");
        EXPECT_EQ(a.ext_send_port, b.ext_send_port);
        EXPECT_EQ(a.ext_send_ch, b.ext_send_ch);
        expectSameText(a.ext_recv_mac, b.ext_recv_mac, "ext_recv_mac");
        EXPECT_EQ(a.ext_recv_udp_port, b.ext_recv_udp_port);
        expectSameText(a.ext_vlid, b.ext_vlid, "ext_vlid");
    }
}

// Each text field shows up as the null marker N, and each number gets its own small value, so the
// position and width of every field can be read straight off the expected bytes.
TEST(Bodies, ScheduleElementFieldOrderAndWidths) {
    StructTTESchedule s;
    s.number = 1;
    s.schedule_list.resize(1);  // every text null, every number 0
    StructTTEScheduleElement& e = s.schedule_list[0];
    e.index = 1;
    e.udp_port = 2;
    e.sender_udp_port = 3;
    e.msg_len = 4;
    e.msg_period = 5;
    e.sender_port_type = 6;
    e.recver_port_type = 7;
    e.ext_slot_no = 8;
    e.ext_send_port = 9;
    e.ext_send_ch = 10;
    e.ext_recv_udp_port = 11;
    const QByteArray N = hex("ffffffff");
    // In order: number 1 and count 1; then index (32-bit), business_type, udp_port (16-bit),
    // sender_equip, sender_ip, sender_udp_port (32-bit), and five texts from sender_switchboard to
    // msg_type; then msg_len, msg_period and both port types as 16-bit words; then vlid,
    // ext_slot_no (32-bit), ext_tte_ip, ext_send_mac, ext_send_port and ext_send_ch (32-bit each),
    // ext_recv_mac, ext_recv_udp_port (32-bit) and ext_vlid.
    const QByteArray want = hex("00000001"
                                "00000001") +
                            hex("00000001") + N + hex("0002") + N + N + hex("00000003") + N + N + N + N + N +
                            hex("0004"
                                "0005"
                                "0006"
                                "0007") +
                            N + hex("00000008") + N + N +
                            hex("00000009"
                                "0000000a") +
                            N + hex("0000000b") + N;
    EXPECT_EQ(encodeScheduleListBody(s), want);
}

TEST(Bodies, TTListRoundTrip) {
    StructTTETTData tt;
    tt.number = 2;
    StructTTETTElement a;
    a.vlid = "0xF001";
    a.data_index = 1;
    a.data_type = 2;
    a.dataCardId = 3;
    a.beport = 4;
    a.betime = 0xFFFF;
    a.data = hex("deadbeef");
    StructTTETTElement b;  // null vlid and data
    tt.schedule_list = {a, b};
    const QByteArray body = encodeTTListBody(tt);
    // A TT element is vlid, then five 16-bit words (data_index, data_type, dataCardId, beport,
    // betime), then data as a length-prefixed byte array; "0xF001" is six UTF-16 units, hence the
    // length 0000000c.
    const QByteArray first = hex("0000000c"
                                 "003000780046003000300031") +
                             hex("0001"
                                 "0002"
                                 "0003"
                                 "0004"
                                 "ffff") +
                             hex("00000004"
                                 "deadbeef");
    // mid(8) skips the number and count words, so the comparison starts at the first element.
    EXPECT_EQ(body.mid(8, first.size()), first);
    const StructTTETTData back = decodeTTListBody(body);
    ASSERT_EQ(back.schedule_list.size(), 2u);
    expectSameText(a.vlid, back.schedule_list[0].vlid, "vlid");
    EXPECT_EQ(back.schedule_list[0].betime, 0xFFFF);
    EXPECT_EQ(back.schedule_list[0].dataCardId, 3);
    expectSameBytes(a.data, back.schedule_list[0].data, "data");
    expectSameText(b.vlid, back.schedule_list[1].vlid, "vlid");
    expectSameBytes(b.data, back.schedule_list[1].data, "data");
}

// What a plain QDataStream makes of a body, field by field: short and corrupt
// bodies must decode exactly as the stream reads them (a field past the end
// empty, a length beyond the end null, an odd text length null and the next
// field read from the bytes after it).
template <typename T>
T streamRead(QDataStream& s) {
    // Value-initialising v keeps a read that runs out of bytes at 0, null or empty as the stream
    // leaves it, never at an indeterminate value.
    T v{};
    s >> v;
    return v;
}

// Reads the fields in the codec's order using QDataStream's default big-endian format; the 16-bit
// fields are read signed and then cast back, which keeps the bit pattern, so ffff still gives
// 0xFFFF.
StructTTEMessage streamMessage(const QByteArray& body) {
    QDataStream s(body);
    StructTTEMessage m;
    m.tte_index = static_cast<quint16>(streamRead<qint16>(s));
    m.port = static_cast<quint16>(streamRead<qint16>(s));
    m.porttype = static_cast<quint16>(streamRead<qint16>(s));
    m.msg_len = static_cast<quint16>(streamRead<qint16>(s));
    m.msg = streamRead<QByteArray>(s);
    m.send_type = static_cast<quint16>(streamRead<qint16>(s));
    m.vlid = streamRead<QString>(s);
    return m;
}

// The command body is read the same way: three 16-bit words, then vlid and data_content as
// QString.
StructTTECmdData streamCmd(const QByteArray& body) {
    QDataStream s(body);
    StructTTECmdData c;
    c.data_len = static_cast<quint16>(streamRead<qint16>(s));
    c.data_type = static_cast<quint16>(streamRead<qint16>(s));
    c.period = static_cast<quint16>(streamRead<qint16>(s));
    c.vlid = streamRead<QString>(s);
    c.data_content = streamRead<QString>(s);
    return c;
}

void expectSameMessage(const StructTTEMessage& want, const StructTTEMessage& got) {
    EXPECT_EQ(want.tte_index, got.tte_index);
    EXPECT_EQ(want.port, got.port);
    EXPECT_EQ(want.porttype, got.porttype);
    EXPECT_EQ(want.msg_len, got.msg_len);
    expectSameBytes(want.msg, got.msg, "msg");
    EXPECT_EQ(want.send_type, got.send_type);
    expectSameText(want.vlid, got.vlid, "vlid");
}

void expectSameCmd(const StructTTECmdData& want, const StructTTECmdData& got) {
    EXPECT_EQ(want.data_len, got.data_len);
    EXPECT_EQ(want.data_type, got.data_type);
    EXPECT_EQ(want.period, got.period);
    expectSameText(want.vlid, got.vlid, "vlid");
    expectSameText(want.data_content, got.data_content, "data_content");
}

TEST(ReadLikeTheStream, EveryPrefixOfMessageAndCommandBodies) {
    StructTTEMessage m = sampleMessage();
    m.vlid = "VL1";
    const QByteArray msgBody = encodeMessageBody(m);
    // Every prefix length from 0 to the full 27 bytes is decoded both ways, so each cut point
    // (inside a number, a length word or a payload) must match the stream field by field.
    for (int n = 0; n <= msgBody.size(); ++n) {
        SCOPED_TRACE(n);
        expectSameMessage(streamMessage(msgBody.left(n)), decodeMessageBody(msgBody.left(n)));
    }
    // The stream's own reading, spelled out for the two telling cuts.
    const StructTTEMessage beforeVlid = decodeMessageBody(msgBody.left(17));
    EXPECT_EQ(beforeVlid.msg, QByteArray("abc"));
    EXPECT_EQ(beforeVlid.send_type, 1);
    EXPECT_FALSE(beforeVlid.vlid.isNull());                                          // past the end: empty
    EXPECT_TRUE(decodeMessageBody(msgBody.left(msgBody.size() - 1)).vlid.isNull());  // cut inside: null

    StructTTECmdData c;
    c.data_len = 4;
    c.vlid = "VLX";
    c.data_content = "payload";
    const QByteArray cmdBody = encodeCmdBody(c);
    for (int n = 0; n <= cmdBody.size(); ++n) {
        SCOPED_TRACE(n);
        expectSameCmd(streamCmd(cmdBody.left(n)), decodeCmdBody(cmdBody.left(n)));
    }
}

TEST(ReadLikeTheStream, CorruptLengthWords) {
    const struct {
        const char* name;
        QByteArray body;
    } cases[] = {
        // Odd text length: that text null, the next one read from the bytes after the length word.
        {"OddTextLength", hex("000100020003"
                              "00000003"
                              "00000004"
                              "00410042")},
        {"TextLengthPastEnd", hex("000100020003"
                                  "00000010"
                                  "0041")},
        {"NullThenEmpty", hex("000100020003"
                              "ffffffff"
                              "00000000")},
        {"ArrayLengthPastEnd", hex("0001000200030004"
                                   "00000005"
                                   "41424344")},
        {"NullArrayThenMore", hex("0001000200030004"
                                  "ffffffff"
                                  "0009"
                                  "00000002"
                                  "0043")},
        {"OddVlidLength", hex("0001000200030004"
                              "00000000"
                              "0009"
                              "00000001"
                              "43")},
        {"AllOnes", QByteArray(40, '\xff')},
    };
    // Each case is decoded both as a command body and as a message body, whichever layout it was
    // built for, so every case exercises both decoders against the stream.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectSameCmd(streamCmd(c.body), decodeCmdBody(c.body));
        expectSameMessage(streamMessage(c.body), decodeMessageBody(c.body));
    }
    // Case 0 traced: words 1, 2 and 3, then vlid length 3, which is odd, so vlid is null and no
    // payload bytes are used; data_content then reads 00000004 and "AB" from 0041 0042.
    const StructTTECmdData odd = decodeCmdBody(cases[0].body);
    EXPECT_TRUE(odd.vlid.isNull());
    EXPECT_EQ(odd.data_content, QString("AB"));
}

TEST(Truncated, ShortOrderAndCommandBodies) {
    // The three bytes give cmd 3, and the lone byte left for param1 is too short, so param1 reads
    // as 0.
    const StructTTEOrderData o =
        decodeOrderBody(hex("0003"
                            "00"));
    EXPECT_EQ(o.cmd, 3);
    EXPECT_EQ(o.param1, 0);
    EXPECT_EQ(o.param3, 0);

    StructTTECmdData cmd;
    cmd.period = 9;
    cmd.vlid = "VLX";
    cmd.data_content = "payload";
    const QByteArray body = encodeCmdBody(cmd);
    // Dropping the last byte cuts inside data_content, so it reads null while period and vlid
    // before it come back whole.
    const StructTTECmdData back = decodeCmdBody(body.left(body.size() - 1));
    EXPECT_EQ(back.period, 9);
    EXPECT_EQ(back.vlid, QString("VLX"));
    EXPECT_TRUE(back.data_content.isNull());
}

TEST(Truncated, ListBodiesKeepOnlyWholeElements) {
    StructTTETTData tt;
    // Three elements with 10 data bytes each; losing one byte drops only the third element, and a
    // body holding only the number and count words yields no elements, even though its count word
    // says 3.
    tt.schedule_list.resize(3);
    for (auto& e : tt.schedule_list) e.data = QByteArray(10, 'x');
    const QByteArray body = encodeTTListBody(tt);
    EXPECT_EQ(decodeTTListBody(body.left(body.size() - 1)).schedule_list.size(), 2u);
    EXPECT_EQ(decodeTTListBody(body.left(8)).schedule_list.size(), 0u);
    EXPECT_EQ(decodeTTListBody(QByteArray()).number, 0u);
}

struct HostileCase {
    const char* name;
    QByteArray body;
};

class Hostile : public ::testing::TestWithParam<HostileCase> {};

// Length words and element counts far beyond the body must neither crash nor
// size anything from the claimed length.
TEST_P(Hostile, DecodesWithoutTrustingLengths) {
    const QByteArray& body = GetParam().body;
    const StructTTEMessage m = decodeMessageBody(body);
    // A decoded text counts UTF-16 units, each taking two bytes, so a text or array longer than
    // the whole body could only have been sized from a claimed length.
    EXPECT_LE(m.msg.size(), body.size());
    EXPECT_LE(m.vlid.size(), body.size());
    const StructTTECmdData c = decodeCmdBody(body);
    EXPECT_LE(c.vlid.size() + c.data_content.size(), body.size());
    EXPECT_LE(decodeSampleListBody(body).data_list.size(), size_t(body.size()));
    EXPECT_LE(decodeScheduleListBody(body).schedule_list.size(), size_t(body.size()));
    // decodeCardRecord's result is left unchecked; the call only has to return.
    EXPECT_LE(decodeTTListBody(body).schedule_list.size(), size_t(body.size()));
    (void)decodeCardRecord(body);
}

// The cases are an array length near 2^31 and one exactly one byte over, a text length of fffffffe
// (even, one below the null marker), an odd text length, element counts of ffffffff and 7fffffff
// with almost no bytes behind them, all-ff bytes and an empty body.
INSTANTIATE_TEST_SUITE_P(Bodies, Hostile,
                         ::testing::Values(HostileCase{"HugeArrayLength", hex("0001000200030004"
                                                                              "7ffffff0"
                                                                              "41424344")},
                                           HostileCase{"LengthJustPastEnd", hex("0001000200030004"
                                                                                "00000005"
                                                                                "41424344")},
                                           HostileCase{"HugeTextLength", hex("000100020003"
                                                                             "fffffffe"
                                                                             "0041")},
                                           HostileCase{"OddTextLength", hex("000100020003"
                                                                            "00000003"
                                                                            "004100")},
                                           HostileCase{"HugeElementCount", hex("00000001"
                                                                               "ffffffff"
                                                                               "00000001")},
                                           HostileCase{"HugeCountNoElements", hex("00000000"
                                                                                  "7fffffff")},
                                           HostileCase{"AllOnes", QByteArray(64, '\xff')},
                                           HostileCase{"Empty", QByteArray()}),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             // Each case's name becomes its test-name suffix, so the names must
                             // stay letters, digits and underscores for gtest.
                             return std::string(info.param.name);
                         });

TEST(Hostile, BadLengthGivesUpTheRestOfTheBody) {
    // msg claims 5 bytes with 4 left: msg null, and the following fields are
    // not read out of the payload bytes; past the end they read empty.
    const StructTTEMessage m =
        decodeMessageBody(hex("0001000200030004"
                              "00000005"
                              "00070041"));
    // msg_len is the fourth word and reads 4 as usual; send_type 0 then shows that the four bytes
    // 00070041 were used up by the failed msg read rather than decoded as send_type 7 and a vlid.
    EXPECT_EQ(m.msg_len, 4);
    EXPECT_TRUE(m.msg.isNull());
    EXPECT_EQ(m.send_type, 0);
    EXPECT_TRUE(m.vlid.isEmpty());
}
