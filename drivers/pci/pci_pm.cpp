// Device power states D0-D3hot through the power-management capability,
// PME# arming and status, and saving and restoring a function's
// configuration: the header with its BARs, and the capability registers
// that need their own buffers.
#include <tovra/pm_runtime.h>
#include <tovra/pci.h>
#include <tovra/pci_ats.h>
#include <tovra/pci_aspm.h>
#include <tovra/delay.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/msi.h>
#include <tovra/mutex.h>
#include <tovra/pm_wakeup.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/timer.h>
#include <tovra/workqueue.h>
#include "iov.h"
#include "pci.h"

extern "C" {

// Entries sit one above the state's number, because the error state is -1: D0, state 0, is entry
// 1.
const char *pci_power_names[] = {
    "error", "D0", "D1", "D2", "D3hot", "D3cold", "unknown",
};
EXPORT_SYMBOL_GPL(pci_power_names);

// A system-wide floor for the D3hot delay (raised by quirks).
unsigned int pci_pm_d3_delay;

// True if the function or the bridge directly above it rules out D1 and D2. A function on a root
// bus has no such bridge.
static bool no_d1d2(struct pci_dev *dev)
{
    struct pci_dev *parent = dev->bus->self;
    return dev->no_d1d2 || (parent && parent->no_d1d2);
}

void pci_pm_init(struct pci_dev *dev)
{
    // User space allows runtime suspend; until then the function stays up.
    pm_runtime_forbid(&dev->dev);
    // The runtime status has to be set while runtime PM is still disabled, hence before the
    // enable.
    pm_runtime_set_active(&dev->dev);
    pm_runtime_enable(&dev->dev);
    if (!dev->dev.power.is_prepared)
        dev->dev.power.async_suspend = true;
    dev->wakeup_prepared = 0;
    // Cleared before the search, so every early return below leaves the function marked as having
    // no power management, which the other methods test through pm_cap.
    dev->pm_cap = 0;
    dev->pme_support = 0;
    int pm = pci_find_capability(dev, PCI_CAP_ID_PM);
    if (!pm)
        return;
    u16 pmc;
    pci_read_config_word(dev, pm + PCI_PM_PMC, &pmc);
    if ((pmc & PCI_PM_CAP_VER_MASK) > 3) {
        dev_err(&dev->dev, "unsupported PM cap regs version (%u)\n", pmc & PCI_PM_CAP_VER_MASK);
        return;
    }
    dev->pm_cap = (u8)pm;
    // Both delays are in milliseconds and are passed to msleep.
    dev->d3_delay = 10;
    dev->d3cold_delay = 100;
    dev->d3cold_allowed = 1;
    dev->d1_support = 0;
    dev->d2_support = 0;
    if (!no_d1d2(dev)) {
        dev->d1_support = !!(pmc & PCI_PM_CAP_D1);
        dev->d2_support = !!(pmc & PCI_PM_CAP_D2);
        if (dev->d1_support || dev->d2_support)
            dev_dbg(&dev->dev, "supports%s%s\n", dev->d1_support ? " D1" : "",
                    dev->d2_support ? " D2" : "");
    }
    pmc &= PCI_PM_CAP_PME_MASK;
    if (pmc) {
        dev_dbg(&dev->dev, "PME# supported from%s%s%s%s%s\n", (pmc & 0x0800) ? " D0" : "",
                (pmc & 0x1000) ? " D1" : "", (pmc & 0x2000) ? " D2" : "",
                (pmc & 0x4000) ? " D3hot" : "", (pmc & 0x8000) ? " D3cold" : "");
        // Moves the mask down so that bit n stands for state Dn. 0xc800 becomes 0x19: D0, D3hot
        // and D3cold.
        dev->pme_support = pmc >> 11;
        // Polling is assumed necessary until pci_pme_wakeup is told of a real event and clears
        // this.
        dev->pme_poll = 1;
        // Capable, not enabled: user space chooses which functions wake the system.
        device_set_wakeup_capable(&dev->dev, true);
        // Comes after pme_support is set, because pci_pme_active returns at once while that is
        // zero.
        pci_pme_active(dev, false);
    }
}

// Sleeps for the longer of the function's own delay and the system-wide floor, so it must not be
// called from atomic context.
void pci_dev_d3_sleep(struct pci_dev *dev)
{
    msleep(max(dev->d3_delay, pci_pm_d3_delay));
}

// Changes the state through the function's own register, without the platform. D3cold is rejected,
// since the register cannot express it; pci_set_power_state passes D3hot instead. Asking for the
// current state succeeds even without the capability.
int pci_raw_set_power_state(struct pci_dev *dev, pci_power_t state)
{
    if (dev->current_state == state)
        return 0;
    if (!dev->pm_cap)
        return -EIO;
    if (state < PCI_D0 || state > PCI_D3hot)
        return -EINVAL;
    // Only D0 may be entered from a deeper state.
    if (state != PCI_D0 && dev->current_state <= PCI_D3cold && dev->current_state > state) {
        dev_err(&dev->dev, "invalid power transition (from state %d to %d)\n",
                dev->current_state, state);
        return -EINVAL;
    }
    if ((state == PCI_D1 && !dev->d1_support) || (state == PCI_D2 && !dev->d2_support))
        return -EIO;

    u16 pmcsr;
    bool need_restore = false;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    switch (dev->current_state) {
    case PCI_D0:
    // Between the shallower states just the state field is replaced, so the PME# enable bit
    // survives the change.
    case PCI_D1:
    case PCI_D2:
        pmcsr = (u16)((pmcsr & ~PCI_PM_CTRL_STATE_MASK) | state);
        break;
    case PCI_D3hot:
    case PCI_D3cold:
    case PCI_UNKNOWN:
        // Leaving D3hot without No_Soft_Reset resets the function: its BARs are gone.
        if ((pmcsr & PCI_PM_CTRL_STATE_MASK) == PCI_D3hot &&
            !(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET))
            need_restore = true;
        [[fallthrough]];
    default:
        // From D3hot or D3cold the check above lets nothing but D0 through, and zero in the state
        // field selects D0. PME# is disarmed by the same write.
        pmcsr = 0;
        break;
    }
    pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);

    // The function needs time to settle before its configuration space is read again: milliseconds
    // around D3hot, 200 microseconds around D2.
    if (state == PCI_D3hot || dev->current_state == PCI_D3hot)
        pci_dev_d3_sleep(dev);
    else if (state == PCI_D2 || dev->current_state == PCI_D2)
        udelay(200);

    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    // Records what the function reports, not what was asked. A refusal is logged but 0 is still
    // returned, so current_state is what tells the outcome.
    dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
    if (dev->current_state != state)
        dev_info(&dev->dev, "Refused to change power state, currently in D%d\n",
                             dev->current_state);
    if (need_restore) {
        // Writes the addresses kept in the resources back into the BARs, up to and including the
        // SR-IOV ones. Unused entries have no flags and are skipped.
        for (int i = 0; i <= PCI_IOV_RESOURCE_END; i++)
            if (dev->resource[i].flags)
                pci_update_resource(dev, i);
    }
    if (dev->bus->self)
        pcie_aspm_pm_state_change(dev->bus->self);
    return 0;
}

// Brings current_state in line with the hardware where the register can be read. The state
// argument is believed when there is no capability, or when it says D3cold.
void pci_update_current_state(struct pci_dev *dev, pci_power_t state)
{
    if (!dev->pm_cap) {
        dev->current_state = state;
        return;
    }
    // D3cold is not left here, as an unpowered function cannot be read reliably.
    // pci_raw_set_power_state records the way out once it has written the register.
    if (dev->current_state == PCI_D3cold)
        return;
    if (state == PCI_D3cold) {
        dev->current_state = PCI_D3cold;
        return;
    }
    u16 pmcsr;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
}

// ---- the platform's table ----

const struct pci_platform_pm_ops *pci_platform_pm;

// Takes a table only if its four required methods are present; run_wake may be null and is tested
// at each use. The pointer itself is kept, so the table must outlive its use.
int pci_set_platform_pm(const struct pci_platform_pm_ops *ops)
{
    if (!ops->is_manageable || !ops->set_state || !ops->choose_state || !ops->sleep_wake)
        return -EINVAL;
    pci_platform_pm = ops;
    return 0;
}

static bool platform_pci_power_manageable(struct pci_dev *dev)
{
    return pci_platform_pm && pci_platform_pm->is_manageable(dev);
}

static pci_power_t platform_pci_choose_state(struct pci_dev *dev)
{
    // Without a table the answer is the error state, which the callers take as a cue to choose for
    // themselves.
    return pci_platform_pm ? pci_platform_pm->choose_state(dev) : PCI_POWER_ERROR;
}

static int platform_pci_sleep_wake(struct pci_dev *dev, bool enable)
{
    return pci_platform_pm ? pci_platform_pm->sleep_wake(dev, enable) : -ENODEV;
}

static int platform_pci_run_wake(struct pci_dev *dev, bool enable)
{
    return pci_platform_pm && pci_platform_pm->run_wake ? pci_platform_pm->run_wake(dev, enable)
                                                        : -ENODEV;
}

// Asks the platform to change the state and, on success, refreshes current_state. -ENODEV means
// the platform does not manage this function.
static int pci_platform_power_transition(struct pci_dev *dev, pci_power_t state)
{
    int error = -ENODEV;
    if (platform_pci_power_manageable(dev)) {
        error = pci_platform_pm->set_state(dev, state);
        if (!error)
            pci_update_current_state(dev, state);
    }
    // Neither the platform nor a register can move this function, so it counts as being in D0.
    if (error && !dev->pm_cap)
        dev->current_state = PCI_D0;
    return error;
}

static int pci_dev_set_d3cold(struct pci_dev *dev, void *)
{
    dev->current_state = PCI_D3cold;
    return 0;
}

// The platform's half of going to a deeper state, to follow the register's half. D0 is rejected
// because pci_set_power_state does the platform step for it beforehand.
int __pci_complete_power_transition(struct pci_dev *dev, pci_power_t state)
{
    if (state <= PCI_D0)
        return -EINVAL;
    int ret = pci_platform_power_transition(dev, state);
    // Power removed from a bridge is removed from everything below it.
    if (!ret && state == PCI_D3cold && dev->subordinate)
        pci_walk_bus(dev->subordinate, pci_dev_set_d3cold, nullptr);
    return ret;
}
EXPORT_SYMBOL_GPL(__pci_complete_power_transition);

// A wake-up event and an asynchronous runtime resume; a bus walk's callback.
static int pci_wakeup(struct pci_dev *dev, void *)
{
    pm_wakeup_event(&dev->dev, 100);
    pm_request_resume(&dev->dev);
    return 0;
}

// Moves a function to a state through both its register and the platform. Out-of-range requests
// are clamped: the error state, -1, becomes D0, and anything past D3cold becomes D3cold. A state
// ruled out by no_d1d2 or the no-D3 flag is skipped with 0, so success does not prove that the
// state was entered.
int pci_set_power_state(struct pci_dev *dev, pci_power_t state)
{
    if (state > PCI_D3cold)
        state = PCI_D3cold;
    else if (state < PCI_D0)
        state = PCI_D0;
    else if ((state == PCI_D1 || state == PCI_D2) && no_d1d2(dev))
        return 0;
    if (dev->current_state == state)
        return 0;
    if (state == PCI_D0) {
        // Platform power returns first, since the register write that follows needs a function
        // that answers.
        pci_platform_power_transition(dev, PCI_D0);
        // Power came back: the link needs its time, and what was cut off
        // below a bridge gets to notice.
        if (dev->runtime_d3cold) {
            // runtime_d3cold was set by pci_finish_runtime_suspend when it chose D3cold.
            msleep(dev->d3cold_delay);
            if (dev->subordinate)
                pci_walk_bus(dev->subordinate, pci_wakeup, nullptr);
        }
    }
    if (state >= PCI_D3hot && (dev->dev_flags & PCI_DEV_FLAGS_NO_D3))
        return 0;
    int error = pci_raw_set_power_state(dev, state > PCI_D3hot ? PCI_D3hot : state);
    // The platform's success outweighs a failure of the register step, such as -EIO for a function
    // without the capability. For D0 this call returns -EINVAL, so the register's result stands.
    if (!__pci_complete_power_transition(dev, state))
        error = 0;
    if (!error && dev->bus->self)
        pcie_aspm_powersave_config_link(dev->bus->self);
    return error;
}
EXPORT_SYMBOL(pci_set_power_state);

// ---- PME# ----

// Functions whose PME# may not be wired to anything are polled while armed.
struct pci_pme_device {
    struct list_head list;
    // A plain pointer with no reference taken, so the entry has to go before the device does.
    struct pci_dev *dev;
};

constexpr unsigned int PME_TIMEOUT_MS = 1000;

// The mutex below guards this list and its entries. It can sleep, so PME# must not be armed or
// disarmed from atomic context.
LIST_HEAD(pci_pme_list);
DEFINE_MUTEX(pci_pme_list_mutex);
// Declared ahead because the work item names the scan as its handler.
static void pci_pme_list_scan(struct work_struct *work);
DECLARE_DELAYED_WORK(pci_pme_work, pci_pme_list_scan);

static void pci_pme_list_scan(struct work_struct *)
{
    mutex_lock(&pci_pme_list_mutex);
    struct pci_pme_device *pme_dev, *n;
    list_for_each_entry_safe(pme_dev, n, &pci_pme_list, list) {
        // A real event has shown that the PME# signal arrives by itself, so polling this function
        // ends.
        if (!pme_dev->dev->pme_poll) {
            list_del(&pme_dev->list);
            kfree(pme_dev);
            continue;
        }
        // Behind a bridge in a low-power state the function cannot be read.
        struct pci_dev *bridge = pme_dev->dev->bus->self;
        // The entry stays on the list and is tried again on the next round.
        if (bridge && bridge->current_state != PCI_D0)
            continue;
        // The null argument leaves pme_poll set, so polling goes on. The resume this may request
        // is asynchronous, which matters because the mutex is held: disarming PME# from here would
        // try to take it again.
        pci_pme_wakeup(pme_dev->dev, nullptr);
    }
    // Requeues the work just while entries remain, so the polling stops by itself once the list is
    // empty.
    if (!list_empty(&pci_pme_list))
        schedule_delayed_work(&pci_pme_work, msecs_to_jiffies(PME_TIMEOUT_MS));
    mutex_unlock(&pci_pme_list_mutex);
}

// One entry per function however often it is armed, and disarming drops it
// even when a real event has cleared pme_poll since: an entry left behind
// would be polled after its function was freed.
static void pci_pme_poll_watch(struct pci_dev *dev, bool enable)
{
    mutex_lock(&pci_pme_list_mutex);
    struct pci_pme_device *pme_dev, *n;
    list_for_each_entry_safe(pme_dev, n, &pci_pme_list, list) {
        if (pme_dev->dev != dev)
            continue;
        // An entry already exists: arming again leaves it as it is, and disarming removes it.
        if (!enable) {
            list_del(&pme_dev->list);
            kfree(pme_dev);
        }
        mutex_unlock(&pci_pme_list_mutex);
        return;
    }
    if (enable) {
        pme_dev = (struct pci_pme_device *)kmalloc(sizeof(struct pci_pme_device), GFP_KERNEL);
        // The caller is not told of this failure. PME# still gets armed in the register, but the
        // function is not polled.
        if (!pme_dev) {
            dev_warn(&dev->dev, "can't enable PME#\n");
            mutex_unlock(&pci_pme_list_mutex);
            return;
        }
        pme_dev->dev = dev;
        list_add(&pme_dev->list, &pci_pme_list);
        // The first entry starts the periodic work. Later ones join the rounds already scheduled.
        if (list_is_singular(&pci_pme_list))
            schedule_delayed_work(&pci_pme_work, msecs_to_jiffies(PME_TIMEOUT_MS));
    }
    mutex_unlock(&pci_pme_list_mutex);
}

// True while a scan is queued, but not while it is running and has yet to requeue itself.
bool pci_pme_poll_pending(void)
{
    return delayed_work_pending(&pci_pme_work);
}

bool pci_pme_polled(struct pci_dev *dev)
{
    bool found = false;
    mutex_lock(&pci_pme_list_mutex);
    struct pci_pme_device *pme_dev;
    list_for_each_entry(pme_dev, &pci_pme_list, list)
        found |= pme_dev->dev == dev;
    mutex_unlock(&pci_pme_list_mutex);
    return found;
}

// Callback for a bus walk, returning 0 so that the walk continues. The pointer serves as a flag:
// any non-null value ends polling for this function, even if it did not raise the event itself.
int pci_pme_wakeup(struct pci_dev *dev, void *pme_poll_reset)
{
    if (pme_poll_reset)
        dev->pme_poll = 0;
    if (pci_check_pme_status(dev))
        pci_wakeup(dev, nullptr);
    return 0;
}

// Called for an event that really arrived, hence the non-null flag for each function on the bus
// and below. A null bus is ignored.
void pci_pme_wakeup_bus(struct pci_bus *bus)
{
    if (bus)
        pci_walk_bus(bus, pci_pme_wakeup, (void *)true);
}
EXPORT_SYMBOL_GPL(pci_pme_wakeup_bus);

// Tests the state's bit in pme_support. With 0x19, D3hot tests bit 3 and gives true, while D1
// tests bit 1 and gives false. The range check also keeps the error state, -1, out of the shift.
bool pci_pme_capable(struct pci_dev *dev, pci_power_t state)
{
    if (!dev->pm_cap || state < PCI_D0 || state > PCI_D3cold)
        return false;
    return !!(dev->pme_support & (1 << state));
}
EXPORT_SYMBOL(pci_pme_capable);

// Arms or disarms PME# in the register and keeps the polling list in step. Arming adds an entry
// only while pme_poll is set; disarming drops it in either case. Functions that cannot signal PME#
// are left alone.
void pci_pme_active(struct pci_dev *dev, bool enable)
{
    if (!dev->pme_support)
        return;
    u16 pmcsr;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    // Clear a stale event together with the change.
    pmcsr |= PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE;
    if (!enable)
        pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
    pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
    if (dev->pme_poll || !enable)
        pci_pme_poll_watch(dev, enable);
    dev_dbg(&dev->dev, "PME# %s\n", enable ? "enabled" : "disabled");
}
EXPORT_SYMBOL(pci_pme_active);

// Acknowledges a pending PME# and returns true only if it was also enabled. Enable is then
// cleared, so the same event is not reported twice and PME# stays off until it is armed again. A
// status bit without enable is cleared but gives false.
bool pci_check_pme_status(struct pci_dev *dev)
{
    if (!dev->pm_cap)
        return false;
    u16 pmcsr;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    if (!(pmcsr & PCI_PM_CTRL_PME_STATUS))
        return false;
    bool ret = false;
    // Writing the status bit back clears it.
    pmcsr |= PCI_PM_CTRL_PME_STATUS;
    if (pmcsr & PCI_PM_CTRL_PME_ENABLE) {
        pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
        ret = true;
    }
    pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
    return ret;
}

// ---- wake-up and system sleep ----

pci_power_t pci_target_state(struct pci_dev *dev)
{
    // Where the platform manages the function its choice comes first, with D3hot standing in for
    // an answer that cannot be used.
    if (platform_pci_power_manageable(dev)) {
        pci_power_t state = platform_pci_choose_state(dev);
        if (state == PCI_POWER_ERROR || state == PCI_UNKNOWN)
            return PCI_D3hot;
        if ((state == PCI_D1 || state == PCI_D2) && no_d1d2(dev))
            return PCI_D3hot;
        return state;
    }
    if (!dev->pm_cap)
        return PCI_D0;
    if (device_may_wakeup(&dev->dev) && dev->pme_support) {
        // Finds the deepest state, from D3hot up, that can signal PME#. With pme_support 0x3 it
        // passes D3hot and D2 and stops at D1. With D3cold alone, 0x10, it ends at D0.
        pci_power_t state = PCI_D3hot;
        while (state > PCI_D0 && !(dev->pme_support & (1 << state)))
            state--;
        return state;
    }
    return PCI_D3hot;
}

// Maps a system sleep event to a state for the caller to enter; nothing is changed here. The
// platform's answer is preferred over the table of events.
pci_power_t pci_choose_state(struct pci_dev *dev, pm_message_t state)
{
    if (!dev->pm_cap)
        return PCI_D0;
    if (pci_power_t ret = platform_pci_choose_state(dev); ret != PCI_POWER_ERROR)
        return ret;
    switch (state.event) {
    case PM_EVENT_ON:
        return PCI_D0;
    case PM_EVENT_FREEZE:
    case PM_EVENT_SUSPEND:
    case PM_EVENT_HIBERNATE:
    case PM_EVENT_PRETHAW:
        return PCI_D3hot;
    default:
        // Callers pass only the events above; D0 is the safe answer.
        dev_info(&dev->dev, "unrecognized suspend event %d\n", state.event);
        return PCI_D0;
    }
}
EXPORT_SYMBOL(pci_choose_state);

// Arms or disarms wake-up for one function, through PME# and through the platform. On disarming,
// state plays no part. An error is returned only when arming finds no way to signal.
int __pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool runtime, bool enable)
{
    // System wake-up needs user space's permission; runtime wake-up does not.
    if (enable && !runtime && !device_may_wakeup(&dev->dev))
        return -EINVAL;
    // Repeating a request does nothing, even for another state, so wake-up has to be disarmed
    // before it can be armed for a different one.
    if (!!dev->wakeup_prepared == enable)
        return 0;
    if (enable) {
        bool armed = pci_pme_capable(dev, state);
        if (armed)
            pci_pme_active(dev, true);
        int error = runtime ? platform_pci_run_wake(dev, true) : platform_pci_sleep_wake(dev, true);
        // With PME# armed the platform's part is a bonus.
        if (!armed && error)
            return error;
        dev->wakeup_prepared = 1;
    } else {
        if (runtime)
            platform_pci_run_wake(dev, false);
        else
            platform_pci_sleep_wake(dev, false);
        pci_pme_active(dev, false);
        // Cleared whatever the platform answered, so wake-up can be armed again later.
        dev->wakeup_prepared = 0;
    }
    return 0;
}
EXPORT_SYMBOL(__pci_enable_wake);

static int pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool enable)
{
    return __pci_enable_wake(dev, state, false, enable);
}

// Arms for D3cold if PME# works from there, otherwise for D3hot.
int pci_wake_from_d3(struct pci_dev *dev, bool enable)
{
    return pci_pme_capable(dev, PCI_D3cold) ? pci_enable_wake(dev, PCI_D3cold, enable)
                                            : pci_enable_wake(dev, PCI_D3hot, enable);
}
EXPORT_SYMBOL(pci_wake_from_d3);

// Chooses a state, arms wake-up for it and enters it. pci_back_from_sleep undoes both.
int pci_prepare_to_sleep(struct pci_dev *dev)
{
    pci_power_t target = pci_target_state(dev);
    if (target == PCI_POWER_ERROR)
        return -EIO;
    // System sleep never removes a function's power.
    if (target == PCI_D3cold)
        target = PCI_D3hot;
    // Comes after the D3cold adjustment, so PME# is checked for the state really entered. The
    // result is not used: a function that cannot wake the system still goes to sleep.
    pci_enable_wake(dev, target, device_may_wakeup(&dev->dev));
    int error = pci_set_power_state(dev, target);
    // Staying awake with wake-up armed would leave wakeup_prepared set, and a later attempt would
    // then skip the arming.
    if (error)
        pci_enable_wake(dev, target, false);
    return error;
}
EXPORT_SYMBOL(pci_prepare_to_sleep);

// Tells whether a runtime wake-up from this function can be noticed: by the function itself, or by
// a bridge above it if it can signal PME#. The walk climbs from its own bus to the root bus.
bool pci_dev_run_wake(struct pci_dev *dev)
{
    if (dev->dev.power.run_wake)
        return true;
    if (!dev->pme_support)
        return false;
    struct pci_bus *bus = dev->bus;
    while (bus->parent) {
        struct pci_dev *bridge = bus->self;
        // A bus made for virtual functions has no bridge of its own.
        if (bridge && bridge->dev.power.run_wake)
            return true;
        bus = bus->parent;
    }
    // The root bus: its host bridge.
    return bus->bridge && bus->bridge->power.run_wake;
}
EXPORT_SYMBOL_GPL(pci_dev_run_wake);

// Keeps a function reachable for configuration access until the matching
// pci_config_pm_runtime_put. The parent is resumed first, because the function cannot be reached
// through a sleeping bridge.
void pci_config_pm_runtime_get(struct pci_dev *pdev)
{
    struct device *dev = &pdev->dev;
    struct device *parent = dev->parent;
    if (parent)
        pm_runtime_get_sync(parent);
    pm_runtime_get_noresume(dev);
    // A suspend or resume in flight ends before the access.
    pm_runtime_barrier(dev);
    // In D3hot the configuration space still answers, so a resume is needed just for D3cold.
    if (pdev->current_state == PCI_D3cold)
        pm_runtime_resume(dev);
}

// Drops the references in reverse order, so the parent is held until the function's own is gone.
void pci_config_pm_runtime_put(struct pci_dev *pdev)
{
    struct device *dev = &pdev->dev;
    pm_runtime_put(dev);
    if (dev->parent)
        pm_runtime_put_sync(dev->parent);
}

// The runtime counterpart of pci_prepare_to_sleep: D3cold is allowed, and wake-up depends on
// pci_dev_run_wake instead of user space's setting.
int pci_finish_runtime_suspend(struct pci_dev *dev)
{
    pci_power_t target = pci_target_state(dev);
    if (target == PCI_POWER_ERROR)
        return -EIO;
    // Set before the transition, so that the way back to D0 knows to wait for the link and wake
    // what lies below.
    dev->runtime_d3cold = target == PCI_D3cold;
    __pci_enable_wake(dev, target, true, pci_dev_run_wake(dev));
    int error = pci_set_power_state(dev, target);
    if (error) {
        __pci_enable_wake(dev, target, true, false);
        dev->runtime_d3cold = false;
    }
    return error;
}

// Forces D0 without the checks and delays of pci_set_power_state, ignoring errors. The last step
// rereads the register, so current_state matches the hardware.
void pci_power_up(struct pci_dev *dev)
{
    pci_platform_power_transition(dev, PCI_D0);
    pci_raw_set_power_state(dev, PCI_D0);
    pci_update_current_state(dev, PCI_D0);
}

int pci_back_from_sleep(struct pci_dev *dev)
{
    pci_enable_wake(dev, PCI_D0, false);
    return pci_set_power_state(dev, PCI_D0);
}
EXPORT_SYMBOL(pci_back_from_sleep);

// ---- saved state ----

struct pci_saved_state {
    // The 64 bytes of the standard header, as 16 dwords.
    u32 config_space[16];
    struct pci_cap_saved_data cap[];    // records, ended by one of size 0
};

// Both the number and the kind are compared, as the two number spaces overlap: 1 is power
// management as an ordinary capability and error reporting as an extended one.
static struct pci_cap_saved_state *find_saved(struct pci_dev *dev, u16 cap, bool extended)
{
    struct pci_cap_saved_state *tmp;
    hlist_for_each_entry(tmp, &dev->saved_cap_space, next) {
        if (tmp->cap.cap_extended == extended && tmp->cap.cap_nr == cap)
            return tmp;
    }
    return nullptr;
}

struct pci_cap_saved_state *pci_find_saved_cap(struct pci_dev *dev, char cap)
{
    // The cast keeps a number above 0x7f from being sign-extended where char is signed, which
    // would make the comparison fail.
    return find_saved(dev, (u8)cap, false);
}

struct pci_cap_saved_state *pci_find_saved_ext_cap(struct pci_dev *dev, u16 cap)
{
    return find_saved(dev, cap, true);
}

// Adds a zeroed buffer of size data bytes for one capability. A function without the capability
// needs none, which counts as success. The device's list owns the buffer until
// pci_free_cap_save_buffers.
static int add_save_buffer(struct pci_dev *dev, u16 cap, bool extended, unsigned int size)
{
    int pos = extended ? pci_find_ext_capability(dev, cap) : pci_find_capability(dev, cap);
    if (!pos)
        return 0;
    auto *s = (struct pci_cap_saved_state *)kzalloc(sizeof(struct pci_cap_saved_state) + size,
                                                    GFP_KERNEL);
    if (!s)
        return -ENOMEM;
    s->cap.cap_nr = cap;
    s->cap.cap_extended = extended;
    s->cap.size = size;
    hlist_add_head(&s->next, &dev->saved_cap_space);
    return 0;
}

int pci_add_cap_save_buffer(struct pci_dev *dev, char cap, unsigned int size)
{
    return add_save_buffer(dev, (u8)cap, false, size);
}

int pci_add_ext_cap_save_buffer(struct pci_dev *dev, u16 cap, unsigned int size)
{
    return add_save_buffer(dev, cap, true, size);
}

// The PCI Express control registers in the order they are saved and written back.
static const u8 pcie_saved_regs[] = {
    PCI_EXP_DEVCTL, PCI_EXP_LNKCTL, PCI_EXP_SLTCTL, PCI_EXP_RTCTL,
    PCI_EXP_DEVCTL2, PCI_EXP_LNKCTL2, PCI_EXP_SLTCTL2,
};

// Runs before the first save, since pci_save_state looks the buffers up and does not allocate.
// Failures are just logged here and show up later as -ENOMEM from the save. The PCI Express buffer
// takes seven words, 14 bytes.
void pci_allocate_cap_save_buffers(struct pci_dev *dev)
{
    if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_EXP, sizeof(pcie_saved_regs) * sizeof(u16)))
        dev_err(&dev->dev, "unable to preallocate PCI Express save buffer\n");
    if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_PCIX, sizeof(u16)))
        dev_err(&dev->dev, "unable to preallocate PCI-X save buffer\n");
    pci_allocate_vc_save_buffers(dev);
}

void pci_free_cap_save_buffers(struct pci_dev *dev)
{
    struct pci_cap_saved_state *tmp;
    struct hlist_node *n;
    hlist_for_each_entry_safe(tmp, n, &dev->saved_cap_space, next) {
        hlist_del(&tmp->next);
        kfree(tmp);
    }
}

// Views the record's raw data as 16-bit registers.
static u16 *saved_words(struct pci_cap_saved_state *s)
{
    return (u16 *)s->cap.data;
}

// Copies the header and the capability registers into the device's own buffers, overwriting the
// previous save.
int pci_save_state(struct pci_dev *dev)
{
    for (int i = 0; i < 16; i++)
        pci_read_config_dword(dev, i * 4, &dev->saved_config_space[i]);
    dev->state_saved = 1;
    if (pci_is_pcie(dev)) {
        struct pci_cap_saved_state *s = pci_find_saved_cap(dev, PCI_CAP_ID_EXP);
        if (!s) {
            dev_err(&dev->dev, "buffer not found in %s\n", "pci_save_pcie_state");
            return -ENOMEM;
        }
        // Word i holds register i of the table, and the restore relies on the same order.
        for (size_t i = 0; i < ARRAY_SIZE(pcie_saved_regs); i++)
            pcie_capability_read_word(dev, pcie_saved_regs[i], &saved_words(s)[i]);
    }
    if (int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX)) {
        struct pci_cap_saved_state *s = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX);
        if (!s) {
            dev_err(&dev->dev, "buffer not found in %s\n", "pci_save_pcix_state");
            return -ENOMEM;
        }
        pci_read_config_word(dev, pos + PCI_X_CMD, &saved_words(s)[0]);
    }
    return pci_save_vc_state(dev);
}
EXPORT_SYMBOL(pci_save_state);

// Writes dwords hi down to lo back where they differ; retry writes more
// times while a write does not stick.
static void pci_restore_config_space_range(struct pci_dev *dev, int lo, int hi, int retry)
{
    // Runs downwards so that the command register, in dword 1, is written after the higher dwords
    // of the range.
    for (int index = hi; index >= lo; index--) {
        u32 val;
        pci_read_config_dword(dev, index * 4, &val);
        // Registers that kept their value are not written at all.
        if (val == dev->saved_config_space[index])
            continue;
        dev_dbg(&dev->dev, "restoring config space at offset %#x (was %#x, writing %#x)\n",
                index * 4, val, dev->saved_config_space[index]);
        // A retry of 10 allows up to 11 writes, with a millisecond's sleep after each failed
        // check. With 0 there is one write and no check.
        for (int left = retry;; left--) {
            pci_write_config_dword(dev, index * 4, dev->saved_config_space[index]);
            if (!left)
                break;
            pci_read_config_dword(dev, index * 4, &val);
            if (val == dev->saved_config_space[index])
                break;
            msleep(1);
        }
    }
}

// Writes the last save back and uses it up: state_saved is cleared at the end, so a second call
// does nothing until the state is saved or loaded again.
void pci_restore_state(struct pci_dev *dev)
{
    if (!dev->state_saved)
        return;
    if (struct pci_cap_saved_state *s = pci_find_saved_cap(dev, PCI_CAP_ID_EXP)) {
        for (size_t i = 0; i < ARRAY_SIZE(pcie_saved_regs); i++)
            pcie_capability_write_word(dev, pcie_saved_regs[i], saved_words(s)[i]);
    }
    pci_restore_ats_state(dev);
    pci_restore_vc_state(dev);
    // BARs before the command register that turns decoding back on.
    if (dev->hdr_type == PCI_HEADER_TYPE_NORMAL) {
        // Three ranges give the order: dwords 10 to 15, then the BARs in 4 to 9, then 0 to 3 with
        // the command register. Just the BARs are checked and retried.
        pci_restore_config_space_range(dev, 10, 15, 0);
        pci_restore_config_space_range(dev, 4, 9, 10);
        pci_restore_config_space_range(dev, 0, 3, 0);
    } else {
        pci_restore_config_space_range(dev, 0, 15, 0);
    }
    struct pci_cap_saved_state *s = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX);
    int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    // Needs both the saved word and the capability's present position.
    if (s && pos)
        pci_write_config_word(dev, pos + PCI_X_CMD, saved_words(s)[0]);
    pci_restore_msi_state(dev);
    pci_restore_iov_state(dev);
    dev->state_saved = 0;
}
EXPORT_SYMBOL(pci_restore_state);

// Records are packed back to back: the next one starts right after this one's header and its size
// bytes.
static struct pci_cap_saved_data *next_record(struct pci_cap_saved_data *cap)
{
    return (struct pci_cap_saved_data *)((u8 *)(cap + 1) + cap->size);
}

// Packs the saved state into one allocation the caller owns, usually handed back through
// pci_load_and_free_saved_state. The device's own copy stays valid. Null means nothing was saved
// or memory ran out.
struct pci_saved_state *pci_store_saved_state(struct pci_dev *dev)
{
    if (!dev->state_saved)
        return nullptr;
    // Starts with room for the closing empty record. Buffers of 14 and 2 bytes then add two record
    // headers and 16 bytes.
    size_t size = sizeof(struct pci_saved_state) + sizeof(struct pci_cap_saved_data);
    struct pci_cap_saved_state *tmp;
    hlist_for_each_entry(tmp, &dev->saved_cap_space, next)
        size += sizeof(struct pci_cap_saved_data) + tmp->cap.size;
    auto *state = (struct pci_saved_state *)kzalloc(size, GFP_KERNEL);
    if (!state)
        return nullptr;
    memcpy(state->config_space, dev->saved_config_space, sizeof(state->config_space));
    struct pci_cap_saved_data *cap = state->cap;
    hlist_for_each_entry(tmp, &dev->saved_cap_space, next) {
        // Copies a record's header and the data behind it in one go.
        memcpy(cap, &tmp->cap, sizeof(*cap) + tmp->cap.size);
        cap = next_record(cap);
    }
    // The zeroed allocation already holds the empty record at the end.
    return state;
}
EXPORT_SYMBOL_GPL(pci_store_saved_state);

// Moves a stored state back into the device's buffers; pci_restore_state still has to write it to
// the hardware. The allocation is freed and the caller's pointer cleared on success and on
// failure.
int pci_load_and_free_saved_state(struct pci_dev *dev, struct pci_saved_state **state)
{
    struct pci_saved_state *st = *state;
    // Cleared first: with a null state, or after a mismatch, the device counts as having nothing
    // saved.
    dev->state_saved = 0;
    if (!st)
        return 0;
    memcpy(dev->saved_config_space, st->config_space, sizeof(st->config_space));
    int ret = 0;
    for (struct pci_cap_saved_data *cap = st->cap; cap->size; cap = next_record(cap)) {
        struct pci_cap_saved_state *tmp = find_saved(dev, cap->cap_nr, cap->cap_extended);
        // The device must still have a buffer of the same size for each record. Records before a
        // mismatch have been copied already, but with state_saved left at 0 the restore ignores
        // them.
        if (!tmp || tmp->cap.size != cap->size) {
            ret = -EINVAL;
            break;
        }
        memcpy(tmp->cap.data, cap->data, tmp->cap.size);
    }
    if (!ret)
        dev->state_saved = 1;
    kfree(st);
    *state = nullptr;
    return ret;
}
EXPORT_SYMBOL_GPL(pci_load_and_free_saved_state);

} // extern "C"
