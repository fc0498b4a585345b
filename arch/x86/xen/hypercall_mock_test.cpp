// The recording hypervisor stand-in of the host tests (hypercall_mock.h).
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include "hypercall_mock.h"
#include <x86/irqflags.h>
#include <x86/xen/hypercall_hook.h>
#include "multicalls.h"
#include <tovra/notifier.h>
#include <x86/segment.h>
#include <x86/msr.h>
#include <x86/pgalloc.h>
#include <tovra/list.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>

enum paravirt_lazy_mode xen_mock_lazy_mode = PARAVIRT_LAZY_NONE;

namespace {

xen_mock *active;

xen_mock_call record(unsigned op, const unsigned long *a, int batch)
{
    xen_mock_call c{};
    c.op = op;
    for (int i = 0; i < 5; i++)
        c.a[i] = a[i];
    c.batch = batch;
    if (op == __HYPERVISOR_mmu_update && a[1] <= 4096) {
        auto *req = (const struct mmu_update *)a[0];
        c.mmu.assign(req, req + a[1]);
    } else if (op == __HYPERVISOR_mmuext_op && a[1] <= 4096) {
        auto *cmd = (const struct mmuext_op *)a[0];
        c.ext.assign(cmd, cmd + a[1]);
    }
    return c;
}

long answer(const xen_mock_call &c)
{
    return active->answer ? active->answer(c) : 0;
}

} // namespace

extern "C" long xen_hypercall_raw(unsigned int op, unsigned long a1, unsigned long a2,
                                  unsigned long a3, unsigned long a4, unsigned long a5)
{
    const unsigned long a[5] = { a1, a2, a3, a4, a5 };
    if (!active) {
        ADD_FAILURE() << "hypercall " << op << " without a mock";
        return -38;
    }
    if (op != __HYPERVISOR_multicall) {
        active->calls.push_back(record(op, a, 0));
        return answer(active->calls.back());
    }
    int batch = ++active->multicalls;
    xen_mock_call outer = record(op, a, 0);
    active->calls.push_back(outer);
    long r = answer(outer);
    if (r != 0)
        return r;
    auto *mc = (struct multicall_entry *)a1;
    for (unsigned long i = 0; i < a2; i++) {
        active->calls.push_back(record((unsigned)mc[i].op, mc[i].args, batch));
        mc[i].result = (xen_ulong_t)answer(active->calls.back());
    }
    return 0;
}

// The wrappers of <tovra/xen/hypercall.h> reach the same recorder.
extern "C" long xen_mock_hypercall(unsigned int op, unsigned long a1, unsigned long a2,
                                   unsigned long a3, unsigned long a4, unsigned long a5)
{
    return xen_hypercall_raw(op, a1, a2, a3, a4, a5);
}

extern "C" enum paravirt_lazy_mode paravirt_get_lazy_mode(void) { return xen_mock_lazy_mode; }
extern "C" void paravirt_leave_lazy_mmu(void)
{
    EXPECT_EQ(xen_mock_lazy_mode, PARAVIRT_LAZY_MMU);
    xen_mock_lazy_mode = PARAVIRT_LAZY_NONE;
}

xen_mock_scope::xen_mock_scope()
{
    active = &m;
    xen_mock_lazy_mode = PARAVIRT_LAZY_NONE;
    arch_local_irq_enable();
}

xen_mock_scope::~xen_mock_scope()
{
    // Nothing a test queued may leak into the next one.
    struct mc_buffer *b = this_cpu_ptr(&mc_buffer);
    b->mcidx = b->argidx = b->cbidx = 0;
    active = nullptr;
    xen_mock_lazy_mode = PARAVIRT_LAZY_NONE;
    arch_local_irq_enable();
}

int xen_mock_brk_pages;
std::function<void(void *, size_t)> xen_mock_brk_hook;
static std::vector<void *> brk_pieces;

extern "C" void *extend_brk_nopanic(size_t size, size_t align)
{
    void *p = ::aligned_alloc(align < 16 ? 16 : align, (size + align - 1) / align * align);
    if (!p)
        return nullptr;
    ::memset(p, 0, size);
    brk_pieces.push_back(p);
    xen_mock_brk_pages += (int)((size + 4095) / 4096);
    if (xen_mock_brk_hook)
        xen_mock_brk_hook(p, size);
    return p;
}

const std::vector<void *> &xen_mock_brk_pieces() { return brk_pieces; }

void xen_mock_brk_reset()
{
    for (void *p : brk_pieces)
        ::free(p);
    brk_pieces.clear();
    xen_mock_brk_pages = 0;
    xen_mock_brk_hook = nullptr;
}


// The direct map as the override code sees it: every page mapped at 4 KiB
// except the one a test names.
unsigned long xen_mock_unmapped_addr;

extern "C" pte_t *lookup_address(unsigned long address, unsigned int *level)
{
    static pte_t pte;
    *level = PG_LEVEL_4K;
    return address == xen_mock_unmapped_addr ? nullptr : &pte;
}

// The paravirtual patcher's helpers (paravirt.cpp is kernel-only): the
// default patch answers XEN_MOCK_DEFAULT_PATCH so a test sees it chosen.
extern "C" unsigned paravirt_patch_insns(void *insnbuf, unsigned len, const char *start,
                                         const char *end)
{
    if (!start || (unsigned)(end - start) > len)
        return len;
    ::memcpy(insnbuf, start, (size_t)(end - start));
    return (unsigned)(end - start);
}

extern "C" unsigned paravirt_patch_default(u8, u16, void *, unsigned long, unsigned)
{
    return XEN_MOCK_DEFAULT_PATCH;
}

// What the processor operations reach outside the files under test.
extern "C" int xen_physdev_op_compat(int cmd, void *arg)
{
    return (int)xen_hypercall_raw(__HYPERVISOR_physdev_op_compat, (unsigned long)cmd,
                                  (unsigned long)arg, 0, 0, 0);
}
DEFINE_PER_CPU_PAGE_ALIGNED(struct gdt_page, gdt_page);
int xen_mock_end_context_switches;
extern "C" void paravirt_end_context_switch(struct task_struct *) { xen_mock_end_context_switches++; }
extern "C" void (*pm_power_off)(void);
void (*pm_power_off)(void);
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
// A write that reaches the processor: refused, so that a test sees it got
// this far.
extern "C" PV_ABI int native_write_msr_safe(unsigned int, unsigned, unsigned) { return -5; }
// The boot CPU limit (init/main.cpp in the kernel).
#include <tovra/smp.h>
unsigned int setup_max_cpus = 8;
// The list of top levels (arch/x86/mm/pgtable.cpp in the kernel).
DEFINE_SPINLOCK(pgd_lock);
LIST_HEAD(pgd_list);
struct mm_struct init_mm;

// What the MMU table and the boot tables reach outside the files under
// test (paravirt.cpp, the boot head, tlb.cpp, fixmap.cpp are kernel-only);
// xen_features, x86_init and swapper_pg_dir come from time_test.cpp and
// smp_pv_test.cpp.
#include <tovra/cpumask.h>
#include <tovra/percpu.h>
#include <tovra/xen/features.h>
#include <x86/fixmap.h>
#include <x86/paravirt.h>
#include <x86/tlbflush.h>
#include <x86/x86_init.h>
#include "host_cpus.h"
#include <tovra/errno.h>

struct pv_mmu_ops pv_mmu_ops;
struct page *mem_map;
alignas(4096) pgd_t initial_page_table[512];
extern "C" {
alignas(4096) char empty_zero_page[4096];
}
DEFINE_PER_CPU_SHARED_ALIGNED(struct tlb_state, cpu_tlbstate);

std::vector<int> xen_mock_leave_mm_cpus;
std::vector<int> xen_mock_ipi_cpus;
int xen_mock_paging_inits;
std::vector<std::pair<unsigned, u64>> xen_mock_fixmaps;
std::vector<std::pair<unsigned long, u64>> xen_mock_pte_vaddr;
pte_t *xen_mock_ptes;
unsigned long xen_mock_ptes_base;
int xen_mock_ptes_fail_at = -1;

extern "C" void leave_mm(int cpu) { xen_mock_leave_mm_cpus.push_back(cpu); }
extern "C" void paging_init(void) { xen_mock_paging_inits++; }
extern "C" void paravirt_enter_lazy_mmu(void) { xen_mock_lazy_mode = PARAVIRT_LAZY_MMU; }
extern "C" void paravirt_flush_lazy_mmu(void) { xen_mc_flush(); }
extern "C" PV_ABI u64 __ptep_modify_prot_start(struct mm_struct *, unsigned long, u64 *ptep)
{
    return *ptep;
}
extern "C" PV_ABI void __ptep_modify_prot_commit(struct mm_struct *, unsigned long, u64 *ptep,
                                                 u64 pte)
{
    *ptep = pte;
}
// The calls run on each CPU of the mask but the caller, in turn.
extern "C" void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func,
                                       void *info, bool wait)
{
    EXPECT_TRUE(wait);
    int self = smp_processor_id();
    int cpu;
    for_each_cpu(cpu, mask) {
        if (cpu == self || !cpu_online(cpu))
            continue;
        xen_mock_ipi_cpus.push_back(cpu);
        host_on_cpu on(cpu);
        func(info);
    }
}
extern "C" void __native_set_fixmap(enum fixed_addresses idx, pte_t pte)
{
    xen_mock_fixmaps.push_back({ (unsigned)idx, pte.pte });
}
extern "C" void set_pte_vaddr(unsigned long vaddr, pte_t pte)
{
    xen_mock_pte_vaddr.push_back({ vaddr, pte.pte });
}
// The user range's entries are xen_mock_ptes from xen_mock_ptes_base on;
// the walk fails at page xen_mock_ptes_fail_at.
extern "C" int apply_to_page_range(struct mm_struct *, unsigned long addr, unsigned long size,
                                   pte_fn_t fn, void *data)
{
    for (unsigned long a = addr; a < addr + size; a += PAGE_SIZE) {
        long i = (long)((a - xen_mock_ptes_base) / PAGE_SIZE);
        if (i == xen_mock_ptes_fail_at)
            return -ENOMEM;
        if (int r = fn(&xen_mock_ptes[i], nullptr, a, data); r)
            return r;
    }
    return 0;
}
int (*xen_mock_oldmem_fn)(unsigned long);
extern "C" int register_oldmem_pfn_is_ram(int (*fn)(unsigned long))
{
    xen_mock_oldmem_fn = fn;
    return 0;
}
asm(".pushsection .text\n.globl _paravirt_nop\n.type _paravirt_nop,@function\n"
    "_paravirt_nop:\n\tret\n.size _paravirt_nop,.-_paravirt_nop\n.popsection\n");
// The balloon's scratch page (balloon.cpp is kernel-only): one page, taken
// with preemption off.
alignas(4096) static char scratch_page[4096];
int xen_mock_scratch_taken;
extern "C" struct page *get_balloon_scratch_page(void)
{
    preempt_disable();
    xen_mock_scratch_taken++;
    return virt_to_page(scratch_page);
}
extern "C" void put_balloon_scratch_page(void)
{
    xen_mock_scratch_taken--;
    preempt_enable();
}
