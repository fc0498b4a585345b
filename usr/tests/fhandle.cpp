// File handles from a process: name_to_handle_at on tmpfs (sizes, types,
// the mount ID that mountinfo shows, links followed or not, an empty path),
// open_by_handle_at of files and directories, forged and stale handles
// (bad types, short or oversized bodies, wrong numbers, a removed file),
// a file system that hands out no handles, the capability check, and the
// capability check of lookup_dcookie.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/mount.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/stat.h>
#include <uapi/tovra/fhandle.h>

namespace {

constexpr long CLONE_NEWNS = 0x00020000;
constexpr long SIGCHLD_ = 17;

// struct file_handle with room for the largest body.
struct handle {
    // On the way in this is the room in f_handle, on success the size used. A handle that was
    // filled in therefore has to get its capacity back before it is reused for a larger body.
    __u32 handle_bytes;
    int handle_type;
    // The eight spare bytes keep a handle that claims MAX_HANDLE_SZ + 1 bytes within its own
    // object.
    unsigned char f_handle[MAX_HANDLE_SZ + 8];
};
// The system calls receive a pointer to this type in place of file_handle, so the body must start
// at the same offset.
static_assert(__builtin_offsetof(handle, f_handle) == __builtin_offsetof(file_handle, f_handle));

long mount(const char *dev, const char *dir, const char *type)
{
    return u_sys(__NR_mount, (long)dev, (long)dir, (long)type, 0, 0);
}

long open(const char *p, int flags, int mode = 0)
{
    return u_sys(__NR_open, (long)p, flags, mode);
}

long close(long fd)
{
    return u_sys(__NR_close, fd);
}

long name_to_handle(int dfd, const char *name, handle *h, int *mnt_id, int flags)
{
    return u_sys(__NR_name_to_handle_at, dfd, (long)name, (long)h, (long)mnt_id, flags);
}

long open_by_handle(int mfd, const handle *h, int flags)
{
    return u_sys(__NR_open_by_handle_at, mfd, (long)h, flags);
}

// Returns the number of bytes written or a negative error, so callers compare it with the text
// length. Existing content is cut off first.
long put(const char *p, const char *text)
{
    long fd = open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return fd;
    long n = u_write((int)fd, text, u_strlen(text));
    close(fd);
    return n;
}

bool reads(long fd, const char *text)
{
    char buf[32];
    long n = u_sys(__NR_read, fd, (long)buf, sizeof(buf));
    // The length is compared first, so a failed read with its negative n never reaches u_memcmp.
    // The text must be shorter than buf, or a longer file could pass as equal.
    return n == (long)u_strlen(text) && u_memcmp(buf, text, (size_t)n) == 0;
}

unsigned long ino_of_fd(long fd)
{
    struct stat st;
    // A failure gives 0, which no caller can tell from an inode number; callers check the open
    // separately.
    return u_sys(__NR_fstat, fd, (long)&st) == 0 ? st.st_ino : 0;
}

unsigned long ino_of(const char *p)
{
    struct stat st;
    return u_sys(__NR_stat, (long)p, (long)&st) == 0 ? st.st_ino : 0;
}

bool same(const handle &a, const handle &b)
{
    // The sizes are compared before the bodies, so the byte count handed to u_memcmp holds for
    // both handles.
    return a.handle_bytes == b.handle_bytes && a.handle_type == b.handle_type &&
           u_memcmp(a.f_handle, b.f_handle, a.handle_bytes) == 0;
}

// The mount ID of the mountinfo line whose mount point is dir.
long mountinfo_id(const char *dir)
{
    static char info[8192];
    long fd = open("/proc/self/mountinfo", O_RDONLY);
    if (fd < 0)
        return fd;
    long n = 0, r;
    // One byte stays free for the terminator. The loop ends at end of file, on an error, or when
    // the buffer is full and the remaining room is 0.
    while ((r = u_sys(__NR_read, fd, (long)(info + n), (long)(sizeof(info) - 1 - n))) > 0)
        n += r;
    close(fd);
    info[n] = 0;
    size_t dn = u_strlen(dir);
    long found = -1;
    for (const char *p = info; *p;) {
        long id = 0;
        const char *q = p;
        while (*q >= '0' && *q <= '9')
            id = id * 10 + (*q++ - '0');
        // A line starts with ID, parent ID, device, root and mount point. q stands on the space
        // after the ID, so the first round reaches the parent ID and the fourth the mount point.
        for (int f = 0; f < 4; f++) {   // to the mount point
            while (*q && *q != ' ')
                q++;
            while (*q == ' ')
                q++;
        }
        // The space after the name keeps "/fh" from matching "/fh/r". When several lines match,
        // the last one wins, which is the newest mount if lines are in mount order.
        if (u_memcmp(q, dir, dn) == 0 && q[dn] == ' ')
            found = id;
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return found;
}

// encoding() fills both handles; opening(), unprivileged() and the dcookie call at the end of
// body() use them, so encoding() has to run first.
handle file_h, dir_h;
int file_mnt = -1;

void encoding()
{
    handle h = {};
    int mnt_id = -1;
    // Offering no room asks for the size: the call fails but stores the 12 bytes it needs in
    // handle_bytes.
    h.handle_bytes = 0;
    expect("no room", name_to_handle(AT_FDCWD, "/fh/a", &h, &mnt_id, 0), -EOVERFLOW);
    expect("the size needed", h.handle_bytes, 12);
    expect("the invalid type", h.handle_type, 255);
    // The failed call left 12 here. One less checks the boundary, where a partly fitting body must
    // not be accepted.
    h.handle_bytes = 11;
    expect("one byte short", name_to_handle(AT_FDCWD, "/fh/a", &h, &mnt_id, 0), -EOVERFLOW);

    file_h.handle_bytes = MAX_HANDLE_SZ;
    expect("handle of a file", name_to_handle(AT_FDCWD, "/fh/a", &file_h, &file_mnt, 0), 0);
    expect("three words", file_h.handle_bytes, 12);
    expect("inode and generation type", file_h.handle_type, 1);
    expect("the mount ID is mountinfo's", file_mnt, mountinfo_id("/fh"));
    unsigned int words[3];
    // Copied out because f_handle is a byte array. Word 0 is the generation, which has no expected
    // value here; words 1 and 2 are the two halves of the inode number.
    __builtin_memcpy(words, file_h.f_handle, 12);
    expect("word 1 is the inode number", words[1], (long)ino_of("/fh/a"));
    expect("word 2 is the high half", words[2], 0);

    dir_h.handle_bytes = MAX_HANDLE_SZ;
    expect("handle of a directory", name_to_handle(AT_FDCWD, "/fh/d", &dir_h, &mnt_id, 0), 0);

    handle l = {}, f = {};
    // /fh/l points to a. Without AT_SYMLINK_FOLLOW the handle names the link's own inode, with it
    // the inode of /fh/a.
    l.handle_bytes = f.handle_bytes = MAX_HANDLE_SZ;
    expect("handle of a link", name_to_handle(AT_FDCWD, "/fh/l", &l, &mnt_id, 0), 0);
    expect("handle through the link",
           name_to_handle(AT_FDCWD, "/fh/l", &f, &mnt_id, AT_SYMLINK_FOLLOW), 0);
    check("the link itself differs", !same(l, file_h), "same as the file");
    check("following it names the file", same(f, file_h), "differs");

    long fd = open("/fh/a", O_RDONLY);
    handle e = {};
    e.handle_bytes = MAX_HANDLE_SZ;
    // An empty path needs AT_EMPTY_PATH to mean the descriptor itself. The next call reuses e
    // without setting its capacity again, so this failure has to leave it as it was.
    expect("empty path without the flag", name_to_handle((int)fd, "", &e, &mnt_id, 0), -ENOENT);
    expect("empty path", name_to_handle((int)fd, "", &e, &mnt_id, AT_EMPTY_PATH), 0);
    check("names the open file", same(e, file_h), "differs");
    close(fd);

    // h now claims one byte more than the limit, for the table below and for the order check after
    // it.
    h.handle_bytes = MAX_HANDLE_SZ + 1;
    struct {
        const char *name;
        const char *path;
        handle *h;
        long flags;
        long want;
    } cases[] = {
        { "unknown flag", "/fh/a", &file_h, 0x1, -EINVAL },
        { "body over the limit", "/fh/a", &h, 0, -EINVAL },
        { "missing file", "/fh/none", &file_h, 0, -ENOENT },
        { "handle at a bad address", "/fh/a", (handle *)0x1000, 0, -EFAULT },
        { "file system without handles", "/fh/r/x", &file_h, 0, -EOPNOTSUPP },
    };
    // Several rows pass file_h itself with room for just 12 bytes. These calls must fail without
    // changing it, because opening() still needs the real handle.
    for (auto &c : cases)
        expect(c.name, name_to_handle(AT_FDCWD, c.path, c.h, &mnt_id, (int)c.flags), c.want);
    // Both the size and the mount ID address are bad here, so the error shows which is looked at
    // first. The next call repairs the size and leaves the bad address as the sole fault.
    expect("the body limit is checked first",
           u_sys(__NR_name_to_handle_at, AT_FDCWD, (long)"/fh/a", (long)&h, 0x1000, 0), -EINVAL);
    h.handle_bytes = MAX_HANDLE_SZ;
    expect("mount ID at a bad address",
           u_sys(__NR_name_to_handle_at, AT_FDCWD, (long)"/fh/a", (long)&h, 0x1000, 0), -EFAULT);
}

void opening()
{
    // The descriptor tells open_by_handle which mount to search; the handle itself carries no
    // mount.
    long mfd = open("/fh", O_RDONLY | O_DIRECTORY);
    check("open the mount", mfd >= 0, "open failed");
    long fd = open_by_handle((int)mfd, &file_h, O_RDONLY);
    check("open a file by handle", fd >= 0, "open failed");
    check("it reads the file", reads(fd, "hello"), "content differs");
    expect("the same inode", (long)ino_of_fd(fd), (long)ino_of("/fh/a"));
    close(fd);
    fd = open_by_handle((int)mfd, &dir_h, O_RDONLY | O_DIRECTORY);
    check("open a directory by handle", fd >= 0, "open failed");
    expect("the directory's inode", (long)ino_of_fd(fd), (long)ino_of("/fh/d"));
    close(fd);
    // With AT_FDCWD the mount comes from the working directory, so that has to lie on the tmpfs
    // for this call.
    u_sys(__NR_chdir, (long)"/fh/d");
    fd = open_by_handle(AT_FDCWD, &file_h, O_RDWR);
    check("the working directory's mount", fd >= 0, "open failed");
    // The new descriptor starts at offset 0, so one byte turns "hello" into "Jello".
    expect("written through the handle", u_write((int)fd, "J", 1), 1);
    close(fd);
    u_sys(__NR_chdir, (long)"/");
    fd = open("/fh/a", O_RDONLY);
    check("the write reached the file", reads(fd, "Jello"), "not written");
    close(fd);

    // Forged handles: outside input that must name nothing.
    struct forged {
        const char *name;
        unsigned int bytes;
        int type;
        int word;           // word to change, -1 for none
        unsigned int value;
        long want;
    } cases[] = {
        { "type 2", 12, 2, -1, 0, -ESTALE },
        { "type 255", 12, 255, -1, 0, -ESTALE },
        { "negative type", 12, -1, -1, 0, -ESTALE },
        { "two words only", 8, 1, -1, 0, -ESTALE },
        { "a partial word", 5, 1, -1, 0, -ESTALE },
        { "wrong generation", 12, 1, 0, 0x5eed, -ESTALE },
        { "wrong inode number", 12, 1, 1, 0x7ffffff0, -ESTALE },
        { "high half set", 12, 1, 2, 1, -ESTALE },
        { "no body", 0, 1, -1, 0, -EINVAL },
        { "body over the limit", MAX_HANDLE_SZ + 1, 1, -1, 0, -EINVAL },
        { "the largest body", MAX_HANDLE_SZ, 1, 0, 0x5eed, -ESTALE },
    };
    for (auto &c : cases) {
        // Each case alters a fresh copy, so no change carries over to the next one and file_h
        // stays valid.
        handle h = file_h;
        h.handle_bytes = c.bytes;
        h.handle_type = c.type;
        // XOR with a nonzero value is sure to differ from the real word: inode number 5 would
        // become 0x7ffffff5, and a high half of 0 becomes 1. With the largest body the changed
        // generation gives ESTALE, which shows that the size itself was accepted.
        if (c.word >= 0)
            ((unsigned int *)h.f_handle)[c.word] ^= c.value;
        expect(c.name, open_by_handle((int)mfd, &h, O_RDONLY), c.want);
    }
    expect("handle at a bad address", open_by_handle((int)mfd, (handle *)0x1000, O_RDONLY),
           -EFAULT);
    expect("closed mount descriptor", open_by_handle(999, &file_h, O_RDONLY), -EBADF);
    long rfd = open("/fh/r", O_RDONLY | O_DIRECTORY);
    // The handle is genuine, but it belongs to the tmpfs and not to the ramfs that rfd stands on.
    expect("a mount of another file system", open_by_handle((int)rfd, &file_h, O_RDONLY),
           -ESTALE);
    close(rfd);

    handle gone = {};
    int id;
    gone.handle_bytes = MAX_HANDLE_SZ;
    expect("a file to remove", put("/fh/b", "x"), 1);
    expect("its handle", name_to_handle(AT_FDCWD, "/fh/b", &gone, &id, 0), 0);
    fd = open_by_handle((int)mfd, &gone, O_RDONLY);
    check("opens while it exists", fd >= 0, "open failed");
    // Closed before the unlink, as an open descriptor would keep the removed inode alive.
    close(fd);
    expect("remove it", u_sys(__NR_unlink, (long)"/fh/b"), 0);
    expect("its handle is stale", open_by_handle((int)mfd, &gone, O_RDONLY), -ESTALE);
    expect("a new file in its place", put("/fh/b", "y"), 1);
    // The new file may get the old inode number; then the generation word has to keep the old
    // handle from opening it.
    expect("the old handle stays stale", open_by_handle((int)mfd, &gone, O_RDONLY), -ESTALE);
    close(mfd);
}

// Runs in a forked child, so giving up root leaves the parent's privilege alone. Each failing step
// has its own exit status, and 0 means that all passed.
int unprivileged(void *)
{
    if (u_setresuid(1000, 1000, 1000) != 0)
        return 10;
    // A local copy, because the sizes are changed below and name_to_handle writes into it.
    handle h = file_h;
    int id;
    if (open_by_handle(AT_FDCWD, &h, O_RDONLY) != -EPERM)
        return 1;
    h.handle_bytes = MAX_HANDLE_SZ + 1;
    if (open_by_handle(AT_FDCWD, &h, O_RDONLY) != -EPERM)
        return 2;       // checked before the handle is read
    if (open_by_handle(AT_FDCWD, (handle *)0x1000, O_RDONLY) != -EPERM)
        return 3;
    h.handle_bytes = MAX_HANDLE_SZ;
    if (name_to_handle(AT_FDCWD, "/fh/a", &h, &id, 0) != 0)
        return 4;       // asking for a handle needs no privilege
    // The cookie has 64 bits and goes in as two words, low half first. The same cookie gives
    // EINVAL to the privileged caller in body(), so EPERM here comes from the capability check.
    if (u_sys(__NR_lookup_dcookie, 0x1000, 0, (long)&h, 64) != -EPERM)
        return 5;
    return 0;
}

int body(void *)
{
    // EBUSY means proc is mounted already, which is just as good: mountinfo_id() needs nothing but
    // the file under /proc/self.
    long r = mount("proc", "/proc", "proc");
    check("proc mounted", r == 0 || r == -EBUSY, "mount failed");
    u_sys(__NR_mkdir, (long)"/fh", 0755);
    expect("mount tmpfs", mount("none", "/fh", "tmpfs"), 0);
    expect("a file", put("/fh/a", "hello"), 5);
    expect("a directory", u_sys(__NR_mkdir, (long)"/fh/d", 0755), 0);
    expect("a link", u_sys(__NR_symlink, (long)"a", (long)"/fh/l"), 0);
    expect("a directory for ramfs", u_sys(__NR_mkdir, (long)"/fh/r", 0755), 0);
    // The ramfs sits inside the tmpfs and serves as the file system without handles for encoding()
    // and as the wrong mount for opening().
    expect("mount ramfs", mount("none", "/fh/r", "ramfs"), 0);
    expect("a ramfs file", put("/fh/r/x", "z"), 1);
    encoding();
    opening();
    expect("no capability", u_fork_wait(unprivileged, nullptr), 0);
    // No profiler has registered: no cookie names anything.
    expect("lookup_dcookie without users",
           u_sys(__NR_lookup_dcookie, 0x1000, 0, (long)&file_h, 64), -EINVAL);
    return all_ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    long pid = u_sys(__NR_clone, CLONE_NEWNS | SIGCHLD_, 0, 0, 0, 0);
    // The child exits here with body()'s result and must not fall through to the wait below. The
    // clone gets no stack, so the child goes on with its own copy of this one, as after a fork.
    if (pid == 0)
        u_sys(__NR_exit, body(nullptr));
    // If the clone or the wait fails, -1 stays and the check below fails too.
    int status = -1;
    u_waitpid(pid, &status, 0);
    expect("file handle cases in their own namespace", status, 0);
    return all_ok ? 0 : 1;
}
