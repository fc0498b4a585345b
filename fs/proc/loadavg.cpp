// /proc/loadavg: the three load averages, runnable and total threads, and
// the last process ID handed out in the reader's namespace.
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/loadavg.h>
#include <tovra/pid_namespace.h>
#include <tovra/proc_fs.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>

namespace {

unsigned long load_int(unsigned long x)
{
    return x >> LOADAVG_FRAC_BITS;
}

unsigned long load_frac(unsigned long x)
{
    return load_int((x & (LOADAVG_ONE - 1)) * 100);
}

} // namespace

extern "C" {

static int loadavg_proc_show(struct seq_file *m, void *v)
{
    unsigned long avnrun[3];
    // Adds 10/2048 so that the truncated hundredths round.
    get_avenrun(avnrun, 10, 0);
    seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", load_int(avnrun[0]),
               load_frac(avnrun[0]), load_int(avnrun[1]), load_frac(avnrun[1]),
               load_int(avnrun[2]), load_frac(avnrun[2]), (long)nr_running(), nr_threads,
               task_active_pid_ns(current)->last_pid);
    return 0;
}

static int loadavg_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, loadavg_proc_show, nullptr);
}

extern const struct file_operations loadavg_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = loadavg_proc_open,
    .release = single_release,
};

static int __init proc_loadavg_init(void)
{
    proc_create("loadavg", 0, nullptr, &loadavg_proc_fops);
    return 0;
}

} // extern "C"

fs_initcall(proc_loadavg_init);
