#pragma once
// Host tests only: a recording stand-in for the hypervisor under
// xen_hypercall_raw. Every call is recorded with its arguments (a multicall
// also records each of its entries, marked with the batch it came in, and
// the requests mmu_update and mmuext_op point at); each call is answered by
// the test's script, or 0.
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>
#include <tovra/xen/interface/xen.h>
#include <x86/paravirt_types.h>
#include <x86/xen/page.h>
#include <x86/xen/pv.h>

struct xen_mock_call {
    unsigned op;
    unsigned long a[5];
    int batch;                          // 0: a direct call; N: inside the Nth multicall
    std::vector<struct mmu_update> mmu; // the requests of an mmu_update
    std::vector<struct mmuext_op> ext;  // the commands of an mmuext_op
};

struct xen_mock {
    std::vector<xen_mock_call> calls;
    int multicalls = 0;
    // The hypervisor's answer to one call (direct or inside a multicall).
    std::function<long(const xen_mock_call &)> answer;

    // The calls of one kind, in order.
    std::vector<xen_mock_call> of(unsigned op) const
    {
        std::vector<xen_mock_call> r;
        for (const auto &c : calls)
            if (c.op == op)
                r.push_back(c);
        return r;
    }
};

// Installed for its lifetime: the mock answers, this CPU starts outside any
// lazy mode with an empty batch, and interrupts are on.
class xen_mock_scope {
public:
    xen_mock_scope();
    ~xen_mock_scope();
    xen_mock m;
};

// The lazy mode paravirt_get_lazy_mode reports to the code under test.
extern enum paravirt_lazy_mode xen_mock_lazy_mode;

// The break area the start-up code takes pages from: every piece handed out
// since the last reset, freed by it.
void xen_mock_brk_reset();
// The pieces handed out, in order.
const std::vector<void *> &xen_mock_brk_pieces();
// Called with each new piece and its size (until the next reset).
extern std::function<void(void *, size_t)> xen_mock_brk_hook;
extern int xen_mock_brk_pages;
// Calls of paravirt_end_context_switch.
extern int xen_mock_end_context_switches;

// A domain of nr_pages whose PFN n is backed by machine frame 0x50000 + n,
// the list in whole pages, page-aligned, as the hypervisor hands it out.
struct p2m_domain {
    explicit p2m_domain(unsigned long nr_pages)
        : list_pages((nr_pages + 1023) / 1024 + 1),
          list((unsigned long *)aligned_alloc(4096, list_pages * 4096))
    {
        for (unsigned long i = 0; i < list_pages * 1024; i++)
            list[i] = i < nr_pages ? 0x50000 + i : 0xdeadbeef;
        si.nr_pages = nr_pages;
        si.mfn_list = (unsigned long)list;
        saved = xen_start_info;
        xen_start_info = &si;
        xen_build_dynamic_phys_to_machine();
    }
    ~p2m_domain()
    {
        xen_start_info = saved;
        xen_mock_brk_reset();
        free(list);
    }
    unsigned long list_pages;
    unsigned long *list;
    struct start_info si {};
    struct start_info *saved;
};


// lookup_address() finds no entry for this direct-map address (0: none).
extern unsigned long xen_mock_unmapped_addr;

// What the paravirt_patch_default double returns.
#define XEN_MOCK_DEFAULT_PATCH 0xdefau

// Doubles of what the MMU table reaches (recorded for the tests).
extern std::vector<int> xen_mock_leave_mm_cpus;      // leave_mm(cpu)
extern std::vector<int> xen_mock_ipi_cpus;           // smp_call_function_many targets
extern int xen_mock_paging_inits;
extern std::vector<std::pair<unsigned, u64>> xen_mock_fixmaps;      // __native_set_fixmap
extern std::vector<std::pair<unsigned long, u64>> xen_mock_pte_vaddr; // set_pte_vaddr
// apply_to_page_range's entries: page i of the range from base is ptes[i];
// the walk fails at page fail_at (-1: never).
extern pte_t *xen_mock_ptes;
extern unsigned long xen_mock_ptes_base;
extern int xen_mock_ptes_fail_at;
extern int (*xen_mock_oldmem_fn)(unsigned long);
// Scratch pages taken and not yet put back.
extern int xen_mock_scratch_taken;
