#pragma once
// Run-time code patching: instruction sequences chosen by CPU feature when
// the processor is known, lock prefixes dropped while one CPU runs, and the
// writers of live kernel text.
#include <tovra/types.h>
#include <tovra/compiler.h>

// The lock prefix of an instruction that only needs it with several CPUs:
// its address goes into .smp_locks so that a uniprocessor drops it.
#define LOCK_PREFIX_HERE                                                        \
    ".pushsection .smp_locks,\"a\"\n\t"                                         \
    ".balign 4\n\t"                                                             \
    ".long 671f - .\n\t"                                                        \
    ".popsection\n"                                                             \
    "671:"
#define LOCK_PREFIX LOCK_PREFIX_HERE "\n\tlock; "

// A site that runs `oldinstr` unless the boot CPU has `feature`, in which
// case `newinstr` replaces it; the site is padded so that the replacement
// always fits. The replacement is copied, not run in place: relative
// operands other than a five-byte call are not adjusted.
#define ALTERNATIVE(oldinstr, newinstr, feature)                                \
    "661:\n\t" oldinstr "\n662:\n\t"                                            \
    ".skip -(((665f-664f)-(662b-661b)) > 0) * ((665f-664f)-(662b-661b)),0x90\n" \
    "663:\n\t"                                                                  \
    ".pushsection .altinstructions,\"a\"\n\t"                                   \
    ".long 661b - .\n\t"                                                        \
    ".long 664f - .\n\t"                                                        \
    ".word " __stringify(feature) "\n\t"                                        \
    ".byte 663b-661b\n\t"                                                       \
    ".byte 665f-664f\n\t"                                                       \
    ".popsection\n\t"                                                           \
    ".pushsection .altinstr_replacement,\"ax\"\n"                               \
    "664:\n\t" newinstr "\n665:\n\t"                                            \
    ".popsection"

#define alternative(oldinstr, newinstr, feature)                                \
    asm volatile(ALTERNATIVE(oldinstr, newinstr, feature) : : : "memory")
// With inputs only, and with outputs and inputs; the site must not use
// "memory" implicitly, so callers list their own clobbers.
#define alternative_input(oldinstr, newinstr, feature, ...)                     \
    asm volatile(ALTERNATIVE(oldinstr, newinstr, feature) : : __VA_ARGS__)
#define alternative_io(oldinstr, newinstr, feature, output, ...)                \
    asm volatile(ALTERNATIVE(oldinstr, newinstr, feature) : output : __VA_ARGS__)

#define ASM_NOP_MAX 8
// Index of the atomic five-byte entry of a NOP table.
#define P6_NOP5_ATOMIC 9
// The five-byte no-op the compiler writes at every jump-label site.
#define STATIC_KEY_INIT_NOP 0x3e, 0x8d, 0x74, 0x26, 0x00

#ifndef __ASSEMBLER__
struct module;
struct pt_regs;
struct cpuinfo_x86;

// One patch site (.altinstructions).
struct alt_instr {
    s32 instr_offset;       // the site, relative to this field
    s32 repl_offset;        // the replacement, relative to this field
    u16 cpuid;              // word * 32 + bit of the boot CPU's capabilities
    u8 instrlen;            // length of the site
    u8 replacementlen;      // length of the replacement, at most instrlen
};
static_assert(sizeof(struct alt_instr) == 12);
static_assert(__builtin_offsetof(struct alt_instr, cpuid) == 8);
static_assert(__builtin_offsetof(struct alt_instr, replacementlen) == 11);

extern "C" {
// Four tables of ten: entry n (1-8) is an n-byte no-op, entry
// P6_NOP5_ATOMIC a five-byte no-op that runs as one instruction.
extern const unsigned char *const intel_nops[ASM_NOP_MAX + 2];
extern const unsigned char *const k8_nops[ASM_NOP_MAX + 2];
extern const unsigned char *const k7_nops[ASM_NOP_MAX + 2];
extern const unsigned char *const p6_nops[ASM_NOP_MAX + 2];
// The table suited to the boot CPU; intel_nops until arch_init_ideal_nops.
extern const unsigned char *const *ideal_nops;

extern struct alt_instr __alt_instructions[], __alt_instructions_end[];
extern s32 __smp_locks[], __smp_locks_end[];

// Boot options "debug-alternative", "noreplace-smp".
extern int debug_alternative;
extern int noreplace_smp;
// The lock prefixes are currently dropped. Guarded by smp_alt.
extern bool uniproc_patched;

// Live-patch state of text_poke_bp; one patch at a time under text_mutex.
extern bool bp_patching_in_progress;
extern void *bp_int3_addr;      // just after the breakpoint byte
extern void *bp_int3_handler;   // where a CPU that hits it goes on

// Start-up.
void arch_init_ideal_nops(void);
void alternative_instructions(void);
// Patches one table of sites for the boot CPU (kernel, modules before they run).
void apply_alternatives(struct alt_instr *start, struct alt_instr *end);
// Fills len bytes with the longest no-ops of ideal_nops.
void add_nops(void *insns, unsigned int len);

// A lock table [locks, locks_end) for the code [text, text_end). May sleep.
void alternatives_smp_module_add(struct module *mod, char *name, void *locks, void *locks_end,
                                 void *text, void *text_end);
void alternatives_smp_module_del(struct module *mod);
// Before a second CPU starts; no way back. May sleep.
void alternatives_enable_smp(void);
// Restore ("lock") or drop ("unlock") the listed prefixes inside
// [text, text_end); other bytes and zero entries stay. Takes text_mutex.
void alternatives_smp_lock(const s32 *start, const s32 *end, u8 *text, u8 *text_end);
void alternatives_smp_unlock(const s32 *start, const s32 *end, u8 *text, u8 *text_end);
// 1 when a registered lock prefix lies in [start, end). Caller holds text_mutex.
int alternatives_text_reserved(void *start, void *end);

// Writes code that no other CPU can be running: interrupts off, copy,
// serialise. Returns addr.
void *text_poke_early(void *addr, const void *opcode, size_t len);
// Writes live text through a temporary writable mapping; len must fit in
// the two pages from addr's. Caller holds text_mutex (<tovra/extable.h>).
// Returns addr.
void *text_poke(void *addr, const void *opcode, size_t len);
// text_poke for code other CPUs may be running, then every CPU serialised:
// none runs the old bytes afterwards. May sleep. Returns addr.
void *text_poke_sync(void *addr, const void *opcode, size_t len);
// Replaces one live instruction; a CPU that reaches addr meanwhile goes on
// at handler. Caller holds text_mutex. Returns addr.
void *text_poke_bp(void *addr, const void *opcode, size_t len, void *handler);
// From the breakpoint trap, first: 1 when the trap belongs to a patch in
// progress (regs->ip then points to the handler), else 0.
int poke_int3_handler(struct pt_regs *regs);
// A serialising instruction on the calling CPU.
void do_sync_core(void *info);
}

// The portable half (arch/x86/kernel/alternative_nops.cpp, also built for
// the host tests).
namespace alternative_nops {
// The table arch_init_ideal_nops chooses for c.
const unsigned char *const *choose(const struct cpuinfo_x86 *c);
// Fills len bytes from table, at most ASM_NOP_MAX bytes per no-op.
void fill(const unsigned char *const *table, unsigned char *insns, unsigned int len);
}
#endif
