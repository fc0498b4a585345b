#pragma once
// What the x86 counting PMU offers the rest of the kernel: the counter
// interrupt's local vector, the register dump, the errata re-check after a
// microcode update, the counter reservation shared with other users, the
// user page's architecture fields.
#include <tovra/types.h>

struct perf_event_mmap_page;

// Marks in a sample's saved flags (bits the processor keeps 0): the IP is
// exact (precise samples), and virtual-8086 mode (whose real bit precise
// samples clear).
#define PERF_EFLAGS_EXACT (1UL << 3)
#define PERF_EFLAGS_VM    (1UL << 5)

extern "C" {
void perf_events_lapic_init(void);
void perf_event_print_debug(void);
void perf_check_microcode(void);
void perf_restore_debug_store(void);
void arch_perf_update_userpage(struct perf_event_mmap_page *userpg, u64 now);

int reserve_perfctr_nmi(unsigned int msr);
void release_perfctr_nmi(unsigned int msr);
int reserve_evntsel_nmi(unsigned int msr);
void release_evntsel_nmi(unsigned int msr);
int avail_to_resrv_perfctr_nmi_bit(unsigned int counter);
}
