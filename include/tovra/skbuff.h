#pragma once
// Packet buffers: a header (struct sk_buff) describing one data area, at whose
// end sits the shared information (fragments held in pages and a list of
// further buffers). Every layer of the network stack passes packets as these.
#include <tovra/netdev_features.h>
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/kernel.h>
#include <tovra/bug.h>
#include <tovra/string.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/spinlock.h>
#include <tovra/checksum.h>

struct sock;
struct net_device;
struct sec_path;
struct hx_conntrack;
struct hx_bridge_info;
struct dst_entry;
struct scatterlist;
struct pipe_inode_info;
struct ts_config;
struct ts_state;
struct kmem_cache;

// Checksum states (ip_summed).
#define CHECKSUM_NONE        0
#define CHECKSUM_UNNECESSARY 1
#define CHECKSUM_COMPLETE    2
#define CHECKSUM_PARTIAL     3

// Packet classes (pkt_type).
#define PACKET_HOST      0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING  4
#define PACKET_LOOPBACK  5
#define PACKET_USER      6
#define PACKET_KERNEL    7

// The cache line: header and shared information are rounded to it.
#define SMP_CACHE_BYTES 64
#define SKB_DATA_ALIGN(x) (((x) + (SMP_CACHE_BYTES - 1)) & ~(SMP_CACHE_BYTES - 1))

// Headroom reserved in every receive buffer.
#define NET_SKB_PAD 64

// One page reference per entry; 64 KiB that does not start on a page
// boundary needs one more.
#define MAX_SKB_FRAGS (65536 / 4096 + 1)

// __alloc_skb flags.
#define SKB_ALLOC_FCLONE 0x01
#define SKB_ALLOC_RX     0x02

// _skb_refdst bit 0: attached without a reference.
#define SKB_DST_NOREF   1UL
#define SKB_DST_PTRMASK ~(SKB_DST_NOREF)

// dataref: low half all headers, high half payload-only headers.
#define SKB_DATAREF_SHIFT 16
#define SKB_DATAREF_MASK  ((1 << SKB_DATAREF_SHIFT) - 1)

// tx_flags.
enum {
    SKBTX_HW_TSTAMP = 1 << 0,
    SKBTX_SW_TSTAMP = 1 << 1,
    SKBTX_IN_PROGRESS = 1 << 2,
    SKBTX_DEV_ZEROCOPY = 1 << 3,
    SKBTX_WIFI_STATUS = 1 << 4,
    SKBTX_SHARED_FRAG = 1 << 5,
};

// gso_type.
enum {
    SKB_GSO_TCPV4 = 1 << 0,
    SKB_GSO_UDP = 1 << 1,
    SKB_GSO_DODGY = 1 << 2,
    SKB_GSO_TCP_ECN = 1 << 3,
    SKB_GSO_TCPV6 = 1 << 4,
    SKB_GSO_FCOE = 1 << 5,
    SKB_GSO_GRE = 1 << 6,
    SKB_GSO_IPIP = 1 << 7,
    SKB_GSO_SIT = 1 << 8,
    SKB_GSO_UDP_TUNNEL = 1 << 9,
    SKB_GSO_MPLS = 1 << 10,
};

// fclone: the state of a header of the fast-clone cache.
enum {
    SKB_FCLONE_UNAVAILABLE,
    SKB_FCLONE_ORIG,
    SKB_FCLONE_CLONE,
};

typedef unsigned char *sk_buff_data_t;
typedef int dma_cookie_t;

struct skb_frag_struct {
    struct {
        struct page *p;
    } page;
    __u16 page_offset;
    __u16 size;
};
typedef struct skb_frag_struct skb_frag_t;

struct skb_shared_hwtstamps {
    ktime_t hwtstamp;
    ktime_t syststamp;
};

// The owner of user pages attached as fragments; callback(info, success)
// runs when the kernel is done with them.
struct ubuf_info {
    void (*callback)(struct ubuf_info *, bool zerocopy_success);
    void *ctx;
    unsigned long desc;
};

// The next free byte of a page (or compound page) being carved up.
struct page_frag {
    struct page *page;
    __u16 offset;
    __u16 size;
};

struct skb_shared_info {
    unsigned char nr_frags;
    __u8 tx_flags;
    unsigned short gso_size;
    unsigned short gso_segs;
    unsigned short gso_type;
    struct sk_buff *frag_list;
    struct skb_shared_hwtstamps hwtstamps;
    __be32 ip6_frag_id;
    // Everything above is cleared on allocation; dataref and below are set.
    atomic_t dataref;
    void *destructor_arg;
    skb_frag_t frags[MAX_SKB_FRAGS];
};

struct sk_buff {
    // Queue or segment-list links; null while unlinked. First, so that a
    // struct sk_buff_head can stand in for a buffer.
    struct sk_buff *next;
    struct sk_buff *prev;

    ktime_t tstamp;
    struct sock *sk;
    struct net_device *dev;

    // Scratch space of the layer that holds the packet; copied on clone.
    char cb[48] __attribute__((aligned(8)));

    unsigned long _skb_refdst;
    struct sec_path *sp;
    unsigned int len;
    unsigned int data_len;
    __u16 mac_len;
    __u16 hdr_len;
    union {
        __wsum csum;
        struct {
            __u16 csum_start;
            __u16 csum_offset;
        };
    };
    __u32 priority;
    __u8 local_df : 1,
         cloned : 1,
         ip_summed : 2,
         nohdr : 1,
         hxctinfo : 3;
    __u8 pkt_type : 3,
         fclone : 2,
         ipvs_property : 1,
         peeked : 1,
         hx_trace : 1;
    __be16 protocol;

    void (*destructor)(struct sk_buff *skb);
    struct hx_conntrack *hxct;
    struct hx_bridge_info *hx_bridge;

    int skb_iif;
    __u32 rxhash;
    __be16 vlan_proto;
    __u16 vlan_tci;
    __u16 tc_index;
    __u16 tc_verd;
    __u16 queue_mapping;
    __u8 ndisc_nodetype : 2,
         pfmemalloc : 1,
         ooo_okay : 1,
         l4_rxhash : 1,
         wifi_acked_valid : 1,
         wifi_acked : 1,
         no_fcs : 1;
    __u8 head_frag : 1,
         encapsulation : 1;
    union {
        unsigned int napi_id;
        dma_cookie_t dma_cookie;
    };
    __u32 secmark;
    union {
        __u32 mark;
        __u32 dropcount;
        __u32 reserved_tailroom;
    };
    __be16 inner_protocol;
    __u16 inner_transport_header;
    __u16 inner_network_header;
    __u16 inner_mac_header;
    __u16 transport_header;
    __u16 network_header;
    __u16 mac_header;

    // Allocation clears everything above tail; the fields from here on are
    // set explicitly. skb_clone copies everything above tail at once and
    // then clears what a clone does not inherit: a new field above tail
    // that a clone must not keep is cleared there too.
    sk_buff_data_t tail;
    sk_buff_data_t end;
    unsigned char *head;
    unsigned char *data;
    unsigned int truesize;
    atomic_t users;
};

// A queue: circular through the buffers' next/prev, the head's first two
// fields standing in for a buffer's. `lock` guards the locked operations;
// queues initialised for use with interrupts off take raw_lock instead.
struct sk_buff_head {
    struct sk_buff *next;
    struct sk_buff *prev;
    __u32 qlen;
    spinlock_t lock;
    raw_spinlock_t raw_lock;
};
static_assert(__builtin_offsetof(struct sk_buff_head, next) == __builtin_offsetof(struct sk_buff, next));
static_assert(__builtin_offsetof(struct sk_buff_head, prev) == __builtin_offsetof(struct sk_buff, prev));

// Block-wise reading of a packet's bytes.
struct skb_seq_state {
    __u32 lower_offset;
    __u32 upper_offset;
    __u32 frag_idx;
    __u32 stepped_offset;
    struct sk_buff *root_skb;
    struct sk_buff *cur_skb;
    __u8 *frag_data;
};

// The summing pair the generic checksum walker uses.
struct skb_checksum_ops {
    __wsum (*update)(const void *mem, int len, __wsum wsum);
    __wsum (*combine)(__wsum csum, __wsum csum2, int offset, int len);
};

// The GSO control block at the start of cb.
struct skb_gso_cb {
    int mac_offset;
    int encap_level;
};
#define SKB_GSO_CB(skb) ((struct skb_gso_cb *)(skb)->cb)

// A copy function for skb_append_datato_frags: from, to, offset so far,
// count, odd, buffer; negative on failure.
typedef int (*skb_getfrag_t)(void *from, char *to, int offset, int len, int odd,
                             struct sk_buff *skb);


extern "C" {
extern struct kmem_cache *skbuff_head_cache;

struct sk_buff *__alloc_skb(unsigned int size, gfp_t priority, int flags, int node);
struct sk_buff *__alloc_skb_head(gfp_t priority, int node);
struct sk_buff *build_skb(void *data, unsigned int frag_size);
void kfree_skb(struct sk_buff *skb);
void consume_skb(struct sk_buff *skb);
void __kfree_skb(struct sk_buff *skb);
void kfree_skb_list(struct sk_buff *segs);
void kfree_skb_partial(struct sk_buff *skb, bool head_stolen);
void skb_tx_error(struct sk_buff *skb);
void skb_scrub_packet(struct sk_buff *skb, bool xnet);
void skb_init(void);

// The linear-area operations stop the kernel on misuse (a programming
// error, never an input error): check the room first.
unsigned char *skb_put(struct sk_buff *skb, unsigned int len);
unsigned char *skb_push(struct sk_buff *skb, unsigned int len);
unsigned char *skb_pull(struct sk_buff *skb, unsigned int len);
void skb_trim(struct sk_buff *skb, unsigned int len);
unsigned char *pskb_put(struct sk_buff *skb, struct sk_buff *tail, int len);

// Cloning, copying and head reallocation.
struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t priority);
struct sk_buff *__skb_clone(struct sk_buff *n, struct sk_buff *skb);
struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src);
void copy_skb_header(struct sk_buff *n, const struct sk_buff *old);
void __copy_skb_header(struct sk_buff *n, const struct sk_buff *old);
struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t priority);
struct sk_buff *__pskb_copy(struct sk_buff *skb, int headroom, gfp_t gfp_mask);
struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom,
                                gfp_t priority);
struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom);
int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask);
int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp_mask);
int skb_pad(struct sk_buff *skb, int pad);

// Paged data access and checksums. Offsets count from data; a negative one
// reaches into the headroom.
int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len);
__wsum __skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum,
                      const struct skb_checksum_ops *ops);
__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum);
__wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len,
                              __wsum csum);
void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to);
unsigned char *skb_pull_rcsum(struct sk_buff *skb, unsigned int len);
unsigned char *__pskb_pull_tail(struct sk_buff *skb, int delta);
int ___pskb_trim(struct sk_buff *skb, unsigned int len);
int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer);
int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);
int __skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);
void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to,
                          struct skb_seq_state *st);
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st);
void skb_abort_seq_read(struct skb_seq_state *st);
unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to,
                           struct ts_config *config, struct ts_state *state);
bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off);
int skb_checksum_setup(struct sk_buff *skb, bool recalculate);

// Segmentation, merging and the error queue.
struct sk_buff *skb_segment(struct sk_buff *skb, netdev_features_t features);
int skb_gro_receive(struct sk_buff **head, struct sk_buff *skb);
unsigned int skb_gso_transport_seglen(const struct sk_buff *skb);
void skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps);
void skb_complete_wifi_ack(struct sk_buff *skb, bool acked);
int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb);
void __skb_warn_lro_forwarding(const struct sk_buff *skb);

// Locked queue operations.
void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk);
void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
struct sk_buff *skb_dequeue(struct sk_buff_head *list);
struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list);
void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list);
void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list);
void skb_insert(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list);
void skb_queue_purge(struct sk_buff_head *list);

// Page fragments and moving data between buffers.
void *netdev_alloc_frag(unsigned int fragsz);
void *__netdev_alloc_frag(unsigned int fragsz, gfp_t gfp_mask);
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp_mask);
void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size,
                     unsigned int truesize);
void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize);
int skb_append_datato_frags(struct sock *sk, struct sk_buff *skb, skb_getfrag_t getfrag,
                            void *from, int length);
void skb_split(struct sk_buff *skb, struct sk_buff *skb1, const u32 len);
int skb_shift(struct sk_buff *tgt, struct sk_buff *skb, int shiftlen);
bool skb_try_coalesce(struct sk_buff *to, struct sk_buff *from, bool *fragstolen,
                      int *delta_truesize);
unsigned int skb_zerocopy_headlen(const struct sk_buff *from);
int skb_zerocopy(struct sk_buff *to, struct sk_buff *from, int len, int hlen);
int skb_splice_bits(struct sk_buff *skb, unsigned int offset, struct pipe_inode_info *pipe,
                    unsigned int len, unsigned int flags);

// The fatal report of the linear operations.
[[noreturn]] void skb_panic(struct sk_buff *skb, unsigned int sz, void *addr, const char msg[]);
}

// ---- Data layout -------------------------------------------------------

static inline unsigned char *skb_end_pointer(const struct sk_buff *skb) { return skb->end; }
static inline unsigned int skb_end_offset(const struct sk_buff *skb)
{
    return (unsigned int)(skb->end - skb->head);
}
static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb)
{
    return (struct skb_shared_info *)skb_end_pointer(skb);
}
static inline struct skb_shared_hwtstamps *skb_hwtstamps(struct sk_buff *skb)
{
    return &skb_shinfo(skb)->hwtstamps;
}
// A driver's software transmit stamp: when the sender asked for one and no
// hardware stamp is on its way.
static inline void skb_tx_timestamp(struct sk_buff *skb)
{
    u8 flags = skb_shinfo(skb)->tx_flags;
    if ((flags & SKBTX_SW_TSTAMP) && !(flags & SKBTX_IN_PROGRESS))
        skb_tstamp_tx(skb, nullptr);
}

static inline bool skb_is_nonlinear(const struct sk_buff *skb) { return skb->data_len != 0; }
static inline unsigned int skb_headlen(const struct sk_buff *skb) { return skb->len - skb->data_len; }
// Only page fragments move from buffer to buffer (skb_shift).
static inline bool skb_can_shift(const struct sk_buff *skb) { return !skb_headlen(skb) && skb_is_nonlinear(skb); }
static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb) { return skb->tail; }
static inline void skb_reset_tail_pointer(struct sk_buff *skb) { skb->tail = skb->data; }
static inline void skb_set_tail_pointer(struct sk_buff *skb, const int offset)
{
    skb->tail = skb->data + offset;
}
static inline unsigned int skb_headroom(const struct sk_buff *skb)
{
    return (unsigned int)(skb->data - skb->head);
}
// Zero for a buffer with paged data: only the linear part may grow.
static inline int skb_tailroom(const struct sk_buff *skb)
{
    return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}
// Tailroom less what must stay free.
static inline int skb_availroom(const struct sk_buff *skb)
{
    if (skb_is_nonlinear(skb))
        return 0;
    return (int)(skb->end - skb->tail) - (int)skb->reserved_tailroom;
}
// Moves data and tail forward on an empty buffer.
static inline void skb_reserve(struct sk_buff *skb, int len)
{
    skb->data += len;
    skb->tail += len;
}

static inline bool skb_has_frag_list(const struct sk_buff *skb)
{
    return skb_shinfo(skb)->frag_list != nullptr;
}
static inline void skb_frag_list_init(struct sk_buff *skb) { skb_shinfo(skb)->frag_list = nullptr; }
#define skb_walk_frags(skb, iter) \
    for (iter = skb_shinfo(skb)->frag_list; iter; iter = iter->next)

static inline unsigned int skb_pagelen(const struct sk_buff *skb)
{
    unsigned int len = 0;
    for (int i = skb_shinfo(skb)->nr_frags - 1; i >= 0; i--)
        len += skb_shinfo(skb)->frags[i].size;
    return len + skb_headlen(skb);
}

// ---- Sharing ---------------------------------------------------------------

static inline bool skb_shared(const struct sk_buff *skb) { return atomic_read(&skb->users) != 1; }
static inline struct sk_buff *skb_get(struct sk_buff *skb)
{
    atomic_inc(&skb->users);
    return skb;
}
static inline bool skb_cloned(const struct sk_buff *skb)
{
    return skb->cloned && (atomic_read(&skb_shinfo(skb)->dataref) & SKB_DATAREF_MASK) != 1;
}
// Gives a cloned packet a data area of its own: 0 or -ENOMEM.
static inline int skb_unclone(struct sk_buff *skb, gfp_t pri)
{
    return skb_cloned(skb) ? pskb_expand_head(skb, 0, 0, pri) : 0;
}
static inline bool skb_header_cloned(const struct sk_buff *skb)
{
    if (!skb->cloned)
        return false;
    int dataref = atomic_read(&skb_shinfo(skb)->dataref);
    dataref = (dataref & SKB_DATAREF_MASK) - (dataref >> SKB_DATAREF_SHIFT);
    return dataref != 1;
}
// Whether the first len bytes from data may be written although the head is
// shared with a clone (they lie before what the clone's owner writes).
static inline bool skb_clone_writable(const struct sk_buff *skb, unsigned int len)
{
    return !skb_header_cloned(skb) && skb_headroom(skb) + len <= skb->hdr_len;
}
// Fragments others may still change (spliced from a file, for example).
static inline bool skb_has_shared_frag(const struct sk_buff *skb)
{
    return skb_is_nonlinear(skb) && (skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG);
}
// This header will touch only the payload of a shared head.
static inline void skb_header_release(struct sk_buff *skb)
{
    BUG_ON(skb->nohdr);
    skb->nohdr = 1;
    atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->dataref);
}
static inline bool skb_zcopy(const struct sk_buff *skb)
{
    return skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY;
}
static inline bool skb_head_is_locked(const struct sk_buff *skb)
{
    return !skb->head_frag || skb_cloned(skb);
}
static inline bool skb_pfmemalloc(const struct sk_buff *skb) { return skb->pfmemalloc; }

// A private header: a clone when shared (the original reference dropped);
// null when cloning fails, the original freed.
static inline struct sk_buff *skb_share_check(struct sk_buff *skb, gfp_t pri)
{
    if (skb_shared(skb)) {
        struct sk_buff *nskb = skb_clone(skb, pri);
        if (nskb)
            consume_skb(skb);
        else
            kfree_skb(skb);
        skb = nskb;
    }
    return skb;
}
// Private data: a copy when cloned (the original dropped); null on failure.
static inline struct sk_buff *skb_unshare(struct sk_buff *skb, gfp_t pri)
{
    if (skb_cloned(skb)) {
        struct sk_buff *nskb = skb_copy(skb, pri);
        if (nskb)
            consume_skb(skb);
        else
            kfree_skb(skb);
        skb = nskb;
    }
    return skb;
}

static inline int __skb_cow(struct sk_buff *skb, unsigned int headroom, bool cloned)
{
    int delta = 0;
    if (headroom > skb_headroom(skb))
        delta = (int)(headroom - skb_headroom(skb));
    if (delta || cloned)
        return pskb_expand_head(skb, ALIGN(delta, NET_SKB_PAD), 0, GFP_ATOMIC);
    return 0;
}
// Makes the data private with at least headroom bytes in front.
static inline int skb_cow(struct sk_buff *skb, unsigned int headroom)
{
    return __skb_cow(skb, headroom, skb_cloned(skb));
}
static inline int skb_cow_head(struct sk_buff *skb, unsigned int headroom)
{
    return __skb_cow(skb, headroom, skb_header_cloned(skb));
}

// ---- Allocation ------------------------------------------------------------

static inline struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
    return __alloc_skb(size, priority, 0, -1);
}
static inline struct sk_buff *alloc_skb_fclone(unsigned int size, gfp_t priority)
{
    return __alloc_skb(size, priority, SKB_ALLOC_FCLONE, -1);
}
static inline struct sk_buff *alloc_skb_head(gfp_t priority) { return __alloc_skb_head(priority, -1); }
static inline struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int length)
{
    return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}
static inline struct sk_buff *dev_alloc_skb(unsigned int length)
{
    return netdev_alloc_skb(nullptr, length);
}
static inline void dev_kfree_skb(struct sk_buff *skb) { consume_skb(skb); }

// Calls the destructor (which normally returns memory to the owner) and
// forgets the owner.
static inline void skb_orphan(struct sk_buff *skb)
{
    if (skb->destructor) {
        skb->destructor(skb);
        skb->destructor = nullptr;
        skb->sk = nullptr;
    } else {
        BUG_ON(skb->sk);
    }
}

// ---- Unchecked linear operations (the caller checked the room) --------------

static inline unsigned char *__skb_put(struct sk_buff *skb, unsigned int len)
{
    unsigned char *tmp = skb_tail_pointer(skb);
    skb->tail += len;
    skb->len += len;
    return tmp;
}
static inline unsigned char *__skb_push(struct sk_buff *skb, unsigned int len)
{
    skb->data -= len;
    skb->len += len;
    return skb->data;
}
static inline unsigned char *__skb_pull(struct sk_buff *skb, unsigned int len)
{
    skb->len -= len;
    BUG_ON(skb->len < skb->data_len);
    return skb->data += len;
}
static inline void __skb_trim(struct sk_buff *skb, unsigned int len)
{
    if (unlikely(skb_is_nonlinear(skb))) {
        WARN_ON(1);
        return;
    }
    skb->len = len;
    skb_set_tail_pointer(skb, (int)len);
}
static inline unsigned char *skb_pull_inline(struct sk_buff *skb, unsigned int len)
{
    return unlikely(len > skb->len) ? nullptr : __skb_pull(skb, len);
}

// Pulls paged bytes into the linear part as needed.
static inline unsigned char *__pskb_pull(struct sk_buff *skb, unsigned int len)
{
    if (len > skb_headlen(skb) && !__pskb_pull_tail(skb, (int)(len - skb_headlen(skb))))
        return nullptr;
    skb->len -= len;
    return skb->data += len;
}
static inline unsigned char *pskb_pull(struct sk_buff *skb, unsigned int len)
{
    return unlikely(len > skb->len) ? nullptr : __pskb_pull(skb, len);
}
// Whether the first len bytes are (or could be made) linear.
static inline bool pskb_may_pull(struct sk_buff *skb, unsigned int len)
{
    if (likely(len <= skb_headlen(skb)))
        return true;
    if (unlikely(len > skb->len))
        return false;
    return __pskb_pull_tail(skb, (int)(len - skb_headlen(skb))) != nullptr;
}
static inline int __pskb_trim(struct sk_buff *skb, unsigned int len)
{
    if (skb->data_len)
        return ___pskb_trim(skb, len);
    __skb_trim(skb, len);
    return 0;
}
static inline int pskb_trim(struct sk_buff *skb, unsigned int len)
{
    return len < skb->len ? __pskb_trim(skb, len) : 0;
}
static inline void pskb_trim_unique(struct sk_buff *skb, unsigned int len)
{
    int err = pskb_trim(skb, len);
    BUG_ON(err);
}
// Trims to len; a device's sum over the whole packet no longer holds.
static inline int pskb_trim_rcsum(struct sk_buff *skb, unsigned int len)
{
    if (likely(len >= skb->len))
        return 0;
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->ip_summed = CHECKSUM_NONE;
    return __pskb_trim(skb, len);
}
static inline int __skb_linearize(struct sk_buff *skb)
{
    return __pskb_pull_tail(skb, (int)skb->data_len) ? 0 : -ENOMEM;
}
static inline int skb_linearize(struct sk_buff *skb)
{
    return skb_is_nonlinear(skb) ? __skb_linearize(skb) : 0;
}
static inline int skb_linearize_cow(struct sk_buff *skb)
{
    return skb_is_nonlinear(skb) || skb_cloned(skb) ? __skb_linearize(skb) : 0;
}
// Pads a short packet with zeros up to len bytes (not counted in len); on
// error the buffer is freed.
static inline int skb_padto(struct sk_buff *skb, unsigned int len)
{
    unsigned int size = skb->len;
    if (likely(size >= len))
        return 0;
    return skb_pad(skb, (int)(len - size));
}

// A pointer to len bytes at offset: in place when linear, else copied into
// buffer; null when the packet is too short.
static inline void *skb_header_pointer(const struct sk_buff *skb, int offset, int len, void *buffer)
{
    int hlen = (int)skb_headlen(skb);
    if (hlen - offset >= len)
        return skb->data + offset;
    if (skb_copy_bits(skb, offset, buffer, len) < 0)
        return nullptr;
    return buffer;
}

static inline void skb_copy_from_linear_data(const struct sk_buff *skb, void *to, unsigned int len)
{
    memcpy(to, skb->data, len);
}
static inline void skb_copy_from_linear_data_offset(const struct sk_buff *skb, int offset,
                                                    void *to, unsigned int len)
{
    memcpy(to, skb->data + offset, len);
}
static inline void skb_copy_to_linear_data(struct sk_buff *skb, const void *from, unsigned int len)
{
    memcpy(skb->data, from, len);
}
static inline void skb_copy_to_linear_data_offset(struct sk_buff *skb, int offset,
                                                  const void *from, unsigned int len)
{
    memcpy(skb->data + offset, from, len);
}

// ---- Header offsets ---------------------------------------------------------

static inline unsigned char *skb_transport_header(const struct sk_buff *skb)
{
    return skb->head + skb->transport_header;
}
static inline void skb_reset_transport_header(struct sk_buff *skb)
{
    skb->transport_header = (__u16)(skb->data - skb->head);
}
static inline void skb_set_transport_header(struct sk_buff *skb, int offset)
{
    skb_reset_transport_header(skb);
    skb->transport_header += offset;
}
static inline bool skb_transport_header_was_set(const struct sk_buff *skb)
{
    return skb->transport_header != (__u16)~0U;
}
static inline unsigned char *skb_network_header(const struct sk_buff *skb)
{
    return skb->head + skb->network_header;
}
static inline void skb_reset_network_header(struct sk_buff *skb)
{
    skb->network_header = (__u16)(skb->data - skb->head);
}
static inline void skb_set_network_header(struct sk_buff *skb, int offset)
{
    skb_reset_network_header(skb);
    skb->network_header += offset;
}
static inline unsigned char *skb_mac_header(const struct sk_buff *skb)
{
    return skb->head + skb->mac_header;
}
static inline bool skb_mac_header_was_set(const struct sk_buff *skb)
{
    return skb->mac_header != (__u16)~0U;
}
static inline void skb_reset_mac_header(struct sk_buff *skb)
{
    skb->mac_header = (__u16)(skb->data - skb->head);
}
static inline void skb_set_mac_header(struct sk_buff *skb, int offset)
{
    skb_reset_mac_header(skb);
    skb->mac_header += offset;
}
static inline void skb_reset_mac_len(struct sk_buff *skb)
{
    skb->mac_len = (__u16)(skb->network_header - skb->mac_header);
}
static inline int skb_transport_offset(const struct sk_buff *skb)
{
    return (int)(skb_transport_header(skb) - skb->data);
}
static inline int skb_network_offset(const struct sk_buff *skb)
{
    return (int)(skb_network_header(skb) - skb->data);
}
static inline u32 skb_network_header_len(const struct sk_buff *skb)
{
    return skb->transport_header - skb->network_header;
}
static inline unsigned char *skb_inner_transport_header(const struct sk_buff *skb)
{
    return skb->head + skb->inner_transport_header;
}
static inline void skb_set_inner_transport_header(struct sk_buff *skb, int offset)
{
    skb->inner_transport_header = (__u16)(skb->data - skb->head + offset);
}
static inline unsigned char *skb_inner_network_header(const struct sk_buff *skb)
{
    return skb->head + skb->inner_network_header;
}
static inline unsigned char *skb_inner_mac_header(const struct sk_buff *skb)
{
    return skb->head + skb->inner_mac_header;
}
static inline void skb_set_inner_network_header(struct sk_buff *skb, int offset)
{
    skb->inner_network_header = (__u16)(skb->data - skb->head + offset);
}
static inline int skb_inner_network_offset(const struct sk_buff *skb)
{
    return (int)(skb_inner_network_header(skb) - skb->data);
}
// The current headers become the inner ones.
static inline void skb_reset_inner_headers(struct sk_buff *skb)
{
    skb->inner_mac_header = skb->mac_header;
    skb->inner_network_header = skb->network_header;
    skb->inner_transport_header = skb->transport_header;
}
static inline int skb_checksum_start_offset(const struct sk_buff *skb)
{
    return skb->csum_start - (int)skb_headroom(skb);
}

// ---- Fragments --------------------------------------------------------------

static inline unsigned int skb_frag_size(const skb_frag_t *frag) { return frag->size; }
static inline void skb_frag_size_set(skb_frag_t *frag, unsigned int size) { frag->size = (__u16)size; }
static inline void skb_frag_size_add(skb_frag_t *frag, int delta) { frag->size = (__u16)(frag->size + delta); }
static inline void skb_frag_size_sub(skb_frag_t *frag, int delta) { frag->size = (__u16)(frag->size - delta); }
static inline struct page *skb_frag_page(const skb_frag_t *frag) { return frag->page.p; }
static inline void __skb_frag_set_page(skb_frag_t *frag, struct page *page) { frag->page.p = page; }
static inline void __skb_frag_ref(skb_frag_t *frag) { get_page(skb_frag_page(frag)); }
static inline void skb_frag_ref(struct sk_buff *skb, int f) { __skb_frag_ref(&skb_shinfo(skb)->frags[f]); }
static inline void __skb_frag_unref(skb_frag_t *frag) { put_page(skb_frag_page(frag)); }
static inline void skb_frag_unref(struct sk_buff *skb, int f) { __skb_frag_unref(&skb_shinfo(skb)->frags[f]); }
static inline void *skb_frag_address(const skb_frag_t *frag)
{
    return (char *)page_address(skb_frag_page(frag)) + frag->page_offset;
}

static inline void __skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off,
                                        int size)
{
    skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
    frag->page.p = page;
    frag->page_offset = (__u16)off;
    skb_frag_size_set(frag, (unsigned int)size);
    // A page from the emergency reserves marks the packet.
    page = compound_head(page);
    if (page->pfmemalloc && !page->mapping)
        skb->pfmemalloc = true;
}
// Puts a fragment into slot i and makes it the last one; len and data_len
// are the caller's.
static inline void skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off,
                                      int size)
{
    __skb_fill_page_desc(skb, i, page, off, size);
    skb_shinfo(skb)->nr_frags = (unsigned char)(i + 1);
}

// Whether bytes at off of page extend the last of the first i fragments.
static inline bool skb_can_coalesce(const struct sk_buff *skb, int i, const struct page *page,
                                    int off)
{
    if (i) {
        const skb_frag_t *frag = &skb_shinfo(skb)->frags[i - 1];
        return page == skb_frag_page(frag) &&
               (unsigned int)off == frag->page_offset + skb_frag_size(frag);
    }
    return false;
}

// ---- GSO and checksum state --------------------------------------------------

static inline bool skb_is_gso(const struct sk_buff *skb) { return skb_shinfo(skb)->gso_size != 0; }
static inline bool skb_is_gso_v6(const struct sk_buff *skb)
{
    return skb_shinfo(skb)->gso_type & SKB_GSO_TCPV6;
}
static inline void skb_checksum_none_assert(const struct sk_buff *skb)
{
    (void)skb;
}
static inline bool skb_csum_unnecessary(const struct sk_buff *skb)
{
    return skb->ip_summed & CHECKSUM_UNNECESSARY;
}

// A packet merged on receive (paged, with a segment size but no type)
// cannot be forwarded as the segments it came as: warned and refused.
static inline bool skb_warn_if_lro(const struct sk_buff *skb)
{
    const struct skb_shared_info *shinfo = skb_shinfo(skb);
    if (skb_is_nonlinear(skb) && shinfo->gso_size != 0 && unlikely(shinfo->gso_type == 0)) {
        __skb_warn_lro_forwarding(skb);
        return true;
    }
    return false;
}

// A forwarded packet's header changes: a device's full sum no longer holds.
static inline void skb_forward_csum(struct sk_buff *skb)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->ip_summed = CHECKSUM_NONE;
}

// One segment of an offloaded packet, network header included.
static inline unsigned int skb_gso_network_seglen(const struct sk_buff *skb)
{
    unsigned int hdr_len = (unsigned int)(skb_transport_header(skb) - skb_network_header(skb));
    return hdr_len + skb_gso_transport_seglen(skb);
}

// ---- Destinations --------------------------------------------------------------

static inline struct dst_entry *skb_dst(const struct sk_buff *skb)
{
    return (struct dst_entry *)(skb->_skb_refdst & SKB_DST_PTRMASK);
}
static inline void skb_dst_set_noref_raw(struct sk_buff *skb, struct dst_entry *dst)
{
    skb->_skb_refdst = (unsigned long)dst | SKB_DST_NOREF;
}
static inline bool skb_dst_is_noref(const struct sk_buff *skb)
{
    return (skb->_skb_refdst & SKB_DST_NOREF) && skb_dst(skb);
}

// ---- Queues without the lock (the caller holds another lock) -----------------

static inline void __skb_queue_head_init(struct sk_buff_head *list)
{
    list->prev = list->next = (struct sk_buff *)list;
    list->qlen = 0;
}
extern "C" {
static inline void skb_queue_head_init(struct sk_buff_head *list)
{
    spin_lock_init(&list->lock);
    raw_spin_lock_init(&list->raw_lock);
    __skb_queue_head_init(list);
}
}
// For queues used with interrupts off: only raw_lock is taken.
static inline void skb_queue_head_init_raw(struct sk_buff_head *list)
{
    raw_spin_lock_init(&list->raw_lock);
    __skb_queue_head_init(list);
}
static inline bool skb_queue_empty(const struct sk_buff_head *list)
{
    return list->next == (const struct sk_buff *)list;
}
static inline __u32 skb_queue_len(const struct sk_buff_head *list) { return list->qlen; }
static inline bool skb_queue_is_last(const struct sk_buff_head *list, const struct sk_buff *skb)
{
    return skb->next == (const struct sk_buff *)list;
}
static inline bool skb_queue_is_first(const struct sk_buff_head *list, const struct sk_buff *skb)
{
    return skb->prev == (const struct sk_buff *)list;
}
static inline struct sk_buff *skb_queue_next(const struct sk_buff_head *list,
                                             const struct sk_buff *skb)
{
    BUG_ON(skb_queue_is_last(list, skb));
    return skb->next;
}
static inline struct sk_buff *skb_queue_prev(const struct sk_buff_head *list,
                                             const struct sk_buff *skb)
{
    BUG_ON(skb_queue_is_first(list, skb));
    return skb->prev;
}
static inline struct sk_buff *skb_peek(const struct sk_buff_head *list_)
{
    struct sk_buff *skb = list_->next;
    if (skb == (const struct sk_buff *)list_)
        skb = nullptr;
    return skb;
}
static inline struct sk_buff *skb_peek_next(struct sk_buff *skb, const struct sk_buff_head *list_)
{
    struct sk_buff *next = skb->next;
    if (next == (const struct sk_buff *)list_)
        next = nullptr;
    return next;
}
static inline struct sk_buff *skb_peek_tail(const struct sk_buff_head *list_)
{
    struct sk_buff *skb = list_->prev;
    if (skb == (const struct sk_buff *)list_)
        skb = nullptr;
    return skb;
}

static inline void __skb_insert(struct sk_buff *newsk, struct sk_buff *prev, struct sk_buff *next,
                                struct sk_buff_head *list)
{
    newsk->next = next;
    newsk->prev = prev;
    next->prev = prev->next = newsk;
    list->qlen++;
}
static inline void __skb_queue_after(struct sk_buff_head *list, struct sk_buff *prev,
                                     struct sk_buff *newsk)
{
    __skb_insert(newsk, prev, prev->next, list);
}
static inline void __skb_queue_before(struct sk_buff_head *list, struct sk_buff *next,
                                      struct sk_buff *newsk)
{
    __skb_insert(newsk, next->prev, next, list);
}
static inline void __skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
    __skb_queue_after(list, (struct sk_buff *)list, newsk);
}
static inline void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
    __skb_queue_before(list, (struct sk_buff *)list, newsk);
}
static inline void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
    list->qlen--;
    struct sk_buff *next = skb->next;
    struct sk_buff *prev = skb->prev;
    skb->next = skb->prev = nullptr;
    next->prev = prev;
    prev->next = next;
}
static inline struct sk_buff *__skb_dequeue(struct sk_buff_head *list)
{
    struct sk_buff *skb = skb_peek(list);
    if (skb)
        __skb_unlink(skb, list);
    return skb;
}
static inline struct sk_buff *__skb_dequeue_tail(struct sk_buff_head *list)
{
    struct sk_buff *skb = skb_peek_tail(list);
    if (skb)
        __skb_unlink(skb, list);
    return skb;
}
static inline void __skb_queue_purge(struct sk_buff_head *list)
{
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(list)) != nullptr)
        kfree_skb(skb);
}
// Moves all of list in front of head's first buffer; list is left undefined
// (the _init form reinitialises it).
static inline void __skb_queue_splice(const struct sk_buff_head *list, struct sk_buff *prev,
                                      struct sk_buff *next)
{
    struct sk_buff *first = list->next;
    struct sk_buff *last = list->prev;
    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}
static inline void skb_queue_splice_init(struct sk_buff_head *list, struct sk_buff_head *head)
{
    if (!skb_queue_empty(list)) {
        __skb_queue_splice(list, (struct sk_buff *)head, head->next);
        head->qlen += list->qlen;
        __skb_queue_head_init(list);
    }
}
static inline void skb_queue_splice_tail_init(struct sk_buff_head *list, struct sk_buff_head *head)
{
    if (!skb_queue_empty(list)) {
        __skb_queue_splice(list, head->prev, (struct sk_buff *)head);
        head->qlen += list->qlen;
        __skb_queue_head_init(list);
    }
}

#define skb_queue_walk(queue, skb) \
    for (skb = (queue)->next; skb != (struct sk_buff *)(queue); skb = skb->next)
#define skb_queue_walk_safe(queue, skb, tmp) \
    for (skb = (queue)->next, tmp = skb->next; skb != (struct sk_buff *)(queue); \
         skb = tmp, tmp = skb->next)
#define skb_queue_walk_from(queue, skb) \
    for (; skb != (struct sk_buff *)(queue); skb = skb->next)
#define skb_queue_walk_from_safe(queue, skb, tmp) \
    for (tmp = skb->next; skb != (struct sk_buff *)(queue); skb = tmp, tmp = skb->next)
#define skb_queue_reverse_walk(queue, skb) \
    for (skb = (queue)->prev; skb != (struct sk_buff *)(queue); skb = skb->prev)
#define skb_queue_reverse_walk_safe(queue, skb, tmp) \
    for (skb = (queue)->prev, tmp = skb->prev; skb != (struct sk_buff *)(queue); \
         skb = tmp, tmp = skb->prev)

// The last buffer of a packet: itself or the last of its frag list.
static inline struct sk_buff *skb_last_in_chain(struct sk_buff *skb)
{
    struct sk_buff *last = skb_shinfo(skb)->frag_list;
    if (!last)
        return skb;
    while (last->next)
        last = last->next;
    return last;
}
