#pragma once
// Local descriptor tables of address spaces and the three TLS descriptors
// of each thread: the translation of user requests and the calls that
// other areas make (fork and exec create and free contexts; ptrace reads
// and writes thread areas).
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/ldt.h>
#include <x86/segment.h>
#ifndef TOVRA_HOST
#include <x86/mmu.h>
#include <tovra/preempt.h>
#include <tovra/percpu.h>
#include <x86/desc.h>
#endif

#define LDT_ALLOC_STEP  512     // entries added at a time: one page

#ifndef __ASSEMBLER__
struct task_struct;
struct mm_struct;
struct user_regset;

extern "C" {
// Address-space life cycle: copy the parent's table at fork, free at the end.
int init_new_context(struct task_struct *tsk, struct mm_struct *mm);
void destroy_context(struct mm_struct *mm);

// idx -1: the record's entry_number (set: allocate a free slot if allowed).
int do_set_thread_area(struct task_struct *p, int idx, user_ptr<struct user_desc> u_info,
                       int can_allocate);
int do_get_thread_area(struct task_struct *p, int idx, user_ptr<struct user_desc> u_info);

// The TLS register set of ptrace and core dumps; pos and count in bytes.
int regset_tls_active(struct task_struct *target, const struct user_regset *regset);
int regset_tls_get(struct task_struct *target, const struct user_regset *regset,
                   unsigned int pos, unsigned int count, void *kbuf, user_ptr<void> ubuf);
int regset_tls_set(struct task_struct *target, const struct user_regset *regset,
                   unsigned int pos, unsigned int count, const void *kbuf,
                   user_ptr<const void> ubuf);


// A user request as a hardware descriptor: always dpl 3, s 1, l 0.
static constexpr struct desc_struct fill_ldt(const struct user_desc *info)
{
    u32 type = ((info->read_exec_only ^ 1u) << 1) | (info->contents << 2);
    u32 a = ((info->base_addr & 0xffff) << 16) | (info->limit & 0xffff);
    u32 b = (info->base_addr & 0xff000000) | ((info->base_addr >> 16) & 0xff) |
            (info->limit & 0xf0000) | (type << 8) | (1u << 12) | (3u << 13) |
            ((info->seg_not_present ^ 1u) << 15) | (info->useable << 20) |
            (info->seg_32bit << 22) | (info->limit_in_pages << 23);
    return { a, b };
}

// The exact empty request, which clears a descriptor.
static constexpr bool LDT_empty(const struct user_desc *info)
{
    return info->base_addr == 0 && info->limit == 0 && info->contents == 0 &&
           info->read_exec_only == 1 && info->seg_32bit == 0 && info->limit_in_pages == 0 &&
           info->seg_not_present == 1 && info->useable == 0;
}

// Old-mode writes clear on base and limit 0 alone.
static constexpr bool LDT_zero(const struct user_desc *info)
{
    return info->base_addr == 0 && info->limit == 0;
}

static constexpr bool desc_empty(const struct desc_struct *d)
{
    return d->a == 0 && d->b == 0;
}

// The reverse of fill_ldt: the record user space reads back.
static constexpr struct user_desc fill_user_desc(unsigned int idx, const struct desc_struct *d)
{
    struct user_desc r = {};
    r.entry_number = idx;
    r.base_addr = (d->a >> 16) | ((d->b & 0xff) << 16) | (d->b & 0xff000000);
    r.limit = (d->a & 0xffff) | (d->b & 0xf0000);
    r.seg_32bit = (d->b >> 22) & 1;
    r.contents = (d->b >> 10) & 3;
    r.read_exec_only = ((d->b >> 9) & 1) ^ 1;
    r.limit_in_pages = (d->b >> 23) & 1;
    r.seg_not_present = ((d->b >> 15) & 1) ^ 1;
    r.useable = (d->b >> 20) & 1;
    return r;
}

#ifndef TOVRA_HOST
// Writes one entry as a single 8-byte store: a CPU loading a selector of
// the table meanwhile sees the old or the new descriptor.
static inline void native_write_ldt_entry(struct desc_struct *ldt, int entry,
                                          const struct desc_struct *d)
{
    set_64bit((volatile u64 *)&ldt[entry], ((u64)d->b << 32) | d->a);
}

// Loads a table of `entries` descriptors at addr into this CPU (0 entries:
// none). Preemption disabled.
static inline void native_set_ldt(const void *addr, unsigned int entries)
{
    if (__builtin_expect(entries == 0, 1)) {
        asm volatile("lldt %w0" : : "q"(0));
        return;
    }
    struct desc_struct d = gdt_entry(0x82, (u32)(unsigned long)addr, entries * LDT_ENTRY_SIZE - 1);
    write_gdt_entry(this_cpu_ptr(&gdt_page)->gdt, GDT_ENTRY_LDT, &d, DESC_LDT);
    asm volatile("lldt %w0" : : "q"(GDT_ENTRY_LDT * 8));
}

static inline void write_ldt_entry(struct desc_struct *ldt, int entry, const struct desc_struct *d)
{
    PVOP_VCALL3(pv_cpu_ops.write_ldt_entry, ldt, entry, d);
}
static inline void set_ldt(const void *addr, unsigned int entries)
{
    PVOP_VCALL2(pv_cpu_ops.set_ldt, addr, entries);
}

// An array becomes, or stops being, an address space's table: a guest's
// hypervisor must know which pages hold descriptors.
static inline void paravirt_alloc_ldt(struct desc_struct *ldt, unsigned int entries)
{
    PVOP_VCALL2(pv_cpu_ops.alloc_ldt, ldt, entries);
}
static inline void paravirt_free_ldt(struct desc_struct *ldt, unsigned int entries)
{
    PVOP_VCALL2(pv_cpu_ops.free_ldt, ldt, entries);
}

static inline void clear_LDT(void)
{
    set_ldt(nullptr, 0);
}

// The address space's table. The size is read first: a table is
// published before its size, so the size never exceeds the table read.
static inline void load_LDT_nolock(mm_context_t *pc)
{
    int entries = __atomic_load_n(&pc->size, __ATOMIC_ACQUIRE);
    const void *ldt = __atomic_load_n(&pc->ldt, __ATOMIC_ACQUIRE);
    set_ldt(ldt, (unsigned int)entries);
}

static inline void load_LDT(mm_context_t *pc)
{
    preempt_disable();
    load_LDT_nolock(pc);
    preempt_enable();
}
#endif
}
#endif
