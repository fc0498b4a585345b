// quotactl from a process: the sync of every file system and its type
// check, and the refusals before any file system is reached: no device
// named, no such path, a path that is no block device, a bad name pointer,
// a block device with nothing mounted on it, for root and for uid 1000.
#include <tovra_user.h>
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <uapi/tovra/quota.h>
#include <uapi/tovra/stat.h>
#include <uapi/tovra/fcntl.h>

namespace {

constexpr const char *NODE = "/tmp/quota-blk";  // a block device no driver has
constexpr const char *FILE = "/tmp/quota-file";

long quotactl(unsigned int cmd, const char *special, unsigned id, void *addr)
{
    return u_sys(__NR_quotactl, (long)cmd, (long)special, (long)id, (long)addr);
}

void requests()
{
    struct if_dqblk q;
    struct row {
        const char *name;
        unsigned int cmd;
        const char *special;
        long ret;
    };
    const row rows[] = {
        {"sync of user quotas everywhere", QCMD(Q_SYNC, USRQUOTA), nullptr, 0},
        {"sync of group quotas everywhere", QCMD(Q_SYNC, GRPQUOTA), nullptr, 0},
        {"sync of project quotas", QCMD(Q_SYNC, PRJQUOTA), nullptr, -EINVAL},
        {"sync of type 200", QCMD(Q_SYNC, 200), nullptr, -EINVAL},
        {"a command without a device", QCMD(Q_GETQUOTA, USRQUOTA), nullptr, -ENODEV},
        {"quota on without a device", QCMD(Q_QUOTAON, USRQUOTA), nullptr, -ENODEV},
        {"no such path", QCMD(Q_GETQUOTA, USRQUOTA), "/tmp/quota-none", -ENOENT},
        {"a regular file", QCMD(Q_GETQUOTA, USRQUOTA), FILE, -ENOTBLK},
        {"a character device", QCMD(Q_GETINFO, USRQUOTA), "/dev/console", -ENOTBLK},
        {"a bad name pointer", QCMD(Q_GETQUOTA, USRQUOTA), (const char *)16, -EFAULT},
        {"nothing mounted on the device", QCMD(Q_GETQUOTA, USRQUOTA), NODE, -ENODEV},
        {"quota on, nothing mounted", QCMD(Q_QUOTAON, USRQUOTA), NODE, -ENODEV},
    };
    for (const row &r : rows)
        expect(r.name, quotactl(r.cmd, r.special, 0, &q), r.ret);
}

int as_user(void *)
{
    if (u_setresuid(1000, 1000, 1000) != 0)
        return 2;
    all_ok = true;
    requests();
    return all_ok ? 0 : 1;
}

} // namespace

int main(int, char **, char **)
{
    long fd = p_open(FILE, O_CREAT | O_WRONLY, 0644);
    check("a plain file", fd >= 0, "open failed");
    if (fd >= 0)
        p_close((int)fd);
    p_unlink(NODE);
    expect("a block device node", p_mknod(NODE, S_IFBLK | 0666, (250 << 8) | 7), 0);
    requests();
    expect("the same as uid 1000", u_fork_wait(as_user, nullptr), 0);
    p_unlink(NODE);
    p_unlink(FILE);
    return all_ok ? 0 : 1;
}
