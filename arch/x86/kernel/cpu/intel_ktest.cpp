// The Intel set-up's choice of the user copies' alignment mask, on made-up
// processor records.
#include <tovra/ktest.h>
#include <x86/cpufeature.h>

KTEST(cpu_vendor, movsl_mask_only_where_string_moves_are_slow)
{
    enum : u8 { plain, erms, virt };
    const struct {
        u8 family;
        u8 marks;
        int mask;
    } cases[] = {
        { 6, plain, 7 }, { 15, plain, 7 },   // the slow families
        { 5, plain, 0 }, { 16, plain, 0 },   // others never unroll
        { 6, erms, 0 }, { 15, erms, 0 },     // the enhanced string move
        { 6, virt, 0 }, { 15, virt, 0 },     // a virtual processor
        { 5, virt, 0 },
    };
    for (const auto &t : cases) {
        struct cpuinfo_x86 c = {};
        c.x86 = t.family;
        c.x86_vendor = X86_VENDOR_INTEL;
        if (t.marks == erms)
            set_cpu_cap(&c, X86_FEATURE_ERMS);
        if (t.marks == virt)
            set_cpu_cap(&c, X86_FEATURE_HYPERVISOR);
        KEXPECT_EQ(intel_movsl_mask(&c), t.mask, "family %u marks %u", t.family, t.marks);
    }
}
