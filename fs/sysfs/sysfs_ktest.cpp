// In-kernel tests of sysfs on a private object tree under the sysfs root,
// read and written through a sysfs mount: text and binary attributes,
// groups with visibility, rollback of partial creation, links,
// duplicate warnings and deferred calls.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/kobject.h>
#include <tovra/sysfs.h>
#include <tovra/kernfs.h>
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/mount.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/kref.h>
#include <tovra/ktest_fs.h>
#include "sysfs.h"
#include <uapi/tovra/fcntl.h>

namespace {

using ktest_fs::kernel_ds;

// The fixture's object is also named "ktsysfs", so in "/ktsysfs/ktsysfs/a" the first component is
// the mount point and the second the object's directory. Paths in sysfs's own messages start at
// the sysfs root and have the name only once, as in '/ktsysfs/b'.
constexpr const char *MNT = "/ktsysfs";

// ---- The objects' callbacks ----------------------------------------------------------

struct kt_state {
    ssize_t show_len;           // bytes show writes ('s' each)
    size_t store_count;
    char store_buf[8];
    int store_calls;
} st;

// Returns st.show_len as it stands, even when it is negative or as large as a page, so that a test
// can pick what sysfs has to cope with. Only the fill is capped, at PAGE_SIZE.
ssize_t kt_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    if (st.show_len < 0)
        return st.show_len;
    memset(buf, 's', (size_t)min(st.show_len, (ssize_t)PAGE_SIZE));
    return st.show_len;
}

ssize_t kt_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    st.store_count = count;
    st.store_calls++;
    // One byte beyond count is copied too, so that the test can see the NUL after the data: "1\n"
    // has count 2 and three bytes are kept. The cap of 8 means that from a count of 8 on the
    // terminator is no longer recorded.
    memcpy(st.store_buf, buf, min(count + 1, sizeof(st.store_buf)));
    return (ssize_t)count;
}

const struct sysfs_ops kt_ops = {.show = kt_show, .store = kt_store};
const struct sysfs_ops kt_show_only = {.show = kt_show, .store = nullptr};

// Nothing to free: the kobjects here are locals or members of a fixture and end with their scope.
void kt_release(struct kobject *kobj) {}

struct kobj_type kt_type = {.release = kt_release, .sysfs_ops = &kt_ops};
struct kobj_type kt_ro_type = {.release = kt_release, .sysfs_ops = &kt_show_only};
struct kobj_type kt_bare_type = {.release = kt_release, .sysfs_ops = nullptr};

// A bare kobject: sysfs reads only its name, parent, type and sd.
void kt_init(struct kobject *k, const char *name, struct kobj_type *type,
             struct kobject *parent = nullptr)
{
    // Clearing the object leaves sd null, the state of an object without a directory. Creating the
    // directory is a separate step, left to the caller.
    memset(k, 0, sizeof(*k));
    k->name = name;
    k->ktype = type;
    k->parent = parent;
    // The count starts at 1; the deferred call test compares against this at its end.
    kref_init(&k->kref);
    k->state_initialized = 1;
}

struct attribute attr_a = {.name = "a", .mode = 0644};
struct attribute attr_b = {.name = "b", .mode = 0644};
struct attribute attr_c = {.name = "c", .mode = 0444};

ssize_t kt_bin_read(struct file *f, struct kobject *k, struct bin_attribute *ba, char *buf,
                    loff_t off, size_t count)
{
    // Fills whatever count it is handed and checks no range, so a shortened result in the range
    // test comes from sysfs applying the attribute's size, not from here.
    memset(buf, 'r', count);
    return (ssize_t)count;
}

ssize_t kt_bin_write(struct file *f, struct kobject *k, struct bin_attribute *ba, char *buf,
                     loff_t off, size_t count)
{
    return (ssize_t)count;
}

struct bin_attribute bin100 = {
    .attr = {.name = "bin100", .mode = 0644},
    .size = 100,
    .private_ = nullptr,
    .read = kt_bin_read,
    .write = kt_bin_write,
    .mmap = nullptr,
};

// The object "ktsysfs" at the sysfs root, with sysfs mounted on MNT.
class fixture {
public:
    // The object is set up before the mount, so the destructor finds an initialized one even if
    // mounting fails. A failure of either step stays in err, which a test must check through ok()
    // before using the paths.
    explicit fixture(struct kobj_type *type = &kt_type)
    {
        // The callback state is shared by all tests; without the reset, the lengths and call
        // counts of an earlier test would show up in this one.
        st = kt_state();
        st.show_len = 3;
        kt_init(&obj, "ktsysfs", type);
        if ((err = mnt_.mount(MNT, "sysfs")))
            return;
        err = sysfs_create_dir_ns(&obj, nullptr);
    }
    ~fixture()
    {
        // Also runs when the mount failed or when the test has removed the directory itself, so
        // the object may come here with a null sd.
        sysfs_remove_dir(&obj);
        mnt_.unmount();
    }
    bool ok() const { return mnt_.ok() && !err; }
    struct kobject obj;
    int err = 0;
private:
    ktest_fs::mounted_fs mnt_;
};

// Looks up without LOOKUP_FOLLOW, so for a link the answer is about the link itself, whether or
// not its target can be reached. Every lookup error counts as absent.
bool exists(const char *path)
{
    struct path p;
    if (kern_path(path, 0, &p))
        return false;
    path_put(&p);
    return true;
}

// Whether two paths (links followed) reach the same directory node.
bool same_file(const char *a, const char *b)
{
    struct path pa, pb;
    if (kern_path(a, LOOKUP_FOLLOW, &pa))
        return false;
    if (kern_path(b, LOOKUP_FOLLOW, &pb)) {
        path_put(&pa);
        return false;
    }
    // d_fsdata is where the two dentries keep their node, so a link and its target compare equal
    // here although their paths differ. Both paths stay held until the comparison is done.
    bool same = pa.dentry->d_fsdata == pb.dentry->d_fsdata;
    path_put(&pa);
    path_put(&pb);
    return same;
}

// Makes a single vfs_read, so a short count reaches the test as it is. An open error is returned
// in the same way as a read error, and pos is a copy, so the caller sees no new position.
ssize_t read_at(const char *path, char *buf, size_t n, loff_t pos)
{
    struct file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t r;
    {
        // Lets vfs_read take a kernel buffer where it expects a user pointer. The block ends this
        // before the file is closed.
        kernel_ds ds;
        r = vfs_read(f, as_user_ptr(buf), n, &pos);
    }
    filp_close(f, nullptr);
    // The last put of a file may be left to delayed work when a kernel thread does it. Flushing
    // runs it now, so the file is not still open when the test goes on to remove its node or
    // unmount.
    flush_delayed_fput();
    return r;
}

ssize_t write_at(const char *path, const char *buf, size_t n, loff_t pos)
{
    struct file *f = filp_open(path, O_WRONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t r;
    {
        kernel_ds ds;
        r = vfs_write(f, as_user_ptr(buf), n, &pos);
    }
    filp_close(f, nullptr);
    flush_delayed_fput();
    return r;
}

} // namespace

KTEST(sysfs, text_attribute_show_and_store)
{
    fixture fx;
    KASSERT(fx.ok(), "%d", fx.err);
    KASSERT(sysfs_create_file(&fx.obj, &attr_a) == 0);
    // Larger than a page, so that the limit seen below is the one sysfs puts on show and not the
    // size of the read.
    char *buf = (char *)kzalloc(8192, GFP_KERNEL);
    KASSERT(buf);

    // The table takes a page as 4096 bytes. A show of 4095 passes whole; one of 4096 is cut to
    // 4095 and reported as a bad count; a negative result reaches the reader as the error, without
    // that report.
    static const struct {
        ssize_t show_len;
        ssize_t expect;
        bool bad_count;
    } cases[] = {
        {3, 3, false},
        {4095, 4095, false},
        {4096, 4095, true},
        {-EIO, -EIO, false},
    };
    for (const auto &tc : cases) {
        st.show_len = tc.show_len;
        ktest_console_capture cap;
        ssize_t r = read_at("/ktsysfs/ktsysfs/a", buf, 8192, 0);
        const char *out = cap.finish();
        KEXPECT_EQ(r, tc.expect, "show %zd", tc.show_len);
        KEXPECT((strstr(out, "fill_read_buffer: ") && strstr(out, "returned bad count")) ==
                    tc.bad_count, "show %zd", tc.show_len);
    }
    st.show_len = 10;
    // Show is not told the position: it produces its 10 bytes again, and the read at 4 gets the
    // remaining 6.
    KEXPECT_EQ(read_at("/ktsysfs/ktsysfs/a", buf, 8192, 4), 6, "later positions: same output");

    KEXPECT_EQ(write_at("/ktsysfs/ktsysfs/a", "1\n", 2, 0), 2);
    KEXPECT_EQ(st.store_count, 2u);
    KEXPECT(!memcmp(st.store_buf, "1\n", 3), "NUL-terminated");
    // The position 100 does not reach store, which gets the same two bytes as for a write at 0.
    KEXPECT_EQ(write_at("/ktsysfs/ktsysfs/a", "ab", 2, 100), 2, "not appended");
    KEXPECT_EQ(st.store_count, 2u);
    KEXPECT_EQ(write_at("/ktsysfs/ktsysfs/a", "", 0, 0), 0);
    // The two calls are those for "1\n" and "ab".
    KEXPECT_EQ(st.store_calls, 2, "an empty write calls nothing");

    KEXPECT_EQ(sysfs_chmod_file(&fx.obj, &attr_a, 0400), 0);
    struct path p;
    KASSERT(kern_path("/ktsysfs/ktsysfs/a", 0, &p) == 0);
    struct kstat kst;
    KEXPECT_EQ(vfs_getattr(&p, &kst), 0);
    KEXPECT_EQ(kst.mode, S_IFREG | 0400u);
    path_put(&p);
    KEXPECT_EQ(sysfs_chmod_file(&fx.obj, &attr_b, 0400), -ENOENT);
    kfree(buf);
}

KTEST(sysfs, file_kinds_follow_the_operations)
{
    {
        // Each fixture has its own block because both use the same mount point and object name:
        // the first must be gone before the second is built.
        fixture fx(&kt_ro_type);
        KASSERT(fx.ok(), "%d", fx.err);
        KASSERT(sysfs_create_file(&fx.obj, &attr_a) == 0);
        // The attribute's mode 0644 would allow writing; the missing store is what refuses it.
        KEXPECT_EQ(write_at("/ktsysfs/ktsysfs/a", "1", 1, 0), -EACCES, "no store: read-only");
    }
    {
        fixture fx(&kt_bare_type);
        KASSERT(fx.ok(), "%d", fx.err);
        KEXPECT_EQ(sysfs_create_file(&fx.obj, &attr_a), -EINVAL, "no sysfs_ops");
        KEXPECT(!exists("/ktsysfs/ktsysfs/a"));
    }
}

KTEST(sysfs, binary_attribute_ranges)
{
    fixture fx;
    KASSERT(fx.ok(), "%d", fx.err);
    KASSERT(sysfs_create_bin_file(&fx.obj, &bin100) == 0);
    char buf[128];
    // With a size of 100, a read of 50 at 80 gives 20 and a write of 5 at 98 takes 2. Starting at
    // the end or beyond it gives 0, not an error, for the write at 100 and the read at 101.
    static const struct {
        bool write;
        loff_t pos;
        size_t count;
        ssize_t expect;
    } cases[] = {
        {false, 80, 50, 20}, {false, 101, 10, 0}, {false, 0, 100, 100},
        {true, 100, 5, 0},   {true, 98, 5, 2},    {true, 0, 0, 0},
    };
    for (const auto &tc : cases) {
        ssize_t r = tc.write ? write_at("/ktsysfs/ktsysfs/bin100", buf, tc.count, tc.pos)
                             : read_at("/ktsysfs/ktsysfs/bin100", buf, tc.count, tc.pos);
        KEXPECT_EQ(r, tc.expect, "%s %zu at %lld", tc.write ? "write" : "read", tc.count,
                   tc.pos);
    }
    sysfs_remove_bin_file(&fx.obj, &bin100);
    KEXPECT(!exists("/ktsysfs/ktsysfs/bin100"));
}

namespace {

// Zero hides the attribute; other values keep it and are or'ed into its mode, so "c" becomes 0444
// | 0200 = 0644. If hidden entries were not counted, "c" would arrive with index 1 and be hidden
// as well.
umode_t hide_b(struct kobject *kobj, struct attribute *attr, int index)
{
    // Index 1 is "b"; index 2 must still be "c" although "b" is skipped.
    if (index == 1)
        return 0;
    return index == 2 && attr == &attr_c ? 0200 : 01;
}

// The order matters to the collision test: "b" fails after "a" was created and before "c" is
// reached.
struct attribute *grp_attrs[] = {&attr_a, &attr_b, &attr_c, nullptr};

} // namespace

KTEST(sysfs, groups_and_visibility)
{
    // The three are the removal of a group that is already gone, the collision on "b" and the
    // group without attributes.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 3);
    fixture fx;
    KASSERT(fx.ok(), "%d", fx.err);
    struct attribute_group named = {.name = "grp", .is_visible = hide_b, .attrs = grp_attrs,
                                    .bin_attrs = nullptr};
    KASSERT(sysfs_create_group(&fx.obj, &named) == 0);
    KEXPECT(exists("/ktsysfs/ktsysfs/grp/a"));
    KEXPECT(!exists("/ktsysfs/ktsysfs/grp/b"), "invisible");
    struct path p;
    KASSERT(kern_path("/ktsysfs/ktsysfs/grp/c", 0, &p) == 0);
    KEXPECT_EQ(p.dentry->d_inode->i_mode, S_IFREG | 0644u, "visibility bits or'ed in");
    path_put(&p);

    sysfs_remove_group(&fx.obj, &named);
    KEXPECT(!exists("/ktsysfs/ktsysfs/grp"));
    {
        ktest_console_capture cap;
        sysfs_remove_group(&fx.obj, &named);
        KEXPECT(cap.contains("not found for kobject 'ktsysfs'"), "never created");
    }

    // A group whose second attribute collides leaves nothing behind but
    // the file that was there before.
    KASSERT(sysfs_create_file(&fx.obj, &attr_b) == 0);
    struct attribute_group plain = {.name = nullptr, .is_visible = nullptr, .attrs = grp_attrs,
                                    .bin_attrs = nullptr};
    KEXPECT_EQ(sysfs_create_group(&fx.obj, &plain), -EEXIST);
    KEXPECT(!exists("/ktsysfs/ktsysfs/a") && !exists("/ktsysfs/ktsysfs/c"));
    // This "b" was created on its own before the group, yet it goes too. sysfs_create_files
    // differs: its rollback keeps a file that was there before.
    KEXPECT(!exists("/ktsysfs/ktsysfs/b"), "the group's cleanup removes by name");

    struct attribute_group empty = {.name = "e", .is_visible = nullptr, .attrs = nullptr,
                                    .bin_attrs = nullptr};
    // Neither attrs nor bin_attrs is set, so there is nothing the group could create.
    KEXPECT_EQ(sysfs_create_group(&fx.obj, &empty), -EINVAL);
}

KTEST(sysfs, create_files_rolls_back)
{
    fixture fx;
    KASSERT(fx.ok(), "%d", fx.err);
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    KASSERT(sysfs_create_file(&fx.obj, &attr_b) == 0);
    const struct attribute *list[] = {&attr_a, &attr_b, &attr_c, nullptr};
    ktest_console_capture cap;
    KEXPECT_EQ(sysfs_create_files(&fx.obj, list), -EEXIST);
    KEXPECT(cap.contains("sysfs: cannot create duplicate filename '/ktsysfs/b'"));
    cap.finish();
    KEXPECT(!exists("/ktsysfs/ktsysfs/a"), "created before the failure: removed");
    KEXPECT(exists("/ktsysfs/ktsysfs/b"), "existed before: kept");
    KEXPECT(!exists("/ktsysfs/ktsysfs/c"), "never created");
}

KTEST(sysfs, links_and_duplicates)
{
    // One warning is for the second "peer" link and one for the second "child" directory. The
    // nowarn variant must add none, or the count would be off.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    fixture fx;
    KASSERT(fx.ok(), "%d", fx.err);
    struct kobject child, other;
    kt_init(&child, "child", &kt_type, &fx.obj);
    kt_init(&other, "other", &kt_type, &fx.obj);
    KASSERT(sysfs_create_dir_ns(&child, nullptr) == 0);
    KASSERT(sysfs_create_dir_ns(&other, nullptr) == 0);

    KEXPECT_EQ(sysfs_create_link(&child, &other, "peer"), 0);
    {
        ktest_console_capture cap;
        KEXPECT_EQ(sysfs_create_link(&child, &other, "peer"), -EEXIST);
        KEXPECT(cap.contains("duplicate filename '/ktsysfs/child/peer'"));
    }
    KEXPECT_EQ(sysfs_create_link_nowarn(&child, &other, "peer"), -EEXIST, "silently");

    char body[64] = {};
    struct path p;
    KASSERT(kern_path("/ktsysfs/ktsysfs/child/peer", 0, &p) == 0);
    {
        kernel_ds ds;
        // The 8 is the length of "../other", without a NUL; the zeroed body supplies that for
        // strcmp. The link lies in child's directory, so a single ".." reaches the parent it
        // shares with other.
        KEXPECT_EQ(p.dentry->d_inode->i_op->readlink(p.dentry, as_user_ptr(body),
                                                     sizeof(body)), 8);
    }
    path_put(&p);
    KEXPECT(!strcmp(body, "../other"), "%s", body);

    // The target passed in must be the one the link points to. This link leads to other, so naming
    // child is refused, and "peer" stays in place for the rename that succeeds below.
    KEXPECT_EQ(sysfs_rename_link_ns(&child, &child, "peer", "x", nullptr), -EINVAL,
               "points elsewhere");
    KEXPECT_EQ(sysfs_rename_link_ns(&child, &other, "nope", "x", nullptr), -ENOENT);
    KEXPECT_EQ(sysfs_rename_link_ns(&child, &other, "peer", "friend", nullptr), 0);
    KEXPECT(exists("/ktsysfs/ktsysfs/child/friend"));

    {
        struct kobject dup;
        kt_init(&dup, "child", &kt_type, &fx.obj);
        KEXPECT_EQ(sysfs_create_dir_ns(&dup, nullptr), -EEXIST);
        // The failed creation leaves no node behind, so dup can go out of scope without a
        // sysfs_remove_dir.
        KEXPECT(dup.sd == nullptr);
    }

    // A target without a directory cannot be linked.
    sysfs_remove_dir(&other);
    KEXPECT_EQ(sysfs_create_link(&child, &other, "late"), -ENOENT);
    sysfs_remove_link(&child, "friend");
    KEXPECT(!exists("/ktsysfs/ktsysfs/child/friend"));
    // child lives on this stack, so its directory has to go before the function returns.
    sysfs_remove_dir(&child);
}

KTEST(sysfs, rename_and_move_directories)
{
    fixture fx;
    KASSERT(fx.ok(), "%d", fx.err);
    struct kobject a, b;
    kt_init(&a, "a", &kt_type, &fx.obj);
    kt_init(&b, "b", &kt_type, &fx.obj);
    KASSERT(sysfs_create_dir_ns(&a, nullptr) == 0);
    KASSERT(sysfs_create_dir_ns(&b, nullptr) == 0);
    KASSERT(sysfs_create_file(&a, &attr_a) == 0);
    KEXPECT_EQ(sysfs_rename_dir_ns(&a, "b", nullptr), -EEXIST);
    KEXPECT_EQ(sysfs_rename_dir_ns(&a, "a2", nullptr), 0);
    KEXPECT(exists("/ktsysfs/ktsysfs/a2/a"));
    KEXPECT_EQ(sysfs_move_dir_ns(&a, &b, nullptr), 0);
    KEXPECT(exists("/ktsysfs/ktsysfs/b/a2/a"));
    KEXPECT(!exists("/ktsysfs/ktsysfs/a2"));
    // b now contains a2, so moving b below a would close a loop in the tree.
    KEXPECT_EQ(sysfs_move_dir_ns(&b, &a, nullptr), -EINVAL, "not below its own child");
    struct kernfs_node *a_kn = a.sd;
    // Removing b also takes a's node out of the tree. This reference keeps the node readable for
    // the flags check and for a's own sysfs_remove_dir, and is dropped only after both.
    kernfs_get(a_kn);
    sysfs_remove_dir(&b);
    KEXPECT(a_kn->flags & KERNFS_REMOVED, "removed with its parent's subtree");
    sysfs_remove_dir(&a);
    kernfs_put(a_kn);
}

namespace {

struct kernfs_node *notify_kn;
// Stays at -1 if the hook never ran, which the test can tell from any real count.
int notify_kn_count = -1;

// The object goes away while sysfs_notify stands between finding its
// directory and using it.
void remove_during_notify(struct kobject *kobj)
{
    // Unhooks itself first, so that it runs once only.
    WRITE_ONCE(sysfs_notify_dir_hook, nullptr);
    sysfs_remove_dir(kobj);
    // The count is read inside the hook, while sysfs_notify still has to hold its own reference;
    // after it returns, that one could no longer be seen.
    notify_kn_count = atomic_read(&notify_kn->count);
}

} // namespace

KTEST(sysfs, notify_holds_the_directory_across_removal)
{
    fixture fx;
    KASSERT(fx.ok(), "%d", fx.err);
    KASSERT(sysfs_create_file(&fx.obj, &attr_a) == 0);
    // Ours keeps the memory readable whatever notify does.
    notify_kn = fx.obj.sd;
    kernfs_get(notify_kn);
    notify_kn_count = -1;
    WRITE_ONCE(sysfs_notify_dir_hook, remove_during_notify);
    sysfs_notify(&fx.obj, nullptr, "a");
    // Needed if sysfs_notify never got as far as the hook: left set, it would remove an object of
    // some later caller.
    WRITE_ONCE(sysfs_notify_dir_hook, nullptr);
    KEXPECT(!fx.obj.sd, "removed");
    // Had sysfs_notify used the directory without taking a reference, only the test's own would be
    // left here and the count would be 1.
    KEXPECT_EQ(notify_kn_count, 2, "ours and notify's: the tree's went with the removal");
    KEXPECT_EQ(atomic_read(&notify_kn->count), 1, "notify dropped its own");
    kernfs_put(notify_kn);
}

namespace {

atomic_t callback_runs;
struct completion callback_gate;

void kt_callback(void *data)
{
    // Holds the first call back until the test opens the gate, so its record is certain to be
    // pending when the second request is made and must get -EAGAIN.
    wait_for_completion(&callback_gate);
    atomic_inc(&callback_runs);
}

} // namespace

KTEST(sysfs, deferred_calls_one_per_object)
{
    fixture fx;
    KASSERT(fx.ok(), "%d", fx.err);
    atomic_set(&callback_runs, 0);
    init_completion(&callback_gate);
    KEXPECT_EQ(sysfs_schedule_callback(&fx.obj, kt_callback, nullptr, nullptr), 0);
    KEXPECT_EQ(sysfs_schedule_callback(&fx.obj, kt_callback, nullptr, nullptr), -EAGAIN);
    // complete_all leaves the gate open for good, so the callback scheduled later does not block
    // on it.
    complete_all(&callback_gate);
    KEXPECT(yield_until(&callback_runs, 1));
    // The record goes just after the call.
    int r = -EAGAIN;
    // The run is counted inside the callback, before its record is gone, so -EAGAIN may still come
    // for a moment. Up to 100 tries, one tick apart, allow for that; any other result ends the
    // loop.
    for (int i = 0; i < 100 && r == -EAGAIN; i++) {
        r = sysfs_schedule_callback(&fx.obj, kt_callback, nullptr, nullptr);
        if (r == -EAGAIN)
            schedule_timeout_uninterruptible(1);
    }
    KEXPECT_EQ(r, 0, "free again once the first has run");
    // Waiting for the second run also keeps the fixture's object in place until the callback has
    // been through.
    KEXPECT(yield_until(&callback_runs, 2));
    KEXPECT_EQ(kref_read(&fx.obj.kref), 1, "the object references were dropped");
}

namespace {

// Read by maybe_hide_c on each call, so the test can change the answer between creating the group
// and updating it.
bool hide_c_now;

umode_t maybe_hide_c(struct kobject *kobj, struct attribute *attr, int index)
{
    return attr == &attr_c && hide_c_now ? 0 : 01;
}

struct attribute *ab_attrs[] = {&attr_a, &attr_b, nullptr};
struct attribute *c_attrs[] = {&attr_c, nullptr};

} // namespace

KTEST(sysfs, group_updates_merges_and_links)
{
    // Only the merge that collides on "b" warns; the calls that name the absent group "none" just
    // return -ENOENT.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    fixture fx;
    KASSERT(fx.ok(), "%d", fx.err);
    struct attribute_group grp = {.name = nullptr, .is_visible = maybe_hide_c, .attrs = grp_attrs,
                                  .bin_attrs = nullptr};
    hide_c_now = false;
    KASSERT(sysfs_create_group(&fx.obj, &grp) == 0);
    KEXPECT(exists("/ktsysfs/ktsysfs/c"));
    hide_c_now = true;
    KEXPECT_EQ(sysfs_update_group(&fx.obj, &grp), 0);
    KEXPECT(exists("/ktsysfs/ktsysfs/a") && !exists("/ktsysfs/ktsysfs/c"),
            "an update re-asks visibility");
    sysfs_remove_group(&fx.obj, &grp);
    KEXPECT(!exists("/ktsysfs/ktsysfs/a"));

    // Merging into a named group's directory, and rolling a collision back.
    struct attribute_group base = {.name = "power", .is_visible = nullptr, .attrs = c_attrs,
                                   .bin_attrs = nullptr};
    struct attribute_group extra = {.name = "power", .is_visible = nullptr, .attrs = ab_attrs,
                                    .bin_attrs = nullptr};
    struct attribute_group missing = {.name = "none", .is_visible = nullptr, .attrs = ab_attrs,
                                      .bin_attrs = nullptr};
    // A merge does not create the directory: a group of that name has to exist first.
    KEXPECT_EQ(sysfs_merge_group(&fx.obj, &missing), -ENOENT);
    KASSERT(sysfs_create_group(&fx.obj, &base) == 0);
    KEXPECT_EQ(sysfs_merge_group(&fx.obj, &extra), 0);
    KEXPECT(exists("/ktsysfs/ktsysfs/power/a") && exists("/ktsysfs/ktsysfs/power/c"));
    // Takes out the attributes of extra alone; "c" belongs to base and keeps the directory in use.
    sysfs_unmerge_group(&fx.obj, &extra);
    KEXPECT(!exists("/ktsysfs/ktsysfs/power/a") && exists("/ktsysfs/ktsysfs/power/c"));
    KASSERT(sysfs_add_file_to_group(&fx.obj, &attr_b, "power") == 0);
    // "a" is added first, then "b" collides with the file added on its own just above. The
    // rollback removes only what this merge added, unlike a failed sysfs_create_group.
    KEXPECT_EQ(sysfs_merge_group(&fx.obj, &extra), -EEXIST, "b is there already");
    KEXPECT(!exists("/ktsysfs/ktsysfs/power/a"), "merged before the collision: removed");
    KEXPECT(exists("/ktsysfs/ktsysfs/power/b"), "existed before: kept");
    KEXPECT_EQ(sysfs_add_file_to_group(&fx.obj, &attr_a, "none"), -ENOENT);

    struct kobject peer;
    kt_init(&peer, "peer", &kt_type, &fx.obj);
    KASSERT(sysfs_create_dir_ns(&peer, nullptr) == 0);
    KEXPECT_EQ(sysfs_add_link_to_group(&fx.obj, "power", &peer, "to_peer"), 0);
    KEXPECT_EQ(sysfs_add_link_to_group(&fx.obj, "none", &peer, "to_peer"), -ENOENT);
    // exists() would not follow the link, so the target is checked by comparing the nodes the two
    // paths lead to.
    KEXPECT(same_file("/ktsysfs/ktsysfs/power/to_peer", "/ktsysfs/ktsysfs/peer"));
    sysfs_remove_link_from_group(&fx.obj, "power", "to_peer");
    KEXPECT(!exists("/ktsysfs/ktsysfs/power/to_peer"));
    sysfs_remove_file_from_group(&fx.obj, &attr_b, "power");
    KEXPECT(!exists("/ktsysfs/ktsysfs/power/b"));
    sysfs_remove_group(&fx.obj, &base);
    KEXPECT(!exists("/ktsysfs/ktsysfs/power"));
    sysfs_remove_dir(&peer);
}
