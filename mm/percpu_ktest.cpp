// Per-CPU areas, the per-CPU segment and dynamic per-CPU allocations on the
// running kernel.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/cpumask.h>
#include <tovra/percpu.h>
#include <tovra/vmalloc.h>
#include <tovra/mm.h>
#include <tovra/highmem.h>
#include <tovra/init.h>
#include <tovra/device.h>
#include <tovra/cpu.h>
#include <tovra/gfp.h>
#include <tovra/completion.h>
#include <tovra/ktest_threads.h>
#include <x86/page.h>
#include <x86/segment.h>
#include <x86/setup_percpu.h>
#include "percpu_internal.h"

extern "C" char __per_cpu_start[], __per_cpu_end[];

static DEFINE_PER_CPU(u8, ktest_pcpu_u8);
static DEFINE_PER_CPU(u16, ktest_pcpu_u16);
static DEFINE_PER_CPU(u32, ktest_pcpu_u32);
static DEFINE_PER_CPU(u64, ktest_pcpu_u64);
static DEFINE_PER_CPU(int *, ktest_pcpu_ptr);
static DEFINE_PER_CPU(int, ktest_pcpu_init) = 0x5a5a;

// First-chunk per-CPU pointers lie within one unit of the static section.
static bool ktest_in_first_chunk(void *ptr)
{
    return (unsigned long)ptr - (unsigned long)__per_cpu_start < (unsigned long)pcpu_unit_size;
}

static u16 read_fs(void)
{
    u16 sel;
    asm volatile("movw %%fs, %0" : "=r"(sel));
    return sel;
}

KTEST(percpu, areas_and_segments_of_every_possible_cpu)
{
    size_t static_size = __per_cpu_end - __per_cpu_start;
    unsigned int cpu, other;
    for_each_possible_cpu(cpu) {
        unsigned long off = per_cpu_offset(cpu);
        // Each copy is a real area away from the image, not the linked one.
        KEXPECT_NE(off, 0ul, "cpu %u", cpu);
        KEXPECT_EQ(per_cpu(this_cpu_off, cpu), off, "cpu %u", cpu);
        KEXPECT_EQ(per_cpu(cpu_number, cpu), (int)cpu);
        KEXPECT_EQ(per_cpu(ktest_pcpu_init, cpu), 0x5a5a, "initial value copied, cpu %u", cpu);
        const struct desc_struct &d = per_cpu(gdt_page, cpu).gdt[GDT_ENTRY_PERCPU];
        KEXPECT_EQ(desc_base(d), off, "cpu %u", cpu);
        // The processor sets the accessed bit (0x01) when fs is loaded.
        KEXPECT_EQ((d.b >> 8) & 0xfe, 0x92u, "access byte, cpu %u", cpu);
        KEXPECT_EQ(d.b & 0x00cf0000, 0x008f0000u, "limit and flags, cpu %u", cpu);
        KEXPECT_EQ(d.a & 0xffff, 0xffffu);
        for_each_possible_cpu(other) {
            unsigned long o = per_cpu_offset(other);
            if (other != cpu)
                KEXPECT(o >= off + static_size || off >= o + static_size,
                        "copies of cpu %u and %u overlap", cpu, other);
        }
    }
    KEXPECT(x86_cpu_to_apicid_early_ptr == nullptr);
    KEXPECT(x86_bios_cpu_apicid_early_ptr == nullptr);
    KEXPECT(x86_cpu_to_logical_apicid_early_ptr == nullptr);
}

// Each possible CPU has a unit of its own, for static and dynamic per-CPU
// data alike: distinct addresses, and a write through one CPU's pointer
// shows in no other copy.
KTEST(percpu, writes_reach_only_their_own_cpus_copy)
{
    KASSERT(num_possible_cpus() >= 2, "needs several possible CPUs (possible_cpus=), has %u",
            num_possible_cpus());
    u32 *dyn = alloc_percpu(u32);
    KASSERT(dyn != nullptr);
    unsigned int cpu, other;
    for_each_possible_cpu(cpu)
        per_cpu(ktest_pcpu_u32, cpu) = 0;
    for_each_possible_cpu(cpu) {
        for_each_possible_cpu(other) {
            if (other == cpu)
                continue;
            KEXPECT(&per_cpu(ktest_pcpu_u32, cpu) != &per_cpu(ktest_pcpu_u32, other),
                    "static: cpu %u and %u", cpu, other);
            KEXPECT(per_cpu_ptr(dyn, cpu) != per_cpu_ptr(dyn, other),
                    "dynamic: cpu %u and %u", cpu, other);
        }
        per_cpu(ktest_pcpu_u32, cpu) = 0x1000 + cpu;
        *per_cpu_ptr(dyn, cpu) = 0x2000 + cpu;
        for_each_possible_cpu(other) {
            KEXPECT_EQ(per_cpu(ktest_pcpu_u32, other), other <= cpu ? 0x1000 + other : 0u,
                       "static: after writing cpu %u, cpu %u", cpu, other);
            KEXPECT_EQ(*per_cpu_ptr(dyn, other), other <= cpu ? 0x2000 + other : 0u,
                       "dynamic: after writing cpu %u, cpu %u", cpu, other);
        }
    }
    // This CPU's accesses (through fs) reach CPU 0's copies only.
    this_cpu_write(ktest_pcpu_u32, 7u);
    this_cpu_write(*dyn, 9u);
    for_each_possible_cpu(cpu) {
        KEXPECT_EQ(per_cpu(ktest_pcpu_u32, cpu), cpu ? 0x1000 + cpu : 7u, "cpu %u", cpu);
        KEXPECT_EQ(*per_cpu_ptr(dyn, cpu), cpu ? 0x2000 + cpu : 9u, "cpu %u", cpu);
    }
    free_percpu(dyn);
}

KTEST(percpu, boot_cpu_runs_on_its_own_copy_through_fs)
{
    struct desc_ptr gdtr;
    asm volatile("sgdt %0" : "=m"(gdtr));
    KEXPECT_EQ(gdtr.address, (unsigned long)per_cpu(gdt_page, 0).gdt);
    KEXPECT_EQ(gdtr.size, GDT_SIZE - 1);
    KEXPECT_EQ(read_fs(), __KERNEL_PERCPU);
    KEXPECT_EQ(smp_processor_id(), 0);
    KEXPECT_EQ(this_cpu_read(this_cpu_off), per_cpu_offset(0));
    KEXPECT(this_cpu_ptr(&ktest_pcpu_u32) == &per_cpu(ktest_pcpu_u32, 0));
    KEXPECT(this_cpu_ptr(&ktest_pcpu_u32) != &ktest_pcpu_u32);
}

// The "offline" attribute of the CPU root device, called as sysfs would.
static ssize_t ktest_cpu_root_show(const char *name, char *buf)
{
    struct device *root = cpu_subsys.dev_root;
    if (!root || !root->groups)
        return -ENODEV;
    for (const struct attribute_group *const *g = root->groups; *g; g++)
        for (struct attribute *const *a = (*g)->attrs; a && *a; a++)
            if (!strcmp((*a)->name, name)) {
                auto *da = container_of(*a, struct device_attribute, attr);
                return da->show(root, da, buf);
            }
    return -ENOENT;
}

// Every possible CPU is counted among those reported or asked for, and the
// "offline" list names the reported ones this build has no id for.
KTEST(percpu, offline_list_goes_on_to_the_reported_cpus)
{
    KEXPECT((unsigned int)nr_cpu_ids <= total_cpus, "nr_cpu_ids %d total_cpus %u", nr_cpu_ids,
            total_cpus);
    char *buf = (char *)get_zeroed_page(GFP_KERNEL);
    KASSERT(buf);
    char want[32];
    unsigned int saved = total_cpus;
    total_cpus = (unsigned int)nr_cpu_ids + 3;
    ssize_t n = ktest_cpu_root_show("offline", buf);
    total_cpus = saved;
    snprintf(want, sizeof(want), "%d-%d\n", nr_cpu_ids, nr_cpu_ids + 2);
    size_t wl = strlen(want);
    KEXPECT(n > 0 && (size_t)n >= wl && !strcmp(buf + n - wl, want),
            "read %zd \"%s\" want tail \"%s\"", n, n > 0 ? buf : "", want);
    free_page((unsigned long)buf);
}

KTEST(percpu, this_cpu_operations_of_each_size)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        per_cpu(ktest_pcpu_u8, cpu) = (u8)(10 + cpu);
        per_cpu(ktest_pcpu_u32, cpu) = 1000 + cpu;
    }
    // Another CPU's copy is untouched by this CPU's operations.
    this_cpu_write(ktest_pcpu_u8, 0xfe);
    this_cpu_inc(ktest_pcpu_u8);
    KEXPECT_EQ(this_cpu_read(ktest_pcpu_u8), 0xff);
    this_cpu_inc(ktest_pcpu_u8);
    KEXPECT_EQ(per_cpu(ktest_pcpu_u8, 0), 0, "8-bit wraps");

    this_cpu_write(ktest_pcpu_u16, 0x1234);
    this_cpu_sub(ktest_pcpu_u16, 0x34);
    this_cpu_or(ktest_pcpu_u16, 0x8000);
    this_cpu_and(ktest_pcpu_u16, 0xff00);
    KEXPECT_EQ(per_cpu(ktest_pcpu_u16, 0), 0x9200);

    KEXPECT_EQ(this_cpu_add_return(ktest_pcpu_u32, 5), 1005u);
    KEXPECT_EQ(this_cpu_xchg(ktest_pcpu_u32, 7u), 1005u);
    KEXPECT_EQ(this_cpu_cmpxchg(ktest_pcpu_u32, 8u, 9u), 7u, "no exchange on mismatch");
    KEXPECT_EQ(this_cpu_cmpxchg(ktest_pcpu_u32, 7u, 9u), 7u);
    KEXPECT_EQ(per_cpu(ktest_pcpu_u32, 0), 9u);

    this_cpu_write(ktest_pcpu_u64, 0x100000000ULL);
    this_cpu_add(ktest_pcpu_u64, 0xffffffffULL);
    KEXPECT(per_cpu(ktest_pcpu_u64, 0) == 0x1ffffffffULL);

    static int arr[4];
    this_cpu_write(ktest_pcpu_ptr, &arr[0]);
    this_cpu_add(ktest_pcpu_ptr, 3);
    KEXPECT(this_cpu_read(ktest_pcpu_ptr) == &arr[3], "pointer steps by its element size");

    for_each_possible_cpu(cpu) {
        if (!cpu)
            continue;
        KEXPECT_EQ(per_cpu(ktest_pcpu_u8, cpu), 10 + cpu);
        KEXPECT_EQ(per_cpu(ktest_pcpu_u32, cpu), 1000 + cpu);
    }
}

// The frame per_cpu_ptr_to_phys names holds what the CPU's copy holds.
static bool phys_holds(phys_addr_t phys, u32 value)
{
    void *map = kmap_atomic(pfn_to_page((unsigned long)(phys >> PAGE_SHIFT)));
    u32 seen = *(u32 *)((char *)map + offset_in_page(phys));
    kunmap_atomic(map);
    return seen == value;
}

KTEST(percpu, static_section_addresses)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        u32 *v = &per_cpu(ktest_pcpu_u32, cpu);
        KEXPECT(is_kernel_percpu_address((unsigned long)v));
        *v = 0xc0de0000 + cpu;
        KEXPECT(phys_holds(per_cpu_ptr_to_phys(v), 0xc0de0000 + cpu), "cpu %u", cpu);
        if (!is_vmalloc_addr(v))
            KEXPECT_EQ(per_cpu_ptr_to_phys(v), __pa(v));
    }
    KEXPECT(!is_kernel_percpu_address((unsigned long)&ktest_pcpu_u32 - PAGE_SIZE * 4096));
}

// The boot option picks the form of the first chunk: page by page in an
// area of the vmalloc range, or embedded in the direct map.
KTEST(percpu, first_chunk_form_follows_percpu_alloc)
{
    bool page_form = strstr(saved_command_line, "percpu_alloc=page") != nullptr;
    KEXPECT_EQ(is_vmalloc_addr(pcpu_base_addr), page_form, "base %p", pcpu_base_addr);
    if (!page_form)
        return;

    // The vmalloc allocator knows the area, so it never hands it out again.
    struct vm_struct *vm = find_vm_area(pcpu_base_addr);
    KASSERT(vm != nullptr);
    KEXPECT(vm->flags & VM_ALLOC);
    KEXPECT_EQ((unsigned long)vm->size, num_possible_cpus() * (unsigned long)pcpu_unit_size);
    void *v = vmalloc(PAGE_SIZE);
    KASSERT(v);
    KEXPECT((unsigned long)v + PAGE_SIZE <= (unsigned long)vm->addr ||
            (unsigned long)v >= (unsigned long)vm->addr + vm->size, "vmalloc gave %p", v);
    vfree(v);

    // Every page of every unit is mapped, each CPU on pages of its own.
    unsigned int cpu, other;
    for_each_possible_cpu(cpu) {
        char *unit = (char *)pcpu_base_addr + pcpu_unit_offsets[cpu];
        KEXPECT(unit >= (char *)vm->addr && unit + pcpu_unit_size <= (char *)vm->addr + vm->size);
        for (int off = 0; off < pcpu_unit_size; off += PAGE_SIZE) {
            struct page *pg = vmalloc_to_page(unit + off);
            KEXPECT(pg != nullptr, "cpu %u offset %#x", cpu, off);
            for_each_possible_cpu(other)
                if (other < cpu)
                    KEXPECT(pg != vmalloc_to_page((char *)pcpu_base_addr +
                                                  pcpu_unit_offsets[other] + off),
                            "cpu %u and %u share offset %#x", cpu, other, off);
        }
    }
}

KTEST(percpu, dynamic_areas_are_aligned_distinct_and_zeroed)
{
    const struct { size_t size, align; } cases[] = {
        { 1, 1 }, { 3, 1 }, { 4, 4 }, { 12, 8 }, { 64, 64 }, { 100, 4 }, { 256, 256 },
        { 1000, 16 }, { 2048, 4096 }, { 4096, 4096 },
    };
    void *p[ARRAY_SIZE(cases)];
    unsigned int cpu;
    for (int round = 0; round < 2; round++) {
        for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
            p[i] = __alloc_percpu(cases[i].size, cases[i].align);
            KASSERT(p[i] != nullptr, "size %zu align %zu", cases[i].size, cases[i].align);
            for_each_possible_cpu(cpu) {
                unsigned char *c = (unsigned char *)per_cpu_ptr(p[i], cpu);
                KEXPECT_EQ((unsigned long)c % cases[i].align, 0ul, "size %zu", cases[i].size);
                KEXPECT(!is_kernel_percpu_address((unsigned long)c));
                size_t nonzero = 0;
                for (size_t b = 0; b < cases[i].size; b++)
                    nonzero += c[b] != 0;
                KEXPECT_EQ(nonzero, 0u, "round %d size %zu cpu %u", round, cases[i].size, cpu);
                // Dirty it so the next round's reuse must clear it again.
                memset(c, 0xa0 + (int)cpu, cases[i].size);
            }
        }
        for (size_t i = 0; i < ARRAY_SIZE(cases); i++)
            for (size_t j = 0; j < i; j++) {
                unsigned long a = (unsigned long)p[i], b = (unsigned long)p[j];
                KEXPECT(a + cases[i].size <= b || b + cases[j].size <= a,
                        "areas %zu and %zu overlap", i, j);
            }
        // Each CPU kept its own pattern.
        for_each_possible_cpu(cpu)
            for (size_t i = 0; i < ARRAY_SIZE(cases); i++)
                KEXPECT_EQ(*(unsigned char *)per_cpu_ptr(p[i], cpu), 0xa0 + cpu);
        for (size_t i = 0; i < ARRAY_SIZE(cases); i++)
            free_percpu(p[i]);
    }
    free_percpu(nullptr);

    // The typed form and this_cpu access of a dynamic area.
    u32 *counter = alloc_percpu(u32);
    KASSERT(counter != nullptr);
    this_cpu_add(*counter, 3);
    this_cpu_inc(*counter);
    KEXPECT_EQ(*per_cpu_ptr(counter, 0), 4u);
    free_percpu(counter);
}

KTEST(percpu, bad_requests_refused_and_freed_room_reused)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 3);    // one for each bad request
    const struct { size_t size, align; } bad[] = {
        { 0, 4 }, { PCPU_MIN_UNIT_SIZE + 1, 4 }, { 16, 2 * PAGE_SIZE },
    };
    for (auto b : bad)
        KEXPECT(__alloc_percpu(b.size, b.align) == nullptr, "size %zu align %zu", b.size, b.align);
    // Freed space is found again: allocate until the first chunk is full
    // (the next area lands in a chunk of the vmalloc area), free
    // everything, and the same room serves again. How much room start-up
    // left in the first chunk depends on the rest of the kernel (a small
    // page-mode first chunk may have none), so only the reuse is judged.
    auto in_first_chunk = [](void *ptr) { return ktest_in_first_chunk(ptr); };
    void *p[64];
    int n = 0;
    while (n < 64 && (p[n] = __alloc_percpu(1024, 8)) && in_first_chunk(p[n]))
        n++;
    KEXPECT(n < 64, "n=%d", n);
    if (n < 64)
        free_percpu(p[n]);
    for (int i = 0; i < n; i++)
        free_percpu(p[i]);
    int again = 0;
    while (again < n && (p[again] = __alloc_percpu(1024, 8)) && in_first_chunk(p[again]))
        again++;
    KEXPECT_EQ(again, n);
    if (again < n)
        free_percpu(p[again]);
    for (int i = 0; i < again; i++)
        free_percpu(p[i]);
}

KTEST(percpu, dynamic_areas_beyond_the_first_chunk)
{
    // Fill the first chunk until areas come from chunks in the vmalloc area.
    constexpr int max = 64;
    void *p[max];
    int n = 0, first_vm = -1;
    while (n < max && first_vm < 0) {
        p[n] = __alloc_percpu(2048, 64);
        KASSERT(p[n], "n=%d", n);
        if (!ktest_in_first_chunk(p[n]))
            first_vm = n;
        n++;
    }
    KASSERT(first_vm >= 0);
    // A few more, and the largest area, which needs a chunk of its own
    // when units are small.
    for (int i = 0; i < 4 && n < max; i++, n++)
        KASSERT(p[n] = __alloc_percpu(3000, 8));
    KASSERT(n < max);
    p[n] = __alloc_percpu(PCPU_MIN_UNIT_SIZE, PAGE_SIZE);
    KASSERT(p[n]);
    size_t sizes[max];
    for (int i = 0; i < n; i++)
        sizes[i] = i < first_vm ? 2048 : (i == first_vm ? 2048 : 3000);
    sizes[n] = PCPU_MIN_UNIT_SIZE;
    n++;

    // Each CPU's copy is zeroed, backed by its own pages, and keeps what
    // that CPU wrote.
    unsigned int cpu;
    for (int i = first_vm; i < n; i++) {
        for_each_possible_cpu(cpu) {
            u8 *c = (u8 *)per_cpu_ptr(p[i], cpu);
            bool zero = true;
            for (size_t b = 0; b < sizes[i]; b++)
                zero &= c[b] == 0;
            KEXPECT(zero, "area %d cpu %u", i, cpu);
            struct page *pg = vmalloc_to_page(c);
            KEXPECT(pg != nullptr, "area %d cpu %u", i, cpu);
            if (pg)
                KEXPECT_EQ(per_cpu_ptr_to_phys(c), page_to_phys(pg) + offset_in_page(c));
            memset(c, (int)(cpu * 3 + i), sizes[i]);
        }
    }
    for (int i = first_vm; i < n; i++) {
        for_each_possible_cpu(cpu) {
            const u8 *c = (const u8 *)per_cpu_ptr(p[i], cpu);
            KEXPECT(c[0] == (u8)(cpu * 3 + i) && c[sizes[i] - 1] == (u8)(cpu * 3 + i),
                    "area %d cpu %u", i, cpu);
        }
    }
    for (int i = 0; i < n; i++)
        free_percpu(p[i]);

    // Freed room reads as zero when it is handed out again, and chunks
    // that became free are reclaimed down to one.
    struct vmalloc_info before, after;
    get_vmalloc_info(&before);
    void *again = __alloc_percpu(PCPU_MIN_UNIT_SIZE, PAGE_SIZE);
    KASSERT(again);
    for_each_possible_cpu(cpu) {
        const u8 *c = (const u8 *)per_cpu_ptr(again, cpu);
        KEXPECT(c[0] == 0 && c[PCPU_MIN_UNIT_SIZE - 1] == 0, "cpu %u", cpu);
    }
    free_percpu(again);
    get_vmalloc_info(&after);
    KEXPECT(after.used <= before.used, "used %lu -> %lu", before.used, after.used);
}

// The second of two failing tasks, going through while the first holds the
// last report it claimed.
static struct completion second_failure_done;

static int second_failure_fn(void *)
{
    pcpu_detail::report_alloc_failure(8, 8, "ktest: second failure");
    complete(&second_failure_done);
    return wait_for_stop();
}

static void second_failure_meanwhile()
{
    init_completion(&second_failure_done);
    struct task_struct *t = ktest_kthread_run_here(second_failure_fn, nullptr, "ktest-pcpu-fail");
    if (IS_ERR(t))
        return;
    wait_for_completion(&second_failure_done);
    kthread_stop(t);
}

KTEST(percpu, failure_reports_end_at_their_budget_when_failures_race)
{
    using namespace pcpu_detail;
    int saved = atomic_read(&warn_budget);
    atomic_set(&warn_budget, 1);
    warn_pause.fn = second_failure_meanwhile;
    WRITE_ONCE(warn_pause.task, current);
    report_alloc_failure(8, 8, "ktest: first failure");
    KEXPECT(!READ_ONCE(warn_pause.task), "no pause");
    WRITE_ONCE(warn_pause.task, nullptr);
    KEXPECT_EQ(atomic_read(&warn_budget), 0, "the last report went to one task");
    report_alloc_failure(8, 8, "ktest: after the budget");
    KEXPECT_EQ(atomic_read(&warn_budget), 0, "no report once the budget is spent");
    atomic_set(&warn_budget, saved);
}
