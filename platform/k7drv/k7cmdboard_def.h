/* Card driver library: the nine calls through which the service reaches an
 * end-system card. Card words are big-endian in card memory; these calls move
 * bytes and swap nothing. */
#ifndef K7CMDBOARD_DEF_H
#define K7CMDBOARD_DEF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Handle of an open card; null means no card. */
typedef void* device_t;

device_t v_open_card(uint32_t vendor_id, uint32_t device_id, uint32_t board);
void v_close_card(device_t dev);
uint32_t v_reset_card(device_t dev);

uint32_t v_read_dword(device_t dev, uint32_t offset, uint32_t* value);
uint32_t v_write_dword(device_t dev, uint32_t offset, uint32_t value);

/* Block transfers: len bytes between buf and card address addr; 0 = failure. */
uint32_t SendData(device_t dev, void* buf, uint32_t len, uint32_t addr);
uint32_t RecvData(device_t dev, void* buf, uint32_t len, uint32_t addr);

uint32_t SendData32(device_t dev, uint32_t value, uint32_t addr);
uint32_t RecvData32(device_t dev, uint32_t* value, uint32_t addr);

#ifdef __cplusplus
}
#endif

#endif
