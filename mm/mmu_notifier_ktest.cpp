// MMU notifiers: a recording secondary MMU registered on a kernel-made
// address space sees the unmaps, protection changes, copy-on-write breaks,
// ageing and the teardown of that space, exactly once each.
#include <tovra/ktest.h>
#include <tovra/mmu_notifier.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/rmap.h>
#include <tovra/sched.h>
#include <tovra/errno.h>
#include <tovra/syscalls.h>
#include <tovra/kernel.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/timer.h>
#include "borrowed_space_ktest.h"

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long BASE = 0x21000000UL;
using mm_ktest::fork_region;
using mm_ktest::map;
using mm_ktest::touch;

// One recording notifier. Ranges are widened to cover every call, so a
// case asks whether a range it caused was announced.
struct recorder {
    // Callbacks receive only this embedded notifier; of() steps back from it to the recorder, so
    // an object using rec_ops has to be a recorder.
    struct mmu_notifier mn = {};
    int release = 0, young_calls = 0, test_calls = 0, change_pte = 0, invalidate_page = 0;
    // open is starts minus ends over the recorder's whole life. reset_range() leaves it and
    // max_open alone, so an unfinished range still shows in a later case.
    int starts = 0, ends = 0, open = 0, max_open = 0;
    // The empty range: ~0UL and 0 are the neutral values for min and max, so the first rec_start()
    // replaces both.
    unsigned long lo = ~0UL, hi = 0, page_addr = 0;
    int young = 0;       // what clear_flush_young and test_young answer

    void reset_range()
    {
        lo = ~0UL;
        hi = 0;
        starts = ends = 0;
    }
    // Needs at least one start, a matching number of ends, and the union of announced ranges
    // around [start, end). The operation may therefore split its work into several calls.
    bool covered(unsigned long start, unsigned long end) const
    {
        return starts > 0 && starts == ends && lo <= start && hi >= end;
    }
};

recorder *of(struct mmu_notifier *mn)
{
    return container_of(mn, recorder, mn);
}

void rec_release(struct mmu_notifier *mn, struct mm_struct *)
{
    of(mn)->release++;
}
int rec_clear_flush_young(struct mmu_notifier *mn, struct mm_struct *, unsigned long)
{
    of(mn)->young_calls++;
    return of(mn)->young;
}
int rec_test_young(struct mmu_notifier *mn, struct mm_struct *, unsigned long)
{
    of(mn)->test_calls++;
    return of(mn)->young;
}
// Shares page_addr with rec_invalidate_page(), so a case that reads the address also has to check
// which of the two counters moved.
void rec_change_pte(struct mmu_notifier *mn, struct mm_struct *, unsigned long address, pte_t)
{
    of(mn)->change_pte++;
    of(mn)->page_addr = address;
}
void rec_invalidate_page(struct mmu_notifier *mn, struct mm_struct *, unsigned long address)
{
    of(mn)->invalidate_page++;
    of(mn)->page_addr = address;
}
// max_open tells nested ranges from consecutive ones: start, start, end, end gives 2, while start,
// end, start, end gives 1.
void rec_start(struct mmu_notifier *mn, struct mm_struct *, unsigned long start, unsigned long end)
{
    recorder *r = of(mn);
    r->starts++;
    r->lo = min(r->lo, start);
    r->hi = max(r->hi, end);
    if (++r->open > r->max_open)
        r->max_open = r->open;
}
void rec_end(struct mmu_notifier *mn, struct mm_struct *, unsigned long, unsigned long)
{
    of(mn)->ends++;
    of(mn)->open--;
}

const struct mmu_notifier_ops rec_ops = {
    .release = rec_release,
    .clear_flush_young = rec_clear_flush_young,
    .test_young = rec_test_young,
    .change_pte = rec_change_pte,
    .invalidate_page = rec_invalidate_page,
    .invalidate_range_start = rec_start,
    .invalidate_range_end = rec_end,
};

// A notifier with no slots at all: the walks skip it.
const struct mmu_notifier_ops empty_ops = {};

// Narrows the system call's result to int, so that the mprotect case fits the same function
// pointer type as the other two.
int do_mprotect(unsigned long start, unsigned long len, unsigned long prot)
{
    return (int)sys_mprotect(start, len, prot);
}

} // namespace

KTEST(mmu_notifier, unmap_protect_and_teardown_are_announced)
{
    // Both notifiers are declared outside the inner block because the space is torn down at its
    // closing brace and release is called on them there.
    recorder r;
    r.mn.ops = &rec_ops;
    struct mmu_notifier bare = {};
    bare.ops = &empty_ops;
    struct mm_struct *mm;
    {
        borrowed_space s;
        KASSERT(s.mm);
        mm = s.mm;
        KASSERT(map(BASE, 8 * P));
        // Populates the eight pages so that the operations below meet present entries. touch()
        // hands back a referenced page, which is dropped at once.
        for (unsigned long i = 0; i < 8; i++) {
            struct page *pg = touch(mm, BASE + i * P, (u8)i);
            KASSERT(pg);
            put_page(pg);
        }
        KEXPECT(!mm_has_notifiers(mm));
        KASSERT(mmu_notifier_register(&r.mn, mm) == 0);
        KASSERT(mmu_notifier_register(&bare, mm) == 0);
        KEXPECT(mm_has_notifiers(mm));

        // The cases use separate pages (1-2, 6-7 and 4), so none works on memory an earlier one
        // has unmapped or emptied.
        struct {
            const char *what;
            unsigned long start, end;
            int (*act)(unsigned long start, unsigned long len);
        } cases[] = {
            { "mprotect", BASE + P, BASE + 3 * P,
              [](unsigned long a, unsigned long n) { return do_mprotect(a, n, PROT_READ); } },
            { "munmap", BASE + 6 * P, BASE + 8 * P,
              [](unsigned long a, unsigned long n) { return vm_munmap(a, n); } },
            { "dontneed", BASE + 4 * P, BASE + 5 * P,
              [](unsigned long a, unsigned long n) {
                  return (int)sys_madvise(a, n, MADV_DONTNEED);
              } },
        };
        for (auto &c : cases) {
            r.reset_range();
            KEXPECT_EQ(c.act(c.start, c.end - c.start), 0, "%s", c.what);
            KEXPECT(r.covered(c.start, c.end), "%s: %d starts %d ends over %#lx-%#lx", c.what,
                    r.starts, r.ends, r.lo, r.hi);
            KEXPECT_EQ(r.open, 0, "%s", c.what);
        }
        KEXPECT_EQ(r.release, 0);
        // Keeps the mm_struct itself alive past the end of its address space; the mmdrop() at the
        // end of the test pairs with it.
        atomic_inc(&mm->mm_count);      // look at the record after teardown
    }
    // Teardown told it once and unlinked it; unregistering later calls no
    // second release and drops the registration's reference.
    KEXPECT_EQ(r.release, 1);
    KEXPECT(hlist_unhashed(&r.mn.hlist));
    // The thread may still hold the space as its lazy one: count relative.
    int count = atomic_read(&mm->mm_count);
    mmu_notifier_unregister(&r.mn, mm);
    mmu_notifier_unregister(&bare, mm);
    KEXPECT_EQ(r.release, 1);
    // Two registrations, r and bare, each held one reference, hence count - 2. The extra reference
    // taken before teardown makes this read valid.
    KEXPECT_EQ(atomic_read(&mm->mm_count), count - 2);
    mmdrop(mm);
}

KTEST(mmu_notifier, unregister_before_teardown_releases_once)
{
    recorder r;
    r.mn.ops = &rec_ops;
    {
        borrowed_space s;
        KASSERT(s.mm);
        KASSERT(map(BASE, P));
        KASSERT(mmu_notifier_register(&r.mn, s.mm) == 0);
        // Unregistering from a live space calls release itself, so the later teardown has nothing
        // left to tell this recorder.
        mmu_notifier_unregister(&r.mn, s.mm);
        KEXPECT_EQ(r.release, 1);
        // Gone from the list: an unmap no longer reaches it.
        r.reset_range();
        KEXPECT_EQ(vm_munmap(BASE, P), 0);
        KEXPECT_EQ(r.starts, 0);
    }
    KEXPECT_EQ(r.release, 1);
}

KTEST(mmu_notifier, young_asks_every_notifier_and_test_stops_at_the_first)
{
    borrowed_space s;
    KASSERT(s.mm);
    KASSERT(map(BASE, P));
    struct page *pg = touch(s.mm, BASE, 1);
    KASSERT(pg);
    recorder a, b;
    a.mn.ops = b.mn.ops = &rec_ops;
    KASSERT(mmu_notifier_register(&a.mn, s.mm) == 0);
    KASSERT(mmu_notifier_register(&b.mn, s.mm) == 0);   // b is first in the list

    // The walk starts at b. With a=0, b=1 the test ends at b and a is not asked; with a=1, b=0 it
    // has to go on to a.
    struct {
        int a_young, b_young, want_clear, want_test, a_tests, b_tests;
    } cases[] = {
        { 0, 0, 0, 0, 1, 1 },
        { 1, 0, 1, 1, 1, 1 },
        { 0, 1, 1, 1, 0, 1 },
        { 1, 1, 1, 1, 0, 1 },
    };
    for (auto &c : cases) {
        a.young = c.a_young;
        b.young = c.b_young;
        a.young_calls = b.young_calls = a.test_calls = b.test_calls = 0;
        // Clearing cannot stop at the first yes: each secondary MMU has its own young state to
        // clear, so both counters must reach 1 whatever the answers are.
        KEXPECT_EQ(!!__mmu_notifier_clear_flush_young(s.mm, BASE), c.want_clear,
                   "a=%d b=%d", c.a_young, c.b_young);
        KEXPECT(a.young_calls == 1 && b.young_calls == 1, "a=%d b=%d", c.a_young, c.b_young);
        KEXPECT_EQ(!!mmu_notifier_test_young(s.mm, BASE), c.want_test);
        KEXPECT_EQ(a.test_calls, c.a_tests, "a=%d b=%d", c.a_young, c.b_young);
        KEXPECT_EQ(b.test_calls, c.b_tests, "a=%d b=%d", c.a_young, c.b_young);
    }

    // The reverse map's ageing asks them too: with the PTE already old the
    // page is referenced only if a secondary MMU says so.
    unsigned long vm_flags;
    // The result is ignored: this call only clears the accessed state that touch() left in the
    // PTE, so the next two depend on the recorders alone.
    page_referenced(pg, 0, nullptr, &vm_flags);
    a.young = b.young = 0;
    KEXPECT_EQ(page_referenced(pg, 0, nullptr, &vm_flags), 0);
    b.young = 1;
    KEXPECT_EQ(page_referenced(pg, 0, nullptr, &vm_flags), 1);
    put_page(pg);
    // The recorders are declared after s and so are destroyed before it. Left registered, they
    // would be reached by the teardown after their lifetime had ended.
    mmu_notifier_unregister(&a.mn, s.mm);
    mmu_notifier_unregister(&b.mn, s.mm);
}

KTEST(mmu_notifier, copy_on_write_changes_the_entry_inside_a_range)
{
    borrowed_space s;
    KASSERT(s.mm);
    KASSERT(map(BASE, 2 * P));
    // The second page is used so that the expected address, BASE + P, differs from the start of
    // the mapping.
    struct page *pg = touch(s.mm, BASE + P, 7);
    KASSERT(pg);
    put_page(pg);
    struct mm_struct *child = mm_alloc();
    KASSERT(child);
    recorder parent_rec, child_rec;
    parent_rec.mn.ops = child_rec.mn.ops = &rec_ops;
    // Registered after the page was populated, so the counters hold only what the fork announces.
    KASSERT(mmu_notifier_register(&parent_rec.mn, s.mm) == 0);
    // Fork write-protects the parent's entries.
    KASSERT(fork_region(child, s.mm, BASE));
    KEXPECT(parent_rec.covered(BASE, BASE + 2 * P), "%d/%d %#lx-%#lx", parent_rec.starts,
            parent_rec.ends, parent_rec.lo, parent_rec.hi);

    // Registered after the fork, so that the child's counters start at the write below, which has
    // to break the sharing of the page.
    KASSERT(mmu_notifier_register(&child_rec.mn, child) == 0);
    struct page *copy = touch(child, BASE + P, 8);
    KASSERT(copy);
    put_page(copy);
    KEXPECT_EQ(child_rec.change_pte, 1);
    KEXPECT_EQ(child_rec.page_addr, BASE + P);
    KEXPECT(child_rec.covered(BASE + P, BASE + 2 * P));
    // The one-page range was open once and not nested.
    KEXPECT_EQ(child_rec.max_open, 1);
    mmput(child);
    KEXPECT_EQ(child_rec.release, 1);
    // mmput() ended the child's address space, but the registration still holds a reference to its
    // mm_struct, so the pointer is valid until this call.
    mmu_notifier_unregister(&child_rec.mn, child);
    mmu_notifier_unregister(&parent_rec.mn, s.mm);
}

KTEST(mmu_notifier, register_with_a_signal_pending_fails_and_leaves_nothing)
{
    borrowed_space s;
    KASSERT(s.mm);
    KASSERT(map(BASE, P));
    recorder r;
    r.mn.ops = &rec_ops;
    int count = atomic_read(&s.mm->mm_count);
    // The flag is set just around the registration, so that no later sleep of this thread sees a
    // pending signal.
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    int ret = mmu_notifier_register(&r.mn, s.mm);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    KEXPECT_EQ(ret, -EINTR);
    KEXPECT(hlist_unhashed(&r.mn.hlist));
    KEXPECT_EQ(atomic_read(&s.mm->mm_count), count);
    // A failed registration may leave the notifier bookkeeping allocated; what matters is that no
    // notifier is linked in it.
    KEXPECT(!mm_has_notifiers(s.mm) || hlist_empty(&s.mm->mmu_notifier_mm->list));
}

namespace {

// The first release of `held` (by an unregister) lasts until teardown
// has come to it too: teardown either waits behind it or calls it again.
struct racing_pair {
    recorder held, other;
    struct completion in_release, unregistered;
    struct mm_struct *mm = nullptr;
};
// Two steps outwards, from notifier to recorder to pair. Valid only for the held member, as other
// sits at a different offset.
racing_pair *pair_of_held(struct mmu_notifier *mn)
{
    return container_of(of(mn), racing_pair, held);
}
void held_release(struct mmu_notifier *mn, struct mm_struct *mm)
{
    racing_pair *p = pair_of_held(mn);
    // A second call returns at once; its count of 2 ends the first call's loop and later fails the
    // test's check for 1.
    if (++p->held.release > 1)
        return;
    // Lets the test start the teardown. The loop after it sleeps 10 ms a round, so its 6000 rounds
    // last about a minute at least if neither event comes.
    complete(&p->in_release);
    // A hang guard, not a timing: the loop ends on either event.
    for (int i = 0; i < 6000 && READ_ONCE(p->held.release) == 1 &&
                    !rt_mutex_has_waiters(&mm->mmu_notifier_mm->release_lock.lock);
         i++)
        msleep(10);
}
const struct mmu_notifier_ops held_ops = { .release = held_release };

// Runs in its own thread, because the unregister blocks inside held_release() until the test's
// thread has begun the teardown.
int unregister_held(void *arg)
{
    auto *p = (racing_pair *)arg;
    mmu_notifier_unregister(&p->held.mn, p->mm);
    complete(&p->unregistered);
    return 0;
}

} // namespace

KTEST(mmu_notifier, teardown_during_an_unregister_releases_each_once)
{
    // Static, so the pair does not depend on this function's stack while the other thread uses it.
    // It is cleared before the completions are initialised, which the assignment would otherwise
    // wipe.
    static racing_pair p;
    p = {};
    p.held.mn.ops = &held_ops;
    p.other.mn.ops = &rec_ops;
    init_completion(&p.in_release);
    init_completion(&p.unregistered);
    p.mm = mm_alloc();
    KASSERT(p.mm);
    KASSERT(mmu_notifier_register(&p.other.mn, p.mm) == 0);
    KASSERT(mmu_notifier_register(&p.held.mn, p.mm) == 0);     // first in the list
    // The unregistering thread drops the reference held's registration took, and mmput() the
    // user's; this one keeps p.mm readable to the end.
    atomic_inc(&p.mm->mm_count);
    struct task_struct *t = kthread_run(unregister_held, &p, "mmn-unreg");
    KASSERT(!IS_ERR(t));
    // Teardown must not begin before the unregister is inside release, or the two would not
    // overlap.
    KEXPECT(wait_for_completion_timeout(&p.in_release, 60 * HZ), "the unregister releases");
    // Teardown meets `held` still linked, inside the unregister's release;
    // `other` it releases itself.
    mmput(p.mm);
    // The thread has returned from the unregister once this completes, so the counters and links
    // below no longer change under the checks.
    KEXPECT(wait_for_completion_timeout(&p.unregistered, 60 * HZ), "the unregister ends");
    KEXPECT_EQ(p.held.release, 1);
    KEXPECT_EQ(p.other.release, 1);
    KEXPECT(hlist_unhashed(&p.held.mn.hlist) && hlist_unhashed(&p.other.mn.hlist));
    mmu_notifier_unregister(&p.other.mn, p.mm);
    KEXPECT_EQ(p.other.release, 1);
    mmdrop(p.mm);
}
