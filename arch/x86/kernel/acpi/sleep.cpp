// The machine level of ACPI S3: the wake-up header the real-mode code
// reads when the firmware comes back through the waking vector, the entry
// into the sleep state, and the "acpi_sleep=" option.
#include <acpi/acpi.h>
#include <acpi/achware.h>
#include <acpi/acpi_system.h>
#include <x86/suspend.h>
#include <x86/realmode.h>
#include <x86/processor.h>
#include <x86/processor-flags.h>
#include <x86/desc.h>
#include <x86/msr.h>
#include <x86/smp.h>
#include <x86/page.h>
#include <x86/pgtable_32.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/errno.h>

extern "C" {

int (*acpi_suspend_lowlevel)(void) = x86_acpi_suspend_lowlevel;
extern unsigned long saved_video_mode;

unsigned long acpi_get_wakeup_address(void)
{
    return real_mode_header ? real_mode_header->wakeup_start : 0;
}

int x86_acpi_enter_sleep_state(u8 state)
{
    return (int)acpi_enter_sleep_state(state);
}

int x86_acpi_suspend_lowlevel(void)
{
    if (!real_mode_header)
        return -EINVAL;
    auto *header = (struct wakeup_header *)__va(real_mode_header->wakeup_header);
    if (header->signature != WAKEUP_HEADER_SIGNATURE) {
        pr_err("wakeup header does not match\n");
        return -EINVAL;
    }
    header->video_mode = (u16)saved_video_mode;
    header->pmode_behavior = 0;
    struct desc_ptr gdt;
    asm volatile("sgdt %0" : "=m"(gdt));
    header->pmode_gdt = 0;
    memcpy(&header->pmode_gdt, &gdt, sizeof(gdt));

    // A register is given back on wake-up only if it could be read and
    // written now: the real-mode code cannot recover from a fault.
    u32 lo, hi;
    if (!rdmsr_safe(MSR_EFER, &lo, &hi) && !wrmsr_safe(MSR_EFER, lo, hi)) {
        header->pmode_efer_low = lo;
        header->pmode_efer_high = hi;
        header->pmode_behavior |= 1u << WAKEUP_BEHAVIOR_RESTORE_EFER;
    }
    header->pmode_cr0 = (u32)read_cr0();
    if (boot_cpu_data.cpuid_level >= 0) {
        header->pmode_cr4 = (u32)read_cr4();
        header->pmode_behavior |= 1u << WAKEUP_BEHAVIOR_RESTORE_CR4;
    }
    if (!rdmsr_safe(MSR_IA32_MISC_ENABLE, &lo, &hi) && !wrmsr_safe(MSR_IA32_MISC_ENABLE, lo, hi)) {
        header->pmode_misc_en_low = lo;
        header->pmode_misc_en_high = hi;
        header->pmode_behavior |= 1u << WAKEUP_BEHAVIOR_RESTORE_MISC_ENABLE;
    }
    header->realmode_flags = (u32)acpi_realmode_flags;
    header->real_magic = WAKEUP_RESUME_MAGIC;
    header->pmode_entry = (u32)(unsigned long)wakeup_pmode_return;
    header->pmode_cs = __KERNEL_CS;
    // The boot head's table maps the low memory the wake-up code runs in
    // as well as the kernel.
    header->pmode_cr3 = (u32)__pa(initial_page_table);

    saved_magic = WAKEUP_RESUME_MAGIC;
    do_suspend_lowlevel();
    smp_firmware_started_cpus();
    if (header->realmode_flags & WAKEUP_REALMODE_ROM_CALLED)
        pr_info("ACPI: video ROM set up again on wake-up\n");
    return 0;
}

} // extern "C"

namespace {

// Whole words: compared by the keyword's length alone, "nonvs_s3" would
// be "nonvs" too and keep hibernation from saving NVS memory.
bool is_word(const char *str, size_t len, const char *keyword)
{
    return len == strlen(keyword) && !strncmp(str, keyword, len);
}

int __init acpi_sleep_setup(char *str)
{
    while (str && *str) {
        size_t len = strcspn(str, ",");
        if (is_word(str, len, "s3_bios"))
            acpi_realmode_flags |= WAKEUP_REALMODE_S3_BIOS;
        if (is_word(str, len, "s3_mode"))
            acpi_realmode_flags |= WAKEUP_REALMODE_S3_MODE;
        if (is_word(str, len, "s3_beep"))
            acpi_realmode_flags |= WAKEUP_REALMODE_S3_BEEP;
        if (is_word(str, len, "s4_nohwsig"))
            acpi_no_s4_hw_signature();
        if (is_word(str, len, "nonvs"))
            acpi_nvs_nosave();
        if (is_word(str, len, "nonvs_s3"))
            acpi_nvs_nosave_s3();
        if (is_word(str, len, "old_ordering"))
            acpi_old_suspend_ordering();
        str = strchr(str, ',');
        if (str)
            str += strspn(str, ", \t");
    }
    return 1;
}
__setup("acpi_sleep=", acpi_sleep_setup);

} // namespace
