// File mappings over the page cache: a shared mapping seen by two
// processes and by read and write, private copies on write, truncation
// against a mapping (SIGBUS), the region calls on file regions, and the
// readahead and advice calls.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/fadvise.h>

namespace {

constexpr unsigned long P = 4096;
constexpr int SIGBUS_NR = 7;

long sys_open(const char *path, int flags, int mode = 0)
{
    return u_sys(__NR_open, (long)path, flags, mode);
}
long sys_close(long fd) { return u_sys(__NR_close, fd); }
long sys_ftruncate(long fd, unsigned long len) { return u_sys(__NR_ftruncate, fd, (long)len); }
long sys_pread(long fd, void *buf, size_t n, unsigned long off)
{
    // The 64-bit offset goes in as two words, low half first. The high word is fixed at 0, so
    // offsets must stay below 4 GiB; sys_pwrite does the same.
    return u_sys(__NR_pread64, fd, (long)buf, (long)n, (long)off, 0);
}
long sys_pwrite(long fd, const void *buf, size_t n, unsigned long off)
{
    return u_sys(__NR_pwrite64, fd, (long)buf, (long)n, (long)off, 0);
}
long sys_unlink(const char *path) { return u_sys(__NR_unlink, (long)path); }
long map_file(unsigned long len, int prot, int flags, long fd, unsigned long pgoff = 0)
{
    // pgoff counts pages, so 1 means byte 4096.
    return u_sys(__NR_mmap2, 0, (long)len, prot, flags, fd, (long)pgoff);
}
// The last 4095 values are error codes; anything below them is an address, even one that is
// negative as a long.
bool is_err(long v) { return (unsigned long)v >= -4095UL; }

// A file of `pages` pages, page i filled with 'a' + i.
long make_file(const char *path, int pages)
{
    // On success the caller owns the open descriptor and the file stays until the caller removes
    // it. Page 3 of a four-page file holds 'd', which later checks rely on.
    long fd = sys_open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return fd;
    static char buf[P];
    for (int i = 0; i < pages; i++) {
        for (unsigned long j = 0; j < P; j++)
            buf[j] = (char)('a' + i);
        // A short write counts as a failure, since the tests depend on full pages.
        if (sys_pwrite(fd, buf, P, (unsigned long)i * P) != (long)P)
            return -EIO;
    }
    return fd;
}

// Polls the shared byte and yields between looks. The count bounds the wait, so a missing partner
// makes the test fail instead of hang; volatile forces a fresh load each time.
bool wait_for(volatile char *p, char v)
{
    for (int i = 0; i < 200000; i++) {
        if (*p == v)
            return true;
        u_sched_yield();
    }
    return false;
}

const char shared_path[] = "/filemap.shared";

// The child maps the file on its own (not inherited) and talks through it.
int shared_child(void *)
{
    // Opening and mapping the file anew leaves the page cache as the link between the processes,
    // not a mapping kept across the fork.
    long fd = sys_open(shared_path, O_RDWR);
    if (fd < 0)
        return 10;
    long a = map_file(2 * P, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
    if (is_err(a))
        return 11;
    auto *p = (volatile char *)a;
    if (!wait_for(p, 'P'))          // the parent's write arrives
        return 12;
    // This write has to come before the 'c' in byte 0. The parent takes 'c' as the sign that the
    // child is done and then expects 'C' on the second page.
    p[P + 5] = 'C';                 // second page, through the mapping
    p[0] = 'c';
    return 0;
}

void shared_mapping_between_processes()
{
    long fd = make_file(shared_path, 2);
    check("create a two-page file", fd >= 0, "open or write failed");
    if (fd < 0)
        return;
    long a = map_file(2 * P, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
    check("map it shared", !is_err(a), "mmap failed");
    if (is_err(a))
        return;
    auto *p = (volatile char *)a;
    check("mapping shows the file", p[0] == 'a' && p[P] == 'b', "wrong contents");
    long pid = u_fork();
    if (pid == 0)
        u_exit(shared_child(nullptr));
    // Byte 0 carries the whole exchange: 'a' from the file, 'P' from the parent, 'c' as the
    // child's answer. The child waits for 'P', so it cannot answer too early.
    p[0] = 'P';
    bool seen = wait_for(p, 'c');
    int status = -1;
    u_wait4(pid, &status, 0, nullptr);
    check("child sees the parent's write and answers", seen && status == 0,
          "no answer through the shared page");
    check("the child's write to page 2 is here", p[P + 5] == 'C', "missing");
    char c = 0;
    // The same byte is fetched through the descriptor, so a read that bypassed the mapped page
    // would still return 'b'.
    sys_pread(fd, &c, 1, P + 5);
    check("read() sees writes made through mappings", c == 'C', "read got old data");
    sys_pwrite(fd, "W", 1, 7);
    check("mappings see write()", p[7] == 'W', "mapping shows old data");
    u_munmap((void *)a, 2 * P);
    sys_close(fd);
}

void private_copy_on_write()
{
    long fd = make_file("/filemap.private", 1);
    if (fd < 0) {
        check("create a file", false, "open failed");
        return;
    }
    long a = map_file(P, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd);
    // A second, shared view of the same page shows what the file holds while the private one
    // changes.
    long s = map_file(P, PROT_READ, MAP_SHARED, fd);
    check("map private and shared", !is_err(a) && !is_err(s), "mmap failed");
    if (is_err(a) || is_err(s))
        return;
    auto *p = (volatile char *)a;
    auto *q = (volatile char *)s;
    // Before its first write a private mapping follows the file.
    sys_pwrite(fd, "x", 1, 1);
    check("private mapping follows the file until written", p[1] == 'x', "stale");
    // The first write copies the whole page, not just byte 2. From here on p has its own version
    // of all 4096 bytes.
    p[2] = 'Z';
    char c = 0;
    sys_pread(fd, &c, 1, 2);
    check("a private write stays private", c == 'a' && q[2] == 'a' && p[2] == 'Z',
          "the write reached the file");
    sys_pwrite(fd, "y", 1, 3);
    // Byte 3 was never written through p, yet it keeps 'a' because it lies on the copied page; q
    // shows the 'y'.
    check("the private copy no longer follows the file", p[3] == 'a' && q[3] == 'y',
          "copy changed");
    u_munmap((void *)a, P);
    u_munmap((void *)s, P);
    sys_close(fd);
    sys_unlink("/filemap.private");
}

// The address for touch_child(). It has to be set before the fork, as the child works on its own
// copy of the variable.
long touch_addr;

int touch_child(void *)
{
    // The volatile load has to take place although its value is unused. A child that survives it
    // returns 0, which killed_by_sigbus() counts as a failure.
    volatile char c = *(volatile char *)touch_addr;
    (void)c;
    return 0;
}

bool killed_by_sigbus(int status)
{
    // A negative status is ruled out first, because the bits of an error code could look like a
    // signal number.
    return status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS_NR;
}

void truncation_against_mappings()
{
    long fd = make_file("/filemap.trunc", 3);
    if (fd < 0) {
        check("create a file", false, "open failed");
        return;
    }
    // One page longer than the file, so page index 3 is mapped but has no data behind it.
    long a = map_file(4 * P, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
    long pv = map_file(3 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd);
    if (is_err(a) || is_err(pv)) {
        check("map the file", false, "mmap failed");
        return;
    }
    auto *p = (volatile char *)a;
    auto *q = (volatile char *)pv;
    (void)p[2 * P];
    // The write gives the private mapping its own copy before the truncation, so there is a copy
    // to be dropped. The read above likewise brings the shared page in first.
    q[2 * P] = 'Q';                 // a private copy of page 3
    touch_addr = a + 3 * P;
    check("beyond the end of the file: SIGBUS", killed_by_sigbus(u_fork_wait(touch_child, nullptr)),
          "not killed by SIGBUS");
    // The new size is 4096 + 2048 = 6144. Byte 6143 is the last one kept and still reads 'b';
    // bytes 6144 to 8191 share its page and must read zero.
    expect("truncate to a page and a half", sys_ftruncate(fd, P + P / 2), 0);
    check("the rest of the last page reads zero",
          p[P + P / 2] == 0 && p[P + P / 2 - 1] == 'b' && p[2 * P - 1] == 0,
          "stale bytes past the new size");
    // The parent touched this page while it was in the file, so a translation left over from
    // before the truncation would let the child survive.
    touch_addr = a + 2 * P;
    check("a truncated page gives SIGBUS", killed_by_sigbus(u_fork_wait(touch_child, nullptr)),
          "not killed by SIGBUS");
    touch_addr = pv + 2 * P;
    check("private copies of truncated pages go too",
          killed_by_sigbus(u_fork_wait(touch_child, nullptr)), "copy survived");
    // The page is inside the file again, but its old 'c' bytes were cut off and must not return.
    expect("grow it again", sys_ftruncate(fd, 3 * P), 0);
    check("the regrown page reads zero", p[2 * P] == 0, "old data came back");
    u_munmap((void *)a, 4 * P);
    u_munmap((void *)pv, 3 * P);
    sys_close(fd);
    sys_unlink("/filemap.trunc");
}

void region_calls_on_files()
{
    long fd = make_file("/filemap.calls", 4);
    if (fd < 0) {
        check("create a file", false, "open failed");
        return;
    }
    long a = map_file(4 * P, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
    if (is_err(a)) {
        check("map the file", false, "mmap failed");
        return;
    }
    auto *p = (volatile char *)a;
    // 9 is neither of the values the checks expect, so an entry that mincore leaves untouched
    // fails them.
    unsigned char vec[4] = {9, 9, 9, 9};
    // Written through write(): cached, hence resident, though never mapped.
    expect("mincore on a file region", u_mincore((void *)a, 4 * P, vec), 0);
    check("cached file pages are resident", vec[0] == 1 && vec[3] == 1, "not resident");
    // Makes a page dirty for the msync calls and marks it for the check after DONTNEED.
    p[P] = 'M';
    expect("msync MS_SYNC", u_msync((void *)a, 4 * P, MS_SYNC), 0);
    expect("msync MS_ASYNC", u_msync((void *)a, 4 * P, MS_ASYNC), 0);
    expect("msync both flags", u_msync((void *)a, P, MS_SYNC | MS_ASYNC), -EINVAL);
    expect("madvise WILLNEED", u_madvise((void *)a, 4 * P, MADV_WILLNEED), 0);
    expect("madvise DONTNEED", u_madvise((void *)a, 4 * P, MADV_DONTNEED), 0);
    // DONTNEED on a shared file mapping may drop the translations but not the data: the next
    // access finds the same bytes in the file, 'M' included.
    check("file data survives DONTNEED", p[P] == 'M' && p[0] == 'a', "data lost");
    long pv = map_file(P, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd);
    // MADV_REMOVE punches a hole in the file itself, which a private mapping has no right to do.
    expect("madvise REMOVE on a private mapping", u_madvise((void *)pv, P, MADV_REMOVE), -EACCES);
    u_munmap((void *)pv, P);
    expect("truncate to 1 page", sys_ftruncate(fd, P), 0);
    vec[3] = 9;
    // The region still spans 4 pages: the cut ones are not resident.
    expect("mincore after truncation", u_mincore((void *)a, 4 * P, vec), 0);
    check("truncated pages are not resident", vec[0] == 1 && vec[1] == 0 && vec[3] == 0,
          "still resident");
    u_munmap((void *)a, 4 * P);
    sys_close(fd);
    sys_unlink("/filemap.calls");
}

void mapping_needs_matching_open_modes()
{
    make_file("/filemap.modes", 1);
    // One descriptor for each direction, so each refusal below can be traced to the access that is
    // lacking.
    long ro = sys_open("/filemap.modes", O_RDONLY);
    long wo = sys_open("/filemap.modes", O_WRONLY);
    expect("shared writable map of a read-only file",
           map_file(P, PROT_READ | PROT_WRITE, MAP_SHARED, ro), -EACCES);
    // Writes to a private mapping go to a copy and never to the file, so read access is enough.
    long a = map_file(P, PROT_READ | PROT_WRITE, MAP_PRIVATE, ro);
    check("private writable map of a read-only file", !is_err(a), "refused");
    if (!is_err(a)) {
        ((volatile char *)a)[0] = 'q';
        u_munmap((void *)a, P);
    }
    // Even a read-only mapping has to read the file, so a write-only descriptor is not enough.
    expect("any map of a write-only file", map_file(P, PROT_READ, MAP_SHARED, wo), -EACCES);
    expect("map a closed descriptor", map_file(P, PROT_READ, MAP_SHARED, 99), -EBADF);
    sys_close(ro);
    sys_close(wo);
    sys_unlink("/filemap.modes");
}

// The offset is split into two words, low half first: 1 << 44 becomes 0 and 0x1000. The count
// remains a single word.
long readahead(long fd, unsigned long long off, unsigned long count)
{
    return u_sys(__NR_readahead, fd, (long)(off & 0xffffffff), (long)(off >> 32), (long)count);
}

long fadvise64_64(long fd, long long off, long long len, int advice)
{
    // Offset and length are both split. A length of -1 becomes two words of all ones, so it
    // arrives as a negative 64-bit number.
    return u_sys(__NR_fadvise64_64, fd, (long)(off & 0xffffffff), (long)(off >> 32),
                 (long)(len & 0xffffffff), (long)(len >> 32), advice);
}

// Offsets page indices do not reach name no page: nothing may be read in
// at the index they wrap to, in a ramfs file that is all hole.
void wrapped_offsets_read_nothing()
{
    const char *f = "/filemap.ramfs/hole";
    long fd = sys_open(f, O_RDWR | O_CREAT | O_TRUNC, 0644);
    // A failed open or ftruncate becomes -1, which is_err() treats like a failed mapping. The file
    // is extended but never written, so at first none of its pages is cached.
    long a = fd < 0 || sys_ftruncate(fd, 4 * P) ? -1 : map_file(4 * P, PROT_READ, MAP_SHARED, fd);
    check("a mapped file of holes", !is_err(a), "open, ftruncate or mmap failed");
    if (is_err(a))
        return;
    // 16 TiB divided by 4096 is 2^32, which a 32-bit page index cuts to 0; adding 2 * P would land
    // on page 2. Both pages exist in this file, so a wrapped index would bring one in.
    constexpr long long T44 = 1LL << 44;
    // Twice this value exceeds the signed 64-bit range, so the end of the range cannot be computed
    // by plain addition.
    constexpr long long huge = 0x7000000000000000LL;
    // The three calls run while the array is being filled, before the first mincore. A page read
    // in by one of them therefore shows up under every name in the loop.
    struct {
        const char *name;
        long got;
    } cases[] = {
        {"readahead at 16 TiB", readahead(fd, T44, 2 * P)},
        {"fadvise WILLNEED at 16 TiB", fadvise64_64(fd, T44 + 2 * P, P, POSIX_FADV_WILLNEED)},
        {"fadvise WILLNEED whose end overflows", fadvise64_64(fd, huge, huge, POSIX_FADV_WILLNEED)},
    };
    for (auto &c : cases) {
        expect(c.name, c.got, 0);
        unsigned char vec[4] = {9, 9, 9, 9};
        long r = u_mincore((void *)a, 4 * P, vec);
        check(c.name, r == 0 && !vec[0] && !vec[1] && !vec[2] && !vec[3],
              "a page was read in at a wrapped index");
    }
    // The check sees pages: advice inside the file reads its page.
    expect("fadvise WILLNEED of page 3", fadvise64_64(fd, 3 * P, P, POSIX_FADV_WILLNEED), 0);
    // Without this control, the zeros above could also come from a mincore that never reports
    // pages of this file.
    unsigned char vec[4] = {9, 9, 9, 9};
    u_mincore((void *)a, 4 * P, vec);
    check("advice inside the file reads the page in", vec[3] == 1 && !vec[0], "not resident");
    u_munmap((void *)a, 4 * P);
    sys_close(fd);
    sys_unlink(f);
}

void readahead_and_advice()
{
    // Readahead needs a file system that reads pages in: ramfs does, tmpfs
    // keeps its pages only in memory and refuses it.
    u_sys(__NR_mkdir, (long)"/filemap.ramfs", 0755);
    u_sys(__NR_mkdir, (long)"/filemap.tmpfs", 0755);
    expect("mount ramfs", u_sys(__NR_mount, (long)"ramfs", (long)"/filemap.ramfs", (long)"ramfs", 0, 0), 0);
    expect("mount tmpfs", u_sys(__NR_mount, (long)"tmpfs", (long)"/filemap.tmpfs", (long)"tmpfs", 0, 0), 0);
    long fd = make_file("/filemap.ramfs/advice", 4);
    // A second descriptor on the same file that may not read: readahead must refuse it although
    // the file's pages are there.
    long wo = sys_open("/filemap.ramfs/advice", O_WRONLY);
    long tfd = make_file("/filemap.tmpfs/advice", 1);
    // The calls run in the order listed while the array is built; the loop just compares the
    // results. DONTNEED from 100 for 8192 bytes ends at 8292, so page 1 alone is fully covered. A
    // length of 0 reaches to the end of the file.
    struct case_t {
        const char *name;
        long got, want;
    } cases[] = {
        {"readahead on a readable file", readahead(fd, 0, 4 * P), 0},
        {"readahead on a tmpfs file", readahead(tfd, 0, P), -EINVAL},
        {"readahead on a write-only descriptor", readahead(wo, 0, P), -EBADF},
        {"readahead on a bad descriptor", readahead(77, 0, P), -EBADF},
        {"fadvise WILLNEED", fadvise64_64(fd, 0, 0, POSIX_FADV_WILLNEED), 0},
        {"fadvise DONTNEED inside pages", fadvise64_64(fd, 100, 2 * P, POSIX_FADV_DONTNEED), 0},
        {"fadvise RANDOM", fadvise64_64(fd, 0, 0, POSIX_FADV_RANDOM), 0},
        {"fadvise SEQUENTIAL", fadvise64_64(fd, 0, 0, POSIX_FADV_SEQUENTIAL), 0},
        {"fadvise NORMAL", fadvise64_64(fd, 0, 0, POSIX_FADV_NORMAL), 0},
        {"fadvise NOREUSE", fadvise64_64(fd, 0, 0, POSIX_FADV_NOREUSE), 0},
        {"fadvise negative length", fadvise64_64(fd, 0, -1, POSIX_FADV_NORMAL), -EINVAL},
        {"fadvise unknown advice", fadvise64_64(fd, 0, 0, 6), -EINVAL},
        {"fadvise bad descriptor", fadvise64_64(77, 0, 0, POSIX_FADV_NORMAL), -EBADF},
        {"fadvise64 with a 32-bit length",
         u_sys(__NR_fadvise64, fd, 0, 0, (long)P, POSIX_FADV_WILLNEED), 0},
    };
    for (auto &c : cases)
        expect(c.name, c.got, c.want);
    wrapped_offsets_read_nothing();
    // ramfs pages are dirty for good: dropping them would lose the file.
    expect("fadvise DONTNEED of a whole file", fadvise64_64(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    char c = 0;
    // Byte 3 * P starts the fourth page, which make_file() filled with 'a' + 3 = 'd'. A dropped
    // page would come back as zeros.
    sys_pread(fd, &c, 1, 3 * P);
    check("advice never loses data", c == 'd', "page lost");
    // tmpfs pages are their only copy: advice must not drop them either.
    expect("fadvise DONTNEED of a tmpfs file", fadvise64_64(tfd, 0, 0, POSIX_FADV_DONTNEED), 0);
    c = 0;
    sys_pread(tfd, &c, 1, P - 1);
    check("advice never loses tmpfs data", c == 'a', "page lost");
    sys_close(tfd);
    // A pipe has no file offsets, so advice about a range of it is refused with ESPIPE.
    int pfd[2];
    if (u_sys(__NR_pipe, (long)pfd) == 0) {
        expect("fadvise on a pipe", fadvise64_64(pfd[0], 0, 0, POSIX_FADV_NORMAL), -ESPIPE);
        sys_close(pfd[0]);
        sys_close(pfd[1]);
    }
    sys_close(wo);
    sys_close(fd);
    sys_unlink("/filemap.advice");
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    // Without a writable root there is no file to map: nothing to test.
    long probe = sys_open("/filemap.probe", O_RDWR | O_CREAT, 0644);
    if (probe < 0) {
        // The skip is reported as a pass and the exit status is 0, so a system with a read-only
        // root does not count as failing.
        u_report("file mappings skipped: no writable root file system", true, "");
        return 0;
    }
    sys_close(probe);
    sys_unlink("/filemap.probe");
    shared_mapping_between_processes();
    private_copy_on_write();
    truncation_against_mappings();
    region_calls_on_files();
    mapping_needs_matching_open_modes();
    readahead_and_advice();
    // Removed this late because shared_child() opens the file by its name.
    sys_unlink(shared_path);
    return all_ok ? 0 : 1;
}
