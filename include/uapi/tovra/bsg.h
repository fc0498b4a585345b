#pragma once
// The version 4 SCSI generic record of the bsg nodes (/dev/bsg/<name>): the
// SG_IO control call and read/write of whole records.
#include <tovra/types.h>

#define BSG_PROTOCOL_SCSI               0
#define BSG_SUB_PROTOCOL_SCSI_CMD       0   // a command block: the command filter applies
#define BSG_SUB_PROTOCOL_SCSI_TMF       1   // refused
#define BSG_SUB_PROTOCOL_SCSI_TRANSPORT 2   // a transport message: needs CAP_SYS_RAWIO

#define BSG_FLAG_Q_AT_TAIL 0x10             // queue at the tail (the default is the head)
#define BSG_FLAG_Q_AT_HEAD 0x20

// Addresses are 64-bit fields whose low half holds the program's address.
struct sg_io_v4 {
    s32 guard;              // 'Q'
    u32 protocol;           // BSG_PROTOCOL_SCSI
    u32 subprotocol;        // BSG_SUB_PROTOCOL_*
    u32 request_len;        // bytes of the command block or message
    u64 request;            // its address
    u64 request_tag;
    u32 request_attr;
    u32 request_priority;
    u32 request_extra;
    u32 max_response_len;   // room at response
    u64 response;           // sense or reply out; 0 = none
    u32 dout_iovec_count;
    u32 dout_xfer_len;      // bytes to the device
    u32 din_iovec_count;
    u32 din_xfer_len;       // bytes from the device
    u64 dout_xferp;
    u64 din_xferp;
    u32 timeout;            // milliseconds; 0 = the default
    u32 flags;              // BSG_FLAG_*
    u64 usr_ptr;            // passed back untouched
    u32 spare_in;
    // Results.
    u32 driver_status;
    u32 transport_status;
    u32 device_status;      // the SCSI status byte
    u32 retry_delay;
    u32 info;               // 1: one of the three status fields is non-zero
    u32 duration;           // milliseconds (written records only)
    u32 response_len;       // bytes written at response
    s32 din_resid;
    s32 dout_resid;
    u64 generated_tag;
    u32 spare_out;
    u32 padding;
};
static_assert(sizeof(struct sg_io_v4) == 160);
static_assert(__builtin_offsetof(struct sg_io_v4, protocol) == 4);
static_assert(__builtin_offsetof(struct sg_io_v4, subprotocol) == 8);
static_assert(__builtin_offsetof(struct sg_io_v4, request_len) == 12);
static_assert(__builtin_offsetof(struct sg_io_v4, request) == 16);
static_assert(__builtin_offsetof(struct sg_io_v4, request_tag) == 24);
static_assert(__builtin_offsetof(struct sg_io_v4, request_attr) == 32);
static_assert(__builtin_offsetof(struct sg_io_v4, request_priority) == 36);
static_assert(__builtin_offsetof(struct sg_io_v4, request_extra) == 40);
static_assert(__builtin_offsetof(struct sg_io_v4, max_response_len) == 44);
static_assert(__builtin_offsetof(struct sg_io_v4, response) == 48);
static_assert(__builtin_offsetof(struct sg_io_v4, dout_iovec_count) == 56);
static_assert(__builtin_offsetof(struct sg_io_v4, dout_xfer_len) == 60);
static_assert(__builtin_offsetof(struct sg_io_v4, din_iovec_count) == 64);
static_assert(__builtin_offsetof(struct sg_io_v4, din_xfer_len) == 68);
static_assert(__builtin_offsetof(struct sg_io_v4, dout_xferp) == 72);
static_assert(__builtin_offsetof(struct sg_io_v4, din_xferp) == 80);
static_assert(__builtin_offsetof(struct sg_io_v4, timeout) == 88);
static_assert(__builtin_offsetof(struct sg_io_v4, flags) == 92);
static_assert(__builtin_offsetof(struct sg_io_v4, usr_ptr) == 96);
static_assert(__builtin_offsetof(struct sg_io_v4, spare_in) == 104);
static_assert(__builtin_offsetof(struct sg_io_v4, driver_status) == 108);
static_assert(__builtin_offsetof(struct sg_io_v4, transport_status) == 112);
static_assert(__builtin_offsetof(struct sg_io_v4, device_status) == 116);
static_assert(__builtin_offsetof(struct sg_io_v4, retry_delay) == 120);
static_assert(__builtin_offsetof(struct sg_io_v4, info) == 124);
static_assert(__builtin_offsetof(struct sg_io_v4, duration) == 128);
static_assert(__builtin_offsetof(struct sg_io_v4, response_len) == 132);
static_assert(__builtin_offsetof(struct sg_io_v4, din_resid) == 136);
static_assert(__builtin_offsetof(struct sg_io_v4, dout_resid) == 140);
static_assert(__builtin_offsetof(struct sg_io_v4, generated_tag) == 144);
static_assert(__builtin_offsetof(struct sg_io_v4, spare_out) == 152);
static_assert(__builtin_offsetof(struct sg_io_v4, padding) == 156);
