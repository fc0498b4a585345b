// In-kernel tests of the type-enforcement module's object hooks in a boot
// that chose it: mount options and superblock set-up, labels from the
// "security.setovra" attribute, from transitions and from the mount point,
// writes of the attribute, checks of names, attributes and open files, exec
// transitions, IPC objects and keys; enforcing and permissive.
#include <uapi/tovra/audit.h>
#include <tovra/audit.h>
#include "hooks_ktest.h"
#include "ss/services.h"
#include <tovra/binfmts.h>
#include <tovra/common_audit.h>
#include <tovra/dcache.h>
#include <tovra/devpts_fs.h>
#include <tovra/mount.h>
#include <tovra/tty.h>
#include <tovra/fdtable.h>
#include <tovra/file.h>
#include <tovra/sched/signal.h>
#include "include/setovrafs.h"
#include <tovra/fs_attr.h>
#include <tovra/fs_iops.h>
#include <tovra/completion.h>
#include <tovra/key.h>
#include <tovra/kmod.h>
#include <tovra/ktest_threads.h>
#include <tovra/kthread.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/ktest_audit.h>
#include <tovra/ktest_fs.h>
#include <tovra/msg.h>
#include <tovra/namei.h>
#include <tovra/security.h>
#include <tovra/sem.h>
#include <tovra/shm.h>
#include <tovra/xattr.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/ipc.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/mount.h>
#include <uapi/tovra/sem.h>
#include <uapi/tovra/shm.h>

namespace {

using namespace setovra_ktest;
using namespace ktest_fs;

constexpr const char MNT[] = "/setovra-obj";

struct types {
    u32 kernel, user, perm, other, bin, etc, secret, named, log, unlabeled, msgobj, keyobj;
    bool ok() const
    {
        return kernel && user && perm && other && bin && etc && secret && named && log && unlabeled && msgobj &&
               keyobj;
    }
};

types the_types()
{
    return { sid_of("system_u:system_r:kernel_t"), sid_of("system_u:system_r:user_t"),
             sid_of("system_u:system_r:perm_t"),   sid_of("system_u:system_r:other_t"),
             sid_of("system_u:object_r:bin_t"),    sid_of("system_u:object_r:etc_t"),
             sid_of("system_u:object_r:secret_t"), sid_of("system_u:object_r:named_t"),
             sid_of("system_u:object_r:log_t"),    sid_of("system_u:object_r:unlabeled_t"),
             sid_of("system_u:object_r:msgobj_t"), sid_of("system_u:object_r:keyobj_t") };
}

// A tmpfs at dir with mount data (copied: the module rewrites it), gone at
// the end.
struct tmpfs_at {
    const char *dir;
    int err;
    explicit tmpfs_at(const char *d, const char *data = nullptr, const char *type = "tmpfs") : dir(d)
    {
        err = ensure_dir(dir);
        if (err)
            return;
        err = (int)ktest_fs::mount_with_data(type, dir, type, 0, data);
    }
    ~tmpfs_at()
    {
        if (err)
            return;
        flush_delayed_fput();
        kernel_ds ds;
        sys_umount(as_user_ptr(const_cast<char *>(dir)), 0);
    }
};

// A path under MNT.
struct at {
    char buf[96];
    explicit at(const char *name) { snprintf(buf, sizeof(buf), "%s/%s", MNT, name); }
    operator const char *() const { return buf; }
};

// The label of a path's inode, 0 when the walk fails.
u32 label_of(const char *path, bool *initialized = nullptr)
{
    struct path p;
    if (kern_path(path, 0, &p))
        return 0;
    struct inode_security_struct *isec = isec_of(p.dentry->d_inode);
    u32 sid = isec ? isec->sid : 0;
    if (initialized)
        *initialized = isec && isec->initialized;
    path_put(&p);
    return sid;
}

// The attribute as the file system stores it, NUL-terminated; its length.
int raw_attr(const char *path, char *buf, size_t size)
{
    struct path p;
    if (int rc = kern_path(path, 0, &p))
        return rc;
    struct inode *inode = p.dentry->d_inode;
    int rc = (int)inode->i_op->getxattr(p.dentry, XATTR_NAME_SETOVRA, buf, size - 1);
    if (rc >= 0)
        buf[rc] = 0;
    path_put(&p);
    return rc;
}

int set_label(const char *path, const char *value, size_t len)
{
    struct path p;
    if (int rc = kern_path(path, 0, &p))
        return rc;
    int rc = vfs_setxattr(p.dentry, XATTR_NAME_SETOVRA, value, len, 0);
    path_put(&p);
    return rc;
}

// The forced context text of a SID (unmapped contexts as they were written).
bool text_is(u32 sid, const char *want)
{
    char *text;
    u32 len;
    if (security_sid_to_context_force(sid, &text, &len))
        return false;
    bool ok = !strcmp(text, want);
    kfree(text);
    return ok;
}

// The mount listing's line of dir holds want.
constexpr const char PROC[] = "/setovra-proc";

bool listing_has(const char *dir, const char *want)
{
    char *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    if (!buf)
        return false;
    bool ok = false;
    if (read_text("/setovra-proc/mounts", buf, PAGE_SIZE - 1) > 0)
        for (char *line = buf; line && *line;) {
            char *nl = strchr(line, '\n');
            if (nl)
                *nl = 0;
            if (strstr(line, dir) && strstr(line, want))
                ok = true;
            line = nl ? nl + 1 : nullptr;
        }
    kfree(buf);
    return ok;
}

char denied_text[64];
const char *denied(const char *perm)
{
    snprintf(denied_text, sizeof(denied_text), "avc:  denied  { %s } for  pid=", perm);
    return denied_text;
}

// Runs call as the domain: its result, and its one denial's record (none
// when perm is null).
template <typename F>
void expect_as(struct ktest *__kt, u32 domain, const char *what, F call, int want, const char *perm)
{
    audit_collect records;
    int rc;
    {
        as_domain as(domain);
        rc = call();
    }
    KEXPECT_EQ(rc, want, "%s", what);
    KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "avc:  denied"), perm ? 1 : 0, "%s", what);
    if (perm)
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, denied(perm)), 1, "%s", what);
}

KTEST(setovra_hooks, mount_options_split_and_parse)
{
    KASSERT(policy_loaded(__kt));
    const struct {
        const char *in, *rest, *ctx;
    } splits[] = {
        { "size=1m,context=\"system_u:object_r:a_t,b\",mode=700", "size=1m,mode=700",
          "context=system_u:object_r:a_t,b" },
        { "fscontext=x,context=y,seclabel", "", "fscontext=x|context=y|seclabel" },
        { "mode=755", "mode=755", "" },
        { "", "", "" },
    };
    char *orig = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    char *copy = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    KASSERT(orig && copy);
    for (auto &c : splits) {
        strcpy(orig, c.in);
        memset(copy, 0, PAGE_SIZE);
        KEXPECT_EQ(security_sb_copy_data(orig, copy), 0, "%s", c.in);
        KEXPECT(!strcmp(orig, c.rest), "%s: rest %s", c.in, orig);
        KEXPECT(!strcmp(copy, c.ctx), "%s: contexts %s", c.in, copy);
    }
    const struct {
        const char *in;
        int rc, n;
        int flags[2];
        const char *first;
    } parses[] = {
        { "context=a|defcontext=b", -EINVAL, 0, {}, nullptr },
        { "defcontext=b|context=a", -EINVAL, 0, {}, nullptr },
        { "context=a|context=a", -EINVAL, 0, {}, nullptr },
        { "fscontext=a|fscontext=a", -EINVAL, 0, {}, nullptr },
        { "bogus=1", -EINVAL, 0, {}, nullptr },
        { "context=b|fscontext=a", 0, 2, { SE_FSCONTEXT_MNT, SE_CONTEXT_MNT }, "a" },
        { "defcontext=d||seclabel|rootcontext=r", 0, 2, { SE_ROOTCONTEXT_MNT, SE_DEFCONTEXT_MNT }, "r" },
    };
    for (auto &c : parses) {
        strcpy(orig, c.in);
        struct security_mnt_opts opts = {};
        KEXPECT_EQ(security_sb_parse_opts_str(orig, &opts), c.rc, "%s", c.in);
        KEXPECT_EQ(opts.num_mnt_opts, c.n, "%s", c.in);
        for (int i = 0; i < opts.num_mnt_opts && i < 2; i++)
            KEXPECT_EQ(opts.mnt_opts_flags[i], c.flags[i], "%s: option %d", c.in, i);
        if (c.first && opts.num_mnt_opts)
            KEXPECT(!strcmp(opts.mnt_opts[0], c.first), "%s", c.in);
        for (int i = 0; i < opts.num_mnt_opts; i++)
            kfree(opts.mnt_opts[i]);
        kfree(opts.mnt_opts);
        kfree(opts.mnt_opts_flags);
    }
    kfree(orig);
    kfree(copy);
}

struct clone_race {
    const struct super_block *oldsb;
    struct super_block *newsb;
    atomic_t done;
    int rc;
};

int clone_racer(void *arg)
{
    auto *c = (clone_race *)arg;
    c->rc = security_sb_clone_mnt_opts(c->oldsb, c->newsb);
    atomic_set(&c->done, 1);
    return wait_for_stop();
}

KTEST(setovra_hooks, superblocks_and_mount_labels)
{
    KASSERT(policy_loaded(__kt));
    types t = the_types();
    KASSERT(t.ok());
    // The superblocks mounted before the policy were set up by its load.
    struct path root;
    KASSERT(kern_path("/", 0, &root) == 0);
    struct superblock_security_struct *sbsec = sbsec_of(root.dentry->d_sb);
    KEXPECT(sbsec && (sbsec->flags & SE_SBINITIALIZED) && (sbsec->flags & SE_SBLABEL_MNT));
    KEXPECT(isec_of(root.dentry->d_inode)->initialized);
    path_put(&root);
    tmpfs_at proc(PROC, nullptr, "proc");
    KASSERT(proc.err == 0);
    // The mount point's context labels every inode, the listing shows it.
    {
        tmpfs_at m("/setovra-ctx", "mode=755,context=\"system_u:object_r:log_t\"");
        KASSERT(m.err == 0, "mount: %d", m.err);
        KEXPECT_EQ(label_of("/setovra-ctx"), t.log);
        KASSERT(open_close("/setovra-ctx/f", O_CREAT | O_RDWR) == 0);
        KEXPECT_EQ(label_of("/setovra-ctx/f"), t.log);
        KEXPECT(listing_has("/setovra-ctx", ",context=system_u:object_r:log_t"));
        // A remount may repeat the options, never change them.
        struct path p;
        KASSERT(kern_path("/setovra-ctx", 0, &p) == 0);
        const struct {
            const char *data;
            int rc;
        } remounts[] = {
            { "size=1m,context=system_u:object_r:log_t", 0 },
            { "size=1m", 0 },
            { "context=system_u:object_r:etc_t", -EINVAL },
            { "fscontext=system_u:object_r:log_t", -EINVAL },
            { "context=system_u:object_r:nosuch_t", -EINVAL },
        };
        for (auto &r : remounts) {
            char *data = kstrdup(r.data, GFP_KERNEL);
            KASSERT(data);
            KEXPECT_EQ(security_sb_remount(p.dentry->d_sb, data), r.rc, "%s", r.data);
            kfree(data);
        }
        KEXPECT_EQ(label_of("/setovra-ctx/f"), t.log);
        // A superblock set up from this one's settings: refused when it has
        // others already, else it takes them (behaviour, SIDs, root label).
        tmpfs_at other("/setovra-clone");
        KASSERT(other.err == 0);
        struct path q;
        KASSERT(kern_path("/setovra-clone", 0, &q) == 0);
        struct super_block *newsb = q.dentry->d_sb;
        KEXPECT_EQ(security_sb_clone_mnt_opts(p.dentry->d_sb, newsb), -EBUSY);
        sbsec_of(newsb)->flags = 0;
        sbsec_of(newsb)->behavior = 0;
        KEXPECT_EQ(security_sb_clone_mnt_opts(p.dentry->d_sb, newsb), 0);
        KEXPECT_EQ(sbsec_of(newsb)->behavior, (u16)SETOVRA_FS_USE_MNTPOINT);
        KEXPECT_EQ(sbsec_of(newsb)->mntpoint_sid, t.log);
        KEXPECT(sbsec_of(newsb)->flags & SE_SBINITIALIZED);
        KEXPECT_EQ(isec_of(q.dentry->d_inode)->sid, t.log);
        KEXPECT_EQ(security_sb_clone_mnt_opts(p.dentry->d_sb, newsb), 0);
        // A mount that sets the superblock up while a clone waits for its
        // lock: the clone then compares with those settings, never writes
        // over them.
        sbsec_of(newsb)->flags = 0;
        sbsec_of(newsb)->behavior = 0;
        clone_race c = { p.dentry->d_sb, newsb, ATOMIC_INIT(0), 1 };
        mutex_lock(&sbsec_of(newsb)->lock);
        struct task_struct *ct = ktest_kthread_run_here(clone_racer, &c, "setovra-clone");
        KASSERT(!IS_ERR(ct));
        locking_ktest::wait_until_blocked_on_or_done(ct, &sbsec_of(newsb)->lock.lock, &c.done);
        sbsec_of(newsb)->flags = SE_SBINITIALIZED;
        sbsec_of(newsb)->behavior = SETOVRA_FS_USE_XATTR;
        sbsec_of(newsb)->sid = t.etc;
        mutex_unlock(&sbsec_of(newsb)->lock);
        kthread_stop(ct);
        KEXPECT_EQ(c.rc, -EBUSY);
        KEXPECT_EQ(sbsec_of(newsb)->behavior, (u16)SETOVRA_FS_USE_XATTR);
        KEXPECT_EQ(sbsec_of(newsb)->sid, t.etc);
        path_put(&q);
        path_put(&p);
    }
    {
        tmpfs_at m("/setovra-xattr");
        KASSERT(m.err == 0);
        KEXPECT(listing_has("/setovra-xattr", ",seclabel"));
    }
    // Refused: a context the policy lacks, two incompatible options, and a
    // default context on a file system not labelled by attributes.
    const struct {
        const char *type, *data;
    } refused[] = {
        { "tmpfs", "context=system_u:object_r:nosuch_t" },
        { "tmpfs", "context=system_u:object_r:log_t,defcontext=system_u:object_r:log_t" },
        { "ramfs", "defcontext=system_u:object_r:log_t" },
        // the one /proc superblock is set up already, without a context
        { "proc", "context=system_u:object_r:log_t" },
    };
    for (auto &r : refused) {
        tmpfs_at m("/setovra-bad", r.data, r.type);
        KEXPECT_EQ(m.err, -EINVAL, "%s %s", r.type, r.data);
    }
}

KTEST(setovra_hooks, labels_from_attributes_and_transitions)
{
    KASSERT(policy_loaded(__kt));
    types t = the_types();
    KASSERT(t.ok());
    tmpfs_at m(MNT);
    KASSERT(m.err == 0);
    static char buf[512];
    // The root has no attribute: the default label.
    KEXPECT_EQ(label_of(MNT), t.etc);
    // New files: the transition (with the name), or the task's fscreate
    // label; the attribute is written with the label.
    KASSERT(open_close(at("a"), O_CREAT | O_RDWR) == 0);
    KASSERT(open_close(at("special"), O_CREAT | O_RDWR) == 0);
    {
        as_domain as(t.kernel, &task_security_struct::create_sid, t.log);
        KASSERT(open_close(at("b"), O_CREAT | O_RDWR) == 0);
    }
    const struct {
        const char *name;
        u32 types::*label;
        const char *attr;
    } made[] = {
        { "a", &types::bin, "system_u:object_r:bin_t" },
        { "special", &types::named, "system_u:object_r:named_t" },
        { "b", &types::log, "system_u:object_r:log_t" },
    };
    for (auto &c : made) {
        KEXPECT_EQ(label_of(at(c.name)), t.*c.label, "%s", c.name);
        KEXPECT(raw_attr(at(c.name), buf, sizeof(buf)) > 0 && !strcmp(buf, c.attr), "%s: %s", c.name, buf);
    }
    // Read back from the attribute: a known context, an unknown one kept as
    // written (a long one through the second, sized read), and none.
    static char longctx[301];
    memcpy(longctx, "system_u:object_r:", 18);
    memset(longctx + 18, 'x', 282);
    longctx[300] = 0;
    const struct {
        const char *value;   // null: the attribute removed
        u32 types::*label;   // null: an unmapped SID of the text
    } reads[] = {
        { "system_u:object_r:secret_t", &types::secret },
        { "system_u:object_r:nosuch_t", nullptr },
        { longctx, nullptr },
        { nullptr, &types::etc },
    };
    struct path p;
    KASSERT(kern_path(at("a"), 0, &p) == 0);
    struct inode *inode = p.dentry->d_inode;
    for (auto &c : reads) {
        if (c.value)
            KEXPECT_EQ((int)inode->i_op->setxattr(p.dentry, XATTR_NAME_SETOVRA, c.value, strlen(c.value), 0), 0);
        else
            KEXPECT_EQ((int)inode->i_op->removexattr(p.dentry, XATTR_NAME_SETOVRA), 0);
        isec_of(inode)->initialized = 0;
        isec_of(inode)->sid = SETOVRA_SID_UNLABELED;
        KEXPECT_EQ(inode_doinit_with_dentry(inode, p.dentry), 0);
        KEXPECT(isec_of(inode)->initialized);
        u32 sid = isec_of(inode)->sid;
        if (c.label)
            KEXPECT_EQ(sid, t.*c.label, "%s", c.value ? c.value : "(none)");
        else
            KEXPECT(text_is(sid, c.value), "%.40s", c.value);
        KEXPECT_EQ(isec_of(inode)->sclass, (u16)SECCLASS_FILE);
    }
    path_put(&p);
    // A /proc inode under a task's directory is matched without its number.
    tmpfs_at proc(PROC, nullptr, "proc");
    KASSERT(proc.err == 0);
    KEXPECT_EQ(label_of("/setovra-proc/1/net/dev"), t.log);
    snprintf(buf, sizeof(buf), "/setovra-proc/%d/net/dev", (int)task_tgid_nr(current));
    KEXPECT_EQ(label_of(buf), t.log, "%s", buf);
    // The label a name would get before its inode exists, and the label
    // interfaces of other file systems' servers.
    KASSERT(kern_path(at("special"), 0, &p) == 0);
    void *ctx = nullptr;
    u32 ctxlen = 0;
    KEXPECT_EQ(security_dentry_init_security(p.dentry, S_IFREG | 0644, &p.dentry->d_name, &ctx, &ctxlen), 0);
    KEXPECT(ctx && !strcmp(static_cast<char *>(ctx), "system_u:object_r:named_t"), "%s", (char *)ctx);
    kfree(ctx);
    const char *log = "system_u:object_r:log_t";
    KEXPECT_EQ(security_inode_notifysecctx(p.dentry->d_inode, const_cast<char *>(log), (u32)strlen(log)), 0);
    KEXPECT_EQ(label_of(at("special")), t.log);
    KEXPECT_EQ(security_inode_notifysecctx(p.dentry->d_inode, const_cast<char *>(log), 0), -EACCES);
    ctx = nullptr;
    KEXPECT_EQ(security_inode_getsecctx(p.dentry->d_inode, &ctx, &ctxlen), 0);
    KEXPECT(ctx && ctxlen == strlen(log) + 1 && !strcmp(static_cast<char *>(ctx), log));
    security_release_secctx(static_cast<char *>(ctx), ctxlen);
    const char *bin = "system_u:object_r:bin_t";
    KEXPECT_EQ(security_inode_setsecctx(p.dentry, const_cast<char *>(bin), (u32)strlen(bin)), 0);
    KEXPECT_EQ(label_of(at("special")), t.bin);
    KEXPECT(raw_attr(at("special"), buf, sizeof(buf)) > 0 && !strcmp(buf, bin), "%s", buf);
    path_put(&p);
}

// The file system's answers to the three reads of a long attribute whose
// value was emptied after the first read and set again after the sizing:
// a read with room for 0 bytes only sizes, copying nothing.
int changing_reads;
ssize_t changing_attr_getxattr(struct dentry *, const char *, void *, size_t size)
{
    switch (changing_reads++) {
    case 0:
        return -ERANGE;
    case 1:
        return 0;
    default:
        return size ? -ERANGE : 300;
    }
}

KTEST(setovra_hooks, an_attribute_changed_between_its_reads_is_not_stored_past_the_buffer)
{
    KASSERT(policy_loaded(__kt));
    tmpfs_at m(MNT);
    KASSERT(m.err == 0);
    KASSERT(open_close(at("a"), O_CREAT | O_RDWR) == 0);
    struct path p;
    KASSERT(kern_path(at("a"), 0, &p) == 0);
    struct inode *inode = p.dentry->d_inode;
    static struct inode_operations iops;
    const struct inode_operations *saved = inode->i_op;
    iops = *saved;
    iops.getxattr = changing_attr_getxattr;
    changing_reads = 0;
    inode->i_op = &iops;
    isec_of(inode)->initialized = 0;
    isec_of(inode)->sid = SETOVRA_SID_UNLABELED;
    int rc = inode_doinit_with_dentry(inode, p.dentry);
    inode->i_op = saved;
    // Left unlabelled, to be read again on the next instantiation.
    KEXPECT_EQ(rc, -ERANGE);
    KEXPECT_EQ(changing_reads, 3);
    KEXPECT(!isec_of(inode)->initialized);
    KEXPECT_EQ(isec_of(inode)->sid, (u32)SETOVRA_SID_UNLABELED);
    KEXPECT_EQ(inode_doinit_with_dentry(inode, p.dentry), 0);
    KEXPECT(isec_of(inode)->initialized);
    path_put(&p);
}

// The whole set-up of the superblock, its waiting list included, run
// between the labelling's look at the superblock and its queueing.
void set_up_meanwhile(struct inode *inode)
{
    WRITE_ONCE(inode_doinit_sb_unset_hook, nullptr);
    delayed_superblock_init(inode->i_sb, nullptr);
}

// An inode seen while its superblock is not set up yet, whose superblock is
// set up meanwhile: it gets its label at once, never waits on an emptied
// list until it is evicted.
KTEST(setovra_hooks, an_inode_seen_while_its_superblock_is_set_up_gets_its_label)
{
    KASSERT(policy_loaded(__kt));
    types t = the_types();
    KASSERT(t.ok());
    tmpfs_at m(MNT);
    KASSERT(m.err == 0);
    KASSERT(open_close(at("a"), O_CREAT | O_RDWR) == 0);
    struct path p;
    KASSERT(kern_path(at("a"), 0, &p) == 0);
    struct inode *inode = p.dentry->d_inode;
    struct superblock_security_struct *sbsec = sbsec_of(inode->i_sb);
    struct inode_security_struct *isec = isec_of(inode);
    // Both as before the policy's load.
    {
        mutex_guard g(&sbsec->lock);
        spin_guard sg(&sbsec->isec_lock);
        sbsec->flags = 0;
    }
    isec->initialized = 0;
    isec->sid = SETOVRA_SID_UNLABELED;
    WRITE_ONCE(inode_doinit_sb_unset_hook, set_up_meanwhile);
    int rc = inode_doinit_with_dentry(inode, p.dentry);
    bool set_up = !READ_ONCE(inode_doinit_sb_unset_hook);
    WRITE_ONCE(inode_doinit_sb_unset_hook, nullptr);
    KEXPECT(set_up, "the labelling never found the superblock unset");
    KEXPECT_EQ(rc, 0);
    KEXPECT(sbsec->flags & SE_SBINITIALIZED);
    bool waiting;
    {
        spin_guard g(&sbsec->isec_lock);
        waiting = !list_empty(&isec->list);
    }
    KEXPECT(!waiting, "left on the waiting list");
    KEXPECT(isec->initialized);
    KEXPECT_EQ(isec->sid, t.bin);
    path_put(&p);
}

int made_meanwhile_rc = -ENOENT;

// A file made by the task (whose fscreate label is set) once the
// superblock shows set up, before the set-up has labelled anything.
void make_file_meanwhile(struct super_block *)
{
    WRITE_ONCE(sb_finish_set_up_hook, nullptr);
    made_meanwhile_rc = open_close(at("made-meanwhile"), O_CREAT | O_RDWR);
}

// A file made on a superblock that shows set up already sees it as
// labels-supported: it gets the task's fscreate label, stored in its
// attribute.
KTEST(setovra_hooks, a_file_made_while_its_superblock_is_set_up_gets_its_fscreate_label)
{
    KASSERT(policy_loaded(__kt));
    types t = the_types();
    KASSERT(t.ok());
    tmpfs_at m(MNT);
    KASSERT(m.err == 0);
    struct path p;
    KASSERT(kern_path(MNT, 0, &p) == 0);
    struct superblock_security_struct *sbsec = sbsec_of(p.dentry->d_sb);
    // As before the policy's load.
    {
        mutex_guard g(&sbsec->lock);
        spin_guard sg(&sbsec->isec_lock);
        sbsec->flags = 0;
    }
    {
        as_domain as(t.kernel, &task_security_struct::create_sid, t.log);
        made_meanwhile_rc = -ENOENT;
        WRITE_ONCE(sb_finish_set_up_hook, make_file_meanwhile);
        delayed_superblock_init(p.dentry->d_sb, nullptr);
        bool ran = !READ_ONCE(sb_finish_set_up_hook);
        WRITE_ONCE(sb_finish_set_up_hook, nullptr);
        KEXPECT(ran, "the set-up never reached the hook");
    }
    KEXPECT_EQ(made_meanwhile_rc, 0);
    KEXPECT((sbsec->flags & (SE_SBINITIALIZED | SE_SBLABEL_MNT)) == (SE_SBINITIALIZED | SE_SBLABEL_MNT));
    KEXPECT_EQ(label_of(at("made-meanwhile")), t.log);
    static char buf[128];
    KEXPECT(raw_attr(at("made-meanwhile"), buf, sizeof(buf)) > 0 && !strcmp(buf, "system_u:object_r:log_t"),
            "%s", buf);
    path_put(&p);
}

// The file-system checks, as user_t (which has none of them).
KTEST(setovra_hooks, superblock_checks)
{
    KASSERT(policy_loaded(__kt));
    types t = the_types();
    KASSERT(t.ok());
    tmpfs_at m(MNT);
    KASSERT(m.err == 0);
    KASSERT(open_close(at("quota"), O_CREAT | O_RDWR) == 0);
    struct path root, quota;
    KASSERT(kern_path(MNT, 0, &root) == 0);
    KASSERT(kern_path(at("quota"), 0, &quota) == 0);
    struct fs_objs {
        struct path *root;
        struct dentry *quota;
    } o = { &root, quota.dentry };
    static const struct {
        const char *what;
        int (*call)(const fs_objs &);
        int rc;
        const char *perm;
    } cases[] = {
        { "statfs", [](const fs_objs &o) { return security_sb_statfs(o.root->dentry); }, -EACCES, "getattr" },
        { "mount on a directory", [](const fs_objs &o) { return security_sb_mount("none", o.root, "tmpfs", 0, nullptr); },
          -EACCES, "mounton" },
        { "remount", [](const fs_objs &o) { return security_sb_mount("none", o.root, "tmpfs", MS_REMOUNT, nullptr); },
          -EACCES, "remount" },
        { "unmount", [](const fs_objs &o) { return security_sb_umount(o.root->mnt, 0); }, -EACCES, "unmount" },
        { "quota on", [](const fs_objs &o) { return security_quotactl(0x800002, 0, 0, o.root->dentry->d_sb); },
          -EACCES, "quotamod" },
        { "quota info", [](const fs_objs &o) { return security_quotactl(0x800005, 0, 0, o.root->dentry->d_sb); },
          -EACCES, "quotaget" },
        { "other quota command", [](const fs_objs &o) { return security_quotactl(0x800009, 0, 0, o.root->dentry->d_sb); },
          0, nullptr },
        { "quota without a superblock", [](const fs_objs &) { return security_quotactl(0x800002, 0, 0, nullptr); }, 0,
          nullptr },
        { "quota file", [](const fs_objs &o) { return security_quota_on(o.quota); }, -EACCES, "quotaon" },
    };
    mode_guard mode(1);
    for (auto &c : cases)
        expect_as(__kt, t.user, c.what, [&] { return c.call(o); }, c.rc, c.perm);
    KEXPECT_EQ(security_sb_statfs(root.dentry), 0);
    path_put(&quota);
    path_put(&root);
}

KTEST(setovra_hooks, label_attribute_writes)
{
    KASSERT(policy_loaded(__kt));
    types t = the_types();
    KASSERT(t.ok());
    tmpfs_at m(MNT);
    KASSERT(m.err == 0);
    const char *file = at("e");
    KASSERT(open_close(file, O_CREAT | O_RDWR) == 0);
    const char *etc = "system_u:object_r:etc_t", *bin = "system_u:object_r:bin_t";
    const char *nosuch = "system_u:object_r:nosuch_t";
    const struct {
        const char *what;
        u32 types::*domain;
        int enforcing;
        const char *start, *value;
        int rc;
        const char *after;      // the label's text afterwards
        const char *record;     // a record it leaves (type 1400 or 1401)
        int rtype;
    } cases[] = {
        { "kernel relabels", &types::kernel, 1, bin, etc, 0, etc, nullptr, 0 },
        { "kernel keeps an unknown context", &types::kernel, 1, etc, nosuch, 0, nosuch, nullptr, 0 },
        { "unknown context refused", &types::user, 1, etc, nosuch, -EINVAL, etc,
          "op=setxattr invalid_context=\"system_u:object_r:nosuch_t\"", AUDIT_SETOVRA_ERR },
        { "no text at all", &types::user, 1, etc, "", -EINVAL, etc, "op=setxattr invalid_context=", AUDIT_SETOVRA_ERR },
        { "relabelto denied", &types::user, 1, etc, bin, -EACCES, etc, "{ relabelto }", AUREC_TSM_AUDIT },
        { "relabelto permissive", &types::user, 0, etc, bin, 0, bin, "{ relabelto }", AUREC_TSM_AUDIT },
        { "relabelfrom denied", &types::other, 1, etc, etc, -EACCES, etc, "{ relabelfrom }", AUREC_TSM_AUDIT },
        { "allowed", &types::user, 1, bin, etc, 0, etc, nullptr, 0 },
    };
    for (auto &c : cases) {
        KASSERT(set_label(file, c.start, strlen(c.start)) == 0, "%s", c.what);
        mode_guard mode(c.enforcing);
        audit_collect records;
        int rc;
        {
            as_domain as(t.*c.domain);
            rc = set_label(file, c.value, strlen(c.value));
        }
        KEXPECT_EQ(rc, c.rc, "%s", c.what);
        KEXPECT(text_is(label_of(file), c.after), "%s", c.what);
        if (c.record)
            KEXPECT_EQ(records.count(c.rtype, c.record), 1, "%s", c.what);
        char buf[128];
        if (!c.rc)
            KEXPECT(raw_attr(file, buf, sizeof(buf)) > 0 && !strcmp(buf, c.value), "%s: %s", c.what, buf);
    }
    struct path p;
    KASSERT(kern_path(file, 0, &p) == 0);
    // The label attribute is never removed; its name is listed; a file
    // system without label support refuses it.
    KEXPECT_EQ(security_inode_removexattr(p.dentry, XATTR_NAME_SETOVRA), -EACCES);
    // Other attributes need setattr, which user_t lacks.
    {
        mode_guard mode(1);
        audit_collect records;
        as_domain as(t.user);
        KEXPECT_EQ(security_inode_setxattr(p.dentry, "user.note", "x", 1, 0), -EACCES);
        KEXPECT_EQ(security_inode_removexattr(p.dentry, "security.other"), -EACCES);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, denied("setattr")), 2);
    }
    char names[32];
    KEXPECT_EQ(security_inode_listsecurity(p.dentry->d_inode, names, sizeof(names)), 17);
    KEXPECT(!strcmp(names, "security.setovra"));
    KEXPECT_EQ(security_inode_listsecurity(p.dentry->d_inode, names, 16), 17);
    char got[64] = {};
    KEXPECT_EQ((int)vfs_getxattr(p.dentry, XATTR_NAME_SETOVRA, got, sizeof(got)), (int)strlen(etc) + 1);
    KEXPECT(!strcmp(got, etc), "%s", got);
    path_put(&p);
    tmpfs_at proc(PROC, nullptr, "proc");
    KASSERT(proc.err == 0);
    KASSERT(kern_path("/setovra-proc/meminfo", 0, &p) == 0);
    KEXPECT_EQ(security_inode_setxattr(p.dentry, XATTR_NAME_SETOVRA, etc, strlen(etc), 0), -EOPNOTSUPP);
    path_put(&p);
}

// Dentries of a small tree in MNT, put at the end.
struct tree {
    struct path p[8];
    int n = 0;
    struct dentry *get(struct ktest *, const char *name)
    {
        if (n >= 8 || kern_path(at(name), 0, &p[n]))
            return nullptr;
        return p[n++].dentry;
    }
    ~tree()
    {
        while (n)
            path_put(&p[--n]);
    }
};

// The dentries the name cases use.
struct names {
    struct dentry *f, *d1, *d2, *sub, *sub3, *subfile, *g;
    struct inode *root;
    struct vfsmount *mnt;
};

KTEST(setovra_hooks, names_and_attributes)
{
    KASSERT(policy_loaded(__kt));
    types t = the_types();
    KASSERT(t.ok());
    tmpfs_at m(MNT);
    KASSERT(m.err == 0);
    const char *const dirs[] = { "d1", "d1/sub", "d1/sub3", "d2" }, *const files[] = { "f", "d1/subfile", "d2/g" };
    for (const char *d : dirs)
        KASSERT(make_dir(at(d)) == 0, "%s", d);
    for (const char *f : files)
        KASSERT(open_close(at(f), O_CREAT | O_RDWR) == 0, "%s", f);
    tree tr;
    names n;
    n.f = tr.get(__kt, "f");
    n.d1 = tr.get(__kt, "d1");
    n.d2 = tr.get(__kt, "d2");
    n.sub = tr.get(__kt, "d1/sub");
    n.sub3 = tr.get(__kt, "d1/sub3");
    n.subfile = tr.get(__kt, "d1/subfile");
    n.g = tr.get(__kt, "d2/g");
    n.root = n.f->d_parent->d_inode;
    n.mnt = tr.p[0].mnt;
    KEXPECT_EQ(label_of(at("d1")), t.etc);
    KEXPECT_EQ(label_of(at("f")), t.bin);
    // user_t may add and remove names in etc_t directories, rename and
    // unlink bin_t files; nothing else the cases ask for.
    static const struct {
        const char *what;
        int (*call)(const names &);
        int rc;
        const char *perm;    // the denied permission, null when allowed
    } cases[] = {
        { "link", [](const names &n) { return security_inode_link(n.f, n.d2->d_inode, n.g); }, -EACCES, "link" },
        { "unlink", [](const names &n) { return security_inode_unlink(n.root, n.f); }, 0, nullptr },
        { "rmdir", [](const names &n) { return security_inode_rmdir(n.d1->d_inode, n.sub); }, -EACCES, "rmdir" },
        { "rename a directory within its parent over a file",
          [](const names &n) { return security_inode_rename(n.d1->d_inode, n.sub, n.d1->d_inode, n.subfile); }, 0,
          nullptr },
        { "rename a directory to another parent",
          [](const names &n) { return security_inode_rename(n.d1->d_inode, n.sub, n.d2->d_inode, n.g); }, -EACCES,
          "reparent" },
        { "rename over a directory",
          [](const names &n) { return security_inode_rename(n.d1->d_inode, n.sub, n.d1->d_inode, n.sub3); },
          -EACCES, "rmdir" },
        { "rename a file to another parent over a file",
          [](const names &n) { return security_inode_rename(n.root, n.f, n.d2->d_inode, n.g); }, 0, nullptr },
        { "chmod",
          [](const names &n) {
              struct iattr a = {};
              a.ia_valid = ATTR_MODE;
              return security_inode_setattr(n.f, &a);
          },
          -EACCES, "setattr" },
        { "truncate",
          [](const names &n) {
              struct iattr a = {};
              a.ia_valid = ATTR_SIZE;
              return security_inode_setattr(n.f, &a);
          },
          -EACCES, "write" },
        { "forced mode change",
          [](const names &n) {
              struct iattr a = {};
              a.ia_valid = ATTR_MODE | ATTR_FORCE | ATTR_KILL_SUID;
              return security_inode_setattr(n.f, &a);
          },
          0, nullptr },
        { "readlink", [](const names &n) { return security_inode_readlink(n.f); }, 0, nullptr },
        { "stat", [](const names &n) { return security_inode_getattr(n.mnt, n.f); }, -EACCES, "getattr" },
    };
    for (auto &c : cases) {
        mode_guard mode(1);
        expect_as(__kt, t.user, c.what, [&] { return c.call(n); }, c.rc, c.perm);
    }
}

// A real create in an etc_t directory: user_t's files become secret_t,
// which it may not create; permissive mode lets it and keeps the record.
KTEST(setovra_hooks, create_transitions_by_mode)
{
    KASSERT(policy_loaded(__kt));
    types t = the_types();
    KASSERT(t.ok());
    tmpfs_at m(MNT);
    KASSERT(m.err == 0);
    const int modes[] = { 1, 0 };
    for (int enforcing : modes) {
        mode_guard mode(enforcing);
        audit_collect records;
        int rc;
        {
            as_domain as(t.user);
            rc = open_close(at("u"), O_CREAT | O_RDWR);
        }
        KEXPECT_EQ(rc, enforcing ? -EACCES : 0);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, denied("create")), 1, "enforcing %d", enforcing);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "tcontext=system_u:object_r:secret_t tclass=file"), 1);
    }
    KEXPECT_EQ(label_of(at("u")), t.secret);
}

// user_t may only append to and lock log_t files: an append open passes, a
// plain write open does not, and clearing the append flag needs write.
KTEST(setovra_hooks, open_file_checks)
{
    KASSERT(policy_loaded(__kt));
    types t = the_types();
    KASSERT(t.ok());
    tmpfs_at m(MNT);
    KASSERT(m.err == 0);
    const char *log = "system_u:object_r:log_t";
    KASSERT(open_close(at("log"), O_CREAT | O_RDWR) == 0);
    KASSERT(set_label(at("log"), log, strlen(log)) == 0);
    mode_guard mode(1);
    struct file *f;
    {
        as_domain as(t.user);
        KEXPECT_EQ(open_close(at("log"), O_WRONLY), -EACCES);
        f = filp_open(at("log"), O_WRONLY | O_APPEND, 0);
    }
    KASSERT(!IS_ERR(f), "append open: %ld", PTR_ERR(f));
    static const struct {
        const char *what;
        int (*call)(struct file *);
        int rc;
        const char *perm;
    } cases[] = {
        { "fcntl clearing append", [](struct file *f) { return security_file_fcntl(f, F_SETFL, 0); }, -EACCES, "write" },
        { "fcntl keeping append", [](struct file *f) { return security_file_fcntl(f, F_SETFL, O_APPEND); }, 0, nullptr },
        { "fcntl record lock", [](struct file *f) { return security_file_fcntl(f, F_SETLK, 0); }, 0, nullptr },
        { "fcntl owner", [](struct file *f) { return security_file_fcntl(f, F_SETOWN, 0); }, 0, nullptr },
        { "ioctl bytes readable", [](struct file *f) { return security_file_ioctl(f, 0x541B, 0); }, -EACCES, "getattr" },
        { "ioctl non-blocking", [](struct file *f) { return security_file_ioctl(f, 0x5421, 0); }, 0, nullptr },
        { "ioctl other", [](struct file *f) { return security_file_ioctl(f, 0x1234, 0); }, -EACCES, "ioctl" },
        { "descriptor received", [](struct file *f) { return security_file_receive(f); }, 0, nullptr },
        { "shared read mapping",
          [](struct file *f) { return security_mmap_file(f, PROT_READ, MAP_SHARED); }, 0, nullptr },
        { "shared write mapping",
          [](struct file *f) { return security_mmap_file(f, PROT_READ | PROT_WRITE, MAP_SHARED); }, -EACCES,
          "write" },
        { "exec mapping",
          [](struct file *f) { return security_mmap_file(f, PROT_READ | PROT_EXEC, MAP_PRIVATE); }, -EACCES,
          "execute" },
    };
    for (auto &c : cases)
        expect_as(__kt, t.user, c.what, [&] { return c.call(f); }, c.rc, c.perm);
    // Passed to another domain, the descriptor is checked for it.
    {
        as_domain as(t.other);
        KEXPECT_EQ(security_file_receive(f), -EACCES);
    }
    // Signals through the file come from whoever set its owner: user_t may
    // send the kernel only signal 0, and a notice with signal 0 counts as
    // an ordinary signal.
    {
        as_domain as(t.user);
        KEXPECT_EQ(security_file_set_fowner(f), 0);
    }
    const struct {
        int sig;
        const char *perm;
    } sigs[] = { { 0, "signal" }, { 9, "sigkill" }, { 29, "signal" } };
    for (auto &c : sigs) {
        audit_collect records;
        KEXPECT_EQ(security_file_send_sigiotask(current, &f->f_owner, c.sig), -EACCES, "signal %d", c.sig);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, denied(c.perm)), 1, "signal %d", c.sig);
    }
    KEXPECT_EQ(security_file_set_fowner(f), 0);
    KEXPECT_EQ(security_file_send_sigiotask(current, &f->f_owner, 0), 0);
    filp_close(f, nullptr);
}

// Making memory executable where it was not, with the non-executable
// default: the heap, the stack and a written private file mapping each need
// their own permission (user_t has none of them).
KTEST(setovra_hooks, protection_changes)
{
    KASSERT(policy_loaded(__kt));
    types t = the_types();
    KASSERT(t.ok());
    tmpfs_at m(MNT);
    KASSERT(m.err == 0);
    KASSERT(open_close(at("lib"), O_CREAT | O_RDWR) == 0);
    struct file *f = filp_open(at("lib"), O_RDONLY, 0);
    KASSERT(!IS_ERR(f));
    auto *mm = static_cast<struct mm_struct *>(kzalloc(sizeof(struct mm_struct), GFP_KERNEL));
    auto *vma = static_cast<struct vm_area_struct *>(kzalloc(sizeof(struct vm_area_struct), GFP_KERNEL));
    KASSERT(mm && vma);
    mm->start_brk = 0x1000000;
    mm->brk = 0x1100000;
    mm->start_stack = 0xbff00000;
    static const struct {
        const char *what;
        unsigned long start, end;
        bool file, written, exec_already;
        const char *perm;
    } cases[] = {
        { "heap", 0x1000000, 0x1010000, false, false, false, "execheap" },
        { "stack", 0xbfe00000, 0xc0000000, false, false, false, "execstack" },
        { "written private file mapping", 0x8000000, 0x8001000, true, true, false, "execmod" },
        { "already executable", 0x8000000, 0x8001000, true, true, true, nullptr },
        { "clean private file mapping", 0x8000000, 0x8001000, true, false, false, nullptr },
    };
    int noexec = default_noexec;
    default_noexec = 1;
    mode_guard mode(1);
    for (auto &c : cases) {
        memset(vma, 0, sizeof(*vma));
        vma->vm_mm = mm;
        vma->vm_start = c.start;
        vma->vm_end = c.end;
        vma->vm_file = c.file ? f : nullptr;
        vma->vm_flags = c.exec_already ? VM_EXEC : 0;
        // Never followed: the module only asks whether there is one.
        vma->anon_vma = c.written ? reinterpret_cast<struct anon_vma *>(vma) : nullptr;
        audit_collect records;
        int rc;
        {
            as_domain as(t.user);
            rc = security_file_mprotect(vma, PROT_READ | PROT_EXEC, PROT_READ | PROT_EXEC);
        }
        // user_t may read and execute bin_t files (the file's label).
        KEXPECT_EQ(rc, c.perm ? -EACCES : 0, "%s", c.what);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "avc:  denied"), c.perm ? 1 : 0, "%s", c.what);
        if (c.perm)
            KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, denied(c.perm)), 1, "%s", c.what);
    }
    default_noexec = noexec;
    kfree(vma);
    kfree(mm);
    filp_close(f, nullptr);
}

// Threads on every CPU create files in one directory and label one shared
// inode again and again: every file gets its transition's label and the
// shared inode always ends with the one its attribute names.
struct label_race {
    struct dentry *shared;
    u32 want_new, want_shared;
    atomic_t go, done, wrong;
    int nthreads;
    struct completion finished;
};

int label_racer(void *arg)
{
    auto *r = static_cast<label_race *>(arg);
    int me = atomic_inc_return(&r->go) - 1;
    while (atomic_read(&r->go) < r->nthreads)
        cpu_relax();
    struct inode *inode = r->shared->d_inode;
    for (int i = 0; i < 12; i++) {
        char name[48];
        snprintf(name, sizeof(name), "%s/r%d-%d", MNT, me, i);
        if (open_close(name, O_CREAT | O_RDWR) || label_of(name) != r->want_new)
            atomic_inc(&r->wrong);
        isec_of(inode)->initialized = 0;
        if (inode_doinit_with_dentry(inode, r->shared) || isec_of(inode)->sid != r->want_shared)
            atomic_inc(&r->wrong);
    }
    if (atomic_inc_return(&r->done) == r->nthreads)
        complete(&r->finished);
    return 0;
}

KTEST(setovra_hooks, labels_on_every_cpu)
{
    KASSERT(policy_loaded(__kt));
    types t = the_types();
    KASSERT(t.ok());
    tmpfs_at m(MNT);
    KASSERT(m.err == 0);
    const char *log = "system_u:object_r:log_t";
    KASSERT(open_close(at("shared"), O_CREAT | O_RDWR) == 0);
    KASSERT(set_label(at("shared"), log, strlen(log)) == 0);
    struct path p;
    KASSERT(kern_path(at("shared"), 0, &p) == 0);
    auto *r = static_cast<label_race *>(kzalloc(sizeof(label_race), GFP_KERNEL));
    KASSERT(r);
    r->shared = p.dentry;
    r->want_new = t.bin;
    r->want_shared = t.log;
    init_completion(&r->finished);
    struct task_struct *tasks[16];
    int n = locking_ktest::make_bound_per_cpu(tasks, 16, 2, [&](int, int cpu) {
        return kthread_create(label_racer, r, "setovra_label/%d", cpu);
    });
    KASSERT(n > 0);
    r->nthreads = n;
    locking_ktest::wake_all(tasks, n);
    wait_for_completion(&r->finished);
    KEXPECT_EQ(atomic_read(&r->wrong), 0);
    KEXPECT(isec_of(p.dentry->d_inode)->initialized);
    path_put(&p);
    kfree(r);
}

// An exec as seen by the module: the program's label and the task's decide
// the new domain and what it needs.
struct exec_case {
    const char *what;
    u32 types::*domain;
    u32 types::*exec_label;  // the "exec" attribute, null for none
    const char *program;
    int unsafe;
    bool prepared;           // a second (interpreter) pass
    int enforcing;
    int rc;
    u32 types::*new_domain;
    const char *perm;        // the denied permission
    int denials = perm ? 1 : 0;
};

const exec_case exec_cases[] = {
    { "transition by the program's label", &types::kernel, nullptr, "prog", 0, false, 1, 0, &types::user, nullptr },
    { "exec attribute, transition denied", &types::kernel, &types::other, "prog", 0, false, 1, -EACCES, nullptr,
      "transition" },
    // permissive: entrypoint is refused too, and recorded
    { "exec attribute, permissive", &types::kernel, &types::other, "prog", 0, false, 0, 0, &types::other,
      "transition", 2 },
    { "entrypoint denied", &types::user, nullptr, "etcprog", 0, false, 1, -EACCES, nullptr, "entrypoint" },
    { "no new privileges keeps the domain", &types::user, nullptr, "etcprog", LSM_UNSAFE_NO_NEW_PRIVS, false, 1,
      -EACCES, nullptr, "execute_no_trans" },
    { "no new privileges with an exec attribute", &types::kernel, &types::user, "prog", LSM_UNSAFE_NO_NEW_PRIVS,
      false, 1, -EPERM, nullptr, nullptr },
    { "shared state", &types::kernel, nullptr, "prog", LSM_UNSAFE_SHARE, false, 1, -EPERM, nullptr, "share" },
    { "interpreter pass", &types::kernel, nullptr, "prog", 0, true, 1, 0, &types::kernel, nullptr },
};

KTEST(setovra_hooks, exec_transitions)
{
    KASSERT(policy_loaded(__kt));
    types t = the_types();
    KASSERT(t.ok());
    tmpfs_at m(MNT);
    KASSERT(m.err == 0);
    const char *etc = "system_u:object_r:etc_t";
    KASSERT(open_close(at("prog"), O_CREAT | O_RDWR) == 0);
    KASSERT(open_close(at("etcprog"), O_CREAT | O_RDWR) == 0);
    KASSERT(set_label(at("etcprog"), etc, strlen(etc)) == 0);
    auto *bprm = static_cast<struct tovra_binprm *>(kzalloc(sizeof(struct tovra_binprm), GFP_KERNEL));
    KASSERT(bprm);
    for (const exec_case &c : exec_cases) {
        mode_guard mode(c.enforcing);
        audit_collect records;
        memset(bprm, 0, sizeof(*bprm));
        bprm->file = filp_open(at(c.program), O_RDONLY, 0);
        KASSERT(!IS_ERR(bprm->file), "%s", c.what);
        bprm->filename = bprm->interp = c.program;
        bprm->unsafe = c.unsafe;
        bprm->cred_prepared = c.prepared;
        int rc;
        u32 new_sid = 0, osid = 0;
        {
            as_domain as(t.*c.domain, &task_security_struct::exec_sid, c.exec_label ? t.*c.exec_label : 0);
            bprm->cred = prepare_creds();
            KASSERT(bprm->cred);
            rc = security_bprm_set_creds(bprm);
            auto *tsec = static_cast<struct task_security_struct *>(bprm->cred->security);
            new_sid = tsec->sid;
            osid = tsec->osid;
            abort_creds(bprm->cred);
        }
        filp_close(bprm->file, nullptr);
        KEXPECT_EQ(rc, c.rc, "%s", c.what);
        if (c.new_domain) {
            KEXPECT_EQ(new_sid, t.*c.new_domain, "%s", c.what);
            if (!c.prepared)
                KEXPECT_EQ(osid, t.*c.domain, "%s", c.what);
        }
        if (!rc && new_sid != t.*c.domain)
            KEXPECT(bprm->per_clear & PER_CLEAR_ON_SETID, "%s", c.what);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "avc:  denied"), c.denials, "%s", c.what);
        if (c.perm)
            KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, denied(c.perm)), 1, "%s", c.what);
    }
    kfree(bprm);
    // After a change of domain the loader is told to be careful unless the
    // policy lets the old domain skip it.
    mode_guard mode(1);
    {
        as_domain as(t.user, &task_security_struct::osid, t.kernel);
        KEXPECT_EQ(security_bprm_secureexec(nullptr), 1);
    }
}

// The task's limits, put back at the end: a refused inheritance lowers
// them.
struct limits_kept {
    struct rlimit saved[RLIM_NLIMITS];
    limits_kept() { memcpy(saved, current->signal->rlim, sizeof(saved)); }
    ~limits_kept()
    {
        spin_guard g(&current->alloc_lock);
        memcpy(current->signal->rlim, saved, sizeof(saved));
    }
    limits_kept(const limits_kept &) = delete;
};

// The commit of an exec that changes the domain from `from` to `to`, run
// by a task of `from`.
int commit_change(struct tovra_binprm *bprm, u32 from, u32 to)
{
    as_domain as(from);
    bprm->cred = prepare_creds();
    if (!bprm->cred)
        return -ENOMEM;
    auto *tsec = static_cast<struct task_security_struct *>(bprm->cred->security);
    tsec->osid = from;
    tsec->sid = to;
    security_bprm_committing_creds(bprm);
    abort_creds(bprm->cred);
    bprm->cred = nullptr;
    return 0;
}

// The descriptors a task keeps across a change of domain: each is checked
// for the new domain with what it was opened for; in enforcing mode one it
// may not use becomes the control file system's null device, in permissive
// mode it stays. The case works on a copy of its own descriptor table.
struct fd_case {
    const char *name;
    const char *label;
    int flags;
    bool replaced;   // when enforcing
};

const fd_case fd_cases[] = {
    { "fd-etc-rw", "system_u:object_r:etc_t", O_RDWR, false },
    { "fd-bin-ro", "system_u:object_r:bin_t", O_RDONLY, false },
    { "fd-bin-rw", "system_u:object_r:bin_t", O_RDWR, true },
    { "fd-log-append", "system_u:object_r:log_t", O_WRONLY | O_APPEND, false },
    { "fd-log-write", "system_u:object_r:log_t", O_WRONLY, true },
    // Refused without a record.
    { "fd-secret-rw", "system_u:object_r:secret_t", O_RDWR, true },
};

// An empty descriptor table of the task's own while it lives: the
// descriptors it inherited are not the case's to check.
struct private_files {
    struct files_struct *saved = nullptr;
    int err = 0;
    private_files()
    {
        struct files_struct *copy = dup_fd(current->files, &err);
        if (!copy)
            return;
        task_lock(current);
        saved = current->files;
        current->files = copy;
        task_unlock(current);
        for (unsigned int fd = 0; fd < files_fdtable(copy)->max_fds; fd++)
            __close_fd(copy, fd);
    }
    ~private_files()
    {
        if (saved)
            reset_files_struct(saved);
    }
    private_files(const private_files &) = delete;
};

KTEST(setovra_hooks, exec_replaces_unusable_descriptors)
{
    KASSERT(policy_loaded(__kt));
    types t = the_types();
    KASSERT(t.ok());
    KASSERT(setovra_null.dentry && setovra_null.mnt);
    tmpfs_at m(MNT);
    KASSERT(m.err == 0);
    for (const fd_case &c : fd_cases) {
        KASSERT(open_close(at(c.name), O_CREAT | O_RDWR) == 0, "%s", c.name);
        KASSERT(set_label(at(c.name), c.label, strlen(c.label)) == 0, "%s", c.name);
    }
    auto *bprm = static_cast<struct tovra_binprm *>(kzalloc(sizeof(struct tovra_binprm), GFP_KERNEL));
    KASSERT(bprm);
    limits_kept limits;
    constexpr int N = sizeof(fd_cases) / sizeof(fd_cases[0]);
    for (int enforcing = 0; enforcing < 2; enforcing++) {
        private_files own;
        KASSERT(own.saved, "%d", own.err);
        struct file *files[N] = {};
        int fds[N];
        constexpr unsigned int HIGH_FD = 40;
        struct file *high = nullptr;
        {
            mode_guard open_mode(0);
            for (int i = 0; i < N; i++) {
                files[i] = filp_open(at(fd_cases[i].name), fd_cases[i].flags, 0);
                fds[i] = IS_ERR(files[i]) ? -1 : get_unused_fd_flags(0);
                KEXPECT(fds[i] >= 0, "%s", fd_cases[i].name);
                if (fds[i] < 0) {
                    if (!IS_ERR(files[i]))
                        filp_close(files[i], nullptr);
                    files[i] = nullptr;
                    continue;
                }
                get_file(files[i]);   // ours, to tell it from its replacement
                fd_install((unsigned int)fds[i], files[i]);
            }
            // One more above the descriptor limit the task lowers before
            // the exec: the null device cannot take its place there, so it
            // is closed (refused without a record).
            high = filp_open(at("fd-secret-rw"), O_RDWR, 0);
            KEXPECT(!IS_ERR(high));
            if (IS_ERR(high)) {
                high = nullptr;
            } else if (replace_fd(HIGH_FD, high, 0) != (int)HIGH_FD) {
                KEXPECT(false, "replace_fd");
                fput(high);
                high = nullptr;
            }
        }
        // The replacements share one file, held by their descriptors only.
        long replacements = 0;
        for (int i = 0; i < N; i++)
            replacements += enforcing && files[i] && fd_cases[i].replaced;
        mode_guard mode(enforcing);
        audit_collect records;
        unsigned long nofile;
        {
            spin_guard g(&current->alloc_lock);
            nofile = current->signal->rlim[RLIMIT_NOFILE].rlim_cur;
            current->signal->rlim[RLIMIT_NOFILE].rlim_cur = HIGH_FD;
        }
        KASSERT(commit_change(bprm, t.kernel, t.user) == 0);
        {
            spin_guard g(&current->alloc_lock);
            current->signal->rlim[RLIMIT_NOFILE].rlim_cur = nofile;
        }
        if (high) {
            struct file *now = fget(HIGH_FD);
            KEXPECT(now == (enforcing ? nullptr : high), "enforcing=%d", enforcing);
            if (now)
                fput(now);
            fput(high);
        }
        for (int i = 0; i < N; i++) {
            const fd_case &c = fd_cases[i];
            if (!files[i])
                continue;
            struct file *now = fget((unsigned int)fds[i]);
            KEXPECT(now, "%s", c.name);
            if (!now) {
                fput(files[i]);
                continue;
            }
            bool replaced = enforcing && c.replaced;
            KEXPECT_EQ(now == files[i], !replaced, "%s enforcing=%d", c.name, enforcing);
            if (replaced) {
                KEXPECT(now->f_path.dentry == setovra_null.dentry, "%s", c.name);
                KEXPECT_EQ(file_count(now), replacements + 1, "%s", c.name);
                KEXPECT((now->f_mode & (FMODE_READ | FMODE_WRITE)) == (FMODE_READ | FMODE_WRITE), "%s", c.name);
            }
            fput(now);
            fput(files[i]);
        }
        // One record for each refused descriptor that is audited, in both
        // modes.
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT,
                                 "scontext=system_u:system_r:user_t tcontext=system_u:object_r:bin_t tclass=file"),
                   1, "enforcing=%d", enforcing);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT,
                                 "scontext=system_u:system_r:user_t tcontext=system_u:object_r:log_t tclass=file"),
                   1, "enforcing=%d", enforcing);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "tcontext=system_u:object_r:secret_t"), 0, "enforcing=%d",
                   enforcing);
        // The policy audits user_t's grant to read etc_t.
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "tcontext=system_u:object_r:etc_t"), 1, "enforcing=%d", enforcing);
        // Nothing else is refused but the limits' inheritance.
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, denied("rlimitinh")), 1, "enforcing=%d", enforcing);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "avc:  denied"), 3, "enforcing=%d", enforcing);
    }
    kfree(bprm);
}

// The controlling terminal is kept across a change of domain only when the
// new domain may read and write its first open file. The terminal is a
// private pseudo-terminal's master, its inode given the row's label.
KTEST(setovra_hooks, exec_drops_an_unusable_terminal)
{
    KASSERT(policy_loaded(__kt));
    types t = the_types();
    KASSERT(t.ok());
    // A session leader would signal its group when it lets the terminal go.
    KASSERT(!current->signal->leader);
    struct tty_struct *had = get_current_tty();
    tty_kref_put(had);
    KASSERT(!had);
    static char opts[] = "newinstance";
    struct vfsmount *mnt = kern_mount_data(&devpts_fs_type, opts);
    KASSERT(!IS_ERR(mnt));
    struct path ptmx = { mnt, static_cast<struct pts_fs_info *>(mnt->mnt_sb->s_fs_info)->ptmx_dentry };
    struct file *master;
    {
        mode_guard open_mode(0);
        master = dentry_open(&ptmx, O_RDWR | O_NOCTTY, current_cred());
    }
    KASSERT(!IS_ERR(master), "%ld", PTR_ERR(master));
    struct inode_security_struct *isec = isec_of(file_inode(master));
    KASSERT(isec);
    const u32 saved_sid = isec->sid;
    auto *bprm = static_cast<struct tovra_binprm *>(kzalloc(sizeof(struct tovra_binprm), GFP_KERNEL));
    KASSERT(bprm);
    limits_kept limits;
    const struct {
        const char *what;
        u32 types::*label;
        int enforcing;
        bool dropped;
    } cases[] = {
        { "read and write allowed", &types::etc, 1, false },
        { "write refused", &types::bin, 1, true },
        { "write refused, permissive", &types::bin, 0, false },
    };
    for (auto &c : cases) {
        isec->sid = t.*c.label;
        {
            spin_guard g(&current->sighand->siglock);
            __proc_set_tty(current, file_tty(master));
        }
        {
            private_files own;
            KASSERT(own.saved, "%d", own.err);
            mode_guard mode(c.enforcing);
            KASSERT(commit_change(bprm, t.kernel, t.user) == 0);
        }
        struct tty_struct *now = get_current_tty();
        KEXPECT_EQ(now == nullptr, c.dropped, "%s", c.what);
        tty_kref_put(now);
        proc_clear_tty(current);
    }
    kfree(bprm);
    isec->sid = saved_sid;
    fput(master);
    flush_delayed_fput();
    kern_unmount(mnt);
}

// A real exec: the user-mode helper (a kernel_t thread) runs the helper
// program labelled bin_t and so enters user_t; the commit and the loader
// ask whether limits, signal state and a careless loader may be kept.
// Permissive: enforcing, the kernel_t helper could not reap its user_t
// child (user_t may not send it sigchld).
KTEST(setovra_hooks, exec_of_a_program)
{
    KASSERT(policy_loaded(__kt));
    types t = the_types();
    KASSERT(t.ok());
    char prog[] = "/bin/umh_helper", a1[] = "exit", zero[] = "0";
    char *argv[] = { prog, a1, zero, nullptr };
    char path[] = "PATH=/bin";
    char *envp[] = { path, nullptr };
    const char *bin = "system_u:object_r:bin_t";
    u32 before = label_of(prog);
    KASSERT(before);
    KASSERT(set_label(prog, bin, strlen(bin)) == 0);
    KEXPECT_EQ(label_of(prog), t.bin);
    const char *const inherits[] = { "rlimitinh", "siginh", "noatsecure" };
    {
        mode_guard mode(0);
        audit_collect records;
        KEXPECT_EQ(call_usermodehelper(prog, argv, envp, UMH_WAIT_PROC), 0);
        for (const char *perm : inherits) {
            char want[128];
            snprintf(want, sizeof(want), "{ %s } for  pid=", perm);
            KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, want), 1, "%s", perm);
        }
        KEXPECT(records.count(AUREC_TSM_AUDIT,
                              "scontext=system_u:system_r:kernel_t tcontext=system_u:system_r:user_t tclass=process") >= 3);
    }
    char *text;
    u32 len;
    KASSERT(security_sid_to_context(before, &text, &len) == 0);
    KEXPECT_EQ(set_label(prog, text, len), 0);
    kfree(text);
}

// The IPC hooks on objects of user_t, made here without a namespace: the
// module sees only the records.
KTEST(setovra_hooks, ipc_objects)
{
    KASSERT(policy_loaded(__kt));
    types t = the_types();
    KASSERT(t.ok());
    auto *sma = static_cast<struct sem_array *>(kzalloc(sizeof(struct sem_array), GFP_KERNEL));
    auto *shp = static_cast<struct shmid_kernel *>(kzalloc(sizeof(struct shmid_kernel), GFP_KERNEL));
    auto *msq = static_cast<struct msg_queue *>(kzalloc(sizeof(struct msg_queue), GFP_KERNEL));
    auto *msg = static_cast<struct msg_msg *>(kzalloc(sizeof(struct msg_msg), GFP_KERNEL));
    KASSERT(sma && shp && msq && msg);
    {
        // Creation: denied for other_t (no record kept), allowed in permissive mode.
        mode_guard mode(1);
        audit_collect records;
        {
            as_domain as(t.other);
            KEXPECT_EQ(security_sem_alloc(sma), -EACCES);
            KEXPECT(!sma->sem_perm.security);
        }
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "{ create } for  pid="), 1);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "tclass=sem"), 1);
        setovra_enforcing = 0;
        {
            as_domain as(t.other);
            KEXPECT_EQ(security_sem_alloc(sma), 0);
        }
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "tclass=sem"), 2);
        security_sem_free(sma);
        KEXPECT(!sma->sem_perm.security);
    }
    mode_guard mode(1);
    as_domain as(t.user);
    KASSERT(security_sem_alloc(sma) == 0);
    KASSERT(security_shm_alloc(shp) == 0);
    KASSERT(security_msg_queue_alloc(msq) == 0);
    KASSERT(security_msg_msg_alloc(msg) == 0);
    u32 secid = 0;
    security_ipc_getsecid(&sma->sem_perm, &secid);
    KEXPECT_EQ(secid, t.user);
    static const struct {
        const char *what;
        int (*call)(struct sem_array *, struct shmid_kernel *, struct msg_queue *);
        int rc;
        const char *perm;
    } cases[] = {
        { "semop reading", [](struct sem_array *s, struct shmid_kernel *, struct msg_queue *) { return security_sem_semop(s, nullptr, 1, 0); }, 0, nullptr },
        { "semop altering", [](struct sem_array *s, struct shmid_kernel *, struct msg_queue *) { return security_sem_semop(s, nullptr, 1, 1); }, -EACCES, "write" },
        { "semctl value", [](struct sem_array *s, struct shmid_kernel *, struct msg_queue *) { return security_sem_semctl(s, GETVAL); }, 0, nullptr },
        { "semctl set all", [](struct sem_array *s, struct shmid_kernel *, struct msg_queue *) { return security_sem_semctl(s, SETALL); }, -EACCES, "write" },
        { "semctl stat", [](struct sem_array *s, struct shmid_kernel *, struct msg_queue *) { return security_sem_semctl(s, IPC_STAT); }, -EACCES, "getattr" },
        { "semctl remove", [](struct sem_array *s, struct shmid_kernel *, struct msg_queue *) { return security_sem_semctl(s, IPC_RMID); }, -EACCES, "destroy" },
        { "sem associate", [](struct sem_array *s, struct shmid_kernel *, struct msg_queue *) { return security_sem_associate(s, 0); }, 0, nullptr },
        { "mode-bit read", [](struct sem_array *s, struct shmid_kernel *, struct msg_queue *) { return security_ipc_permission(&s->sem_perm, 0444); }, -EACCES, "unix_read" },
        { "mode bits none", [](struct sem_array *s, struct shmid_kernel *, struct msg_queue *) { return security_ipc_permission(&s->sem_perm, 0); }, 0, nullptr },
        { "shmat read-only", [](struct sem_array *, struct shmid_kernel *p, struct msg_queue *) { return security_shm_shmat(p, nullptr, SHM_RDONLY); }, 0, nullptr },
        { "shmat writable", [](struct sem_array *, struct shmid_kernel *p, struct msg_queue *) { return security_shm_shmat(p, nullptr, 0); }, -EACCES, "write" },
        { "shm lock", [](struct sem_array *, struct shmid_kernel *p, struct msg_queue *) { return security_shm_shmctl(p, SHM_LOCK); }, -EACCES, "lock" },
        { "msgctl set", [](struct sem_array *, struct shmid_kernel *, struct msg_queue *q) { return security_msg_queue_msgctl(q, IPC_SET); }, -EACCES, "setattr" },
    };
    for (auto &c : cases) {
        audit_collect records;
        KEXPECT_EQ(c.call(sma, shp, msq), c.rc, "%s", c.what);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "avc:  denied"), c.perm ? 1 : 0, "%s", c.what);
        if (c.perm)
            KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, denied(c.perm)), 1, "%s", c.what);
    }
    // A message is labelled on its first send and keeps the label after.
    auto *msec = static_cast<struct msg_security_struct *>(msg->security);
    KEXPECT_EQ(msec->sid, (u32)SETOVRA_SID_UNLABELED);
    KEXPECT_EQ(security_msg_queue_msgsnd(msq, msg, 0), 0);
    KEXPECT_EQ(msec->sid, t.msgobj);
    {
        as_domain perm(t.perm);
        audit_collect records;
        KEXPECT_EQ(security_msg_queue_msgsnd(msq, msg, 0), 0);
        KEXPECT_EQ(msec->sid, t.msgobj);
    }
    KEXPECT_EQ(security_msg_queue_msgrcv(msq, msg, current, 0, 0), 0);
    security_msg_msg_free(msg);
    security_msg_queue_free(msq);
    security_shm_free(shp);
    security_sem_free(sma);
    KEXPECT(!msg->security && !msq->q_perm.security && !shp->shm_perm.security && !sma->sem_perm.security);
    kfree(msg);
    kfree(msq);
    kfree(shp);
    kfree(sma);
}

KTEST(setovra_hooks, keys)
{
    KASSERT(policy_loaded(__kt));
    types t = the_types();
    KASSERT(t.ok());
    mode_guard mode(1);
    auto *k = static_cast<struct key *>(kzalloc(sizeof(struct key), GFP_KERNEL));
    KASSERT(k);
    cred_guard creds;
    {
        as_domain as(t.user);
        KASSERT(security_key_alloc(k, current_cred(), 0) == 0);
        key_ref_t ref = make_key_ref(k, false);
        audit_collect records;
        KEXPECT_EQ(security_key_permission(ref, current_cred(), KEY_NEED_READ), 0);
        KEXPECT_EQ(security_key_permission(ref, current_cred(), 0), 0);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "avc:"), 0);
        KEXPECT_EQ(security_key_permission(ref, current_cred(), KEY_NEED_WRITE), -EACCES);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "tclass=key"), 1);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, denied("write")), 1);
        char *text = nullptr;
        KEXPECT_EQ(security_key_getsecurity(k, &text), (int)strlen("system_u:system_r:user_t") + 1);
        KEXPECT(text && !strcmp(text, "system_u:system_r:user_t"));
        kfree(text);
        security_key_free(k);
    }
    // The "keycreate" attribute needs key/create on the label it names and
    // then labels the task's new keys.
    as_domain as(t.user);
    char value[64];
    strcpy(value, "system_u:object_r:secret_t");
    {
        audit_collect records;
        KEXPECT_EQ(security_setprocattr(current, (char *)"keycreate", value, strlen(value)), -EACCES);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "tcontext=system_u:object_r:secret_t tclass=key"), 1);
    }
    strcpy(value, "system_u:object_r:keyobj_t");
    KEXPECT_EQ(security_setprocattr(current, (char *)"keycreate", value, strlen(value)), (int)strlen(value));
    KASSERT(security_key_alloc(k, current_cred(), 0) == 0);
    KEXPECT_EQ(static_cast<struct key_security_struct *>(k->security)->sid, t.keyobj);
    security_key_free(k);
    KEXPECT(!k->security);
    kfree(k);
}

// The audit filter's subject rules reach the server through the hook
// table: a type rule matches its domain only, an unknown type is refused.
KTEST(setovra_hooks, audit_rules_through_the_hooks)
{
    KASSERT(policy_loaded(__kt));
    void *rule = nullptr;
    KEXPECT_EQ(security_audit_rule_init(AUFIELD_SUBJ_TYPE, Audit_equal, (char *)"nosuch_t", &rule),
               -EINVAL);
    KASSERT(security_audit_rule_init(AUFIELD_SUBJ_TYPE, Audit_equal, (char *)"user_t", &rule) == 0);
    KEXPECT_EQ(security_audit_rule_match(sid_of("system_u:system_r:user_t"), AUFIELD_SUBJ_TYPE,
                                         Audit_equal, rule, nullptr), 1);
    KEXPECT_EQ(security_audit_rule_match(sid_of("system_u:system_r:kernel_t"), AUFIELD_SUBJ_TYPE,
                                         Audit_equal, rule, nullptr), 0);
    security_audit_rule_free(rule);
}

} // namespace
