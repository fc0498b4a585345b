// The processors and IO-APICs an SFI machine lists in its "CPUS" and
// "APIC" tables. Portable: the host tests register them through doubles.
#include <tovra/sfi.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <x86/apic.h>
#include <x86/apicdef.h>
#include <x86/io_apic.h>
#include <x86/mpspec.h>

#ifdef TOVRA_HOST
extern "C" u32 host_sfi_lapic_version;
#endif

extern "C" {

u32 sfi_lapic_addr = APIC_DEFAULT_PHYS_BASE;

static int lapic_version(void)
{
#ifdef TOVRA_HOST
    return host_sfi_lapic_version & 0xff;
#else
    return apic_read(APIC_LVR) & 0xff;
#endif
}

static int __init sfi_parse_cpus(struct sfi_table_header *table)
{
    auto *sb = reinterpret_cast<struct sfi_table_simple *>(table);
    auto *pentry = reinterpret_cast<const struct sfi_cpu_table_entry *>(sb->pentry);
    unsigned n = sfi_num_entries<struct sfi_cpu_table_entry>(table);
    for (unsigned i = 0; i < n; i++) {
        int apic_id = pentry[i].apic_id & 0xff;
        pr_info("SFI: registering lapic[%d]\n", apic_id);
        generic_processor_info(apic_id, lapic_version());
    }
    smp_found_config = 1;
    return 0;
}

static int __init sfi_parse_ioapic(struct sfi_table_header *table)
{
    auto *sb = reinterpret_cast<struct sfi_table_simple *>(table);
    auto *pentry = reinterpret_cast<const struct sfi_apic_table_entry *>(sb->pentry);
    unsigned n = sfi_num_entries<struct sfi_apic_table_entry>(table);
    for (unsigned i = 0; i < n; i++)
        mp_register_ioapic(i, (u32)pentry[i].phys_addr, gsi_top);
    if (pic_mode == 1)
        pr_warn("SFI: pic_mod shouldn't be 1 when IOAPIC table is present\n");
    pic_mode = 0;
    return 0;
}

int __init sfi_platform_init(void)
{
    register_lapic_address(sfi_lapic_addr);
    sfi_table_parse(SFI_SIG_CPUS, nullptr, nullptr, sfi_parse_cpus);
    sfi_table_parse(SFI_SIG_APIC, nullptr, nullptr, sfi_parse_ioapic);
    return 0;
}

} // extern "C"
