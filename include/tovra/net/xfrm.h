/*
 * Declares the data layout and the calls that the parts of the IPsec framework share, with inline
 * helpers for reference counts, address access and small matches. A policy carries templates in
 * xfrm_vec, xfrm_state_find takes a template and a flow and returns a state, and an xfrm_dst ties
 * policies, a state and a plain route together for output. Policies, states and security paths are
 * shared by reference count: the put helpers call the destroy function when the count reaches
 * zero, so a holder must balance its own hold. Per-family, per-type, per-mode and per-manager
 * behaviour sits behind tables of function pointers that are registered at run time and looked up
 * by number.
 */
#pragma once
// The IPsec transform framework: policies (what traffic needs which
// transforms), states (one security association each), the registries of
// families, transform types, modes and key managers, bundles, security paths
// and replay state. Types, modes and key managers are plugged in from
// outside; the framework itself only stores, finds and ages.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/timer.h>
#include <tovra/interrupt.h>
#include <tovra/hrtimer.h>
#include <tovra/skbuff.h>
#include <tovra/flow.h>
#include <tovra/dst.h>
#include <tovra/route.h>
#include <tovra/ip6_fib.h>
#include <tovra/ip.h>
#include <tovra/ipv6.h>
#include <tovra/sock.h>
#include <tovra/net_namespace.h>
#include <tovra/percpu.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/xfrm.h>

struct sock;
struct module;
struct net_device;
struct notifier_block;
struct audit_buffer;

// Rounds up to a multiple of 8: 13 becomes 20 & ~7 = 16, while 16 becomes 23 & ~7 = 16 and stays
// as it is.
#define XFRM_ALIGN8(len) (((len) + 7) & ~7)

// Policy directions: 3..5 hold per-socket policies (XFRM_POLICY_MAX + dir).
#define XFRM_POLICY_DIRS 6

// Bucket limits of every policy and state table.
#define XFRM_HASH_MAX 1048576

// Lookup flag of xfrm_lookup: the flow is that of an ICMP error.
#define XFRM_LOOKUP_ICMP 1

// Mode flags.
#define XFRM_MODE_FLAG_TUNNEL 1

// Type flags.
#define XFRM_TYPE_NON_FRAGMENT 1
// The type flags are separate bits of the u8 xfrm_type.flags, so a new one needs an unused power
// of two no larger than 128.
#define XFRM_TYPE_REPLAY_PROT  2
#define XFRM_TYPE_LOCAL_COADDR 4
#define XFRM_TYPE_REMOTE_COADDR 8

// xflags of a state.
#define XFRM_TIME_DEFER 1
#define XFRM_SOFT_EXPIRE 2

// Route flags of bundle elements (dst.flags).
#define XFRM_DST_HOST      0x0001
// These bits live in the same flags word as the DST_ flags that the inline policy checks test, so
// a new value must not overlap either set.
#define XFRM_DST_NOXFRM    0x0002
#define XFRM_DST_NOHASH    0x0008
#define XFRM_DST_XFRM_TUNNEL 0x0100
#define XFRM_DST_XFRM_QUEUE 0x0200

// Hold queue of a policy waiting for states.
#define XFRM_MAX_QUEUE_LEN 100
// Both limits are in jiffies: with HZ at 250 the minimum is 25 (a tenth of a second) and the
// maximum 15000 (a minute). The casts make them unsigned, for comparison with unsigned timeouts.
#define XFRM_QUEUE_TMO_MIN ((unsigned)(HZ / 10))
#define XFRM_QUEUE_TMO_MAX ((unsigned)(60 * HZ))

// Audit record type of every IPsec record.
#define AUDIT_MAC_IPSEC_EVENT 1415

// The underlying type is u8 so that a value fits xfrm_state_walk.state, where a state keeps it as
// km.state.
enum xfrm_state_km_state : u8 {
    XFRM_STATE_VOID = 0,
    XFRM_STATE_ACQ = 1,
    XFRM_STATE_VALID = 2,
    XFRM_STATE_ERROR = 3,
    XFRM_STATE_EXPIRED = 4,
    XFRM_STATE_DEAD = 5,
};

// Counters of /proc/net/xfrm_stat. The printed names are beside the printer.
enum {
    // The values index xfrm_mib.mibs and run without gaps: XFRM_MIB_NUM takes slot 0, so
    // XFRM_MIB_INERROR is 1. Inserting an entry in the middle shifts those after it, and the
    // printer's table of names has to follow.
    XFRM_MIB_NUM = 0,
    XFRM_MIB_INERROR,
    XFRM_MIB_INBUFFERERROR,
    XFRM_MIB_INHDRERROR,
    XFRM_MIB_INNOSTATES,
    XFRM_MIB_INSTATEPROTOERROR,
    XFRM_MIB_INSTATEMODEERROR,
    XFRM_MIB_INSTATESEQERROR,
    XFRM_MIB_INSTATEEXPIRED,
    XFRM_MIB_INSTATEMISMATCH,
    XFRM_MIB_INSTATEINVALID,
    XFRM_MIB_INTMPLMISMATCH,
    XFRM_MIB_INNOPOLS,
    XFRM_MIB_INPOLBLOCK,
    XFRM_MIB_INPOLERROR,
    XFRM_MIB_OUTERROR,
    XFRM_MIB_OUTBUNDLEGENERROR,
    XFRM_MIB_OUTBUNDLECHECKERROR,
    XFRM_MIB_OUTNOSTATES,
    XFRM_MIB_OUTSTATEPROTOERROR,
    XFRM_MIB_OUTSTATEMODEERROR,
    XFRM_MIB_OUTSTATESEQERROR,
    XFRM_MIB_OUTSTATEEXPIRED,
    XFRM_MIB_OUTPOLBLOCK,
    XFRM_MIB_OUTPOLDEAD,
    XFRM_MIB_OUTPOLERROR,
    XFRM_MIB_FWDHDRERROR,
    XFRM_MIB_OUTSTATEINVALID,
    XFRM_MIB_ACQUIREERROR,
    // Has to stay last, because it sizes the array: with the 29 counters 0 to 28 above it, its
    // value is 29.
    __XFRM_MIB_MAX
};

// One copy exists per CPU, as the increment below works on the local CPU's copy. A reader has to
// add up the copies of all CPUs to get a total.
struct xfrm_mib {
    unsigned long mibs[__XFRM_MIB_MAX];
};

// The pointer test turns counting into a no-op while a namespace has no statistics allocated. The
// do/while wrapper makes the macro one statement, so it can stand in an unbraced if/else. The net
// argument is evaluated twice when counting happens, so it must have no side effects.
#define XFRM_INC_STATS(net, field)                                           \
    do {                                                                     \
        if ((net)->xfrm.xfrm_statistics)                                     \
            this_cpu_inc((net)->xfrm.xfrm_statistics->mibs[field]);          \
    } while (0)
#define XFRM_INC_STATS_BH(net, field) XFRM_INC_STATS(net, field)

// Identity of whoever asked for a configuration change, for the records.
struct xfrm_audit {
    // The audit functions take these values in another order: login uid, session, then secid. The
    // last two are both u32, so swapping them compiles without a warning.
    u32 secid;
    kuid_t loginuid;
    u32 sessionid;
};

// ---- policies ----


struct xfrm_policy_walk_entry {
    // The same entry is embedded in a policy and in a walk cursor, so both kinds can be linked on
    // one list. An entry must be known not to belong to a cursor before it is converted to its
    // enclosing xfrm_policy.
    struct list_head all;
    u8 dead;
};

// Cursor of a walk that can stop and be continued later. Call xfrm_policy_walk_init first, then
// xfrm_policy_walk as often as needed, and finish with xfrm_policy_walk_done, which takes the
// cursor off the list. Freeing a cursor that is still linked would leave the list pointing at
// freed memory.
struct xfrm_policy_walk {
    struct xfrm_policy_walk_entry walk;
    u8 type;
    u32 seq;
};

// Embedded in the policy, so a pending hold_timer must be stopped and the queued packets dropped
// before the policy's memory goes away. XFRM_MAX_QUEUE_LEN and the two XFRM_QUEUE_TMO limits above
// bound its length and its timeout.
struct xfrm_policy_queue {
    struct sk_buff_head hold_queue;
    struct timer_list hold_timer;
    unsigned long timeout;              // jiffies
};

struct xfrm_policy {
    struct net *xp_net;
    // A policy can be linked three times at once: here, in byidx and through walk.all. Removing it
    // from the database has to undo each link, or a lookup by the remaining path would still find
    // it.
    struct hlist_node bydst;            // selector chain or inexact list
    struct hlist_node byidx;
    rwlock_t lock;                      // lifetimes against the timer; templates against migration
    // Changed through xfrm_pol_hold and xfrm_pol_put; the put that brings it to zero destroys the
    // policy.
    atomic_t refcnt;
    struct timer_list timer;
    // Lets the flow cache hold the policy itself: xfrm_policy_lookup returns a flow_cache_object,
    // from which the enclosing policy can be recovered.
    struct flow_cache_object flo;
    // Bundles keep a policy generation of their own in policy_genid. A change of this counter is
    // what makes bundles built earlier recognisable as stale.
    atomic_t genid;
    u32 priority;                       // lower is preferred
    u32 index;                          // low 3 bits: the direction
    struct xfrm_mark mark;
    struct xfrm_selector selector;
    struct xfrm_lifetime_cfg lft;
    struct xfrm_lifetime_cur curlft;
    struct xfrm_policy_walk_entry walk;
    struct xfrm_policy_queue polq;
    u8 type;
    u8 action;
    u8 flags;
    // Number of entries in use at the start of xfrm_vec. It must never exceed XFRM_MAX_DEPTH, the
    // fixed size of that array.
    u8 xfrm_nr;
    u16 family;
    struct xfrm_sec_ctx *security;
    struct xfrm_tmpl xfrm_vec[XFRM_MAX_DEPTH];
};

static inline struct net *xp_net(const struct xfrm_policy *xp)
{
    return xp->xp_net;
}

// Takes the direction from the low three bits: index 42 is binary 101010, which gives 2. The mask
// can also yield 6 and 7, which are outside XFRM_POLICY_DIRS, so an index that comes from
// elsewhere needs a range check before the result selects an array slot.
static inline int xfrm_policy_id2dir(u32 index)
{
    return index & 7;
}

// ---- states ----

struct xfrm_state_walk {
    // Serves both as the km member of a state and as a cursor over the state list, as with the
    // policy walk entry. The init, walk and done order holds here too.
    struct list_head all;
    u8 state;
    // One byte with two meanings, depending on what the entry is embedded in. Reading dying on a
    // cursor would return its protocol filter.
    union {
        u8 dying;                       // a soft expiry has been reported
        u8 proto;                       // of a walk cursor
    };
    u32 seq;                            // acquire sequence number
};

struct xfrm_replay;
struct xfrm_type;
struct xfrm_mode;

// One security association, shared by reference count. The hash nodes link it into several tables
// at once, and the lock guards the parts that change with traffic, while xfrm_state_hold and
// xfrm_state_put govern its lifetime.
struct xfrm_state {
    struct net *xs_net;
    // The two nodes share storage, so a state must be off its bydst chain before it is put on the
    // gclist. Linking it earlier would overwrite the chain's pointers and break lookups for its
    // neighbours.
    union {
        struct hlist_node gclist;       // once destroyed
        struct hlist_node bydst;        // while alive
    };
    struct hlist_node bysrc;
    // A state can exist before it has an SPI and get one later through xfrm_alloc_spi. Unlinking
    // must therefore depend on whether the SPI is set.
    struct hlist_node byspi;            // only with a non-zero SPI
    atomic_t refcnt;
    spinlock_t lock;                    // counters, replay state, km.state
    struct xfrm_id id;
    struct xfrm_selector sel;           // family 0: any inner family
    struct xfrm_mark mark;
    u32 tfcpad;
    u32 genid;
    struct xfrm_state_walk km;
    struct {
        u32 reqid;
        u8 mode;
        u8 replay_window;
        // Algorithm numbers, not bit masks. Test them against a template's 32-bit mask with
        // xfrm_alg_in_mask, which copes with numbers of 32 and above.
        u8 aalgo, ealgo, calgo;
        u8 flags;
        u16 family;                     // outer family
        xfrm_address_t saddr;           // outer source
        int header_len;
        int trailer_len;
        u32 extra_flags;
    } props;
    struct xfrm_lifetime_cfg lft;
    // The algorithm descriptions are variable in size, with the key following the fixed part. Copy
    // them with the length from the matching helper below, because sizeof alone leaves the key
    // out.
    struct xfrm_algo_auth *aalg;
    struct xfrm_algo *ealg;
    struct xfrm_algo *calg;
    struct xfrm_algo_aead *aead;
    struct xfrm_encap_tmpl *encap;
    xfrm_address_t *coaddr;
    struct xfrm_state *tunnel;
    atomic_t tunnel_users;              // non-zero: held by the kernel itself
    // replay is the live state and preplay a second copy beside it, against which the progress
    // since the last report can be measured and compared with replay_maxdiff.
    struct xfrm_replay_state replay;
    struct xfrm_replay_state preplay;
    // Pointers rather than embedded structs because the bitmap's length varies.
    // xfrm_replay_state_esn_len gives the size to allocate or copy.
    struct xfrm_replay_state_esn *replay_esn;
    struct xfrm_replay_state_esn *preplay_esn;
    // Selects the window implementation for this state: the legacy, bitmap or extended-number
    // table. Code that handles sequence numbers should call through it and not touch the counters
    // directly, since each variant keeps them in its own way.
    const struct xfrm_replay *repl;
    u32 xflags;
    u32 replay_maxage;                  // jiffies
    u32 replay_maxdiff;
    // A state has two timers: this one, whose handler is xfrm_replay_timer_handler, and mtimer, a
    // high-resolution timer for the lifetimes. Both must be stopped before the state is freed.
    struct timer_list rtimer;
    struct xfrm_stats stats;
    struct xfrm_lifetime_cur curlft;
    struct tasklet_hrtimer mtimer;
    long saved_tmo;
    unsigned long lastused;
    // Obtained from the registry with xfrm_get_type and given back with xfrm_put_type. The modes
    // below follow the same pairing with xfrm_get_mode and xfrm_put_mode.
    const struct xfrm_type *type;
    // A state whose selector has family 0 may carry either inner family and so needs a mode for
    // both; inner_mode_iaf is the second one. xfrm_ip2inner_mode picks between them by the inner
    // protocol number, 4 for IPv4 or 41 for IPv6.
    struct xfrm_mode *inner_mode;
    struct xfrm_mode *inner_mode_iaf;
    struct xfrm_mode *outer_mode;
    struct xfrm_sec_ctx *security;
    // Private to the transform type and untyped here, so only code that knows the state's type may
    // cast it. What a type's init_state stores here is for its destructor to release.
    void *data;
};

static inline struct net *xs_net(const struct xfrm_state *x)
{
    return x->xs_net;
}

// The bytes of an algorithm description, key included.
static inline int xfrm_alg_len(const struct xfrm_algo *alg)
{
    // The key length is in bits and is rounded up to whole bytes: 128 bits add 16 bytes, 129 bits
    // add 17. The length must have been checked against the real buffer before this result is used
    // for a copy.
    return sizeof(*alg) + ((alg->alg_key_len + 7) / 8);
}

// Needed besides xfrm_alg_len because the fixed part is a different struct; applying the wrong
// helper would miscount the bytes. The key is rounded in the same way.
static inline int xfrm_alg_auth_len(const struct xfrm_algo_auth *alg)
{
    return sizeof(*alg) + ((alg->alg_key_len + 7) / 8);
}

// A 160-bit key adds (160 + 7) / 8 = 20 bytes to the fixed part.
static inline int xfrm_aead_len(const struct xfrm_algo_aead *alg)
{
    return sizeof(*alg) + ((alg->alg_key_len + 7) / 8);
}

// bmp_len counts 32-bit words, not bytes or packets: a value of 4 adds 16 bytes, room for a window
// of 128 sequence numbers.
static inline int xfrm_replay_state_esn_len(const struct xfrm_replay_state_esn *r)
{
    return sizeof(*r) + r->bmp_len * sizeof(u32);
}

// Operations of one replay window kind. On input, check comes before the transform, recheck after
// it, and advance last. Advancing earlier would let a packet that then fails its integrity check
// move the window and shut out good ones. advance returns nothing, so a refusal has to come from
// the two checks.
struct xfrm_replay {
    void (*advance)(struct xfrm_state *x, __be32 net_seq);
    int (*check)(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq);
    int (*recheck)(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq);
    void (*notify)(struct xfrm_state *x, int event);
    // Output side: gives the packet its sequence number, and fails once the numbers are used up,
    // because a number must not repeat under the same key.
    int (*overflow)(struct xfrm_state *x, struct sk_buff *skb);
};

// ---- registries ----

struct xfrm_dst;

// What an address family supplies for policies and routes. Users fetch it with
// xfrm_policy_get_afinfo and must pair that with xfrm_policy_put_afinfo when they are done with
// it.
struct xfrm_policy_afinfo {
    unsigned short family;
    struct dst_ops *dst_ops;
    void (*garbage_collect)(struct net *net);
    struct dst_entry *(*dst_lookup)(struct net *net, int tos, const xfrm_address_t *saddr,
                                    const xfrm_address_t *daddr);
    // saddr is the result and daddr the input, although neither parameter is const.
    int (*get_saddr)(struct net *net, xfrm_address_t *saddr, xfrm_address_t *daddr);
    void (*decode_session)(struct sk_buff *skb, struct flowi *fl, int reverse);
    int (*get_tos)(const struct flowi *fl);
    int (*init_dst)(struct net *net, struct xfrm_dst *xdst);
    int (*init_path)(struct xfrm_dst *path, struct dst_entry *dst, int nfheader_len);
    int (*fill_dst)(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *fl);
    struct dst_entry *(*blackhole_route)(struct net *net, struct dst_entry *orig);
};

struct xfrm_state_afinfo {
    unsigned int family;
    unsigned int proto;                 // inner protocol number: 4 or 41
    __be16 eth_proto;
    struct module *owner;
    // Indexed by the protocol number. With 256 slots any u8 is a valid index, so no range check is
    // needed; an empty slot is null.
    const struct xfrm_type *type_map[256];
    // Unlike type_map, this array is smaller than the range of its index: xfrm_get_mode takes an
    // unsigned int, which must be checked against XFRM_MODE_MAX first.
    struct xfrm_mode *mode_map[XFRM_MODE_MAX];
    int (*init_flags)(struct xfrm_state *x);
    void (*init_tempsel)(struct xfrm_selector *sel, const struct flowi *fl);
    void (*init_temprop)(struct xfrm_state *x, const struct xfrm_tmpl *tmpl,
                         const xfrm_address_t *daddr, const xfrm_address_t *saddr);
    // Both sort operations write the n sorted pointers to dst and read them from src, so the
    // caller provides two arrays with room for n entries.
    int (*tmpl_sort)(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n);
    int (*state_sort)(struct xfrm_state **dst, struct xfrm_state **src, int n);
    int (*output)(struct sk_buff *skb);
    int (*output_finish)(struct sk_buff *skb);
    int (*extract_input)(struct xfrm_state *x, struct sk_buff *skb);
    int (*extract_output)(struct xfrm_state *x, struct sk_buff *skb);
    int (*transport_finish)(struct sk_buff *skb, int async);
    void (*local_error)(struct sk_buff *skb, u32 mtu);
};

// One transform protocol of one address family, registered in that family's type_map under its
// proto. The owner module has to stay loaded while a state points here, which is why users go
// through xfrm_get_type and xfrm_put_type.
struct xfrm_type {
    const char *description;
    struct module *owner;
    u8 proto;
    u8 flags;                           // XFRM_TYPE_*
    int (*init_state)(struct xfrm_state *x);
    void (*destructor)(struct xfrm_state *x);
    int (*input)(struct xfrm_state *x, struct sk_buff *skb);
    int (*output)(struct xfrm_state *x, struct sk_buff *skb);
    int (*reject)(struct xfrm_state *x, struct sk_buff *skb, const struct flowi *fl);
    // Returns an offset into the packet and reports through prevhdr where the preceding
    // next-header byte lies, so that the caller can rewrite it. xfrm6_find_1stfragopt has this
    // signature.
    int (*hdr_offset)(struct xfrm_state *x, struct sk_buff *skb, u8 **prevhdr);
    u32 (*get_mtu)(struct xfrm_state *x, int size);
};

// How a packet is wrapped or unwrapped around the transform itself. encap is the mode's number and
// its slot in the family's mode_map, and afinfo leads back to the family it is registered with.
struct xfrm_mode {
    int (*input2)(struct xfrm_state *x, struct sk_buff *skb);
    int (*input)(struct xfrm_state *x, struct sk_buff *skb);
    int (*output2)(struct xfrm_state *x, struct sk_buff *skb);
    int (*output)(struct xfrm_state *x, struct sk_buff *skb);
    struct xfrm_state_afinfo *afinfo;
    struct module *owner;
    unsigned int encap;
    int flags;                          // XFRM_MODE_FLAG_*
};

// Which member of data is valid depends on the event; all of them are a u32 in the same storage,
// so reading the wrong one gives a plausible but meaningless number.
struct km_event {
    union {
        u32 hard;
        u32 proto;
        u32 byid;
        u32 aevent;
        u32 type;
    } data;
    u32 seq;
    u32 portid;
    u32 event;
    struct net *net;
};

// Callbacks of one key manager, reached through the km_ functions declared below. The struct is
// linked into a list by its own node, so it must stay in place until xfrm_unregister_km has
// returned.
struct xfrm_mgr {
    struct list_head list;
    const char *id;
    int (*notify)(struct xfrm_state *x, const struct km_event *c);
    int (*acquire)(struct xfrm_state *x, struct xfrm_tmpl *tmpl, struct xfrm_policy *xp);
    // The policy and its direction in *dir, or null with an error in *dir.
    struct xfrm_policy *(*compile_policy)(struct sock *sk, int opt, u8 *data, int len, int *dir);
    int (*new_mapping)(struct xfrm_state *x, xfrm_address_t *ipaddr, __be16 sport);
    int (*notify_policy)(struct xfrm_policy *x, int dir, const struct km_event *c);
    int (*report)(struct net *net, u8 proto, struct xfrm_selector *sel, xfrm_address_t *addr);
    int (*migrate)(const struct xfrm_selector *sel, u8 dir, u8 type,
                   const struct xfrm_migrate *m, int num_bundles,
                   const struct xfrm_kmaddress *k);
};

// ---- bundles and security paths ----

struct xfrm_dst {
    // The three views begin at the same address, so generic code can use the entry as a dst_entry
    // while each family sees its own route type. The members after the union are common to both
    // families.
    union {
        struct dst_entry dst;
        struct rtable rt;
        struct rt6_info rt6;
    } u;
    // The plain route underneath. The bundle holds a reference to it, which xfrm_dst_destroy
    // releases.
    struct dst_entry *route;
    struct flow_cache_object flo;
    // xfrm_dst_destroy puts num_pols entries of this array, so num_pols must count exactly the
    // references held and be at most 2.
    struct xfrm_policy *pols[2];
    int num_pols;
    int num_xfrms;                      // -1: blocked; 0: pass untransformed
    // origin and partner are heap copies owned by the bundle and freed by xfrm_dst_destroy with
    // kfree, which accepts null. They must not point at a caller's flow or into a policy.
    struct flowi *origin;
    struct xfrm_selector *partner;
    // Values noted when the bundle is built, for xfrm_dst_check to compare with the present ones.
    // A difference means that a state, policy or route has changed and the bundle has to be built
    // anew.
    u32 xfrm_genid;
    u32 policy_genid;
    u32 route_mtu_cached;
    u32 child_mtu_cached;
    u32 route_cookie;
    u32 path_cookie;
};

// The states a received packet has passed through, in order; entries 0 to len - 1 of xvec are
// valid. Several packets may share one path by refcnt, so take a private copy with secpath_dup
// before appending.
struct sec_path {
    atomic_t refcnt;
    int len;
    struct xfrm_state *xvec[XFRM_MAX_DEPTH];
};

// Views of the packet's control area during transform processing.
union xfrm_cb_header {
    // Placed first in each of the structs below, so that the IP layer's own data at the start of
    // the control area survives while the transform code uses the space behind it.
    struct inet_skb_parm h4;
    struct inet6_skb_parm h6;
};

// The three structs that start with this header overlay one another. The seq words here share
// bytes with the mode's header fields and with daddroff, so a value must be read before a later
// step writes through another view.
struct xfrm_skb_cb {
    union xfrm_cb_header header;
    // The output pair is in host byte order and the input pair in network order, as the types
    // show. Mixing them up goes unnoticed on big-endian machines and gives wrong numbers on
    // little-endian ones.
    union {
        struct {
            u32 low;
            u32 hi;
        } output;
        struct {
            __be32 low;
            __be32 hi;
        } input;
    } seq;
};
// A plain cast over skb->cb, with nothing here checking the size: a struct used this way must fit
// in that array.
#define XFRM_SKB_CB(skb) ((struct xfrm_skb_cb *)&((skb)->cb[0]))

// IP header fields in a form common to both families, so that a mode can build an outer header
// without parsing the inner one. flow_lbl has three bytes because an IPv6 flow label is 20 bits
// wide.
struct xfrm_mode_skb_cb {
    union xfrm_cb_header header;
    __be16 id;
    __be16 frag_off;
    u8 ihl;
    u8 tos;
    u8 ttl;
    u8 protocol;
    u8 optlen;
    u8 flow_lbl[3];
};
#define XFRM_MODE_SKB_CB(skb) ((struct xfrm_mode_skb_cb *)&((skb)->cb[0]))

// Has to be filled in before xfrm_input, which receives no address: daddroff tells where the
// destination address lies in the packet, and family tells how to read it.
struct xfrm_spi_skb_cb {
    union xfrm_cb_header header;
    unsigned int daddroff;
    unsigned int family;
};
#define XFRM_SPI_SKB_CB(skb) ((struct xfrm_spi_skb_cb *)&((skb)->cb[0]))

extern "C" {
// ---- hash helpers (may sleep) ----
struct hlist_head *xfrm_hash_alloc(unsigned int sz);
// sz must be the value given to xfrm_hash_alloc, since the array itself does not record its size.
void xfrm_hash_free(struct hlist_head *n, unsigned int sz);

// ---- policy database ----
extern unsigned int xfrm_policy_hashmax;
extern const struct flow_cache_ops xfrm_policy_fc_ops;
struct xfrm_policy *xfrm_policy_alloc(struct net *net, gfp_t gfp);
void xfrm_policy_destroy(struct xfrm_policy *policy);
void xfrm_pols_put(struct xfrm_policy **pols, int npols);
int xfrm_policy_insert(int dir, struct xfrm_policy *policy, int excl);
int xfrm_policy_delete(struct xfrm_policy *pol, int dir);
// A non-zero delete_ also removes the policy that was found. The err result is separate from the
// pointer, so check it as well as null.
struct xfrm_policy *xfrm_policy_byid(struct net *net, u32 mark, u8 type, int dir, u32 id,
                                     int delete_, int *err);
struct xfrm_policy *xfrm_policy_bysel_ctx(struct net *net, u32 mark, u8 type, int dir,
                                          struct xfrm_selector *sel, struct xfrm_sec_ctx *ctx,
                                          int delete_, int *err);
int xfrm_policy_flush(struct net *net, u8 type, struct xfrm_audit *audit_info);
void xfrm_policy_walk_init(struct xfrm_policy_walk *walk, u8 type);
int xfrm_policy_walk(struct net *net, struct xfrm_policy_walk *walk,
                     int (*func)(struct xfrm_policy *, int, int, void *), void *data);
void xfrm_policy_walk_done(struct xfrm_policy_walk *walk, struct net *net);
void xfrm_spd_getinfo(struct net *net, struct xfrmk_spdinfo *si);
u32 xfrm_gen_index(struct net *net, int dir, u32 index);
void __xfrm_policy_link(struct xfrm_policy *pol, int dir);
struct xfrm_policy *__xfrm_policy_unlink(struct xfrm_policy *pol, int dir);
void xfrm_policy_kill(struct xfrm_policy *policy);
int xfrm_policy_init(struct net *net);
void xfrm_policy_fini(struct net *net);

// ---- policy lookup and socket policies ----
bool xfrm_selector_match(const struct xfrm_selector *sel, const struct flowi *fl,
                         unsigned short family);
struct xfrm_policy *xfrm_policy_lookup_bytype(struct net *net, u8 type, const struct flowi *fl,
                                              u16 family, u8 dir);
struct xfrm_policy *__xfrm_policy_lookup(struct net *net, const struct flowi *fl, u16 family,
                                         u8 dir);
struct flow_cache_object *xfrm_policy_lookup(struct net *net, const struct flowi *fl, u16 family,
                                             u8 dir, struct flow_cache_object *old_obj,
                                             void *ctx);
struct xfrm_policy *xfrm_sk_policy_lookup(struct sock *sk, int dir, const struct flowi *fl);
int xfrm_sk_policy_insert(struct sock *sk, int dir, struct xfrm_policy *pol);
int __xfrm_sk_clone_policy(struct sock *sk);
void xfrm_sk_free_policy(struct sock *sk);
int xfrm_user_policy(struct sock *sk, int optname, user_ptr<u8> optval, int optlen);

// ---- association database ----
extern unsigned int xfrm_state_hashmax;
struct xfrm_state *xfrm_state_alloc(struct net *net);
void __xfrm_state_destroy(struct xfrm_state *x);
// Returns nothing and so cannot refuse a state; use xfrm_state_add where a duplicate has to be
// reported.
void xfrm_state_insert(struct xfrm_state *x);
int xfrm_state_add(struct xfrm_state *x);
int xfrm_state_update(struct xfrm_state *x);
int __xfrm_state_delete(struct xfrm_state *x);
int xfrm_state_delete(struct xfrm_state *x);
void xfrm_state_delete_tunnel(struct xfrm_state *x);
int xfrm_state_flush(struct net *net, u8 proto, struct xfrm_audit *audit_info);
struct xfrm_state *xfrm_state_lookup(struct net *net, u32 mark, const xfrm_address_t *daddr,
                                     __be32 spi, u8 proto, unsigned short family);
struct xfrm_state *xfrm_state_lookup_byaddr(struct net *net, u32 mark,
                                            const xfrm_address_t *daddr,
                                            const xfrm_address_t *saddr, u8 proto,
                                            unsigned short family);
struct xfrm_state *xfrm_state_lookup_byspi(struct net *net, __be32 spi, unsigned short family);
struct xfrm_state *xfrm_stateonly_find(struct net *net, u32 mark, xfrm_address_t *daddr,
                                       xfrm_address_t *saddr, unsigned short family, u8 mode,
                                       u8 proto, u32 reqid);
void xfrm_state_walk_init(struct xfrm_state_walk *walk, u8 proto);
int xfrm_state_walk(struct net *net, struct xfrm_state_walk *walk,
                    int (*func)(struct xfrm_state *, int, void *), void *data);
void xfrm_state_walk_done(struct xfrm_state_walk *walk, struct net *net);
void xfrm_sad_getinfo(struct net *net, struct xfrmk_sadinfo *si);
u32 xfrm_state_mtu(struct xfrm_state *x, int mtu);
int xfrm_state_sort(struct xfrm_state **dst, struct xfrm_state **src, int n,
                    unsigned short family);
int xfrm_tmpl_sort(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n,
                   unsigned short family, struct net *net);
int xfrm_state_init(struct net *net);
void xfrm_state_fini(struct net *net);

// ---- resolution, acquire and lifetimes ----
struct xfrm_state *xfrm_state_find(const xfrm_address_t *daddr, const xfrm_address_t *saddr,
                                   const struct flowi *fl, struct xfrm_tmpl *tmpl,
                                   struct xfrm_policy *pol, int *err, unsigned short family);
// With create at 0 this is a pure search; otherwise a missing state is made in the acquire stage.
struct xfrm_state *xfrm_find_acq(struct net *net, const struct xfrm_mark *mark, u8 mode,
                                 u32 reqid, u8 proto, const xfrm_address_t *daddr,
                                 const xfrm_address_t *saddr, int create,
                                 unsigned short family);
struct xfrm_state *xfrm_find_acq_byseq(struct net *net, u32 mark, u32 seq);
u32 xfrm_get_acqseq(void);
int verify_spi_info(u8 proto, u32 min, u32 max);
// The bounds are host-order numbers, whereas the lookups above take the SPI as __be32.
int xfrm_alloc_spi(struct xfrm_state *x, u32 low, u32 high);
int xfrm_state_check_expire(struct xfrm_state *x);
enum hrtimer_restart xfrm_timer_handler(struct hrtimer *me);

// ---- migration ----
int xfrm_migrate(const struct xfrm_selector *sel, u8 dir, u8 type, struct xfrm_migrate *m,
                 int num_bundles, struct xfrm_kmaddress *k, struct net *net);
struct xfrm_state *xfrm_migrate_state_find(struct xfrm_migrate *m, struct net *net);
struct xfrm_state *xfrm_state_migrate(struct xfrm_state *x, struct xfrm_migrate *m);

// ---- registries, namespace, key managers ----
int xfrm_policy_register_afinfo(struct xfrm_policy_afinfo *afinfo);
int xfrm_policy_unregister_afinfo(struct xfrm_policy_afinfo *afinfo);
struct xfrm_policy_afinfo *xfrm_policy_get_afinfo(unsigned short family);
void xfrm_policy_put_afinfo(struct xfrm_policy_afinfo *afinfo);
int xfrm_state_register_afinfo(struct xfrm_state_afinfo *afinfo);
int xfrm_state_unregister_afinfo(struct xfrm_state_afinfo *afinfo);
struct xfrm_state_afinfo *xfrm_state_get_afinfo(unsigned int family);
void xfrm_state_put_afinfo(struct xfrm_state_afinfo *afinfo);
int xfrm_register_type(const struct xfrm_type *type, unsigned short family);
int xfrm_unregister_type(const struct xfrm_type *type, unsigned short family);
const struct xfrm_type *xfrm_get_type(u8 proto, unsigned short family);
void xfrm_put_type(const struct xfrm_type *type);
int xfrm_register_mode(struct xfrm_mode *mode, int family);
int xfrm_unregister_mode(struct xfrm_mode *mode, int family);
struct xfrm_mode *xfrm_get_mode(unsigned int encap, int family);
void xfrm_put_mode(struct xfrm_mode *mode);
int __xfrm_init_state(struct xfrm_state *x, bool init_replay);
int xfrm_init_state(struct xfrm_state *x);
struct xfrm_mode *xfrm_ip2inner_mode(struct xfrm_state *x, int ipproto);
int xfrm_register_km(struct xfrm_mgr *km);
int xfrm_unregister_km(struct xfrm_mgr *km);
void km_state_notify(struct xfrm_state *x, const struct km_event *c);
void km_state_expired(struct xfrm_state *x, int hard, u32 portid);
int km_query(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *pol);
int km_new_mapping(struct xfrm_state *x, xfrm_address_t *ipaddr, __be16 sport);
void km_policy_notify(struct xfrm_policy *xp, int dir, const struct km_event *c);
void km_policy_expired(struct xfrm_policy *pol, int dir, int hard, u32 portid);
int km_report(struct net *net, u8 proto, struct xfrm_selector *sel, xfrm_address_t *addr);
int km_migrate(const struct xfrm_selector *sel, u8 dir, u8 type, const struct xfrm_migrate *m,
               int num_bundles, const struct xfrm_kmaddress *k);
bool xfrm_aevent_is_on(struct net *net);
int xfrm_net_init(struct net *net);
void xfrm_net_exit(struct net *net);
int xfrm_sysctl_init(struct net *net);
void xfrm_sysctl_fini(struct net *net);
void xfrm_init(void);
int xfrm_proc_init(struct net *net);
void xfrm_proc_fini(struct net *net);

// ---- audit (best effort; nothing when auditing is off) ----
void xfrm_audit_policy_add(struct xfrm_policy *xp, int result, kuid_t auid, u32 ses, u32 secid);
void xfrm_audit_policy_delete(struct xfrm_policy *xp, int result, kuid_t auid, u32 ses,
                              u32 secid);
void xfrm_audit_state_add(struct xfrm_state *x, int result, kuid_t auid, u32 ses, u32 secid);
void xfrm_audit_state_delete(struct xfrm_state *x, int result, kuid_t auid, u32 ses,
                             u32 secid);
void xfrm_audit_state_replay_overflow(struct xfrm_state *x, struct sk_buff *skb);
void xfrm_audit_state_replay(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq);
void xfrm_audit_state_notfound_simple(struct sk_buff *skb, u16 family);
void xfrm_audit_state_notfound(struct sk_buff *skb, u16 family, __be32 net_spi,
                               __be32 net_seq);
void xfrm_audit_state_icvfail(struct xfrm_state *x, struct sk_buff *skb, u8 proto);

// ---- output, bundles and the input check ----
struct dst_entry *xfrm_lookup(struct net *net, struct dst_entry *dst_orig,
                              const struct flowi *fl, struct sock *sk, int flags);
int __xfrm_route_forward(struct sk_buff *skb, unsigned short family);
void xfrm_garbage_collect(struct net *net);
void xfrm_garbage_collect_deferred(struct net *net);
void xfrm_dst_ifdown(struct dst_entry *dst, struct net_device *dev);
void xfrm_policy_requeue(struct xfrm_policy *old, struct xfrm_policy *new_);
void xfrm_policy_queue_process(unsigned long arg);
struct dst_entry *xfrm_dst_check(struct dst_entry *dst, u32 cookie);
unsigned int xfrm_default_advmss(const struct dst_entry *dst);
unsigned int xfrm_mtu(const struct dst_entry *dst);
struct dst_entry *xfrm_negative_advice(struct dst_entry *dst);
void xfrm_link_failure(struct sk_buff *skb);
struct neighbour *xfrm_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb,
                                    const void *daddr);
extern struct notifier_block xfrm_dev_notifier;
extern struct kmem_cache *xfrm_dst_cache;
int __xfrm_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned int family,
                          int reverse);
// dir may carry more than a direction: __xfrm_policy_check2 ORs in XFRM_POLICY_MASK + 1 for a
// reversed check. It must be masked with XFRM_POLICY_MASK before it indexes anything.
int __xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family);

// ---- transform input and output, replay ----
extern struct kmem_cache *secpath_cache;
struct sec_path *secpath_dup(struct sec_path *src);
void __secpath_destroy(struct sec_path *sp);
int xfrm_parse_spi(struct sk_buff *skb, u8 nexthdr, __be32 *spi, __be32 *seq);
int xfrm_input(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type);
// Continues xfrm_input for a packet whose transform finished asynchronously; xfrm_output_resume
// does the same for output and receives the outcome in err.
int xfrm_input_resume(struct sk_buff *skb, int nexthdr);
int xfrm_prepare_input(struct xfrm_state *x, struct sk_buff *skb);
int xfrm_output(struct sk_buff *skb);
int xfrm_output_resume(struct sk_buff *skb, int err);
int xfrm_inner_extract_output(struct xfrm_state *x, struct sk_buff *skb);
void xfrm_local_error(struct sk_buff *skb, int mtu);
void xfrm_input_init(void);
int xfrm_init_replay(struct xfrm_state *x);
// With extended sequence numbers the packet carries only the low 32 bits, so the high half has to
// be inferred from the position of the window.
u32 xfrm_replay_seqhi(struct xfrm_state *x, __be32 net_seq);
void xfrm_replay_timer_handler(unsigned long data);

// ---- families ----
void xfrm4_init(void);
int xfrm6_init(void);
void xfrm6_fini(void);
}

// ---- small helpers ----

static inline void xfrm_pol_hold(struct xfrm_policy *policy)
{
    // Null is accepted here but not by xfrm_pol_put, so a caller with an optional policy still
    // needs its own test before the put.
    if (policy)
        atomic_inc(&policy->refcnt);
}

static inline void xfrm_pol_put(struct xfrm_policy *policy)
{
    // The caller's pointer is dead after this, even if the policy lives on, because another holder
    // may drop the last reference at any moment.
    if (atomic_dec_and_test(&policy->refcnt))
        xfrm_policy_destroy(policy);
}

// Valid only while something else keeps the state alive, such as a held reference or the lock of a
// table it is in. Raising a count that has reached zero does not bring the state back.
static inline void xfrm_state_hold(struct xfrm_state *x)
{
    atomic_inc(&x->refcnt);
}

static inline void xfrm_state_put(struct xfrm_state *x)
{
    if (atomic_dec_and_test(&x->refcnt))
        __xfrm_state_destroy(x);
}

// Tells states in use by the kernel itself from those with no tunnel users. The answer is a
// snapshot and can change right after the read.
static inline bool xfrm_state_kern(const struct xfrm_state *x)
{
    return atomic_read(&x->tunnel_users) != 0;
}

// The wildcards work only in the second argument. Zero matches any protocol and 255 matches the
// IPsec ones: 51 (AH), 50 (ESP) and 108 (IPComp). For example, (50, 255) matches, while (4, 255)
// does not.
static inline bool xfrm_id_proto_match(u8 proto, u8 userproto)
{
    return !userproto || proto == userproto ||
           (userproto == 255 && (proto == 51 || proto == 50 || proto == 108));
}

// Family 2 is IPv4 and 10 is IPv6. ORing the four IPv6 words gives zero only if all are zero,
// which holds in either byte order. An unknown family yields false, meaning "not the wildcard
// address".
static inline bool xfrm_addr_any(const xfrm_address_t *addr, unsigned short family)
{
    switch (family) {
    case 2:
        return addr->a4 == 0;
    case 10:
        return (addr->a6[0] | addr->a6[1] | addr->a6[2] | addr->a6[3]) == 0;
    }
    return false;
}

// Any family other than 10 is compared as IPv4, by the first word alone. Passing family 0 for two
// IPv6 addresses would call them equal as soon as their first 32 bits agree.
static inline bool xfrm_addr_equal(const xfrm_address_t *a, const xfrm_address_t *b,
                                   unsigned short family)
{
    if (family == 10)
        return a->a6[0] == b->a6[0] && a->a6[1] == b->a6[1] && a->a6[2] == b->a6[2] &&
               a->a6[3] == b->a6[3];
    return a->a4 == b->a4;
}

// Bit n of an algorithm bitmap; algorithm numbers of 32 and above are never
// in a 32-bit mask (a shift by them is undefined).
static inline bool xfrm_alg_in_mask(u32 mask, unsigned int alg)
{
    // The range test must come first, as it keeps the shift from being evaluated. With mask 0xc,
    // algorithm 2 is in (bit 0x4), algorithm 4 is not, and 40 is rejected before any shift.
    return alg < 32 && (mask & (1U << alg)) != 0;
}

// With m 0xff and v 0x10, a flow mark of 0x1210 masks to 0x10 and matches. Zero in both matches
// every flow, while a v with bits outside m can match none.
static inline bool xfrm_policy_mark_match_flow(const struct xfrm_mark *m, u32 mark)
{
    return (mark & m->m) == m->v;
}

static inline int xfrm_sk_clone_policy(struct sock *sk)
{
    // The common socket without policies is handled inline. Both slots are tested, because either
    // one alone needs cloning.
    if (sk->sk_policy[0] || sk->sk_policy[1])
        return __xfrm_sk_clone_policy(sk);
    return 0;
}

static inline struct xfrm_state *xfrm_input_state(struct sk_buff *skb)
{
    // The state added last, at the end of the path. The packet must have a path with len of at
    // least 1; a null sp would be dereferenced, and a len of 0 would index xvec at -1.
    return skb->sp->xvec[skb->sp->len - 1];
}

static inline struct sec_path *secpath_get(struct sec_path *sp)
{
    if (sp)
        atomic_inc(&sp->refcnt);
    // Returning the argument lets a packet copy take its reference and its pointer in one
    // assignment, including when there is no path.
    return sp;
}

static inline void secpath_put(struct sec_path *sp)
{
    if (sp && atomic_dec_and_test(&sp->refcnt))
        __secpath_destroy(sp);
}

static inline void secpath_reset(struct sk_buff *skb)
{
    secpath_put(skb->sp);
    // Clearing the pointer after the put keeps a later release of the packet from dropping the
    // same reference twice.
    skb->sp = nullptr;
}

// Points into the flow without copying, so the result lives no longer than fl and, despite the
// lost const, must not be written through. For IPv4 only a4 may be read: the flow holds four bytes
// there, and copying a whole xfrm_address_t would run into the fields behind. Other families give
// null, which the caller has to handle.
static inline xfrm_address_t *xfrm_flowi_daddr(const struct flowi *fl, unsigned short family)
{
    switch (family) {
    case 2:
        return (xfrm_address_t *)&fl->u.ip4.daddr;
    case 10:
        return (xfrm_address_t *)&fl->u.ip6.daddr;
    }
    return nullptr;
}

// Source counterpart of xfrm_flowi_daddr, with the same limits on lifetime, writing and size.
static inline xfrm_address_t *xfrm_flowi_saddr(const struct flowi *fl, unsigned short family)
{
    switch (family) {
    case 2:
        return (xfrm_address_t *)&fl->u.ip4.saddr;
    case 10:
        return (xfrm_address_t *)&fl->u.ip6.saddr;
    }
    return nullptr;
}

