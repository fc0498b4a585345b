// The fault-safe MSR accessors: a register that exists reads as the plain
// accessor reads it; a write the processor refuses comes back as -EIO
// through the exception table instead of an oops.
#include <tovra/ktest.h>
#include <tovra/errno.h>
#include <x86/msr.h>
#include <x86/cpufeature.h>

#define MSR_IA32_APICBASE   0x0000001b
#define MSR_IA32_PKRS       0x000006e1

KTEST(msr, safe_accessors)
{
    u64 v = ~0ULL;
    u32 lo = ~0u, hi = ~0u;
    KEXPECT_EQ(rdmsrl_safe(MSR_IA32_APICBASE, &v), 0);
    KEXPECT_EQ(v, native_read_msr(MSR_IA32_APICBASE), "same value as the plain read");
    KEXPECT_EQ(rdmsr_safe(MSR_IA32_APICBASE, &lo, &hi), 0);
    KEXPECT_EQ(lo, (u32)v);
    KEXPECT_EQ(hi, (u32)(v >> 32));
    // Writing back what was read changes nothing and succeeds.
    KEXPECT_EQ(wrmsrl_safe(MSR_IA32_APICBASE, v), 0);

    // Bit 40 of the supervisor protection-key register is reserved (and
    // the register itself absent without the feature): the write faults.
    KEXPECT_EQ(wrmsrl_safe(MSR_IA32_PKRS, 1ULL << 40), -EIO);
    KEXPECT_EQ(wrmsr_safe(MSR_IA32_PKRS, 0, 1u << 8), -EIO, "the two-half form too");
}
