#pragma once
// CPU masks: one 32-bit word, bit n for CPU n. Searches look at all NR_CPUS
// bits and report "none" as a value >= nr_cpu_ids (callers compare against
// nr_cpu_ids, never against an exact value). The global masks change with
// atomic bit operations and are read without locks.
#include <tovra/types.h>
#include <tovra/threads.h>
#include <tovra/bitops.h>
#include <tovra/bitmap.h>

struct cpumask {
    DECLARE_BITMAP(bits, NR_CPUS);
};
typedef struct cpumask cpumask_t;
static_assert(sizeof(struct cpumask) == 4);

// Nothing is allocated for a mask variable in this build.
typedef struct cpumask cpumask_var_t[1];

#define cpumask_bits(maskp) ((maskp)->bits)
#define nr_cpumask_bits     NR_CPUS
#define CPU_BITS_NONE       { 0UL }
#define CPU_BITS_ALL        { ~0UL }
#define CPU_MASK_NONE       ((struct cpumask){ CPU_BITS_NONE })
#define CPU_MASK_ALL        ((struct cpumask){ CPU_BITS_ALL })
#define CPU_MASK_CPU0       ((struct cpumask){ { 1UL } })

extern "C" {
// One more than the highest possible CPU; NR_CPUS until start-up lowers it.
extern int nr_cpu_ids;
// CPUs the firmware reported or the "possible_cpus" option asked for, usable
// or not (beyond nr_cpu_ids for those this build has no id for).
extern unsigned int total_cpus;

extern struct cpumask cpu_possible_bits;
extern struct cpumask cpu_present_bits;
extern struct cpumask cpu_online_bits;
extern struct cpumask cpu_active_bits;
extern const struct cpumask *const cpu_possible_mask;
extern const struct cpumask *const cpu_present_mask;
extern const struct cpumask *const cpu_online_mask;
extern const struct cpumask *const cpu_active_mask;
extern const struct cpumask *const cpu_all_mask;
extern const struct cpumask *const cpu_none_mask;

void set_cpu_possible(unsigned int cpu, bool possible);
void set_cpu_present(unsigned int cpu, bool present);
// Online also makes the CPU active; going offline clears only the online bit.
void set_cpu_online(unsigned int cpu, bool online);
void set_cpu_active(unsigned int cpu, bool active);
void init_cpu_possible(const struct cpumask *src);
void init_cpu_present(const struct cpumask *src);
void init_cpu_online(const struct cpumask *src);

int __first_cpu(const struct cpumask *srcp);
int __next_cpu(int n, const struct cpumask *srcp);
int cpumask_next_and(int n, const struct cpumask *src1p, const struct cpumask *src2p);
int cpumask_any_but(const struct cpumask *mask, unsigned int cpu);

// The mask of exactly one CPU (constant data).
const struct cpumask *cpumask_of(unsigned int cpu);
}

static inline unsigned int cpumask_check(unsigned int cpu) { return cpu; }

static inline unsigned int cpumask_first(const struct cpumask *srcp)
{
    return find_first_bit(cpumask_bits(srcp), nr_cpumask_bits);
}
// n may be -1 to start at CPU 0.
static inline unsigned int cpumask_next(int n, const struct cpumask *srcp)
{
    return find_next_bit(cpumask_bits(srcp), nr_cpumask_bits, n + 1);
}
static inline unsigned int cpumask_next_zero(int n, const struct cpumask *srcp)
{
    return find_next_zero_bit(cpumask_bits(srcp), nr_cpumask_bits, n + 1);
}
static inline unsigned int cpumask_last(const struct cpumask *srcp)
{
    return find_last_bit(cpumask_bits(srcp), nr_cpumask_bits);
}
#define cpumask_any(srcp) cpumask_first(srcp)
static inline unsigned int cpumask_first_and(const struct cpumask *a, const struct cpumask *b)
{
    return cpumask_next_and(-1, a, b);
}
#define cpumask_any_and(a, b) cpumask_first_and((a), (b))

static inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp)
{
    set_bit(cpu, cpumask_bits(dstp));
}
static inline void cpumask_clear_cpu(int cpu, struct cpumask *dstp)
{
    clear_bit(cpu, cpumask_bits(dstp));
}
static inline int cpumask_test_cpu(int cpu, const struct cpumask *cpumask)
{
    return test_bit(cpu, cpumask_bits(cpumask));
}
static inline int cpumask_test_and_set_cpu(int cpu, struct cpumask *cpumask)
{
    return test_and_set_bit(cpu, cpumask_bits(cpumask));
}
static inline int cpumask_test_and_clear_cpu(int cpu, struct cpumask *cpumask)
{
    return test_and_clear_bit(cpu, cpumask_bits(cpumask));
}
static inline void cpumask_setall(struct cpumask *dstp) { bitmap_fill(cpumask_bits(dstp), NR_CPUS); }
static inline void cpumask_clear(struct cpumask *dstp) { bitmap_zero(cpumask_bits(dstp), NR_CPUS); }
static inline int cpumask_and(struct cpumask *d, const struct cpumask *a, const struct cpumask *b)
{
    return bitmap_and(cpumask_bits(d), cpumask_bits(a), cpumask_bits(b), NR_CPUS);
}
static inline void cpumask_or(struct cpumask *d, const struct cpumask *a, const struct cpumask *b)
{
    bitmap_or(cpumask_bits(d), cpumask_bits(a), cpumask_bits(b), NR_CPUS);
}
static inline void cpumask_xor(struct cpumask *d, const struct cpumask *a, const struct cpumask *b)
{
    bitmap_xor(cpumask_bits(d), cpumask_bits(a), cpumask_bits(b), NR_CPUS);
}
static inline int cpumask_andnot(struct cpumask *d, const struct cpumask *a,
                                 const struct cpumask *b)
{
    return bitmap_andnot(cpumask_bits(d), cpumask_bits(a), cpumask_bits(b), NR_CPUS);
}
static inline void cpumask_complement(struct cpumask *d, const struct cpumask *s)
{
    bitmap_complement(cpumask_bits(d), cpumask_bits(s), NR_CPUS);
}
static inline bool cpumask_equal(const struct cpumask *a, const struct cpumask *b)
{
    return bitmap_equal(cpumask_bits(a), cpumask_bits(b), NR_CPUS);
}
static inline bool cpumask_intersects(const struct cpumask *a, const struct cpumask *b)
{
    return bitmap_intersects(cpumask_bits(a), cpumask_bits(b), NR_CPUS);
}
static inline int cpumask_subset(const struct cpumask *a, const struct cpumask *b)
{
    return bitmap_subset(cpumask_bits(a), cpumask_bits(b), NR_CPUS);
}
static inline bool cpumask_empty(const struct cpumask *s) { return bitmap_empty(cpumask_bits(s), NR_CPUS); }
static inline bool cpumask_full(const struct cpumask *s) { return bitmap_full(cpumask_bits(s), NR_CPUS); }
static inline unsigned int cpumask_weight(const struct cpumask *s)
{
    return bitmap_weight(cpumask_bits(s), NR_CPUS);
}
static inline void cpumask_copy(struct cpumask *d, const struct cpumask *s)
{
    bitmap_copy(cpumask_bits(d), cpumask_bits(s), NR_CPUS);
}
static inline void cpumask_shift_right(struct cpumask *d, const struct cpumask *s, int n)
{
    bitmap_shift_right(cpumask_bits(d), cpumask_bits(s), n, NR_CPUS);
}
static inline void cpumask_shift_left(struct cpumask *d, const struct cpumask *s, int n)
{
    bitmap_shift_left(cpumask_bits(d), cpumask_bits(s), n, NR_CPUS);
}

// Text forms: hexadecimal words ("%08lx" groups) and CPU lists ("0-3,8").
static inline int cpumask_scnprintf(char *buf, int len, const struct cpumask *srcp)
{
    return bitmap_scnprintf(buf, len, cpumask_bits(srcp), NR_CPUS);
}
static inline int cpulist_scnprintf(char *buf, int len, const struct cpumask *srcp)
{
    return bitmap_scnlistprintf(buf, len, cpumask_bits(srcp), NR_CPUS);
}
static inline int cpumask_parse_user(user_ptr<const char> buf, int len, struct cpumask *dstp)
{
    return bitmap_parse_user(buf, len, cpumask_bits(dstp), NR_CPUS);
}
static inline int cpulist_parse_user(user_ptr<const char> buf, int len, struct cpumask *dstp)
{
    return bitmap_parselist_user(buf, len, cpumask_bits(dstp), NR_CPUS);
}
static inline int cpulist_parse(const char *buf, struct cpumask *dstp)
{
    return bitmap_parselist(buf, cpumask_bits(dstp), NR_CPUS);
}

// Mask variables are arrays: these never fail and free nothing.
static inline bool alloc_cpumask_var(cpumask_var_t *mask, gfp_t) { (void)mask; return true; }
static inline bool zalloc_cpumask_var(cpumask_var_t *mask, gfp_t)
{
    cpumask_clear(*mask);
    return true;
}
static inline void alloc_bootmem_cpumask_var(cpumask_var_t *mask) { (void)mask; }
static inline void free_cpumask_var(cpumask_var_t mask) { (void)mask; }
static inline void free_bootmem_cpumask_var(cpumask_var_t mask) { (void)mask; }

// cpu may be int or unsigned int.
#define __cpu_in_range(cpu) ((unsigned int)(cpu) < (unsigned int)nr_cpu_ids)
#define for_each_cpu(cpu, mask)                                               \
    for ((cpu) = -1; (cpu) = cpumask_next((cpu), (mask)), __cpu_in_range(cpu);)
#define for_each_cpu_not(cpu, mask)                                           \
    for ((cpu) = -1; (cpu) = cpumask_next_zero((cpu), (mask)), __cpu_in_range(cpu);)
#define for_each_cpu_and(cpu, mask, and_mask)                                 \
    for ((cpu) = -1; (cpu) = cpumask_next_and((cpu), (mask), (and_mask)), __cpu_in_range(cpu);)
#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_online_cpu(cpu)   for_each_cpu((cpu), cpu_online_mask)
#define for_each_present_cpu(cpu)  for_each_cpu((cpu), cpu_present_mask)
#define for_each_active_cpu(cpu)   for_each_cpu((cpu), cpu_active_mask)

#define num_possible_cpus() cpumask_weight(cpu_possible_mask)
#define num_present_cpus()  cpumask_weight(cpu_present_mask)
#define num_online_cpus()   cpumask_weight(cpu_online_mask)
#define num_active_cpus()   cpumask_weight(cpu_active_mask)
#define cpu_possible(cpu)   cpumask_test_cpu((cpu), cpu_possible_mask)
#define cpu_present(cpu)    cpumask_test_cpu((cpu), cpu_present_mask)
#define cpu_online(cpu)     cpumask_test_cpu((cpu), cpu_online_mask)
#define cpu_active(cpu)     cpumask_test_cpu((cpu), cpu_active_mask)
