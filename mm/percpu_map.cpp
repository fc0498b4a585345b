// The per-CPU allocator's area maps, slots and first-chunk layout: the
// arithmetic that needs no memory of its own.
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/bitops.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <x86/page.h>
#include "percpu_internal.h"

extern "C" {
int pcpu_unit_pages;
int pcpu_unit_size;
int pcpu_nr_units;
int pcpu_atom_size;
int pcpu_nr_slots;
size_t pcpu_chunk_struct_size;
unsigned int pcpu_low_unit_cpu;
unsigned int pcpu_high_unit_cpu;
const int *pcpu_unit_map;
int pcpu_nr_groups;
const unsigned long *pcpu_group_offsets;
const size_t *pcpu_group_sizes;
struct pcpu_chunk *pcpu_first_chunk;
struct pcpu_chunk *pcpu_reserved_chunk;
int pcpu_reserved_chunk_limit;
// Chunks by free space: the last slot holds entirely free chunks, slot 0
// the full ones. The reserved chunk is on none.
struct list_head *pcpu_slot;
}

namespace pcpu_detail {

int size_to_slot_raw(int size)
{
    int slot = fls(size) - 3;
    return slot < 1 ? 1 : slot;
}

int size_to_slot(int size)
{
    if (size == pcpu_unit_size)
        return pcpu_nr_slots - 1;
    return size_to_slot_raw(size);
}

int chunk_slot(const struct pcpu_chunk *chunk)
{
    if (chunk->free_size < PCPU_MIN_AREA || chunk->contig_hint < PCPU_MIN_AREA)
        return 0;
    return size_to_slot(chunk->free_size);
}

} // namespace pcpu_detail

using namespace pcpu_detail;

extern "C" {

void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot)
{
    int nslot = chunk_slot(chunk);
    if (chunk == pcpu_reserved_chunk || oslot == nslot)
        return;
    // Chunks that gained room go to the head, so they are tried first.
    if (oslot < nslot)
        list_move(&chunk->list, &pcpu_slot[nslot]);
    else
        list_move_tail(&chunk->list, &pcpu_slot[nslot]);
}

int pcpu_need_to_extend(const struct pcpu_chunk *chunk)
{
    if (chunk->map_alloc >= chunk->map_used + 2)
        return 0;
    int new_alloc = PCPU_DFL_MAP_ALLOC;
    while (new_alloc < chunk->map_used + 2)
        new_alloc *= 2;
    return new_alloc;
}

// Entry i becomes [head] area [tail]; the caller made room for the extras.
static void pcpu_split_block(struct pcpu_chunk *chunk, int i, int head, int tail)
{
    int nr_extra = !!head + !!tail;
    BUG_ON(chunk->map_alloc < chunk->map_used + nr_extra);
    memmove(&chunk->map[i + nr_extra], &chunk->map[i],
            sizeof(chunk->map[0]) * (chunk->map_used - i));
    chunk->map_used += nr_extra;
    if (head) {
        chunk->map[i + 1] = chunk->map[i] - head;
        chunk->map[i++] = head;
    }
    if (tail) {
        chunk->map[i++] -= tail;
        chunk->map[i] = tail;
    }
}

int pcpu_alloc_area(struct pcpu_chunk *chunk, int size, int align)
{
    int oslot = chunk_slot(chunk);
    int max_contig = 0;
    int *map = chunk->map;
    int first = -1, first_off = 0;      // the first free entry seen

    for (int i = chunk->first_free, off = chunk->first_free_off; i < chunk->map_used;
         off += abs(map[i++])) {
        if (map[i] < 0) {
            // Runs of allocated areas make up most of a busy map: stepped
            // over here, up to the run's last entry.
            while (i + 1 < chunk->map_used && map[i + 1] < 0)
                off -= map[i++];
            continue;
        }
        if (first < 0) {
            first = i;
            first_off = off;
        }
        bool is_last = i + 1 == chunk->map_used;
        int head = ALIGN(off, align) - off;
        BUG_ON(i == 0 && head != 0);
        if (map[i] < head + size) {
            max_contig = max(map[i], max_contig);
            continue;
        }
        // A tiny head, or one next to free space, is not worth an entry of
        // its own.
        if (head && (head < PCPU_MIN_AREA || map[i - 1] > 0)) {
            if (map[i - 1] > 0) {
                map[i - 1] += head;
            } else {
                map[i - 1] -= head;
                chunk->free_size -= head;
            }
            map[i] -= head;
            off += head;
            head = 0;
        }
        int tail = map[i] - head - size;
        if (tail < PCPU_MIN_AREA)
            tail = 0;
        if (head || tail) {
            pcpu_split_block(chunk, i, head, tail);
            if (head) {
                i++;
                off += head;
                max_contig = max(head, max_contig);
            }
            if (tail)
                max_contig = max(tail, max_contig);
        }
        // Having seen the whole map the hint is exact; otherwise only the
        // holes seen so far can raise it.
        if (is_last)
            chunk->contig_hint = max_contig;
        else
            chunk->contig_hint = max(chunk->contig_hint, max_contig);
        chunk->free_size -= map[i];
        map[i] = -map[i];
        // The first free entry stays where it was unless it was this one
        // and is now taken whole (no free head left before it).
        if (first == i) {
            chunk->first_free = i;
            chunk->first_free_off = off;
        } else {
            chunk->first_free = first;
            chunk->first_free_off = first_off;
        }
        pcpu_chunk_relocate(chunk, oslot);
        return off;
    }
    chunk->contig_hint = max_contig;
    if (first >= 0) {
        chunk->first_free = first;
        chunk->first_free_off = first_off;
    }
    pcpu_chunk_relocate(chunk, oslot);
    return -1;
}

void pcpu_free_area(struct pcpu_chunk *chunk, int offset)
{
    int oslot = chunk_slot(chunk);
    int *map = chunk->map;
    int i, off;
    for (i = 0, off = 0; i < chunk->map_used; off += abs(map[i++]))
        if (off == offset)
            break;
    BUG_ON(off != offset || i == chunk->map_used);
    BUG_ON(map[i] > 0);

    map[i] = -map[i];
    chunk->free_size += map[i];
    if (i > 0 && map[i - 1] >= 0) {
        off -= map[i - 1];
        map[i - 1] += map[i];
        chunk->map_used--;
        memmove(&map[i], &map[i + 1], (chunk->map_used - i) * sizeof(map[0]));
        i--;
    }
    if (i + 1 < chunk->map_used && map[i + 1] >= 0) {
        map[i] += map[i + 1];
        chunk->map_used--;
        memmove(&map[i + 1], &map[i + 2], (chunk->map_used - (i + 1)) * sizeof(map[0]));
    }
    chunk->contig_hint = max(map[i], chunk->contig_hint);
    if (i < chunk->first_free) {
        chunk->first_free = i;
        chunk->first_free_off = off;
    }
    pcpu_chunk_relocate(chunk, oslot);
}

} // extern "C"

namespace pcpu_detail {

size_t alloc_info_size(int nr_groups, int nr_units)
{
    size_t base = ALIGN(sizeof(struct pcpu_alloc_info) + nr_groups * sizeof(struct pcpu_group_info),
                        __alignof__(unsigned int));
    return base + nr_units * sizeof(unsigned int);
}

struct pcpu_alloc_info *init_alloc_info(void *mem, int nr_groups, int nr_units)
{
    auto *ai = (struct pcpu_alloc_info *)mem;
    size_t base = alloc_info_size(nr_groups, 0);
    ai->groups[0].cpu_map = (unsigned int *)((char *)mem + base);
    for (int unit = 0; unit < nr_units; unit++)
        ai->groups[0].cpu_map[unit] = NR_CPUS;
    ai->nr_groups = nr_groups;
    ai->__ai_size = PFN_ALIGN(alloc_info_size(nr_groups, nr_units));
    return ai;
}

static bool divides_into_pages(size_t alloc_size, int upa)
{
    return alloc_size % upa == 0 && ((alloc_size / upa) & ~PAGE_MASK) == 0;
}

extern "C" struct pcpu_alloc_info *pcpu_build_alloc_info(size_t static_size,
                                                         const struct cpumask *possible,
                                                         size_t reserved_size, size_t dyn_size,
                                                         size_t atom_size,
                                                         pcpu_fc_cpu_distance_fn_t *cpu_distance_fn,
                                                         struct pcpu_alloc_info *(*alloc)(int, int))
{
    int group_map[NR_CPUS] = {};
    int group_cnt[NR_CPUS] = {};
    int nr_groups = 1;

    size_t size_sum = PFN_ALIGN(static_size + reserved_size +
                                max(dyn_size, (size_t)PERCPU_DYNAMIC_EARLY_SIZE));
    dyn_size = size_sum - static_size - reserved_size;

    // Units per allocation: as many as fit an atom while each unit stays a
    // whole number of pages.
    size_t min_unit_size = max(size_sum, (size_t)PCPU_MIN_UNIT_SIZE);
    size_t alloc_size = roundup(min_unit_size, atom_size);
    int upa = (int)(alloc_size / min_unit_size);
    while (!divides_into_pages(alloc_size, upa))
        upa--;
    int max_upa = upa;

    // CPUs close to every member of a group share it.
    unsigned int cpu, tcpu;
    for_each_cpu(cpu, possible) {
        int group = 0;
    next_group:
        for_each_cpu(tcpu, possible) {
            if (tcpu == cpu)
                break;
            if (group_map[tcpu] == group && cpu_distance_fn &&
                (cpu_distance_fn(cpu, tcpu) > LOCAL_DISTANCE ||
                 cpu_distance_fn(tcpu, cpu) > LOCAL_DISTANCE)) {
                group++;
                nr_groups = max(nr_groups, group + 1);
                goto next_group;
            }
        }
        group_map[cpu] = group;
        group_cnt[group]++;
    }

    // Fewest allocations whose padding wastes no more than a third of the
    // CPUs.
    int nr_possible = cpumask_weight(possible);
    int last_allocs = INT_MAX, best_upa = 0;
    for (upa = max_upa; upa; upa--) {
        if (!divides_into_pages(alloc_size, upa))
            continue;
        int allocs = 0, wasted = 0;
        for (int group = 0; group < nr_groups; group++) {
            int this_allocs = DIV_ROUND_UP(group_cnt[group], upa);
            allocs += this_allocs;
            wasted += this_allocs * upa - group_cnt[group];
        }
        if (wasted > nr_possible / 3)
            continue;
        if (allocs > last_allocs)
            break;
        last_allocs = allocs;
        best_upa = upa;
    }
    upa = best_upa;

    int nr_units = 0;
    for (int group = 0; group < nr_groups; group++)
        nr_units += roundup(group_cnt[group], upa);

    struct pcpu_alloc_info *ai = alloc(nr_groups, nr_units);
    if (!ai)
        return (struct pcpu_alloc_info *)ERR_PTR(-ENOMEM);
    unsigned int *cpu_map = ai->groups[0].cpu_map;
    for (int group = 0; group < nr_groups; group++) {
        ai->groups[group].cpu_map = cpu_map;
        cpu_map += roundup(group_cnt[group], upa);
    }

    ai->static_size = static_size;
    ai->reserved_size = reserved_size;
    ai->dyn_size = dyn_size;
    ai->unit_size = alloc_size / upa;
    ai->atom_size = atom_size;
    ai->alloc_size = alloc_size;

    int unit = 0;
    for (int group = 0; group < nr_groups; group++) {
        struct pcpu_group_info *gi = &ai->groups[group];
        gi->base_offset = unit * ai->unit_size;
        for_each_cpu(cpu, possible)
            if (group_map[cpu] == group)
                gi->cpu_map[gi->nr_units++] = cpu;
        gi->nr_units = roundup(gi->nr_units, upa);
        unit += gi->nr_units;
    }
    BUG_ON(unit != nr_units);
    return ai;
}

} // namespace pcpu_detail
