// The layout of a new user address space: where mappings start and in
// which direction the free-range search goes.
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/random.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/personality.h>
#include <uapi/tovra/resource.h>
#include <x86/mmu.h>

extern "C" {

// Chooses between placing mappings upwards from a fixed base and downwards from below a gap kept
// for the stack. arch_pick_mmap_layout stores the base together with the matching search function;
// the choice follows the current task's personality and stack limit and the sysctl, while the
// randomisation flag shifts the downward base.
int sysctl_legacy_va_layout;
struct va_alignment va_align;

} // extern "C"

namespace {

constexpr unsigned long MIN_GAP_BASE = 128UL << 20;
constexpr unsigned long MAX_GAP = TASK_SIZE / 6 * 5;
constexpr unsigned long STACK_RND_MAX = 0x7ff000;

bool task_randomizes(void)
{
    return (current->flags & PF_RANDOMIZE) != 0;
}

// Room left for the stack's own randomisation below its top.
unsigned long stack_maxrandom_size(void)
{
    if (task_randomizes() && !(current->personality & ADDR_NO_RANDOMIZE))
        return STACK_RND_MAX;
    return 0;
}

bool mmap_is_legacy(void)
{
    if (current->personality & ADDR_COMPAT_LAYOUT)
        return true;
    // A stack without a limit leaves no finite gap to reserve below it.
    if (rlimit(RLIMIT_STACK) == RLIM_INFINITY)
        return true;
    return sysctl_legacy_va_layout != 0;
}

unsigned long mmap_rnd(void)
{
    if (!task_randomizes())
        return 0;
    return (unsigned long)(get_random_int() & 0xff) << PAGE_SHIFT;
}

// An 8 MiB stack limit is under the minimum, so the gap becomes 128 MiB, plus 0x7ff000 bytes if
// the stack is randomised. mmap_rnd then lowers the base by another 0 to 255 pages.
unsigned long mmap_base(void)
{
    unsigned long gap = rlimit(RLIMIT_STACK);
    unsigned long min_gap = MIN_GAP_BASE + stack_maxrandom_size();
    if (gap < min_gap)
        gap = min_gap;
    else if (gap > MAX_GAP)
        gap = MAX_GAP;
    return PAGE_ALIGN(TASK_SIZE - gap - mmap_rnd());
}

} // namespace

extern "C" void arch_pick_mmap_layout(struct mm_struct *mm)
{
    mm->mmap_legacy_base = TASK_UNMAPPED_BASE;
    if (mmap_is_legacy()) {
        mm->mmap_base = mm->mmap_legacy_base;
        mm->get_unmapped_area = arch_get_unmapped_area;
    } else {
        mm->mmap_base = mmap_base();
        mm->get_unmapped_area = arch_get_unmapped_area_topdown;
    }
}
