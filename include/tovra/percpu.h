#pragma once
// Per-CPU variables and the per-CPU allocator. A per-CPU pointer (a static
// variable's link address or what __alloc_percpu returns) is never
// dereferenced directly: per_cpu_ptr gives a CPU's copy, this_cpu_* the
// running CPU's copy.
#include <tovra/types.h>
#include <tovra/threads.h>
#include <tovra/percpu-defs.h>
#include <tovra/smp.h>
#include <x86/percpu.h>

#define get_cpu_var(var)        (*({ preempt_disable(); this_cpu_ptr(&(var)); }))
#define put_cpu_var(var)        do { (void)&(var); preempt_enable(); } while (0)
#define get_cpu_ptr(var)        ({ preempt_disable(); this_cpu_ptr(var); })
#define put_cpu_ptr(var)        do { (void)(var); preempt_enable(); } while (0)

// The largest dynamic allocation and the least dynamic room in the first
// chunk.
#define PCPU_MIN_UNIT_SIZE          (32 << 10)
#define PERCPU_DYNAMIC_EARLY_SIZE   (12 << 10)
#define PERCPU_DYNAMIC_RESERVE      (20 << 10)
#define PERCPU_MODULE_RESERVE       0
// CPU distance within one memory node.
#define LOCAL_DISTANCE              10

struct pcpu_group_info {
    int nr_units;               // units in this group
    unsigned long base_offset;  // of the group from the chunk base
    unsigned int *cpu_map;      // CPU of each unit; NR_CPUS for an unused unit
};

// How the first chunk is laid out; built at start-up.
struct pcpu_alloc_info {
    size_t static_size;
    size_t reserved_size;
    size_t dyn_size;
    size_t unit_size;
    size_t atom_size;
    size_t alloc_size;
    size_t __ai_size;           // of this allocation, for freeing it
    int nr_groups;
    struct pcpu_group_info groups[];
};

enum pcpu_fc {
    PCPU_FC_AUTO,
    PCPU_FC_EMBED,
    PCPU_FC_PAGE,
    PCPU_FC_NR,
};

typedef void *(*pcpu_fc_alloc_fn_t)(unsigned int cpu, size_t size, size_t align);
typedef void (*pcpu_fc_free_fn_t)(void *ptr, size_t size);
typedef void (*pcpu_fc_populate_pte_fn_t)(unsigned long addr);
typedef int (pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);

extern "C" {
extern void *pcpu_base_addr;
extern const unsigned long *pcpu_unit_offsets;
extern const char *const pcpu_fc_names[PCPU_FC_NR];
extern enum pcpu_fc pcpu_chosen_fc;

struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(struct pcpu_alloc_info *ai);
int pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr);
int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
                           pcpu_fc_cpu_distance_fn_t cpu_distance_fn,
                           pcpu_fc_alloc_fn_t alloc_fn, pcpu_fc_free_fn_t free_fn);
int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_alloc_fn_t alloc_fn,
                          pcpu_fc_free_fn_t free_fn, pcpu_fc_populate_pte_fn_t populate_pte_fn);
// After the slab allocator is up: the first chunk's maps move to it.
void percpu_init_late(void);
void setup_per_cpu_areas(void);
void setup_cpu_local_masks(void);

// Zeroed on every CPU; NULL on failure. May sleep.
void *__alloc_percpu(size_t size, size_t align);
void *__alloc_reserved_percpu(size_t size, size_t align);
// NULL is ignored.
void free_percpu(void *ptr);
bool is_kernel_percpu_address(unsigned long addr);
phys_addr_t per_cpu_ptr_to_phys(void *addr);
}

#define alloc_percpu(type) \
    ((__typeof__(type) *)__alloc_percpu(sizeof(type), __alignof__(type)))
