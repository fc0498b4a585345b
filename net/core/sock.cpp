// The generic sock: allocation from the protocol's cache, cloning, freeing,
// the protocol registry with its in-use counters, and the fallback
// operations of families that lack one.
#include <tovra/filter.h>
#include <tovra/sock.h>
#include <tovra/net/xfrm.h>
#include <tovra/request_sock.h>
#include <tovra/inet_timewait_sock.h>
#include <tovra/inet_hashtables.h>
#include <tovra/net.h>
#include <tovra/net_namespace.h>
#include <tovra/slab.h>
#include <tovra/module.h>
#include <tovra/security.h>
#include <tovra/mutex.h>
#include <tovra/percpu.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/pid.h>
#include <tovra/highmem.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/bitops.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/user_namespace.h>
#include <tovra/fs_file.h>
#include <tovra/percpu_counter.h>
#include <tovra/netdevice.h>
#include <tovra/cls_cgroup.h>
#include <tovra/netprio_cgroup.h>
#include <tovra/busy_poll.h>
#include <tovra/proc_fs.h>
#include <uapi/tovra/stat.h>
#include <tovra/seq_file_net.h>
#include <uapi/tovra/errno.h>

extern "C" {
int sysctl_optmem_max = 10240;
u32 sysctl_wmem_max = 163840;
u32 sysctl_rmem_max = 163840;
u32 sysctl_wmem_default = 163840;
u32 sysctl_rmem_default = 163840;
}

extern "C" {

// Registered protocols, newest first, and their in-use slots.
LIST_HEAD(proto_list);
DEFINE_MUTEX(proto_list_mutex);
unsigned long proto_inuse_idx[PROTO_INUSE_NR / BITS_PER_LONG];

} // extern "C"

// ---- allocation and freeing ----------------------------------------------------------

extern "C" {

static void sock_disable_timestamp(struct sock *sk, unsigned long flags)
{
    if (sk->sk_flags & flags) {
        sk->sk_flags &= ~flags;
        if (!(sk->sk_flags &
              ((1UL << SOCK_TIMESTAMP) | (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE))))
            net_disable_timestamp();
    }
}

constexpr unsigned long SK_FLAGS_TIMESTAMP =
    (1UL << SOCK_TIMESTAMP) | (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE);

// Caches of protocols with lock-free lookups hand out freed objects whose
// forward lookup link a reader may still follow: never clear that link.
static void sk_prot_clear_nulls(struct sock *sk, int size)
{
    size_t keep = offsetof(struct sock, sk_node.next);
    memset(sk, 0, keep);
    size_t after = offsetof(struct sock, sk_node.next) + sizeof(sk->sk_node.next);
    memset((char *)sk + after, 0, (size_t)size - after);
}

static struct sock *sk_prot_alloc(struct proto *prot, gfp_t priority, int family)
{
    struct kmem_cache *slab = prot->slab;
    struct sock *sk;
    if (slab) {
        sk = (struct sock *)kmem_cache_alloc(slab, priority & ~__GFP_ZERO);
        if (!sk)
            return nullptr;
        if (priority & __GFP_ZERO) {
            if (prot->clear_sk)
                prot->clear_sk(sk, (int)prot->obj_size);
            else
                sk_prot_clear_nulls(sk, (int)prot->obj_size);
        }
    } else {
        sk = (struct sock *)kmalloc(prot->obj_size, priority);
        if (!sk)
            return nullptr;
    }
    if (security_sk_alloc(sk, family, priority))
        goto out_free;
    if (!try_module_get(prot->owner))
        goto out_free_sec;
    sk_tx_queue_clear(sk);
    return sk;

out_free_sec:
    security_sk_free(sk);
out_free:
    if (slab)
        kmem_cache_free(slab, sk);
    else
        kfree(sk);
    return nullptr;
}

static void sk_prot_free(struct proto *prot, struct sock *sk)
{
    struct module *owner = prot->owner;
    security_sk_free(sk);
    if (prot->slab)
        kmem_cache_free(prot->slab, sk);
    else
        kfree(sk);
    module_put(owner);
}

} // extern "C"

void __sk_free(struct sock *sk)
{
    if (sk->sk_destruct)
        sk->sk_destruct(sk);
    // The last reference is gone: no receive path runs the program now.
    if (struct sk_filter *filter = sk->sk_filter; filter) {
        sk_filter_uncharge(sk, filter);
        RCU_INIT_POINTER(sk->sk_filter, nullptr);
    }
    sock_disable_timestamp(sk, SK_FLAGS_TIMESTAMP);
    // Every sock ends here, whatever its protocol's close did: the send
    // path's page goes with it.
    if (sk->sk_frag.page) {
        put_page(sk->sk_frag.page);
        sk->sk_frag.page = nullptr;
    }
    if (atomic_read(&sk->sk_omem_alloc))
        printk(KERN_DEBUG "sock: %s: optmem leakage (%d bytes) detected\n", __func__,
               atomic_read(&sk->sk_omem_alloc));
    if (sk->sk_peer_cred)
        put_cred(sk->sk_peer_cred);
    put_pid(sk->sk_peer_pid);
    put_net(sock_net(sk));
    sk_prot_free(sk->sk_prot_creator, sk);
}

extern "C" {

static void sock_def_destruct(struct sock *sk)
{
    kfree(sk->sk_protinfo);
}

} // extern "C"

void sk_prot_clear_portaddr_nulls(struct sock *sk, int size)
{
    // Both forward links stay: the port-and-address one sits first.
    size_t nulls1 = offsetof(struct sock, __sk_common.skc_portaddr_node.next);
    size_t nulls2 = offsetof(struct sock, __sk_common.skc_node.next);
    if (nulls1 > nulls2) {
        size_t t = nulls1;
        nulls1 = nulls2;
        nulls2 = t;
    }
    if (nulls1 != 0)
        memset((char *)sk, 0, nulls1);
    memset((char *)sk + nulls1 + sizeof(void *), 0, nulls2 - nulls1 - sizeof(void *));
    memset((char *)sk + nulls2 + sizeof(void *), 0, (size_t)size - nulls2 - sizeof(void *));
}
EXPORT_SYMBOL(sk_prot_clear_portaddr_nulls);

struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot)
{
    struct sock *sk = sk_prot_alloc(prot, priority | __GFP_ZERO, family);
    if (!sk)
        return nullptr;
    sk->sk_family = (unsigned short)family;
    sk->sk_prot = sk->sk_prot_creator = prot;
    spin_lock_init(&sk->sk_lock.slock);
    sk->sk_lock.owned = 0;
    init_waitqueue_head(&sk->sk_lock.wq);
    sock_net_set(sk, get_net(net));
    atomic_set(&sk->sk_wmem_alloc, 1);
    sock_update_classid(sk);
    sock_update_netprioidx(sk);
    return sk;
}
EXPORT_SYMBOL(sk_alloc);

void sk_free(struct sock *sk)
{
    // The object stays while transmitted buffers still hold it.
    if (atomic_dec_and_test(&sk->sk_wmem_alloc))
        __sk_free(sk);
}
EXPORT_SYMBOL(sk_free);

void sk_release_kernel(struct sock *sk)
{
    if (!sk || !sk->sk_socket)
        return;
    sock_hold(sk);
    sock_release(sk->sk_socket);
    release_net(sock_net(sk));
    sock_net_set(sk, get_net(&init_net));
    sock_put(sk);
}
EXPORT_SYMBOL(sk_release_kernel);

struct sock *sk_clone_lock(const struct sock *sk, gfp_t priority)
{
    struct sock *newsk = sk_prot_alloc(sk->sk_prot, priority, sk->sk_family);
    if (!newsk)
        return nullptr;

    // Two blocks around the lookup link, refcount and queue mapping; the
    // new object's own security label is kept.
    void *sptr = newsk->sk_security;
    memcpy((void *)newsk, (const void *)sk, offsetof(struct sock, sk_dontcopy_begin));
    memcpy((char *)&newsk->sk_dontcopy_end, (const char *)&sk->sk_dontcopy_end,
           sk->sk_prot->obj_size - offsetof(struct sock, sk_dontcopy_end));
    newsk->sk_security = sptr;
    security_sk_clone(sk, newsk);

    get_net(sock_net(newsk));
    newsk->sk_node.pprev = nullptr;
    newsk->sk_node.next = nullptr;
    spin_lock_init(&newsk->sk_lock.slock);
    newsk->sk_lock.owned = 0;
    init_waitqueue_head(&newsk->sk_lock.wq);
    spin_lock(&newsk->sk_lock.slock);

    newsk->sk_backlog.head = newsk->sk_backlog.tail = nullptr;
    newsk->sk_backlog.len = 0;
    atomic_set(&newsk->sk_rmem_alloc, 0);
    atomic_set(&newsk->sk_wmem_alloc, 1);
    atomic_set(&newsk->sk_omem_alloc, 0);
    skb_queue_head_init(&newsk->sk_receive_queue);
    skb_queue_head_init(&newsk->sk_write_queue);
    skb_queue_head_init(&newsk->sk_error_queue);
    spin_lock_init(&newsk->sk_dst_lock);
    rwlock_init(&newsk->sk_callback_lock);
    newsk->sk_dst_cache = nullptr;
    newsk->sk_wmem_queued = 0;
    newsk->sk_forward_alloc = 0;
    newsk->sk_send_head = nullptr;
    // The listener's send page is its own (a socket may send, disconnect
    // and then listen): a child starts without one.
    newsk->sk_frag.page = nullptr;
    newsk->sk_frag.offset = 0;
    newsk->sk_frag.size = 0;
    newsk->sk_userlocks = sk->sk_userlocks & ~SOCK_BINDPORT_LOCK;
    sock_reset_flag(newsk, SOCK_DONE);

    // The copied program is shared: one more reference, charged to the clone.
    if (struct sk_filter *filter = newsk->sk_filter; filter)
        sk_filter_charge(newsk, filter);

    newsk->sk_err = 0;
    newsk->sk_priority = 0;
    // One reference for the lookup table, one for the caller.
    atomic_set(&newsk->sk_refcnt, 2);
    newsk->sk_socket = nullptr;
    newsk->sk_wq = nullptr;
    sk_tx_queue_clear(newsk);
    // Peer credentials belong to the listener's own peer.
    newsk->sk_peer_pid = nullptr;
    newsk->sk_peer_cred = nullptr;
    spin_lock_init(&newsk->sk_peer_lock);

    // Raised before anything can fail: the free of a failed clone lowers
    // the count for the timestamp flags it copied.
    if (newsk->sk_flags & SK_FLAGS_TIMESTAMP)
        net_enable_timestamp();

    // The listener's per-socket policies are copied; a failed copy frees the
    // clone before its protocol ever sees it.
    if (xfrm_sk_clone_policy(newsk)) {
        xfrm_sk_free_policy(newsk);
        newsk->sk_destruct = nullptr;
        spin_unlock(&newsk->sk_lock.slock);
        sk_free(newsk);
        return nullptr;
    }

    if (newsk->sk_prot->sockets_allocated)
        percpu_counter_inc(newsk->sk_prot->sockets_allocated);
    return newsk;
}
EXPORT_SYMBOL(sk_clone_lock);

void sk_common_release(struct sock *sk)
{
    if (sk->sk_prot->destroy)
        sk->sk_prot->destroy(sk);
    // Unhashed first: nobody finds the sock while it goes.
    sk->sk_prot->unhash(sk);
    sock_orphan(sk);
    sk_tx_queue_clear(sk);
    xfrm_sk_free_policy(sk);
    if (sk->sk_frag.page) {
        put_page(sk->sk_frag.page);
        sk->sk_frag.page = nullptr;
    }
    sock_put(sk);
}
EXPORT_SYMBOL(sk_common_release);

void sock_init_data(struct socket *sock, struct sock *sk)
{
    skb_queue_head_init(&sk->sk_receive_queue);
    skb_queue_head_init(&sk->sk_write_queue);
    skb_queue_head_init(&sk->sk_error_queue);
    sk->sk_send_head = nullptr;
    init_timer(&sk->sk_timer);
    sk->sk_allocation = GFP_KERNEL;
    sk->sk_rcvbuf = (int)sysctl_rmem_default;
    sk->sk_sndbuf = (int)sysctl_wmem_default;
    sk->sk_state = TCP_CLOSE;
    sk->sk_socket = sock;
    sock_set_flag(sk, SOCK_ZAPPED);
    if (sock) {
        sk->sk_type = (unsigned int)sock->type;
        sk->sk_wq = sock->wq;
        sock->sk = sk;
    } else {
        sk->sk_wq = nullptr;
    }
    spin_lock_init(&sk->sk_dst_lock);
    rwlock_init(&sk->sk_callback_lock);

    sk->sk_state_change = sock_def_wakeup;
    sk->sk_data_ready = sock_def_readable;
    sk->sk_write_space = sock_def_write_space;
    sk->sk_error_report = sock_def_error_report;
    sk->sk_destruct = sock_def_destruct;

    sk->sk_frag.page = nullptr;
    sk->sk_frag.offset = 0;
    sk->sk_peek_off = -1;
    sk->sk_peer_pid = nullptr;
    sk->sk_peer_cred = nullptr;
    spin_lock_init(&sk->sk_peer_lock);
    sk->sk_write_pending = 0;
    sk->sk_rcvlowat = 1;
    sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
    sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
    sk->sk_stamp.tv64 = -1000000000LL;
    sk->sk_napi_id = 0;
    sk->sk_ll_usec = READ_ONCE(sysctl_net_busy_read);
    sk->sk_max_pacing_rate = ~0U;
    sk->sk_pacing_rate = ~0U;
    sk_tx_queue_clear(sk);
    // Stores above are visible before the count makes the sock reachable.
    smp_wmb();
    atomic_set(&sk->sk_refcnt, 1);
    atomic_set(&sk->sk_drops, 0);
}
EXPORT_SYMBOL(sock_init_data);

// ---- small queries -------------------------------------------------------------------

unsigned long sock_i_ino(struct sock *sk)
{
    read_lock_bh(&sk->sk_callback_lock);
    unsigned long ino = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_ino : 0;
    read_unlock_bh(&sk->sk_callback_lock);
    return ino;
}
EXPORT_SYMBOL(sock_i_ino);

kuid_t sock_i_uid(struct sock *sk)
{
    read_lock_bh(&sk->sk_callback_lock);
    kuid_t uid = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_uid : GLOBAL_ROOT_UID;
    read_unlock_bh(&sk->sk_callback_lock);
    return uid;
}
EXPORT_SYMBOL(sock_i_uid);

bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap)
{
    return sk->sk_socket && sk->sk_socket->file &&
           file_ns_capable(sk->sk_socket->file, user_ns, cap) && ns_capable(user_ns, cap);
}
EXPORT_SYMBOL(sk_ns_capable);

bool sk_capable(const struct sock *sk, int cap)
{
    return sk_ns_capable(sk, &init_user_ns, cap);
}
EXPORT_SYMBOL(sk_capable);

bool sk_net_capable(const struct sock *sk, int cap)
{
    return sk_ns_capable(sk, sock_net(sk)->user_ns, cap);
}
EXPORT_SYMBOL(sk_net_capable);

atomic_t memalloc_socks;

void sk_set_memalloc(struct sock *sk)
{
    sock_set_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation |= __GFP_MEMALLOC;
    atomic_inc(&memalloc_socks);
}
EXPORT_SYMBOL(sk_set_memalloc);

void sk_clear_memalloc(struct sock *sk)
{
    sock_reset_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation &= ~__GFP_MEMALLOC;
    atomic_dec(&memalloc_socks);
    // Reserves taken while serving reclaim go back now.
    if (WARN_ON(sk->sk_forward_alloc))
        sk_mem_reclaim(sk);
}
EXPORT_SYMBOL(sk_clear_memalloc);

int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
    BUG_ON(!sock_flag(sk, SOCK_MEMALLOC));
    unsigned int old = current->flags & PF_MEMALLOC;
    current->flags |= PF_MEMALLOC;
    int ret = sk->sk_backlog_rcv(sk, skb);
    current->flags = (current->flags & ~PF_MEMALLOC) | old;
    return ret;
}
EXPORT_SYMBOL(__sk_backlog_rcv);

u32 task_netprioidx(struct task_struct *p)
{
    rcu_read_lock();
    struct cgroup_subsys_state *css = task_css(p, net_prio_subsys_id);
    u32 idx = css ? (u32)css->cgroup->id : 0;
    rcu_read_unlock();
    return idx;
}

void sock_update_netprioidx(struct sock *sk)
{
    if (in_interrupt() || in_serving_softirq())
        return;
    sk->sk_cgrp_prioidx = task_netprioidx(current);
}
EXPORT_SYMBOL_GPL(sock_update_netprioidx);

struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie)
{
    struct dst_entry *dst = __sk_dst_get(sk);
    if (dst && dst->obsolete && !dst->ops->check(dst, cookie)) {
        sk_dst_reset(sk);
        return nullptr;
    }
    return dst;
}
EXPORT_SYMBOL(__sk_dst_check);

struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie)
{
    struct dst_entry *dst = sk_dst_get(sk);
    if (dst && dst->obsolete && !dst->ops->check(dst, cookie)) {
        sk_dst_reset(sk);
        dst_release(dst);
        return nullptr;
    }
    return dst;
}
EXPORT_SYMBOL(sk_dst_check);

void sk_setup_caps(struct sock *sk, struct dst_entry *dst)
{
    sk_dst_set(sk, dst);
    sk->sk_route_caps = dst->dev->features;
    if (sk->sk_route_caps & NETIF_F_GSO)
        sk->sk_route_caps |= NETIF_F_GSO_SOFTWARE;
    sk->sk_route_caps &= ~sk->sk_route_nocaps;
    if (sk_can_gso(sk)) {
        // A transform's extra header leaves no room for segmentation.
        if (dst->header_len) {
            sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
        } else {
            sk->sk_route_caps |= NETIF_F_SG | NETIF_F_HW_CSUM;
            sk->sk_gso_max_size = dst->dev->gso_max_size;
            sk->sk_gso_max_segs = dst->dev->gso_max_segs;
        }
    }
}
EXPORT_SYMBOL_GPL(sk_setup_caps);

void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires)
{
    // A timer that was not pending takes a reference for its run.
    if (!mod_timer(timer, expires))
        sock_hold(sk);
}
EXPORT_SYMBOL(sk_reset_timer);

void sk_stop_timer(struct sock *sk, struct timer_list *timer)
{
    if (del_timer(timer))
        __sock_put(sk);
}
EXPORT_SYMBOL(sk_stop_timer);

void sock_edemux(struct sk_buff *skb)
{
    sock_gen_put(skb->sk);
}
EXPORT_SYMBOL(sock_edemux);

// ---- the protocol registry -----------------------------------------------------------

extern "C" {

static int assign_proto_idx(struct proto *prot)
{
    prot->inuse_idx = (unsigned int)find_first_zero_bit(proto_inuse_idx, PROTO_INUSE_NR);
    if (unlikely(prot->inuse_idx == PROTO_INUSE_NR - 1)) {
        printk(KERN_ERR "sock: PROTO_INUSE_NR exhausted\n");
        return -ENOSPC;
    }
    set_bit(prot->inuse_idx, proto_inuse_idx);
    return 0;
}

static void release_proto_idx(struct proto *prot)
{
    if (prot->inuse_idx != PROTO_INUSE_NR - 1)
        clear_bit(prot->inuse_idx, proto_inuse_idx);
}

} // extern "C"

// The socket, request and TIME-WAIT caches of prot, and their names.
static void proto_free_caches(struct proto *prot)
{
    if (prot->slab) {
        kmem_cache_destroy(prot->slab);
        prot->slab = nullptr;
    }
    if (struct request_sock_ops *rsk = prot->rsk_prot; rsk) {
        if (rsk->slab)
            kmem_cache_destroy(rsk->slab);
        rsk->slab = nullptr;
        kfree(rsk->slab_name);
        rsk->slab_name = nullptr;
    }
    if (struct timewait_sock_ops *tw = prot->twsk_prot; tw) {
        if (tw->twsk_slab)
            kmem_cache_destroy(tw->twsk_slab);
        tw->twsk_slab = nullptr;
        kfree(tw->twsk_slab_name);
        tw->twsk_slab_name = nullptr;
    }
}

int proto_register(struct proto *prot, int alloc_slab)
{
    if (alloc_slab) {
        prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0,
                                       SLAB_HWCACHE_ALIGN | (unsigned long)prot->slab_flags,
                                       nullptr);
        if (!prot->slab) {
            printk(KERN_CRIT "sock: %s: Can't create sock SLAB cache!\n", prot->name);
            return -ENOBUFS;
        }
        if (prot->rsk_prot) {
            struct request_sock_ops *rsk = prot->rsk_prot;
            rsk->slab_name = kasprintf(GFP_KERNEL, "request_sock_%s", prot->name);
            if (rsk->slab_name)
                rsk->slab = kmem_cache_create(rsk->slab_name, (size_t)rsk->obj_size, 0,
                                              SLAB_HWCACHE_ALIGN, nullptr);
            if (!rsk->slab) {
                printk(KERN_CRIT "sock: %s: Can't create request sock SLAB cache!\n",
                       prot->name);
                goto out_free;
            }
        }
        if (prot->twsk_prot) {
            struct timewait_sock_ops *tw = prot->twsk_prot;
            tw->twsk_slab_name = kasprintf(GFP_KERNEL, "tw_sock_%s", prot->name);
            if (tw->twsk_slab_name)
                tw->twsk_slab = kmem_cache_create(tw->twsk_slab_name, tw->twsk_obj_size, 0,
                                                  SLAB_HWCACHE_ALIGN |
                                                      (unsigned long)prot->slab_flags,
                                                  nullptr);
            if (!tw->twsk_slab)
                goto out_free;
        }
    }
    mutex_lock(&proto_list_mutex);
    list_add(&prot->node, &proto_list);
    // Slot 63 is shared by every protocol past the 63rd.
    (void)assign_proto_idx(prot);
    mutex_unlock(&proto_list_mutex);
    return 0;

out_free:
    proto_free_caches(prot);
    return -ENOBUFS;
}
EXPORT_SYMBOL(proto_register);

void proto_unregister(struct proto *prot)
{
    mutex_lock(&proto_list_mutex);
    release_proto_idx(prot);
    list_del(&prot->node);
    mutex_unlock(&proto_list_mutex);
    proto_free_caches(prot);
}
EXPORT_SYMBOL(proto_unregister);

void sock_prot_inuse_add(struct net *net, struct proto *prot, int val)
{
    this_cpu_add(net->core.inuse->val[prot->inuse_idx], val);
}
EXPORT_SYMBOL(sock_prot_inuse_add);

int sock_prot_inuse_get(struct net *net, struct proto *prot)
{
    int idx = (int)prot->inuse_idx;
    int res = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        res += per_cpu_ptr(net->core.inuse, cpu)->val[idx];
    return res >= 0 ? res : 0;
}
EXPORT_SYMBOL(sock_prot_inuse_get);

extern "C" {

static int sock_inuse_init_net(struct net *net)
{
    net->core.inuse = alloc_percpu(struct prot_inuse);
    return net->core.inuse ? 0 : -ENOMEM;
}

static void sock_inuse_exit_net(struct net *net)
{
    free_percpu(net->core.inuse);
}

struct pernet_operations net_inuse_ops = {
    .init = sock_inuse_init_net,
    .exit = sock_inuse_exit_net,
};

static int __init net_inuse_init(void)
{
    if (register_pernet_subsys(&net_inuse_ops))
        panic("Cannot initialize net inuse counters");
    return 0;
}

} // extern "C"

core_initcall(net_inuse_init);

// ---- fallback operations -------------------------------------------------------------

int sock_no_bind(struct socket *, struct sockaddr *, int)
{
    return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_bind);

int sock_no_connect(struct socket *, struct sockaddr *, int, int)
{
    return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_connect);

int sock_no_socketpair(struct socket *, struct socket *)
{
    return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_socketpair);

int sock_no_accept(struct socket *, struct socket *, int)
{
    return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_accept);

int sock_no_getname(struct socket *, struct sockaddr *, int *, int)
{
    return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_getname);

unsigned int sock_no_poll(struct file *, struct socket *, struct poll_table_struct *)
{
    return 0;
}
EXPORT_SYMBOL(sock_no_poll);

int sock_no_ioctl(struct socket *, unsigned int, unsigned long)
{
    return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_ioctl);

int sock_no_listen(struct socket *, int)
{
    return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_listen);

int sock_no_shutdown(struct socket *, int)
{
    return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_shutdown);

int sock_no_setsockopt(struct socket *, int, int, user_ptr<char>, unsigned int)
{
    return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_setsockopt);

int sock_no_getsockopt(struct socket *, int, int, user_ptr<char>, user_ptr<int>)
{
    return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_getsockopt);

int sock_no_sendmsg(struct kiocb *, struct socket *, struct msghdr *, size_t)
{
    return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_sendmsg);

int sock_no_recvmsg(struct kiocb *, struct socket *, struct msghdr *, size_t, int)
{
    return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sock_no_recvmsg);

int sock_no_mmap(struct file *, struct socket *, struct vm_area_struct *)
{
    return -ENODEV;
}
EXPORT_SYMBOL(sock_no_mmap);

ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size,
                         int flags)
{
    struct msghdr msg = {};
    msg.msg_flags = (unsigned int)flags;
    char *kaddr = (char *)kmap(page);
    struct kvec iov = { kaddr + offset, size };
    int res = kernel_sendmsg(sock, &msg, &iov, 1, size);
    kunmap(page);
    return res;
}
EXPORT_SYMBOL(sock_no_sendpage);

int sock_common_getsockopt(struct socket *sock, int level, int optname, user_ptr<char> optval,
                           user_ptr<int> optlen)
{
    struct sock *sk = sock->sk;
    return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(sock_common_getsockopt);

int sock_common_setsockopt(struct socket *sock, int level, int optname, user_ptr<char> optval,
                           unsigned int optlen)
{
    struct sock *sk = sock->sk;
    return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(sock_common_setsockopt);

int sock_common_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg,
                        size_t size, int flags)
{
    struct sock *sk = sock->sk;
    int addr_len = 0;
    int err = sk->sk_prot->recvmsg(iocb, sk, msg, size, flags & MSG_DONTWAIT,
                                   flags & ~MSG_DONTWAIT, &addr_len);
    if (err >= 0)
        msg->msg_namelen = addr_len;
    return err;
}
EXPORT_SYMBOL(sock_common_recvmsg);

// ---- /proc/net/protocols -------------------------------------------------------------

extern "C" {

// The registry's mutex is held from start to stop.
static void *proto_seq_start(struct seq_file *seq, loff_t *pos)
{
    mutex_lock(&proto_list_mutex);
    return seq_list_start_head(&proto_list, *pos);
}

static void *proto_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    return seq_list_next(v, &proto_list, pos);
}

static void proto_seq_stop(struct seq_file *seq, void *v)
{
    mutex_unlock(&proto_list_mutex);
}

static char proto_method_implemented(const void *method)
{
    return method == nullptr ? 'n' : 'y';
}

static long sock_prot_memory_allocated(struct proto *proto)
{
    return proto->memory_allocated ? atomic_long_read(proto->memory_allocated) : -1L;
}

static const char *sock_prot_memory_pressure(struct proto *proto)
{
    return proto->memory_pressure != nullptr ? (*proto->memory_pressure ? "yes" : "no") : "NI";
}

static void proto_seq_printf(struct seq_file *seq, struct proto *proto)
{
    seq_printf(seq, "%-9s %4u %6d  %6ld   %-3s %6u   %-3s  %-10s "
                    "%2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c\n",
               proto->name, proto->obj_size, sock_prot_inuse_get(seq_file_net(seq), proto),
               sock_prot_memory_allocated(proto), sock_prot_memory_pressure(proto),
               proto->max_header, proto->slab == nullptr ? "no" : "yes",
               proto->owner == nullptr ? "kernel" : proto->owner->name,
               proto_method_implemented((const void *)proto->close),
               proto_method_implemented((const void *)proto->connect),
               proto_method_implemented((const void *)proto->disconnect),
               proto_method_implemented((const void *)proto->accept),
               proto_method_implemented((const void *)proto->ioctl),
               proto_method_implemented((const void *)proto->init),
               proto_method_implemented((const void *)proto->destroy),
               proto_method_implemented((const void *)proto->shutdown),
               proto_method_implemented((const void *)proto->setsockopt),
               proto_method_implemented((const void *)proto->getsockopt),
               proto_method_implemented((const void *)proto->sendmsg),
               proto_method_implemented((const void *)proto->recvmsg),
               proto_method_implemented((const void *)proto->sendpage),
               proto_method_implemented((const void *)proto->bind),
               proto_method_implemented((const void *)proto->backlog_rcv),
               proto_method_implemented((const void *)proto->hash),
               proto_method_implemented((const void *)proto->unhash),
               proto_method_implemented((const void *)proto->get_port),
               proto_method_implemented((const void *)proto->enter_memory_pressure));
}

static int proto_seq_show(struct seq_file *seq, void *v)
{
    if (v == &proto_list)
        seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size",
                   "sockets", "memory", "press", "maxhdr", "slab", "module",
                   "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n");
    else
        proto_seq_printf(seq, list_entry(v, struct proto, node));
    return 0;
}

static const struct seq_operations proto_seq_ops = {
    .start = proto_seq_start,
    .stop = proto_seq_stop,
    .next = proto_seq_next,
    .show = proto_seq_show,
};

static int proto_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &proto_seq_ops, sizeof(struct seq_net_private));
}

static const struct file_operations proto_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proto_seq_open,
    .release = seq_release_net,
};

static int proto_init_net(struct net *net)
{
    if (!proc_create("protocols", S_IRUGO, net->proc_net, &proto_seq_fops))
        return -ENOMEM;
    return 0;
}

static void proto_exit_net(struct net *net)
{
    remove_proc_entry("protocols", net->proc_net);
}

} // extern "C"

extern "C" {

struct pernet_operations proto_net_ops = {
    .init = proto_init_net,
    .exit = proto_exit_net,
};

static int __init proto_init(void)
{
    return register_pernet_subsys(&proto_net_ops);
}

} // extern "C"

subsys_initcall(proto_init);
