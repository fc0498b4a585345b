// tmpfs: the size and inode limits of a mount (-ENOSPC, space coming back),
// its options and refusals, files that survive a drop of the caches, holes
// that cost nothing, preallocation and hole punch, symbolic links inline
// and in a page, shared anonymous memory (and shared /dev/zero maps)
// written both ways between a parent and a child, and hole punches racing
// processes that fault the same range in through their mappings.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/mount.h>

namespace {

constexpr unsigned long P = 4096;
constexpr long TMPFS_MAGIC = 0x01021994;
const char mnt[] = "/tmpfs-test";

long sys_open(const char *path, int flags, int mode = 0)
{
    return u_sys(__NR_open, (long)path, flags, mode);
}
long sys_close(long fd) { return u_sys(__NR_close, fd); }
long sys_pread(long fd, void *buf, size_t n, unsigned long off)
{
    return u_sys(__NR_pread64, fd, (long)buf, (long)n, (long)off, 0);
}
long sys_pwrite(long fd, const void *buf, size_t n, unsigned long off)
{
    return u_sys(__NR_pwrite64, fd, (long)buf, (long)n, (long)off, 0);
}
long sys_unlink(const char *path) { return u_sys(__NR_unlink, (long)path); }
long sys_lseek(long fd, long off, int whence) { return u_sys(__NR_lseek, fd, off, whence); }
long sys_fallocate(long fd, int mode, unsigned long off, unsigned long len)
{
    return u_sys(__NR_fallocate, fd, mode, (long)off, 0, (long)len, 0);
}
long mount(const char *type, const char *dir, unsigned long flags, const char *data)
{
    return u_sys(__NR_mount, (long)type, (long)dir, (long)type, (long)flags, (long)data);
}
long umount(const char *dir) { return u_sys(__NR_umount2, (long)dir, 0); }

// statfs: [0] type, [2] blocks, [3] free blocks, [5] files, [6] free files.
struct fs_stat {
    long w[16];
};
fs_stat statfs(const char *path)
{
    fs_stat s = {};
    if (u_sys(__NR_statfs, (long)path, (long)&s) != 0)
        s.w[0] = -1;
    return s;
}

const char *at(const char *leaf)
{
    static char buf[4][128];
    static int next;
    char *b = buf[next++ & 3];
    unsigned long n = 0;
    for (const char *s = mnt; *s; s++)
        b[n++] = *s;
    b[n++] = '/';
    for (const char *s = leaf; *s && n < 127; s++)
        b[n++] = *s;
    b[n] = 0;
    return b;
}

bool filled(const char *buf, unsigned long n, char v)
{
    for (unsigned long i = 0; i < n; i++)
        if (buf[i] != v)
            return false;
    return true;
}

bool contains(const char *s, const char *want)
{
    for (; *s; s++) {
        unsigned long j = 0;
        while (want[j] && s[j] == want[j])
            j++;
        if (!want[j])
            return true;
    }
    return false;
}

// The line of /proc/mounts for the test mount ("" if none).
const char *mount_line()
{
    static char buf[8192];
    long fd = sys_open("/proc/mounts", O_RDONLY);
    if (fd < 0)
        return "";
    long n = 0, r;
    while (n < (long)sizeof buf - 1 &&
           (r = u_sys(__NR_read, fd, (long)(buf + n), (long)(sizeof buf - 1 - n))) > 0)
        n += r;
    sys_close(fd);
    buf[n] = 0;
    for (char *line = buf; *line;) {
        char *nl = line;
        while (*nl && *nl != '\n')
            nl++;
        char saved = *nl;
        *nl = 0;
        if (contains(line, " /tmpfs-test tmpfs "))
            return line;
        if (!saved)
            break;
        line = nl + 1;
    }
    return "";
}

// ---- limits ----

void size_limit()
{
    expect("mount with size=64k", mount("tmpfs", mnt, 0, "size=64k,mode=0700"), 0);
    fs_stat s = statfs(mnt);
    expect("statfs type", s.w[0], TMPFS_MAGIC);
    expect("statfs blocks", s.w[2], 16);
    check("mount information shows size and mode", contains(mount_line(), ",size=64k,mode=700 0 0"),
          mount_line());

    static char page[P];
    for (unsigned long i = 0; i < P; i++)
        page[i] = 'x';
    long fd = sys_open(at("big"), O_CREAT | O_RDWR, 0600);
    long written = 0, r;
    while ((r = sys_pwrite(fd, page, P, (unsigned long)written)) == (long)P)
        written += r;
    expect("the write at the limit fails", r, -ENOSPC);
    expect("exactly the limit was written", written, 16 * (long)P);
    expect("no free blocks", statfs(mnt).w[3], 0);
    // Rewriting pages the file has needs no new block.
    expect("rewrite inside the file", sys_pwrite(fd, "y", 1, 5 * P), 1);
    expect("fallocate past the limit", sys_fallocate(fd, 0, 16 * P, P), -ENOSPC);
    sys_close(fd);
    expect("another file cannot grow", (fd = sys_open(at("small"), O_CREAT | O_RDWR, 0600),
                                        sys_pwrite(fd, "z", 1, 0)), -ENOSPC);
    sys_close(fd);
    expect("unlink the big file", sys_unlink(at("big")), 0);
    expect("its blocks come back", statfs(mnt).w[3], 16);
    expect("now the small file grows", (fd = sys_open(at("small"), O_RDWR), sys_pwrite(fd, "z", 1, 0)), 1);
    sys_close(fd);

    // Remount: the limit cannot fall below what is in use, nor appear on an
    // unlimited mount.
    expect("remount to 1 block with 1 in use", mount("tmpfs", mnt, MS_REMOUNT, "size=4k"), 0);
    expect("remount below the use", mount("tmpfs", mnt, MS_REMOUNT, "nr_inodes=1"), -EINVAL);
    expect("remount to unlimited blocks", mount("tmpfs", mnt, MS_REMOUNT, "size=0"), 0);
    expect("an unlimited mount stays unlimited", mount("tmpfs", mnt, MS_REMOUNT, "size=1m"), -EINVAL);
    sys_unlink(at("small"));
    expect("umount", umount(mnt), 0);
}

void inode_limit()
{
    expect("mount with nr_inodes=3", mount("tmpfs", mnt, 0, "nr_inodes=3"), 0);
    expect("statfs files", statfs(mnt).w[5], 3);
    long fd = sys_open(at("a"), O_CREAT | O_RDWR, 0600);
    check("the root and one file", fd >= 0, "create failed");
    sys_close(fd);
    expect("a hard link takes an inode", u_sys(__NR_link, (long)at("a"), (long)at("b")), 0);
    expect("statfs free files", statfs(mnt).w[6], 0);
    expect("a third name fails", sys_open(at("c"), O_CREAT | O_RDWR, 0600), -ENOSPC);
    expect("a symbolic link fails too", u_sys(__NR_symlink, (long)"a", (long)at("d")), -ENOSPC);
    expect("a directory fails too", u_sys(__NR_mkdir, (long)at("e"), 0700), -ENOSPC);
    expect("remount below the inodes in use", mount("tmpfs", mnt, MS_REMOUNT, "nr_inodes=2"), -EINVAL);
    expect("unlink the link", sys_unlink(at("b")), 0);
    expect("its inode comes back", statfs(mnt).w[6], 1);
    fd = sys_open(at("c"), O_CREAT | O_RDWR, 0600);
    check("now a new file fits", fd >= 0, "create failed");
    sys_close(fd);
    sys_unlink(at("a"));
    sys_unlink(at("c"));
    expect("umount", umount(mnt), 0);
}

void bad_options()
{
    struct {
        const char *opts;
    } cases[] = {
        {"size"},                 // no value
        {"size=12q"},             // not fully parsed
        {"size=99999999999999%"}, // overflows
        {"nr_blocks=99999999999"},// does not fit the limit
        {"nr_inodes=x"},
        {"mode=9"},
        {"uid=-5x"},
        {"mpol=default"},         // one memory node: no policy
        {"colour=red"},           // unknown
    };
    for (auto &c : cases) {
        long r = mount("tmpfs", mnt, 0, c.opts);
        expect(c.opts, r, -EINVAL);
        if (r == 0)
            umount(mnt);
    }
    // Defaults and mode/uid at their defaults show nothing.
    expect("mount with default-valued options", mount("tmpfs", mnt, 0, "mode=1777,uid=0"), 0);
    const char *line = mount_line();
    check("mount information without options", *line && !contains(line, "size=") &&
          !contains(line, "nr_inodes=") && !contains(line, "mode=") && !contains(line, "uid="),
          line);
    expect("umount", umount(mnt), 0);
}

// ---- data ----

void data_and_holes()
{
    expect("mount with size=1m", mount("tmpfs", mnt, 0, "size=1m"), 0);
    long fd = sys_open(at("sparse"), O_CREAT | O_RDWR, 0600);
    expect("one byte at 5000", sys_pwrite(fd, "Q", 1, 5000), 1);
    expect("one block used", statfs(mnt).w[3], 255);
    static char buf[2 * P];
    for (char &c : buf)
        c = 1;
    expect("read page 0 (a hole)", sys_pread(fd, buf, P, 0), (long)P);
    check("the hole reads as zeros", filled(buf, P, 0), "non-zero bytes");
    expect("reading the hole allocated nothing", statfs(mnt).w[3], 255);
    expect("read page 1", sys_pread(fd, buf, P, P), 5001 - (long)P);
    check("page 1 is zero but offset 904", buf[904] == 'Q' && filled(buf, 904, 0) &&
          filled(buf + 905, 5001 - P - 905, 0), "wrong bytes");
    expect("SEEK_DATA from a hole", sys_lseek(fd, 10, SEEK_DATA), (long)P);
    expect("SEEK_HOLE in data", sys_lseek(fd, P + 1, SEEK_HOLE), 5001);
    expect("SEEK_DATA at the size", sys_lseek(fd, 5001, SEEK_DATA), -ENXIO);

    // Preallocation keeps the size; a punched hole gives its block back.
    expect("fallocate 4 pages, keep size", sys_fallocate(fd, FALLOC_FL_KEEP_SIZE, 4 * P, 4 * P), 0);
    expect("preallocated blocks count", statfs(mnt).w[3], 251);
    expect("size kept", sys_lseek(fd, 0, SEEK_END), 5001);
    expect("punch page 1", sys_fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, P, P), 0);
    expect("its block comes back", statfs(mnt).w[3], 252);
    for (char &c : buf)
        c = 1;
    expect("read the punched page", sys_pread(fd, buf, P, P), 5001 - (long)P);
    check("it reads as zeros", filled(buf, 5001 - P, 0), "non-zero bytes");
    expect("truncate to 0", u_sys(__NR_ftruncate, fd, 0), 0);
    expect("every block comes back", statfs(mnt).w[3], 256);
    sys_close(fd);
    sys_unlink(at("sparse"));
    expect("umount", umount(mnt), 0);
}

void survives_drop_caches()
{
    expect("mount tmpfs", mount("tmpfs", mnt, 0, nullptr), 0);
    static char page[P];
    long fd = sys_open(at("keep"), O_CREAT | O_RDWR, 0600);
    for (unsigned long i = 0; i < 8; i++) {
        for (unsigned long j = 0; j < P; j++)
            page[j] = (char)('a' + i);
        sys_pwrite(fd, page, P, i * P);
    }
    sys_close(fd);
    long dc = sys_open("/proc/sys/vm/drop_caches", O_WRONLY);
    check("open drop_caches", dc >= 0, "no /proc/sys/vm/drop_caches");
    expect("drop page cache, dentries and inodes", u_sys(__NR_write, dc, (long)"3\n", 2), 2);
    sys_close(dc);
    fd = sys_open(at("keep"), O_RDONLY);
    bool same = true;
    for (unsigned long i = 0; i < 8; i++) {
        same &= sys_pread(fd, page, P, i * P) == (long)P && filled(page, P, (char)('a' + i));
    }
    check("every byte survives", same, "data lost");
    sys_close(fd);
    sys_unlink(at("keep"));
    expect("umount", umount(mnt), 0);
}

void symlinks()
{
    expect("mount tmpfs", mount("tmpfs", mnt, 0, nullptr), 0);
    static char target[4100];
    static char back[4100];
    struct {
        const char *name;
        unsigned long len;
        long want;
    } cases[] = {
        {"127 characters (inline)", 127, 0},
        {"128 characters (in a page)", 128, 0},
        {"4095 characters", 4095, 0},
        {"4096 characters", 4096, -ENAMETOOLONG},
    };
    for (auto &c : cases) {
        for (unsigned long i = 0; i < c.len; i++)
            target[i] = (char)('a' + i % 26);
        target[c.len] = 0;
        long r = u_sys(__NR_symlink, (long)target, (long)at("l"));
        expect(c.name, r, c.want);
        if (r)
            continue;
        long n = u_sys(__NR_readlink, (long)at("l"), (long)back, sizeof back);
        bool same = n == (long)c.len;
        for (unsigned long i = 0; same && i < c.len; i++)
            same = back[i] == target[i];
        check("  reads back", same, "link text differs");
        sys_unlink(at("l"));
    }
    // A long link is followed through its page.
    long fd = sys_open(at("f"), O_CREAT | O_RDWR, 0600);
    sys_close(fd);
    unsigned long n = 0;
    for (; n < 200; n += 2) {
        target[n] = '.';
        target[n + 1] = '/';
    }
    target[n++] = 'f';
    target[n] = 0;
    expect("a 201-character link", u_sys(__NR_symlink, (long)target, (long)at("long")), 0);
    fd = sys_open(at("long"), O_RDONLY);
    check("opens its target", fd >= 0, "follow failed");
    sys_close(fd);
    expect("rename over a file", u_sys(__NR_rename, (long)at("long"), (long)at("f")), 0);
    sys_unlink(at("f"));
    expect("umount", umount(mnt), 0);
}

// ---- shared anonymous memory ----

struct pipe_pair {
    int fd[2];
};

// The parent writes after the fork and the child sees it; the child
// answers and the parent sees that: the memory is one object, not a copy.
void shared_both_ways(const char *what, volatile unsigned *mem)
{
    pipe_pair go;
    if (u_sys(__NR_pipe, (long)go.fd) != 0) {
        check(what, false, "pipe failed");
        return;
    }
    mem[0] = 0;
    mem[1024] = 0;
    long pid = u_fork();
    if (pid == 0) {
        char c;
        u_sys(__NR_read, go.fd[0], (long)&c, 1);
        // The parent's write, made after the fork.
        unsigned seen = mem[0];
        mem[1024] = seen + 1;
        u_sys(__NR_exit, seen == 0x5eed ? 0 : 1);
    }
    mem[0] = 0x5eed;
    u_sys(__NR_write, go.fd[1], (long)"g", 1);
    int status = -1;
    u_waitpid(pid, &status, 0);
    check(what, status == 0, "the child did not see the parent's write");
    expect("  and the parent sees the child's", mem[1024], 0x5eee);
    sys_close(go.fd[0]);
    sys_close(go.fd[1]);
}

void shared_anonymous()
{
    auto *mem = (volatile unsigned *)u_mmap(nullptr, 3 * P, PROT_READ | PROT_WRITE,
                                            MAP_SHARED | MAP_ANONYMOUS);
    check("MAP_SHARED|MAP_ANONYMOUS", (unsigned long)mem < -4095UL, "mmap failed");
    if ((unsigned long)mem >= -4095UL)
        return;
    check("starts zeroed", mem[0] == 0 && mem[3 * P / 4 - 1] == 0, "not zero");
    shared_both_ways("shared anonymous memory, parent to child", mem);
    u_munmap((void *)mem, 3 * P);

    long zfd = sys_open("/dev/zero", O_RDWR);
    if (zfd < 0) {
        check("open /dev/zero", false, "no /dev/zero");
        return;
    }
    mem = (volatile unsigned *)u_mmap2(0, 2 * P, PROT_READ | PROT_WRITE, MAP_SHARED, (int)zfd, 0);
    sys_close(zfd);
    check("shared map of /dev/zero", (unsigned long)mem < -4095UL, "mmap failed");
    if ((unsigned long)mem >= -4095UL)
        return;
    shared_both_ways("shared /dev/zero memory, parent to child", mem);
    u_munmap((void *)mem, 2 * P);
}

// ---- hole punches racing faults ----

constexpr unsigned long RACE_PAGES = 256;
constexpr int FAULTERS = 3;
constexpr int FAULT_PASSES = 40;
constexpr int PUNCHES = 60;

// In shared anonymous memory: what the processes of one race tell each other.
struct punch_race {
    volatile int stop;          // the faulters' passes end
    volatile int passes[FAULTERS];
    volatile int punches;
    volatile long bad[FAULTERS];        // a word that was neither written nor zero
    volatile long punch_errors;
    volatile unsigned long bad_word;
};

// Each pass writes its own word into every page and reads it back: the
// word, or zeros where a punch came between. Until stopped (or for good,
// to be killed) once its passes are done.
int faulter(punch_race *r, volatile unsigned *map, int id, bool until_killed)
{
    for (int pass = 0; until_killed || pass < FAULT_PASSES || !r->stop; pass++) {
        unsigned word = (unsigned)id << 24 | ((unsigned)pass & 0xffffff);
        for (unsigned long pg = 0; pg < RACE_PAGES; pg++) {
            volatile unsigned *w = map + pg * (P / 4) + (unsigned)id * 16;
            *w = word;
            unsigned back = *w;
            if (back != word && back != 0) {
                r->bad[id] = r->bad[id] + 1;
                r->bad_word = back;
            }
        }
        r->passes[id] = pass + 1;
    }
    return 0;
}

// Punches the whole range, a range with partial pages at both ends, and
// (through its own mapping) the middle with MADV_REMOVE, in turn.
int puncher(punch_race *r, long fd, volatile unsigned *map, bool until_killed)
{
    for (int i = 0; until_killed || i < PUNCHES; i++) {
        long ret;
        switch (i % 3) {
        case 0:
            ret = sys_fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, RACE_PAGES * P);
            break;
        case 1:
            ret = sys_fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, P / 2,
                                (RACE_PAGES - 1) * P);
            break;
        default:
            ret = u_sys(__NR_madvise, (long)(map + 16 * (P / 4)), (long)((RACE_PAGES - 32) * P),
                        MADV_REMOVE);
            break;
        }
        if (ret != 0)
            r->punch_errors = r->punch_errors + 1;
        r->punches = i + 1;
    }
    return 0;
}

// Until every faulter has made a pass and the puncher has punched, so that
// a kill meets them in the middle of their work; yields, no clock.
void wait_started(punch_race *r, int passes, int punches)
{
    for (;;) {
        bool all = r->punches >= punches;
        for (int f = 0; f < FAULTERS; f++)
            all &= r->passes[f] >= passes;
        if (all)
            return;
        u_sched_yield();
    }
}

// Processes of their own (a mapping and an address space each) fault the
// file's range in while another punches it: every punch comes back, every
// word reads as written or as the hole's zeros, and at the end the file
// holds no page (every block comes back). Then the same with the processes
// running for good: a kill ends each of them, the puncher in the middle of
// a punch and the faulters in the middle of their faults.
void punches_race_faults()
{
    uint32_t masks[2];
    int sets = race_cpu_sets(masks);
    char name[80];
    expect("mount tmpfs", mount("tmpfs", mnt, 0, nullptr), 0);
    long free0 = statfs(mnt).w[3];
    auto *r = (punch_race *)u_mmap(nullptr, P, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    check("shared memory for the race", (unsigned long)r < -4095UL, "mmap failed");
    if ((unsigned long)r >= -4095UL)
        return;
    long fd = sys_open(at("race"), O_CREAT | O_RDWR, 0600);
    check("open the race file", fd >= 0, "open failed");
    if (fd < 0)
        return;
    expect("size the race file", u_sys(__NR_ftruncate, fd, (long)(RACE_PAGES * P)), 0);
    for (int m = 0; m < sets; m++) {
        u_sched_setaffinity(0, sizeof(masks[m]), &masks[m]);
        for (int killed = 0; killed < 2; killed++) {
            *r = punch_race{};
            long pids[FAULTERS + 1];
            for (int f = 0; f <= FAULTERS; f++) {
                pids[f] = u_fork();
                if (pids[f] == 0) {
                    // A mapping of its own in an address space of its own.
                    auto *map = (volatile unsigned *)u_mmap2(0, RACE_PAGES * P,
                                                             PROT_READ | PROT_WRITE, MAP_SHARED,
                                                             (int)fd, 0);
                    if ((unsigned long)map >= -4095UL)
                        u_sys(__NR_exit, 2);
                    u_sys(__NR_exit, f < FAULTERS ? faulter(r, map, f, killed)
                                                  : puncher(r, fd, map, killed));
                }
            }
            bool all_started = true;
            for (long pid : pids)
                all_started &= pid > 0;
            check(on_cpus(name, killed ? "punch and fault processes to kill started"
                                       : "punch and fault processes started", masks[m]),
                  all_started, "fork failed");
            if (!all_started)
                return;
            if (killed) {
                wait_started(r, 2, 3);
                for (long pid : pids)
                    u_sys(__NR_kill, pid, 9);
            } else {
                int st = -1;
                u_waitpid(pids[FAULTERS], &st, 0);
                r->stop = 1;
                expect(on_cpus(name, "the puncher's exit", masks[m]), st, 0);
            }
            int ended = 0;
            for (int f = 0; f < (killed ? FAULTERS + 1 : FAULTERS); f++) {
                int st = -1;
                if (u_waitpid(pids[f], &st, 0) == pids[f] &&
                    (killed ? (st & 0x7f) == 9 : st == 0))
                    ended++;
            }
            expect(on_cpus(name, killed ? "processes a kill ended" : "faulters done", masks[m]),
                   ended, killed ? FAULTERS + 1 : FAULTERS);
            long bad = 0;
            for (long b : r->bad)
                bad += b;
            expect(on_cpus(name, "words neither written nor a hole's", masks[m]), bad, 0);
            if (bad)
                expect("  the last such word", (long)r->bad_word, 0);
            if (!killed) {
                expect(on_cpus(name, "punches done", masks[m]), r->punches, PUNCHES);
                expect(on_cpus(name, "punches that failed", masks[m]), r->punch_errors, 0);
            }
            // Nothing faults any more: one punch empties the file.
            expect(on_cpus(name, "a last punch", masks[m]),
                   sys_fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, RACE_PAGES * P),
                   0);
            expect(on_cpus(name, "every block comes back", masks[m]), statfs(mnt).w[3], free0);
        }
    }
    u_munmap((void *)r, P);
    sys_close(fd);
    sys_unlink(at("race"));
    expect("umount", umount(mnt), 0);
}

} // namespace

int main(int, char **, char **)
{
    long r = u_sys(__NR_mkdir, (long)mnt, 0755);
    check("mkdir the mount point", r == 0 || r == -EEXIST, "mkdir failed");
    // /proc for the mount table and drop_caches, /dev for /dev/zero; either
    // may be there already.
    u_sys(__NR_mkdir, (long)"/proc", 0555);
    mount("proc", "/proc", 0, nullptr);
    u_sys(__NR_mkdir, (long)"/dev", 0755);
    mount("devtmpfs", "/dev", 0, nullptr);
    size_limit();
    inode_limit();
    bad_options();
    data_and_holes();
    survives_drop_caches();
    symlinks();
    shared_anonymous();
    punches_race_faults();
    return all_ok ? 0 : 1;
}
