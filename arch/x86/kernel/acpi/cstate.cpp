// The functional-fixed-hardware C-states of the ACPI processor-idle code:
// which _CST states an Intel processor enters with MWAIT, their MWAIT
// arguments per CPU, entering one, and the bus-master rules for C3.
#include <tovra/bitops.h>
#include <tovra/cpumask.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/workqueue.h>
#include <acpi/processor.h>
#include <x86/acpi.h>
#include <x86/cpufeature.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include "../../../../drivers/idle/intel_idle.h"

namespace {

constexpr u32 CPUID_MWAIT_LEAF = 5;
constexpr u32 CPUID5_ECX_EXTENSIONS_SUPPORTED = 0x1;
constexpr u32 CPUID5_ECX_INTERRUPT_BREAK = 0x2;
constexpr u8 NATIVE_CSTATE_BEYOND_HALT = 2;
constexpr unsigned int MWAIT_SUBSTATE_MASK = 0xf;
constexpr unsigned int MWAIT_SUBSTATE_SIZE = 4;
// EDX of leaf 5 holds eight 4-bit counts, C0 to C7.
constexpr unsigned int MWAIT_MAX_CSTATE_TYPE = 7;

constexpr unsigned int mwait_cstate_type(u32 hint) { return ((hint >> 4) & 0xf) + 1; }

struct probe_args {
    struct acpi_processor_cx *cx;
    const struct intel_idle_hw *hw;
};

// On the CPU being probed: whether its MWAIT knows the hint's state.
long ffh_cstate_check(void *arg)
{
    auto *a = static_cast<probe_args *>(arg);
    struct acpi_processor_cx *cx = a->cx;
    u32 eax, ebx, ecx, edx;
    a->hw->cpuid(CPUID_MWAIT_LEAF, &eax, &ebx, &ecx, &edx);

    // A hint beyond the eight counts would shift past EDX.
    unsigned int type = mwait_cstate_type(cx->address);
    if (type > MWAIT_MAX_CSTATE_TYPE)
        return -1;
    // Sub-state n exists only when the type has more than n of them.
    unsigned int substates = (edx >> (type * MWAIT_SUBSTATE_SIZE)) & MWAIT_SUBSTATE_MASK;
    if (substates <= (cx->address & MWAIT_SUBSTATE_MASK))
        return -1;
    if (!(ecx & CPUID5_ECX_EXTENSIONS_SUPPORTED) || !(ecx & CPUID5_ECX_INTERRUPT_BREAK))
        return -1;

    if (!test_and_set_bit(type, &mwait_supported))
        pr_debug("Monitor-Mwait will be used to enter C-%d state\n", cx->type);
    snprintf(cx->desc, ACPI_CX_DESC_LEN, "ACPI FFH INTEL MWAIT 0x%x", cx->address);
    return 0;
}

}  // namespace

extern "C" {

struct cstate_entry *cpu_cstate_entry;
unsigned long mwait_supported;

int acpi_processor_ffh_cstate_probe(unsigned int cpu, struct acpi_processor_cx *cx,
                                    struct acpi_power_register *reg)
{
    const struct intel_idle_hw *hw = intel_idle_hw;
    const struct cpuinfo_x86 *c = hw->boot_cpu();
    if (!cpu_cstate_entry || c->cpuid_level < (int)CPUID_MWAIT_LEAF ||
        reg->bit_offset != NATIVE_CSTATE_BEYOND_HALT)
        return -1;
    // The index comes from the firmware's _CST: no slot, no state. The
    // check runs on the CPU, which must be there to run it.
    if (cx->index >= ACPI_PROCESSOR_MAX_POWER || cpu >= NR_CPUS || !cpu_online(cpu))
        return -1;

    struct cstate_entry *e = &per_cpu_ptr(cpu_cstate_entry, cpu)[cx->index];
    e->eax = 0;
    e->ecx = 0;
    probe_args args{cx, hw};
    int ret = (int)work_on_cpu((int)cpu, ffh_cstate_check, &args);
    if (ret == 0) {
        e->eax = cx->address;
        e->ecx = 1;
    }
    if (c->x86_vendor == X86_VENDOR_INTEL && !(reg->access_size & 2))
        cx->bm_sts_skip = 1;
    return ret;
}

void acpi_processor_ffh_cstate_enter(struct acpi_processor_cx *cx)
{
    const struct cstate_entry *e =
        &per_cpu_ptr(cpu_cstate_entry, smp_processor_id())[cx->index];
    mwait_on_thread_flags(e->eax, e->ecx);
}

void acpi_processor_power_init_bm_check(struct acpi_processor_flags *flags, unsigned int cpu)
{
    acpi_cstate::bm_check(flags, &cpu_data(cpu), num_online_cpus());
}

int __init ffh_cstate_init(void)
{
    if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
        return -1;
    cpu_cstate_entry = static_cast<struct cstate_entry *>(__alloc_percpu(
        ACPI_PROCESSOR_MAX_POWER * sizeof(struct cstate_entry), alignof(struct cstate_entry)));
    return 0;
}
arch_initcall(ffh_cstate_init);

void ffh_cstate_exit(void)
{
    free_percpu(cpu_cstate_entry);
    cpu_cstate_entry = nullptr;
}

}  // extern "C"

namespace acpi_cstate {

void bm_check(struct acpi_processor_flags *flags, const struct cpuinfo_x86 *c, unsigned int online)
{
    flags->bm_check = online == 1 || c->x86_vendor == X86_VENDOR_INTEL;
    // These Intel processors keep their caches coherent in C3 without the
    // bus-master arbiter being switched off.
    if (c->x86_vendor == X86_VENDOR_INTEL && (c->x86 > 15 || (c->x86 == 6 && c->x86_model >= 15)))
        flags->bm_control = 0;
}

}  // namespace acpi_cstate
