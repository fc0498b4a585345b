// The AMD set-up of a secondary processor record: which Athlon pairs are
// fit for SMP. Runs the driver's set-up on a made-up record; the processor
// under it only answers the reads.
#include <tovra/ktest.h>
#include <tovra/bug.h>
#include <x86/cpufeature.h>

static void init_secondary_athlon(u8 model, u8 stepping)
{
    struct cpuinfo_x86 c = {};
    c.x86 = 6;
    c.x86_model = model;
    c.x86_mask = stepping;
    c.x86_vendor = X86_VENDOR_AMD;
    c.cpu_index = 1;
    c.cpuid_level = 1;
    c.x86_max_cores = 1;
    c.x86_cache_size = -1;
    // With SSE the set-up writes no K7 register.
    set_cpu_cap(&c, X86_FEATURE_XMM);
    init_amd(&c);
}

KTEST(cpu_vendor, athlon_pair_without_mp_is_unsafe_smp)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    KTEST_EXPECT_REPORTS(KTEST_TAINT, 2);
    u32 saved = boot_cpu_data.x86_capability[X86_FEATURE_MP / 32];
    clear_cpu_cap(&boot_cpu_data, X86_FEATURE_MP);
    tainted_mask &= ~(1UL << TAINT_UNSAFE_SMP);

    // Models 6 stepping 0/1 and 7 stepping 0 are fit without mp.
    init_secondary_athlon(6, 1);
    init_secondary_athlon(7, 0);
    KEXPECT(!(tainted_mask & (1UL << TAINT_UNSAFE_SMP)), "accepted pairs taint nothing");
    // Model 6 stepping 2 needs mp on the boot CPU: warned once, tainted each time.
    init_secondary_athlon(6, 2);
    KEXPECT(tainted_mask & (1UL << TAINT_UNSAFE_SMP), "unsafe-SMP taint");
    init_secondary_athlon(8, 0);

    // With mp on the boot CPU the same pair is fine.
    set_cpu_cap(&boot_cpu_data, X86_FEATURE_MP);
    tainted_mask &= ~(1UL << TAINT_UNSAFE_SMP);
    init_secondary_athlon(6, 2);
    KEXPECT(!(tainted_mask & (1UL << TAINT_UNSAFE_SMP)), "mp makes it fit");
    boot_cpu_data.x86_capability[X86_FEATURE_MP / 32] = saved;
}
