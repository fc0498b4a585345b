// In-kernel tests of the control file system and the netlink notices in a
// boot that chose the module: the root files' texts, refused value writes
// that change nothing, policy load through the file with its rebuilt
// directories (also for a class with an unnamed permission value), the
// enforcement switch with its record, notice and status page, booleans
// pending and committed, the query files, the policy read-out, the status
// page's mapping rules, and mutated policies loaded under enforcement.
#include <tovra/ktest.h>
#include <tovra/ktest_audit.h>
#include <tovra/ktest_mm.h>
#include <tovra/ktest_threads.h>
#include <tovra/completion.h>
#include <tovra/cpumask.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/fs_super.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/kdev_t.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/mount.h>
#include <tovra/net.h>
#include <tovra/netlink.h>
#include <tovra/slab.h>
#include <tovra/syscalls.h>
#include <tovra/timer.h>
#include <tovra/socket.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/vmalloc.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/setovra_netlink.h>
#include "include/avc.h"
#include "include/ktest_domain.h"
#include "include/objsec.h"
#include "include/setovrafs.h"
#include "include/stvnl.h"
#include "ss/policy_mutate.h"
#include "../../kernel/ktest/uprog.h"
#include <setovra_hooks_ktest_policies.h>

namespace {

struct file *ctl_open(const char *name, int flags)
{
    struct vfsmount *mnt = setovrafs_mount();
    if (!mnt)
        return static_cast<struct file *>(ERR_PTR(-ENOENT));
    return file_open_root(mnt->mnt_root, mnt, name, flags);
}

ssize_t ctl_write_at(struct file *f, const void *buf, size_t len, loff_t pos)
{
    kernel_ds_guard ds;
    return vfs_write(f, as_user_ptr(static_cast<const char *>(buf)), len, &pos);
}

ssize_t ctl_read(struct file *f, char *buf, size_t len, loff_t pos = 0)
{
    kernel_ds_guard ds;
    return vfs_read(f, as_user_ptr(buf), len, &pos);
}

// One write of len bytes on a fresh open: the result, or the open's error.
ssize_t ctl_write(const char *name, const void *buf, size_t len, loff_t pos = 0)
{
    struct file *f = ctl_open(name, O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t rc = ctl_write_at(f, buf, len, pos);
    filp_close(f, nullptr);
    return rc;
}

ssize_t ctl_puts(const char *name, const char *text)
{
    return ctl_write(name, text, strlen(text));
}

// The file's whole text (NUL-terminated in out), or the error.
ssize_t ctl_text(const char *name, char *out, size_t cap)
{
    struct file *f = ctl_open(name, O_RDONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t n = ctl_read(f, out, cap - 1);
    filp_close(f, nullptr);
    out[n > 0 ? n : 0] = '\0';
    return n;
}

bool text_is(const char *name, const char *want)
{
    char buf[64];
    return ctl_text(name, buf, sizeof(buf)) >= 0 && !strcmp(buf, want);
}

// Write a request and read its answer on one open file.
ssize_t ask(const char *name, const char *req, char *answer, size_t cap)
{
    struct file *f = ctl_open(name, O_RDWR);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t rc = ctl_write_at(f, req, strlen(req), 0);
    if (rc >= 0)
        rc = ctl_read(f, answer, cap);
    filp_close(f, nullptr);
    return rc;
}

u32 sid_of(const char *text)
{
    u32 sid = 0;
    if (security_context_to_sid(text, (u32)strlen(text), &sid, GFP_KERNEL))
        return 0;
    return sid;
}

// A listener of the notices; unprivileged when asked (no capabilities).
struct listener {
    struct socket *sock = nullptr;
    int err;
    explicit listener(bool unprivileged = false)
    {
        const struct cred *old = nullptr;
        struct cred *weak = nullptr;
        if (unprivileged) {
            weak = prepare_creds();
            if (!weak) {
                err = -ENOMEM;
                return;
            }
            weak->cap_effective = __cap_empty_set;
            old = override_creds(weak);
        }
        err = sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_SETOVRA, &sock);
        if (!err) {
            struct sockaddr_nl a = {};
            a.nl_family = AF_NETLINK;
            a.nl_groups = 1u << (STVNLGRP_AVC - 1);
            err = kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
        }
        if (unprivileged) {
            revert_creds(old);
            put_cred(weak);
        }
    }
    ~listener()
    {
        if (sock)
            sock_release(sock);
    }
    listener(const listener &) = delete;
    listener &operator=(const listener &) = delete;
    // The next notice: its length (or an error), type and payload word.
    int next(u16 *type, u32 *val)
    {
        unsigned char buf[64];
        struct kvec vec = { buf, sizeof(buf) };
        struct msghdr msg = {};
        int n = kernel_recvmsg(sock, &msg, &vec, 1, sizeof(buf), MSG_DONTWAIT);
        if (n < (int)NLMSG_HDRLEN + 4)
            return n < 0 ? n : -EBADMSG;
        auto *nlh = reinterpret_cast<struct nlmsghdr *>(buf);
        *type = nlh->nlmsg_type;
        memcpy(val, nlmsg_data(nlh), 4);
        if (nlh->nlmsg_len != (u32)n || nlh->nlmsg_flags || nlh->nlmsg_seq || nlh->nlmsg_pid)
            return -EBADMSG;
        return n;
    }
    bool none()
    {
        u16 t;
        u32 v;
        return next(&t, &v) == -EAGAIN;
    }
};

// Closed with its release done (a kernel thread's last reference is
// otherwise dropped later by a work item).
void close_now(struct file *f)
{
    filp_close(f, nullptr);
    flush_delayed_fput();
}

struct setovra_kernel_status status_now()
{
    struct setovra_kernel_status st = {};
    struct page *p = setovra_kernel_status_page();
    if (p)
        memcpy(&st, page_address(p), sizeof(st));
    return st;
}

// The case runs with the file system's policy loaded through the load
// file, permissive, as the kernel domain; the hook suite's policy, mode
// and cache come back at the end.
struct fs_fixture {
    int enforcing = setovra_enforcing;
    int load_rc;
    cred_guard creds;
    fs_fixture()
    {
        setovra_enforcing = 0;
        as_domain kernel_dom(SETOVRA_SID_KERNEL);
        load_rc = (int)ctl_write("load", setovra_kt_fs, sizeof(setovra_kt_fs));
    }
    ~fs_fixture()
    {
        setovra_enforcing = 0;
        ctl_write("load", setovra_kt_hooks, sizeof(setovra_kt_hooks));
        setovra_enforcing = enforcing;
        avc_ss_reset(0);
    }
    bool ok() const { return load_rc == (int)sizeof(setovra_kt_fs); }
};

} // namespace

KTEST(setovra_fs, root_files_and_mount)
{
    fs_fixture fx;
    KASSERT(fx.ok(), "load %d", fx.load_rc);
    KEXPECT(text_is("policyvers", "29"));
    KEXPECT(text_is("mls", "0"));
    KEXPECT(text_is("deny_unknown", "0"));
    KEXPECT(text_is("reject_unknown", "0"));
    KEXPECT(text_is("enforce", "0"));
    KEXPECT(text_is("avc/cache_threshold", "512"));
    KEXPECT_EQ(ctl_puts("disable", "1"), -EINVAL);
    // A transaction file read before any request answers nothing.
    char buf[128];
    KEXPECT_EQ(ctl_text("access", buf, sizeof(buf)), 0);
    // An initial context reads as its text with the NUL.
    KEXPECT_EQ(ctl_text("initial_contexts/kernel", buf, sizeof(buf)),
               (ssize_t)sizeof("system_u:system_r:kernel_t"));
    KEXPECT(!strcmp(buf, "system_u:system_r:kernel_t"), "%s", buf);
    // Reads honour the position.
    struct file *f = ctl_open("policyvers", O_RDONLY);
    KASSERT(!IS_ERR(f));
    KEXPECT_EQ(ctl_read(f, buf, sizeof(buf), 1), 1);
    KEXPECT_EQ(buf[0], '9');
    filp_close(f, nullptr);
    // The null device, labelled devnull.
    f = ctl_open("null", O_RDONLY);
    KASSERT(!IS_ERR(f));
    struct inode *ni = file_inode(f);
    KEXPECT(S_ISCHR(ni->i_mode) && ni->i_rdev == MKDEV(1, 3));
    auto *isec = static_cast<struct inode_security_struct *>(ni->i_security);
    KEXPECT(isec && isec->sid == SETOVRA_SID_DEVNULL && isec->sclass == SECCLASS_CHR_FILE);
    filp_close(f, nullptr);
    // Every mount is the one instance.
    struct file_system_type *type = get_fs_type("setovrafs");
    KASSERT(type);
    struct vfsmount *m = vfs_kern_mount(type, 0, "setovrafs", nullptr);
    KASSERT(!IS_ERR(m));
    KEXPECT_EQ(m->mnt_sb, setovrafs_mount()->mnt_sb);
    KEXPECT_EQ(m->mnt_sb->s_magic, (unsigned long)STV_MAGIC);
    mntput(m);
}

// Writes to the value files with wrong lengths, positions or texts are
// refused and change nothing: not the switches, not the policy.
KTEST(setovra_fs, value_writes_refused)
{
    fs_fixture fx;
    KASSERT(fx.ok(), "load %d", fx.load_rc);
    static char big[PAGE_SIZE];
    memset(big, '1', sizeof(big));
    const char *files[] = { "enforce", "checkreqprot", "avc/cache_threshold", "commit_pending_bools",
                            "booleans/flag" };
    struct {
        const char *text;
        size_t len;
        loff_t pos;
        int err;
    } cases[] = {
        { big, PAGE_SIZE, 0, -ENOMEM },
        { big, PAGE_SIZE + 1, 0, -ENOMEM },
        { "1", 1, 1, -EINVAL },
        { "x", 1, 0, -EINVAL },
        { "", 0, 0, -EINVAL },
        { " ", 1, 0, -EINVAL },
        // Too large for the value: not stored wrapped (as 0).
        { "4294967296", 10, 0, -EINVAL },
        { "18446744073709551616\n", 21, 0, -EINVAL },
    };
    u32 seq = latest_granting;
    unsigned threshold = avc_cache_threshold, crp = setovra_checkreqprot;
    for (const char *name : files)
        for (const auto &c : cases)
            KEXPECT_EQ(ctl_write(name, c.text, c.len, c.pos), (ssize_t)c.err, "%s len %zu pos %lld", name,
                       c.len, (long long)c.pos);
    KEXPECT_EQ(setovra_enforcing, 0);
    KEXPECT_EQ(avc_cache_threshold, threshold);
    KEXPECT_EQ(setovra_checkreqprot, crp);
    KEXPECT_EQ(latest_granting, seq);
    KEXPECT(text_is("booleans/flag", "0 0"));
    // A user pointer that faults copies nothing.
    {
        ktest_mm::test_space space;
        KASSERT(space);
        loff_t pos = 0;
        struct file *f = ctl_open("enforce", O_WRONLY);
        KASSERT(!IS_ERR(f));
        KEXPECT_EQ(vfs_write(f, user_ptr<const char>(0x1000), 2, &pos), (ssize_t)-EFAULT);
        filp_close(f, nullptr);
    }
    KEXPECT_EQ(setovra_enforcing, 0);
    // Images refused by the loader or by size leave the policy running.
    KEXPECT_EQ(ctl_write("load", setovra_kt_fs, sizeof(setovra_kt_fs) / 2), (ssize_t)-EINVAL);
    KEXPECT_EQ(ctl_write("load", setovra_kt_fs, (64u << 20) + 1), (ssize_t)-EFBIG);
    KEXPECT_EQ(ctl_write("load", setovra_kt_fs, sizeof(setovra_kt_fs), 1), (ssize_t)-EINVAL);
    KEXPECT_EQ(latest_granting, seq);
    KEXPECT(text_is("class/security/index", "3"));
}

KTEST(setovra_fs, load_rebuilds_and_notifies)
{
    fs_fixture fx;
    KASSERT(fx.ok(), "load %d", fx.load_rc);
    listener l;
    KASSERT(l.err == 0, "%d", l.err);
    audit_collect audit;
    u32 before = latest_granting;
    KEXPECT_EQ(ctl_write("load", setovra_kt_fs, sizeof(setovra_kt_fs)), (ssize_t)sizeof(setovra_kt_fs));
    KEXPECT_EQ(latest_granting, before + 1);
    u16 type = 0;
    u32 val = 0;
    KEXPECT_EQ(l.next(&type, &val), 20);
    KEXPECT_EQ(type, (u16)STVNL_MSG_POLICYLOAD);
    KEXPECT_EQ(val, latest_granting);
    KEXPECT(l.none());
    KEXPECT_EQ(audit.count(1403, "policy loaded auid="), 1);
    KEXPECT_EQ(status_now().policyload, latest_granting);
    // The policy's classes with their numbers, its capabilities, its booleans.
    struct {
        const char *file;
        const char *text;
    } texts[] = {
        { "class/file/index", "1" },         { "class/file/perms/read", "1" },
        { "class/file/perms/entrypoint", "5" }, { "class/security/index", "3" },
        { "class/security/perms/read_policy", "12" }, { "class/dir/perms/search", "5" },
        { "policy_capabilities/open_perms", "1" }, { "policy_capabilities/network_peer_controls", "0" },
        { "booleans/flag", "0 0" },          { "booleans/other", "1 1" },
    };
    for (const auto &t : texts)
        KEXPECT(text_is(t.file, t.text), "%s", t.file);
    // The booleans' files carry the label of their path rule.
    struct file *f = ctl_open("booleans/flag", O_RDONLY);
    KASSERT(!IS_ERR(f));
    auto *isec = static_cast<struct inode_security_struct *>(file_inode(f)->i_security);
    KEXPECT(isec && isec->sid == sid_of("system_u:object_r:bool_t"));
    // After a reload with other booleans the open file is stale.
    KEXPECT_EQ(ctl_write("load", setovra_kt_hooks, sizeof(setovra_kt_hooks)), (ssize_t)sizeof(setovra_kt_hooks));
    char buf[16];
    KEXPECT_EQ(ctl_read(f, buf, sizeof(buf)), (ssize_t)-EINVAL);
    filp_close(f, nullptr);
    KEXPECT(IS_ERR(ctl_open("booleans/flag", O_RDONLY)));
    // Its policy has no path rule for them: unlabeled, not missing.
    KEXPECT(text_is("booleans/open_bin", "0 0"));
    f = ctl_open("booleans/open_bin", O_RDONLY);
    KASSERT(!IS_ERR(f));
    isec = static_cast<struct inode_security_struct *>(file_inode(f)->i_security);
    KEXPECT(isec && isec->sid == SETOVRA_SID_UNLABELED);
    filp_close(f, nullptr);
    KEXPECT(IS_ERR(ctl_open("class/security/index", O_RDONLY)));
}

// A permission value no name holds leaves no file and no hole in the
// others' numbers.
KTEST(setovra_fs, permission_value_unnamed)
{
    fs_fixture fx;
    KASSERT(fx.ok(), "load %d", fx.load_rc);
    KEXPECT_EQ(ctl_write("load", setovra_kt_fs_perm_gap, sizeof(setovra_kt_fs_perm_gap)),
               (ssize_t)sizeof(setovra_kt_fs_perm_gap));
    KEXPECT(text_is("class/file/perms/read", "1"));
    KEXPECT(text_is("class/file/perms/entrypoint", "5"));
    KEXPECT(text_is("class/process/index", "2"));
}

KTEST(setovra_fs, enforce_switch)
{
    fs_fixture fx;
    KASSERT(fx.ok(), "load %d", fx.load_rc);
    listener l(true);
    KASSERT(l.err == 0, "unprivileged listener %d", l.err);
    audit_collect audit;
    struct setovra_kernel_status st0 = status_now();
    KEXPECT_EQ(st0.sequence % 2, 0u);
    u16 type = 0;
    u32 val = 0;
    // On: one record, one notice, the page updated; the same value again
    // does nothing.
    KEXPECT_EQ(ctl_puts("enforce", "1"), 1);
    KEXPECT_EQ(ctl_puts("enforce", "1"), 1);
    KEXPECT_EQ(setovra_enforcing, 1);
    KEXPECT(text_is("enforce", "1"));
    KEXPECT_EQ(audit.count(1404, "enforcing=1 old_enforcing=0 auid="), 1);
    KEXPECT_EQ(l.next(&type, &val), 20);
    KEXPECT_EQ(type, (u16)STVNL_MSG_SETENFORCE);
    KEXPECT_EQ(val, 1u);
    KEXPECT(l.none());
    struct setovra_kernel_status st1 = status_now();
    KEXPECT_EQ(st1.enforcing, 1u);
    KEXPECT_EQ(st1.sequence, st0.sequence + 2);
    // Enforcing: user_t may not switch, nor load, nor query labels.
    u32 user = sid_of("system_u:system_r:user_t");
    KASSERT(user);
    {
        as_domain as(user);
        KEXPECT_EQ(ctl_puts("enforce", "0"), (ssize_t)-EACCES);
        KEXPECT_EQ(ctl_write("load", setovra_kt_fs, sizeof(setovra_kt_fs)), (ssize_t)-EACCES);
        char ans[64];
        KEXPECT_EQ(ask("create", "system_u:system_r:kernel_t system_u:object_r:tmp_t 1", ans, sizeof(ans)),
                   (ssize_t)-EACCES);
        KEXPECT_EQ(ask("context", "system_u:system_r:kernel_t", ans, sizeof(ans)), (ssize_t)-EACCES);
        KEXPECT_EQ(audit.count(1400, "{ setenforce }"), 1);
    }
    KEXPECT_EQ(setovra_enforcing, 1);
    KEXPECT(l.none());
    // Off, and then off again as user_t: nothing changes, so nothing is asked.
    KEXPECT_EQ(ctl_puts("enforce", "0"), 1);
    KEXPECT_EQ(l.next(&type, &val), 20);
    KEXPECT_EQ(val, 0u);
    {
        as_domain as(user);
        KEXPECT_EQ(ctl_puts("enforce", "0"), 1);
    }
    // Asked, the permission would have left a record even permissive.
    KEXPECT_EQ(audit.count(1400, "{ setenforce }"), 1);
    KEXPECT_EQ(status_now().sequence, st0.sequence + 4);
    KEXPECT_EQ(status_now().enforcing, 0u);
    // Any non-zero value enforces and is stored as written.
    KEXPECT_EQ(ctl_puts("enforce", "-3"), 2);
    KEXPECT(text_is("enforce", "-3"));
    KEXPECT_EQ(ctl_puts("enforce", "0"), 1);
}

KTEST(setovra_fs, booleans_pending_and_commit)
{
    fs_fixture fx;
    KASSERT(fx.ok(), "load %d", fx.load_rc);
    listener l;
    KASSERT(l.err == 0);
    u32 user = sid_of("system_u:system_r:user_t"), tmp = sid_of("system_u:object_r:tmp_t");
    KASSERT(user && tmp);
    auto user_may_write = [&] {
        struct av_decision avd;
        security_compute_av(user, tmp, SECCLASS_FILE, &avd);
        return (avd.allowed & FILE__WRITE) != 0;
    };
    KEXPECT(!user_may_write());
    KEXPECT_EQ(ctl_puts("booleans/flag", "7"), 1);
    KEXPECT(text_is("booleans/flag", "0 1"));
    KEXPECT_EQ(ctl_puts("commit_pending_bools", "0"), 1);
    KEXPECT(text_is("booleans/flag", "0 1"));
    KEXPECT(l.none());
    KEXPECT(!user_may_write());
    u32 seq = latest_granting;
    KEXPECT_EQ(ctl_puts("commit_pending_bools", "1"), 1);
    KEXPECT(text_is("booleans/flag", "1 1"));
    KEXPECT(text_is("booleans/other", "1 1"));
    KEXPECT(user_may_write());
    u16 type = 0;
    u32 val = 0;
    KEXPECT_EQ(l.next(&type, &val), 20);
    KEXPECT_EQ(type, (u16)STVNL_MSG_POLICYLOAD);
    KEXPECT_EQ(val, seq + 1);
    // Enforcing, user_t may not set a boolean; the pending value stays.
    setovra_enforcing = 1;
    {
        as_domain as(user);
        KEXPECT_EQ(ctl_puts("booleans/flag", "0"), (ssize_t)-EACCES);
        KEXPECT_EQ(ctl_puts("commit_pending_bools", "1"), (ssize_t)-EACCES);
    }
    setovra_enforcing = 0;
    KEXPECT(text_is("booleans/flag", "1 1"));
}

KTEST(setovra_fs, queries)
{
    fs_fixture fx;
    KASSERT(fx.ok(), "load %d", fx.load_rc);
    setovra_enforcing = 1;
    const char *K = "system_u:system_r:kernel_t", *TMP = "system_u:object_r:tmp_t";
    char req[160];
    char ans[256];
    struct {
        const char *file;
        const char *target;   // after the source
        const char *answer;   // nullptr: the error
        ssize_t err;
    } cases[] = {
        { "create", "system_u:object_r:tmp_t 1", "system_u:object_r:new_t", 0 },
        { "create", "system_u:object_r:tmp_t 1 my+file%2e", "system_u:object_r:named_t", 0 },
        { "create", "system_u:object_r:tmp_t 1 my+file%2E", "system_u:object_r:named_t", 0 },
        { "create", "system_u:object_r:tmp_t 1 other", "system_u:object_r:new_t", 0 },
        { "create", "system_u:object_r:tmp_t 1 bad%zz", nullptr, -EINVAL },
        { "create", "system_u:object_r:tmp_t 1 bad%2", nullptr, -EINVAL },
        { "create", "system_u:object_r:tmp_t", nullptr, -EINVAL },
        { "member", "system_u:object_r:tmp_t 1", "system_u:object_r:member_t", 0 },
        { "relabel", "system_u:object_r:tmp_t 1", "system_u:object_r:relabel_t", 0 },
        { "relabel", "system_u:object_r:nosuch_t 1", nullptr, -EINVAL },
        { "access", "system_u:object_r:etc_t 1", nullptr, 0 },
        { "access", "system_u:object_r:etc_t", nullptr, -EINVAL },
        { "access", "nonsense 1", nullptr, -EINVAL },
    };
    for (const auto &c : cases) {
        snprintf(req, sizeof(req), "%s %s", K, c.target);
        memset(ans, 0, sizeof(ans));
        ssize_t rc = ask(c.file, req, ans, sizeof(ans));
        if (c.err) {
            KEXPECT_EQ(rc, c.err, "%s %s", c.file, c.target);
        } else if (c.answer) {
            KEXPECT_EQ(rc, (ssize_t)strlen(c.answer) + 1, "%s %s", c.file, c.target);
            KEXPECT(!strcmp(ans, c.answer), "%s %s: %s", c.file, c.target, ans);
        } else {
            // read and getattr are bits 0 and 2 of the policy's file class.
            char want[64];
            snprintf(want, sizeof(want), "5 ffffffff 0 ffffffff %u 0", latest_granting);
            KEXPECT(rc > 0 && !strcmp(ans, want), "%s: %s", c.target, ans);
        }
    }
    // context: the canonical text with its NUL.
    KEXPECT_EQ(ask("context", K, ans, sizeof(ans)), (ssize_t)strlen(K) + 1);
    KEXPECT(!strcmp(ans, K));
    KEXPECT_EQ(ask("context", "system_u:system_r:nosuch_t", ans, sizeof(ans)), (ssize_t)-EINVAL);
    // user: the count, then each reachable context.
    snprintf(req, sizeof(req), "%s system_u", K);
    ssize_t n = ask("user", req, ans, sizeof(ans));
    KEXPECT(n > 2 && !strcmp(ans, "2"), "%zd %s", n, ans);
    size_t off = strlen(ans) + 1;
    KEXPECT(!strcmp(ans + off, K) || !strcmp(ans + off, "system_u:system_r:user_t"), "%s", ans + off);
    off += strlen(ans + off) + 1;
    KEXPECT(!strcmp(ans + off, K) || !strcmp(ans + off, "system_u:system_r:user_t"), "%s", ans + off);
    KEXPECT_EQ((ssize_t)(off + strlen(ans + off) + 1), n);
    snprintf(req, sizeof(req), "%s", K);
    KEXPECT_EQ(ask("user", req, ans, sizeof(ans)), (ssize_t)-EINVAL);
    // One request per open file; a request of 4092 bytes or more is too big.
    struct file *f = ctl_open("create", O_RDWR);
    KASSERT(!IS_ERR(f));
    snprintf(req, sizeof(req), "%s %s 1", K, TMP);
    KEXPECT_EQ(ctl_write_at(f, req, strlen(req), 0), (ssize_t)strlen(req));
    KEXPECT_EQ(ctl_write_at(f, req, strlen(req), 0), (ssize_t)-EBUSY);
    filp_close(f, nullptr);
    static char big[4096];
    memset(big, 'a', sizeof(big));
    KEXPECT_EQ(ctl_write("context", big, 4092), (ssize_t)-EFBIG);
    KEXPECT_EQ(ctl_write("context", big, 4091), (ssize_t)-EINVAL);
    setovra_enforcing = 0;
}

KTEST(setovra_fs, objname_decoding)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        { "my+file%2e", "my file." }, { "%41%62c", "Abc" }, { "plain", "plain" }, { "", "" },
        { "%", nullptr }, { "%4", nullptr }, { "%g1", nullptr }, { "a%2", nullptr },
    };
    for (const auto &c : cases) {
        char buf[32];
        strlcpy(buf, c.in, sizeof(buf));
        int rc = stv_decode_objname(buf);
        if (c.out)
            KEXPECT(rc == 0 && !strcmp(buf, c.out), "%s -> %s (%d)", c.in, buf, rc);
        else
            KEXPECT_EQ(rc, -EINVAL, "%s", c.in);
    }
}

KTEST(setovra_fs, policy_readout_and_status)
{
    fs_fixture fx;
    KASSERT(fx.ok(), "load %d", fx.load_rc);
    // Opened for writing (as the administrator may), to show that a shared
    // mapping still never becomes writable.
    struct file *f = ctl_open("policy", O_RDWR);
    KASSERT(!IS_ERR(f), "%ld", PTR_ERR(f));
    KEXPECT_EQ(PTR_ERR(ctl_open("policy", O_RDONLY)), (long)-EBUSY);
    KEXPECT_EQ((size_t)i_size_read(file_inode(f)), security_policydb_len());
    size_t len = security_policydb_len();
    char *img = static_cast<char *>(vmalloc(len));
    KASSERT(img);
    ssize_t n = ctl_read(f, img, len);
    KEXPECT(n > 0 && (size_t)n <= len, "%zd", n);
    {
        ktest_mm::test_space space;
        KASSERT(space);
        size_t pages = PAGE_ALIGN(len) >> PAGE_SHIFT;
        KEXPECT_EQ((long)vm_mmap(f, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0), (long)-EACCES);
        unsigned long addr = vm_mmap(f, 0, (pages + 1) * PAGE_SIZE, PROT_READ, MAP_SHARED, 0);
        KASSERT(!IS_ERR_VALUE(addr), "%ld", (long)addr);
        static char first[64];
        KEXPECT_EQ(copy_from_user(first, user_ptr<const void>(addr), sizeof(first)), 0ul);
        KEXPECT(n > 0 && !memcmp(first, img, sizeof(first)));
        KEXPECT_NE(copy_from_user(first, user_ptr<const void>(addr + pages * PAGE_SIZE), 1), 0ul);
        KEXPECT_EQ(sys_mprotect(addr, PAGE_SIZE, PROT_READ | PROT_WRITE), (long)-EACCES);
        // A page 4 GiB into the file lies past the image, not at its start.
        unsigned long far = vm_mmap_pgoff(f, 0, PAGE_SIZE, PROT_READ, MAP_SHARED, 1ul << (32 - PAGE_SHIFT));
        KASSERT(!IS_ERR_VALUE(far), "%ld", (long)far);
        KEXPECT_NE(copy_from_user(first, user_ptr<const void>(far), 1), 0ul);
    }
    close_now(f);
    // The image read out loads again, through the load file.
    if (n > 0)
        KEXPECT_EQ(ctl_write("load", img, (size_t)n), n);
    vfree(img);
    f = ctl_open("policy", O_RDONLY);
    KEXPECT(!IS_ERR(f));
    if (!IS_ERR(f))
        close_now(f);

    // The status record, and its page's mapping rules.
    f = ctl_open("status", O_RDONLY);
    KASSERT(!IS_ERR(f));
    struct setovra_kernel_status st;
    KEXPECT_EQ(ctl_read(f, reinterpret_cast<char *>(&st), sizeof(st) + 8), (ssize_t)20);
    KEXPECT_EQ(st.version, 1u);
    KEXPECT_EQ(st.policyload, latest_granting);
    KEXPECT_EQ(st.deny_unknown, 0u);
    {
        ktest_mm::test_space space;
        KASSERT(space);
        struct {
            unsigned long len, prot, flags, pgoff;
            long err;
        } maps[] = {
            { 2 * PAGE_SIZE, PROT_READ, MAP_SHARED, 0, -EIO },
            { PAGE_SIZE, PROT_READ, MAP_SHARED, 1, -EIO },
            { PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0, -EPERM },
            { PAGE_SIZE, PROT_READ, MAP_SHARED, 0, 0 },
        };
        for (const auto &m : maps) {
            unsigned long addr = vm_mmap(f, 0, m.len, m.prot, m.flags, m.pgoff << PAGE_SHIFT);
            if (m.err)
                KEXPECT_EQ((long)addr, m.err, "len %lu prot %lu off %lu", m.len, m.prot, m.pgoff);
            else
                KEXPECT(!IS_ERR_VALUE(addr), "%ld", (long)addr);
        }
    }
    filp_close(f, nullptr);
    f = ctl_open("avc/cache_stats", O_RDONLY);
    KASSERT(!IS_ERR(f));
    static char stats[4096];
    n = ctl_read(f, stats, sizeof(stats) - 1);
    filp_close(f, nullptr);
    KASSERT(n > 0);
    stats[n] = '\0';
    const char *header = "lookups hits misses allocations reclaims frees\n";
    KEXPECT(!strncmp(stats, header, strlen(header)));
    int lines = 0;
    for (ssize_t i = 0; i < n; i++)
        lines += stats[i] == '\n';
    KEXPECT_EQ(lines, 1 + (int)num_possible_cpus());
    KEXPECT_EQ(ctl_text("avc/hash_stats", stats, sizeof(stats)) > 0, true);
    KEXPECT(strstr(stats, "entries: "), "%s", stats);
}

// The loader fed mutants of the policy through the load file while
// enforcing: every refusal leaves the running policy and its decisions.
KTEST(setovra_fs, mutated_policies_enforcing)
{
    fs_fixture fx;
    KASSERT(fx.ok(), "load %d", fx.load_rc);
    setovra_enforcing = 1;
    u32 kernel = SETOVRA_SID_KERNEL, etc = sid_of("system_u:object_r:etc_t");
    KASSERT(etc);
    static char m[sizeof(setovra_kt_fs)];
    u32 seed = 0x5e7af5u;
    int refused = 0;
    for (int round = 0; round < 300; round++) {
        memcpy(m, setovra_kt_fs, sizeof(m));
        size_t len = sizeof(m);
        policy_mutate(m, &len, seed);
        u32 seq = latest_granting;
        ssize_t rc = ctl_write("load", m, len);
        if (latest_granting != seq) {
            // A mutant that is still a policy, which may deny the kernel
            // domain anything: back to the real one while permissive.
            setovra_enforcing = 0;
            KASSERT(ctl_write("load", setovra_kt_fs, sizeof(setovra_kt_fs)) == (ssize_t)sizeof(setovra_kt_fs));
            setovra_enforcing = 1;
            avc_ss_reset(0);
            continue;
        }
        refused++;
        // Malformed, or a name or key given twice.
        KASSERT(rc == -EINVAL || rc == -EEXIST, "round %d: %zd", round, rc);
        KASSERT(latest_granting == seq, "round %d", round);
    }
    KEXPECT(refused > 150, "%d", refused);
    KEXPECT_EQ(avc_has_perm(kernel, etc, SECCLASS_FILE, FILE__READ, nullptr), 0);
    KEXPECT_EQ(avc_has_perm(kernel, etc, SECCLASS_FILE, FILE__WRITE, nullptr), -EACCES);
    setovra_enforcing = 0;
}

// A socket that cannot be made is an error, not the end of the machine;
// without the socket the switch and loads still work and no notice is sent.
KTEST(setovra_fs, no_socket)
{
    struct sock *saved = stvnl;
    KEXPECT_EQ(stvnl_setup(MAX_LINKS), -ENOMEM);
    KEXPECT_EQ(stvnl, saved);
    fs_fixture fx;
    KASSERT(fx.ok(), "load %d", fx.load_rc);
    listener l;
    KASSERT(l.err == 0);
    WRITE_ONCE(stvnl, nullptr);
    KEXPECT_EQ(ctl_puts("enforce", "1"), 1);
    KEXPECT_EQ(ctl_puts("enforce", "0"), 1);
    KEXPECT_EQ(ctl_write("load", setovra_kt_fs, sizeof(setovra_kt_fs)), (ssize_t)sizeof(setovra_kt_fs));
    WRITE_ONCE(stvnl, saved);
    KEXPECT(l.none());
    KEXPECT_EQ(status_now().enforcing, 0u);
}

// The user program: mount, load from the archive, enforcing and permissive
// writes of a user_t child with their records, the attribute file.
KTEST(setovra_fs, user_program)
{
    fs_fixture fx;
    KASSERT(fx.ok(), "load %d", fx.load_rc);
    uprog_ktest_program(__kt, "setovra");
    KEXPECT_EQ(setovra_enforcing, 0);
}

namespace {

struct smp_shared {
    atomic_t go, done, wrong;
    int nthreads;
    struct completion finished;
};

// Writers of booleans and commits, askers of decisions, switchers of the
// mode and one loader, all at once; every answer is whole and right.
int fs_worker(void *arg)
{
    auto *sh = static_cast<smp_shared *>(arg);
    int me = atomic_inc_return(&sh->go) - 1;
    while (atomic_read(&sh->go) < sh->nthreads)
        cpu_relax();
    char ans[128];
    for (int round = 0; round < 12; round++) {
        switch (me % 4) {
        case 0:
            if (round % 4 == 0 &&
                ctl_write("load", setovra_kt_fs, sizeof(setovra_kt_fs)) != (ssize_t)sizeof(setovra_kt_fs))
                atomic_inc(&sh->wrong);
            break;
        case 1: {
            // The file may be between its removal and remaking by a load.
            ssize_t w = ctl_puts("booleans/flag", round % 2 ? "1" : "0");
            if (w != 1 && w != -ENOENT && w != -EINVAL)
                atomic_inc(&sh->wrong);
            w = ctl_puts("commit_pending_bools", "1");
            if (w != 1)
                atomic_inc(&sh->wrong);
            break;
        }
        case 2:
            if (ctl_puts("enforce", round % 2 ? "0" : "1") != 1)
                atomic_inc(&sh->wrong);
            break;
        default: {
            ssize_t n = ask("access", "system_u:system_r:kernel_t system_u:object_r:etc_t 1", ans, sizeof(ans));
            if (n <= 0 || strncmp(ans, "5 ffffffff 0 ffffffff ", 22))
                atomic_inc(&sh->wrong);
            ssize_t t = ctl_text("booleans/other", ans, sizeof(ans));
            if (t >= 0 && strcmp(ans, "1 1"))
                atomic_inc(&sh->wrong);
            break;
        }
        }
    }
    if (atomic_inc_return(&sh->done) == sh->nthreads)
        complete(&sh->finished);
    return 0;
}

} // namespace

KTEST(setovra_fs, writers_on_every_cpu)
{
    fs_fixture fx;
    KASSERT(fx.ok(), "load %d", fx.load_rc);
    auto *sh = static_cast<smp_shared *>(kzalloc(sizeof(smp_shared), GFP_KERNEL));
    KASSERT(sh);
    init_completion(&sh->finished);
    struct task_struct *tasks[16];
    int n = locking_ktest::make_bound_per_cpu(tasks, 16, 4 / (int)num_online_cpus() + 1, [&](int, int cpu) {
        return kthread_create(fs_worker, sh, "stvfs_worker/%d", cpu);
    });
    KASSERT(n >= 4, "%d", n);
    sh->nthreads = n;
    locking_ktest::wake_all(tasks, n);
    wait_for_completion(&sh->finished);
    KEXPECT_EQ(atomic_read(&sh->wrong), 0);
    KEXPECT_EQ(bool_num, 2);
    KEXPECT_EQ(status_now().sequence % 2, 0u);
    KEXPECT_EQ(ctl_puts("enforce", "0"), 1);
    KEXPECT(text_is("booleans/other", "1 1"));
    kfree(sh);
}

namespace {

struct switch_race {
    struct completion done;
    atomic_t wrong;
};

// Switches enforcing on; the flush that follows is a long step.
int switch_on(void *arg)
{
    auto *r = static_cast<switch_race *>(arg);
    if (ctl_puts("enforce", "1") != 1)
        atomic_inc(&r->wrong);
    complete(&r->done);
    return 0;
}

// Switches back off as soon as the other switch has stored its value.
int switch_off(void *arg)
{
    auto *r = static_cast<switch_race *>(arg);
    while (READ_ONCE(setovra_enforcing) != 1) {
        if (num_online_cpus() > 1)
            cpu_relax();
        else
            msleep(1);
    }
    if (ctl_puts("enforce", "0") != 1)
        atomic_inc(&r->wrong);
    complete(&r->done);
    return 0;
}

} // namespace

// A switch off that lands while a switch on is still flushing: once both
// are done the status page shows the mode in force, and its sequence is even.
KTEST(setovra_fs, enforce_switches_racing)
{
    fs_fixture fx;
    KASSERT(fx.ok(), "load %d", fx.load_rc);
    auto *r = static_cast<switch_race *>(kzalloc(sizeof(switch_race), GFP_KERNEL));
    KASSERT(r);
    int stale = 0;
    unsigned int other = num_online_cpus() > 1 ? 1 : 0;
    for (int round = 0; round < 8; round++) {
        init_completion(&r->done);
        struct task_struct *on = kthread_create(switch_on, r, "stv_switch_on");
        struct task_struct *off = kthread_create(switch_off, r, "stv_switch_off");
        KASSERT(!IS_ERR(on) && !IS_ERR(off));
        kthread_bind(on, 0);
        kthread_bind(off, other);
        wake_up_process(off);
        wake_up_process(on);
        wait_for_completion(&r->done);
        wait_for_completion(&r->done);
        struct setovra_kernel_status st = status_now();
        stale += st.enforcing != (u32)setovra_enforcing || st.sequence % 2;
    }
    KEXPECT_EQ(atomic_read(&r->wrong), 0);
    KEXPECT_EQ(setovra_enforcing, 0);
    KEXPECT_EQ(stale, 0);
    kfree(r);
}
