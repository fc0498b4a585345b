// The high precision event timer: clock source "hpet", the global tick
// device on the legacy route, and the CMOS clock's interrupt emulated on
// channel 1 while the legacy route takes the RTC's line away.
#include <tovra/init.h>
#include <x86/early_quirks.h>
#include <tovra/kernel.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#include <tovra/smp.h>
#include <tovra/cpumask.h>
#include <tovra/delay.h>
#include <tovra/math64.h>
#include <tovra/time.h>
#include <tovra/bcd.h>
#include <tovra/clockchips.h>
#include <tovra/clocksource.h>
#include <x86/hpet.h>
#include <tovra/hpet.h>
#include <tovra/workqueue.h>
#include <tovra/completion.h>
#include <x86/i8253.h>
#include <x86/rtc.h>
#include <x86/irqflags.h>
#include <x86/pgtable.h>
#include <x86/io.h>
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/msi.h>
#include <tovra/cpu.h>
#include <tovra/notifier.h>
#include <tovra/bitops.h>
#include <tovra/percpu.h>
#include <x86/hw_irq.h>
#include <x86/x86_init.h>
#include <x86/cpufeature.h>
#include <tovra/kbench.h>
#include "hpet_seq.h"

namespace {

// The mapped register block, for the sequences.
struct mmio_regs {
    u32 read(unsigned int off) { return hpet_readl(off); }
    void write(u32 v, unsigned int off) { hpet_writel(v, off); }
};
mmio_regs regs;

} // namespace

extern "C" {

// Physical address of the register block, with 0 standing for no HPET. hpet_enable zeroes it on
// failure, so is_hpet_capable then turns away later callers.
unsigned long hpet_address;
EXPORT_SYMBOL(hpet_address);
u8 hpet_blockid;
// Fallback address that hpet_late_init takes when hpet_address is still 0 at that point. It is
// then copied into hpet_address and hpet_enable runs on it.
unsigned long force_hpet_address;
int boot_hpet_disable;
int hpet_force_user;
bool hpet_verbose;
bool hpet_msi_disable;
// Null while the block is not mapped. hpet_disable and hpet_late_init test it before they touch a
// register.
void __iomem *hpet_virt_address;
unsigned long hpet_freq;
// Set once the legacy route is switched on. is_hpet_enabled needs it, so every RTC entry point
// below that checks there does nothing on a block without that route.
int hpet_legacy_int_enabled;
// The firmware's CFG word followed by each channel's Tn_CFG, for
// hpet_disable; null when it could not be saved.
u32 *hpet_boot_cfg;

// ---- Boot options ----

static int __init hpet_setup(char *str)
{
    // Walks a comma-separated list, cutting it up in place: "force,verbose" sets hpet_force_user,
    // then hpet_verbose. Words are matched by prefix, and unknown words are skipped without an
    // error.
    while (str) {
        char *next = strchr(str, ',');
        if (next)
            *next++ = '\0';
        if (!strncmp("disable", str, 7))
            boot_hpet_disable = 1;
        if (!strncmp("force", str, 5))
            hpet_force_user = 1;
        if (!strncmp("verbose", str, 7))
            hpet_verbose = true;
        str = next;
    }
    // A return of 1 tells the boot option code that the option was consumed.
    return 1;
}
__setup("hpet=", hpet_setup);

static int __init disable_hpet(char *)
{
    boot_hpet_disable = 1;
    return 1;
}
__setup("nohpet", disable_hpet);

static inline int is_hpet_capable(void)
{
    return !boot_hpet_disable && hpet_address;
}

int is_hpet_enabled(void)
{
    return is_hpet_capable() && hpet_legacy_int_enabled;
}
EXPORT_SYMBOL_GPL(is_hpet_enabled);

// ---- Register dump ----

static void _hpet_print_config(const char *function, int line)
{
    pr_info("hpet: %s(%d):\n", function, line);
    u32 l = hpet_readl(HPET_ID), h = hpet_readl(HPET_PERIOD);
    // The ID field holds the index of the last channel, not a count, which is why the loops over
    // channels run to it inclusively. An ID of 0x8086a201 gives 2, so three channels.
    unsigned int last = (l & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT;
    pr_info("hpet: ID: 0x%x, PERIOD: 0x%x\n", l, h);
    l = hpet_readl(HPET_CFG);
    h = hpet_readl(HPET_STATUS);
    pr_info("hpet: CFG: 0x%x, STATUS: 0x%x\n", l, h);
    l = hpet_readl(HPET_COUNTER);
    h = hpet_readl(HPET_COUNTER + 4);
    pr_info("hpet: COUNTER_l: 0x%x, COUNTER_h: 0x%x\n", l, h);
    for (unsigned int i = 0; i <= last; i++) {
        l = hpet_readl(HPET_Tn_CFG(i));
        h = hpet_readl(HPET_Tn_CFG(i) + 4);
        pr_info("hpet: T%d: CFG_l: 0x%x, CFG_h: 0x%x\n", i, l, h);
        l = hpet_readl(HPET_Tn_CMP(i));
        h = hpet_readl(HPET_Tn_CMP(i) + 4);
        pr_info("hpet: T%d: CMP_l: 0x%x, CMP_h: 0x%x\n", i, l, h);
        l = hpet_readl(HPET_Tn_ROUTE(i));
        h = hpet_readl(HPET_Tn_ROUTE(i) + 4);
        pr_info("hpet: T%d ROUTE_l: 0x%x, ROUTE_h: 0x%x\n", i, l, h);
    }
}

// A macro rather than a function, so that __func__ and __LINE__ name the caller in the dump.
#define hpet_print_config()                                     \
    do {                                                        \
        if (hpet_verbose)                                       \
            _hpet_print_config(__func__, __LINE__);             \
    } while (0)

// ---- The mapping ----

static int hpet_set_mapping(void)
{
    hpet_virt_address = ioremap_nocache(hpet_address, HPET_MMAP_SIZE);
    return hpet_virt_address ? 0 : -ENOMEM;
}

static void hpet_clear_mapping(void)
{
    // The pointer is nulled along with the unmapping because later code takes a non-null
    // hpet_virt_address as proof that the HPET is in use.
    iounmap(hpet_virt_address);
    hpet_virt_address = nullptr;
}

// ---- Counter and clock source ----

void hpet_restart_counter(void)
{
    hpet_seq::restart_counter(regs);
}

// Only the low 32 bits are read, which matches the 32-bit mask of clocksource_hpet. At 100 MHz
// that value wraps about every 43 seconds, and the mask keeps differences across one wrap right.
static cycle_t read_hpet(struct clocksource *)
{
    return (cycle_t)hpet_readl(HPET_COUNTER);
}

static void hpet_resume_counter(struct clocksource *)
{
    // A chipset quirk that had to force the HPET on switches it on again.
    force_hpet_resume();
    // Must follow the quirk above: a block that the chipset still hides would not take the
    // register writes.
    hpet_restart_counter();
}

// The mult and shift of 0 are placeholders: clocksource_register_hz works them out from the
// frequency that hpet_enable found.
struct clocksource clocksource_hpet = {
    .read = read_hpet,
    .cycle_last = 0,
    .mask = CLOCKSOURCE_MASK(32),
    .mult = 0,
    .shift = 0,
    .max_idle_ns = 0,
    .maxadj = 0,
    .name = "hpet",
    .list = { nullptr, nullptr },
    .rating = 250,
    .enable = nullptr,
    .disable = nullptr,
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
    .suspend = nullptr,
    .resume = hpet_resume_counter,
    .wd_list = { nullptr, nullptr },
    .cs_last = 0,
    .wd_last = 0,
    .owner = nullptr,
};

// ---- Comparators and modes ----

static void hpet_set_mode(enum clock_event_mode mode, struct clock_event_device *evt,
                          unsigned int timer);

// Also called on resume, where the CFG register may have lost the bit. The read-modify-write
// leaves the counter's enable bit as it was.
static void hpet_enable_legacy_int(void)
{
    hpet_writel(hpet_readl(HPET_CFG) | HPET_CFG_LEGACY, HPET_CFG);
    hpet_legacy_int_enabled = 1;
}

static void hpet_legacy_set_mode(enum clock_event_mode mode, struct clock_event_device *evt)
{
    hpet_set_mode(mode, evt, 0);
}

// Returns program_comparator's result: 0, or -ETIME when the comparator ends up less than 128
// ticks ahead of the counter and might be missed. The clock-event core then retries with a longer
// delta.
static int hpet_legacy_next_event(unsigned long delta, struct clock_event_device *)
{
    return hpet_seq::program_comparator(regs, 0, delta);
}

// Channel 0 on the legacy route. Its mult and shift stay 0 until registration fills them in, and
// the RTC emulation on channel 1 then uses them too, to turn time into ticks.
struct clock_event_device hpet_clockevent = {
    .event_handler = nullptr,
    .set_next_event = hpet_legacy_next_event,
    .set_next_ktime = nullptr,
    .next_event = { 0 },
    .max_delta_ns = 0,
    .min_delta_ns = 0,
    .mult = 0,
    .shift = 0,
    .mode = CLOCK_EVT_MODE_UNUSED,
    .features = CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT,
    .retries = 0,
    .broadcast = nullptr,
    .set_mode = hpet_legacy_set_mode,
    .suspend = nullptr,
    .resume = nullptr,
    .min_delta_ticks = 0,
    .max_delta_ticks = 0,
    .name = "hpet",
    .rating = 50,
    .irq = 0,
    .cpumask = nullptr,
    .list = { nullptr, nullptr },
    .owner = nullptr,
};

// Interrupts off, on the device's CPU (the clock-event core's contract).
static void hpet_set_mode(enum clock_event_mode mode, struct clock_event_device *evt,
                          unsigned int timer)
{
    u32 cfg;
    switch (mode) {
    case CLOCK_EVT_MODE_PERIODIC: {
        // The counter stands still while the first comparator value and the period are written, so
        // it cannot pass the comparator between the two writes.
        hpet_seq::stop_counter(regs);
        // mult / 2^shift is ticks per nanosecond, so this is the length of one jiffy in ticks. At
        // 100 MHz and an HZ of 250, 4,000,000 ns become 400,000 ticks.
        u64 delta = ((u64)(NSEC_PER_SEC / HZ) * evt->mult) >> evt->shift;
        // The sum may wrap at 32 bits. That is harmless because HPET_TN_32BIT makes the channel
        // compare only the low 32 bits.
        u32 cmp = hpet_readl(HPET_COUNTER) + (u32)delta;
        cfg = hpet_readl(HPET_Tn_CFG(timer));
        // SETVAL lets the next comparator write set the first expiry directly; without it, a write
        // to a periodic channel sets only the period.
        cfg |= HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_32BIT;
        hpet_writel(cfg, HPET_Tn_CFG(timer));
        hpet_writel(cmp, HPET_Tn_CMP(timer));
        udelay(1);
        // SETVAL has cleared itself: this write sets the period, which some
        // chipsets take only from a second write.
        hpet_writel((u32)delta, HPET_Tn_CMP(timer));
        hpet_seq::start_counter(regs);
        hpet_print_config();
        break;
    }
    case CLOCK_EVT_MODE_ONESHOT:
        cfg = hpet_readl(HPET_Tn_CFG(timer));
        // No comparator is written here: the channel is armed with whatever it holds until
        // set_next_event programs the next expiry.
        cfg &= ~HPET_TN_PERIODIC;
        cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
        hpet_writel(cfg, HPET_Tn_CFG(timer));
        break;
    case CLOCK_EVT_MODE_UNUSED:
    case CLOCK_EVT_MODE_SHUTDOWN:
        cfg = hpet_readl(HPET_Tn_CFG(timer));
        cfg &= ~HPET_TN_ENABLE;
        hpet_writel(cfg, HPET_Tn_CFG(timer));
        break;
    case CLOCK_EVT_MODE_RESUME:
        if (timer == 0) {
            // Channel 0's interrupt depends on the legacy route bit in the shared CFG register,
            // not just on its own Tn_CFG.
            hpet_enable_legacy_int();
        } else {
            struct hpet_dev *hdev = container_of(evt, struct hpet_dev, evt);
            // A message that cannot be set up again leaves the interrupt
            // destroyed: nothing to bind then.
            if (hpet_setup_msi_irq(hdev->irq))
                break;
            // The nosync form is needed because disable_irq waits for running handlers, which must
            // not be done with interrupts off. The interrupt is held disabled while its affinity
            // moves back to the channel's CPU.
            disable_irq_nosync(hdev->irq);
            irq_set_affinity(hdev->irq, cpumask_of(hdev->cpu));
            enable_irq(hdev->irq);
        }
        hpet_print_config();
        break;
    }
}

static void hpet_legacy_clockevent_register(void)
{
    // The route is switched on before registration, since registering can make the core program
    // the device at once and expect its ticks.
    hpet_enable_legacy_int();
    // The device is bound to the CPU that runs this, as the core requires of a device that is not
    // shared between CPUs.
    hpet_clockevent.cpumask = cpumask_of(smp_processor_id());
    clockevents_config_and_register(&hpet_clockevent, hpet_freq, HPET_MIN_PROG_DELTA,
                                    HPET_MAX_PROG_DELTA);
    global_clock_event = &hpet_clockevent;
    printk(KERN_DEBUG "hpet clockevent registered\n");
}

// ---- Start-up and shutdown ----

int __init hpet_enable(void)
{
    if (!is_hpet_capable())
        return 0;
    if (hpet_set_mapping())
        goto out_nohpet;

    hpet_seq::block_info info;
    // Refuses a block whose CFG keeps reading all ones, whose period is out of range or whose
    // frequency does not fit 32 bits, or which has a single channel. Later code relies on this,
    // for example in the cast to u32 at clock source registration.
    if (hpet_seq::check_block(regs, &info))
        goto out_nohpet;
    // The period register counts femtoseconds: a period of 10,000,000 gives 100,000,000 Hz.
    hpet_freq = info.freq;
    hpet_print_config();

    // One word for CFG plus last + 1 channel words, so last + 2 in all. With a last channel of 2
    // that is four words.
    hpet_boot_cfg = (u32 *)kmalloc((info.last + 2) * sizeof(*hpet_boot_cfg), GFP_KERNEL);
    if (!hpet_boot_cfg)
        pr_warn("HPET initial state will not be saved\n");
    // A null buffer is accepted: the block is quiesced all the same, and hpet_disable then falls
    // back to clearing only the bits it knows about.
    hpet_seq::save_and_quiesce(regs, info.last, hpet_boot_cfg);
    hpet_print_config();

    // The check waits for the counter to move: time, not work, for the
    // start-up row.
    {
        u64 t0 = kbench_rdtsc();
        bool counts = hpet_seq::counter_counts(regs);
        startup_wait_since(t0);
        if (!counts) {
            pr_warn("HPET counter not counting. HPET disabled\n");
            goto out_nohpet;
        }
    }
    clocksource_register_hz(&clocksource_hpet, (u32)hpet_freq);

    // The return value tells the caller whether the HPET took over the global tick. Without a
    // legacy route it is 0, though the clock source stays registered and the block stays mapped.
    if (info.id & HPET_ID_LEGSUP) {
        hpet_legacy_clockevent_register();
        return 1;
    }
    return 0;

// Reached with or without a saved configuration; kfree accepts null. All three globals are reset
// so that no later caller sees a half-initialised HPET.
out_nohpet:
    hpet_clear_mapping();
    kfree(hpet_boot_cfg);
    hpet_boot_cfg = nullptr;
    hpet_address = 0;
    return 0;
}

void hpet_disable(void)
{
    if (!is_hpet_capable() || !hpet_virt_address)
        return;
    u32 cfg = hpet_readl(HPET_CFG);
    if (hpet_boot_cfg) {
        cfg = hpet_boot_cfg[0];
    } else if (hpet_legacy_int_enabled) {
        cfg &= ~HPET_CFG_LEGACY;
        hpet_legacy_int_enabled = 0;
    }
    // The counter is stopped first even if the firmware had it running, so that the channels get
    // their old words back while nothing can expire.
    hpet_writel(cfg & ~HPET_CFG_ENABLE, HPET_CFG);
    if (!hpet_boot_cfg)
        return;
    unsigned int last = (hpet_readl(HPET_ID) & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT;
    // Entry 0 of the saved words is CFG, so channel i is at i + 1.
    for (unsigned int i = 0; i <= last; i++)
        hpet_writel(hpet_boot_cfg[i + 1], HPET_Tn_CFG(i));
    // The enable bit comes back last, once each channel is as the firmware left it.
    if (hpet_boot_cfg[0] & HPET_CFG_ENABLE)
        hpet_writel(hpet_boot_cfg[0], HPET_CFG);
}

// ---- Per-CPU channels delivering message-signalled interrupts ----

// The lookup's table of channels, and each CPU's channel.
struct hpet_dev *hpet_devs;
// The size of the table, not the number of channels in use. Entries past the used ones stay
// zeroed, so walkers must test HPET_DEV_VALID.
unsigned int hpet_num_timers;
DEFINE_PER_CPU(struct hpet_dev *, cpu_hpet_dev);

// handler_data is the channel, set in hpet_assign_irq. The FSB bit has to go in together with the
// enable bit, or the channel would raise its interrupt on its ordinary route instead of as a
// message.
void hpet_msi_unmask(struct irq_data *data)
{
    auto *hdev = static_cast<struct hpet_dev *>(data->handler_data);
    u32 cfg = hpet_readl(HPET_Tn_CFG(hdev->num));
    hpet_writel(cfg | HPET_TN_ENABLE | HPET_TN_FSB, HPET_Tn_CFG(hdev->num));
}

void hpet_msi_mask(struct irq_data *data)
{
    auto *hdev = static_cast<struct hpet_dev *>(data->handler_data);
    u32 cfg = hpet_readl(HPET_Tn_CFG(hdev->num));
    hpet_writel(cfg & ~(HPET_TN_ENABLE | HPET_TN_FSB), HPET_Tn_CFG(hdev->num));
}

// The low half of the route register takes the message data and the high half the address.
// address_hi has no place there, which is why hpet_msi_read reports it as 0.
void hpet_msi_write(struct hpet_dev *hdev, struct msi_msg *msg)
{
    hpet_writel(msg->data, HPET_Tn_ROUTE(hdev->num));
    hpet_writel(msg->address_lo, HPET_Tn_ROUTE(hdev->num) + 4);
}

void hpet_msi_read(struct hpet_dev *hdev, struct msi_msg *msg)
{
    msg->data = hpet_readl(HPET_Tn_ROUTE(hdev->num));
    msg->address_lo = hpet_readl(HPET_Tn_ROUTE(hdev->num) + 4);
    msg->address_hi = 0;
}

static void hpet_msi_set_mode(enum clock_event_mode mode, struct clock_event_device *evt)
{
    hpet_set_mode(mode, evt, container_of(evt, struct hpet_dev, evt)->num);
}

static int hpet_msi_next_event(unsigned long delta, struct clock_event_device *evt)
{
    return hpet_seq::program_comparator(regs, container_of(evt, struct hpet_dev, evt)->num, delta);
}

// 0, or -EINVAL with the interrupt destroyed.
int hpet_setup_msi_irq(unsigned int irq)
{
    // Run when the interrupt is created, again when a CPU claims the channel and again on resume.
    // After a failure the number is gone, so the caller must not use it any more.
    if (x86_msi.setup_hpet_msi(irq, hpet_blockid)) {
        destroy_irq(irq);
        return -EINVAL;
    }
    return 0;
}

static int hpet_assign_irq(struct hpet_dev *dev)
{
    unsigned int irq = create_irq_nr(0, -1);
    // create_irq_nr returns 0 when it has no number to give.
    if (!irq)
        return -EINVAL;
    // The channel must be attached before the message set-up, which is given only the interrupt
    // number, and before mask or unmask can run for it.
    irq_set_handler_data(irq, dev);
    if (hpet_setup_msi_irq(irq))
        return -EINVAL;
    dev->irq = irq;
    return 0;
}

static irqreturn_t hpet_interrupt_handler(int, void *data)
{
    auto *dev = static_cast<struct hpet_dev *>(data);
    struct clock_event_device *hevt = &dev->evt;
    // The interrupt is requested before the device is registered, so one may arrive while no event
    // handler is set. It is reported and claimed as handled.
    if (!hevt->event_handler) {
        printk(KERN_INFO "Spurious HPET timer interrupt on HPET timer %d\n", dev->num);
        return IRQ_HANDLED;
    }
    hevt->event_handler(hevt);
    return IRQ_HANDLED;
}

// A timer: interrupts off, never balanced, polled or threaded.
static constexpr unsigned long HPET_MSI_IRQ_FLAGS = 0x20 | IRQ_REQ_NOBALANCING |
    IRQ_REQ_TIMER_BIT | IRQ_REQ_NO_SUSPEND | IRQ_REQ_NO_THREAD;
// Pins the combined word, so that a changed IRQ_REQ constant stops the build instead of silently
// altering how the interrupt is requested.
static_assert(HPET_MSI_IRQ_FLAGS == 0x14a20);

static int hpet_setup_irq(struct hpet_dev *dev)
{
    if (request_irq(dev->irq, hpet_interrupt_handler, HPET_MSI_IRQ_FLAGS, dev->name, dev))
        return -1;
    // Kept disabled while the affinity is set, so that no tick is handled on a CPU other than the
    // channel's own.
    disable_irq(dev->irq);
    irq_set_affinity(dev->irq, cpumask_of(dev->cpu));
    enable_irq(dev->irq);
    printk(KERN_DEBUG "hpet: %s irq %d for MSI\n", dev->name, dev->irq);
    return 0;
}

// On `cpu` itself.
static void init_one_hpet_msi_clockevent(struct hpet_dev *hdev, int cpu)
{
    struct clock_event_device *evt = &hdev->evt;
    WARN_ON(cpu != smp_processor_id());
    if (!(hdev->flags & HPET_DEV_VALID))
        return;
    // A failed message set-up destroyed the interrupt: the channel is gone.
    if (hpet_setup_msi_irq(hdev->irq)) {
        hdev->flags &= ~HPET_DEV_VALID;
        return;
    }
    hdev->cpu = cpu;
    evt->name = hdev->name;
    if (hpet_setup_irq(hdev)) {
        // Gives the claim back while the channel stays valid, so another CPU can still try it.
        // After the failed message set-up above, VALID is cleared instead and nobody gets the
        // channel again.
        clear_bit(HPET_DEV_USED_BIT, &hdev->flags);
        return;
    }
    per_cpu(cpu_hpet_dev, cpu) = hdev;
    evt->irq = hdev->irq;
    // Above the 50 of hpet_clockevent, so the core prefers the per-CPU channel to the shared
    // legacy one.
    evt->rating = 110;
    evt->features = CLOCK_EVT_FEAT_ONESHOT;
    if (hdev->flags & HPET_DEV_PERI_CAP)
        evt->features |= CLOCK_EVT_FEAT_PERIODIC;
    evt->set_mode = hpet_msi_set_mode;
    evt->set_next_event = hpet_msi_next_event;
    evt->cpumask = cpumask_of(hdev->cpu);
    clockevents_config_and_register(evt, hpet_freq, HPET_MIN_PROG_DELTA, HPET_MAX_PROG_DELTA);
}

// The last channel stays for the character device.
static constexpr unsigned int RESERVE_TIMERS = 1;

static void hpet_msi_capability_lookup(unsigned int start)
{
    if (hpet_msi_disable || cpu_has(&boot_cpu_data, X86_FEATURE_ARAT))
        return;
    u32 id = hpet_readl(HPET_ID);
    unsigned int num_timers = ((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;
    hpet_devs = (struct hpet_dev *)kzalloc(sizeof(struct hpet_dev) * num_timers, GFP_KERNEL);
    if (!hpet_devs)
        return;
    hpet_num_timers = num_timers;
    unsigned int used = 0;
    // With a legacy route and eight channels this looks at 2 to 6: 0 and 1 serve the route and 7
    // is held back. With three channels it looks at none. check_block's minimum of two channels
    // keeps the subtraction from going below 1.
    for (unsigned int i = start; i < num_timers - RESERVE_TIMERS; i++) {
        // The slot follows used, not i, so the table is filled without gaps. A channel whose
        // interrupt could not be assigned leaves its slot to the next one, which starts by
        // clearing flags.
        struct hpet_dev *hdev = &hpet_devs[used];
        u32 cfg = hpet_readl(HPET_Tn_CFG(i));
        if (!(cfg & HPET_TN_FSB_CAP))
            continue;
        hdev->flags = 0;
        if (cfg & HPET_TN_PERIODIC_CAP)
            hdev->flags |= HPET_DEV_PERI_CAP;
        hdev->num = i;
        snprintf(hdev->name, sizeof(hdev->name), "hpet%d", i);
        if (hpet_assign_irq(hdev))
            continue;
        // VALID is set only once the channel has an interrupt, since hpet_get_unused_timer hands
        // out any entry carrying it.
        hdev->flags |= HPET_DEV_FSB_CAP | HPET_DEV_VALID;
        used++;
        // No CPU takes more than one channel, so further ones would only tie up interrupt numbers.
        if (used == num_possible_cpus())
            break;
    }
    printk(KERN_INFO "HPET: %d timers in total, %d timers will be used for per-cpu timer\n",
           num_timers, used);
}

// A valid channel no other CPU took; the USED bit is the claim.
static struct hpet_dev *hpet_get_unused_timer(void)
{
    for (unsigned int i = 0; i < hpet_num_timers && hpet_devs; i++) {
        struct hpet_dev *hdev = &hpet_devs[i];
        if (!(hdev->flags & HPET_DEV_VALID))
            continue;
        // Atomic test and set: of two CPUs that reach the same entry together, just one sees the
        // bit clear and the other moves on.
        if (test_and_set_bit(HPET_DEV_USED_BIT, &hdev->flags))
            continue;
        return hdev;
    }
    return nullptr;
}

// A channel for the CPU it runs on, which must set the device up itself.
struct hpet_work_struct {
    struct delayed_work work;
    struct completion complete;
};

static void hpet_work(struct work_struct *w)
{
    struct hpet_work_struct *hw = container_of(to_delayed_work(w), struct hpet_work_struct, work);
    if (struct hpet_dev *hdev = hpet_get_unused_timer())
        init_one_hpet_msi_clockevent(hdev, smp_processor_id());
    // Signalled even when no channel was free, or the waiting notifier would never return.
    complete(&hw->complete);
}

static int hpet_cpuhp_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)(long)hcpu;
    // Only the low four bits pick the case, so an action with higher bits set is handled like its
    // plain form.
    switch (action & 0xf) {
    case CPU_ONLINE: {
        struct hpet_work_struct work;
        INIT_DELAYED_WORK_ONSTACK(&work.work, hpet_work);
        init_completion(&work.complete);
        schedule_delayed_work_on(cpu, &work.work, 0);
        // The work item and its completion live on this stack frame, so it must not be left before
        // hpet_work has finished with them.
        wait_for_completion(&work.complete);
        break;
    }
    case CPU_DEAD:
        if (struct hpet_dev *hdev = per_cpu(cpu_hpet_dev, cpu)) {
            // The interrupt is freed before the claim is dropped, so the next CPU to take the
            // channel can request it again. The interrupt number itself is kept with the channel.
            free_irq(hdev->irq, hdev);
            hdev->flags &= ~HPET_DEV_USED;
            per_cpu(cpu_hpet_dev, cpu) = nullptr;
        }
        break;
    }
    return NOTIFY_OK;
}

static struct notifier_block hpet_cpu_nb = {
    .notifier_call = hpet_cpuhp_notify,
    .next = nullptr,
    .priority = -20,
};

// The block goes to the character device with the channels the kernel
// keeps marked: the legacy pair and every message-signalled channel.
static void __init hpet_reserve_platform_timers(unsigned int id)
{
    struct hpet_data hd = {};
    hd.hd_phys_address = hpet_address;
    hd.hd_address = hpet_virt_address;
    hd.hd_nirqs = (unsigned short)(((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1);
    // A block with more channels than hpet_data has room for is not handed over.
    if (hd.hd_nirqs > HPET_MAX_TIMERS)
        return;
    hd.hd_state = 0x3;
    hd.hd_irq[0] = 2;
    hd.hd_irq[1] = 8;
    for (unsigned int i = 2; i < hd.hd_nirqs; i++)
        hd.hd_irq[i] = (hpet_readl(HPET_Tn_CFG(i)) & HPET_TN_ROUTE) >> HPET_TN_ROUTE_SHIFT;
    // Overwrites the routing read above for the channels that now deliver messages: their
    // interrupt is the assigned one. The matching bit in hd_state marks the channel as taken.
    for (unsigned int i = 0; hpet_devs && i < hpet_num_timers; i++) {
        struct hpet_dev *hdev = &hpet_devs[i];
        if (!(hdev->flags & HPET_DEV_VALID))
            continue;
        hd.hd_irq[hdev->num] = hdev->irq;
        hd.hd_state |= 1u << hdev->num;
    }
    hpet_alloc(&hd);
}

int __init hpet_late_init(void)
{
    if (boot_hpet_disable)
        return -ENODEV;
    if (!hpet_address) {
        if (!force_hpet_address)
            return -ENODEV;
        hpet_address = force_hpet_address;
        // The result is not needed: on failure hpet_enable clears the mapping, which the next
        // check catches.
        hpet_enable();
    }
    if (!hpet_virt_address)
        return -ENODEV;
    // Channels 0 and 1 serve the legacy route when there is one.
    hpet_msi_capability_lookup(hpet_readl(HPET_ID) & HPET_ID_LEGSUP ? 2 : 0);
    // Must come after the lookup, because it marks the channels found in hpet_devs as taken before
    // the character device gets the block.
    hpet_reserve_platform_timers(hpet_readl(HPET_ID));
    hpet_print_config();
    if (hpet_msi_disable)
        return 0;
    // An always-running local APIC timer needs no per-CPU channel.
    if (cpu_has(&boot_cpu_data, X86_FEATURE_ARAT))
        return 0;
    int cpu;
    // CPUs already online get their channels through the same path as later ones, by calling the
    // notifier directly. CPUs beyond the number of channels get none.
    for_each_online_cpu(cpu)
        hpet_cpuhp_notify(nullptr, CPU_ONLINE, (void *)(long)cpu);
    register_cpu_notifier(&hpet_cpu_nb);
    return 0;
}
fs_initcall(hpet_late_init);

// ---- The CMOS clock's interrupt on channel 1 ----

// The RTC driver's enabled interrupts (RTC_PF, RTC_AF, RTC_UF).
unsigned long hpet_rtc_flags;
// Channel-1 ticks per 1/64 s, and per period above 64 Hz.
unsigned long hpet_default_delta;
unsigned long hpet_pie_delta;
// Below 64 Hz, 1/64 s interrupts per periodic event; 0 above.
unsigned long hpet_pie_limit;
// Interrupts since the last reported periodic event, including the lost ones that
// hpet_rtc_timer_reinit adds.
unsigned long hpet_pie_count;
// Channel 1's last programmed comparator.
u32 hpet_t1_cmp;
// The second last seen by rtc_event_bits, or -1 when none has been seen since update interrupts
// were enabled.
int hpet_prev_update_sec;
struct rtc_time_hms hpet_alarm_time;
static rtc_irq_handler irq_handler;

int hpet_register_irq_handler(rtc_irq_handler handler)
{
    if (!is_hpet_enabled())
        return -ENODEV;
    // Two drivers probing at once: only one may take the line.
    if (cmpxchg(&irq_handler, (rtc_irq_handler)nullptr, handler) != nullptr)
        return -EBUSY;
    return 0;
}
EXPORT_SYMBOL_GPL(hpet_register_irq_handler);

void hpet_unregister_irq_handler(rtc_irq_handler)
{
    if (!is_hpet_enabled())
        return;
    // With the flags at 0 too, an interrupt still under way reports no event, and
    // hpet_rtc_timer_reinit switches the channel off.
    irq_handler = nullptr;
    hpet_rtc_flags = 0;
}
EXPORT_SYMBOL_GPL(hpet_unregister_irq_handler);

static unsigned long hpet_rtc_delta(void)
{
    // Only a periodic rate above 64 Hz needs its own step. Slower periodic events, updates and
    // alarms are all derived from 1/64 s interrupts.
    if (!(hpet_rtc_flags & RTC_PF) || hpet_pie_limit)
        return hpet_default_delta;
    return hpet_pie_delta;
}

int hpet_rtc_timer_init(void)
{
    if (!is_hpet_enabled())
        return 0;
    // Computed once, on first use, as mult is 0 until hpet_clockevent is registered. The product
    // is ticks per second shifted left by shift; at 100 MHz the result is 1,562,500 ticks.
    if (!hpet_default_delta) {
        u64 clc = (u64)hpet_clockevent.mult * NSEC_PER_SEC;
        hpet_default_delta = (unsigned long)(clc >> (hpet_clockevent.shift + DEFAULT_RTC_SHIFT));
    }
    unsigned long delta = hpet_rtc_delta();
    // An interrupt between reading the counter and arming the channel could let the counter run
    // past cnt, and the next match would then come only after a full 32-bit wrap.
    irq_guard g;
    u32 cnt = hpet_readl(HPET_COUNTER) + (u32)delta;
    hpet_writel(cnt, HPET_T1_CMP);
    // Remembered because hpet_rtc_timer_reinit steps on from the last comparator, not from the
    // current counter, so handler delay does not add up as drift.
    hpet_t1_cmp = cnt;
    u32 cfg = hpet_readl(HPET_T1_CFG);
    cfg &= ~HPET_TN_PERIODIC;
    cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
    hpet_writel(cfg, HPET_T1_CFG);
    return 1;
}
EXPORT_SYMBOL_GPL(hpet_rtc_timer_init);

static void hpet_disable_rtc_channel(void)
{
    hpet_writel(hpet_readl(HPET_T1_CFG) & ~HPET_TN_ENABLE, HPET_T1_CFG);
}

int hpet_mask_rtc_irq_bit(unsigned long bit_mask)
{
    if (!is_hpet_enabled())
        return 0;
    hpet_rtc_flags &= ~bit_mask;
    // The channel runs while at least one kind of event is wanted, so masking one kind leaves the
    // others going.
    if (!hpet_rtc_flags)
        hpet_disable_rtc_channel();
    return 1;
}
EXPORT_SYMBOL_GPL(hpet_mask_rtc_irq_bit);

int hpet_set_rtc_irq_bit(unsigned long bit_mask)
{
    if (!is_hpet_enabled())
        return 0;
    unsigned long oldbits = hpet_rtc_flags;
    hpet_rtc_flags |= bit_mask;
    // Only a fresh enable forgets the last second; enabling updates again while they are on must
    // not swallow the next one.
    if ((bit_mask & RTC_UF) && !(oldbits & RTC_UF))
        hpet_prev_update_sec = -1;
    // Runs after the flags are updated, since hpet_rtc_delta reads them. If the channel was
    // already running, the new step takes effect when its next interrupt rearms it.
    if (!oldbits)
        hpet_rtc_timer_init();
    return 1;
}
EXPORT_SYMBOL_GPL(hpet_set_rtc_irq_bit);

// The values are plain binary, because rtc_event_bits compares them with a time already converted
// from BCD.
int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec)
{
    if (!is_hpet_enabled())
        return 0;
    hpet_alarm_time.tm_hour = hrs;
    hpet_alarm_time.tm_min = min;
    hpet_alarm_time.tm_sec = sec;
    return 1;
}
EXPORT_SYMBOL_GPL(hpet_set_alarm_time);

// The CMOS clock's rates: a rate of 0 or above its fastest would program a
// comparator that never gets ahead of the counter; such a rate is refused.
int hpet_set_periodic_freq(unsigned long freq)
{
    if (!is_hpet_enabled())
        return 0;
    // A refused rate leaves the earlier limit and step in place.
    if (!freq || freq > hpet_seq::RTC_MAX_FREQ)
        return 1;
    if (freq <= DEFAULT_RTC_INT_FREQ) {
        // At 16 Hz the limit is 4, so one in four interrupts reports a periodic event; at 64 Hz it
        // is 1.
        hpet_pie_limit = DEFAULT_RTC_INT_FREQ / freq;
    } else {
        u64 clc = (u64)hpet_clockevent.mult * NSEC_PER_SEC;
        clc = div_u64(clc, (u32)freq);
        // At 1024 Hz and a 100 MHz counter the step is 97,656 ticks. The limit of 0 below makes
        // hpet_rtc_delta use it and lets each interrupt report an event.
        hpet_pie_delta = (unsigned long)(clc >> hpet_clockevent.shift);
        hpet_pie_limit = 0;
    }
    return 1;
}
EXPORT_SYMBOL_GPL(hpet_set_periodic_freq);

int hpet_rtc_dropped_irq(void)
{
    return is_hpet_enabled();
}
EXPORT_SYMBOL_GPL(hpet_rtc_dropped_irq);

static void hpet_rtc_timer_reinit(void)
{
    if (!hpet_rtc_flags)
        hpet_disable_rtc_channel();
    // Steps the comparator by whole periods until it is ahead of the counter. With the counter at
    // 10000, the comparator at 7760 and a step of 640, it ends at 10320 with three periods lost.
    int lost = hpet_seq::rtc_catch_up(regs, &hpet_t1_cmp, (u32)hpet_rtc_delta());
    if (lost > 0) {
        // Lost periods count towards the next periodic event. However many there were,
        // rtc_event_bits reports one event at most and starts again from 0.
        if (hpet_rtc_flags & RTC_PF)
            hpet_pie_count += lost;
        if (printk_ratelimit())
            pr_warn("hpet1: lost %d rtc interrupts\n", lost);
    }
}

// Time of day from the CMOS clock, under rtc_lock.
static void hpet_read_cmos_time(struct rtc_time_hms *t)
{
    spin_guard g(&rtc_lock);
    // An update cycle takes at most 2 ms after the flag rises.
    if (CMOS_READ(RTC_REG_A) & RTC_UIP)
        mdelay(20);
    unsigned int sec = CMOS_READ(RTC_SECONDS);
    unsigned int min = CMOS_READ(RTC_MINUTES);
    unsigned int hour = CMOS_READ(RTC_HOURS);
    unsigned char ctrl = CMOS_READ(RTC_REG_B);
    // Register B tells the format: without the binary flag, a seconds byte of 0x59 means 59 and
    // has to be converted.
    if (!(ctrl & RTC_DM_BINARY)) {
        sec = bcd2bin(sec);
        min = bcd2bin(min);
        hour = bcd2bin(hour);
    }
    t->tm_sec = sec;
    t->tm_min = min;
    t->tm_hour = hour;
}

} // extern "C"

namespace hpet_seq {

unsigned int rtc_event_bits(unsigned int sec, unsigned int min, unsigned int hour)
{
    unsigned int bits = 0;
    if ((hpet_rtc_flags & RTC_UF) && (int)sec != hpet_prev_update_sec) {
        // The first second seen after enabling is only recorded, since no change has been observed
        // yet. Seconds 10, 10, 11 give one update event, at 11.
        if (hpet_prev_update_sec >= 0)
            bits = RTC_UF;
        hpet_prev_update_sec = sec;
    }
    // The count is raised first: with a limit of 2 every second interrupt reports, and with a
    // limit of 0 each one does.
    if ((hpet_rtc_flags & RTC_PF) && ++hpet_pie_count >= hpet_pie_limit) {
        bits |= RTC_PF;
        hpet_pie_count = 0;
    }
    // Holds for the whole matching second, so each interrupt within it reports the alarm, not just
    // the first.
    if ((hpet_rtc_flags & RTC_AF) && sec == hpet_alarm_time.tm_sec &&
        min == hpet_alarm_time.tm_min && hour == hpet_alarm_time.tm_hour)
        bits |= RTC_AF;
    return bits;
}

} // namespace hpet_seq

extern "C" {

// The RTC driver's handler of IRQ 8 while the legacy route holds it.
irqreturn_t hpet_rtc_interrupt(int, void *dev_id)
{
    // The channel is rearmed before the clock is read, because that read can wait 20 ms and the
    // next period should already be running.
    hpet_rtc_timer_reinit();
    struct rtc_time_hms now = {};
    // Skipped for periodic events alone, as rtc_event_bits looks at the time only for updates and
    // alarms. This spares a fast periodic rate the slow CMOS reads.
    if (hpet_rtc_flags & (RTC_UF | RTC_AF))
        hpet_read_cmos_time(&now);
    unsigned int bits = hpet_seq::rtc_event_bits(now.tm_sec, now.tm_min, now.tm_hour);
    if (bits) {
        // The flag word the RTC driver reads from register C, with one
        // interrupt counted above it.
        bits |= RTC_IRQF | (1u << 8);
        // Null when no driver is registered; the event is then dropped.
        if (rtc_irq_handler h = irq_handler)
            h(bits, dev_id);
    }
    return IRQ_HANDLED;
}
EXPORT_SYMBOL_GPL(hpet_rtc_interrupt);

} // extern "C"
