// The fixed high vDSO page under execs of two modes at once: the page's
// mapping always matches the mode recorded for it.
#include "vdso32_internal.h"
#include <tovra/ktest.h>
#include <tovra/ktest_dma.h>
#include <tovra/mm.h>
#include <x86/cacheflush.h>
#include <x86/fixmap.h>
#include <x86/pgtable.h>
#include <x86/vdso.h>

namespace {

constexpr int ROUNDS = 300;

struct mode_race {
    atomic_t arrived;
    int bad;
};

void race_barrier(struct mode_race *r, int k)
{
    atomic_inc(&r->arrived);
    while (atomic_read(&r->arrived) < 2 * k)
        cpu_relax();
}

bool page_present()
{
    unsigned int level;
    pte_t *pte = lookup_address(fix_to_virt(FIX_VDSO), &level);
    return pte && (pte_flags(*pte) & _PAGE_PRESENT);
}

// Each round both modes are asked for at once, in turns of which goes
// first; afterwards the page must be as the recorded mode says.
int mode_race_body(struct ktest_racer *me)
{
    auto *r = static_cast<struct mode_race *>(me->ctx);
    const int self = me->id - 1;
    int bad = 0;
    for (int round = 0; round < ROUNDS; round++) {
        race_barrier(r, 3 * round + 1);
        vdso32::map_compat_vdso(self ^ (round & 1));
        race_barrier(r, 3 * round + 2);
        if (self == 0 && page_present() != (vdso32::mapped_compat() != 0) && !bad++)
            printk(KERN_ERR "round %d: page %s, mode %d\n", round, page_present() ? "mapped" : "unmapped",
                   vdso32::mapped_compat());
        race_barrier(r, 3 * round + 3);
    }
    return bad;
}

} // namespace

KTEST(vdso32, fixed_page_follows_the_mode_under_racing_execs)
{
    if (num_online_cpus() < 2)
        return;
    const int saved = vdso32::mapped_compat();
    struct mode_race race = {};
    atomic_set(&race.arrived, 0);
    struct ktest_racer racers[2];
    KASSERT(ktest_race(racers, 2, mode_race_body, &race));
    KEXPECT_EQ(racers[0].bad, 0);
    vdso32::map_compat_vdso(saved);
    KEXPECT_EQ(page_present(), saved != 0);
}
