// /proc/interrupts: one position per interrupt number and one more for the
// architecture's rows; the text of each comes from the interrupt core.
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/irqnr.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include "../../kernel/irq/internals.h"

extern "C" {

static void *int_seq_start(struct seq_file *f, loff_t *pos)
{
    return (*pos <= nr_irqs) ? pos : nullptr;
}

static void *int_seq_next(struct seq_file *f, void *v, loff_t *pos)
{
    (*pos)++;
    if (*pos > nr_irqs)
        return nullptr;
    return pos;
}

static void int_seq_stop(struct seq_file *f, void *v)
{
}

extern const struct seq_operations int_seq_ops = {
    .start = int_seq_start,
    .stop = int_seq_stop,
    .next = int_seq_next,
    .show = show_interrupts,
};

static int interrupts_open(struct inode *inode, struct file *filp)
{
    return seq_open(filp, &int_seq_ops);
}

extern const struct file_operations proc_interrupts_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = interrupts_open,
    .release = seq_release,
};

static int __init proc_interrupts_init(void)
{
    proc_create("interrupts", 0, nullptr, &proc_interrupts_operations);
    return 0;
}

} // extern "C"

fs_initcall(proc_interrupts_init);
