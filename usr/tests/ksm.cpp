// Same-page merging from a process: two regions with the same contents,
// marked mergeable, are merged by ksmd (seen in /sys/kernel/mm/ksm); a write
// to one copy changes only that copy; unmerging keeps every byte; the
// control files refuse bad values.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/statfs.h>

namespace {

constexpr unsigned long P = 4096;
constexpr unsigned long NR = 16;
constexpr unsigned long SYSFS_MAGIC = 0x62656572;

void mount_sysfs()
{
    struct statfs sfs;
    if (u_sys(__NR_statfs, (long)"/sys", (long)&sfs) == 0 && sfs.f_type == SYSFS_MAGIC)
        return;
    u_sys(__NR_mkdir, (long)"/sys", 0755);
    expect("mount sysfs", u_sys(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0), 0);
}

const char *ksm_file(const char *name)
{
    static char path[64];
    const char dir[] = "/sys/kernel/mm/ksm/";
    unsigned long n = 0;
    for (const char *s = dir; *s; s++)
        path[n++] = *s;
    for (const char *s = name; *s && n < sizeof(path) - 1; s++)
        path[n++] = *s;
    path[n] = 0;
    return path;
}

long counter(const char *name)
{
    char buf[32];
    if (p_read_text(ksm_file(name), buf, sizeof(buf)) <= 0)
        return -1;
    long v = 0;
    for (const char *s = buf; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + (*s - '0');
    return v;
}

long set(const char *name, const char *text)
{
    return p_write_text(ksm_file(name), text);
}

// Polls the counter until it reaches want; a 60-second guard ends a hang.
bool wait_counter(const char *name, long want, bool at_least)
{
    long long end = p_now_ns() + 60LL * 1000000000LL;
    while (p_now_ns() < end) {
        long v = counter(name);
        if (at_least ? v >= want : v == want)
            return true;
        p_sleep_ms(2);
    }
    return false;
}

unsigned char *map_region()
{
    return (unsigned char *)u_mmap(nullptr, NR * P, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS);
}

// Page i holds bytes (i * 7 + j) & 0xff at offset j, in both regions.
unsigned char pattern(unsigned long i, unsigned long j)
{
    return (unsigned char)((i * 7 + j) & 0xff);
}

void fill(unsigned char *r)
{
    for (unsigned long i = 0; i < NR; i++)
        for (unsigned long j = 0; j < P; j++)
            r[i * P + j] = pattern(i, j);
}

// The number of bytes that differ from the pattern (page `skip` excluded).
unsigned long damaged(const unsigned char *r, unsigned long skip)
{
    unsigned long bad = 0;
    for (unsigned long i = 0; i < NR; i++)
        for (unsigned long j = 0; i != skip && j < P; j++)
            bad += r[i * P + j] != pattern(i, j);
    return bad;
}

void merge_and_write()
{
    unsigned char *a = map_region(), *b = map_region();
    bool mapped = (unsigned long)a < -4095UL && (unsigned long)b < -4095UL;
    check("two regions", mapped, "mmap failed");
    if (!mapped)
        return;
    fill(a);
    fill(b);
    long base_sharing = counter("pages_sharing");
    expect("sharing before", base_sharing >= 0, 1);
    expect("mergeable a", u_madvise(a, NR * P, MADV_MERGEABLE), 0);
    expect("mergeable b", u_madvise(b, NR * P, MADV_MERGEABLE), 0);
    expect("pages_to_scan", set("pages_to_scan", "1000"), 4);
    expect("sleep_millisecs", set("sleep_millisecs", "1"), 1);
    expect("run 1", set("run", "1"), 1);
    bool merged = wait_counter("pages_sharing", base_sharing + (long)NR, true);
    check("pages_sharing shows the merge", merged, "ksmd did not merge within the guard");
    expect("pages_shared", counter("pages_shared") >= (long)NR, 1);

    // A write to the merged copy of b changes b alone.
    b[3 * P + 10] = 0xAB;
    expect("written byte", b[3 * P + 10], 0xAB);
    expect("rest of b's page", b[3 * P + 11], pattern(3, 11));
    expect("a's page untouched", a[3 * P + 10], pattern(3, 10));
    expect("a intact", (long)damaged(a, NR), 0);
    expect("b intact but for the written page", (long)damaged(b, 3), 0);
    if (merged)
        check("the write broke one sharing",
              wait_counter("pages_sharing", base_sharing + (long)NR - 1, false), "no change");

    expect("unmergeable a", u_madvise(a, NR * P, MADV_UNMERGEABLE), 0);
    expect("a after unmerging", (long)damaged(a, NR), 0);
    expect("run 2", set("run", "2"), 1);
    expect("pages_sharing after run 2", counter("pages_sharing"), 0);
    expect("pages_shared after run 2", counter("pages_shared"), 0);
    expect("full_scans after run 2", counter("full_scans"), 0);
    expect("b after unmerging", (long)damaged(b, 3), 0);
    expect("b's written byte kept", b[3 * P + 10], 0xAB);
    u_munmap(a, NR * P);
    u_munmap(b, NR * P);
}

void refusals()
{
    expect("run 3", set("run", "3"), -EINVAL);
    expect("run text", set("run", "go"), -EINVAL);
    expect("sleep text", set("sleep_millisecs", "soon"), -EINVAL);
    expect("run 0", set("run", "0"), 1);
    expect("run reads 0", counter("run"), 0);
    // Shared areas are never merged: the advice is accepted and ignored.
    void *s = u_mmap(nullptr, P, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    expect("mergeable on shared", u_madvise(s, P, MADV_MERGEABLE), 0);
    u_munmap(s, P);
    set("pages_to_scan", "100");
    set("sleep_millisecs", "20");
}

} // namespace

int main(int, char **, char **)
{
    mount_sysfs();
    merge_and_write();
    refusals();
    return all_ok ? 0 : 1;
}
