// debugfs: the typed files through the VFS (truncation, formats, the
// boolean rule, arrays, the read-only and write-only tables), names taken
// twice, recursive removal, the notifications watchers of a directory get
// and the mount options.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/syscalls.h>
#include <uapi/tovra/inotify.h>
#include <tovra/debugfs.h>
#include <tovra/atomic.h>
#include <tovra/cred.h>
#include <tovra/dcache.h>
#include <tovra/fs.h>
#include <tovra/mount.h>
#include <tovra/seq_file.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>

namespace {

// Exercises debugfs from inside the kernel: files are created through its API, opened through a
// mount of the file system, and read and written with ordinary VFS calls. kernel_buffers raises
// the address limit for its scope, so that kernel arrays can be passed where user pointers are
// expected, and puts the old limit back at the end. debugfs_view holds the mount and wraps open,
// read and write around it. The tests create their own directories and remove them again, apart
// from the last one, which works on the mount options of the super block.
struct kernel_buffers {
    mm_segment_t fs = get_fs();
    kernel_buffers() { set_fs(KERNEL_DS); }
    ~kernel_buffers() { set_fs(fs); }
};

// A mount of the shared super block, so that files can be opened.
struct debugfs_view {
    // Null when the file system type was not found, an error pointer when mounting failed; ok()
    // and the destructor treat both as no mount.
    struct vfsmount *mnt = nullptr;
    debugfs_view()
    {
        if (struct file_system_type *t = get_fs_type("debugfs"))
            mnt = vfs_kern_mount(t, MS_KERNMOUNT, "debugfs", nullptr);
    }
    ~debugfs_view()
    {
        if (!IS_ERR_OR_NULL(mnt))
            mntput(mnt);
    }
    bool ok() const { return !IS_ERR_OR_NULL(mnt); }
    // Yields a file or an error pointer, never null to be tested for; read and write pass the
    // error on as their result.
    struct file *open(struct dentry *d, int flags)
    {
        struct path path = { mnt, d };
        return dentry_open(&path, flags, current_cred());
    }
    // The text read from position 0, or the error.
    ssize_t read(struct dentry *d, char *buf, size_t size)
    {
        struct file *f = open(d, O_RDONLY);
        if (IS_ERR(f))
            return PTR_ERR(f);
        kernel_buffers kb;
        loff_t pos = 0;
        // One byte is held back for the terminator, so a 64-byte buffer takes at most 63 bytes of
        // text.
        ssize_t n = vfs_read(f, as_user_ptr(buf), size - 1, &pos);
        // On an error or at end of file the buffer becomes the empty string, so callers may
        // compare it without looking at the result first.
        buf[n > 0 ? n : 0] = 0;
        fput(f);
        return n;
    }
    ssize_t write(struct dentry *d, const char *text)
    {
        struct file *f = open(d, O_WRONLY);
        if (IS_ERR(f))
            return PTR_ERR(f);
        kernel_buffers kb;
        loff_t pos = 0;
        // The NUL is not sent: "300" is a write of 3 bytes and "" a write of none.
        ssize_t n = vfs_write(f, as_user_ptr(text), strlen(text), &pos);
        fput(f);
        return n;
    }
};

} // namespace

KTEST(debugfs, typed_files)
{
    debugfs_view v;
    KASSERT(v.ok());
    struct dentry *dir = debugfs_create_dir("ktest_typed", nullptr);
    KASSERT(dir != nullptr);
    // The files keep the addresses of these variables, so static storage makes them outlive the
    // files.
    static u8 b8;
    static u32 x32 = 255;
    static atomic_t at = ATOMIC_INIT(-1);
    static u64 x64 = 0x1234;
    struct dentry *f8 = debugfs_create_u8("u8", 0644, dir, &b8);
    struct dentry *fx = debugfs_create_x32("x32", 0644, dir, &x32);
    struct dentry *fa = debugfs_create_atomic_t("atomic", 0644, dir, &at);
    struct dentry *fx64 = debugfs_create_x64("x64", 0644, dir, &x64);
    KASSERT(f8 && fx && fa && fx64);

    const struct {
        const char *text;
        // 300 is cut to its low byte, 300 - 256 = 44; "0x1f" is read as hexadecimal, "017" as
        // octal (8 + 7 = 15), and text without digits gives 0.
        u8 stored;
    } u8_cases[] = { { "300", 44 }, { "0x1f", 31 }, { "abc", 0 }, { "017", 15 } };
    for (const auto &c : u8_cases) {
        // 99 is none of the expected results, so a write that stored nothing would show.
        b8 = 99;
        KEXPECT_EQ(v.write(f8, c.text), (ssize_t)strlen(c.text), "'%s'", c.text);
        KEXPECT_EQ(b8, c.stored, "'%s'", c.text);
    }
    char buf[64];
    b8 = 200;
    KEXPECT_EQ(v.read(f8, buf, sizeof(buf)), 4L);
    KEXPECT(strcmp(buf, "200\n") == 0, "'%s'", buf);
    // 255 must come out padded to the full eight digits of the type.
    v.read(fx, buf, sizeof(buf));
    KEXPECT(strcmp(buf, "0x000000ff\n") == 0, "'%s'", buf);
    // The value is negative, which checks that the sign survives the trip through the 64-bit
    // getter.
    v.read(fa, buf, sizeof(buf));
    KEXPECT(strcmp(buf, "-1\n") == 0, "'%s'", buf);
    v.read(fx64, buf, sizeof(buf));
    KEXPECT(strcmp(buf, "0x0000000000001234\n") == 0, "'%s'", buf);

    static u32 ro = 5, wo = 6;
    // Mode 0444 has no write bit and selects the table without a setter; 0200 has no read bit and
    // selects the one without a getter.
    struct dentry *fro = debugfs_create_u32("ro", 0444, dir, &ro);
    struct dentry *fwo = debugfs_create_u32("wo", 0200, dir, &wo);
    KASSERT(fro && fwo);
    // The file mode does not stop root: the operations table does.
    KEXPECT_EQ(v.write(fro, "9"), (ssize_t)-EACCES, "read-only table");
    KEXPECT_EQ(ro, 5u);
    KEXPECT_EQ(v.read(fwo, buf, sizeof(buf)), (ssize_t)-EACCES, "write-only table");
    KEXPECT_EQ(v.write(fwo, "7"), 1L);
    KEXPECT_EQ(wo, 7u);
    debugfs_remove_recursive(dir);
}

KTEST(debugfs, bool_blob_and_arrays)
{
    debugfs_view v;
    KASSERT(v.ok());
    struct dentry *dir = debugfs_create_dir("ktest_misc", nullptr);
    KASSERT(dir != nullptr);
    static u32 flag;
    struct dentry *fb = debugfs_create_bool("flag", 0644, dir, &flag);
    KASSERT(fb);
    const struct {
        const char *text;
        // Only the first character decides: "yes" sets and "N" clears, while "maybe" and the empty
        // text leave the 1 that was there before.
        u32 before, after;
    } cases[] = { { "yes", 0, 1 }, { "maybe", 1, 1 }, { "N", 1, 0 }, { "1", 0, 1 }, { "", 1, 1 } };
    for (const auto &c : cases) {
        flag = c.before;
        KEXPECT_EQ(v.write(fb, c.text), (ssize_t)strlen(c.text), "'%s' counts whole", c.text);
        KEXPECT_EQ(flag, c.after, "'%s'", c.text);
    }
    char buf[64];
    // The last case left the flag at 1, so the file reads as Y and a newline.
    KEXPECT_EQ(v.read(fb, buf, sizeof(buf)), 2L);
    KEXPECT(strcmp(buf, "Y\n") == 0, "'%s'", buf);

    // The zero in the middle shows that the wrapper's size limits the read, not a string length;
    // hence memcmp and not strcmp below.
    static char bytes[] = { 'a', 0, 'b' };
    static struct debugfs_blob_wrapper blob = { bytes, sizeof(bytes) };
    struct dentry *fblob = debugfs_create_blob("blob", 0444, dir, &blob);
    KASSERT(fblob);
    KEXPECT_EQ(v.read(fblob, buf, sizeof(buf)), 3L);
    KEXPECT(memcmp(buf, bytes, 3) == 0);

    static u32 arr[] = { 1, 2, 3 };
    struct dentry *farr = debugfs_create_u32_array("arr", 0444, dir, arr, 3);
    // An array of no elements still gets a file; its text is empty, so the first read is already
    // at the end.
    struct dentry *fnone = debugfs_create_u32_array("none", 0444, dir, arr, 0);
    KASSERT(farr && fnone);
    v.read(farr, buf, sizeof(buf));
    KEXPECT(strcmp(buf, "1 2 3\n") == 0, "'%s'", buf);
    KEXPECT_EQ(v.read(fnone, buf, sizeof(buf)), 0L, "no elements read nothing");
    debugfs_remove_recursive(dir);
}

KTEST(debugfs, names_and_removal)
{
    debugfs_view v;
    KASSERT(v.ok());
    struct dentry *dir = debugfs_create_dir("ktest_names", nullptr);
    KASSERT(dir != nullptr);
    // Null operations are accepted; the reads and writes of "bar" further down show what such a
    // file does by default.
    KEXPECT(debugfs_create_file("foo", 0644, dir, nullptr, nullptr) != nullptr);
    KEXPECT(debugfs_create_file("foo", 0644, dir, nullptr, nullptr) == nullptr,
            "the same name twice");
    struct dentry *sub = debugfs_create_dir("sub", dir);
    struct dentry *deep = debugfs_create_dir("deep", sub);
    KASSERT(sub && deep);
    KEXPECT(debugfs_create_file("leaf", 0444, deep, nullptr, nullptr) != nullptr);
    KEXPECT(debugfs_create_symlink("link", sub, "../foo") != nullptr);
    struct dentry *bar = debugfs_create_file("bar", 0644, dir, nullptr, nullptr);
    KASSERT(bar);
    char buf[8];
    KEXPECT_EQ(v.read(bar, buf, sizeof(buf)), 0L, "default read is at its end");
    KEXPECT_EQ(v.write(bar, "abc"), 3L, "default write takes everything");

    // sub still holds "deep" and "link", so this plain removal must leave it alone.
    debugfs_remove(sub);
    KEXPECT(sub->d_inode != nullptr, "a non-empty directory stays");
    // Success returns the same dentry, now under its new name and parent, so pointers held by the
    // caller stay usable.
    struct dentry *moved = debugfs_rename(dir, bar, sub, "baz");
    KEXPECT(moved == bar, "renamed into sub");
    KEXPECT(strcmp((const char *)bar->d_name.name, "baz") == 0 && bar->d_parent == sub);
    // The tree now has several levels, with "baz" moved into sub and "leaf" inside deep, and has
    // to go as a whole.
    debugfs_remove_recursive(dir);
    struct dentry *again = debugfs_create_dir("ktest_names", nullptr);
    KEXPECT(again != nullptr, "the name is free again");
    debugfs_remove(again);
}

// Watchers of a directory hear of what kernel code makes in it and moves
// out of it, like any other creation or rename.
KTEST(debugfs, creations_and_renames_are_announced)
{
    // inotify watches are set by path name, so the file system is mounted at a visible place here.
    ktest_fs::mounted_fs m("/ktd_notify", "debugfs");
    KASSERT(m.ok(), "mount: %d", m.err);
    struct dentry *dir = debugfs_create_dir("ktest_notify", nullptr);
    struct dentry *other = debugfs_create_dir("ktest_notify_other", nullptr);
    KASSERT(dir && other);

    ktest_fs::kernel_ds ds;
    // Non-blocking, so that the read below returns an error instead of waiting if no event was
    // queued.
    long fd = sys_inotify_init1(IN_NONBLOCK);
    KASSERT(fd >= 0, "inotify: %ld", fd);
    KEXPECT(sys_inotify_add_watch((int)fd, as_user_ptr((const char *)"/ktd_notify/ktest_notify"),
                                  IN_CREATE | IN_MOVED_FROM) >= 0);
    KEXPECT(sys_inotify_add_watch((int)fd,
                                  as_user_ptr((const char *)"/ktd_notify/ktest_notify_other"),
                                  IN_MOVED_TO) >= 0);

    // The watches are in place before this point, because inotify reports only what happens after
    // a watch was added.
    struct dentry *file = debugfs_create_file("file", 0644, dir, nullptr, nullptr);
    KEXPECT(debugfs_create_dir("sub", dir) != nullptr);
    KEXPECT(debugfs_create_symlink("link", dir, "file") != nullptr);
    KASSERT(file);
    KEXPECT(debugfs_rename(dir, file, other, "moved") == file);

    // Each expected event must turn up exactly once. A directory carries IN_ISDIR beside
    // IN_CREATE, and the rename shows under the old name in one directory and the new name in the
    // other.
    struct {
        u32 mask;
        const char *name;
        int seen;
    } want[] = {
        { IN_CREATE, "file", 0 },
        { IN_CREATE | IN_ISDIR, "sub", 0 },
        { IN_CREATE, "link", 0 },
        { IN_MOVED_FROM, "file", 0 },
        { IN_MOVED_TO, "moved", 0 },
    };
    static char buf[1024];
    long n = sys_read((unsigned int)fd, as_user_ptr(buf), sizeof(buf));
    int others = 0;
    u32 from_cookie = 0, to_cookie = 0;
    // Events vary in length, so the loop goes on only while a whole header fits into the bytes
    // read; a failed read gives n < 0 and skips it.
    for (long at = 0; n > 0 && at + (long)sizeof(struct inotify_event) <= n;) {
        auto *ev = (struct inotify_event *)(buf + at);
        bool matched = false;
        for (auto &w : want) {
            // An event without a name has len 0 and no text to compare, so len is tested before
            // strcmp.
            if (ev->mask == w.mask && ev->len && !strcmp(ev->name, w.name)) {
                w.seen++;
                matched = true;
            }
        }
        if (ev->mask == IN_MOVED_FROM)
            from_cookie = ev->cookie;
        if (ev->mask == IN_MOVED_TO)
            to_cookie = ev->cookie;
        others += !matched;
        // len covers the name field with its padding: with a 16-byte header and a len of 16 the
        // next event starts 32 bytes on.
        at += sizeof(struct inotify_event) + ev->len;
    }
    for (auto &w : want)
        KEXPECT_EQ(w.seen, 1, "%s 0x%x (read %ld)", w.name, w.mask, n);
    KEXPECT_EQ(others, 0);
    // Both halves of a rename carry the same non-zero cookie, by which a watcher pairs them.
    KEXPECT(from_cookie && from_cookie == to_cookie, "one cookie: %u %u", from_cookie, to_cookie);

    sys_close((unsigned int)fd);
    debugfs_remove_recursive(dir);
    // The renamed file lives here now, so this call removes it.
    debugfs_remove_recursive(other);
}

KTEST(debugfs, mount_options)
{
    debugfs_view v;
    KASSERT(v.ok());
    struct super_block *sb = v.mnt->mnt_sb;
    // Arrays and not literals, because remount_fs takes a modifiable string.
    char opts[] = "mode=755,uid=1000,bogus";
    int flags = 0;
    KEXPECT_EQ(sb->s_op->remount_fs(sb, &flags, opts), 0, "unknown options are ignored");
    char buf[64] = {};
    // A hand-made seq_file: buffer and size are enough for show_options to print into, with count
    // starting at 0.
    struct seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf);
    sb->s_op->show_options(&m, sb->s_root);
    // The order is that of show_options, not of the option string; the mode is read and shown as
    // octal.
    KEXPECT(strcmp(buf, ",uid=1000,mode=755") == 0, "'%s'", buf);
    KEXPECT_EQ(sb->s_root->d_inode->i_mode & 07777, 0755u);
    // An unknown option is skipped, but a known one with a value that is no number fails the
    // remount.
    char bad[] = "uid=x";
    KEXPECT_EQ(sb->s_op->remount_fs(sb, &flags, bad), -EINVAL);
    // Only uid is given, yet the mode must vanish from the output too: a remount starts from the
    // defaults and not from the previous options. It also leaves the super block without the
    // settings made above.
    char reset[] = "uid=0";
    KEXPECT_EQ(sb->s_op->remount_fs(sb, &flags, reset), 0);
    memset(buf, 0, sizeof(buf));
    // Back to the start of the buffer; otherwise the new text would be appended behind the old.
    m.count = 0;
    sb->s_op->show_options(&m, sb->s_root);
    KEXPECT(buf[0] == 0, "defaults show nothing: '%s'", buf);
}
