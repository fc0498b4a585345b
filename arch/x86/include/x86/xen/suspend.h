#pragma once
// The architecture's part of saving a paravirtual domain. The pre hook runs
// with interrupts off on the one CPU left running; the post hook is told
// whether the hypervisor resumed the same domain (cancelled) or a new one.
extern "C" {
void xen_arch_pre_suspend(void);
void xen_arch_post_suspend(int cancelled);
// An HVM domain's: the shared-info page, the callback vector and the
// unplug again. The argument is not used.
void xen_arch_hvm_post_suspend(int cancelled);
// Every CPU's clock event device but the boot CPU's; waits for all.
void xen_arch_resume(void);
// After a restore into a new domain: the clock's last value forgotten and,
// with the vCPU timer interface, every online vCPU's periodic timer stopped.
void xen_timer_resume(void);
// Maps the shared-info page in its fixmap slot and publishes the frame list.
void xen_setup_shared_info(void);
}
