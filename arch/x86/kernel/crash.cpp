// Stopping the machine for a crash kernel: every other CPU records its
// registers and halts, the interrupt hardware is quiet, this CPU's
// registers are noted last.
#include <tovra/kexec.h>
#include <tovra/reboot.h>
#include <tovra/string.h>
#include <tovra/smp.h>
#include <x86/apic.h>
#include <x86/hpet.h>
#include <x86/io_apic.h>
#include <x86/irqflags.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/ptrace.h>
#include <x86/reboot.h>

extern "C" {
// A hypervisor module's hook that clears the VMCSs it loaded.
void (*crash_vmclear_loaded_vmcss)(void);
int in_crash_kexec;
}

namespace {

constexpr unsigned int CPUID_EXT_ECX_SVM = 1u << 2;
constexpr unsigned int MSR_VM_HSAVE_PA = 0xc0010117;
constexpr u64 EFER_SVME = 1ull << 12;

void cpu_crash_vmclear_loaded_vmcss()
{
    void (*do_vmclear)(void) = __atomic_load_n(&crash_vmclear_loaded_vmcss, __ATOMIC_ACQUIRE);
    if (do_vmclear)
        do_vmclear();
}

void cpu_emergency_svm_disable()
{
    if (cpuid_eax(0x80000000) < 0x8000000a || !(cpuid_ecx(0x80000001) & CPUID_EXT_ECX_SVM))
        return;
    wrmsrl(MSR_VM_HSAVE_PA, 0);
    u64 efer;
    rdmsrl(MSR_EFER, efer);
    wrmsrl(MSR_EFER, efer & ~EFER_SVME);
}

} // namespace

extern "C" {
static void kdump_nmi_callback(int cpu, struct pt_regs *regs)
{
    struct pt_regs fixed_regs;
    if (!user_mode_vm(regs)) {
        // A kernel-mode frame has no saved stack pointer: the interrupted
        // stack goes on where the frame's stack-pointer slot would be.
        memcpy(&fixed_regs, regs, sizeof(fixed_regs));
        fixed_regs.sp = (unsigned long)&regs->sp;
        unsigned long ss;
        asm volatile("movl %%ss, %0" : "=r"(ss));
        fixed_regs.ss = ss;
        regs = &fixed_regs;
    }
    crash_save_cpu(regs, cpu);
    cpu_crash_vmclear_loaded_vmcss();
    cpu_emergency_vmxoff();
    cpu_emergency_svm_disable();
    disable_local_APIC();
}
} // extern "C"

extern "C" void native_machine_crash_shutdown(struct pt_regs *regs)
{
    local_irq_disable();
    in_crash_kexec = 1;
    nmi_shootdown_cpus(kdump_nmi_callback);
    disable_local_APIC();
    cpu_crash_vmclear_loaded_vmcss();
    cpu_emergency_vmxoff();
    cpu_emergency_svm_disable();
    ioapic_zap_locks();
    disable_IO_APIC();
    lapic_shutdown();
    hpet_disable();
    crash_save_cpu(regs, (int)safe_smp_processor_id());
}
