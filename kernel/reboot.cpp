// Taking the machine down in order: the reboot notifiers, restart, halt
// and power-off, the reboot call, Ctrl-Alt-Del, the orderly power-off and
// the "reboot=" reset parameters.
//
// reboot(2) checks CAP_SYS_BOOT before the magic numbers, lets a child PID
// namespace's init end instead, and turns a power-off into a halt while no
// power-off hook is set. The caller is bound to reboot_cpu before the
// machine's entry runs.
#include <tovra/console.h>
#include <tovra/reboot.h>
#include <tovra/hibernate.h>
#include <tovra/kexec.h>
#include <tovra/kmsg_dump.h>
#include <tovra/export.h>
#include <tovra/notifier.h>
#include <tovra/printk.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/sched.h>
#include <tovra/device.h>
#include <tovra/syscore_ops.h>
#include <tovra/kmod.h>
#include <tovra/kstrtox.h>
#include <tovra/mutex.h>
#include <tovra/workqueue.h>
#include <tovra/writeback.h>
#include <tovra/capability.h>
#include <tovra/pid_namespace.h>
#include <tovra/signal.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <tovra/errno.h>
#include <tovra/ctype.h>

extern "C" {

struct pid *cad_pid;
EXPORT_SYMBOL(cad_pid);
// Raw and irq-safe: Ctrl-Alt-Del comes from the keyboard's event path.
static DEFINE_RAW_SPINLOCK(cad_pid_lock);
int C_A_D = 1;
char poweroff_cmd[POWEROFF_CMD_PATH_LEN] = "/sbin/poweroff";

int reboot_mode = REBOOT_COLD;
int reboot_type = BOOT_ACPI;
int reboot_cpu;
int reboot_force;
int reboot_default = 1;

void (*pm_power_off)(void);
EXPORT_SYMBOL_GPL(pm_power_off);
void (*pm_power_off_prepare)(void);
EXPORT_SYMBOL_GPL(pm_power_off_prepare);

DEFINE_MUTEX(reboot_mutex);

int register_reboot_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}
EXPORT_SYMBOL(register_reboot_notifier);

int unregister_reboot_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}
EXPORT_SYMBOL(unregister_reboot_notifier);

void emergency_restart(void)
{
    kmsg_dump(KMSG_DUMP_EMERG);
    machine_emergency_restart();
}
EXPORT_SYMBOL_GPL(emergency_restart);

void kernel_restart_prepare(char *cmd)
{
    blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, cmd);
    system_state = SYSTEM_RESTART;
    usermodehelper_disable();
    device_shutdown();
}

void migrate_to_reboot_cpu(void)
{
    cpu_hotplug_disable();
    int cpu = reboot_cpu;
    if (cpu < 0 || cpu >= (int)nr_cpu_ids || !cpu_online(cpu))
        cpu = (int)cpumask_first(cpu_online_mask);
    // Nothing may move this task off the CPU the reset runs on.
    current->flags |= PF_NO_SETAFFINITY;
    set_cpus_allowed_ptr(current, cpumask_of(cpu));
}

void kernel_restart(char *cmd)
{
    kernel_restart_prepare(cmd);
    migrate_to_reboot_cpu();
    syscore_shutdown();
    if (!cmd)
        printk(KERN_EMERG "reboot: Restarting system\n");
    else
        printk(KERN_EMERG "reboot: Restarting system with command '%s'\n", cmd);
    kmsg_dump(KMSG_DUMP_RESTART);
    console_flush_before_machine_end();
    machine_restart(cmd);
}
EXPORT_SYMBOL_GPL(kernel_restart);

static void kernel_shutdown_prepare(enum system_states state)
{
    blocking_notifier_call_chain(&reboot_notifier_list,
                                 state == SYSTEM_HALT ? SYS_HALT : SYS_POWER_OFF, nullptr);
    system_state = state;
    usermodehelper_disable();
    device_shutdown();
}

void kernel_halt(void)
{
    kernel_shutdown_prepare(SYSTEM_HALT);
    migrate_to_reboot_cpu();
    syscore_shutdown();
    printk(KERN_EMERG "reboot: System halted\n");
    kmsg_dump(KMSG_DUMP_HALT);
    console_flush_before_machine_end();
    machine_halt();
}
EXPORT_SYMBOL_GPL(kernel_halt);

void kernel_power_off(void)
{
    kernel_shutdown_prepare(SYSTEM_POWER_OFF);
    if (pm_power_off_prepare)
        pm_power_off_prepare();
    migrate_to_reboot_cpu();
    syscore_shutdown();
    printk(KERN_EMERG "reboot: Power down\n");
    kmsg_dump(KMSG_DUMP_POWEROFF);
    console_flush_before_machine_end();
    machine_power_off();
}
EXPORT_SYMBOL_GPL(kernel_power_off);

long sys_reboot(int magic1, int magic2, unsigned int cmd, user_ptr<void> arg)
{
    struct pid_namespace *pid_ns = task_active_pid_ns(current);
    if (!ns_capable(pid_ns->user_ns, CAP_SYS_BOOT))
        return -EPERM;
    if ((unsigned int)magic1 != TOVRA_REBOOT_MAGIC1)
        return -EINVAL;
    unsigned int m2 = (unsigned int)magic2;
    if (m2 != TOVRA_REBOOT_MAGIC2 && m2 != TOVRA_REBOOT_MAGIC2A &&
        m2 != TOVRA_REBOOT_MAGIC2B && m2 != TOVRA_REBOOT_MAGIC2C)
        return -EINVAL;

    // Inside a child namespace, a restart or halt ends that namespace's init.
    if (int ret = reboot_pid_ns(pid_ns, (int)cmd); ret)
        return ret;

    // No way to cut the power: halt instead.
    if (cmd == TOVRA_REBOOT_CMD_POWER_OFF && !pm_power_off)
        cmd = TOVRA_REBOOT_CMD_HALT;

    long ret = 0;
    mutex_lock(&reboot_mutex);
    switch (cmd) {
    case TOVRA_REBOOT_CMD_RESTART:
        kernel_restart(nullptr);
        break;
    case TOVRA_REBOOT_CMD_CAD_ON:
        C_A_D = 1;
        break;
    case TOVRA_REBOOT_CMD_CAD_OFF:
        C_A_D = 0;
        break;
    case TOVRA_REBOOT_CMD_HALT:
        kernel_halt();
        do_exit(0);
    case TOVRA_REBOOT_CMD_POWER_OFF:
        kernel_power_off();
        do_exit(0);
    case TOVRA_REBOOT_CMD_RESTART2: {
        char buffer[256];
        if (strncpy_from_user(buffer, user_ptr_cast<const char>(arg), sizeof(buffer) - 1) < 0) {
            ret = -EFAULT;
            break;
        }
        buffer[sizeof(buffer) - 1] = '\0';
        kernel_restart(buffer);
        break;
    }
    case TOVRA_REBOOT_CMD_KEXEC:
        ret = kernel_kexec();
        break;
    case TOVRA_REBOOT_CMD_SW_SUSPEND:
        ret = hibernate();
        break;
    default:
        ret = -EINVAL;
        break;
    }
    mutex_unlock(&reboot_mutex);
    return ret;
}

struct pid *get_cad_pid(void)
{
    raw_spin_guard_irqsave g(&cad_pid_lock);
    return get_pid(cad_pid);
}

void set_cad_pid(struct pid *pid)
{
    struct pid *old;
    {
        raw_spin_guard_irqsave g(&cad_pid_lock);
        old = cad_pid;
        cad_pid = pid;
    }
    put_pid(old);
}

static void deferred_cad(struct work_struct *)
{
    kernel_restart(nullptr);
}

void ctrl_alt_del(void)
{
    static DECLARE_WORK(cad_work, deferred_cad);
    if (C_A_D)
        schedule_work(&cad_work);
    else {
        struct pid *pid = get_cad_pid();
        kill_pid(pid, SIGINT, 1);
        put_pid(pid);
    }
}

bool poweroff_force;

static int run_poweroff_cmd(void)
{
    static const char *const envp[] = {
        "HOME=/", "PATH=/sbin:/bin:/usr/sbin:/usr/bin", nullptr,
    };
    int argc;
    char **argv = argv_split(GFP_KERNEL, poweroff_cmd, &argc);
    if (!argv)
        return -ENOMEM;
    int ret = call_usermodehelper(argv[0], argv, const_cast<char **>(envp), UMH_WAIT_EXEC);
    argv_free(argv);
    return ret;
}

static void poweroff_work_func(struct work_struct *)
{
    if (run_poweroff_cmd() && poweroff_force) {
        printk(KERN_WARNING "reboot: Failed to start orderly shutdown: forcing the issue\n");
        emergency_sync();
        kernel_power_off();
    }
}

DECLARE_WORK(poweroff_work, poweroff_work_func);

int orderly_poweroff(bool force)
{
    if (force)
        poweroff_force = true;
    schedule_work(&poweroff_work);
    return 0;
}
EXPORT_SYMBOL_GPL(orderly_poweroff);

static int __init reboot_setup(char *str)
{
    reboot_default = 0;
    for (;;) {
        switch (*str) {
        case 'w':
            reboot_mode = REBOOT_WARM;
            break;
        case 'c':
            reboot_mode = REBOOT_COLD;
            break;
        case 'h':
            reboot_mode = REBOOT_HARD;
            break;
        case 's':
            if (isdigit((unsigned char)str[1]))
                reboot_cpu = (int)simple_strtoul(str + 1, nullptr, 0);
            else if (str[1] == 'm' && str[2] == 'p' && isdigit((unsigned char)str[3]))
                reboot_cpu = (int)simple_strtoul(str + 3, nullptr, 0);
            else
                reboot_mode = REBOOT_SOFT;
            break;
        case 'g':
            reboot_mode = REBOOT_GPIO;
            break;
        case 'b':
        case 'a':
        case 'k':
        case 't':
        case 'e':
        case 'p':
            reboot_type = *str;
            break;
        case 'f':
            reboot_force = 1;
            break;
        }
        str = strchr(str, ',');
        if (!str)
            break;
        str++;
    }
    return 1;
}
__setup("reboot=", reboot_setup);

} // extern "C"
