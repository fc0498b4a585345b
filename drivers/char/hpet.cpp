// /dev/hpet: the comparators of the High Precision Event Timer that the
// kernel leaves to user programs. An opener gets a free comparator, sets an
// interrupt rate, switches the interrupt on and reads, polls for or gets
// SIGIO on each interrupt; the register page maps read-only for the main
// counter.
#include <tovra/hpet.h>
#include <uapi/tovra/hpet.h>
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/interrupt.h>
#include <tovra/kbench.h>
#include <tovra/irqnr.h>
#include <tovra/kstrtox.h>
#include <tovra/kernel.h>
#include <tovra/math64.h>
#include <tovra/miscdevice.h>
#include <tovra/mm.h>
#include <tovra/module.h>
#include <tovra/mutex.h>
#include <tovra/poll.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/sysctl.h>
#include <tovra/uaccess.h>
#include <tovra/wait.h>
#include <tovra/wait_take.h>
#include <x86/acpi.h>
#include <acpi/acpi_bus.h>
#include <acpi/acrestyp.h>
#include <x86/io.h>
#include <x86/irqflags.h>
#include <x86/pgtable_types.h>

namespace {

// Registers (64 bits wide; accessed as 32-bit halves).
constexpr unsigned int REG_CAP = 0x000, REG_CAP_PERIOD = 0x004, REG_CFG = 0x010,
                       REG_ISR = 0x020, REG_MC = 0x0f0;
// Comparator n has its registers at TIMER_BASE + n * TIMER_STRIDE, so comparator 2 starts at 0x140
// and its compare value lies at 0x148.
constexpr unsigned int TIMER_BASE = 0x100, TIMER_STRIDE = 0x20;
constexpr unsigned int T_CFG = 0x00, T_ROUTE_CAP = 0x04, T_CMP = 0x08;
constexpr u32 CAP_NUM_TIM_MASK = 0x1f00, CAP_NUM_TIM_SHIFT = 8, CAP_COUNT_SIZE = 0x2000;
constexpr u32 CFG_ENABLE = 0x1;
constexpr u32 TN_LEVEL = 0x2, TN_ENABLE = 0x4, TN_PERIODIC = 0x8, TN_PERIODIC_CAP = 0x10,
              TN_SETVAL = 0x40, TN_32BIT = 0x100, TN_ROUTE_MASK = 0x3e00, TN_ROUTE_SHIFT = 9;

// hpet_dev.hd_flags.
constexpr unsigned int HPET_OPEN = 0x1, HPET_IE = 0x2, HPET_PERIODIC = 0x4,
                       HPET_SHARED_IRQ = 0x8;

} // namespace

// At file scope: the block list `hpets` is named like its type.
struct hpets;

// One comparator. The flags and hd_irqdata change under hpet_lock where the interrupt handler
// could see them half done. HPET_IE must not be set while hd_ireqfreq is 0, because the handler
// divides by hd_ireqfreq whenever it finds that flag on a one-shot comparator.
struct hpet_dev {
    struct hpets *hd_hpets;
    void __iomem *hd_hpet;
    void __iomem *hd_timer;
    // The interrupt period in counter ticks, not a rate in Hz. Zero means no rate was set since
    // the last open, and read, poll and interrupt-on all test for it.
    unsigned long hd_ireqfreq;
    // Interrupts counted by the handler and not yet taken by a reader; open starts it at 0.
    unsigned long hd_irqdata;
    wait_queue_head_t hd_waitqueue;
    struct fasync_struct *hd_async_queue;
    unsigned int hd_flags;
    // Nonzero just while the handler is registered, which is how release and interrupt-off know
    // whether there is a line to free. hd_hdwirq is the line the comparator would use and outlives
    // each open.
    unsigned int hd_irq;
    unsigned int hd_hdwirq;
    // Room for "hpet", two digits and the final zero. The capability field allows at most 32
    // comparators, so the longest name is "hpet31".
    char hd_name[7];
};

// One register block with its comparators in the same allocation. Position in hp_dev is the
// hardware comparator number and also the bit number in the status register, so entries must not
// be reordered.
struct hpets {
    struct hpets *hp_next;
    void __iomem *hp_hpet;
    unsigned long hp_hpet_phys;
    struct clocksource *hp_clocksource;
    u64 hp_tick_freq;
    // Ticks added to a new compare value so that the counter has not passed it by the time the
    // write takes effect. It is 0 until calibration stores its result.
    unsigned long hp_delta;
    unsigned int hp_ntimer;
    unsigned int hp_which;
    struct hpet_dev hp_dev[];
};

namespace {

u32 reg_read(void __iomem *base, unsigned int off)
{
    return readl((char *)base + off);
}

void reg_write(void __iomem *base, unsigned int off, u32 v)
{
    writel(v, (char *)base + off);
}

// Relies on devp pointing into its own block's hp_dev array; hd_hpets must be set first.
unsigned int timer_index(const struct hpet_dev *devp)
{
    return (unsigned int)(devp - devp->hd_hpets->hp_dev);
}

bool periodic_capable(const struct hpet_dev *devp)
{
    return reg_read(devp->hd_timer, T_CFG) & TN_PERIODIC_CAP;
}

// Divides with rounding to nearest. It works both ways: at 14318180 Hz a rate of 64 gives
// (14318180 + 32) / 64 = 223722 ticks, and passing 223722 back in gives 64 Hz. The second argument
// must not be 0.
unsigned long ticks_for(const struct hpets *hpetp, unsigned long rate)
{
    return (unsigned long)div64_u64(hpetp->hp_tick_freq + rate / 2, rate);
}

} // namespace

extern "C" {

// Blocks in registration order.
struct hpets *hpets;
unsigned int hpet_nhpet;
// The comparators' flags, hd_irqdata and their registers against the
// interrupt handler.
DEFINE_SPINLOCK(hpet_lock);
// Open's comparator search and every request.
DEFINE_MUTEX(hpet_mutex);
int hpet_mmap_enabled = 1;
// The highest rate an unprivileged user may set, in Hz.
u32 hpet_max_freq = 64;

// Any nonzero number enables mapping and 0 disables it. Text without a number leaves the default
// in place, and the log line shows the outcome either way.
static int __init hpet_mmap_enable(char *str)
{
    int val;
    // The option's text comes with the '=' before its value.
    if (*str == '=')
        str++;
    if (get_option(&str, &val))
        hpet_mmap_enabled = val != 0;
    pr_info("HPET mmap %s\n", hpet_mmap_enabled ? "enabled" : "disabled");
    return 1;
}
__setup("hpet_mmap", hpet_mmap_enable);

// Counts one interrupt, sets the next compare value if the hardware does not do so itself,
// acknowledges a level interrupt, then wakes readers and pollers and sends SIGIO. The count is
// raised under the lock before the wake-up, so a woken reader finds it.
static irqreturn_t hpet_interrupt(int irq, void *data)
{
    auto *devp = (struct hpet_dev *)data;
    u32 isr = 1u << timer_index(devp);
    // On a line that may be shared, a clear status bit means another device raised the interrupt.
    // The count and the comparator must then stay untouched.
    if ((devp->hd_flags & HPET_SHARED_IRQ) && !(reg_read(devp->hd_hpet, REG_ISR) & isr))
        return IRQ_NONE;
    {
        spin_guard g(&hpet_lock);
        devp->hd_irqdata++;
        // A one-shot comparator goes to the next period boundary after now:
        // a late interrupt never leaves it behind the counter. One-shot is
        // how it runs, not the periodic flag: that flag, set meanwhile,
        // waits for the next interrupt on, and the interrupts must go on
        // until then.
        if ((devp->hd_flags & HPET_IE) && !(reg_read(devp->hd_timer, T_CFG) & TN_PERIODIC)) {
            unsigned long t = devp->hd_ireqfreq;
            u32 mc = reg_read(devp->hd_hpet, REG_MC);
            // With t = 1000, mc = 5300 and hp_delta = 20, base is 300, k is 5020 / 1000 = 5 and
            // the new compare value is 6 * 1000 + 300 = 6300. With hp_delta = 1500, k becomes 6
            // and the value 7300, so a delay longer than a period skips ahead by whole periods.
            unsigned long base = mc % t;
            unsigned long k = (mc - base + devp->hd_hpets->hp_delta) / t;
            reg_write(devp->hd_timer, T_CMP, (u32)(t * (k + 1) + base));
        }
        // Writing the bit as 1 clears it. Until then a level-triggered line stays asserted and the
        // interrupt would come again at once.
        if (devp->hd_flags & HPET_SHARED_IRQ)
            reg_write(devp->hd_hpet, REG_ISR, isr);
    }
    wake_up_interruptible(&devp->hd_waitqueue);
    kill_fasync(&devp->hd_async_queue, SIGIO, POLL_IN);
    return IRQ_HANDLED;
}

// The first free comparator gets an interrupt line of its own: one of the
// lines it can use beyond the legacy ones.
static void hpet_timer_set_irq(struct hpet_dev *devp)
{
    // Level triggering is chosen before the route is picked, since the line is registered below as
    // level-sensitive. The bit also makes interrupt-on treat the line as shared.
    u32 cfg = reg_read(devp->hd_timer, T_CFG);
    if (!(cfg & TN_LEVEL)) {
        cfg |= TN_LEVEL;
        reg_write(devp->hd_timer, T_CFG, cfg);
    }
    u32 cap = reg_read(devp->hd_timer, T_ROUTE_CAP);
    cap &= acpi_irq_model == ACPI_IRQ_MODEL_PIC ? ~0xf3dfu : ~0xffffu;
    for (unsigned int k = 0; k < HPET_MAX_TIMERS && k < (unsigned int)nr_irqs; k++) {
        if (!(cap & (1u << k)))
            continue;
        int irq = acpi_register_gsi(nullptr, k, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW);
        if (irq <= 0)
            continue;
        // The route field takes the line number k, while hd_hdwirq keeps the number
        // acpi_register_gsi returned, which is the one request_irq needs. Old route bits are
        // cleared first so that the two numbers do not merge.
        cfg = reg_read(devp->hd_timer, T_CFG) & ~TN_ROUTE_MASK;
        reg_write(devp->hd_timer, T_CFG, cfg | (k << TN_ROUTE_SHIFT));
        devp->hd_hdwirq = (unsigned int)irq;
        return;
    }
}

// Hands out the first comparator without HPET_OPEN, going through the blocks in registration
// order. Those the platform reserved carry that flag from hpet_alloc on, so they are passed over.
// Opening for write is refused, which also keeps the register page from being mapped writable.
static int hpet_open(struct inode *inode, struct file *file)
{
    if (file->f_mode & FMODE_WRITE)
        return -EINVAL;
    struct hpet_dev *devp = nullptr;
    {
        mutex_guard m(&hpet_mutex);
        spin_guard g(&hpet_lock);
        for (struct hpets *hpetp = hpets; hpetp && !devp; hpetp = hpetp->hp_next)
            for (unsigned int i = 0; i < hpetp->hp_ntimer; i++) {
                if (hpetp->hp_dev[i].hd_flags & HPET_OPEN)
                    continue;
                devp = &hpetp->hp_dev[i];
                break;
            }
        if (!devp)
            return -EBUSY;
        // Claimed under the same lock as the search, so two openers cannot get one comparator. The
        // count is reset so that the previous user's interrupts are not reported to this one.
        file->private_data = devp;
        devp->hd_irqdata = 0;
        devp->hd_flags |= HPET_OPEN;
    }
    // A comparator that already has a line, from the firmware or from an earlier open, keeps it.
    if (!devp->hd_hdwirq)
        hpet_timer_set_irq(devp);
    return 0;
}

// Returns the interrupts counted since the previous read as one 32-bit word. Without a rate it
// fails with -EIO instead of waiting for interrupts that cannot come. Short buffers are refused
// before the count is taken, so that a failed request does not lose it.
static ssize_t hpet_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    auto *devp = (struct hpet_dev *)file->private_data;
    if (!devp->hd_ireqfreq)
        return -EIO;
    if (count < sizeof(unsigned long))
        return -EINVAL;
    unsigned long data;
    int ret = wait_take_word(&devp->hd_waitqueue, &hpet_lock, &devp->hd_irqdata,
                             file->f_flags & O_NONBLOCK, &data);
    if (ret)
        return ret;
    u32 word = (u32)data;
    if (copy_to_user(buf, &word, sizeof(word)))
        return -EFAULT;
    return sizeof(word);
}

static unsigned int hpet_poll(struct file *file, poll_table *wait)
{
    auto *devp = (struct hpet_dev *)file->private_data;
    if (!devp->hd_ireqfreq)
        return 0;
    // The queue is joined before the count is tested. An interrupt between the two steps then
    // still wakes the poller.
    poll_wait(file, &devp->hd_waitqueue, wait);
    spin_guard g(&hpet_lock);
    return devp->hd_irqdata ? POLLIN | POLLRDNORM : 0;
}

static int hpet_mmap(struct file *file, struct vm_area_struct *vma)
{
    auto *devp = (struct hpet_dev *)file->private_data;
    if (!hpet_mmap_enabled)
        return -EACCES;
    unsigned long addr = devp->hd_hpets->hp_hpet_phys;
    // Mappings cover whole pages, so a block that does not start on a page boundary would appear
    // at the wrong offset and bring its neighbours' registers with it.
    if (addr & (PAGE_SIZE - 1))
        return -ENOSYS;
    // The main counter changes by itself, so a cached mapping could go on returning an old value.
    vma->vm_page_prot = __pgprot(pgprot_val(vma->vm_page_prot) | _PAGE_CACHE_UC_MINUS);
    return vm_iomap_memory(vma, addr, PAGE_SIZE);
}

static int hpet_fasync(int fd, struct file *file, int on)
{
    auto *devp = (struct hpet_dev *)file->private_data;
    // The helper may return a positive value when the list changed; callers see just 0 or -EIO.
    return fasync_helper(fd, file, on, &devp->hd_async_queue) >= 0 ? 0 : -EIO;
}

// Stops the comparator and returns it to the free ones. The period and HPET_IE are cleared in one
// locked section, so an interrupt still on its way cannot see the flag set with a period of 0.
static int hpet_release(struct inode *inode, struct file *file)
{
    auto *devp = (struct hpet_dev *)file->private_data;
    unsigned int irq;
    {
        spin_guard g(&hpet_lock);
        u32 cfg = reg_read(devp->hd_timer, T_CFG) & ~TN_ENABLE;
        if ((devp->hd_flags & HPET_PERIODIC) && (cfg & TN_PERIODIC))
            cfg &= ~TN_PERIODIC;
        reg_write(devp->hd_timer, T_CFG, cfg);
        irq = devp->hd_irq;
        // The line number is taken out under the lock, but the line is freed after it is dropped,
        // because the handler itself takes hpet_lock.
        devp->hd_irq = 0;
        devp->hd_ireqfreq = 0;
        // HPET_SHARED_IRQ stays set, in step with the level-trigger bit in the hardware, which is
        // not cleared here either.
        devp->hd_flags &= ~(HPET_OPEN | HPET_IE | HPET_PERIODIC);
    }
    if (irq)
        free_irq(irq, devp);
    file->private_data = nullptr;
    return 0;
}

// Claims HPET_IE, registers the handler, programs the first compare value and sets the enable bit
// last. A rate must have been set before, and a second call while running gets -EBUSY. Each
// failure after the claim takes HPET_IE back, so the request can be repeated. Called with
// hpet_mutex held.
static int hpet_ioctl_ieon(struct hpet_dev *devp)
{
    unsigned long t = devp->hd_ireqfreq;
    if (!t)
        return -EIO;
    {
        spin_guard g(&hpet_lock);
        if (devp->hd_flags & HPET_IE)
            return -EBUSY;
        devp->hd_flags |= HPET_IE;
        if (reg_read(devp->hd_timer, T_CFG) & TN_LEVEL)
            devp->hd_flags |= HPET_SHARED_IRQ;
    }
    unsigned int irq = devp->hd_hdwirq;
    if (!irq) {
        spin_guard g(&hpet_lock);
        devp->hd_flags &= ~HPET_IE;
        return -EIO;
    }
    unsigned int index = timer_index(devp);
    u32 isr = 1u << index;
    if (devp->hd_flags & HPET_SHARED_IRQ) {
        // Far from firing, and no stale status.
        reg_write(devp->hd_timer, T_CFG, reg_read(devp->hd_timer, T_CFG) & ~TN_PERIODIC);
        // The comparator is parked at the current count, which the 32-bit counter reaches again
        // only after a full wrap. Then the old status bit is cleared, so the handler does not
        // start with an interrupt nobody asked for.
        reg_write(devp->hd_timer, T_CMP, reg_read(devp->hd_hpet, REG_MC));
        reg_write(devp->hd_hpet, REG_ISR, isr);
    }
    snprintf(devp->hd_name, sizeof(devp->hd_name), "hpet%u", index);
    unsigned long flags = (devp->hd_flags & HPET_SHARED_IRQ) ? IRQ_REQ_SHARED : 0;
    if (request_irq(irq, hpet_interrupt, flags, devp->hd_name, devp)) {
        pr_err("hpet: IRQ %d is not free\n", irq);
        spin_guard g(&hpet_lock);
        devp->hd_flags &= ~HPET_IE;
        return -EIO;
    }
    // Set only once the handler is registered, so release and interrupt-off never free a line that
    // was refused.
    devp->hd_irq = irq;

    // The handler computes 32-bit compare values, so the comparator has to compare in 32 bits even
    // on a 64-bit counter. The value is kept here and written at the very end.
    u32 g = reg_read(devp->hd_timer, T_CFG) | TN_32BIT | TN_ENABLE;
    unsigned long delta = devp->hd_hpets->hp_delta;
    // Interrupts stay off from reading the counter to enabling the comparator. A long interruption
    // in between could let the counter pass the chosen value, and the first interrupt would wait
    // for a full wrap.
    irq_guard irqs;
    if (devp->hd_flags & HPET_PERIODIC) {
        g |= TN_PERIODIC;
        // With the set-value bit on, the first write to the comparator gives the time of the first
        // interrupt and the second gives the period the hardware adds each time. With t = 1000, m
        // = 5300 and delta = 20, interrupts come at 6320, 7320, 8320 and so on. The two writes
        // must keep this order.
        reg_write(devp->hd_timer, T_CFG,
                  reg_read(devp->hd_timer, T_CFG) | TN_PERIODIC | TN_SETVAL);
        u32 m = reg_read(devp->hd_hpet, REG_MC);
        reg_write(devp->hd_timer, T_CMP, (u32)(t + m + delta));
        reg_write(devp->hd_timer, T_CMP, (u32)t);
    } else {
        // One-shot mode programs just the first interrupt; hpet_interrupt sets each later one.
        u32 m = reg_read(devp->hd_hpet, REG_MC);
        reg_write(devp->hd_timer, T_CMP, (u32)(t + m + delta));
    }
    if (devp->hd_flags & HPET_SHARED_IRQ)
        reg_write(devp->hd_hpet, REG_ISR, isr);
    reg_write(devp->hd_timer, T_CFG, g);
    return 0;
}

// Runs one request at a time under hpet_mutex, so rate, mode and on/off cannot change under each
// other. Information for the user is collected in a local and copied out after the mutex is
// dropped, because that copy may fault and sleep.
static long hpet_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *devp = (struct hpet_dev *)file->private_data;
    struct hpet_info info = {};
    long err = 0;
    {
        mutex_guard m(&hpet_mutex);
        switch (cmd) {
        case HPET_IE_ON:
            err = hpet_ioctl_ieon(devp);
            break;
        case HPET_IE_OFF: {
            if (!(devp->hd_flags & HPET_IE))
                break;
            // The comparator is silenced before its handler goes away, so that it does not raise a
            // line nobody answers. hpet_lock is taken only after free_irq, since the handler needs
            // that lock to finish.
            reg_write(devp->hd_timer, T_CFG, reg_read(devp->hd_timer, T_CFG) & ~TN_ENABLE);
            unsigned int irq = devp->hd_irq;
            devp->hd_irq = 0;
            if (irq)
                free_irq(irq, devp);
            spin_guard g(&hpet_lock);
            devp->hd_flags &= ~HPET_IE;
            break;
        }
        case HPET_INFO:
            // Converts the stored period back to Hz. Without a rate the field stays 0, which also
            // avoids dividing by 0.
            if (devp->hd_ireqfreq)
                info.hi_ireqfreq = (unsigned int)ticks_for(devp->hd_hpets, devp->hd_ireqfreq);
            info.hi_flags = reg_read(devp->hd_timer, T_CFG) & TN_PERIODIC_CAP;
            info.hi_hpet = (unsigned short)devp->hd_hpets->hp_which;
            info.hi_timer = (unsigned short)timer_index(devp);
            break;
        case HPET_EPI:
            if (!periodic_capable(devp)) {
                err = -ENXIO;
                break;
            }
            // Just records the wish; the hardware is switched by the next interrupt-on. A
            // comparator already running one-shot continues that way.
            devp->hd_flags |= HPET_PERIODIC;
            break;
        case HPET_DPI: {
            if (!periodic_capable(devp)) {
                err = -ENXIO;
                break;
            }
            // Unlike the request to turn periodic mode on, this one acts on the hardware at once.
            u32 cfg = reg_read(devp->hd_timer, T_CFG);
            if ((devp->hd_flags & HPET_PERIODIC) && (cfg & TN_PERIODIC))
                reg_write(devp->hd_timer, T_CFG, cfg & ~TN_PERIODIC);
            devp->hd_flags &= ~HPET_PERIODIC;
            break;
        }
        case HPET_IRQFREQ:
            // The limit applies to callers without CAP_SYS_RESOURCE. A rate equal to the limit is
            // accepted.
            if (arg > hpet_max_freq && !capable(CAP_SYS_RESOURCE)) {
                err = -EACCES;
                break;
            }
            if (!arg) {
                err = -EINVAL;
                break;
            }
            // A rate above twice the counter's comes to no tick at all: a
            // period of 0 the interrupt would divide by.
            if (unsigned long t = ticks_for(devp->hd_hpets, arg); !t) {
                err = -EINVAL;
            } else {
                spin_guard g(&hpet_lock);
                // A running one-shot comparator uses the new period from its next interrupt on, as
                // the handler reads it each time. A periodic one keeps the period in its hardware
                // until interrupts are switched off and on again.
                devp->hd_ireqfreq = t;
            }
            break;
        default:
            err = -EINVAL;
        }
    }
    if (!err && cmd == HPET_INFO &&
        copy_to_user(user_ptr<struct hpet_info>(arg), &info, sizeof(info)))
        err = -EFAULT;
    return err;
}

extern const struct file_operations hpet_fops = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .read = hpet_read,
    .poll = hpet_poll,
    .unlocked_ioctl = hpet_ioctl,
    .mmap = hpet_mmap,
    .open = hpet_open,
    .release = hpet_release,
    .fasync = hpet_fasync,
};

// Ticks a comparator write needs, measured over a millisecond; the
// smallest of runs that keep getting faster (a run disturbed by firmware
// stalls ends the search).
static unsigned long hpet_calibrate(struct hpets *hpetp)
{
    // Borrows a free comparator whose compare value can be overwritten without harm. If the
    // platform reserved them all, the margin is 0.
    struct hpet_dev *devp = nullptr;
    for (unsigned int i = 0; i < hpetp->hp_ntimer; i++)
        if (!(hpetp->hp_dev[i].hd_flags & HPET_OPEN)) {
            devp = &hpetp->hp_dev[i];
            break;
        }
    if (!devp)
        return 0;
    // The number of ticks in a millisecond, rounded: 14318180 Hz gives 14318.
    const u32 count = (u32)div64_u64(hpetp->hp_tick_freq + 500, 1000);
    unsigned long best = ~0ul;
    for (;;) {
        unsigned long ret;
        {
            // Interrupts are off for one window at a time and on again between windows, so none is
            // held back for the whole search.
            irq_guard irqs;
            u32 t = reg_read(devp->hd_timer, T_CMP);
            u32 start = reg_read(hpetp->hp_hpet, REG_MC), m;
            unsigned long i = 0;
            do {
                m = reg_read(hpetp->hp_hpet, REG_MC);
                reg_write(devp->hd_timer, T_CMP, t + m + (u32)hpetp->hp_delta);
                i++;
            } while (m - start < count);
            // Average ticks for one read and write: 14318 ticks over 1000 passes give 14. The loop
            // body runs at least once, so i is not 0, and the unsigned difference stays right when
            // the counter wraps.
            ret = (m - start) / i;
        }
        // The first run beats the starting value of ~0, and each later run must be strictly
        // faster, so the search ends.
        if (ret >= best)
            break;
        best = ret;
    }
    return best;
}

// Blocks are told apart by physical address, since each mapping of the same block may get a
// different virtual one.
static bool hpet_is_known(const struct hpet_data *hdp)
{
    spin_guard g(&hpet_lock);
    for (struct hpets *h = hpets; h; h = h->hp_next)
        if (h->hp_hpet_phys == hdp->hd_phys_address)
            return true;
    return false;
}

// Checks a block's registers against its description, adds it to the list, starts its counter if
// needed, sets up the comparators and measures hp_delta. A block already known counts as success.
// On an error nothing stays in the list and the caller keeps the mapping to release.
int hpet_alloc(struct hpet_data *hdp)
{
    if (hpet_is_known(hdp)) {
        pr_debug("%s: duplicate HPET ignored\n", "hpet_alloc");
        return 0;
    }
    size_t size = sizeof(struct hpets) + hdp->hd_nirqs * sizeof(struct hpet_dev);
    auto *hpetp = (struct hpets *)kzalloc(size, GFP_KERNEL);
    if (!hpetp)
        return -ENOMEM;
    hpetp->hp_which = hpet_nhpet++;
    hpetp->hp_hpet = hdp->hd_address;
    hpetp->hp_hpet_phys = hdp->hd_phys_address;
    hpetp->hp_ntimer = hdp->hd_nirqs;
    for (unsigned int i = 0; i < hdp->hd_nirqs; i++)
        hpetp->hp_dev[i].hd_hdwirq = hdp->hd_irq[i];

    u32 cap = reg_read(hpetp->hp_hpet, REG_CAP);
    // The field holds the number of the last comparator, so a value of 2 means three. The count
    // must match the interrupt lines given, because hp_dev was sized from those.
    unsigned int ntimer = ((cap & CAP_NUM_TIM_MASK) >> CAP_NUM_TIM_SHIFT) + 1;
    if (hpetp->hp_ntimer != ntimer) {
        pr_warn("hpet: number irqs doesn't agree with number of timers\n");
        kfree(hpetp);
        return -ENODEV;
    }
    // A firmware block that reads nothing gives a period of 0 to divide by:
    // only what the hardware may report is taken.
    u32 period = reg_read(hpetp->hp_hpet, REG_CAP_PERIOD);
    if (period < HPET_MIN_PERIOD || period > HPET_MAX_PERIOD) {
        pr_warn("hpet: counter period %u fs out of range\n", period);
        kfree(hpetp);
        return -ENODEV;
    }
    {
        spin_guard g(&hpet_lock);
        struct hpets **tail = &hpets;
        while (*tail)
            tail = &(*tail)->hp_next;
        *tail = hpetp;
    }
    // The period is in femtoseconds. 69841279 fs gives 14318180 Hz with rounding, where plain
    // division would give 14318179.
    hpetp->hp_tick_freq = div64_u64(1000000000000000ULL + period / 2, period);

    printk(KERN_INFO "hpet%d: at MMIO 0x%lx, IRQ%s", hpetp->hp_which, hdp->hd_phys_address,
           hpetp->hp_ntimer > 1 ? "s" : "");
    for (unsigned int i = 0; i < hpetp->hp_ntimer; i++)
        printk(KERN_CONT "%s %d", i > 0 ? "," : "", hdp->hd_irq[i]);
    printk(KERN_CONT "\n");
    u32 rem;
    u64 mhz = div_u64_rem(hpetp->hp_tick_freq, 1000000, &rem);
    pr_info("hpet%u: %u comparators, %d-bit %u.%06u MHz counter\n", hpetp->hp_which,
            hpetp->hp_ntimer, cap & CAP_COUNT_SIZE ? 64 : 32, (unsigned int)mhz, rem);

    // A counter that is already running keeps its value, since others may be measuring time with
    // it. A stopped one is zeroed in both halves before it is enabled.
    if (!(reg_read(hpetp->hp_hpet, REG_CFG) & CFG_ENABLE)) {
        reg_write(hpetp->hp_hpet, REG_MC, 0);
        reg_write(hpetp->hp_hpet, REG_MC + 4, 0);
        reg_write(hpetp->hp_hpet, REG_CFG, reg_read(hpetp->hp_hpet, REG_CFG) | CFG_ENABLE);
    }
    for (unsigned int i = 0; i < hpetp->hp_ntimer; i++) {
        struct hpet_dev *devp = &hpetp->hp_dev[i];
        devp->hd_hpets = hpetp;
        devp->hd_hpet = hpetp->hp_hpet;
        devp->hd_timer = (char *)hpetp->hp_hpet + TIMER_BASE + i * TIMER_STRIDE;
        // A set bit marks a comparator the platform keeps. It is flagged as open for good, and as
        // no file can reach it, it needs no wait queue.
        if (hdp->hd_state & (1u << i))
            devp->hd_flags = HPET_OPEN;
        else
            init_waitqueue_head(&devp->hd_waitqueue);
    }
    // Calibration windows are time, not work: the start-up row leaves them out.
    u64 t0 = kbench_rdtsc();
    // Comes after the loop because the measurement uses hd_timer and the reserved flags set there.
    hpetp->hp_delta = hpet_calibrate(hpetp);
    startup_wait_since(t0);
    return 0;
}
EXPORT_SYMBOL_GPL(hpet_alloc);

// Makes hpet_max_freq readable and changeable at run time; the next rate request already sees the
// new limit.
static struct ctl_table hpet_table[] = {
    { .procname = "max-user-freq", .data = &hpet_max_freq, .maxlen = sizeof(int), .mode = 0644,
      .proc_handler = proc_dointvec },
    {},
};

static struct miscdevice hpet_misc = { HPET_MINOR, "hpet", &hpet_fops };

// The register window an address-less fixed descriptor maps.
static constexpr unsigned long HPET_RANGE_SIZE = 1024;

// One mapping of the block: a later address descriptor replaces an earlier.
static acpi_status hpet_map(struct hpet_data *hdp, u64 base, unsigned long size)
{
    if (hdp->hd_address)
        iounmap(hdp->hd_address);
    hdp->hd_address = nullptr;
    // Stored before the lookup, which compares this field. For a known block hd_address stays
    // null, so hpet_acpi_add gives up without a mapping to undo.
    hdp->hd_phys_address = (unsigned long)base;
    if (hpet_is_known(hdp))
        return AE_ALREADY_EXISTS;
    hdp->hd_address = ioremap_nocache(base, size);
    return AE_OK;
}

// Called for each resource of the device, collecting the register window and the interrupt lines
// into one hpet_data. Other kinds of resource are skipped.
static acpi_status hpet_resources(struct acpi_resource *res, void *data)
{
    auto *hdp = (struct hpet_data *)data;
    struct acpi_resource_address64 addr;
    if (ACPI_SUCCESS(acpi_resource_to_address64(res, &addr)))
        return hpet_map(hdp, addr.minimum, (unsigned long)addr.address_length);
    if (res->type == ACPI_RESOURCE_TYPE_FIXED_MEMORY32)
        return hpet_map(hdp, res->data.fixed_memory32.address, HPET_RANGE_SIZE);
    if (res->type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ) {
        const struct acpi_resource_extended_irq *irqp = &res->data.extended_irq;
        for (unsigned int i = 0; i < irqp->interrupt_count && hdp->hd_nirqs < HPET_MAX_TIMERS; i++) {
            int irq = acpi_register_gsi(nullptr, irqp->interrupts[i], irqp->triggering,
                                        irqp->polarity);
            if (irq < 0)
                return AE_ERROR;
            // Lines are appended in firmware order, and hpet_alloc gives entry i to comparator i.
            // The loop condition keeps the index inside hd_irq.
            hdp->hd_irq[hdp->hd_nirqs++] = (unsigned int)irq;
        }
    }
    return AE_OK;
}

static int hpet_acpi_add(struct acpi_device *device)
{
    struct hpet_data data;
    memset(&data, 0, sizeof(data));
    acpi_status status = acpi_walk_resources(device->handle, "_CRS", hpet_resources, &data);
    // Both a mapping and at least one line are required. A mapping made before the walk failed is
    // released here.
    if (ACPI_FAILURE(status) || !data.hd_address || !data.hd_nirqs) {
        if (data.hd_address)
            iounmap(data.hd_address);
        if (ACPI_SUCCESS(status))
            printk("%s: no address or irqs in _CRS\n", "hpet_acpi_add");
        return -ENODEV;
    }
    int ret = hpet_alloc(&data);
    // A refused block keeps no mapping.
    if (ret)
        iounmap(data.hd_address);
    return ret;
}

// A block cannot be removed.
static int hpet_acpi_remove(struct acpi_device *device)
{
    return -EINVAL;
}

static const struct acpi_device_id hpet_device_ids[] = {
    {"PNP0103", 0},
    {"", 0},
};

struct acpi_driver hpet_acpi_driver = {
    .name = "hpet",
    .class_name = "",
    .ids = hpet_device_ids,
    .flags = 0,
    .ops = {.add = hpet_acpi_add, .remove = hpet_acpi_remove, .notify = nullptr},
    .drv = {},
    .owner = nullptr,
};

// The platform's own block came through hpet_reserve_platform_timers; the
// firmware's device objects may name more.
static int __init hpet_init(void)
{
    // Each later failure undoes the earlier steps in reverse order, so a failed start leaves
    // neither the device nor the sysctl behind.
    if (misc_register(&hpet_misc))
        return -ENODEV;
    struct ctl_table_header *sysctl_header = register_sysctl("dev/hpet", hpet_table);
    if (!sysctl_header) {
        misc_deregister(&hpet_misc);
        return -ENOMEM;
    }
    int result = acpi_bus_register_driver(&hpet_acpi_driver);
    if (result < 0) {
        unregister_sysctl_table(sysctl_header);
        misc_deregister(&hpet_misc);
        return result;
    }
    return 0;
}
device_initcall(hpet_init);

} // extern "C"
