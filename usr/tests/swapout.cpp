// More anonymous memory than is free, with swap on the RAM test
// disk: two processes at once fill their halves, reclaim writes what does
// not fit to swap, and every word reads back as written. swapoff then
// brings everything back.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <tovra_user_tty.h>
#include <tovra_user_swap.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/sysinfo.h>
#include <uapi/tovra/mman.h>

namespace {

// The test disk's node, made from /sys/block/testblk0/dev.
constexpr const char *DISK = "/tmp/swapout.disk";
constexpr unsigned long P = 4096;

bool get_sysinfo(struct sysinfo *si) { return u_sys(__NR_sysinfo, (long)si) == 0; }

unsigned int word(unsigned long seed, unsigned long i) { return (unsigned int)(i * 2654435761UL) ^ (unsigned int)seed; }

struct half {
    unsigned long pages;
    unsigned long seed;
    const half *other;
    const char *name;
};

// The index whose word is w under seed (the multiplier is odd, so it has an
// inverse modulo 2^32).
constexpr unsigned int inverse(unsigned int k)
{
    unsigned int x = k;
    for (int i = 0; i < 5; i++)
        x *= 2 - k * x;
    return x;
}
static_assert(inverse(2654435761U) * 2654435761U == 1);
unsigned long index_of(unsigned long seed, unsigned int w)
{
    return (unsigned int)((w ^ (unsigned int)seed) * inverse(2654435761U));
}

char *put_text(char *o, const char *s)
{
    while (*s)
        *o++ = *s++;
    return o;
}

// One line for a page that did not read back: what it holds instead (zeros,
// another of its own pages, a page of the other half) tells a lost write
// from a slot or page given to two owners. One write, so that the other
// child's lines do not cut into it.
void report_page(const half *h, const unsigned int *m, unsigned long page)
{
    unsigned long first = 0, bad = 0;
    for (unsigned long i = 0; i < P / 4; i++)
        if (m[i] != word(h->seed, page * (P / 4) + i) && !bad++)
            first = i;
    unsigned int got = m[first];
    unsigned long mine = index_of(h->seed, got), theirs = index_of(h->other->seed, got);
    char line[200], *o = line;
    o = put_text(o, h->name);
    o = put_text(o, ", page ");
    o = u_put_decimal(o, page);
    o = put_text(o, " of ");
    o = u_put_decimal(o, h->pages);
    o = put_text(o, ": FAIL (");
    o = u_put_decimal(o, bad);
    o = put_text(o, " words wrong from word ");
    o = u_put_decimal(o, first);
    if (got == 0) {
        o = put_text(o, ", zeros");
    } else if (mine < h->pages * (P / 4)) {
        o = put_text(o, ", holds its own page ");
        o = u_put_decimal(o, mine / (P / 4));
    } else if (theirs < h->other->pages * (P / 4)) {
        o = put_text(o, ", holds the other half's page ");
        o = u_put_decimal(o, theirs / (P / 4));
    } else {
        o = put_text(o, ", holds neither half's data");
    }
    o = put_text(o, ":");
    for (unsigned long i = first; i < first + 4 && i < P / 4; i++) {
        o = put_text(o, " ");
        unsigned int v = m[i];
        for (int d = 0; d < 8; d++)
            *o++ = "0123456789abcdef"[(v >> (28 - 4 * d)) & 15];
    }
    o = put_text(o, ")\n");
    u_write(1, line, (size_t)(o - line));
}

// Fills its memory, then reads every word back: 0 when all are intact.
int fill_and_check(void *arg)
{
    auto *h = (half *)arg;
    unsigned long words = h->pages * (P / 4);
    auto *m = (unsigned int *)u_mmap(nullptr, h->pages * P, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS);
    if ((long)m < 0 && (long)m > -4096)
        return 2;
    for (unsigned long i = 0; i < words; i++)
        m[i] = word(h->seed, i);
    unsigned long bad = 0;
    for (unsigned long page = 0; page < h->pages; page++) {
        const unsigned int *pm = m + page * (P / 4);
        for (unsigned long i = 0; i < P / 4; i++) {
            if (pm[i] != word(h->seed, page * (P / 4) + i)) {
                if (bad++ < 8)
                    report_page(h, pm, page);
                break;
            }
        }
    }
    u_munmap(m, h->pages * P);
    return bad ? 1 : 0;
}

} // namespace

int main(int, char **, char **)
{
    t_mount_fs("/proc", "proc");
    t_mount_fs("/sys", "sysfs");
    unsigned long pages = sw_make_node(0, DISK);
    check("test disk present", pages >= 256, "no testblk0");
    if (!all_ok)
        return 1;
    struct sysinfo before = {};
    get_sysinfo(&before);
    check("mkswap", sw_make_swap(DISK, pages), "header not written");
    expect("swapon", sw_swapon(DISK), 0);

    // Clean caches would make room in place of swap: the free count must
    // be what there is.
    expect("drop_caches", p_write_text("/proc/sys/vm/drop_caches", "3"), 1);
    struct sysinfo si = {};
    check("sysinfo", get_sysinfo(&si), "failed");
    unsigned long unit = si.mem_unit ? si.mem_unit : 1;
    unsigned long free_pages = si.freeram * unit / P;
    unsigned long swap_pages = si.totalswap * unit / P;
    check("swap counted", swap_pages + 1 >= pages, "totalswap too small");
    // All that is free and a third of the swap area again: more than the
    // per-CPU lists the free count leaves out, and room to spare in swap
    // for the slots that pages read back still hold.
    unsigned long want = free_pages + swap_pages / 3;

    half halves[2] = { { want / 2, 0x5a5a1234, &halves[1], "first half" },
                       { want - want / 2, 0x0badf00d, &halves[0], "second half" } };
    long pids[2];
    for (int i = 0; i < 2; i++) {
        pids[i] = u_fork();
        if (pids[i] == 0)
            u_exit(fill_and_check(&halves[i]));
    }
    for (int i = 0; i < 2; i++) {
        int status = -1;
        long r = u_waitpid(pids[i], &status, 0);
        expect(i ? "second half intact" : "first half intact", r == pids[i] ? status : -1, 0);
    }

    expect("swapoff", sw_swapoff(DISK), 0);
    struct sysinfo after = {};
    get_sysinfo(&after);
    expect("swap gone", (long)after.totalswap, (long)before.totalswap);
    p_unlink(DISK);
    return all_ok ? 0 : 1;
}
