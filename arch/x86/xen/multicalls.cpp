// The per-CPU hypercall batch. All state is per CPU and touched only with
// interrupts off (inside a section) or preemption off (a flush), so there
// are no locks.
#include "multicalls.h"
#include <tovra/bug.h>
#include <tovra/kernel.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <x86/irqflags.h>
#include <x86/xen/hypercall_hook.h>

extern "C" {
DEFINE_PER_CPU(struct mc_buffer, mc_buffer);
DEFINE_PER_CPU(unsigned long, xen_mc_irq_flags);
}

namespace {

constexpr unsigned round_args(unsigned idx) { return (idx + 7) & ~7U; }

constexpr struct multicall_space no_space = { nullptr, nullptr };

} // namespace

extern "C" {

void xen_mc_batch(void)
{
    unsigned long flags;
    local_irq_save(flags);
    trace_xen_mc_batch(paravirt_get_lazy_mode());
    this_cpu_write(xen_mc_irq_flags, flags);
}

void xen_mc_flush(void)
{
    struct mc_buffer *b = this_cpu_ptr(&mc_buffer);
    BUG_ON(preemptible());
    unsigned long flags;
    local_irq_save(flags);
    trace_xen_mc_flush(b->mcidx, b->argidx, b->cbidx);

    int failed = 0;
    if (b->mcidx == 0) {
        BUG_ON(b->argidx != 0);
    } else if (b->mcidx == 1) {
        // A batch of one needs no multicall wrapper.
        struct multicall_entry *mc = &b->entries[0];
        long r = xen_hypercall_raw((unsigned)mc->op, mc->args[0], mc->args[1], mc->args[2],
                                   mc->args[3], mc->args[4]);
        mc->result = (xen_ulong_t)r;
        failed = r < 0;
    } else {
        long ret = xen_hypercall_raw(__HYPERVISOR_multicall, (unsigned long)b->entries,
                                     b->mcidx, 0, 0, 0);
        BUG_ON(ret != 0);
        for (unsigned i = 0; i < b->mcidx; i++)
            if ((long)b->entries[i].result < 0)
                failed++;
    }
    b->mcidx = 0;
    b->argidx = 0;

    // A callback may queue into the next batch: this batch's callbacks are
    // taken out first, so that a new one neither overwrites one still to
    // run nor runs before its own batch went out.
    unsigned ncb = b->cbidx;
    struct mc_callback cbs[MC_BATCH];
    __builtin_memcpy(cbs, b->callbacks, ncb * sizeof(cbs[0]));
    b->cbidx = 0;
    for (unsigned i = 0; i < ncb; i++)
        cbs[i].fn(cbs[i].data);

    local_irq_restore(flags);
    WARN_ONCE(failed, "%d multicall(s) failed\n", failed);
}

struct multicall_space __xen_mc_entry(size_t size)
{
    struct mc_buffer *b = this_cpu_ptr(&mc_buffer);
    BUG_ON(preemptible());
    trace_xen_mc_entry_alloc(size);
    if (b->argidx >= MC_ARGS || size >= MC_ARGS) {
        BUG();
        return no_space;
    }
    unsigned argidx = round_args(b->argidx);
    if (b->mcidx == MC_BATCH || argidx + size >= MC_ARGS) {
        trace_xen_mc_flush_reason(b->mcidx == MC_BATCH ? XEN_MC_FL_BATCH : XEN_MC_FL_ARGS);
        xen_mc_flush();
        argidx = round_args(b->argidx);
    }
    struct multicall_space ret;
    ret.mc = &b->entries[b->mcidx++];
    ret.args = (u8 *)b->args + argidx;
    b->argidx = argidx + (unsigned)size;
    BUG_ON(b->argidx >= MC_ARGS);
    return ret;
}

struct multicall_space xen_mc_extend_args(unsigned long op, size_t size)
{
    struct mc_buffer *b = this_cpu_ptr(&mc_buffer);
    BUG_ON(preemptible());
    if (b->argidx >= MC_ARGS) {
        BUG();
        return no_space;
    }
    if (b->mcidx == 0 || b->entries[b->mcidx - 1].op != op) {
        trace_xen_mc_extend_args(op, size, XEN_MC_XE_BAD_OP);
        return no_space;
    }
    if (size >= MC_ARGS || b->argidx + size >= MC_ARGS) {
        trace_xen_mc_extend_args(op, size, XEN_MC_XE_NO_SPACE);
        return no_space;
    }
    struct multicall_space ret;
    ret.mc = &b->entries[b->mcidx - 1];
    ret.args = (u8 *)b->args + b->argidx;
    b->argidx += (unsigned)size;
    trace_xen_mc_extend_args(op, size, XEN_MC_XE_OK);
    return ret;
}

void xen_mc_callback(xen_mc_callback_fn_t fn, void *data)
{
    struct mc_buffer *b = this_cpu_ptr(&mc_buffer);
    if (b->cbidx == MC_BATCH) {
        trace_xen_mc_flush_reason(XEN_MC_FL_CALLBACK);
        xen_mc_flush();
    }
    trace_xen_mc_callback(fn, data);
    b->callbacks[b->cbidx].fn = fn;
    b->callbacks[b->cbidx].data = data;
    b->cbidx++;
}

void xen_mc_issue(enum paravirt_lazy_mode mode)
{
    trace_xen_mc_issue(mode);
    // A section outside any lazy mode always sends its batch.
    if (mode == PARAVIRT_LAZY_NONE || paravirt_get_lazy_mode() != mode)
        xen_mc_flush();
    local_irq_restore(this_cpu_read(xen_mc_irq_flags));
}

} // extern "C"
