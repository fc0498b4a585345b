// The transform framework from user space: /proc/net/xfrm_stat, the four
// net.core.xfrm_* sysctls (defaults, a write read back; a new network
// namespace shows them, one that an unprivileged user's user namespace
// owns does not), and the IPsec
// policy socket options of IPv4 and IPv6, which with no key manager loaded
// refuse every policy, and refuse sizes outside 1..4096 before reading it.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <tovra_user_netlink.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/in6.h>

namespace {

void stat_file()
{
    static char buf[4096];
    long n = p_read_text("/proc/net/xfrm_stat", buf, sizeof(buf));
    check("/proc/net/xfrm_stat readable", n > 0, buf);
    int lines = 0;
    for (long i = 0; i < n; i++)
        lines += buf[i] == '\n';
    expect("  one line per counter", lines, 28);
    check("  input errors first", p_contains(buf, "XfrmInError"), buf);
    check("  acquire errors last", p_contains(buf, "XfrmAcquireError"), buf);
}

void sysctls()
{
    static const struct {
        const char *path;
        const char *want;
    } defaults[] = {
        { "/proc/sys/net/core/xfrm_aevent_etime", "10\n" },
        { "/proc/sys/net/core/xfrm_aevent_rseqth", "2\n" },
        { "/proc/sys/net/core/xfrm_larval_drop", "1\n" },
        { "/proc/sys/net/core/xfrm_acq_expires", "30\n" },
    };
    char buf[32];
    for (const auto &d : defaults) {
        p_read_text(d.path, buf, sizeof(buf));
        check(d.path, streq(buf, d.want), buf);
    }
    const char *acq = "/proc/sys/net/core/xfrm_acq_expires";
    expect("xfrm_acq_expires 45", p_write_text(acq, "45\n"), 3);
    p_read_text(acq, buf, sizeof(buf));
    check("  read back", streq(buf, "45\n"), buf);
    p_write_text(acq, "30\n");
}

constexpr unsigned long CLONE_NEWNET_ = 0x40000000, CLONE_NEWUSER_ = 0x10000000;

// In a network namespace of its own (owned by a user namespace of an
// unprivileged user when asked): 0 when the transform sysctls are shown
// exactly as wanted.
int sysctls_in_new_namespace(void *unprivileged)
{
    if (unprivileged) {
        if (u_sys(__NR_setuid32, 1000) || u_sys(__NR_unshare, (long)CLONE_NEWUSER_))
            return 10;
    }
    if (u_sys(__NR_unshare, (long)CLONE_NEWNET_))
        return 11;
    // The namespace's own net.core entries: there unless an unprivileged
    // user owns it (then the core table is kept from it too).
    if ((p_open("/proc/sys/net/core/somaxconn", P_O_RDONLY) >= 0) == (unprivileged != nullptr))
        return 12;
    const char *paths[] = { "/proc/sys/net/core/xfrm_aevent_etime",
                            "/proc/sys/net/core/xfrm_aevent_rseqth",
                            "/proc/sys/net/core/xfrm_larval_drop",
                            "/proc/sys/net/core/xfrm_acq_expires" };
    for (int i = 0; i < 4; i++) {
        long fd = p_open(paths[i], P_O_RDONLY);
        if ((fd >= 0) == (unprivileged != nullptr))
            return 1 + i;
    }
    return 0;
}

void namespace_sysctls()
{
    expect("a new namespace shows the sysctls", u_reap(u_fork_child(sysctls_in_new_namespace, nullptr)),
           0);
    // Unprivileged users may make user namespaces for the check.
    const char *knob = "/proc/sys/kernel/unprivileged_userns_clone";
    char old[8] = "0\n";
    p_read_text(knob, old, sizeof old);
    p_write_text(knob, "1\n");
    expect("an unprivileged user's namespace hides them",
           u_reap(u_fork_child(sysctls_in_new_namespace, (void *)1)), 0);
    p_write_text(knob, old);
}

void policy_options(int family, int level, int name, const char *what)
{
    long fd = sc(SYS_SOCKET, family, SOCK_DGRAM, 0);
    check(what, fd >= 0, "socket");
    if (fd < 0)
        return;
    static unsigned char msg[4097];
    expect("  length 0: EMSGSIZE", nl_setsockopt((int)fd, level, name, msg, 0), -EMSGSIZE);
    expect("  length 4097: EMSGSIZE", nl_setsockopt((int)fd, level, name, msg, 4097),
           -EMSGSIZE);
    expect("  negative length: EINVAL (the socket layer's)",
           nl_setsockopt((int)fd, level, name, msg, -1), -EINVAL);
    expect("  a bad address: EFAULT", nl_setsockopt((int)fd, level, name, (void *)16, 64),
           -EFAULT);
    expect("  no key manager: EINVAL", nl_setsockopt((int)fd, level, name, msg, 72), -EINVAL);
    p_close((int)fd);
}

} // namespace

int main(int, char **, char **)
{
    stat_file();
    sysctls();
    namespace_sysctls();
    policy_options(AF_INET, IPPROTO_IP, IP_XFRM_POLICY, "IP_XFRM_POLICY");
    policy_options(AF_INET6, IPPROTO_IPV6, IPV6_XFRM_POLICY, "IPV6_XFRM_POLICY");
    return all_ok ? 0 : 1;
}
