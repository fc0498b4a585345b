#pragma once
// The record a socket's error queue hands to its reader (16 bytes, in the
// control message of an error-queue receive).
#include <tovra/types.h>

struct sock_extended_err {
    __u32 ee_errno;
    __u8 ee_origin;
    __u8 ee_type;
    __u8 ee_code;
    __u8 ee_pad;
    __u32 ee_info;
    __u32 ee_data;
};
static_assert(sizeof(struct sock_extended_err) == 16);
static_assert(__builtin_offsetof(struct sock_extended_err, ee_origin) == 4);
static_assert(__builtin_offsetof(struct sock_extended_err, ee_info) == 8);
static_assert(__builtin_offsetof(struct sock_extended_err, ee_data) == 12);

#define SO_EE_ORIGIN_NONE       0
#define SO_EE_ORIGIN_LOCAL      1
#define SO_EE_ORIGIN_ICMP       2
#define SO_EE_ORIGIN_ICMP6      3
#define SO_EE_ORIGIN_TXSTATUS   4
#define SO_EE_ORIGIN_TIMESTAMPING SO_EE_ORIGIN_TXSTATUS

// The offender's address follows the record in the control message.
#define SO_EE_OFFENDER(ee) ((struct sockaddr *)((ee) + 1))
