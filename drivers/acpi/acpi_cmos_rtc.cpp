// The CMOS address space of AML operation regions, served from the
// real-time clock's CMOS under the lock the clock driver takes too.
#include <acpi/acpi_bus.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <x86/rtc.h>

extern "C" {

static const struct acpi_device_id acpi_cmos_rtc_ids[] = {
    {"PNP0B00", 0},
    {"PNP0B01", 0},
    {"PNP0B02", 0},
    {"", 0},
};

// Indexes wrap at 256; byte i of *value64 is the byte at address + i.
acpi_status acpi_cmos_rtc_space_handler(u32 function, acpi_physical_address address, u32 bits,
                                        u64 *value64, void *handler_context, void *region_context)
{
    // A wider access would write past the caller's 64-bit value.
    if (address > 0xff || !value64 || bits > 64)
        return AE_BAD_PARAMETER;
    if (function != ACPI_WRITE && function != ACPI_READ)
        return AE_BAD_PARAMETER;
    auto *value = (u8 *)value64;
    spin_guard g(&rtc_lock);
    for (u32 i = 0; i < DIV_ROUND_UP(bits, 8); i++) {
        auto index = (unsigned char)(address + i);
        if (function == ACPI_READ)
            value[i] = CMOS_READ(index);
        else
            CMOS_WRITE(value[i], index);
    }
    return AE_OK;
}

// Never takes the object: the RTC's own drivers still bind to it.
static int acpi_install_cmos_rtc_space_handler(struct acpi_device *adev,
                                               const struct acpi_device_id *id)
{
    acpi_status status = acpi_install_address_space_handler(
        adev->handle, ACPI_ADR_SPACE_CMOS, &acpi_cmos_rtc_space_handler, nullptr, nullptr);
    if (ACPI_FAILURE(status)) {
        pr_err("ACPI: Error installing CMOS-RTC region handler\n");
        return -ENODEV;
    }
    return 0;
}

static void acpi_remove_cmos_rtc_space_handler(struct acpi_device *adev)
{
    if (ACPI_FAILURE(acpi_remove_address_space_handler(adev->handle, ACPI_ADR_SPACE_CMOS,
                                                       &acpi_cmos_rtc_space_handler)))
        pr_err("ACPI: Error removing CMOS-RTC region handler\n");
}

struct acpi_scan_handler cmos_rtc_handler = {
    .ids = acpi_cmos_rtc_ids,
    .attach = acpi_install_cmos_rtc_space_handler,
    .detach = acpi_remove_cmos_rtc_space_handler,
};

void __init acpi_cmos_rtc_init(void)
{
    acpi_scan_add_handler(&cmos_rtc_handler);
}

}  // extern "C"
