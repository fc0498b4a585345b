#pragma once
// The SCSI generic pass-through record of SG_IO and the control calls of the
// generic SCSI interface, as programs see them.
#include <uapi/tovra/uaddr.h>

// One piece of a scattered data buffer (iovec_count non-zero).
typedef struct sg_iovec {
    __uaddr(void) iov_base;
    size_t iov_len;
} sg_iovec_t;
static_assert(sizeof(struct sg_iovec) == 8);
static_assert(__builtin_offsetof(struct sg_iovec, iov_len) == 4);

typedef struct sg_io_hdr {
    int interface_id;               // 'S'
    int dxfer_direction;            // SG_DXFER_*
    unsigned char cmd_len;          // bytes at cmdp, at most 16
    unsigned char mx_sb_len;        // room at sbp
    unsigned short iovec_count;     // 0: dxferp is a flat buffer
    unsigned int dxfer_len;         // bytes of data
    __uaddr(void) dxferp;           // buffer, or iovec_count sg_iovec records
    __uaddr(unsigned char) cmdp;    // the command block
    __uaddr(unsigned char) sbp;     // sense data out
    unsigned int timeout;           // milliseconds; 0 = the default
    unsigned int flags;
    int pack_id;
    __uaddr(void) usr_ptr;          // passed back untouched
    // Results.
    unsigned char status;           // the SCSI status byte
    unsigned char masked_status;    // status >> 1, 7 bits
    unsigned char msg_status;
    unsigned char sb_len_wr;        // sense bytes written at sbp
    unsigned short host_status;
    unsigned short driver_status;
    int resid;                      // bytes not transferred
    unsigned int duration;          // milliseconds
    unsigned int info;              // SG_INFO_*
} sg_io_hdr_t;
static_assert(sizeof(struct sg_io_hdr) == 64);
static_assert(__builtin_offsetof(struct sg_io_hdr, dxfer_direction) == 4);
static_assert(__builtin_offsetof(struct sg_io_hdr, cmd_len) == 8);
static_assert(__builtin_offsetof(struct sg_io_hdr, mx_sb_len) == 9);
static_assert(__builtin_offsetof(struct sg_io_hdr, iovec_count) == 10);
static_assert(__builtin_offsetof(struct sg_io_hdr, dxfer_len) == 12);
static_assert(__builtin_offsetof(struct sg_io_hdr, dxferp) == 16);
static_assert(__builtin_offsetof(struct sg_io_hdr, cmdp) == 20);
static_assert(__builtin_offsetof(struct sg_io_hdr, sbp) == 24);
static_assert(__builtin_offsetof(struct sg_io_hdr, timeout) == 28);
static_assert(__builtin_offsetof(struct sg_io_hdr, flags) == 32);
static_assert(__builtin_offsetof(struct sg_io_hdr, pack_id) == 36);
static_assert(__builtin_offsetof(struct sg_io_hdr, usr_ptr) == 40);
static_assert(__builtin_offsetof(struct sg_io_hdr, status) == 44);
static_assert(__builtin_offsetof(struct sg_io_hdr, masked_status) == 45);
static_assert(__builtin_offsetof(struct sg_io_hdr, msg_status) == 46);
static_assert(__builtin_offsetof(struct sg_io_hdr, sb_len_wr) == 47);
static_assert(__builtin_offsetof(struct sg_io_hdr, host_status) == 48);
static_assert(__builtin_offsetof(struct sg_io_hdr, driver_status) == 50);
static_assert(__builtin_offsetof(struct sg_io_hdr, resid) == 52);
static_assert(__builtin_offsetof(struct sg_io_hdr, duration) == 56);
static_assert(__builtin_offsetof(struct sg_io_hdr, info) == 60);

#define SG_INTERFACE_ID_ORIG 'S'

// dxfer_direction.
#define SG_DXFER_NONE        (-1)   // no data
#define SG_DXFER_TO_DEV      (-2)   // data to the device (a write)
#define SG_DXFER_FROM_DEV    (-3)   // data from the device (a read)
#define SG_DXFER_TO_FROM_DEV (-4)   // treated as from the device
#define SG_DXFER_UNKNOWN     (-5)

// info.
#define SG_INFO_OK_MASK 0x1
#define SG_INFO_OK      0x0         // no status, host or driver error
#define SG_INFO_CHECK   0x1

// Control calls.
#define SG_SET_TIMEOUT       0x2201 // int in: clock ticks (100 a second)
#define SG_GET_TIMEOUT       0x2202 // the result: clock ticks
#define SG_EMULATED_HOST     0x2203 // int out
#define SG_GET_COMMAND_Q     0x2270 // int out
#define SG_SET_COMMAND_Q     0x2271 // int in
#define SG_GET_RESERVED_SIZE 0x2272 // int out
#define SG_SET_RESERVED_SIZE 0x2275 // int in
#define SG_GET_VERSION_NUM   0x2282 // int out
#define SG_IO                0x2285 // struct sg_io_hdr in and out (struct sg_io_v4 on bsg nodes)

#define SG_VERSION_NUM       30527  // 3.5.27
