// /proc/stat: CPU time by kind (summed and per online CPU), interrupt
// counts, context switches, boot time, forks, running and blocked tasks,
// and softirq counts. Times are in clock ticks of 1/100 s.
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/cpumask.h>
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/irqnr.h>
#include <tovra/kernel_stat.h>
#include <tovra/proc_fs.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>
#include <tovra/tick.h>
#include <tovra/time.h>
#include <tovra/timekeeping.h>
#include <x86/hardirq.h>

namespace {

// Tickless idle accounting, in microseconds, when the CPU is online and
// keeps it; else the tick's own count. In jiffies.
u64 get_idle_time(int cpu)
{
    u64 idle_time = cpu_online(cpu) ? get_cpu_idle_time_us(cpu, nullptr) : (u64)-1;
    if (idle_time == (u64)-1)
        return per_cpu(kernel_cpustat, cpu).cpustat[CPUTIME_IDLE];
    return nsecs_to_jiffies64(idle_time * NSEC_PER_USEC);
}

u64 get_iowait_time(int cpu)
{
    u64 iowait_time = cpu_online(cpu) ? get_cpu_iowait_time_us(cpu, nullptr) : (u64)-1;
    if (iowait_time == (u64)-1)
        return per_cpu(kernel_cpustat, cpu).cpustat[CPUTIME_IOWAIT];
    return nsecs_to_jiffies64(iowait_time * NSEC_PER_USEC);
}

// The ten counters in the order of the file.
struct cpu_times {
    u64 v[10];
};

cpu_times times_of(int cpu)
{
    const u64 *s = per_cpu(kernel_cpustat, cpu).cpustat;
    return { { s[CPUTIME_USER], s[CPUTIME_NICE], s[CPUTIME_SYSTEM], get_idle_time(cpu),
               get_iowait_time(cpu), s[CPUTIME_IRQ], s[CPUTIME_SOFTIRQ], s[CPUTIME_STEAL],
               s[CPUTIME_GUEST], s[CPUTIME_GUEST_NICE] } };
}

void put_times(struct seq_file *p, const cpu_times &t)
{
    for (u64 x : t.v)
        seq_put_decimal_ull(p, ' ', jiffies_64_to_clock_t(x));
    seq_putc(p, '\n');
}

} // namespace

extern "C" {

static int show_stat(struct seq_file *p, void *v)
{
    cpu_times sum = {};
    u64 sum_irqs = 0;
    unsigned int per_softirq_sums[NR_SOFTIRQS] = {};
    u64 sum_softirq = 0;
    int i;

    for_each_possible_cpu(i) {
        cpu_times t = times_of(i);
        for (int k = 0; k < 10; k++)
            sum.v[k] += t.v[k];
        sum_irqs += kstat_cpu_irqs_sum((unsigned int)i);
        sum_irqs += arch_irq_stat_cpu((unsigned int)i);
        for (int j = 0; j < NR_SOFTIRQS; j++) {
            unsigned int softirq_stat = kstat_softirqs_cpu((unsigned int)j, i);
            per_softirq_sums[j] += softirq_stat;
            sum_softirq += softirq_stat;
        }
    }
    sum_irqs += arch_irq_stat();

    seq_puts(p, "cpu ");
    put_times(p, sum);
    for_each_online_cpu(i) {
        seq_printf(p, "cpu%d", i);
        put_times(p, times_of(i));
    }

    seq_printf(p, "intr %llu", (unsigned long long)sum_irqs);
    for (int j = 0; j < nr_irqs; j++)
        seq_put_decimal_ull(p, ' ', kstat_irqs((unsigned int)j));

    struct timespec boottime;
    getboottime(&boottime);
    seq_printf(p, "\nctxt %llu\nbtime %lu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
               nr_context_switches(), (unsigned long)boottime.tv_sec, total_forks, nr_running(),
               nr_iowait());

    seq_printf(p, "softirq %llu", (unsigned long long)sum_softirq);
    for (unsigned int s : per_softirq_sums)
        seq_put_decimal_ull(p, ' ', s);
    seq_putc(p, '\n');
    return 0;
}

static int stat_open(struct inode *inode, struct file *file)
{
    size_t size = 1024 + 128 * (size_t)num_possible_cpus() + 2 * (size_t)nr_irqs;
    if (size > 8U * 1024 * 1024)
        return -ENOMEM;
    return single_open_size(file, show_stat, nullptr, size);
}

extern const struct file_operations proc_stat_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = stat_open,
    .release = single_release,
};

static int __init proc_stat_init(void)
{
    proc_create("stat", 0, nullptr, &proc_stat_operations);
    return 0;
}

} // extern "C"

fs_initcall(proc_stat_init);
