// /proc/softirqs: the count of each softirq kind on each possible CPU.
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/cpumask.h>
#include <tovra/interrupt.h>
#include <tovra/kernel_stat.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>

extern "C" {

static int show_softirqs(struct seq_file *p, void *v)
{
    int i;
    seq_puts(p, "                    ");
    for_each_possible_cpu(i)
        seq_printf(p, "CPU%-8d", i);
    seq_putc(p, '\n');
    for (unsigned int j = 0; j < NR_SOFTIRQS; j++) {
        seq_printf(p, "%12s:", softirq_to_name[j]);
        for_each_possible_cpu(i)
            seq_printf(p, " %10u", kstat_softirqs_cpu(j, i));
        seq_putc(p, '\n');
    }
    return 0;
}

static int softirqs_open(struct inode *inode, struct file *file)
{
    return single_open(file, show_softirqs, nullptr);
}

extern const struct file_operations proc_softirqs_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = softirqs_open,
    .release = single_release,
};

static int __init proc_softirqs_init(void)
{
    proc_create("softirqs", 0, nullptr, &proc_softirqs_operations);
    return 0;
}

} // extern "C"

fs_initcall(proc_softirqs_init);
