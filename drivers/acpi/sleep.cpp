// System sleep states: which states the firmware offers, the platform
// operations of suspend (S1, S3) and hibernation (S4) with the firmware
// waking vector and the NVS memory kept across sleep, power-off through S5
// and the reset register.
//
// A state the firmware does not offer is refused (-ENOSYS). S5 installs
// acpi_power_off and its prepare step as the kernel's power-off hooks.
#include <acpi/acpi.h>
#include <acpi/acpi_bus.h>
#include <acpi/achware.h>
#include <acpi/acpi_system.h>
#include <tovra/dmi.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/notifier.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/reboot.h>
#include <tovra/acpi_ec.h>
#include <tovra/acpi_nvs.h>
#include <tovra/mm.h>
#include <acpi/acpiosxf.h>
#include <x86/io.h>
#include <tovra/suspend.h>
#include <tovra/hibernate.h>
#include <tovra/pm_wakeup.h>
#include <tovra/string.h>
#include <x86/irqflags.h>
#include <x86/processor.h>
#include <x86/suspend.h>

extern "C" {

// Indexed by ACPI state number, so entry 3 stands for S3. acpi_sleep_init fills it once; the
// suspend callbacks then read it and do not ask the firmware again.
bool sleep_states[ACPI_S_STATE_COUNT];
// The state of the transition under way, S0 when there is none. The begin callbacks set it, and
// the prepare, enter and finish steps read it because the core does not pass them an ACPI state. A
// failed prepare resets it to S0, which makes acpi_pm_finish skip the firmware's wake steps.
u32 acpi_target_sleep_state = ACPI_STATE_S0;
// Indexed by the suspend core's states: on, freeze, standby, memory.
extern const u32 acpi_suspend_states[] = { ACPI_STATE_S0, ACPI_STATE_S0, ACPI_STATE_S1,
                                    ACPI_STATE_S3, ACPI_STATE_S5 };
// Makes suspend and hibernation skip suspend_nvs_alloc. With no pages allocated, the save and
// restore loops pass over the entries, so those loops need no test of this flag.
bool nvs_nosave;
// Read by acpi_suspend_begin alone; hibernation still keeps the NVS memory when just this flag is
// set.
bool nvs_nosave_s3;
// Read in acpi_sleep_init to choose between the two sets of operations. Setting it after that has
// no effect.
bool old_suspend_ordering;
bool nosigcheck;
// The FACS hardware signature read at boot. After a resume from S4 this variable holds the value
// from the restored image, so acpi_hibernation_leave can compare it with the one the firmware
// gives now.
u32 s4_hardware_signature;
// Carries a power-button wake from acpi_suspend_enter, which clears the hardware bit, to
// acpi_pm_finish, which reports it and resets the flag.
bool pwr_btn_event_pending;
// acpi_suspend_begin took acpi_scan_lock.
static bool scan_lock_held;

void acpi_nvs_nosave(void) { nvs_nosave = true; }
void acpi_nvs_nosave_s3(void) { nvs_nosave_s3 = true; }
void acpi_old_suspend_ordering(void) { old_suspend_ordering = true; }
void acpi_no_s4_hw_signature(void) { nosigcheck = true; }

u32 acpi_target_system_state(void)
{
    return acpi_target_sleep_state;
}

// A state counts as offered when the namespace has sleep type values for it. The values themselves
// are dropped here; the lookup serves as an existence test.
bool acpi_sleep_state_supported(u8 sleep_state)
{
    u8 a, b;
    if (ACPI_FAILURE(acpi_get_sleep_type_data(sleep_state, &a, &b)))
        return false;
    // Reduced-hardware machines sleep through registers of their own,
    // which this kernel does not read: no state is offered there.
    return !acpi_gbl_reduced_hardware;
}

// Tells the firmware the target state through its optional _TTS method. A missing method is silent
// and any other failure is just logged, so a transition does not stop here.
void acpi_sleep_tts_switch(u32 acpi_state)
{
    union acpi_object arg;
    arg.integer.type = ACPI_TYPE_INTEGER;
    arg.integer.value = acpi_state;
    struct acpi_object_list args = { 1, &arg };
    acpi_status st = acpi_evaluate_object(nullptr, "\\_TTS", &args, nullptr);
    if (ACPI_FAILURE(st) && st != AE_NOT_FOUND)
        pr_notice("Failure in evaluating _TTS object\n");
}

// Announces S5 whatever the reboot event is, and returns NOTIFY_DONE so that the rest of the
// notifier chain still runs.
int tts_notify_reboot(struct notifier_block *, unsigned long, void *)
{
    acpi_sleep_tts_switch(ACPI_STATE_S5);
    return NOTIFY_DONE;
}

struct notifier_block tts_notifier = {
    .notifier_call = tts_notify_reboot,
    .next = nullptr,
    .priority = 0,
};

namespace {

// The firmware jumps here in real mode when the machine wakes from S3.
bool set_waking_vector(u32 addr)
{
    // The 64-bit FACS address takes precedence, with the older 32-bit field used when it is zero.
    // If both are zero there is no FACS and no vector can be set.
    acpi_physical_address phys = acpi_gbl_FADT.Xfacs ? (acpi_physical_address)acpi_gbl_FADT.Xfacs
                                                     : acpi_gbl_FADT.facs;
    if (!phys)
        return false;
    auto *facs = (struct acpi_table_facs *)acpi_os_map_iomem(phys, sizeof(struct acpi_table_facs));
    if (!facs)
        return false;
    // The signature is checked before the write, so a wrong address in the FADT does not get its
    // memory overwritten.
    bool ok = !memcmp(facs->signature, ACPI_SIG_FACS, 4);
    if (ok) {
        facs->firmware_waking_vector = addr;
        // The 32-bit vector is the one this kernel's wake-up code is for.
        if (facs->length >= 32 && facs->version >= 1)
            facs->xfirmware_waking_vector = 0;
    }
    acpi_os_unmap_iomem(facs, sizeof(struct acpi_table_facs));
    return ok;
}

// Five entries, so the valid indexes are 0 to 4. Both range checks compare against this before
// they index acpi_suspend_states.
constexpr size_t nr_suspend_states = sizeof(acpi_suspend_states) / sizeof(acpi_suspend_states[0]);

}  // namespace

// NVS memory across sleep.
void suspend_nvs_free(void)
{
    // Can be called repeatedly: each pointer is cleared once released, so a second call finds
    // nothing to do. One transition may come here from a failed save, from acpi_pm_finish and
    // again from acpi_pm_end.
    struct nvs_page *entry;
    list_for_each_entry(entry, &nvs_list, node) {
        if (entry->data) {
            free_page((unsigned long)entry->data);
            entry->data = nullptr;
        }
        if (entry->kaddr) {
            // The unmap flag records which mapping suspend_nvs_save made. An ioremap_cache mapping
            // is undone with iounmap; one obtained through acpi_os_get_iomem goes back to the ACPI
            // layer.
            if (entry->unmap) {
                iounmap(entry->kaddr);
                entry->unmap = false;
            } else {
                acpi_os_unmap_iomem(entry->kaddr, entry->size);
            }
            entry->kaddr = nullptr;
        }
    }
}

// Gives each NVS entry one page for its copy, so an entry's size must not exceed a page. The old
// data pointer is overwritten without a look, so pages of an earlier transition must have been
// freed first. On failure the pages already taken are released.
int suspend_nvs_alloc(void)
{
    struct nvs_page *entry;
    list_for_each_entry(entry, &nvs_list, node) {
        entry->data = (void *)__get_free_page(GFP_KERNEL);
        if (!entry->data) {
            suspend_nvs_free();
            return -ENOMEM;
        }
    }
    return 0;
}

// Copies each region into its page and leaves the mapping open, so that suspend_nvs_restore can
// write back during wake-up without having to map anything.
int suspend_nvs_save(void)
{
    struct nvs_page *entry;
    pr_info("PM: Saving platform NVS memory\n");
    list_for_each_entry(entry, &nvs_list, node) {
        if (!entry->data)
            continue;
        unsigned long phys = entry->phys_start;
        unsigned int size = entry->size;
        // A mapping the ACPI layer already has is preferred. A new one is made when there is none,
        // and the unmap flag then remembers that it belongs to this code.
        entry->kaddr = acpi_os_get_iomem(phys, size);
        if (!entry->kaddr) {
            entry->kaddr = (void *)ioremap_cache(phys, size);
            entry->unmap = true;
        }
        if (!entry->kaddr) {
            // Nothing was mapped, so the flag must be off again before the cleanup and before the
            // entry is used next time.
            entry->unmap = false;
            suspend_nvs_free();
            return -ENOMEM;
        }
        memcpy(entry->data, entry->kaddr, entry->size);
    }
    return 0;
}

// Writes back entries that have both a page and a mapping. After a skipped allocation or a failed
// save there are none, and the loop changes nothing.
void suspend_nvs_restore(void)
{
    struct nvs_page *entry;
    pr_info("PM: Restoring platform NVS memory\n");
    list_for_each_entry(entry, &nvs_list, node)
        if (entry->data && entry->kaddr)
            memcpy(entry->kaddr, entry->data, entry->size);
}

// Makes the firmware and wake-up devices ready for the given state. S3 alone needs a waking
// vector, since the processor restarts through the firmware; if it cannot be set, -EFAULT is
// returned before any wake-up device is enabled.
int acpi_sleep_prepare(u32 acpi_state)
{
    if (acpi_state == ACPI_STATE_S3) {
        unsigned long addr = acpi_get_wakeup_address();
        if (!addr || !set_waking_vector((u32)addr))
            return -EFAULT;
    }
    // Writes dirty cache lines back to memory and empties the caches, since their contents may be
    // lost in the sleep state.
    wbinvd();
    pr_info("ACPI: Preparing to enter system sleep state S%d\n", acpi_state);
    acpi_enable_wakeup_devices((u8)acpi_state);
    acpi_enter_sleep_state_prep((u8)acpi_state);
    return 0;
}

bool acpi_suspend_state_valid(suspend_state_t pm_state)
{
    if (pm_state < 0 || (size_t)pm_state >= nr_suspend_states)
        return false;
    u32 acpi_state = acpi_suspend_states[pm_state];
    // States that map to S0 (on and freeze) are refused here although sleep_states[S0] is true.
    // Standby, index 2, maps to S1 and is valid exactly when sleep_states[1] is set.
    return acpi_state != ACPI_STATE_S0 && sleep_states[acpi_state];
}

// The scan lock is taken last, so no error return in this function holds it. Pages allocated
// before a refused state stay until acpi_pm_end frees them.
int acpi_suspend_begin(suspend_state_t pm_state)
{
    if (pm_state < 0 || (size_t)pm_state >= nr_suspend_states)
        return -EINVAL;
    u32 acpi_state = acpi_suspend_states[pm_state];
    if (!nvs_nosave && !nvs_nosave_s3) {
        int error = suspend_nvs_alloc();
        if (error)
            return error;
    }
    if (!sleep_states[acpi_state]) {
        pr_err("ACPI does not support sleep state S%u\n", acpi_state);
        return -ENOSYS;
    }
    acpi_target_sleep_state = acpi_state;
    acpi_sleep_tts_switch(acpi_target_sleep_state);
    // No scan or hot-plug until the transition ends.
    acpi_scan_lock_acquire();
    scan_lock_held = true;
    return 0;
}

// Old ordering: the firmware is prepared here, at the beginning, instead of in the late prepare
// step. If that fails, the scan lock and the NVS pages are still held, and acpi_pm_end must follow
// to release them.
int acpi_suspend_begin_old(suspend_state_t pm_state)
{
    int error = acpi_suspend_begin(pm_state);
    if (!error) {
        error = acpi_sleep_prepare(acpi_target_sleep_state);
        if (error)
            acpi_target_sleep_state = ACPI_STATE_S0;
    }
    return error;
}

// Firmware events and embedded-controller traffic stop before the
// devices go down, and no queued firmware work is left running.
void acpi_pm_freeze(void)
{
    // The order matters. With the events disabled no new work arrives from them, the wait then
    // drains what is queued, and the embedded controller is blocked last because that work may
    // still need it.
    acpi_disable_all_gpes();
    acpi_os_wait_events_complete();
    acpi_ec_block_transactions();
}

int acpi_pm_pre_suspend(void)
{
    acpi_pm_freeze();
    return suspend_nvs_save();
}

// Late step of the normal ordering: prepare the firmware, silence events, then save the NVS
// memory. On failure the target returns to S0, so acpi_pm_finish cleans up without running the
// wake methods for a sleep that was not prepared.
int acpi_pm_prepare(void)
{
    int error = acpi_sleep_prepare(acpi_target_sleep_state);
    if (error) {
        acpi_target_sleep_state = ACPI_STATE_S0;
        return error;
    }
    return acpi_pm_pre_suspend();
}

// Undoes acpi_pm_freeze in reverse: the embedded controller is opened before the events, whose
// handlers may talk to it.
void acpi_pm_thaw(void)
{
    acpi_ec_unblock_transactions();
    acpi_enable_all_runtime_gpes();
}

// Callback for bus_find_device; a nonzero result ends the search at that device.
static int match_power_button(struct device *dev, void *)
{
    return !strcmp(acpi_device_hid(to_acpi_device(dev)), "TWQPWRBN");
}

void acpi_pm_finish(void)
{
    acpi_ec_unblock_transactions();
    suspend_nvs_free();
    u32 acpi_state = acpi_target_sleep_state;
    // The target is S0 when preparation failed or nothing was begun. Unblocking the controller and
    // freeing the NVS copies above is then all there is to undo.
    if (acpi_state == ACPI_STATE_S0)
        return;
    pr_info("ACPI: Waking up from system sleep state S%d\n", acpi_state);
    acpi_disable_wakeup_devices((u8)acpi_state);
    acpi_leave_sleep_state((u8)acpi_state);
    // A zero vector withdraws the wake-up address, so the firmware has no stale entry point left
    // to jump to.
    set_waking_vector(0);
    acpi_target_sleep_state = ACPI_STATE_S0;
    acpi_resume_power_resources();
    if (pwr_btn_event_pending) {
        pwr_btn_event_pending = false;
        // User space sees the button that woke the machine.
        struct device *pwr = bus_find_device(&acpi_bus_type, nullptr, nullptr, match_power_button);
        // The search returns the device with a reference held, which put_device drops once the
        // event is reported.
        if (pwr) {
            pm_wakeup_event(pwr, 0);
            put_device(pwr);
        }
    }
}

// Enters the state stored by begin, ignoring the argument, and continues here after the wake. The
// steps after the switch bring the hardware back far enough for acpi_pm_finish to do the rest.
int acpi_suspend_enter(suspend_state_t)
{
    u32 acpi_state = acpi_target_sleep_state;
    acpi_status status = AE_OK;
    int error;
    wbinvd();
    switch (acpi_state) {
    case ACPI_STATE_S1:
        status = acpi_enter_sleep_state((u8)acpi_state);
        break;
    case ACPI_STATE_S3:
        if (!acpi_suspend_lowlevel)
            return -ENOSYS;
        // Returns after the machine has slept and woken through the waking vector, or with an
        // error if it could not go down.
        error = acpi_suspend_lowlevel();
        if (error)
            return error;
        pr_info("ACPI: Low-level resume complete\n");
        break;
    }
    // Firmware may hand the machine back with this bit clear. Setting it routes power-management
    // events to the ACPI interrupt again.
    acpi_write_bit_register(ACPI_BITREG_SCI_ENABLE, 1);
    acpi_leave_sleep_state_prep((u8)acpi_state);
    // After S3 a set power-button bit means the button woke the machine. Writing 1 clears the bit,
    // so the wake press is not taken for a new one, and the pending flag keeps the fact for
    // acpi_pm_finish.
    if (ACPI_SUCCESS(status) && acpi_state == ACPI_STATE_S3) {
        u32 pwr_btn_status = 0;
        acpi_read_bit_register(ACPI_BITREG_POWER_BUTTON_STATUS, &pwr_btn_status);
        if (pwr_btn_status) {
            acpi_write_bit_register(ACPI_BITREG_POWER_BUTTON_STATUS, 1);
            pwr_btn_event_pending = true;
        }
    }
    // General-purpose events the firmware left enabled are shut off while the system is still
    // coming up. The embedded controller is opened early, and the NVS contents are put back before
    // devices resume.
    acpi_disable_all_gpes();
    acpi_ec_unblock_transactions_early();
    suspend_nvs_restore();
    return ACPI_SUCCESS(status) ? 0 : -EFAULT;
}

void acpi_pm_end(void)
{
    // The pages begin took: the wake step frees them, but a transition that
    // failed before it (a device, a refused begin) ends here without it.
    suspend_nvs_free();
    // The core ends a transition whose begin failed too.
    if (scan_lock_held) {
        // Cleared while the lock is still held, because the next transition sets the flag again as
        // soon as it gets the lock.
        scan_lock_held = false;
        acpi_scan_lock_release();
    }
    acpi_target_sleep_state = ACPI_STATE_S0;
    // Tells the firmware that the system is back in S0, the counterpart of the _TTS call made in
    // begin.
    acpi_sleep_tts_switch(acpi_target_sleep_state);
}

// Maps an ACPI state number to the kernel's own entry point: S1 becomes standby, S3 suspend to
// memory and S4 hibernation. S0 and S2 have no case and give -EINVAL.
int acpi_suspend(u32 acpi_state)
{
    switch (acpi_state) {
    case ACPI_STATE_S1: return pm_suspend(PM_SUSPEND_STANDBY);
    case ACPI_STATE_S3: return pm_suspend(PM_SUSPEND_MEM);
    case ACPI_STATE_S4: return hibernate();
    case ACPI_STATE_S5: return pm_suspend(PM_SUSPEND_MAX);
    default: return -EINVAL;
    }
}
EXPORT_SYMBOL(acpi_suspend);

// Normal ordering: the firmware is prepared in prepare_late, after the devices have been
// suspended.
extern const struct platform_suspend_ops acpi_suspend_ops = {
    .valid = acpi_suspend_state_valid,
    .begin = acpi_suspend_begin,
    .prepare = nullptr,
    .prepare_late = acpi_pm_prepare,
    .enter = acpi_suspend_enter,
    .wake = acpi_pm_finish,
    .finish = nullptr,
    .suspend_again = nullptr,
    .end = acpi_pm_end,
    .recover = nullptr,
};

// Old ordering: begin has already prepared the firmware, so prepare_late just freezes events and
// saves NVS. The recover hook is set because a device failure after begin must undo that
// preparation.
extern const struct platform_suspend_ops acpi_suspend_ops_old = {
    .valid = acpi_suspend_state_valid,
    .begin = acpi_suspend_begin_old,
    .prepare = nullptr,
    .prepare_late = acpi_pm_pre_suspend,
    .enter = acpi_suspend_enter,
    .wake = acpi_pm_finish,
    .finish = nullptr,
    .suspend_again = nullptr,
    .end = acpi_pm_end,
    .recover = acpi_pm_finish,
};

int acpi_hibernation_begin(void)
{
    if (!nvs_nosave) {
        int error = suspend_nvs_alloc();
        if (error)
            return error;
    }
    acpi_target_sleep_state = ACPI_STATE_S4;
    acpi_sleep_tts_switch(acpi_target_sleep_state);
    acpi_scan_lock_acquire();
    scan_lock_held = true;
    return 0;
}

// Prepares the firmware before anything is allocated. The target is set after the last step that
// can fail, so an error leaves it at S0 and the scan lock untaken.
int acpi_hibernation_begin_old(void)
{
    acpi_sleep_tts_switch(ACPI_STATE_S4);
    int error = acpi_sleep_prepare(ACPI_STATE_S4);
    if (!error && !nvs_nosave)
        error = suspend_nvs_alloc();
    if (error)
        return error;
    acpi_target_sleep_state = ACPI_STATE_S4;
    acpi_scan_lock_acquire();
    scan_lock_held = true;
    return 0;
}

// A successful S4 entry turns the machine off, and execution resumes from the image elsewhere. The
// lines after the entry matter when the machine did not go down.
int acpi_hibernation_enter(void)
{
    wbinvd();
    acpi_status status = acpi_enter_sleep_state(ACPI_STATE_S4);
    acpi_leave_sleep_state_prep(ACPI_STATE_S4);
    return ACPI_SUCCESS(status) ? 0 : -EFAULT;
}

// Runs in the restored kernel, whose memory is from before the power-off while the hardware has
// just been booted. ACPI mode is therefore switched on first, and the NVS copies from the image
// are written back before the embedded controller is used.
void acpi_hibernation_leave(void)
{
    acpi_enable();
    acpi_leave_sleep_state_prep(ACPI_STATE_S4);
    if (!nosigcheck) {
        struct acpi_table_header *t;
        acpi_size len = 0;
        if (ACPI_SUCCESS(acpi_get_table_with_size(ACPI_SIG_FACS, 1, &t, &len))) {
            u32 sig = ((struct acpi_table_facs *)t)->hardware_signature;
            acpi_os_unmap_memory(t, len);
            // A difference means the firmware saw a hardware change while the machine was off. It
            // is reported, but the resume goes on because the image is already running.
            if (sig != s4_hardware_signature)
                pr_crit("ACPI: Hardware changed while hibernated, success doubtful!\n");
        }
    }
    suspend_nvs_restore();
    acpi_ec_unblock_transactions_early();
}


// The S5 path of acpi_sleep_prepare sets no waking vector and so has no failure to handle. Events
// are disabled afterwards so that none interferes with the power-off.
void acpi_power_off_prepare(void)
{
    acpi_sleep_prepare(ACPI_STATE_S5);
    acpi_disable_all_gpes();
}

void acpi_power_off(void)
{
    pr_debug("%s called\n", "acpi_power_off");
    // Interrupts stay off from here so that no handler runs while the sleep registers are written.
    local_irq_disable();
    acpi_enter_sleep_state(ACPI_STATE_S5);
}

// Resets through the register described in the FADT. It simply returns when ACPI is off, the table
// is older than revision 2, the reset flag is clear or the address space is not handled.
void acpi_reboot(void)
{
    const struct acpi_table_fadt &f = acpi_gbl_FADT;
    if (acpi_disabled || f.header.revision < 2 || !(f.flags & ACPI_FADT_RESET_REGISTER))
        return;
    const struct acpi_generic_address &rr = f.reset_register;
    switch (rr.space_id) {
    case ACPI_ADR_SPACE_PCI_CONFIG: {
        struct pci_bus *bus0 = pci_find_bus(0, 0);
        if (!bus0)
            return;
        // For PCI the address packs device, function and register offset into 16-bit fields, on
        // bus 0. For example 0x0000000200030044 gives device 2, function 3 and offset 0x44.
        unsigned int dev = (unsigned int)((rr.address >> 32) & 0xffff);
        unsigned int fn = (unsigned int)((rr.address >> 16) & 0xffff);
        pr_debug("Resetting with ACPI PCI RESET_REG.\n");
        pci_bus_write_config_byte(bus0, PCI_DEVFN(dev, fn), (int)(rr.address & 0xffff),
                                  f.reset_value);
        break;
    }
    case ACPI_ADR_SPACE_SYSTEM_MEMORY:
    case ACPI_ADR_SPACE_SYSTEM_IO:
        pr_debug("ACPI MEMORY or I/O RESET_REG.\n");
        acpi_reset();
        break;
    default:
        break;
    }
}

// Adapts acpi_pm_freeze to the hooks that expect an error code.
static int acpi_pm_freeze_op(void)
{
    acpi_pm_freeze();
    return 0;
}

extern const struct platform_hibernation_ops acpi_hibernation_ops = {
    .begin = acpi_hibernation_begin,
    .end = acpi_pm_end,
    .pre_snapshot = acpi_pm_prepare,
    .finish = acpi_pm_finish,
    .prepare = acpi_pm_prepare,
    .enter = acpi_hibernation_enter,
    .leave = acpi_hibernation_leave,
    .pre_restore = acpi_pm_freeze_op,
    .restore_cleanup = acpi_pm_thaw,
    .recover = nullptr,
};

// Since begin has already prepared the firmware, pre_snapshot and prepare leave out
// acpi_sleep_prepare, and recover undoes it if the devices fail to suspend.
extern const struct platform_hibernation_ops acpi_hibernation_ops_old = {
    .begin = acpi_hibernation_begin_old,
    .end = acpi_pm_end,
    .pre_snapshot = acpi_pm_pre_suspend,
    .finish = acpi_pm_finish,
    .prepare = acpi_pm_freeze_op,
    .enter = acpi_hibernation_enter,
    .leave = acpi_hibernation_leave,
    .pre_restore = acpi_pm_freeze_op,
    .restore_cleanup = acpi_pm_thaw,
    .recover = acpi_pm_finish,
};

// DMI callback; returning 0 lets the table scan go on, so a machine can match further entries.
int init_old_suspend_ordering(const struct dmi_system_id *)
{
    acpi_old_suspend_ordering();
    return 0;
}

int init_nvs_nosave(const struct dmi_system_id *)
{
    acpi_nvs_nosave();
    return 0;
}

// Matches on the mainboard's strings, whereas NVS_NOSAVE matches on those of the whole system.
// Both strings must match for the callback to run.
#define OLD_ORDERING_BOARD(ident, vendor, board)                                    \
    { init_old_suspend_ordering, ident,                                             \
      { DMI_MATCH(DMI_BOARD_VENDOR, vendor), DMI_MATCH(DMI_BOARD_NAME, board) }, nullptr }
#define NVS_NOSAVE(ident, vendor, product)                                          \
    { init_nvs_nosave, ident,                                                       \
      { DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product) }, nullptr }

// Machines whose firmware wants the old order of the suspend steps, or
// whose NVS memory must not be saved.
extern const struct dmi_system_id acpisleep_dmi_table[] = {
    OLD_ORDERING_BOARD("Abit KN9 (nForce4 variant)", "http://www.abit.com.tw/",
                       "KN9 Series(NF-CK804)"),
    { init_old_suspend_ordering, "HP xw4600 Workstation",
      { DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"),
        DMI_MATCH(DMI_PRODUCT_NAME, "HP xw4600 Workstation") }, nullptr },
    OLD_ORDERING_BOARD("Asus Pundit P1-AH2 (M2N8L motherboard)", "ASUSTek Computer INC.", "M2N8L"),
    OLD_ORDERING_BOARD("Panasonic CF51-2L", "Matsushita Electric Industrial Co.,Ltd.", "CF51-2L"),
    OLD_ORDERING_BOARD("Asus A8N-SLI DELUXE", "ASUSTeK Computer INC.", "A8N-SLI DELUXE"),
    OLD_ORDERING_BOARD("Asus A8N-SLI Premium", "ASUSTeK Computer INC.", "A8N-SLI Premium"),
    NVS_NOSAVE("Sony Vaio VGN-FW41E_H", "Sony Corporation", "VGN-FW41E_H"),
    NVS_NOSAVE("Sony Vaio VGN-FW21E", "Sony Corporation", "VGN-FW21E"),
    NVS_NOSAVE("Sony Vaio VGN-FW21M", "Sony Corporation", "VGN-FW21M"),
    NVS_NOSAVE("Sony Vaio VPCEB17FX", "Sony Corporation", "VPCEB17FX"),
    NVS_NOSAVE("Sony Vaio VGN-SR11M", "Sony Corporation", "VGN-SR11M"),
    NVS_NOSAVE("Sony Vaio VPCEB1Z1E", "Sony Corporation", "VPCEB1Z1E"),
    NVS_NOSAVE("Sony Vaio VGN-NW130D", "Sony Corporation", "VGN-NW130D"),
    NVS_NOSAVE("Sony Vaio VPCCW29FX", "Sony Corporation", "VPCCW29FX"),
    NVS_NOSAVE("Sony Vaio VGN-SR26GN_P", "Sony Corporation", "VGN-SR26GN_P"),
    NVS_NOSAVE("Sony Vaio VPCEB1S1E", "Sony Corporation", "VPCEB1S1E"),
    NVS_NOSAVE("Sony Vaio VGN-FW520F", "Sony Corporation", "VGN-FW520F"),
    NVS_NOSAVE("Everex StepNote Series", "Everex Systems, Inc.", "Everex StepNote Series"),
    NVS_NOSAVE("Averatec AV1020-ED2", "AVERATEC", "1000 Series"),
    NVS_NOSAVE("Asus K54C", "ASUSTeK Computer Inc.", "K54C"),
    NVS_NOSAVE("Asus K54HR", "ASUSTeK Computer Inc.", "K54HR"),
    {},
};
// The table has 21 machines and the empty entry that ends the scan. Adding or removing a machine
// means changing this number too.
static_assert(sizeof(acpisleep_dmi_table) / sizeof(acpisleep_dmi_table[0]) == 21 + 1);

int __init acpi_sleep_init(void)
{
    // Must come first: the callbacks set old_suspend_ordering and nvs_nosave, and the former is
    // read below to pick the operations.
    dmi_check_system(acpisleep_dmi_table);
    sleep_states[ACPI_STATE_S0] = true;
    for (u8 s = ACPI_STATE_S1; s <= ACPI_STATE_S3; s++)
        if (acpi_sleep_state_supported(s))
            sleep_states[s] = true;
    suspend_set_ops(old_suspend_ordering ? &acpi_suspend_ops_old : &acpi_suspend_ops);
    // Hibernation operations are registered just when the firmware offers S4; the suspend
    // operations above are registered regardless and refuse unsupported states through their valid
    // hook.
    if (acpi_sleep_state_supported(ACPI_STATE_S4)) {
        hibernation_set_ops(old_suspend_ordering ? &acpi_hibernation_ops_old : &acpi_hibernation_ops);
        sleep_states[ACPI_STATE_S4] = true;
        if (!nosigcheck) {
            // Only the signature is kept: the boot-time mapping windows are few.
            struct acpi_table_header *t;
            acpi_size len = 0;
            if (ACPI_SUCCESS(acpi_get_table_with_size(ACPI_SIG_FACS, 1, &t, &len))) {
                s4_hardware_signature = ((struct acpi_table_facs *)t)->hardware_signature;
                acpi_os_unmap_memory(t, len);
            }
        }
    }
    if (acpi_sleep_state_supported(ACPI_STATE_S5)) {
        sleep_states[ACPI_STATE_S5] = true;
        pm_power_off_prepare = acpi_power_off_prepare;
        pm_power_off = acpi_power_off;
    }
    // Each state takes three characters, a space, S and a digit, plus one byte for the terminator.
    // With S0, S3 and S5 the message reads "(supports S0 S3 S5)".
    char supported[ACPI_S_STATE_COUNT * 3 + 1] = "";
    char *p = supported;
    for (int s = 0; s < ACPI_S_STATE_COUNT; s++) {
        if (sleep_states[s]) {
            *p++ = ' ';
            *p++ = 'S';
            *p++ = (char)('0' + s);
        }
    }
    *p = '\0';
    pr_info("ACPI: (supports%s)\n", supported);
    register_reboot_notifier(&tts_notifier);
    return 0;
}

}  // extern "C"
