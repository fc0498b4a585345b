// The interrupt text of /proc: the lines of /proc/interrupts, the bodies of
// the /proc/irq files, and the affinity writes.
#include <tovra/ktest.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/irqdomain.h>
#include <tovra/interrupt.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/user_ptr.h>
#include <x86/hardirq.h>
#include <x86/hw_irq.h>
#include "internals.h"

namespace {

// A sequential-file buffer whose text can be compared; off the stack.
struct text_buf {
    static constexpr size_t SIZE = 2048;
    char *buf = (char *)kzalloc(SIZE, GFP_KERNEL);
    struct seq_file m = { buf, buf ? SIZE : 0, 0, 0 };
    text_buf() = default;
    text_buf(const text_buf &) = delete;
    text_buf &operator=(const text_buf &) = delete;
    ~text_buf() { kfree(buf); }
    const char *str()
    {
        if (!buf)
            return "(no memory for the text)";
        buf[m.count < SIZE ? m.count : SIZE - 1] = '\0';
        return buf;
    }
    void reset() { m.count = 0; }
};

const char *show_position(text_buf &t, loff_t pos)
{
    t.reset();
    show_interrupts(&t.m, &pos);
    return t.str();
}

// Digits of nr_irqs, at least 3, at most 10.
int expected_width(long long n)
{
    int w = 1;
    for (long long ten = 10; ten <= n; ten *= 10)
        w++;
    return w < 3 ? 3 : (w > 10 ? 10 : w);
}

void print_chip_text(struct irq_data *d, struct seq_file *p)
{
    seq_printf(p, " <chip %lu>", d->hwirq);
}

struct irq_chip named_chip = { .name = "TESTCHIP" };
struct irq_chip nameless_chip = { .name = nullptr };
struct irq_chip printing_chip = { .name = "ignored", .irq_print_chip = print_chip_text };

// A line with the test chip and flow name, and n interrupts counted on
// this CPU.
int make_line(struct irq_chip *chip, const char *flow_name, int n)
{
    int irq = irq_alloc_desc(-1);
    if (irq <= 0)
        return irq;
    irq_set_chip_and_handler_name(irq, chip, handle_simple_irq, flow_name);
    struct irq_desc *desc = irq_to_desc(irq);
    unsigned long flags;
    local_irq_save(flags);
    for (int i = 0; i < n; i++)
        kstat_incr_irqs_this_cpu(irq, desc);
    local_irq_restore(flags);
    return irq;
}

void set_actions(struct irq_desc *desc, struct irqaction *first)
{
    raw_spin_guard_irqsave g(&desc->lock);
    desc->action = first;
}

} // namespace

namespace {

// The count columns of a line whose interrupts all came to CPU 0, where the
// cases run: one "%10u " per online CPU.
const char *columns(unsigned int first)
{
    static char buf[400];
    int n = snprintf(buf, sizeof(buf), "%10u ", first);
    for (unsigned int i = 1; i < num_online_cpus(); i++)
        n += snprintf(buf + n, sizeof(buf) - n, "%10u ", 0u);
    return buf;
}

} // namespace

KTEST(irq_proc, header_width_follows_nr_irqs)
{
    text_buf t;
    const char *text = show_position(t, 0);
    int w = expected_width(nr_irqs);
    KEXPECT_EQ(prec, w, "nr_irqs=%d", nr_irqs);
    // prec + 8 spaces, then one column per online CPU.
    char want[400];
    int n = snprintf(want, sizeof(want), "%*s", w + 8, "");
    unsigned int cpu;
    for_each_online_cpu(cpu)
        n += snprintf(want + n, sizeof(want) - n, "CPU%-8u", cpu);
    snprintf(want + n, sizeof(want) - n, "\n");
    KEXPECT(strncmp(text, want, strlen(want)) == 0, "got \"%s\"", text);

    // The width for other sizes of the number space.
    const struct {
        int nr;
        int width;
    } cases[] = { { 16, 3 }, { 999, 3 }, { 1000, 4 }, { 2304, 4 }, { 9999, 4 }, { 10000, 5 },
                  { 0x7fffffff, 10 } };
    int saved = nr_irqs;
    for (const auto &c : cases) {
        nr_irqs = c.nr;
        t.reset();
        loff_t pos = 0;
        show_interrupts(&t.m, &pos);
        KEXPECT_EQ(prec, c.width, "nr_irqs=%d", c.nr);
        KEXPECT_EQ(strspn(t.str(), " "), (size_t)c.width + 8, "nr_irqs=%d", c.nr);
    }
    nr_irqs = saved;
    show_position(t, 0);
}

// One line per interrupt that has a handler or counts: number, counts,
// chip, hardware number in a domain, flow name, action names.
KTEST(irq_proc, interrupt_lines)
{
    text_buf t;
    show_position(t, 0);
    struct irqaction second = { .name = "second" };
    struct irqaction first = { .next = &second, .name = "first" };

    struct {
        const char *what;
        struct irq_chip *chip;
        const char *flow;
        int count;
        bool actions;
        const char *tail;   // after "%*d: " and the count column
    } const cases[] = {
        { "no count, no action", &named_chip, "simple", 0, false, nullptr },
        { "freed line with counts", &named_chip, "simple", 2, false, " TESTCHIP-simple  \n" },
        { "actions", &named_chip, "edge", 0, true, " TESTCHIP-edge      first, second\n" },
        { "no flow name", &named_chip, nullptr, 1, false, " TESTCHIP\n" },
        { "nameless chip", &nameless_chip, "level", 1, false, "        --level   \n" },
        { "chip prints itself", &printing_chip, nullptr, 1, false, " <chip 0>\n" },
    };
    for (const auto &c : cases) {
        int irq = make_line(c.chip, c.flow, c.count);
        KASSERT(irq > 0);
        struct irq_desc *desc = irq_to_desc(irq);
        if (c.actions)
            set_actions(desc, &first);
        const char *text = show_position(t, irq);
        if (!c.tail) {
            KEXPECT_EQ(strlen(text), 0u, "%s: \"%s\"", c.what, text);
        } else {
            char want[480];
            snprintf(want, sizeof(want), "%*d: %s%s", prec, irq, columns(c.count), c.tail);
            KEXPECT(strcmp(text, want) == 0, "%s: got \"%s\" want \"%s\"", c.what, text, want);
        }
        set_actions(desc, nullptr);
        irq_free_desc(irq);
    }

    // A descriptor without chip says so.
    int irq = make_line(&named_chip, nullptr, 1);
    KASSERT(irq > 0);
    struct irq_desc *desc = irq_to_desc(irq);
    {
        raw_spin_guard_irqsave g(&desc->lock);
        desc->irq_data.chip = nullptr;
    }
    char want[480];
    snprintf(want, sizeof(want), "%*d: %s %8s\n", prec, irq, columns(1), "None");
    KEXPECT(strcmp(show_position(t, irq), want) == 0, "got \"%s\"", t.str());
    irq_set_chip(irq, &named_chip);
    irq_free_desc(irq);
}

KTEST(irq_proc, domain_lines_show_their_hardware_number)
{
    text_buf t;
    show_position(t, 0);
    struct irq_domain *d = __irq_domain_add(nullptr, 0, 100, 0, nullptr, nullptr);
    KASSERT(d);
    int irq = make_line(&named_chip, "fasteoi", 3);
    KASSERT(irq > 0);
    KASSERT(irq_domain_associate(d, irq, 42) == 0);
    char want[480];
    snprintf(want, sizeof(want), "%*d: %s TESTCHIP %*d-fasteoi \n", prec, irq, columns(3), prec, 42);
    KEXPECT(strcmp(show_position(t, irq), want) == 0, "got \"%s\" want \"%s\"", t.str(), want);
    irq_dispose_mapping(irq);
    irq_domain_remove(d);
}

// The architecture's rows follow the last line, labels right-aligned in
// the first column; the platform row only with a platform callback.
KTEST(irq_proc, architecture_rows_end_the_listing)
{
    text_buf t;
    show_position(t, 0);
    const char *const labels[] = { "NMI", "LOC", "SPU", "PMI", "IWI", "RTR", "RES", "CAL",
                                   "TLB", "TRM", "THR", "MCE", "MCP", "ERR", "MIS" };
    KASSERT(x86_platform_ipi_callback == nullptr);
    const char *text = show_position(t, nr_irqs);
    const char *line = text;
    for (const char *label : labels) {
        char want[32];
        snprintf(want, sizeof(want), "%*s: ", prec, label);
        KEXPECT(strncmp(line, want, strlen(want)) == 0, "%s: got \"%.40s\"", label, line);
        const char *nl = strchr(line, '\n');
        KASSERT(nl, "%s", label);
        line = nl + 1;
    }
    KEXPECT_EQ(*line, '\0', "no further rows");

    char err[40];
    snprintf(err, sizeof(err), "%*s: %10u\n", prec, "ERR", (unsigned int)atomic_read(&irq_err_count));
    KEXPECT(strstr(text, err) != nullptr, "the error count");
    const loff_t beyond[] = { nr_irqs + 1, (loff_t)nr_irqs + (1LL << 32), -1 };
    for (loff_t pos : beyond)
        KEXPECT_EQ(strlen(show_position(t, pos)), 0u, "nothing at %lld", pos);
}

namespace {

// A mask as the files print it: as many hex digits as nr_cpu_ids needs.
const char *hex_mask(unsigned long bits)
{
    static char buf[4][16];
    static int next;
    char *b = buf[next++ % 4];
    snprintf(b, sizeof(buf[0]), "%0*lx\n", (int)((nr_cpu_ids + 3) / 4), bits);
    return b;
}

} // namespace

// The file bodies of /proc/irq/N.
KTEST(irq_proc, file_bodies)
{
    text_buf t;
    int irq = make_line(&named_chip, nullptr, 0);
    KASSERT(irq > 0);
    struct irq_desc *desc = irq_to_desc(irq);
    cpumask_var_t hint;
    cpumask_clear(hint);
    cpumask_set_cpu(1, hint);
    cpumask_set_cpu(2, hint);
    {
        raw_spin_guard_irqsave g(&desc->lock);
        cpumask_clear(desc->irq_data.affinity);
        cpumask_set_cpu(0, desc->irq_data.affinity);
        desc->irq_count = 7;
        desc->irqs_unhandled = 3;
        desc->last_unhandled = 250;
    }

    struct {
        const char *what;
        int (*show)(struct seq_file *, void *);
        const char *want;
    } const cases[] = {
        { "smp_affinity", irq_affinity_proc_show, hex_mask(0x1) },
        { "smp_affinity_list", irq_affinity_list_proc_show, "0\n" },
        { "affinity_hint without hint", irq_affinity_hint_proc_show, hex_mask(0x0) },
        { "spurious", irq_spurious_proc_show, "count 7\nunhandled 3\nlast_unhandled 1000 ms\n" },
    };
    for (const auto &c : cases) {
        t.reset();
        t.m.private_ = desc;
        KEXPECT_EQ(c.show(&t.m, nullptr), 0, "%s", c.what);
        KEXPECT(strcmp(t.str(), c.want) == 0, "%s: got \"%s\"", c.what, t.str());
    }

    char want[16];
    snprintf(want, sizeof(want), "%d\n", (int)desc->irq_data.node);
    t.reset();
    t.m.private_ = desc;
    irq_node_proc_show(&t.m, nullptr);
    KEXPECT(strcmp(t.str(), want) == 0, "node: got \"%s\"", t.str());

    // A pending move shows the mask it waits to apply.
    {
        raw_spin_guard_irqsave g(&desc->lock);
        desc->affinity_hint = hint;
        cpumask_copy(desc->pending_mask, hint);
        irqd_set_move_pending(&desc->irq_data);
    }
    const struct {
        const char *what;
        int (*show)(struct seq_file *, void *);
        const char *want;
    } pending[] = {
        { "smp_affinity while pending", irq_affinity_proc_show, hex_mask(0x6) },
        { "smp_affinity_list while pending", irq_affinity_list_proc_show, "1-2\n" },
        { "affinity_hint", irq_affinity_hint_proc_show, hex_mask(0x6) },
    };
    for (const auto &c : pending) {
        t.reset();
        t.m.private_ = desc;
        c.show(&t.m, nullptr);
        KEXPECT(strcmp(t.str(), c.want) == 0, "%s: got \"%s\"", c.what, t.str());
    }
    {
        raw_spin_guard_irqsave g(&desc->lock);
        desc->affinity_hint = nullptr;
        irqd_clr_move_pending(&desc->irq_data);
    }
    irq_free_desc(irq);
}

namespace {

int affinity_sets;
cpumask_t last_affinity;

int record_affinity(struct irq_data *d, const struct cpumask *dest, bool force)
{
    affinity_sets++;
    cpumask_copy(&last_affinity, dest);
    return IRQ_SET_MASK_OK;
}

struct irq_chip routing_chip = { .name = "ROUTE", .irq_set_affinity = record_affinity };

} // namespace

// A mask with an online CPU is applied; one without gives the line back to
// the automatic choice; lines that cannot move, and a global refusal, give
// -EIO before the text is read; a text that cannot be read is refused.
KTEST(irq_proc, affinity_writes)
{
    int irq = make_line(&routing_chip, nullptr, 0);
    KASSERT(irq > 0);
    int off = ktest_offline_cpu();
    KASSERT(off > 0, "the test needs an offline CPU");
    const unsigned long offbit = 1ul << off;
    // Moves at once instead of at the line's next interrupt.
    irq_modify_status(irq, 0, IRQ_MOVE_PCNTXT);

    // The chip gets the written mask, or the default placement's choice:
    // the line's own affinity, which the writes before set, where it still
    // has an online CPU (CPU 0).
    const unsigned long placed = 0x1;
    struct {
        const char *what;
        unsigned long mask;
        unsigned long routed;
    } const cases[] = {
        { "CPU 0", 0x1, 0x1 },
        { "CPU 0 and an offline one", 0x1 | offbit, 0x1 | offbit },
        { "empty: default placement", 0x0, placed },
        { "an offline CPU only: default placement", offbit, placed },
    };
    for (const auto &c : cases) {
        cpumask_var_t mask;
        cpumask_clear(mask);
        cpumask_bits(mask)[0] = c.mask;
        affinity_sets = 0;
        cpumask_clear(&last_affinity);
        KEXPECT_EQ(irq_proc_detail::apply_affinity(irq, mask, 5), 5, "%s", c.what);
        KEXPECT_EQ(affinity_sets, 1, "%s", c.what);
        KEXPECT_EQ(cpumask_bits(&last_affinity)[0], c.routed, "%s", c.what);
    }

    // Kernel text is not user memory: the reader's error comes back.
    affinity_sets = 0;
    const char text[] = "1";
    KEXPECT_EQ(write_irq_affinity(0, irq, as_user_ptr(text), 1), -EFAULT);
    KEXPECT_EQ(write_irq_affinity(1, irq, as_user_ptr(text), 1), -EFAULT);
    KEXPECT_EQ(affinity_sets, 0);

    no_irq_affinity = 1;
    KEXPECT_EQ(write_irq_affinity(0, irq, as_user_ptr(text), 1), -EIO, "refused globally");
    no_irq_affinity = 0;
    irq_modify_status(irq, 0, IRQ_PER_CPU);
    KEXPECT_EQ(write_irq_affinity(0, irq, as_user_ptr(text), 1), -EIO, "a per-CPU line");
    KEXPECT_EQ(write_irq_affinity(1, irq, as_user_ptr(text), 1), -EIO, "a per-CPU line");
    irq_modify_status(irq, IRQ_PER_CPU, 0);
    irq_set_chip(irq, &named_chip);
    KEXPECT_EQ(write_irq_affinity(0, irq, as_user_ptr(text), 1), -EIO, "a chip that cannot route");
    KEXPECT_EQ(affinity_sets, 0);
    irq_free_desc(irq);
}

KTEST(irq_proc, default_affinity_needs_an_online_cpu)
{
    text_buf t;
    cpumask_t saved;
    cpumask_copy(&saved, &irq_default_affinity);
    cpumask_var_t mask;
    cpumask_clear(mask);

    int off = ktest_offline_cpu();
    KASSERT(off > 0, "the test needs an offline CPU");
    cpumask_set_cpu(off, mask);
    KEXPECT_EQ(irq_proc_detail::apply_default_affinity(mask, 2), -EINVAL, "only CPU %d, offline", off);
    KEXPECT(cpumask_equal(&saved, &irq_default_affinity), "unchanged");
    cpumask_set_cpu(0, mask);
    KEXPECT_EQ(irq_proc_detail::apply_default_affinity(mask, 2), 2);
    default_affinity_show(&t.m, nullptr);
    const char *want = hex_mask(1ul | (1ul << off));
    KEXPECT(strcmp(t.str(), want) == 0, "got \"%s\" want \"%s\"", t.str(), want);

    const char text[] = "1";
    KEXPECT_EQ(irq_proc_detail::write_default_affinity(as_user_ptr(text), 1), -EFAULT);
    cpumask_copy(&irq_default_affinity, &saved);
}
