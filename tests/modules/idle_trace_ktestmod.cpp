// A test module that fires the idle-state tracepoint, as an idle driver
// built as a module does: it links only if the kernel exports the
// tracepoint, and its initialisation refuses to load unless its own probe
// saw the call.
#include <tovra/module.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/rcupdate.h>
#include <tovra/smp.h>
#include <trace/events/power.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("fires cpu_idle from a module");

namespace {

// A state no idle loop passes: the loops of every CPU reach the probe too.
constexpr unsigned int MARK_STATE = 0x7e57;
int seen;

void probe(void *, unsigned int state, unsigned int cpu_id)
{
    if (state == MARK_STATE && cpu_id == 3)
        __atomic_add_fetch(&seen, 1, __ATOMIC_RELAXED);
}

} // namespace

static int __init idle_trace_ktestmod_init(void)
{
    int rc = register_trace_cpu_idle(probe, nullptr);
    if (rc)
        return rc;
    trace_cpu_idle(MARK_STATE, 3);
    unregister_trace_cpu_idle(probe, nullptr);
    // Idle CPUs may still be inside the probe.
    synchronize_sched();
    if (__atomic_load_n(&seen, __ATOMIC_RELAXED) != 1) {
        pr_err("idle_trace_ktestmod: probe saw %d calls\n", seen);
        return -EILSEQ;
    }
    return 0;
}

static void __exit idle_trace_ktestmod_exit(void) {}

module_init(idle_trace_ktestmod_init);
module_exit(idle_trace_ktestmod_exit);
