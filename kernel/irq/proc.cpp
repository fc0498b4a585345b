// The interrupt text of /proc: one line of /proc/interrupts per position,
// and the bodies of the /proc/irq files (affinity masks, node, spurious
// counts) with the affinity writes.
//
// FIXME(#17): /proc itself comes with the file-system issue: until then
// root_irq_dir stays NULL, so no directory or file is created, and the show
// functions take the descriptor as their v argument; the /proc layer will
// hand it over through the sequential file's private data, and the write
// functions will take their file instead of the number.
#include <tovra/time.h>
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/irqnr.h>
#include <tovra/seq_file.h>
#include <tovra/cpumask.h>
#include <tovra/bitmap.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/jiffies.h>
#include <tovra/errno.h>
#include <x86/hw_irq.h>
#include "internals.h"

struct proc_dir_entry;

namespace irq_proc_detail {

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
    auto *desc = (struct irq_desc *)v;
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
    auto *desc = (struct irq_desc *)v;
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
    auto *desc = (struct irq_desc *)v;
    seq_printf(m, "%d\n", (int)desc->irq_data.node);
    return 0;
}

int irq_spurious_proc_show(struct seq_file *m, void *v)
{
    auto *desc = (struct irq_desc *)v;
    seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count,
               desc->irqs_unhandled, jiffies_to_msecs(desc->last_unhandled));
    return 0;
}

int default_affinity_show(struct seq_file *m, void *v)
{
    print_mask(m, &irq_default_affinity, mask_form::hex);
    return 0;
}

static ssize_t write_irq_affinity(int type, unsigned int irq, user_ptr<const char> buffer,
                                  size_t count)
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

ssize_t irq_affinity_proc_write(unsigned int irq, user_ptr<const char> buffer, size_t count)
{
    return write_irq_affinity(0, irq, buffer, count);
}

ssize_t irq_affinity_list_proc_write(unsigned int irq, user_ptr<const char> buffer, size_t count)
{
    return write_irq_affinity(1, irq, buffer, count);
}

ssize_t default_affinity_write(user_ptr<const char> buffer, size_t count)
{
    cpumask_var_t new_value;
    int err = cpumask_parse_user(buffer, count, new_value);
    if (err)
        return err;
    return irq_proc_detail::apply_default_affinity(new_value, count);
}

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
    if (!desc || !desc->dir || action->dir || !action->name || !name_unique(irq, action))
        return;
    // FIXME(#17): the directory named after the action (at most 127
    // characters) inside desc->dir, into action->dir.
}

void register_irq_proc(unsigned int irq, struct irq_desc *desc)
{
    if (!root_irq_dir || desc->irq_data.chip == &no_irq_chip || desc->dir)
        return;
    // FIXME(#17): /proc/irq/%d into desc->dir with smp_affinity,
    // smp_affinity_list, affinity_hint, node and spurious.
}

void unregister_irq_proc(unsigned int irq, struct irq_desc *desc)
{
    if (!root_irq_dir || !desc->dir)
        return;
    // FIXME(#17): remove the five files and /proc/irq/%u.
}

void unregister_handler_proc(unsigned int irq, struct irqaction *action)
{
    // FIXME(#17): remove action->dir.
}

void init_irq_proc(void)
{
    // FIXME(#17): /proc/irq into root_irq_dir and its default_smp_affinity.
    if (!root_irq_dir)
        return;
    unsigned int irq;
    for_each_active_irq(irq) {
        struct irq_desc *desc = irq_to_desc(irq);
        if (desc)
            register_irq_proc(irq, desc);
    }
}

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

    struct irq_desc *desc = irq_to_desc(i);
    if (!desc)
        return 0;

    // The action chain cannot change while it is printed.
    raw_spin_guard_irqsave g(&desc->lock);
    unsigned int any_count = 0;
    for_each_online_cpu(j)
        any_count |= kstat_irqs_cpu(i, j);
    struct irqaction *action = desc->action;
    if (!action && !any_count)
        return 0;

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
    return 0;
}

} // extern "C"
