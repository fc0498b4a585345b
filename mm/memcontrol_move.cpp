// Moving a task's charges with it into a group that asks for it: count and
// pre-charge at can-attach, re-label page by page at attach, return what
// was not used at the end.
#include "memcontrol_internal.h"
#include <tovra/mm.h>
#include <tovra/swap.h>
#include <tovra/swapops.h>
#include <tovra/pagemap.h>
#include <tovra/hugetlb.h>
#include <tovra/radix-tree.h>
#include <tovra/sched.h>
#include <tovra/wait.h>
#include <tovra/rwsem.h>
#include <tovra/rmap.h>
#include <tovra/highmem.h>

using namespace memcg;

namespace {

enum move_type {
    MOVE_CHARGE_TYPE_ANON,
    MOVE_CHARGE_TYPE_FILE,
    NR_MOVE_TYPE,
};

// The one move that can be in progress (attaches are serialised).
struct move_charge_struct {
    spinlock_t lock;                    // guards from and to for outside readers
    struct mem_cgroup *from;
    struct mem_cgroup *to;
    unsigned long immigrate_flags;
    unsigned long precharge;            // charged to to, not yet used
    unsigned long moved_charge;         // pages whose charge left from
    unsigned long moved_swap;
    struct task_struct *moving_task;
    wait_queue_head_t waitq;
};

} // namespace

extern "C" {

struct move_charge_struct mc = {
    .lock = __SPIN_LOCK_UNLOCKED(mc.lock),
    .waitq = __WAIT_QUEUE_HEAD_INITIALIZER(mc.waitq),
};

} // extern "C"

namespace {

bool move_anon() { return test_bit(MOVE_CHARGE_TYPE_ANON, &mc.immigrate_flags); }
bool move_file() { return test_bit(MOVE_CHARGE_TYPE_FILE, &mc.immigrate_flags); }

enum mc_target_type {
    MC_TARGET_NONE,
    MC_TARGET_PAGE,
    MC_TARGET_SWAP,
};

union mc_target {
    struct page *page;
    swp_entry_t ent;
};

struct page *mc_handle_present_pte(struct vm_area_struct *vma, unsigned long addr, pte_t ptent)
{
    struct page *page = vm_normal_page(vma, addr, ptent);
    if (!page || !page_mapped(page))
        return nullptr;
    if (PageAnon(page) ? !move_anon() : !move_file())
        return nullptr;
    if (!get_page_unless_zero(page))
        return nullptr;
    return page;
}

struct page *mc_handle_swap_pte(pte_t ptent, swp_entry_t *entry)
{
    swp_entry_t ent = pte_to_swp_entry(ptent);
    if (!move_anon() || non_swap_entry(ent))
        return nullptr;
    struct page *page = find_get_page(swap_address_space(ent), ent.val);
    if (do_swap_account)
        entry->val = ent.val;
    return page;
}

struct page *mc_handle_file_pte(struct vm_area_struct *vma, unsigned long addr, pte_t ptent,
                                swp_entry_t *entry)
{
    if (!vma->vm_file || !move_file())
        return nullptr;
    struct address_space *mapping = vma->vm_file->f_mapping;
    pgoff_t pgoff = pte_none(ptent) ? linear_page_index(vma, addr) : pte_to_pgoff(ptent);
    struct page *page = find_get_page(mapping, pgoff);
    // Shared memory swapped out: the slot is in the cache instead.
    if (page && radix_tree_exceptional_entry(page)) {
        swp_entry_t swap = radix_to_swp_entry(page);
        if (do_swap_account)
            *entry = swap;
        page = find_get_page(swap_address_space(swap), swap.val);
    }
    return page;
}

} // namespace

extern "C" {

static enum mc_target_type get_mctgt_type(struct vm_area_struct *vma, unsigned long addr, pte_t ptent,
                                   union mc_target *target)
{
    struct page *page = nullptr;
    swp_entry_t ent = {0};
    if (pte_present(ptent))
        page = mc_handle_present_pte(vma, addr, ptent);
    else if (is_swap_pte(ptent))
        page = mc_handle_swap_pte(ptent, &ent);
    else if (pte_none(ptent) || pte_file(ptent))
        page = mc_handle_file_pte(vma, addr, ptent, &ent);
    if (!page && !ent.val)
        return MC_TARGET_NONE;
    enum mc_target_type ret = MC_TARGET_NONE;
    if (page) {
        struct page_cgroup *pc = lookup_page_cgroup(page);
        // Tested without the lock: the move tests again under it.
        if (PageCgroupUsed(pc) && pc->mem_cgroup == mc.from) {
            ret = MC_TARGET_PAGE;
            if (target)
                target->page = page;
        }
        if (!ret || !target)
            put_page(page);
    }
    if (ent.val && !ret && lookup_swap_cgroup_id(ent) == mem_cgroup_id(mc.from)) {
        ret = MC_TARGET_SWAP;
        if (target)
            target->ent = ent;
    }
    return ret;
}

} // extern "C"

namespace {

int count_precharge_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end,
                              struct mm_walk *walk)
{
    auto *vma = (struct vm_area_struct *)walk->private_;
    spinlock_t *ptl;
    pte_t *pte = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
    for (; addr != end; pte++, addr += PAGE_SIZE)
        if (get_mctgt_type(vma, addr, *pte, nullptr))
            mc.precharge++;
    pte_unmap_unlock(pte - 1, ptl);
    cond_resched();
    return 0;
}

unsigned long precharge_count(struct mm_struct *mm)
{
    down_read(&mm->mmap_sem);
    for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
        if (is_vm_hugetlb_page(vma))
            continue;
        struct mm_walk walk = {};
        walk.pmd_entry = count_precharge_pte_range;
        walk.mm = mm;
        walk.private_ = vma;
        walk_page_range(vma->vm_start, vma->vm_end, &walk);
    }
    up_read(&mm->mmap_sem);
    unsigned long precharge = mc.precharge;
    mc.precharge = 0;
    return precharge;
}

int do_precharge(unsigned long count)
{
    if (mem_cgroup_is_root(mc.to)) {
        mc.precharge += count;
        return 0;
    }
    // All at once when it fits.
    if (count > 1) {
        struct res_counter *dummy;
        unsigned long bytes = count * PAGE_SIZE;
        if (!res_counter_charge(&mc.to->res, bytes, &dummy)) {
            if (!do_swap_account || !res_counter_charge(&mc.to->memsw, bytes, &dummy)) {
                mc.precharge += count;
                return 0;
            }
            res_counter_uncharge(&mc.to->res, bytes);
        }
    }
    while (count--) {
        if (signal_pending_flag(current))
            return -EINTR;
        if (!(count % 256))
            cond_resched();
        struct mem_cgroup *memcg = mc.to;
        int ret = __mem_cgroup_try_charge(nullptr, GFP_KERNEL, 1, &memcg, false);
        if (ret)
            return ret;
        mc.precharge++;
    }
    return 0;
}

// Returns what the move holds and wakes the charges waiting for it.
void __clear_mc(void)
{
    struct mem_cgroup *from = mc.from, *to = mc.to;
    if (mc.precharge) {
        cancel_charge(to, (unsigned int)mc.precharge);
        mc.precharge = 0;
    }
    if (mc.moved_charge) {
        cancel_charge(from, (unsigned int)mc.moved_charge);
        mc.moved_charge = 0;
    }
    if (mc.moved_swap) {
        if (!mem_cgroup_is_root(from))
            res_counter_uncharge(&from->memsw, PAGE_SIZE * mc.moved_swap);
        for (unsigned long i = 0; i < mc.moved_swap; i++)
            css_put(&from->css);
        // The precharge charged res and memsw; a slot counts in memsw only.
        if (!mem_cgroup_is_root(to))
            res_counter_uncharge(&to->res, PAGE_SIZE * mc.moved_swap);
        mc.moved_swap = 0;
    }
    memcg_oom_recover(from);
    memcg_oom_recover(to);
    wake_up_all(&mc.waitq);
}

void clear_mc(void)
{
    struct mem_cgroup *from = mc.from;
    mc.moving_task = nullptr;
    __clear_mc();
    spin_lock(&mc.lock);
    mc.from = nullptr;
    mc.to = nullptr;
    spin_unlock(&mc.lock);
    mem_cgroup_end_move(from);
}

int move_charge_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    auto *vma = (struct vm_area_struct *)walk->private_;
    int ret = 0;
retry:
    spinlock_t *ptl;
    pte_t *pte = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
    pte_t *start = pte;
    for (; addr != end; addr += PAGE_SIZE) {
        pte_t ptent = *(pte++);
        if (!mc.precharge)
            break;
        union mc_target target;
        switch (get_mctgt_type(vma, addr, ptent, &target)) {
        case MC_TARGET_PAGE: {
            struct page *page = target.page;
            if (isolate_lru_page(page))
                goto put;
            if (!move_account(page, 1, lookup_page_cgroup(page), mc.from, mc.to)) {
                mc.precharge--;
                mc.moved_charge++;
            }
            putback_lru_page(page);
        put:
            put_page(page);
            break;
        }
        case MC_TARGET_SWAP:
            if (swap_cgroup_cmpxchg(target.ent, mem_cgroup_id(mc.from), mem_cgroup_id(mc.to))) {
                mem_cgroup_swap_statistics(mc.from, false);
                mem_cgroup_swap_statistics(mc.to, true);
                css_get(&mc.to->css);       // held by the slot
                mc.precharge--;
                mc.moved_swap++;
            }
            break;
        default:
            break;
        }
    }
    pte_unmap_unlock(start, ptl);
    cond_resched();
    if (addr != end) {
        // Out of precharges: one more page, else stop the walk.
        ret = do_precharge(1);
        if (!ret)
            goto retry;
    }
    return ret;
}

void move_charge(struct mm_struct *mm)
{
    lru_add_drain_all();
    // A holder of mmap_sem may be waiting in a charge for this move.
    while (!down_read_trylock(&mm->mmap_sem)) {
        __clear_mc();
        cond_resched();
    }
    for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
        if (is_vm_hugetlb_page(vma))
            continue;
        struct mm_walk walk = {};
        walk.pmd_entry = move_charge_pte_range;
        walk.mm = mm;
        walk.private_ = vma;
        if (walk_page_range(vma->vm_start, vma->vm_end, &walk))
            break;
    }
    up_read(&mm->mmap_sem);
}

} // namespace

namespace memcg {

// Another task's move involving the group over limit: wait for its end.
bool wait_acct_move(struct mem_cgroup *memcg)
{
    if (!mc.moving_task || mc.moving_task == current)
        return false;
    spin_lock(&mc.lock);
    struct mem_cgroup *from = mc.from, *to = mc.to;
    spin_unlock(&mc.lock);
    if (!from)
        return false;
    if (!mem_cgroup_same_or_subtree(memcg, from) && !mem_cgroup_same_or_subtree(memcg, to))
        return false;
    DEFINE_WAIT(wait);
    prepare_to_wait(&mc.waitq, &wait, TASK_INTERRUPTIBLE);
    if (mc.moving_task)
        schedule();
    finish_wait(&mc.waitq, &wait);
    return true;
}

} // namespace memcg

extern "C" {

int mem_cgroup_move_account(struct page *page, unsigned int nr_pages, struct page_cgroup *pc,
                            struct mem_cgroup *from, struct mem_cgroup *to)
{
    return move_account(page, nr_pages, pc, from, to);
}

int mem_cgroup_can_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    struct task_struct *p = cgroup_taskset_first(tset);
    unsigned long move_flags = READ_ONCE(memcg->move_charge_at_immigrate);
    if (!move_flags)
        return 0;
    struct mem_cgroup *from = mem_cgroup_from_task(p);
    struct mm_struct *mm = get_task_mm(p);
    if (!mm)
        return 0;
    int ret = 0;
    // Only the owner's move carries the space's charges.
    if (mm->owner == p) {
        mem_cgroup_start_move(from);
        spin_lock(&mc.lock);
        mc.from = from;
        mc.to = memcg;
        mc.immigrate_flags = move_flags;
        spin_unlock(&mc.lock);
        unsigned long count = precharge_count(mm);
        mc.moving_task = current;
        ret = do_precharge(count);
        if (ret)
            clear_mc();
    }
    mmput(mm);
    return ret;
}

void mem_cgroup_cancel_attach(struct cgroup_subsys_state *, struct cgroup_taskset *)
{
    if (mc.to)
        clear_mc();
}

void mem_cgroup_move_task(struct cgroup_subsys_state *, struct cgroup_taskset *tset)
{
    struct task_struct *p = cgroup_taskset_first(tset);
    struct mm_struct *mm = get_task_mm(p);
    if (mm) {
        if (mc.to)
            move_charge(mm);
        mmput(mm);
    }
    if (mc.to)
        clear_mc();
}

} // extern "C"
