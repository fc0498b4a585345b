// Native hot-plug on QEMU's root ports (suite pciehp: a card added and
// removed through QEMU's monitor, the attention button's grace period, the
// slot files) and on a crafted port whose slot registers a model serves
// (suite pciehp_fake: ports that never complete commands or read all ones,
// enabling and disabling a card, power faults, surprise removal, a display
// bridge, the parameters' rules).
#include <tovra/console.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/jiffies.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/kthread.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "../fake_domain_ktest.h"
#include "pciehp.h"

namespace {

// ---- helpers ----

void ask_monitor(const char *fmt, const char *arg)
{
    char cmd[128];
    snprintf(cmd, sizeof(cmd), fmt, arg);
    printk(KERN_ERR "KTEST MONITOR %s\n", cmd);
    console_flush_pending();
}

// Waits for cond, checking every 10 ms; the limit only stops a hang.
template <typename F> bool wait_for(F cond, unsigned int secs)
{
    const unsigned long end = jiffies + secs * HZ;
    while (!cond()) {
        if (time_after(jiffies, end))
            return cond();
        msleep(10);
    }
    return true;
}

struct find_arg {
    struct controller *ctrl;
};

int find_hp_service(struct device *dev, void *data)
{
    if (dev->bus != &pcie_port_bus_type || dev->driver != &hpdriver_portdrv.driver)
        return 0;
    static_cast<find_arg *>(data)->ctrl = (struct controller *)get_service_data(to_pcie_device(dev));
    return 1;
}

// The controller of the slot with physical number psn, if pciehp has it.
struct controller *ctrl_of_slot(unsigned int psn)
{
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        find_arg a{};
        if (!dev->subordinate || !device_for_each_child(&dev->dev, &a, find_hp_service) || !a.ctrl)
            continue;
        if (PSN(a.ctrl) == psn) {
            pci_dev_put(dev);
            return a.ctrl;
        }
    }
    return nullptr;
}

u16 sltctl(struct controller *ctrl)
{
    u16 v = 0;
    pcie_capability_read_word(ctrl_dev(ctrl), PCI_EXP_SLTCTL, &v);
    return v;
}

u16 sltsta(struct controller *ctrl)
{
    u16 v = 0;
    pcie_capability_read_word(ctrl_dev(ctrl), PCI_EXP_SLTSTA, &v);
    return v;
}

u8 slot_state(struct controller *ctrl)
{
    return READ_ONCE(ctrl->slot->state);
}

// A press was taken: the state says so at once, the indicators and the
// grace period follow under the slot's lock.
bool blinking_off(struct controller *ctrl)
{
    return wait_for([&] {
        if (slot_state(ctrl) != BLINKINGOFF_STATE)
            return false;
        mutex_lock(&ctrl->slot->lock);
        mutex_unlock(&ctrl->slot->lock);
        return true;
    }, 30);
}

bool card_on_bus(struct controller *ctrl)
{
    struct pci_dev *d = pci_get_slot(ctrl_dev(ctrl)->subordinate, PCI_DEVFN(0, 0));
    pci_dev_put(d);
    return d != nullptr;
}

constexpr const char *MNT = "/ktpciehp";

// A slot file's text, or the error of reading it.
struct slot_text {
    ssize_t r;
    char buf[16];
};

slot_text read_slot(unsigned int psn, const char *file)
{
    char path[64];
    snprintf(path, sizeof(path), "%s/bus/pci/slots/%u/%s", MNT, psn, file);
    slot_text t{};
    t.r = ktest_fs::read_text(path, t.buf, sizeof(t.buf));
    return t;
}

ssize_t write_slot(unsigned int psn, const char *file, const char *text)
{
    char path[64], buf[16];
    snprintf(path, sizeof(path), "%s/bus/pci/slots/%u/%s", MNT, psn, file);
    strlcpy(buf, text, sizeof(buf));
    return ktest_fs::path_io(path, O_WRONLY, buf, strlen(buf));
}

bool slot_reads(unsigned int psn, const char *file, const char *want)
{
    slot_text t = read_slot(psn, file);
    return t.r > 0 && !strcmp(t.buf, want);
}

// The cards QEMU adds: a driver that notes its binding and unbinding.
struct {
    int probes, removes;
    struct pci_dev *last;
} card_log;

int card_probe(struct pci_dev *dev, const struct pci_device_id *)
{
    card_log.probes++;
    card_log.last = dev;
    return 0;
}

void card_remove(struct pci_dev *dev)
{
    card_log.removes++;
    if (card_log.last == dev)
        card_log.last = nullptr;
}

const struct pci_device_id card_ids[] = {
    { PCI_DEVICE(0x1af4, PCI_ANY_ID) },
    {},
};

struct pci_driver card_driver = {
    .name = "ktest_pciehp_card",
    .id_table = card_ids,
    .probe = card_probe,
    .remove = card_remove,
};

struct card_driver_guard {
    int err;
    card_driver_guard() : err(pci_register_driver(&card_driver)) {}
    ~card_driver_guard()
    {
        if (!err)
            pci_unregister_driver(&card_driver);
    }
};

bool booted_with_ports()
{
    return ktest_booted_with("pciehp_ktest_ports");
}

// What happens within the five-second grace period is judged only where
// time is counted ("pciehp_ktest_exact"): in real time a host that stops
// the machine for that long ends the period before the test looks.
bool exact_time()
{
    return ktest_booted_with("pciehp_ktest_exact");
}

}  // namespace

// QEMU: slot 1 (rp1) empty, slot 2 (rp2) holding a virtio function.
KTEST(pciehp, probe_keeps_occupied_slots_and_powers_off_empty_ones)
{
    if (!booted_with_ports())
        return;
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    struct controller *empty = ctrl_of_slot(1), *full = ctrl_of_slot(2);
    KASSERT(empty && full);
    KEXPECT(empty->notification_enabled && full->notification_enabled);
    KEXPECT(empty->link_active_reporting && !empty->no_cmd_complete);

    KEXPECT(sltctl(empty) & PCI_EXP_SLTCTL_PCC, "%#x", sltctl(empty));
    KEXPECT(!(sltctl(full) & PCI_EXP_SLTCTL_PCC), "%#x", sltctl(full));
    KEXPECT(card_on_bus(full) && !card_on_bus(empty));

    // The files the operations allow: no MRL sensor, so no latch.
    struct { unsigned int psn; const char *file; const char *want; } const files[] = {
        {1, "power", "0\n"}, {1, "adapter", "0\n"}, {1, "attention", "0\n"},
        {2, "power", "1\n"}, {2, "adapter", "1\n"}, {2, "attention", "0\n"},
    };
    for (const auto &f : files) {
        slot_text t = read_slot(f.psn, f.file);
        KEXPECT(t.r > 0 && !strcmp(t.buf, f.want), "slot %u %s: %d '%s'", f.psn, f.file, (int)t.r, t.buf);
    }
    KEXPECT_EQ(read_slot(1, "latch").r, (ssize_t)-ENOENT);

    // The attention indicator through its file: blink reads back as 2.
    KEXPECT_EQ(write_slot(2, "attention", "2"), (ssize_t)1);
    KEXPECT_EQ(sltctl(full) & PCI_EXP_SLTCTL_AIC, PCI_EXP_SLTCTL_ATTN_IND_BLINK);
    KEXPECT(slot_reads(2, "attention", "2\n"));
    KEXPECT_EQ(write_slot(2, "attention", "0"), (ssize_t)1);
    KEXPECT(slot_reads(2, "attention", "0\n"));
}

KTEST(pciehp, added_card_binds_and_leaves_after_the_grace_period)
{
    if (!booted_with_ports())
        return;
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    struct controller *ctrl = ctrl_of_slot(1);
    KASSERT(ctrl);
    card_driver_guard drv;
    KASSERT(!drv.err);
    card_log = {};

    ask_monitor("device_add virtio-rng-pci,bus=rp1,id=%s", "kthp1");
    KASSERT(wait_for([&] { return card_log.probes == 1 && slot_state(ctrl) == STATIC_STATE; }, 60),
            "probes %d state %u sltsta %#x sltctl %#x", card_log.probes, slot_state(ctrl), sltsta(ctrl),
            sltctl(ctrl));
    KEXPECT(card_log.last && card_log.last->bus == ctrl_dev(ctrl)->subordinate);
    KEXPECT_EQ(sltctl(ctrl) & (PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PIC), PCI_EXP_SLTCTL_PWR_IND_ON);
    KEXPECT(slot_reads(1, "power", "1\n") && slot_reads(1, "adapter", "1\n"));
    // The add's own button press ended with the card's arrival.
    KEXPECT(!delayed_work_pending(&ctrl->slot->work));

    // The removal request is a button press: five seconds of blinking,
    // the card still in use, then it goes.
    const unsigned long asked = jiffies;
    ask_monitor("device_del %s", "kthp1");
    KASSERT(blinking_off(ctrl), "state %u", slot_state(ctrl));
    // Under the slot's lock the grace period cannot end.
    mutex_lock(&ctrl->slot->lock);
    const bool still_blinking = slot_state(ctrl) == BLINKINGOFF_STATE;
    const bool card_in_use = card_on_bus(ctrl) && card_log.removes == 0;
    const u16 ctl = sltctl(ctrl);
    mutex_unlock(&ctrl->slot->lock);
    if (exact_time()) {
        KEXPECT(still_blinking && card_in_use);
        KEXPECT_EQ(ctl & (PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_AIC),
                   PCI_EXP_SLTCTL_PWR_IND_BLINK | PCI_EXP_SLTCTL_ATTN_IND_OFF);
    }
    KASSERT(wait_for([&] { return card_log.removes == 1; }, 60));
    const unsigned long gone = jiffies;
    KEXPECT(gone - asked >= 5 * HZ, "removed %lu jiffies after the request", gone - asked);
    KASSERT(wait_for([&] { return slot_state(ctrl) == STATIC_STATE && !card_on_bus(ctrl) &&
                                  slot_reads(1, "adapter", "0\n"); }, 30));
    KEXPECT(slot_reads(1, "power", "0\n"));
    KEXPECT_EQ(sltctl(ctrl) & (PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PIC),
               PCI_EXP_SLTCTL_PWR_OFF | PCI_EXP_SLTCTL_PWR_IND_OFF);
}

KTEST(pciehp, second_press_within_the_grace_period_cancels)
{
    if (!booted_with_ports() || !exact_time())
        return;
    struct controller *ctrl = ctrl_of_slot(2);
    KASSERT(ctrl);
    struct slot *slot = ctrl->slot;
    KASSERT(card_on_bus(ctrl) && slot_state(ctrl) == STATIC_STATE);

    // The interrupt handler's path for a press, twice: back as it was.
    pciehp_handle_attention_button(slot);
    KASSERT(blinking_off(ctrl));
    KEXPECT(delayed_work_pending(&slot->work));
    KEXPECT_EQ(sltctl(ctrl) & PCI_EXP_SLTCTL_PIC, PCI_EXP_SLTCTL_PWR_IND_BLINK);
    pciehp_handle_attention_button(slot);
    KASSERT(wait_for([&] { return slot_state(ctrl) == STATIC_STATE; }, 30));
    KEXPECT(!delayed_work_pending(&slot->work));
    KEXPECT_EQ(sltctl(ctrl) & (PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_AIC),
               PCI_EXP_SLTCTL_PWR_IND_ON | PCI_EXP_SLTCTL_ATTN_IND_OFF);
    KEXPECT(card_on_bus(ctrl));
}

// A reset of the slot's bus is no removal: presence events stay off meanwhile.
KTEST(pciehp, slot_reset_keeps_the_card)
{
    if (!booted_with_ports())
        return;
    struct controller *ctrl = ctrl_of_slot(2);
    KASSERT(ctrl && ctrl->slot->hotplug_slot);
    struct pci_slot *ps = ctrl->slot->hotplug_slot->pci_slot;
    KASSERT(ps && card_on_bus(ctrl));
    KEXPECT_EQ(pci_probe_reset_slot(ps), 0);
    KEXPECT_EQ(pci_reset_slot(ps), 0);
    flush_workqueue(ctrl->slot->wq);
    KEXPECT_EQ(slot_state(ctrl), STATIC_STATE);
    KEXPECT(card_on_bus(ctrl));
    KEXPECT(sltctl(ctrl) & PCI_EXP_SLTCTL_PDCE, "%#x", sltctl(ctrl));
    KEXPECT(!(sltsta(ctrl) & PCI_EXP_SLTSTA_PDC), "%#x", sltsta(ctrl));
}

// Resume finds the slot's enables lost (as after a sleep) and the card in.
KTEST(pciehp, resume_restores_events_and_keeps_the_card)
{
    if (!booted_with_ports())
        return;
    struct controller *ctrl = ctrl_of_slot(2);
    KASSERT(ctrl && card_on_bus(ctrl));
    const u16 events = PCI_EXP_SLTCTL_ABPE | PCI_EXP_SLTCTL_PDCE | PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE;
    const u16 want = sltctl(ctrl) & events;
    KEXPECT(want & PCI_EXP_SLTCTL_PDCE);
    KEXPECT_EQ(hpdriver_portdrv.suspend(ctrl->pcie), 0);
    pcie_write_cmd(ctrl, 0, events);
    KEXPECT_EQ(hpdriver_portdrv.resume(ctrl->pcie), 0);
    KEXPECT_EQ(sltctl(ctrl) & events, want);
    KEXPECT(!(sltctl(ctrl) & PCI_EXP_SLTCTL_PCC));
    KEXPECT(card_on_bus(ctrl));
    flush_workqueue(ctrl->slot->wq);
    KEXPECT_EQ(slot_state(ctrl), STATIC_STATE);
}

// Slot 3 (rp3) holds a virtio function the case takes out.
KTEST(pciehp, power_file_request_within_the_grace_period_acts_at_once)
{
    if (!booted_with_ports() || !exact_time())
        return;
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    struct controller *ctrl = ctrl_of_slot(3);
    KASSERT(ctrl);
    struct slot *slot = ctrl->slot;
    KASSERT(card_on_bus(ctrl) && slot_state(ctrl) == STATIC_STATE);

    pciehp_handle_attention_button(slot);
    KASSERT(blinking_off(ctrl));
    // Enabling a slot on its way off is refused; disabling it is at once.
    KEXPECT_EQ(write_slot(3, "power", "1"), (ssize_t)-ENODEV);
    KEXPECT_EQ(write_slot(3, "power", "0"), (ssize_t)1);
    KEXPECT(!delayed_work_pending(&slot->work));
    KEXPECT(!card_on_bus(ctrl));
    KEXPECT(sltctl(ctrl) & PCI_EXP_SLTCTL_PCC);
    // QEMU takes the card out of a slot powered off: the slot is empty,
    // and the power file cannot bring it back.
    KASSERT(wait_for([&] { return slot_reads(3, "adapter", "0\n") && slot_state(ctrl) == STATIC_STATE; }, 30));
    KEXPECT(slot_reads(3, "power", "0\n"));
    KEXPECT_EQ(write_slot(3, "power", "1"), (ssize_t)-ENODEV);
    KEXPECT_EQ(write_slot(3, "power", "0"), (ssize_t)-EINVAL);
}

// ---- crafted port ----

namespace {

constexpr u8 CAP = 0x40;

struct slot_model {
    bool completes;     // sets command completed after each Slot Control write
    bool all_ones;      // the port's capability reads all ones
    bool fault_on_power;
    bool card;          // a card sits in the slot
    u16 sltsta;         // events and states; the states follow the card
    int sltsta_reads;
    struct fake_fn *port, *card_fn;
} model;

bool powered(const struct fake_fn *port)
{
    u16 ctl;
    memcpy(&ctl, &port->cfg[CAP + PCI_EXP_SLTCTL], 2);
    return !(ctl & PCI_EXP_SLTCTL_PCC);
}

// The link is up with a powered card and the link not disabled; the card
// answers only while powered.
void update_link(struct fake_fn *port)
{
    u16 lnkctl;
    memcpy(&lnkctl, &port->cfg[CAP + PCI_EXP_LNKCTL], 2);
    const bool up = model.card && powered(port) && !(lnkctl & PCI_EXP_LNKCTL_LD);
    put16(&port->cfg[CAP + PCI_EXP_LNKSTA], (u16)(0x0011 | (up ? PCI_EXP_LNKSTA_DLLLA : 0)));
    if (model.card_fn)
        model.card_fn->present = model.card && powered(port);
}

void port_read(struct fake_fn *f, int where, int size, u32 *val)
{
    if (model.all_ones && where >= CAP && where < CAP + 0x3c) {
        *val = size == 4 ? ~0u : (1u << (8 * size)) - 1;
        if (where == CAP + PCI_EXP_SLTSTA)
            model.sltsta_reads++;
        return;
    }
    if (where == CAP + PCI_EXP_SLTSTA && size == 2) {
        model.sltsta_reads++;
        *val = (u16)(model.sltsta | (model.card ? PCI_EXP_SLTSTA_PDS : 0));
    }
}

void port_write(struct fake_fn *f, int where, int size, u32 val)
{
    if (where == CAP + PCI_EXP_SLTSTA && size == 2) {
        model.sltsta &= (u16)~(val & 0x1f);
        return;
    }
    if (where == CAP + PCI_EXP_SLTCTL && size == 2) {
        if (model.completes)
            model.sltsta |= PCI_EXP_SLTSTA_CC;
        if (model.fault_on_power && !(val & PCI_EXP_SLTCTL_PCC))
            model.sltsta |= PCI_EXP_SLTSTA_PFD;
    }
    update_link(f);
}

struct pcie_device svc;

// A root port at 00:00.0 of the crafted domain with slot `cap` bits
// (physical slot 9); its slot starts powered off, with a card or not.
// The port driver leaves it alone: it has no interrupt for services.
struct pci_bus *make_port(u32 cap, bool card, bool card_is_bridge = false)
{
    if (!new_domain())
        return nullptr;
    model = {};
    model.completes = true;
    model.card = card;
    struct fake_fn *port = add_fn(0, 0, 0, 0x1111, 0x9000, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(port, 0, 1, 4);
    add_cap(port, CAP, PCI_CAP_ID_EXP, 0);
    put16(&port->cfg[CAP + PCI_EXP_FLAGS], (u16)((PCI_EXP_TYPE_ROOT_PORT << 4) | 2 | PCI_EXP_FLAGS_SLOT));
    put32(&port->cfg[CAP + PCI_EXP_LNKCAP], PCI_EXP_LNKCAP_DLLLARC | 0x11);
    put32(&port->cfg[CAP + PCI_EXP_SLTCAP], cap | (9u << 19));
    put16(&port->cfg[CAP + PCI_EXP_SLTCTL], PCI_EXP_SLTCTL_PWR_OFF | PCI_EXP_SLTCTL_PWR_IND_OFF |
                                               PCI_EXP_SLTCTL_ATTN_IND_OFF);
    port->on_read = port_read;
    port->on_write = port_write;
    model.port = port;
    model.card_fn = card_is_bridge ? add_fn(1, 0, 0, 0x1111, 0x9002, 0x060400, PCI_HEADER_TYPE_BRIDGE)
                                   : add_fn(1, 0, 0, 0x1111, 0x9001, 0x020000, 0);
    if (card_is_bridge)
        set_buses(model.card_fn, 1, 2, 2);
    update_link(port);
    struct pci_bus *b = scan_fake_domain();
    if (!b)
        vfree(fd);
    return b;
}

void drop_port(struct pci_bus *b)
{
    remove_fake_domain(b);
    vfree(fd);
    fd = nullptr;
}

struct controller *make_ctrl()
{
    struct pci_dev *port = fake_dev(0, 0, 0);
    if (!port)
        return nullptr;
    pci_dev_put(port);
    memset(&svc, 0, sizeof(svc));
    svc.irq = -1;
    svc.port = port;
    svc.service = PCIE_PORT_SERVICE_HP;
    svc.device.kobj.name = "ktest-pciehp";
    return pcie_init(&svc);
}

constexpr u32 FULL_SLOT = PCI_EXP_SLTCAP_ABP | PCI_EXP_SLTCAP_PCP | PCI_EXP_SLTCAP_AIP | PCI_EXP_SLTCAP_PIP;

}  // namespace

KTEST(pciehp_fake, commands_end_on_ports_that_never_complete_or_read_all_ones)
{
    struct pci_bus *b = make_port(FULL_SLOT, false);
    KASSERT(b);
    model.completes = false;
    struct controller *ctrl = make_ctrl();
    KASSERT(ctrl);
    KEXPECT(!ctrl->no_cmd_complete);

    // Polled: one look before the write, then 101 over at least a second.
    model.sltsta_reads = 0;
    unsigned long t0 = jiffies;
    pciehp_green_led_on(ctrl->slot);
    KEXPECT(jiffies - t0 >= HZ, "%lu jiffies", jiffies - t0);
    KEXPECT_EQ(model.sltsta_reads, 102);
    u16 ctl;
    memcpy(&ctl, &model.port->cfg[CAP + PCI_EXP_SLTCTL], 2);
    KEXPECT_EQ(ctl & PCI_EXP_SLTCTL_PIC, PCI_EXP_SLTCTL_PWR_IND_ON);

    // Gone from the bus: Slot Control seems to ask for the completion
    // interrupt, which never comes; the wait still ends. The event loop
    // takes each bit once, so all ones end it too.
    model.all_ones = true;
    model.sltsta_reads = 0;
    t0 = jiffies;
    pciehp_green_led_off(ctrl->slot);
    KEXPECT(jiffies - t0 >= HZ, "%lu jiffies", jiffies - t0);
    KEXPECT_EQ(model.sltsta_reads, 1);
    KEXPECT_EQ(pcie_isr(0, ctrl), IRQ_HANDLED);
    KEXPECT(ctrl->power_fault_detected);
    u8 v = 0;
    pciehp_get_attention_status(ctrl->slot, &v);
    KEXPECT_EQ(v, 0);       // 0xc0: off
    // The events it reported run (and fail) in the slot's queue; release
    // waits for them and for the grace period they started.
    pciehp_release_ctrl(ctrl);
    model.all_ones = false;
    drop_port(b);
}

KTEST(pciehp_fake, quiet_port_reports_no_interrupt)
{
    struct pci_bus *b = make_port(FULL_SLOT, false);
    KASSERT(b);
    struct controller *ctrl = make_ctrl();
    KASSERT(ctrl);
    model.sltsta = 0;
    KEXPECT_EQ(pcie_isr(0, ctrl), IRQ_NONE);
    // Command completed alone wakes the waiter and queues nothing.
    model.sltsta = PCI_EXP_SLTSTA_CC;
    ctrl->cmd_busy = 1;
    KEXPECT_EQ(pcie_isr(0, ctrl), IRQ_HANDLED);
    KEXPECT(!ctrl->cmd_busy && !model.sltsta);
    pciehp_release_ctrl(ctrl);
    drop_port(b);
}

KTEST(pciehp_fake, enable_adds_the_card_and_disable_quiets_and_removes_it)
{
    struct pci_bus *b = make_port(FULL_SLOT, true);
    KASSERT(b);
    KASSERT(!fake_dev(1, 0, 0), "the card is off at the scan");
    struct controller *ctrl = make_ctrl();
    KASSERT(ctrl);
    struct slot *slot = ctrl->slot;

    KEXPECT_EQ(pciehp_sysfs_enable_slot(slot), 0);
    struct pci_dev *card = fake_dev(1, 0, 0);
    KEXPECT(card != nullptr);
    pci_dev_put(card);
    u16 ctl;
    memcpy(&ctl, &model.port->cfg[CAP + PCI_EXP_SLTCTL], 2);
    KEXPECT_EQ(ctl & (PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PIC), PCI_EXP_SLTCTL_PWR_IND_ON);
    KEXPECT_EQ(pciehp_sysfs_enable_slot(slot), -EINVAL);   // already on
    KEXPECT_EQ(slot->state, STATIC_STATE);

    put16(&model.card_fn->cfg[PCI_COMMAND], PCI_COMMAND_MASTER | PCI_COMMAND_SERR | PCI_COMMAND_MEMORY);
    KEXPECT_EQ(pciehp_sysfs_disable_slot(slot), 0);
    card = fake_dev(1, 0, 0);
    KEXPECT(!card);
    pci_dev_put(card);
    u16 cmd;
    memcpy(&cmd, &model.card_fn->cfg[PCI_COMMAND], 2);
    KEXPECT_EQ(cmd & (PCI_COMMAND_MASTER | PCI_COMMAND_SERR | PCI_COMMAND_INTX_DISABLE),
               PCI_COMMAND_INTX_DISABLE);
    memcpy(&ctl, &model.port->cfg[CAP + PCI_EXP_SLTCTL], 2);
    KEXPECT_EQ(ctl & (PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PIC), PCI_EXP_SLTCTL_PWR_OFF | PCI_EXP_SLTCTL_PWR_IND_OFF);
    KEXPECT_EQ(pciehp_sysfs_disable_slot(slot), -EINVAL);  // already off

    // Without a card there is nothing to enable.
    model.card = false;
    KEXPECT_EQ(pciehp_sysfs_enable_slot(slot), -ENODEV);
    pciehp_release_ctrl(ctrl);
    drop_port(b);
}

KTEST(pciehp_fake, power_fault_at_power_on_leaves_the_slot_off)
{
    struct pci_bus *b = make_port(FULL_SLOT, true);
    KASSERT(b);
    struct controller *ctrl = make_ctrl();
    KASSERT(ctrl);
    model.fault_on_power = true;
    KEXPECT_EQ(pciehp_sysfs_enable_slot(ctrl->slot), -EIO);
    struct pci_dev *card = fake_dev(1, 0, 0);
    KEXPECT(!card);
    pci_dev_put(card);
    u16 ctl;
    memcpy(&ctl, &model.port->cfg[CAP + PCI_EXP_SLTCTL], 2);
    KEXPECT_EQ(ctl & (PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_AIC),
               PCI_EXP_SLTCTL_PWR_OFF | PCI_EXP_SLTCTL_PWR_IND_OFF | PCI_EXP_SLTCTL_ATTN_IND_ON);
    pciehp_release_ctrl(ctrl);
    drop_port(b);
}

KTEST(pciehp_fake, surprise_removal_removes_the_card)
{
    struct pci_bus *b = make_port(FULL_SLOT | PCI_EXP_SLTCAP_HPS, true);
    KASSERT(b);
    struct controller *ctrl = make_ctrl();
    KASSERT(ctrl);
    // Arrival: presence change on a surprise port enables at once.
    model.sltsta |= PCI_EXP_SLTSTA_PDC;
    KEXPECT_EQ(pcie_isr(0, ctrl), IRQ_HANDLED);
    KEXPECT(wait_for([] { struct pci_dev *d = fake_dev(1, 0, 0); pci_dev_put(d); return d != nullptr; }, 30));
    KEXPECT(wait_for([&] { return slot_state(ctrl) == STATIC_STATE; }, 30));
    // Pulled out without a word: the function goes.
    model.card = false;
    update_link(model.port);
    model.sltsta |= PCI_EXP_SLTSTA_PDC;
    KEXPECT_EQ(pcie_isr(0, ctrl), IRQ_HANDLED);
    KEXPECT(wait_for([] { struct pci_dev *d = fake_dev(1, 0, 0); pci_dev_put(d); return !d; }, 30));
    KEXPECT(wait_for([&] { return slot_state(ctrl) == STATIC_STATE; }, 30));
    pciehp_release_ctrl(ctrl);
    drop_port(b);
}

namespace {

// The port's removal, in a thread of its own.
struct quiesce_call {
    struct controller *ctrl;
    atomic_t done;
    struct task_struct *thread;
} qcall;

int quiesce_fn(void *data)
{
    auto *c = (struct quiesce_call *)data;
    pciehp_quiesce(c->ctrl);
    atomic_set(&c->done, 1);
    return locking_ktest::wait_for_stop();
}

// In the reset's window: the removal goes as far as it can.
void remove_meanwhile(struct controller *ctrl)
{
    struct task_struct *t = locking_ktest::make_fifo_thread(quiesce_fn, &qcall, 10, "ktest-pciehp-rm");
    if (IS_ERR(t))
        return;
    qcall.thread = t;
    wake_up_process(t);
    locking_ktest::wait_until_blocked_on_or_done(t, &ctrl->ctrl_lock.lock, &qcall.done);
}

}  // namespace

// A slot reset in polling mode stops the poll timer and restarts it after
// the bus reset; the port's removal stopping the polling meanwhile keeps
// it stopped, or the timer fires on the freed controller.
KTEST(pciehp_fake, slot_reset_while_the_port_goes_leaves_polling_stopped)
{
    struct pci_bus *b = make_port(FULL_SLOT | PCI_EXP_SLTCAP_HPS, false);
    KASSERT(b);
    struct controller *ctrl = make_ctrl();
    KASSERT(ctrl);
    const bool was_polling = pciehp_poll_mode;
    pciehp_poll_mode = true;
    const int started = pcie_init_notification(ctrl);
    pciehp_poll_mode = was_polling;
    KASSERT(started == 0);
    KEXPECT(timer_pending(&ctrl->poll_timer));
    qcall = {ctrl, ATOMIC_INIT(0), nullptr};
    {
        pause_point_arm arm(pciehp_reset_restart_pause, remove_meanwhile, current);
        KEXPECT_EQ(pciehp_reset_slot(ctrl->slot, 0), 0);
        KEXPECT(arm.reached());
    }
    KASSERT(qcall.thread);
    KEXPECT(yield_until(&qcall.done, 1), "the removal never ended");
    kthread_stop(qcall.thread);
    KEXPECT(!ctrl->notification_enabled);
    KEXPECT(!timer_pending(&ctrl->poll_timer), "polling restarted after the removal stopped it");
    // Whatever the result, no timer outlives the controller.
    del_timer_sync(&ctrl->poll_timer);
    pciehp_release_ctrl(ctrl);
    drop_port(b);
}

KTEST(pciehp_fake, presence_change_without_surprise_changes_nothing)
{
    struct pci_bus *b = make_port(FULL_SLOT, true);
    KASSERT(b);
    struct controller *ctrl = make_ctrl();
    KASSERT(ctrl);
    model.sltsta |= PCI_EXP_SLTSTA_PDC;
    KEXPECT_EQ(pcie_isr(0, ctrl), IRQ_HANDLED);
    flush_workqueue(ctrl->slot->wq);
    KEXPECT_EQ(slot_state(ctrl), STATIC_STATE);
    KEXPECT(!fake_dev(1, 0, 0));
    KEXPECT(!powered(model.port));
    pciehp_release_ctrl(ctrl);
    drop_port(b);
}

KTEST(pciehp_fake, display_bridge_stays_while_the_card_is_in)
{
    struct pci_bus *b = make_port(FULL_SLOT, true, true);
    KASSERT(b);
    struct controller *ctrl = make_ctrl();
    KASSERT(ctrl);
    KASSERT(!pciehp_sysfs_enable_slot(ctrl->slot));
    struct pci_dev *br = fake_dev(1, 0, 0);
    KASSERT(br);
    pci_dev_put(br);
    model.card_fn->cfg[PCI_BRIDGE_CONTROL] |= PCI_BRIDGE_CTL_VGA;
    KEXPECT_EQ(pciehp_sysfs_disable_slot(ctrl->slot), -EINVAL);
    br = fake_dev(1, 0, 0);
    KEXPECT(br != nullptr);
    pci_dev_put(br);
    KEXPECT(powered(model.port));
    // Without VGA routing it goes.
    model.card_fn->cfg[PCI_BRIDGE_CONTROL] &= (u8)~PCI_BRIDGE_CTL_VGA;
    KEXPECT_EQ(pciehp_sysfs_disable_slot(ctrl->slot), 0);
    br = fake_dev(1, 0, 0);
    KEXPECT(!br);
    pci_dev_put(br);
    pciehp_release_ctrl(ctrl);
    drop_port(b);
}

KTEST(pciehp_fake, attention_and_poll_interval_rules)
{
    struct pci_bus *b = make_port(FULL_SLOT, false);
    KASSERT(b);
    struct controller *ctrl = make_ctrl();
    KASSERT(ctrl);
    struct { u16 aic; u8 want; } const attn[] = {
        {0x40, 1}, {0x80, 2}, {0xc0, 0}, {0x00, 0xff},
    };
    for (const auto &a : attn) {
        u16 ctl;
        memcpy(&ctl, &model.port->cfg[CAP + PCI_EXP_SLTCTL], 2);
        put16(&model.port->cfg[CAP + PCI_EXP_SLTCTL], (u16)((ctl & ~PCI_EXP_SLTCTL_AIC) | a.aic));
        u8 v = 0x55;
        pciehp_get_attention_status(ctrl->slot, &v);
        KEXPECT_EQ(v, a.want, "%#x", a.aic);
    }
    // Values the indicator has no setting for change nothing.
    pciehp_set_attention_status(ctrl->slot, 1);
    pciehp_set_attention_status(ctrl->slot, 3);
    u8 v = 0;
    pciehp_get_attention_status(ctrl->slot, &v);
    KEXPECT_EQ(v, 1);
    pciehp_release_ctrl(ctrl);
    drop_port(b);

    const int saved = pciehp_poll_time;
    struct { int set; unsigned long secs; int after; } const poll[] = {
        {0, 2, 2}, {1, 1, 1}, {60, 60, 60}, {61, 2, 61}, {75, 2, 75}, {-3, 2, -3},
    };
    for (const auto &p : poll) {
        pciehp_poll_time = p.set;
        KEXPECT_EQ(pciehp_poll_interval(), p.secs * HZ, "%d", p.set);
        KEXPECT_EQ(pciehp_poll_time, p.after, "%d", p.set);
    }
    pciehp_poll_time = saved;
}

namespace {

// The writer of the parameter's file, run once by the hook between the
// interval's read of the parameter and its use.
struct poll_time_writer {
    struct task_struct *reader;
    int value;
    int wrote;
};
poll_time_writer poll_writer;

void write_poll_time_between()
{
    if (current != poll_writer.reader || poll_writer.wrote)
        return;
    poll_writer.wrote = 1;
    WRITE_ONCE(pciehp_poll_time, poll_writer.value);
}

} // namespace

// A write to "pciehp_poll_time" while the poll interval is being taken:
// the interval is that of the value read (never the unchecked new one),
// and the new value stays (a 0 read does not turn it into 2).
KTEST(pciehp_fake, poll_interval_while_the_parameter_is_written)
{
    const int saved = pciehp_poll_time;
    struct { int before, written; unsigned long secs; } const cases[] = {
        {5, 1000, 5}, {5, -7, 5}, {5, 0, 5}, {0, 7, 2}, {75, 30, 2},
    };
    for (const auto &c : cases) {
        pciehp_poll_time = c.before;
        poll_writer = { current, c.written, 0 };
        pciehp_poll_time_read_hook = write_poll_time_between;
        const unsigned long got = pciehp_poll_interval();
        pciehp_poll_time_read_hook = nullptr;
        KEXPECT(poll_writer.wrote, "%d", c.before);
        KEXPECT_EQ(got, c.secs * HZ, "%d then %d", c.before, c.written);
        KEXPECT_EQ(pciehp_poll_time, c.written, "%d then %d", c.before, c.written);
    }
    pciehp_poll_time = saved;
}
