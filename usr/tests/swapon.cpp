// swapon and swapoff on the RAM test disk: headers that must be
// refused change nothing (/proc/swaps, sysinfo), a good one is activated
// once, listed, refused a second time, kept by a swapoff that has no room
// to bring its pages back, and removed by the next.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <tovra_user_swap.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/sysinfo.h>

namespace {

constexpr const char *DISK = "/dev/testblk0";
constexpr unsigned long P = 4096;

unsigned char page[P];

void put32(unsigned long off, unsigned int v, bool swapped = false)
{
    if (swapped)
        v = __builtin_bswap32(v);
    for (int i = 0; i < 4; i++)
        page[off + i] = (unsigned char)(v >> (8 * i));
}

// A header: last_page, bad pages, the signature; version 1 unless told.
// Writes the first n_listed of the nr_bad entries the header claims.
void header(unsigned int last_page, unsigned int nr_bad, const unsigned int *bad,
            bool signature = true, unsigned int version = 1, bool swapped = false,
            unsigned int n_listed = ~0U)
{
    for (unsigned long i = 0; i < P; i++)
        page[i] = 0;
    put32(1024, version, swapped);
    put32(1028, last_page, swapped);
    put32(1032, nr_bad, swapped);
    for (unsigned int i = 0; i < nr_bad && i < n_listed && i < 637; i++)
        put32(1536 + 4 * i, bad[i], swapped);
    if (signature) {
        const char *m = "SWAPSPACE2";
        for (int i = 0; i < 10; i++)
            page[P - 10 + i] = (unsigned char)m[i];
    }
}

long write_header(const char *path)
{
    long fd = p_open(path, O_RDWR);
    if (fd < 0)
        return fd;
    long n = p_pwrite((int)fd, page, P, 0);
    p_close((int)fd);
    return n == (long)P ? 0 : -1;
}

long swapon(const char *path, long flags) { return u_sys(__NR_swapon, (long)path, flags); }
long swapoff(const char *path) { return u_sys(__NR_swapoff, (long)path); }

unsigned long total_swap()
{
    struct sysinfo si;
    if (u_sys(__NR_sysinfo, (long)&si))
        return ~0UL;
    return si.totalswap * si.mem_unit;
}

// Whether /proc/swaps has a line for path; its text in line.
bool listed(const char *path, char *line, size_t size)
{
    static char text[4096];
    if (p_read_text("/proc/swaps", text, sizeof(text)) <= 0)
        return false;
    size_t n = u_strlen(path);
    for (char *p = text; *p; p++) {
        if ((p == text || p[-1] == '\n') && u_memcmp(p, path, n) == 0 && p[n] == ' ') {
            size_t i = 0;
            while (p[i] && p[i] != '\n' && i + 1 < size) {
                line[i] = p[i];
                i++;
            }
            line[i] = 0;
            return true;
        }
    }
    return false;
}

bool contains(const char *s, const char *w)
{
    size_t n = u_strlen(w);
    for (; *s; s++) {
        if (u_memcmp(s, w, n) == 0)
            return true;
    }
    return false;
}

struct bad_case {
    const char *what;
    unsigned int last_page;
    unsigned int nr_bad;
    unsigned int bad[2];
    bool signature;
    unsigned int version;
    long flags;
    long err;
};

} // namespace

int main(int, char **, char **)
{
    char line[256];
    const unsigned long total0 = total_swap();
    // The disk's own size: one page past its end is too long.
    u_sys(__NR_mkdir, (long)"/sys", 0555);
    u_sys(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    char size[32] = {};
    const char *sp = size;
    p_read_text("/sys/block/testblk0/size", size, sizeof(size));
    const unsigned int disk_pages = (unsigned int)(sw_parse(sp) / 8);
    check("disk size known", disk_pages >= 2048, size);
    // 8 MiB: pages 0..2047.
    const bad_case cases[] = {
        {"no signature", 2047, 0, {}, false, 1, 0, -22},
        {"version 2", 2047, 0, {}, true, 2, 0, -22},
        {"longer than the disk", disk_pages, 0, {}, true, 1, 0, -22},
        {"a bad page past the last", 100, 1, {101}, true, 1, 0, -22},
        {"bad page 0", 2047, 1, {0}, true, 1, 0, -22},
        {"more bad pages than the header holds", 2047, 638, {5}, true, 1, 0, -22},
        {"only the header", 0, 0, {}, true, 1, 0, -22},
        {"unknown flags", 2047, 0, {}, true, 1, 1L << 20, -22},
    };
    for (const bad_case &c : cases) {
        header(c.last_page, c.nr_bad, c.bad, c.signature, c.version, false, 2);
        check(c.what, write_header(DISK) == 0, "header not written");
        expect(c.what, swapon(DISK, c.flags), c.err);
        check(c.what, !listed(DISK, line, sizeof(line)), "listed in /proc/swaps");
        expect(c.what, (long)total_swap(), (long)total0);
    }

    // A file on a file system without a block map: the header is fine,
    // the file cannot be mapped.
    header(3, 0, nullptr);
    long fd = p_open("/swapfile.test", O_RDWR | O_CREAT, 0600);
    check("swap file created", fd >= 0, "open");
    if (fd >= 0) {
        for (unsigned long i = 0; i < 4; i++)
            p_pwrite((int)fd, page, P, i * P);
        p_close((int)fd);
        expect("swap file without a block map", swapon("/swapfile.test", 0), -22);
        u_sys(__NR_unlink, (long)"/swapfile.test");
    }

    // Written on a machine of the other byte order: accepted.
    const unsigned int bad[] = {7};
    header(2047, 1, bad, true, 1, true);
    check("byte-swapped header written", write_header(DISK) == 0, "write");
    expect("byte-swapped header", swapon(DISK, 0x8000 | 3), 0);
    expect("byte-swapped: size without the header and the bad page",
           (long)(total_swap() - total0), 2046L * 4096);
    expect("byte-swapped off", swapoff(DISK), 0);

    header(2047, 0, nullptr);
    check("good header written", write_header(DISK) == 0, "write");
    expect("swapon", swapon(DISK, 0x8000 | 7), 0);
    bool on = listed(DISK, line, sizeof(line));
    check("listed in /proc/swaps", on, "missing");
    if (on) {
        check("a partition of 8188 KiB, none used, priority 7",
              contains(line, "partition\t8188\t0\t7"), line);
    }
    expect("sysinfo counts it", (long)(total_swap() - total0), 2047L * 4096);
    expect("swapon twice", swapon(DISK, 0), -16);

    // No room to bring the area's pages back: refused, and it stays.
    char old_mode[16] = {}, old_ratio[16] = {};
    p_read_text("/proc/sys/vm/overcommit_memory", old_mode, sizeof(old_mode));
    p_read_text("/proc/sys/vm/overcommit_ratio", old_ratio, sizeof(old_ratio));
    p_write_text("/proc/sys/vm/overcommit_ratio", "0");
    p_write_text("/proc/sys/vm/overcommit_memory", "2");
    expect("swapoff without room", swapoff(DISK), -12);
    p_write_text("/proc/sys/vm/overcommit_memory", old_mode);
    p_write_text("/proc/sys/vm/overcommit_ratio", old_ratio);
    check("still listed after the refused swapoff", listed(DISK, line, sizeof(line)), "gone");
    expect("still counted", (long)(total_swap() - total0), 2047L * 4096);

    expect("swapoff", swapoff(DISK), 0);
    check("gone from /proc/swaps", !listed(DISK, line, sizeof(line)), line);
    expect("sysinfo back", (long)total_swap(), (long)total0);
    expect("swapoff again", swapoff(DISK), -22);
    return all_ok ? 0 : 1;
}
