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

// ksmd's progress is counted in full scans (passes over every registered
// space), not in time: how much guest time a pass takes depends on the
// host's speed. A space that joins mid-pass is behind the scan position, so
// its pages are first seen by the pass after the one in progress; a page
// merges in the second pass that sees it unchanged (the first records its
// checksum); a page written to is seen again by the next pass. Slack:
// passes that skip a page for a moment (locked, or held by reclaim).
constexpr long SCANS_TO_MERGE = 3;
constexpr long SCANS_TO_REVISIT = 2;
constexpr long SCANS_SLACK = 2;
// Only a stalled ksmd trips this: none of its counters moved in that long.
constexpr long long STALL_NS = 180LL * 1000000000LL;

enum class waited { met, scans_done, stalled };

const char *why(waited w, const char *scans_done)
{
    return w == waited::scans_done ? scans_done : "ksmd moved no counter within 180 s";
}

// What ksmd's work changes, page by page.
struct progress {
    long v[5];
    progress()
    {
        const char *names[] = { "full_scans", "pages_sharing", "pages_shared", "pages_unshared",
                                "pages_volatile" };
        for (unsigned long i = 0; i < sizeof(names) / sizeof(names[0]); i++)
            v[i] = counter(names[i]);
    }
    bool operator==(const progress &o) const
    {
        for (unsigned long i = 0; i < sizeof(v) / sizeof(v[0]); i++)
            if (v[i] != o.v[i])
                return false;
        return true;
    }
};

// Polls the counter until it reaches want, or until ksmd has completed
// `scans` more full scans than it had at `base_scans` without it.
waited wait_counter(const char *name, long want, bool at_least, long base_scans, long scans)
{
    progress seen;
    long long since = p_now_ns();
    for (;;) {
        // full_scans first: a value read after that many scans is their outcome.
        long done = counter("full_scans");
        long v = counter(name);
        if (at_least ? v >= want : v == want)
            return waited::met;
        if (done >= base_scans + scans + SCANS_SLACK)
            return waited::scans_done;
        if (p_now_ns() - since > STALL_NS) {
            progress now;
            if (now == seen)
                return waited::stalled;
            seen = now;
            since = p_now_ns();
        }
        p_sleep_ms(10);
    }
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
    long scans = counter("full_scans");
    expect("run 1", set("run", "1"), 1);
    waited w = wait_counter("pages_sharing", base_sharing + (long)NR, true, scans, SCANS_TO_MERGE);
    check("pages_sharing shows the merge", w == waited::met,
          why(w, "ksmd finished its scans without merging"));
    expect("pages_shared", counter("pages_shared") >= (long)NR, 1);

    // A write to the merged copy of b changes b alone.
    scans = counter("full_scans");
    b[3 * P + 10] = 0xAB;
    expect("written byte", b[3 * P + 10], 0xAB);
    expect("rest of b's page", b[3 * P + 11], pattern(3, 11));
    expect("a's page untouched", a[3 * P + 10], pattern(3, 10));
    expect("a intact", (long)damaged(a, NR), 0);
    expect("b intact but for the written page", (long)damaged(b, 3), 0);
    if (w == waited::met) {
        w = wait_counter("pages_sharing", base_sharing + (long)NR - 1, false, scans,
                         SCANS_TO_REVISIT);
        check("the write broke one sharing", w == waited::met,
              why(w, "ksmd revisited the page and kept the sharing"));
    }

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
