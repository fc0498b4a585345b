// The batch's trace events in the order the batch fires them, around
// flushes that a full batch and full callback slots force. The simulator
// plays the hypervisor's multicall (every entry succeeds).
#include "../kernel/hvsim_xen_ktest.h"
#include "../../../kernel/trace/event_tables_ktest.h"
#include "cpu_ops_pv.h"
#include "multicalls.h"
#include <tovra/ktest.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <x86/desc.h>
#include <x86/xen/pv.h>
#include <tovra/preempt.h>
#include <tovra/smp.h>
#include <trace/events/xen.h>

using namespace event_tables_ktest;

namespace {

long answer_multicall(const hvsim::xen::hcall_regs &r)
{
    auto *mc = (struct multicall_entry *)r.a1;
    for (unsigned long i = 0; i < r.a2; i++)
        mc[i].result = 0;
    return 0;
}

long answer_fpu(const hvsim::xen::hcall_regs &) { return 0; }

void mc_ktest_cb(void *) {}

// What one expected record is: its event, and for a flush its counts.
struct want {
    const char *event;
    unsigned a = 0, b = 0, c = 0;    // mcidx, argidx, cbidx; or the reason
};

// Runs body inside a section outside every lazy mode and checks the "xen"
// records this CPU wrote, in order.
template <class Body> void expect_records(struct ktest *__kt, Body body, const want *w, int nw)
{
    hvsim::xen::hcall_hook old_mc = hvsim::xen::set_hypercall_hook(__HYPERVISOR_multicall, answer_multicall);
    hvsim::xen::hcall_hook old_fpu =
        hvsim::xen::set_hypercall_hook(__HYPERVISOR_fpu_taskswitch, answer_fpu);
    records recs(128);
    KASSERT(recs.r);
    int cpu;
    {
        events_on on("xen");
        KASSERT(on.ok);
        preempt_disable();
        cpu = smp_processor_id();
        xen_mc_batch();
        body();
        xen_mc_issue(PARAVIRT_LAZY_NONE);
        preempt_enable();
        KEXPECT_EQ(trace_set_clr_event("xen", nullptr, 0), 0);
        // Only "xen" is on.
        recs.take([](const unsigned char *, int len) { return len >= 16; });
    }
    hvsim::xen::set_hypercall_hook(__HYPERVISOR_multicall, old_mc);
    hvsim::xen::set_hypercall_hook(__HYPERVISOR_fpu_taskswitch, old_fpu);
    int k = 0;
    for (int i = 0; i < recs.n && k <= nw; i++) {
        if (recs.r[i].cpu != cpu)
            continue;
        if (k == nw) {
            KEXPECT(false, "record %d past the %d expected", k, nw);
            break;
        }
        int type = event_type("xen", w[k].event);
        KEXPECT_EQ(recs.r[i].type(), type, "record %d: want %s", k, w[k].event);
        if (!strcmp(w[k].event, "xen_mc_flush")) {
            KEXPECT_EQ(recs.r[i].at<u32>(16), w[k].a, "record %d mcidx", k);
            KEXPECT_EQ(recs.r[i].at<u32>(20), w[k].b, "record %d argidx", k);
            KEXPECT_EQ(recs.r[i].at<u32>(24), w[k].c, "record %d cbidx", k);
        } else if (!strcmp(w[k].event, "xen_mc_flush_reason")) {
            KEXPECT_EQ(recs.r[i].at<u32>(16), w[k].a, "record %d reason", k);
        } else if (!strcmp(w[k].event, "xen_mc_entry")) {
            // op, nargs, then the one word and five zero words
            KEXPECT_EQ(recs.r[i].at<u32>(16), (u32)__HYPERVISOR_fpu_taskswitch, "record %d", k);
            KEXPECT_EQ(recs.r[i].at<u32>(20), 1u, "record %d nargs", k);
            KEXPECT_EQ(recs.r[i].at<u32>(24), w[k].a, "record %d word 0", k);
            for (unsigned off = 28; off < 48; off += 4)
                KEXPECT_EQ(recs.r[i].at<u32>(off), 0u, "record %d at %u", k, off);
        }
        k++;
    }
    KEXPECT_EQ(k, nw);
}

void queue_fpu(unsigned long set)
{
    struct multicall_space s = __xen_mc_entry(0);
    MULTI_fpu_taskswitch(s.mc, (int)set);
}

} // namespace

KTEST(hvsim_xen_hvm, multicall_events_around_a_full_batch)
{
    // 32 entries fill the batch; the 33rd records its allocation, then the
    // reason and the flush of the 32, then its own entry.
    static want w[1 + 2 * MC_BATCH + 3 + 1 + 2];
    int n = 0;
    w[n++] = { "xen_mc_batch" };
    for (unsigned i = 0; i < MC_BATCH; i++) {
        w[n++] = { "xen_mc_entry_alloc" };
        w[n++] = { "xen_mc_entry", i & 1 };
    }
    w[n++] = { "xen_mc_entry_alloc" };
    w[n++] = { "xen_mc_flush_reason", XEN_MC_FL_BATCH };
    w[n++] = { "xen_mc_flush", MC_BATCH, 0, 0 };
    w[n++] = { "xen_mc_entry", MC_BATCH & 1 };
    w[n++] = { "xen_mc_issue" };
    w[n++] = { "xen_mc_flush", 1, 0, 0 };
    expect_records(__kt, [] {
        for (unsigned long i = 0; i <= MC_BATCH; i++)
            queue_fpu(i & 1);
    }, w, n);
}

KTEST(hvsim_xen_hvm, multicall_events_around_full_callbacks)
{
    // The 33rd callback forces the flush first and is recorded after it,
    // just before it is stored.
    static want w[3 + MC_BATCH + 3 + 2];
    int n = 0;
    w[n++] = { "xen_mc_batch" };
    w[n++] = { "xen_mc_entry_alloc" };
    w[n++] = { "xen_mc_entry", 1 };
    for (unsigned i = 0; i < MC_BATCH; i++)
        w[n++] = { "xen_mc_callback" };
    w[n++] = { "xen_mc_flush_reason", XEN_MC_FL_CALLBACK };
    w[n++] = { "xen_mc_flush", 1, 0, MC_BATCH };
    w[n++] = { "xen_mc_callback" };
    w[n++] = { "xen_mc_issue" };
    w[n++] = { "xen_mc_flush", 0, 0, 1 };
    expect_records(__kt, [] {
        queue_fpu(1);
        for (unsigned i = 0; i <= MC_BATCH; i++)
            xen_mc_callback(mc_ktest_cb, nullptr);
    }, w, n);
}

namespace {

long answer_ok(const hvsim::xen::hcall_regs &) { return 0; }

} // namespace

// The paravirtual guest's page-table and descriptor-table operations record
// their events with what they were given, also where they then stop early
// (an unpinned address space, a system descriptor). A scratch page stands in
// for every table; the simulator answers the hypercalls. Only operations
// that need no frame translation run here: this guest has no frame table.
KTEST(hvsim_xen_hvm, pv_table_operations_record_their_events)
{
    // A batch of one goes to its hypercall directly.
    const unsigned nrs[] = { __HYPERVISOR_multicall, __HYPERVISOR_set_trap_table,
                             __HYPERVISOR_mmuext_op };
    hvsim::xen::hcall_hook old[3];
    for (int i = 0; i < 3; i++)
        old[i] = hvsim::xen::set_hypercall_hook(nrs[i], i ? answer_ok : answer_multicall);
    unsigned long scratch = get_zeroed_page(GFP_KERNEL);
    KASSERT(scratch);
    auto *dt = (struct desc_struct *)scratch;
    unsigned long pfn = page_to_pfn(virt_to_page((void *)scratch));
    const struct desc_struct seg = { 0x0000ffffu, 0x00cf9300u };
    records recs(64);
    KASSERT(recs.r);
    int cpu;
    struct desc_ptr idt;
    store_idt(&idt);
    {
        events_on on("xen");
        KASSERT(on.ok);
        preempt_disable();
        cpu = smp_processor_id();
        xen_alloc_pmd(&init_mm, pfn);
        xen_alloc_pte(&init_mm, pfn);
        xen_release_pte(pfn);
        xen_set_ldt(dt, 3);
        xen_write_gdt_entry(dt, 5, &seg, DESC_TSS);
        xen_load_idt(&idt);
        xen_write_idt_entry((gate_desc *)scratch, 9, (const gate_desc *)&seg);
        preempt_enable();
        KEXPECT_EQ(trace_set_clr_event("xen", nullptr, 0), 0);
        recs.take([](const unsigned char *, int len) { return len >= 16; });
    }
    for (int i = 0; i < 3; i++)
        hvsim::xen::set_hypercall_hook(nrs[i], old[i]);

    // Each event once, in call order, with one field that tells it apart.
    struct {
        const char *event;
        unsigned off;
        unsigned long value;
    } const want[] = {
        { "xen_mmu_alloc_ptpage", 24, 2 },
        { "xen_mmu_alloc_ptpage", 24, 3 },
        { "xen_mmu_release_ptpage", 20, 3 },
        { "xen_cpu_set_ldt", 20, 3 },
        { "xen_cpu_write_gdt_entry", 32, DESC_TSS },
        { "xen_cpu_load_idt", 16, idt.address },
        { "xen_cpu_write_idt_entry", 20, 9 },
    };
    const int nw = (int)(sizeof(want) / sizeof(want[0]));
    int k = 0;
    for (int i = 0; i < recs.n; i++) {
        if (recs.r[i].cpu != cpu)
            continue;
        const char *name = nullptr;
        for (const auto &w : want)
            if (recs.r[i].type() == event_type("xen", w.event))
                name = w.event;
        if (!name)
            continue;    // the batch's own events
        if (k == nw) {
            KEXPECT(false, "%s past the %d expected", name, nw);
            break;
        }
        KEXPECT(!strcmp(name, want[k].event), "record %d: %s, want %s", k, name, want[k].event);
        KEXPECT_EQ(recs.r[i].at<unsigned long>(want[k].off), want[k].value, "record %d (%s) at %u", k, want[k].event, want[k].off);
        k++;
    }
    KEXPECT_EQ(k, nw);
    free_page(scratch);
}
