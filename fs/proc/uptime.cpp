// /proc/uptime: seconds since boot (suspended time included) and the idle
// time of all CPUs, both with hundredths.
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kernel_stat.h>
#include <tovra/cpumask.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/timekeeping.h>
#include <tovra/jiffies.h>
#include <tovra/math64.h>

extern "C" {

static int uptime_proc_show(struct seq_file *m, void *v)
{
    // Summed over possible CPUs rather than online ones, so a CPU going offline does not take its
    // idle time out of the total. With several CPUs the total can exceed the uptime.
    u64 idletime = 0;
    int i;
    for_each_possible_cpu(i)
        idletime += per_cpu(kernel_cpustat, i).cpustat[CPUTIME_IDLE];

    struct timespec uptime;
    get_monotonic_boottime(&uptime);
    u32 rem;
    // The sum is in ticks, so it is scaled to nanoseconds before the split. With HZ at 250, 1130
    // ticks make 4520000000 ns: idle_sec is 4, rem is 520000000, and the line shows 4.52.
    u64 idle_sec = div_u64_rem(idletime * (NSEC_PER_SEC / HZ), NSEC_PER_SEC, &rem);
    seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)uptime.tv_sec,
               (unsigned long)(uptime.tv_nsec / (NSEC_PER_SEC / 100)), (unsigned long)idle_sec,
               (unsigned long)(rem / (NSEC_PER_SEC / 100)));
    return 0;
}

static int uptime_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, uptime_proc_show, nullptr);
}

extern const struct file_operations uptime_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = uptime_proc_open,
    .release = single_release,
};

static int __init proc_uptime_init(void)
{
    proc_create("uptime", 0, nullptr, &uptime_proc_fops);
    return 0;
}

} // extern "C"

fs_initcall(proc_uptime_init);
