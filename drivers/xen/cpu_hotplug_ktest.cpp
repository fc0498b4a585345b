// cpu/N/availability written as the host would; the test holds the watch
// that the PV-only notifier would set.
#include "cpu_hotplug_internal.h"
#include "xenstore_sim_ktest.h"
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>

namespace {

struct held_cpu_watch {
    struct xenbus_watch w = {};
    int err;
    held_cpu_watch()
    {
        w.node = "cpu";
        w.callback = xen_cpu_hotplug::handle_vcpu_hotplug_event;
        err = register_xenbus_watch(&w);
    }
    ~held_cpu_watch()
    {
        if (!err)
            unregister_xenbus_watch(&w);
        xs_sim::rm("cpu");
    }
};

void set_availability(int cpu, const char *v)
{
    char p[32];
    snprintf(p, sizeof(p), "cpu/%d/availability", cpu);
    xs_sim::write(p, v);
}

} // namespace

KTEST(hvsim_xen_cpu_hotplug, availability_moves_cpus_out_and_back)
{
    KASSERT(xs_sim::active());
    int spare = ktest_offline_cpu();
    KASSERT(spare > 0, "needs an offline possible CPU");
    held_cpu_watch h;
    KASSERT(h.err == 0);

    // The spare possible CPU: in the present mask, out of it and back (an
    // online CPU would also be taken down first).
    bool was_present = cpu_present(spare);
    set_availability(spare, "online");
    KEXPECT(xs_sim::watch_barrier());
    KEXPECT(cpu_present(spare) && !cpu_online(spare));
    set_availability(spare, "offline");
    KEXPECT(xs_sim::watch_barrier());
    KEXPECT(!cpu_present(spare));

    // An unknown word, and CPUs past the possible ones, change nothing.
    {
        ktest_console_capture cap;
        set_availability(spare, "maybe");
        set_availability(nr_cpu_ids + 3, "online");
        KEXPECT(xs_sim::watch_barrier());
        const char *log = cap.finish();
        char want[64];
        snprintf(want, sizeof(want), "xen:cpu_hotplug: unknown state(maybe) on CPU%d", spare);
        KEXPECT(strstr(log, want), "log: %s", log);
    }
    KEXPECT(!cpu_present(spare));
    set_availability(spare, "online");
    KEXPECT(xs_sim::watch_barrier());
    KEXPECT(cpu_present(spare));
    set_cpu_present(spare, was_present);
}

// "offline" for a CPU that cannot be taken down leaves it running, present
// and registered: an online CPU outside the present mask would be counted
// by nothing that walks the present CPUs, and "online" would register it
// twice.
KTEST(hvsim_xen_cpu_hotplug, a_cpu_that_refuses_to_go_stays_present)
{
    KASSERT(xs_sim::active());
    int cpu = -1;
    for (int i = 1; i < nr_cpu_ids && cpu < 0; i++)
        if (cpu_online(i))
            cpu = i;
    KASSERT(cpu > 0, "needs a second online CPU");
    held_cpu_watch h;
    KASSERT(h.err == 0);
    {
        // First in the chain, so that no callback has prepared anything
        // to undo.
        ktest_cpu_down_refused refused(cpu, 100);
        KASSERT(refused.err() == 0);
        set_availability(cpu, "offline");
        KEXPECT(xs_sim::watch_barrier());
    }
    KEXPECT(cpu_online(cpu));
    KEXPECT(cpu_present(cpu));
    KEXPECT(get_cpu_device(cpu) != nullptr);
    // Were it unregistered, this would register it a second time.
    set_availability(cpu, "online");
    KEXPECT(xs_sim::watch_barrier());
    KEXPECT(cpu_online(cpu) && cpu_present(cpu));
}
