// Local-family sockets: creation, names (paths, abstract names, automatic
// names), connections, socket pairs, poll, shutdown, release, ioctl, the
// family's registration, its /proc/net/unix file and its sysctl. The data
// paths are in af_unix_msg.cpp, the collector of in-flight sockets in
// garbage.cpp.
#include "af_unix_internal.h"
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/mount.h>
#include <tovra/dcache.h>
#include <tovra/security.h>
#include <tovra/poll.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/cred.h>
#include <tovra/pid.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/uaccess.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/module.h>
#include <tovra/proc_fs.h>
#include <tovra/sysctl.h>
#include <tovra/user_namespace.h>
#include <tovra/net_namespace.h>
#include <tovra/fs_struct.h>
#include <tovra/checksum.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/ioctls.h>
#include <uapi/tovra/stat.h>

extern "C" {
// Keeps local sockets in one shared hash table: a new socket enters a bucket chosen by its own
// address, and a bind moves it to one chosen by its name or inode. A connect looks the target up
// there, takes a reference and links the two ends through unix_peer under their state locks; the
// link owns that reference. A stream connect also builds the server-side socket and queues it on
// the listener, where accept collects it. Release unhashes the socket, cuts the link and drains
// the queue, and the destructor settles the counts. Start-up code registers the protocol, the
// family and the per-namespace entries.
struct hlist_head unix_socket_table[2 * UNIX_HASH_SIZE];
// Guards the chains of unix_socket_table and the choice of a name in bind and autobind. A lookup
// whose result is used after the unlock must take its reference while still holding the lock, or a
// release could free the socket in between.
DEFINE_SPINLOCK(unix_table_lock);
// Counts sockets of all namespaces together, from the start of unix_create1 to the end of the
// destructor, so a released socket that someone still references keeps counting.
atomic_long_t unix_nr_socks;
}

// The flags column of /proc/net/unix for a listener.
#define __SO_ACCEPTCON (1 << 16)

namespace {

// The next automatic name; under unix_table_lock.
u32 unix_autobind_ordernum = 1;

} // namespace

extern "C" {

// The name hash: the complemented 16-bit folded Internet checksum of the
// whole address, its two bytes XOR-ed, 8 bits.
static unsigned int unix_hash_fold(__wsum n)
{
    unsigned int hash = (unsigned int)(u16)csum_fold(n);
    // For a folded sum of 0x1234 this gives 0x1234 ^ 0x12 = 0x1226, and the mask leaves bucket
    // 0x26.
    hash ^= hash >> 8;
    return hash & (UNIX_HASH_SIZE - 1);
}

// Unbound sockets hash by their own address, all four bytes folded.
static struct hlist_head *unix_sockets_unbound(void *addr)
{
    unsigned long hash = (unsigned long)addr;
    hash ^= hash >> 16;
    hash ^= hash >> 8;
    hash %= UNIX_HASH_SIZE;
    // The upper half of the table belongs to sockets without a bound name of their own. Name and
    // inode lookups search the lower half, so they never meet these entries.
    return &unix_socket_table[UNIX_HASH_SIZE + hash];
}

// An address can have several owners: unix_stream_connect lets the server-side socket share the
// listener's address by raising refcnt. The memory goes with the last owner.
static void unix_release_addr(struct unix_address *addr)
{
    if (atomic_dec_and_test(&addr->refcnt))
        kfree(addr);
}

// Checks an address of len bytes and returns the length that counts: a path
// name is cut at its first zero byte (the terminator is written at byte len,
// so the buffer must hold len + 1 bytes: every caller passes a socket
// address storage); an abstract name keeps its length and gets its hash.
int unix_mkname(struct sockaddr_un *sunaddr, int len, unsigned int *hashp)
{
    // A length that covers just the family field is refused here. unix_bind catches that case
    // before the call, because there it asks for an automatic name.
    if (len <= (int)sizeof(short) || len > (int)sizeof(*sunaddr))
        return -EINVAL;
    if (!sunaddr || sunaddr->sun_family != AF_UNIX)
        return -EINVAL;
    if (sunaddr->sun_path[0]) {
        ((char *)sunaddr)[len] = 0;
        // For "/a" this returns 2 + 1 + 2 = 5, however long the caller's buffer was. hashp is not
        // written on this branch, so callers start their hash at 0.
        return (int)strlen(sunaddr->sun_path) + 1 + (int)sizeof(short);
    }
    *hashp = unix_hash_fold(csum_partial(sunaddr, len, 0));
    // Zero bytes are part of an abstract name, so two names that differ only in trailing zeros are
    // different names.
    return len;
}

// Under unix_table_lock.
static void __unix_remove_socket(struct sock *sk)
{
    // The node is left in the unhashed state, which the WARN_ON checks in __unix_insert_socket and
    // in the destructor rely on.
    sk_del_node_init(sk);
}

static void __unix_insert_socket(struct hlist_head *list, struct sock *sk)
{
    // Adding a node that is still on a chain would corrupt both chains, so a move between buckets
    // is a removal followed by an insertion under one hold of the lock.
    WARN_ON(!sk_unhashed(sk));
    sk_add_node(sk, list);
}

// The locking form, for release. Bind and autobind already hold unix_table_lock and must use the
// underscored form, since a spinlock cannot be taken twice.
static void unix_remove_socket(struct sock *sk)
{
    spin_guard g(&unix_table_lock);
    __unix_remove_socket(sk);
}

static void unix_insert_socket(struct hlist_head *list, struct sock *sk)
{
    spin_guard g(&unix_table_lock);
    __unix_insert_socket(list, sk);
}

// Under unix_table_lock; no reference taken.
static struct sock *__unix_find_socket_byname(struct net *net, struct sockaddr_un *sunname,
                                              int len, int type, unsigned int hash)
{
    struct sock *s;
    // The type is mixed into the bucket number: hash 0x26 with type 1 gives bucket 0x27. Equal
    // names have equal hashes, so the same name under another type sits in another bucket, and the
    // loop needs no type test.
    sk_for_each(s, &unix_socket_table[hash ^ type]) {
        struct unix_sock *u = unix_sk(s);
        if (!net_eq(sock_net(s), net))
            continue;
        // addr cannot be null here, because bind and autobind set it before they insert into this
        // half. Path sockets share these buckets, but their first name byte is nonzero, so they
        // never equal an abstract name.
        if (u->addr->len == len && !memcmp(&u->addr->name, sunname, len))
            return s;
    }
    return nullptr;
}

static struct sock *unix_find_socket_byname(struct net *net, struct sockaddr_un *sunname,
                                            int len, int type, unsigned int hash)
{
    spin_guard g(&unix_table_lock);
    struct sock *s = __unix_find_socket_byname(net, sunname, len, type, hash);
    // The reference is taken before the guard drops the lock; the caller owns it and must give it
    // back with sock_put.
    if (s)
        sock_hold(s);
    return s;
}

static struct sock *unix_find_socket_byinode(struct inode *i)
{
    spin_guard g(&unix_table_lock);
    struct sock *s;
    // unix_bind files a path socket under its inode number with the same mask, so inode 0x1234 is
    // looked for in bucket 0x34.
    sk_for_each(s, &unix_socket_table[i->i_ino & (UNIX_HASH_SIZE - 1)]) {
        struct dentry *dentry = unix_sk(s)->path.dentry;
        // Abstract sockets in the same bucket have a null dentry and are passed over. Accepted
        // sockets copy the listener's path but stay in the upper half, so a lookup by inode finds
        // the listener and not one of its connections.
        if (dentry && dentry->d_inode == i) {
            sock_hold(s);
            return s;
        }
    }
    return nullptr;
}

static bool unix_writable(const struct sock *sk)
{
    // Writable means that at most a quarter of the send buffer is in use: with sk_sndbuf at
    // 200000, up to 50000 charged bytes. Waiting for that much room avoids a wakeup for each small
    // buffer freed.
    return (atomic_read(&sk->sk_wmem_alloc) << 2) <= sk->sk_sndbuf;
}

// Installed as sk_write_space by unix_create1. The RCU read section covers the use of sk_wq, which
// can change while the socket is attached to or detached from its file side.
static void unix_write_space(struct sock *sk)
{
    rcu_read_lock();
    if (unix_writable(sk)) {
        struct socket_wq *wq = rcu_dereference(sk->sk_wq);
        if (wq_has_sleeper(wq))
            wake_up_interruptible_sync_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
        sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
    }
    rcu_read_unlock();
}

// The relay that lets a datagram socket polling for room in its peer's
// queue wait on its own wait queue: an entry on the peer's peer_wq that is
// removed when the peer wakes it or the association ends, so no entry of a
// poll table ever stays on a peer that may be freed first.
static int unix_dgram_peer_wake_relay(wait_queue_t *q, unsigned mode, int flags, void *key)
{
    // The entry is embedded in the waiting socket, so container_of leads back to it, while
    // private_ names the peer whose queue the entry is on.
    struct unix_sock *u = container_of(q, struct unix_sock, peer_wake);
    struct sock *u_other = (struct sock *)q->private_;
    (void)mode;
    (void)flags;
    // Called with u_other's peer_wq lock held.
    q->private_ = nullptr;
    // The unlocked removal is needed because the waker already holds this queue's lock. Taking the
    // entry off makes the relay fire once; the next poll puts it back if the queue is full again.
    __remove_wait_queue(&unix_sk(u_other)->peer_wq.wait, q);
    wait_queue_head_t *u_sleep = sk_sleep(&u->sk);
    if (u_sleep)
        __wake_up(u_sleep, TASK_INTERRUPTIBLE, 1, key);
    // Zero does not count as an exclusive waiter woken, so a sender asleep in unix_wait_for_peer
    // still gets its own wakeup.
    return 0;
}

// Returns true if this call queued the relay, and false if it was already queued, perhaps by
// another thread polling the same socket. private_ being non-null is the mark of a queued entry.
static bool unix_dgram_peer_wake_connect(struct sock *sk, struct sock *other)
{
    struct unix_sock *u = unix_sk(sk), *u_other = unix_sk(other);
    spin_guard g(&u_other->peer_wq.wait.lock);
    if (u->peer_wake.private_)
        return false;
    u->peer_wake.private_ = other;
    __add_wait_queue(&u_other->peer_wq.wait, &u->peer_wake);
    return true;
}

static void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other)
{
    struct unix_sock *u = unix_sk(sk), *u_other = unix_sk(other);
    spin_guard g(&u_other->peer_wq.wait.lock);
    // The relay may have fired already, which leaves private_ null, or it may sit on another
    // peer's queue, which this lock does not cover. Either way the entry must be left alone.
    if (u->peer_wake.private_ == other) {
        __remove_wait_queue(&u_other->peer_wq.wait, &u->peer_wake);
        u->peer_wake.private_ = nullptr;
    }
}

// Used when the peer goes away or is replaced. Pollers of sk may have been told to wait for room
// in the old peer's queue, and nothing there would wake them any more, so they are woken to look
// again.
void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other)
{
    unix_dgram_peer_wake_disconnect(sk, other);
    wait_queue_head_t *w = sk_sleep(sk);
    if (w)
        wake_up_interruptible_poll(w, POLLOUT | POLLWRNORM | POLLWRBAND);
}

// Whether sk must wait for room in other's queue; if so the relay stays.
static bool unix_dgram_peer_wake_me(struct sock *sk, struct sock *other)
{
    // The relay is queued before the queue length is tested. In the other order the peer could
    // drain its queue between the test and the registration, and the poller would sleep through
    // the wakeup.
    bool connected = unix_dgram_peer_wake_connect(sk, other);
    if (unix_recvq_full(other))
        return true;
    // Removes the relay only if this call added it; an entry that was there before belongs to
    // another poller of sk.
    if (connected)
        unix_dgram_peer_wake_disconnect(sk, other);
    return false;
}

// The association of sk with other ended: what sk had queued from anyone is
// dropped, and other learns that messages were lost if it was associated
// back. Called without locks.
void unix_dgram_disconnected(struct sock *sk, struct sock *other)
{
    skb_queue_purge(&sk->sk_receive_queue);
    // The purge made room, so senders sleeping in unix_wait_for_peer on sk's queue can go on.
    wake_up_interruptible_all(&unix_sk(sk)->peer_wq.wait);
    if (!sock_flag(other, SOCK_DEAD) && unix_peer(other) == sk) {
        other->sk_err = ECONNRESET;
        other->sk_error_report(other);
    }
}

// Runs when the last reference is dropped, which can be long after unix_release_sock. The checks
// state what must hold by then: no send memory charged, not in the table, no struct socket
// attached.
static void unix_sock_destructor(struct sock *sk)
{
    struct unix_sock *u = unix_sk(sk);

    skb_queue_purge(&sk->sk_receive_queue);
    WARN_ON(atomic_read(&sk->sk_wmem_alloc));
    WARN_ON(!sk_unhashed(sk));
    WARN_ON(sk->sk_socket);
    // A socket that did not pass through sock_orphan is reported, and its address and the counters
    // are left as they are.
    if (!sock_flag(sk, SOCK_DEAD)) {
        printk(KERN_INFO "unix: Attempt to release alive unix socket: %p\n", sk);
        return;
    }
    if (u->addr)
        unix_release_addr(u->addr);
    atomic_long_dec(&unix_nr_socks);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

// A nonzero embrion marks a server-side socket that nobody accepted. Its client then gets
// ECONNRESET even if no data was left unread. The function consumes the reference that dates from
// creation.
static void unix_release_sock(struct sock *sk, int embrion)
{
    struct unix_sock *u = unix_sk(sk);

    // Unhashing comes first, so no new lookup finds the socket. A thread that found it earlier
    // sees SOCK_DEAD once it has the state lock, and looks again.
    unix_remove_socket(sk);

    unix_state_lock(sk);
    sock_orphan(sk);
    sk->sk_shutdown = SHUTDOWN_MASK;
    // The path is moved out under the lock and released near the end, because path_put may sleep
    // and a spinlock holder must not.
    struct path path = u->path;
    u->path.dentry = nullptr;
    u->path.mnt = nullptr;
    // The old state is kept because the drain below must know whether the socket was a listener,
    // and sk_state is overwritten next.
    int state = sk->sk_state;
    sk->sk_state = TCP_CLOSE;
    struct sock *skpair = unix_peer(sk);
    unix_peer(sk) = nullptr;
    unix_state_unlock(sk);

    // Connects and senders waiting for room in this queue wake up, retry, and find the socket
    // dead.
    wake_up_interruptible_all(&u->peer_wq.wait);

    if (skpair) {
        if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
            unix_state_lock(skpair);
            skpair->sk_shutdown = SHUTDOWN_MASK;
            // Bytes the peer sent that were never read are lost, so the peer sees a reset and not
            // a plain end of file.
            if (!skb_queue_empty(&sk->sk_receive_queue) || embrion)
                skpair->sk_err = ECONNRESET;
            unix_state_unlock(skpair);
            skpair->sk_state_change(skpair);
            sk_wake_async(skpair, SOCK_WAKE_WAITD, POLL_HUP);
        }
        unix_dgram_peer_wake_disconnect(sk, skpair);
        // Gives back the reference that the unix_peer link owned; the local pointer kept it alive
        // up to here.
        sock_put(skpair);
    }

    // A listener's queue holds the server-side sockets of connections
    // nobody accepted: they go too.
    struct sk_buff *skb;
    while ((skb = skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
        // Recursion goes one level deep: a queued server-side socket is in state TCP_ESTABLISHED,
        // so its own queue is drained without another call.
        if (state == TCP_LISTEN)
            unix_release_sock(skb->sk, 1);
        kfree_skb(skb);
    }

    if (path.dentry)
        path_put(&path);

    // Drops the creation reference. If someone else still holds one, the destructor runs when that
    // is returned.
    sock_put(sk);

    // Releasing a socket may have broken a cycle's last outside reference.
    if (READ_ONCE(unix_tot_inflight))
        unix_gc();
}

// Takes over the references pid and cred; the old ones are dropped after the
// lock, which a reader of the peer's credentials takes for its own references.
static void set_peercred(struct sock *sk, struct pid *pid, const struct cred *cred)
{
    spin_lock(&sk->sk_peer_lock);
    struct pid *old_pid = sk->sk_peer_pid;
    const struct cred *old_cred = sk->sk_peer_cred;
    sk->sk_peer_pid = pid;
    sk->sk_peer_cred = cred;
    spin_unlock(&sk->sk_peer_lock);
    put_pid(old_pid);
    if (old_cred)
        put_cred(old_cred);
}

// Records the calling process as sk's peer credentials, as they are at the time of the call: at
// listen for the listener, at connect for the server-side socket, at socketpair for both ends.
static void init_peercred(struct sock *sk)
{
    set_peercred(sk, get_pid(task_tgid(current)), get_cred(current_cred()));
}

static void copy_peercred(struct sock *sk, struct sock *peersk)
{
    // The references are taken under peersk's lock, since set_peercred could otherwise replace and
    // drop the old values between the read and the get. The lock is released before sk's is taken,
    // so two of these locks are never held together.
    spin_lock(&peersk->sk_peer_lock);
    struct pid *pid = get_pid(peersk->sk_peer_pid);
    const struct cred *cred = peersk->sk_peer_cred ? get_cred(peersk->sk_peer_cred) : nullptr;
    spin_unlock(&peersk->sk_peer_lock);
    set_peercred(sk, pid, cred);
}

static int unix_listen(struct socket *sock, int backlog)
{
    struct sock *sk = sock->sk;
    struct unix_sock *u = unix_sk(sk);

    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
        return -EOPNOTSUPP;
    // Without a name nobody could find the listener, so listen never binds automatically.
    if (!u->addr)
        return -EINVAL;
    spin_guard g(&u->lock);
    // A second listen on a listener is allowed and just changes the backlog.
    if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
        return -EINVAL;
    // A larger backlog may make room at once, so connects waiting on a full queue are woken. They
    // need u->lock to look at the queue, so they read the new limit.
    if (backlog > sk->sk_max_ack_backlog)
        wake_up_interruptible_all(&u->peer_wq.wait);
    sk->sk_max_ack_backlog = (u16)backlog;
    sk->sk_state = TCP_LISTEN;
    // Connecting sockets copy these through copy_peercred, so a client sees the credentials of the
    // process that called listen.
    init_peercred(sk);
    return 0;
}

extern struct proto unix_proto;

// sock is null when unix_stream_connect makes a server-side socket that has no file yet. Returns
// null both when memory runs out and when the socket limit is reached.
static struct sock *unix_create1(struct net *net, struct socket *sock)
{
    struct sock *sk = nullptr;

    // Counting before comparing means that of several concurrent creators each sees its own
    // increment, so they cannot slip past the limit together. With get_max_files() at 1000, the
    // 2001st socket is refused. The exit path takes the count back on failure.
    atomic_long_inc(&unix_nr_socks);
    if ((unsigned long)atomic_long_read(&unix_nr_socks) > 2 * get_max_files())
        goto out;
    sk = sk_alloc(net, PF_UNIX, GFP_KERNEL, &unix_proto);
    if (!sk)
        goto out;

    sock_init_data(sock, sk);
    sk->sk_write_space = unix_write_space;
    // The sysctl takes any int; the limit has 16 bits, and a value past
    // them must not wrap to a small one.
    sk->sk_max_ack_backlog =
        (u16)clamp_t(int, READ_ONCE(net->unx.sysctl_max_dgram_qlen), 0, USHRT_MAX);
    sk->sk_destruct = unix_sock_destructor;
    {
        struct unix_sock *u = unix_sk(sk);
        u->path.dentry = nullptr;
        u->path.mnt = nullptr;
        spin_lock_init(&u->lock);
        atomic_long_set(&u->inflight, 0);
        INIT_LIST_HEAD(&u->link);
        mutex_init(&u->readlock);
        init_waitqueue_head(&u->peer_wq.wait);
        init_waitqueue_func_entry(&u->peer_wake, unix_dgram_peer_wake_relay);
    }
    // A socket is in the table from the start, which lets /proc/net/unix list unbound ones and
    // lets bind treat naming as a move.
    unix_insert_socket(unix_sockets_unbound(sk), sk);
out:
    if (!sk)
        atomic_long_dec(&unix_nr_socks);
    else
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    return sk;
}

static int unix_create(struct net *net, struct socket *sock, int protocol, int kern)
{
    (void)kern;
    // Accepts 0 or the family's own number as the protocol, as there is just one.
    if (protocol && protocol != PF_UNIX)
        return -EPROTONOSUPPORT;

    sock->state = SS_UNCONNECTED;
    switch (sock->type) {
    case SOCK_STREAM:
        sock->ops = &unix_stream_ops;
        break;
    case SOCK_RAW:
        // A synonym of datagrams.
        sock->type = SOCK_DGRAM;
        // The type was rewritten before unix_create1 runs, so the sock also records SOCK_DGRAM and
        // later type comparisons match ordinary datagram sockets.
        [[fallthrough]];
    case SOCK_DGRAM:
        sock->ops = &unix_dgram_ops;
        break;
    case SOCK_SEQPACKET:
        sock->ops = &unix_seqpacket_ops;
        break;
    default:
        return -ESOCKTNOSUPPORT;
    }
    // Reaching the limit on sockets is reported as -ENOMEM too, because unix_create1 returns null
    // for both causes.
    return unix_create1(net, sock) ? 0 : -ENOMEM;
}

// Clearing sock->sk makes a repeated release return 0 without touching the sock, which may already
// be freed.
static int unix_release(struct socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    unix_release_sock(sk, 0);
    sock->sk = nullptr;
    return 0;
}

// Gives the socket a free abstract name of five hex digits. Called for a bind with an empty
// address and, when SOCK_PASSCRED is set, by connects from an unnamed socket. A socket that
// already has a name keeps it and the call succeeds.
int unix_autobind(struct socket *sock)
{
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    struct unix_sock *u = unix_sk(sk);

    if (mutex_lock_interruptible(&u->readlock))
        return -ERESTARTSYS;
    int err = 0;
    // Tested under readlock, which bind takes as well, so two threads cannot both name the socket.
    if (u->addr)
        goto out;

    {
        err = -ENOMEM;
        // Room for the zero byte, five hex digits and the terminator the
        // lookups never read.
        auto *addr = (struct unix_address *)kzalloc(sizeof(struct unix_address), GFP_KERNEL);
        if (!addr)
            goto out;
        addr->name.sun_family = AF_UNIX;
        atomic_set(&addr->refcnt, 1);

        for (unsigned int tries = 0;; tries++) {
            // The lock is taken anew for each try. On a free name the loop leaves with it still
            // held, so nobody can claim the name between the search and the insertion.
            spin_lock(&unix_table_lock);
            u32 n = unix_autobind_ordernum;
            // The counter has 20 bits and wraps from 0xFFFFF to 0. It moves on with each try,
            // whether or not the name was free.
            unix_autobind_ordernum = (n + 1) & 0xFFFFF;
            // For n = 0x2a the name is a zero byte followed by "0002a", and the length is 5 + 1 +
            // 2 = 8. The terminator snprintf writes is not counted.
            addr->len = snprintf(addr->name.sun_path + 1, 6, "%05x", n) + 1 + (int)sizeof(short);
            addr->hash = unix_hash_fold(csum_partial(&addr->name, addr->len, 0));
            if (!__unix_find_socket_byname(net, &addr->name, addr->len, sock->type, addr->hash))
                break;
            spin_unlock(&unix_table_lock);
            // Every name of the 2^20 is taken.
            if (tries == 0xFFFFF) {
                // The address was never published, so it can be freed directly, without going
                // through its count.
                kfree(addr);
                err = -ENOSPC;
                goto out;
            }
            // A long search yields the CPU between tries; this must stay outside the spinlock.
            cond_resched();
        }
        // The type is added only now, because the search above wants the plain hash and mixes the
        // type in itself.
        addr->hash ^= sk->sk_type;
        __unix_remove_socket(sk);
        // The release store makes the finished name and length visible before the pointer, so a
        // reader that pairs with it sees either null or a complete address.
        smp_store_release(&u->addr, addr);
        __unix_insert_socket(&unix_socket_table[addr->hash], sk);
        spin_unlock(&unix_table_lock);
        err = 0;
    }
out:
    mutex_unlock(&u->readlock);
    return err;
}

// Returns the target with a reference the caller must drop, or null with the reason in error. On
// success error is not written.
struct sock *unix_find_other(struct net *net, struct sockaddr_un *sunname, int len, int type,
                             unsigned int hash, int *error)
{
    struct sock *u;
    int err;

    if (sunname->sun_path[0]) {
        // Path names ignore the namespace: the file is the meeting point.
        struct path path;
        err = kern_path(sunname->sun_path, LOOKUP_FOLLOW, &path);
        if (err)
            goto fail;
        struct inode *inode = path.dentry->d_inode;
        // Write permission on the socket file decides who may connect or send to a path name.
        err = inode_permission(inode, MAY_WRITE);
        if (err) {
            path_put(&path);
            goto fail;
        }
        // Covers two cases: the file is not a socket, or it is a socket file to which no living
        // socket is bound, as after its owner closed without removing it.
        err = -ECONNREFUSED;
        if (!S_ISSOCK(inode->i_mode)) {
            path_put(&path);
            goto fail;
        }
        u = unix_find_socket_byinode(inode);
        if (!u) {
            path_put(&path);
            goto fail;
        }
        if (u->sk_type == type)
            touch_atime(&path);
        path_put(&path);
        err = -EPROTOTYPE;
        // A path lookup goes by inode and can find a socket of the wrong type, hence -EPROTOTYPE.
        // For abstract names the type is part of the bucket, so the same mistake ends as
        // -ECONNREFUSED.
        if (u->sk_type != type) {
            sock_put(u);
            goto fail;
        }
    } else {
        err = -ECONNREFUSED;
        u = unix_find_socket_byname(net, sunname, len, type, hash);
        if (!u)
            goto fail;
        if (unix_sk(u)->path.dentry)
            touch_atime(&unix_sk(u)->path);
    }
    return u;

fail:
    *error = err;
    return nullptr;
}

// Creates the socket file of a path name; on success res holds its mount
// and dentry.
static int unix_mknod(const char *sun_path, umode_t mode, struct path *res)
{
    struct path path;
    struct dentry *dentry = kern_path_create(AT_FDCWD, sun_path, &path, 0);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);
    int err = security_path_mknod(&path, dentry, mode, 0);
    if (!err) {
        err = vfs_mknod(path.dentry->d_inode, dentry, mode, 0);
        if (!err) {
            // Takes references of its own, because done_path_create releases the ones that
            // kern_path_create gave.
            res->mnt = mntget(path.mnt);
            res->dentry = dget(dentry);
        }
    }
    // Must follow each successful kern_path_create, whether or not the node was made.
    done_path_create(&path, dentry);
    return err;
}

static int unix_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    struct unix_sock *u = unix_sk(sk);
    auto *sunaddr = (struct sockaddr_un *)uaddr;
    unsigned int hash = 0;
    struct unix_address *addr;
    struct hlist_head *list;
    int err;

    if (addr_len < (int)sizeof(short) || sunaddr->sun_family != AF_UNIX)
        return -EINVAL;
    if (addr_len == (int)sizeof(short))
        return unix_autobind(sock);

    err = unix_mkname(sunaddr, addr_len, &hash);
    if (err < 0)
        return err;
    // From here on the length is the effective one: for a path, bytes after the first terminator
    // no longer count.
    addr_len = err;

    // Nothing is done yet: a bind interrupted here is restarted, as the
    // family's other waits for readlock are.
    if (mutex_lock_interruptible(&u->readlock))
        return -ERESTARTSYS;

    err = -EINVAL;
    // A name is set once and stays until the socket is destroyed; a second bind gets -EINVAL.
    if (u->addr)
        goto out_up;

    err = -ENOMEM;
    addr = (struct unix_address *)kmalloc(sizeof(*addr), GFP_KERNEL);
    if (!addr)
        goto out_up;
    memcpy(&addr->name, sunaddr, addr_len);
    addr->len = addr_len;
    addr->hash = hash ^ sk->sk_type;
    atomic_set(&addr->refcnt, 1);

    if (sunaddr->sun_path[0]) {
        struct path path;
        // The permission bits come from the socket's own inode less the umask: 0777 with umask 022
        // gives 0755.
        umode_t mode = (umode_t)(S_IFSOCK | (SOCK_INODE(sock)->i_mode & ~current_umask() & 07777));
        err = unix_mknod(sunaddr->sun_path, mode, &path);
        if (err) {
            // Any existing file at the path counts, even one left by a closed socket, since
            // release does not unlink it.
            if (err == -EEXIST)
                err = -EADDRINUSE;
            unix_release_addr(addr);
            goto out_up;
        }
        // This value lies outside the 8-bit range of name hashes and so marks a path name. The
        // bucket is chosen from the inode number instead.
        addr->hash = UNIX_HASH_SIZE;
        hash = path.dentry->d_inode->i_ino & (UNIX_HASH_SIZE - 1);
        spin_lock(&unix_table_lock);
        // Set under the table lock, because unix_find_socket_byinode reads path.dentry under it.
        u->path = path;
        list = &unix_socket_table[hash];
    } else {
        spin_lock(&unix_table_lock);
        err = -EADDRINUSE;
        // The search and the insertion below share one hold of the lock, so two binds to the same
        // abstract name cannot both succeed.
        if (__unix_find_socket_byname(net, sunaddr, addr_len, sk->sk_type, hash)) {
            unix_release_addr(addr);
            goto out_unlock;
        }
        list = &unix_socket_table[addr->hash];
    }

    err = 0;
    // Nothing can fail from here on, so the socket leaves its unbound bucket only when the new
    // place is certain.
    __unix_remove_socket(sk);
    smp_store_release(&u->addr, addr);
    __unix_insert_socket(list, sk);

out_unlock:
    spin_unlock(&unix_table_lock);
out_up:
    mutex_unlock(&u->readlock);
    return err;
}

// Locks in address order, so two threads that connect a pair from opposite ends cannot deadlock.
// sk2 may be null or equal to sk1, and then one lock is taken; the unlock mirrors this.
void unix_state_double_lock(struct sock *sk1, struct sock *sk2)
{
    if (sk1 == sk2 || !sk2) {
        unix_state_lock(sk1);
        return;
    }
    if (sk1 < sk2) {
        unix_state_lock(sk1);
        unix_state_lock_nested(sk2);
    } else {
        unix_state_lock(sk2);
        unix_state_lock_nested(sk1);
    }
}

void unix_state_double_unlock(struct sock *sk1, struct sock *sk2)
{
    if (sk1 == sk2 || !sk2) {
        unix_state_unlock(sk1);
        return;
    }
    unix_state_unlock(sk1);
    unix_state_unlock(sk2);
}

// Sets the default receiver and makes no connection: the state stays as it is and the other side
// is not linked back. An AF_UNSPEC address clears the receiver by running the same replacement
// with other null.
static int unix_dgram_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags)
{
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    auto *sunaddr = (struct sockaddr_un *)addr;
    struct sock *other;
    unsigned int hash = 0;
    int err;
    (void)flags;

    if (alen >= (int)sizeof(addr->sa_family) && addr->sa_family == AF_UNSPEC) {
        // Dissolve the association.
        other = nullptr;
        unix_state_double_lock(sk, other);
    } else {
        err = unix_mkname(sunaddr, alen, &hash);
        if (err < 0)
            return err;
        alen = err;

        // With SOCK_PASSCRED set, an unnamed socket is given an automatic name first, so that
        // receivers get a sender address.
        if (test_bit(SOCK_PASSCRED, &sock->flags) && !unix_sk(sk)->addr &&
            (err = unix_autobind(sock)) != 0)
            return err;

restart:
        other = unix_find_other(net, sunaddr, alen, sock->type, hash, &err);
        if (!other)
            return err;

        unix_state_double_lock(sk, other);

        // A receiver that died meanwhile: look again.
        if (sock_flag(other, SOCK_DEAD)) {
            unix_state_double_unlock(sk, other);
            sock_put(other);
            goto restart;
        }

        err = -EPERM;
        if (!unix_may_send(sk, other))
            goto out_unlock;

        err = security_unix_may_send(sk->sk_socket, other->sk_socket);
        if (err)
            goto out_unlock;
    }

    // other holds the caller's reference, which the association takes over.
    if (unix_peer(sk)) {
        struct sock *old_peer = unix_peer(sk);
        unix_peer(sk) = other;
        // Done while sk's state lock is still held. unix_dgram_poll adds the relay under the same
        // lock, so it cannot put one on the old peer after this.
        unix_dgram_peer_wake_disconnect_wakeup(sk, old_peer);
        unix_state_double_unlock(sk, other);
        // Connecting again to the same peer keeps the messages already queued.
        if (other != old_peer)
            unix_dgram_disconnected(sk, old_peer);
        sock_put(old_peer);
    } else {
        unix_peer(sk) = other;
        unix_state_double_unlock(sk, other);
    }
    return 0;

out_unlock:
    // The AF_UNSPEC branch never jumps here, so other is non-null and its lookup reference can be
    // dropped.
    unix_state_double_unlock(sk, other);
    sock_put(other);
    return err;
}

// Called with other's state lock held, which it drops.
long unix_wait_for_peer(struct sock *other, long timeo)
{
    struct unix_sock *u = unix_sk(other);
    DEFINE_WAIT(wait);

    // Joining the wait queue before the test and before dropping the lock means a wakeup that
    // comes right after the unlock is not lost. The wait is exclusive, so waking one waiter does
    // not rouse the whole crowd for a single free slot.
    prepare_to_wait_exclusive(&u->peer_wq.wait, &wait, TASK_INTERRUPTIBLE);
    // If the peer died, stopped receiving or has room again, there is no sleep and timeo comes
    // back unchanged.
    bool sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) &&
                 unix_recvq_full(other);
    unix_state_unlock(other);
    if (sched)
        timeo = schedule_timeout(timeo);
    finish_wait(&u->peer_wq.wait, &wait);
    return timeo;
}

// Links sk to a fresh server-side socket and queues that on the listener. The listener's state
// lock is taken before sk's. Each restart drops the listener's lock and reference and looks the
// name up again, since the listener may have been replaced meanwhile.
static int unix_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
    auto *sunaddr = (struct sockaddr_un *)uaddr;
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    struct unix_sock *u = unix_sk(sk), *newu, *otheru;
    struct sock *newsk = nullptr;
    struct sock *other = nullptr;
    struct sk_buff *skb = nullptr;
    unsigned int hash = 0;
    int st;
    int err;
    long timeo;

    err = unix_mkname(sunaddr, addr_len, &hash);
    if (err < 0)
        goto out;
    addr_len = err;

    if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->addr && (err = unix_autobind(sock)) != 0)
        goto out;

    timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

    // The server-side socket and the packet that queues it on the
    // listener: made first, so that no allocation happens under the locks.
    err = -ENOMEM;
    newsk = unix_create1(sock_net(sk), nullptr);
    if (!newsk)
        goto out;
    // The packet carries no message; it is charged to newsk, and its sk field is how accept finds
    // the new socket.
    skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
    if (!skb)
        goto out;

restart:
    other = unix_find_other(net, sunaddr, addr_len, sk->sk_type, hash, &err);
    if (!other)
        goto out;

    unix_state_lock(other);
    if (sock_flag(other, SOCK_DEAD)) {
        unix_state_unlock(other);
        sock_put(other);
        other = nullptr;
        goto restart;
    }

    err = -ECONNREFUSED;
    if (other->sk_state != TCP_LISTEN)
        goto out_unlock;
    if (other->sk_shutdown & RCV_SHUTDOWN)
        goto out_unlock;

    if (unix_recvq_full(other)) {
        err = -EAGAIN;
        // A timeout of 0, from a non-blocking call or one whose time ran out, ends with -EAGAIN.
        if (!timeo)
            goto out_unlock;
        timeo = unix_wait_for_peer(other, timeo);
        err = sock_intr_errno(timeo);
        // unix_wait_for_peer has already dropped the listener's lock, so this exit must skip the
        // unlock.
        if (signal_pending_flag(current))
            goto out;
        sock_put(other);
        other = nullptr;
        goto restart;
    }

    // The connecting side is checked under the listener's lock, then
    // locked itself; a change in between starts over.
    st = sk->sk_state;
    // Checking before locking also covers a listener that connects to its own name: its state is
    // TCP_LISTEN, so it gets -EINVAL and its lock is not taken a second time.
    switch (st) {
    case TCP_CLOSE:
        break;
    case TCP_ESTABLISHED:
        err = -EISCONN;
        goto out_unlock;
    default:
        err = -EINVAL;
        goto out_unlock;
    }

    unix_state_lock_nested(sk);
    if (sk->sk_state != st) {
        unix_state_unlock(sk);
        unix_state_unlock(other);
        sock_put(other);
        other = nullptr;
        goto restart;
    }

    err = security_unix_stream_connect(sk, other, newsk);
    if (err) {
        unix_state_unlock(sk);
        goto out_unlock;
    }

    // The reference is for newsk's link to sk. No step after this one can fail, so there is
    // nothing to undo.
    sock_hold(sk);
    unix_peer(newsk) = sk;
    newsk->sk_state = TCP_ESTABLISHED;
    newsk->sk_type = sk->sk_type;
    init_peercred(newsk);
    newu = unix_sk(newsk);
    // newsk has no struct socket yet, so its own peer_wq serves as its wait queue until accept
    // attaches one.
    RCU_INIT_POINTER(newsk->sk_wq, &newu->peer_wq);
    otheru = unix_sk(other);
    // The server side shares the listener's name, so getname on either end reports the address
    // that was connected to.
    if (otheru->addr) {
        atomic_inc(&otheru->addr->refcnt);
        newu->addr = otheru->addr;
    }
    if (otheru->path.dentry) {
        path_get(&otheru->path);
        newu->path = otheru->path;
    }

    copy_peercred(sk, other);
    sock->state = SS_CONNECTED;
    sk->sk_state = TCP_ESTABLISHED;
    // The reference is for sk's link to newsk. The creation reference stays with newsk while it
    // waits on the listener's queue.
    sock_hold(newsk);
    // Orders the new states and the reference before the peer pointer, so another CPU does not see
    // the link ahead of what it depends on.
    smp_mb();
    unix_peer(sk) = newsk;
    unix_state_unlock(sk);

    spin_lock(&other->sk_receive_queue.lock);
    // The listener's queue owns the packet from here on. Holding the listener's state lock across
    // this keeps a release from draining the queue just before the packet arrives.
    __skb_queue_tail(&other->sk_receive_queue, skb);
    spin_unlock(&other->sk_receive_queue.lock);
    unix_state_unlock(other);
    other->sk_data_ready(other, 0);
    sock_put(other);
    return 0;

out_unlock:
    if (other)
        unix_state_unlock(other);
out:
    kfree_skb(skb);
    // newsk is linked to sk after the last point of failure, so here it has no peer and its
    // release notifies nobody.
    if (newsk)
        unix_release_sock(newsk, 0);
    if (other)
        sock_put(other);
    return err;
}

// Links two fresh sockets to each other, with one reference for each direction. The local skb is
// the second sock here, not a buffer.
static int unix_socketpair(struct socket *socka, struct socket *sockb)
{
    struct sock *ska = socka->sk, *skb = sockb->sk;

    sock_hold(ska);
    sock_hold(skb);
    unix_peer(ska) = skb;
    unix_peer(skb) = ska;
    init_peercred(ska);
    init_peercred(skb);

    // Datagram pairs are joined by their peer pointers alone and keep their unconnected state.
    if (ska->sk_type != SOCK_DGRAM) {
        ska->sk_state = TCP_ESTABLISHED;
        skb->sk_state = TCP_ESTABLISHED;
        socka->state = SS_CONNECTED;
        sockb->state = SS_CONNECTED;
    }
    return 0;
}

static void unix_sock_inherit_flags(const struct socket *old, struct socket *newsock)
{
    if (test_bit(SOCK_PASSCRED, &old->flags))
        set_bit(SOCK_PASSCRED, &newsock->flags);
    if (test_bit(SOCK_PASSSEC, &old->flags))
        set_bit(SOCK_PASSSEC, &newsock->flags);
}

static int unix_accept(struct socket *sock, struct socket *newsock, int flags)
{
    struct sock *sk = sock->sk;
    int err;

    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
        return -EOPNOTSUPP;
    if (sk->sk_state != TCP_LISTEN)
        return -EINVAL;

    // The listener's queue holds one packet per pending connection, owned
    // by its server-side socket.
    struct sk_buff *skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
    // No packet and no error code still has to fail, so that case becomes -EINVAL.
    if (!skb)
        return err ? err : -EINVAL;

    // Read before the packet is freed, since the packet is the one link from the queue to the new
    // socket.
    struct sock *tsk = skb->sk;
    skb_free_datagram(sk, skb);
    // One slot in the backlog came free, so one waiting connect is woken.
    wake_up_interruptible(&unix_sk(sk)->peer_wq.wait);

    unix_state_lock(tsk);
    newsock->state = SS_CONNECTED;
    unix_sock_inherit_flags(sock, newsock);
    // Attaches the sock to the new struct socket and so replaces the temporary wait queue from
    // unix_stream_connect.
    sock_graft(tsk, newsock);
    unix_state_unlock(tsk);
    return 0;
}

static int unix_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
    struct sock *sk = sock->sk;
    auto *sunaddr = (struct sockaddr_un *)uaddr;

    if (peer) {
        sk = unix_peer_get(sk);
        if (!sk)
            return -ENOTCONN;
    } else {
        // A reference is taken on the socket itself too, so both cases end with the same sock_put.
        sock_hold(sk);
    }

    struct unix_sock *u = unix_sk(sk);
    unix_state_lock(sk);
    if (!u->addr) {
        sunaddr->sun_family = AF_UNIX;
        // An unnamed socket reports just the family, with a length of 2.
        sunaddr->sun_path[0] = 0;
        *uaddr_len = sizeof(short);
    } else {
        struct unix_address *addr = u->addr;
        *uaddr_len = addr->len;
        memcpy(sunaddr, &addr->name, addr->len);
    }
    unix_state_unlock(sk);
    sock_put(sk);
    return 0;
}

// Reads the link and takes the reference under the state lock. Release clears the pointer under
// that lock before it drops the link's reference, so the peer cannot vanish in between. Returns
// null without a peer.
struct sock *unix_peer_get(struct sock *s)
{
    unix_state_lock(s);
    struct sock *peer = unix_peer(s);
    if (peer)
        sock_hold(peer);
    unix_state_unlock(s);
    return peer;
}

static int unix_shutdown(struct socket *sock, int mode)
{
    struct sock *sk = sock->sk;

    if (mode < SHUT_RD || mode > SHUT_RDWR)
        return -EINVAL;
    // SHUT_RD 0, SHUT_WR 1, SHUT_RDWR 2 become the bits 1, 2 and 3.
    ++mode;

    unix_state_lock(sk);
    sk->sk_shutdown |= mode;
    struct sock *other = unix_peer(sk);
    // The reference keeps the peer alive after the unlock. The two state locks are taken one after
    // the other and never nested, so no lock order is needed.
    if (other)
        sock_hold(other);
    unix_state_unlock(sk);
    sk->sk_state_change(sk);

    if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
        // The peer gets the mirrored directions: SHUT_WR becomes 2 here, SEND_SHUTDOWN, and sets
        // RCV_SHUTDOWN on the peer, whose readers then see the end of the stream.
        int peer_mode = 0;
        if (mode & RCV_SHUTDOWN)
            peer_mode |= SEND_SHUTDOWN;
        if (mode & SEND_SHUTDOWN)
            peer_mode |= RCV_SHUTDOWN;
        unix_state_lock(other);
        other->sk_shutdown |= peer_mode;
        unix_state_unlock(other);
        other->sk_state_change(other);
        if (peer_mode == SHUTDOWN_MASK)
            sk_wake_async(other, SOCK_WAKE_WAITD, POLL_HUP);
        else if (peer_mode & RCV_SHUTDOWN)
            sk_wake_async(other, SOCK_WAKE_WAITD, POLL_IN);
    }
    if (other)
        sock_put(other);
    return 0;
}

long unix_inq_len(struct sock *sk)
{
    long amount = 0;

    // The queue of a listener holds pending connections and not data, so a byte count would mean
    // nothing.
    if (sk->sk_state == TCP_LISTEN)
        return -EINVAL;

    spin_guard g(&sk->sk_receive_queue.lock);
    if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
        struct sk_buff *skb;
        // A partly read buffer counts with its rest: 100 bytes with 30 consumed add 70.
        skb_queue_walk(&sk->sk_receive_queue, skb)
            amount += skb->len - UNIXCB(skb).consumed;
    } else {
        // For datagrams the answer is the size of the next message, not of the whole queue. An
        // empty queue and an empty message both give 0.
        struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        if (skb)
            amount = skb->len;
    }
    return amount;
}

long unix_outq_len(struct sock *sk)
{
    return sk_wmem_alloc_get(sk);
}

static int unix_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
    struct sock *sk = sock->sk;
    long amount;

    switch (cmd) {
    case TIOCOUTQ:     // bytes not yet read by the receivers
        // The figure comes from sk's send-memory accounting, which falls as receivers free the
        // buffers, so the peer's queue need not be walked.
        amount = unix_outq_len(sk);
        return put_user((int)amount, user_ptr<int>(arg)) ? -EFAULT : 0;
    case FIONREAD:     // bytes readable
        amount = unix_inq_len(sk);
        if (amount < 0)
            return (int)amount;
        return put_user((int)amount, user_ptr<int>(arg)) ? -EFAULT : 0;
    default:
        return -ENOIOCTLCMD;
    }
}

static unsigned int unix_poll(struct file *file, struct socket *sock, poll_table *wait)
{
    struct sock *sk = sock->sk;

    // Registers on the wait queue before looking at the state, so a change after the checks still
    // wakes the poller.
    sock_poll_wait(file, sk_sleep(sk), wait);
    unsigned int mask = 0;

    if (sk->sk_err)
        mask |= POLLERR;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    // A connection-type socket that was never connected, or whose
    // connection is gone, has hung up.
    if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) &&
        sk->sk_state == TCP_CLOSE)
        mask |= POLLHUP;
    if (unix_writable(sk))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    return mask;
}

static unsigned int unix_dgram_poll(struct file *file, struct socket *sock, poll_table *wait)
{
    struct sock *sk = sock->sk;

    sock_poll_wait(file, sk_sleep(sk), wait);
    unsigned int mask = datagram_poll_mask(sk);

    if (sk->sk_type == SOCK_SEQPACKET) {
        if (sk->sk_state == TCP_CLOSE)
            mask |= POLLHUP;
        // A connect in progress is not writable yet.
        if (sk->sk_state == TCP_SYN_SENT)
            return mask;
    }

    // A caller that does not ask for write events is spared the peer's state and the relay.
    if (!(poll_requested_events(wait) & (POLLWRBAND | POLLWRNORM | POLLOUT)))
        return mask;

    bool writable = unix_writable(sk);
    // The relay goes on the peer of this moment: a connect that replaces
    // the peer, and takes the relay off the old one, holds our state lock
    // too, so it comes wholly before or after.
    unix_state_lock(sk);
    struct sock *other = unix_peer(sk);
    // The peer's queue length matters only if the peer is not linked back to sk. For a mutual
    // pair, as from socketpair, sk's own send buffer decides alone.
    if (other && unix_peer(other) != sk && unix_dgram_peer_wake_me(sk, other))
        writable = false;
    unix_state_unlock(sk);

    if (writable)
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    return mask;
}

// Changes the peek offset under readlock, so it stays put for whoever holds that lock.
static int unix_set_peek_off(struct sock *sk, int val)
{
    struct unix_sock *u = unix_sk(sk);
    if (mutex_lock_interruptible(&u->readlock))
        return -EINTR;
    sk->sk_peek_off = val;
    mutex_unlock(&u->readlock);
    return 0;
}

// The three operations tables.
const struct proto_ops unix_stream_ops = {
    .family = PF_UNIX,
    .owner = THIS_MODULE,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_stream_sendmsg,
    .recvmsg = unix_stream_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .set_peek_off = unix_set_peek_off,
};

// Datagram sockets have no listen or accept, and their poll also looks at the peer's queue.
const struct proto_ops unix_dgram_ops = {
    .family = PF_UNIX,
    .owner = THIS_MODULE,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_dgram_connect,
    .socketpair = unix_socketpair,
    .accept = sock_no_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = sock_no_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_dgram_sendmsg,
    .recvmsg = unix_dgram_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .set_peek_off = unix_set_peek_off,
};

// Connects, listens and accepts like a stream but polls like a datagram socket, and has message
// calls of its own.
const struct proto_ops unix_seqpacket_ops = {
    .family = PF_UNIX,
    .owner = THIS_MODULE,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_seqpacket_sendmsg,
    .recvmsg = unix_seqpacket_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .set_peek_off = unix_set_peek_off,
};

// obj_size makes sk_alloc reserve a whole unix_sock, which is what allows unix_sk to be applied to
// these socks.
struct proto unix_proto = {
    .obj_size = sizeof(struct unix_sock),
    .owner = THIS_MODULE,
    .name = "UNIX",
};

// In C++ a const object at this scope has internal linkage unless extern is written.
extern const struct net_proto_family unix_family_ops = {
    .family = PF_UNIX,
    .create = unix_create,
    .owner = THIS_MODULE,
};

} // extern "C"

// /proc/net/unix: every socket of the reader's namespace, bucket by bucket.
namespace {

// seq_file_net reads the private area as a seq_net_private, so p has to stay the first member.
struct unix_iter_state {
    struct seq_net_private p;
};

// Under unix_table_lock: the pos-th socket (from 1) of the namespace.
struct sock *unix_seq_idx(struct net *net, loff_t pos)
{
    // Sockets of other namespaces do not advance the count. The walk starts from the first bucket
    // for each position, so no cursor into a chain has to survive between reads, at the cost of
    // quadratic time for a full listing.
    loff_t off = 0;
    for (auto &bucket : unix_socket_table) {
        struct sock *s;
        sk_for_each(s, &bucket) {
            if (!net_eq(sock_net(s), net))
                continue;
            if (++off == pos)
                return s;
        }
    }
    return nullptr;
}

} // namespace

extern "C" {

// Takes the table lock that unix_seq_stop releases, so the sockets returned need no reference
// while they are shown. Position 0 is the heading line and sockets start at 1.
static void *unix_seq_start(struct seq_file *seq, loff_t *pos)
{
    spin_lock(&unix_table_lock);
    if (!*pos)
        return SEQ_START_TOKEN;
    return unix_seq_idx(seq_file_net(seq), *pos);
}

static void *unix_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    (void)v;
    ++*pos;
    return unix_seq_idx(seq_file_net(seq), *pos);
}

static void unix_seq_stop(struct seq_file *seq, void *v)
{
    (void)seq;
    (void)v;
    spin_unlock(&unix_table_lock);
}

static int unix_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
        return 0;
    }
    auto *s = (struct sock *)v;
    struct unix_sock *u = unix_sk(s);
    spin_guard g(&u->lock);

    unsigned int state;
    // A socket without a struct socket is either waiting to be accepted, shown as connecting, or
    // already released, shown as disconnecting.
    if (s->sk_socket)
        state = s->sk_state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED;
    else
        state = s->sk_state == TCP_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING;
    seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5lu", s, atomic_read(&s->sk_refcnt), 0,
               s->sk_state == TCP_LISTEN ? __SO_ACCEPTCON : 0, s->sk_type, state, sock_i_ino(s));

    if (u->addr) {
        seq_putc(seq, ' ');
        // For the path "/a" the stored length 5 gives 3, less the terminator 2 printed bytes. For
        // a zero byte and "ab" it also gives 3, printed as '@' and the two bytes from index 1.
        int len = u->addr->len - (int)sizeof(short);
        int i = 0;
        if (!UNIX_ABSTRACT(s)) {
            len--;      // the path's terminating zero
        } else {
            seq_putc(seq, '@');
            i++;
        }
        seq_write(seq, u->addr->name.sun_path + i, len - i);
    }
    seq_putc(seq, '\n');
    return 0;
}

static const struct seq_operations unix_seq_ops = {
    .start = unix_seq_start,
    .stop = unix_seq_stop,
    .next = unix_seq_next,
    .show = unix_seq_show,
};

static int unix_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &unix_seq_ops, sizeof(struct unix_iter_state));
}

static const struct file_operations unix_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = unix_seq_open,
    .release = seq_release_net,
};

// The template for the per-namespace copies; the empty last entry ends the table.
struct ctl_table unix_table[] = {
    {
        .procname = "max_dgram_qlen",
        .data = &init_net.unx.sysctl_max_dgram_qlen,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {},
};

int unix_sysctl_register(struct net *net)
{
    // Each namespace needs its own copy, because the data pointer must lead to that namespace's
    // limit.
    auto *table = (struct ctl_table *)kmemdup(unix_table, sizeof(unix_table), GFP_KERNEL);
    if (!table)
        return -ENOMEM;
    // Not shown in namespaces that an unprivileged user owns.
    if (net->user_ns != &init_user_ns)
        table[0].procname = nullptr;
    table[0].data = &net->unx.sysctl_max_dgram_qlen;
    net->unx.ctl = register_net_sysctl(net, "net/unix", table);
    if (!net->unx.ctl) {
        kfree(table);
        return -ENOMEM;
    }
    return 0;
}

void unix_sysctl_unregister(struct net *net)
{
    // The table pointer is fetched first, since the header may be gone after unregistering; the
    // copy is freed last, when nothing can reach it through the header.
    struct ctl_table *table = net->unx.ctl->ctl_table_arg;
    unregister_net_sysctl_table(net->unx.ctl);
    kfree(table);
}

static int unix_net_init(struct net *net)
{
    // unix_create1 copies this limit into each new socket, so a later change of the sysctl does
    // not reach existing ones.
    net->unx.sysctl_max_dgram_qlen = 10;
    if (unix_sysctl_register(net))
        return -ENOMEM;
    if (!proc_create("unix", 0, net->proc_net, &unix_seq_fops)) {
        // Undoes the sysctl, so a namespace whose set-up fails leaves nothing registered.
        unix_sysctl_unregister(net);
        return -ENOMEM;
    }
    return 0;
}

static void unix_net_exit(struct net *net)
{
    unix_sysctl_unregister(net);
    remove_proc_entry("unix", net->proc_net);
}

struct pernet_operations unix_net_ops = {
    .init = unix_net_init,
    .exit = unix_net_exit,
};

static int __init af_unix_init(void)
{
    // The protocol must come before the family, because unix_create allocates from its cache as
    // soon as sockets can be asked for.
    int rc = proto_register(&unix_proto, 1);
    if (rc) {
        printk(KERN_CRIT "unix: %s: Cannot create unix_sock SLAB cache!\n", "af_unix_init");
        return rc;
    }
    sock_register(&unix_family_ops);
    register_pernet_subsys(&unix_net_ops);
    return 0;
}

void af_unix_exit(void)
{
    // The family goes first, so no new socket can be created while the protocol and its cache are
    // taken down.
    sock_unregister(PF_UNIX);
    proto_unregister(&unix_proto);
    unregister_pernet_subsys(&unix_net_ops);
}

} // extern "C"

// Runs at the file-system initcall level, ahead of device initcalls, so local sockets exist by the
// time those run.
fs_initcall(af_unix_init);
