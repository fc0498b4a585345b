#pragma once
// Network namespaces: one struct net per separate instance of the
// networking stack. Subsystems with per-namespace state register
// pernet_operations whose init runs for every namespace that exists or is
// created later and whose exit runs when one dies; a subsystem may ask for a
// zeroed per-namespace block reached through a small id (net_generic).
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/rculist.h>
#include <tovra/spinlock.h>
#include <tovra/rcupdate.h>
#include <tovra/sysctl.h>
#include <tovra/bug.h>
#include <tovra/mutex.h>
#include <tovra/skbuff.h>
#include <tovra/snmp.h>
#include <tovra/netns_ipv4.h>
#include <tovra/netns_ipv6.h>
#include <tovra/netns_xfrm.h>

struct user_namespace;
struct proc_dir_entry;
struct sock;
struct net_device;
struct hlist_head;
struct ctl_table_header;
struct prot_inuse;
struct workqueue_struct;
struct hx_logger;

// Core per-namespace state.
struct netns_core {
    struct ctl_table_header *sysctl_hdr;
    int sysctl_somaxconn;
    struct prot_inuse *inuse;           // per-CPU protocol use counters
};

// Unix-domain sockets' per-namespace tunables.
struct netns_unix {
    int sysctl_max_dgram_qlen;
    struct ctl_table_header *ctl;
};

// Packet sockets of the namespace.
struct netns_packet {
    struct mutex sklist_lock;           // guards changes of sklist
    struct hlist_head sklist;           // every packet socket; RCU readers
};

// The packet-filter hook core's per-namespace state.
struct netns_hx {
    struct proc_dir_entry *proc_ferrowan;
    const struct hx_logger __rcu *hx_loggers[13];  // active backend per family
    struct ctl_table_header *hx_log_dir_header;
};

struct net {
    atomic_t passive;                   // keeps the memory; the namespace itself counts 1
    atomic_t count;                     // active references; 0 schedules the cleanup
    spinlock_t rules_mod_lock;          // guards rules_ops

    struct list_head list;              // in net_namespace_list: RCU, changed under rtnl_lock
    struct list_head cleanup_list;      // awaiting cleanup, under cleanup_list_lock
    struct list_head exit_list;         // in the batch handed to exit operations

    struct user_namespace *user_ns;     // referenced owner
    unsigned int proc_inum;             // inode number of /proc/PID/ns/net

    struct proc_dir_entry *proc_net;
    struct proc_dir_entry *proc_net_stat;

    struct ctl_table_set sysctls;       // the namespace's sysctl tables under /proc/sys/net

    struct sock *rtnl;                  // routing-netlink kernel socket
    struct sock *genl_sock;             // generic-netlink kernel socket

    struct list_head dev_base_head;
    struct hlist_head *dev_name_head;
    struct hlist_head *dev_index_head;
    unsigned int dev_base_seq;
    int ifindex;
    unsigned int dev_unreg_count;

    struct list_head rules_ops;         // policy-rule families, under rules_mod_lock

    struct net_device *loopback_dev;
    struct netns_core core;
    struct netns_mib mib;               // IPv4, ICMP, TCP and UDP counters
    struct netns_unix unx;
    struct netns_packet packet;
    struct netns_hx hx;
    struct netns_ipv4 ipv4;
    struct netns_ipv6 ipv6;

    struct net_generic *gen;            // RCU-published; replaced under net_mutex

    struct sock *diag_nlsk;             // socket-diagnostics netlink socket
    struct sk_buff_head wext_nlevents;  // wireless events built, waiting to be sent
    atomic_t fnhe_genid;
    struct netns_xfrm xfrm;             // IPsec databases, set up by xfrm_net_init
};

// Generic per-subsystem pointers of a namespace: id N lives in ptr[N - 1].
struct net_generic {
    unsigned int len;
    struct callback_head rcu;
    void *ptr[];
};

struct pernet_operations {
    struct list_head list;              // in pernet_list
    int (*init)(struct net *net);       // 0 or a negative errno
    void (*exit)(struct net *net);
    void (*exit_batch)(struct list_head *net_exit_list);    // linked through exit_list
    int *id;                            // receives the generic id (>= 1), or NULL
    size_t size;                        // bytes of the zeroed per-namespace block, or 0
};

extern "C" {
extern struct net init_net;
// Serialises namespace creation and destruction with pernet registration.
extern struct mutex net_mutex;
extern struct list_head net_namespace_list;
// The single-threaded queue that destroys dying namespaces in batches.
extern struct workqueue_struct *netns_wq;

// Without CLONE_NEWNET old with a count reference; otherwise a new namespace
// owned by user_ns, or ERR_PTR(-ENOMEM) or the first failing init's error.
// May sleep.
struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns,
                        struct net *old_net);
// Called when count reaches 0: queues the namespace for batched cleanup.
// Any context that may take a spinlock.
void __put_net(struct net *net);
// Drops a passive reference; the memory goes with the last one.
void net_drop_ns(void *net);
// With a reference, or ERR_PTR(-ESRCH).
struct net *get_net_ns_by_pid(pid_t pid);
// With a reference; the descriptor lookup's error, or ERR_PTR(-EINVAL) for a
// namespace file of another kind.
struct net *get_net_ns_by_fd(int fd);

// 0 or a negative errno. Subsystems' inits run before devices' inits, their
// exits after. May sleep (net_mutex).
int register_pernet_subsys(struct pernet_operations *ops);
void unregister_pernet_subsys(struct pernet_operations *ops);
int register_pernet_device(struct pernet_operations *ops);
void unregister_pernet_device(struct pernet_operations *ops);

// Registers table under path (such as "net/core") in net's sysctl set;
// the header, or NULL.
struct ctl_table_header *register_net_sysctl(struct net *net, const char *path,
                                             struct ctl_table *table);
void unregister_net_sysctl_table(struct ctl_table_header *header);
// Start-up of /proc/sys/net and the per-namespace sysctl root.
int net_sysctl_init(void);
}

static inline struct net *get_net(struct net *net)
{
    atomic_inc(&net->count);
    return net;
}

// NULL when the namespace is already dying.
static inline struct net *maybe_get_net(struct net *net)
{
    if (!atomic_inc_not_zero(&net->count))
        return nullptr;
    return net;
}

static inline void put_net(struct net *net)
{
    if (atomic_dec_and_test(&net->count))
        __put_net(net);
}

static inline bool net_eq(const struct net *a, const struct net *b)
{
    return a == b;
}

static inline struct net *hold_net(struct net *net)
{
    return net;
}

static inline void release_net(struct net *)
{
}

// A namespace pointer held by an object that may outlive nothing it points to.
static inline void write_pnet(struct net **pnet, struct net *net)
{
    *pnet = net;
}

static inline struct net *read_pnet(struct net *const *pnet)
{
    return *pnet;
}

// The block of the operations whose id is id. Caller holds a reference on net.
static inline void *net_generic(const struct net *net, int id)
{
    rcu_read_lock();
    struct net_generic *ng = rcu_dereference(net->gen);
    BUG_ON(id <= 0 || (unsigned int)id > ng->len);
    void *ptr = ng->ptr[id - 1];
    rcu_read_unlock();
    BUG_ON(!ptr);
    return ptr;
}

// Walks of the live namespaces: under rtnl_lock, or under RCU.
#define for_each_net(VAR) list_for_each_entry(VAR, &net_namespace_list, list)
#define for_each_net_rcu(VAR) list_for_each_entry_rcu(VAR, &net_namespace_list, list)
