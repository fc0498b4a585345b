// Wireless-extension requests from user space reach the device layer: on a
// device without wireless support they are unsupported (not unknown), sets
// need CAP_NET_ADMIN, a missing device is reported; /proc/net/wireless has
// its header and no line for lo.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <tovra_user_netlink.h>
#include <tovra_user_tty.h>
#include <uapi/tovra/wireless.h>
#include <uapi/tovra/fcntl.h>

namespace {

constexpr uint32_t NOBODY = 65534;
int usock;

long iw(const char *name, unsigned int cmd, struct iwreq &r)
{
    for (int i = 0; i < 16; i++)
        r.ifr_ifrn.ifrn_name[i] = 0;
    for (int i = 0; name[i] && i < 15; i++)
        r.ifr_ifrn.ifrn_name[i] = name[i];
    return p_ioctl(usock, cmd, (long)&r);
}

int unprivileged(void *)
{
    if (u_setresuid(NOBODY, NOBODY, NOBODY))
        return 2;
    struct iwreq r = {};
    bool ok = u_expect("nobody: set mode: EPERM", iw("lo", SIOCSIWMODE, r), -EPERM);
    ok &= u_expect("nobody: get key: EPERM", iw("lo", SIOCGIWENCODE, r), -EPERM);
    ok &= u_expect("nobody: get name reaches the device", iw("lo", SIOCGIWNAME, r), -EOPNOTSUPP);
    return ok ? 0 : 1;
}

} // namespace

int main(int, char **, char **)
{
    usock = (int)sc(SYS_SOCKET, AF_UNIX, SOCK_DGRAM, 0);
    check("socket", usock >= 0, "socket failed");
    struct iwreq r = {};
    expect("lo: get name: EOPNOTSUPP", iw("lo", SIOCGIWNAME, r), -EOPNOTSUPP);
    struct iw_statistics st;
    r.u.data.pointer = &st;
    r.u.data.length = sizeof(st);
    expect("lo: statistics: EOPNOTSUPP", iw("lo", SIOCGIWSTATS, r), -EOPNOTSUPP);
    r.u.data.pointer = nullptr;
    expect("lo: statistics into no buffer: EFAULT", iw("lo", SIOCGIWSTATS, r), -EFAULT);
    expect("lo: private request: EOPNOTSUPP", iw("lo", SIOCIWFIRSTPRIV, r), -EOPNOTSUPP);
    expect("no such device: ENODEV", iw("nosuchwl0", SIOCGIWNAME, r), -ENODEV);
    expect("block at a bad address: EFAULT", p_ioctl(usock, SIOCGIWNAME, 16), -EFAULT);
    expect("nobody", u_fork_wait(unprivileged, nullptr), 0);

    expect("proc", t_mount_fs("/proc", "proc"), 0);
    static char text[1024];
    int fd = (int)p_open("/proc/net/wireless", O_RDONLY);
    check("open /proc/net/wireless", fd >= 0, "open");
    long n = fd >= 0 ? p_read(fd, text, sizeof(text) - 1) : -1;
    check("read /proc/net/wireless", n > 0, "read");
    if (n > 0) {
        text[n] = 0;
        check("header with the version", p_contains(text, "| beacon | 22\n"), text);
        check("no line for lo", !p_contains(text, "    lo:"), text);
    }
    if (fd >= 0)
        p_close(fd);
    return all_ok ? 0 : 1;
}
