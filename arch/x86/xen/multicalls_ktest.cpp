// The batch's trace events in the order the batch fires them, around
// flushes that a full batch and full callback slots force. The simulator
// plays the hypervisor's multicall (every entry succeeds).
#include "../kernel/hvsim_xen_ktest.h"
#include "../../../kernel/trace/event_tables_ktest.h"
#include "multicalls.h"
#include <tovra/ktest.h>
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
