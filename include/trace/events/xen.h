#pragma once
// The Xen guest's trace events: the per-CPU multicall batch (opened,
// entries taken and filled, arguments extended, callbacks, flushes), the
// paravirtual MMU operations (roots, flushes, pins, page-table pages and
// entry writes) and the descriptor-table changes made by hypercall.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM xen
#include <tovra/trace_events.h>
#include <tovra/cpumask.h>
#include <x86/paravirt_types.h>
#include <x86/pgtable.h>
#include <x86/segment.h>
#include <x86/desc.h>
#include <tovra/xen/interface/xen.h>

struct mm_struct;

// Why a batch was flushed before its section ended. A fixed width: a
// record may hold any value, and its line names the unknown ones.
enum xen_mc_flush_reason : unsigned int {
    XEN_MC_FL_NONE = 0,
    XEN_MC_FL_BATCH = 1,
    XEN_MC_FL_ARGS = 2,
    XEN_MC_FL_CALLBACK = 3,
};

// The outcome of extending the last entry's arguments.
enum xen_mc_extend_args : unsigned int {
    XEN_MC_XE_OK = 0,
    XEN_MC_XE_BAD_OP = 1,
    XEN_MC_XE_NO_SPACE = 2,
};

typedef void (*xen_mc_callback_fn_t)(void *);

// Argument words of one multicall entry.
#define XEN_MC_TRACE_ARGS 6
static_assert(sizeof(((struct multicall_entry *)nullptr)->args) == XEN_MC_TRACE_ARGS * sizeof(unsigned long));

extern "C" {
// "(name)" of a hypercall number, or "" for a number without a name.
const char *xen_hypercall_name(unsigned op);
}

// ---- Multicall batches ----

DECLARE_EVENT_CLASS(xen_mc__batch,
    TP_PROTO(enum paravirt_lazy_mode mode),
    TP_ARGS(mode),
    TP_FIELDS(__field(enum paravirt_lazy_mode, mode)),
    TP_ASSIGN(REC->mode = mode;),
    "start batch LAZY_%s",
    (REC->mode == PARAVIRT_LAZY_MMU) ? "MMU" : (REC->mode == PARAVIRT_LAZY_CPU) ? "CPU" : "NONE")
DEFINE_EVENT(xen_mc__batch, xen_mc_batch, TP_PROTO(enum paravirt_lazy_mode mode), TP_ARGS(mode))
DEFINE_EVENT(xen_mc__batch, xen_mc_issue, TP_PROTO(enum paravirt_lazy_mode mode), TP_ARGS(mode))

TRACE_EVENT(xen_mc_entry,
    TP_PROTO(struct multicall_entry *mc, unsigned nargs),
    TP_ARGS(mc, nargs),
    TP_FIELDS(__field(unsigned int, op) __field(unsigned int, nargs)
              __array(unsigned long, args, 6)),
    // A count past the entry's six words copies only those six.
    TP_ASSIGN(REC->op = (unsigned int)mc->op; REC->nargs = nargs;
              for (unsigned i = 0; i < XEN_MC_TRACE_ARGS; i++)
                  REC->args[i] = i < nargs ? mc->args[i] : 0;),
    "op %u%s args [%lx, %lx, %lx, %lx, %lx, %lx]", REC->op, xen_hypercall_name(REC->op),
    REC->args[0], REC->args[1], REC->args[2], REC->args[3], REC->args[4], REC->args[5])

TRACE_EVENT(xen_mc_entry_alloc,
    TP_PROTO(size_t args),
    TP_ARGS(args),
    TP_FIELDS(__field(size_t, args)),
    TP_ASSIGN(REC->args = args;),
    "alloc entry %zu arg bytes", REC->args)

TRACE_EVENT(xen_mc_callback,
    TP_PROTO(xen_mc_callback_fn_t fn, void *data),
    TP_ARGS(fn, data),
    TP_FIELDS(__field(xen_mc_callback_fn_t, fn) __field(void *, data)),
    TP_ASSIGN(REC->fn = fn; REC->data = data;),
    "callback %pf, data %p", (void *)REC->fn, REC->data)

TRACE_EVENT(xen_mc_flush_reason,
    TP_PROTO(enum xen_mc_flush_reason reason),
    TP_ARGS(reason),
    TP_FIELDS(__field(enum xen_mc_flush_reason, reason)),
    TP_ASSIGN(REC->reason = reason;),
    "flush reason %s",
    (REC->reason == XEN_MC_FL_NONE) ? "NONE" : (REC->reason == XEN_MC_FL_BATCH) ? "BATCH"
    : (REC->reason == XEN_MC_FL_ARGS) ? "ARGS" : (REC->reason == XEN_MC_FL_CALLBACK) ? "CALLBACK"
    : "??")

TRACE_EVENT(xen_mc_flush,
    TP_PROTO(unsigned mcidx, unsigned argidx, unsigned cbidx),
    TP_ARGS(mcidx, argidx, cbidx),
    TP_FIELDS(__field(unsigned, mcidx) __field(unsigned, argidx) __field(unsigned, cbidx)),
    TP_ASSIGN(REC->mcidx = mcidx; REC->argidx = argidx; REC->cbidx = cbidx;),
    "flushing %u hypercalls, %u arg bytes, %u callbacks", REC->mcidx, REC->argidx, REC->cbidx)

TRACE_EVENT(xen_mc_extend_args,
    TP_PROTO(unsigned long op, size_t args, enum xen_mc_extend_args res),
    TP_ARGS(op, args, res),
    TP_FIELDS(__field(unsigned int, op) __field(size_t, args)
              __field(enum xen_mc_extend_args, res)),
    TP_ASSIGN(REC->op = (unsigned int)op; REC->args = args; REC->res = res;),
    "extending op %u%s by %zu bytes res %s", REC->op, xen_hypercall_name(REC->op), REC->args,
    (REC->res == XEN_MC_XE_OK) ? "OK" : (REC->res == XEN_MC_XE_BAD_OP) ? "BAD_OP"
    : (REC->res == XEN_MC_XE_NO_SPACE) ? "NO_SPACE" : "???")

// ---- The MMU ----

TRACE_EVENT(xen_mmu_set_pte_at,
    TP_PROTO(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pteval),
    TP_ARGS(mm, addr, ptep, pteval),
    TP_FIELDS(__field(struct mm_struct *, mm) __field(unsigned long, addr)
              __field(pte_t *, ptep) __field(pteval_t, pteval)),
    TP_ASSIGN(REC->mm = mm; REC->addr = addr; REC->ptep = ptep; REC->pteval = pteval.pte;),
    "mm %p addr %lx ptep %p pteval %0*llx (raw %0*llx)", REC->mm, REC->addr, REC->ptep,
    (int)sizeof(pteval_t) * 2, (unsigned long long)pte_val(native_make_pte(REC->pteval)),
    (int)sizeof(pteval_t) * 2, (unsigned long long)REC->pteval)

DECLARE_EVENT_CLASS(xen_mmu__set_pte,
    TP_PROTO(pte_t *ptep, pte_t pteval),
    TP_ARGS(ptep, pteval),
    TP_FIELDS(__field(pte_t *, ptep) __field(pteval_t, pteval)),
    TP_ASSIGN(REC->ptep = ptep; REC->pteval = pteval.pte;),
    "ptep %p pteval %0*llx (raw %0*llx)", REC->ptep,
    (int)sizeof(pteval_t) * 2, (unsigned long long)pte_val(native_make_pte(REC->pteval)),
    (int)sizeof(pteval_t) * 2, (unsigned long long)REC->pteval)
DEFINE_EVENT(xen_mmu__set_pte, xen_mmu_set_pte, TP_PROTO(pte_t *ptep, pte_t pteval),
             TP_ARGS(ptep, pteval))
DEFINE_EVENT(xen_mmu__set_pte, xen_mmu_set_pte_atomic, TP_PROTO(pte_t *ptep, pte_t pteval),
             TP_ARGS(ptep, pteval))

TRACE_EVENT(xen_mmu_set_domain_pte,
    TP_PROTO(pte_t *ptep, pte_t pteval, unsigned domid),
    TP_ARGS(ptep, pteval, domid),
    TP_FIELDS(__field(pte_t *, ptep) __field(pteval_t, pteval) __field(unsigned, domid)),
    TP_ASSIGN(REC->ptep = ptep; REC->pteval = pteval.pte; REC->domid = domid;),
    "ptep %p pteval %0*llx (raw %0*llx) domid %u", REC->ptep,
    (int)sizeof(pteval_t) * 2, (unsigned long long)pte_val(native_make_pte(REC->pteval)),
    (int)sizeof(pteval_t) * 2, (unsigned long long)REC->pteval, REC->domid)

TRACE_EVENT(xen_mmu_set_pmd,
    TP_PROTO(pmd_t *pmdp, pmd_t pmdval),
    TP_ARGS(pmdp, pmdval),
    TP_FIELDS(__field(pmd_t *, pmdp) __field(pmdval_t, pmdval)),
    TP_ASSIGN(REC->pmdp = pmdp; REC->pmdval = pmdval.pmd;),
    "pmdp %p pmdval %0*llx (raw %0*llx)", REC->pmdp,
    (int)sizeof(pmdval_t) * 2, (unsigned long long)pmd_val(native_make_pmd(REC->pmdval)),
    (int)sizeof(pmdval_t) * 2, (unsigned long long)REC->pmdval)

TRACE_EVENT(xen_mmu_set_pud,
    TP_PROTO(pud_t *pudp, pud_t pudval),
    TP_ARGS(pudp, pudval),
    TP_FIELDS(__field(pud_t *, pudp) __field(pudval_t, pudval)),
    TP_ASSIGN(REC->pudp = pudp; REC->pudval = pud_val(pudval);),
    "pudp %p pudval %0*llx (raw %0*llx)", REC->pudp,
    (int)sizeof(pudval_t) * 2, (unsigned long long)pgd_val(native_make_pgd(REC->pudval)),
    (int)sizeof(pudval_t) * 2, (unsigned long long)REC->pudval)

TRACE_EVENT(xen_mmu_pte_clear,
    TP_PROTO(struct mm_struct *mm, unsigned long addr, pte_t *ptep),
    TP_ARGS(mm, addr, ptep),
    TP_FIELDS(__field(struct mm_struct *, mm) __field(unsigned long, addr)
              __field(pte_t *, ptep)),
    TP_ASSIGN(REC->mm = mm; REC->addr = addr; REC->ptep = ptep;),
    "mm %p addr %lx ptep %p", REC->mm, REC->addr, REC->ptep)

TRACE_EVENT(xen_mmu_pmd_clear,
    TP_PROTO(pmd_t *pmdp),
    TP_ARGS(pmdp),
    TP_FIELDS(__field(pmd_t *, pmdp)),
    TP_ASSIGN(REC->pmdp = pmdp;),
    "pmdp %p", REC->pmdp)

TRACE_EVENT(xen_mmu_pgd_clear,
    TP_PROTO(pgd_t *pgdp),
    TP_ARGS(pgdp),
    TP_FIELDS(__field(pgd_t *, pgdp)),
    TP_ASSIGN(REC->pgdp = pgdp;),
    "pgdp %p", REC->pgdp)

DECLARE_EVENT_CLASS(xen_mmu_ptep_modify_prot,
    TP_PROTO(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pteval),
    TP_ARGS(mm, addr, ptep, pteval),
    TP_FIELDS(__field(struct mm_struct *, mm) __field(unsigned long, addr)
              __field(pte_t *, ptep) __field(pteval_t, pteval)),
    TP_ASSIGN(REC->mm = mm; REC->addr = addr; REC->ptep = ptep; REC->pteval = pteval.pte;),
    "mm %p addr %lx ptep %p pteval %0*llx (raw %0*llx)", REC->mm, REC->addr, REC->ptep,
    (int)sizeof(pteval_t) * 2, (unsigned long long)pte_val(native_make_pte(REC->pteval)),
    (int)sizeof(pteval_t) * 2, (unsigned long long)REC->pteval)
DEFINE_EVENT(xen_mmu_ptep_modify_prot, xen_mmu_ptep_modify_prot_start,
             TP_PROTO(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pteval),
             TP_ARGS(mm, addr, ptep, pteval))
DEFINE_EVENT(xen_mmu_ptep_modify_prot, xen_mmu_ptep_modify_prot_commit,
             TP_PROTO(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pteval),
             TP_ARGS(mm, addr, ptep, pteval))

TRACE_EVENT(xen_mmu_alloc_ptpage,
    TP_PROTO(struct mm_struct *mm, unsigned long pfn, unsigned level, bool pinned),
    TP_ARGS(mm, pfn, level, pinned),
    TP_FIELDS(__field(struct mm_struct *, mm) __field(unsigned long, pfn)
              __field(unsigned, level) __field(bool, pinned)),
    TP_ASSIGN(REC->mm = mm; REC->pfn = pfn; REC->level = level; REC->pinned = pinned;),
    "mm %p  pfn %lx  level %d  %spinned", REC->mm, REC->pfn, REC->level,
    REC->pinned ? "" : "un")

TRACE_EVENT(xen_mmu_release_ptpage,
    TP_PROTO(unsigned long pfn, unsigned level, bool pinned),
    TP_ARGS(pfn, level, pinned),
    TP_FIELDS(__field(unsigned long, pfn) __field(unsigned, level) __field(bool, pinned)),
    TP_ASSIGN(REC->pfn = pfn; REC->level = level; REC->pinned = pinned;),
    "pfn %lx  level %d  %spinned", REC->pfn, REC->level, REC->pinned ? "" : "un")

DECLARE_EVENT_CLASS(xen_mmu_pgd,
    TP_PROTO(struct mm_struct *mm, pgd_t *pgd),
    TP_ARGS(mm, pgd),
    TP_FIELDS(__field(struct mm_struct *, mm) __field(pgd_t *, pgd)),
    TP_ASSIGN(REC->mm = mm; REC->pgd = pgd;),
    "mm %p pgd %p", REC->mm, REC->pgd)
DEFINE_EVENT(xen_mmu_pgd, xen_mmu_pgd_pin, TP_PROTO(struct mm_struct *mm, pgd_t *pgd),
             TP_ARGS(mm, pgd))
DEFINE_EVENT(xen_mmu_pgd, xen_mmu_pgd_unpin, TP_PROTO(struct mm_struct *mm, pgd_t *pgd),
             TP_ARGS(mm, pgd))

// The record is the common header alone: the argument is never stored.
TRACE_EVENT(xen_mmu_flush_tlb_all,
    TP_PROTO(int x),
    TP_ARGS(x),
    TP_FIELDS(__array(char, x, 0)),
    TP_ASSIGN((void)REC;),
    "%s", ((void)REC, ""))

TRACE_EVENT(xen_mmu_flush_tlb,
    TP_PROTO(int x),
    TP_ARGS(x),
    TP_FIELDS(__array(char, x, 0)),
    TP_ASSIGN((void)REC;),
    "%s", ((void)REC, ""))

TRACE_EVENT(xen_mmu_flush_tlb_single,
    TP_PROTO(unsigned long addr),
    TP_ARGS(addr),
    TP_FIELDS(__field(unsigned long, addr)),
    TP_ASSIGN(REC->addr = addr;),
    "addr %lx", REC->addr)

TRACE_EVENT(xen_mmu_flush_tlb_others,
    TP_PROTO(const struct cpumask *cpus, struct mm_struct *mm, unsigned long addr,
             unsigned long end),
    TP_ARGS(cpus, mm, addr, end),
    TP_FIELDS(__field(unsigned, ncpus) __field(struct mm_struct *, mm)
              __field(unsigned long, addr) __field(unsigned long, end)),
    TP_ASSIGN(REC->ncpus = cpumask_weight(cpus); REC->mm = mm; REC->addr = addr;
              REC->end = end;),
    "ncpus %d mm %p addr %lx, end %lx", REC->ncpus, REC->mm, REC->addr, REC->end)

TRACE_EVENT(xen_mmu_write_cr3,
    TP_PROTO(bool kernel, unsigned long cr3),
    TP_ARGS(kernel, cr3),
    TP_FIELDS(__field(bool, kernel) __field(unsigned long, cr3)),
    TP_ASSIGN(REC->kernel = kernel; REC->cr3 = cr3;),
    "%s cr3 %lx", REC->kernel ? "kernel" : "user", REC->cr3)

// ---- Descriptor tables ----

TRACE_EVENT(xen_cpu_write_ldt_entry,
    TP_PROTO(struct desc_struct *dt, int entrynum, u64 desc),
    TP_ARGS(dt, entrynum, desc),
    TP_FIELDS(__field(struct desc_struct *, dt) __field(int, entrynum) __field(u64, desc)),
    TP_ASSIGN(REC->dt = dt; REC->entrynum = entrynum; REC->desc = desc;),
    "dt %p  entrynum %d  entry %016llx", REC->dt, REC->entrynum,
    (unsigned long long)REC->desc)

TRACE_EVENT(xen_cpu_write_idt_entry,
    TP_PROTO(gate_desc *dt, int entrynum, const gate_desc *ent),
    TP_ARGS(dt, entrynum, ent),
    TP_FIELDS(__field(gate_desc *, dt) __field(int, entrynum)),
    TP_ASSIGN(REC->dt = dt; REC->entrynum = entrynum;),
    "dt %p  entrynum %d", REC->dt, REC->entrynum)

TRACE_EVENT(xen_cpu_load_idt,
    TP_PROTO(const struct desc_ptr *desc),
    TP_ARGS(desc),
    TP_FIELDS(__field(unsigned long, addr)),
    TP_ASSIGN(REC->addr = desc->address;),
    "addr %lx", REC->addr)

TRACE_EVENT(xen_cpu_write_gdt_entry,
    TP_PROTO(struct desc_struct *dt, int entrynum, const void *desc, int type),
    TP_ARGS(dt, entrynum, desc, type),
    TP_FIELDS(__field(u64, desc) __field(struct desc_struct *, dt) __field(int, entrynum)
              __field(int, type)),
    TP_ASSIGN(memcpy(&REC->desc, desc, sizeof(REC->desc)); REC->dt = dt;
              REC->entrynum = entrynum; REC->type = type;),
    "dt %p  entrynum %d  type %d  desc %016llx", REC->dt, REC->entrynum, REC->type,
    (unsigned long long)REC->desc)

TRACE_EVENT(xen_cpu_set_ldt,
    TP_PROTO(const void *addr, unsigned entries),
    TP_ARGS(addr, entries),
    TP_FIELDS(__field(const void *, addr) __field(unsigned, entries)),
    TP_ASSIGN(REC->addr = addr; REC->entries = entries;),
    "addr %p  entries %u", REC->addr, REC->entries)
