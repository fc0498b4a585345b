// reboot and kexec_load without taking the machine down: the magic numbers
// and commands that are refused, the Ctrl-Alt-Del switch, privilege, the
// segment checks of kexec_load, loading and unloading an image, and the
// kexec files of /sys/kernel.
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/reboot.h>
#include <uapi/tovra/kexec.h>

namespace {

constexpr long OTHER_UID = 1000;
constexpr unsigned long PAGE = 4096;
constexpr unsigned long MIB = 1ul << 20;

long reboot(unsigned long m1, unsigned long m2, unsigned long cmd, const void *arg = nullptr)
{
    return u_sys(__NR_reboot, (long)m1, (long)m2, (long)cmd, (long)arg);
}

long kexec_load(unsigned long entry, unsigned long n, const kexec_segment *segs,
                unsigned long flags)
{
    return u_sys(__NR_kexec_load, (long)entry, (long)n, (long)segs, (long)flags);
}

char text[256];

const char *read_file(const char *path)
{
    p_read_text(path, text, sizeof text);
    return text;
}

bool same(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

// Commands that would end the machine are never sent: every row fails
// before any work.
void magic_numbers()
{
    const unsigned long M1 = TOVRA_REBOOT_MAGIC1, M2 = TOVRA_REBOOT_MAGIC2;
    const unsigned long BAD_POINTER = 0xc0000000;
    struct {
        const char *name;
        unsigned long m1, m2, cmd;
        const void *arg;
        long want;
    } rows[] = {
        { "wrong first magic", 0xfee1deac, M2, TOVRA_REBOOT_CMD_CAD_ON, nullptr, -EINVAL },
        { "first magic swapped in", M2, M1, TOVRA_REBOOT_CMD_CAD_ON, nullptr, -EINVAL },
        { "wrong second magic", M1, 0x28121968, TOVRA_REBOOT_CMD_CAD_ON, nullptr, -EINVAL },
        { "second magic 0", M1, 0, TOVRA_REBOOT_CMD_CAD_ON, nullptr, -EINVAL },
        { "unknown command", M1, M2, 0x12345678, nullptr, -EINVAL },
        { "kexec with no image", M1, M2, TOVRA_REBOOT_CMD_KEXEC, nullptr, -EINVAL },
        { "restart2, command faults", M1, M2, TOVRA_REBOOT_CMD_RESTART2,
          (const void *)BAD_POINTER, -EFAULT },
        { "cad on, magic 2A", M1, TOVRA_REBOOT_MAGIC2A, TOVRA_REBOOT_CMD_CAD_ON, nullptr, 0 },
        { "cad off, magic 2B", M1, TOVRA_REBOOT_MAGIC2B, TOVRA_REBOOT_CMD_CAD_OFF, nullptr, 0 },
        { "cad on, magic 2C", M1, TOVRA_REBOOT_MAGIC2C, TOVRA_REBOOT_CMD_CAD_ON, nullptr, 0 },
    };
    for (const auto &r : rows)
        expect(r.name, reboot(r.m1, r.m2, r.cmd, r.arg), r.want);

    expect("cad off", reboot(M1, M2, TOVRA_REBOOT_CMD_CAD_OFF), 0);
    check("ctrl-alt-del reads 0", same(read_file("/proc/sys/kernel/ctrl-alt-del"), "0\n"), text);
    expect("cad on", reboot(M1, M2, TOVRA_REBOOT_CMD_CAD_ON), 0);
    check("ctrl-alt-del reads 1", same(read_file("/proc/sys/kernel/ctrl-alt-del"), "1\n"), text);

    // Software suspend is hibernation: it runs and fails for want of a swap
    // area, or earlier, where the memory in use leaves no room for its copy.
    long r = reboot(M1, M2, TOVRA_REBOOT_CMD_SW_SUSPEND);
    check("hibernation without a swap area", r == -ENODEV || r == -ENOMEM, "another result");
}

// Without the capability both calls refuse before looking at anything else.
int unprivileged(void *)
{
    if (u_setresuid(OTHER_UID, OTHER_UID, OTHER_UID))
        return 10;
    bool ok = u_expect("reboot, other user", reboot(TOVRA_REBOOT_MAGIC1, TOVRA_REBOOT_MAGIC2,
                                                    TOVRA_REBOOT_CMD_CAD_ON), -EPERM);
    ok &= u_expect("reboot, other user, bad magic", reboot(0, 0, TOVRA_REBOOT_CMD_RESTART),
                   -EPERM);
    kexec_segment seg = { text, 16, MIB, PAGE };
    ok &= u_expect("kexec_load, other user", kexec_load(MIB, 1, &seg, 0), -EPERM);
    return ok ? 0 : 1;
}

// One bad table per row; the call refuses it and nothing is loaded.
void bad_segments()
{
    static char data[PAGE];
    static kexec_segment many[KEXEC_SEGMENT_MAX + 1];
    for (unsigned i = 0; i <= KEXEC_SEGMENT_MAX; i++)
        many[i] = { data, 0, 16 * MIB + i * PAGE, PAGE };

    struct {
        const char *name;
        kexec_segment segs[2];
        unsigned long nr, flags;
        long want;
    } rows[] = {
        { "unaligned start", { { data, 16, MIB + 8, PAGE } }, 1, 0, -EADDRNOTAVAIL },
        { "unaligned end", { { data, 16, MIB, PAGE + 8 } }, 1, 0, -EADDRNOTAVAIL },
        { "end wraps", { { data, 16, 0xfffff000, 2 * PAGE } }, 1, 0, -EADDRNOTAVAIL },
        { "overlapping", { { data, 16, MIB, 2 * PAGE }, { data, 16, MIB + PAGE, PAGE } }, 2, 0,
          -EINVAL },
        { "same destination", { { data, 16, MIB, PAGE }, { data, 16, MIB, PAGE } }, 2, 0,
          -EINVAL },
        { "data beyond size", { { data, PAGE + 1, MIB, PAGE } }, 1, 0, -EINVAL },
        { "unknown flag", { { data, 16, MIB, PAGE } }, 1, 2, -EINVAL },
        { "foreign architecture", { { data, 16, MIB, PAGE } }, 1, 62u << 16, -EINVAL },
        { "crash image, no reservation", { { data, 16, MIB, PAGE } }, 1, KEXEC_ON_CRASH,
          -EADDRNOTAVAIL },
    };
    for (const auto &r : rows)
        expect(r.name, kexec_load(r.segs[0].mem, r.nr, r.segs, r.flags), r.want);
    expect("17 segments", kexec_load(16 * MIB, KEXEC_SEGMENT_MAX + 1, many, 0), -EINVAL);
    expect("segment table faults",
           kexec_load(MIB, 1, (const kexec_segment *)0xc0000000, 0), -EFAULT);
    kexec_segment faulting = { (const void *)0xc0000000, 16, MIB, PAGE };
    expect("segment data faults", kexec_load(MIB, 1, &faulting, 0), -EFAULT);
    check("nothing loaded", same(read_file("/sys/kernel/kexec_loaded"), "0\n"), text);
}

// A real load of sixteen segments (the most), then unloading it.
void load_and_unload()
{
    static char data[PAGE];
    for (unsigned i = 0; i < sizeof data; i++)
        data[i] = (char)i;
    static kexec_segment segs[KEXEC_SEGMENT_MAX];
    for (unsigned i = 0; i < KEXEC_SEGMENT_MAX; i++)
        segs[i] = { data, PAGE - i, 32 * MIB + 2 * i * PAGE, 2 * PAGE };
    expect("load 16 segments", kexec_load(32 * MIB, KEXEC_SEGMENT_MAX, segs, KEXEC_ARCH_386), 0);
    check("loaded", same(read_file("/sys/kernel/kexec_loaded"), "1\n"), text);
    expect("replace", kexec_load(32 * MIB, 1, segs, 0), 0);
    check("still loaded", same(read_file("/sys/kernel/kexec_loaded"), "1\n"), text);
    expect("unload", kexec_load(0, 0, nullptr, 0), 0);
    check("unloaded", same(read_file("/sys/kernel/kexec_loaded"), "0\n"), text);
    expect("unload again", kexec_load(0, 0, nullptr, 0), 0);
    expect("unload crash image (none)", kexec_load(0, 0, nullptr, KEXEC_ON_CRASH), 0);
    check("no crash image", same(read_file("/sys/kernel/kexec_crash_loaded"), "0\n"), text);
}

// Without "crashkernel=" there is nothing to shrink but nothing at all; the
// other files of /sys/kernel read as this boot has them.
void crash_files()
{
    check("no reservation", same(read_file("/sys/kernel/kexec_crash_size"), "0\n"), text);
    expect("shrink to 0", p_write_text("/sys/kernel/kexec_crash_size", "0"), 1);
    expect("grow", p_write_text("/sys/kernel/kexec_crash_size", "0x1000"), -EINVAL);
    expect("not a number", p_write_text("/sys/kernel/kexec_crash_size", "lots"), -EINVAL);
    read_file("/sys/kernel/vmcoreinfo");
    const char *size = text;
    while (*size && *size != ' ')
        size++;
    check("vmcoreinfo note size", same(size, " 1024\n"), text);
    check("a real-time kernel", same(read_file("/sys/kernel/realtime"), "1\n"), text);
    // Off unless something of this boot turned profiling on (the profiler's
    // in-kernel suite does, for good, in the all-suites run): a mode 0-4.
    const char *mode = read_file("/sys/kernel/profiling");
    check("profiling mode", mode[0] >= '0' && mode[0] <= '4' && same(mode + 1, "\n"), mode);
}

} // namespace

int main(int, char **, char **)
{
    magic_numbers();
    expect("other user (child)", u_fork_wait(unprivileged, nullptr), 0);
    bad_segments();
    load_and_unload();
    crash_files();
    return all_ok ? 0 : 1;
}
