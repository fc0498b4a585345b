// control/shutdown and control/sysrq written as the tool stack would, with
// the actions swapped for recorders.
#include "manage_internal.h"
#include "xenstore_sim_ktest.h"
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/atomic.h>
#include <tovra/sysrq.h>
#include <tovra/xen/xenbus.h>

namespace {

atomic_t poweroffs, reboots, suspends;

void rec_poweroff() { atomic_inc(&poweroffs); }
void rec_reboot() { atomic_inc(&reboots); }
void rec_suspend() { atomic_inc(&suspends); }

struct recorded_actions {
    xen_manage::actions saved = xen_manage::shutdown_actions;
    recorded_actions()
    {
        atomic_set(&poweroffs, 0);
        atomic_set(&reboots, 0);
        atomic_set(&suspends, 0);
        xen_manage::shutdown_actions = { rec_poweroff, rec_reboot, rec_suspend };
    }
    ~recorded_actions()
    {
        xen_manage::shutdown_actions = saved;
        shutting_down = -1;
    }
};

bool node_is(const char *path, const char *want)
{
    char buf[32];
    return xs_sim::read(path, buf, sizeof(buf)) == 0 && !strcmp(buf, want);
}

} // namespace

KTEST(hvsim_xen_manage, shutdown_words_are_acted_on_and_acknowledged)
{
    KASSERT(xs_sim::active());
    recorded_actions rec;
    struct wcase {
        const char *word;
        atomic_t *counter;
    };
    const wcase cases[] = {
        { "poweroff", &poweroffs }, { "halt", &poweroffs }, { "reboot", &reboots },
        { "suspend", &suspends },
    };
    for (const auto &c : cases) {
        int before = atomic_read(c.counter);
        xs_sim::write("control/shutdown", c.word);
        KEXPECT(xs_sim::watch_barrier());
        KEXPECT_EQ(atomic_read(c.counter), before + 1, "%s", c.word);
        KEXPECT(node_is("control/shutdown", ""), "%s not acknowledged", c.word);
        shutting_down = -1;
    }
    KEXPECT_EQ(atomic_read(&poweroffs) + atomic_read(&reboots) + atomic_read(&suspends), 4);
}

KTEST(hvsim_xen_manage, unknown_words_and_busy_guests_are_ignored)
{
    KASSERT(xs_sim::active());
    recorded_actions rec;
    {
        ktest_console_capture cap;
        xs_sim::write("control/shutdown", "hibernate");
        KEXPECT(xs_sim::watch_barrier());
        const char *log = cap.finish();
        KEXPECT(strstr(log, "xen:manage: Ignoring shutdown request: hibernate"), "log: %s", log);
    }
    KEXPECT(node_is("control/shutdown", "hibernate"));
    KEXPECT_EQ(shutting_down, -1);

    // A request while another action runs is left alone.
    shutting_down = 2;
    xs_sim::write("control/shutdown", "poweroff");
    KEXPECT(xs_sim::watch_barrier());
    KEXPECT_EQ(atomic_read(&poweroffs), 0);
    KEXPECT(node_is("control/shutdown", "poweroff"));
    shutting_down = -1;
    xs_sim::write("control/shutdown", "");
    KEXPECT(xs_sim::watch_barrier());
}

namespace {
atomic_t sysrq_runs;
int sysrq_last;
void fake_reboot_key(int key)
{
    sysrq_last = key;
    atomic_inc(&sysrq_runs);
}
} // namespace

KTEST(hvsim_xen_manage, sysrq_key_is_cleared_and_handled)
{
    KASSERT(xs_sim::active());
    struct sysrq_key_op op = { fake_reboot_key, "fake(b)", "Fake reboot", 0 };
    struct sysrq_key_op *old = __sysrq_get_key_op('b');
    if (old)
        unregister_sysrq_key('b', old);
    KASSERT(register_sysrq_key('b', &op) == 0);
    bool saved_always = sysrq_always_enabled;
    sysrq_always_enabled = true;
    atomic_set(&sysrq_runs, 0);

    xs_sim::write("control/sysrq", "b");
    KEXPECT(xs_sim::watch_barrier());
    KEXPECT_EQ(atomic_read(&sysrq_runs), 1);
    KEXPECT_EQ(sysrq_last, 'b');
    KEXPECT(node_is("control/sysrq", ""));

    sysrq_always_enabled = saved_always;
    unregister_sysrq_key('b', &op);
    if (old)
        register_sysrq_key('b', old);
}
