// The x86 side of jump labels: a site is the five-byte no-op or a five-byte
// relative jump to the branch's target.
#include <tovra/jump_label.h>
#include <tovra/mutex.h>
#include <tovra/cpu.h>
#include <tovra/smp.h>
#include <tovra/extable.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <x86/alternative.h>

namespace {

constexpr u8 default_nop[JUMP_LABEL_NOP_SIZE] = { STATIC_KEY_INIT_NOP };

using poker_t = void *(*)(void *, const void *, size_t);

// The jump that enabling writes.
void jump_code(const struct jump_entry *entry, u8 code[JUMP_LABEL_NOP_SIZE])
{
    s32 disp = (s32)(entry->target - (entry->code + JUMP_LABEL_NOP_SIZE));
    code[0] = 0xe9;
    memcpy(code + 1, &disp, sizeof(disp));
}

} // namespace

extern "C" {

enum { JL_STATE_START, JL_STATE_NO_UPDATE, JL_STATE_UPDATE };
// Whether start-up rewrites sites at all; decided at the first one.
int jlstate = JL_STATE_START;

static __noreturn void bug_at(const u8 *ip, int line)
{
    // The site's bytes say what was there instead of the expected form.
    printk(KERN_WARNING "Unexpected op at %pS [%p] (%02x %02x %02x %02x %02x) %s:%d\n", ip, ip,
           ip[0], ip[1], ip[2], ip[3], ip[4], __FILE__, line);
    BUG();
}

// `init`: the site still holds what the compiler wrote.
static void __jump_label_transform(struct jump_entry *entry, enum jump_label_type type,
                                   poker_t poker, int init)
{
    u8 *site = (u8 *)(unsigned long)entry->code;
    const u8 *ideal_nop = ideal_nops[P6_NOP5_ATOMIC];
    u8 jump[JUMP_LABEL_NOP_SIZE];
    jump_code(entry, jump);

    // Enabling expects a no-op, disabling the jump enabling wrote.
    const u8 *expect = init ? default_nop : type == JUMP_LABEL_ENABLE ? ideal_nop : jump;
    const u8 *code = type == JUMP_LABEL_ENABLE ? jump : ideal_nop;
    if (memcmp(site, expect, JUMP_LABEL_NOP_SIZE) != 0)
        bug_at(site, __LINE__);
    if (poker)
        poker(site, code, JUMP_LABEL_NOP_SIZE);
    else
        // A CPU that meets the breakpoint meanwhile goes on after the site,
        // as if the no-op had run.
        text_poke_bp(site, code, JUMP_LABEL_NOP_SIZE, site + JUMP_LABEL_NOP_SIZE);
}

void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type)
{
    // The CPUs that text_poke_bp serialises stay the same throughout.
    get_online_cpus();
    {
        mutex_guard g(&text_mutex);
        __jump_label_transform(entry, type, nullptr, 0);
    }
    put_online_cpus();
}

void arch_jump_label_transform_static(struct jump_entry *entry, enum jump_label_type type)
{
    if (jlstate == JL_STATE_START)
        jlstate = memcmp(ideal_nops[P6_NOP5_ATOMIC], default_nop, JUMP_LABEL_NOP_SIZE) == 0
                      ? JL_STATE_NO_UPDATE
                      : JL_STATE_UPDATE;
    // The compiler's no-op is already the ideal one; a jump must still be
    // written for a key whose initial count disagrees with its default.
    if (jlstate == JL_STATE_NO_UPDATE && type == JUMP_LABEL_DISABLE)
        return;
    __jump_label_transform(entry, type, text_poke_early, 1);
}

} // extern "C"
