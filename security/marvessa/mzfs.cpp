// Marvessa's control files under the security file system: the policy
// load, replace and remove files, the profile listing, the features tree
// and the browsable tree of namespaces and profiles.
#include <tovra/marvessa.h>
#include <tovra/security.h>
#include <tovra/fs.h>
#include <tovra/libfs.h>
#include <tovra/seq_file.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#include <tovra/string.h>
#include <tovra/ctype.h>

// Builds the control tree at boot from static tables and serves the reads and writes on it.
// fs_create walks fs_root, then mz_create_mzfs adds the root namespace's directory beneath it.
// Writes to the policy files pass through policy_write into mz_replace_profiles or
// mz_remove_profiles, while the __mz_fs functions add, move and remove the directories of profiles
// and namespaces. Per-profile files carry a counted replacedby record instead of a profile, so a
// read follows it to the current version. Dentries are stored in the entries, profiles and
// namespaces, and removal works from those.
extern "C" bool marvessa_enabled;

// The fixed part of the control tree: each entry names a directory, a file
// with its own operations, or a read-only value file.
enum mz_fs_type {
    MZ_FS_TYPE_BOOLEAN,
    MZ_FS_TYPE_STRING,
    MZ_FS_TYPE_U64,
    // Brings its own operations in file_ops; the three value kinds above share value_fops.
    MZ_FS_TYPE_FOPS,
    MZ_FS_TYPE_DIR,
};

// One node of the static tree. v_type says which member of v is valid, and an MZ_FS_TYPE_FOPS
// entry uses file_ops instead. A file's inode points back at its entry, so entries must outlive
// the files.
struct mz_fs_entry {
    const char *name;
    struct dentry *dentry;              // once created
    umode_t mode;
    enum mz_fs_type v_type;
    union {
        bool boolean;
        const char *string;
        unsigned long u64;
        struct mz_fs_entry *files;      // a directory's, ended by a nameless entry
    } v;
    const struct file_operations *file_ops;
};

namespace {

constexpr size_t KMALLOC_MAX_COPY = 65536;

// Tries kmalloc quietly up to 64 KiB, then falls back to vmalloc. *vm has to travel with the
// pointer to kvfree_copy.
void *kvmalloc_copy(size_t size, bool *vm)
{
    *vm = false;
    if (size <= KMALLOC_MAX_COPY) {
        if (void *p = kmalloc(size, GFP_KERNEL | __GFP_NOWARN))
            return p;
    }
    *vm = true;
    return vmalloc(size);
}

void kvfree_copy(void *p, bool vm)
{
    if (vm)
        vfree(p);
    else
        kfree(p);
}

// A whole blob in one write at offset 0; the copy ends in a NUL for names.
ssize_t policy_write(struct file *f, user_ptr<const char> buf, size_t size, loff_t *pos, int op)
{
    // Pieces of a blob are not joined, so a write at another offset is refused. *pos is not moved
    // here, which lets one open file take several whole blobs in turn.
    if (*pos != 0)
        return -ESPIPE;
    // Comes before the allocation, so a caller without the right gets no memory or copy made on
    // its behalf.
    if (!mz_may_manage_policy(op))
        return -EACCES;
    // An empty removal is let through and reaches mz_remove_profiles as an empty string.
    if (size == 0 && op != OP_PROFILE_REMOVE)
        return -EINVAL;
    size_t alloc = size + (op == OP_PROFILE_REMOVE ? 1 : 0);
    // The extra NUL byte wraps a size of SIZE_MAX to 0; without this test a tiny buffer would be
    // allocated for a huge copy.
    if (alloc < size)
        return -ENOMEM;
    bool vm;
    char *data = static_cast<char *>(kvmalloc_copy(alloc, &vm));
    if (!data)
        return -ENOMEM;
    ssize_t error;
    if (copy_from_user(data, buf, size)) {
        error = -EFAULT;
    } else if (op == OP_PROFILE_REMOVE) {
        data[size] = '\0';
        error = mz_remove_profiles(data, size);
    } else {
        // The last argument is true for .load and false for .replace, and is all that tells the
        // two apart in the callee.
        error = mz_replace_profiles(data, size, op == OP_PROFILE_LOAD);
    }
    // The buffer goes away whatever the result was, so the callees must not keep pointers into it.
    kvfree_copy(data, vm);
    return error;
}

ssize_t load_write(struct file *f, user_ptr<const char> buf, size_t size, loff_t *pos)
{
    return policy_write(f, buf, size, pos, OP_PROFILE_LOAD);
}

ssize_t replace_write(struct file *f, user_ptr<const char> buf, size_t size, loff_t *pos)
{
    return policy_write(f, buf, size, pos, OP_PROFILE_REPLACE);
}

ssize_t remove_write(struct file *f, user_ptr<const char> buf, size_t size, loff_t *pos)
{
    return policy_write(f, buf, size, pos, OP_PROFILE_REMOVE);
}

const struct file_operations load_fops = { .llseek = default_llseek, .write = load_write };
const struct file_operations replace_fops = { .llseek = default_llseek, .write = replace_write };
const struct file_operations remove_fops = { .llseek = default_llseek, .write = remove_write };

// The listing: the reader's namespace, each profile then its children,
// then the sub-namespaces. Built whole under the locks, shown as one text.
void show_profile(struct seq_file *m, struct mz_namespace *root, struct mz_profile *p)
{
    if (p->ns != root)
        seq_printf(m, ":%s://", mz_ns_name(root, p->ns));
    seq_printf(m, "%s (%s)\n", p->base.hname, mz_profile_mode_names[p->mode]);
    struct mz_profile *child;
    list_for_each_entry(child, &p->base.profiles, base.list)
        show_profile(m, root, child);
}

void show_ns(struct seq_file *m, struct mz_namespace *root, struct mz_namespace *ns)
{
    // Held across the recursion, so the locks nest from the outer namespace inwards. Code taking
    // two of them in the opposite order could deadlock with a reader of the listing.
    mutex_lock(&ns->lock);
    struct mz_profile *p;
    list_for_each_entry(p, &ns->base.profiles, base.list)
        show_profile(m, root, p);
    struct mz_namespace *sub;
    list_for_each_entry(sub, &ns->sub_ns, base.list)
        show_ns(m, root, sub);
    mutex_unlock(&ns->lock);
}

// seq_file calls a show function again with a larger buffer when the text does not fit, so this
// must stay free of side effects.
int profiles_show(struct seq_file *m, void *)
{
    struct mz_profile *cur = mz_current_profile();
    // A reader without a current profile starts at root_ns; others start at their own namespace
    // and do not see those above it.
    struct mz_namespace *root = cur ? cur->ns : root_ns;
    show_ns(m, root, root);
    return 0;
}

int profiles_open(struct inode *inode, struct file *file)
{
    return single_open(file, profiles_show, nullptr);
}

const struct file_operations profiles_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = profiles_open,
    .release = single_release,
};

// Profile files hold the forwarding record, so they show the newest version.
// Each file's inode keeps a reference on it until the inode goes: a lookup
// made before the profile's removal may still open the file afterwards.
enum prof_file { PF_NAME, PF_MODE, PF_ATTACH, PF_HASH };

// Runs when a profile file's inode goes, and drops the reference that __mz_fs_profile_mkdir took
// for it.
void prof_evict(void *data)
{
    kref_put(&static_cast<struct mz_replacedby *>(data)->count, mz_free_replacedby_kref);
}

// The newest version with a reference, or nullptr once the profile is gone
// (its record then names a namespace's unconfined profile).
struct mz_profile *prof_newest(struct mz_replacedby *r)
{
    rcu_read_lock();
    struct mz_profile *p = rcu_dereference(r->profile);
    // A reader can still see the pointer after the last reference was dropped, so the count is
    // raised only if it is not yet zero; a plain kref_get could hand out a profile that is already
    // being freed.
    if (p && (p == p->ns->unconfined || !kref_get_unless_zero(&p->count)))
        p = nullptr;
    rcu_read_unlock();
    return p;
}

// Looks the profile up at show time, so a file opened before a replacement prints the newer
// version. If the profile went away after the open, the text is empty and the read still succeeds.
template <prof_file Which> int prof_show(struct seq_file *m, void *)
{
    struct mz_profile *p = prof_newest(static_cast<struct mz_replacedby *>(m->private_));
    if (!p)
        return 0;
    switch (Which) {
    case PF_NAME:
        seq_printf(m, "%s\n", p->base.hname);
        break;
    case PF_MODE:
        seq_printf(m, "%s\n", mz_profile_mode_names[p->mode]);
        break;
    case PF_ATTACH:
        // An attach string is printed as it is. With xmatch alone there is no text to show, hence
        // the placeholder; with neither, the profile's own name stands in.
        if (p->attach)
            seq_printf(m, "%s\n", p->attach);
        else if (p->xmatch)
            seq_printf(m, "%s\n", "<unknown>");
        else
            seq_printf(m, "%s\n", p->base.name);
        break;
    case PF_HASH:
        // The newest version can lack a hash although the file exists, since the file was made for
        // an earlier version. Nothing is printed then.
        if (p->hash) {
            // Two hex digits per byte: 0x0a 0xff comes out as "0aff".
            for (unsigned int i = 0; i < mz_hash_size(); i++)
                seq_printf(m, "%.2x", p->hash[i]);
            seq_printf(m, "\n");
        }
        break;
    }
    mz_put_profile(p);
    return 0;
}

template <prof_file Which> int prof_open(struct inode *inode, struct file *file)
{
    auto *r = static_cast<struct mz_replacedby *>(inode->i_private);
    struct mz_profile *p = prof_newest(r);
    if (!p)
        return -ENOENT;
    // The profile was fetched only to refuse opening a removed one. The open file pins the record
    // instead, so an idle reader does not keep an old version alive.
    mz_put_profile(p);
    kref_get(&r->count);
    int error = single_open(file, prof_show<Which>, r);
    // A failed open gets no release call, so the reference is given back here.
    if (error)
        kref_put(&r->count, mz_free_replacedby_kref);
    return error;
}

int prof_release(struct inode *inode, struct file *file)
{
    // Must be read before single_release, which frees the seq_file holding this pointer.
    auto *r = static_cast<struct mz_replacedby *>(static_cast<struct seq_file *>(file->private_data)->private_);
    int rc = single_release(inode, file);
    kref_put(&r->count, mz_free_replacedby_kref);
    return rc;
}

// One operations table per file kind. The kind is fixed at compile time, which leaves the private
// pointer free for the record.
template <prof_file Which> constexpr struct file_operations prof_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = prof_open<Which>,
    .release = prof_release,
};

// Directory names: leading '.' and '/' dropped, '/' as '.', blanks as '_'.
size_t mangle_name(const char *name, char *target, size_t cap)
{
    // n counts the full result even when it does not fit, so a call with a null target measures
    // the length for a second call that writes. "/usr/bin/my app" becomes "usr.bin.my_app" and
    // returns 14; a cap of 15 holds that with its NUL.
    size_t n = 0;
    while (*name == '/' || *name == '.')
        name++;
    for (; *name; name++) {
        char c;
        if (*name == '/')
            c = '.';
        else if (isspace((unsigned char)*name))
            c = '_';
        else if (isalnum((unsigned char)*name) || strchr("._-", *name))
            c = *name;
        else
            continue;
        if (target && n + 1 < cap)
            target[n] = c;
        n++;
    }
    if (target && cap)
        target[n < cap ? n : cap - 1] = '\0';
    return n;
}

// A value file's text: "yes"/"no", the string, or the number, then "\n".
ssize_t value_read(struct file *file, user_ptr<char> buf, size_t size, loff_t *ppos)
{
    const auto *e = static_cast<const struct mz_fs_entry *>(file_inode(file)->i_private);
    char number[32];
    const char *text = number;
    char *owned = nullptr;
    switch (e->v_type) {
    case MZ_FS_TYPE_BOOLEAN:
        text = e->v.boolean ? "yes\n" : "no\n";
        break;
    case MZ_FS_TYPE_STRING:
        // The string can be longer than the number buffer, so its text gets memory of its own.
        owned = kasprintf(GFP_KERNEL, "%s\n", e->v.string);
        if (!owned)
            return -ENOMEM;
        text = owned;
        break;
    case MZ_FS_TYPE_U64:
        // Pads with zeros to eight characters, prefix included: 0x10 gives "0x000010" and 0xffffff
        // just fills the width.
        snprintf(number, sizeof(number), "%#08lx\n", e->v.u64);
        break;
    default:
        return -EINVAL;
    }
    // The text is rebuilt on each call, and *ppos selects the part still to be copied, so short
    // reads work and the end returns 0.
    const ssize_t n = simple_read_from_buffer(user_ptr<void>(buf), size, ppos, text, strlen(text));
    // owned is nullptr for booleans and numbers, which kfree ignores.
    kfree(owned);
    return n;
}

const struct file_operations value_fops = {
    .llseek = default_llseek,
    .read = value_read,
    .open = simple_open,
};

// The null name is what stops the loops in fs_create and fs_remove, so an entry array must close
// with this.
constexpr struct mz_fs_entry fs_end() { return {}; }

// Like the other builders, starts from a zeroed entry, so dentry stays null until fs_create fills
// it.
constexpr struct mz_fs_entry fs_boolean(const char *name, bool value)
{
    struct mz_fs_entry e{};
    e.name = name;
    e.mode = 0444;
    e.v_type = MZ_FS_TYPE_BOOLEAN;
    e.v.boolean = value;
    return e;
}

constexpr struct mz_fs_entry fs_string(const char *name, const char *value)
{
    struct mz_fs_entry e{};
    e.name = name;
    e.mode = 0444;
    e.v_type = MZ_FS_TYPE_STRING;
    e.v.string = value;
    return e;
}

constexpr struct mz_fs_entry fs_u64(const char *name, unsigned long value)
{
    struct mz_fs_entry e{};
    e.name = name;
    e.mode = 0444;
    e.v_type = MZ_FS_TYPE_U64;
    e.v.u64 = value;
    return e;
}

// Takes the mode from the caller, unlike the value builders, because files with their own
// operations may be writable.
constexpr struct mz_fs_entry fs_file(const char *name, umode_t mode, const struct file_operations *fops)
{
    struct mz_fs_entry e{};
    e.name = name;
    e.mode = mode;
    e.v_type = MZ_FS_TYPE_FOPS;
    e.file_ops = fops;
    return e;
}

constexpr struct mz_fs_entry fs_dir(const char *name, struct mz_fs_entry *files)
{
    struct mz_fs_entry e{};
    e.name = name;
    e.mode = 0755;
    e.v_type = MZ_FS_TYPE_DIR;
    e.v.files = files;
    return e;
}

// These arrays are not const because fs_create stores dentries in them. Listing one array under
// two directories would overwrite the first set of dentries, so each appears once.
struct mz_fs_entry fs_entry_policy[] = {fs_boolean("set_load", true), fs_end()};
struct mz_fs_entry fs_entry_domain[] = {
    fs_boolean("change_hat", true),
    fs_boolean("change_hatv", true),
    fs_boolean("change_onexec", true),
    fs_boolean("change_profile", true),
    fs_end(),
};
struct mz_fs_entry fs_entry_file[] = {fs_string("mask", "create read write exec append mmap_exec link lock"), fs_end()};
struct mz_fs_entry fs_entry_rlimit[] = {
    fs_string("mask", "cpu fsize data stack core rss nproc nofile memlock as locks sigpending msgqueue "
                      "nice rtprio rttime"),
    fs_end(),
};
struct mz_fs_entry fs_entry_caps[] = {
    fs_string("mask", "chown dac_override dac_read_search fowner fsetid kill setgid setuid setpcap "
                      "tovra_immutable net_bind_service net_broadcast net_admin net_raw ipc_lock "
                      "ipc_owner sys_module sys_rawio sys_chroot sys_ptrace sys_pacct sys_admin "
                      "sys_boot sys_nice sys_resource sys_time sys_tty_config mknod lease audit_write "
                      "audit_control setfcap mac_override mac_admin syslog wake_alarm block_suspend"),
    fs_end(),
};
struct mz_fs_entry fs_entry_features[] = {
    fs_dir("policy", fs_entry_policy), fs_dir("domain", fs_entry_domain), fs_dir("file", fs_entry_file),
    fs_u64("capability", 0xffffff),    fs_dir("rlimit", fs_entry_rlimit), fs_dir("caps", fs_entry_caps),
    fs_end(),
};
struct mz_fs_entry fs_entry_marvessa[] = {
    fs_file(".load", 0640, &load_fops),
    fs_file(".replace", 0640, &replace_fops),
    fs_file(".remove", 0640, &remove_fops),
    fs_file("profiles", 0640, &profiles_fops),
    fs_dir("features", fs_entry_features),
    fs_end(),
};
// The first entry doubles as the sign that the tree exists: mz_create_mzfs tests its dentry and
// hangs the root namespace below it.
struct mz_fs_entry fs_root[] = {fs_dir("marvessa", fs_entry_marvessa), fs_end()};

// Removes what the entries created, children before their directory.
void fs_remove(struct mz_fs_entry *entry)
{
    for (; entry->name; entry++) {
        if (entry->v_type == MZ_FS_TYPE_DIR)
            fs_remove(entry->v.files);
        securityfs_remove(entry->dentry);
        // Clearing the pointer keeps a second removal from using a stale dentry.
        entry->dentry = nullptr;
    }
}

// Creates the entries under parent: 0 or the first error (what was made
// stays for fs_remove).
int fs_create(struct mz_fs_entry *entry, struct dentry *parent)
{
    for (; entry->name; entry++) {
        struct dentry *d = entry->v_type == MZ_FS_TYPE_DIR
                               ? securityfs_create_dir(entry->name, parent)
                               : securityfs_create_file(entry->name, entry->mode, parent, entry,
                                                        entry->v_type == MZ_FS_TYPE_FOPS ? entry->file_ops
                                                                                         : &value_fops);
        if (IS_ERR(d))
            return PTR_ERR(d);
        // Stored before descending, so that fs_remove still finds this directory if one of its
        // children fails.
        entry->dentry = d;
        if (entry->v_type == MZ_FS_TYPE_DIR) {
            const int error = fs_create(entry->v.files, d);
            if (error)
                return error;
        }
    }
    return 0;
}

void remove_tree(void)
{
    // The root namespace's directories sit inside the first fs_root directory, so they have to go
    // before it.
    if (root_ns)
        __mz_fs_namespace_rmdir(root_ns);
    fs_remove(fs_root);
}

} // namespace

extern "C" {

// Works from the leaves up: child profiles, then this profile's files and its "profiles"
// directory, and its own directory last, since a directory has to be empty before it can be
// removed.
void __mz_fs_profile_rmdir(struct mz_profile *profile)
{
    struct mz_profile *child;
    list_for_each_entry(child, &profile->base.profiles, base.list)
        __mz_fs_profile_rmdir(child);
    for (int i = MZ_PROFILE_DENTS - 1; i >= 0; i--) {
        if (i == MZFS_PROF_DIR)
            continue;
        securityfs_remove(profile->dents[i]);
        profile->dents[i] = nullptr;
    }
    securityfs_remove(profile->dents[MZFS_PROF_DIR]);
    profile->dents[MZFS_PROF_DIR] = nullptr;
}

// Hands the dentries to another version without touching the file system. The old slots are
// cleared so that a later __mz_fs_profile_rmdir on old cannot remove entries that now belong to
// new_. Slots of new_ are overwritten, so it must not own dentries of its own yet.
void __mz_fs_profile_migrate_dents(struct mz_profile *old, struct mz_profile *new_)
{
    for (int i = 0; i < MZ_PROFILE_DENTS; i++) {
        new_->dents[i] = old->dents[i];
        old->dents[i] = nullptr;
    }
}

// Parents come before children, because a child's directory is made inside its parent's. Where a
// profile fails, its whole subtree is skipped and the error is not passed on.
void __mz_fs_profile_mkdir_tree(struct mz_profile *profile)
{
    struct mz_profile *parent = rcu_access_pointer(profile->parent);
    if (__mz_fs_profile_mkdir(profile, parent ? parent->dents[MZFS_PROF_PROFS] : nullptr))
        return;
    struct mz_profile *child;
    list_for_each_entry(child, &profile->base.profiles, base.list)
        __mz_fs_profile_mkdir_tree(child);
}

// Returns 0 or a negative error. When creating a file fails, the profile's own entries are undone,
// but dirname is kept and a later call uses it again.
int __mz_fs_profile_mkdir(struct mz_profile *profile, struct dentry *parent)
{
    if (!parent) {
        // A child's "profiles" directory is made on demand.
        struct mz_profile *p = rcu_access_pointer(profile->parent);
        // Without a parent profile that has a directory there is no place for the new one.
        if (!p || !p->dents[MZFS_PROF_DIR])
            return -ENOENT;
        struct dentry *d = securityfs_create_dir("profiles", p->dents[MZFS_PROF_DIR]);
        if (IS_ERR(d))
            return PTR_ERR(d);
        // Kept in the parent, so that siblings can reuse it and the parent's own removal takes it
        // away.
        p->dents[MZFS_PROF_PROFS] = d;
        parent = d;
    }
    if (!profile->dirname) {
        size_t len = mangle_name(profile->base.name, nullptr, 0);
        // ".%ld" with at most 11 digits and the NUL.
        profile->dirname = static_cast<char *>(kmalloc(len + 13, GFP_KERNEL));
        if (!profile->dirname)
            return -ENOMEM;
        // Writes len characters and a NUL; the suffix then starts on that NUL.
        mangle_name(profile->base.name, profile->dirname, len + 1);
        // Different names can mangle alike, as "a/b" and "a.b" do, and the namespace's counter
        // keeps their directories apart.
        snprintf(profile->dirname + len, 13, ".%ld", profile->ns->uniq_id++);
    }
    struct dentry *dir = securityfs_create_dir(profile->dirname, parent);
    if (IS_ERR(dir))
        return PTR_ERR(dir);
    profile->dents[MZFS_PROF_DIR] = dir;
    struct {
        const char *name;
        int slot;
        const struct file_operations *fops;
    } files[] = {
        { "name", MZFS_PROF_NAME, &prof_fops<PF_NAME> },
        { "mode", MZFS_PROF_MODE, &prof_fops<PF_MODE> },
        { "attach", MZFS_PROF_ATTACH, &prof_fops<PF_ATTACH> },
        { "sha1", MZFS_PROF_HASH, &prof_fops<PF_HASH> },
    };
    for (const auto &f : files) {
        // A profile without a hash gets no sha1 file, and its slot is left untouched.
        if (f.slot == MZFS_PROF_HASH && !profile->hash)
            continue;
        // Taken before the file exists, because once created the inode owns this reference and
        // prof_evict drops it. If creation fails there is no such owner, so it is put by hand
        // below.
        kref_get(&profile->replacedby->count);
        struct dentry *d =
            securityfs_create_file_evict(f.name, 0444, dir, profile->replacedby, f.fops, prof_evict);
        if (IS_ERR(d)) {
            kref_put(&profile->replacedby->count, mz_free_replacedby_kref);
            __mz_fs_profile_rmdir(profile);
            return PTR_ERR(d);
        }
        profile->dents[f.slot] = d;
    }
    return 0;
}

// Goes from the highest slot down, so a directory inside another needs a higher slot than the one
// containing it. Profile directories are not walked here.
void __mz_fs_namespace_rmdir(struct mz_namespace *ns)
{
    for (int i = MZFS_NS_SIZE - 1; i >= 0; i--) {
        securityfs_remove(ns->dents[i]);
        ns->dents[i] = nullptr;
    }
}

int __mz_fs_namespace_mkdir(struct mz_namespace *ns, struct dentry *parent, const char *name)
{
    if (!parent)
        return -ENOENT;
    struct dentry *dir = securityfs_create_dir(name, parent);
    if (IS_ERR(dir))
        return PTR_ERR(dir);
    // Recorded at once, so that the fail path can remove it if a later directory cannot be made.
    ns->dents[MZFS_NS_DIR] = dir;
    struct dentry *d = securityfs_create_dir("profiles", dir);
    if (IS_ERR(d))
        goto fail;
    ns->dents[MZFS_NS_PROFS] = d;
    d = securityfs_create_dir("namespaces", dir);
    if (IS_ERR(d))
        goto fail;
    ns->dents[MZFS_NS_NS] = d;
    return 0;
fail:
    __mz_fs_namespace_rmdir(ns);
    // d still holds the error pointer of the create that failed; the cleanup works on ns->dents
    // and leaves it alone.
    return PTR_ERR(d);
}

} // extern "C"

extern "C" int __init mz_create_mzfs(void)
{
    // Being disabled is no failure: no tree is made and the initcall reports success.
    if (!marvessa_enabled)
        return 0;
    if (fs_root[0].dentry) {
        pr_err("%s: Marvessa securityfs already exists\n", __func__);
        return -EEXIST;
    }
    int error = fs_create(fs_root, nullptr);
    // Has to come second, because "policy" goes under the dentry that fs_create has just stored.
    if (!error)
        error = __mz_fs_namespace_mkdir(root_ns, fs_root[0].dentry, "policy");
    if (error) {
        // Undoes whatever part was built, which also resets fs_root[0].dentry to null.
        remove_tree();
        pr_err("Error creating Marvessa securityfs\n");
        return error;
    }
    pr_info("Marvessa Filesystem Enabled\n");
    return 0;
}
fs_initcall(mz_create_mzfs);
