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
};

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
    for (unsigned long i = 0; i < words; i++)
        if (m[i] != word(h->seed, i))
            bad++;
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

    half halves[2] = { { want / 2, 0x5a5a1234 }, { want - want / 2, 0x0badf00d } };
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
