// The kit's events on QEMU's chipsets: the fixed power button's object and
// its driver's route, pressed through the monitor (system_powerdown), the
// event calls' refusals, and
// GPE enabling and dispatch (suite acpi_gpe_hw, "pc" only: a device added
// through the monitor raises the PCI hot-plug GPE 1, whose method notifies
// the slot; removing it ejects the device through the slot's _EJ0).
#include <tovra/ktest.h>
#include <acpi/acpi.h>
#include <acpi/acpi_bus.h>
#include <acpi/acpi_system.h>
#include <acpi/acpiosxf.h>
#include "aml.h"
#include "../sysfs_internal.h"
#include <tovra/completion.h>
#include <tovra/console.h>
#include <tovra/dmi.h>
#include <tovra/jiffies.h>
#include <tovra/kthread.h>
#include <tovra/delay.h>
#include <tovra/ktest_threads.h>
#include <tovra/mc146818rtc.h>
#include <tovra/rtc.h>
#include <tovra/errno.h>
#include <tovra/kobject.h>
#include <tovra/pci.h>
#include <tovra/pm_wakeup.h>
#include <tovra/printk.h>
#include <tovra/reboot.h>
#include <tovra/workqueue.h>
#include <x86/io.h>
#include <x86/pci_x86.h>

#define MONITOR_REQUEST "KTEST MONITOR"

namespace {

u32 other_handler(void *) { return ACPI_INTERRUPT_HANDLED; }

void ask_monitor(const char *command)
{
    printk(KERN_ERR MONITOR_REQUEST " %s\n", command);
    console_flush_pending();
}

// The machine's GPE 0 block: "pc" has 2 registers, "q35" 8.
bool is_pc()
{
    return acpi_gbl_FADT.gpe0_block_length == 4;
}

}  // namespace

namespace {

// A driver lent the fixed power button: it counts what it is notified of.
struct button_record {
    struct completion done;
    int calls;
    u32 event;
    struct acpi_device *device;
} button_seen;

void count_button(struct acpi_device *device, u32 event)
{
    button_seen.calls++;
    button_seen.event = event;
    button_seen.device = device;
    complete(&button_seen.done);
}

int button_test_add(struct acpi_device *) { return 0; }
int button_test_remove(struct acpi_device *) { return 0; }

const struct acpi_device_id button_test_ids[] = {{"TWQPWRBN", 0}, {"", 0}};

struct acpi_driver button_test_driver = {
    .name = "button_test",
    .class_name = "button",
    .ids = button_test_ids,
    .flags = 0,
    .ops = {.add = button_test_add, .remove = button_test_remove, .notify = count_button},
    .drv = {},
    .owner = nullptr,
};

// The root's child of the given fixed-button type, or NULL.
struct acpi_device *fixed_button(int type)
{
    struct acpi_device *d;
    list_for_each_entry(d, &acpi_root->children, node)
        if (d->device_type == type)
            return d;
    return nullptr;
}

acpi_event_status power_button_status()
{
    acpi_event_status st = 0;
    if (acpi_get_event_status(ACPI_EVENT_POWER_BUTTON, &st) != AE_OK)
        return ~0u;
    return st & (ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER);
}

}  // namespace

// QEMU's FADT has a fixed power button and no sleep button: the scan makes
// the button's object below the root, and a press pressed through the
// monitor reaches the bound driver's notify as the fixed hardware event.
KTEST(acpi_events, power_button_press_reaches_its_driver_once)
{
    KASSERT(!(acpi_gbl_FADT.flags & ACPI_FADT_POWER_BUTTON), "a fixed power button");
    struct acpi_device *pwr = fixed_button(ACPI_BUS_TYPE_POWER_BUTTON);
    KASSERT(pwr, "no fixed power button object");
    KEXPECT(!pwr->handle && pwr->parent == acpi_root, "handle %p parent %p", pwr->handle, pwr->parent);
    KEXPECT(!strcmp(pwr->pnp.bus_id, "PWRF"), "bus id %s", pwr->pnp.bus_id);
    KEXPECT(!strcmp(acpi_device_hid(pwr), "TWQPWRBN"), "hid %s", acpi_device_hid(pwr));
    KEXPECT(!strcmp(dev_name(&pwr->dev), "TWQPWRBN:00"), "name %s", dev_name(&pwr->dev));
    KEXPECT_EQ(pwr->status.value, (u32)ACPI_STA_DEFAULT);
    KEXPECT(pwr->flags.match_driver, "drivers may not bind");
    KEXPECT(device_can_wakeup(&pwr->dev) && device_may_wakeup(&pwr->dev), "not a wake-up source");
    KEXPECT(pwr->driver == &acpi_button_driver, "driver %s", pwr->driver ? pwr->driver->name : "none");
    // The sleep button is a control-method device or none at all.
    KEXPECT_EQ(fixed_button(ACPI_BUS_TYPE_SLEEP_BUTTON) != nullptr,
               !(acpi_gbl_FADT.flags & ACPI_FADT_SLEEP_BUTTON));
    KEXPECT_EQ(power_button_status(), ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER);

    // The button's own driver would power the machine off: lend its place.
    device_release_driver(&pwr->dev);
    KEXPECT(!pwr->driver, "still bound");
    KEXPECT_EQ(power_button_status() & ACPI_EVENT_FLAG_HAS_HANDLER, 0u);
    init_completion(&button_seen.done);
    button_seen.calls = 0;
    KASSERT(acpi_bus_register_driver(&button_test_driver) == 0);
    KEXPECT(pwr->driver == &button_test_driver, "the lent driver is not bound");
    KEXPECT_EQ(power_button_status(), ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER);
    ask_monitor("system_powerdown");
    KEXPECT(wait_for_completion_timeout(&button_seen.done, 60 * HZ) != 0, "no press within a minute");
    // A status bit left set would keep the level SCI firing: one press, one call.
    KEXPECT_EQ(button_seen.calls, 1);
    KEXPECT_EQ(button_seen.event, (u32)ACPI_FIXED_HARDWARE_EVENT);
    KEXPECT(button_seen.device == pwr, "notified %p", button_seen.device);
    acpi_event_status st = 0;
    KEXPECT_EQ(acpi_get_event_status(ACPI_EVENT_POWER_BUTTON, &st), AE_OK);
    KEXPECT_EQ(st & ACPI_EVENT_FLAG_SET, 0u);

    acpi_bus_unregister_driver(&button_test_driver);
    KEXPECT_EQ(power_button_status() & ACPI_EVENT_FLAG_HAS_HANDLER, 0u);
    KEXPECT(device_attach(&pwr->dev) == 1, "the button driver does not bind again");
    KEXPECT(pwr->driver == &acpi_button_driver, "driver %s", pwr->driver ? pwr->driver->name : "none");
    KEXPECT_EQ(power_button_status(), ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER);
}

KTEST(acpi_events, fixed_event_calls_refuse_bad_requests)
{
    KEXPECT_EQ(acpi_install_fixed_event_handler(ACPI_EVENT_MAX + 1, other_handler, nullptr),
               AE_BAD_PARAMETER);
    KEXPECT_EQ(acpi_install_fixed_event_handler(ACPI_EVENT_SLEEP_BUTTON, nullptr, nullptr),
               AE_BAD_PARAMETER);
    KEXPECT_EQ(acpi_enable_event(ACPI_EVENT_MAX + 1, 0), AE_BAD_PARAMETER);
    acpi_event_status st;
    KEXPECT_EQ(acpi_get_event_status(ACPI_EVENT_MAX + 1, &st), AE_BAD_PARAMETER);
    // The power button already has its handler.
    KEXPECT_EQ(acpi_install_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, other_handler, nullptr),
               AE_ALREADY_EXISTS);
    KEXPECT_EQ(acpi_remove_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, other_handler),
               AE_BAD_PARAMETER);
    // ... and a removal naming the wrong one leaves the button on.
    KEXPECT_EQ(power_button_status(), ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER);
    // The clock driver's wake-up handler holds the RTC event: lend its place.
    struct rtc_device *rtc = rtc_class_open("rtc0");
    struct device *clock = rtc ? rtc->dev.parent : nullptr;
    bool lent = acpi_remove_fixed_event_handler(ACPI_EVENT_RTC, rtc_handler) == AE_OK;
    // The RTC event: off without a handler, on with one, off again after.
    KEXPECT_EQ(acpi_get_event_status(ACPI_EVENT_RTC, &st), AE_OK);
    KEXPECT_EQ(st & (ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER), 0u);
    KEXPECT_EQ(acpi_install_fixed_event_handler(ACPI_EVENT_RTC, other_handler, nullptr), AE_OK);
    KEXPECT_EQ(acpi_get_event_status(ACPI_EVENT_RTC, &st), AE_OK);
    KEXPECT_EQ(st & (ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER),
               ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER);
    KEXPECT_EQ(acpi_disable_event(ACPI_EVENT_RTC, 0), AE_OK);
    KEXPECT_EQ(acpi_get_event_status(ACPI_EVENT_RTC, &st), AE_OK);
    KEXPECT_EQ(st & ACPI_EVENT_FLAG_ENABLED, 0u);
    KEXPECT_EQ(acpi_remove_fixed_event_handler(ACPI_EVENT_RTC, other_handler), AE_OK);
    KEXPECT_EQ(acpi_get_event_status(ACPI_EVENT_RTC, &st), AE_OK);
    KEXPECT_EQ(st & (ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER), 0u);
    if (lent) {
        KEXPECT_EQ(acpi_install_fixed_event_handler(ACPI_EVENT_RTC, rtc_handler, clock), AE_OK);
        KEXPECT_EQ(acpi_disable_event(ACPI_EVENT_RTC, 0), AE_OK);
    }
    if (rtc)
        rtc_class_close(rtc);
}

namespace {

u32 gpe_other(acpi_handle, u32, void *) { return ACPI_INTERRUPT_HANDLED; }

}  // namespace

namespace {

// A handler that holds its notification open until the case lets it go.
struct held_notify {
    struct completion entered;
    struct completion release;
    atomic_t finished;
    acpi_handle object;
    atomic_t removed;
    bool finished_at_removal;
};

void held_notify_handler(acpi_handle, u32, void *context)
{
    auto *h = (held_notify *)context;
    complete(&h->entered);
    wait_for_completion(&h->release);
    atomic_set(&h->finished, 1);
}

int remove_held_notify(void *p)
{
    auto *h = (held_notify *)p;
    acpi_remove_notify_handler(h->object, ACPI_DEVICE_NOTIFY, held_notify_handler);
    h->finished_at_removal = atomic_read(&h->finished);
    atomic_set(&h->removed, 1);
    return wait_for_stop();
}

}  // namespace

// The handler's owner frees its context once the removal returns: a
// notification already dispatched to it must be over by then.
KTEST(acpi_events, notify_handler_removal_waits_for_a_running_notification)
{
    static held_notify h;
    init_completion(&h.entered);
    init_completion(&h.release);
    atomic_set(&h.finished, 0);
    atomic_set(&h.removed, 0);
    h.finished_at_removal = false;
    KASSERT(acpi_get_handle(nullptr, "\\_SB", &h.object) == AE_OK);
    KASSERT(acpi_install_notify_handler(h.object, ACPI_DEVICE_NOTIFY, held_notify_handler, &h) ==
            AE_OK);
    aml::queue_notify(aml::ns_from_handle(h.object), 0x81);
    KASSERT(wait_for_completion_timeout(&h.entered, 60 * HZ) != 0, "no notification");
    struct task_struct *t = kthread_run(remove_held_notify, &h, "notify_remover");
    if (IS_ERR(t)) {
        complete(&h.release);
        KASSERT(false, "no thread");
    }
    // Either it waits for the handler or it came back while that runs.
    while (!atomic_read(&h.removed) && (READ_ONCE(t->state) == TASK_RUNNING || READ_ONCE(t->on_rq)))
        yield();
    complete(&h.release);
    while (!atomic_read(&h.removed))
        msleep(1);
    kthread_stop(t);
    KEXPECT(h.finished_at_removal, "the removal returned while its handler ran");
    acpi_os_wait_events_complete();
}

KTEST(acpi_events, gpe_enabling_counts_references)
{
    // The FADT's GPE 0 block: 8 GPEs per status/enable register pair.
    KEXPECT_EQ(acpi_current_gpe_count, is_pc() ? 16u : 64u);
    const u32 gpe = 3;
    acpi_event_status st;
    KEXPECT_EQ(acpi_get_gpe_status(nullptr, acpi_current_gpe_count, &st), AE_BAD_PARAMETER);
    KEXPECT_EQ(acpi_enable_gpe(nullptr, acpi_current_gpe_count), AE_BAD_PARAMETER);
    acpi_handle dev = (acpi_handle)1;
    KEXPECT_EQ(acpi_get_gpe_device(acpi_current_gpe_count, &dev), AE_NOT_EXIST);
    KEXPECT_EQ(acpi_get_gpe_device(gpe, &dev), AE_OK);
    KEXPECT_EQ(dev, nullptr);
    // Nobody serves it yet: it stays off.
    KEXPECT_EQ(acpi_enable_gpe(nullptr, gpe), AE_NO_HANDLER);
    KEXPECT_EQ(acpi_get_gpe_status(nullptr, gpe, &st), AE_OK);
    KEXPECT_EQ(st, 0u);

    KASSERT(acpi_install_gpe_handler(nullptr, gpe, ACPI_GPE_EDGE_TRIGGERED, gpe_other, nullptr)
            == AE_OK);
    KEXPECT_EQ(acpi_install_gpe_handler(nullptr, gpe, ACPI_GPE_EDGE_TRIGGERED, gpe_other, nullptr),
               AE_ALREADY_EXISTS);
    KEXPECT_EQ(acpi_enable_gpe(nullptr, gpe), AE_OK);
    KEXPECT_EQ(acpi_enable_gpe(nullptr, gpe), AE_OK);
    KEXPECT_EQ(acpi_get_gpe_status(nullptr, gpe, &st), AE_OK);
    KEXPECT_EQ(st, ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER);
    // Two references: the first release keeps it on.
    KEXPECT_EQ(acpi_disable_gpe(nullptr, gpe), AE_OK);
    KEXPECT_EQ(acpi_get_gpe_status(nullptr, gpe, &st), AE_OK);
    KEXPECT_EQ(st & ACPI_EVENT_FLAG_ENABLED, ACPI_EVENT_FLAG_ENABLED);
    KEXPECT_EQ(acpi_disable_gpe(nullptr, gpe), AE_OK);
    KEXPECT_EQ(acpi_get_gpe_status(nullptr, gpe, &st), AE_OK);
    KEXPECT_EQ(st & ACPI_EVENT_FLAG_ENABLED, 0u);
    KEXPECT_EQ(acpi_disable_gpe(nullptr, gpe), AE_LIMIT);
    KEXPECT_EQ(acpi_remove_gpe_handler(nullptr, gpe, gpe_other), AE_OK);
    KEXPECT_EQ(acpi_remove_gpe_handler(nullptr, gpe, gpe_other), AE_NOT_EXIST);
    KEXPECT_EQ(acpi_get_gpe_status(nullptr, gpe, &st), AE_OK);
    KEXPECT_EQ(st, 0u);
}

namespace {

// The second writer of a GPE's counter file, let go while the first is
// between reading the status and acting on it.
struct counter_writer {
    struct kobj_attribute *attr;
    struct task_struct *task;
    struct completion go;
    atomic_t done;
    ssize_t result;
} counter_race;

int write_enable_to_counter(void *)
{
    wait_for_completion(&counter_race.go);
    counter_race.result =
        counter_race.attr->store(acpi_kobj, counter_race.attr, "enable\n", 7);
    atomic_set(&counter_race.done, 1);
    return locking_ktest::wait_for_stop();
}

void let_second_writer_in(u32)
{
    complete(&counter_race.go);
    locking_ktest::wait_until_blocked_by_or_done(counter_race.task, current, &counter_race.done);
}

} // namespace

// Two administrators write "enable" to a disabled GPE's counter at once:
// one enables it, the other finds it enabled (the text then is no number),
// and one "disable" turns it off again.
KTEST(acpi_events, gpe_counter_commands_act_on_the_status_they_read)
{
    if (num_online_cpus() < 2)
        return;
    const u32 gpe = 3;
    KASSERT(counter_attrs && gpe < num_gpes);
    struct kobj_attribute *attr = &counter_attrs[gpe];
    KASSERT(!strcmp(attr->attr.name, "gpe03"), "%s", attr->attr.name);
    KASSERT(acpi_install_gpe_handler(nullptr, gpe, ACPI_GPE_EDGE_TRIGGERED, gpe_other, nullptr)
            == AE_OK);
    counter_race.attr = attr;
    counter_race.result = 0;
    init_completion(&counter_race.go);
    atomic_set(&counter_race.done, 0);
    migrate_disable();
    counter_race.task = locking_ktest::run_on_another_cpu(write_enable_to_counter, nullptr,
                                                          "ktgpe-enable");
    bool started = !IS_ERR(counter_race.task);
    ssize_t first = -1;
    bool paused = false;
    if (started) {
        pause_point_arm arm(counter_set_status_pause, let_second_writer_in, current);
        first = attr->store(acpi_kobj, attr, "enable\n", 7);
        paused = arm.reached();
        if (!paused)
            complete(&counter_race.go);
    }
    migrate_enable();
    if (started)
        kthread_stop(counter_race.task);
    KEXPECT(started);
    KEXPECT(paused, "the first write never read the status");
    const ssize_t second = counter_race.result;
    KEXPECT((first == 7) != (second == 7), "writes returned %ld and %ld", (long)first,
            (long)second);
    KEXPECT(first == -EINVAL || second == -EINVAL, "writes returned %ld and %ld", (long)first,
            (long)second);
    KEXPECT_EQ(attr->store(acpi_kobj, attr, "disable\n", 8), (ssize_t)8);
    acpi_event_status st;
    KEXPECT_EQ(acpi_get_gpe_status(nullptr, gpe, &st), AE_OK);
    KEXPECT_EQ(st & ACPI_EVENT_FLAG_ENABLED, 0u, "a second reference kept the GPE on");
    // Whatever the writes left, the next case finds the GPE as it was.
    for (int i = 0; i < 4 && acpi_disable_gpe(nullptr, gpe) == AE_OK; i++) {
    }
    KEXPECT_EQ(acpi_remove_gpe_handler(nullptr, gpe, gpe_other), AE_OK);
}

KTEST(acpi_events, sleep_states_follow_the_firmware)
{
    KEXPECT(sleep_states[ACPI_STATE_S0]);
    for (u8 s = ACPI_STATE_S1; s <= ACPI_STATE_S5; s++) {
        u8 a, b;
        bool offered = acpi_get_sleep_type_data(s, &a, &b) == AE_OK;
        // Every state the firmware offers is marked, no other.
        KEXPECT_EQ(sleep_states[s], offered, "S%u", s);
    }
    u8 a, b;
    KEXPECT_EQ(acpi_get_sleep_type_data(ACPI_S_STATE_COUNT, &a, &b), AE_BAD_PARAMETER);
    // QEMU's chipsets power off with sleep type 0 in both registers.
    KEXPECT_EQ(acpi_get_sleep_type_data(ACPI_STATE_S5, &a, &b), AE_OK);
    KEXPECT_EQ(a, 0);
    KEXPECT_EQ(b, 0);
    KEXPECT(sleep_states[ACPI_STATE_S5]);
    KEXPECT(pm_power_off == acpi_power_off);

    // The suspend core's states: on, freeze, standby, memory, maximum.
    for (unsigned int pm = 0; pm < 6; pm++) {
        static const u32 acpi_state[] = { 0, 0, 1, 3, 5 };
        bool valid = pm < 5 && acpi_state[pm] && sleep_states[acpi_state[pm]];
        KEXPECT_EQ(acpi_suspend_state_valid(pm), valid, "pm state %u", pm);
        if (pm == 0 || pm == 1 || pm >= 5)
            continue;
        int r = acpi_suspend_begin(pm);
        if (valid) {
            KEXPECT_EQ(r, 0, "pm state %u", pm);
            KEXPECT_EQ(acpi_target_system_state(), acpi_state[pm]);
            acpi_pm_end();
            KEXPECT_EQ(acpi_target_system_state(), 0u);
        } else {
            // A state the firmware does not offer is refused.
            KEXPECT_EQ(r, -ENOSYS, "pm state %u", pm);
            KEXPECT_EQ(acpi_target_system_state(), 0u);
        }
    }
}

KTEST(acpi_events, sleep_quirks_follow_the_machine)
{
    // QEMU's machine matches no row; ktest-acpi-sleep-dmi names one that
    // must not save NVS memory.
    const char *vendor = dmi_get_system_info(DMI_SYS_VENDOR);
    const char *product = dmi_get_system_info(DMI_PRODUCT_NAME);
    bool sony = vendor && product && !strcmp(vendor, "Sony Corporation") &&
                !strcmp(product, "VGN-FW21E");
    KEXPECT_EQ(nvs_nosave, sony, "%s %s", vendor ? vendor : "-", product ? product : "-");
    KEXPECT(!nvs_nosave_s3);
    KEXPECT(!old_suspend_ordering);
}

KTEST(acpi_events, reset_register_is_written_as_the_fadt_says)
{
    // The reset register pointed at harmless scratch bytes: the console
    // UART's scratch register and the interrupt-line byte of the host
    // bridge's configuration space.
    const struct acpi_table_fadt saved = acpi_gbl_FADT;
    struct acpi_table_fadt &f = acpi_gbl_FADT;
    struct {
        u8 revision;
        bool flag;
        u8 space;
        u8 value;
        bool written;
    } cases[] = {
        { 3, true, ACPI_ADR_SPACE_SYSTEM_IO, 0x5a, true },
        { 3, false, ACPI_ADR_SPACE_SYSTEM_IO, 0x5b, false },   // no reset-register flag
        { 1, true, ACPI_ADR_SPACE_SYSTEM_IO, 0x5c, false },    // revision below 2
        { 3, true, 7, 0x5d, false },                           // another space
        { 3, true, ACPI_ADR_SPACE_PCI_CONFIG, 0x5e, true },
    };
    const u16 scratch_port = 0x3f8 + 7;
    struct pci_bus *bus0 = pci_find_bus(0, 0);
    KASSERT(bus0);
    u8 line_saved;
    pci_bus_read_config_byte(bus0, 0, PCI_INTERRUPT_LINE, &line_saved);
    for (auto &c : cases) {
        f.header.revision = c.revision;
        f.flags = c.flag ? saved.flags | ACPI_FADT_RESET_REGISTER
                         : saved.flags & ~ACPI_FADT_RESET_REGISTER;
        f.reset_register.space_id = c.space;
        f.reset_register.bit_width = 32;    // the width is ignored
        f.reset_register.address = c.space == ACPI_ADR_SPACE_PCI_CONFIG ? PCI_INTERRUPT_LINE
                                                                       : scratch_port;
        f.reset_value = c.value;
        outb(0, scratch_port);
        pci_bus_write_config_byte(bus0, 0, PCI_INTERRUPT_LINE, 0);
        acpi_reboot();
        u8 got;
        if (c.space == ACPI_ADR_SPACE_PCI_CONFIG)
            pci_bus_read_config_byte(bus0, 0, PCI_INTERRUPT_LINE, &got);
        else
            got = inb(scratch_port);
        KEXPECT_EQ(got, c.written ? c.value : 0, "revision %u flag %d space %u", c.revision,
                   c.flag, c.space);
    }
    acpi_gbl_FADT = saved;
    pci_bus_write_config_byte(bus0, 0, PCI_INTERRUPT_LINE, line_saved);
}

namespace {

struct gpe_record {
    struct completion done;
    u32 number;
    int calls;
};

u32 gpe_seen(acpi_handle, u32 gpe_number, void *context)
{
    auto *r = (gpe_record *)context;
    r->number = gpe_number;
    r->calls++;
    complete(&r->done);
    return ACPI_INTERRUPT_HANDLED | ACPI_REENABLE_GPE;
}

}  // namespace

KTEST(acpi_gpe_hw, pci_hotplug_gpe_reaches_its_handler)
{
    KASSERT(is_pc(), "the PIIX4's GPE block (machine \"pc\")");
    const u32 gpe = 1;
    gpe_record r;
    init_completion(&r.done);
    r.number = ~0u;
    r.calls = 0;
    KASSERT(acpi_install_gpe_handler(nullptr, gpe, ACPI_GPE_EDGE_TRIGGERED, gpe_seen, &r) == AE_OK);
    KEXPECT_EQ(acpi_enable_gpe(nullptr, gpe), AE_OK);
    ask_monitor("device_add pci-testdev,id=acpigpe1");
    KEXPECT(wait_for_completion_timeout(&r.done, 60 * HZ) != 0, "no GPE within a minute");
    KEXPECT_EQ(r.number, gpe);
    KEXPECT_EQ(r.calls, 1);
    // The handler asked for the GPE again: the next device raises it too.
    ask_monitor("device_add pci-testdev,id=acpigpe2");
    KEXPECT(wait_for_completion_timeout(&r.done, 60 * HZ) != 0, "no second GPE within a minute");
    KEXPECT_EQ(r.calls, 2);
    acpi_event_status st;
    // Re-enabled after the handler, its status cleared.
    KEXPECT_EQ(acpi_get_gpe_status(nullptr, gpe, &st), AE_OK);
    KEXPECT_EQ(st, ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER);
    KEXPECT_EQ(acpi_disable_gpe(nullptr, gpe), AE_OK);
    KEXPECT_EQ(acpi_remove_gpe_handler(nullptr, gpe, gpe_seen), AE_OK);
}

namespace {

// QEMU's hot-plug slot 0x1d on "pc": its namespace object, and the
// notifications it gets. The ACPI-based PCI hot-plug driver watches the
// same object and does the work; the case only sees them go by.
constexpr unsigned int SLOT = 0x1d;

struct slot_record {
    struct completion check, eject;
    u32 last;
};

void slot_notify(acpi_handle handle, u32 value, void *context)
{
    auto *r = (slot_record *)context;
    r->last = value;
    if (value == ACPI_NOTIFY_DEVICE_CHECK)
        complete(&r->check);
    else if (value == ACPI_NOTIFY_EJECT_REQUEST)
        complete(&r->eject);
}

u32 slot_vendor()
{
    u32 v = 0;
    raw_pci_read(0, 0, PCI_DEVFN(SLOT, 0), PCI_VENDOR_ID, 2, &v);
    return v;
}

}  // namespace

// A device added through the monitor raises GPE 1; its _E01 method runs
// (deferred) and notifies the slot (device check), and GPE 1 is enabled
// again. Removing it: the firmware notifies an eject request, the hot-plug
// driver's work runs _EJ0 and QEMU lets the device go (its configuration
// space reads all ones again).
KTEST(acpi_gpe_hw, slot_hotplug_through_the_gpe_method)
{
    KASSERT(is_pc(), "the PIIX4's PCI hot-plug (machine \"pc\")");
    acpi_handle slot;
    KASSERT(acpi_get_handle(nullptr, "\\_SB.PCI0.SE8", &slot) == AE_OK);
    struct acpi_device *adev;
    KASSERT(acpi_bus_get_device(slot, &adev) == 0);
    KEXPECT(adev->flags.ejectable);
    KEXPECT_EQ(slot_vendor(), 0xffffu);
    slot_record r;
    init_completion(&r.check);
    init_completion(&r.eject);
    r.last = ~0u;
    KASSERT(acpi_install_notify_handler(slot, ACPI_SYSTEM_NOTIFY, slot_notify, &r) == AE_OK);
    unsigned int before = acpi_gpe_count;

    ask_monitor("device_add pci-testdev,id=acpihp1,addr=0x1d");
    KEXPECT(wait_for_completion_timeout(&r.check, 60 * HZ) != 0, "no device check within a minute");
    KEXPECT_EQ(r.last, (u32)ACPI_NOTIFY_DEVICE_CHECK);
    KEXPECT(acpi_gpe_count > before);
    KEXPECT_EQ(slot_vendor(), 0x1b36u);  // pci-testdev's vendor
    // The method is done (its Notify was queued from it): GPE 1 is back on
    // with its status clear.
    acpi_os_wait_events_complete();
    acpi_event_status st;
    KEXPECT_EQ(acpi_get_gpe_status(nullptr, 1, &st), AE_OK);
    KEXPECT_EQ(st, ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER);

    ask_monitor("device_del acpihp1");
    KEXPECT(wait_for_completion_timeout(&r.eject, 60 * HZ) != 0, "no eject request within a minute");
    flush_workqueue(kacpi_hotplug_wq);
    KEXPECT_EQ(slot_vendor(), 0xffffu);
    // Trimmed by the removal, the object stays for the next device.
    KEXPECT(!adev->flags.visited);
    KEXPECT_EQ(acpi_remove_notify_handler(slot, ACPI_SYSTEM_NOTIFY, slot_notify), AE_OK);
}
