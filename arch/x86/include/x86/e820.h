#pragma once
// The firmware memory map: physical ranges with a type, as the loader hands
// them over in the boot parameter block, cleaned and amended at start-up.
#include <x86/bootparam.h>         // struct e820entry, E820MAX (the loader's table)

#define E820_X_MAX      (E820MAX + 3)   // entries in the kernel's tables

#define E820_RAM            1
#define E820_RESERVED       2
#define E820_ACPI           3
#define E820_NVS            4
#define E820_UNUSABLE       5
#define E820_RESERVED_KERN  128         // RAM the kernel keeps for itself

#define SETUP_E820_EXT      1           // setup-data record that extends the map
#define SETUP_EFI           4           // setup-data record of the EFI loader

// The legacy ISA window below 1 MiB, mapped for good in the direct map.
#define ISA_START_ADDRESS   0xa0000UL
#define ISA_END_ADDRESS     0x100000UL

#ifndef __ASSEMBLER__
struct e820map {
    u32 nr_map;
    struct e820entry map[E820_X_MAX];
};

// Wire format of the boot protocol.
static_assert(sizeof(struct e820entry) == 20);
static_assert(__builtin_offsetof(struct e820entry, size) == 8);
static_assert(__builtin_offsetof(struct e820entry, type) == 16);

extern "C" {
extern struct e820map e820;
extern struct e820map e820_saved;
extern unsigned long pci_mem_start;
// Crash-dump bookkeeping: the end of RAM before "memmap=exactmap" replaced it.
extern unsigned long saved_max_pfn;

// Everything below runs on the boot CPU during start-up, without locks,
// except e820_any_mapped.
int e820_any_mapped(u64 start, u64 end, unsigned type);
int e820_all_mapped(u64 start, u64 end, unsigned type);
void e820_add_region(u64 start, u64 size, int type);
// Appends [start, start + size) to any table; a full table drops the entry.
void __e820_add_region(struct e820map *table, u64 start, u64 size, int type);
void e820_print_map(const char *who);
// Sorts, resolves overlaps, merges neighbours. 0, or -1 with the table
// untouched (fewer than two entries, a wrapping end, or a count above the
// table's capacity).
int sanitize_e820_map(struct e820entry *biosmap, int max_nr_map, u32 *pnr_map);
u64 e820_update_range(u64 start, u64 size, unsigned old_type, unsigned new_type);
u64 e820_update_range_saved(u64 start, u64 size, unsigned old_type, unsigned new_type);
u64 e820_remove_range(u64 start, u64 size, unsigned old_type, int checktype);
void update_e820(void);
unsigned long e820_end_of_ram_pfn(void);
unsigned long e820_end_of_low_ram_pfn(void);
int e820_search_gap(unsigned long *gapstart, unsigned long *gapsize,
                    unsigned long long start_addr, unsigned long long end_addr);
void e820_setup_gap(void);
// Entries of the map as resources below iomem_resource; the late pass adds
// the reserved ranges above 1 MiB and the buffers past the ends of RAM.
struct resource;
extern struct resource *e820_res;
void e820_reserve_resources(void);
void e820_reserve_resources_late(void);
int e820_mark_nvs_memory(void);
u64 early_reserve_e820(u64 size, u64 align);
void setup_memory_map(void);
const char *default_machine_specific_memory_setup(void);
// Appends the entries of a setup-data map extension (pa_data: the record's
// physical address, data_len: header plus payload) and cleans the map.
void parse_e820_ext(u64 pa_data, u32 data_len);
void finish_e820_parsing(void);
void memblock_x86_fill(void);
int parse_memopt(char *p);
int parse_memmap_opt(char *str);
}

// Start-up helpers the tests reach directly.
namespace e820_detail {
// Reads a loader-supplied table of *nr_entries entries (at most E820MAX
// are looked at), cleans it in place, stores the count back and fills the
// working map; falls back to the legacy size reports. Returns the source's
// name.
const char *memory_setup_from(struct e820entry *table, u8 *nr_entries,
                              u32 alt_mem_k, u16 ext_mem_k);
// The listing word of a type ("usable", "reserved", ...; NULL for "type %u").
const char *type_name(unsigned type);
void reset_user_state(void);
// arch_remove_reservations' trimming of a free range (the host library
// keeps the generic allocator untrimmed for its own tests).
void remove_reservations(struct resource *avail);
} // namespace e820_detail
#endif
