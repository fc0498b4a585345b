#pragma once
// The per-CPU allocator's chunks, area maps and first-chunk layout, shared
// by mm/percpu.cpp and the host tests.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/cpumask.h>
#include <tovra/percpu.h>
#include <tovra/atomic.h>
#include <tovra/pause_point.h>

// Free areas smaller than this are not kept apart.
#define PCPU_MIN_AREA           ((int)sizeof(int))
#define PCPU_DFL_MAP_ALLOC      16
#define PCPU_STARTUP_MAP_ALLOC  128

// One unit per CPU, all laid out alike. Fields other than `list` and the
// bitmap are guarded by pcpu_lock.
struct pcpu_chunk {
    struct list_head list;      // on pcpu_slot[slot]
    int free_size;              // free bytes in a unit
    int contig_hint;            // upper bound of the largest free area
    void *base_addr;            // unit 0's group base
    int map_used;
    int map_alloc;
    // Areas from offset 0: positive sizes are free, negative allocated.
    int *map;
    // Every entry before map[first_free], which starts at first_free_off,
    // is allocated: searches start there (0 and 0 always do).
    int first_free;
    int first_free_off;
    void *data;                 // vmalloc-backed chunks: their vm areas
    bool immutable;             // always populated, never depopulated
    unsigned long populated[];  // unit pages backed on every CPU
};

extern "C" {
extern int pcpu_unit_pages;
extern int pcpu_unit_size;
extern int pcpu_nr_units;
extern int pcpu_atom_size;
extern int pcpu_nr_slots;
extern size_t pcpu_chunk_struct_size;
extern unsigned int pcpu_low_unit_cpu;
extern unsigned int pcpu_high_unit_cpu;
extern const int *pcpu_unit_map;
extern int pcpu_nr_groups;
extern const unsigned long *pcpu_group_offsets;
extern const size_t *pcpu_group_sizes;
extern struct pcpu_chunk *pcpu_first_chunk;
extern struct pcpu_chunk *pcpu_reserved_chunk;
extern int pcpu_reserved_chunk_limit;
extern struct list_head *pcpu_slot;

void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot);
// The map capacity a chunk needs before the next allocation, or 0 when it
// has room for the two extra entries an allocation may add.
int pcpu_need_to_extend(const struct pcpu_chunk *chunk);
// Under pcpu_lock. Offset of the new area, or -1 when none fits.
int pcpu_alloc_area(struct pcpu_chunk *chunk, int size, int align);
// Under pcpu_lock. The area must start at `offset` and be allocated.
void pcpu_free_area(struct pcpu_chunk *chunk, int offset);
// The first-chunk layout for these possible CPUs, in memory from
// alloc(nr_groups, nr_units); an ERR_PTR on failure.
struct pcpu_alloc_info *pcpu_build_alloc_info(size_t static_size, const struct cpumask *possible,
                                              size_t reserved_size, size_t dyn_size,
                                              size_t atom_size,
                                              pcpu_fc_cpu_distance_fn_t *cpu_distance_fn,
                                              struct pcpu_alloc_info *(*alloc)(int, int));
}

namespace pcpu_detail {

// The slot of an area size; size_to_slot gives the unit size the last slot.
int size_to_slot_raw(int size);
int size_to_slot(int size);
int chunk_slot(const struct pcpu_chunk *chunk);

// Failed allocations still reported with a stack dump.
extern atomic_t warn_budget;
// Tests: reached by a failing task that claimed a report, before it prints.
extern pause_point_of<> warn_pause;
// Reports a failed allocation while the budget lasts.
void report_alloc_failure(size_t size, size_t align, const char *err);

// Bytes for an allocation info of this many groups and units.
size_t alloc_info_size(int nr_groups, int nr_units);
// Lays out an allocation info in zeroed memory of alloc_info_size bytes:
// the groups' CPU maps follow the groups, every unit unused.
struct pcpu_alloc_info *init_alloc_info(void *mem, int nr_groups, int nr_units);

} // namespace pcpu_detail
