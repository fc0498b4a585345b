// The physical-CPU objects against a hypervisor played by a platform-op
// hook of the simulator: what it answers for each CPU, and the online and
// offline commands it is sent.
#include "pcpu_internal.h"
#include "../../arch/x86/kernel/hvsim_xen_ktest.h"
#include <tovra/errno.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/string.h>
#include <tovra/xen/interface/platform.h>
#include <tovra/xen/events.h>
#include <tovra/workqueue.h>

namespace {

constexpr int NCPUS = 8;

// What the hook answers. It runs in the simulator's dispatcher with
// interrupts off; the case changes it only between calls.
struct hv_pcpus {
    u32 flags[NCPUS];
    u32 max_present;
    int fail_cpu;          // this CPU's query answers -EIO (-1: none)
    long ol_answer;        // the answer to the online and offline commands
    unsigned long queries;
    u32 last_ol_cmd, last_ol_cpu;
    int ol_commands;
};
hv_pcpus hv;

long answer_platform_op(const hvsim::xen::hcall_regs &r)
{
    auto *op = (struct xen_platform_op *)r.a1;
    if (op->interface_version != XENPF_INTERFACE_VERSION)
        return -EACCES;
    switch (op->cmd) {
    case XENPF_get_cpuinfo: {
        u32 cpu = op->u.pcpu_info.xen_cpuid;
        hv.queries++;
        if ((int)cpu == hv.fail_cpu)
            return -EIO;
        op->u.pcpu_info.max_present = hv.max_present;
        op->u.pcpu_info.flags = cpu < NCPUS ? hv.flags[cpu] : XEN_PCPU_FLAGS_INVALID;
        op->u.pcpu_info.apic_id = cpu * 2;
        op->u.pcpu_info.acpi_id = 0x40 + cpu;
        return 0;
    }
    case XENPF_cpu_online:
    case XENPF_cpu_offline:
        hv.ol_commands++;
        hv.last_ol_cmd = op->cmd;
        hv.last_ol_cpu = op->u.cpu_ol.cpuid;
        return hv.ol_answer;
    default:
        return hvsim::xen::PASS;
    }
}

constexpr const char *ROOT = "/ktsys_xpcpu/devices/system/xen_cpu";

// The subsystem (which an HVM domain's start-up leaves out) and the hook,
// for one case; every object is gone at its end.
struct pcpu_fixture {
    pcpu_fixture()
    {
        hv = {};
        hv.fail_cpu = -1;
        registered = subsys_system_register(&xen_pcpu_subsys, nullptr) == 0;
        old = hvsim::xen::set_hypercall_hook(__HYPERVISOR_platform_op, answer_platform_op);
    }
    ~pcpu_fixture()
    {
        // A failed query drops every object.
        hv.fail_cpu = 0;
        (void)xen_sync_pcpus();
        hvsim::xen::set_hypercall_hook(__HYPERVISOR_platform_op, old);
        if (registered)
            bus_unregister(&xen_pcpu_subsys);
    }
    hvsim::xen::hcall_hook old;
    bool registered;
    ktest_fs::mounted_fs sys{ "/ktsys_xpcpu", "sysfs" };
};

// The "online" file of CPU n: its text, or the negative error.
long online_of(int n, char *buf, size_t len)
{
    char path[96];
    snprintf(path, sizeof(path), "%s/xen_cpu%d/online", ROOT, n);
    return ktest_fs::read_text(path, buf, len);
}

bool exists(int n)
{
    char path[96], buf[8];
    snprintf(path, sizeof(path), "%s/xen_cpu%d/uevent", ROOT, n);
    return ktest_fs::read_text(path, buf, sizeof(buf)) >= 0;
}

} // namespace

KTEST(hvsim_xen_pcpu, sync_follows_the_hypervisor)
{
    pcpu_fixture fx;
    KASSERT(fx.registered);
    KASSERT(fx.sys.ok());
    hv.max_present = 2;
    hv.flags[0] = hv.flags[1] = XEN_PCPU_FLAGS_ONLINE;
    KEXPECT_EQ(xen_sync_pcpus(), 0);
    char buf[16];
    KEXPECT(exists(0));
    KEXPECT_EQ(online_of(0, buf, sizeof(buf)), -ENOENT);     // CPU 0 stays up
    KEXPECT_EQ(online_of(1, buf, sizeof(buf)), 2);
    KEXPECT(!strcmp(buf, "1\n"));
    KEXPECT_EQ(online_of(2, buf, sizeof(buf)), 2);
    KEXPECT(!strcmp(buf, "0\n"));
    KEXPECT(!exists(3));

    // CPU 1 went down, CPU 2 is gone, CPU 3 came.
    hv.max_present = 3;
    hv.flags[1] = 0;
    hv.flags[2] = XEN_PCPU_FLAGS_INVALID;
    hv.flags[3] = XEN_PCPU_FLAGS_ONLINE;
    KEXPECT_EQ(xen_sync_pcpus(), 0);
    KEXPECT_EQ(online_of(1, buf, sizeof(buf)), 2);
    KEXPECT(!strcmp(buf, "0\n"));
    KEXPECT(!exists(2));
    KEXPECT_EQ(online_of(3, buf, sizeof(buf)), 2);
    KEXPECT(!strcmp(buf, "1\n"));

    // A refused query leaves nothing behind.
    hv.fail_cpu = 1;
    KEXPECT_EQ(xen_sync_pcpus(), -EIO);
    for (int n = 0; n < 4; n++)
        KEXPECT(!exists(n), "cpu %d", n);
}

KTEST(hvsim_xen_pcpu, online_file_sends_commands)
{
    pcpu_fixture fx;
    KASSERT(fx.registered);
    KASSERT(fx.sys.ok());
    hv.max_present = 1;
    hv.flags[0] = hv.flags[1] = XEN_PCPU_FLAGS_ONLINE;
    KASSERT(xen_sync_pcpus() == 0);
    char path[96];
    snprintf(path, sizeof(path), "%s/xen_cpu1/online", ROOT);
    struct {
        const char *text;
        long hv_answer;
        long rc;
        u32 cmd;           // 0: nothing sent
    } cases[] = {
        { "0", 0, 1, XENPF_cpu_offline },
        { "1\n", 0, 2, XENPF_cpu_online },
        { "0x1", 0, 3, XENPF_cpu_online },
        { "2", 0, -EINVAL, 0 },
        { "x", 0, -EINVAL, 0 },
        { "0", -EBUSY, -EBUSY, XENPF_cpu_offline },
    };
    for (const auto &c : cases) {
        hv.ol_answer = c.hv_answer;
        hv.ol_commands = 0;
        hv.last_ol_cpu = ~0u;
        KEXPECT_EQ(ktest_fs::write_text(path, c.text), c.rc, "text=%s", c.text);
        KEXPECT_EQ(hv.ol_commands, c.cmd ? 1 : 0, "text=%s", c.text);
        if (c.cmd) {
            KEXPECT_EQ(hv.last_ol_cmd, c.cmd, "text=%s", c.text);
            KEXPECT_EQ(hv.last_ol_cpu, 1u, "text=%s", c.text);
        }
    }
}

// A hypervisor claiming four billion CPUs is asked about a bounded number.
KTEST(hvsim_xen_pcpu, hostile_cpu_count_bounded)
{
    pcpu_fixture fx;
    KASSERT(fx.registered);
    hv.max_present = 0xffffffffu;
    hv.flags[0] = hv.flags[1] = hv.flags[2] = XEN_PCPU_FLAGS_ONLINE;
    for (int n = 3; n < NCPUS; n++)
        hv.flags[n] = XEN_PCPU_FLAGS_INVALID;
    KEXPECT_EQ(xen_sync_pcpus(), 0);
    KEXPECT_EQ(hv.queries, (unsigned long)XEN_PCPU_LIMIT);
    hv.queries = 0;
    KEXPECT_EQ(xen_pcpu_id(0x42), 2);
    KEXPECT_EQ(hv.queries, 3ul);
    hv.queries = 0;
    KEXPECT_EQ(xen_pcpu_id(0x1000), -ENODEV);
    KEXPECT_EQ(hv.queries, (unsigned long)XEN_PCPU_LIMIT);
}

// A start-up whose first synchronisation failed has unregistered the
// subsystem: a change report that comes later (the hypervisor's, or a
// processor hot-plug's) must not put objects where no bus is.
KTEST(hvsim_xen_pcpu, change_report_after_a_failed_start_does_nothing)
{
    hv = {};
    hv.max_present = 2;
    hv.flags[0] = hv.flags[1] = hv.flags[2] = XEN_PCPU_FLAGS_ONLINE;
    hv.fail_cpu = 1;
    hvsim::xen::hcall_hook old = hvsim::xen::set_hypercall_hook(__HYPERVISOR_platform_op,
                                                                answer_platform_op);
    KEXPECT_EQ(xen_pcpu_start(), -EIO);
    KEXPECT_EQ(irq_from_virq(0, VIRQ_PCPU_STATE), -1, "the report is unbound");
    hv.fail_cpu = -1;
    hv.queries = 0;
    xen_pcpu_hotplug_sync();
    flush_scheduled_work();
    KEXPECT_EQ(hv.queries, 0ul, "the late report synchronised");
    // Whatever it made goes again.
    hv.fail_cpu = 0;
    (void)xen_sync_pcpus();
    hvsim::xen::set_hypercall_hook(__HYPERVISOR_platform_op, old);
}
