#pragma once
// The paravirtual guest's interrupt-flag operations on this vCPU's
// vcpu_info mask byte. Any context.
#include <x86/paravirt_types.h>

extern "C" {
unsigned long xen_save_fl(void);
// The argument in eax, as a marked site passes it.
void PV_ABI xen_restore_fl(unsigned long flags);
void xen_irq_disable(void);
void xen_irq_enable(void);
void xen_safe_halt(void);
void xen_halt(void);
void xen_force_evtchn_callback(void);
// Installs them in pv_irq_ops (before the marked sites are patched) and
// makes xen_init_IRQ the interrupt set-up.
void xen_init_irq_ops(void);
// The patch hook: the four interrupt-flag sites get the direct forms once
// have_vcpu_info_placement holds and the form fits; the rest, and
// sites too short, the default patch. Returns the bytes used.
extern bool have_vcpu_info_placement;
unsigned PV_ABI xen_patch(u8 type, u16 clobbers, void *insnbuf, unsigned long addr, unsigned len);
extern const char check_events[];

// The upcall that interrupted the paravirtual interrupt return's critical
// region: sp is the upcall's frame, with the interrupted return's frame
// right above it (and the eax the return had not restored yet, when
// eax_pushed). Moves the saved registers up so that they sit directly
// under the outer return's frame and returns the new stack pointer; a
// user-mode frame is left as it is.
unsigned long *xen_iret_fixup_frame(unsigned long *sp, int eax_pushed);
}
