// Ends the machine the way its one argument says: "halt", "poweroff",
// "restart2" (a restart with a 300-byte command, of which the kernel keeps
// 255), "kexec" (loads /boot/tovra.img as a second kernel with
// kexec_load and starts it), or "restart-once" (a restart, then a halt in
// the boot that follows). Not a test case of its own: the boot tests that run it look
// for the kernel's last lines, or for the second kernel's first ones.
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/reboot.h>
#include <uapi/tovra/kexec.h>
#include <uapi/tovra/mman.h>

namespace {

constexpr unsigned long PAGE = 4096;
// Where the kernel's protected-mode part runs from.
constexpr unsigned long KERNEL_PHYS = 0x1000000;
// The parameter block, the command line and the entry stub, one page each.
constexpr unsigned long PARAMS_PHYS = 0x8000;
constexpr unsigned long CMDLINE_PHYS = PARAMS_PHYS + PAGE;
constexpr unsigned long STUB_PHYS = PARAMS_PHYS + 2 * PAGE;
// The marker the second kernel's command line carries.
constexpr char MARKER[] = " kexec_second_kernel";

// The parameter block's fields the loader fills (the boot protocol's).
constexpr unsigned OFF_ALT_MEM_K = 0x1e0;
constexpr unsigned OFF_E820_ENTRIES = 0x1e8;
constexpr unsigned OFF_SETUP_HEADER = 0x1f1;
constexpr unsigned OFF_SYSSIZE = 0x1f4;
constexpr unsigned OFF_JUMP = 0x200;
constexpr unsigned OFF_CMD_LINE_PTR = 0x228;
constexpr unsigned OFF_E820_MAP = 0x2d0;
constexpr unsigned E820_MAX = 128;
constexpr unsigned E820_RAM = 1, E820_RESERVED = 2;

long reboot(unsigned long cmd)
{
    return u_sys(__NR_reboot, (long)TOVRA_REBOOT_MAGIC1, (long)TOVRA_REBOOT_MAGIC2, (long)cmd, 0);
}

void put32(unsigned char *p, unsigned long v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

void put64(unsigned char *p, unsigned long long v)
{
    put32(p, (unsigned long)v);
    put32(p + 4, (unsigned long)(v >> 32));
}

unsigned long get32(const unsigned char *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (unsigned long)p[3] << 24;
}

bool starts(const char *s, const char *prefix)
{
    while (*prefix)
        if (*s++ != *prefix++)
            return false;
    return true;
}

unsigned long long hex(const char **p)
{
    unsigned long long v = 0;
    for (;; (*p)++) {
        char c = **p;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0)
            return v;
        v = v * 16 + (unsigned)d;
    }
}

// The machine's memory map from the top-level entries of /proc/iomem.
unsigned memory_map(unsigned char *params)
{
    static char iomem[16384];
    long fd = p_open("/proc/iomem", P_O_RDONLY);
    long len = 0, n;
    while (fd >= 0 && (n = p_read((int)fd, iomem + len, sizeof iomem - 1 - len)) > 0)
        len += n;
    p_close((int)fd);
    iomem[len > 0 ? len : 0] = 0;

    unsigned entries = 0;
    unsigned long long high_ram_end = 0;
    for (const char *line = iomem; *line && entries < E820_MAX;) {
        const char *p = line;
        if (*p != ' ') {
            unsigned long long start = hex(&p);
            p++;                                    // '-'
            unsigned long long end = hex(&p);
            p += 3;                                 // " : "
            unsigned type = starts(p, "System RAM") ? E820_RAM
                            : starts(p, "reserved") ? E820_RESERVED : 0;
            if (type) {
                unsigned char *e = params + OFF_E820_MAP + 20 * entries++;
                put64(e, start);
                put64(e + 8, end - start + 1);
                put32(e + 16, type);
                if (type == E820_RAM && start >= 0x100000 && end + 1 > high_ram_end)
                    high_ram_end = end + 1;
            }
        }
        while (*line && *line != '\n')
            line++;
        if (*line)
            line++;
    }
    params[OFF_E820_ENTRIES] = (unsigned char)entries;
    put32(params + OFF_ALT_MEM_K, (unsigned long)((high_ram_end - 0x100000) >> 10));
    return entries;
}

[[noreturn]] void fail(const char *what, long err)
{
    u_puts("reboot_end: ");
    u_puts(what);
    u_puts(" failed: ");
    u_putnum(err);
    u_puts("\n");
    u_exit(1);
}

// The first boot leaves a marker in a page the memory map reserves
// (memmap=4K$0x6000000: the machine keeps its memory across a reset) and
// restarts; the boot after the restart finds it, clears it and halts.
[[noreturn]] void restart_once()
{
    constexpr unsigned long MARK_PHYS = 0x6000000;
    constexpr unsigned long MARK = 0x52535431;      // "1TSR"
    long fd = p_open("/dev/mem", P_O_RDWR);
    if (fd < 0)
        fail("open /dev/mem", fd);
    unsigned long seen = 0;
    long n = p_pread((int)fd, &seen, sizeof seen, MARK_PHYS);
    if (n != (long)sizeof seen)
        fail("read the marker", n);
    const unsigned long next = seen == MARK ? 0 : MARK;
    n = p_pwrite((int)fd, &next, sizeof next, MARK_PHYS);
    if (n != (long)sizeof next)
        fail("write the marker", n);
    p_close((int)fd);
    if (seen == MARK)
        u_puts("reboot_end: the boot after the restart\n");
    // Whatever is still on its way to the console goes out first.
    u_sys(__NR_ioctl, 1, 0x5409 /* TCSBRK */, 1);
    fail("reboot", reboot(seen == MARK ? TOVRA_REBOOT_CMD_HALT : TOVRA_REBOOT_CMD_RESTART));
}

[[noreturn]] void kexec_second_kernel()
{
    // The image whole, in memory.
    const size_t max_image = 16 << 20;
    unsigned char *image = (unsigned char *)u_mmap(nullptr, max_image, PROT_READ | PROT_WRITE,
                                                   MAP_PRIVATE | MAP_ANONYMOUS);
    long fd = p_open("/boot/tovra.img", P_O_RDONLY);
    if (fd < 0)
        fail("open /boot/tovra.img", fd);
    size_t size = 0;
    for (long n; (n = p_read((int)fd, image + size, max_image - size)) > 0;)
        size += (size_t)n;
    p_close((int)fd);

    unsigned setup_sects = image[OFF_SETUP_HEADER] ? image[OFF_SETUP_HEADER] : 4;
    size_t kernel_offset = (setup_sects + 1) * 512;
    size_t kernel_size = get32(image + OFF_SYSSIZE) * 16;
    if (kernel_offset >= size)
        fail("image header", -EINVAL);
    if (kernel_size == 0 || kernel_size > size - kernel_offset)
        kernel_size = size - kernel_offset;

    // Parameter block, command line and stub: three pages in a row.
    static unsigned char low[3 * PAGE] __attribute__((aligned(4096)));
    unsigned char *params = low;
    // The header as the image has it: up to the end its jump names.
    size_t header_end = OFF_JUMP + 2 + image[OFF_JUMP + 1];
    for (size_t i = OFF_SETUP_HEADER; i < header_end && i < PAGE; i++)
        params[i] = image[i];
    put32(params + OFF_CMD_LINE_PTR, CMDLINE_PHYS);
    if (memory_map(params) == 0)
        fail("memory map", -ENOENT);

    char *cmdline = (char *)low + PAGE;
    long n = p_read_text("/proc/cmdline", cmdline, PAGE - sizeof MARKER);
    if (n > 0 && cmdline[n - 1] == '\n')
        cmdline[--n] = 0;
    for (size_t i = 0; i < sizeof MARKER; i++)
        cmdline[(n > 0 ? n : 0) + i] = MARKER[i];

    // The new kernel's entry wants ESI at the parameter block.
    unsigned char *stub = low + 2 * PAGE;
    const unsigned char code[] = {
        0xbe, 0, 0, 0, 0,                       // mov $params, %esi
        0x31, 0xed,                             // xor %ebp, %ebp
        0x31, 0xff,                             // xor %edi, %edi
        0xfc,                                   // cld
        0xfa,                                   // cli
        0xb8, 0, 0, 0, 0,                       // mov $kernel, %eax
        0xff, 0xe0,                             // jmp *%eax
    };
    for (size_t i = 0; i < sizeof code; i++)
        stub[i] = code[i];
    put32(stub + 1, PARAMS_PHYS);
    put32(stub + 12, KERNEL_PHYS);

    kexec_segment segs[2] = {
        { low, sizeof low, PARAMS_PHYS, sizeof low },
        { image + kernel_offset, kernel_size, KERNEL_PHYS,
          (kernel_size + PAGE - 1) & ~(PAGE - 1) },
    };
    long ret = u_sys(__NR_kexec_load, (long)STUB_PHYS, 2, (long)segs, KEXEC_ARCH_386);
    if (ret)
        fail("kexec_load", ret);
    // Whatever is still on its way to the console goes out first.
    u_sys(__NR_ioctl, 1, 0x5409 /* TCSBRK */, 1);
    fail("reboot", reboot(TOVRA_REBOOT_CMD_KEXEC));
}

} // namespace

int main(int argc, char **argv, char **)
{
    const char *how = argc > 1 ? argv[1] : "";
    if (starts(how, "halt"))
        fail("reboot", reboot(TOVRA_REBOOT_CMD_HALT));
    if (starts(how, "poweroff"))
        fail("reboot", reboot(TOVRA_REBOOT_CMD_POWER_OFF));
    if (starts(how, "restart2")) {
        static char command[301];
        for (int i = 0; i < 300; i++)
            command[i] = (char)('a' + i % 26);
        fail("reboot", u_sys(__NR_reboot, (long)TOVRA_REBOOT_MAGIC1, (long)TOVRA_REBOOT_MAGIC2C,
                             (long)TOVRA_REBOOT_CMD_RESTART2, (long)command));
    }
    if (starts(how, "kexec"))
        kexec_second_kernel();
    if (starts(how, "restart-once"))
        restart_once();
    u_puts("reboot_end: halt, poweroff, restart2, kexec or restart-once\n");
    return 1;
}
