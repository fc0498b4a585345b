// A test module with paravirtual sites of its own: loading must rewrite
// them like the kernel's (or keep them under "noreplace-paravirt"); its
// initialisation checks the bytes and the sites' results and refuses to
// load otherwise.
#include <tovra/module.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <x86/paravirt.h>
#include <x86/alternative.h>
#include <x86/processor.h>
#include <x86/irqflags.h>
#include <x86/desc.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("paravirtual sites patched at module load");

extern "C" {
extern const u8 pv_ktestmod_save_site[], pv_ktestmod_tr_site[];
}

// Each site sits at a label of its own, so the check finds its bytes.
static noinline unsigned long site_save_fl(void)
{
    unsigned long f;
    asm volatile("pv_ktestmod_save_site:\n\t" paravirt_alt(PARAVIRT_CALL)
                 : "=a"(f)
                 : paravirt_type(pv_irq_ops.save_fl), paravirt_clobber(CLBR_EAX)
                 : "memory", "cc");
    return f;
}

static noinline unsigned long site_store_tr(void)
{
    unsigned long eax, edx, ecx;
    asm volatile("pv_ktestmod_tr_site:\n\t" paravirt_alt(PARAVIRT_CALL)
                 : "=a"(eax), "=d"(edx), "=c"(ecx)
                 : paravirt_type(pv_cpu_ops.store_tr), paravirt_clobber(CLBR_ANY)
                 : "memory", "cc");
    return eax;
}

static bool site_is(const char *what, const u8 *site, const u8 *want)
{
    if (!memcmp(site, want, 6))
        return true;
    printk(KERN_ERR "pv_ktestmod: %s site %*ph, want %*ph\n", what, 6, site, 6, want);
    return false;
}

static int __init pv_ktestmod_init(void)
{
    u8 save_want[6], tr_want[6];
    if (noreplace_paravirt) {
        u32 a = (u32)(unsigned long)&pv_irq_ops.save_fl, b = (u32)(unsigned long)&pv_cpu_ops.store_tr;
        save_want[0] = tr_want[0] = 0xff;
        save_want[1] = tr_want[1] = 0x15;
        memcpy(save_want + 2, &a, 4);
        memcpy(tr_want + 2, &b, 4);
    } else {
        // pushf; pop %eax behind four data-segment prefixes
        memset(save_want, 0x3e, 4);
        save_want[4] = 0x9c;
        save_want[5] = 0x58;
        s32 d = (s32)((unsigned long)pv_cpu_ops.store_tr -
                      ((unsigned long)pv_ktestmod_tr_site + 5));
        tr_want[0] = 0xe8;
        memcpy(tr_want + 1, &d, 4);
        add_nops(tr_want + 5, 1);
    }
    bool ok = site_is("save_fl", pv_ktestmod_save_site, save_want);
    ok &= site_is("store_tr", pv_ktestmod_tr_site, tr_want);
    // Interrupts are on while a module initialises.
    ok &= (site_save_fl() & X86_EFLAGS_IF) != 0;
    ok &= site_store_tr() == native_store_tr();
    return ok ? 0 : -EILSEQ;
}

static void __exit pv_ktestmod_exit(void) {}

module_init(pv_ktestmod_init);
module_exit(pv_ktestmod_exit);
