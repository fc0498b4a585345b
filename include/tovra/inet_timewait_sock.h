#pragma once
// TIME-WAIT sockets: the small object that keeps a closed connection's
// place in the hash tables, and the death row that kills it when its time
// is up (a slow wheel of 8 slots, a fine calendar of 32).
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/timer.h>
#include <tovra/workqueue.h>
#include <tovra/sock.h>

struct inet_hashinfo;
struct inet_bind_bucket;
struct kmem_cache;

#define INET_TWDR_RECYCLE_SLOTS_LOG 5
#define INET_TWDR_RECYCLE_SLOTS     (1 << INET_TWDR_RECYCLE_SLOTS_LOG)
#define INET_TWDR_RECYCLE_TICK      5   // log2 of the 32-jiffy calendar step
#define INET_TWDR_TWKILL_SLOTS      8
#define INET_TWDR_TWKILL_QUOTA      100 // a timer run kills one more than this

// Death row of one protocol. death_lock guards everything from tw_count on,
// both wheels and every tw_death_node on them.
struct inet_timewait_death_row {
    int twcal_hand;                     // -1: calendar idle
    unsigned long twcal_jiffie;         // time of slot twcal_hand
    struct timer_list twcal_timer;
    struct hlist_head twcal_row[INET_TWDR_RECYCLE_SLOTS];

    spinlock_t death_lock;
    int tw_count;
    int period;                         // between two slow-wheel slots
    u32 thread_slots;                   // slow slots left to twkill_work
    struct work_struct twkill_work;
    struct timer_list tw_timer;
    int slot;                           // current slow slot
    struct hlist_head cells[INET_TWDR_TWKILL_SLOTS];
    struct inet_hashinfo *hashinfo;
    int sysctl_tw_recycle;
    int sysctl_max_tw_buckets;
};

struct inet_timewait_sock {
    // Same key fields, links, count and namespace as the socket it replaces.
    struct sock_common __tw_common;
#define tw_family           __tw_common.skc_family
#define tw_state            __tw_common.skc_state
#define tw_reuse            __tw_common.skc_reuse
#define tw_bound_dev_if     __tw_common.skc_bound_dev_if
#define tw_node             __tw_common.skc_nulls_node
#define tw_bind_node        __tw_common.skc_bind_node
#define tw_refcnt           __tw_common.skc_refcnt
#define tw_hash             __tw_common.skc_hash
#define tw_prot             __tw_common.skc_prot
#define tw_net              __tw_common.skc_net
#define tw_daddr            __tw_common.skc_daddr
#define tw_rcv_saddr        __tw_common.skc_rcv_saddr
#define tw_dport            __tw_common.skc_dport
#define tw_num              __tw_common.skc_num
    int tw_timeout;
    volatile unsigned char tw_substate; // TCP_TIME_WAIT or TCP_FIN_WAIT2
    unsigned char tw_rcv_wscale;
    __be16 tw_sport;
    unsigned int tw_ipv6only : 1,
                 tw_transparent : 1,
                 tw_flowlabel : 20,
                 tw_pad : 2,
                 tw_tos : 8;
    u32 tw_ttd;                         // jiffies when it is due to die
    struct inet_bind_bucket *tw_tb;     // null once released
    struct hlist_node tw_death_node;    // pprev null: on no death list
};

// What a protocol's TIME-WAIT objects are.
struct timewait_sock_ops {
    struct kmem_cache *twsk_slab;
    char *twsk_slab_name;
    unsigned int twsk_obj_size;
    int (*twsk_unique)(struct sock *sk, struct sock *sktw, void *twp);
    void (*twsk_destructor)(struct sock *sk);
};

static inline struct inet_timewait_sock *inet_twsk(const struct sock *sk)
{
    return (struct inet_timewait_sock *)sk;
}

static inline struct net *twsk_net(const struct inet_timewait_sock *tw)
{
    return tw->tw_net;
}

extern "C" {
struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, const int state);
void __inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk,
                           struct inet_hashinfo *hashinfo);
void inet_twsk_schedule(struct inet_timewait_sock *tw, struct inet_timewait_death_row *twdr,
                        const int timeo, const int timewait_len);
void inet_twsk_deschedule(struct inet_timewait_sock *tw, struct inet_timewait_death_row *twdr);
void inet_twsk_put(struct inet_timewait_sock *tw);
void inet_twsk_free(struct inet_timewait_sock *tw);
int inet_twsk_unhash(struct inet_timewait_sock *tw);
int inet_twsk_bind_unhash(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo);
void inet_twsk_purge(struct inet_hashinfo *hashinfo, struct inet_timewait_death_row *twdr,
                     int family);
void inet_twdr_hangman(unsigned long data);
void inet_twdr_twcal_tick(unsigned long data);
void inet_twdr_twkill_work(struct work_struct *work);
}

// A death row with an idle calendar and both timers and the kill work bound
// to their handlers.
#define INET_TIMEWAIT_DEATH_ROW_INIT(name, _period, _hashinfo, _max)                         \
    {                                                                                       \
        .twcal_hand = -1,                                                                   \
        .twcal_jiffie = 0,                                                                  \
        .twcal_timer = __TIMER_INITIALIZER(inet_twdr_twcal_tick, 0, (unsigned long)&(name), \
                                           0),                                              \
        .twcal_row = {},                                                                    \
        .death_lock = __SPIN_LOCK_UNLOCKED(name.death_lock),                                \
        .tw_count = 0,                                                                      \
        .period = (_period),                                                                \
        .thread_slots = 0,                                                                  \
        .twkill_work = __WORK_INITIALIZER(name.twkill_work, inet_twdr_twkill_work),         \
        .tw_timer = __TIMER_INITIALIZER(inet_twdr_hangman, 0, (unsigned long)&(name), 0),   \
        .slot = 0,                                                                          \
        .cells = {},                                                                        \
        .hashinfo = (_hashinfo),                                                            \
        .sysctl_tw_recycle = 0,                                                             \
        .sysctl_max_tw_buckets = (_max),                                                    \
    }
