// The Xen console against a console daemon of domain 0 stood in here
// (test image only): it drains the output ring into a capture when the
// guest notifies, and types into the input ring on request.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/string.h>
#include <tovra/spinlock.h>
#include <tovra/fs.h>
#include <tovra/tty.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/hvc-console.h>
#include <tovra/xen/interface/xen.h>
#include <tovra/console.h>
#include <tovra/xen/interface/hvm/params.h>
#include <tovra/xen/interface/io/console.h>
#include "../../../arch/x86/kernel/hvsim_xen_ktest.h"
#include "../../xen/xenstore_sim_ktest.h"
#include "hvc_ktest.h"

namespace {

constexpr const char *DEVDIR = "/ktest_xencons_dev";

// The daemon's side; the capture is guarded by lock (the hook runs with
// interrupts off).
struct cons_daemon {
    raw_spinlock_t lock;
    struct xencons_interface *intf;
    int remote;
    char capture[8192];
    u32 captured;           // bytes ever captured; the buffer keeps the last ones
} cd = { .lock = __RAW_SPIN_LOCK_UNLOCKED(cd.lock) };

void drain(int, void *)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&cd.lock, flags);
    struct xencons_interface *intf = cd.intf;
    u32 cons = intf->out_cons, prod = READ_ONCE(intf->out_prod);
    smp_rmb();
    while (cons != prod && prod - cons <= sizeof(intf->out)) {
        cd.capture[cd.captured++ % sizeof(cd.capture)] = intf->out[MASK_XENCONS_IDX(cons, intf->out)];
        cons++;
    }
    smp_mb();
    WRITE_ONCE(intf->out_cons, cons);
    raw_spin_unlock_irqrestore(&cd.lock, flags);
}

int __init xencons_sim_init(void)
{
    if (!xen_hvm_domain())
        return 0;
    unsigned long page = get_zeroed_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    cd.intf = (struct xencons_interface *)page;
    int port = hvsim::xen::connect_remote(0, drain, nullptr, &cd.remote);
    if (port < 0)
        return port;
    hvsim::xen::set_hvm_param(HVM_PARAM_CONSOLE_PFN, __pa(page) >> PAGE_SHIFT);
    hvsim::xen::set_hvm_param(HVM_PARAM_CONSOLE_EVTCHN, (u64)port);
    return 0;
}
core_initcall(xencons_sim_init);

bool captured(const char *s)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&cd.lock, flags);
    static char copy[sizeof(cd.capture) + 1];
    u32 n = min(cd.captured, (u32)sizeof(cd.capture));
    for (u32 i = 0; i < n; i++)
        copy[i] = cd.capture[(cd.captured - n + i) % sizeof(cd.capture)];
    copy[n] = 0;
    for (u32 i = 0; i < n; i++)     // the log carries NULs nowhere, but be safe
        if (!copy[i])
            copy[i] = ' ';
    bool found = strstr(copy, s) != nullptr;
    raw_spin_unlock_irqrestore(&cd.lock, flags);
    return found;
}

void type(const char *s)
{
    struct xencons_interface *intf = cd.intf;
    u32 prod = intf->in_prod;
    for (; *s; s++)
        intf->in[MASK_XENCONS_IDX(prod++, intf->in)] = *s;
    smp_wmb();
    WRITE_ONCE(intf->in_prod, prod);
    hvsim::xen::remote_notify(cd.remote);
}

struct tty_file : hvc_ktest::tty_file {
    explicit tty_file(const char *node) : hvc_ktest::tty_file(DEVDIR, node) {}
};

bool read_line(tty_file &t, char *buf, size_t size)
{
    size_t got = 0;
    return sleep_until([&] {
        ssize_t r = t.read(buf + got, size - 1 - got);
        if (r > 0)
            got += (size_t)r;
        buf[got] = 0;
        return strchr(buf, '\n') != nullptr;
    }, 30);
}

} // namespace

KTEST(hvsim_xen_console, hvc0_carries_both_ways_through_the_rings)
{
    KASSERT(cd.intf, "no simulated console: boot with hvsim=xen");
    ktest_fs::mounted_fs devfs(DEVDIR, "devtmpfs");
    KASSERT(devfs.ok());
    tty_file t("hvc0");
    KASSERT(t.f, "open hvc0: %d", t.error);
    KEXPECT_EQ(t.write("written-to-hvc0\n", 16), 16);
    KEXPECT(sleep_until([] { return captured("written-to-hvc0"); }, 30));

    // More than the 2048-byte output ring in one write: every byte arrives.
    static char big[3001];
    for (int i = 0; i < 3000; i++)
        big[i] = 'a' + i % 26;
    big[2990] = 'Q';
    big[3000] = 0;
    KEXPECT_EQ(t.write(big, 3000), 3000);
    KEXPECT(sleep_until([] { return captured("yzQ"); }, 30), "the end of the long write");

    char line[64] = {};
    type("typed-in\n");
    KEXPECT(read_line(t, line, sizeof(line)), "read '%s'", line);
    KEXPECT(!strncmp(line, "typed-in", 8), "read '%s'", line);

    // The host's producer index a ring ahead: that input is dropped, the
    // next arrives.
    struct xencons_interface *intf = cd.intf;
    WRITE_ONCE(intf->in_prod, intf->in_cons + sizeof(intf->in) + 5);
    hvsim::xen::remote_notify(cd.remote);
    KEXPECT(sleep_until([&] { return READ_ONCE(intf->in_cons) == READ_ONCE(intf->in_prod); }, 30));
    memset(line, 0, sizeof(line));
    type("after-corrupt\n");
    KEXPECT(read_line(t, line, sizeof(line)), "read '%s'", line);
    KEXPECT(!strncmp(line, "after-corrupt", 13), "read '%s'", line);
}

namespace {

// What reached the console hypercall (the hook runs with interrupts off).
struct {
    char text[1024];
    unsigned long calls;
    long count;
} hc;

long console_io_hook(const hvsim::xen::hcall_regs &r)
{
    if (r.a1 != CONSOLEIO_write)
        return hvsim::xen::PASS;
    hc.calls++;
    hc.count = (long)r.a2;
    size_t n = min((size_t)r.a2, sizeof(hc.text) - 1);
    memcpy(hc.text, (const char *)r.a3, n);
    hc.text[n] = 0;
    return (long)r.a2;
}

struct console_io_capture {
    hvsim::xen::hcall_hook old;
    console_io_capture()
    {
        memset(&hc, 0, sizeof(hc));
        old = hvsim::xen::set_hypercall_hook(__HYPERVISOR_console_io, console_io_hook);
    }
    ~console_io_capture() { hvsim::xen::set_hypercall_hook(__HYPERVISOR_console_io, old); }
};

} // namespace

KTEST(hvsim_xen_console, raw_writes_reach_the_hypercall_and_the_boot_console_stays_pv_only)
{
    KASSERT(cd.intf, "no simulated console: boot with hvsim=xen");
    {
        console_io_capture cap;
        xen_raw_console_write("raw-one\n");
        KEXPECT_EQ(hc.calls, 1ul);
        KEXPECT_EQ(hc.count, 8l);
        KEXPECT(!strcmp(hc.text, "raw-one\n"), "got '%s'", hc.text);

        xen_raw_printk("n=%d s=%s", 42, "x");
        KEXPECT(!strcmp(hc.text, "n=42 s=x"), "got '%s'", hc.text);

        // Longer output is cut to the 512-byte buffer, terminator included.
        static char big[700];
        memset(big, 'b', sizeof(big) - 1);
        big[sizeof(big) - 1] = 0;
        xen_raw_printk("%s", big);
        KEXPECT_EQ(hc.count, 511l);

        // An HVM guest: the boot console writes nothing anywhere.
        unsigned long calls = hc.calls;
        u32 before = cd.captured;
        xenboot_console.write(&xenboot_console, "boot-hvm\n", 9);
        KEXPECT_EQ(hc.calls, calls);
        KEXPECT_EQ(cd.captured, before);
    }
    KEXPECT(!strcmp(xenboot_console.name, "xenboot"));
    KEXPECT_EQ(xenboot_console.flags, (short)0x19);
    KEXPECT_EQ(xenboot_console.index, (short)-1);

    // The ring half: a prefix, each newline as CR LF, a tail without one.
    xen_hvc::boot_ring_write("ln-a\nln-b\n\nln-c", 15);
    KEXPECT(sleep_until([] { return captured("(early) ln-a\r\nln-b\r\n\r\nln-c"); }, 30));
}

// A console on the bus whose connection fails at its last store write is
// undone: unbinding its interrupt closes the event channel, which is then
// not closed once more (by then the port may be another device's).
KTEST(hvsim_xen_console, a_failed_connect_closes_its_event_channel_once)
{
    KASSERT(xs_sim::active());
    char buf[96];
    xs_sim::refuse_writes_to("device/console/1/port", -ENOSPC);
    unsigned long closes = hvsim::xen::evtchn_ops(EVTCHNOP_close);
    {
        ktest_console_capture cap;
        xs_sim::make_node_pair("console", "1");
        KEXPECT(sleep_until([&] {
                    return xs_sim::read("error/device/console/1/error", buf, sizeof(buf)) == 0 &&
                           strstr(buf, "xenbus_dev_probe on");
                }, 60), "no probe failure reported");
        const char *log = cap.finish();
        KEXPECT(!strstr(log, "freeing event channel"), "log: %s", log);
    }
    KEXPECT_EQ(hvsim::xen::evtchn_ops(EVTCHNOP_close) - closes, 1UL);

    xs_sim::refuse_writes_to("", 0);
    xs_sim::rm("device/console");
    KEXPECT(xs_sim::watch_barrier());
    xs_sim::rm("backend/console");
    xs_sim::rm("error/device/console");
}
