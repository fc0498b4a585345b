#pragma once
// The hypervisor simulator of the test image: behind the CPUID and MSR
// operations of pv_cpu_ops it answers as the QEB host ("hvsim=qeb") or as
// Hyper-V ("hvsim=hyperv"). What the tests ask of it as the host.
#include <tovra/types.h>

namespace hvsim {

// pmu: the counting unit of hvsim_pmu_ktest.h, without a hypervisor;
// xen: the Xen host of hvsim_xen_ktest.h.
enum class mode : u8 { none, qeb, hyperv, pmu, xen };

mode active_mode();
// QEB: the CPUID base that answers with the signature (the first one
// answers with another one when this is the second).
u32 qeb_base();
u32 qeb_features();
// Hyper-V: the APIC bus frequency the host reports, in Hz.
u64 hyperv_apic_hz();
// Whether CPUID 1 reports a hypervisor (a test may hide it).
void set_hypervisor_bit(bool on);

// Writes the guest made to an MSR since boot (all CPUs).
unsigned long msr_writes(u32 msr);
// The physical address a CPU last registered at an MSR (0: disabled).
u64 registered(u32 msr, int cpu);

// Steal time: added to every registered area at each simulator tick;
// set_steal puts one CPU's area at a value (as a host that went back).
void set_steal_per_tick(u64 ns);
void set_steal(int cpu, u64 ns);
// Sets the guest-stopped flag of a CPU's time record.
void stop_guest(int cpu);

// Asynchronous page faults: the next user-mode fault of a task named comm
// is reported as "page not present" with the fault address as token.
void apf_arm(const char *comm);
// The token of the last injected "not present" (0 while none).
u32 apf_injected_token();
// "Page ready" for token, delivered on this CPU through the fault entry.
void apf_ready(u32 token);

// Paravirtual EOI: the host ends the next n timer interrupts of a CPU
// itself and sets the skip bit; it counts what it sees.
struct eoi_counts {
    unsigned long host_eois;     // EOIs the host did and flagged
    unsigned long skipped;       // flagged ones the guest consumed without an EOI
    unsigned long double_eois;   // EOIs the guest wrote although flagged
};
void eoi_arm(int cpu, unsigned int n);
eoi_counts eoi_read(int cpu);
// Sends the test vector to this CPU and takes it; whether it is still in
// service afterwards (nobody ended it).
void eoi_fire();
bool eoi_in_service();

// Simulator ticks seen on a CPU (its hrtimer).
unsigned long ticks(int cpu);

} // namespace hvsim
