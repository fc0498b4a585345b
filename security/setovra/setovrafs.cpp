// The module's control file system, mounted by user space on
// /sys/fs/setovra: policy load, the enforcement switch, the queries object
// managers ask on the server ("transactions"), booleans, the policy's
// classes and capabilities, the cache's statistics, the policy read-out
// and the status page.
#include <tovra/audit.h>
#include <tovra/auditsc.h>
#include <tovra/cred.h>
#include <tovra/ctype.h>
#include <tovra/dcache.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/fs_super.h>
#include <tovra/gfp.h>
#include <tovra/init.h>
#include <tovra/kdev_t.h>
#include <tovra/kernel.h>
#include <tovra/kobject.h>
#include <tovra/kstrtox.h>
#include <tovra/libfs.h>
#include <tovra/mm.h>
#include <tovra/mount.h>
#include <tovra/mutex.h>
#include <tovra/namei.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/stat.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <tovra/uaccess.h>
#include <tovra/uidgid.h>
#include <tovra/user_namespace.h>
#include <tovra/vmalloc.h>
#include "include/avc.h"
#include "include/objsec.h"
#include "include/setovrafs.h"
#include "include/stvnl.h"
#include "ss/services.h"

extern "C" {

DEFINE_MUTEX(stv_mutex);   // policy load, boolean writes and commits, the read-out
unsigned long stv_last_ino = STV_INO_LAST;
struct path setovra_null;

int bool_num;
char **bool_pending_names;
int *bool_pending_values;
unsigned long last_class_ino;
char policy_opened;

struct policy_load_memory {
    size_t len;
    void *data;
};

} // extern "C"

namespace {

constexpr size_t TMPBUFLEN = 12;
constexpr size_t STV_TRANSACTION_MAX = SIMPLE_TRANSACTION_LIMIT + 1;   // 4092
constexpr size_t STV_LOAD_MAX = 64u << 20;
constexpr unsigned STV_POLICYVERS = 29;

constexpr unsigned long STV_INITCON_INO_OFFSET = 0x01000000;
constexpr unsigned long STV_BOOL_INO_OFFSET = 0x02000000;
constexpr unsigned long STV_CLASS_INO_OFFSET = 0x04000000;
constexpr unsigned long STV_POLICYCAP_INO_OFFSET = 0x08000000;
constexpr unsigned long STV_INO_MASK = 0x00ffffff;

constexpr const char *policycap_names[] = {
    "network_peer_controls", "open_perms", "brenic1", "always_check_network",
};

struct vfsmount *stv_mnt;
struct dentry *bool_dir;
struct dentry *class_dir;
struct dentry *policycap_dir;

// The permission every privileged file asks of the writer (or reader).
int task_has_security_(struct task_struct *tsk, u32 perms)
{
    rcu_read_lock();
    auto *tsec = static_cast<const struct task_security_struct *>(__task_cred(tsk)->security);
    u32 sid = tsec ? tsec->sid : 0;
    rcu_read_unlock();
    if (!tsec)
        return -EACCES;
    return avc_has_perm(sid, SETOVRA_SID_SECURITY, SECCLASS_SECURITY, perms, nullptr);
}

class page_buf {
public:
    page_buf() : p_(reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL))) {}
    ~page_buf()
    {
        if (p_)
            free_page(reinterpret_cast<unsigned long>(p_));
    }
    page_buf(const page_buf &) = delete;
    page_buf &operator=(const page_buf &) = delete;
    char *get() const { return p_; }

private:
    char *p_;
};

// The write rules of the value files: one value at position 0, under a
// page, parsed as exactly one T.
template <typename T>
ssize_t value_write(user_ptr<const char> buf, size_t count, loff_t *ppos, T *out)
{
    static_assert(sizeof(T) == sizeof(int));
    if (count >= PAGE_SIZE)
        return -ENOMEM;
    if (*ppos != 0)
        return -EINVAL;
    page_buf page;
    if (!page.get())
        return -ENOMEM;
    if (copy_from_user(page.get(), buf, count))
        return -EFAULT;
    // The number at the start, after blanks, as the format reads it;
    // what follows it is ignored. One too large for T is refused: the
    // format's scanner would wrap it ("4294967296" stored as 0).
    char *num = skip_spaces(page.get());
    char *end = num + (*num == '-');
    while (isdigit(*end))
        end++;
    *end = '\0';
    T v;
    int rc;
    if constexpr (__is_same(T, int))
        rc = kstrtoint(num, 10, &v);
    else
        rc = kstrtouint(num, 10, &v);
    if (rc)
        return -EINVAL;
    *out = v;
    return 0;
}

// Numeric files: the text in a 12-byte buffer, read from the position.
ssize_t num_read(user_ptr<char> buf, size_t count, loff_t *ppos, int v)
{
    char tmp[TMPBUFLEN];
    int len = scnprintf(tmp, sizeof(tmp), "%d", v);
    return simple_read_from_buffer(buf, count, ppos, tmp, (size_t)len);
}

ssize_t unum_read(user_ptr<char> buf, size_t count, loff_t *ppos, unsigned v)
{
    char tmp[TMPBUFLEN];
    int len = scnprintf(tmp, sizeof(tmp), "%u", v);
    return simple_read_from_buffer(buf, count, ppos, tmp, (size_t)len);
}

// Records name the writer by login user (in the initial namespace) and session.
u32 writer_auid()
{
    return from_kuid(&init_user_ns, audit_get_loginuid(current));
}

void audit_policy_load()
{
    audit_log(audit_context(), GFP_KERNEL, AUDIT_SETOVRA_MAC_POLICY_LOAD, "policy loaded auid=%u ses=%u",
              writer_auid(), audit_get_sessionid(current));
}

void audit_setenforce(int now, int old)
{
    audit_log(audit_context(), GFP_KERNEL, AUDIT_SETOVRA_MAC_STATUS,
              "enforcing=%d old_enforcing=%d auid=%u ses=%u", now, old, writer_auid(),
              audit_get_sessionid(current));
}

// ---------------------------------------------------------------- entries

struct inode *stv_make_inode(struct super_block *sb, umode_t mode)
{
    struct inode *ret = new_inode(sb);
    if (ret) {
        ret->i_mode = mode;
        ret->i_atime = ret->i_mtime = ret->i_ctime = current_fs_time(sb);
    }
    return ret;
}

// A new entry under parent (which the caller does not lock); for a
// directory with its inode's link counts. The dentry the table keeps.
struct dentry *stv_create(struct dentry *parent, const char *name, umode_t mode, unsigned long ino,
                          const struct file_operations *fops)
{
    struct inode *dir = parent->d_inode;
    mutex_guard g(&dir->i_mutex);
    struct dentry *dentry = lookup_one_len(name, parent, (int)strlen(name));
    if (IS_ERR(dentry))
        return dentry;
    if (dentry->d_inode) {
        dput(dentry);
        return static_cast<struct dentry *>(ERR_PTR(-EEXIST));
    }
    struct inode *inode = stv_make_inode(dir->i_sb, mode);
    if (!inode) {
        dput(dentry);
        return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
    }
    inode->i_ino = ino;
    if (S_ISDIR(mode)) {
        inode->i_op = &simple_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        inc_nlink(inode);
        inc_nlink(dir);
    } else {
        inode->i_fop = fops;
    }
    d_instantiate(dentry, inode);
    // The lookup's reference pins the entry until it is removed.
    return dentry;
}

struct dentry *stv_mkdir(struct dentry *parent, const char *name, unsigned long ino)
{
    return stv_create(parent, name, S_IFDIR | 0555, ino, nullptr);
}

void label_inode(struct inode *inode, u32 sid, u16 sclass)
{
    auto *isec = static_cast<struct inode_security_struct *>(inode->i_security);
    if (!isec)
        return;
    isec->sid = sid;
    isec->sclass = sclass;
    isec->initialized = 1;
}

} // namespace

extern "C" int task_has_security(struct task_struct *tsk, u32 perms)
{
    return task_has_security_(tsk, perms);
}

// Empties dir (its subdirectories first); the entries' files stay valid for
// their openers, who find them stale by index and name.
extern "C" void stv_remove_entries(struct dentry *de)
{
    for (;;) {
        struct dentry *victim = nullptr, *child;
        spin_lock(&de->d_lock);
        list_for_each_entry(child, &de->d_subdirs, d_u.d_child) {
            spin_lock_nested(&child->d_lock, DENTRY_D_LOCK_NESTED);
            if (child->d_inode && !d_unhashed(child)) {
                victim = dget_dlock(child);
                spin_unlock(&child->d_lock);
                break;
            }
            spin_unlock(&child->d_lock);
        }
        spin_unlock(&de->d_lock);
        if (!victim)
            return;
        bool dir = S_ISDIR(victim->d_inode->i_mode);
        if (dir)
            stv_remove_entries(victim);
        {
            mutex_guard g(&de->d_inode->i_mutex);
            if (victim->d_inode && !d_unhashed(victim)) {
                if (dir) {
                    simple_rmdir(de->d_inode, victim);
                } else {
                    simple_unlink(de->d_inode, victim);
                }
                d_delete(victim);
            }
        }
        dput(victim);
    }
}

// ---------------------------------------------------------------- booleans

namespace {

void free_bool_arrays(int num, char **names, int *values)
{
    if (names)
        for (int i = 0; i < num; i++)
            kfree(names[i]);
    kfree(names);
    kfree(values);
}

// Index of the open boolean file, or -EINVAL when a reload made it stale.
int bool_index(struct file *filep)
{
    const char *name = reinterpret_cast<const char *>(filep->f_path.dentry->d_name.name);
    unsigned long index = file_inode(filep)->i_ino & STV_INO_MASK;
    if ((file_inode(filep)->i_ino & ~STV_INO_MASK) != STV_BOOL_INO_OFFSET)
        return -EINVAL;
    if (index >= (unsigned long)bool_num || strcmp(name, bool_pending_names[index]))
        return -EINVAL;
    return (int)index;
}

ssize_t stv_read_bool(struct file *filep, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    mutex_guard g(&stv_mutex);
    int index = bool_index(filep);
    if (index < 0)
        return index;
    int cur = security_get_bool_value(index);
    if (cur < 0)
        return cur;
    char tmp[TMPBUFLEN];
    int len = scnprintf(tmp, sizeof(tmp), "%d %d", cur, bool_pending_values[index]);
    return simple_read_from_buffer(buf, count, ppos, tmp, (size_t)len);
}

ssize_t stv_write_bool(struct file *filep, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
    mutex_guard g(&stv_mutex);
    if (int rc = task_has_security_(current, SECURITY__SETBOOL))
        return rc;
    int index = bool_index(filep);
    if (index < 0)
        return index;
    int v;
    if (ssize_t rc = value_write(buf, count, ppos, &v))
        return rc;
    bool_pending_values[index] = v ? 1 : 0;
    return (ssize_t)count;
}

ssize_t stv_commit_bools_write(struct file *, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
    mutex_guard g(&stv_mutex);
    if (int rc = task_has_security_(current, SECURITY__SETBOOL))
        return rc;
    int v;
    if (ssize_t rc = value_write(buf, count, ppos, &v))
        return rc;
    if (v && bool_pending_values)
        if (int rc = security_set_bools(bool_num, bool_pending_values))
            return rc;
    return (ssize_t)count;
}

const struct file_operations stv_bool_ops = {
    .llseek = generic_file_llseek,
    .read = stv_read_bool,
    .write = stv_write_bool,
};

const struct file_operations stv_commit_bools_ops = {
    .llseek = generic_file_llseek,
    .write = stv_commit_bools_write,
};

int stv_make_bools(void)
{
    free_bool_arrays(bool_num, bool_pending_names, bool_pending_values);
    bool_num = 0;
    bool_pending_names = nullptr;
    bool_pending_values = nullptr;
    stv_remove_entries(bool_dir);

    page_buf page;
    if (!page.get())
        return -ENOMEM;
    int num = 0;
    char **names = nullptr;
    int *values = nullptr;
    int ret = security_get_bools(&num, &names, &values);
    if (ret)
        return ret;
    for (int i = 0; i < num; i++) {
        int len = snprintf(page.get(), PAGE_SIZE, "/%s/%s", "booleans", names[i]);
        if (len >= (int)PAGE_SIZE) {
            ret = -ENAMETOOLONG;
            break;
        }
        u32 sid;
        ret = security_genfs_sid("setovrafs", page.get(), SECCLASS_FILE, &sid);
        // A policy without a rule for the path loaded all the same: its
        // booleans' files are unlabeled, not missing.
        if (ret == -ENOENT) {
            sid = SETOVRA_SID_UNLABELED;
            ret = 0;
        }
        if (ret)
            break;
        struct dentry *d = stv_create(bool_dir, names[i], S_IFREG | 0644,
                                      (unsigned long)i | STV_BOOL_INO_OFFSET, &stv_bool_ops);
        if (IS_ERR(d)) {
            ret = (int)PTR_ERR(d);
            break;
        }
        label_inode(d->d_inode, sid, SECCLASS_FILE);
    }
    if (ret) {
        free_bool_arrays(num, names, values);
        stv_remove_entries(bool_dir);
        return ret;
    }
    bool_num = num;
    bool_pending_names = names;
    bool_pending_values = values;
    return 0;
}

// ---------------------------------------------------------------- classes, capabilities

ssize_t stv_read_class(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    unsigned long ino = file_inode(file)->i_ino & STV_INO_MASK;
    // The index file carries class x 33, a permission file class x 33 + perm.
    int v = ino % 33 ? (int)(ino % 33) : (int)(ino / 33);
    return num_read(buf, count, ppos, v);
}

const struct file_operations stv_class_ops = {
    .llseek = generic_file_llseek,
    .read = stv_read_class,
};

ssize_t stv_read_policycap(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    unsigned cap = (unsigned)(file_inode(file)->i_ino & STV_INO_MASK);
    return num_read(buf, count, ppos, security_policycap_supported(cap));
}

const struct file_operations stv_policycap_ops = {
    .llseek = generic_file_llseek,
    .read = stv_read_policycap,
};

void free_names(char **names, int n)
{
    if (!names)
        return;
    for (int i = 0; i < n; i++)
        kfree(names[i]);
    kfree(names);
}

int stv_make_perms(const char *objclass, int classvalue, struct dentry *dir)
{
    char **perms = nullptr;
    int nperms = 0;
    int rc = security_get_permissions(objclass, &perms, &nperms);
    if (rc)
        return rc;
    for (int i = 0; i < nperms && !rc; i++) {
        // A value no permission names has no file.
        if (!perms[i])
            continue;
        struct dentry *d = stv_create(dir, perms[i], S_IFREG | 0444,
                                      (unsigned long)(classvalue * 33 + i + 1) | STV_CLASS_INO_OFFSET,
                                      &stv_class_ops);
        if (IS_ERR(d))
            rc = (int)PTR_ERR(d);
    }
    free_names(perms, nperms);
    return rc;
}

int stv_make_classes(void)
{
    stv_remove_entries(class_dir);
    char **classes = nullptr;
    int nclasses = 0;
    int rc = security_get_classes(&classes, &nclasses);
    if (rc)
        return rc;
    last_class_ino = (unsigned long)(nclasses + 2) * 33 | STV_CLASS_INO_OFFSET;
    for (int i = 0; i < nclasses && !rc; i++) {
        struct dentry *cdir = stv_mkdir(class_dir, classes[i], ++last_class_ino);
        if (IS_ERR(cdir)) {
            rc = (int)PTR_ERR(cdir);
            break;
        }
        struct dentry *d = stv_create(cdir, "index", S_IFREG | 0444,
                                      (unsigned long)(i + 1) * 33 | STV_CLASS_INO_OFFSET, &stv_class_ops);
        if (IS_ERR(d)) {
            rc = (int)PTR_ERR(d);
            break;
        }
        struct dentry *pdir = stv_mkdir(cdir, "perms", ++last_class_ino);
        if (IS_ERR(pdir)) {
            rc = (int)PTR_ERR(pdir);
            break;
        }
        rc = stv_make_perms(classes[i], i + 1, pdir);
    }
    free_names(classes, nclasses);
    return rc;
}

int stv_make_policycaps(void)
{
    stv_remove_entries(policycap_dir);
    for (unsigned i = 0; i < ARRAY_SIZE(policycap_names); i++) {
        struct dentry *d = stv_create(policycap_dir, policycap_names[i], S_IFREG | 0444,
                                      i | STV_POLICYCAP_INO_OFFSET, &stv_policycap_ops);
        if (IS_ERR(d))
            return (int)PTR_ERR(d);
    }
    return 0;
}

// ---------------------------------------------------------------- root files

ssize_t stv_write_load(struct file *, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
    mutex_guard g(&stv_mutex);
    if (int rc = task_has_security_(current, SECURITY__LOAD_POLICY))
        return rc;
    if (*ppos != 0)
        return -EINVAL;
    if (count > STV_LOAD_MAX)
        return -EFBIG;
    void *data = vmalloc(count ? count : 1);
    if (!data)
        return -ENOMEM;
    ssize_t length;
    if (copy_from_user(data, buf, count)) {
        length = -EFAULT;
    } else if (int rc = security_load_policy(data, count)) {
        length = rc;
    } else {
        int ret = stv_make_bools();
        if (!ret)
            ret = stv_make_classes();
        if (!ret)
            ret = stv_make_policycaps();
        length = ret ? ret : (ssize_t)count;
        audit_policy_load();
    }
    vfree(data);
    return length;
}

ssize_t stv_read_enforce(struct file *, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    return num_read(buf, count, ppos, READ_ONCE(setovra_enforcing));
}

// Serialises enforcement switches: a switch's record, notice and status
// update follow the store of the same switch, so the status page and the
// last notice always show the mode in force. Loads do not wait for it.
DEFINE_MUTEX(stv_enforce_mutex);

ssize_t stv_write_enforce(struct file *, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
    int v;
    if (ssize_t rc = value_write(buf, count, ppos, &v))
        return rc;
    mutex_guard g(&stv_enforce_mutex);
    int old = READ_ONCE(setovra_enforcing);
    if (v != old) {
        if (int rc = task_has_security_(current, SECURITY__SETENFORCE))
            return rc;
        audit_setenforce(v, old);
        WRITE_ONCE(setovra_enforcing, v);
        if (v)
            avc_ss_reset(0);
        stvnl_notify_setenforce(v);
        setovra_status_update_setenforce(v);
    }
    return (ssize_t)count;
}

ssize_t stv_read_checkreqprot(struct file *, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    return unum_read(buf, count, ppos, READ_ONCE(setovra_checkreqprot));
}

ssize_t stv_write_checkreqprot(struct file *, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
    if (int rc = task_has_security_(current, SECURITY__SETCHECKREQPROT))
        return rc;
    unsigned v;
    if (ssize_t rc = value_write(buf, count, ppos, &v))
        return rc;
    WRITE_ONCE(setovra_checkreqprot, v ? 1u : 0u);
    return (ssize_t)count;
}

ssize_t stv_read_policyvers(struct file *, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    return unum_read(buf, count, ppos, STV_POLICYVERS);
}

ssize_t stv_read_mls(struct file *, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    return num_read(buf, count, ppos, security_mls_enabled());
}

ssize_t stv_read_reject_unknown(struct file *, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    return num_read(buf, count, ppos, security_get_reject_unknown());
}

ssize_t stv_read_deny_unknown(struct file *, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    return num_read(buf, count, ppos, !security_get_allow_unknown());
}

const struct file_operations stv_load_ops = { .llseek = generic_file_llseek, .write = stv_write_load };
const struct file_operations stv_enforce_ops = {
    .llseek = generic_file_llseek, .read = stv_read_enforce, .write = stv_write_enforce
};
const struct file_operations stv_checkreqprot_ops = {
    .llseek = generic_file_llseek, .read = stv_read_checkreqprot, .write = stv_write_checkreqprot
};
const struct file_operations stv_policyvers_ops = { .llseek = generic_file_llseek, .read = stv_read_policyvers };
const struct file_operations stv_mls_ops = { .llseek = generic_file_llseek, .read = stv_read_mls };
const struct file_operations stv_reject_unknown_ops = {
    .llseek = generic_file_llseek, .read = stv_read_reject_unknown
};
const struct file_operations stv_deny_unknown_ops = {
    .llseek = generic_file_llseek, .read = stv_read_deny_unknown
};
// No write operation: writes fail with -EINVAL.
const struct file_operations stv_disable_ops = { .llseek = generic_file_llseek };

// ---------------------------------------------------------------- transactions

// Contexts the server takes: the text and its NUL.
int context_sid(const char *text, u32 *sid)
{
    return security_context_to_sid(text, (u32)strlen(text) + 1, sid, GFP_KERNEL);
}

// Puts the text of sid in buf as the answer; -ERANGE (with the message when
// fn is named) when it does not fit.
ssize_t sid_answer(u32 sid, char *buf, const char *fn)
{
    char *text = nullptr;
    u32 len = 0;
    if (int rc = security_sid_to_context(sid, &text, &len))
        return rc;
    ssize_t length;
    if (len > STV_TRANSACTION_MAX) {
        if (fn)
            pr_err("SETovra: %s:  context size (%u) exceeds payload max\n", fn, len);
        length = -ERANGE;
    } else {
        memcpy(buf, text, len);
        length = (ssize_t)len;
    }
    kfree(text);
    return length;
}

// Room for the words of a request of size bytes, zeroed.
class words {
public:
    words(size_t size, int n) : n_(n)
    {
        for (int i = 0; i < n_; i++)
            w_[i] = static_cast<char *>(kzalloc(size + 1, GFP_KERNEL));
    }
    ~words()
    {
        for (int i = 0; i < n_; i++)
            kfree(w_[i]);
    }
    words(const words &) = delete;
    words &operator=(const words &) = delete;
    bool ok() const
    {
        for (int i = 0; i < n_; i++)
            if (!w_[i])
                return false;
        return true;
    }
    char *operator[](int i) const { return w_[i]; }

private:
    char *w_[4] = {};
    int n_;
};

ssize_t stv_write_context(struct file *, char *buf, size_t size)
{
    if (int rc = task_has_security_(current, SECURITY__CHECK_CONTEXT))
        return rc;
    u32 sid;
    if (int rc = security_context_to_sid(buf, (u32)size, &sid, GFP_KERNEL))
        return rc;
    return sid_answer(sid, buf, "stv_write_context");
}

// Source, target and class of a request; -EINVAL for fewer words.
int three_words(const words &w, const char *buf, u16 *tclass, u32 *ssid, u32 *tsid, int *nwords)
{
    int n = sscanf(buf, "%s %s %hu %s", w[0], w[1], tclass, w[3]);
    if (n < 3)
        return -EINVAL;
    if (nwords)
        *nwords = n;
    if (int rc = context_sid(w[0], ssid))
        return rc;
    return context_sid(w[1], tsid);
}

ssize_t stv_write_access(struct file *, char *buf, size_t size)
{
    if (int rc = task_has_security_(current, SECURITY__COMPUTE_AV))
        return rc;
    words w(size, 4);
    if (!w.ok())
        return -ENOMEM;
    u16 tclass;
    u32 ssid, tsid;
    if (int rc = three_words(w, buf, &tclass, &ssid, &tsid, nullptr))
        return rc;
    struct av_decision avd;
    security_compute_av_user(ssid, tsid, tclass, &avd);
    return scnprintf(buf, STV_TRANSACTION_MAX, "%x %x %x %x %u %x", avd.allowed, 0xffffffffu,
                     avd.auditallow, avd.auditdeny, avd.seqno, avd.flags);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// Decodes an object name in place: '+' is a blank, "%XX" that byte.
int stv_decode_objname(char *s)
{
    char *out = s;
    while (*s) {
        char c = *s++;
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            int hi = hex_value(s[0]);
            int lo = hi < 0 ? -1 : hex_value(s[1]);
            if (lo < 0)
                return -EINVAL;
            c = (char)(hi << 4 | lo);
            s += 2;
        }
        *out++ = c;
    }
    *out = '\0';
    return 0;
}

namespace {

ssize_t stv_write_create(struct file *, char *buf, size_t size)
{
    if (int rc = task_has_security_(current, SECURITY__COMPUTE_CREATE))
        return rc;
    words w(size, 4);
    if (!w.ok())
        return -ENOMEM;
    u16 tclass;
    u32 ssid, tsid;
    int nwords;
    if (int rc = three_words(w, buf, &tclass, &ssid, &tsid, &nwords))
        return rc;
    const char *objname = nullptr;
    if (nwords == 4) {
        if (int rc = stv_decode_objname(w[3]))
            return rc;
        objname = w[3];
    }
    u32 newsid;
    if (int rc = security_transition_sid_user(ssid, tsid, tclass, objname, &newsid))
        return rc;
    return sid_answer(newsid, buf, "stv_write_create");
}

ssize_t stv_write_relabel(struct file *, char *buf, size_t size)
{
    if (int rc = task_has_security_(current, SECURITY__COMPUTE_RELABEL))
        return rc;
    words w(size, 4);
    if (!w.ok())
        return -ENOMEM;
    u16 tclass;
    u32 ssid, tsid;
    int nwords;
    if (int rc = three_words(w, buf, &tclass, &ssid, &tsid, &nwords))
        return rc;
    u32 newsid;
    if (int rc = security_change_sid(ssid, tsid, tclass, &newsid))
        return rc;
    return sid_answer(newsid, buf, nullptr);
}

ssize_t stv_write_member(struct file *, char *buf, size_t size)
{
    if (int rc = task_has_security_(current, SECURITY__COMPUTE_MEMBER))
        return rc;
    words w(size, 4);
    if (!w.ok())
        return -ENOMEM;
    u16 tclass;
    u32 ssid, tsid;
    int nwords;
    if (int rc = three_words(w, buf, &tclass, &ssid, &tsid, &nwords))
        return rc;
    u32 newsid;
    if (int rc = security_member_sid(ssid, tsid, tclass, &newsid))
        return rc;
    return sid_answer(newsid, buf, "stv_write_member");
}

ssize_t stv_write_user(struct file *, char *buf, size_t size)
{
    if (int rc = task_has_security_(current, SECURITY__COMPUTE_USER))
        return rc;
    words w(size, 2);
    if (!w.ok())
        return -ENOMEM;
    if (sscanf(buf, "%s %s", w[0], w[1]) != 2)
        return -EINVAL;
    u32 sid;
    if (int rc = context_sid(w[0], &sid))
        return rc;
    u32 *sids = nullptr, nsids = 0;
    if (int rc = security_get_user_sids(sid, w[1], &sids, &nsids))
        return rc;
    ssize_t length = scnprintf(buf, STV_TRANSACTION_MAX, "%u", nsids) + 1;
    char *ptr = buf + length;
    for (u32 i = 0; i < nsids; i++) {
        char *text = nullptr;
        u32 len = 0;
        if (int rc = security_sid_to_context(sids[i], &text, &len)) {
            length = rc;
            break;
        }
        if ((size_t)length + len >= STV_TRANSACTION_MAX) {
            kfree(text);
            length = -ERANGE;
            break;
        }
        memcpy(ptr, text, len);
        kfree(text);
        ptr += len;
        length += len;
    }
    kfree(sids);
    return length;
}

using transaction_fn = ssize_t (*)(struct file *, char *, size_t);

transaction_fn transaction_handler(unsigned long ino)
{
    switch (ino) {
    case STV_INO_CONTEXT:
        return stv_write_context;
    case STV_INO_ACCESS:
        return stv_write_access;
    case STV_INO_CREATE:
        return stv_write_create;
    case STV_INO_RELABEL:
        return stv_write_relabel;
    case STV_INO_USER:
        return stv_write_user;
    case STV_INO_MEMBER:
        return stv_write_member;
    default:
        return nullptr;
    }
}

ssize_t stv_transaction_write(struct file *file, user_ptr<const char> buf, size_t size, loff_t *)
{
    transaction_fn fn = transaction_handler(file_inode(file)->i_ino);
    if (!fn)
        return -EINVAL;
    char *data = simple_transaction_get(file, buf, size);
    if (IS_ERR(data))
        return PTR_ERR(data);
    ssize_t rv = fn(file, data, size);
    if (rv > 0) {
        simple_transaction_set(file, (size_t)rv);
        rv = (ssize_t)size;
    }
    return rv;
}

const struct file_operations stv_transaction_ops = {
    .llseek = generic_file_llseek,
    .read = simple_transaction_read,
    .write = stv_transaction_write,
    .release = simple_transaction_release,
};

// ---------------------------------------------------------------- statistics

ssize_t stv_read_avc_cache_threshold(struct file *, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    return unum_read(buf, count, ppos, READ_ONCE(avc_cache_threshold));
}

ssize_t stv_write_avc_cache_threshold(struct file *, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
    if (int rc = task_has_security_(current, SECURITY__SETSECPARAM))
        return rc;
    unsigned v;
    if (ssize_t rc = value_write(buf, count, ppos, &v))
        return rc;
    WRITE_ONCE(avc_cache_threshold, v);
    return (ssize_t)count;
}

ssize_t stv_read_avc_hash_stats(struct file *, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    page_buf page;
    if (!page.get())
        return -ENOMEM;
    int len = avc_get_hash_stats(page.get());
    return len < 0 ? len : simple_read_from_buffer(buf, count, ppos, page.get(), (size_t)len);
}

int avc_cache_stats_show(struct seq_file *seq, void *)
{
    seq_puts(seq, "lookups hits misses allocations reclaims frees\n");
    int cpu;
    for_each_possible_cpu(cpu) {
        struct avc_cache_stats st = avc_cpu_stats(cpu);
        seq_printf(seq, "%u %u %u %u %u %u\n", st.lookups, st.lookups - st.misses, st.misses,
                   st.allocations, st.reclaims, st.frees);
    }
    return 0;
}

int stv_open_avc_cache_stats(struct inode *, struct file *file)
{
    return single_open(file, avc_cache_stats_show, nullptr);
}

const struct file_operations stv_avc_cache_threshold_ops = {
    .llseek = generic_file_llseek,
    .read = stv_read_avc_cache_threshold,
    .write = stv_write_avc_cache_threshold,
};
const struct file_operations stv_avc_hash_stats_ops = {
    .llseek = generic_file_llseek,
    .read = stv_read_avc_hash_stats,
};
const struct file_operations stv_avc_cache_stats_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = stv_open_avc_cache_stats,
    .release = single_release,
};

// ---------------------------------------------------------------- policy read-out

int stv_open_policy(struct inode *inode, struct file *filp)
{
    mutex_guard g(&stv_mutex);
    if (int rc = task_has_security_(current, SECURITY__READ_POLICY))
        return rc;
    if (policy_opened)
        return -EBUSY;
    auto *plm = static_cast<struct policy_load_memory *>(kzalloc(sizeof(struct policy_load_memory), GFP_KERNEL));
    if (!plm)
        return -ENOMEM;
    size_t want = security_policydb_len();
    if ((size_t)i_size_read(inode) != want) {
        mutex_guard ig(&inode->i_mutex);
        i_size_write(inode, (loff_t)want);
    }
    if (int rc = security_read_policy(&plm->data, &plm->len)) {
        kfree(plm);
        return rc;
    }
    policy_opened = 1;
    filp->private_data = plm;
    return 0;
}

int stv_release_policy(struct inode *, struct file *filp)
{
    auto *plm = static_cast<struct policy_load_memory *>(filp->private_data);
    mutex_guard g(&stv_mutex);
    policy_opened = 0;
    if (plm) {
        vfree(plm->data);
        kfree(plm);
    }
    return 0;
}

ssize_t stv_read_policy(struct file *filp, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    auto *plm = static_cast<struct policy_load_memory *>(filp->private_data);
    mutex_guard g(&stv_mutex);
    if (int rc = task_has_security_(current, SECURITY__READ_POLICY))
        return rc;
    return simple_read_from_buffer(buf, count, ppos, plm->data, plm->len);
}

int stv_policy_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    auto *plm = static_cast<struct policy_load_memory *>(vma->vm_file->private_data);
    if (vmf->flags & FAULT_FLAG_WRITE)
        return VM_FAULT_SIGBUS;
    // Compared in pages: a byte offset of a far page would wrap to the image's start.
    if (vmf->pgoff >= PAGE_ALIGN(plm->len) >> PAGE_SHIFT)
        return VM_FAULT_SIGBUS;
    struct page *page = vmalloc_to_page(static_cast<char *>(plm->data) + (vmf->pgoff << PAGE_SHIFT));
    get_page(page);
    vmf->page = page;
    return 0;
}

const struct vm_operations_struct stv_policy_vm_ops = {
    .fault = stv_policy_fault,
};

int stv_mmap_policy(struct file *, struct vm_area_struct *vma)
{
    if (vma->vm_flags & VM_SHARED) {
        // The read-out is never written through a shared mapping.
        vma->vm_flags &= ~VM_MAYWRITE;
        if (vma->vm_flags & VM_WRITE)
            return -EACCES;
    }
    vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
    vma->vm_ops = &stv_policy_vm_ops;
    return 0;
}

const struct file_operations stv_policy_ops = {
    .llseek = generic_file_llseek,
    .read = stv_read_policy,
    .mmap = stv_mmap_policy,
    .open = stv_open_policy,
    .release = stv_release_policy,
};

// ---------------------------------------------------------------- status page

int stv_open_status(struct inode *, struct file *filp)
{
    struct page *status = setovra_kernel_status_page();
    if (!status)
        return -ENOMEM;
    filp->private_data = status;
    return 0;
}

ssize_t stv_read_status(struct file *filp, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    auto *page = static_cast<struct page *>(filp->private_data);
    return simple_read_from_buffer(buf, count, ppos, page_address(page),
                                   sizeof(struct setovra_kernel_status));
}

int stv_mmap_status(struct file *filp, struct vm_area_struct *vma)
{
    auto *page = static_cast<struct page *>(filp->private_data);
    unsigned long size = vma->vm_end - vma->vm_start;
    if (vma->vm_pgoff > 0 || size != PAGE_SIZE)
        return -EIO;
    if (vma->vm_flags & VM_WRITE)
        return -EPERM;
    vma->vm_flags &= ~VM_MAYWRITE;
    return remap_pfn_range(vma, vma->vm_start, page_to_pfn(page), size, vma->vm_page_prot);
}

const struct file_operations stv_status_ops = {
    .llseek = generic_file_llseek,
    .read = stv_read_status,
    .mmap = stv_mmap_status,
    .open = stv_open_status,
};

// ---------------------------------------------------------------- initial contexts

ssize_t stv_read_initcon(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    u32 sid = (u32)(file_inode(file)->i_ino & STV_INO_MASK);
    char *con = nullptr;
    u32 len = 0;
    if (int rc = security_sid_to_context(sid, &con, &len))
        return rc;
    ssize_t ret = simple_read_from_buffer(buf, count, ppos, con, len);
    kfree(con);
    return ret;
}

const struct file_operations stv_initcon_ops = {
    .llseek = generic_file_llseek,
    .read = stv_read_initcon,
};

// ---------------------------------------------------------------- the super block

// Indexed by inode number; 16 is unused.
const struct tree_descr stv_files[] = {
    {}, {}, {},
    { "load", &stv_load_ops, 0600 },
    { "enforce", &stv_enforce_ops, 0644 },
    { "context", &stv_transaction_ops, 0666 },
    { "access", &stv_transaction_ops, 0666 },
    { "create", &stv_transaction_ops, 0666 },
    { "relabel", &stv_transaction_ops, 0666 },
    { "user", &stv_transaction_ops, 0666 },
    { "policyvers", &stv_policyvers_ops, 0444 },
    { "commit_pending_bools", &stv_commit_bools_ops, 0200 },
    { "mls", &stv_mls_ops, 0444 },
    { "disable", &stv_disable_ops, 0200 },
    { "member", &stv_transaction_ops, 0666 },
    { "checkreqprot", &stv_checkreqprot_ops, 0644 },
    {},
    { "reject_unknown", &stv_reject_unknown_ops, 0444 },
    { "deny_unknown", &stv_deny_unknown_ops, 0444 },
    { "status", &stv_status_ops, 0444 },
    { "policy", &stv_policy_ops, 0444 },
    { "" },
};
static_assert(ARRAY_SIZE(stv_files) == STV_INO_LAST + 2);

int make_mount_entries(struct super_block *sb)
{
    struct dentry *root = sb->s_root;
    struct dentry *d = stv_mkdir(root, "booleans", ++stv_last_ino);
    if (IS_ERR(d))
        return (int)PTR_ERR(d);
    bool_dir = d;

    d = stv_create(root, "null", S_IFCHR | 0666, ++stv_last_ino, nullptr);
    if (IS_ERR(d))
        return (int)PTR_ERR(d);
    init_special_inode(d->d_inode, S_IFCHR | 0666, MKDEV(1, 3));
    label_inode(d->d_inode, SETOVRA_SID_DEVNULL, SECCLASS_CHR_FILE);
    setovra_null.dentry = d;

    struct dentry *avc = stv_mkdir(root, "avc", ++stv_last_ino);
    if (IS_ERR(avc))
        return (int)PTR_ERR(avc);
    const struct {
        const char *name;
        const struct file_operations *ops;
        umode_t mode;
    } avc_files[] = {
        { "cache_threshold", &stv_avc_cache_threshold_ops, S_IFREG | 0644 },
        { "hash_stats", &stv_avc_hash_stats_ops, S_IFREG | 0444 },
        { "cache_stats", &stv_avc_cache_stats_ops, S_IFREG | 0444 },
    };
    for (const auto &f : avc_files) {
        d = stv_create(avc, f.name, f.mode, ++stv_last_ino, f.ops);
        if (IS_ERR(d))
            return (int)PTR_ERR(d);
    }

    struct dentry *initcon = stv_mkdir(root, "initial_contexts", ++stv_last_ino);
    if (IS_ERR(initcon))
        return (int)PTR_ERR(initcon);
    for (u32 sid = 1; sid <= SETOVRA_NUM_INITIAL_SIDS; sid++) {
        const char *name = security_get_initial_sid_context(sid);
        if (!name)
            continue;
        d = stv_create(initcon, name, S_IFREG | 0444, sid | STV_INITCON_INO_OFFSET, &stv_initcon_ops);
        if (IS_ERR(d))
            return (int)PTR_ERR(d);
    }

    d = stv_mkdir(root, "class", ++stv_last_ino);
    if (IS_ERR(d))
        return (int)PTR_ERR(d);
    class_dir = d;
    d = stv_mkdir(root, "policy_capabilities", ++stv_last_ino);
    if (IS_ERR(d))
        return (int)PTR_ERR(d);
    policycap_dir = d;
    return 0;
}

} // namespace

extern "C" {

int stv_fill_super(struct super_block *sb, void *, int)
{
    int ret = simple_fill_super(sb, STV_MAGIC, stv_files);
    if (!ret) {
        sb->s_root->d_inode->i_mode = S_IFDIR | 0555;
        ret = make_mount_entries(sb);
    }
    if (ret)
        pr_err("SETovra: %s:  failed while creating inodes\n", "stv_fill_super");
    return ret;
}

static struct dentry *stv_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    return mount_single(fs_type, flags, data, stv_fill_super);
}

struct file_system_type stv_fs_type = {
    .name = "setovrafs",
    .mount = stv_mount,
    .kill_sb = kill_litter_super,
};

static int __init init_stv_fs(void)
{
    if (!setovra_enabled)
        return 0;
    struct kobject *stvfs_kobj = kobject_create_and_add("setovra", fs_kobj);
    if (!stvfs_kobj)
        return -ENOMEM;
    int err = register_filesystem(&stv_fs_type);
    if (err) {
        kobject_put(stvfs_kobj);
        return err;
    }
    struct vfsmount *mnt = kern_mount(&stv_fs_type);
    if (IS_ERR(mnt)) {
        pr_err("setovrafs:  could not mount!\n");
        return (int)PTR_ERR(mnt);
    }
    stv_mnt = mnt;
    setovra_null.mnt = mnt;
    return 0;
}
__initcall(init_stv_fs);

struct vfsmount *setovrafs_mount(void)
{
    return stv_mnt;
}

} // extern "C"
