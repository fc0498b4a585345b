#pragma once
// Flow keys (what a routing or policy lookup is asked about) and the
// per-CPU flow cache that remembers policy resolutions per flow.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/compiler.h>
#include <uapi/tovra/in6.h>

struct net;

struct flowi_common {
    int flowic_oif;
    int flowic_iif;
    u32 flowic_mark;
    u8 flowic_tos;
    u8 flowic_scope;
    u8 flowic_proto;
    u8 flowic_flags;
    u32 flowic_secid;
};
#define FLOWI_FLAG_ANYSRC         0x01    // the source need not be local
#define FLOWI_FLAG_KNOWN_NH       0x02    // the caller knows the next hop
#define FLOWI_FLAG_CAN_SLEEP      0x04

union flowi_uli {
    struct {
        __be16 dport;
        __be16 sport;
    } ports;
    struct {
        u8 type;
        u8 code;
    } icmpt;
    struct {
        __le16 dport;
        __le16 sport;
    } dnports;
    __be32 spi;
    __be32 gre_key;
    struct {
        u8 type;
    } mht;
};

struct flowi4 {
    struct flowi_common __fl_common;
#define flowi4_oif   __fl_common.flowic_oif
#define flowi4_iif   __fl_common.flowic_iif
#define flowi4_mark  __fl_common.flowic_mark
#define flowi4_tos   __fl_common.flowic_tos
#define flowi4_scope __fl_common.flowic_scope
#define flowi4_proto __fl_common.flowic_proto
#define flowi4_flags __fl_common.flowic_flags
#define flowi4_secid __fl_common.flowic_secid
    __be32 saddr;
    __be32 daddr;
    union flowi_uli uli;
#define fl4_sport uli.ports.sport
#define fl4_dport uli.ports.dport
};

struct flowi6 {
    struct flowi_common __fl_common;
#define flowi6_oif   __fl_common.flowic_oif
#define flowi6_iif   __fl_common.flowic_iif
#define flowi6_mark  __fl_common.flowic_mark
#define flowi6_tos   __fl_common.flowic_tos
#define flowi6_scope __fl_common.flowic_scope
#define flowi6_proto __fl_common.flowic_proto
#define flowi6_flags __fl_common.flowic_flags
#define flowi6_secid __fl_common.flowic_secid
    struct in6_addr daddr;
    struct in6_addr saddr;
    __be32 flowlabel;
    union flowi_uli uli;
};

struct flowidn {
    struct flowi_common __fl_common;
    __le16 daddr;
    __le16 saddr;
    union flowi_uli uli;
};

struct flowi {
    union {
        struct flowi_common __fl_common;
        struct flowi4 ip4;
        struct flowi6 ip6;
        struct flowidn dn;
    } u;
#define flowi_oif   u.__fl_common.flowic_oif
#define flowi_iif   u.__fl_common.flowic_iif
#define flowi_mark  u.__fl_common.flowic_mark
#define flowi_tos   u.__fl_common.flowic_tos
#define flowi_scope u.__fl_common.flowic_scope
#define flowi_proto u.__fl_common.flowic_proto
#define flowi_flags u.__fl_common.flowic_flags
#define flowi_secid u.__fl_common.flowic_secid
};
static inline void flowi4_init_output(struct flowi4 *fl4, int oif, u32 mark, u8 tos, u8 scope,
                                      u8 proto, u8 flags, __be32 daddr, __be32 saddr,
                                      __be16 dport, __be16 sport)
{
    fl4->flowi4_oif = oif;
    fl4->flowi4_iif = 1;        // the loopback device: an output lookup
    fl4->flowi4_mark = mark;
    fl4->flowi4_tos = tos;
    fl4->flowi4_scope = scope;
    fl4->flowi4_proto = proto;
    fl4->flowi4_flags = flags;
    fl4->flowi4_secid = 0;
    fl4->daddr = daddr;
    fl4->saddr = saddr;
    fl4->uli.ports.dport = dport;
    fl4->uli.ports.sport = sport;
}

static inline struct flowi *flowi4_to_flowi(struct flowi4 *fl4)
{
    return container_of(fl4, struct flowi, u.ip4);
}

// The flow cache's key sizes: the words of each family's key.
static_assert(sizeof(struct flowi4) == 8 * 4);
static_assert(sizeof(struct flowi6) == 15 * 4);
static_assert(sizeof(struct flowidn) == 7 * 4);
static_assert(sizeof(struct flowi) == 15 * 4);

#define FLOW_DIR_IN  0
#define FLOW_DIR_OUT 1
#define FLOW_DIR_FWD 2

struct flow_cache_ops;

// Embedded by the cache's clients in the objects they cache.
struct flow_cache_object {
    const struct flow_cache_ops *ops;
};

struct flow_cache_ops {
    // The object with a reference for the caller, or null when unusable.
    struct flow_cache_object *(*get)(struct flow_cache_object *obj);
    int (*check)(struct flow_cache_object *obj);    // nonzero while valid
    void (*delete_)(struct flow_cache_object *obj); // drops the cache's reference
};

// The object to cache and return, null, or an error pointer; oldobj is the
// object cached before (the resolver owns it now), or null.
typedef struct flow_cache_object *(*flow_resolve_t)(struct net *net, const struct flowi *key,
                                                    u16 family, u8 dir,
                                                    struct flow_cache_object *oldobj, void *ctx);

extern "C" {
// The generation: incrementing it invalidates every cached object.
extern atomic_t flow_cache_genid;

// Bottom halves may be on; runs the resolver with them off.
struct flow_cache_object *flow_cache_lookup(struct net *net, const struct flowi *key, u16 family,
                                            u8 dir, flow_resolve_t resolver, void *ctx);
// Removes every invalid entry on every online CPU; may sleep.
void flow_cache_flush(void);
// For callers that cannot sleep.
void flow_cache_flush_deferred(void);
}
