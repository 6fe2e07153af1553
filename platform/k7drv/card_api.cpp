// Placeholder: every call fails until the software card model lands.
#include "k7cmdboard_def.h"

extern "C" {
device_t v_open_card(uint32_t, uint32_t, uint32_t) { return nullptr; }
void v_close_card(device_t) {}
uint32_t v_reset_card(device_t) { return 0; }
uint32_t v_read_dword(device_t, uint32_t, uint32_t*) { return 0; }
uint32_t v_write_dword(device_t, uint32_t, uint32_t) { return 0; }
uint32_t SendData(device_t, void*, uint32_t, uint32_t) { return 0; }
uint32_t RecvData(device_t, void*, uint32_t, uint32_t) { return 0; }
uint32_t SendData32(device_t, uint32_t, uint32_t) { return 0; }
uint32_t RecvData32(device_t, uint32_t*, uint32_t) { return 0; }
}
