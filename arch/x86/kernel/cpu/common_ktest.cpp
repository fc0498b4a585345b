// The boot processor's record against what the instruction reports now.
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/ktest.h>
#include <x86/cpufeature.h>

KTEST(cpuid, boot_record_matches_the_instruction)
{
    u32 a, b, c, d;
    cpuid(0, &a, &b, &c, &d);
    KEXPECT(boot_cpu_data.cpuid_level == (int)a, "highest basic leaf");
    char vendor[16] = {};
    memcpy(vendor, &b, 4);
    memcpy(vendor + 4, &d, 4);
    memcpy(vendor + 8, &c, 4);
    KEXPECT(!strcmp(boot_cpu_data.x86_vendor_id, vendor), "vendor string");
    cpuid(1, &a, &b, &c, &d);
    unsigned int family = (a >> 8) & 0xf, model = (a >> 4) & 0xf;
    if (family == 0xf)
        family += (a >> 20) & 0xff;
    if (family >= 6)
        model |= ((a >> 16) & 0xf) << 4;
    KEXPECT(boot_cpu_data.x86 == family, "family");
    KEXPECT(boot_cpu_data.x86_model == model, "model");
    KEXPECT(boot_cpu_data.x86_mask == (a & 0xf), "stepping");
    KEXPECT(boot_cpu_data.x86_capability[0] == (d & ~cpu_caps_cleared[0]),
            "first capability word: the instruction's less the cleared bits");
    KEXPECT(boot_cpu_data.x86_capability[4] == (c & ~cpu_caps_cleared[4]), "fifth word likewise");
    KEXPECT(cpu_has(&boot_cpu_data, X86_FEATURE_ALWAYS), "the always-set bit");
    KEXPECT(boot_cpu_data.x86_model_id[0], "a model name");
}

// Booted with "clearcpuid=25 clearcpuid=320" (its own boot test): the first
// removes sse, the second is no capability and changes nothing. Without
// them, sse is what the instruction says.
KTEST(cpuid, clearcpuid_removes_the_capability)
{
    u32 a, b, c, d;
    cpuid(1, &a, &b, &c, &d);
    u32 cleared = 0;
    for (unsigned int i = 1; i < NCAPINTS + NBUGINTS; i++)
        cleared |= cpu_caps_cleared[i];
    KEXPECT(!cleared, "nothing cleared beyond the first word");
    if (!strstr(boot_command_line, "clearcpuid=25")) {
        KEXPECT(cpu_has(&boot_cpu_data, X86_FEATURE_XMM) == !!(d & (1u << 25)), "sse as reported");
        return;
    }
    KEXPECT(d & (1u << 25), "the processor has sse");
    KEXPECT(!cpu_has(&boot_cpu_data, X86_FEATURE_XMM), "sse gone");
    KEXPECT(cpu_caps_cleared[0] & (1u << 25), "and cleared for every CPU");
}
