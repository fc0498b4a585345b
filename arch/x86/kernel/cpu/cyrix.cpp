// Cyrix and NSC processors: identification through the configuration
// registers (some have no CPUID until it is switched on), model names and
// the MediaGX/Geode set-up.
#include <tovra/delay.h>
#include <x86/cpufeature.h>
#include <x86/processor-cyrix.h>
#include <x86/io.h>
#include <x86/irqflags.h>
#include <x86/processor-flags.h>
#include <x86/pci_x86.h>
#include <x86/tsc.h>
#include <tovra/pci.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>

extern "C" {

extern const char Cx86_model[][9] = {"Cx486", "Cx486", "5x86 ", "6x86", "MediaGX ", "6x86MX ", "M II ",
                              "Unknown"};
extern const char Cx486_name[][5] = {"SLC", "DLC", "SLC2", "DLC2", "SRx", "DRx", "SRx2", "DRx2"};
extern const char Cx486S_name[][4] = {"S", "S2", "Se", "S2e"};
extern const char Cx486D_name[][4] = {"DX", "DX2", "?", "?", "?", "DX4"};
char Cx86_cb[] = "?.5x Core/Bus Clock";
extern const char cyrix_model_mult1[] = "12??43";
extern const char cyrix_model_mult2[] = "12233445";
// The high nibble of DIR0 of the last identification.
unsigned char Cx86_dir0_msb;

// Local interrupts off.
static void __do_cyrix_devid(unsigned char *dir0, unsigned char *dir1)
{
    u8 ccr3 = getCx86(CX86_CCR3);
    setCx86(CX86_CCR3, ccr3 ^ 0x80);
    getCx86(0xc0);      // changes the bus, so the next read is not the latched value
    if (getCx86(CX86_CCR3) == ccr3) {
        // No DEVID registers: a writable CCR2 bit 2 tells the 486S A step.
        u8 ccr2 = getCx86(CX86_CCR2);
        setCx86(CX86_CCR2, ccr2 ^ 0x04);
        getCx86(0xc0);
        if (getCx86(CX86_CCR2) == ccr2) {
            *dir0 = 0xfd;
        } else {
            setCx86(CX86_CCR2, ccr2);
            *dir0 = 0xfe;
        }
    } else {
        setCx86(CX86_CCR3, ccr3);
        *dir0 = getCx86(CX86_DIR0);
        *dir1 = getCx86(CX86_DIR1);
    }
}

static void do_cyrix_devid(unsigned char *dir0, unsigned char *dir1)
{
    unsigned long flags;
    local_irq_save(flags);
    __do_cyrix_devid(dir0, dir1);
    local_irq_restore(flags);
}

// Whether dividing 5 by 2 leaves the flags as only Cyrix parts do.
static bool test_cyrix_52div(void)
{
    unsigned int test;
    asm volatile("sahf\n\t"
                 "div %b2\n\t"
                 "lahf"
                 : "=a"(test)
                 : "0"(5), "q"(2)
                 : "cc");
    return (u8)(test >> 8) == 0x02;
}

// The 6x86's SLOP bit makes the delay loop run at the wrong speed.
static void check_cx686_slop(struct cpuinfo_x86 *c)
{
    if (Cx86_dir0_msb != 3)
        return;
    unsigned long flags;
    u8 ccr3, ccr5;
    local_irq_save(flags);
    ccr3 = getCx86(CX86_CCR3);
    setCx86(CX86_CCR3, (ccr3 & 0x0f) | 0x10);
    ccr5 = getCx86(CX86_CCR5);
    if (ccr5 & 2)
        setCx86(CX86_CCR5, ccr5 & 0xfd);
    setCx86(CX86_CCR3, ccr3);
    local_irq_restore(flags);
    if (ccr5 & 2) {
        printk(KERN_INFO "Recalibrating delay loop with SLOP bit reset\n");
        calibrate_delay();
        c->loops_per_jiffy = loops_per_jiffy;
    }
}

static void set_cx86_reorder(void)
{
    printk(KERN_INFO "Enable Memory access reorder on Cyrix/NSC processor.\n");
    u8 ccr3 = getCx86(CX86_CCR3);
    setCx86(CX86_CCR3, (ccr3 & 0x0f) | 0x10);
    // Loads and stores to memory may be reordered, serialised only from 1 GiB.
    setCx86(CX86_PCR0, getCx86(CX86_PCR0) & ~0x80);
    setCx86(CX86_CCR3, ccr3 | 0xe0);
}

static void set_cx86_memwb(void)
{
    printk(KERN_INFO "Enable Memory-Write-back mode on Cyrix/NSC processor.\n");
    setCx86(CX86_CCR2, getCx86(CX86_CCR2) & ~0x04);    // unlock NW
    write_cr0(read_cr0() | X86_CR0_NW);
    setCx86(CX86_CCR2, getCx86(CX86_CCR2) | 0x14);     // lock NW, write-through region 1
}

static void geode_configure(void)
{
    unsigned long flags;
    local_irq_save(flags);
    u8 ccr3 = getCx86(CX86_CCR3);
    setCx86(CX86_CCR2, getCx86(CX86_CCR2) | 0x88);     // suspend on halt, #SUSP pin
    setCx86(CX86_CCR3, (ccr3 & 0x0f) | 0x10);
    setCx86(CX86_CCR4, getCx86(CX86_CCR4) | 0x38);     // fast FPU, DTE cache, memory bypass
    setCx86(CX86_CCR3, ccr3);
    set_cx86_memwb();
    set_cx86_reorder();
    local_irq_restore(flags);
}

void early_init_cyrix(struct cpuinfo_x86 *c)
{
    unsigned char dir0, dir1 = 0;
    do_cyrix_devid(&dir0, &dir1);
    if ((dir0 >> 4) == 3 || (dir0 >> 4) == 5)
        set_cpu_cap(c, X86_FEATURE_CYRIX_ARR);
}

void init_cyrix(struct cpuinfo_x86 *c)
{
    unsigned char dir0, dir0_msn, dir0_lsn, dir1 = 0;
    const char *p = nullptr;

    // Bit 31 of the first word is 3DNow! here; bit 24 of the second is
    // the Cyrix MMX extensions.
    clear_cpu_cap(c, 0 * 32 + 31);
    if (cpu_has(c, 1 * 32 + 24)) {
        clear_cpu_cap(c, 1 * 32 + 24);
        set_cpu_cap(c, X86_FEATURE_CXMMX);
    }
    do_cyrix_devid(&dir0, &dir1);
    check_cx686_slop(c);
    Cx86_dir0_msb = dir0_msn = dir0 >> 4;
    dir0_lsn = dir0 & 0xf;
    c->x86_model = (u8)((dir1 >> 4) + 1);
    c->x86_mask = dir1 & 0xf;

    switch (dir0_msn) {
    case 0:
        p = Cx486_name[dir0_lsn & 7];
        break;
    case 1:
        p = (dir0_lsn & 8) ? Cx486D_name[dir0_lsn & 5] : Cx486S_name[dir0_lsn & 3];
        break;
    case 2:
        Cx86_cb[2] = cyrix_model_mult1[dir0_lsn & 5];
        p = Cx86_cb + 2;
        break;
    case 3:
        Cx86_cb[1] = ' ';
        Cx86_cb[2] = cyrix_model_mult1[dir0_lsn & 5];
        if (dir1 > 0x21) {
            Cx86_cb[0] = 'L';
            p = Cx86_cb;
            c->x86_model++;
        } else {
            p = Cx86_cb + 1;
        }
        set_cpu_cap(c, X86_FEATURE_CYRIX_ARR);
        set_cpu_cap(c, X86_BUG_COMA);
        break;
    case 4:
        printk(KERN_INFO "Working around Cyrix MediaGX virtual DMA bugs.\n");
        isa_dma_bridge_buggy = 2;
        // The 5510/5520 companion stops the TSC in its power states.
        if (early_pci_allowed()) {
            const u32 id = read_pci_config(0, 0x12, 0, PCI_VENDOR_ID);
            const u16 vendor = (u16)id, device = (u16)(id >> 16);
            if (vendor == PCI_VENDOR_ID_CYRIX && (device == 0x0000 || device == 0x0002))
                mark_tsc_unstable("cyrix 5510/5520 detected");
        }
        c->x86_cache_size = 16;
        if (c->cpuid_level == 2) {
            setCx86(CX86_CCR7, getCx86(CX86_CCR7) | 1);
            if ((dir1 >= 0x30 && dir1 <= 0x6f) || (dir1 >= 0x80 && dir1 <= 0x8f))
                geode_configure();
            return;
        }
        Cx86_cb[2] = (dir0_lsn & 1) ? '3' : '4';
        p = Cx86_cb + 2;
        c->x86_model = (dir1 & 0x20) ? 1 : 2;
        break;
    case 5:
        if (dir1 > 7) {
            dir0_msn++;         // M II
            setCx86(CX86_CCR7, getCx86(CX86_CCR7) | 1);
        } else {
            set_cpu_cap(c, X86_BUG_COMA);
        }
        {
            unsigned int i = (!(dir0_lsn & 7) || (dir0_lsn & 1)) ? 2 : 0;
            Cx86_cb[i] = cyrix_model_mult2[dir0_lsn & 7];
            p = Cx86_cb + i;
        }
        if ((dir1 & 0x0f) > 4 || (dir1 & 0xf0) == 0x20)
            c->x86_model++;
        set_cpu_cap(c, X86_FEATURE_CYRIX_ARR);
        break;
    case 0xf:
        // A 486 without DEVID registers, told apart by the probe.
        switch (dir0_lsn) {
        case 0xd:
            dir0_msn = 0;
            p = Cx486_name[1];
            break;
        case 0xe:
            dir0_msn = 0;
            p = Cx486S_name[0];
            break;
        default:
            break;
        }
        break;
    default:
        dir0_msn = 7;
        break;
    }
    strcpy(c->x86_model_id, Cx86_model[dir0_msn & 7]);
    if (p)
        strlcat(c->x86_model_id, p, sizeof(c->x86_model_id));
}

void init_nsc(struct cpuinfo_x86 *c)
{
    // The Geode GX2 is identified by CPUID alone.
    if (c->x86 == 5 && c->x86_model == 5)
        cpu_detect_cache_sizes(c);
    else
        init_cyrix(c);
}

void cyrix_identify(struct cpuinfo_x86 *c)
{
    if (c->x86 != 4 || !test_cyrix_52div())
        return;
    unsigned char dir0, dir1;
    strcpy(c->x86_vendor_id, "CyrixInstead");
    c->x86_vendor = X86_VENDOR_CYRIX;
    do_cyrix_devid(&dir0, &dir1);
    dir0 >>= 4;
    if (dir0 == 5 || dir0 == 3) {
        unsigned long flags;
        printk(KERN_INFO "Enabling CPUID on Cyrix processor.\n");
        local_irq_save(flags);
        u8 ccr3 = getCx86(CX86_CCR3);
        setCx86(CX86_CCR3, (ccr3 & 0x0f) | 0x10);
        setCx86(CX86_CCR4, getCx86(CX86_CCR4) | 0x80);
        setCx86(CX86_CCR3, ccr3);
        local_irq_restore(flags);
    }
}

} // extern "C"
