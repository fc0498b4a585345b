// The 8259A pair: the legacy lines' chip "XT-PIC", start-up and resume
// programming, the cheap spurious-interrupt check, and the legacy_pic
// table through which the IO-APIC code takes lines away and gives them back.
#include <tovra/syscore_ops.h>
#include <tovra/init.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/interrupt.h>
#include <tovra/printk.h>
#include <tovra/spinlock.h>
#include <tovra/delay.h>
#include <tovra/export.h>
#include <x86/io.h>
#include <x86/i8259.h>
#include <x86/io_apic.h>
#include <x86/hardirq.h>
#include "i8259_seq.h"

namespace {

struct hw_ports {
    u8 in(u16 port) { return inb(port); }
    void out(u8 value, u16 port) { outb(value, port); }
    void delay_us(unsigned int usecs) { udelay(usecs); }
};

// Lines already reported as spurious: one message per line and boot.
u16 spurious_reported;

void legacy_pic_noop(void) {}
void legacy_pic_uint_noop(unsigned int) {}
void legacy_pic_int_noop(int) {}
int legacy_pic_irq_pending_noop(unsigned int) { return 0; }

} // namespace

extern "C" {

DEFINE_RAW_SPINLOCK(i8259A_lock);
unsigned int cached_irq_mask = 0xffff;
int i8259A_auto_eoi;
// The saved edge/level control registers. Not in the header: the IO-APIC
// code has a function of this name.
unsigned char irq_trigger[2];

void mask_8259A_irq(unsigned int irq)
{
    hw_ports io;
    raw_spin_guard_irqsave g(&i8259A_lock);
    cached_irq_mask |= 1u << irq;
    i8259_detail::write_line_mask(io, cached_irq_mask, irq);
}

void unmask_8259A_irq(unsigned int irq)
{
    hw_ports io;
    raw_spin_guard_irqsave g(&i8259A_lock);
    cached_irq_mask &= ~(1u << irq);
    i8259_detail::write_line_mask(io, cached_irq_mask, irq);
}

void disable_8259A_irq(struct irq_data *data)
{
    mask_8259A_irq(data->irq);
}

void enable_8259A_irq(struct irq_data *data)
{
    unmask_8259A_irq(data->irq);
}

// Hard-interrupt context, for every interrupt taken through the pair in
// normal end-of-interrupt mode.
void mask_and_ack_8259A(struct irq_data *data)
{
    unsigned int irq = data->irq;
    i8259_detail::ack_kind kind;
    bool first_report = false;
    {
        hw_ports io;
        raw_spin_guard_irqsave g(&i8259A_lock);
        kind = i8259_detail::mask_and_ack_seq(io, cached_irq_mask, irq);
        // Lines of both controllers share the set: two CPUs must not lose
        // each other's bit.
        if (kind == i8259_detail::ack_kind::spurious && !(spurious_reported & (1u << irq))) {
            spurious_reported |= 1u << irq;
            first_report = true;
        }
    }
    if (kind == i8259_detail::ack_kind::spurious) {
        if (first_report)
            printk(KERN_DEBUG "spurious 8259A interrupt: IRQ%d.\n", irq);
        atomic_inc(&irq_err_count);
    }
}

struct irq_chip i8259A_chip = {
    .name = "XT-PIC",
    .irq_disable = disable_8259A_irq,
    .irq_mask = disable_8259A_irq,
    .irq_mask_ack = mask_and_ack_8259A,
    .irq_unmask = enable_8259A_irq,
};

void mask_8259A(void)
{
    hw_ports io;
    raw_spin_guard_irqsave g(&i8259A_lock);
    i8259_detail::write_masks(io, 0xffff);
}

void unmask_8259A(void)
{
    hw_ports io;
    raw_spin_guard_irqsave g(&i8259A_lock);
    i8259_detail::write_masks(io, cached_irq_mask);
}

int i8259A_irq_pending(unsigned int irq)
{
    hw_ports io;
    raw_spin_guard_irqsave g(&i8259A_lock);
    return i8259_detail::irq_pending_seq(io, irq);
}

void init_8259A(int auto_eoi)
{
    hw_ports io;
    raw_spin_guard_irqsave g(&i8259A_lock);
    i8259A_auto_eoi = auto_eoi;
    // In automatic-EOI mode the master acknowledges by itself: masking is
    // all that is left to do.
    i8259A_chip.irq_mask_ack = auto_eoi ? disable_8259A_irq : mask_and_ack_8259A;
    i8259_detail::init_seq(io, auto_eoi, cached_irq_mask);
}

void make_8259A_irq(unsigned int irq)
{
    disable_irq_nosync(irq);
    io_apic_irqs &= ~(1UL << irq);
    irq_set_chip_and_handler_name(irq, &i8259A_chip, handle_level_irq, i8259A_chip.name);
    enable_irq(irq);
}

int i8259A_suspend(void)
{
    hw_ports io;
    raw_spin_guard_irqsave g(&i8259A_lock);
    i8259_detail::save_elcr(io, irq_trigger);
    return 0;
}

void i8259A_resume(void)
{
    init_8259A(i8259A_auto_eoi);
    hw_ports io;
    raw_spin_guard_irqsave g(&i8259A_lock);
    i8259_detail::restore_elcr(io, irq_trigger);
}

// Leaves both controllers quiet for a following kernel or the firmware.
void i8259A_shutdown(void)
{
    hw_ports io;
    raw_spin_guard_irqsave g(&i8259A_lock);
    i8259_detail::write_masks(io, 0xffff);
}

struct legacy_pic default_legacy_pic = {
    .nr_legacy_irqs = NR_LEGACY_IRQS,
    .chip = &i8259A_chip,
    .mask = mask_8259A_irq,
    .unmask = unmask_8259A_irq,
    .mask_all = mask_8259A,
    .restore_mask = unmask_8259A,
    .init = init_8259A,
    .irq_pending = i8259A_irq_pending,
    .make_irq = make_8259A_irq,
};

struct legacy_pic null_legacy_pic = {
    .nr_legacy_irqs = 0,
    .chip = &dummy_irq_chip,
    .mask = legacy_pic_uint_noop,
    .unmask = legacy_pic_uint_noop,
    .mask_all = legacy_pic_noop,
    .restore_mask = legacy_pic_noop,
    .init = legacy_pic_int_noop,
    .irq_pending = legacy_pic_irq_pending_noop,
    .make_irq = legacy_pic_uint_noop,
};

struct legacy_pic *legacy_pic = &default_legacy_pic;
EXPORT_SYMBOL(legacy_pic);

static struct syscore_ops i8259_syscore_ops = {
    .suspend = i8259A_suspend,
    .resume = i8259A_resume,
    .shutdown = i8259A_shutdown,
};

// Only while the PIC is the 8259 pair.
static int __init i8259A_init_ops(void)
{
    if (legacy_pic == &default_legacy_pic)
        register_syscore_ops(&i8259_syscore_ops);
    return 0;
}
device_initcall(i8259A_init_ops);

} // extern "C"
