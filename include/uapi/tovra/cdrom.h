#pragma once
// The optical-drive control calls that the SCSI pass-through layer answers
// for any disk whose driver routes them there.
#include <uapi/tovra/uaddr.h>

#define CDROMEJECT           0x5309
#define CDROMCLOSETRAY       0x5319
#define CDROM_GET_CAPABILITY 0x5331
#define CDROM_SEND_PACKET    0x5393 // struct cdrom_generic_command in and out

#define CDROM_PACKET_SIZE 12

// data_direction.
#define CGC_DATA_UNKNOWN 0
#define CGC_DATA_WRITE   1
#define CGC_DATA_READ    2
#define CGC_DATA_NONE    3

struct cdrom_generic_command {
    unsigned char cmd[CDROM_PACKET_SIZE];
    __uaddr(unsigned char) buffer;
    unsigned int buflen;            // in: bytes; out: bytes not transferred
    int stat;                       // out: 0 or a negative error
    __uaddr(unsigned char) sense;   // 64 bytes of sense out; 0 = none
    unsigned char data_direction;   // CGC_DATA_*
    int quiet;
    int timeout;                    // clock ticks (100 a second)
    __uaddr(void) reserved;
};
static_assert(sizeof(struct cdrom_generic_command) == 44);
static_assert(__builtin_offsetof(struct cdrom_generic_command, buffer) == 12);
static_assert(__builtin_offsetof(struct cdrom_generic_command, buflen) == 16);
static_assert(__builtin_offsetof(struct cdrom_generic_command, stat) == 20);
static_assert(__builtin_offsetof(struct cdrom_generic_command, sense) == 24);
static_assert(__builtin_offsetof(struct cdrom_generic_command, data_direction) == 28);
static_assert(__builtin_offsetof(struct cdrom_generic_command, quiet) == 32);
static_assert(__builtin_offsetof(struct cdrom_generic_command, timeout) == 36);
static_assert(__builtin_offsetof(struct cdrom_generic_command, reserved) == 40);
