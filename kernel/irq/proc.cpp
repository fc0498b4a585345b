// The interrupt text of /proc: one line of /proc/interrupts per position,
// and /proc/irq with a directory per line (affinity masks, node, spurious
// counts) and a directory per named action.
#include <tovra/time.h>
#include <tovra/profile.h>
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/irqnr.h>
#include <tovra/seq_file.h>
#include <tovra/cpumask.h>
#include <tovra/bitmap.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/rcupdate.h>
#include <tovra/string.h>
#include <tovra/jiffies.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/proc_fs.h>
#include <tovra/init.h>
#include <x86/hw_irq.h>
#include "internals.h"

namespace irq_proc_detail {

// Guards the descriptors' and actions' directory pointers.
DEFINE_MUTEX(register_lock);

// Masks print for nr_cpu_ids bits: groups of eight hexadecimal digits, or
// a list of ranges.
enum class mask_form : u8 { hex, list };

void print_mask(struct seq_file *m, const struct cpumask *mask, mask_form form)
{
    char buf[NR_CPUS * 4 + 8];
    switch (form) {
    case mask_form::hex:
        bitmap_scnprintf(buf, sizeof(buf), cpumask_bits(mask), nr_cpu_ids);
        break;
    case mask_form::list:
        bitmap_scnlistprintf(buf, sizeof(buf), cpumask_bits(mask), nr_cpu_ids);
        break;
    }
    seq_puts(m, buf);
    seq_putc(m, '\n');
}

// The written and parsed mask of a line. A mask with no online CPU gives
// the line back to the automatic choice rather than leaving it nowhere.
ssize_t apply_affinity(unsigned int irq, struct cpumask *mask, size_t count)
{
    if (!cpumask_intersects(mask, cpu_online_mask))
        return irq_select_affinity_usr(irq, mask) ? -EINVAL : (ssize_t)count;
    (void)__irq_set_affinity(irq, mask, false);
    return count;
}

// Lines set up later must have somewhere to go.
ssize_t apply_default_affinity(const struct cpumask *mask, size_t count)
{
    if (!cpumask_intersects(mask, cpu_online_mask))
        return -EINVAL;
    cpumask_copy(&irq_default_affinity, mask);
    return count;
}

} // namespace irq_proc_detail

using irq_proc_detail::mask_form;
using irq_proc_detail::print_mask;

extern "C" {

struct proc_dir_entry *root_irq_dir;   // /proc/irq; NULL until start-up made it
int no_irq_affinity;                    // non-zero: affinity writes are refused
int prec;                               // first-column width, set at position 0

// The line's affinity, or the one waiting for the next interrupt.
static int show_irq_affinity(int type, struct seq_file *m, void *v)
{
    auto *desc = (struct irq_desc *)m->private_;
    const struct cpumask *mask = desc->irq_data.affinity;
    if (irqd_is_setaffinity_pending(&desc->irq_data))
        mask = desc->pending_mask;
    print_mask(m, mask, type ? mask_form::list : mask_form::hex);
    return 0;
}

int irq_affinity_proc_show(struct seq_file *m, void *v)
{
    return show_irq_affinity(0, m, v);
}

int irq_affinity_list_proc_show(struct seq_file *m, void *v)
{
    return show_irq_affinity(1, m, v);
}

// The hint is copied under the descriptor lock: the driver may change it.
int irq_affinity_hint_proc_show(struct seq_file *m, void *v)
{
    auto *desc = (struct irq_desc *)m->private_;
    cpumask_var_t mask;
    {
        raw_spin_guard_irqsave g(&desc->lock);
        if (desc->affinity_hint)
            cpumask_copy(mask, desc->affinity_hint);
        else
            cpumask_clear(mask);
    }
    print_mask(m, mask, mask_form::hex);
    return 0;
}

int irq_node_proc_show(struct seq_file *m, void *v)
{
    auto *desc = (struct irq_desc *)m->private_;
    seq_printf(m, "%d\n", (int)desc->irq_data.node);
    return 0;
}

int irq_spurious_proc_show(struct seq_file *m, void *v)
{
    auto *desc = (struct irq_desc *)m->private_;
    seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count,
               desc->irqs_unhandled, jiffies_to_msecs(desc->last_unhandled));
    return 0;
}

int default_affinity_show(struct seq_file *m, void *v)
{
    print_mask(m, &irq_default_affinity, mask_form::hex);
    return 0;
}

ssize_t write_irq_affinity(int type, unsigned int irq, user_ptr<const char> buffer, size_t count)
{
    if (!irq_can_set_affinity(irq) || no_irq_affinity)
        return -EIO;

    cpumask_var_t new_value;
    int err = type ? cpulist_parse_user(buffer, count, new_value)
                   : cpumask_parse_user(buffer, count, new_value);
    if (err)
        return err;
    return irq_proc_detail::apply_affinity(irq, new_value, count);
}

} // extern "C"

namespace irq_proc_detail {

ssize_t write_default_affinity(user_ptr<const char> buffer, size_t count)
{
    cpumask_var_t new_value;
    int err = cpumask_parse_user(buffer, count, new_value);
    if (err)
        return err;
    return apply_default_affinity(new_value, count);
}

} // namespace irq_proc_detail

extern "C" {

static unsigned int file_irq(struct file *file)
{
    auto *desc = (struct irq_desc *)PDE_DATA(file_inode(file));
    return desc->irq_data.irq;
}

ssize_t irq_affinity_proc_write(struct file *file, user_ptr<const char> buffer, size_t count,
                                loff_t *pos)
{
    return write_irq_affinity(0, file_irq(file), buffer, count);
}

ssize_t irq_affinity_list_proc_write(struct file *file, user_ptr<const char> buffer,
                                     size_t count, loff_t *pos)
{
    return write_irq_affinity(1, file_irq(file), buffer, count);
}

ssize_t default_affinity_write(struct file *file, user_ptr<const char> buffer, size_t count,
                               loff_t *ppos)
{
    return irq_proc_detail::write_default_affinity(buffer, count);
}

// Each file is one record of its descriptor (the entry's data).
#define IRQ_PROC_FILE(name, show, wr)                                       \
    static int name##_open(struct inode *inode, struct file *file)         \
    {                                                                       \
        return single_open(file, show, PDE_DATA(inode));                   \
    }                                                                       \
    static const struct file_operations name##_fops = {                    \
        .llseek = seq_lseek,                                                \
        .read = seq_read,                                                   \
        .write = wr,                                                        \
        .open = name##_open,                                                \
        .release = single_release,                                          \
    }

IRQ_PROC_FILE(irq_affinity_proc, irq_affinity_proc_show, irq_affinity_proc_write);
IRQ_PROC_FILE(irq_affinity_list_proc, irq_affinity_list_proc_show, irq_affinity_list_proc_write);
IRQ_PROC_FILE(irq_affinity_hint_proc, irq_affinity_hint_proc_show, nullptr);
IRQ_PROC_FILE(irq_node_proc, irq_node_proc_show, nullptr);
IRQ_PROC_FILE(irq_spurious_proc, irq_spurious_proc_show, nullptr);
IRQ_PROC_FILE(default_affinity_proc, default_affinity_show, default_affinity_write);

// True when no other action of the line carries new_action's name.
static bool name_unique(unsigned int irq, struct irqaction *new_action)
{
    struct irq_desc *desc = irq_to_desc(irq);
    raw_spin_guard_irqsave g(&desc->lock);
    for (struct irqaction *action = desc->action; action; action = action->next) {
        if (action != new_action && action->name && !strcmp(new_action->name, action->name))
            return false;
    }
    return true;
}

void register_handler_proc(unsigned int irq, struct irqaction *action)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;
    mutex_guard g(&irq_proc_detail::register_lock);
    if (!desc->dir || action->dir || !action->name || !name_unique(irq, action))
        return;
    char name[128];
    snprintf(name, sizeof(name), "%s", action->name);
    action->dir = proc_mkdir(name, desc->dir);
}

void register_irq_proc(unsigned int irq, struct irq_desc *desc)
{
    if (!root_irq_dir || desc->irq_data.chip == &no_irq_chip)
        return;
    // Sharers of a line request it at the same time: one of them makes the
    // directory, the others find it.
    mutex_guard g(&irq_proc_detail::register_lock);
    if (desc->dir)
        return;
    char name[16];
    snprintf(name, sizeof(name), "%d", irq);
    desc->dir = proc_mkdir(name, root_irq_dir);
    if (!desc->dir)
        return;
    proc_create_data("smp_affinity", 0600, desc->dir, &irq_affinity_proc_fops, desc);
    proc_create_data("affinity_hint", 0400, desc->dir, &irq_affinity_hint_proc_fops, desc);
    proc_create_data("smp_affinity_list", 0600, desc->dir, &irq_affinity_list_proc_fops, desc);
    proc_create_data("node", 0444, desc->dir, &irq_node_proc_fops, desc);
    proc_create_data("spurious", 0444, desc->dir, &irq_spurious_proc_fops, desc);
}

void unregister_irq_proc(unsigned int irq, struct irq_desc *desc)
{
    if (!root_irq_dir)
        return;
    mutex_guard g(&irq_proc_detail::register_lock);
    if (!desc->dir)
        return;
    remove_proc_entry("smp_affinity", desc->dir);
    remove_proc_entry("affinity_hint", desc->dir);
    remove_proc_entry("smp_affinity_list", desc->dir);
    remove_proc_entry("node", desc->dir);
    remove_proc_entry("spurious", desc->dir);
    char name[16];
    snprintf(name, sizeof(name), "%u", irq);
    remove_proc_entry(name, root_irq_dir);
    desc->dir = nullptr;
}

void unregister_handler_proc(unsigned int irq, struct irqaction *action)
{
    proc_remove(action->dir);
    action->dir = nullptr;
}

void init_irq_proc(void)
{
    root_irq_dir = proc_mkdir("irq", nullptr);
    if (!root_irq_dir)
        return;
    proc_create("irq/default_smp_affinity", 0600, nullptr, &default_affinity_proc_fops);
    create_prof_cpu_mask();
    unsigned int irq;
    for_each_active_irq(irq) {
        struct irq_desc *desc = irq_to_desc(irq);
        if (desc)
            register_irq_proc(irq, desc);
    }
}

static void show_irq_line(struct seq_file *p, int i, struct irq_desc *desc);

// Position i of /proc/interrupts: the header at 0 (before line 0), one line
// per line that has a handler or counted interrupts, the architecture's
// rows at nr_irqs.
int show_interrupts(struct seq_file *p, void *v)
{
    loff_t pos = *(loff_t *)v;
    if (pos < 0 || pos > nr_irqs)
        return 0;
    int i = (int)pos;
    int j;

    if (i == nr_irqs)
        return arch_show_interrupts(p, prec);

    if (i == 0) {
        long long ten = 1000;
        for (prec = 3; prec < 10 && ten <= nr_irqs; prec++)
            ten *= 10;
        seq_printf(p, "%*s", prec + 8, "");
        for_each_online_cpu(j)
            seq_printf(p, "CPU%-8d", j);
        seq_putc(p, '\n');
    }

    // The reader owns no number: the read section keeps a descriptor that
    // is being freed alive until it is printed.
    rcu_read_lock();
    if (struct irq_desc *desc = irq_to_desc(i))
        show_irq_line(p, i, desc);
    rcu_read_unlock();
    return 0;
}

static void show_irq_line(struct seq_file *p, int i, struct irq_desc *desc)
{
    int j;
    // The action chain cannot change while it is printed.
    raw_spin_guard_irqsave g(&desc->lock);
    unsigned int any_count = 0;
    for_each_online_cpu(j)
        any_count |= kstat_irqs_cpu(i, j);
    struct irqaction *action = desc->action;
    if (!action && !any_count)
        return;

    seq_printf(p, "%*d: ", prec, i);
    for_each_online_cpu(j)
        seq_printf(p, "%10u ", kstat_irqs_cpu(i, j));

    struct irq_chip *chip = desc->irq_data.chip;
    if (chip && chip->irq_print_chip)
        chip->irq_print_chip(&desc->irq_data, p);
    else if (chip)
        seq_printf(p, " %8s", chip->name ? chip->name : "-");
    else
        seq_printf(p, " %8s", "None");
    if (desc->irq_data.domain)
        seq_printf(p, " %*d", prec, (int)desc->irq_data.hwirq);
    if (desc->name)
        seq_printf(p, "-%-8s", desc->name);

    if (action) {
        seq_printf(p, "  %s", action->name);
        while ((action = action->next) != nullptr)
            seq_printf(p, ", %s", action->name);
    }
    seq_putc(p, '\n');
}

} // extern "C"
