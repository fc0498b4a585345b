// Run-time code patching: alternatives by CPU feature, lock prefixes for
// one CPU or several, and the writers of live text.
#include <x86/alternative.h>
#include <x86/paravirt.h>
#include <x86/cpufeature.h>
#include <x86/fixmap.h>
#include <x86/tlbflush.h>
#include <x86/irqflags.h>
#include <x86/ptrace.h>
#include <x86/traps.h>
#include <x86/nmi.h>
#include <x86/pgtable.h>
#include <x86/smp.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/bug.h>
#include <tovra/mutex.h>
#include <tovra/list.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/vmalloc.h>
#include <tovra/cpumask.h>
#include <tovra/preempt.h>
#include <tovra/smp.h>
#include <tovra/atomic.h>
#include <tovra/export.h>
#include <tovra/extable.h>

extern "C" {

extern char _text[], _etext[];

int debug_alternative;
int noreplace_smp;
bool uniproc_patched;

const unsigned char *const *ideal_nops = intel_nops;

bool bp_patching_in_progress;
void *bp_int3_addr;
void *bp_int3_handler;

static int __init debug_alt(char *str)
{
    debug_alternative = 1;
    return 1;
}
__setup("debug-alternative", debug_alt);

static int __init setup_noreplace_smp(char *str)
{
    noreplace_smp = 1;
    return 1;
}
__setup("noreplace-smp", setup_noreplace_smp);

#define DPRINTK(fmt, ...)                                                      \
    do {                                                                       \
        if (debug_alternative)                                                 \
            printk(KERN_DEBUG fmt, ##__VA_ARGS__);                             \
    } while (0)

void __init arch_init_ideal_nops(void)
{
    ideal_nops = alternative_nops::choose(&boot_cpu_data);
}

void add_nops(void *insns, unsigned int len)
{
    alternative_nops::fill(ideal_nops, (unsigned char *)insns, len);
}
EXPORT_SYMBOL_GPL(add_nops);

void do_sync_core(void *info)
{
    unsigned int a = 1, b, c = 0, d;
    native_cpuid(&a, &b, &c, &d);
}

// Every CPU serialises, so none runs a stale copy of the patched bytes.
static void sync_core_on_each_cpu(void)
{
    on_each_cpu(do_sync_core, nullptr, 1);
}

void *text_poke_early(void *addr, const void *opcode, size_t len)
{
    irq_guard g;
    memcpy(addr, opcode, len);
    do_sync_core(nullptr);
    return addr;
}

// Replacements are at most 254 bytes: instrlen 255 is refused.
static constexpr unsigned int MAX_PATCH_LEN = 255 - 1;

void apply_alternatives(struct alt_instr *start, struct alt_instr *end)
{
    u8 insnbuf[MAX_PATCH_LEN];

    DPRINTK("%s: alt table %p -> %p\n", __func__, start, end);
    for (struct alt_instr *a = start; a < end; a++) {
        u8 *instr = (u8 *)&a->instr_offset + a->instr_offset;
        u8 *replacement = (u8 *)&a->repl_offset + a->repl_offset;
        BUG_ON(a->replacementlen > a->instrlen);
        BUG_ON(a->instrlen > sizeof(insnbuf));
        BUG_ON(a->cpuid >= (NCAPINTS + NBUGINTS) * 32);
        if (!cpu_has(&boot_cpu_data, a->cpuid))
            continue;
        memcpy(insnbuf, replacement, a->replacementlen);
        // A relative call must still reach its target from the site.
        if (a->replacementlen == 5 && insnbuf[0] == 0xe8) {
            s32 disp;
            memcpy(&disp, insnbuf + 1, 4);
            disp += (s32)(replacement - instr);
            memcpy(insnbuf + 1, &disp, 4);
        }
        add_nops(insnbuf + a->replacementlen, a->instrlen - a->replacementlen);
        text_poke_early(instr, insnbuf, a->instrlen);
    }
}

// ---- Lock prefixes ----------------------------------------------------------

namespace {

constexpr u8 LOCK_BYTE = 0xf0;
constexpr u8 DS_PREFIX = 0x3e;    // changes nothing for the locked instructions

// A registered lock area. On smp_alt_modules under smp_alt and text_mutex.
struct smp_alt_module {
    struct module *mod;
    char *name;
    const s32 *locks;
    const s32 *locks_end;
    u8 *text;
    u8 *text_end;
    struct list_head next;
};

// Turns every listed `from` byte of [text, text_end) into `to`.
void smp_switch_prefixes(const s32 *start, const s32 *end, u8 *text, u8 *text_end, u8 from,
                         u8 to)
{
    mutex_guard g(&text_mutex);
    for (const s32 *poff = start; poff < end; poff++) {
        if (!*poff)
            continue;
        u8 *ptr = (u8 *)poff + *poff;
        if (ptr < text || ptr >= text_end)
            continue;
        if (*ptr == from)
            text_poke(ptr, &to, 1);
    }
}

} // namespace

// The registered lock areas; changed under smp_alt and text_mutex.
LIST_HEAD(smp_alt_modules);
// Taken outside text_mutex.
DEFINE_MUTEX(smp_alt);

void alternatives_smp_lock(const s32 *start, const s32 *end, u8 *text, u8 *text_end)
{
    smp_switch_prefixes(start, end, text, text_end, DS_PREFIX, LOCK_BYTE);
}

void alternatives_smp_unlock(const s32 *start, const s32 *end, u8 *text, u8 *text_end)
{
    smp_switch_prefixes(start, end, text, text_end, LOCK_BYTE, DS_PREFIX);
}

void alternatives_smp_module_add(struct module *mod, char *name, void *locks, void *locks_end,
                                 void *text, void *text_end)
{
    mutex_guard g(&smp_alt);
    if (!uniproc_patched)
        return;
    // With one possible CPU the prefixes never come back: nothing to record.
    if (num_possible_cpus() > 1) {
        auto *smp = (struct smp_alt_module *)kzalloc(sizeof(struct smp_alt_module), GFP_KERNEL);
        if (!smp)
            return;    // the area keeps its SMP code
        smp->mod = mod;
        smp->name = name;
        smp->locks = (const s32 *)locks;
        smp->locks_end = (const s32 *)locks_end;
        smp->text = (u8 *)text;
        smp->text_end = (u8 *)text_end;
        DPRINTK("%s: locks %p -> %p, text %p -> %p, name %s\n", __func__, smp->locks,
                smp->locks_end, smp->text, smp->text_end, smp->name);
        mutex_guard t(&text_mutex);
        list_add_tail(&smp->next, &smp_alt_modules);
    }
    alternatives_smp_unlock((const s32 *)locks, (const s32 *)locks_end, (u8 *)text,
                            (u8 *)text_end);
}

void alternatives_smp_module_del(struct module *mod)
{
    mutex_guard g(&smp_alt);
    struct smp_alt_module *item;
    list_for_each_entry(item, &smp_alt_modules, next) {
        if (item->mod != mod)
            continue;
        {
            mutex_guard t(&text_mutex);
            list_del(&item->next);
        }
        kfree(item);
        return;
    }
}

void alternatives_enable_smp(void)
{
    BUG_ON(num_possible_cpus() == 1);
    mutex_guard g(&smp_alt);
    if (!uniproc_patched)
        return;
    printk(KERN_INFO "SMP alternatives: switching to SMP code\n");
    BUG_ON(num_online_cpus() != 1);
    clear_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
    clear_cpu_cap(&cpu_data(0), X86_FEATURE_UP);
    struct smp_alt_module *item;
    list_for_each_entry(item, &smp_alt_modules, next)
        alternatives_smp_lock(item->locks, item->locks_end, item->text, item->text_end);
    uniproc_patched = false;
}

int alternatives_text_reserved(void *start, void *end)
{
    lockdep_assert_held(&text_mutex);
    struct smp_alt_module *item;
    list_for_each_entry(item, &smp_alt_modules, next) {
        if ((u8 *)start >= item->text_end || (u8 *)end <= item->text)
            continue;
        for (const s32 *poff = item->locks; poff < item->locks_end; poff++) {
            if (!*poff)
                continue;
            const u8 *ptr = (const u8 *)poff + *poff;
            if (ptr >= (u8 *)start && ptr < (u8 *)end)
                return 1;
        }
    }
    return 0;
}

// ---- Start-up ---------------------------------------------------------------

void __init alternative_instructions(void)
{
    // An NMI handler must not run code that is being rewritten.
    stop_nmi();
    apply_alternatives(__alt_instructions, __alt_instructions_end);
    apply_paravirt(__parainstructions, __parainstructions_end);

    if (!noreplace_smp && (num_present_cpus() == 1 || setup_max_cpus <= 1)) {
        uniproc_patched = true;
        alternatives_smp_module_add(nullptr, (char *)"core kernel", __smp_locks, __smp_locks_end,
                                    _text, _etext);
    }
    // Without a recorded kernel area the table is never read again.
    if (!uniproc_patched || num_possible_cpus() == 1)
        free_init_pages("SMP alternatives", (unsigned long)__smp_locks,
                        (unsigned long)__smp_locks_end);
    restart_nmi();
}

// ---- Live text --------------------------------------------------------------

void *text_poke(void *addr, const void *opcode, size_t len)
{
    lockdep_assert_held(&text_mutex);
    unsigned long offset = (unsigned long)addr & ~PAGE_MASK;
    BUG_ON(len > 2 * PAGE_SIZE - offset);
    struct page *pages[2];
    if (is_vmalloc_or_module_addr(addr)) {
        pages[0] = vmalloc_to_page(addr);
        pages[1] = vmalloc_to_page((u8 *)addr + PAGE_SIZE);
    } else {
        pages[0] = virt_to_page(addr);
        WARN_ON(!PageReserved(pages[0]));
        pages[1] = virt_to_page((u8 *)addr + PAGE_SIZE);
    }
    BUG_ON(!pages[0]);

    irq_guard g;
    set_fixmap(FIX_TEXT_POKE0, page_to_phys(pages[0]));
    if (pages[1])
        set_fixmap(FIX_TEXT_POKE1, page_to_phys(pages[1]));
    // Slot 1 lies directly above slot 0, so a copy may cross the page end.
    memcpy((u8 *)fix_to_virt(FIX_TEXT_POKE0) + offset, opcode, len);
    clear_fixmap(FIX_TEXT_POKE0);
    if (pages[1])
        clear_fixmap(FIX_TEXT_POKE1);
    __flush_tlb_all();
    do_sync_core(nullptr);
    // A half-written instruction must never run.
    BUG_ON(memcmp(addr, opcode, len) != 0);
    return addr;
}

void *text_poke_sync(void *addr, const void *opcode, size_t len)
{
    lockdep_assert_held(&text_mutex);
    text_poke(addr, opcode, len);
    sync_core_on_each_cpu();
    // A processor that emulates by translating code may have taken its copy
    // of the site while the write was under way, and missed the write: such
    // a CPU would take a removed breakpoint for ever, or never take a new
    // one. Each CPU has since serialised, so writing the same bytes once
    // more drops any such copy.
    text_poke(addr, opcode, len);
    sync_core_on_each_cpu();
    return addr;
}

void *text_poke_bp(void *addr, const void *opcode, size_t len, void *handler)
{
    static const u8 int3 = 0xcc;
    lockdep_assert_held(&text_mutex);

    bp_int3_handler = handler;
    bp_int3_addr = (u8 *)addr + 1;
    smp_wmb();
    WRITE_ONCE(bp_patching_in_progress, true);
    smp_wmb();

    text_poke(addr, &int3, 1);
    sync_core_on_each_cpu();
    if (len > 1) {
        text_poke((u8 *)addr + 1, (const u8 *)opcode + 1, len - 1);
        sync_core_on_each_cpu();
    }
    // The new first byte; the rest is written again unchanged.
    text_poke_sync(addr, opcode, len);

    smp_wmb();
    WRITE_ONCE(bp_patching_in_progress, false);
    smp_wmb();
    return addr;
}

int poke_int3_handler(struct pt_regs *regs)
{
    if (likely(!READ_ONCE(bp_patching_in_progress)))
        return 0;
    smp_rmb();
    if (user_mode_vm(regs))
        return 0;
    if (regs->ip != (unsigned long)READ_ONCE(bp_int3_addr))
        return 0;
    regs->ip = (unsigned long)bp_int3_handler;
    return 1;
}

} // extern "C"
