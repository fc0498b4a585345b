// The run-time regions the firmware was told about when it entered
// virtual mode, and the lookup of a physical address in them.
#include <tovra/efi.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>

namespace {

void *efi_runtime_map;
int nr_efi_runtime_map;
u32 efi_memdesc_size;

} // namespace

extern "C" {

void efi_runtime_map_setup(void *map, int nr_entries, u32 desc_size)
{
    efi_runtime_map = map;
    nr_efi_runtime_map = nr_entries;
    efi_memdesc_size = desc_size;
}

void *efi_lookup_mapped_addr(u64 phys_addr)
{
    struct efi_memory_map *map = efi.memmap;
    if (!map || !map->map)
        return nullptr;
    if (WARN_ON(map->map == map->map_end))
        return nullptr;
    for (u8 *p = static_cast<u8 *>(map->map); p < map->map_end; p += map->desc_size) {
        auto *md = reinterpret_cast<struct efi_memory_desc_t *>(p);
        u64 size = md->num_pages << EFI_PAGE_SHIFT;
        if (!(md->attribute & EFI_MEMORY_RUNTIME) && md->type != EFI_BOOT_SERVICES_CODE &&
            md->type != EFI_BOOT_SERVICES_DATA)
            continue;
        if (!md->virt_addr)
            continue;
        if (phys_addr >= md->phys_addr && phys_addr < md->phys_addr + size)
            return reinterpret_cast<void *>((unsigned long)(md->virt_addr + (phys_addr - md->phys_addr)));
    }
    return nullptr;
}
EXPORT_SYMBOL(efi_lookup_mapped_addr);

} // extern "C"
