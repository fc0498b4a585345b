#pragma once
// The x86 per-CPU set-up: APIC-identifier maps, the per-CPU segment and
// the switch to a CPU's own descriptor table.
#include <tovra/types.h>
#include <tovra/percpu-defs.h>
#include <x86/segment.h>

#define BAD_APICID              0xffu
#define DESCTYPE_S              0x10    // code or data descriptor
// Boot memory for the per-CPU areas preferably starts above the DMA zone.
#define MAX_DMA_ADDRESS_PHYS    0x1000000UL

extern "C" {
DECLARE_PER_CPU(u16, x86_cpu_to_apicid);
DECLARE_PER_CPU(u16, x86_bios_cpu_apicid);
DECLARE_PER_CPU(int, x86_cpu_to_logical_apicid);
// Filled from the processor tables before the per-CPU areas exist; the
// pointers are NULL afterwards, and users read the per-CPU variables.
extern u16 *const x86_cpu_to_apicid_early_map;
extern u16 *const x86_bios_cpu_apicid_early_map;
extern int *const x86_cpu_to_logical_apicid_early_map;
extern u16 *x86_cpu_to_apicid_early_ptr;
extern u16 *x86_bios_cpu_apicid_early_ptr;
extern int *x86_cpu_to_logical_apicid_early_ptr;

// Loads the CPU's own GDT (its per-CPU gdt_page) and reloads fs and gs.
void switch_to_new_gdt(int cpu);
void load_percpu_segment(int cpu);
}

// The per-CPU data segment of a CPU: present, writable, privilege 0
// (access 0x92), limit 0xfffff pages, default-size bit clear.
static constexpr struct desc_struct percpu_segment_desc(unsigned long base)
{
    return gdt_entry(0x8092, base, 0xfffff);
}

static constexpr unsigned long desc_base(const struct desc_struct &d)
{
    return (d.a >> 16) | ((d.b & 0xff) << 16) | (d.b & 0xff000000);
}
static_assert(desc_base(percpu_segment_desc(0x12345678)) == 0x12345678);
static_assert(percpu_segment_desc(0).b == 0x008f9200);
