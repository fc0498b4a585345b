// Netlink sockets: the per-protocol table with its port-id hash, binding
// and automatic ports, connect, group membership and listener masks, kernel
// sockets, creation and release, options, /proc/net/netlink and the
// monitoring taps.
//
// Writers take the table with table_grab, which waits until no lock-free
// reader is inside; broadcast and socket creation are such readers. A port
// hash doubles when buckets average more than one socket and is reseeded at
// most every ten minutes.
#include "af_netlink.h"
#include <tovra/capability.h>
#include <tovra/netdevice.h>
#include <uapi/tovra/if_arp.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/jhash.h>
#include <tovra/jiffies.h>
#include <tovra/kmod.h>
#include <tovra/mm.h>
#include <tovra/module.h>
#include <tovra/net.h>
#include <tovra/net_namespace.h>
#include <tovra/notifier.h>
#include <tovra/printk.h>
#include <tovra/proc_fs.h>
#include <tovra/fs.h>
#include <tovra/poll.h>
#include <tovra/random.h>
#include <tovra/sched.h>
#include <tovra/seq_file_net.h>
#include <tovra/slab.h>
#include <tovra/socket.h>
#include <tovra/uaccess.h>
#include <tovra/bitops.h>

extern "C" {
struct netlink_table *nl_table;
EXPORT_SYMBOL_GPL(nl_table);
DEFINE_RWLOCK(nl_table_lock);
EXPORT_SYMBOL_GPL(nl_table_lock);
}

extern "C" {

atomic_t nl_table_users = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);
ATOMIC_NOTIFIER_HEAD(netlink_chain);

// Counts down through negative port ids; updated under the table grab.
static s32 rover = -4097;

constexpr unsigned long REHASH_INTERVAL = 10 * 60 * HZ;

} // extern "C"

extern "C" struct proto netlink_proto;
extern "C" const struct proto_ops netlink_ops;

extern "C" {

// Writers wait until no lock-free reader is inside.
void netlink_table_grab()
{
    write_lock(&nl_table_lock);
    if (atomic_read(&nl_table_users)) {
        DECLARE_WAITQUEUE(wait, current);
        add_wait_queue_exclusive(&nl_table_wait, &wait);
        for (;;) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (atomic_read(&nl_table_users) == 0)
                break;
            write_unlock(&nl_table_lock);
            schedule();
            write_lock(&nl_table_lock);
        }
        __set_current_state(TASK_RUNNING);
        remove_wait_queue(&nl_table_wait, &wait);
    }
}

void netlink_table_ungrab()
{
    write_unlock(&nl_table_lock);
    wake_up(&nl_table_wait);
}

void netlink_lock_table()
{
    read_lock(&nl_table_lock);
    atomic_inc(&nl_table_users);
    read_unlock(&nl_table_lock);
}

void netlink_unlock_table()
{
    if (atomic_dec_and_test(&nl_table_users))
        wake_up(&nl_table_wait);
}

} // extern "C"


extern "C" {

struct table_grab_guard {
    table_grab_guard() { netlink_table_grab(); }
    ~table_grab_guard() { netlink_table_ungrab(); }
    table_grab_guard(const table_grab_guard &) = delete;
};

static bool netlink_compare(struct net *net, struct sock *sk)
{
    return net_eq(sock_net(sk), net);
}

static u32 portid_hashfn(const struct nl_portid_hash *hash, u32 portid)
{
    u32 a = portid + 0xdeadbeef, b = 0xdeadbeef, c = hash->rnd;
    __jhash_final(a, b, c);
    return c & hash->mask;
}

static struct hlist_head *portid_hash(const struct nl_portid_hash *hash, u32 portid)
{
    return &hash->table[portid_hashfn(hash, portid)];
}

static struct hlist_head *portid_hash_zalloc(size_t size)
{
    if (size <= PAGE_SIZE)
        return (struct hlist_head *)kzalloc(size, GFP_ATOMIC);
    return (struct hlist_head *)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, get_order(size));
}

static void portid_hash_free(struct hlist_head *table, size_t size)
{
    if (size <= PAGE_SIZE)
        kfree(table);
    else
        free_pages((unsigned long)table, get_order(size));
}

// 1 when the table was rebuilt (doubled when grow), 0 when refused.
static int nl_portid_hash_rehash(struct nl_portid_hash *hash, int grow)
{
    unsigned int omask = hash->mask, mask = omask, shift = hash->shift;
    if (grow) {
        if (++shift > hash->max_shift)
            return 0;
        mask = mask * 2 + 1;
    }
    size_t size = sizeof(struct hlist_head) * (mask + 1);
    struct hlist_head *table = portid_hash_zalloc(size);
    if (!table)
        return 0;
    struct hlist_head *otable = hash->table;
    size_t osize = sizeof(struct hlist_head) * (omask + 1);
    hash->table = table;
    hash->mask = mask;
    hash->shift = shift;
    get_random_bytes(&hash->rnd, sizeof(hash->rnd));
    for (unsigned int i = 0; i <= omask; i++) {
        struct sock *sk;
        struct hlist_node *tmp;
        sk_for_each_safe(sk, tmp, &otable[i])
            hlist_add_head(&sk->sk_node, portid_hash(hash, nlk_sk(sk)->portid));
    }
    portid_hash_free(otable, osize);
    hash->rehash_time = jiffies + REHASH_INTERVAL;
    return 1;
}

// Grow when buckets hold more than one socket on average; reseed when one
// bucket is longer than the average, at most once per interval.
static bool portid_hash_dilute(struct nl_portid_hash *hash, unsigned int len)
{
    unsigned int avg = hash->entries >> hash->shift;
    if (unlikely(avg > 1) && nl_portid_hash_rehash(hash, 1))
        return true;
    if (unlikely(len > avg) && time_after(jiffies, hash->rehash_time)) {
        nl_portid_hash_rehash(hash, 0);
        return true;
    }
    return false;
}

static struct sock *find_in_bucket(struct netlink_table *tbl, struct hlist_head *head,
                            struct net *net, u32 portid, unsigned int *len)
{
    struct sock *sk;
    unsigned int n = 0;
    sk_for_each(sk, head) {
        if (tbl->compare(net, sk) && nlk_sk(sk)->portid == portid)
            return sk;
        n++;
    }
    if (len)
        *len = n;
    return nullptr;
}

static int netlink_insert(struct sock *sk, struct net *net, u32 portid)
{
    struct netlink_table *tbl = &nl_table[sk->sk_protocol];
    struct nl_portid_hash *hash = &tbl->hash;
    table_grab_guard g;
    unsigned int len = 0;
    struct hlist_head *head = portid_hash(hash, portid);
    if (find_in_bucket(tbl, head, net, portid, &len))
        return -EADDRINUSE;
    if (nlk_sk(sk)->portid)
        return -EBUSY;
    if (len && portid_hash_dilute(hash, len))
        head = portid_hash(hash, portid);
    hash->entries++;
    nlk_sk(sk)->portid = portid;
    sk_add_node(sk, head);
    return 0;
}

static void netlink_remove(struct sock *sk)
{
    table_grab_guard g;
    if (sk_del_node_init(sk))
        nl_table[sk->sk_protocol].hash.entries--;
    if (nlk_sk(sk)->subscriptions)
        __sk_del_bind_node(sk);
}

static void netlink_update_listeners(struct sock *sk)
{
    struct netlink_table *tbl = &nl_table[sk->sk_protocol];
    struct listeners *listeners = tbl->listeners;
    if (!listeners)
        return;
    unsigned long words = BITS_TO_LONGS(tbl->groups);
    for (unsigned long i = 0; i < words; i++) {
        unsigned long mask = 0;
        struct sock *s;
        sk_for_each_bound(s, &tbl->mc_list) {
            if (i < BITS_TO_LONGS(nlk_sk(s)->ngroups))
                mask |= nlk_sk(s)->groups[i];
        }
        listeners->masks[i] = mask;
    }
}

static void netlink_update_subscriptions(struct sock *sk, unsigned int subscriptions)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (nlk->subscriptions && !subscriptions)
        __sk_del_bind_node(sk);
    else if (!nlk->subscriptions && subscriptions)
        sk_add_bind_node(sk, &nl_table[sk->sk_protocol].mc_list);
    nlk->subscriptions = subscriptions;
}

static int netlink_realloc_groups(struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    table_grab_guard g;
    unsigned int groups = nl_table[sk->sk_protocol].groups;
    if (!nl_table[sk->sk_protocol].registered)
        return -ENOENT;
    if (nlk->ngroups >= groups)
        return 0;
    unsigned long *new_groups =
        (unsigned long *)krealloc(nlk->groups, NLGRPSZ(groups), GFP_ATOMIC);
    if (!new_groups)
        return -ENOMEM;
    memset((char *)new_groups + NLGRPSZ(nlk->ngroups), 0,
           NLGRPSZ(groups) - NLGRPSZ(nlk->ngroups));
    nlk->groups = new_groups;
    nlk->ngroups = groups;
    return 0;
}

static void netlink_update_socket_mc(struct netlink_sock *nlk, unsigned int group, bool is_new)
{
    int old = test_bit(group - 1, nlk->groups);
    unsigned int subscriptions = nlk->subscriptions - old + is_new;
    if (is_new)
        __set_bit(group - 1, nlk->groups);
    else
        __clear_bit(group - 1, nlk->groups);
    netlink_update_subscriptions(&nlk->sk, subscriptions);
    netlink_update_listeners(&nlk->sk);
}

static void netlink_sock_destruct(struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (nlk->cb_running)
        netlink_end_dump(nlk);
    skb_queue_purge(&sk->sk_receive_queue);
    netlink_ring_release(sk);
    if (!sock_flag(sk, SOCK_DEAD)) {
        printk(KERN_ERR "Freeing alive netlink socket %p\n", sk);
        return;
    }
    WARN_ON(atomic_read(&sk->sk_rmem_alloc));
    WARN_ON(atomic_read(&sk->sk_wmem_alloc));
    WARN_ON(nlk_sk(sk)->groups);
}

static int __netlink_create(struct net *net, struct socket *sock, struct mutex *cb_mutex, int protocol)
{
    sock->ops = &netlink_ops;
    struct sock *sk = sk_alloc(net, PF_NETLINK, GFP_KERNEL, &netlink_proto);
    if (!sk)
        return -ENOMEM;
    sock_init_data(sock, sk);
    struct netlink_sock *nlk = nlk_sk(sk);
    mutex_init(&nlk->cb_def_mutex);
    nlk->cb_mutex = cb_mutex ? cb_mutex : &nlk->cb_def_mutex;
    mutex_init(&nlk->pg_vec_lock);
    init_waitqueue_head(&nlk->wait);
    sk->sk_destruct = netlink_sock_destruct;
    sk->sk_protocol = (u8)protocol;
    return 0;
}

static int netlink_create(struct net *net, struct socket *sock, int protocol, int kern)
{
    sock->state = SS_UNCONNECTED;
    if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
        return -ESOCKTNOSUPPORT;
    if (protocol < 0 || protocol >= MAX_LINKS)
        return -EPROTONOSUPPORT;

    struct mutex *cb_mutex;
    void (*bind)(int group);
    struct module *module;
    netlink_lock_table();
    if (!nl_table[protocol].registered) {
        netlink_unlock_table();
        request_module("net-pf-%d-proto-%d", PF_NETLINK, protocol);
        netlink_lock_table();
    }
    if (!nl_table[protocol].registered || !try_module_get(nl_table[protocol].module)) {
        netlink_unlock_table();
        return -EPROTONOSUPPORT;
    }
    module = nl_table[protocol].module;
    cb_mutex = nl_table[protocol].cb_mutex;
    bind = nl_table[protocol].bind;
    netlink_unlock_table();

    int err = __netlink_create(net, sock, cb_mutex, protocol);
    if (err < 0) {
        module_put(module);
        return err;
    }
    sock_prot_inuse_add(net, &netlink_proto, 1);
    struct netlink_sock *nlk = nlk_sk(sock->sk);
    nlk->module = module;
    nlk->netlink_bind = bind;
    return 0;
}

static int netlink_release(struct socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    struct netlink_sock *nlk = nlk_sk(sk);

    netlink_remove(sk);
    sock_orphan(sk);
    sock->sk = nullptr;
    wake_up_interruptible_all(&nlk->wait);
    skb_queue_purge(&sk->sk_write_queue);

    if (nlk->portid) {
        struct netlink_notify n = {
            .net = sock_net(sk),
            .portid = nlk->portid,
            .protocol = (int)sk->sk_protocol,
        };
        atomic_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
    }
    module_put(nlk->module);

    {
        table_grab_guard g;
        if (nlk->flags & NETLINK_F_KERNEL_SOCKET) {
            struct netlink_table *tbl = &nl_table[sk->sk_protocol];
            if (--tbl->registered == 0) {
                struct listeners *old = tbl->listeners;
                RCU_INIT_POINTER(tbl->listeners, nullptr);
                if (old)
                    kfree_rcu(old, rcu);
                tbl->module = nullptr;
                tbl->bind = nullptr;
                tbl->flags = 0;
                tbl->registered = 0;
            }
        } else if (nlk->subscriptions) {
            netlink_update_listeners(sk);
        }
    }

    kfree(nlk->groups);
    nlk->groups = nullptr;
    sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
    sock_put(sk);
    return 0;
}

} // extern "C"

extern "C" {

struct sock *netlink_lookup(struct net *net, int protocol, u32 portid)
{
    struct netlink_table *tbl = &nl_table[protocol];
    read_lock(&nl_table_lock);
    struct sock *sk = find_in_bucket(tbl, portid_hash(&tbl->hash, portid), net, portid, nullptr);
    if (sk)
        sock_hold(sk);
    read_unlock(&nl_table_lock);
    return sk;
}

int netlink_autobind(struct socket *sock)
{
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    struct netlink_table *tbl = &nl_table[sk->sk_protocol];
    s32 portid = task_tgid_vnr(current);
    for (;;) {
        cond_resched();
        netlink_table_grab();
        bool taken = find_in_bucket(tbl, portid_hash(&tbl->hash, (u32)portid), net,
                                    (u32)portid, nullptr) != nullptr;
        if (taken) {
            // Downwards from -4097, and round to it again past the most
            // negative number (a signed step below it is undefined).
            portid = rover;
            rover = rover == INT_MIN ? -4097 : rover - 1;
            netlink_table_ungrab();
            continue;
        }
        netlink_table_ungrab();
        int err = netlink_insert(sk, net, (u32)portid);
        if (err == -EADDRINUSE)
            continue;
        // -EBUSY: another thread bound the socket meanwhile.
        return err == -EBUSY ? 0 : err;
    }
}

// Whether the protocol allows what flag names to everybody, or the caller
// is an administrator of the socket's namespace.
bool netlink_allowed(const struct sock *sk, unsigned int flag)
{
    return ((nl_table[sk->sk_protocol].flags & flag) ||
            ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN));
}

} // extern "C"

extern "C" {

static int netlink_bind(struct socket *sock, struct sockaddr *addr, int addr_len)
{
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    struct netlink_sock *nlk = nlk_sk(sk);
    struct sockaddr_nl *nladdr = (struct sockaddr_nl *)addr;

    if (addr_len < (int)sizeof(struct sockaddr_nl) || nladdr->nl_family != AF_NETLINK)
        return -EINVAL;
    if (nladdr->nl_groups) {
        if (!netlink_allowed(sk, NL_CFG_F_NONROOT_RECV))
            return -EPERM;
        int err = netlink_realloc_groups(sk);
        if (err)
            return err;
    }
    if (nlk->portid) {
        if (nladdr->nl_pid != nlk->portid)
            return -EINVAL;
    } else {
        int err = nladdr->nl_pid ? netlink_insert(sk, net, nladdr->nl_pid) : netlink_autobind(sock);
        if (err)
            return err;
    }
    // A join on another thread may move the group array: it is read under
    // the table lock.
    {
        table_grab_guard g;
        if (!nladdr->nl_groups && (nlk->groups == nullptr || !(u32)nlk->groups[0]))
            return 0;
        netlink_update_subscriptions(sk, nlk->subscriptions + hweight32(nladdr->nl_groups) -
                                             hweight32((u32)nlk->groups[0]));
        nlk->groups[0] = (nlk->groups[0] & ~0xffffffffUL) | nladdr->nl_groups;
        netlink_update_listeners(sk);
    }
    // The hook hears of the groups only while the bind leaves some of
    // groups 1 to 32.
    if (nlk->netlink_bind && nladdr->nl_groups) {
        for (unsigned int i = 0; i < READ_ONCE(nlk->ngroups); i++) {
            read_lock(&nl_table_lock);
            bool on = test_bit(i, nlk->groups);
            read_unlock(&nl_table_lock);
            if (on)
                nlk->netlink_bind((int)i);
        }
    }
    return 0;
}

static int netlink_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    struct sockaddr_nl *nladdr = (struct sockaddr_nl *)addr;

    if (alen < (int)sizeof(addr->sa_family))
        return -EINVAL;
    if (addr->sa_family == AF_UNSPEC) {
        sk->sk_state = NETLINK_UNCONNECTED;
        nlk->dst_portid = 0;
        nlk->dst_group = 0;
        return 0;
    }
    if (addr->sa_family != AF_NETLINK)
        return -EINVAL;
    // The family alone was checked against alen: read the rest only when
    // the caller passed it.
    if (alen < (int)sizeof(struct sockaddr_nl))
        return -EINVAL;
    if ((nladdr->nl_groups || nladdr->nl_pid) && !netlink_allowed(sk, NL_CFG_F_NONROOT_SEND))
        return -EPERM;
    int err = 0;
    if (!nlk->portid)
        err = netlink_autobind(sock);
    if (err == 0) {
        sk->sk_state = NETLINK_CONNECTED;
        nlk->dst_portid = nladdr->nl_pid;
        nlk->dst_group = nladdr->nl_groups ? (u32)__builtin_ctz(nladdr->nl_groups) + 1 : 0;
    }
    return err;
}

static int netlink_getname(struct socket *sock, struct sockaddr *addr, int *addr_len, int peer)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    struct sockaddr_nl *nladdr = (struct sockaddr_nl *)addr;
    nladdr->nl_family = AF_NETLINK;
    nladdr->nl_pad = 0;
    *addr_len = sizeof(*nladdr);
    if (peer) {
        nladdr->nl_pid = nlk->dst_portid;
        nladdr->nl_groups = nlk->dst_group ? 1u << (nlk->dst_group - 1) : 0;
    } else {
        nladdr->nl_pid = nlk->portid;
        // A join on another thread may move the array (table lock held
        // for writing).
        read_lock(&nl_table_lock);
        nladdr->nl_groups = nlk->groups ? (u32)nlk->groups[0] : 0;
        read_unlock(&nl_table_lock);
    }
    return 0;
}

// The option bits share one word: two options set at once on one socket
// must not lose one of them.
static void netlink_set_flag(struct sock *sk, u32 bit, unsigned int on)
{
    lock_sock(sk);
    struct netlink_sock *nlk = nlk_sk(sk);
    WRITE_ONCE(nlk->flags, on ? nlk->flags | bit : nlk->flags & ~bit);
    release_sock(sk);
}

static int netlink_setsockopt(struct socket *sock, int level, int optname, user_ptr<char> optval,
                       unsigned int optlen)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    unsigned int val = 0;

    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;
    if (optname != NETLINK_RX_RING && optname != NETLINK_TX_RING && optlen >= sizeof(int) &&
        get_user(val, user_ptr<unsigned int>(optval.addr())))
        return -EFAULT;

    switch (optname) {
    case NETLINK_PKTINFO:
        netlink_set_flag(sk, NETLINK_F_RECV_PKTINFO, val);
        return 0;
    case NETLINK_ADD_MEMBERSHIP:
    case NETLINK_DROP_MEMBERSHIP: {
        if (!netlink_allowed(sk, NL_CFG_F_NONROOT_RECV))
            return -EPERM;
        int err = netlink_realloc_groups(sk);
        if (err)
            return err;
        if (!val || val - 1 >= nlk->ngroups)
            return -EINVAL;
        {
            table_grab_guard g;
            netlink_update_socket_mc(nlk, val, optname == NETLINK_ADD_MEMBERSHIP);
        }
        if (nlk->netlink_bind)
            nlk->netlink_bind((int)val);
        return 0;
    }
    case NETLINK_BROADCAST_ERROR:
        netlink_set_flag(sk, NETLINK_F_BROADCAST_SEND_ERROR, val);
        return 0;
    case NETLINK_NO_ENOBUFS:
        netlink_set_flag(sk, NETLINK_F_RECV_NO_ENOBUFS, val);
        if (val) {
            clear_bit(NETLINK_CONGESTED, &nlk->state);
            wake_up_interruptible(&nlk->wait);
        }
        return 0;
    case NETLINK_RX_RING:
    case NETLINK_TX_RING: {
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        if (optlen < sizeof(struct nl_mmap_req))
            return -EINVAL;
        struct nl_mmap_req req;
        if (copy_from_user(&req, optval, sizeof(req)))
            return -EFAULT;
        return netlink_set_ring(sk, &req, false, optname == NETLINK_TX_RING);
    }
    default:
        return -ENOPROTOOPT;
    }
}

static int netlink_getsockopt(struct socket *sock, int level, int optname, user_ptr<char> optval,
                       user_ptr<int> optlen)
{
    struct netlink_sock *nlk = nlk_sk(sock->sk);
    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    u32 bit;
    switch (optname) {
    case NETLINK_PKTINFO:
        bit = NETLINK_F_RECV_PKTINFO;
        break;
    case NETLINK_BROADCAST_ERROR:
        bit = NETLINK_F_BROADCAST_SEND_ERROR;
        break;
    case NETLINK_NO_ENOBUFS:
        bit = NETLINK_F_RECV_NO_ENOBUFS;
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (len < (int)sizeof(int))
        return -EINVAL;
    len = sizeof(int);
    int val = (nlk->flags & bit) ? 1 : 0;
    if (put_user(len, optlen) || put_user(val, user_ptr<int>(optval.addr())))
        return -EFAULT;
    return 0;
}

static void netlink_data_ready(struct sock *sk, int len)
{
    (void)sk;
    (void)len;
    BUG();  // messages to a kernel socket go to its input function
}

} // extern "C"

extern "C" {

struct proto netlink_proto = {
    .obj_size = sizeof(struct netlink_sock),
    .owner = THIS_MODULE,
    .name = "NETLINK",
};

int netlink_sendmsg(struct kiocb *kiocb, struct socket *sock, struct msghdr *msg, size_t len);
int netlink_recvmsg(struct kiocb *kiocb, struct socket *sock, struct msghdr *msg, size_t len,
                    int flags);
unsigned int netlink_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
int netlink_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);

const struct proto_ops netlink_ops = {
    .family = PF_NETLINK,
    .owner = THIS_MODULE,
    .release = netlink_release,
    .bind = netlink_bind,
    .connect = netlink_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = netlink_getname,
    .poll = netlink_poll,
    .ioctl = sock_no_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = netlink_setsockopt,
    .getsockopt = netlink_getsockopt,
    .sendmsg = netlink_sendmsg,
    .recvmsg = netlink_recvmsg,
    .mmap = netlink_mmap,
    .sendpage = sock_no_sendpage,
};

struct net_proto_family netlink_family_ops = {
    .family = PF_NETLINK,
    .create = netlink_create,
    .owner = THIS_MODULE,
};

struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
                                     struct netlink_kernel_cfg *cfg)
{
    if (unit < 0 || unit >= MAX_LINKS)
        return nullptr;
    struct socket *sock;
    if (sock_create_lite(PF_NETLINK, SOCK_DGRAM, unit, &sock))
        return nullptr;
    // The namespace's own exit tears the socket down: hold no reference.
    if (__netlink_create(net, sock, cfg ? cfg->cb_mutex : nullptr, unit) < 0) {
        sock_release(sock);
        return nullptr;
    }
    struct sock *sk = sock->sk;
    put_net(net);
    // Counted like any other: the release counts every socket out.
    sock_prot_inuse_add(net, &netlink_proto, 1);

    unsigned int groups = cfg && cfg->groups >= 32 ? cfg->groups : 32;
    struct listeners *listeners =
        (struct listeners *)kzalloc(sizeof(*listeners) + NLGRPSZ(groups), GFP_KERNEL);
    if (!listeners)
        goto out_release;

    sk->sk_data_ready = netlink_data_ready;
    if (cfg && cfg->input)
        nlk_sk(sk)->netlink_rcv = cfg->input;
    if (netlink_insert(sk, net, 0))
        goto out_free;
    nlk_sk(sk)->flags |= NETLINK_F_KERNEL_SOCKET;

    {
        table_grab_guard g;
        struct netlink_table *tbl = &nl_table[unit];
        if (!tbl->registered) {
            tbl->groups = groups;
            rcu_assign_pointer(tbl->listeners, listeners);
            tbl->cb_mutex = cfg ? cfg->cb_mutex : nullptr;
            tbl->module = module;
            if (cfg) {
                tbl->bind = cfg->bind;
                tbl->flags = cfg->flags;
                if (cfg->compare)
                    tbl->compare = cfg->compare;
            }
            tbl->registered = 1;
        } else {
            kfree(listeners);
            tbl->registered++;
        }
    }
    return sk;

out_free:
    kfree(listeners);
out_release:
    // The socket still counts the namespace it was created in.
    get_net(net);
    sock_release(sock);
    return nullptr;
}
EXPORT_SYMBOL(__netlink_kernel_create);

void netlink_kernel_release(struct sock *sk)
{
    sk_release_kernel(sk);
}
EXPORT_SYMBOL(netlink_kernel_release);

int __netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
    struct netlink_table *tbl = &nl_table[sk->sk_protocol];
    if (NLGRPSZ(tbl->groups) < NLGRPSZ(groups)) {
        struct listeners *n =
            (struct listeners *)kzalloc(sizeof(*n) + NLGRPSZ(groups), GFP_ATOMIC);
        if (!n)
            return -ENOMEM;
        struct listeners *old = rcu_dereference_protected(tbl->listeners, 1);
        memcpy(n->masks, old->masks, NLGRPSZ(tbl->groups));
        rcu_assign_pointer(tbl->listeners, n);
        kfree_rcu(old, rcu);
    }
    // A reader that sees the larger count sees the record that covers it.
    smp_wmb();
    WRITE_ONCE(tbl->groups, groups < 32 ? 32 : groups);
    return 0;
}

int netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
    table_grab_guard g;
    return __netlink_change_ngroups(sk, groups);
}

void __netlink_clear_multicast_users(struct sock *ksk, unsigned int group)
{
    struct netlink_table *tbl = &nl_table[ksk->sk_protocol];
    struct sock *sk;
    struct hlist_node *tmp;
    hlist_for_each_entry_safe(sk, tmp, &tbl->mc_list, sk_bind_node) {
        struct netlink_sock *nlk = nlk_sk(sk);
        if (group - 1 < nlk->ngroups)
            netlink_update_socket_mc(nlk, group, false);
    }
}

int netlink_has_listeners(struct sock *sk, unsigned int group)
{
    int res = 0;
    rcu_read_lock();
    // The count first: a record read after it is at least that long (a
    // growth publishes the longer record before the larger count).
    unsigned int groups = READ_ONCE(nl_table[sk->sk_protocol].groups);
    smp_rmb();
    struct listeners *listeners = rcu_dereference(nl_table[sk->sk_protocol].listeners);
    if (listeners && group - 1 < groups)
        res = test_bit(group - 1, listeners->masks);
    rcu_read_unlock();
    return res;
}
EXPORT_SYMBOL_GPL(netlink_has_listeners);

int netlink_register_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&netlink_chain, nb);
}
EXPORT_SYMBOL(netlink_register_notifier);

int netlink_unregister_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&netlink_chain, nb);
}
EXPORT_SYMBOL(netlink_unregister_notifier);

} // extern "C"


// ---- /proc/net/netlink ----
extern "C" {

struct nl_seq_iter {
    struct seq_net_private p;
    int link;
    unsigned int hash_idx;
};

static struct sock *netlink_seq_socket_idx(struct seq_file *seq, loff_t pos)
{
    struct nl_seq_iter *iter = (struct nl_seq_iter *)seq->private_;
    loff_t off = 0;
    for (int i = 0; i < MAX_LINKS; i++) {
        struct nl_portid_hash *hash = &nl_table[i].hash;
        for (unsigned int j = 0; j <= hash->mask; j++) {
            struct sock *s;
            sk_for_each(s, &hash->table[j]) {
                if (sock_net(s) != seq_file_net(seq))
                    continue;
                if (off == pos) {
                    iter->link = i;
                    iter->hash_idx = j;
                    return s;
                }
                ++off;
            }
        }
    }
    return nullptr;
}

static void *netlink_seq_start(struct seq_file *seq, loff_t *pos)
{
    read_lock(&nl_table_lock);
    return *pos ? netlink_seq_socket_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

static void *netlink_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return netlink_seq_socket_idx(seq, 0);
    struct net *net = seq_file_net(seq);
    struct nl_seq_iter *iter = (struct nl_seq_iter *)seq->private_;
    struct sock *s = (struct sock *)v;
    do {
        s = sk_next(s);
    } while (s && sock_net(s) != net);
    if (s)
        return s;
    int i = iter->link;
    unsigned int j = iter->hash_idx + 1;
    do {
        struct nl_portid_hash *hash = &nl_table[i].hash;
        for (; j <= hash->mask; j++) {
            s = sk_head(&hash->table[j]);
            while (s && sock_net(s) != net)
                s = sk_next(s);
            if (s) {
                iter->link = i;
                iter->hash_idx = j;
                return s;
            }
        }
        j = 0;
    } while (++i < MAX_LINKS);
    return nullptr;
}

static void netlink_seq_stop(struct seq_file *seq, void *v)
{
    read_unlock(&nl_table_lock);
}

static int netlink_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "sk       Eth Pid    Groups   "
                      "Rmem     Wmem     Dump     Locks     Drops     Inode\n");
        return 0;
    }
    struct sock *s = (struct sock *)v;
    struct netlink_sock *nlk = nlk_sk(s);
    seq_printf(seq, "%pK %-3d %-6u %08x %-8d %-8d %d %-8d %-8d %-8lu\n", s, s->sk_protocol,
               nlk->portid, nlk->groups ? (u32)nlk->groups[0] : 0,
               sk_rmem_alloc_get(s), sk_wmem_alloc_get(s), nlk->cb_running,
               atomic_read(&s->sk_refcnt), atomic_read(&s->sk_drops), sock_i_ino(s));
    return 0;
}

static const struct seq_operations netlink_seq_ops = {
    .start = netlink_seq_start,
    .stop = netlink_seq_stop,
    .next = netlink_seq_next,
    .show = netlink_seq_show,
};

static int netlink_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &netlink_seq_ops, sizeof(struct nl_seq_iter));
}

static const struct file_operations netlink_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = netlink_seq_open,
    .release = seq_release_net,
};

static int netlink_net_init(struct net *net)
{
    if (!proc_create("netlink", 0, net->proc_net, &netlink_seq_fops))
        return -ENOMEM;
    return 0;
}

static void netlink_net_exit(struct net *net)
{
    remove_proc_entry("netlink", net->proc_net);
}

static struct pernet_operations netlink_net_ops = {
    .init = netlink_net_init,
    .exit = netlink_net_exit,
};

// The largest port-id hash: derived from the memory size.
static unsigned int portid_hash_max_shift()
{
    unsigned long limit = totalram_pages >= 131072 ? totalram_pages >> 9 : totalram_pages >> 11;
    if (!limit)
        limit = 1;
    unsigned long bytes = 1UL << (fls(limit) - 1 + 12);
    return (unsigned int)fls(bytes / sizeof(struct hlist_head)) - 1;
}

static void netlink_add_usersock_entry()
{
    struct listeners *listeners =
        (struct listeners *)kzalloc(sizeof(*listeners) + NLGRPSZ(32), GFP_KERNEL);
    if (!listeners)
        panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
    table_grab_guard g;
    nl_table[NETLINK_USERSOCK].groups = 32;
    rcu_assign_pointer(nl_table[NETLINK_USERSOCK].listeners, listeners);
    nl_table[NETLINK_USERSOCK].module = THIS_MODULE;
    nl_table[NETLINK_USERSOCK].registered = 1;
    nl_table[NETLINK_USERSOCK].flags = NL_CFG_F_NONROOT_SEND;
}

static int __init netlink_proto_init()
{
    int err = proto_register(&netlink_proto, 0);
    if (err != 0)
        return err;
    nl_table = (struct netlink_table *)kcalloc(MAX_LINKS, sizeof(*nl_table), GFP_KERNEL);
    if (!nl_table)
        panic("netlink_init: Cannot allocate nl_table\n");
    unsigned int max_shift = portid_hash_max_shift();
    for (int i = 0; i < MAX_LINKS; i++) {
        struct nl_portid_hash *hash = &nl_table[i].hash;
        hash->table = portid_hash_zalloc(sizeof(struct hlist_head));
        if (!hash->table)
            panic("netlink_init: Cannot allocate nl_table\n");
        hash->max_shift = max_shift;
        hash->shift = 0;
        hash->mask = 0;
        hash->rehash_time = jiffies;
        nl_table[i].compare = netlink_compare;
    }
    netlink_add_usersock_entry();
    sock_register(&netlink_family_ops);
    register_pernet_subsys(&netlink_net_ops);
    return 0;
}
core_initcall(netlink_proto_init);

} // extern "C"

extern "C" {

LIST_HEAD(netlink_tap_all);
DEFINE_SPINLOCK(netlink_tap_lock);

int netlink_add_tap(struct netlink_tap *nt)
{
    if (unlikely(nt->dev->type != ARPHRD_NETLINK))
        return -EINVAL;
    spin_lock(&netlink_tap_lock);
    list_add_rcu(&nt->list, &netlink_tap_all);
    spin_unlock(&netlink_tap_lock);
    if (nt->module)
        __module_get(nt->module);
    return 0;
}
EXPORT_SYMBOL_GPL(netlink_add_tap);

int netlink_remove_tap(struct netlink_tap *nt)
{
    bool found = false;
    spin_lock(&netlink_tap_lock);
    struct netlink_tap *tmp;
    list_for_each_entry(tmp, &netlink_tap_all, list) {
        if (tmp == nt) {
            list_del_rcu(&nt->list);
            found = true;
            break;
        }
    }
    spin_unlock(&netlink_tap_lock);
    if (!found) {
        pr_warn("__netlink_remove_tap: %p not found\n", nt);
        return -ENODEV;
    }
    if (nt->module)
        module_put(nt->module);
    synchronize_net();
    return 0;
}
EXPORT_SYMBOL_GPL(netlink_remove_tap);

} // extern "C"
