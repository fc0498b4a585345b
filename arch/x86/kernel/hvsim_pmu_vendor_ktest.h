#pragma once
// The vendor register sets of the test image's PMU stand-in: with the boot
// option "hvsim_pmu_vendor" the MSR, RDPMC and CPUID operations answer from
// tables the tests fill (energy, uncore and vendor counter registers), and
// a guard makes the identified CPU look like another vendor's or model's.
// Everything not in the tables goes to the machine as before.
#include <tovra/types.h>
#include <tovra/errno.h>
#include <tovra/perf_event.h>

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

// A PMU that only holds a name while the guard lives, so that a driver's
// PMU of that name fails to register. One at a time: it is one record.
inline int name_holder_init(struct perf_event *) { return -ENOENT; }
inline void name_holder_op(struct perf_event *, int) {}
inline int name_holder_add(struct perf_event *, int) { return -EINVAL; }
inline void name_holder_read(struct perf_event *) {}
inline struct pmu name_holder_pmu = {
    .task_ctx_nr = perf_invalid_context,
    .event_init = name_holder_init,
    .add = name_holder_add,
    .del = name_holder_op,
    .start = name_holder_op,
    .stop = name_holder_op,
    .read = name_holder_read,
};

struct pmu_name_holder {
    explicit pmu_name_holder(const char *name) : err(perf_pmu_register(&name_holder_pmu, name, -1)) {}
    ~pmu_name_holder()
    {
        if (!err)
            perf_pmu_unregister(&name_holder_pmu);
    }
    pmu_name_holder(const pmu_name_holder &) = delete;
    pmu_name_holder &operator=(const pmu_name_holder &) = delete;
    const int err;
};

} // namespace hvsim::vendor
