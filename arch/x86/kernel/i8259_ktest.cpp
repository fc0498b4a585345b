// The 8259 driver against the emulated controllers.
#include <tovra/ktest.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/printk.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <x86/io.h>
#include <x86/i8259.h>
#include <x86/hardirq.h>
#include <x86/io_apic.h>
#include <x86/irqflags.h>

// The saved edge/level control registers; private to the driver, whose
// name the IO-APIC code uses for a function of its own.
extern "C" unsigned char irq_trigger[2];

namespace {

// No device of the test machine uses these lines.
constexpr unsigned int IDLE_MASTER_LINE = 5;
constexpr unsigned int IDLE_SLAVE_LINE = 13;

u16 hw_masks()
{
    return inb(PIC_MASTER_IMR) | inb(PIC_SLAVE_IMR) << 8;
}

// Puts the controllers' masks, the cached image and the edge/level
// registers back as they were, with interrupts off meanwhile.
struct pic_state_fixture {
    unsigned long flags;
    unsigned int cached;
    u16 masks;
    u8 elcr[2];
    pic_state_fixture()
    {
        local_irq_save(flags);
        cached = cached_irq_mask;
        masks = hw_masks();
        elcr[0] = inb(PIC_ELCR1);
        elcr[1] = inb(PIC_ELCR2);
    }
    ~pic_state_fixture()
    {
        cached_irq_mask = cached;
        outb(masks & 0xff, PIC_MASTER_IMR);
        outb(masks >> 8, PIC_SLAVE_IMR);
        outb(elcr[0], PIC_ELCR1);
        outb(elcr[1], PIC_ELCR2);
        local_irq_restore(flags);
    }
};

size_t count_lines(const char *text, const char *line)
{
    size_t n = 0;
    for (const char *p = text; (p = strstr(p, line)); p += strlen(line))
        n++;
    return n;
}

} // namespace

KTEST(i8259, line_masks_reach_the_controller_of_the_line)
{
    pic_state_fixture fix;
    const unsigned int lines[] = { IDLE_MASTER_LINE, IDLE_SLAVE_LINE };
    for (unsigned int irq : lines) {
        unsigned int bit = 1u << irq;
        unmask_8259A_irq(irq);
        KEXPECT(!(cached_irq_mask & bit), "irq %u", irq);
        KEXPECT(!(hw_masks() & bit), "irq %u: hw %#x", irq, hw_masks());
        mask_8259A_irq(irq);
        KEXPECT(cached_irq_mask & bit, "irq %u", irq);
        KEXPECT(hw_masks() & bit, "irq %u: hw %#x", irq, hw_masks());
    }
    // mask_all leaves the cached image alone; restore_mask writes it back.
    unmask_8259A_irq(IDLE_MASTER_LINE);
    legacy_pic->mask_all();
    KEXPECT_EQ(hw_masks(), 0xffff);
    KEXPECT(!(cached_irq_mask & (1u << IDLE_MASTER_LINE)));
    legacy_pic->restore_mask();
    KEXPECT_EQ(hw_masks(), (u16)cached_irq_mask);
}

// A masked line that is not in service: nobody raised it. Reported once,
// counted each time, and left masked.
KTEST(i8259, spurious_interrupt_is_counted_and_reported_once)
{
    pic_state_fixture fix;
    mask_8259A_irq(IDLE_MASTER_LINE);
    struct irq_data *data = irq_get_irq_data(IDLE_MASTER_LINE);
    KASSERT(data);
    int before = atomic_read(&irq_err_count);
    int saved_level = console_loglevel;
    console_loglevel = 8;
    const char *text;
    {
        ktest_console_capture cap;
        for (int i = 0; i < 3; i++)
            mask_and_ack_8259A(data);
        text = cap.finish();
    }
    console_loglevel = saved_level;
    KEXPECT_EQ(atomic_read(&irq_err_count) - before, 3);
    KEXPECT_EQ(count_lines(text, "spurious 8259A interrupt: IRQ5.\n"), 1u, "captured: %s", text);
    KEXPECT(hw_masks() & (1u << IDLE_MASTER_LINE));
}

// Suspend saves the edge/level registers, resume reprograms both
// controllers and writes them back.
KTEST(i8259, resume_restores_trigger_modes_and_masks)
{
    pic_state_fixture fix;
    outb(0x20, PIC_ELCR1);          // line 5 level triggered
    outb(0x22, PIC_ELCR2);          // lines 9 and 13: 13 is always edge
    unmask_8259A_irq(IDLE_MASTER_LINE);
    KEXPECT_EQ(i8259A_suspend(), 0);
    KEXPECT_EQ(irq_trigger[0], 0x20);
    KEXPECT_EQ(irq_trigger[1], 0x02);
    outb(0, PIC_ELCR1);
    outb(0, PIC_ELCR2);
    mask_8259A();
    i8259A_resume();
    KEXPECT_EQ(inb(PIC_ELCR1), 0x20);
    KEXPECT_EQ(inb(PIC_ELCR2), 0x02);
    KEXPECT_EQ(hw_masks(), (u16)cached_irq_mask);
    KEXPECT(!(hw_masks() & (1u << IDLE_MASTER_LINE)));
}

// The IO-APIC code hands a line back to the pair: it leaves io_apic_irqs
// and gets the XT-PIC chip with the level flow, its disable depth as it
// was. The line's previous owner is put back afterwards.
KTEST(i8259, make_irq_gives_a_line_back_to_the_pair)
{
    const unsigned int irq = IDLE_MASTER_LINE;
    struct irq_desc *desc = irq_to_desc(irq);
    KASSERT(desc && !desc->action, "line %u is in use", irq);
    struct irq_chip *chip = irq_get_chip(irq);
    void *chip_data = irq_get_chip_data(irq);
    irq_flow_handler_t handler = desc->handle_irq;
    const char *name = desc->name;
    unsigned long routed = io_apic_irqs;
    unsigned int depth = desc->depth;

    irq_set_chip_and_handler_name(irq, &dummy_irq_chip, handle_simple_irq, "test");
    io_apic_irqs |= 1UL << irq;
    legacy_pic->make_irq(irq);
    KEXPECT(irq_get_chip(irq) == &i8259A_chip, "chip %s", irq_get_chip(irq)->name);
    KEXPECT(desc->handle_irq == handle_level_irq);
    KEXPECT(desc->name && !strcmp(desc->name, "XT-PIC"), "name %s", desc->name);
    KEXPECT(!(io_apic_irqs & (1UL << irq)));
    KEXPECT_EQ(desc->depth, depth);

    io_apic_irqs = routed;
    irq_set_chip_and_handler_name(irq, chip, handler, name);
    irq_set_chip_data(irq, chip_data);
}
