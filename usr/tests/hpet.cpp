// /dev/hpet: a free comparator per opener, the rate and information
// requests, interrupts read as counts (when the machine gives the
// comparator an interrupt line), the register page mapped read-only, and
// bad requests.
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/hpet.h>
#include <uapi/tovra/mman.h>

namespace {

constexpr char DEV[] = "/dev/hpet";
constexpr int EVENT_WAIT_MS = 15000;    // guards against a hang only

int unprivileged(void *arg)
{
    long fd = (long)arg;
    u_setresuid(65534, 65534, 65534);
    expect("rate 65 over the limit: EACCES", p_ioctl((int)fd, HPET_IRQFREQ, 65), -EACCES);
    expect("rate 64 within it", p_ioctl((int)fd, HPET_IRQFREQ, 64), 0);
    return all_ok ? 0 : 1;
}

void requests(long fd)
{
    hpet_info info = {};
    expect("HPET_INFO", p_ioctl((int)fd, HPET_INFO, (long)&info), 0);
    expect("no rate yet", info.hi_ireqfreq, 0);
    expect("the first block", info.hi_hpet, 0);
    // Comparators 0 and 1 serve the kernel's tick and the CMOS clock.
    expect("the first free comparator", info.hi_timer, 2);
    unsigned int v;
    expect("read without a rate: EIO", p_read((int)fd, &v, 4), -EIO);
    expect("interrupt on without a rate: EIO", p_ioctl((int)fd, HPET_IE_ON, 0), -EIO);
    expect("rate 0: EINVAL", p_ioctl((int)fd, HPET_IRQFREQ, 0), -EINVAL);
    expect("unprivileged rates", u_fork_wait(unprivileged, (void *)fd), 0);
    expect("HPET_INFO after the rate", p_ioctl((int)fd, HPET_INFO, (long)&info), 0);
    expect("reports 64 Hz", info.hi_ireqfreq, 64);
    bool periodic = info.hi_flags & HPET_INFO_PERIODIC;
    expect("HPET_EPI", p_ioctl((int)fd, HPET_EPI, 0), periodic ? 0 : -ENXIO);
    expect("HPET_DPI", p_ioctl((int)fd, HPET_DPI, 0), periodic ? 0 : -ENXIO);
    expect("unknown request: EINVAL", p_ioctl((int)fd, 0x6899, 0), -EINVAL);
    expect("HPET_INFO to a bad address: EFAULT", p_ioctl((int)fd, HPET_INFO, (long)P_KADDR), -EFAULT);
    expect("a 2-byte read: EINVAL", p_read((int)fd, &v, 2), -EINVAL);
    p_fcntl((int)fd, 4 /* F_SETFL */, P_O_NONBLOCK);
    expect("nothing yet: EAGAIN", p_read((int)fd, &v, 4), -EAGAIN);
    p_fcntl((int)fd, 4, 0);
    expect("no seeking", p_lseek((int)fd, 0, 0), -ESPIPE);
}

// Interrupts at 64 Hz, one-shot and periodic: each read returns what came
// since the last. With "irq" as the argument the machine must give the
// comparator a line (q35 does: lines 16-23).
void interrupts(long fd, bool must)
{
    long r = p_ioctl((int)fd, HPET_IE_ON, 0);
    if (r == -EIO && !must) {
        // The machine routes this comparator only to legacy lines, which
        // the kernel keeps: there is no line to give it.
        return;
    }
    expect("interrupt on", r, 0);
    expect("twice: EBUSY", p_ioctl((int)fd, HPET_IE_ON, 0), -EBUSY);
    // Rates beyond what the counter can time, asked while the interrupt
    // runs (the caller may exceed the limit): refused, the period stays.
    const unsigned long too_fast[] = { 0xfffffffful, 0x80000000ul, 400000000ul };
    for (unsigned long rate : too_fast)
        expect("a rate with no tick in its period: EINVAL", p_ioctl((int)fd, HPET_IRQFREQ, (long)rate),
               -EINVAL);
    for (int i = 0; i < 2; i++) {
        struct pollfd p = { (int)fd, POLLIN, 0 };
        expect("poll sees an interrupt", p_poll(&p, 1, EVENT_WAIT_MS), 1);
        unsigned int v = 0;
        expect("read returns 4 bytes", p_read((int)fd, &v, 8), 4);
        check("a count of interrupts", v >= 1, "none");
    }
    hpet_info info = {};
    p_ioctl((int)fd, HPET_INFO, (long)&info);
    const bool periodic = info.hi_flags & HPET_INFO_PERIODIC;
    if (periodic) {
        // Periodic mode asked while one-shot interrupts run waits for the
        // next interrupt on; the one-shot interrupts go on meanwhile.
        expect("periodic on while running", p_ioctl((int)fd, HPET_EPI, 0), 0);
        for (int i = 0; i < 2; i++) {
            struct pollfd p = { (int)fd, POLLIN, 0 };
            long r = p_poll(&p, 1, EVENT_WAIT_MS);
            expect("one-shot interrupts go on", r, 1);
            if (r != 1)
                break;
            unsigned int v = 0;
            expect("read returns 4 bytes", p_read((int)fd, &v, 4), 4);
        }
    }
    expect("interrupt off", p_ioctl((int)fd, HPET_IE_OFF, 0), 0);
    unsigned int v;
    p_fcntl((int)fd, 4, P_O_NONBLOCK);
    p_read((int)fd, &v, 4);
    p_sleep_ms(100);
    expect("nothing after interrupt off", p_read((int)fd, &v, 4), -EAGAIN);
    p_fcntl((int)fd, 4, 0);

    if (!periodic)
        return;
    expect("periodic on", p_ioctl((int)fd, HPET_EPI, 0), 0);
    expect("periodic interrupt on", p_ioctl((int)fd, HPET_IE_ON, 0), 0);
    int got = 0;
    for (int i = 0; i < 3; i++) {
        struct pollfd p = { (int)fd, POLLIN, 0 };
        if (p_poll(&p, 1, EVENT_WAIT_MS) == 1 && p_read((int)fd, &v, 4) == 4 && v >= 1)
            got++;
    }
    expect("periodic interrupts", got, 3);
    expect("interrupt off", p_ioctl((int)fd, HPET_IE_OFF, 0), 0);
}

void mapping(long fd, bool refused)
{
    if (refused) {
        // "hpet_mmap=0" on the command line.
        long addr = u_mmap2(0, 4096, PROT_READ, MAP_SHARED, (int)fd, 0);
        expect("mapping disabled: EACCES", addr, -EACCES);
        if ((unsigned long)addr < 0xfffff000ul)
            u_munmap((void *)addr, 4096);
        return;
    }
    long addr = u_mmap2(0, 4096, PROT_READ, MAP_SHARED, (int)fd, 0);
    bool mapped = (unsigned long)addr < 0xfffff000ul;
    check("the register page maps", mapped, "refused");
    if (!mapped)
        return;
    volatile const uint32_t *regs = (const uint32_t *)addr;
    uint32_t period = regs[1];
    check("capabilities: a counter period", period > 0 && period <= 100000000, "none");
    uint32_t c0 = regs[0xf0 / 4];
    p_sleep_ms(2);
    uint32_t c1 = regs[0xf0 / 4];
    check("the main counter runs", c1 != c0, "stopped");
    u_munmap((void *)addr, 4096);
    expect("writable mapping: EACCES", u_mmap2(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0),
           -EACCES);
}

} // namespace

int main(int argc, char **argv, char **)
{
    const bool must_interrupt = argc > 1 && !u_memcmp(argv[1], "irq", 4);
    const bool no_mapping = argc > 2 && !u_memcmp(argv[2], "nomap", 6);
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    u_sys(__NR_mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0);
    expect("open for writing: EINVAL", p_open(DEV, P_O_RDWR), -EINVAL);
    long fd = p_open(DEV, P_O_RDONLY);
    check("open /dev/hpet", fd >= 0, "no device");
    if (fd < 0)
        return 1;
    expect("no second free comparator: EBUSY", p_open(DEV, P_O_RDONLY), -EBUSY);
    char text[32];
    p_read_text("/proc/sys/dev/hpet/max-user-freq", text, sizeof text);
    check("max-user-freq", !u_memcmp(text, "64\n", 4), text);
    requests(fd);
    interrupts(fd, must_interrupt);
    mapping(fd, no_mapping);
    p_close((int)fd);
    long again = p_open(DEV, P_O_RDONLY);
    check("free again after close", again >= 0, "still taken");
    hpet_info info = {};
    p_ioctl((int)again, HPET_INFO, (long)&info);
    expect("the rate went with the close", info.hi_ireqfreq, 0);
    p_close((int)again);
    return all_ok ? 0 : 1;
}
