/*
 * Defines the binary interface through which programs configure wireless devices and receive their
 * events. A request pairs an interface name with a 16-byte union, and the request number decides
 * which union member holds the data. Small values sit in the union itself, while larger ones are
 * reached through an iw_point. Events reuse the same union behind a short header, and the size
 * checks keep these layouts fixed.
 */
#pragma once
// Wireless extensions: the request block of the 0x8B00-0x8BFF ioctls, the
// records they carry, and the event record of IFLA_WIRELESS.
#include <tovra/types.h>
#include <uapi/tovra/socket.h>

#define WIRELESS_EXT 22

// Requests: an even number sets, an odd one gets.
#define SIOCSIWCOMMIT    0x8B00
#define SIOCGIWNAME      0x8B01
#define SIOCSIWNWID      0x8B02
#define SIOCGIWNWID      0x8B03
#define SIOCSIWFREQ      0x8B04
#define SIOCGIWFREQ      0x8B05
#define SIOCSIWMODE      0x8B06
#define SIOCGIWMODE      0x8B07
#define SIOCSIWSENS      0x8B08
#define SIOCGIWSENS      0x8B09
#define SIOCSIWRANGE     0x8B0A
#define SIOCGIWRANGE     0x8B0B
#define SIOCSIWPRIV      0x8B0C
#define SIOCGIWPRIV      0x8B0D
#define SIOCSIWSTATS     0x8B0E
#define SIOCGIWSTATS     0x8B0F
#define SIOCSIWSPY       0x8B10
#define SIOCGIWSPY       0x8B11
#define SIOCSIWTHRSPY    0x8B12
#define SIOCGIWTHRSPY    0x8B13
#define SIOCSIWAP        0x8B14
#define SIOCGIWAP        0x8B15
#define SIOCSIWMLME      0x8B16
#define SIOCGIWAPLIST    0x8B17
#define SIOCSIWSCAN      0x8B18
#define SIOCGIWSCAN      0x8B19
#define SIOCSIWESSID     0x8B1A
#define SIOCGIWESSID     0x8B1B
#define SIOCSIWNICKN     0x8B1C
#define SIOCGIWNICKN     0x8B1D
#define SIOCSIWRATE      0x8B20
#define SIOCGIWRATE      0x8B21
#define SIOCSIWRTS       0x8B22
#define SIOCGIWRTS       0x8B23
#define SIOCSIWFRAG      0x8B24
#define SIOCGIWFRAG      0x8B25
#define SIOCSIWTXPOW     0x8B26
#define SIOCGIWTXPOW     0x8B27
#define SIOCSIWRETRY     0x8B28
#define SIOCGIWRETRY     0x8B29
#define SIOCSIWENCODE    0x8B2A
#define SIOCGIWENCODE    0x8B2B
#define SIOCSIWPOWER     0x8B2C
#define SIOCGIWPOWER     0x8B2D
#define SIOCSIWGENIE     0x8B30
#define SIOCGIWGENIE     0x8B31
#define SIOCSIWAUTH      0x8B32
#define SIOCGIWAUTH      0x8B33
#define SIOCSIWENCODEEXT 0x8B34
#define SIOCGIWENCODEEXT 0x8B35
#define SIOCSIWPMKSA     0x8B36
// The private range holds 32 numbers, 0x8BE0 to 0x8BFF.
#define SIOCIWFIRSTPRIV  0x8BE0
#define SIOCIWLASTPRIV   0x8BFF

#define IW_IOCTL_IDX(cmd) ((cmd) - SIOCIWFIRST)
// Only the low bit is tested: 0x8B04 counts as a set and 0x8B05 as a get.
#define IW_IS_SET(cmd)   (!((cmd) & 0x1))
#define IW_IS_GET(cmd)   ((cmd) & 0x1)

// Events only.
#define IWEVTXDROP       0x8C00
#define IWEVQUAL         0x8C01
#define IWEVCUSTOM       0x8C02
#define IWEVREGISTERED   0x8C03
#define IWEVEXPIRED      0x8C04
#define IWEVGENIE        0x8C05
#define IWEVMICHAELMICFAILURE 0x8C06
#define IWEVASSOCREQIE   0x8C07
#define IWEVASSOCRESPIE  0x8C08
#define IWEVPMKIDCAND    0x8C09
#define IWEVFIRST        0x8C00
// Gives an event's offset from the first one, so IWEVCUSTOM becomes 2.
#define IW_EVENT_IDX(cmd) ((cmd) - IWEVFIRST)

// Private request arguments: count, fixed-size flag, type.
#define IW_PRIV_TYPE_MASK  0x7000
#define IW_PRIV_TYPE_NONE  0x0000
#define IW_PRIV_TYPE_BYTE  0x1000
#define IW_PRIV_TYPE_CHAR  0x2000
#define IW_PRIV_TYPE_INT   0x4000
#define IW_PRIV_TYPE_FLOAT 0x5000
#define IW_PRIV_TYPE_ADDR  0x6000
// The three parts occupy separate bits: the type is in bits 12 to 14, this flag is bit 11 and the
// count is below it, at most 2047. Two fixed integers are 0x4000 | 0x0800 | 2 = 0x4802.
#define IW_PRIV_SIZE_FIXED 0x0800
#define IW_PRIV_SIZE_MASK  0x07FF

#define IW_MAX_SPY 8
#define IW_ESSID_MAX_SIZE 32
#define IW_ENCODING_TOKEN_MAX 64
#define IW_CUSTOM_MAX 256
#define IW_GENERIC_IE_MAX 1024

// Bits of iw_quality.updated.
#define IW_QUAL_QUAL_UPDATED  0x01
#define IW_QUAL_LEVEL_UPDATED 0x02
#define IW_QUAL_NOISE_UPDATED 0x04
#define IW_QUAL_ALL_UPDATED   0x07
// Lies outside IW_QUAL_ALL_UPDATED, so setting all the updated bits does not set this one.
#define IW_QUAL_DBM           0x08

struct iw_param {
    __s32 value;
    __u8 fixed;
    __u8 disabled;
    __u16 flags;
};
static_assert(sizeof(struct iw_param) == 8);

// Describes a payload held outside the request block. The length counts tokens, so the byte size
// also depends on the token size of the request. The 8-byte total relies on 4-byte pointers.
struct iw_point {
    void *pointer;          // user address of the payload
    __u16 length;           // tokens
    __u16 flags;
};
static_assert(sizeof(struct iw_point) == 8);

struct iw_freq {
    __s32 m;
    __s16 e;
    __u8 i;
    __u8 flags;
};
static_assert(sizeof(struct iw_freq) == 8);

struct iw_quality {
    __u8 qual;
    __u8 level;
    __u8 noise;
    __u8 updated;
};
static_assert(sizeof(struct iw_quality) == 4);

struct iw_discarded {
    __u32 nwid;
    __u32 code;
    __u32 fragment;
    __u32 retries;
    __u32 misc;
};

struct iw_missed {
    __u32 beacon;
};

struct iw_thrspy {
    struct sockaddr addr;
    struct iw_quality qual;
    struct iw_quality low;
    struct iw_quality high;
};
static_assert(sizeof(struct iw_thrspy) == 28);

// The status and quality take 6 bytes, and two bytes of padding follow so that the 32-bit counters
// start at offset 8.
struct iw_statistics {
    __u16 status;
    struct iw_quality qual;
    struct iw_discarded discard;
    struct iw_missed miss;
};
static_assert(sizeof(struct iw_statistics) == 32);

// All members share the same 16 bytes, so writing one overwrites the others. The name and the
// socket addresses fill the union completely; a larger member would change the size of iwreq too.
// An ESSID of up to 32 bytes does not fit, hence its iw_point.
union iwreq_data {
    char name[16];
    struct iw_point essid;
    struct iw_param nwid;
    struct iw_freq freq;
    struct iw_param sens;
    struct iw_param bitrate;
    struct iw_param txpower;
    struct iw_param rts;
    struct iw_param frag;
    __u32 mode;
    struct iw_param retry;
    struct iw_point encoding;
    struct iw_param power;
    struct iw_quality qual;
    struct sockaddr ap_addr;
    struct sockaddr addr;
    struct iw_param param;
    struct iw_point data;
};
static_assert(sizeof(union iwreq_data) == 16);

struct iwreq {
    union {
        char ifrn_name[16];
    } ifr_ifrn;
    union iwreq_data u;
};
static_assert(sizeof(struct iwreq) == 32);

// Describes one private request: its number, the encoded arguments it takes and returns, and its
// name. The argument words use the IW_PRIV_* bits, which fit in 16 bits.
struct iw_priv_args {
    __u32 cmd;
    __u16 set_args;
    __u16 get_args;
    char name[16];
};
static_assert(sizeof(struct iw_priv_args) == 24);

// The payload of IFLA_WIRELESS: length and number, then the request data.
struct iw_event {
    __u16 len;
    __u16 cmd;
    union iwreq_data u;
};

// Bytes taken by len and cmd, which is also the offset of the union. An event carrying an 8-byte
// iw_param therefore ends at byte 12.
#define IW_EV_LCP_LEN 4
