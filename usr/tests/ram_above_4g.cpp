// RAM above 4 GiB from user space. Where the kernel uses RAM there
// (/proc/iomem lists System RAM above 4 GiB), processes fill anonymous
// memory chunk by chunk, each process holding its chunk, until their frames
// (read from /proc/self/pagemap) reach above 4 GiB; every page reads back
// what was written, in its process, in a forked child that shares it
// copy-on-write and in the copies that the child's writes make. A file
// written through the page cache then reads back through read and through a
// shared mapping. Where the machine has no RAM above 4 GiB that the kernel
// uses, no frame may lie there.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/sysinfo.h>
#include <uapi/tovra/mman.h>

namespace {

constexpr unsigned long P = 4096;
constexpr unsigned long long FOUR_GIB_PFN = 1ULL << 20;
constexpr unsigned long CHUNK = 256ul << 20;
constexpr unsigned long CHUNK_PAGES = CHUNK / P;
// Enough frames above 4 GiB to stop filling: a run of them, not one stray.
constexpr unsigned long ENOUGH_ABOVE = 4096;
constexpr int MAX_CHILDREN = 24;
constexpr unsigned long FILE_PAGES = 4096;
constexpr const char *FILE_PATH = "/tmp/ram_above_4g.data";

// What each filling process found, in a page shared with the parent.
struct chunk_report {
    long done;          // 1 when the rest is valid
    long above;         // frames above 4 GiB among the chunk's pages
    long bad;           // pages that did not read back
    long cow_bad;       // the child's errors: shared pages, copies, pages not copied
    long cow_above;     // the child's copies that landed above 4 GiB
};

struct sysinfo info()
{
    struct sysinfo si = {};
    u_sys(__NR_sysinfo, (long)&si);
    if (!si.mem_unit)
        si.mem_unit = 1;
    return si;
}

unsigned long long free_bytes()
{
    struct sysinfo si = info();
    return (unsigned long long)si.freeram * si.mem_unit;
}

unsigned long hex_at(const char *s, const char **end)
{
    unsigned long long v = 0;
    for (;; s++) {
        int d = *s >= '0' && *s <= '9' ? *s - '0' : *s >= 'a' && *s <= 'f' ? *s - 'a' + 10 : -1;
        if (d < 0)
            break;
        v = v * 16 + (unsigned)d;
    }
    *end = s;
    return (unsigned long)(v >> 20);
}

// MiB of System RAM above 4 GiB in /proc/iomem (top-level lines).
long ram_above_4g_mib()
{
    static char text[16384];
    if (p_read_text("/proc/iomem", text, sizeof text) <= 0)
        return -1;
    long mib = 0;
    for (const char *l = text; *l;) {
        const char *e;
        unsigned long start = hex_at(l, &e);
        unsigned long end = *e == '-' ? hex_at(e + 1, &e) : 0;
        const char *name = e;
        while (*name == ' ' || *name == ':')
            name++;
        if (u_memcmp(name, "System RAM\n", 11) == 0 && end >= 4096)
            mib += (long)(end - (start > 4096 ? start : 4096)) + 1;
        while (*l && *l != '\n')
            l++;
        if (*l)
            l++;
    }
    return mib;
}

unsigned long value(unsigned long seed, unsigned long page, unsigned long word)
{
    return seed * 0x9e3779b1ul ^ page * 2654435761ul ^ word * 40503ul;
}

// The frames of n pages from m, 0 for a page not present.
void frames(const unsigned char *m, unsigned long n, unsigned long long *pfn)
{
    long fd = p_open("/proc/self/pagemap", 0);
    static unsigned long long e[512];
    for (unsigned long i = 0; i < n; i += 512) {
        unsigned long k = n - i < 512 ? n - i : 512;
        long got = fd < 0 ? -1
                          : p_pread((int)fd, e, k * 8, (unsigned long)(m + i * P) / P * 8);
        for (unsigned long j = 0; j < k; j++)
            pfn[i + j] = got == (long)(k * 8) && (e[j] >> 63) ? e[j] & ((1ULL << 55) - 1) : 0;
    }
    if (fd >= 0)
        p_close((int)fd);
}

// Two words of each page: its first, and one further in that moves.
void fill(unsigned char *m, unsigned long n, unsigned long seed, unsigned long step)
{
    for (unsigned long i = 0; i < n; i += step) {
        auto *w = (unsigned long *)(m + i * P);
        w[0] = value(seed, i, 0);
        w[1 + i % 1000] = value(seed, i, 1);
    }
}

long mismatches(const unsigned char *m, unsigned long n, unsigned long seed, unsigned long step,
                unsigned long first = 0)
{
    long bad = 0;
    for (unsigned long i = first; i < n; i += step) {
        auto *w = (const unsigned long *)(m + i * P);
        bad += w[0] != value(seed, i, 0) || w[1 + i % 1000] != value(seed, i, 1);
    }
    return bad;
}

long count_above(const unsigned long long *pfn, unsigned long n, unsigned long step = 1,
                 unsigned long first = 0)
{
    long above = 0;
    for (unsigned long i = first; i < n; i += step)
        above += pfn[i] >= FOUR_GIB_PFN;
    return above;
}

unsigned long long chunk_pfns[CHUNK_PAGES];

struct child_args {
    int index;
    int hold[2];        // the child holds its memory until the write end closes
    int ready;          // written once the report is complete
    chunk_report *out;
};

// One filling process: its chunk reads back, also after a child shared it
// copy-on-write and wrote every other page (each write a copy in a new
// frame, the pages not written still shared).
int fill_chunk(void *arg)
{
    auto *a = (child_args *)arg;
    p_close(a->hold[1]);
    chunk_report *r = a->out;
    unsigned long seed = (unsigned long)a->index + 1;
    auto *m = (unsigned char *)u_mmap(nullptr, CHUNK, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS);
    if ((unsigned long)m >= -4095UL)
        return 2;
    fill(m, CHUNK_PAGES, seed, 1);
    frames(m, CHUNK_PAGES, chunk_pfns);
    r->above = count_above(chunk_pfns, CHUNK_PAGES);
    r->bad = mismatches(m, CHUNK_PAGES, seed, 1);
    for (unsigned long i = 0; i < CHUNK_PAGES; i++)
        r->bad += chunk_pfns[i] == 0;

    long pid = u_fork();
    if (pid == 0) {
        long bad = mismatches(m, CHUNK_PAGES, seed, 1);
        fill(m, CHUNK_PAGES, seed + 1000, 2);
        static unsigned long long mine[CHUNK_PAGES];
        frames(m, CHUNK_PAGES, mine);
        for (unsigned long i = 0; i < CHUNK_PAGES; i++)
            bad += i % 2 == 0 ? mine[i] == 0 || mine[i] == chunk_pfns[i] : mine[i] != chunk_pfns[i];
        bad += mismatches(m, CHUNK_PAGES, seed + 1000, 2);
        bad += mismatches(m, CHUNK_PAGES, seed, 2, 1);
        r->cow_above = count_above(mine, CHUNK_PAGES, 2);
        r->cow_bad = bad;
        u_exit(0);
    }
    int st = u_reap(pid);
    if (st != 0)
        r->cow_bad += 1000000;
    // The child's copies never reach this process's pages.
    r->bad += mismatches(m, CHUNK_PAGES, seed, 1);
    r->done = 1;
    p_write(a->ready, "r", 1);
    p_close(a->ready);
    char c;
    p_read(a->hold[0], &c, 1);
    return 0;
}

void put_count(char *&e, const char *text, long v)
{
    for (; *text; text++)
        *e++ = *text;
    e = u_put_decimal(e, (unsigned long)v);
    *e = 0;
}

// A file through the page cache: written, read back by read and through a
// shared mapping; its frames above 4 GiB are counted.
long file_pages_above(long *bad)
{
    *bad = 0;
    long fd = p_open(FILE_PATH, P_O_RDWR | P_O_CREAT, 0600);
    if (fd < 0) {
        *bad = 1;
        return 0;
    }
    static unsigned long page[P / sizeof(unsigned long)];
    for (unsigned long i = 0; i < FILE_PAGES; i++) {
        for (unsigned long w = 0; w < P / sizeof(unsigned long); w += 64)
            page[w] = value(77, i, w);
        *bad += p_write((int)fd, page, P) != (long)P;
    }
    for (unsigned long i = 0; i < FILE_PAGES; i++) {
        *bad += p_pread((int)fd, page, P, i * P) != (long)P;
        for (unsigned long w = 0; w < P / sizeof(unsigned long); w += 64)
            *bad += page[w] != value(77, i, w);
    }
    auto *m = (unsigned char *)u_mmap2(0, FILE_PAGES * P, PROT_READ, MAP_SHARED, (int)fd, 0);
    long above = 0;
    if ((unsigned long)m >= -4095UL) {
        *bad += 1;
    } else {
        for (unsigned long i = 0; i < FILE_PAGES; i++)
            *bad += *(const unsigned long *)(m + i * P) != value(77, i, 0);
        frames(m, FILE_PAGES, chunk_pfns);
        above = count_above(chunk_pfns, FILE_PAGES);
        u_munmap(m, FILE_PAGES * P);
    }
    p_close((int)fd);
    p_unlink(FILE_PATH);
    return above;
}

} // namespace

int main(int, char **, char **)
{
    long above_mib = ram_above_4g_mib();
    check("/proc/iomem read", above_mib >= 0, "unreadable");
    if (!all_ok)
        return 1;
    char detail[96];
    char *e = detail;
    put_count(e, "System RAM above 4 GiB: MiB ", above_mib);
    u_report(detail, true, "");

    auto *reports = (chunk_report *)u_mmap(nullptr, P, PROT_READ | PROT_WRITE,
                                           MAP_SHARED | MAP_ANONYMOUS);
    int hold[2];
    check("shared page and pipe", (unsigned long)reports < -4095UL && p_pipe(hold) == 0,
          "mmap or pipe failed");
    if (!all_ok)
        return 1;

    long pids[MAX_CHILDREN];
    int children = 0;
    long above = 0, bad = 0, cow_bad = 0, cow_above = 0;
    // Without RAM above 4 GiB one chunk shows that nothing lands there.
    while (children < MAX_CHILDREN && free_bytes() > CHUNK + (64ul << 20)) {
        int ready[2];
        if (p_pipe(ready) != 0)
            break;
        child_args a = { children, { hold[0], hold[1] }, ready[1], &reports[children] };
        pids[children] = u_fork_child(fill_chunk, &a);
        p_close(ready[1]);
        if (pids[children] < 0) {
            p_close(ready[0]);
            break;
        }
        chunk_report *r = &reports[children++];
        // One byte when the report is complete; end of file if it died first.
        char c;
        if (p_read(ready[0], &c, 1) != 1 || !r->done)
            r->bad += 1000000;
        p_close(ready[0]);
        above += r->above;
        bad += r->bad;
        cow_bad += r->cow_bad;
        cow_above += r->cow_above;
        if (above_mib == 0 || above >= (long)ENOUGH_ABOVE)
            break;
    }
    e = detail;
    put_count(e, "chunks of 256 MiB filled: ", children);
    put_count(e, ", frames above 4 GiB: ", above);
    put_count(e, ", copies there: ", cow_above);
    u_report(detail, true, "");
    expect("every page reads back", bad, 0);
    expect("copy-on-write copies and shared pages read back", cow_bad, 0);
    if (above_mib > 0)
        check("anonymous memory reaches above 4 GiB", above >= (long)ENOUGH_ABOVE, detail);
    else
        expect("no frame above 4 GiB without RAM there", above + cow_above, 0);

    // With the other processes' memory held, the page cache's pages.
    long file_bad;
    long file_above = file_pages_above(&file_bad);
    e = detail;
    put_count(e, "file pages above 4 GiB: ", file_above);
    put_count(e, " of ", FILE_PAGES);
    u_report(detail, true, "");
    expect("file pages read back", file_bad, 0);
    if (above_mib > 0)
        check("file pages reach above 4 GiB", file_above > 0, detail);
    else
        expect("no file page above 4 GiB without RAM there", file_above, 0);

    p_close(hold[1]);
    for (int i = 0; i < children; i++)
        if (pids[i] > 0)
            expect("filling process ended", u_reap(pids[i]), 0);
    return all_ok ? 0 : 1;
}
