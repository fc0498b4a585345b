#pragma once
// PS/2 commands to a device on a serio port: a command byte with its
// parameters, the acknowledgement, the reply bytes, fixed timeouts.
#include <tovra/serio.h>
#include <tovra/mutex.h>
#include <tovra/wait.h>

// Device replies.
#define PS2_RET_ACK     0xfa
#define PS2_RET_NAK     0xfe
#define PS2_RET_ERR     0xfc
#define PS2_RET_BAT     0xaa
#define PS2_RET_ID      0x00

// Commands (bits 12-15 parameters, 8-11 replies, 0-7 the byte).
#define PS2_CMD_GETID       0x02f2
#define PS2_CMD_RESET_BAT   0x02ff
#define PS2_CMD_SETLEDS     0x10ed
#define PS2_CMD_SETREP      0x10f3
#define PS2_CMD_ECHO        0x01ee

// Bits of ps2dev.flags.
#define PS2_FLAG_ACK     0x01   // waiting for an acknowledgement
#define PS2_FLAG_CMD     0x02   // waiting for the reply bytes
#define PS2_FLAG_CMD1    0x04   // waiting for the first reply byte
#define PS2_FLAG_WAITID  0x08   // the get-ID command: mouse IDs acknowledge
#define PS2_FLAG_NAK     0x10   // the last byte was refused once

struct ps2dev {
    struct serio *serio;
    struct mutex cmd_mutex;
    wait_queue_head_t wait;
    unsigned long flags;
    unsigned char cmdbuf[8];    // replies, stored from the top down
    unsigned char cmdcnt;       // replies still expected
    unsigned char nak;
};

extern "C" {
void ps2_init(struct ps2dev *ps2dev, struct serio *serio);
int ps2_sendbyte(struct ps2dev *ps2dev, unsigned char byte, unsigned int timeout_ms);
void ps2_drain(struct ps2dev *ps2dev, unsigned int maxbytes, unsigned int timeout_ms);
void ps2_begin_command(struct ps2dev *ps2dev);
void ps2_end_command(struct ps2dev *ps2dev);
int __ps2_command(struct ps2dev *ps2dev, unsigned char *param, unsigned int command);
int ps2_command(struct ps2dev *ps2dev, unsigned char *param, unsigned int command);
bool ps2_is_keyboard_id(unsigned char id_byte);
int ps2_handle_ack(struct ps2dev *ps2dev, unsigned char data);
int ps2_handle_response(struct ps2dev *ps2dev, unsigned char data);
void ps2_cmd_aborted(struct ps2dev *ps2dev);
}
