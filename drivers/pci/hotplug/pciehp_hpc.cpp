// The slot controller of a PCI Express port: Slot Control commands and
// their completion, the slot's events by interrupt or by polling, power,
// indicators and the link.
#include <tovra/atomic.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/interrupt.h>
#include <tovra/jiffies.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include "pciehp.h"

extern "C" {

namespace {

// These are the Slot Status bits that pcie_isr collects and pcie_init clears before use. The link
// state change bit is not among them, so pcie_isr takes no notice of it.
constexpr u16 SLTSTA_EVENTS = PCI_EXP_SLTSTA_ABP | PCI_EXP_SLTSTA_PFD | PCI_EXP_SLTSTA_MRLSC |
                              PCI_EXP_SLTSTA_PDC | PCI_EXP_SLTSTA_CC;
// Includes PCI_EXP_SLTCTL_DLLSCE, which pcie_enable_notification neither sets nor clears;
// pcie_disable_notification, by using this mask, is what keeps it off.
constexpr u16 SLTCTL_ALL_EVENTS = PCI_EXP_SLTCTL_ABPE | PCI_EXP_SLTCTL_PFDE | PCI_EXP_SLTCTL_MRLSCE |
                                  PCI_EXP_SLTCTL_PDCE | PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_HPIE |
                                  PCI_EXP_SLTCTL_DLLSCE;

// Stands in for the interrupt in polling mode: runs pcie_isr, then re-arms itself. The interval is
// taken anew on each run, so a changed parameter counts from the next re-arming. pciehp_reset_slot
// also calls it directly to restart polling.
void int_poll_timeout(unsigned long data)
{
    struct controller *ctrl = (struct controller *)data;
    pcie_isr(0, ctrl);
    mod_timer(&ctrl->poll_timer, jiffies + pciehp_poll_interval());
}

void start_int_poll_timer(struct controller *ctrl, int sec)
{
    mod_timer(&ctrl->poll_timer, jiffies + (unsigned long)sec * HZ);
}

// Polls for command completed at once and after each of up to 100 waits
// of 10 ms.
bool pcie_poll_cmd(struct controller *ctrl)
{
    struct pci_dev *pdev = ctrl_dev(ctrl);
    for (int tries = 0;; tries++) {
        u16 slot_status = 0;
        pcie_capability_read_word(pdev, PCI_EXP_SLTSTA, &slot_status);
        if (slot_status & PCI_EXP_SLTSTA_CC) {
            // The bit is cleared by writing 1 to it. Only this bit is written, so other pending
            // events stay for pcie_isr to collect.
            pcie_capability_write_word(pdev, PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_CC);
            return true;
        }
        // Tested after the read, so the last wait is still followed by a look: 101 reads around
        // 100 sleeps, at least a second in all.
        if (tries == 100)
            return false;
        msleep(10);
    }
}

// A timeout is only logged and the caller goes on, so a port that never completes a command delays
// it but cannot block it. The msecs limit applies to the wait on the queue; polling has its own
// limit in pcie_poll_cmd.
void pcie_wait_cmd(struct controller *ctrl, bool poll)
{
    const unsigned int msecs = ctrl->poll_mode ? 2500 : 1000;
    bool done;
    if (poll)
        done = pcie_poll_cmd(ctrl);
    else
        done = wait_event_timeout(ctrl->queue, !ctrl->cmd_busy, msecs_to_jiffies(msecs)) != 0;
    if (!done)
        ctrl_dbg(ctrl, "Command not completed in 1000 msec\n");
}

// Clears the event enables and leaves the power and indicator bits alone. The value written has no
// interrupt enables, so pcie_write_cmd polls for this command's completion.
void pcie_disable_notification(struct controller *ctrl)
{
    pcie_write_cmd(ctrl, 0, SLTCTL_ALL_EVENTS);
}

void pcie_shutdown_notification(struct controller *ctrl)
{
    // Makes a second call harmless, and also a call for a controller whose notification was never
    // started: there is then no timer or interrupt to give back.
    if (!ctrl->notification_enabled)
        return;
    // Must run before ctrl_lock is taken below, because pcie_write_cmd takes that mutex itself.
    pcie_disable_notification(ctrl);
    // A slot reset restarts the polling only while this flag is set, and
    // tests it under the same lock: once it is clear, the timer stopped
    // below stays stopped.
    {
        mutex_guard g(&ctrl->ctrl_lock);
        ctrl->notification_enabled = 0;
    }
    if (ctrl->poll_mode)
        del_timer_sync(&ctrl->poll_timer);
    else
        free_irq((unsigned int)ctrl->pcie->irq, ctrl);
}

// Reads the vendor ID up to 50 times with 20 ms after each failure, so an absent device costs
// about a second. Nothing is logged when the first read succeeds.
bool pci_bus_check_dev(struct controller *ctrl, struct pci_bus *bus, int devfn)
{
    constexpr int delay = 20;
    u32 l = 0;
    bool found = false;
    int count = 0;
    do {
        found = pci_bus_read_dev_vendor_id(bus, devfn, &l, 0);
        count++;
        if (found)
            break;
        msleep(delay);
    } while (count < 50);
    if (count > 1 || !found)
        ctrl_dbg(ctrl, "pci %04x:%02x:%02x.%d id reading try %d times with interval %d ms to get %08x\n",
                 pci_domain_nr(bus), bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn), count, delay, l);
    return found;
}

// Callers use the result only when link_active_reporting is set; without that capability they
// sleep for a fixed time instead.
bool link_active(struct controller *ctrl)
{
    u16 lnk_status = 0;
    pcie_capability_read_word(ctrl_dev(ctrl), PCI_EXP_LNKSTA, &lnk_status);
    return lnk_status & PCI_EXP_LNKSTA_DLLLA;
}

// Waits up to 1000 ms, checking every 10 ms, for the link to be `active`.
bool wait_link_active(struct controller *ctrl, bool active)
{
    for (int timeout = 1000;; timeout -= 10) {
        if (link_active(ctrl) == active)
            return true;
        if (timeout <= 0)
            return false;
        msleep(10);
    }
}

void pciehp_link_enable(struct controller *ctrl, bool enable)
{
    // The register bit means "link disabled", so enabling clears it and disabling sets it.
    pcie_capability_clear_and_set_word(ctrl_dev(ctrl), PCI_EXP_LNKCTL,
                                       enable ? PCI_EXP_LNKCTL_LD : 0,
                                       enable ? 0 : PCI_EXP_LNKCTL_LD);
}

void dbg_ctrl(struct controller *ctrl)
{
    if (!pciehp_debug)
        return;
    struct pci_dev *pdev = ctrl_dev(ctrl);
    ctrl_info(ctrl, "Hotplug Controller:\n");
    ctrl_info(ctrl, "  Seg/Bus/Dev/Func/IRQ : %s IRQ %d\n", pci_name(pdev), pdev->irq);
    ctrl_info(ctrl, "  Vendor ID            : 0x%04x\n", pdev->vendor);
    ctrl_info(ctrl, "  Device ID            : 0x%04x\n", pdev->device);
    ctrl_info(ctrl, "  Subsystem ID         : 0x%04x\n", pdev->subsystem_device);
    ctrl_info(ctrl, "  Subsystem Vendor ID  : 0x%04x\n", pdev->subsystem_vendor);
    ctrl_info(ctrl, "  PCIe Cap offset      : 0x%02x\n", pci_pcie_cap(pdev));
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        if (!pci_resource_len(pdev, i))
            continue;
        ctrl_info(ctrl, "  PCI resource [%d]     : %pR\n", i, &pdev->resource[i]);
    }
    const auto yn = [](u32 bit) { return bit ? "yes" : "no"; };
    ctrl_info(ctrl, "Slot Capabilities      : 0x%08x\n", ctrl->slot_cap);
    ctrl_info(ctrl, "  Physical Slot Number : %d\n", PSN(ctrl));
    ctrl_info(ctrl, "  Attention Button     : %3s\n", yn(ATTN_BUTTN(ctrl)));
    ctrl_info(ctrl, "  Power Controller     : %3s\n", yn(POWER_CTRL(ctrl)));
    ctrl_info(ctrl, "  MRL Sensor           : %3s\n", yn(MRL_SENS(ctrl)));
    ctrl_info(ctrl, "  Attention Indicator  : %3s\n", yn(ATTN_LED(ctrl)));
    ctrl_info(ctrl, "  Power Indicator      : %3s\n", yn(PWR_LED(ctrl)));
    ctrl_info(ctrl, "  Hot-Plug Surprise    : %3s\n", yn(HP_SUPR_RM(ctrl)));
    ctrl_info(ctrl, "  EMI Present          : %3s\n", yn(EMI(ctrl)));
    ctrl_info(ctrl, "  Command Completed    : %3s\n", yn(!NO_CMD_CMPL(ctrl)));
    u16 reg16 = 0;
    pcie_capability_read_word(pdev, PCI_EXP_SLTSTA, &reg16);
    ctrl_info(ctrl, "Slot Status            : 0x%04x\n", reg16);
    pcie_capability_read_word(pdev, PCI_EXP_SLTCTL, &reg16);
    ctrl_info(ctrl, "Slot Control           : 0x%04x\n", reg16);
}

// Expects pciehp_quiesce to have run: the delayed work lives inside the slot, so it must not be
// pending when the slot is freed. Clearing ctrl->slot makes a repeated call do nothing.
void pcie_cleanup_slot(struct controller *ctrl)
{
    struct slot *slot = ctrl->slot;
    if (!slot)
        return;
    destroy_workqueue(slot->wq);
    kfree(slot);
    ctrl->slot = nullptr;
}

int pcie_init_slot(struct controller *ctrl)
{
    struct slot *slot = (struct slot *)kzalloc(sizeof(*slot), GFP_KERNEL);
    if (!slot)
        return -ENOMEM;
    // An ordered queue runs one item at a time in the order queued, so the slot's events are not
    // handled in parallel or out of turn.
    slot->wq = alloc_ordered_workqueue("pciehp-%u", 0, PSN(ctrl));
    if (!slot->wq) {
        kfree(slot);
        return -ENOMEM;
    }
    slot->ctrl = ctrl;
    mutex_init(&slot->lock);
    INIT_DELAYED_WORK(&slot->work, pciehp_queue_pushbutton_work);
    // Set only once everything has succeeded; on failure ctrl->slot stays null and nothing remains
    // allocated.
    ctrl->slot = slot;
    return 0;
}

u8 slot_status_bit(struct slot *slot, u16 bit)
{
    u16 slot_status = 0;
    pcie_capability_read_word(ctrl_dev(slot->ctrl), PCI_EXP_SLTSTA, &slot_status);
    // Reduces the masked bit to 0 or 1, for example 0x40 for presence to 1.
    return !!(slot_status & bit);
}

}  // namespace

void (*pciehp_poll_time_read_hook)(void);
// Reached in pciehp_reset_slot with ctrl_lock held, just before polling restarts.
pause_point_of<struct controller *> pciehp_reset_restart_pause;

// Returns the poll interval in jiffies. Values from 1 to 60 are taken as seconds; anything else
// gives 2 seconds. Reading 0 also changes the parameter to 2, while 61 or -3 gives 2 seconds and
// leaves the parameter as written.
unsigned long pciehp_poll_interval(void)
{
    // The parameter's file may be written meanwhile: one read decides.
    int sec = READ_ONCE(pciehp_poll_time);
    if (unlikely(pciehp_poll_time_read_hook))
        pciehp_poll_time_read_hook();
    if (!sec) {
        // Only the 0 read becomes 2, not a value written since.
        cmpxchg(&pciehp_poll_time, 0, 2);
        sec = 2;
    }
    if (sec < 1 || sec > 60)
        sec = 2;
    return (unsigned long)sec * HZ;
}

// Changes only the Slot Control bits in mask and waits for the command to complete. The mutex is
// held from the read to the end of the wait, so commands go out one at a time and no update is
// lost. It may sleep for a second or more, so it cannot be called from pcie_isr, nor with
// ctrl_lock held.
void pcie_write_cmd(struct controller *ctrl, u16 cmd, u16 mask)
{
    struct pci_dev *pdev = ctrl_dev(ctrl);
    mutex_lock(&ctrl->ctrl_lock);

    u16 slot_status = 0;
    pcie_capability_read_word(pdev, PCI_EXP_SLTSTA, &slot_status);
    if (slot_status & PCI_EXP_SLTSTA_CC) {
        if (!ctrl->no_cmd_complete) {
            ctrl_dbg(ctrl, "CMD_COMPLETED not clear after 1 sec\n");
        } else if (!NO_CMD_CMPL(ctrl)) {
            // The port completes commands after all: wait for them.
            ctrl_info(ctrl, "Unexpected CMD_COMPLETED. Need to wait for command completed event.\n");
            ctrl->no_cmd_complete = 0;
        } else {
            ctrl_info(ctrl, "Unexpected CMD_COMPLETED. Maybe the controller is broken.\n");
        }
    }

    u16 slot_ctrl = 0;
    pcie_capability_read_word(pdev, PCI_EXP_SLTCTL, &slot_ctrl);
    // Turning the power indicator on with 0x07c0 in the register: cmd 0x0100 and mask 0x0300 give
    // 0x04c0 | 0x0100 = 0x05c0, so power and attention bits keep their values.
    slot_ctrl = (u16)((slot_ctrl & ~mask) | (cmd & mask));
    // Must be set before the register write, with the barrier between: the completion interrupt
    // may come at once, and setting the flag after it had been cleared would make the wait run to
    // its timeout.
    ctrl->cmd_busy = 1;
    smp_mb();
    pcie_capability_write_word(pdev, PCI_EXP_SLTCTL, slot_ctrl);

    if (!ctrl->no_cmd_complete) {
        // Without both interrupt enables in what was written, no
        // interrupt announces the completion.
        const bool poll = !(slot_ctrl & PCI_EXP_SLTCTL_HPIE) || !(slot_ctrl & PCI_EXP_SLTCTL_CCIE);
        pcie_wait_cmd(ctrl, poll);
    }
    mutex_unlock(&ctrl->ctrl_lock);
}

// Handles both real interrupts and polls. It gathers and clears the status bits, wakes a waiting
// pcie_write_cmd, then hands each slot event to its handler.
irqreturn_t pcie_isr(int irq, void *dev_id)
{
    struct controller *ctrl = (struct controller *)dev_id;
    struct pci_dev *pdev = ctrl_dev(ctrl);
    struct slot *slot = ctrl->slot;
    u16 intr_loc = 0;
    u16 detected;

    // Events that arrive while the earlier ones are cleared are collected
    // too; each bit at most once, so a port that reads all ones ends here.
    do {
        // Example: a first read of 0x10 is cleared, a second read finds 0x08 and makes intr_loc
        // 0x18, and a third finds nothing new and ends the loop. Both events are then handled
        // below.
        detected = 0;
        pcie_capability_read_word(pdev, PCI_EXP_SLTSTA, &detected);
        detected &= SLTSTA_EVENTS;
        detected &= (u16)~intr_loc;
        intr_loc |= detected;
        // Can be true only on the first pass. The line may be shared, so an interrupt that is not
        // this port's must be reported as such.
        if (!intr_loc)
            return IRQ_NONE;
        if (detected)
            pcie_capability_write_word(pdev, PCI_EXP_SLTSTA, intr_loc);
    } while (detected);

    ctrl_dbg(ctrl, "%s: intr_loc %x\n", __func__, intr_loc);

    if (intr_loc & PCI_EXP_SLTSTA_CC) {
        // Cleared before the wake-up, since the waiter checks this flag and would otherwise go
        // back to sleep.
        ctrl->cmd_busy = 0;
        smp_mb();
        wake_up(&ctrl->queue);
    }
    if (!(intr_loc & (u16)~PCI_EXP_SLTSTA_CC))
        return IRQ_HANDLED;

    if (intr_loc & PCI_EXP_SLTSTA_MRLSC)
        pciehp_handle_switch_change(slot);
    if (intr_loc & PCI_EXP_SLTSTA_ABP)
        pciehp_handle_attention_button(slot);
    if (intr_loc & PCI_EXP_SLTSTA_PDC)
        pciehp_handle_presence_change(slot);
    // The flag lets one fault be reported once, however often the bit is seen again, until
    // pciehp_power_on_slot resets it.
    if ((intr_loc & PCI_EXP_SLTSTA_PFD) && !ctrl->power_fault_detected) {
        ctrl->power_fault_detected = 1;
        pciehp_handle_power_fault(slot);
    }
    return IRQ_HANDLED;
}

// Enables only the events the slot has hardware for. PFDE is in the mask but not in cmd, so a
// power fault raises no interrupt of its own; pcie_isr notices its bit when it runs for another
// event or a poll. In polling mode the two interrupt enables stay off, which makes pcie_write_cmd
// poll too.
void pcie_enable_notification(struct controller *ctrl)
{
    u16 cmd = PCI_EXP_SLTCTL_PDCE;
    if (ATTN_BUTTN(ctrl))
        cmd |= PCI_EXP_SLTCTL_ABPE;
    if (MRL_SENS(ctrl))
        cmd |= PCI_EXP_SLTCTL_MRLSCE;
    if (!ctrl->poll_mode)
        cmd |= PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE;
    const u16 mask = PCI_EXP_SLTCTL_PDCE | PCI_EXP_SLTCTL_ABPE | PCI_EXP_SLTCTL_MRLSCE |
                     PCI_EXP_SLTCTL_PFDE | PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE;
    pcie_write_cmd(ctrl, cmd, mask);
}

int pcie_init_notification(struct controller *ctrl)
{
    // Copied once, so a later change of the parameter cannot make shutdown release a timer where
    // an interrupt was requested, or the reverse.
    ctrl->poll_mode = pciehp_poll_mode;
    if (ctrl->poll_mode) {
        setup_timer(&ctrl->poll_timer, int_poll_timeout, (unsigned long)ctrl);
        start_int_poll_timer(ctrl, 10);
    } else {
        const int irq = ctrl->pcie->irq;
        // The sign is tested before the cast to unsigned. The ctrl pointer identifies this handler
        // on the shared line, and free_irq must be given the same one.
        if (irq < 0 || request_irq((unsigned int)irq, pcie_isr, IRQ_REQ_SHARED, PCIEHP_NAME, ctrl)) {
            ctrl_err(ctrl, "Cannot get irq %d for the hotplug controller\n", irq);
            return -ENODEV;
        }
    }
    // Events are enabled only after the timer or the handler is in place. On the error return
    // above, notification_enabled is still 0 and shutdown does nothing.
    pcie_enable_notification(ctrl);
    ctrl->notification_enabled = 1;
    return 0;
}

void pciehp_quiesce(struct controller *ctrl)
{
    // Stops the source of new events first; otherwise more work could be queued behind the flushes
    // below.
    pcie_shutdown_notification(ctrl);
    struct slot *slot = ctrl->slot;
    if (!slot)
        return;
    // Queued events may start a grace period, and its end queues power
    // work: events first, then the period, then what it queued.
    flush_workqueue(slot->wq);
    cancel_delayed_work_sync(&slot->work);
    flush_workqueue(slot->wq);
}

// Frees the slot and then the controller after all work has ended. It may follow an earlier
// pciehp_quiesce, whose effects are not repeated.
void pciehp_release_ctrl(struct controller *ctrl)
{
    pciehp_quiesce(ctrl);
    pcie_cleanup_slot(ctrl);
    kfree(ctrl);
}

// Builds the controller with its events off; pcie_init_notification starts them later. Returns
// null on failure, with nothing left allocated.
struct controller *pcie_init(struct pcie_device *dev)
{
    struct pci_dev *pdev = dev->port;
    struct controller *ctrl = (struct controller *)kzalloc(sizeof(*ctrl), GFP_KERNEL);
    if (!ctrl) {
        dev_err(&dev->device, "%s: Out of memory\n", "pcie_init");
        return nullptr;
    }
    ctrl->pcie = dev;
    u32 slot_cap = 0;
    pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &slot_cap);
    ctrl->slot_cap = slot_cap;
    mutex_init(&ctrl->ctrl_lock);
    init_waitqueue_head(&ctrl->queue);
    dbg_ctrl(ctrl);

    // Without anything that a command changes there is nothing to wait for.
    if (NO_CMD_CMPL(ctrl) || !(POWER_CTRL(ctrl) | ATTN_LED(ctrl) | PWR_LED(ctrl) | EMI(ctrl)))
        ctrl->no_cmd_complete = 1;

    u32 link_cap = 0;
    pcie_capability_read_dword(pdev, PCI_EXP_LNKCAP, &link_cap);
    if (link_cap & PCI_EXP_LNKCAP_DLLLARC) {
        ctrl_dbg(ctrl, "Link Active Reporting supported\n");
        // Decides whether the link's state is polled or a fixed second is slept when power goes on
        // or off.
        ctrl->link_active_reporting = 1;
    }

    // Drops events latched earlier, which would otherwise be taken for new ones.
    pcie_capability_write_word(pdev, PCI_EXP_SLTSTA, SLTSTA_EVENTS);
    // Issues a command, so the mutex, the wait queue and no_cmd_complete must already be set up.
    pcie_disable_notification(ctrl);

    const auto pm = [](u32 bit) { return bit ? '+' : '-'; };
    ctrl_info(ctrl, "Slot #%d AttnBtn%c AttnInd%c PwrInd%c PwrCtrl%c MRL%c Interlock%c NoCompl%c LLActRep%c\n",
              PSN(ctrl), pm(ATTN_BUTTN(ctrl)), pm(ATTN_LED(ctrl)), pm(PWR_LED(ctrl)),
              pm(POWER_CTRL(ctrl)), pm(MRL_SENS(ctrl)), pm(EMI(ctrl)), pm(NO_CMD_CMPL(ctrl)),
              pm(ctrl->link_active_reporting));

    if (pcie_init_slot(ctrl)) {
        // No timer or interrupt exists yet, so freeing the controller is all the cleanup needed.
        kfree(ctrl);
        return nullptr;
    }
    return ctrl;
}

void pciehp_get_power_status(struct slot *slot, u8 *status)
{
    u16 slot_ctrl = 0;
    pcie_capability_read_word(ctrl_dev(slot->ctrl), PCI_EXP_SLTCTL, &slot_ctrl);
    *status = !(slot_ctrl & PCI_EXP_SLTCTL_PCC);
}

void pciehp_get_attention_status(struct slot *slot, u8 *status)
{
    u16 slot_ctrl = 0;
    pcie_capability_read_word(ctrl_dev(slot->ctrl), PCI_EXP_SLTCTL, &slot_ctrl);
    // The field's values map as 0x40 to 1 (on), 0x80 to 2 (blinking) and 0xc0 to 0 (off); 0
    // matches no setting and gives 0xff. A port that reads all ones therefore appears as off.
    switch (slot_ctrl & PCI_EXP_SLTCTL_AIC) {
    case PCI_EXP_SLTCTL_ATTN_IND_ON: *status = 1; break;
    case PCI_EXP_SLTCTL_ATTN_IND_BLINK: *status = 2; break;
    case PCI_EXP_SLTCTL_ATTN_IND_OFF: *status = 0; break;
    default: *status = 0xff; break;
    }
}

void pciehp_get_latch_status(struct slot *slot, u8 *status)
{
    *status = slot_status_bit(slot, PCI_EXP_SLTSTA_MRLSS);
}

void pciehp_get_adapter_status(struct slot *slot, u8 *status)
{
    *status = slot_status_bit(slot, PCI_EXP_SLTSTA_PDS);
}

// Reads the port's bit as it stands now, not the power_fault_detected flag; pcie_isr clears the
// bit when it collects it.
int pciehp_query_power_fault(struct slot *slot)
{
    return slot_status_bit(slot, PCI_EXP_SLTSTA_PFD);
}

void pciehp_set_attention_status(struct slot *slot, u8 value)
{
    struct controller *ctrl = slot->ctrl;
    if (!ATTN_LED(ctrl))
        return;
    u16 cmd;
    switch (value) {
    case 0: cmd = PCI_EXP_SLTCTL_ATTN_IND_OFF; break;
    case 1: cmd = PCI_EXP_SLTCTL_ATTN_IND_ON; break;
    case 2: cmd = PCI_EXP_SLTCTL_ATTN_IND_BLINK; break;
    // Other values, such as 3, send no command and leave the indicator as it was.
    default: return;
    }
    pcie_write_cmd(ctrl, cmd, PCI_EXP_SLTCTL_AIC);
}

void pciehp_green_led_on(struct slot *slot)
{
    if (PWR_LED(slot->ctrl))
        pcie_write_cmd(slot->ctrl, PCI_EXP_SLTCTL_PWR_IND_ON, PCI_EXP_SLTCTL_PIC);
}

void pciehp_green_led_off(struct slot *slot)
{
    if (PWR_LED(slot->ctrl))
        pcie_write_cmd(slot->ctrl, PCI_EXP_SLTCTL_PWR_IND_OFF, PCI_EXP_SLTCTL_PIC);
}

void pciehp_green_led_blink(struct slot *slot)
{
    if (PWR_LED(slot->ctrl))
        pcie_write_cmd(slot->ctrl, PCI_EXP_SLTCTL_PWR_IND_BLINK, PCI_EXP_SLTCTL_PIC);
}

// Returns 0 in every case, since pcie_write_cmd reports no failure; the result shows only in
// pciehp_query_power_fault and pciehp_check_link_status.
int pciehp_power_on_slot(struct slot *slot)
{
    struct controller *ctrl = slot->ctrl;
    struct pci_dev *pdev = ctrl_dev(ctrl);
    u16 slot_status = 0;
    pcie_capability_read_word(pdev, PCI_EXP_SLTSTA, &slot_status);
    // An old fault is cleared before power is applied, so that a fault seen afterwards belongs to
    // this attempt. The flag is reset after the bit, or pcie_isr could set it again from the old
    // fault.
    if (slot_status & PCI_EXP_SLTSTA_PFD)
        pcie_capability_write_word(pdev, PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PFD);
    ctrl->power_fault_detected = 0;
    pcie_write_cmd(ctrl, PCI_EXP_SLTCTL_PWR_ON, PCI_EXP_SLTCTL_PCC);
    pciehp_link_enable(ctrl, true);
    return 0;
}

void pciehp_power_off_slot(struct slot *slot)
{
    struct controller *ctrl = slot->ctrl;
    // The link is taken down before the power goes. If it does not report down within a second,
    // the power is cut all the same.
    pciehp_link_enable(ctrl, false);
    if (ctrl->link_active_reporting)
        wait_link_active(ctrl, false);
    else
        msleep(1000);
    pcie_write_cmd(ctrl, PCI_EXP_SLTCTL_PWR_OFF, PCI_EXP_SLTCTL_PCC);
}

// Returns 0 only if the link has trained and device 0 on the secondary bus answered. A link that
// is not active in time is only logged; the checks below decide.
int pciehp_check_link_status(struct controller *ctrl)
{
    struct pci_dev *pdev = ctrl_dev(ctrl);
    if (ctrl->link_active_reporting) {
        if (!wait_link_active(ctrl, true))
            ctrl_dbg(ctrl, "Data Link Layer Link Active not %s in 1000 msec\n", "set");
    } else {
        msleep(1000);
    }
    // PCI Express asks for this pause before the first configuration request to a device behind
    // the port.
    msleep(100);
    const bool found = pci_bus_check_dev(ctrl, pdev->subordinate, PCI_DEVFN(0, 0));

    u16 lnk_status = 0;
    pcie_capability_read_word(pdev, PCI_EXP_LNKSTA, &lnk_status);
    ctrl_dbg(ctrl, "%s: lnk_status = %x\n", __func__, lnk_status);
    // Fails while training is still running or when the negotiated width is 0. For example 0x2011
    // passes: the training bit is clear and the width field holds 1.
    if ((lnk_status & PCI_EXP_LNKSTA_LT) || !(lnk_status & PCI_EXP_LNKSTA_NLW)) {
        ctrl_err(ctrl, "Link Training Error occurs \n");
        return -1;
    }
    pcie_update_link_speed(pdev->subordinate, lnk_status);
    return found ? 0 : -1;
}

int pciehp_reset_slot(struct slot *slot, int probe)
{
    struct controller *ctrl = slot->ctrl;
    struct pci_dev *pdev = ctrl_dev(ctrl);
    // A probe only asks whether the slot can be reset, and the answer is yes without touching it.
    if (probe)
        return 0;
    // The reset drops the link: the card's absence meanwhile is no event.
    if (HP_SUPR_RM(ctrl)) {
        pcie_write_cmd(ctrl, 0, PCI_EXP_SLTCTL_PDCE);
        if (ctrl->poll_mode && ctrl->notification_enabled)
            del_timer_sync(&ctrl->poll_timer);
    }
    pci_reset_bridge_secondary_bus(pdev);
    if (HP_SUPR_RM(ctrl)) {
        // The reset may have latched a presence change; it is cleared before the event is enabled
        // again, or the reset would be taken for a removal.
        pcie_capability_write_word(pdev, PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDC);
        // Comes before the guard below, because this call takes ctrl_lock itself.
        pcie_write_cmd(ctrl, PCI_EXP_SLTCTL_PDCE, PCI_EXP_SLTCTL_PDCE);
        // The port may be removed meanwhile: a timer re-armed after its
        // removal stopped polling would fire on the freed controller.
        mutex_guard g(&ctrl->ctrl_lock);
        if (ctrl->poll_mode && ctrl->notification_enabled) {
            pciehp_reset_restart_pause.reached(ctrl);
            // Polls once right away and re-arms the timer, so events that came during the reset do
            // not wait for a full interval.
            int_poll_timeout((unsigned long)ctrl);
        }
    }
    return 0;
}

}  // extern "C"
