#pragma once
// The vendor register sets of the test image's PMU stand-in: with the boot
// option "hvsim_pmu_vendor" the MSR, RDPMC and CPUID operations answer from
// tables the tests fill (energy, uncore and vendor counter registers), and
// a guard makes the identified CPU look like another vendor's or model's.
// Everything not in the tables goes to the machine as before.
#include <tovra/types.h>

namespace hvsim::vendor {

// Whether the boot option put the tables behind the operations.
bool active();

// An MSR the stand-in answers on every CPU: reads give v until the guest or
// a test writes it; writes are counted.
void set_msr(u32 msr, u64 v);
u64 msr(u32 msr);
unsigned long msr_writes(u32 msr);
// RDPMC of index idx reads the simulated MSR msr.
void set_pmc(u32 idx, u32 msr);
// CPUID leaf (and sub-leaf) answered with these registers.
void set_cpuid(u32 leaf, u32 subleaf, u32 eax, u32 ebx, u32 ecx, u32 edx);
// Forgets every MSR, PMC and CPUID entry.
void reset();

// The identification of every CPU while the guard lives: vendor, family,
// model, stepping and the given feature bits set (X86_FEATURE_*, -1 ends).
struct simulated_cpu {
    simulated_cpu(u8 vendor, u8 family, u8 model, u8 stepping,
                  const int *features = nullptr);
    ~simulated_cpu();
    simulated_cpu(const simulated_cpu &) = delete;
    simulated_cpu &operator=(const simulated_cpu &) = delete;
};

// The local APIC's extended vector entries (absent under TCG, where they
// read 0: an unmasked entry in use), per CPU, reset masked, while the guard
// lives.
struct apic_eilvt {
    apic_eilvt();
    ~apic_eilvt();
    apic_eilvt(const apic_eilvt &) = delete;
    apic_eilvt &operator=(const apic_eilvt &) = delete;
    static u32 entry(int cpu, int offset);
};

} // namespace hvsim::vendor
