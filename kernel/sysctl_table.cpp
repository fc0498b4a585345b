// The base tables: /proc/sys/kernel, vm, fs, debug and dev. Most variables
// belong to their subsystems; those below are defined with the tables that
// show them, and their subsystems read them from here.
#include <tovra/sysctl.h>
#include <tovra/perf_event.h>
#include <tovra/sysrq.h>
#include <tovra/hugetlb.h>
#include <tovra/aio.h>
#include <tovra/kernel.h>
#include <tovra/backing-dev.h>
#include <tovra/binfmts.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <x86/nmi.h>
#include <x86/traps.h>
#include <tovra/bug.h>
#include <tovra/dcache.h>
#include <tovra/eventpoll.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/mmzone.h>
#include <tovra/namei.h>
#include <tovra/panic.h>
#include <tovra/pid_namespace.h>
#include <tovra/pipe_fs_i.h>
#include <tovra/printk.h>
#include <tovra/ratelimit.h>
#include <tovra/reboot.h>
#include <tovra/resource.h>
#include <tovra/rtmutex.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/signal.h>
#include <tovra/swap.h>
#include <tovra/compaction.h>
#include <tovra/timer.h>
#include <tovra/user_namespace.h>
#include <tovra/vmstat.h>
#include <tovra/writeback.h>
#include <x86/rtc.h>
#include <x86/stacktrace.h>
#include <x86/traps.h>
#include <x86/vdso.h>
#include "sched/sched.h"
#include "sched/fair.h"
#include "sched/rt.h"
#include "sysctl_internal.h"
#include <tovra/reboot.h>
#include <tovra/kexec.h>
#include <tovra/hung_task.h>
#include <tovra/watchdog.h>
#include <tovra/ftrace.h>

extern struct ratelimit_state printk_ratelimit_state;

extern "C" {

// ---- Variables the base tables define for the subsystems that read them ---
int sysctl_sched_autogroup_enabled;
int real_root_dev;
int modules_disabled;
int acct_parm[3] = { 4, 2, 30 };
int ngroups_max = NGROUPS_MAX;
int bootloader_type;
int bootloader_version;
unsigned long acpi_realmode_flags;
int blk_iopoll_enabled = 1;
// Drivers built as modules read it to choose polling.
EXPORT_SYMBOL(blk_iopoll_enabled);
int cap_last_cap = CAP_LAST_CAP;
int key_quota_maxkeys = 200;
int key_quota_maxbytes = 20000;
int key_quota_root_maxkeys = 200;
int key_quota_root_maxbytes = 20000;
int key_gc_delay = 300;

int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;
int page_cluster;
int sysctl_hugetlb_shm_group;
int hugepages_treat_as_movable;
int block_dump;
int vm_highmem_is_dirtyable;
int sysctl_memory_failure_early_kill;
int sysctl_memory_failure_recovery = 1;

int leases_enable = 1;
int dir_notify_enable = 1;
int lease_break_time = 45;
int inotify_max_user_instances = 128;
int inotify_max_user_watches = 8192;
int inotify_max_queued_events = 16384;

} // extern "C"

namespace {

int zero;
int one = 1;
int two = 2;
int three = 3;
int minus_one = -1;
int ten_thousand = 10000;
int thousand = 1000;
int int_max = INT_MAX;
int sixty_five_k = 65535;
int hundred = 100;
int nr_open_min = 32;
int pid_max_lo = 301;
int pid_max_hi = PID_MAX_DEFAULT;
unsigned long epoll_long_max = INT_MAX;
unsigned long zero_ul;
unsigned long ulong_max = ~0UL;
unsigned long one_ul = 1;
// A hard limit below two pages would stop every writer at its first page.
unsigned long dirty_bytes_min = 2 * PAGE_SIZE;
int sched_gran_min = 100000;
int sched_gran_max = 1000000000;
int sched_scaling_max = 2;
int sixty = 60;
// The most seconds whose jiffies fit a signed long.
unsigned long hung_task_timeout_max = LONG_MAX / HZ;

#define INTV(name, var, m)                                                                  \
    { .procname = name, .data = &(var), .maxlen = sizeof(int), .mode = (m),                 \
      .proc_handler = proc_dointvec }
#define INTARR(name, arr, m)                                                                \
    { .procname = name, .data = (arr), .maxlen = sizeof(arr), .mode = (m),                  \
      .proc_handler = proc_dointvec }
#define MINMAX(name, var, m, lo, hi)                                                        \
    { .procname = name, .data = &(var), .maxlen = sizeof(int), .mode = (m),                 \
      .proc_handler = proc_dointvec_minmax, .extra1 = (lo), .extra2 = (hi) }
#define HANDLER_MINMAX(name, var, m, handler, lo, hi)                                      \
    { .procname = name, .data = &(var), .maxlen = sizeof(int), .mode = (m),                 \
      .proc_handler = (handler), .extra1 = (lo), .extra2 = (hi) }
#define ULONGV(name, var, m)                                                                \
    { .procname = name, .data = &(var), .maxlen = sizeof(unsigned long), .mode = (m),       \
      .proc_handler = proc_doulongvec_minmax }
#define HANDLER(name, var, size, m, h)                                                      \
    { .procname = name, .data = (var), .maxlen = (size), .mode = (m), .proc_handler = (h) }
#define DIR(name, tbl) { .procname = name, .mode = 0555, .child = (tbl) }

struct ctl_table key_sysctls[] = {
    MINMAX("maxkeys", key_quota_maxkeys, 0644, &one, &int_max),
    MINMAX("maxbytes", key_quota_maxbytes, 0644, &one, &int_max),
    MINMAX("root_maxkeys", key_quota_root_maxkeys, 0644, &one, &int_max),
    MINMAX("root_maxbytes", key_quota_root_maxbytes, 0644, &one, &int_max),
    MINMAX("gc_delay", key_gc_delay, 0644, &zero, &int_max),
    {},
};

} // namespace

extern "C" {

struct ctl_table kern_table[] = {
    INTV("sched_child_runs_first", sysctl_sched_child_runs_first, 0644),
    { .procname = "sched_min_granularity_ns", .data = &sysctl_sched_min_granularity,
      .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = sched_proc_update_handler,
      .extra1 = &sched_gran_min, .extra2 = &sched_gran_max },
    { .procname = "sched_latency_ns", .data = &sysctl_sched_latency,
      .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = sched_proc_update_handler,
      .extra1 = &sched_gran_min, .extra2 = &sched_gran_max },
    { .procname = "sched_wakeup_granularity_ns", .data = &sysctl_sched_wakeup_granularity,
      .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = sched_proc_update_handler,
      .extra1 = &zero, .extra2 = &sched_gran_max },
    { .procname = "sched_tunable_scaling", .data = &sysctl_sched_tunable_scaling,
      .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = sched_proc_update_handler,
      .extra1 = &zero, .extra2 = &sched_scaling_max },
    INTV("sched_migration_cost_ns", sysctl_sched_migration_cost, 0644),
    INTV("sched_nr_migrate", sysctl_sched_nr_migrate, 0644),
    INTV("sched_time_avg_ms", sysctl_sched_time_avg, 0644),
    INTV("sched_shares_window_ns", sysctl_sched_shares_window, 0644),
    MINMAX("timer_migration", sysctl_timer_migration, 0644, &zero, &one),
    { .procname = "sched_rt_period_us", .data = &sysctl_sched_rt_period, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = sched_rt_handler },
    { .procname = "sched_rt_runtime_us", .data = &sysctl_sched_rt_runtime,
      .maxlen = sizeof(int), .mode = 0644, .proc_handler = sched_rt_handler },
    { .procname = "sched_rr_timeslice_ms", .data = &sched_rr_timeslice, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = sched_rr_handler },
    MINMAX("sched_autogroup_enabled", sysctl_sched_autogroup_enabled, 0644, &zero, &one),
    INTV("panic", panic_timeout, 0644),
    INTV("core_uses_pid", core_uses_pid, 0644),
    HANDLER("core_pattern", core_pattern, CORENAME_MAX_SIZE, 0644, proc_dostring_coredump),
    INTV("core_pipe_limit", core_pipe_limit, 0644),
    INTV("unprivileged_userns_clone", unprivileged_userns_clone, 0644),
    HANDLER("tainted", nullptr, sizeof(long), 0644, proc_taint),
    INTV("real-root-dev", real_root_dev, 0444),
    INTV("print-fatal-signals", print_fatal_signals, 0644),
    INTV("ctrl-alt-del", C_A_D, 0644),
    INTV("ftrace_dump_on_oops", ftrace_dump_on_oops, 0644),
    INTV("traceoff_on_warning", __disable_trace_on_warning, 0644),
    MINMAX("kexec_load_disabled", kexec_load_disabled, 0644, &one, &one),
    HANDLER("modprobe", modprobe_path, KMOD_PATH_LEN, 0644, proc_dostring),
    MINMAX("modules_disabled", modules_disabled, 0644, &one, &one),
    HANDLER("hotplug", uevent_helper, UEVENT_HELPER_PATH_LEN, 0644, proc_dostring),
    INTARR("acct", acct_parm, 0644),
    HANDLER("sysrq", &sysrq_enabled, sizeof(int), 0644, sysrq_sysctl_handler),
    HANDLER("cad_pid", nullptr, sizeof(int), 0600, proc_do_cad_pid),
    INTV("threads-max", max_threads, 0644),
    DIR("random", random_table),
    DIR("usermodehelper", usermodehelper_table),
    MINMAX("overflowuid", overflowuid, 0644, &zero, &sixty_five_k),
    MINMAX("overflowgid", overflowgid, 0644, &zero, &sixty_five_k),
    MINMAX("pid_max", pid_max, 0644, &pid_max_lo, &pid_max_hi),
    INTV("panic_on_oops", panic_on_oops, 0644),
    INTARR("printk", console_printk, 0644),
    { .procname = "printk_ratelimit", .data = &printk_ratelimit_state.interval,
      .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_jiffies },
    INTV("printk_ratelimit_burst", printk_ratelimit_state.burst, 0644),
    MINMAX("printk_delay", printk_delay_msec, 0644, &zero, &ten_thousand),
    { .procname = "dmesg_restrict", .data = &dmesg_restrict, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = proc_dointvec_minmax_sysadmin, .extra1 = &zero,
      .extra2 = &one },
    { .procname = "kptr_restrict", .data = &kptr_restrict, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = proc_dointvec_minmax_sysadmin, .extra1 = &zero,
      .extra2 = &two },
    INTV("ngroups_max", ngroups_max, 0444),
    HANDLER("cap_last_cap", &cap_last_cap, sizeof(int), 0444, proc_dointvec),
    HANDLER_MINMAX("watchdog", watchdog_user_enabled, 0644, proc_dowatchdog, &zero, &one),
    HANDLER_MINMAX("watchdog_thresh", watchdog_thresh, 0644, proc_dowatchdog, &zero, &sixty),
    MINMAX("softlockup_panic", softlockup_panic, 0644, &zero, &one),
    HANDLER_MINMAX("nmi_watchdog", watchdog_user_enabled, 0644, proc_dowatchdog, &zero, &one),
    INTV("unknown_nmi_panic", unknown_nmi_panic, 0644),
    INTV("panic_on_unrecovered_nmi", panic_on_unrecovered_nmi, 0644),
    INTV("panic_on_io_nmi", panic_on_io_nmi, 0644),
    INTV("bootloader_type", bootloader_type, 0444),
    INTV("bootloader_version", bootloader_version, 0444),
    INTV("kstack_depth_to_print", kstack_depth_to_print, 0644),
    INTV("io_delay_type", io_delay_type, 0644),
    INTV("randomize_va_space", randomize_va_space, 0644),
    ULONGV("acpi_video_flags", acpi_realmode_flags, 0644),
    MINMAX("hung_task_panic", sysctl_hung_task_panic, 0644, &zero, &one),
    MINMAX("hung_task_check_count", sysctl_hung_task_check_count, 0644, &zero, nullptr),
    { .procname = "hung_task_timeout_secs", .data = &sysctl_hung_task_timeout_secs,
      .maxlen = sizeof(unsigned long), .mode = 0644,
      .proc_handler = proc_dohung_task_timeout_secs, .extra1 = &zero_ul,
      .extra2 = &hung_task_timeout_max },
    MINMAX("hung_task_warnings", sysctl_hung_task_warnings, 0644, &minus_one, nullptr),
    INTV("max_lock_depth", max_lock_depth, 0644),
    HANDLER("poweroff_cmd", poweroff_cmd, POWEROFF_CMD_PATH_LEN, 0644, proc_dostring),
    DIR("keys", key_sysctls),
    INTV("perf_event_paranoid", sysctl_perf_event_paranoid, 0644),
    INTV("perf_event_mlock_kb", sysctl_perf_event_mlock, 0644),
    { .procname = "perf_event_max_sample_rate", .data = &sysctl_perf_event_sample_rate,
      .maxlen = sizeof(int), .mode = 0644, .proc_handler = perf_proc_update_handler,
      .extra1 = &one },
    { .procname = "perf_cpu_time_max_percent", .data = &sysctl_perf_cpu_time_max_percent,
      .maxlen = sizeof(int), .mode = 0644, .proc_handler = perf_cpu_time_max_percent_handler,
      .extra1 = &zero, .extra2 = &hundred },
    INTV("blk_iopoll", blk_iopoll_enabled, 0644),
    {},
};

struct ctl_table vm_table[] = {
    MINMAX("overcommit_memory", sysctl_overcommit_memory, 0644, &zero, &two),
    MINMAX("panic_on_oom", sysctl_panic_on_oom, 0644, &zero, &two),
    INTV("oom_kill_allocating_task", sysctl_oom_kill_allocating_task, 0644),
    INTV("oom_dump_tasks", sysctl_oom_dump_tasks, 0644),
    HANDLER("overcommit_ratio", &sysctl_overcommit_ratio, sizeof(int), 0644,
            overcommit_ratio_handler),
    HANDLER("overcommit_kbytes", &sysctl_overcommit_kbytes, sizeof(unsigned long), 0644,
            overcommit_kbytes_handler),
    MINMAX("page-cluster", page_cluster, 0644, &zero, nullptr),
    { .procname = "drop_caches", .data = &sysctl_drop_caches, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = drop_caches_sysctl_handler, .extra1 = &one,
      .extra2 = &three },
    { .procname = "dirty_background_ratio", .data = &dirty_background_ratio,
      .maxlen = sizeof(int), .mode = 0644, .proc_handler = dirty_background_ratio_handler,
      .extra1 = &zero, .extra2 = &hundred },
    { .procname = "dirty_background_bytes", .data = &dirty_background_bytes,
      .maxlen = sizeof(unsigned long), .mode = 0644,
      .proc_handler = dirty_background_bytes_handler, .extra1 = &one_ul },
    { .procname = "dirty_ratio", .data = &vm_dirty_ratio, .maxlen = sizeof(int), .mode = 0644,
      .proc_handler = dirty_ratio_handler, .extra1 = &zero, .extra2 = &hundred },
    { .procname = "dirty_bytes", .data = &vm_dirty_bytes, .maxlen = sizeof(unsigned long),
      .mode = 0644, .proc_handler = dirty_bytes_handler, .extra1 = &dirty_bytes_min },
    { .procname = "dirty_writeback_centisecs", .data = &dirty_writeback_interval,
      .maxlen = sizeof(int), .mode = 0644, .proc_handler = dirty_writeback_centisecs_handler },
    HANDLER("nr_pdflush_threads", nullptr, 0, 0444, pdflush_proc_obsolete),
    { .procname = "dirty_expire_centisecs", .data = &dirty_expire_interval,
      .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
      .extra1 = &zero },
    MINMAX("swappiness", vm_swappiness, 0644, &zero, &hundred),
    { .procname = "nr_hugepages", .data = nullptr, .maxlen = sizeof(unsigned long),
      .mode = 0644, .proc_handler = hugetlb_sysctl_handler, .extra1 = &zero_ul,
      .extra2 = &ulong_max },
    { .procname = "nr_overcommit_hugepages", .data = nullptr, .maxlen = sizeof(unsigned long),
      .mode = 0644, .proc_handler = hugetlb_overcommit_handler, .extra1 = &zero_ul,
      .extra2 = &ulong_max },
    INTV("hugetlb_shm_group", sysctl_hugetlb_shm_group, 0644),
    INTV("hugepages_treat_as_movable", hugepages_treat_as_movable, 0644),
    { .procname = "lowmem_reserve_ratio", .data = &sysctl_lowmem_reserve_ratio,
      .maxlen = sizeof(sysctl_lowmem_reserve_ratio), .mode = 0644,
      .proc_handler = lowmem_reserve_ratio_sysctl_handler },
    HANDLER("compact_memory", &sysctl_compact_memory, sizeof(int), 0200,
            sysctl_compaction_handler),
    { .procname = "extfrag_threshold", .data = &sysctl_extfrag_threshold, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = sysctl_extfrag_handler, .extra1 = &zero,
      .extra2 = &thousand },
    { .procname = "min_free_kbytes", .data = &min_free_kbytes, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = min_free_kbytes_sysctl_handler, .extra1 = &zero },
    { .procname = "percpu_pagelist_fraction", .data = &percpu_pagelist_fraction,
      .maxlen = sizeof(int), .mode = 0644,
      .proc_handler = percpu_pagelist_fraction_sysctl_handler, .extra1 = &zero },
    MINMAX("max_map_count", sysctl_max_map_count, 0644, &zero, nullptr),
    { .procname = "laptop_mode", .data = &laptop_mode, .maxlen = sizeof(int), .mode = 0644,
      .proc_handler = proc_dointvec_jiffies },
    INTV("block_dump", block_dump, 0644),
    MINMAX("vfs_cache_pressure", sysctl_vfs_cache_pressure, 0644, &zero, nullptr),
    INTV("legacy_va_layout", sysctl_legacy_va_layout, 0644),
    { .procname = "stat_interval", .data = &sysctl_stat_interval, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = proc_dointvec_jiffies },
    { .procname = "mmap_min_addr", .data = &dac_mmap_min_addr, .maxlen = sizeof(unsigned long),
      .mode = 0644, .proc_handler = mmap_min_addr_handler },
    { .procname = "vdso_enabled", .data = &vdso_enabled, .maxlen = sizeof(vdso_enabled),
      .mode = 0644, .proc_handler = proc_dointvec, .extra1 = &zero },
    MINMAX("highmem_is_dirtyable", vm_highmem_is_dirtyable, 0644, &zero, &one),
    { .procname = "scan_unevictable_pages", .data = &scan_unevictable_pages,
      .maxlen = sizeof(scan_unevictable_pages), .mode = 0644,
      .proc_handler = scan_unevictable_handler },
    MINMAX("memory_failure_early_kill", sysctl_memory_failure_early_kill, 0644, &zero, &one),
    MINMAX("memory_failure_recovery", sysctl_memory_failure_recovery, 0644, &zero, &one),
    ULONGV("user_reserve_kbytes", sysctl_user_reserve_kbytes, 0644),
    ULONGV("admin_reserve_kbytes", sysctl_admin_reserve_kbytes, 0644),
    {},
};

static struct ctl_table inotify_table[] = {
    MINMAX("max_user_instances", inotify_max_user_instances, 0644, &zero, nullptr),
    MINMAX("max_user_watches", inotify_max_user_watches, 0644, &zero, nullptr),
    MINMAX("max_queued_events", inotify_max_queued_events, 0644, &zero, nullptr),
    {},
};

struct ctl_table epoll_table[] = {
    { .procname = "max_user_watches", .data = &max_user_watches,
      .maxlen = sizeof(unsigned long), .mode = 0644, .proc_handler = proc_doulongvec_minmax,
      .extra1 = &zero_ul, .extra2 = &epoll_long_max },
    {},
};

static struct ctl_table binfmt_misc_table[] = { {} };

struct ctl_table fs_table[] = {
    HANDLER("inode-nr", &inodes_stat, 2 * sizeof(long), 0444, proc_nr_inodes),
    HANDLER("inode-state", &inodes_stat, 7 * sizeof(long), 0444, proc_nr_inodes),
    HANDLER("file-nr", &files_stat, sizeof(files_stat), 0444, proc_nr_files),
    ULONGV("file-max", files_stat.max_files, 0644),
    { .procname = "nr_open", .data = &sysctl_nr_open, .maxlen = sizeof(int), .mode = 0644,
      .proc_handler = proc_dointvec_minmax, .extra1 = &nr_open_min,
      .extra2 = &sysctl_nr_open_max },
    HANDLER("dentry-state", &dentry_stat, 6 * sizeof(long), 0444, proc_nr_dentry),
    MINMAX("overflowuid", fs_overflowuid, 0644, &zero, &sixty_five_k),
    MINMAX("overflowgid", fs_overflowgid, 0644, &zero, &sixty_five_k),
    INTV("leases-enable", leases_enable, 0644),
    INTV("dir-notify-enable", dir_notify_enable, 0644),
    INTV("lease-break-time", lease_break_time, 0644),
    ULONGV("aio-nr", aio_nr, 0444),
    ULONGV("aio-max-nr", aio_max_nr, 0644),
    DIR("inotify", inotify_table),
    DIR("epoll", epoll_table),
    MINMAX("protected_symlinks", sysctl_protected_symlinks, 0600, &zero, &one),
    MINMAX("protected_hardlinks", sysctl_protected_hardlinks, 0600, &zero, &one),
    { .procname = "suid_dumpable", .data = &suid_dumpable, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = proc_dointvec_minmax_coredump, .extra1 = &zero,
      .extra2 = &two },
    DIR("binfmt_misc", binfmt_misc_table),
    { .procname = "pipe-max-size", .data = &pipe_max_size, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = pipe_proc_fn },
    {},
};

struct ctl_table debug_table[] = {
    // The user-space fault reports ("segfault at ...") it switches.
    INTV("exception-trace", show_unhandled_signals, 0644),
    {},
};

struct ctl_table dev_table[] = { {} };

struct ctl_table sysctl_base_table[] = {
    DIR("kernel", kern_table),
    DIR("vm", vm_table),
    DIR("fs", fs_table),
    DIR("debug", debug_table),
    DIR("dev", dev_table),
    {},
};

int __init sysctl_init(void)
{
    struct ctl_table_header *hdr = register_sysctl_table(sysctl_base_table);
    return hdr ? 0 : -ENOMEM;
}

} // extern "C"
