// Huge pages from user space: the pool through /proc/sys/vm and sysfs and
// its counts in /proc/meminfo; anonymous MAP_HUGETLB mappings reserved at
// mmap (-ENOMEM beyond the pool, never a bus error later); surplus pages
// within the overcommit limit; hugetlbfs files mapped, read, truncated and
// refused (write, unaligned sizes and offsets, the mount's page limit);
// private huge pages copied on write after fork; poison on huge pages
// (soft offline refused, an injected error is SIGBUS naming the huge
// page's size). The pool is left empty but for the poisoned page.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/wait.h>
#include <tovra_user_pipes.h>

P_DEFINE_RESTORER;

namespace {

// The huge page size that every count here is in: 2097152 bytes, or 512 base pages of 4096.
constexpr unsigned long HP = 2UL << 20;
// Has its top bit set, so as a 32-bit long it is negative. The statfs word it is compared with is
// a long too, so the same bits compare equal.
constexpr long HUGETLBFS_MAGIC = 0x958458f6;
const char mnt[] = "/hugetlb-test";
const char file_path[] = "/hugetlb-test/f";
const char sysfs_nr[] = "/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages";

long sys_open(const char *path, int flags, int mode = 0)
{
    return u_sys(__NR_open, (long)path, flags, mode);
}
long sys_close(long fd) { return u_sys(__NR_close, fd); }
long sys_read(long fd, void *buf, size_t n) { return u_sys(__NR_read, fd, (long)buf, (long)n); }
long sys_write(long fd, const void *buf, size_t n) { return u_sys(__NR_write, fd, (long)buf, (long)n); }
// The 64-bit offset goes in as two words, low then high. The high word is fixed at 0 here, so an
// offset from 4 GiB up needs the raw call, as hugetlbfs() does for 2^53.
long sys_pread(long fd, void *buf, size_t n, unsigned long off)
{
    return u_sys(__NR_pread64, fd, (long)buf, (long)n, (long)off, 0);
}
long sys_ftruncate(long fd, unsigned long len) { return u_sys(__NR_ftruncate, fd, (long)len); }
long mount(const char *type, const char *dir, const char *data)
{
    return u_sys(__NR_mount, (long)type, (long)dir, (long)type, 0, (long)data);
}
long umount(const char *dir) { return u_sys(__NR_umount2, (long)dir, 0); }
// Raw calls return errors as -1 to -4095, which as unsigned are the top 4095 values. Comparing
// unsigned keeps a mapping address above 2 GiB, negative as a long, from being taken for an error.
bool is_err(long v) { return (unsigned long)v >= -4095UL; }

// Passes len through as it is, so callers can try lengths that are not whole huge pages. The flags
// add private or shared, and may carry MAP_FIXED or a page size code.
long map_huge(unsigned long len, int flags, unsigned long addr = 0)
{
    return u_mmap2(addr, len, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_HUGETLB | flags, -1, 0);
}

// The whole text of a small file, NUL-terminated; "" when unreadable.
const char *slurp(const char *path)
{
    // One buffer serves all calls: the next slurp() overwrites the text that the last one
    // returned. Take the number out before reading another file, as meminfo() and read_num() do.
    static char buf[4096];
    buf[0] = 0;
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return buf;
    long n = 0, r;
    // A proc file may come in several short reads, so this goes on until end of file, an error or
    // a full buffer. One byte is kept back for the NUL; text beyond 4095 bytes is cut off.
    while (n < (long)sizeof(buf) - 1 && (r = sys_read(fd, buf + n, sizeof(buf) - 1 - n)) > 0)
        n += r;
    buf[n] = 0;
    sys_close(fd);
    return buf;
}

// Skips spaces, then takes digits up to the first other character: "    2048 kB" gives 2048.
// Without a digit it gives -1, so an unreadable file (slurp's "") cannot pass for a count of 0.
// There is no overflow check.
long parse_num(const char *s)
{
    while (*s == ' ')
        s++;
    long v = 0;
    bool any = false;
    for (; *s >= '0' && *s <= '9'; s++, any = true)
        v = v * 10 + (*s - '0');
    return any ? v : -1;
}

long read_num(const char *path) { return parse_num(slurp(path)); }

// Writes v in decimal with a newline and returns the byte count of the write, or a negative error.
// Callers writing one digit therefore expect 2: "4\n" is two bytes. v must not be negative, since
// the digit arithmetic has no sign handling.
long write_num(const char *path, long v)
{
    char buf[24];
    int n = 0;
    char tmp[24];
    int k = 0;
    // The digits come out lowest first and are turned round below. The test stands at the end so
    // that 0 still yields one digit.
    do {
        tmp[k++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (k)
        buf[n++] = tmp[--k];
    buf[n++] = '\n';
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long r = sys_write(fd, buf, (size_t)n);
    sys_close(fd);
    return r;
}

// The value after a /proc/meminfo label, or -1.
long meminfo(const char *label)
{
    const char *buf = slurp("/proc/meminfo");
    size_t l = u_strlen(label);
    for (const char *s = buf; *s; s++) {
        // Matches only at the start of a line, so a label that also occurs inside a longer one is
        // not picked up. Labels are passed with their colon, and the number is parsed from right
        // after it.
        if ((s == buf || s[-1] == '\n') && !u_memcmp(s, label, l))
            return parse_num(s + l);
    }
    return -1;
}

struct counts {
    long total, free, rsvd, surp;
};
// Reads /proc/meminfo once per field, so the four values are not one snapshot. They agree only
// while nothing else uses huge pages between the reads. A missing line shows as -1 and fails the
// comparison.
counts pool()
{
    return {meminfo("HugePages_Total:"), meminfo("HugePages_Free:"), meminfo("HugePages_Rsvd:"),
            meminfo("HugePages_Surp:")};
}
// Compares all four counts exactly. A reserved page still counts as free until a fault takes it,
// so "4, 4, 2, 0" means that 2 of the 4 free pages are already promised. The numbers are printed
// only on a mismatch.
void expect_pool(const char *what, long total, long free, long rsvd, long surp)
{
    counts c = pool();
    bool ok = c.total == total && c.free == free && c.rsvd == rsvd && c.surp == surp;
    check(what, ok, "pool counts differ (total, free, reserved, surplus)");
    if (!ok) {
        u_puts("  got ");
        u_putnum(c.total);
        u_puts(" ");
        u_putnum(c.free);
        u_puts(" ");
        u_putnum(c.rsvd);
        u_puts(" ");
        u_putnum(c.surp);
        u_puts(" want ");
        u_putnum(total);
        u_puts(" ");
        u_putnum(free);
        u_puts(" ");
        u_putnum(rsvd);
        u_puts(" ");
        u_putnum(surp);
        u_puts("\n");
    }
}

// The exact counts in the later tests assume a pool of 4 pages; main() skips those tests unless
// this is set.
bool pool_ok = false;

void pool_files()
{
    expect("the pool starts empty", read_num("/proc/sys/vm/nr_hugepages"), 0);
    check("meminfo names the page size",
          meminfo("Hugepagesize:") == 2048, "no \"Hugepagesize:       2048 kB\" line");
    expect("nr_hugepages takes 4", write_num("/proc/sys/vm/nr_hugepages", 4), 2);
    // Read back, because a successful write does not show how many pages the kernel could find.
    long got = read_num("/proc/sys/vm/nr_hugepages");
    pool_ok = got == 4;
    check("the pool grew to 4 pages", pool_ok, "fewer pages than asked for");
    // Compared with what was read above instead of 4, so a short pool does not fail this check as
    // well.
    expect("sysfs shows the pool", read_num(sysfs_nr), got);
    expect_pool("4 free pages", 4, 4, 0, 0);
}

void anonymous()
{
    long m = map_huge(2 * HP, MAP_PRIVATE);
    check("anonymous private huge mapping", !is_err(m), "mmap failed");
    if (is_err(m))
        return;
    // HP is a power of two, so HP - 1 masks the offset within a huge page.
    check("aligned to the huge page", (m & (HP - 1)) == 0, "unaligned address");
    expect_pool("mmap reserves its 2 pages", 4, 4, 2, 0);
    volatile char *p = (volatile char *)m;
    // The first and the last byte lie in different huge pages, so this looks at both.
    check("starts zeroed", p[0] == 0 && p[2 * HP - 1] == 0, "not zero");
    // One byte per 4 KiB piece, 1024 in all. The value is the piece number cut to a byte: piece
    // 300 gets 44.
    for (unsigned long off = 0; off < 2 * HP; off += 4096)
        p[off] = (char)(off >> 12);
    bool same = true;
    for (unsigned long off = 0; off < 2 * HP; off += 4096)
        same &= p[off] == (char)(off >> 12);
    check("every 4 KiB piece keeps its byte", same, "data lost");
    expect_pool("the faults consumed the reservations", 4, 2, 0, 0);

    // mincore gives one byte per base page even for huge pages: 4 MiB / 4096 = 1024 entries.
    // Entries 0 and 511 are the ends of the first huge page, and 1023 is the end of the second.
    unsigned char vec[2 * HP / 4096];
    expect("mincore", u_sys(__NR_mincore, m, (long)(2 * HP), (long)vec), 0);
    check("mincore: both huge pages resident", vec[0] == 1 && vec[511] == 1 && vec[1023] == 1,
          "not resident");

    expect("mprotect of a whole huge page", u_mprotect((void *)m, HP, PROT_READ), 0);
    // The range is one base page inside the second huge page. Protection applies to a huge page as
    // a whole, so the request is refused.
    expect("mprotect splitting a huge page",
           u_mprotect((void *)(m + HP + 4096), 4096, PROT_READ), -EINVAL);
    expect("munmap", u_munmap((void *)m, 2 * HP), 0);
    expect_pool("munmap gives the pages back", 4, 4, 0, 0);

    // Shared anonymous huge memory reserves the same way.
    m = map_huge(HP, MAP_SHARED);
    check("anonymous shared huge mapping", !is_err(m), "mmap failed");
    if (!is_err(m)) {
        expect_pool("shared mapping reserved", 4, 4, 1, 0);
        *(volatile int *)m = 7;
        u_munmap((void *)m, HP);
    }
    expect_pool("shared mapping released", 4, 4, 0, 0);
}

void refusals()
{
    // 5 pages against a pool of 4. The error has to come from mmap itself, before anything is
    // touched.
    expect("beyond the pool: -ENOMEM at mmap", map_huge(5 * HP, MAP_PRIVATE), -ENOMEM);
    expect_pool("a refused mapping reserves nothing", 4, 4, 0, 0);
    long m = map_huge(3 * HP, MAP_PRIVATE);
    check("3 of 4 pages", !is_err(m), "mmap failed");
    // All 4 pages still count as free, but 3 are promised to m, which leaves room for 1. This
    // fails only if the kernel sets reservations against the free count.
    expect("then 2 more do not fit", map_huge(2 * HP, MAP_SHARED), -ENOMEM);
    if (!is_err(m))
        u_munmap((void *)m, 3 * HP);
    // 0x50000000 is a multiple of 2 MiB; this address is 4096 bytes past it.
    expect("fixed address off the huge-page grid",
           map_huge(HP, MAP_PRIVATE | MAP_FIXED, 0x50001000UL), -EINVAL);
    // The page size is passed as its base-two logarithm: 2^22 is 4 MiB.
    expect("4 MiB pages do not exist", map_huge(HP, MAP_PRIVATE | (22 << MAP_HUGE_SHIFT)), -EINVAL);
    long fd = sys_open("/proc/meminfo", O_RDONLY);
    expect("MAP_HUGETLB on an ordinary file",
           u_mmap2(0, HP, PROT_READ, MAP_PRIVATE | MAP_HUGETLB, (int)fd, 0), -EINVAL);
    sys_close(fd);
    // A length that is not a multiple is rounded up.
    m = map_huge(HP + 1, MAP_PRIVATE);
    check("a length rounds up to huge pages", !is_err(m), "mmap failed");
    if (!is_err(m)) {
        expect_pool("2 pages reserved for 2 MiB + 1", 4, 4, 2, 0);
        // Unmaps the rounded length, the 2 pages that were reserved, and not the HP + 1 bytes
        // asked for.
        u_munmap((void *)m, 2 * HP);
    }
    expect_pool("nothing left reserved", 4, 4, 0, 0);
}

// Exit codes: 2 when the parent's bytes are not seen, 3 when the child's own write does not read
// back, 0 when both hold. Reading comes first, since the write replaces the 'A'.
int cow_child(void *arg)
{
    volatile char *p = (volatile char *)arg;
    if (p[0] != 'A' || p[HP - 1] != 'Z')
        return 2;
    p[0] = 'B';
    return p[0] == 'B' ? 0 : 3;
}

void fork_private()
{
    long m = map_huge(HP, MAP_PRIVATE);
    check("private mapping for fork", !is_err(m), "mmap failed");
    if (is_err(m))
        return;
    volatile char *p = (volatile char *)m;
    // Touching the page before the fork gives parent and child something to share. The child's
    // write then needs a second page, which has to be free in the pool.
    p[0] = 'A';
    p[HP - 1] = 'Z';
    int st = u_fork_wait(cow_child, (void *)m);
    expect("the child saw the parent's page and wrote its own copy", st, 0);
    check("the parent's page is unchanged", p[0] == 'A' && p[HP - 1] == 'Z', "child's write leaked");
    // The child's copy came from the free pages and went back at its exit.
    expect_pool("the child's copy is freed", 4, 3, 0, 0);
    p[1] = 'x';
    expect_pool("a write after the child's exit copies nothing", 4, 3, 0, 0);
    u_munmap((void *)m, HP);
}

// Needs the whole pool unused, so that it can shrink to 0. It sets the pool back to 4 pages
// without overcommit, which the tests after it count on.
void surplus()
{
    expect("pool to 0", write_num("/proc/sys/vm/nr_hugepages", 0), 2);
    expect("no surplus allowed: -ENOMEM", map_huge(HP, MAP_PRIVATE), -ENOMEM);
    expect("overcommit 2", write_num("/proc/sys/vm/nr_overcommit_hugepages", 2), 2);
    long m = map_huge(2 * HP, MAP_PRIVATE);
    check("2 surplus pages", !is_err(m), "mmap failed");
    // The surplus pages are made at mmap, before any touch: they are in the total, free and
    // reserved at once.
    expect_pool("surplus pages back the reservation", 2, 2, 2, 2);
    expect("a third is beyond the limit", map_huge(HP, MAP_PRIVATE), -ENOMEM);
    if (!is_err(m)) {
        *(volatile char *)m = 1;
        // Only the first page was touched, so this releases one page in use and one that was only
        // reserved. Both must leave the pool.
        u_munmap((void *)m, 2 * HP);
    }
    expect_pool("surplus pages leave with their use", 0, 0, 0, 0);
    write_num("/proc/sys/vm/nr_overcommit_hugepages", 0);
    expect("pool back to 4", write_num("/proc/sys/vm/nr_hugepages", 4), 2);
}

// Room for the statfs record as plain words. The test uses the first four: type, block size,
// blocks and free blocks.
struct fs_stat {
    long w[16];
};

void hugetlbfs()
{
    long r = u_sys(__NR_mkdir, (long)mnt, 0755);
    check("mkdir the mount point", r == 0 || r == -EEXIST, "mkdir failed");
    expect("pagesize=4M is refused", mount("hugetlbfs", mnt, "pagesize=4M"), -EINVAL);
    expect("an unknown option is refused", mount("hugetlbfs", mnt, "colour=red"), -EINVAL);
    expect("size must start with a digit", mount("hugetlbfs", mnt, "size=x"), -EINVAL);
    // 4 MiB is 2 huge pages, below the pool's 4. A refusal at 3 pages can then only come from the
    // mount's limit.
    expect("mount with a 2-page limit", mount("hugetlbfs", mnt, "size=4M,mode=0700"), 0);

    fs_stat s = {};
    expect("statfs", u_sys(__NR_statfs, (long)mnt, (long)&s), 0);
    check("statfs: type, block size, 2 blocks",
          s.w[0] == HUGETLBFS_MAGIC && s.w[1] == (long)HP && s.w[2] == 2 && s.w[3] == 2,
          "wrong statfs");

    long fd = sys_open(file_path, O_RDWR | O_CREAT, 0600);
    check("create a file", fd >= 0, "open failed");
    if (fd < 0)
        return;
    expect("write(2) is refused", sys_write(fd, "x", 1), -EINVAL);
    expect("3 pages exceed the mount's limit: -ENOMEM at mmap",
           u_mmap2(0, 3 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0), -ENOMEM);
    expect_pool("the refused mapping reserved nothing", 4, 4, 0, 0);
    // mmap2 counts the offset in units of 4096 bytes, so the 1 means 4 KiB.
    expect("an offset of 4 KiB is refused",
           u_mmap2(0, HP, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 1), -EINVAL);
    long m = u_mmap2(0, 2 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    check("map 2 pages shared", !is_err(m), "mmap failed");
    if (is_err(m)) {
        sys_close(fd);
        return;
    }
    expect_pool("the file's 2 pages reserved", 4, 4, 2, 0);
    volatile char *p = (volatile char *)m;
    p[0] = 'h';
    p[HP + 5] = 'u';
    // The pages belong to the file and not to the mapping, so unmapping returns nothing to the
    // pool.
    u_munmap((void *)m, 2 * HP);
    expect_pool("the pages stay in the file", 4, 2, 0, 0);

    char buf[8] = {};
    expect("read the first page", sys_pread(fd, buf, 1, 0), 1);
    expect("read: the byte written through the map", buf[0], 'h');
    // Starts one byte before the 'u' at HP + 5, so the result is an untouched zero followed by the
    // written byte.
    expect("read the second page", sys_pread(fd, buf, 2, HP + 4), 2);
    check("read: hole then byte", buf[0] == 0 && buf[1] == 'u', "wrong bytes");
    // No ftruncate has been made yet: the writable shared mapping of 2 pages gave the file its 4
    // MiB.
    expect("read past the end", sys_pread(fd, buf, 1, 2 * HP), 0);
    // 2^53 bytes are 2^32 huge pages: far past the end, not page 0 again.
    expect("read at 2^53", u_sys(__NR_pread64, fd, (long)buf, 1, 0, 1L << 21), 0);

    m = u_mmap2(0, 2 * HP, PROT_READ, MAP_SHARED, (int)fd, 0);
    check("map again", !is_err(m), "mmap failed");
    if (!is_err(m)) {
        check("the data is still there", ((volatile char *)m)[HP + 5] == 'u', "lost");
        u_munmap((void *)m, 2 * HP);
    }
    expect("truncate to 3 MiB is refused", sys_ftruncate(fd, 3UL << 20), -EINVAL);
    expect("truncate to 2 MiB", sys_ftruncate(fd, HP), 0);
    expect_pool("the page beyond 2 MiB is freed", 4, 3, 0, 0);
    // Closed before the unlink, since an open descriptor would keep the file and its page alive
    // past the next count.
    sys_close(fd);
    expect("unlink", u_sys(__NR_unlink, (long)file_path), 0);
    expect_pool("unlinking frees the rest", 4, 4, 0, 0);

    // A private map of the file: a copy on write, the file's page stays.
    fd = sys_open(file_path, O_RDWR | O_CREAT, 0600);
    if (fd >= 0) {
        sys_ftruncate(fd, HP);
        m = u_mmap2(0, HP, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
        long q = u_mmap2(0, HP, PROT_READ | PROT_WRITE, MAP_PRIVATE, (int)fd, 0);
        if (!is_err(m) && !is_err(q)) {
            ((volatile char *)m)[0] = 's';
            // The private map has not been written yet, so it still shows the file's page,
            // including the byte just stored through the shared map. The write that follows gives
            // it a copy.
            check("the private map sees the file", ((volatile char *)q)[0] == 's', "wrong byte");
            ((volatile char *)q)[0] = 'p';
            check("a private write stays private", ((volatile char *)m)[0] == 's', "leaked");
        } else {
            check("shared and private maps of a file", false, "mmap failed");
        }
        if (!is_err(m))
            u_munmap((void *)m, HP);
        if (!is_err(q))
            u_munmap((void *)q, HP);
        sys_close(fd);
        u_sys(__NR_unlink, (long)file_path);
    }
    // A plain umount fails while the file system is in use, so the maps and descriptors above must
    // be gone by now.
    expect("umount", umount(mnt), 0);
    expect_pool("everything back after umount", 4, 4, 0, 0);
}

// The inode limit counts the root directory. A limit beyond what the
// kernel's counters hold is no limit: not its low 32 bits, which would
// leave room for one file (4G + 2) or for not even the root (4G).
void hugetlbfs_inode_limits()
{
    // With a limit in force, the number of files is nr_inodes less one for the root: "nr_inodes=3"
    // allows 2.
    const struct {
        const char *opts;
        int files;      // files that may be created; -1: no limit
    } cases[] = {
        {"nr_inodes=2", 1},
        {"nr_inodes=3", 2},
        {"nr_inodes=4294967298", -1},
        {"nr_inodes=4294967296", -1},
        {"nr_inodes=4G", -1},
    };
    const char *paths[] = {"/hugetlb-test/a", "/hugetlb-test/b", "/hugetlb-test/c"};
    for (const auto &c : cases) {
        long r = mount("hugetlbfs", mnt, c.opts);
        expect(c.opts, r, 0);
        if (r)
            continue;
        // The files stay until all are made: each holds its inode.
        int made = 0;
        for (int i = 0; i < 3; i++) {
            long fd = sys_open(paths[i], O_RDWR | O_CREAT, 0600);
            // For "nr_inodes=2", file 0 must open and file 1 must fail with -ENOSPC. The loop then
            // stops with made at 1. Without a limit, all three must open.
            bool room = c.files < 0 || i < c.files;
            check(c.opts, room ? fd >= 0 : fd == -ENOSPC,
                  room ? "a file within the limit was refused" : "a file beyond the limit");
            if (fd < 0)
                break;
            sys_close(fd);
            made++;
        }
        for (int i = 0; i < made; i++)
            u_sys(__NR_unlink, (long)paths[i]);
        expect("umount", umount(mnt), 0);
    }
}

// The fault part of the kernel's siginfo record.
struct k_siginfo {
    int signo, err, code;
    unsigned long addr;
    short addr_lsb;
    char pad[128 - 18];
};
// Holds with a 4-byte long: three ints, the address and the short take 18 bytes, and pad fills the
// rest.
static_assert(sizeof(k_siginfo) == 128);

constexpr int SIGBUS_NR = 7;
constexpr int MCEERR_AR = 4;
// The address the child is about to read, kept for the handler to compare with the one the kernel
// reports.
volatile unsigned long touched;

// Reports through the exit code: 40 when everything matches, 41 for a wrong code, 42 for a wrong
// address, 43 for a wrong precision (21, as 2^21 is 2 MiB). It exits instead of returning, because
// returning would run the faulting read again.
void huge_bus_handler(int, k_siginfo *info, void *)
{
    int r = 40;
    if ((info->code & 0xffff) != MCEERR_AR)
        r = 41;
    else if (info->addr != touched)
        r = 42;
    else if (info->addr_lsb != 21)
        r = 43;
    u_sys(__NR_exit_group, r);
}

// An error on one base page takes the whole huge page: a touch far from it
// is SIGBUS, action required, at the touched address, precise to 2 MiB.
int poison_child(void *)
{
    long m = map_huge(HP, MAP_PRIVATE);
    if (is_err(m))
        return 2;
    volatile char *p = (volatile char *)m;
    for (unsigned long off = 0; off < HP; off += 4096)
        p[off] = 1;
    // Poisons the fourth base page only. The loop above has already put real memory behind the
    // mapping.
    if (u_sys(__NR_madvise, m + 3 * 4096, 4096, MADV_HWPOISON) != 0)
        return 3;
    p_handle(SIGBUS_NR, (void (*)(int))huge_bus_handler);
    // 100 bytes before the end lies in base page 511, far from the poisoned page 3. It is set
    // before the read because the handler compares against it.
    touched = (unsigned long)m + HP - 100;
    volatile char c = *(volatile char *)touched;
    (void)c;
    return 4;   // no signal
}

bool poisoned_one = false;

void poison()
{
    // A starting value: the checks below use the difference, so memory already marked as corrupted
    // does not upset them.
    long corrupted = meminfo("HardwareCorrupted:");
    check("meminfo has HardwareCorrupted", corrupted >= 0, "no line");
    // Huge pages cannot move here: soft offlining one in use is refused
    // and leaves it, its data and the pool alone.
    long m = map_huge(HP, MAP_SHARED);
    check("shared huge mapping", !is_err(m), "mmap failed");
    if (!is_err(m)) {
        volatile char *p = (volatile char *)m;
        for (unsigned long off = 0; off < HP; off += 4096)
            p[off] = (char)(off >> 12);
        expect("soft offline of a huge page in use: EIO",
               u_sys(__NR_madvise, m, (long)HP, MADV_SOFT_OFFLINE), -EIO);
        bool same = true;
        for (unsigned long off = 0; off < HP; off += 4096)
            same &= p[off] == (char)(off >> 12);
        check("soft offline: the data stays", same, "bytes changed");
        p[5] = 5;
        check("soft offline: still writable", p[5] == 5, "write lost");
        // One page is in use by this mapping, hence 3 free. A page moved or taken away would show
        // in the counts.
        expect_pool("soft offline: nothing moved or left the pool", 4, 3, 0, 0);
        u_munmap((void *)m, HP);
    }
    expect("soft offline: nothing counted as corrupted",
           meminfo("HardwareCorrupted:") - corrupted, 0);

    // Runs in a child because the signal handler ends its process. Codes 2 to 4 mean that the
    // child failed before or without the signal.
    int st = u_fork_wait(poison_child, nullptr);
    expect("hwpoison on a huge page: SIGBUS, action required, 2 MiB precision",
           st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1, 40);
    expect("hwpoison: HardwareCorrupted counts the whole huge page",
           meminfo("HardwareCorrupted:") - corrupted, 2048);
    // Tells main() to expect one page that cannot be freed.
    poisoned_one = true;
    expect_pool("the poisoned page stays out of use", 4, 3, 0, 0);
}

} // namespace

// Mounts proc and sysfs first, since the pool is set and counted through them. The tests run in a
// fixed order: each expects 4 free pages and hands them back, except poison(), which takes a page
// out of use for good and so comes last.
int main(int, char **, char **)
{
    u_sys(__NR_mkdir, (long)"/proc", 0555);
    // The result is not checked: proc may be mounted already. If it is really absent, the reads in
    // pool_files() give -1 and fail there.
    mount("proc", "/proc", nullptr);
    u_sys(__NR_mkdir, (long)"/sys", 0555);
    mount("sysfs", "/sys", nullptr);
    pool_files();
    if (pool_ok) {
        anonymous();
        refusals();
        fork_private();
        surplus();
        hugetlbfs();
        hugetlbfs_inode_limits();
        poison();
    }
    expect("the pool is emptied", write_num("/proc/sys/vm/nr_hugepages", 0), 2);
    // With the configured size at 0, a page that stays is one above it and counts as surplus:
    // total 1, free 0, surplus 1.
    if (poisoned_one)
        expect_pool("only the poisoned page is left, as surplus", 1, 0, 0, 1);
    else
        expect_pool("nothing left", 0, 0, 0, 0);
    return all_ok ? 0 : 1;
}
