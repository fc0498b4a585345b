// Mounts from a process: ramfs on a directory with files, stacked mounts,
// busy and lazy unmounts, expiry, bind and move, read-only bind remounts,
// pivot_root's refusals, a private mount namespace for a child and what
// it may not do to its parent's mounts, the file-system type list, and the
// umask on created files.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/mount.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/stat.h>

namespace {

// Clone flags of the i386 interface.
constexpr long CLONE_FS = 0x00000200;
constexpr long CLONE_NEWNS = 0x00020000;
constexpr long CLONE_NEWUSER = 0x10000000;

// The raw kernel result comes back unchanged in this and the following wrappers: a failure is a
// negative error number, not -1 with a separate errno. That is why the tables can compare directly
// with values such as -EINVAL.
long mount(const char *dev, const char *dir, const char *type, unsigned long flags,
           const void *data = nullptr)
{
    return u_sys(__NR_mount, (long)dev, (long)dir, (long)type, (long)flags, (long)data);
}

long umount2(const char *dir, int flags)
{
    return u_sys(__NR_umount2, (long)dir, flags);
}

long mkdir(const char *p, int mode)
{
    return u_sys(__NR_mkdir, (long)p, mode);
}

// The mode matters only with O_CREAT, and the process umask is taken from it.
long open(const char *p, int flags, int mode = 0)
{
    return u_sys(__NR_open, (long)p, flags, mode);
}

long close(long fd)
{
    return u_sys(__NR_close, fd);
}

long stat(const char *p, struct stat *st)
{
    return u_sys(__NR_stat, (long)p, (long)st);
}

long chdir(const char *p)
{
    return u_sys(__NR_chdir, (long)p);
}

long pivot_root(const char *n, const char *o)
{
    return u_sys(__NR_pivot_root, (long)n, (long)o);
}

// A file with the text, created (or truncated).
long put(const char *p, const char *text, int mode = 0644)
{
    // A negative open error is passed on as it is. On success the result is the number of bytes
    // written, so callers expect the length of the text, 5 for "hello". An existing file loses its
    // old content first.
    long fd = open(p, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return fd;
    long n = u_write((int)fd, text, u_strlen(text));
    close(fd);
    return n;
}

// True only if the whole file equals the text: the read asks for up to 64 bytes, so a file longer
// than the text gives a different n. Keep the text shorter than the buffer, or extra content would
// go unnoticed.
bool has(const char *p, const char *text)
{
    char buf[64];
    long fd = open(p, O_RDONLY);
    if (fd < 0)
        return false;
    long n = u_sys(__NR_read, fd, (long)buf, sizeof(buf));
    close(fd);
    size_t len = u_strlen(text);
    // The length is compared first, so a failed or short read ends here and u_memcmp looks only at
    // bytes that were really read.
    return n == (long)len && u_memcmp(buf, text, len) == 0;
}

// The value holds the file type as well as the permissions, so callers compare with S_IFDIR | 0755
// and not with 0755 alone. A failed stat gives its negative error, which can't equal a mode.
long mode_of(const char *p)
{
    struct stat st;
    long r = stat(p, &st);
    return r < 0 ? r : st.st_mode;
}

// The first ramfs, with the file a and the directory d, is deliberately still mounted on return:
// busy_and_lazy_unmounts() works on it.
void ramfs_on_a_directory()
{
    expect("mkdir /mt", mkdir("/mt", 0755), 0);
    expect("mount ramfs mode=1777", mount("none", "/mt", "ramfs", 0, "size=1M,mode=1777"), 0);
    expect("root of the mount has the mode", mode_of("/mt"), S_IFDIR | 01777);
    expect("write a file", put("/mt/a", "hello"), 5);
    check("read it back", has("/mt/a", "hello"), "content differs");
    expect("mkdir inside", mkdir("/mt/d", 0755), 0);
    struct stat st;
    stat("/mt", &st);
    // An empty directory has two links, its name and its own "."; the ".." of /mt/d adds the
    // third.
    expect("a subdirectory links its parent", st.st_nlink, 3);

    // Mounting the same instance type again on top hides the first.
    expect("stack a second ramfs", mount("none", "/mt", "ramfs", 0), 0);
    // The lookup enters the topmost mount, and -ENOENT shows that the second mount is a new, empty
    // instance and not another view of the first.
    expect("the top one is empty", open("/mt/a", O_RDONLY), -ENOENT);
    expect("top has the default mode", mode_of("/mt"), S_IFDIR | 0755);
    expect("unmount the top", umount2("/mt", 0), 0);
    check("the first one shows again", has("/mt/a", "hello"), "file lost");

    // 9 is not an octal digit. The mount must fail as a whole and leave nothing stacked, or the
    // single unmount below would not bring the first ramfs back to the top.
    expect("bad mode option", mount("none", "/mt", "ramfs", 0, "mode=9z"), -EINVAL);
    // Old callers put a magic number in the upper half of the flags. It has to be ignored there,
    // not taken for mount options.
    expect("old magic in the flag word", mount("none", "/mt", "ramfs", MS_MGC_VAL), 0);
    expect("unmount it", umount2("/mt", 0), 0);
}

// Needs the ramfs with a and d that ramfs_on_a_directory() left on /mt. The lazy unmount at the
// end takes it away, so the next test finds /mt bare.
void busy_and_lazy_unmounts()
{
    long fd = open("/mt/a", O_RDONLY);
    check("open for the busy test", fd >= 0, "open failed");
    expect("umount with an open file", umount2("/mt", 0), -EBUSY);
    close(fd);

    expect("chdir into it", chdir("/mt/d"), 0);
    expect("umount with a working directory inside", umount2("/mt", 0), -EBUSY);
    // Without leaving /mt/d, the next -EBUSY could come from the working directory and would say
    // nothing about the child mount.
    expect("chdir back", chdir("/"), 0);

    expect("mount a child", mount("none", "/mt/d", "ramfs", 0), 0);
    expect("umount of a mount with a child", umount2("/mt", 0), -EBUSY);
    expect("umount the child", umount2("/mt/d", 0), 0);

    // Opened again because the detach needs a user that would make a plain unmount fail with
    // -EBUSY.
    fd = open("/mt/a", O_RDONLY);
    expect("lazy unmount while open", umount2("/mt", MNT_DETACH), 0);
    expect("the name is gone", open("/mt/a", O_RDONLY), -ENOENT);
    char buf[8];
    // The detach removes the mount from the tree at once, but the open file keeps the instance
    // alive until its close, so all 5 bytes of "hello" are still there.
    expect("the open file still reads", u_sys(__NR_read, fd, (long)buf, 5), 5);
    close(fd);
}

void unmount_errors()
{
    expect("mount for errors", mount("none", "/mt", "ramfs", 0), 0);
    expect("mkdir /mt/x", mkdir("/mt/x", 0755), 0);
    // The rows run in order on one mount. The refused ones must leave it in place and unmarked,
    // because the last two are a sequence: the first MNT_EXPIRE only marks the mount, the second
    // finds the mark and unmounts it.
    struct {
        const char *name;
        const char *dir;
        int flags;
        long want;
    } cases[] = {
        { "umount of a plain directory", "/mt/x", 0, -EINVAL },
        { "unknown umount flag", "/mt", 0x10, -EINVAL },
        { "expire with detach", "/mt", MNT_EXPIRE | MNT_DETACH, -EINVAL },
        { "expire with force", "/mt", MNT_EXPIRE | MNT_FORCE, -EINVAL },
        { "umount of a missing path", "/mt/none", 0, -ENOENT },
        { "expire marks first", "/mt", MNT_EXPIRE, -EAGAIN },
        { "expire unmounts second", "/mt", MNT_EXPIRE, 0 },
    };
    for (auto &c : cases)
        expect(c.name, umount2(c.dir, c.flags), c.want);

    // The last row above took the mount away, so this part needs a new one.
    expect("mount for use between expiries", mount("none", "/mt", "ramfs", 0), 0);
    expect("expire marks", umount2("/mt", MNT_EXPIRE), -EAGAIN);
    mode_of("/mt/.");   // a use clears the mark
    // The use cleared the first mark, so this call only sets a new one. The three calls therefore
    // give -EAGAIN, -EAGAIN and 0.
    expect("a use in between asks again", umount2("/mt", MNT_EXPIRE), -EAGAIN);
    expect("then it expires", umount2("/mt", MNT_EXPIRE), 0);
}

// /mt has to be a plain directory here: the move and remount rows expect -EINVAL because it is not
// the root of a mount. As the calls on /mt are all refused, it is still bare for the next test.
void mount_errors()
{
    char page_end_type[] = "ramfs";
    struct {
        const char *name;
        const char *dev;
        const char *dir;
        const char *type;
        unsigned long flags;
        long want;
    } cases[] = {
        { "unknown type", "none", "/mt", "nosuchfs", 0, -ENODEV },
        { "subtype of a type without them", "none", "/mt", "ramfs.x", 0, -ENODEV },
        { "no type", "none", "/mt", nullptr, 0, -EINVAL },
        { "missing directory", "none", "/nope/x", page_end_type, 0, -ENOENT },
        { "empty directory name", "none", "", page_end_type, 0, -ENOENT },
        { "two propagation types", "none", "/", nullptr, MS_SHARED | MS_PRIVATE, -EINVAL },
        { "propagation with nosuid", "none", "/", nullptr, MS_PRIVATE | MS_NOSUID, -EINVAL },
        { "bind of nothing", "", "/mt", nullptr, MS_BIND, -EINVAL },
        { "bind of a missing path", "/nope", "/mt", nullptr, MS_BIND, -ENOENT },
        { "move of nothing", nullptr, "/mt", nullptr, MS_MOVE, -EINVAL },
        { "move of a non-mount", "/mt", "/", nullptr, MS_MOVE, -EINVAL },
        { "remount of a non-root", "none", "/mt", nullptr, MS_REMOUNT, -EINVAL },
    };
    for (auto &c : cases)
        expect(c.name, mount(c.dev, c.dir, c.type, c.flags), c.want);
    // One propagation type alone is accepted, which shows that the two rows with -EINVAL fail for
    // the combination and not for "/" or the missing type.
    expect("private propagation", mount("none", "/", nullptr, MS_PRIVATE), 0);

    // These calls pass one bad pointer at a time with good values in the places before it, so that
    // -EFAULT can be put down to that argument. The test relies on 0x1000 being unmapped in this
    // process.
    expect("type at a bad address", u_sys(__NR_mount, (long)"none", (long)"/mt", 0x1000, 0, 0),
           -EFAULT);
    expect("dir at a bad address", u_sys(__NR_mount, (long)"none", 0x1000, (long)"ramfs", 0, 0),
           -EFAULT);
    expect("options at a bad address",
           u_sys(__NR_mount, (long)"none", (long)"/mt", (long)"ramfs", 0, 0xc0000000L), -EFAULT);
    expect("umount name at a bad address", u_sys(__NR_umount2, 0x1000, 0), -EFAULT);
}

// /bd becomes a second mount of the same file system, rooted at its directory sub. Files are
// therefore shared in both directions, while flags such as read-only belong to each mount
// separately.
void bind_move_and_read_only()
{
    expect("mount for bind", mount("none", "/mt", "ramfs", 0), 0);
    expect("mkdir /mt/sub", mkdir("/mt/sub", 0755), 0);
    expect("file in sub", put("/mt/sub/f", "bound"), 5);
    expect("mkdir /bd", mkdir("/bd", 0755), 0);
    expect("bind /mt/sub on /bd", mount("/mt/sub", "/bd", nullptr, MS_BIND), 0);
    check("the file shows through the bind", has("/bd/f", "bound"), "not visible");
    expect("write through the bind", put("/bd/g", "both"), 4);
    check("seen at the source", has("/mt/sub/g", "both"), "not shared");
    // ".." at the bind's root (a subdirectory of its file system) leaves
    // the bind for the mount point's parent, not for the source's parent:
    // the second round finds every name cached and stays on the fast path.
    expect("mkdir /bd/in", mkdir("/bd/in", 0755), 0);
    struct stat root_st, mt_st;
    expect("stat /", stat("/", &root_st), 0);
    expect("stat /mt", stat("/mt", &mt_st), 0);
    for (int round = 0; round < 2; round++) {
        static const char *const names[] = { "/bd/..", "/bd/in/../..", "/bd/../bd/.." };
        for (const char *name : names) {
            struct stat st;
            expect(name, stat(name, &st), 0);
            // Inode numbers are unique only within one file system, so the device must match too.
            // The failure text tells apart a walk that came out at /mt, the parent of the source,
            // from one that went elsewhere.
            check(name, st.st_ino == root_st.st_ino && st.st_dev == root_st.st_dev,
                  st.st_ino == mt_st.st_ino ? "at the source's parent" : "not at /");
        }
        // The same climb with a relative path, starting from a working directory inside the bind:
        // the first ".." reaches the bind's root, the second has to cross to /.
        expect("chdir /bd/in", chdir("/bd/in"), 0);
        struct stat st;
        expect("stat ../..", stat("../..", &st), 0);
        check("../.. from inside the bind", st.st_ino == root_st.st_ino && st.st_dev == root_st.st_dev,
              "not at /");
        // A working directory left inside the bind would keep it busy for the later unmount.
        expect("chdir /", chdir("/"), 0);
    }

    // A file open for writing has to hold off the read-only change, since its later writes would
    // otherwise go through a mount that forbids them.
    long fd = open("/bd/g", O_WRONLY);
    expect("read-only bind remount while open for writing",
           mount(nullptr, "/bd", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), -EBUSY);
    close(fd);
    // MS_REMOUNT with MS_BIND changes the flags of this one mount and not the file system, so
    // /mt/sub stays writable below. The device and type are not used and may be null.
    expect("read-only bind remount", mount(nullptr, "/bd", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0);
    expect("no writing through it", open("/bd/h", O_WRONLY | O_CREAT, 0644), -EROFS);
    expect("the source stays writable", put("/mt/sub/h", "rw"), 2);
    // The flags given replace the old ones: leaving out MS_RDONLY is what makes the bind writable
    // again.
    expect("writable again", mount(nullptr, "/bd", nullptr, MS_REMOUNT | MS_BIND), 0);
    expect("writing through it again", put("/bd/i", "ok"), 2);

    // Made at the source, it appears as /bd/deeper, which gives the next line a target inside the
    // mount being moved. Such a move would cut the mount off from the tree, hence -ELOOP.
    expect("mkdir /mt/sub/deeper", mkdir("/mt/sub/deeper", 0755), 0);
    expect("move below itself", mount("/bd", "/bd/deeper", nullptr, MS_MOVE), -ELOOP);
    expect("mkdir /mv", mkdir("/mv", 0755), 0);
    expect("move /bd to /mv", mount("/bd", "/mv", nullptr, MS_MOVE), 0);
    check("moved", has("/mv/f", "bound"), "not at the new place");
    expect("nothing left at the old place", open("/bd/f", O_RDONLY), -ENOENT);
    // Source and target of a bind must both be directories or both be something else.
    expect("file onto a directory", mount("/mt/sub/f", "/mv", nullptr, MS_BIND), -ENOTDIR);
    expect("unmount the moved bind", umount2("/mv", 0), 0);
    expect("unmount the source", umount2("/mt", 0), 0);
}

// In a child chrooted into a mount, whose root mount has a parent.
int pivot_in_chroot(void *)
{
    // chroot does not change the working directory, so chdir is needed to bring it to the new root
    // as well. Results of 10 and 11 mean a failed setup, 1 to 4 the table row that went wrong, 20
    // and 21 the pivot itself.
    if (u_sys(__NR_chroot, (long)"/mt") != 0 || chdir("/") != 0)
        return 10;
    // /plain is the coming new root, with old inside it to receive the present one. /other is a
    // separate mount outside /plain, for the row whose put_old is not reachable from the new root.
    if (mount("none", "/plain", "ramfs", 0) != 0 || mkdir("/plain/old", 0755) != 0 ||
        mkdir("/plain/sub", 0755) != 0 || mount("none", "/other", "ramfs", 0) != 0)
        return 11;
    struct {
        const char *new_root;
        const char *put_old;
        long want;
    } cases[] = {
        { "/", "/old", -EBUSY },                // the new root is the current root
        { "/plain/sub", "/plain/old", -EINVAL },  // not the root of its mount
        { "/plain", "/old", -EBUSY },           // put_old on the current root mount
        { "/plain", "/other", -EINVAL },        // put_old not under the new root
    };
    int i = 0;
    for (auto &c : cases) {
        i++;
        if (pivot_root(c.new_root, c.put_old) != c.want)
            return i;
    }
    // This works only because the refused calls above changed nothing. The ramfs on /plain takes
    // the place of the old root, which is then attached at /old.
    if (pivot_root("/plain", "/plain/old") != 0)
        return 20;
    // Root and working directory both were the old root: both moved.
    if (!has("/old/file", "x") || !has("old/file", "x"))
        return 21;
    return 0;
}

// In a child chrooted into a mount below /mt: /mt, named through a
// directory opened before, lies above the root and would end up attached
// inside itself.
int pivot_above_root(void *)
{
    // The descriptor is taken before the chroot, while the name /mt can still be reached. After
    // fchdir the working directory lies outside the root, so "." is /mt and "old" is /mt/old.
    long fd = open("/mt", O_RDONLY | O_DIRECTORY);
    if (fd < 0 || u_sys(__NR_chroot, (long)"/mt/plain") != 0 || u_sys(__NR_fchdir, fd) != 0)
        return 10;
    return pivot_root(".", "old") == -EINVAL ? 0 : 1;
}

// Builds the tree that both forked children use. They share the caller's mount namespace, so the
// mounts they change are still changed after they exit.
void pivot_root_refusals_and_a_pivot()
{
    expect("mount for pivot", mount("none", "/mt", "ramfs", 0), 0);
    expect("mkdir /mt/old", mkdir("/mt/old", 0755), 0);
    expect("mkdir /mt/plain", mkdir("/mt/plain", 0755), 0);
    expect("mkdir /mt/other", mkdir("/mt/other", 0755), 0);
    expect("file in the pivot mount", put("/mt/file", "x"), 1);
    struct {
        const char *name;
        const char *new_root;
        const char *put_old;
        long want;
    } cases[] = {
        { "new root missing", "/nope", "/mt/old", -ENOENT },
        { "put_old missing", "/mt", "/mt/nope", -ENOENT },
        { "new root not a directory", "/mt/file", "/mt/old", -ENOTDIR },
        // The first root has no parent mount to pivot from.
        { "pivot from the first root", "/mt", "/mt/old", -EINVAL },
    };
    for (auto &c : cases)
        expect(c.name, pivot_root(c.new_root, c.put_old), c.want);
    expect("pivot names at bad addresses", pivot_root((const char *)0x1000, "/mt/old"), -EFAULT);
    // pivot_above_root() needs a mount of its own to chroot into. It is removed again below,
    // because pivot_in_chroot() puts its own ramfs on the same directory.
    expect("mount below the pivot mount", mount("none", "/mt/plain", "ramfs", 0), 0);
    expect("new root above the current one", u_fork_wait(pivot_above_root, nullptr), 0);
    check("the mounts stay in place", has("/mt/file", "x"), "the pivot mount moved");
    expect("unmount the one below", umount2("/mt/plain", 0), 0);

    expect("pivot in a chrooted child", u_fork_wait(pivot_in_chroot, nullptr), 0);
    // The parent's root was elsewhere and stays; it sees the swapped mounts.
    check("old root now under the new one", has("/mt/old/file", "x"), "not moved");
    // The pivot put the new root on /mt and the old one on /mt/old, and the ramfs from /other
    // moved along to /mt/old/other. A mount with a child is busy, so they come off from the
    // innermost outwards.
    expect("unmount the other mount", umount2("/mt/old/other", 0), 0);
    expect("unmount the old root", umount2("/mt/old", 0), 0);
    expect("unmount the new root", umount2("/mt", 0), 0);
}

int unprivileged(void *)
{
    // All three ids are set so that no saved id is left to return to root with. This can't be
    // undone, so it must run in a forked child.
    if (u_setresuid(1000, 1000, 1000) != 0)
        return 2;
    // Nothing is mounted on /mt at this point and /mt/old does not exist, so -EPERM also shows
    // that the permission check comes before the checks on the paths.
    bool ok = mount("none", "/mt", "ramfs", 0) == -EPERM &&
              umount2("/mt", 0) == -EPERM &&
              pivot_root("/mt", "/mt/old") == -EPERM;
    return ok ? 0 : 1;
}

int in_own_namespace(void *)
{
    // The child's mount stays in its namespace.
    if (mount("none", "/mt", "ramfs", 0) != 0)
        return 1;
    // No unmount follows: the namespace and its mount end with the child.
    if (put("/mt/private", "mine") != 4)
        return 2;
    return has("/mt/private", "mine") ? 0 : 3;
}

// A mount of the parent's namespace, reached through a directory opened
// before the child took a namespace of its own, keeps its propagation.
int change_type_of_foreign_mount(void *)
{
    // unshare moves the root and working directory over to the copied mounts, but an open
    // descriptor stays on the parent's mount. Going through it makes "." the foreign mount, while
    // the name /mt leads to the child's copy.
    long fd = open("/mt", O_RDONLY | O_DIRECTORY);
    if (fd < 0 || u_sys(__NR_unshare, CLONE_NEWNS) != 0 || u_sys(__NR_fchdir, fd) != 0)
        return 10;
    if (mount("none", ".", nullptr, MS_SHARED) != -EINVAL)
        return 1;
    return mount("none", "/mt", nullptr, MS_SHARED) == 0 ? 0 : 2;   // its own copy
}

// In a namespace of its own: its root has no parent to be taken off.
int detach_namespace_root(void *)
{
    if (u_sys(__NR_unshare, CLONE_NEWNS) != 0)
        return 10;
    return umount2("/", MNT_DETACH) == -EINVAL ? 0 : 1;
}

// In a user namespace of its own, with a bind of /mt as its root: the
// "unmount" of that root would make the parent's instance read-only.
int umount_own_root(void *)
{
    if (u_sys(__NR_unshare, CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return 10;
    // Binding /mt onto itself gives the child a mount made in its own namespace, and chroot then
    // picks that topmost one as its root.
    if (mount("/mt", "/mt", nullptr, MS_BIND) != 0 || u_sys(__NR_chroot, (long)"/mt") != 0)
        return 11;
    return umount2("/", 0) == -EPERM ? 0 : 1;
}

// In a user namespace of its own: the restrictions its copy of /mt came
// with stay, through remounts too; others may be added.
int remount_locked_restrictions(void *)
{
    // /mt must come in with the three flags in all, set by namespaces_and_permission(). Copied
    // into a new user namespace, they are locked.
    if (u_sys(__NR_unshare, CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return 10;
    constexpr unsigned long all = MS_NODEV | MS_NOSUID | MS_NOEXEC;
    static const unsigned long dropped[] = { MS_NODEV, MS_NOSUID, MS_NOEXEC };
    int i = 0;
    // Each pass leaves out one flag: the first asks for MS_NOSUID | MS_NOEXEC without MS_NODEV.
    // The returned number, 1 to 3, names the flag that could be dropped.
    for (unsigned long f : dropped) {
        i++;
        if (mount(nullptr, "/mt", nullptr, MS_REMOUNT | MS_BIND | (all & ~f)) != -EPERM)
            return i;
    }
    // Keeping the three and adding MS_RDONLY is allowed. The call after it drops MS_NODEV again,
    // to show that a successful remount does not release the lock.
    if (mount(nullptr, "/mt", nullptr, MS_REMOUNT | MS_BIND | all | MS_RDONLY) != 0)
        return 5;
    return mount(nullptr, "/mt", nullptr, MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NOEXEC) == -EPERM
               ? 0 : 6;
}

void namespaces_and_permission()
{
    expect("an unprivileged caller may not mount", u_fork_wait(unprivileged, nullptr), 0);

    // Without CLONE_VM and with a stack of 0, the child goes on from here on its own copy of the
    // stack, as after a fork.
    long pid = u_sys(__NR_clone, CLONE_NEWNS | 17 /* SIGCHLD */, 0, 0, 0, 0);
    // The child has to exit here, or it would run the remaining tests a second time.
    if (pid == 0)
        u_sys(__NR_exit, in_own_namespace(nullptr));
    // -1 can't pass for success if the wait fills in nothing. The raw status is compared: an exit
    // code of 2 gives 2 << 8 = 512, and only a normal exit with 0 gives 0.
    int status = -1;
    u_waitpid(pid, &status, 0);
    expect("child mounts in its own namespace", status, 0);
    expect("the parent does not see it", open("/mt/private", O_RDONLY), -ENOENT);
    expect("nothing mounted on /mt here", umount2("/mt", 0), -EINVAL);
    // CLONE_FS would share one root and working directory between processes in two mount
    // namespaces, so the pair is refused.
    expect("CLONE_NEWNS with CLONE_FS", u_sys(__NR_clone, CLONE_NEWNS | CLONE_FS | 17, 0, 0, 0, 0),
           -EINVAL);

    expect("lazy umount of a namespace's root", u_fork_wait(detach_namespace_root, nullptr), 0);
    // These flags must match those in remount_locked_restrictions(), which expects to find them
    // locked on its copy.
    expect("mount for other namespaces",
           mount("none", "/mt", "ramfs", MS_NODEV | MS_NOSUID | MS_NOEXEC), 0);
    expect("remounts in a user namespace keep the restrictions",
           u_fork_wait(remount_locked_restrictions, nullptr), 0);
    expect("propagation of another namespace's mount",
           u_fork_wait(change_type_of_foreign_mount, nullptr), 0);
    expect("umount of the root of a user namespace", u_fork_wait(umount_own_root, nullptr), 0);
    // umount_own_root() ran on this same file system. Had its unmount been turned into a read-only
    // remount, this write would fail.
    expect("the instance stays writable", put("/mt/w", "w"), 1);
    expect("unmount it", umount2("/mt", 0), 0);
}

void type_list()
{
    // Option 3 gives the number of types, 1 turns a name into an index and 2 an index into a name.
    // The calls go round in a circle: the index found for ramfs has to lead back to its name.
    long n = u_sys(__NR_sysfs, 3);
    check("sysfs counts the types", n >= 2, "expected at least rootfs and ramfs");
    long i = u_sys(__NR_sysfs, 1, (long)"ramfs");
    check("sysfs finds ramfs", i >= 0 && i < n, "no index");
    char name[32] = {};
    expect("sysfs names an index", u_sys(__NR_sysfs, 2, i, (long)name), 0);
    // Six bytes include the closing zero, so a longer name that begins with ramfs does not pass.
    check("the name is ramfs", u_memcmp(name, "ramfs", 6) == 0, "wrong name");
    // Indexes run from 0 to n - 1, so n itself is the first one past the end.
    struct {
        const char *name;
        long option, a1, a2, want;
    } cases[] = {
        { "sysfs unknown name", 1, (long)"nosuchfs", 0, -EINVAL },
        { "sysfs index past the end", 2, n, (long)name, -EINVAL },
        { "sysfs name to a bad buffer", 2, i, 0x1000, -EFAULT },
        { "sysfs name at a bad address", 1, 0x1000, 0, -EFAULT },
        { "sysfs unknown option", 4, 0, 0, -EINVAL },
    };
    for (auto &c : cases)
        expect(c.name, u_sys(__NR_sysfs, c.option, c.a1, c.a2), c.want);
}

void umask_on_created_files()
{
    expect("mount for umask", mount("none", "/mt", "ramfs", 0), 0);
    // umask hands back the mask it replaces. It is kept for the restore at the end and compared
    // with the 022 the process is expected to start with.
    long old = u_sys(__NR_umask, 027);
    expect("umask returns the old mask", old, 022);
    // The result is the 027 set before. The new mask is cut to 0177027 & 0777 = 027, so the modes
    // below are still worked out with 027.
    expect("umask keeps only permission bits", u_sys(__NR_umask, 0177027), 027);
    expect("file with umask 027", put("/mt/u", "x", 0666), 1);
    // 0666 & ~027 = 0640: the group loses write, others lose everything. For the directory, 0777 &
    // ~027 = 0750.
    expect("its mode", mode_of("/mt/u"), S_IFREG | 0640);
    expect("directory with umask 027", mkdir("/mt/ud", 0777), 0);
    expect("its mode", mode_of("/mt/ud"), S_IFDIR | 0750);
    u_sys(__NR_umask, 0);
    expect("file with umask 0", put("/mt/v", "x", 0666), 1);
    expect("its mode", mode_of("/mt/v"), S_IFREG | 0666);
    u_sys(__NR_umask, old);
    expect("unmount after umask", umount2("/mt", 0), 0);
}

} // namespace

// The order counts, as the tests share /mt: the first makes the directory, the second uses its
// mount, and the later ones expect it bare. The run needs the right to mount and a root without
// /mt, /bd and /mv, since each mkdir must return 0.
int main(int argc, char **argv, char **envp)
{
    ramfs_on_a_directory();
    busy_and_lazy_unmounts();
    unmount_errors();
    mount_errors();
    bind_move_and_read_only();
    pivot_root_refusals_and_a_pivot();
    namespaces_and_permission();
    type_list();
    umask_on_created_files();
    return all_ok ? 0 : 1;
}
