// Socket-level options (level SOL_SOCKET) of every family, the receive
// timestamps and drop counts added to received messages, and the error queue.
#include <tovra/netdevice.h>
#include <tovra/filter.h>
#include <tovra/sock.h>
#include <tovra/tcp.h>
#include <tovra/net.h>
#include <tovra/net_namespace.h>
#include <tovra/errqueue.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/cred.h>
#include <tovra/pid.h>
#include <tovra/sched.h>
#include <tovra/uaccess.h>
#include <tovra/timekeeping.h>
#include <tovra/ktime.h>
#include <tovra/jiffies.h>
#include <tovra/ratelimit.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/export.h>
#include <uapi/tovra/errno.h>
#include <uapi/tovra/time.h>
#include "sock_internal.h"

extern "C++" {
namespace sock_detail {
// Called by sock_enable_timestamp just before it sets a flag the sock did not yet have; null means
// nothing is to be called. It is read there with a single READ_ONCE, so the pointer that was
// tested is also the one that is called.
void (*enable_timestamp_hook)(struct sock *sk);
}
}

// ---- timeouts ------------------------------------------------------------------------

extern "C" {

// Converts the user's timeval to jiffies and stores it in *timeo_p: 0 for no waiting,
// MAX_SCHEDULE_TIMEOUT for no limit. The three error returns come before the first store, so a
// rejected call leaves the old timeout in place.
static int sock_set_timeout(long *timeo_p, user_ptr<char> optval, unsigned int optlen)
{
    struct timeval tv;
    if (optlen < sizeof(tv))
        return -EINVAL;
    if (copy_from_user(&tv, optval, sizeof(tv)))
        return -EFAULT;
    // Keeps the fraction below one second, so the rounded-up term further down adds at most HZ
    // ticks to the seconds.
    if (tv.tv_usec < 0 || tv.tv_usec >= USEC_PER_SEC)
        return -EDOM;
    // Negative seconds are not an error for the caller: the timeout becomes 0 and the call
    // succeeds. The log line stops for good after ten messages and is rate limited until then.
    if (tv.tv_sec < 0) {
        static int warned;
        *timeo_p = 0;
        static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
        if (warned < 10 && __ratelimit(&rs)) {
            warned++;
            printk(KERN_INFO "sock: %s: `%s' (pid %d) tries to set negative timeout\n",
                   "sock_set_timeout", current->comm, task_pid_nr(current));
        }
        return 0;
    }
    *timeo_p = MAX_SCHEDULE_TIMEOUT;
    // A zero timeval means waiting without limit, so the MAX_SCHEDULE_TIMEOUT just stored stays.
    if (tv.tv_sec == 0 && tv.tv_usec == 0)
        return 0;
    // The bound keeps tv_sec * HZ from overflowing a long; larger values keep the unlimited
    // timeout. Microseconds round up to a whole tick, so a tiny wait never becomes 0, which would
    // mean no waiting. With HZ at 250 a tick is 4000 us: 2 s and 500000 us give 500 + 503999 /
    // 4000 = 625, and 1 us alone gives 1.
    if (tv.tv_sec < (MAX_SCHEDULE_TIMEOUT / HZ - 1))
        *timeo_p = tv.tv_sec * HZ + (tv.tv_usec + (1000000 / HZ - 1)) / (1000000 / HZ);
    return 0;
}

// Logs use of the option from both the set and the get path. The name of the last process warned
// about is remembered, so one process repeating the call logs once, while two taking turns log
// each time until the limit of five is reached.
static void sock_warn_obsolete_bsdism(const char *name)
{
    static int warned;
    static char warncomm[TASK_COMM_LEN];
    if (strcmp(warncomm, current->comm) && warned < 5) {
        strcpy(warncomm, current->comm);
        printk(KERN_WARNING "sock: process `%s' is using obsolete %s SO_BSDCOMPAT\n", warncomm,
               name);
        warned++;
    }
}

// The device is looked up by name in the sock's namespace; an empty name
// unbinds.
static int sock_setbindtodevice(struct sock *sk, user_ptr<char> optval, int optlen)
{
    struct net *net = sock_net(sk);
    // The capability is checked in the user namespace that owns the sock's network namespace, so
    // an administrator of a container can bind inside it without rights on the host.
    if (!ns_capable(net->user_ns, CAP_NET_RAW))
        return -EPERM;
    if (optlen < 0)
        return -EINVAL;
    char devname[16];
    // Longer names are cut to 15 bytes; with the buffer zeroed first, the last byte stays 0 and
    // the name is always terminated. An optlen of 0 copies nothing and so counts as the empty
    // name.
    if (optlen > 15)
        optlen = 15;
    memset(devname, 0, sizeof(devname));
    if (copy_from_user(devname, optval, (unsigned long)optlen))
        return -EFAULT;
    int index = 0;
    if (devname[0] != '\0') {
        // The device is found without taking a reference, so it may be dereferenced only inside
        // this read section. The index is copied out here; after the unlock the pointer is merely
        // compared with null.
        rcu_read_lock();
        struct net_device *dev = dev_get_by_name_rcu(net, devname);
        if (dev)
            index = dev->ifindex;
        rcu_read_unlock();
        if (!dev)
            return -ENODEV;
    }
    // The lookup is done before the lock is taken, so a failed one leaves the binding untouched.
    // The new index and the drop of the cached route go together under the lock: a route chosen
    // for the old binding must not serve the new one.
    lock_sock(sk);
    sk->sk_bound_dev_if = index;
    sk_dst_reset(sk);
    release_sock(sk);
    return 0;
}

// Writes the name of the bound device with its terminating zero and stores that length in optlen.
// An unbound sock reports length 0 and writes no name.
static int sock_getbindtodevice(struct sock *sk, user_ptr<char> optval, user_ptr<int> optlen, int len)
{
    // Read once: a setsockopt of another thread may unbind meanwhile, and
    // index 0 names no device.
    int index = READ_ONCE(sk->sk_bound_dev_if);
    // Tested before the buffer size, so an unbound sock answers even a caller with a tiny buffer.
    if (index == 0) {
        len = 0;
        goto zero;
    }
    // Room for the longest possible name is required, whatever the actual one: "eth0" would need 5
    // bytes, but a buffer shorter than IFNAMSIZ is still refused.
    if (len < IFNAMSIZ)
        return -EINVAL;
    {
        char devname[IFNAMSIZ];
        if (int ret = netdev_get_name(sock_net(sk), devname, index); ret)
            return ret;
        len = (int)strlen(devname) + 1;
        if (copy_to_user(optval, devname, (unsigned long)len))
            return -EFAULT;
    }
zero:
    if (put_user(len, optlen))
        return -EFAULT;
    return 0;
}

static void sock_valbool_flag_set(struct sock *sk, enum sock_flags bit, int valbool)
{
    sock_valbool_flag(sk, bit, valbool);
}

// The two flags that need packets stamped on arrival. A sock adds one to the network-wide count of
// timestamp users while it has either of them, not one for each.
constexpr unsigned long SK_TS_FLAGS = (1UL << SOCK_TIMESTAMP) | (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE);

} // extern "C"

// Sets one of the SK_TS_FLAGS bits and raises the network-wide count if the sock had neither.
// Setting a flag that is already there does nothing. The callers here hold the sock lock, which
// keeps the test of the flags and the count in step.
void sock_enable_timestamp(struct sock *sk, int flag)
{
    if (!sock_flag(sk, (enum sock_flags)flag)) {
        // Must be read before the flag is set: afterwards the mask would never be zero and the
        // count would not be raised.
        unsigned long previous = sk->sk_flags & SK_TS_FLAGS;
        if (auto hook = READ_ONCE(sock_detail::enable_timestamp_hook); unlikely(hook))
            hook(sk);
        sock_set_flag(sk, (enum sock_flags)flag);
        // The first timestamp user of this sock.
        if (!previous)
            net_enable_timestamp();
    }
}
EXPORT_SYMBOL(sock_enable_timestamp);

// ---- setsockopt ----------------------------------------------------------------------

int sock_setsockopt(struct socket *sock, int level, int optname, user_ptr<char> optval,
                    unsigned int optlen)
{
    struct sock *sk = sock->sk;

    // Handled ahead of the rest for two reasons: its value is a string that may be shorter than an
    // int, and the helper takes the sock lock itself, so it must not be called with the lock held.
    if (optname == SO_BINDTODEVICE)
        return sock_setbindtodevice(sk, optval, (int)optlen);
    // Every remaining option needs at least an int, even those that ignore it. Options that take a
    // structure read it again in full from optval and check its size themselves.
    if (optlen < sizeof(int))
        return -EINVAL;
    int val;
    if (get_user(val, user_ptr<int>(optval.addr())))
        return -EFAULT;
    int valbool = val ? 1 : 0;
    int ret = 0;

    // From here on a failure sets ret and breaks out of the switch; a direct return would leave
    // the sock locked.
    lock_sock(sk);
    switch (optname) {
    case SO_DEBUG:
        if (val && !capable(CAP_NET_ADMIN))
            ret = -EACCES;
        else
            sock_valbool_flag_set(sk, SOCK_DBG, valbool);
        break;
    case SO_REUSEADDR:
        sk->sk_reuse = (unsigned char)valbool;
        break;
    case SO_REUSEPORT:
        sk->sk_reuseport = (unsigned char)valbool;
        break;
    // These four can be read but not set.
    case SO_TYPE:
    case SO_PROTOCOL:
    case SO_DOMAIN:
    case SO_ERROR:
        ret = -ENOPROTOOPT;
        break;
    case SO_DONTROUTE:
        sock_valbool_flag_set(sk, SOCK_LOCALROUTE, valbool);
        break;
    case SO_BROADCAST:
        sock_valbool_flag_set(sk, SOCK_BROADCAST, valbool);
        break;
    case SO_SNDBUF:
        // Unsigned: a negative value means the most allowed.
        val = (int)min_t(u32, (u32)val, READ_ONCE(sysctl_wmem_max));
    // The forced form jumps here, past the sysctl limit but not past the INT_MAX / 2 one. The
    // largest value, 1073741823, doubles to 2147483646, which still fits an int.
    set_sndbuf:
        // The doubled value must stay a positive int, whatever the sysctl
        // limit (it may be raised to INT_MAX) or its absence (the forced
        // form): a buffer that wrapped negative would refuse every send.
        val = (int)min_t(u32, (u32)val, INT_MAX / 2);
        // Records that the size was chosen by the user.
        sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
        // The stored size is twice the one asked for, and at least SOCK_MIN_SNDBUF. A request of
        // 50000 is kept as 100000, and that is what SO_SNDBUF reads back.
        sk->sk_sndbuf = max_t(u32, (u32)val * 2, SOCK_MIN_SNDBUF);
        // Waiting writers may now have room.
        sk->sk_write_space(sk);
        break;
    case SO_SNDBUFFORCE:
        if (!capable(CAP_NET_ADMIN)) {
            ret = -EPERM;
            break;
        }
        goto set_sndbuf;
    case SO_RCVBUF:
        // As for the send buffer, a negative value turns into a huge unsigned one and ends at the
        // limit. No one is woken after the change.
        val = (int)min_t(u32, (u32)val, READ_ONCE(sysctl_rmem_max));
    set_rcvbuf:
        val = (int)min_t(u32, (u32)val, INT_MAX / 2);
        sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
        sk->sk_rcvbuf = max_t(u32, (u32)val * 2, SOCK_MIN_RCVBUF);
        break;
    case SO_RCVBUFFORCE:
        if (!capable(CAP_NET_ADMIN)) {
            ret = -EPERM;
            break;
        }
        goto set_rcvbuf;
    case SO_KEEPALIVE:
        // TCP is told before the flag is rewritten, so during this call SOCK_KEEPOPEN still shows
        // the previous setting.
        if (sk->sk_protocol == IPPROTO_TCP && sk->sk_type == SOCK_STREAM)
            tcp_set_keepalive(sk, valbool);
        sock_valbool_flag_set(sk, SOCK_KEEPOPEN, valbool);
        break;
    case SO_OOBINLINE:
        sock_valbool_flag_set(sk, SOCK_URGINLINE, valbool);
        break;
    case SO_NO_CHECK:
        sk->sk_no_check = (unsigned int)valbool;
        break;
    case SO_PRIORITY:
        // Priorities 0 to 6 are open to everyone. Higher and negative ones need CAP_NET_ADMIN in
        // the user namespace of the sock's network.
        if ((val >= 0 && val <= 6) || ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
            sk->sk_priority = (u32)val;
        else
            ret = -EPERM;
        break;
    case SO_LINGER: {
        struct linger ling;
        if (optlen < sizeof(ling)) {
            ret = -EINVAL;
            break;
        }
        if (copy_from_user(&ling, optval, sizeof(ling))) {
            ret = -EFAULT;
            break;
        }
        // Switching linger off clears only the flag; sk_lingertime keeps its old value, and
        // SO_LINGER still reports it with l_onoff 0.
        if (!ling.l_onoff) {
            sock_reset_flag(sk, SOCK_LINGER);
        } else {
            // Compared in seconds before multiplying, so the product with HZ cannot overflow;
            // times at or above the bound become MAX_SCHEDULE_TIMEOUT.
            if ((unsigned int)ling.l_linger >= MAX_SCHEDULE_TIMEOUT / HZ)
                sk->sk_lingertime = MAX_SCHEDULE_TIMEOUT;
            else
                sk->sk_lingertime = (unsigned long)ling.l_linger * HZ;
            sock_set_flag(sk, SOCK_LINGER);
        }
        break;
    }
    case SO_BSDCOMPAT:
        sock_warn_obsolete_bsdism("setsockopt");
        break;
    case SO_PASSCRED:
        // This flag is kept in the socket, not in the sock's flag word, and is changed with atomic
        // bit operations. SO_PASSSEC does the same.
        if (valbool)
            set_bit(SOCK_PASSCRED, &sock->flags);
        else
            clear_bit(SOCK_PASSCRED, &sock->flags);
        break;
    case SO_TIMESTAMP:
    case SO_TIMESTAMPNS:
        // Both options share SOCK_RCVTSTAMP, and SOCK_RCVTSTAMPNS picks the format, so the last
        // one switched on wins. SO_TIMESTAMP after SO_TIMESTAMPNS goes back to microseconds.
        if (valbool) {
            if (optname == SO_TIMESTAMP)
                sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
            else
                sock_set_flag(sk, SOCK_RCVTSTAMPNS);
            sock_set_flag(sk, SOCK_RCVTSTAMP);
            sock_enable_timestamp(sk, SOCK_TIMESTAMP);
        } else {
            // Switching off either option stops both kinds of message. SOCK_TIMESTAMP is left set,
            // so the sock goes on counting as a timestamp user.
            sock_reset_flag(sk, SOCK_RCVTSTAMP);
            sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
        }
        break;
    case SO_TIMESTAMPING:
        // Unknown bits are refused before any flag is touched, so the call changes either the
        // whole set or nothing.
        if (val & ~SOF_TIMESTAMPING_MASK) {
            ret = -EINVAL;
            break;
        }
        sock_valbool_flag_set(sk, SOCK_TIMESTAMPING_TX_HARDWARE,
                              val & SOF_TIMESTAMPING_TX_HARDWARE);
        sock_valbool_flag_set(sk, SOCK_TIMESTAMPING_TX_SOFTWARE,
                              val & SOF_TIMESTAMPING_TX_SOFTWARE);
        sock_valbool_flag_set(sk, SOCK_TIMESTAMPING_RX_HARDWARE,
                              val & SOF_TIMESTAMPING_RX_HARDWARE);
        // Receive stamping in software goes through the shared count, the other bits are plain
        // flags. On switching off, the count is given back only if the flag was set and
        // SOCK_TIMESTAMP does not still need it: a sock with both flags keeps its one count, a
        // sock with just this flag drops it.
        if (val & SOF_TIMESTAMPING_RX_SOFTWARE) {
            sock_enable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
        } else if (sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE)) {
            sock_reset_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
            if (!sock_flag(sk, SOCK_TIMESTAMP))
                net_disable_timestamp();
        }
        sock_valbool_flag_set(sk, SOCK_TIMESTAMPING_SOFTWARE, val & SOF_TIMESTAMPING_SOFTWARE);
        sock_valbool_flag_set(sk, SOCK_TIMESTAMPING_SYS_HARDWARE,
                              val & SOF_TIMESTAMPING_SYS_HARDWARE);
        sock_valbool_flag_set(sk, SOCK_TIMESTAMPING_RAW_HARDWARE,
                              val & SOF_TIMESTAMPING_RAW_HARDWARE);
        break;
    case SO_RCVLOWAT:
        // A negative mark means as much as possible, and 0 is raised to 1, so the stored mark is
        // always at least 1.
        if (val < 0)
            val = INT_MAX;
        sk->sk_rcvlowat = val ? val : 1;
        break;
    case SO_RCVTIMEO:
        ret = sock_set_timeout(&sk->sk_rcvtimeo, optval, optlen);
        break;
    case SO_SNDTIMEO:
        ret = sock_set_timeout(&sk->sk_sndtimeo, optval, optlen);
        break;
    case SO_ATTACH_FILTER: {
        struct sock_fprog fprog;
        // Unlike the other options, this one demands the exact size, so a longer structure is
        // refused too.
        if (optlen != sizeof(fprog))
            ret = -EINVAL;
        else if (copy_from_user(&fprog, optval, sizeof(fprog)))
            ret = -EFAULT;
        else
            ret = sk_attach_filter(&fprog, sk);
        break;
    }
    case SO_DETACH_FILTER:
        ret = sk_detach_filter(sk);
        break;
    case SO_LOCK_FILTER:
        // The lock works one way: once set, a request to clear it fails with EPERM, while setting
        // it again succeeds.
        if (sock_flag(sk, SOCK_FILTER_LOCKED) && !valbool)
            ret = -EPERM;
        else
            sock_valbool_flag_set(sk, SOCK_FILTER_LOCKED, valbool);
        break;
    case SO_PASSSEC:
        if (valbool)
            set_bit(SOCK_PASSSEC, &sock->flags);
        else
            clear_bit(SOCK_PASSSEC, &sock->flags);
        break;
    case SO_MARK:
        if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
            ret = -EPERM;
        else
            sk->sk_mark = (u32)val;
        break;
    case SO_RXQ_OVFL:
        sock_valbool_flag_set(sk, SOCK_RXQ_OVFL, valbool);
        break;
    case SO_WIFI_STATUS:
        sock_valbool_flag_set(sk, SOCK_WIFI_STATUS, valbool);
        break;
    case SO_PEEK_OFF:
        // Only protocol families that provide this operation support a peek offset; the read side
        // makes the same test.
        if (sock->ops->set_peek_off)
            ret = sock->ops->set_peek_off(sk, val);
        else
            ret = -EOPNOTSUPP;
        break;
    case SO_NOFCS:
        sock_valbool_flag_set(sk, SOCK_NOFCS, valbool);
        break;
    case SO_SELECT_ERR_QUEUE:
        sock_valbool_flag_set(sk, SOCK_SELECT_ERR_QUEUE, valbool);
        break;
    case SO_BUSY_POLL:
        // Raising the busy-poll time costs CPU for everyone.
        if ((unsigned int)val > sk->sk_ll_usec && !capable(CAP_NET_ADMIN)) {
            ret = -EPERM;
        } else {
            // Seen as unsigned, a negative value is very large, so a caller without the capability
            // has normally been refused above; one that has it gets EINVAL here.
            if (val < 0)
                ret = -EINVAL;
            else
                sk->sk_ll_usec = (unsigned int)val;
        }
        break;
    case SO_MAX_PACING_RATE:
        // A value of -1 becomes 4294967295, the highest rate. A lower cap pulls the current rate
        // down at once, but a higher one does not raise it.
        sk->sk_max_pacing_rate = (u32)val;
        sk->sk_pacing_rate = min(sk->sk_pacing_rate, sk->sk_max_pacing_rate);
        break;
    default:
        ret = -ENOPROTOOPT;
        break;
    }
    release_sock(sk);
    return ret;
}
EXPORT_SYMBOL(sock_setsockopt);

// ---- getsockopt ----------------------------------------------------------------------

extern "C" {

// Fills in the ids as the calling process sees them: the pid in its pid namespace, the effective
// uid and gid in its user namespace. Without credentials both ids stay at (u32)-1.
static void cred_to_ucred(struct pid *pid, const struct cred *cred, struct ucred *ucred)
{
    ucred->pid = (u32)pid_vnr(pid);
    ucred->uid = ucred->gid = (u32)-1;
    if (cred) {
        struct user_namespace *current_ns = current_user_ns();
        ucred->uid = from_kuid_munged(current_ns, cred->euid);
        ucred->gid = from_kgid_munged(current_ns, cred->egid);
    }
}

} // extern "C"

int sock_getsockopt(struct socket *sock, int level, int optname, user_ptr<char> optval,
                    user_ptr<int> optlen)
{
    struct sock *sk = sock->sk;
    union {
        int val;
        struct linger ling;
        struct timeval tm;
    } v;
    // Size of the answer held in v. Cases that return more than an int raise it; the common exit
    // copies no more than this.
    int lv = sizeof(int);
    int len;

    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    // Clears the whole union, so no stale stack bytes reach the user, and an option that stores
    // nothing, such as SO_BSDCOMPAT, reads as 0.
    memset(&v, 0, sizeof(v));

    switch (optname) {
    case SO_DEBUG:
        v.val = sock_flag(sk, SOCK_DBG);
        break;
    case SO_DONTROUTE:
        v.val = sock_flag(sk, SOCK_LOCALROUTE);
        break;
    case SO_BROADCAST:
        v.val = sock_flag(sk, SOCK_BROADCAST);
        break;
    case SO_SNDBUF:
        v.val = sk->sk_sndbuf;
        break;
    case SO_RCVBUF:
        v.val = sk->sk_rcvbuf;
        break;
    case SO_REUSEADDR:
        v.val = sk->sk_reuse;
        break;
    case SO_REUSEPORT:
        v.val = sk->sk_reuseport;
        break;
    case SO_KEEPALIVE:
        v.val = sock_flag(sk, SOCK_KEEPOPEN);
        break;
    case SO_TYPE:
        v.val = (int)sk->sk_type;
        break;
    case SO_PROTOCOL:
        v.val = (int)sk->sk_protocol;
        break;
    case SO_DOMAIN:
        v.val = sk->sk_family;
        break;
    case SO_ERROR:
        // Reading consumes the error: sock_error takes the pending one and returns it negated,
        // hence the minus sign. The soft error is fetched and cleared only if there was no pending
        // one, so it survives for the next query otherwise.
        v.val = -sock_error(sk);
        if (v.val == 0)
            v.val = __atomic_exchange_n(&sk->sk_err_soft, 0, __ATOMIC_SEQ_CST);
        break;
    case SO_OOBINLINE:
        v.val = sock_flag(sk, SOCK_URGINLINE);
        break;
    case SO_NO_CHECK:
        v.val = (int)sk->sk_no_check;
        break;
    case SO_PRIORITY:
        v.val = (int)sk->sk_priority;
        break;
    case SO_LINGER:
        lv = sizeof(v.ling);
        v.ling.l_onoff = sock_flag(sk, SOCK_LINGER);
        v.ling.l_linger = (int)(sk->sk_lingertime / HZ);
        break;
    case SO_BSDCOMPAT:
        sock_warn_obsolete_bsdism("getsockopt");
        break;
    case SO_TIMESTAMP:
        // With nanosecond stamps chosen SOCK_RCVTSTAMP is set as well, so the second flag has to
        // be ruled out; at most one of the two options reads as on.
        v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_RCVTSTAMPNS);
        break;
    case SO_TIMESTAMPNS:
        v.val = sock_flag(sk, SOCK_RCVTSTAMPNS);
        break;
    case SO_TIMESTAMPING:
        v.val = 0;
        if (sock_flag(sk, SOCK_TIMESTAMPING_TX_HARDWARE))
            v.val |= SOF_TIMESTAMPING_TX_HARDWARE;
        if (sock_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE))
            v.val |= SOF_TIMESTAMPING_TX_SOFTWARE;
        if (sock_flag(sk, SOCK_TIMESTAMPING_RX_HARDWARE))
            v.val |= SOF_TIMESTAMPING_RX_HARDWARE;
        if (sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE))
            v.val |= SOF_TIMESTAMPING_RX_SOFTWARE;
        if (sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE))
            v.val |= SOF_TIMESTAMPING_SOFTWARE;
        if (sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE))
            v.val |= SOF_TIMESTAMPING_SYS_HARDWARE;
        if (sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE))
            v.val |= SOF_TIMESTAMPING_RAW_HARDWARE;
        break;
    case SO_RCVTIMEO:
    case SO_SNDTIMEO: {
        long t = optname == SO_RCVTIMEO ? sk->sk_rcvtimeo : sk->sk_sndtimeo;
        lv = sizeof(struct timeval);
        // Mirrors sock_set_timeout: no limit is shown as a zero timeval. Otherwise, with HZ at
        // 250, 625 ticks give 2 s and 125 * 1000000 / 250 = 500000 us. A timeout of 0 also reads
        // as zero, so the two cannot be told apart here.
        if (t == MAX_SCHEDULE_TIMEOUT) {
            v.tm.tv_sec = 0;
            v.tm.tv_usec = 0;
        } else {
            v.tm.tv_sec = t / HZ;
            v.tm.tv_usec = ((t % HZ) * 1000000) / HZ;
        }
        break;
    }
    case SO_RCVLOWAT:
        v.val = sk->sk_rcvlowat;
        break;
    // A fixed answer; setting this option ends in the default case with ENOPROTOOPT.
    case SO_SNDLOWAT:
        v.val = 1;
        break;
    case SO_PASSCRED:
        v.val = !!test_bit(SOCK_PASSCRED, &sock->flags);
        break;
    case SO_PEERCRED: {
        struct ucred peercred;
        if (len > (int)sizeof(peercred))
            len = sizeof(peercred);
        // A listen on the same socket may replace both meanwhile: read
        // them through references of our own.
        spin_lock(&sk->sk_peer_lock);
        struct pid *peer_pid = get_pid(sk->sk_peer_pid);
        const struct cred *peer_cred = sk->sk_peer_cred ? get_cred(sk->sk_peer_cred) : nullptr;
        // The lock covers just the taking of the references. copy_to_user may sleep on a page
        // fault, so it has to come after the unlock, and it works on the local copy once both
        // references are dropped.
        spin_unlock(&sk->sk_peer_lock);
        cred_to_ucred(peer_pid, peer_cred, &peercred);
        put_pid(peer_pid);
        if (peer_cred)
            put_cred(peer_cred);
        if (copy_to_user(optval, &peercred, (unsigned long)len))
            return -EFAULT;
        goto lenout;
    }
    case SO_PEERNAME: {
        struct __kernel_sockaddr_storage address;
        int alen;
        if (sock->ops->getname(sock, (struct sockaddr *)&address, &alen, 2))
            return -ENOTCONN;
        // Asking for more bytes than the address has is an error, not a short answer. A smaller
        // len gets the first bytes, and len is reported back unchanged.
        if (alen < len)
            return -EINVAL;
        if (copy_to_user(optval, &address, (unsigned long)len))
            return -EFAULT;
        goto lenout;
    }
    case SO_ACCEPTCONN:
        v.val = sk->sk_state == TCP_LISTEN;
        break;
    case SO_PASSSEC:
        v.val = !!test_bit(SOCK_PASSSEC, &sock->flags);
        break;
    case SO_PEERSEC:
        // The module's answer is the option's, length and all.
        return security_socket_getpeersec_stream(sock, optval, optlen, (unsigned int)len);
    case SO_MARK:
        v.val = (int)sk->sk_mark;
        break;
    case SO_RXQ_OVFL:
        v.val = sock_flag(sk, SOCK_RXQ_OVFL);
        break;
    case SO_WIFI_STATUS:
        v.val = sock_flag(sk, SOCK_WIFI_STATUS);
        break;
    case SO_PEEK_OFF:
        if (!sock->ops->set_peek_off)
            return -EOPNOTSUPP;
        v.val = sk->sk_peek_off;
        break;
    case SO_NOFCS:
        v.val = sock_flag(sk, SOCK_NOFCS);
        break;
    case SO_BINDTODEVICE:
        return sock_getbindtodevice(sk, optval, optlen, len);
    case SO_GET_FILTER:
        // len counts instructions here, not bytes.
        len = sk_get_filter(sk, user_ptr<struct sock_filter>(optval.addr()), (unsigned int)len);
        // A negative result is an error code; otherwise len is the count to report, and the jump
        // skips the copy of v, which holds nothing for this option.
        if (len < 0)
            return len;
        goto lenout;
    case SO_LOCK_FILTER:
        v.val = sock_flag(sk, SOCK_FILTER_LOCKED);
        break;
    case SO_BPF_EXTENSIONS:
        v.val = 56;
        break;
    case SO_SELECT_ERR_QUEUE:
        v.val = sock_flag(sk, SOCK_SELECT_ERR_QUEUE);
        break;
    case SO_BUSY_POLL:
        v.val = (int)sk->sk_ll_usec;
        break;
    case SO_MAX_PACING_RATE:
        v.val = (int)sk->sk_max_pacing_rate;
        break;
    default:
        return -ENOPROTOOPT;
    }

    // A short buffer gets the leading bytes only, and a long one is told the real size: for an int
    // option, len 1 copies one byte and len 100 is reported back as 4.
    if (len > lv)
        len = lv;
    if (copy_to_user(optval, &v, (unsigned long)len))
        return -EFAULT;
// Cases that have already copied their own data join here, so the length is still written back.
lenout:
    if (put_user(len, optlen))
        return -EFAULT;
    return 0;
}
EXPORT_SYMBOL(sock_getsockopt);

// ---- timestamps ----------------------------------------------------------------------

extern "C" {

// The flag word and the count of timestamp users change under the owner
// lock (the options, the timestamping switch-off): the query's enable takes
// it too. SOCK_TIMESTAMP goes only when the sock is freed, so a sock that
// has it needs nothing.
static void sock_query_enables_timestamp(struct sock *sk)
{
    // Tested without the lock to spare repeated queries the locking; sock_enable_timestamp tests
    // the flag again under it.
    if (sock_flag(sk, SOCK_TIMESTAMP))
        return;
    lock_sock(sk);
    sock_enable_timestamp(sk, SOCK_TIMESTAMP);
    release_sock(sk);
}

} // extern "C"

int sock_get_timestamp(struct sock *sk, user_ptr<struct timeval> userstamp)
{
    // Done first, so that even a query that ends in ENOENT switches stamping on for later packets.
    sock_query_enables_timestamp(sk);
    struct timeval tv = ktime_to_timeval(sk->sk_stamp);
    // A stamp of -1 seconds means there is none to report. Zero seconds means stamping is on but
    // no packet has set a time, so the current time is stored and returned, and a repeated query
    // gets the same value until a packet replaces it.
    if (tv.tv_sec == -1)
        return -ENOENT;
    if (tv.tv_sec == 0) {
        sk->sk_stamp = ktime_get_real();
        tv = ktime_to_timeval(sk->sk_stamp);
    }
    return copy_to_user(userstamp, &tv, sizeof(tv)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(sock_get_timestamp);

int sock_get_timestampns(struct sock *sk, user_ptr<struct timespec> userstamp)
{
    // Same steps as sock_get_timestamp, with the answer in nanoseconds.
    sock_query_enables_timestamp(sk);
    struct timespec ts = ktime_to_timespec(sk->sk_stamp);
    if (ts.tv_sec == -1)
        return -ENOENT;
    if (ts.tv_sec == 0) {
        sk->sk_stamp = ktime_get_real();
        ts = ktime_to_timespec(sk->sk_stamp);
    }
    return copy_to_user(userstamp, &ts, sizeof(ts)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(sock_get_timestampns);

// Adds up to two control messages: the plain stamp, in one of its two formats, and the
// SCM_TIMESTAMPING array. They depend on separate flags, so a sock may get both for one packet.
void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    int need_software_tstamp = sock_flag(sk, SOCK_RCVTSTAMP);
    // A packet that arrived unstamped is stamped now.
    if (need_software_tstamp && skb->tstamp.tv64 == 0)
        skb->tstamp = ktime_get_real();
    if (need_software_tstamp) {
        if (!sock_flag(sk, SOCK_RCVTSTAMPNS)) {
            struct timeval tv = ktime_to_timeval(skb->tstamp);
            put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMP, sizeof(tv), &tv);
        } else {
            struct timespec ts = ktime_to_timespec(skb->tstamp);
            put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPNS, sizeof(ts), &ts);
        }
    }

    // The position tells the reader the source: 0 software, 1 hardware converted to system time, 2
    // raw hardware. Slots without a stamp stay zero, so with raw hardware alone the array is zero,
    // zero, stamp. If all three are missing, no message is added.
    struct timespec ts[3];
    memset(ts, 0, sizeof(ts));
    bool empty = true;
    if (sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE) && skb->tstamp.tv64) {
        ts[0] = ktime_to_timespec(skb->tstamp);
        empty = false;
    }
    struct skb_shared_hwtstamps *shhwtstamps = skb_hwtstamps(skb);
    if (sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE) && shhwtstamps->syststamp.tv64) {
        ts[1] = ktime_to_timespec(shhwtstamps->syststamp);
        empty = false;
    }
    if (sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE) && shhwtstamps->hwtstamp.tv64) {
        ts[2] = ktime_to_timespec(shhwtstamps->hwtstamp);
        empty = false;
    }
    if (!empty)
        put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING, sizeof(ts), &ts);
}
EXPORT_SYMBOL(__sock_recv_timestamp);

void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    if (!sock_flag(sk, SOCK_WIFI_STATUS) || !skb->wifi_acked_valid)
        return;
    // Copied into an int so that the message has a fixed size and an address to copy from.
    int ack = skb->wifi_acked;
    put_cmsg(msg, SOL_SOCKET, SCM_WIFI_STATUS, sizeof(ack), &ack);
}
EXPORT_SYMBOL(__sock_recv_wifi_status);

extern "C" {

static void sock_recv_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    // A count of zero adds no message, so a reader must take its absence as no drops reported.
    if (sock_flag(sk, SOCK_RXQ_OVFL) && skb && skb->dropcount)
        put_cmsg(msg, SOL_SOCKET, SO_RXQ_OVFL, sizeof(__u32), &skb->dropcount);
}

// Whether any timestamp of this packet is asked for.
static bool sock_wants_timestamp(struct sock *sk, struct sk_buff *skb)
{
    // These two need no stamp on the packet; the tests that follow want both a stamp of the kind
    // and the flag that asks for it.
    if (sock_flag(sk, SOCK_RCVTSTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE))
        return true;
    if (skb->tstamp.tv64 && sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE))
        return true;
    struct skb_shared_hwtstamps *hw = skb_hwtstamps(skb);
    return (hw->hwtstamp.tv64 && sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE)) ||
           (hw->syststamp.tv64 && sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE));
}

} // extern "C"

// Either hands the packet's stamp to the reader in control messages or, if none is wanted, keeps
// it in sk_stamp, where sock_get_timestamp and sock_get_timestampns find it. In the first case
// sk_stamp is left as it was.
void sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    if (sock_wants_timestamp(sk, skb))
        __sock_recv_timestamp(msg, sk, skb);
    else
        sk->sk_stamp = skb->tstamp;
}
EXPORT_SYMBOL(sock_recv_timestamp);

void __sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    sock_recv_timestamp(msg, sk, skb);
    __sock_recv_wifi_status(msg, sk, skb);
    sock_recv_drops(msg, sk, skb);
}
EXPORT_SYMBOL(__sock_recv_ts_and_drops);

void sock_tx_timestamp(struct sock *sk, u8 *tx_flags)
{
    *tx_flags = 0;
    // The flags are rebuilt from zero for each call, so whatever the caller had in tx_flags is
    // lost.
    if (sock_flag(sk, SOCK_TIMESTAMPING_TX_HARDWARE))
        *tx_flags |= SKBTX_HW_TSTAMP;
    if (sock_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE))
        *tx_flags |= SKBTX_SW_TSTAMP;
    if (sock_flag(sk, SOCK_WIFI_STATUS))
        *tx_flags |= SKBTX_WIFI_STATUS;
}
EXPORT_SYMBOL(sock_tx_timestamp);

// ---- the error queue -----------------------------------------------------------------

int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type)
{
    int err = -EAGAIN;
    // Never waits: an empty queue gives EAGAIN at once. The report leaves the queue here and is
    // freed at the end on every path, so each one is delivered at most once.
    struct sk_buff *skb = skb_dequeue(&sk->sk_error_queue);
    if (!skb)
        return err;

    int copied = (int)skb->len;
    // What does not fit is lost with the buffer, and MSG_TRUNC says so: a 1500 byte report read
    // into 576 bytes returns 576.
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    // On a failed copy the report is gone all the same, and sk_err is left as it was.
    if (err)
        goto out_free_skb;

    sock_recv_timestamp(msg, sk, skb);
    __sock_recv_wifi_status(msg, sk, skb);

    {
        // The caller supplies level and type, so families with different control messages can
        // share this function.
        struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
        put_cmsg(msg, level, type, sizeof(serr->ee), &serr->ee);
    }
    msg->msg_flags |= MSG_ERRQUEUE;
    err = copied;

    // The next queued report's error becomes the pending one.
    {
        struct sk_buff *skb2;
        spin_lock_bh(&sk->sk_error_queue.lock);
        // Clearing and looking at the next report happen under one hold of the queue lock, so a
        // report queued meanwhile cannot slip in between. The next one is only peeked at and stays
        // queued for a later read.
        sk->sk_err = 0;
        if ((skb2 = skb_peek(&sk->sk_error_queue)) != nullptr) {
            sk->sk_err = (int)SKB_EXT_ERR(skb2)->ee.ee_errno;
            // Released before the callback, which therefore runs without the queue lock; skb2 is
            // no longer used by then.
            spin_unlock_bh(&sk->sk_error_queue.lock);
            sk->sk_error_report(sk);
        } else {
            spin_unlock_bh(&sk->sk_error_queue.lock);
        }
    }

out_free_skb:
    kfree_skb(skb);
    return err;
}
EXPORT_SYMBOL(sock_recv_errqueue);
