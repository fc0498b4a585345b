// Start-up: from the boot head's hand-over to the running system.
#include <tovra/cgroup.h>
#include <tovra/page_cgroup.h>
#include <tovra/efi.h>
#include <tovra/sfi.h>
#include <tovra/watchdog.h>
#include <acpi/acpi_system.h>
#include <tovra/delayacct.h>
#include <tovra/profile.h>
#include <tovra/taskstats_kern.h>
#include <tovra/delay.h>
#include <tovra/interrupt.h>
#include <tovra/tick.h>
#include <tovra/irq.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/random.h>
#include <tovra/proc_fs.h>
#include <tovra/idr.h>
#include <tovra/fs.h>
#include <tovra/writeback.h>
#include <tovra/pid.h>
#include <tovra/reboot.h>
#include <tovra/moduleparam.h>
#include <tovra/preempt.h>
#include <tovra/cpumask.h>
#include <tovra/console.h>
#include <tovra/tty.h>
#include <tovra/smp.h>
#include <tovra/percpu.h>
#include <tovra/ktest.h>
#include <tovra/kbench.h>
#include <tovra/slab.h>
#include <tovra/init_args.h>
#include <tovra/initrd.h>
#include <tovra/memblock.h>
#include <tovra/mm.h>
#include <tovra/highmem.h>
#include <tovra/vmalloc.h>
#include <tovra/sched.h>
#include <tovra/sched_clock.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/rcupdate.h>
#include <tovra/device.h>     // devcore: driver_init
#include <tovra/buffer_head.h>
#include <x86/process.h>
#include <x86/cpufeature.h>
#include <x86/irqflags.h>
#include <x86/cacheflush.h>
#include <x86/setup_boot.h>
#include <x86/traps.h>
#include <tovra/extable.h>
#include <x86/hw_irq.h>
#include <x86/smp.h>
#include <x86/time.h>
#include <tovra/timer.h>
#include <tovra/hrtimer.h>
#include <tovra/signal.h>
#include <tovra/timekeeping.h>
#include <tovra/jump_label.h>
#include <tovra/cred.h>
#include <tovra/security.h>
#include <tovra/rmap.h>
#include <tovra/fs.h>
#include <tovra/namei.h>
#include "do_mounts.h"
#include "initramfs.h"
#include <tovra/elevator.h>
#include <tovra/binfmts.h>
#include <tovra/async.h>
#include <tovra/kmod.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/shmem_fs.h>
#include <uapi/tovra/fcntl.h>
#include <x86/pgtable_32.h>
#include <tovra/cpuset.h>
#include <tovra/key.h>

extern "C" {
extern const struct obs_kernel_param __setup_start[], __setup_end[];
extern initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[],
    __initcall2_start[], __initcall3_start[], __initcall4_start[], __initcall5_start[],
    __initcall6_start[], __initcall7_start[], __initcall_end[];
int get_option(char **str, int *pint);
void setup_arch(char **cmdline_p);
void mem_init(void);

char boot_command_line[COMMAND_LINE_SIZE] __initdata;
char *saved_command_line;
char *initcall_command_line;
char *static_command_line;

const char *argv_init[MAX_INIT_ARGS + 2] = { "init", nullptr };
const char *envp_init[MAX_INIT_ENVS + 2] = { "HOME=/", "TERM=tovra", nullptr };
const char *execute_command;
const char *ramdisk_execute_command;
const char *panic_later, *panic_param;

void (*late_time_init)(void);
unsigned int reset_devices;
bool initcall_debug;
bool early_boot_irqs_disabled __read_mostly;
enum system_states system_state __read_mostly;
}
core_param(initcall_debug, initcall_debug, bool, 0644);


static int __init set_reset_devices(char *str)
{
    reset_devices = 1;
    return 1;
}
__setup("reset_devices", set_reset_devices);

static void clear_init_args(void)
{
    for (unsigned i = 1; i < MAX_INIT_ARGS; i++)
        argv_init[i] = nullptr;
}

static int __init init_setup(char *str)
{
    execute_command = str;
    // Arguments before "init=" were meant for the old default init.
    clear_init_args();
    return 1;
}
__setup("init=", init_setup);

static int __init rdinit_setup(char *str)
{
    ramdisk_execute_command = str;
    clear_init_args();
    return 1;
}
__setup("rdinit=", rdinit_setup);

static int __init debug_kernel(char *str)
{
    console_loglevel = 10;
    return 0;
}
early_param("debug", debug_kernel);

static int __init quiet_kernel(char *str)
{
    console_loglevel = 4;
    return 0;
}
early_param("quiet", quiet_kernel);

static int __init loglevel(char *str)
{
    int newlevel;
    if (str && get_option(&str, &newlevel)) {
        console_loglevel = newlevel;
        return 0;
    }
    return -EINVAL;
}
early_param("loglevel", loglevel);

extern "C" {

// The parser split "name=value" at the "="; put the text back together.
// Returns where the value now starts (a quoted value moves back by one).
static char *repair_env_string(char *param, char *val)
{
    if (!val)
        return nullptr;
    size_t n = strlen(param);
    if (val == param + n + 1) {
        val[-1] = '=';
    } else if (val == param + n + 2) {
        val[-2] = '=';
        memmove(val - 1, val, strlen(val) + 1);
        val--;
    }
    return val;
}

static int repair_env_string_cb(char *param, char *val, const char *doing)
{
    repair_env_string(param, val);
    return 0;
}

// Boot options registered with __setup: 1 when one of them took the word.
static int __init obsolete_checksetup(char *line)
{
    int had_early_param = 0;
    for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
        size_t n;
        if (!parameq_start(line, p->str, &n))
            continue;
        if (p->early) {
            // Handled by the early pass when the name matches exactly.
            if (line[n] == '\0' || line[n] == '=')
                had_early_param = 1;
        } else if (!p->setup_func) {
            pr_warn("Parameter %s is obsolete, ignored\n", p->str);
            return 1;
        } else if (p->setup_func(line + n)) {
            return 1;
        }
    }
    return had_early_param;
}

// Words no parameter took: boot options, then arguments or environment of
// the first program.
static int __init unknown_bootoption(char *param, char *val, const char *doing)
{
    val = repair_env_string(param, val);
    if (obsolete_checksetup(param))
        return 0;

    // A parameter of a module that is not built in.
    const char *dot = strchr(param, '.');
    if (dot && (!val || dot < val))
        return 0;

    if (panic_later)
        return 0;

    if (val) {
        unsigned i;
        for (i = 0; envp_init[i]; i++) {
            if (!strncmp(param, envp_init[i], val - param))
                break;
        }
        if (i == MAX_INIT_ENVS) {
            panic_later = "env";
            panic_param = param;
            return 0;
        }
        envp_init[i] = param;
    } else {
        unsigned i;
        for (i = 0; argv_init[i]; i++)
            ;
        if (i == MAX_INIT_ARGS) {
            panic_later = "init";
            panic_param = param;
            return 0;
        }
        argv_init[i] = param;
    }
    return 0;
}

static int __init do_early_param(char *param, char *val, const char *doing)
{
    // What depends on the option alone is worked out once, not per entry.
    size_t len = strlen(param) + 1;
    bool console = strcmp(param, "console") == 0;
    for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
        if ((p->early && parameqn(param, p->str, len)) ||
            (console && strcmp(p->str, "earlycon") == 0)) {
            if (p->setup_func(val) != 0)
                pr_warn("Malformed early option '%s'\n", param);
        }
    }
    return 0;
}

} // extern "C"

extern "C" void __init parse_early_options(char *cmdline)
{
    parse_args("early options", cmdline, nullptr, 0, 0, 0, do_early_param);
}

// Runs once, from setup_arch; later calls do nothing.
extern "C" void __init parse_early_param(void)
{
    static bool done __initdata;
    static char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;
    if (done)
        return;
    strlcpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
    parse_early_options(tmp_cmdline);
    done = true;
}

extern "C" {

// Three copies from the boot allocator: one kept for /proc, one parsed once
// per init-call level, one parsed for all options.
static void __init setup_command_line(char *command_line)
{
    size_t len = strlen(boot_command_line) + 1;
    saved_command_line = (char *)memblock_virt_alloc(len, 0);
    initcall_command_line = (char *)memblock_virt_alloc(len, 0);
    static_command_line = (char *)memblock_virt_alloc(strlen(command_line) + 1, 0);
    strcpy(saved_command_line, boot_command_line);
    strcpy(static_command_line, command_line);
}

// The highest possible CPU decides how many CPU numbers exist.
void __init setup_nr_cpu_ids(void)
{
    nr_cpu_ids = (int)find_last_bit(cpumask_bits(cpu_possible_mask), NR_CPUS) + 1;
}

} // extern "C"

extern "C" int __init_or_module do_one_initcall(initcall_t fn)
{
    int count = preempt_count();
    // Until start-up enables interrupts for good, only a call that leaves
    // them off when they were on counts as unbalanced.
    bool irqs_were_disabled = irqs_disabled();
    char msgbuf[64];
    int ret;
    if (initcall_debug) {
        pr_debug("calling  %pF @ %i\n", fn, current->pid);
        ktime_t calltime = ktime_get();
        ret = fn();
        s64 delta = ktime_get().tv64 - calltime.tv64;
        pr_debug("initcall %pF returned %d after %lld usecs\n", fn, ret,
                 (long long)((u64)delta >> 10));
        (void)delta;
    } else {
        ret = fn();
    }

    msgbuf[0] = 0;
    if (preempt_count() != count) {
        strlcat(msgbuf, "preemption imbalance ", sizeof(msgbuf));
        // Keep the need-resched bit as it stands now: only the depth was
        // left wrong.
        preempt_count_set(count | (test_preempt_need_resched() ? 0 : (int)PREEMPT_NEED_RESCHED));
    }
    if (irqs_disabled() && !irqs_were_disabled) {
        strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
        local_irq_enable();
    }
    WARN(msgbuf[0], "initcall %pF returned with %s\n", fn, msgbuf);
    return ret;
}

static initcall_t *const initcall_levels[] __initconst = {
    __initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start,
    __initcall4_start, __initcall5_start, __initcall6_start, __initcall7_start,
    __initcall_end,
};
static const char *const initcall_level_names[] __initconst = {
    "early", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

extern "C" {

static void __init do_initcall_level(int level)
{
    strcpy(initcall_command_line, saved_command_line);
    parse_args(initcall_level_names[level], initcall_command_line, __start___param,
               __stop___param - __start___param, level, level, repair_env_string_cb);
    for (initcall_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
        do_one_initcall(*fn);
}

static void __init do_pre_smp_initcalls(void)
{
    for (initcall_t *fn = __initcall_start; fn < __initcall0_start; fn++)
        do_one_initcall(*fn);
}

static void __init do_basic_setup(void)
{
    // cpusets: the top one follows the CPUs that are up now.
    cpuset_init_smp();
    // User-mode helpers: the queue now, and allowed from the init calls on.
    usermodehelper_init();
    usermodehelper_enable();
    // mm: tmpfs and its internal mount, before devtmpfs builds on it.
    shmem_init();
    // devcore: the device model before the init calls.
    driver_init();
    // proc: /proc/irq and the lines that exist so far.
    init_irq_proc();
    for (int level = 0; level < (int)ARRAY_SIZE(initcall_level_names); level++)
        do_initcall_level(level);
    // klog: the key of get_random_int, once the pools are seeded.
    random_int_secret_init();
}

extern "C" {
// Completed once kthreadd exists: process 1 waits for it.
DECLARE_COMPLETION(kthreadd_done);
}

// Runs in process 1, once kthreadd exists: init calls may create threads.
static void __init kernel_init_freeable(void)
{
    wait_for_completion(&kthreadd_done);
    // Allocations may sleep, start I/O and enter file systems from now on.
    gfp_allowed_mask = __GFP_BITS_MASK;
    set_mems_allowed(node_states[N_MEMORY]);
    set_cpus_allowed_ptr(current, cpu_all_mask);
    set_cad_pid(get_pid(task_pid(current)));
    smp_prepare_cpus(setup_max_cpus);
    do_pre_smp_initcalls();
    lockup_detector_init();
    smp_init();
    sched_init_smp();
    do_basic_setup();

    // Descriptors 0-2 of the first program. A kernel thread runs with the
    // kernel limit: kernel strings pass for user ones.
    if (sys_open(as_user_ptr("/dev/console"), O_RDWR, 0) < 0)
        pr_err("Warning: unable to open an initial console.\n");
    (void)sys_dup(0);
    (void)sys_dup(0);

    // The initial RAM file system's program, or the root named on the
    // command line.
    if (!ramdisk_execute_command)
        ramdisk_execute_command = "/init";
    if (sys_access(as_user_ptr(ramdisk_execute_command), 0) != 0) {
        ramdisk_execute_command = nullptr;
        // Names resolve only under a root; without one nothing is mounted.
        // The test and benchmark images boot without a disk: their runs end
        // the machine, and a plain boot test stops at the end of start-up.
        if (current->fs && current->fs->root.mnt && !ktest_image() && !kbench_image())
            prepare_namespace();
    }
    load_default_modules();
}

void __init load_default_modules(void)
{
    load_default_elevator_module();
}

// The page allocator, then the object allocator on top of it, then what
// needs kmalloc: the per-CPU allocator's maps and the vmalloc area.
static void __init mm_init(void)
{
    // Beside the page array, before the page allocator takes the memory.
    page_cgroup_init_flatmem();
    mem_init();
    kmem_cache_init();
    // Split page-table locks: before the first user page table.
    ptlock_cache_init();
    percpu_init_late();
    vmalloc_init();
}

int initrd_below_start_ok;

bool __init initrd_check_overwritten(void)
{
    if (!initrd_start || initrd_below_start_ok)
        return false;
    unsigned long pfn = page_to_pfn(virt_to_page((void *)initrd_start));
    if (pfn >= min_low_pfn)
        return false;
    printk(KERN_CRIT "initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", pfn, min_low_pfn);
    initrd_start = 0;
    return true;
}

// The boot CPU is the first one the masks know.
static void __init boot_cpu_init(void)
{
    int cpu = smp_processor_id();
    set_cpu_online(cpu, true);
    set_cpu_active(cpu, true);
    set_cpu_present(cpu, true);
    set_cpu_possible(cpu, true);
}

} // extern "C"

extern "C" {

static int run_init_process(const char *init_filename)
{
    argv_init[0] = init_filename;
    return do_execve(getname_kernel(init_filename),
                     user_ptr<const user_ptr<const char>>((unsigned long)argv_init),
                     user_ptr<const user_ptr<const char>>((unsigned long)envp_init));
}

static int try_to_run_init_process(const char *init_filename)
{
    int ret = run_init_process(init_filename);
    if (ret && ret != -ENOENT)
        pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", init_filename,
               ret);
    return ret;
}

// Process 1: start-up, then the first program. A successful exec returns
// 0, and the thread's return goes to the new program in user mode.
static int kernel_init(void *unused)
{
    kernel_init_freeable();
    async_synchronize_full();
    system_state = SYSTEM_RUNNING;
    // The files the unpacker wrote are closed for good before any of them
    // is run: a pending release still counts as a writer.
    flush_delayed_fput();
    // The test and benchmark images' cases run here and end the machine;
    // some exercise start-up code, so they come before its memory goes.
    ktest_run_selected();
    kbench_run_selected();
    free_initmem();
    mark_rodata_ro();
    printk(KERN_NOTICE "Start-up complete\n");    // boot tests wait for this line
    console_flush_pending();

    if (ramdisk_execute_command) {
        int ret = run_init_process(ramdisk_execute_command);
        if (!ret)
            return 0;
        pr_err("Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
    }
    if (execute_command) {
        int ret = run_init_process(execute_command);
        if (!ret)
            return 0;
        pr_err("Failed to execute %s (error %d).  Attempting defaults...\n", execute_command,
               ret);
    }
    if (!try_to_run_init_process("/sbin/init") || !try_to_run_init_process("/etc/init") ||
        !try_to_run_init_process("/bin/init") || !try_to_run_init_process("/bin/sh"))
        return 0;
    panic("No working init found.  Try passing init= option to kernel. "
          "See Tovra Documentation/init.txt for guidance.");
}

// The start-up task becomes the boot CPU's idle task once processes 1 and
// 2 exist.
static noinline __noreturn void rest_init(void)
{
    rcu_scheduler_starting();
    kernel_thread(kernel_init, nullptr, CLONE_FS | CLONE_SIGHAND);
    pid_t pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
    rcu_read_lock();
    kthreadd_task = find_task_by_vpid(pid);
    rcu_read_unlock();
    complete(&kthreadd_done);

    init_idle_bootup_task(current);
    schedule_preempt_disabled();
    cpu_startup_entry(CPUHP_ONLINE);
}

} // extern "C"

extern "C" __noreturn void __init start_kernel(void)
{
    char *command_line;

    local_irq_disable();
    early_boot_irqs_disabled = true;
    boot_cpu_init();
    cgroup_init_early();
    page_address_init();
    printk(KERN_NOTICE "%s", tovra_banner);
    setup_arch(&command_line);
    setup_command_line(command_line);
    setup_nr_cpu_ids();
    setup_per_cpu_areas();
    smp_prepare_boot_cpu();
    build_all_zonelists(nullptr, nullptr);
    page_alloc_init();

    printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
    parse_early_param();
    parse_args("Booting kernel", static_command_line, __start___param,
               __stop___param - __start___param, -1, -1, &unknown_bootoption);
    jump_label_init();
    setup_log_buf(0);

    pidhash_init();
    vfs_caches_init_early();
    sort_main_extable();
    trap_init();
    mm_init();
    sched_init();
    // Scheduling is fragile until this task has become the idle task.
    preempt_disable();
    // Whatever enabled interrupts this early did it before the scheduler
    // could take them.
    if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
        local_irq_disable();
    // Mount and anonymous-device IDs are taken before the init calls run.
    idr_init_cache();
    rcu_init();
    early_irq_init();
    init_IRQ();
    WARN(!irqs_disabled(), "Interrupts were enabled early\n");
    tick_init();
    init_timers();
    hrtimers_init();
    softirq_early_init();
    softirq_init();
    timekeeping_init();
    time_init();
    profile_init();
    early_boot_irqs_disabled = false;
    local_irq_enable();
    console_init();
    if (panic_later)
        panic("Too many boot %s vars at `%s'", panic_later, panic_param);

    initrd_check_overwritten();
    setup_per_cpu_pageset();
    if (late_time_init)
        late_time_init();
    sched_clock_init();
    calibrate_delay();
    anon_vma_init();
    if (efi_enabled(EFI_RUNTIME_SERVICES))
        efi_enter_virtual_mode();
    sfi_init_late();
    pidmap_init();
    acpi_early_init();
    cred_init();
    fork_init(totalram_pages);
    proc_caches_init();
    signals_init();
    buffer_init();
    key_init();
    security_init();
    vfs_caches_init(totalram_pages);
    page_writeback_init();
    // proc: the /proc root, before process 1 mounts it internally.
    proc_root_init();
    cgroup_init();
    cpuset_init();
    taskstats_init_early();
    delayacct_init();
    check_bugs();
    if (efi_enabled(EFI_RUNTIME_SERVICES)) {
        efi_late_init();
        efi_free_boot_services();
    }
    rest_init();
}
