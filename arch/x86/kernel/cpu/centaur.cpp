// Centaur processors: WinChip feature control and the VIA C3 and later
// padlock units and cache quirks.
#include <x86/cpufeature.h>
#include <x86/msr.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>

// WinChip feature-control bits.
#define ECX8    (1u << 1)
#define DSMC    (1u << 7)
#define DTLOCK  (1u << 8)
#define EDCTLB  (1u << 8)
#define EMMX    (1u << 9)
#define DPDC    (1u << 11)
#define EBRPRED (1u << 12)
#define ERETSTK (1u << 16)
#define E2MMX   (1u << 19)
#define EAMD3D  (1u << 20)

extern "C" {

void early_init_centaur(struct cpuinfo_x86 *c)
{
    if (c->x86 == 5)
        set_cpu_cap(c, X86_FEATURE_CENTAUR_MCR);
    if (c->x86 == 6 && c->x86_model >= 0xf)
        set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
}

// The padlock units firmware left off, and the Centaur capability word.
static void init_c3(struct cpuinfo_x86 *c)
{
    u32 lo, hi;
    if (cpuid_eax(0xC0000000) >= 0xC0000001) {
        u32 tmp = cpuid_edx(0xC0000001);
        if ((tmp & (0x3 << 6)) == (0x1 << 6)) {
            rdmsr(MSR_VIA_FCR, lo, hi);
            lo |= (1u << 28);
            wrmsr(MSR_VIA_FCR, lo, hi);
            printk(KERN_INFO "CPU: Enabled ACE h/w crypto\n");
        }
        if ((tmp & (0x3 << 2)) == (0x1 << 2)) {
            rdmsr(MSR_VIA_RNG, lo, hi);
            lo |= (1u << 6);
            wrmsr(MSR_VIA_RNG, lo, hi);
            printk(KERN_INFO "CPU: Enabled h/w RNG\n");
        }
        c->x86_capability[5] = cpuid_edx(0xC0000001);
    }
    if (c->x86_model >= 6 && c->x86_model <= 13) {
        rdmsr(MSR_VIA_FCR, lo, hi);
        lo |= (1u << 1 | 1u << 7);
        wrmsr(MSR_VIA_FCR, lo, hi);
        set_cpu_cap(c, X86_FEATURE_CX8);
    }
    if (c->x86_model >= 6 && c->x86_model < 9)
        set_cpu_cap(c, X86_FEATURE_3DNOW);
    if (c->x86_model >= 0xf) {
        c->x86_cache_alignment = c->x86_clflush_size * 2;
        set_cpu_cap(c, X86_FEATURE_REP_GOOD);
    }
    cpu_detect_cache_sizes(c);
}

static void init_winchip(struct cpuinfo_x86 *c)
{
    const char *name;
    u32 fcr_set = 0, fcr_clr = 0, lo, hi, newlo;

    switch (c->x86_model) {
    case 4:
        name = "C6";
        fcr_set = ECX8 | DSMC | EDCTLB | EMMX | ERETSTK;
        fcr_clr = DPDC;
        printk(KERN_NOTICE "Disabling bugged TSC.\n");
        clear_cpu_cap(c, X86_FEATURE_TSC);
        break;
    case 8:
        switch (c->x86_mask) {
        default: name = "2"; break;
        case 7 ... 9: name = "2A"; break;
        case 10 ... 15: name = "2B"; break;
        }
        fcr_set = ECX8 | DSMC | DTLOCK | EMMX | EBRPRED | ERETSTK | E2MMX | EAMD3D;
        fcr_clr = DPDC;
        break;
    case 9:
        name = "3";
        fcr_set = ECX8 | DSMC | DTLOCK | EMMX | EBRPRED | ERETSTK | E2MMX | EAMD3D;
        fcr_clr = DPDC;
        break;
    default:
        name = "??";
        break;
    }
    rdmsr(MSR_IDT_FCR1, lo, hi);
    newlo = (lo | fcr_set) & ~fcr_clr;
    if (newlo != lo) {
        printk(KERN_INFO "Centaur FCR was 0x%X now 0x%X\n", lo, newlo);
        wrmsr(MSR_IDT_FCR1, newlo, hi);
    } else {
        printk(KERN_INFO "Centaur FCR is 0x%X\n", lo);
    }
    set_cpu_cap(c, X86_FEATURE_CENTAUR_MCR);
    set_cpu_cap(c, X86_FEATURE_CX8);
    if (c->x86_model >= 8)
        set_cpu_cap(c, X86_FEATURE_3DNOW);
    if (cpuid_eax(0x80000000) >= 0x80000005) {
        u32 aa, bb, cc, dd;
        cpuid(0x80000005, &aa, &bb, &cc, &dd);
        c->x86_cache_size = (int)((cc >> 24) + (dd >> 24));
    }
    snprintf(c->x86_model_id, sizeof(c->x86_model_id), "WinChip %s", name);
}

void init_centaur(struct cpuinfo_x86 *c)
{
    // Bit 31 of the first word is 3DNow! here, not the pending-break flag.
    clear_cpu_cap(c, 0 * 32 + 31);
    early_init_centaur(c);
    if (c->x86 == 5)
        init_winchip(c);
    else if (c->x86 == 6)
        init_c3(c);
}

unsigned int centaur_size_cache(struct cpuinfo_x86 *c, unsigned int size)
{
    // The C3 models 7 and 8 report the L2 size shifted by 8.
    if (c->x86 == 6 && (c->x86_model == 7 || c->x86_model == 8))
        size >>= 8;
    // Nehemiah stepping 1 reports 65 KB.
    if (c->x86 == 6 && c->x86_model == 9 && c->x86_mask == 1 && size == 65)
        size -= 1;
    return size;
}

} // extern "C"
