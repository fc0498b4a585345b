#pragma once
// The PC keyboard controller: its command interface for other drivers,
// the chip lock, and the byte filter hook of platform drivers.
#include <tovra/types.h>

struct serio;

// Status register bits.
#define I8042_STR_PARITY   0x80
#define I8042_STR_TIMEOUT  0x40
#define I8042_STR_AUXDATA  0x20
#define I8042_STR_KEYLOCK  0x10
#define I8042_STR_CMDDAT   0x08
#define I8042_STR_MUXERR   0x04
#define I8042_STR_IBF      0x02
#define I8042_STR_OBF      0x01

// Control register bits.
#define I8042_CTR_KBDINT   0x01
#define I8042_CTR_AUXINT   0x02
#define I8042_CTR_IGNKEYLOCK 0x08
#define I8042_CTR_KBDDIS   0x10
#define I8042_CTR_AUXDIS   0x20
#define I8042_CTR_XLATE    0x40

// Command words: bits 12-15 parameters, 8-11 results, 0-7 the opcode.
#define I8042_CMD_CTL_RCTR 0x0120
#define I8042_CMD_CTL_WCTR 0x1060
#define I8042_CMD_CTL_TEST 0x01aa
#define I8042_CMD_KBD_DISABLE 0x00ad
#define I8042_CMD_KBD_ENABLE  0x00ae
#define I8042_CMD_AUX_DISABLE 0x00a7
#define I8042_CMD_AUX_ENABLE  0x00a8
#define I8042_CMD_AUX_TEST    0x01a9
#define I8042_CMD_AUX_SEND    0x10d4
#define I8042_CMD_AUX_LOOP    0x11d3
#define I8042_CMD_MUX_PFX     0x0090
#define I8042_CMD_MUX_SEND    0x1090

#define I8042_RET_CTL_TEST 0x55

typedef bool (*i8042_filter_t)(unsigned char data, unsigned char str, struct serio *serio);

extern "C" {
int i8042_command(unsigned char *param, int command);
void i8042_lock_chip(void);
void i8042_unlock_chip(void);
bool i8042_check_port_owner(const struct serio *port);
int i8042_install_filter(i8042_filter_t filter);
int i8042_remove_filter(i8042_filter_t filter);
}
