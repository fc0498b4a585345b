// The firmware's global lock in the FACS, which the operating system and
// the platform's firmware share; the kernel's users take it one at a time
// through a mutex and then from the firmware.
#include <acpi/acpi.h>
#include <acpi/achware.h>
#include <tovra/delay.h>
#include <tovra/jiffies.h>
#include <tovra/mutex.h>
#include <tovra/string.h>
#include <tovra/timer.h>
#include <x86/acpi.h>

extern "C" {

// Held by the kernel's owner of the lock.
static DEFINE_MUTEX(global_lock_mutex);
// In the FACS, mapped once for good: the firmware writes it at any time.
static unsigned int *global_lock_word;
static bool global_lock_looked_up;
static u32 global_lock_handle;

static bool past(unsigned long end, bool forever)
{
    return !forever && time_after(jiffies, end);
}

acpi_status acpi_acquire_global_lock(u16 timeout, u32 *handle)
{
    if (!handle)
        return AE_BAD_PARAMETER;
    const bool forever = timeout == ACPI_WAIT_FOREVER;
    const unsigned long end = jiffies + msecs_to_jiffies(timeout);
    while (!mutex_trylock(&global_lock_mutex)) {
        if (past(end, forever))
            return AE_TIME;
        msleep(1);
    }
    if (!global_lock_looked_up) {
        // The FADT's 64-bit address, where given, wins.
        acpi_physical_address phys = acpi_gbl_FADT.Xfacs ? (acpi_physical_address)acpi_gbl_FADT.Xfacs
                                                         : acpi_gbl_FADT.facs;
        auto *facs = phys ? (struct acpi_table_facs *)acpi_os_map_iomem(phys, sizeof(struct acpi_table_facs)) : nullptr;
        if (facs && !memcmp(facs->signature, ACPI_SIG_FACS, 4))
            global_lock_word = (unsigned int *)((char *)facs + offsetof(struct acpi_table_facs, global_lock));
        else if (facs)
            acpi_os_unmap_iomem(facs, sizeof(struct acpi_table_facs));
        global_lock_looked_up = true;
    }
    // Without a FACS nobody else can own it. Pending set, the firmware
    // signals its release; the next try then takes it.
    while (global_lock_word && !__acpi_acquire_global_lock(global_lock_word)) {
        if (past(end, forever)) {
            mutex_unlock(&global_lock_mutex);
            return AE_TIME;
        }
        msleep(1);
    }
    if (!++global_lock_handle)
        global_lock_handle = 1;
    *handle = global_lock_handle;
    return AE_OK;
}

acpi_status acpi_release_global_lock(u32 handle)
{
    if (!handle || handle != global_lock_handle || !mutex_is_locked(&global_lock_mutex))
        return AE_NOT_ACQUIRED;
    // The firmware waits for our release: tell it.
    if (global_lock_word && __acpi_release_global_lock(global_lock_word))
        acpi_write_bit_register(ACPI_BITREG_GLOBAL_LOCK_RELEASE, 1);
    global_lock_handle++;
    mutex_unlock(&global_lock_mutex);
    return AE_OK;
}

}  // extern "C"
