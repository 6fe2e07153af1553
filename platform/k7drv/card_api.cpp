// The nine card calls: a thin layer over the software card. Calls with a null
// or closed handle do nothing, give 0 (the reset: nonzero, since 0 is its
// success) and are counted.
#include "card_registry.h"
#include "k7cmdboard_def.h"

using k7drv::CardModel;
using k7drv::Registry;

namespace {
// All ones, the same value cardResetLocked gives for a card marked gone, so a caller cannot tell a
// bad handle from a gone card by this value alone.
constexpr uint32_t kResetFailed = 0xFFFFFFFFu;
}

extern "C" {

device_t v_open_card(uint32_t vendor_id, uint32_t device_id, uint32_t board) {
    return Registry::instance().open(vendor_id, device_id, board);
}

void v_close_card(device_t dev) {
    Registry::instance().close(dev);
}

uint32_t v_reset_card(device_t dev) {
    return Registry::instance().withCard(
        dev, kResetFailed, [](CardModel& c) { return c.cardResetLocked(); }, false);
}

// Reads one four-byte word at offset; the same as RecvData32 except that the value pointer comes
// last here.
uint32_t v_read_dword(device_t dev, uint32_t offset, uint32_t* value) {
    return Registry::instance().withCard(dev, 0,
                                         [&](CardModel& c) { return c.recvLocked(offset, value, 4); });
}

uint32_t v_write_dword(device_t dev, uint32_t offset, uint32_t value) {
    return Registry::instance().withCard(dev, 0,
                                         [&](CardModel& c) { return c.sendLocked(offset, &value, 4); });
}

// Block transfer of len bytes from buf to card address addr; gives 1 on success, 0 for a null
// buffer with nonzero len, an injected transfer failure or a bad handle.
uint32_t SendData(device_t dev, void* buf, uint32_t len, uint32_t addr) {
    return Registry::instance().withCard(dev, 0, [&](CardModel& c) { return c.sendLocked(addr, buf, len); });
}

uint32_t RecvData(device_t dev, void* buf, uint32_t len, uint32_t addr) {
    return Registry::instance().withCard(dev, 0, [&](CardModel& c) { return c.recvLocked(addr, buf, len); });
}

// Unlike v_write_dword, the card address is the last argument.
uint32_t SendData32(device_t dev, uint32_t value, uint32_t addr) {
    return Registry::instance().withCard(dev, 0, [&](CardModel& c) { return c.sendLocked(addr, &value, 4); });
}

uint32_t RecvData32(device_t dev, uint32_t* value, uint32_t addr) {
    return Registry::instance().withCard(dev, 0, [&](CardModel& c) { return c.recvLocked(addr, value, 4); });
}
}
