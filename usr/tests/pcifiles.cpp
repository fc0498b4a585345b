// The PCI functions of the emulator's PC machine as user space sees them:
// the identification files and configuration space under /sys/bus/pci,
// the I/O and memory BAR files, the table and per-function files of
// /proc/bus/pci, and what a caller without the administrator's rights
// is refused or clipped to.
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/capability.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/pci.h>

namespace {

// path() glues this prefix, one of the bus addresses below and a file name together, so SYS, IDE
// and "config" give "/sys/bus/pci/devices/0000:00:01.1/config".
constexpr char SYS[] = "/sys/bus/pci/devices/";
constexpr char HOST[] = "0000:00:00.0";     // i440FX host bridge
constexpr char IDE[] = "0000:00:01.1";      // PIIX IDE: I/O BAR 4
constexpr char VGA[] = "0000:00:02.0";      // standard VGA: prefetchable memory BAR 0

// Joins the prefix, the function's address, a slash and the file name into out and terminates it.
// It does not know the size of out: prefix, address and slash take 21 + 12 + 1 = 34 bytes, so the
// callers' 128 leave ample space for the file names used here.
void path(char *out, const char *dev, const char *file)
{
    char *p = out;
    const char *parts[] = { SYS, dev, "/", file };
    for (const char *s : parts)
        while (*s)
            *p++ = *s++;
    *p = 0;
}

// Passes on the result of p_read_text, which the tests compare both with a byte count and with a
// negative error such as -ENOENT. On success buf holds terminated text that same() and hex() can
// walk.
long read_file(const char *dev, const char *file, char *buf, size_t size)
{
    char p[128];
    path(p, dev, file);
    return p_read_text(p, buf, size);
}

// Equal only as whole strings: the lengths are compared first, so "0x8086" without its newline
// does not pass for "0x8086\n", and the comparison never runs past the shorter text.
bool same(const char *a, const char *b)
{
    size_t n = u_strlen(b);
    return u_strlen(a) == n && u_memcmp(a, b, n) == 0;
}

// Reads a lower-case hexadecimal number and stops at the first character that is no digit, which
// end then points to. "0x1f " gives 1, then 1 * 16 + 15 = 31, with end at the blank. Text without
// digits gives 0.
unsigned long long hex(const char *s, const char **end = nullptr)
{
    unsigned long long v = 0;
    if (s[0] == '0' && s[1] == 'x')
        s += 2;
    // Right-aligned fields, as in /proc/bus/pci/devices, have blanks ahead of the digits. A "0x"
    // counts only at the very start: after blanks the number would end at the "x" with value 0.
    while (*s == ' ')
        s++;
    for (;; s++) {
        int d = *s >= '0' && *s <= '9' ? *s - '0' : *s >= 'a' && *s <= 'f' ? *s - 'a' + 10 : -1;
        if (d < 0)
            break;
        v = v * 16 + (unsigned)d;
    }
    if (end)
        *end = s;
    return v;
}

// Line n (from 0) of the "resource" file: start, end and flags.
void resource_line(const char *dev, int n, unsigned long long out[3])
{
    char buf[2048];
    read_file(dev, "resource", buf, sizeof(buf));
    const char *s = buf;
    // Each round consumes one line with its newline. The inner loop also stops at the terminator,
    // so for a text with fewer lines the three results are 0 instead of a read past the end.
    for (int i = 0; i < n; i++)
        while (*s && *s++ != '\n') {}
    // hex() leaves s at the separator after the number and one blank is stepped over. The newline
    // after the third number is not a blank, so s stays on this line.
    for (int i = 0; i < 3; i++)
        out[i] = hex(s, &s), s += *s == ' ';
}

// Compares each file's full text, newline included, with the expected string, and passes the text
// read as the detail of a failed check. The modalias row covers vendor, device, subsystem and
// class in a single string.
void identification()
{
    struct {
        const char *dev, *file, *want;
    } cases[] = {
        { HOST, "vendor", "0x8086\n" },
        { HOST, "device", "0x1237\n" },
        { HOST, "class", "0x060000\n" },
        { IDE, "device", "0x7010\n" },
        { IDE, "class", "0x010180\n" },
        { VGA, "vendor", "0x1234\n" },
        { VGA, "modalias", "pci:v00001234d00001111sv00001AF4sd00001100bc03sc00i00\n" },
        { VGA, "local_cpulist", "0-31\n" },
    };
    char buf[256];
    for (auto &c : cases) {
        read_file(c.dev, c.file, buf, sizeof(buf));
        check(c.file, same(buf, c.want), buf);
    }
    char cnt[2048];
    read_file(IDE, "resource", cnt, sizeof(cnt));
    int lines = 0;
    for (const char *s = cnt; *s; s++)
        lines += *s == '\n';
    expect("resource: 13 lines for a function without a bus behind it", lines, 13);
    // The error of the failed open comes back through read_file, so a missing file shows as
    // -ENOENT.
    expect("boot_vga only on display functions", read_file(IDE, "boot_vga", buf, sizeof(buf)),
           -ENOENT);
    // One digit and a newline make 2 bytes; the digit itself is not compared.
    expect("boot_vga of the display function", read_file(VGA, "boot_vga", buf, sizeof(buf)), 2);
}

long open_dev(const char *dev, const char *file, int flags)
{
    char p[128];
    path(p, dev, file);
    return p_open(p, flags);
}

// The configuration space through "config" agrees with the text files.
void config_privileged()
{
    // This descriptor serves all reads and writes below, and the first full read into cfg is the
    // reference that the partial reads are compared with.
    long fd = open_dev(IDE, "config", P_O_RDWR);
    expect("config opens for writing as the administrator", fd >= 0, 1);
    if (fd < 0)
        return;
    unsigned char cfg[256];
    expect("config reads 256 bytes", p_pread((int)fd, cfg, 256, 0), 256);
    // Configuration space is little-endian: the bytes 0x86, 0x80 at offset 0 make 0x86 | 0x80 << 8
    // = 0x8086.
    expect("config: vendor at 0", cfg[0] | cfg[1] << 8, 0x8086);
    expect("config: device at 2", cfg[2] | cfg[3] << 8, 0x7010);
    // The programming interface is at 9, the subclass at 10 and the base class at 11, so 0x80,
    // 0x01, 0x01 combine to 0x010180, the number the "class" file shows.
    expect("config: class at 9", cfg[9] | cfg[10] << 8 | cfg[11] << 16, 0x010180);
    struct {
        const char *name;
        unsigned long off;
        size_t n;
        long want;
    } clips[] = {
        { "config: 8 bytes at 252 give 4", 252, 8, 4 },
        { "config: reads at the end give 0", 256, 4, 0 },
        { "config: 3 bytes at an odd offset", 1, 3, 3 },
    };
    // Only the bytes returned are compared. At offset 252 that is 256 - 252 = 4 of the 8 asked
    // for; at offset 256 nothing is returned and cfg is not touched past its end.
    for (auto &c : clips) {
        unsigned char b[8] = {};
        long got = p_pread((int)fd, b, c.n, c.off);
        expect(c.name, got, c.want);
        if (got > 0)
            check("  and the bytes match", u_memcmp(b, cfg + c.off, (size_t)got) == 0, "");
    }
    // The interrupt line register is scratch for the function: write, read back, restore.
    unsigned char line = cfg[0x3c], other = (unsigned char)(line ^ 0x5a), back = 0;
    expect("config write of one byte", p_pwrite((int)fd, &other, 1, 0x3c), 1);
    p_pread((int)fd, &back, 1, 0x3c);
    expect("the byte written reads back", back, other);
    expect("config write at the end gives 0", p_pwrite((int)fd, &other, 1, 256), 0);
    // Puts the saved byte back before the descriptor is closed, so later readers of the register
    // find the value from before the test.
    p_pwrite((int)fd, &line, 1, 0x3c);
    p_close((int)fd);
}

// Must run in a child process: setting all three user ids gives up root for good, and main still
// needs it. The result becomes the child's exit status, 0 for success.
int config_unprivileged(void *)
{
    // This open has to come before the change of ids. The last row of the table reads through it
    // afterwards and still gets 256 bytes, which shows that the limit goes by who opened the file
    // and not by who reads it.
    long held = open_dev(IDE, "config", P_O_RDONLY);    // opened with the right
    u_setresuid(65534, 65534, 65534);
    long fd = open_dev(IDE, "config", P_O_RDONLY);
    unsigned char b[256];
    // For the second descriptor the file seems to end at 64: from offset 60 only 64 - 60 = 4 bytes
    // are left, and at 64 none.
    struct {
        const char *name;
        long fd;
        unsigned long off;
        size_t n;
        long want;
    } cases[] = {
        { "unprivileged: 256 bytes give the 64 of the header", fd, 0, 256, 64 },
        { "unprivileged: 8 bytes at 60 give 4", fd, 60, 8, 4 },
        { "unprivileged: at 64 give 0", fd, 64, 4, 0 },
        { "opened by the administrator: all 256", held, 0, 256, 256 },
    };
    for (auto &c : cases)
        expect(c.name, p_pread((int)c.fd, b, c.n, c.off), c.want);
    expect("unprivileged: config does not open for writing",
           open_dev(IDE, "config", P_O_WRONLY), -EACCES);
    // The lambda opens, reads and closes within the argument, asking for 256 bytes so that the 64
    // returned come from the kernel's limit and not from the request.
    expect("unprivileged: /proc file reads 64 bytes", [] {
        long pfd = p_open("/proc/bus/pci/00/01.1", P_O_RDONLY);
        unsigned char x[256];
        long n = p_read((int)pfd, x, sizeof(x));
        p_close((int)pfd);
        return n;
    }(), 64);
    return all_ok ? 0 : 1;
}

// Without CAP_SYS_ADMIN, still uid 0: the file opens but "enabled" refuses.
int enabled_without_capability(void *)
{
    // Version 3 describes capabilities as two 32-bit halves, hence two data elements; pid 0 means
    // the calling process.
    __user_cap_header_struct h = { _TOVRA_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct d[2];
    u_capget(&h, d);
    // The current sets are read first so that only this one bit changes. The uid stays 0, so the
    // file modes still let the open through and the refusal comes from the write itself: EPERM,
    // where a refused open would give EACCES.
    d[0].effective &= ~(1U << CAP_SYS_ADMIN);
    expect("drop CAP_SYS_ADMIN", u_capset(&h, d), 0);
    char p[128];
    path(p, IDE, "enabled");
    expect("enabled: write without CAP_SYS_ADMIN: EPERM", p_write_text(p, "1"), -EPERM);
    path(p, IDE, "msi_bus");
    expect("msi_bus: write without CAP_SYS_ADMIN: EPERM", p_write_text(p, "0"), -EPERM);
    return all_ok ? 0 : 1;
}

void enabled_and_rescan()
{
    char p[128], buf[32];
    path(p, HOST, "enabled");
    read_file(HOST, "enabled", buf, sizeof(buf));
    // Disabling is an error only at a count of zero, so the check runs only when the file shows
    // that state.
    if (same(buf, "0\n"))
        expect("enabled: 0 on a disabled function: EIO", p_write_text(p, "0"), -EIO);
    expect("enabled: a bad number: EINVAL", p_write_text(p, "x"), -EINVAL);
    expect("bus rescan", p_write_text("/sys/bus/pci/rescan", "1"), 1);
    // The 7 bytes are "0x8086" and its newline, so the count alone tells that the device directory
    // still answers.
    expect("the host bridge is still there after the rescan",
           read_file(HOST, "vendor", buf, sizeof(buf)), 7);
    // The alignment list keeps what was written, newline and all.
    const char list[] = "12@0000:00:1f.0;00:1e.0\n";
    // sizeof counts the terminator, which is not written: the list is 24 characters long and its
    // array 25. It also fits the 32-byte buf when read back.
    expect("resource_alignment store", p_write_text("/sys/bus/pci/resource_alignment", list),
           (long)sizeof(list) - 1);
    p_read_text("/sys/bus/pci/resource_alignment", buf, sizeof(buf));
    check("resource_alignment shows it unchanged", same(buf, list), buf);
    p_write_text("/sys/bus/pci/resource_alignment", "");
    expect("bus rescan file of the root bus",
           p_write_text("/sys/class/pci_bus/0000:00/rescan", "1"), 1);
}

// I/O BAR 4 of the IDE function: port reads of one width, nothing past the end.
void io_bar()
{
    // The end address in "resource" is inclusive, hence the + 1: a range 0xc040 to 0xc04f is 16
    // ports. The offsets at the end of the BAR are derived from this length and not written as
    // constants.
    unsigned long long r[3];
    resource_line(IDE, 4, r);
    unsigned long len = (unsigned long)(r[1] - r[0] + 1);
    long fd = open_dev(IDE, "resource4", P_O_RDWR);
    expect("resource4 opens", fd >= 0, 1);
    if (fd < 0)
        return;
    unsigned char b[8];
    struct {
        const char *name;
        size_t n;
        unsigned long off;
        long want;
    } cases[] = {
        { "resource4: one byte", 1, 0, 1 },
        { "resource4: a word", 2, 2, 2 },
        { "resource4: a dword", 4, 4, 4 },
        { "resource4: three bytes: EINVAL", 3, 0, -EINVAL },
        // The file's size clips a read across the end to the byte before it.
        { "resource4: a word across the end reads one byte", 2, len - 1, 1 },
        { "resource4: past the end: 0", 1, len, 0 },
    };
    // The two cases at the end depend on len: with 16 ports, 2 bytes at offset 15 are clipped to
    // 1, which is again a valid port width, and offset 16 is the end of the file.
    for (auto &c : cases)
        expect(c.name, p_pread((int)fd, b, c.n, c.off), c.want);
    expect("resource4: I/O space cannot be mapped",
           u_mmap2(0, 4096, PROT_READ, MAP_SHARED, (int)fd, 0), -EINVAL);
    p_close((int)fd);
}

// Memory BAR 0 of the VGA function is its frame buffer: a mapping writes it.
void memory_bar()
{
    unsigned long long r[3];
    resource_line(VGA, 0, r);
    // u_mmap2 takes its offset in pages, so the BAR is measured in pages too; the last valid
    // offset is pages - 1.
    unsigned long pages = (unsigned long)((r[1] - r[0] + 1) / 4096);
    long fd = open_dev(VGA, "resource0", P_O_RDWR);
    expect("resource0 opens", fd >= 0, 1);
    if (fd < 0)
        return;
    long a = u_mmap2(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, pages - 1);
    // An address in the upper half of memory is negative as a long. Only -4095 to -1 are errors,
    // so anything else that is not 0 counts as a mapping.
    expect("resource0: the last page maps", a > 0 || a < -4095, 1);
    if (a > 0 || a < -4095) {
        // volatile forces a real store and a real load through the mapping; otherwise the compiler
        // could compare the constant with itself.
        volatile unsigned int *w = (volatile unsigned int *)a;
        w[3] = 0x5aa5c33c;
        expect("the frame buffer keeps a word", w[3], 0x5aa5c33c);
        u_munmap((void *)a, 4096);
    }
    expect("resource0: a page past the end: EINVAL",
           u_mmap2(0, 4096, PROT_READ, MAP_SHARED, (int)fd, pages), -EINVAL);
    // Here the first page is valid and only the second lies outside, so start and length must be
    // checked together.
    expect("resource0: two pages from the last: EINVAL",
           u_mmap2(0, 8192, PROT_READ, MAP_SHARED, (int)fd, pages - 1), -EINVAL);
    p_close((int)fd);
}

void proc_files()
{
    char buf[4096];
    long n = p_read_text("/proc/bus/pci/devices", buf, sizeof(buf));
    expect("/proc/bus/pci/devices reads", n > 0, 1);
    // Bus and device number come first as four hex digits, then vendor and device id. Only this
    // prefix is compared, without the array's terminator.
    const char want[] = "0000\t80861237\t";
    check("the first line is the host bridge", u_memcmp(buf, want, sizeof(want) - 1) == 0, buf);
    // Bus 0, slot 2: 0010 is the first field of the VGA line.
    const char *line = buf;
    // Slot 2, function 0 is 2 * 8 + 0 = 16, written 10. The inner loop moves on by whole lines, so
    // "0010" in the middle of another field cannot match.
    while (*line && !(line[0] == '0' && line[1] == '0' && line[2] == '1' && line[3] == '0'))
        while (*line && *line++ != '\n') {}
    int tabs = 0;
    const char *s = line;
    for (; *s && *s != '\n'; s++)
        tabs += *s == '\t';
    expect("a line has 17 tabs", tabs, 17);
    // s stopped at the newline or the terminator, so s[-1] is the line's last character; s > line
    // covers an empty line.
    check("no driver: the line ends with a tab", s > line && s[-1] == '\t', "");
    unsigned long long r[3];
    resource_line(VGA, 0, r);
    // The fields before BAR 0 are skipped by their three tabs; hex() then skips the padding of the
    // field itself.
    const char *f = line;
    for (int i = 0; i < 3; i++)
        while (*f++ != '\t') {}
    unsigned long long bar0 = hex(f);
    // "resource" gives the plain start address, while this file keeps the low bits of the BAR. Bit
    // 3 marks prefetchable memory: a start of 0xfd000000 appears as 0xfd000008.
    expect("BAR 0 with its type bits (prefetchable)", (long)(bar0 == (r[0] | 8)), 1);

    long fd = p_open("/proc/bus/pci/00/02.0", P_O_RDWR);
    expect("/proc/bus/pci/00/02.0 opens", fd >= 0, 1);
    if (fd < 0)
        return;
    // The buffer is larger than configuration space, so a result of 256 shows that the file ends
    // there.
    unsigned char cfg[300];
    expect("a /proc file reads 256 bytes as the administrator", p_read((int)fd, cfg, sizeof(cfg)),
           256);
    expect("vendor in the /proc file", cfg[0] | cfg[1] << 8, 0x1234);
    expect("seek past the end: EINVAL", p_lseek((int)fd, 257, 0), -EINVAL);
    expect("controller number", p_ioctl((int)fd, PCIIOC_CONTROLLER, 0), 0);
    expect("unknown request: EINVAL", p_ioctl((int)fd, PCIIOC_BASE | 0x7f, 0), -EINVAL);
    // The offset of a /proc mapping is a bus address, here in pages: 0xfd000000 >> 12 is 0xfd000.
    unsigned long page = (unsigned long)(r[0] >> 12);
    expect("map at offset 0: ENODEV", u_mmap2(0, 4096, PROT_READ, MAP_SHARED, (int)fd, 0),
           -ENODEV);
    // Has to run before the request that chooses memory. It is the same mapping that succeeds
    // afterwards, so the descriptor's I/O or memory state is the only difference.
    expect("map before choosing memory: EINVAL",
           u_mmap2(0, 4096, PROT_READ, MAP_SHARED, (int)fd, page), -EINVAL);
    expect("choose memory", p_ioctl((int)fd, PCIIOC_MMAP_IS_MEM, 0), 0);
    long a = u_mmap2(0, 4096, PROT_READ, MAP_SHARED, (int)fd, page);
    expect("map at the bus address", a > 0 || a < -4095, 1);
    if (a > 0 || a < -4095)
        u_munmap((void *)a, 4096);
    p_close((int)fd);
}

// The firmware's slots (a _SUN for every free number of the root bus, 3
// upwards) and, without a label from the firmware, no label files.
void slots_and_labels()
{
    char buf[64];
    // "0000:00:05" and a newline are 11 bytes; the address names the slot without a function
    // number.
    expect("slot 5's address", p_read_text("/sys/bus/pci/slots/5/address", buf, sizeof(buf)), 11);
    check("slot 5's address", same(buf, "0000:00:05\n"), buf);
    const char *speeds[] = { "/sys/bus/pci/slots/5/max_bus_speed",
                             "/sys/bus/pci/slots/5/cur_bus_speed" };
    // The speeds depend on the machine, so only the form is checked: at least one character and
    // then a newline.
    for (const char *f : speeds) {
        long n = p_read_text(f, buf, sizeof(buf));
        check(f, n > 1 && buf[n - 1] == '\n', buf);
    }
    expect("slot files are read-only", p_open("/sys/bus/pci/slots/5/address", P_O_WRONLY), -EACCES);
    expect("no label", read_file(IDE, "label", buf, sizeof(buf)), -ENOENT);
    expect("no index", read_file(IDE, "index", buf, sizeof(buf)), -ENOENT);
    expect("no acpi_index", read_file(IDE, "acpi_index", buf, sizeof(buf)), -ENOENT);
}

} // namespace

// The parts that give up rights run in forked children, so this process keeps root and its
// capabilities for everything that follows.
int main(int, char **, char **)
{
    identification();
    config_privileged();
    expect("unprivileged reader", u_fork_wait(config_unprivileged, nullptr), 0);
    expect("root without CAP_SYS_ADMIN", u_fork_wait(enabled_without_capability, nullptr), 0);
    enabled_and_rescan();
    io_bar();
    memory_bar();
    proc_files();
    slots_and_labels();
    return all_ok ? 0 : 1;
}
