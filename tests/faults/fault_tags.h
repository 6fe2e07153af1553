// What the fault tests inject and how they tell frames apart: the faults a
// card can be given, the cards' addresses, VLs and ports, and payloads tagged
// with their card, a sequence number and a version.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

#include "k7sim.h"

namespace faulttest {

enum class Fault {
    None,
    OpenFails,     // every open of the board fails
    NeverReady,    // the end system never reports ready
    BusCheck,      // the bus-check register never reads its pattern
    PortsWontLock  // the ports traffic is injected on refuse every lock
};

constexpr int kCards = 8;
constexpr uint32_t kCtPort = 3;
constexpr uint32_t kBePort = K7SIM_BE_PORT;
constexpr uint16_t kPlainPortType = 7;  // the payload goes out unchanged
constexpr quint16 kTTPeriodMs = 10;

inline QString cardIp(int index) {
    return QStringLiteral("10.0.0.%1").arg(index + 1);
}
inline QString vlOf(int index) {
    return QStringLiteral("0x00%1").arg(index + 1, 2, 10, QLatin1Char('0'));
}
inline uint32_t ttPortOf(int index) {
    return 10 + static_cast<uint32_t>(index);
}

constexpr char kTagMagic = 'K';

// Payload that names its card, a sequence number and a version tag; the
// other bytes count up.
inline QByteArray taggedPayload(int card, uint32_t seq, char version, int size = 48) {
    QByteArray p(size, '\0');
    for (int i = 0; i < size; ++i) p[i] = static_cast<char>(i);
    p[16] = kTagMagic;
    p[17] = static_cast<char>(card);
    p[18] = version;
    for (int i = 0; i < 4; ++i) p[20 + i] = static_cast<char>(seq >> (24 - 8 * i));
    return p;
}

struct Tag {
    int card = -1;
    uint32_t seq = 0;
    char version = 0;
};

// The tag at `offset` of a frame or record payload; card -1 when none.
inline Tag tagOf(const QByteArray& bytes, int offset = 16) {
    Tag t;
    if (bytes.size() < offset + 8 || bytes[offset] != kTagMagic) return t;
    t.card = static_cast<uint8_t>(bytes[offset + 1]);
    t.version = bytes[offset + 2];
    for (int i = 0; i < 4; ++i) t.seq = t.seq << 8 | static_cast<uint8_t>(bytes[offset + 4 + i]);
    return t;
}

}  // namespace faulttest
