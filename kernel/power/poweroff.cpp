// SysRq 'o': power the machine off from a work item, since the key's
// handler runs where nothing may sleep.
#include <tovra/sysrq.h>
#include <tovra/reboot.h>
#include <tovra/workqueue.h>
#include <tovra/cpumask.h>
#include <tovra/init.h>

namespace {

void do_poweroff(struct work_struct *)
{
    kernel_power_off();
}

DECLARE_WORK(poweroff_work, do_poweroff);

void handle_poweroff(int)
{
    schedule_work_on((int)cpumask_first(cpu_online_mask), &poweroff_work);
}

struct sysrq_key_op sysrq_poweroff_op = {
    .handler = handle_poweroff,
    .help_msg = "poweroff(o)",
    .action_msg = "Power Off",
    .enable_mask = SYSRQ_ENABLE_BOOT,
};

} // namespace

extern "C" {

static int pm_sysrq_init(void)
{
    register_sysrq_key('o', &sysrq_poweroff_op);
    return 0;
}
subsys_initcall(pm_sysrq_init);

} // extern "C"
