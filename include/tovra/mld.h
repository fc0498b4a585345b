#pragma once
// Multicast listener discovery, host side (versions 1 and 2): the message
// layouts on the wire and the entry points that the memberships, the
// ICMPv6 receive path and address configuration call.
#include <tovra/types.h>
#include <uapi/tovra/icmpv6.h>
#include <uapi/tovra/in6.h>

struct sk_buff;
struct net_device;
struct inet6_dev;
struct ifmcaddr6;

// Version 1 query, report and done (types 130, 131, 132).
struct mld_msg {
    struct icmp6hdr mld_hdr;                // data word: maximum delay (ms), reserved
    struct in6_addr mld_mca;
};
static_assert(sizeof(struct mld_msg) == 24);
#define mld_type     mld_hdr.icmp6_type
#define mld_code     mld_hdr.icmp6_code
#define mld_cksum    mld_hdr.icmp6_cksum
#define mld_maxdelay mld_hdr.icmp6_dataun.un_data16[0]
#define mld_reserved mld_hdr.icmp6_dataun.un_data16[1]

// Version 2 query (type 130, at least 28 bytes).
struct mld2_query {
    struct icmp6hdr mld2q_hdr;              // data word: maximum response code, reserved
    struct in6_addr mld2q_mca;              // all zero for a general query
    __u8 mld2q_qrv : 3, mld2q_suppress : 1, mld2q_resv2 : 4;
    __u8 mld2q_qqic;
    __be16 mld2q_nsrcs;
    struct in6_addr mld2q_srcs[];
};
static_assert(sizeof(struct mld2_query) == 28);
#define mld2q_type  mld2q_hdr.icmp6_type
#define mld2q_code  mld2q_hdr.icmp6_code
#define mld2q_cksum mld2q_hdr.icmp6_cksum
#define mld2q_mrc   mld2q_hdr.icmp6_dataun.un_data16[0]
#define mld2q_resv1 mld2q_hdr.icmp6_dataun.un_data16[1]

// One group record of a version 2 report.
struct mld2_grec {
    __u8 grec_type;
    __u8 grec_auxwords;
    __be16 grec_nsrcs;
    struct in6_addr grec_mca;
    struct in6_addr grec_src[];
};
static_assert(sizeof(struct mld2_grec) == 20);

// Version 2 report (type 143).
struct mld2_report {
    struct icmp6hdr mld2r_hdr;              // data word: reserved, number of records
    struct mld2_grec mld2r_grec[];
};
static_assert(sizeof(struct mld2_report) == 8);
#define mld2r_type  mld2r_hdr.icmp6_type
#define mld2r_resv1 mld2r_hdr.icmp6_code
#define mld2r_cksum mld2r_hdr.icmp6_cksum
#define mld2r_resv2 mld2r_hdr.icmp6_dataun.un_data16[0]
#define mld2r_ngrec mld2r_hdr.icmp6_dataun.un_data16[1]

// Group record types.
#define MLD2_MODE_IS_INCLUDE 1
#define MLD2_MODE_IS_EXCLUDE 2
#define MLD2_CHANGE_TO_INCLUDE 3
#define MLD2_CHANGE_TO_EXCLUDE 4
#define MLD2_ALLOW_NEW_SOURCES 5
#define MLD2_BLOCK_OLD_SOURCES 6

#define MLD_MINLEN   24
#define MLD2_MINLEN  28

namespace mld {
// The maximum response code (ms) and QQIC (s) of a version 2 query: the
// value itself below the threshold, else mantissa with the implied bit
// shifted by exponent + 3.
constexpr unsigned long mrc_ms(u16 mrc)
{
    return mrc < 0x8000 ? mrc : (unsigned long)((mrc & 0x0fff) | 0x1000) << (((mrc >> 12) & 7) + 3);
}
constexpr unsigned long qqic_s(u8 qqic)
{
    return qqic < 0x80 ? qqic : (unsigned long)((qqic & 0x0f) | 0x10) << (((qqic >> 4) & 7) + 3);
}
static_assert(mrc_ms(0x7fff) == 0x7fff && mrc_ms(0x8000) == 32768 && qqic_s(0x80) == 128);
} // namespace mld

extern "C" {

extern const struct in6_addr mld2_all_mcr;

// From the ICMPv6 receive path; skb->data just past the ICMPv6 header.
// Results are informational only.
int igmp6_event_query(struct sk_buff *skb);
int igmp6_event_report(struct sk_buff *skb);

// From the memberships.
void igmp6_group_added(struct ifmcaddr6 *mc);
void igmp6_group_dropped(struct ifmcaddr6 *mc);
void igmp6_timer_handler(unsigned long data);
void mld_ifc_event(struct inet6_dev *idev);
bool mld_in_v1_mode(const struct inet6_dev *idev);
void mld_clear_delrec(struct inet6_dev *idev);
// A group joined again takes back its deleted record.
void mld_del_delrec(struct inet6_dev *idev, struct ifmcaddr6 *im);
// The interface's timers: set up, and stopped (dropping what they held).
void mld_init_dev(struct inet6_dev *idev);
void mld_stop_timers(struct inet6_dev *idev);

// An address of the interface passed duplicate address detection.
void ipv6_mc_dad_complete(struct inet6_dev *idev);

void igmp6_send(const struct in6_addr *addr, struct net_device *dev, int type);

int igmp6_init(void);
void igmp6_cleanup(void);

}
