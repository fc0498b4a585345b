// Poisoned memory from a process: an injected error (MADV_HWPOISON) makes
// the next touch a SIGBUS that names the page and its size, or, with early
// kill, a signal at once; soft offlining (MADV_SOFT_OFFLINE) keeps the
// contents; both need CAP_SYS_ADMIN; /proc/meminfo counts what is lost; and
// vm/compact_memory compacts on a write.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/wait.h>

P_DEFINE_RESTORER;

namespace {

constexpr unsigned long P = 4096;
constexpr int SIGBUS_NR = 7;
constexpr int MCEERR_AR = 4, MCEERR_AO = 5;

// The fault part of the kernel's siginfo record.
struct k_siginfo {
    int signo, err, code;
    unsigned long addr;
    short addr_lsb;
    char pad[128 - 18];
};
static_assert(sizeof(k_siginfo) == 128);

volatile int got_code = -1, got_lsb = -1;
volatile unsigned long got_addr;

void bus_handler(int sig, k_siginfo *info, void *)
{
    got_code = info->code & 0xffff;
    got_addr = info->addr;
    got_lsb = info->addr_lsb;
    // Exit codes tell the parent what was seen.
    u_sys(__NR_exit_group, 40 + got_code);
}

unsigned char *map_page(unsigned char fill)
{
    long a = u_sys(__NR_mmap2, 0, (long)P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    auto *p = (unsigned char *)a;
    for (unsigned long i = 0; i < P; i++)
        p[i] = fill;
    return p;
}

long madvise(void *p, unsigned long len, int advice)
{
    return u_sys(__NR_madvise, (long)p, (long)len, advice);
}

long meminfo_kb(const char *key)
{
    char buf[2048] = {};
    if (p_read_text("/proc/meminfo", buf, sizeof buf - 1) <= 0)
        return -1;
    size_t klen = u_strlen(key);
    for (const char *line = buf; *line;) {
        if (!u_memcmp(line, key, klen)) {
            long v = 0;
            const char *d = line + klen;
            while (*d == ' ' || *d == ':')
                d++;
            while (*d >= '0' && *d <= '9')
                v = v * 10 + (*d++ - '0');
            return v;
        }
        while (*line && *line != '\n')
            line++;
        if (*line)
            line++;
    }
    return -1;
}

// The child touches the poisoned page: SIGBUS, action required, with the
// page's address and a 4 KiB precision.
int touch_poisoned(void *)
{
    unsigned char *p = map_page(0x33);
    if (madvise(p, P, MADV_HWPOISON) != 0)
        return 2;
    p_handle(SIGBUS_NR, (void (*)(int))bus_handler);
    volatile unsigned char c = p[100];
    (void)c;
    return 3;   // no signal
}

void checked_handler(int, k_siginfo *info, void *)
{
    bool ok = info->addr_lsb == 12 && (info->code & 0xffff) == MCEERR_AR;
    u_sys(__NR_exit_group, ok ? 50 : 51);
}

// The same with the record's details checked in the handler.
int touch_checked(void *)
{
    unsigned char *p = map_page(0x44);
    if (madvise(p, P, MADV_HWPOISON) != 0)
        return 2;
    p_handle(SIGBUS_NR, (void (*)(int))checked_handler);
    volatile unsigned char c = p[7];
    (void)c;
    return 3;
}

volatile unsigned long poisoned_addr;

void early_handler(int, k_siginfo *info, void *)
{
    bool ok = info->addr == poisoned_addr && info->addr_lsb == 12;
    u_sys(__NR_exit_group, ok ? 40 + (info->code & 0xffff) : 60);
}

int early_kill(void *)
{
    unsigned char *p = map_page(0x55);
    poisoned_addr = (unsigned long)p;
    p_handle(SIGBUS_NR, (void (*)(int))early_handler);
    madvise(p, P, MADV_HWPOISON);
    return 3;   // the signal comes on the way out of madvise
}

int unprivileged(void *)
{
    if (u_sys(__NR_setuid32, 65534) != 0)
        return 2;
    unsigned char *p = map_page(1);
    long a = madvise(p, P, MADV_HWPOISON);
    long b = madvise(p, P, MADV_SOFT_OFFLINE);
    return (a == -EPERM && b == -EPERM) ? 0 : 4;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The kB of line `key` in the smaps record of the mapping that holds addr;
// -1 when there is none.
long smaps_kb(unsigned long addr, const char *key)
{
    static char buf[32768];
    long fd = p_open("/proc/self/smaps", P_O_RDONLY);
    if (fd < 0)
        return -1;
    long n = 0, r;
    while (n < (long)sizeof buf - 1 && (r = p_read((int)fd, buf + n, sizeof buf - 1 - n)) > 0)
        n += r;
    p_close((int)fd);
    buf[n] = 0;
    size_t klen = u_strlen(key);
    bool in_record = false;
    for (const char *line = buf; *line;) {
        // A record starts with "start-end ".
        unsigned long start = 0, end = 0;
        const char *d = line;
        int digits = 0;
        for (; hex_digit(*d) >= 0; d++, digits++)
            start = start * 16 + (unsigned long)hex_digit(*d);
        if (digits >= 8 && *d == '-') {
            for (d++; hex_digit(*d) >= 0; d++)
                end = end * 16 + (unsigned long)hex_digit(*d);
            in_record = addr >= start && addr < end;
        } else if (in_record && !u_memcmp(line, key, klen)) {
            long v = 0;
            for (d = line + klen; *d == ' '; d++)
                ;
            while (*d >= '0' && *d <= '9')
                v = v * 10 + (*d++ - '0');
            return v;
        }
        while (*line && *line != '\n')
            line++;
        if (*line)
            line++;
    }
    return -1;
}

// smaps of a poisoned page: the entry that stands for it is neither a
// resident page nor a slot of a swap area.
int smaps_of_poisoned(void *)
{
    unsigned char *p = map_page(0x22);
    if (madvise(p, P, MADV_HWPOISON) != 0)
        return 2;
    long rss = smaps_kb((unsigned long)p, "Rss:"), swap = smaps_kb((unsigned long)p, "Swap:");
    if (rss < 0 || swap < 0)
        return 3;
    return rss == 0 && swap == 0 ? 0 : 10 + (int)swap;
}

int exit_code(int status)
{
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int main(int, char **, char **)
{
    u_sys(__NR_mkdir, (long)"/proc", 0555);
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);

    long corrupted = meminfo_kb("HardwareCorrupted");
    check("meminfo has HardwareCorrupted", corrupted >= 0, "no line");

    expect("hwpoison: touching the page is SIGBUS, action required",
           exit_code(u_fork_wait(touch_poisoned, nullptr)), 40 + MCEERR_AR);
    expect("hwpoison: the signal has the 4 KiB precision",
           exit_code(u_fork_wait(touch_checked, nullptr)), 50);
    expect("hwpoison: HardwareCorrupted counts both pages",
           meminfo_kb("HardwareCorrupted") - corrupted, 8);

    check("early kill on", p_write_text("/proc/sys/vm/memory_failure_early_kill", "1\n") > 0,
          "cannot write the sysctl");
    expect("hwpoison: early kill signals at once, action optional",
           exit_code(u_fork_wait(early_kill, nullptr)), 40 + MCEERR_AO);
    p_write_text("/proc/sys/vm/memory_failure_early_kill", "0\n");
    expect("hwpoison: smaps counts the poisoned page as neither Rss nor Swap",
           exit_code(u_fork_wait(smaps_of_poisoned, nullptr)), 0);

    // Soft offline: the page moves, the contents stay, the old frame is out.
    long before = meminfo_kb("HardwareCorrupted");
    unsigned char *p = map_page(0x66);
    p[5] = 0x77;
    expect("soft offline: madvise", madvise(p, P, MADV_SOFT_OFFLINE), 0);
    bool same = p[5] == 0x77;
    for (unsigned long i = 6; i < P && same; i++)
        same = p[i] == 0x66;
    check("soft offline: the contents stay", same, "bytes changed");
    p[9] = 1;
    check("soft offline: the page is still writable", p[9] == 1, "write lost");
    expect("soft offline: HardwareCorrupted counts the old frame",
           meminfo_kb("HardwareCorrupted") - before, 4);

    expect("hwpoison: needs CAP_SYS_ADMIN", exit_code(u_fork_wait(unprivileged, nullptr)), 0);

    check("compact_memory: a write compacts",
          p_write_text("/proc/sys/vm/compact_memory", "1\n") > 0, "write failed");
    return all_ok ? 0 : 1;
}
