// Change notification from user space on a tmpfs of its own: inotify event
// sequences (create, modify, attrib, moves with their cookies, delete,
// delete_self, unmount), one-shot and mask-add watches, merging, the queue
// limit's overflow record, per-user limits, a watch refused to a user who
// cannot read the file, fdinfo lines, creators on four CPUs with nothing
// lost or doubled; dnotify's signals; fanotify's records with their file
// descriptors and PIDs, merging per process and its refusals.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <uapi/tovra/inotify.h>
#include <uapi/tovra/fanotify.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/stat.h>

// Performs real file operations on a scratch tmpfs and compares the notifications the kernel hands
// back with the exact records expected; the exit status is 0 only if all_ok still holds at the
// end. Several inotify tests share drain(), which refills the global evs and nevs on each call, so
// results must be examined before the next drain; fanotify() depends on md and fan_drain() in the
// same way. main() fixes the order: event_sequences() unmounts the tmpfs, so it is mounted again
// for the later groups, which share that second mount and remove their own files. Limits under
// /proc/sys are changed and reset along the way, and fdinfo is read too, so proc has to be mounted
// first.
P_DEFINE_RESTORER;

namespace {

const char *const MNT = "/inotify.t";
constexpr int SIGIO_NR = 29;
// A umount2 flag despite its prefix: the mount is detached at once even if something still uses
// it.
constexpr unsigned long MS_DETACH = 2;

// Non-blocking by default because drain() reads until an error ends its loop; four_cpus() passes 0
// to get a descriptor whose reads wait.
long in_init(int flags = IN_NONBLOCK) { return u_sys(__NR_inotify_init1, flags); }
// Returns the watch descriptor or a negative errno. Adding a path whose inode this instance
// already watches changes that watch and returns the same descriptor.
long add(int fd, const char *path, unsigned mask)
{
    return u_sys(__NR_inotify_add_watch, fd, (long)path, (long)mask);
}
long rm(int fd, long wd) { return u_sys(__NR_inotify_rm_watch, fd, wd); }

// MNT/name in a static buffer (two at a time).
const char *at(const char *name)
{
    static char bufs[2][96];
    static int which;
    char *b = bufs[which ^= 1];
    size_t i = 0;
    for (const char *s = MNT; *s; s++)
        b[i++] = *s;
    b[i++] = '/';
    for (const char *s = name; *s && i < sizeof(bufs[0]) - 1; s++)
        b[i++] = *s;
    b[i] = 0;
    return b;
}

// Creates the file if it is missing and returns 0 or the negative errno. There is no truncation,
// so an existing file keeps its contents. To a directory watch with IN_ALL_EVENTS, touching a new
// name gives three records: create, open, close-write.
long touch(const char *name)
{
    long fd = p_open(at(name), P_O_CREAT | P_O_WRONLY, 0644);
    if (fd >= 0)
        p_close((int)fd);
    return fd < 0 ? fd : 0;
}

// Copies the first path into a local array, so only the second one rests in a buffer of at() when
// the system call runs. Returns the rename's result unchanged.
long rename_to(const char *from, const char *to)
{
    char a[96];
    const char *p = at(from);
    size_t i = 0;
    for (; p[i]; i++)
        a[i] = p[i];
    a[i] = 0;
    return u_sys(__NR_rename, (long)a, (long)at(to));
}

// The result of mkdir is ignored because the directory already exists when main() mounts for the
// second time; only the mount's result counts.
long mount_tmpfs()
{
    p_mkdir(MNT, 0755);
    return u_sys(__NR_mount, (long)"tmpfs", (long)MNT, (long)"tmpfs", 0, 0);
}

// A decoded copy of one inotify record. len keeps the kernel's value, which includes the zero
// padding after the name, while name is cut to 63 characters and always terminated.
struct ev {
    int wd;
    unsigned mask, cookie, len;
    char name[64];
};

// Results of the latest drain(): only the first nevs entries belong to it, later ones may be left
// over from an earlier call.
ev evs[1200];
int nevs;
long last_read;

// Everything queued now (non-blocking descriptor).
int drain(int fd)
{
    static char buf[32768];
    nevs = 0;
    for (;;) {
        long n = p_read(fd, buf, sizeof(buf));
        last_read = n;
        if (n <= 0)
            break;
        // Once evs is full the rest of the buffer is dropped, but the outer loop goes on reading,
        // so the queue is emptied either way.
        for (long off = 0; off < n && nevs < (int)(sizeof(evs) / sizeof(evs[0]));) {
            auto *e = (struct inotify_event *)(buf + off);
            ev &x = evs[nevs++];
            x.wd = e->wd;
            x.mask = e->mask;
            x.cookie = e->cookie;
            x.len = e->len;
            size_t k = 0;
            for (; k < e->len && k < sizeof(x.name) - 1 && e->name[k]; k++)
                x.name[k] = e->name[k];
            x.name[k] = 0;
            // A record is a 16-byte header plus len bytes, and len already contains the padding: a
            // record for "a" has len 16 and the next one starts 32 bytes further on.
            off += 16 + e->len;
        }
    }
    return nevs;
}

bool same(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

// One expected record. The name is empty for events on the watched object itself and holds the
// entry's name for events inside a watched directory.
struct want {
    int wd;
    unsigned mask;
    const char *name;
};

// The queue holds exactly these records, in this order.
void expect_seq(const char *what, int fd, const want *w, int n)
{
    drain(fd);
    bool ok = nevs == n;
    int bad = -1;
    for (int i = 0; ok && i < n; i++) {
        if (evs[i].wd != w[i].wd || evs[i].mask != w[i].mask || !same(evs[i].name, w[i].name)) {
            ok = false;
            bad = i;
        }
    }
    if (!ok) {
        u_puts("  got:");
        for (int i = 0; i < nevs && i < 12; i++) {
            u_puts(" [");
            u_putnum(evs[i].wd);
            u_puts(" ");
            u_puthex(evs[i].mask);
            u_puts(" ");
            u_puts(evs[i].name);
            u_puts("]");
        }
        u_puts(bad >= 0 ? " (first difference marked by its index)\n" : "\n");
        if (bad >= 0)
            u_putnum(bad);
    }
    check(what, ok, "other records");
}

// Returns 0 when the stat fails.
unsigned long file_ino(const char *path)
{
    struct stat64 st;
    if (u_sys(__NR_stat64, (long)path, (long)&st))
        return 0;
    return (unsigned long)st.st_ino;
}

// ---- inotify ----------------------------------------------------------------------

void event_sequences()
{
    int fd = (int)in_init();
    check("inotify_init1", fd >= 0, "failed");
    int d = (int)add(fd, MNT, IN_ALL_EVENTS);
    expect("first watch descriptor is 1", d, 1);

    long f = p_open(at("a"), P_O_CREAT | P_O_WRONLY, 0644);
    p_write((int)f, "abc", 3);
    // Follows the first write with nothing in between, so its IN_MODIFY equals the last queued
    // record and is merged into it: two writes, one record.
    p_write((int)f, "def", 3);
    p_close((int)f);
    u_sys(__NR_chmod, (long)at("a"), 0600);
    p_mkdir(at("d"), 0755);
    // The trusted namespace is open only to a privileged process, so this step relies on the test
    // running as root.
    u_sys(__NR_setxattr, (long)at("d"), (long)"trusted.t", (long)"1", 1, 0);
    p_close((int)p_open(at("d"), 0, 0));
    const want w1[] = {
        { d, IN_CREATE, "a" }, { d, IN_OPEN, "a" }, { d, IN_MODIFY, "a" },
        { d, IN_CLOSE_WRITE, "a" }, { d, IN_ATTRIB, "a" }, { d, IN_CREATE | IN_ISDIR, "d" },
        { d, IN_ATTRIB | IN_ISDIR, "d" }, { d, IN_OPEN | IN_ISDIR, "d" },
        { d, IN_CLOSE_NOWRITE | IN_ISDIR, "d" },
    };
    expect_seq("create, open, two writes merged, close, chmod, mkdir, setxattr, directory open and close",
               fd, w1, 9);

    // Renames: a cookie pair each, a new cookie for the next rename.
    rename_to("a", "b");
    drain(fd);
    bool pair = nevs == 2 && evs[0].mask == IN_MOVED_FROM && same(evs[0].name, "a") &&
                evs[1].mask == IN_MOVED_TO && same(evs[1].name, "b") && evs[0].cookie != 0 &&
                evs[0].cookie == evs[1].cookie;
    check("rename: moved-from and moved-to share a cookie", pair, "not a pair");
    // Kept so that the later move can be shown to carry a different cookie, not just a matching
    // pair.
    unsigned first = evs[0].cookie;
    // Watches are not recursive: d itself has none yet, so the arrival in it goes unreported and
    // only the departure from MNT is seen.
    rename_to("b", "d/c");
    drain(fd);
    check("move out to an unwatched directory: moved-from only",
          nevs == 1 && evs[0].mask == IN_MOVED_FROM && same(evs[0].name, "b"), "wrong");
    // A second watch on the same instance. The next rename is then reported through both, first
    // with wsub for the source directory and then with d for the target.
    int wsub = (int)add(fd, at("d"), IN_MOVED_TO | IN_MOVED_FROM);
    rename_to("d/c", "c");
    drain(fd);
    pair = nevs == 2 && evs[0].wd == wsub && evs[0].mask == IN_MOVED_FROM &&
           evs[1].wd == d && evs[1].mask == IN_MOVED_TO && evs[0].cookie == evs[1].cookie &&
           evs[0].cookie != first;
    check("move across directories: the pair on two watches, a new cookie", pair, "wrong");

    // Names: 15 bytes pad to 16, 16 bytes to 32.
    touch("fifteen_chars_x");
    touch("sixteen_chars_xy");
    drain(fd);
    // The terminating zero counts: 15 characters and the zero fill 16 bytes exactly, while 16
    // characters need 17 bytes and are rounded up to 32.
    bool lens = nevs >= 2 && evs[0].len == 16 && same(evs[0].name, "fifteen_chars_x");
    int k = 0;
    for (int i = 0; i < nevs; i++)
        if (same(evs[i].name, "sixteen_chars_xy")) {
            k = i;
            break;
        }
    // Index 0 belongs to the first file, so k still being 0 means the second name was not found.
    // With three records per touch it is expected at index 3.
    lens &= k > 0 && evs[k].len == 32;
    check("name lengths padded to 16 and 32", lens, "wrong len");

    // Deleting a watched file: its link count, its end, the parent's record.
    int wf = (int)add(fd, at("c"), IN_ALL_EVENTS);
    // No descriptor of the file is open here, so removing its last name also frees the inode; an
    // open one would hold back delete_self and ignored.
    p_unlink(at("c"));
    const want w2[] = {
        { wf, IN_ATTRIB, "" }, { wf, IN_DELETE_SELF, "" }, { wf, IN_IGNORED, "" },
        { d, IN_DELETE, "c" },
    };
    expect_seq("unlink: attrib, delete_self, ignored, delete", fd, w2, 4);
    p_rmdir(at("d"));
    // The subdirectory's watch did not ask for its own deletion: only its end.
    const want w3[] = { { wsub, IN_IGNORED, "" }, { d, IN_DELETE | IN_ISDIR, "d" } };
    expect_seq("rmdir of a watched directory", fd, w3, 2);

    // An unmount ends every watch of the file system.
    p_unlink(at("fifteen_chars_x"));
    p_unlink(at("sixteen_chars_xy"));
    // Discards the records of the two unlinks, so that the comparison after the unmount starts
    // from an empty queue.
    drain(fd);
    // With flags 0 the unmount fails if a file on the mount is still open, so success also shows
    // that the remaining watch does not keep the file system busy.
    expect("umount", u_sys(__NR_umount2, (long)MNT, 0), 0);
    const want w4[] = { { d, IN_UNMOUNT, "" }, { d, IN_IGNORED, "" } };
    expect_seq("umount: unmount then ignored", fd, w4, 2);
    p_close(fd);
}

void oneshot_mask_add_merge()
{
    int fd = (int)in_init();
    touch("f");
    int w = (int)add(fd, at("f"), IN_MODIFY | IN_ONESHOT);
    long f = p_open(at("f"), P_O_WRONLY);
    p_write((int)f, "x", 1);
    u_sys(__NR_chmod, (long)at("f"), 0600);
    // The first write used up the one-shot watch, so neither the chmod nor this write may leave a
    // record.
    p_write((int)f, "y", 1);
    const want w1[] = { { w, IN_MODIFY, "" }, { w, IN_IGNORED, "" } };
    expect_seq("one-shot: one event, then ignored", fd, w1, 2);

    int w2 = (int)add(fd, at("f"), IN_ATTRIB);
    check("a new watch gets a new descriptor", w2 == w + 1, "reused");
    // IN_MASK_ADD joins IN_MODIFY to the existing IN_ATTRIB; the same call without it would
    // replace the mask, as is checked further down.
    expect("mask-add keeps the descriptor", add(fd, at("f"), IN_MODIFY | IN_MASK_ADD), w2);
    p_write((int)f, "z", 1);
    p_write((int)f, "z", 1);
    u_sys(__NR_chmod, (long)at("f"), 0644);
    // Equal to the earlier modify record, but the attrib record now lies between them. Merging
    // looks at the end of the queue, so four operations give three records: modify, attrib,
    // modify.
    p_write((int)f, "z", 1);
    const want w3[] = { { w2, IN_MODIFY, "" }, { w2, IN_ATTRIB, "" }, { w2, IN_MODIFY, "" } };
    expect_seq("masks accumulate; identical neighbours merge, separated ones do not", fd, w3, 3);
    expect("without mask-add the mask is replaced", add(fd, at("f"), IN_OPEN), w2);
    u_sys(__NR_chmod, (long)at("f"), 0600);
    // The new mask holds IN_OPEN alone, so neither the chmod before this nor the close that
    // follows the open is reported.
    p_close((int)p_open(at("f"), P_O_RDONLY));
    const want w4[] = { { w2, IN_OPEN, "" } };
    expect_seq("only the new mask reports", fd, w4, 1);
    expect("rm_watch", rm(fd, w2), 0);
    const want w5[] = { { w2, IN_IGNORED, "" } };
    expect_seq("rm_watch queues ignored", fd, w5, 1);
    expect("rm_watch again: EINVAL", rm(fd, w2), -EINVAL);
    expect("descriptors are not reused at once", add(fd, at("f"), IN_OPEN), w2 + 1);
    p_close((int)f);
    p_unlink(at("f"));
    p_close(fd);
}

void overflow()
{
    char old[32] = {};
    p_read_text("/proc/sys/fs/inotify/max_queued_events", old, sizeof(old));
    expect("queue limit 4", p_write_text("/proc/sys/fs/inotify/max_queued_events", "4\n") > 0, 1);
    int fd = (int)in_init();
    // The old limit is restored before any event is queued, yet the test still expects four
    // records: an instance takes its limit when it is created. The lowered value must therefore be
    // in place before in_init().
    p_write_text("/proc/sys/fs/inotify/max_queued_events", old);
    add(fd, MNT, IN_CREATE);
    const char *names[] = { "o1", "o2", "o3", "o4", "o5", "o6" };
    for (const char *n : names)
        touch(n);
    int avail = -1;
    p_ioctl(fd, P_FIONREAD, (long)&avail);
    // Each name, such as "o1", takes 16 bytes after a 16-byte header, so four records make 128
    // bytes. The overflow record has no name and adds 16, which gives 144. The fifth create raises
    // it and the sixth adds nothing more.
    expect("FIONREAD: four records with names and the overflow record", avail, 4 * 32 + 16);
    drain(fd);
    bool ok = nevs == 5 && evs[4].wd == -1 && evs[4].mask == IN_Q_OVERFLOW && evs[4].len == 0 &&
              same(evs[3].name, "o4");
    check("full queue: four records, one overflow record", ok, "wrong");
    touch("o7");
    drain(fd);
    check("after draining the queue takes records again", nevs == 1 && same(evs[0].name, "o7"),
          "nothing");
    for (const char *n : names)
        p_unlink(at(n));
    p_unlink(at("o7"));
    p_close(fd);
}

void bad_input()
{
    expect("init1 with a bad flag: EINVAL", in_init(1), -EINVAL);
    int fd = (int)in_init();
    touch("g");
    expect("mask without bits: EINVAL", add(fd, at("g"), 0), -EINVAL);
    int plain = (int)p_open(at("g"), P_O_RDONLY);
    expect("not an inotify descriptor: EINVAL", add(plain, at("g"), IN_OPEN), -EINVAL);
    p_close(plain);
    expect("no descriptor: EBADF", add(999, at("g"), IN_OPEN), -EBADF);
    expect("IN_ONLYDIR on a file: ENOTDIR", add(fd, at("g"), IN_OPEN | IN_ONLYDIR), -ENOTDIR);
    expect("missing path: ENOENT", add(fd, at("nope"), IN_OPEN), -ENOENT);
    expect("rm_watch of a wd never given: EINVAL", rm(fd, 77), -EINVAL);
    expect("rm_watch of a negative wd: EINVAL", rm(fd, -1), -EINVAL);
    // Added after g was made, so the only create record queued for the next read is that of h.
    add(fd, MNT, IN_CREATE);
    touch("h");
    char small[20];
    // The record for h takes 16 + 16 = 32 bytes and does not fit into 20. The read must fail
    // without taking it off the queue.
    expect("buffer smaller than the record: EINVAL", p_read(fd, small, sizeof(small)), -EINVAL);
    drain(fd);
    check("the record stays for a larger buffer", nevs == 1 && same(evs[0].name, "h"), "lost");
    // The comma operator creates the file first: with an empty queue the read would return -EAGAIN
    // before copying anything. The 64 bytes are enough for the 32-byte record, so the address
    // alone decides the result.
    expect("read into a bad address: EFAULT", (touch("i"), p_read(fd, (void *)P_KADDR, 64)),
           -EFAULT);
    p_unlink(at("g"));
    p_unlink(at("h"));
    p_unlink(at("i"));
    p_close(fd);
}

void fdinfo()
{
    int fd = (int)in_init();
    touch("j");
    int w = (int)add(fd, at("j"), IN_MODIFY);
    char path[40] = "/proc/self/fdinfo/";
    *u_put_decimal(path + 18, (unsigned long)fd) = 0;
    char info[512] = {};
    long n = p_read_text(path, info, sizeof(info) - 1);
    // "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:%x "
    char want[128] = "inotify wd:";
    // Points just past the 11 characters of "inotify wd:". The text built here is not kept by its
    // terminator but by e, and e - want is its length.
    char *e = want + 11;
    const char hex[] = "0123456789abcdef";
    // Collects digits from the lowest up and then emits them in reverse: 0x1f is stored as "f",
    // "1" and written as "1f". The do-while makes zero come out as a single "0".
    auto put_hex = [&](unsigned long v) {
        char tmp[16];
        int k = 0;
        do {
            tmp[k++] = hex[v & 15];
            v >>= 4;
        } while (v);
        while (k)
            *e++ = tmp[--k];
    };
    auto put = [&](const char *s) {
        while (*s)
            *e++ = *s++;
    };
    put_hex((unsigned long)w);
    put(" ino:");
    put_hex(file_ino(at("j")));
    put(" sdev:");
    bool found = false;
    // Slides the expected text over the output, never past the n bytes read. It ends at " sdev:",
    // so the device number itself is not compared. A failed read leaves both flags false.
    for (long i = 0; n > 0 && i + (e - want) <= n; i++)
        found |= u_memcmp(info + i, want, (size_t)(e - want)) == 0;
    // The mask: the event bit plus the child, ignored and unmount bits;
    // then the file handle tmpfs encodes.
    const char mask[] = " mask:800a002 ignored_mask:0 fhandle-bytes:";
    bool mask_found = false;
    for (long i = 0; n > 0 && i + (long)sizeof(mask) - 1 <= n; i++)
        mask_found |= u_memcmp(info + i, mask, sizeof(mask) - 1) == 0;
    check("fdinfo: a line per watch with wd and inode", found && mask_found, info);
    p_unlink(at("j"));
    p_close(fd);
}

// ---- limits and permissions, as user 1000 -------------------------------------------

int as_user(void *)
{
    // The group goes first: once the user ID is 1000, the right to change the group is gone.
    if (u_setresgid(1000, 1000, 1000) || u_setresuid(1000, 1000, 1000))
        return 90;
    int code = 0;
    if (add((int)in_init(), at("secret"), IN_OPEN) != -EACCES)
        code |= 1;
    int fds[4];
    for (int i = 0; i < 3; i++)
        fds[i] = (int)in_init();
    if (fds[0] < 0 || fds[1] < 0 || fds[2] < 0)
        code |= 2;
    // One instance from the refused watch and three in fds make four, so this fifth request
    // exceeds the limit.
    if (in_init() != -EMFILE)
        code |= 4;
    p_close(fds[2]);
    // The watch limit of 2 is counted per user across instances: one watch on each of two
    // instances uses it up, and a third on either one fails.
    if (add(fds[0], at("pub1"), IN_OPEN) < 0 || add(fds[1], at("pub2"), IN_OPEN) < 0)
        code |= 8;
    if (add(fds[0], at("pub3"), IN_OPEN) != -ENOSPC)
        code |= 16;
    // Closing an instance gives its watch back.
    p_close(fds[1]);
    if (add(fds[0], at("pub3"), IN_OPEN) < 0)
        code |= 32;
    return code;
}

// Creates the files as root before the child gives up its rights: mode 0600 keeps secret
// unreadable to user 1000, while the pub files are readable with 0644. The limits are written back
// only after the child has been reaped, because it must see the lowered values throughout.
void limits_and_permission()
{
    long fd = p_open(at("secret"), P_O_CREAT | P_O_WRONLY, 0600);
    p_close((int)fd);
    touch("pub1");
    touch("pub2");
    touch("pub3");
    char oi[32] = {}, ow[32] = {};
    p_read_text("/proc/sys/fs/inotify/max_user_instances", oi, sizeof(oi));
    p_read_text("/proc/sys/fs/inotify/max_user_watches", ow, sizeof(ow));
    // The first instance of as_user is the refused watch's: four in all.
    p_write_text("/proc/sys/fs/inotify/max_user_instances", "4\n");
    p_write_text("/proc/sys/fs/inotify/max_user_watches", "2\n");
    int code = u_reap(u_fork_child(as_user, nullptr));
    p_write_text("/proc/sys/fs/inotify/max_user_instances", oi);
    p_write_text("/proc/sys/fs/inotify/max_user_watches", ow);
    // 0: every check held; bits name the failed ones.
    expect("uid 1000: EACCES, EMFILE at the limit, ENOSPC for watches", code, 0);
    const char *const made[] = { "secret", "pub1", "pub2", "pub3" };
    for (const char *n : made)
        p_unlink(at(n));
}

// ---- creators on four CPUs ----------------------------------------------------------

constexpr int WRITERS = 4, PER_WRITER = 150;

// The argument is the writer's index, not a pointer; it chooses both the CPU and the name prefix.
// Writer 2 runs on mask 4 and creates "w2_0" to "w2_149", so no two writers share a name. A failed
// create gives exit code 1.
int creator(void *arg)
{
    long id = (long)arg;
    unsigned long cpu = 1UL << id;
    u_sched_setaffinity(0, sizeof(cpu), &cpu);
    for (int j = 0; j < PER_WRITER; j++) {
        char name[16] = "w";
        name[1] = (char)('0' + id);
        name[2] = '_';
        *u_put_decimal(name + 3, (unsigned long)j) = 0;
        if (touch(name))
            return 1;
    }
    return 0;
}

void four_cpus()
{
    int fd = (int)in_init(0);
    // The watch has to exist before the first fork, or early creates would go unrecorded.
    add(fd, MNT, IN_CREATE);
    long pids[WRITERS];
    for (long i = 0; i < WRITERS; i++)
        pids[i] = u_fork_child(creator, (void *)i);
    static unsigned char seen[WRITERS][PER_WRITER];
    int total = 0, dups = 0, strays = 0;
    static char buf[8192];
    // Blocking reads while the writers run: every record arrives once.
    while (total < WRITERS * PER_WRITER) {
        long n = p_read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            auto *e = (struct inotify_event *)(buf + off);
            off += 16 + e->len;
            int w = e->name[1] - '0';
            int j = 0;
            // Undoes the writer's naming: "w2_37" gives writer 2 from the second character and 37
            // from the digits after the underscore.
            for (const char *p = e->name + 3; *p; p++)
                j = j * 10 + (*p - '0');
            if (e->mask != IN_CREATE || w < 0 || w >= WRITERS || j >= PER_WRITER) {
                strays++;
                continue;
            }
            // A repeated record raises total as well, so a duplicate could hide a loss in total
            // alone. Only a total of 600 together with zero duplicates shows that each name
            // arrived exactly once.
            dups += seen[w][j]++ != 0;
            total++;
        }
    }
    int bad_exit = 0;
    for (long pid : pids)
        bad_exit += u_reap(pid) != 0;
    expect("writers done", bad_exit, 0);
    expect("every create seen", total, WRITERS * PER_WRITER);
    expect("no record twice", dups, 0);
    expect("no other records", strays, 0);
    p_close(fd);
    for (int w = 0; w < WRITERS; w++)
        for (int j = 0; j < PER_WRITER; j++) {
            char name[16] = "w";
            name[1] = (char)('0' + w);
            name[2] = '_';
            *u_put_decimal(name + 3, (unsigned long)j) = 0;
            p_unlink(at(name));
        }
}

// ---- dnotify ----------------------------------------------------------------------

volatile int sigio_count;
// The counter is volatile because it changes outside the normal flow of the test, which must read
// it afresh after each operation.
void on_sigio(int) { sigio_count = sigio_count + 1; }

void dnotify()
{
    // The handler must be in place before the first registration, since the default action of
    // SIGIO ends the process.
    p_handle(SIGIO_NR, on_sigio);
    p_mkdir(at("dn"), 0755);
    p_mkdir(at("dn2"), 0755);
    int dir = (int)p_open(at("dn"), P_O_RDONLY | P_O_DIRECTORY);
    int dir2 = (int)p_open(at("dn2"), P_O_RDONLY | P_O_DIRECTORY);
    expect("F_NOTIFY on a directory", p_fcntl(dir, F_NOTIFY, DN_CREATE), 0);
    sigio_count = 0;
    touch("dn/a");
    expect("one-shot: the create signals", sigio_count, 1);
    touch("dn/b");
    expect("one-shot: nothing after it fired", sigio_count, 1);

    expect("multishot registration", p_fcntl(dir, F_NOTIFY, DN_CREATE | DN_MULTISHOT), 0);
    sigio_count = 0;
    touch("dn/c");
    touch("dn/d");
    expect("multishot: each create signals", sigio_count, 2);
    // No event bit is given, so this call clears the registration instead of adding one; the count
    // stays at 2.
    p_fcntl(dir, F_NOTIFY, DN_MULTISHOT);
    touch("dn/e");
    expect("DN_MULTISHOT alone removes the registration", sigio_count, 2);

    p_fcntl(dir, F_NOTIFY, DN_RENAME | DN_MULTISHOT);
    p_fcntl(dir2, F_NOTIFY, DN_CREATE | DN_MULTISHOT);
    sigio_count = 0;
    rename_to("dn/a", "dn/a2");
    expect("rename within the directory: DN_RENAME", sigio_count, 1);
    // DN_RENAME covers renames inside one directory only, so the source stays silent and the one
    // new signal comes from DN_CREATE on dn2.
    rename_to("dn/a2", "dn2/a3");
    expect("move to another directory: DN_CREATE there only", sigio_count, 2);
    p_fcntl(dir, F_NOTIFY, DN_MULTISHOT);
    p_fcntl(dir2, F_NOTIFY, DN_MULTISHOT);

    // Two registrations of one process on one file merge.
    p_fcntl(dir, F_NOTIFY, DN_DELETE | DN_MULTISHOT);
    p_fcntl(dir, F_NOTIFY, DN_ATTRIB | DN_MULTISHOT);
    sigio_count = 0;
    // The chmod matches DN_ATTRIB and the unlink after it DN_DELETE. Had the second registration
    // replaced the first, the count would stop short of 2.
    u_sys(__NR_chmod, (long)at("dn/b"), 0600);
    p_unlink(at("dn/b"));
    expect("merged registration: both bits signal", sigio_count, 2);
    // Closing any descriptor of the directory drops the registration.
    int dup = (int)u_sys(__NR_dup, dir);
    p_close(dup);
    p_unlink(at("dn/c"));
    expect("a close drops the registration", sigio_count, 2);

    touch("notdir");
    int f = (int)p_open(at("notdir"), P_O_RDONLY);
    expect("F_NOTIFY on a file: ENOTDIR", p_fcntl(f, F_NOTIFY, DN_CREATE), -ENOTDIR);
    p_close(f);
    p_write_text("/proc/sys/fs/dir-notify-enable", "0\n");
    // The descriptor is a directory that was accepted before, so the refusal can only come from
    // the switch just turned off.
    expect("disabled: EINVAL", p_fcntl(dir, F_NOTIFY, DN_CREATE), -EINVAL);
    p_write_text("/proc/sys/fs/dir-notify-enable", "1\n");
    p_close(dir);
    p_close(dir2);
    const char *const made[] = { "dn/d", "dn/e", "dn2/a3", "notdir" };
    for (const char *n : made)
        p_unlink(at(n));
    p_rmdir(at("dn"));
    p_rmdir(at("dn2"));
}

// ---- fanotify ---------------------------------------------------------------------

long fan_init(unsigned flags, unsigned ev_flags)
{
    return u_sys(__NR_fanotify_init, flags, ev_flags);
}
// The 64-bit mask travels as two 32-bit arguments, low half first: 1ULL << 32 becomes 0 and 1. The
// paths are absolute, so AT_FDCWD has no effect on them.
long fan_mark(int fd, unsigned flags, unsigned long long mask, const char *path)
{
    return u_sys(__NR_fanotify_mark, fd, flags, (long)(mask & 0xffffffff), (long)(mask >> 32),
                 AT_FDCWD, (long)path);
}

struct fanotify_event_metadata md[16];
// Does a single read of up to 16 records and returns their count, or the negative errno, -EAGAIN
// when nothing is queued. Each record brings an open descriptor in md that the caller has to close
// before md is reused.
int fan_drain(int fd)
{
    long n = p_read(fd, md, sizeof(md));
    return n < 0 ? (int)n : (int)(n / (long)sizeof(md[0]));
}

// Serves both as a child's body and as a direct call, so the same open and read can come from two
// PIDs. Its closing is not reported, because the mark asks for FAN_CLOSE_WRITE only.
int read_file(void *)
{
    char c;
    long fd = p_open(at("fa"), P_O_RDONLY);
    p_read((int)fd, &c, 1);
    p_close((int)fd);
    return 0;
}

// Exit code 0 means the refusal came as expected, 1 another result and 90 that the user could not
// be changed.
int fan_unprivileged(void *)
{
    if (u_setresuid(1000, 1000, 1000))
        return 90;
    return fan_init(0, 0) == -EPERM ? 0 : 1;
}

void fanotify()
{
    int fan = (int)fan_init(FAN_CLASS_NOTIF | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE, P_O_RDONLY);
    check("fanotify_init", fan >= 0, "failed");
    // Must come before the touch, while the file does not exist yet.
    expect("mark a missing file: ENOENT", fan_mark(fan, FAN_MARK_ADD, FAN_OPEN, at("fa")), -ENOENT);
    touch("fa");
    expect("mark a file", fan_mark(fan, FAN_MARK_ADD, FAN_OPEN | FAN_ACCESS | FAN_CLOSE_WRITE,
                                   at("fa")), 0);
    // Written through a write-only descriptor: the record's file is readable.
    long w = p_open(at("fa"), P_O_WRONLY);
    p_write((int)w, "hello", 5);
    p_close((int)w);
    int avail = -1;
    p_ioctl(fan, P_FIONREAD, (long)&avail);
    expect("FIONREAD: one merged record", avail, 24);
    // One byte less than a 24-byte record; the refused read leaves it queued for the fan_drain()
    // below.
    char small[23];
    expect("a 23-byte read: EINVAL", p_read(fan, small, sizeof(small)), -EINVAL);
    int n = fan_drain(fan);
    bool ok = n == 1 && md[0].event_len == 24 && md[0].vers == 3 && md[0].metadata_len == 24 &&
              md[0].mask == (FAN_OPEN | FAN_CLOSE_WRITE) && md[0].pid == (int)u_getpid() &&
              md[0].fd >= 0;
    check("open and close-write of one process merge into one record", ok, "wrong record");
    char got[8] = {};
    if (n == 1 && md[0].fd >= 0) {
        expect("the record's descriptor reads the file", p_read(md[0].fd, got, 5), 5);
        p_close(md[0].fd);
    }
    check("its contents", u_memcmp(got, "hello", 5) == 0, got);
    expect("reading through it raised nothing", fan_drain(fan), -EAGAIN);

    // Reads of two processes: a record each, the first one's reads merged.
    read_file(nullptr);
    long child = u_fork_child(read_file, nullptr);
    // Waiting for the child fixes the order: its record is queued second, and the parent's next
    // read then has to merge into the first record, past the child's.
    u_reap(child);
    read_file(nullptr);
    n = fan_drain(fan);
    ok = n == 2 && md[0].pid == (int)u_getpid() && md[1].pid == (int)child &&
         md[0].mask == (FAN_OPEN | FAN_ACCESS) && md[1].mask == (FAN_OPEN | FAN_ACCESS);
    check("per process records; later reads merge into the earlier one", ok, "wrong");
    // A negative n, from a failed read, skips the loop, so no stale descriptor is closed.
    for (int i = 0; i < n; i++)
        p_close(md[i].fd);

    // A directory's mark without FAN_EVENT_ON_CHILD sees nothing inside,
    // and without FAN_ONDIR not the directory's own opens either.
    expect("mark the directory", fan_mark(fan, FAN_MARK_ADD, FAN_OPEN, MNT), 0);
    p_mkdir(at("fd"), 0755);
    touch("fd/x");
    touch("fb");
    p_close((int)p_open(MNT, P_O_RDONLY | P_O_DIRECTORY));
    expect("no record for children or for a directory without FAN_ONDIR", fan_drain(fan),
           -EAGAIN);

    // fdinfo: the header and the mark lines. The directory's mark ignores
    // directory events; on the file's mark the write cleared that ignore.
    char path[40] = "/proc/self/fdinfo/";
    *u_put_decimal(path + 18, (unsigned long)fan) = 0;
    char info[512] = {};
    long len = p_read_text(path, info, sizeof(info) - 1);
    const char header[] = "fanotify flags:10 event-flags:0\n";
    // The mask is the sum of the three requested bits in hex: open 20, close-write 8 and access 1
    // make 29. The directory's mark has the open bit alone, hence 20.
    const char mark[] = "mflags:0 mask:29 ignored_mask:0 ";
    const char dmark[] = "mflags:0 mask:20 ignored_mask:40000000 ";
    bool h = false, m = false, dm = false;
    for (long i = 0; len > 0 && i < len; i++) {
        h |= u_memcmp(info + i, header, sizeof(header) - 1) == 0;
        m |= u_memcmp(info + i, mark, sizeof(mark) - 1) == 0;
        dm |= u_memcmp(info + i, dmark, sizeof(dmark) - 1) == 0;
    }
    check("fanotify fdinfo: header and mark lines", h && m && dm, info);

    // Naming all three bits leaves the mark empty, which removes it; the directory's mark stays
    // but reports nothing about files inside.
    expect("remove the file mark", fan_mark(fan, FAN_MARK_REMOVE, FAN_OPEN | FAN_ACCESS |
                                            FAN_CLOSE_WRITE, at("fa")), 0);
    expect("removing from an unmarked file: ENOENT",
           fan_mark(fan, FAN_MARK_REMOVE, FAN_OPEN, at("fb")), -ENOENT);
    read_file(nullptr);
    expect("no record after the removal", fan_drain(fan), -EAGAIN);

    int plain = (int)p_open(at("fb"), P_O_RDONLY);
    // The calls run while the table is being initialised, in the order written, so each result is
    // already fixed when the loop compares them. The descriptors and fa must therefore stay valid
    // up to here.
    const struct {
        const char *what;
        long got, want;
    } bad[] = {
        { "write: EINVAL", p_write(fan, md, 8), -EINVAL },
        { "permission events: EINVAL", fan_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, at("fa")), -EINVAL },
        { "high mask half: EINVAL", fan_mark(fan, FAN_MARK_ADD, 1ULL << 32, at("fa")), -EINVAL },
        { "add and remove: EINVAL", fan_mark(fan, FAN_MARK_ADD | FAN_MARK_REMOVE, 1, at("fa")), -EINVAL },
        { "empty add: EINVAL", fan_mark(fan, FAN_MARK_ADD, 0, at("fa")), -EINVAL },
        { "ONLYDIR on a file: ENOTDIR", fan_mark(fan, FAN_MARK_ADD | FAN_MARK_ONLYDIR, 1, at("fa")), -ENOTDIR },
        { "not a fanotify descriptor: EINVAL", fan_mark(plain, FAN_MARK_ADD, 1, at("fa")), -EINVAL },
        { "both classes: EINVAL", fan_init(FAN_CLASS_CONTENT | FAN_CLASS_PRE_CONTENT, 0), -EINVAL },
        { "unknown init flag: EINVAL", fan_init(0x40, 0), -EINVAL },
        { "unprivileged: EPERM", u_reap(u_fork_child(fan_unprivileged, nullptr)), 0 },
    };
    for (const auto &b : bad)
        expect(b.what, b.got, b.want);
    p_close(plain);
    p_close(fan);
    p_unlink(at("fb"));
    p_unlink(at("fd/x"));
    p_rmdir(at("fd"));
    p_unlink(at("fa"));
}

} // namespace

int main(int, char **, char **)
{
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    expect("mount tmpfs", mount_tmpfs(), 0);
    event_sequences();      // ends with the unmount
    expect("mount tmpfs again", mount_tmpfs(), 0);
    oneshot_mask_add_merge();
    overflow();
    bad_input();
    fdinfo();
    limits_and_permission();
    four_cpus();
    dnotify();
    fanotify();
    // Detaching works even if a failed test left files behind or a descriptor open.
    u_sys(__NR_umount2, (long)MNT, MS_DETACH);
    return all_ok ? 0 : 1;
}
