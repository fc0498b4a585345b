// The interrupt flag of a paravirtual guest: events reach a vCPU as
// upcalls, masked by a byte of its vcpu_info record. IF (0x200) set in the
// flags view means the mask byte is 0.
#include <tovra/bug.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/smp.h>
#include <tovra/xen/interface/sched.h>
#include <tovra/xen/interface/vcpu.h>
#include <tovra/xen/interface/version.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/events.h>
#include <tovra/xen/features.h>
#include <x86/irqflags.h>
#include <x86/paravirt.h>
#include <x86/ptrace.h>
#include <x86/paravirt_types.h>
#include <x86/x86_init.h>
#include <x86/xen/hypercall_hook.h>
#include <x86/xen/irq.h>

extern "C" {

// Any hypercall returns through the hypervisor's event check: the cheapest.
void xen_force_evtchn_callback(void)
{
    (void)xen_hypercall_raw(__HYPERVISOR_xen_version, XENVER_version, 0, 0, 0, 0);
}

unsigned long xen_save_fl(void)
{
    preempt_disable();
    unsigned long flags = this_cpu_read(xen_vcpu)->evtchn_upcall_mask ? 0 : X86_EFLAGS_IF;
    preempt_enable_no_resched();
    return flags;
}

void PV_ABI xen_restore_fl(unsigned long flags)
{
    preempt_disable();
    struct vcpu_info *v = this_cpu_read(xen_vcpu);
    u8 mask = (flags & X86_EFLAGS_IF) ? 0 : 1;
    v->evtchn_upcall_mask = mask;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (mask == 0) {
        if (__atomic_load_n(&v->evtchn_upcall_pending, __ATOMIC_RELAXED))
            xen_force_evtchn_callback();
        preempt_enable();
    } else {
        // Masking never reschedules.
        preempt_enable_no_resched();
    }
}

void xen_irq_disable(void)
{
    preempt_disable();
    this_cpu_read(xen_vcpu)->evtchn_upcall_mask = 1;
    preempt_enable_no_resched();
}

void xen_irq_enable(void)
{
    preempt_disable();
    struct vcpu_info *v = this_cpu_read(xen_vcpu);
    v->evtchn_upcall_mask = 0;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&v->evtchn_upcall_pending, __ATOMIC_RELAXED))
        xen_force_evtchn_callback();
    preempt_enable();
}

void xen_safe_halt(void)
{
    // The hypervisor unmasks events for the wait.
    long rc = xen_hypercall_raw(__HYPERVISOR_sched_op, SCHEDOP_block, 0, 0, 0, 0);
    BUG_ON(rc != 0);
}

void xen_halt(void)
{
    if (xen_save_fl() == 0)
        xen_hypercall_raw(__HYPERVISOR_vcpu_op, VCPUOP_down, (unsigned long)smp_processor_id(),
                          0, 0, 0);
    else
        xen_safe_halt();
}

} // extern "C"

// Callee-save forms for the marked sites: only eax changes (and not even
// that for the two without a result).
#define XEN_CALLEE_SAVE(name, keep_eax)                                         \
    asm(".pushsection .text\n"                                                  \
        ".globl __" #name "\n.type __" #name ",@function\n"                      \
        "__" #name ":\n"                                                        \
        keep_eax "\tpushl %ecx\n\tpushl %edx\n\tcall " #name "\n"               \
        "\tpopl %edx\n\tpopl %ecx\n" keep_eax##_end                             \
        "\tret\n.size __" #name ",.-__" #name "\n.popsection\n");
#define XEN_KEEP_EAX "\tpushl %eax\n"
#define XEN_KEEP_EAX_end "\tpopl %eax\n"
#define XEN_RESULT_EAX ""
#define XEN_RESULT_EAX_end ""
XEN_CALLEE_SAVE(xen_save_fl, XEN_RESULT_EAX)
XEN_CALLEE_SAVE(xen_restore_fl, XEN_RESULT_EAX)
XEN_CALLEE_SAVE(xen_irq_disable, XEN_KEEP_EAX)
XEN_CALLEE_SAVE(xen_irq_enable, XEN_KEEP_EAX)

extern "C" {
void __xen_save_fl(void);
void __xen_restore_fl(void);
void __xen_irq_disable(void);
void __xen_irq_enable(void);
}

static void PV_ABI xen_safe_halt_op(void) { xen_safe_halt(); }
static void PV_ABI xen_halt_op(void) { xen_halt(); }

extern "C" {
const struct pv_irq_ops xen_irq_ops = {
    .save_fl = { (void *)__xen_save_fl },
    .restore_fl = { (void *)__xen_restore_fl },
    .irq_disable = { (void *)__xen_irq_disable },
    .irq_enable = { (void *)__xen_irq_enable },
    .safe_halt = xen_safe_halt_op,
    .halt = xen_halt_op,
};

// Events then arrive as event-channel upcalls, set up by xen_init_IRQ. A
// guest whose events come by an interrupt vector keeps the native flag
// operations.
void xen_init_irq_ops(void)
{
    if (!xen_feature(XENFEAT_hvm_callback_vector))
        pv_irq_ops = xen_irq_ops;
    x86_init.irqs.intr_init = xen_init_IRQ;
}
}

// ---- Patching ------------------------------------------------------------------

extern "C" {
extern const char xen_irq_enable_direct[], xen_irq_enable_direct_end[];
extern const char xen_irq_disable_direct[], xen_irq_disable_direct_end[];
extern const char xen_save_fl_direct[], xen_save_fl_direct_end[];
extern const char xen_restore_fl_direct[], xen_restore_fl_direct_end[];
// Offsets of the copied calls' displacements from their forms' starts.
extern const u32 xen_irq_enable_direct_reloc, xen_restore_fl_direct_reloc;

// The vCPU records live in per-CPU memory (the direct forms need it).
DEFINE_PER_CPU(struct vcpu_info, xen_vcpu_info);
bool have_vcpu_info_placement;

unsigned PV_ABI xen_patch(u8 type, u16 clobbers, void *insnbuf, unsigned long addr, unsigned len)
{
    const char *start = nullptr, *end = nullptr;
    unsigned reloc = 0;
    switch (type) {
    case PARAVIRT_PATCH(pv_irq_ops.save_fl):
        start = xen_save_fl_direct;
        end = xen_save_fl_direct_end;
        break;
    case PARAVIRT_PATCH(pv_irq_ops.restore_fl):
        start = xen_restore_fl_direct;
        end = xen_restore_fl_direct_end;
        reloc = xen_restore_fl_direct_reloc;
        break;
    case PARAVIRT_PATCH(pv_irq_ops.irq_disable):
        start = xen_irq_disable_direct;
        end = xen_irq_disable_direct_end;
        break;
    case PARAVIRT_PATCH(pv_irq_ops.irq_enable):
        start = xen_irq_enable_direct;
        end = xen_irq_enable_direct_end;
        reloc = xen_irq_enable_direct_reloc;
        break;
    default:
        break;
    }
    if (start && have_vcpu_info_placement && (unsigned)(end - start) <= len) {
        unsigned n = paravirt_patch_insns(insnbuf, len, start, end);
        // The copied call must still reach check_events from the site.
        if (reloc > 0 && reloc + 4 <= (unsigned)(end - start)) {
            unsigned off = reloc;
            u32 rel;
            __builtin_memcpy(&rel, (u8 *)insnbuf + off, 4);
            rel += (u32)((unsigned long)start - addr);
            __builtin_memcpy((u8 *)insnbuf + off, &rel, 4);
        }
        return n;
    }
    return paravirt_patch_default(type, clobbers, insnbuf, addr, len);
}

unsigned long *xen_iret_fixup_frame(unsigned long *sp, int eax_pushed)
{
    constexpr unsigned w = sizeof(unsigned long);
    if ((sp[PT_CS / w] & 3) == 3)
        return sp;
    // The nested frame's registers and orig_ax move up, highest word first
    // (the two areas overlap), to end just under the outer frame's eip.
    unsigned long *src = &sp[PT_ORIG_EAX / w];
    unsigned long *dst = &sp[PT_EFLAGS / w];
    if (eax_pushed) {
        sp[PT_EAX / w] = sp[PT_EFLAGS / w + 1];
        ++dst;
    }
    for (unsigned i = 0; i < PT_EIP / w; ++i)
        *dst-- = *src--;
    return dst + 1;
}
}
