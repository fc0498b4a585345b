#pragma once
// Wireless extensions, driver side: the handler table a driver hangs on its
// device, the request information its handlers get, spy data for per-peer
// link quality, and the event and statistics services.
#include <tovra/types.h>
#include <uapi/tovra/wireless.h>

struct net_device;
struct net;
struct ifreq;
#include <tovra/user_ptr.h>

struct iw_request_info {
    __u16 cmd;              // the request number
    __u16 flags;
};

// 0, -EIWCOMMIT (done; the commit handler must run) or a negative error.
typedef int (*iw_handler)(struct net_device *dev, struct iw_request_info *info,
                          union iwreq_data *wrqu, char *extra);
#define EIWCOMMIT EINPROGRESS

struct iw_handler_def {
    const iw_handler *standard;             // indexed by request - 0x8B00; [0] commits
    __u16 num_standard;
    __u16 num_private;
    __u16 num_private_args;
    const iw_handler *private_;             // indexed by request - 0x8BE0
    const struct iw_priv_args *private_args;
    struct iw_statistics *(*get_wireless_stats)(struct net_device *dev);
};

// Owned by the driver; spy_number is published after the addresses.
struct iw_spy_data {
    int spy_number;
    u8 spy_address[IW_MAX_SPY][6];
    struct iw_quality spy_stat[IW_MAX_SPY];
    struct iw_quality spy_thr_low;
    struct iw_quality spy_thr_high;
    u8 spy_thr_under[IW_MAX_SPY];
};

struct libipw_device;
struct iw_public_data {
    struct iw_spy_data *spy_data;
    struct libipw_device *libipw;
};

// Of the wireless configuration layer only the chain to its handler table.
struct wiphy {
    const struct iw_handler_def *wext;
};
struct wireless_dev {
    struct wiphy *wiphy;
};

// Description of one request or event (standard_ioctl, standard_event).
struct iw_ioctl_description {
    __u8 header_type;
    __u8 token_type;
    __u16 token_size;
    __u16 min_tokens;
    __u16 max_tokens;
    __u32 flags;
};
#define IW_HEADER_TYPE_NULL  0
#define IW_HEADER_TYPE_CHAR  2
#define IW_HEADER_TYPE_UINT  4
#define IW_HEADER_TYPE_FREQ  5
#define IW_HEADER_TYPE_ADDR  6
#define IW_HEADER_TYPE_POINT 8
#define IW_HEADER_TYPE_PARAM 9
#define IW_HEADER_TYPE_QUAL  10
#define IW_DESCR_FLAG_DUMP    0x0001
#define IW_DESCR_FLAG_EVENT   0x0002
#define IW_DESCR_FLAG_RESTRICT 0x0004
#define IW_DESCR_FLAG_NOMAX   0x0008

extern "C" {
int wext_handle_ioctl(struct net *net, struct ifreq *ifr, unsigned int cmd,
                      user_ptr<void> arg);
void wireless_send_event(struct net_device *dev, unsigned int cmd, union iwreq_data *wrqu,
                         const char *extra);
int wext_proc_init(struct net *net);
void wext_proc_exit(struct net *net);

int iw_handler_set_spy(struct net_device *dev, struct iw_request_info *info,
                       union iwreq_data *wrqu, char *extra);
int iw_handler_get_spy(struct net_device *dev, struct iw_request_info *info,
                       union iwreq_data *wrqu, char *extra);
int iw_handler_set_thrspy(struct net_device *dev, struct iw_request_info *info,
                          union iwreq_data *wrqu, char *extra);
int iw_handler_get_thrspy(struct net_device *dev, struct iw_request_info *info,
                          union iwreq_data *wrqu, char *extra);
void wireless_spy_update(struct net_device *dev, unsigned char *address,
                         struct iw_quality *wstats);
}
