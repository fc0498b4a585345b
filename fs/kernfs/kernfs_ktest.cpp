// In-kernel tests of kernfs: the node tree (hashes, duplicates, subtree
// removal, renames, draining of active users) and the files it serves
// through the VFS (reads and writes in page chunks, removal while open,
// poll and notify, directory reads that resume, link bodies, attributes
// that outlive inodes, one super block per tag).
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/kernfs.h>
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/mount.h>
#include <tovra/seq_file.h>
#include <tovra/readdir.h>
#include <tovra/poll.h>
#include <tovra/stat.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/ktest_fs.h>
#include <uapi/tovra/fcntl.h>
#include "kernfs-internal.h"

namespace {

using ktest_fs::kernel_ds;

// ---- A file system over a test hierarchy -----------------------------------------

struct kernfs_root *kt_root;

// Serves whatever hierarchy kt_root holds, so that must be set before mounting. The mount data
// becomes the namespace tag: one_super_block_per_tag passes &t2 and reads it back with
// kernfs_super_ns.
struct dentry *kt_mount(struct file_system_type *type, int flags, const char *dev, void *data)
{
    return kernfs_mount_ns(type, flags, kt_root, nullptr, data);
}

struct file_system_type kt_fs_type = {
    .name = "ktkernfs",
    .mount = kt_mount,
    .kill_sb = kernfs_kill_sb,
};

constexpr const char *MNT = "/ktkernfs";

// A fresh hierarchy mounted on MNT for one case; unmounted and destroyed at
// the end.
class kt_mounted {
public:
    // Stops at the first step that fails; nothing is mounted then, which is why the cases assert
    // ok() before using root().
    kt_mounted()
    {
        kt_root = kernfs_create_root(nullptr, nullptr);
        if (IS_ERR(kt_root)) {
            // The destructor tests only for null, so an error pointer must not stay here.
            kt_root = nullptr;
            return;
        }
        int err = register_filesystem(&kt_fs_type);
        // The type is never unregistered, so from the second case on -EBUSY is the normal answer.
        if (err && err != -EBUSY)
            return;
        mnt_.mount(MNT, "ktkernfs", "none");
    }
    ~kt_mounted()
    {
        // Unmounted before the hierarchy goes, since the super block serves its nodes.
        mnt_.unmount();
        if (kt_root)
            kernfs_destroy_root(kt_root);
        kt_root = nullptr;
    }
    bool ok() const { return mnt_.ok(); }
    struct kernfs_node *root() const { return kt_root->kn; }
private:
    ktest_fs::mounted_fs mnt_;
};

// ---- The owner's callbacks ---------------------------------------------------------

struct kt_owner {
    int value;
    // Write recording.
    size_t last_count;
    // Whether the byte just past the written data was zero.
    bool nul_after;
    loff_t last_pos;
    // Blocking show: signals `entered`, then waits for `release`.
    bool block;
    // Both completions must be initialised before block is set, as show uses them at once.
    struct completion entered;
    struct completion release;
};

// Shared by all files from make_file, and it keeps its contents between cases; a case that depends
// on value or block sets it first.
kt_owner kt_own;

int kt_seq_show(struct seq_file *sf, void *v)
{
    auto *of = (struct kernfs_open_file *)sf->private_;
    auto *o = (kt_owner *)of->kn->priv;
    if (o->block) {
        // Signalled from inside the callback, so the waiting test knows that a read is in progress
        // when it goes on.
        complete(&o->entered);
        wait_for_completion(&o->release);
    }
    // The text length is what the reading cases check: "value=42\n" is 9 bytes, "value=5\n" is 8.
    seq_printf(sf, "value=%d\n", o->value);
    return 0;
}

ssize_t kt_write(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off)
{
    auto *o = (kt_owner *)of->kn->priv;
    o->last_count = bytes;
    // Reads one byte beyond the data, which relies on kernfs handing over a buffer with room for a
    // terminator.
    o->nul_after = buf[bytes] == '\0';
    o->last_pos = off;
    // Claims everything it was given, so the file position moves on by the full count.
    return (ssize_t)bytes;
}

ssize_t kt_read(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off)
{
    // The content depends on the position alone, so a wrong offset shows up: position 27 gives 27
    // % 26 = 1, the letter 'b'. There is no end of file; each request is filled completely.
    for (size_t i = 0; i < bytes; i++)
        buf[i] = (char)('a' + (off + i) % 26);
    return (ssize_t)bytes;
}

const struct kernfs_ops kt_text_ops = {
    .seq_show = kt_seq_show,
    .write = kt_write,
};

const struct kernfs_ops kt_bin_ops = {
    .read = kt_read,
    .write = kt_write,
};

struct kernfs_node *make_file(struct kernfs_node *parent, const char *name, umode_t mode,
                              const struct kernfs_ops *ops = &kt_text_ops)
{
    return kernfs_create_file(parent, name, mode, 4096, ops, &kt_own);
}

struct file *open_k(const char *name, int flags)
{
    return filp_open(name, flags, 0);
}

// A negative pos reads at the file's own position and advances it. Otherwise only the local copy
// of pos moves and f_pos stays put.
ssize_t read_k(struct file *f, char *buf, size_t n, loff_t pos = -1)
{
    // Until the end of the scope, lets the VFS accept a kernel buffer where it expects a user
    // pointer.
    kernel_ds ds;
    loff_t *ppos = &f->f_pos;
    if (pos >= 0)
        ppos = &pos;
    return vfs_read(f, as_user_ptr(buf), n, ppos);
}

ssize_t write_k(struct file *f, const char *buf, size_t n)
{
    kernel_ds ds;
    return vfs_write(f, as_user_ptr(buf), n, &f->f_pos);
}

} // namespace

// ---- The node tree ---------------------------------------------------------------

KTEST(kernfs, name_hash_stays_in_range)
{
    // Includes the empty name and bytes from 0x80 up, which are negative as signed chars.
    static const char *const names[] = {"", "a", "uevent", "\xff\xfe", "\x80",
                                        "a-long-name-with-many-bytes-0123456789"};
    static const void *const tags[] = {nullptr, (void *)0x1000, (void *)0xfffffff0};
    for (const char *name : names) {
        for (const void *ns : tags) {
            unsigned int h = kernfs_name_hash(name, ns);
            // 0 and 1 are the directory positions of "." and "..", and INT_MAX marks the end, so a
            // hash that hit one of them would confuse a directory read.
            KEXPECT(h >= 2 && h <= 0x7ffffffe, "'%s' ns %p: %#x", name, ns, h);
        }
    }
    // With no bytes and no tag nothing is mixed in, so the 0 reaches the h < 2 step and has 2
    // added.
    KEXPECT_EQ(kernfs_name_hash("", nullptr), 2, "a raw hash of 0 becomes 2");
    KEXPECT(kernfs_name_hash("a", nullptr) != kernfs_name_hash("a", (void *)0x1000),
            "the tag is part of the hash");
}

// The hash orders siblings and gives directory positions: every byte value
// at odd and even places must hash as the one-byte-a-step formula does.
KTEST(kernfs, name_hash_values)
{
    static const char *const names[] = {"a", "ab", "abc", "uevent", "slab_size",
                                        "\xff", "a\xff", "\x80\x7f\x01", "-_.:0123456789",
                                        "a-long-name-with-many-bytes-0123456789"};
    static const void *const tags[] = {nullptr, (void *)0x1000};
    char all[256];
    // Bytes 1 to 255 in order; 0 is left out because it ends the string.
    for (int i = 0; i < 255; i++)
        all[i] = (char)(i + 1);
    all[255] = 0;
    // The plain formula to compare against. For "a", c is 97, so h = (1552 + 6) * 11 = 17138,
    // which the last step leaves alone when there is no tag.
    auto reference = [](const char *name, const void *ns) {
        u32 h = 0;
        for (const char *p = name; *p; p++) {
            // The sign extension is part of the value: 0xff becomes 0xffffffff, so c >> 4 adds
            // 0x0fffffff and not 0x0f.
            u32 c = (u32)(s32)(signed char)*p;
            h = (h + (c << 4) + (c >> 4)) * 11;
        }
        return kernfs_hash_finish(h, ns);
    };
    for (const void *ns : tags) {
        for (const char *name : names)
            KEXPECT_EQ(kernfs_name_hash(name, ns), reference(name, ns), "'%s' ns %p", name, ns);
        // Every byte value once as the first and once as the second of a step.
        KEXPECT_EQ(kernfs_name_hash(all, ns), reference(all, ns), "bytes 1..255 ns %p", ns);
        // Starting one byte later moves each byte from an odd to an even place or back.
        KEXPECT_EQ(kernfs_name_hash(all + 1, ns), reference(all + 1, ns), "bytes 2..255 ns %p",
                   ns);
    }
}

// Follows reference counts and flags through refused adds and the removal of a whole subtree,
// which is why it takes references on nodes it no longer needs otherwise.
KTEST(kernfs, duplicates_and_subtree_removal)
{
    struct kernfs_root *root = kernfs_create_root(nullptr, nullptr);
    KASSERT(!IS_ERR(root));
    struct kernfs_node *a = kernfs_create_dir(root->kn, "a", 0755, nullptr);
    KASSERT(!IS_ERR(a));
    struct kernfs_node *b = kernfs_create_dir(a, "b", 0755, nullptr);
    struct kernfs_node *c = kernfs_create_dir(a, "c", 0755, nullptr);
    KASSERT(!IS_ERR(b) && !IS_ERR(c));
    KEXPECT_EQ(a->dir.subdirs, 2u);
    KEXPECT_EQ(PTR_ERR(kernfs_create_dir(a, "b", 0755, nullptr)), -EEXIST);
    KEXPECT_EQ(a->dir.subdirs, 2u, "a failed add leaves the count");
    // Files and directories share one set of names, so the type makes no difference.
    KEXPECT_EQ(PTR_ERR(make_file(a, "c", 0644)), -EEXIST, "a file may not shadow a directory");

    struct kernfs_node *f = make_file(b, "f", 0644);
    struct kernfs_node *l = kernfs_create_link(c, "l", f);
    KASSERT(!IS_ERR(f) && !IS_ERR(l));
    KEXPECT_EQ(PTR_ERR(make_file(f, "x", 0644)), -EINVAL, "a file is no directory");
    // Nor for a directory or a link: each refused node goes back to the
    // file's hierarchy (a size of 0 lies where a directory keeps its root).
    struct kernfs_node *empty = kernfs_create_file(b, "empty", 0644, 0, &kt_text_ops, &kt_own);
    KASSERT(!IS_ERR(empty));
    KEXPECT_EQ(PTR_ERR(kernfs_create_dir(empty, "x", 0755, nullptr)), -EINVAL);
    KEXPECT_EQ(PTR_ERR(kernfs_create_link(empty, "x", c)), -EINVAL);
    // Creation leaves one reference. Each refused child had taken another on its parent, and a
    // higher count here would mean one was not given back.
    KEXPECT_EQ(atomic_read(&empty->count), 1, "the refused nodes let go of their parent");

    struct kernfs_node *found = kernfs_find_and_get(a, "c");
    KEXPECT(found == c);
    // A find returns its own reference, to be dropped by the caller.
    kernfs_put(found);
    KEXPECT(kernfs_find_and_get(a, "zz") == nullptr);

    // Keep f's memory to look at it after removal, and the others' too:
    // each is looked at, and a and b are used again, once removed.
    kernfs_get(f);
    // One from creation, one the link holds on its target, one just taken.
    KEXPECT_EQ(atomic_read(&f->count), 3, "base, link target, ours");
    struct kernfs_node *held[] = {a, b, c};
    for (struct kernfs_node *kn : held)
        kernfs_get(kn);
    // A link keeps its target referenced for as long as it lives, so holding l decides when f
    // loses that count.
    kernfs_get(l);
    // Takes the whole subtree: the two directories, the file and the link below go with it.
    kernfs_remove(a);
    struct kernfs_node *all[] = {a, b, c, f, l};
    for (struct kernfs_node *kn : all)
        KEXPECT(kn->flags & KERNFS_REMOVED, "%s", kn->name);
    KEXPECT(kernfs_find_and_get(root->kn, "a") == nullptr);
    // The removal dropped the base reference, 3 to 2; the link's stays because l itself is still
    // held.
    KEXPECT_EQ(atomic_read(&f->count), 2, "ours and the held link's");
    kernfs_put(l);
    // Dropping the last reference to l frees the link, which lets go of f.
    KEXPECT_EQ(atomic_read(&f->count), 1, "only ours is left once the link went");
    KEXPECT(kernfs_get_active(f) == nullptr, "a removed file admits no new user");
    KEXPECT_EQ(PTR_ERR(make_file(b, "g", 0644)), -ENOENT, "no adds under a removed parent");
    // Removing a node a second time must do no harm; the reference in held keeps its memory valid
    // for this.
    kernfs_remove(a);
    KEXPECT_EQ(kernfs_remove_by_name(root->kn, "a"), -ENOENT);
    kernfs_put(f);
    for (struct kernfs_node *kn : held)
        kernfs_put(kn);
    kernfs_destroy_root(root);
}

KTEST(kernfs, namespace_tags)
{
    // One warning for each refused step below: the untagged add, the untagged lookup and the two
    // renames that do not fit.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 4);
    struct kernfs_root *root = kernfs_create_root(nullptr, nullptr);
    KASSERT(!IS_ERR(root));
    struct kernfs_node *d = kernfs_create_dir(root->kn, "net", 0755, nullptr);
    KASSERT(!IS_ERR(d));
    // Marked while the directory is still empty, so each child it gets has a tag.
    kernfs_enable_ns(d);
    const void *ns1 = (void *)0x1000, *ns2 = (void *)0x2000;
    struct kernfs_node *x1 = kernfs_create_dir_ns(d, "x", 0755, nullptr, ns1);
    struct kernfs_node *x2 = kernfs_create_dir_ns(d, "x", 0755, nullptr, ns2);
    KASSERT(!IS_ERR(x1) && !IS_ERR(x2), "one name per tag");
    struct kernfs_node *got = kernfs_find_and_get_ns(d, "x", ns2);
    // Both nodes are called "x"; only the tag tells them apart.
    KEXPECT(got == x2);
    kernfs_put(got);
    // An untagged add and an untagged lookup in a tagged directory warn.
    KEXPECT_EQ(PTR_ERR(kernfs_create_dir(d, "y", 0755, nullptr)), -EINVAL);
    KEXPECT(kernfs_find_and_get(d, "x") == nullptr);
    // A move whose tag does not fit the new directory warns the same way
    // and leaves the node where it was.
    struct kernfs_node *z = kernfs_create_dir(root->kn, "z", 0755, nullptr);
    KASSERT(!IS_ERR(z));
    KEXPECT_EQ(kernfs_rename_ns(z, d, "z", nullptr), -EINVAL, "untagged into a tagged directory");
    // A refused rename must leave parent, name and tag all as they were, not just report the
    // error.
    KEXPECT(z->parent == root->kn && !z->ns);
    KEXPECT_EQ(kernfs_rename_ns(x1, root->kn, "x1", ns1), -EINVAL, "tagged out of it");
    KEXPECT(x1->parent == d && x1->ns == ns1 && !strcmp(x1->name, "x"));
    kernfs_destroy_root(root);
}

KTEST(kernfs, rename_rules)
{
    struct kernfs_root *root = kernfs_create_root(nullptr, nullptr);
    KASSERT(!IS_ERR(root));
    struct kernfs_node *a = kernfs_create_dir(root->kn, "a", 0755, nullptr);
    struct kernfs_node *b = kernfs_create_dir(root->kn, "b", 0755, nullptr);
    struct kernfs_node *a1 = kernfs_create_dir(a, "a1", 0755, nullptr);
    KASSERT(!IS_ERR(a) && !IS_ERR(b) && !IS_ERR(a1));

    // The node's own name must not count as a collision with itself.
    KEXPECT_EQ(kernfs_rename_ns(a, root->kn, "a", nullptr), 0, "no change");
    KEXPECT_EQ(kernfs_rename_ns(a, root->kn, "b", nullptr), -EEXIST);
    KEXPECT(!strcmp(a->name, "a") && a->parent == root->kn, "kept where it was");
    // a1 lies inside a, so this move would cut both off from the root in a loop.
    KEXPECT_EQ(kernfs_rename_ns(a, a1, "a", nullptr), -EINVAL, "not below itself");
    KEXPECT_EQ(kernfs_rename_ns(a, a, "a", nullptr), -EINVAL);

    KEXPECT_EQ(kernfs_rename_ns(a1, b, "moved", nullptr), 0);
    KEXPECT(a1->parent == b && !strcmp(a1->name, "moved"));
    // A move between directories carries the subdirectory count along: a goes from 1 to 0, b from
    // 0 to 1.
    KEXPECT_EQ(a->dir.subdirs, 0u);
    KEXPECT_EQ(b->dir.subdirs, 1u);
    struct kernfs_node *got = kernfs_find_and_get(b, "moved");
    KEXPECT(got == a1, "found under its new name");
    kernfs_put(got);

    // A static name is replaced by a copy.
    static const char fname[] = "static";
    struct kernfs_node *f = __kernfs_create_file(b, fname, 0644, 0, &kt_text_ops, nullptr,
                                                 nullptr, true, nullptr);
    KASSERT(!IS_ERR(f));
    // Same pointer, not just the same text: with a static name the node borrows the caller's
    // string.
    KEXPECT(f->name == fname);
    KEXPECT_EQ(kernfs_rename_ns(f, b, "dynamic", nullptr), 0);
    // The flag has to go together with the pointer, since the new name is the node's own copy.
    KEXPECT(!(f->flags & KERNFS_STATIC_NAME) && f->name != fname);

    // Held across the removal: a removed node lives on while referenced,
    // and a rename that met a freed one would relink whatever took its
    // memory.
    kernfs_get(a1);
    kernfs_get(b);
    kernfs_remove(b);
    // Removing b took a1 with it, so the node to be moved is gone here; in the next line it is the
    // destination.
    KEXPECT_EQ(kernfs_rename_ns(a1, root->kn, "back", nullptr), -ENOENT, "removed node");
    KEXPECT_EQ(kernfs_rename_ns(a, b, "a", nullptr), -ENOENT, "removed new parent");
    kernfs_put(a1);
    kernfs_put(b);
    kernfs_destroy_root(root);
}

namespace {

struct remover_arg {
    struct kernfs_node *kn;
    atomic_t done;
};

int remover(void *data)
{
    auto *arg = (remover_arg *)data;
    kernfs_remove(arg->kn);
    // Set only after kernfs_remove has returned, so a 1 proves that the removal is over.
    atomic_set(&arg->done, 1);
    return 0;
}

} // namespace

// Checks that a removal shuts out new users at once but returns only when the last active one has
// left.
KTEST(kernfs, removal_waits_for_active_users)
{
    struct kernfs_root *root = kernfs_create_root(nullptr, nullptr);
    KASSERT(!IS_ERR(root));
    struct kernfs_node *f = make_file(root->kn, "busy", 0644);
    KASSERT(!IS_ERR(f));
    kernfs_get(f);
    // An active reference is what a removal waits for; the plain one above only keeps the memory.
    KASSERT(kernfs_get_active(f) == f);

    // Static, so the thread's pointer does not depend on this stack frame.
    static remover_arg arg;
    arg.kn = f;
    atomic_set(&arg.done, 0);
    struct task_struct *t = kthread_run(remover, &arg, "kt_kernfs_rm");
    KASSERT(!IS_ERR(t));
    // The remover unlinks and deactivates, then waits for us.
    for (int i = 0; i < 1000 && atomic_read(&f->active) >= 0; i++)
        schedule_timeout_uninterruptible(1);
    // Deactivation makes the count negative while our use is still included, which is what the
    // loop above watches for, for up to 1000 ticks.
    KEXPECT(atomic_read(&f->active) < 0, "deactivated");
    KEXPECT(kernfs_get_active(f) == nullptr, "no new user once deactivated");
    // Gives the remover a twentieth of a second to finish too early; without the pause a 0 might
    // only mean that it had not run yet.
    schedule_timeout_uninterruptible(HZ / 20);
    KEXPECT_EQ(atomic_read(&arg.done), 0, "removal waits for the active user");
    kernfs_put_active(f);
    KEXPECT(yield_until(&arg.done, 1), "removal ends when the user leaves");
    kernfs_put(f);
    kernfs_destroy_root(root);
}

// ---- Files through the VFS --------------------------------------------------------

KTEST(kernfs, reads_and_writes)
{
    kt_mounted m;
    KASSERT(m.ok());
    kt_own.value = 42;
    KASSERT(!IS_ERR(make_file(m.root(), "text", 0644)));
    KASSERT(!IS_ERR(make_file(m.root(), "bin", 0644, &kt_bin_ops)));
    KASSERT(!IS_ERR(make_file(m.root(), "ro", 0444)));

    struct file *f = open_k("/ktkernfs/text", O_RDWR);
    KASSERT(!IS_ERR(f), "%ld", PTR_ERR(f));
    char buf[64] = {};
    // One byte of the zeroed buffer is left out of the read, so the text ends in a zero for
    // strcmp.
    KEXPECT_EQ(read_k(f, buf, sizeof(buf) - 1), 9);
    KEXPECT(!strcmp(buf, "value=42\n"), "%s", buf);

    char *big = (char *)kmalloc(10000, GFP_KERNEL);
    KASSERT(big);
    memset(big, 'x', 10000);
    KEXPECT_EQ(write_k(f, big, 10000), 4096, "one page per call");
    KEXPECT_EQ(kt_own.last_count, 4096u);
    // Even a full page of data must be followed by a zero byte.
    KEXPECT(kt_own.nul_after);
    KEXPECT_EQ(write_k(f, "1\n", 2), 2);
    KEXPECT_EQ(kt_own.last_count, 2u);
    KEXPECT(kt_own.nul_after, "the owner gets a terminated string");
    // The read left the position at 9 and the first write took 4096, so the second write starts at
    // 4105.
    KEXPECT_EQ(kt_own.last_pos, 9 + 4096, "positions advance by what the owner took");
    filp_close(f, nullptr);
    // The last release of a file may be put off; running it now makes sure the file is gone before
    // the hierarchy is.
    flush_delayed_fput();

    f = open_k("/ktkernfs/bin", O_RDONLY);
    KASSERT(!IS_ERR(f));
    KEXPECT_EQ(read_k(f, big, 8192), 4096, "binary reads come a page at a time");
    // Position 27 is passed explicitly, so the 4096 reached by the read before plays no part; 27,
    // 28 and 29 give b, c and d.
    KEXPECT_EQ(read_k(f, big, 3, 27), 3);
    KEXPECT(!memcmp(big, "bcd", 3), "read at the given offset");
    filp_close(f, nullptr);
    flush_delayed_fput();
    kfree(big);

    // Ordinary permission checks let a privileged opener through, so this refusal has to come from
    // kernfs's own look at the mode.
    KEXPECT_EQ(PTR_ERR(open_k("/ktkernfs/ro", O_WRONLY)), -EACCES,
               "no write bit: refused even to the administrator");
}

KTEST(kernfs, removed_file_gives_enodev)
{
    kt_mounted m;
    KASSERT(m.ok());
    struct kernfs_node *kn = make_file(m.root(), "gone", 0644);
    KASSERT(!IS_ERR(kn));
    struct file *f = open_k("/ktkernfs/gone", O_RDWR);
    KASSERT(!IS_ERR(f));
    // The file stays open across the removal; what follows is what a holder of such a file sees.
    kernfs_remove(kn);
    char buf[16];
    KEXPECT_EQ(read_k(f, buf, sizeof(buf)), -ENODEV);
    KEXPECT_EQ(write_k(f, "1", 1), -ENODEV);
    // With a null table the poll only reports its state and queues nobody.
    unsigned int mask = f->f_op->poll(f, nullptr);
    KEXPECT((mask & (POLLERR | POLLPRI)) == (POLLERR | POLLPRI));
    KEXPECT_EQ(filp_close(f, nullptr), 0, "closing still works");
    // The first open left a dentry in the cache, so this shows that the name is checked against
    // the tree again.
    KEXPECT_EQ(PTR_ERR(open_k("/ktkernfs/gone", O_RDONLY)), -ENOENT, "the cached name is stale");
}

namespace {

struct reader_arg {
    struct file *f;
    ssize_t result;
    atomic_t done;
};

int blocked_reader(void *data)
{
    auto *arg = (reader_arg *)data;
    char buf[32];
    // Stored before done is raised, so the test reads a finished result.
    arg->result = read_k(arg->f, buf, sizeof(buf));
    atomic_set(&arg->done, 1);
    return 0;
}

} // namespace

// The active user is now a real read inside show, where removal_waits_for_active_users took the
// reference by hand.
KTEST(kernfs, removal_waits_for_a_running_show)
{
    kt_mounted m;
    KASSERT(m.ok());
    struct kernfs_node *kn = make_file(m.root(), "slow", 0644);
    KASSERT(!IS_ERR(kn));
    struct file *f = open_k("/ktkernfs/slow", O_RDONLY);
    KASSERT(!IS_ERR(f));

    kt_own.value = 5;
    // Completions first, then block, then the reader: show must not find block set with
    // completions that are not ready.
    init_completion(&kt_own.entered);
    init_completion(&kt_own.release);
    kt_own.block = true;
    static reader_arg rd;
    rd.f = f;
    atomic_set(&rd.done, 0);
    KASSERT(!IS_ERR(kthread_run(blocked_reader, &rd, "kt_kernfs_rd")));
    // Show is now running and keeps the node active. Without this wait the remover could come
    // first, and the read would get -ENODEV instead.
    wait_for_completion(&kt_own.entered);

    static remover_arg rm;
    rm.kn = kn;
    atomic_set(&rm.done, 0);
    KASSERT(!IS_ERR(kthread_run(remover, &rm, "kt_kernfs_rm")));
    for (int i = 0; i < 1000 && atomic_read(&kn->active) >= 0; i++)
        schedule_timeout_uninterruptible(1);
    // The name is already gone for newcomers while the old read still runs.
    KEXPECT_EQ(PTR_ERR(open_k("/ktkernfs/slow", O_RDONLY)), -ENOENT, "no new opens");
    schedule_timeout_uninterruptible(HZ / 20);
    KEXPECT_EQ(atomic_read(&rm.done), 0, "the remover waits for show");
    // Cleared before the release, so that a later show does not stop on a completion nobody will
    // signal.
    kt_own.block = false;
    complete(&kt_own.release);
    KEXPECT(yield_until(&rm.done, 1));
    KEXPECT(yield_until(&rd.done, 1));
    // "value=5\n" is 8 bytes: the read got its full text although the removal was already waiting.
    KEXPECT_EQ(rd.result, 8, "the running read finished");
    filp_close(f, nullptr);
    flush_delayed_fput();
}

namespace {

// A poll table that queues one entry whose wake-up is counted.
struct counting_poll {
    // Both pt and entry are embedded, because the two callbacks get only a pointer to one of them
    // and find the rest with container_of.
    poll_table pt;
    wait_queue_head_t *head;
    wait_queue_t entry;
    atomic_t wakeups;
};

// Called in place of waking a task, so a notification can be counted without a sleeping thread.
int count_wakeup(wait_queue_t *wait, unsigned mode, int flags, void *key)
{
    auto *cp = container_of(wait, counting_poll, entry);
    atomic_inc(&cp->wakeups);
    return 0;
}

void counting_queue(struct file *f, wait_queue_head_t *head, poll_table *pt)
{
    auto *cp = container_of(pt, counting_poll, pt);
    // Kept for two reasons: a non-null head proves that poll queued the entry, and the test needs
    // it to take the entry off again.
    cp->head = head;
    init_waitqueue_func_entry(&cp->entry, count_wakeup);
    add_wait_queue(head, &cp->entry);
}

} // namespace

KTEST(kernfs, poll_and_notify)
{
    kt_mounted m;
    KASSERT(m.ok());
    struct kernfs_node *kn = make_file(m.root(), "ev", 0644);
    KASSERT(!IS_ERR(kn));
    struct file *f = open_k("/ktkernfs/ev", O_RDONLY);
    KASSERT(!IS_ERR(f));
    const unsigned int alert = POLLERR | POLLPRI;
    // Opening does not count as having seen the value, so the alert stands until the first read.
    KEXPECT_EQ(f->f_op->poll(f, nullptr), DEFAULT_POLLMASK | alert, "never read: alert");
    char buf[32];
    KEXPECT(read_k(f, buf, sizeof(buf)) > 0);

    static counting_poll cp;
    cp.pt._qproc = counting_queue;
    // Asks for all events, so no wake-up is filtered out by its key.
    cp.pt._key = ~0UL;
    cp.head = nullptr;
    atomic_set(&cp.wakeups, 0);
    KEXPECT_EQ(f->f_op->poll(f, &cp.pt), DEFAULT_POLLMASK, "read: quiet");
    KASSERT(cp.head, "the poller was queued");
    kernfs_notify(kn);
    KEXPECT_EQ(atomic_read(&cp.wakeups), 1, "notify wakes the poller");
    // The entry sits in static storage that a later run sets up afresh, so it must leave the queue
    // first.
    remove_wait_queue(cp.head, &cp.entry);
    KEXPECT_EQ(f->f_op->poll(f, nullptr), DEFAULT_POLLMASK | alert, "notified: alert");
    // Reads from 0 again because f_pos is already behind the text. Reading the value anew is what
    // settles the notification.
    KEXPECT(read_k(f, buf, sizeof(buf), 0) > 0);
    KEXPECT_EQ(f->f_op->poll(f, nullptr), DEFAULT_POLLMASK);
    filp_close(f, nullptr);
    flush_delayed_fput();
}

namespace {

// Collects names; refuses entries past `limit`.
struct collect_ctx {
    // Must be the first member: the actor receives a pointer to the dir_context and casts it to
    // the whole struct.
    struct dir_context ctx;
    int limit;
    int n;
    char names[16][16];
};

int collect_actor(void *buf, const char *name, int len, loff_t off, u64 ino, unsigned type)
{
    auto *c = (collect_ctx *)buf;
    // An error from the actor stops the listing at this entry, which is not consumed and comes
    // first next time.
    if (c->n >= c->limit)
        return -EINVAL;
    // Each slot has 16 bytes, so longer names are cut to 15 and a terminator.
    if (len >= 16)
        len = 15;
    memcpy(c->names[c->n], name, len);
    c->names[c->n][len] = '\0';
    c->n++;
    return 0;
}

bool listed(const collect_ctx &c, const char *name)
{
    for (int i = 0; i < c.n; i++)
        if (!strcmp(c.names[i], name))
            return true;
    return false;
}

} // namespace

KTEST(kernfs, readdir_resumes_by_position)
{
    kt_mounted m;
    KASSERT(m.ok());
    static const char *const names[] = {"n0", "n1", "n2", "n3", "n4", "n5"};
    struct kernfs_node *kns[6];
    for (int i = 0; i < 6; i++) {
        kns[i] = make_file(m.root(), names[i], 0644);
        KASSERT(!IS_ERR(kns[i]));
    }
    struct file *dir = open_k(MNT, O_RDONLY | O_DIRECTORY);
    KASSERT(!IS_ERR(dir));

    // Room for four entries, so the read stops in the middle of the directory.
    collect_ctx c{{collect_actor, 0}, 4, 0, {}};
    KEXPECT_EQ(iterate_dir(dir, &c.ctx), 0);
    KEXPECT_EQ(c.n, 4, "., .. and two names");
    KEXPECT(!strcmp(c.names[0], ".") && !strcmp(c.names[1], ".."));

    // Drop the entry the read stopped at; the next call resumes by position.
    auto *stopped = (struct kernfs_node *)dir->private_data;
    // While a listing is interrupted, the open directory keeps the node it will go on from here.
    KASSERT(stopped);
    char stopped_name[8];
    // Copied beforehand, since the removal may free the node along with its name.
    strlcpy(stopped_name, stopped->name, sizeof(stopped_name));
    kernfs_remove(stopped);
    // The same context goes on collecting, so the second read adds to the four entries already
    // there.
    c.limit = 16;
    KEXPECT_EQ(iterate_dir(dir, &c.ctx), 0);
    // Four from the first read, then four names left less the removed one: 4 + 3 = 7.
    KEXPECT_EQ(c.n, 7, "the other names, none twice");
    for (const char *name : names)
        KEXPECT(listed(c, name) == (strcmp(name, stopped_name) != 0), "%s", name);
    KEXPECT_EQ(dir->f_pos, INT_MAX, "end of directory");
    filp_close(dir, nullptr);
    flush_delayed_fput();
}

namespace {

struct removing_ctx {
    // First for the same reason as ctx in collect_ctx: one pointer serves as dir_context,
    // collect_ctx and removing_ctx.
    collect_ctx c;
    struct kernfs_node *dir;
};

// Collects the name, then removes that entry before the read goes on.
int removing_actor(void *buf, const char *name, int len, loff_t off, u64 ino, unsigned type)
{
    auto *r = (removing_ctx *)buf;
    int ret = collect_actor(&r->c, name, len, off, ino, type);
    // Uses the collected copy of the name, as the original belongs to the entry being removed. The
    // test on '.' leaves "." and ".." alone.
    if (!ret && name[0] != '.')
        kernfs_remove_by_name(r->dir, r->c.names[r->c.n - 1]);
    return ret;
}

} // namespace

namespace {

// Counts the calls of kt_fill; each case or round sets it to 0 for its own directory.
int fills;

// The files of a directory made at its first look: f0 and f1.
void kt_fill(struct kernfs_node *kn)
{
    fills++;
    make_file(kn, "f0", 0644);
    make_file(kn, "f1", 0444);
}

// The ways a directory can be touched for the first time; none removes it without a look.
enum class first_look { listing, lookup, lookup_missing, find, add_same_name, add_other,
                        remove_by_name, none };

} // namespace

// A directory whose files come later makes them once, at the first look of
// whichever kind, before that look sees the directory; afterwards it holds
// exactly those files (with what the look itself added or took). One that
// goes unlooked-at never makes them.
KTEST(kernfs, fill_at_first_look)
{
    kt_mounted m;
    KASSERT(m.ok());
    static const struct {
        first_look look;
        const char *f0, *f1, *extra;   // what the directory holds after the look
    } cases[] = {
        { first_look::listing, "f0", "f1", nullptr },
        { first_look::lookup, "f0", "f1", nullptr },
        { first_look::lookup_missing, "f0", "f1", nullptr },
        { first_look::find, "f0", "f1", nullptr },
        { first_look::add_same_name, "f0", "f1", nullptr },
        { first_look::add_other, "f0", "f1", "g" },
        { first_look::remove_by_name, nullptr, "f1", nullptr },
        { first_look::none, nullptr, nullptr, nullptr },
    };
    for (const auto &c : cases) {
        int n = (int)(&c - cases);
        struct kernfs_node *dir = kernfs_create_dir(m.root(), "lz", 0755, nullptr);
        KASSERT(!IS_ERR(dir));
        kernfs_set_fill(dir, kt_fill);
        fills = 0;
        struct kernfs_node *kn;
        struct path p;
        switch (c.look) {
        case first_look::listing:
            // Nothing to do yet: the listing made for every case further down is this one's first
            // look.
            break;
        case first_look::lookup:
            KEXPECT_EQ(kern_path("/ktkernfs/lz/f1", 0, &p), 0, "case %d", n);
            path_put(&p);
            break;
        case first_look::lookup_missing:
            // A lookup that finds nothing is a look too and must fill the directory.
            KEXPECT_EQ(kern_path("/ktkernfs/lz/zz", 0, &p), -ENOENT, "case %d", n);
            break;
        case first_look::find:
            kn = kernfs_find_and_get(dir, "f0");
            KEXPECT(kn && !strcmp(kn->name, "f0"), "case %d", n);
            kernfs_put(kn);
            break;
        case first_look::add_same_name:
            // -EEXIST is possible only if the fill ran before the check for duplicates, since
            // nobody else made an f1.
            KEXPECT_EQ(PTR_ERR(make_file(dir, "f1", 0644)), -EEXIST, "case %d", n);
            break;
        case first_look::add_other:
            KEXPECT(!IS_ERR(make_file(dir, "g", 0644)), "case %d", n);
            break;
        case first_look::remove_by_name:
            // Succeeds only if f0 was made before the search for it.
            KEXPECT_EQ(kernfs_remove_by_name(dir, "f0"), 0, "case %d", n);
            break;
        case first_look::none:
            // Removal is no look, so the fill must not run. The continue skips the listing, as
            // there is no directory left.
            kernfs_remove(dir);
            KEXPECT_EQ(kern_path("/ktkernfs/lz", 0, &p), -ENOENT, "case %d", n);
            KEXPECT_EQ(fills, 0, "case %d: removed unlooked-at", n);
            continue;
        }
        // The listing case has not looked yet, the others have.
        int filled = c.look == first_look::listing ? 0 : 1;
        KEXPECT_EQ(fills, filled, "case %d: filled by the look", n);
        struct file *f = open_k("/ktkernfs/lz", O_RDONLY | O_DIRECTORY);
        KASSERT(!IS_ERR(f));
        collect_ctx l{{collect_actor, 0}, 16, 0, {}};
        KEXPECT_EQ(iterate_dir(f, &l.ctx), 0);
        filp_close(f, nullptr);
        flush_delayed_fput();
        // For the first case this listing was the first look, for the others the second; the count
        // is 1 either way.
        KEXPECT_EQ(fills, 1, "case %d: once", n);
        // 2 for "." and "..", then one for each expected name: add_other gives 5, remove_by_name
        // 3.
        int want = 2 + !!c.f0 + !!c.f1 + !!c.extra;
        KEXPECT_EQ(l.n, want, "case %d", n);
        const char *const held[] = {c.f0, c.f1, c.extra};
        for (const char *name : held)
            if (name)
                KEXPECT(listed(l, name), "case %d: %s", n, name);
        // Frees the name "lz" for the next case.
        kernfs_remove(dir);
    }
}

namespace {

struct looker_arg {
    struct kernfs_node *dir;
    int id;
    bool remover;
    // Shared by the threads of a round; found has one bit for each id that saw its file.
    atomic_t *go, *done, *found;
};

// At the start signal, one first look (a find or a walk through the VFS),
// or the directory's removal.
int looker(void *p)
{
    auto *a = (looker_arg *)p;
    // Spins instead of sleeping, so that the threads set off as close together as possible.
    while (!atomic_read(a->go))
        cpu_relax();
    if (a->remover) {
        kernfs_remove(a->dir);
    } else if (a->id % 2) {
        // Odd ids ask the node tree directly, even ones walk a path, so both routes race for the
        // fill.
        struct kernfs_node *kn = kernfs_find_and_get(a->dir, "f0");
        // Each id adds its own power of two at most once, so the sum works as a bit set.
        if (kn)
            atomic_add(1 << a->id, a->found);
        kernfs_put(kn);
    } else {
        struct path path;
        char pbuf[48];
        snprintf(pbuf, sizeof(pbuf), "/ktkernfs/%s/f1", a->dir->name);
        int e = kern_path(pbuf, 0, &path);
        if (!e) {
            atomic_add(1 << a->id, a->found);
            path_put(&path);
        }
    }
    atomic_inc(a->done);
    return 0;
}

} // namespace

// First looks from every CPU at once fill a directory once, and each sees
// its files; a removal among them leaves no fill behind and no file in a
// directory that went. A name of its own each round: a walk that meets the
// dentry of a removed directory of the same name while another walker holds
// it uses it as it is (a busy directory is not invalidated).
KTEST(kernfs_smp, first_looks_from_every_cpu_fill_once)
{
    kt_mounted m;
    KASSERT(m.ok());
    constexpr int MAX = 8;
    static struct task_struct *tasks[MAX];
    static looker_arg args[MAX];
    static atomic_t go, done, found;
    for (int round = 0; round < 40; round++) {
        // Even rounds only look; odd ones have a removal among the looks.
        bool removing = round % 2;
        char dname[16];
        snprintf(dname, sizeof(dname), "lz%d", round);
        struct kernfs_node *dir = kernfs_create_dir(m.root(), dname, 0755, nullptr);
        KASSERT(!IS_ERR(dir));
        // Lets the test inspect the directory after a thread has removed it.
        kernfs_get(dir);
        kernfs_set_fill(dir, kt_fill);
        fills = 0;
        atomic_set(&go, 0);
        atomic_set(&done, 0);
        atomic_set(&found, 0);
        int n = locking_ktest::make_bound_per_cpu(tasks, MAX, 2, [&](int i, int cpu) {
            // Filled in before the thread exists, so it cannot start with an empty argument.
            args[i] = {dir, i, false, &go, &done, &found};
            return kthread_create(looker, &args[i], "kt_look%d/%d", i, cpu);
        });
        if (n > 0) {
            // Two threads a CPU: the last one removes.
            args[n - 1].remover = removing;
            locking_ktest::wake_all(tasks, n);
        }
        // With two threads an odd round still has one looker beside the remover.
        KASSERT(n >= 2, "%d threads", n);
        atomic_set(&go, 1);
        KASSERT(yield_until(&done, n), "round %d", round);
        if (!removing) {
            KEXPECT_EQ(fills, 1, "round %d", round);
            // All n bits set: with 8 threads that is (1 << 8) - 1 = 255, so every looker found its
            // file.
            KEXPECT_EQ(atomic_read(&found), (1 << n) - 1, "round %d", round);
            kernfs_remove(dir);
        } else {
            // If the remover comes first there is no fill at all; otherwise exactly one.
            KEXPECT(fills <= 1, "round %d: %d fills", round, fills);
            KEXPECT(!dir->dir.fill, "round %d: a fill left on a removed directory", round);
            KEXPECT(!dir->dir.children.rb_node, "round %d: files in a removed directory", round);
        }
        kernfs_put(dir);
    }
}

// Removes the very entry the read is standing on, each time, where readdir_resumes_by_position
// does so once between two reads.
KTEST(kernfs, readdir_survives_removal_of_each_entry)
{
    kt_mounted m;
    KASSERT(m.ok());
    static const char *const names[] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"};
    for (const char *name : names)
        KASSERT(!IS_ERR(make_file(m.root(), name, 0644)));
    struct file *dir = open_k(MNT, O_RDONLY | O_DIRECTORY);
    KASSERT(!IS_ERR(dir));
    removing_ctx r{{{removing_actor, 0}, 16, 0, {}}, m.root()};
    KEXPECT_EQ(iterate_dir(dir, &r.c.ctx), 0);
    // Two dot entries and eight names; a lost position would skip a name or list one twice.
    KEXPECT_EQ(r.c.n, 10, "., .. and every name once");
    for (const char *name : names)
        KEXPECT(listed(r.c, name), "%s", name);
    filp_close(dir, nullptr);
    flush_delayed_fput();
}

// A link's text is built from the positions of link and target in the tree: up to their nearest
// common directory, then down to the target.
KTEST(kernfs, link_bodies)
{
    kt_mounted m;
    KASSERT(m.ok());
    struct kernfs_node *a = kernfs_create_dir(m.root(), "a", 0755, nullptr);
    struct kernfs_node *b = kernfs_create_dir(a, "b", 0755, nullptr);
    struct kernfs_node *d = kernfs_create_dir(a, "d", 0755, nullptr);
    struct kernfs_node *e = make_file(d, "e", 0644);
    struct kernfs_node *x = kernfs_create_dir(m.root(), "x", 0755, nullptr);
    KASSERT(!IS_ERR(a) && !IS_ERR(b) && !IS_ERR(d) && !IS_ERR(e) && !IS_ERR(x));
    KASSERT(!IS_ERR(kernfs_create_link(b, "c", e)));
    KASSERT(!IS_ERR(kernfs_create_link(b, "up", x)));
    KASSERT(!IS_ERR(kernfs_create_link(b, "sib", d)));
    KASSERT(!IS_ERR(kernfs_create_link(b, "root", m.root())));

    // In the first case the link lies in a/b and the target is a/d/e, with a in common: one step
    // up, then "d/e", 6 characters. For x only the root is common, so two steps up. A link to the
    // root itself is refused.
    static const struct {
        const char *path;
        int result;
        const char *body;
    } cases[] = {
        {"/ktkernfs/a/b/c", 6, "../d/e"},
        {"/ktkernfs/a/b/up", 7, "../../x"},
        {"/ktkernfs/a/b/sib", 4, "../d"},
        {"/ktkernfs/a/b/root", -EINVAL, ""},
    };
    for (const auto &tc : cases) {
        struct path p;
        // Without LOOKUP_FOLLOW the walk ends at the link and not at its target.
        KASSERT(kern_path(tc.path, 0, &p) == 0, "%s", tc.path);
        char buf[64] = {};
        int r;
        {
            kernel_ds ds;
            r = p.dentry->d_inode->i_op->readlink(p.dentry, as_user_ptr(buf), sizeof(buf));
        }
        path_put(&p);
        // The result is the length without a terminator; the zeroed buffer supplies that for
        // strcmp.
        KEXPECT_EQ(r, tc.result, "%s", tc.path);
        if (r > 0)
            KEXPECT(!strcmp(buf, tc.body), "%s: %s", tc.path, buf);
    }
    struct path p;
    KEXPECT_EQ(kern_path("/ktkernfs/a/b/c", LOOKUP_FOLLOW, &p), 0, "the link resolves");
    if (!p.dentry || IS_ERR(p.dentry))
        return;
    // A dentry's d_fsdata is its node, so this proves that the link led to e and not to something
    // of the same name.
    KEXPECT(p.dentry->d_fsdata == e);
    path_put(&p);
}

KTEST(kernfs, attributes_outlive_inodes)
{
    kt_mounted m;
    KASSERT(m.ok());
    struct kernfs_node *dir = kernfs_create_dir(m.root(), "dir", 0755, nullptr);
    KASSERT(!IS_ERR(dir));
    static const char *const subs[] = {"s1", "s2", "s3"};
    for (const char *name : subs)
        KASSERT(!IS_ERR(kernfs_create_dir(dir, name, 0755, nullptr)));
    struct kernfs_node *f = make_file(dir, "f", 0644);
    KASSERT(!IS_ERR(f));

    struct path p;
    KASSERT(kern_path("/ktkernfs/dir", 0, &p) == 0);
    struct kstat st;
    KEXPECT_EQ(vfs_getattr(&p, &st), 0);
    // 3 + 2; the file f, made in the same directory, adds nothing.
    KEXPECT_EQ(st.nlink, 5u, "three subdirectories");
    path_put(&p);

    KASSERT(kern_path("/ktkernfs/dir/f", 0, &p) == 0);
    {
        struct iattr ia = {};
        // Only these two fields are flagged, so the zeroed rest of ia is not taken for a change.
        ia.ia_valid = ATTR_MODE | ATTR_UID;
        ia.ia_mode = S_IFREG | 0600;
        ia.ia_uid = KUIDT_INIT(1234);
        // notify_change expects its caller to hold the inode's mutex.
        mutex_lock(&p.dentry->d_inode->i_mutex);
        KEXPECT_EQ(notify_change(p.dentry, &ia, nullptr), 0);
        mutex_unlock(&p.dentry->d_inode->i_mutex);
    }
    // Names outside "security." and "trusted." are refused.
    KEXPECT_EQ(p.dentry->d_inode->i_op->setxattr(p.dentry, "user.x", "v", 1, 0), -EINVAL);
    KEXPECT_EQ(p.dentry->d_inode->i_op->setxattr(p.dentry, "trusted.x", "val", 3, 0), 0);
    // The path has to be let go before the unmount below, or the mount would be busy.
    path_put(&p);
    // The node has the new mode itself, which is what the new inode will start from.
    KEXPECT_EQ(f->mode, S_IFREG | 0600);

    // Remount: new super block, new inodes, same node.
    {
        kernel_ds ds;
        KASSERT(sys_umount(as_user_ptr((char *)MNT), 0) == 0);
    }
    KASSERT(do_mount("none", MNT, "ktkernfs", 0, nullptr) == 0);
    KASSERT(kern_path("/ktkernfs/dir/f", 0, &p) == 0);
    KEXPECT_EQ(vfs_getattr(&p, &st), 0);
    KEXPECT_EQ(st.mode, S_IFREG | 0600u);
    KEXPECT_EQ(__kuid_val(st.uid), 1234u);
    char val[8] = {};
    // Returns the length of the value, 3, without a terminator.
    KEXPECT_EQ(p.dentry->d_inode->i_op->getxattr(p.dentry, "trusted.x", val, sizeof(val)), 3);
    KEXPECT(!strcmp(val, "val"));
    path_put(&p);
}

// Mounts by hand instead of through kt_mounted, because it needs several mounts of one hierarchy
// with different tags.
KTEST(kernfs, one_super_block_per_tag)
{
    struct kernfs_root *root = kernfs_create_root(nullptr, nullptr);
    KASSERT(!IS_ERR(root));
    kt_root = root;
    int err = register_filesystem(&kt_fs_type);
    KASSERT(err == 0 || err == -EBUSY);
    // Only the addresses matter: two distinct variables make two distinct tags.
    static char t1, t2;
    struct vfsmount *a = vfs_kern_mount(&kt_fs_type, 0, "a", &t1);
    struct vfsmount *b = vfs_kern_mount(&kt_fs_type, 0, "b", &t1);
    struct vfsmount *c = vfs_kern_mount(&kt_fs_type, 0, "c", &t2);
    KASSERT(!IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));
    // The device names "a" and "b" differ but do not count; root and tag decide.
    KEXPECT(a->mnt_sb == b->mnt_sb, "same tag: shared");
    KEXPECT(a->mnt_sb != c->mnt_sb, "other tag: its own");
    KEXPECT(kernfs_super_ns(c->mnt_sb) == &t2);
    KEXPECT_EQ(a->mnt_sb->s_magic, SYSFS_MAGIC);
    // All three go before the hierarchy they share is destroyed.
    kern_unmount(a);
    kern_unmount(b);
    kern_unmount(c);
    kernfs_destroy_root(root);
    kt_root = nullptr;
}

namespace {

struct churn_arg {
    struct kernfs_node *dir;
    int id;
    atomic_t *done;
    atomic_t *errors;
};

// Adds and removes its own files and subdirectories many times, and reads
// a shared file's text through the VFS on every round.
int churner(void *data)
{
    auto *arg = (churn_arg *)data;
    char name[16];
    for (int round = 0; round < 200; round++) {
        // The id keeps the threads' names apart, and four names are reused in turn: id 2 in round
        // 7 makes "c2-3". Odd rounds make directories, so a given name is always of one kind.
        snprintf(name, sizeof(name), "c%d-%d", arg->id, round % 4);
        struct kernfs_node *kn = round & 1 ? kernfs_create_dir(arg->dir, name, 0755, nullptr)
                                           : make_file(arg->dir, name, 0644);
        if (IS_ERR(kn)) {
            atomic_inc(arg->errors);
            // Nothing was made, so there is nothing to remove in this round.
            continue;
        }
        struct file *f = open_k("/ktkernfs/churn/shared", O_RDONLY);
        if (IS_ERR(f)) {
            atomic_inc(arg->errors);
        } else {
            char buf[32];
            // Expects "value=12\n", 9 bytes, so the case must give value two digits.
            if (read_k(f, buf, sizeof(buf), 0) != 9)
                atomic_inc(arg->errors);
            filp_close(f, nullptr);
        }
        if (kernfs_remove_by_name(arg->dir, name))
            atomic_inc(arg->errors);
    }
    atomic_inc(arg->done);
    return 0;
}

} // namespace

KTEST(kernfs, concurrent_changes_and_reads)
{
    kt_mounted m;
    KASSERT(m.ok());
    // Both fields may be left over from another case; a set block would hang the readers.
    kt_own.value = 12;
    kt_own.block = false;
    struct kernfs_node *dir = kernfs_create_dir(m.root(), "churn", 0755, nullptr);
    KASSERT(!IS_ERR(dir));
    KASSERT(!IS_ERR(make_file(dir, "shared", 0644)));

    constexpr int N = 4;
    static churn_arg args[N];
    static atomic_t done, errors;
    atomic_set(&done, 0);
    atomic_set(&errors, 0);
    for (int i = 0; i < N; i++) {
        args[i] = {dir, i, &done, &errors};
        KASSERT(!IS_ERR(kthread_run(churner, &args[i], "kt_churn%d", i)));
    }
    // Meanwhile, list the directory over and over.
    struct file *d = open_k("/ktkernfs/churn", O_RDONLY | O_DIRECTORY);
    KASSERT(!IS_ERR(d));
    int lists = 0;
    // The limit on rounds keeps the loop finite should a churner never finish.
    while (atomic_read(&done) < N && lists < 100000) {
        collect_ctx c{{collect_actor, 0}, 16, 0, {}};
        // Back to the start, since the round before left the position at the end of the directory.
        vfs_llseek(d, 0, SEEK_SET);
        KEXPECT_EQ(iterate_dir(d, &c.ctx), 0);
        // Other entries come and go during the read, and the position must still not jump over one
        // that stays.
        KEXPECT(listed(c, "shared"), "the stable entry is always listed");
        lists++;
        schedule();
    }
    filp_close(d, nullptr);
    flush_delayed_fput();
    KEXPECT(yield_until(&done, N));
    KEXPECT_EQ(atomic_read(&errors), 0);
    // Each added subdirectory was removed again, so a rest would mean an update was lost between
    // threads.
    KEXPECT_EQ(dir->dir.subdirs, 0u);
    // There is a root, and the first entry has no successor: exactly one child.
    KEXPECT(dir->dir.children.rb_node && !rb_next(rb_first(&dir->dir.children)),
            "only the shared file is left");
}
