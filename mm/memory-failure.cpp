// Hardware-poisoned pages. A page frame reported bad gets PG_hwpoison, which
// keeps it out of every allocator for good, and is taken from its owner in
// the way its contents allow: a free page is just left out, a clean cache
// page dropped, a dirty one dropped with an error recorded for the file, and
// the processes whose data is lost get SIGBUS. Soft offlining moves a page's
// contents away first and then takes the still-good frame out of use.
#include <tovra/memcontrol.h>
#include <tovra/dcache.h>
#include <tovra/mm.h>
#include <tovra/mm_inline.h>
#include <tovra/rmap.h>
#include <tovra/swap.h>
#include <tovra/shrinker.h>
#include <tovra/pagemap.h>
#include <tovra/writeback.h>
#include <tovra/backing-dev.h>
#include <tovra/migrate.h>
#include <tovra/hugetlb.h>
#include <tovra/page-isolation.h>
#include <tovra/kernel-page-flags.h>
#include <tovra/fs_inode.h>
#include <tovra/fs_super.h>
#include <tovra/kdev_t.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/gfp.h>
#include <tovra/vmstat.h>
#include <tovra/workqueue.h>
#include <tovra/percpu.h>
#include <tovra/spinlock.h>
#include <tovra/printk.h>
#include <tovra/panic.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>

extern "C" {

atomic_long_t num_poisoned_pages = ATOMIC_INIT(0);
EXPORT_SYMBOL(num_poisoned_pages);

extern int sysctl_memory_failure_early_kill;
extern int sysctl_memory_failure_recovery;

// Filters of an outside test tool; off by default.
u32 hwpoison_filter_enable;
u32 hwpoison_filter_dev_major = ~0U;
u32 hwpoison_filter_dev_minor = ~0U;
u64 hwpoison_filter_flags_mask;
u64 hwpoison_filter_flags_value;
u64 hwpoison_filter_memcg;
EXPORT_SYMBOL_GPL(hwpoison_filter_enable);
EXPORT_SYMBOL_GPL(hwpoison_filter_dev_major);
EXPORT_SYMBOL_GPL(hwpoison_filter_dev_minor);
EXPORT_SYMBOL_GPL(hwpoison_filter_flags_mask);
EXPORT_SYMBOL_GPL(hwpoison_filter_flags_value);
EXPORT_SYMBOL_GPL(hwpoison_filter_memcg);

static int hwpoison_filter_dev(struct page *p)
{
    if (hwpoison_filter_dev_major == ~0U && hwpoison_filter_dev_minor == ~0U)
        return 0;
    // Only pages of a file have a device to compare.
    if (PageSlab(p))
        return -EINVAL;
    struct address_space *mapping = page_mapping(p);
    if (!mapping || !mapping->host)
        return -EINVAL;
    dev_t dev = mapping->host->i_sb->s_dev;
    if (hwpoison_filter_dev_major != ~0U && hwpoison_filter_dev_major != MAJOR(dev))
        return -EINVAL;
    if (hwpoison_filter_dev_minor != ~0U && hwpoison_filter_dev_minor != MINOR(dev))
        return -EINVAL;
    return 0;
}

static int hwpoison_filter_flags(struct page *p)
{
    if (!hwpoison_filter_flags_mask)
        return 0;
    if ((stable_page_flags(p) & hwpoison_filter_flags_mask) == hwpoison_filter_flags_value)
        return 0;
    return -EINVAL;
}

// The inode number of the directory of the page's memory control group;
// a page without a group (or with the controller off) never matches.
static int hwpoison_filter_task(struct page *p)
{
    if (!hwpoison_filter_memcg)
        return 0;
    struct mem_cgroup *mem = try_get_mem_cgroup_from_page(p);
    if (!mem)
        return -EINVAL;
    struct cgroup_subsys_state *css = mem_cgroup_css(mem);
    struct dentry *dentry = css->cgroup->dentry;
    unsigned long ino = dentry && dentry->d_inode ? dentry->d_inode->i_ino : 0;
    css_put(css);
    return ino && ino == hwpoison_filter_memcg ? 0 : -EINVAL;
}

int hwpoison_filter(struct page *p)
{
    if (!hwpoison_filter_enable)
        return 0;
    if (hwpoison_filter_dev(p))
        return -EINVAL;
    if (hwpoison_filter_flags(p))
        return -EINVAL;
    if (hwpoison_filter_task(p))
        return -EINVAL;
    return 0;
}
EXPORT_SYMBOL_GPL(hwpoison_filter);

// ---------------------------------------------------------------------------
// Signals

// One process to signal, with the address of the page in it.
struct to_kill {
    struct list_head nd;
    struct task_struct *tsk;
    unsigned long addr;
    char addr_valid;
};

static int kill_proc(struct task_struct *t, unsigned long addr, int trapno, unsigned long pfn,
                     struct page *page, int flags)
{
    pr_err("MCE %#lx: Killing %s:%d due to hardware memory corruption\n", pfn, t->comm, t->pid);
    siginfo_t si = {};
    si.si_signo = SIGBUS;
    si.si_errno = 0;
    si.si_addr = user_ptr<void>(addr);
    // This architecture's fault record has no trap-number field: the
    // address's low bit count follows the address directly.
    (void)trapno;
    si.si_addr_lsb = (short)(compound_order(compound_head(page)) + PAGE_SHIFT);
    int ret;
    if ((flags & MF_ACTION_REQUIRED) && t->mm == current->mm) {
        si.si_code = BUS_MCEERR_AR;
        ret = force_sig_info(SIGBUS, &si, current);
    } else {
        // Action optional: the task may have SIGBUS blocked and look at
        // it later.
        si.si_code = BUS_MCEERR_AO;
        ret = send_sig_info(SIGBUS, &si, t);
    }
    if (ret < 0)
        pr_info("MCE: Error sending signal to %s:%d: %d\n", t->comm, t->pid, ret);
    return ret;
}

// The spare entry lets the first add go without allocation.
static void add_to_kill(struct task_struct *tsk, struct page *p, struct vm_area_struct *vma,
                        struct list_head *to_kill, struct to_kill **tkc)
{
    struct to_kill *tk;
    if (*tkc) {
        tk = *tkc;
        *tkc = nullptr;
    } else {
        tk = (struct to_kill *)kmalloc(sizeof(struct to_kill), GFP_ATOMIC);
        if (!tk) {
            pr_err("MCE: Out of memory while machine check handling\n");
            return;
        }
    }
    tk->addr = page_address_in_vma(p, vma);
    tk->addr_valid = 1;
    if (tk->addr == (unsigned long)-EFAULT) {
        pr_info("MCE: Unable to find user space address %lx in %s\n", page_to_pfn(p), tsk->comm);
        tk->addr_valid = 0;
    }
    get_task_struct(tsk);
    tk->tsk = tsk;
    list_add_tail(&tk->nd, to_kill);
}

static void kill_procs(struct list_head *to_kill, bool forcekill, int trapno, bool fail,
                       struct page *page, unsigned long pfn, int flags)
{
    struct to_kill *tk, *next;
    list_for_each_entry_safe(tk, next, to_kill, nd) {
        if (forcekill) {
            // Without a known address or with the page still mapped, the
            // data cannot be recovered by the process: end it.
            if (fail || !tk->addr_valid) {
                pr_err("MCE %#lx: forcibly killing %s:%d because of failure to unmap "
                       "corrupted page\n",
                       pfn, tk->tsk->comm, tk->tsk->pid);
                force_sig(SIGKILL, tk->tsk);
            } else if (kill_proc(tk->tsk, tk->addr, trapno, pfn, page, flags) < 0) {
                pr_err("MCE %#lx: Cannot send advisory machine check signal to %s:%d\n", pfn,
                       tk->tsk->comm, tk->tsk->pid);
            }
        }
        put_task_struct(tk->tsk);
        kfree(tk);
    }
}

// The thread of tsk's process to signal now, or NULL.
static struct task_struct *task_early_kill(struct task_struct *tsk, bool force_early)
{
    if (!tsk->mm)
        return nullptr;
    if (force_early)
        return tsk;
    struct task_struct *t = tsk;
    do {
        if ((t->flags & PF_MCE_PROCESS) && (t->flags & PF_MCE_EARLY))
            return t;
        t = next_thread(t);
    } while (t != tsk);
    if (sysctl_memory_failure_early_kill)
        return tsk;
    return nullptr;
}

static void collect_procs_anon(struct page *page, struct list_head *to_kill,
                               struct to_kill **tkc, bool force_early)
{
    struct anon_vma *av = page_lock_anon_vma_read(page);
    if (!av)
        return;
    pgoff_t pgoff = page_pgoff(page);
    read_lock(&tasklist_lock);
    struct task_struct *tsk;
    for_each_process(tsk) {
        struct task_struct *t = task_early_kill(tsk, force_early);
        if (!t)
            continue;
        for (struct anon_vma_chain *vmac = anon_vma_interval_tree_iter_first(&av->rb_root, pgoff,
                                                                             pgoff);
             vmac; vmac = anon_vma_interval_tree_iter_next(vmac, pgoff, pgoff)) {
            struct vm_area_struct *vma = vmac->vma;
            if (!page_mapped_in_vma(page, vma))
                continue;
            if (vma->vm_mm == t->mm)
                add_to_kill(t, page, vma, to_kill, tkc);
        }
    }
    read_unlock(&tasklist_lock);
    page_unlock_anon_vma_read(av);
}

static void collect_procs_file(struct page *page, struct list_head *to_kill,
                               struct to_kill **tkc, bool force_early)
{
    struct address_space *mapping = page->mapping;
    mutex_lock(&mapping->i_mmap_mutex);
    read_lock(&tasklist_lock);
    pgoff_t pgoff = page_pgoff(page);
    struct task_struct *tsk;
    for_each_process(tsk) {
        struct task_struct *t = task_early_kill(tsk, force_early);
        if (!t)
            continue;
        for (struct vm_area_struct *vma = vma_interval_tree_iter_first(&mapping->i_mmap, pgoff,
                                                                       pgoff);
             vma; vma = vma_interval_tree_iter_next(vma, pgoff, pgoff)) {
            // Every mapper of the file's page gets it: the page may be
            // mapped through another process's copy of the region.
            if (vma->vm_mm == t->mm)
                add_to_kill(t, page, vma, to_kill, tkc);
        }
    }
    read_unlock(&tasklist_lock);
    mutex_unlock(&mapping->i_mmap_mutex);
}

static void collect_procs(struct page *page, struct list_head *tokill, bool force_early)
{
    if (!page->mapping)
        return;
    struct to_kill *tk = (struct to_kill *)kmalloc(sizeof(struct to_kill), GFP_NOIO);
    if (!tk)
        return;
    if (PageAnon(page))
        collect_procs_anon(page, tokill, &tk, force_early);
    else
        collect_procs_file(page, tokill, &tk, force_early);
    kfree(tk);
}

// ---------------------------------------------------------------------------
// Actions per page state

enum mf_result {
    IGNORED,
    FAILED,
    DELAYED,
    RECOVERED,
};

extern const char *const action_name[] = {
    [IGNORED] = "Ignored",
    [FAILED] = "Failed",
    [DELAYED] = "Delayed",
    [RECOVERED] = "Recovered",
};

static void action_result(unsigned long pfn, const char *msg, int result)
{
    pr_err("MCE %#lx: %s page recovery: %s\n", pfn, msg, action_name[result]);
}

static int me_kernel(struct page *p, unsigned long pfn)
{
    return IGNORED;
}

static int me_unknown(struct page *p, unsigned long pfn)
{
    pr_err("MCE %#lx: Unknown page state\n", pfn);
    return FAILED;
}

// Off its LRU list for good; the isolation's reference is dropped again.
static bool delete_from_lru_cache(struct page *p)
{
    if (isolate_lru_page(p))
        return false;
    ClearPageActive(p);
    ClearPageUnevictable(p);
    put_page(p);
    return true;
}

static int me_pagecache_clean(struct page *p, unsigned long pfn)
{
    delete_from_lru_cache(p);
    // Anonymous data was unmapped already; the page is just left alone.
    if (PageAnon(p))
        return RECOVERED;
    struct address_space *mapping = page_mapping(p);
    if (!mapping)
        return FAILED;
    if (mapping->a_ops->error_remove_page) {
        int err = mapping->a_ops->error_remove_page(mapping, p);
        if (err) {
            pr_info("MCE %#lx: Failed to punch page: %d\n", pfn, err);
            return FAILED;
        }
        if (page_has_private(p) && !try_to_release_page(p, GFP_NOIO)) {
            pr_info("MCE %#lx: failed to release buffers\n", pfn);
            return FAILED;
        }
        return RECOVERED;
    }
    if (invalidate_inode_page(p))
        return RECOVERED;
    pr_info("MCE %#lx: Failed to invalidate\n", pfn);
    return FAILED;
}

// The data is lost: the next sync or close of the file reports EIO.
static int me_pagecache_dirty(struct page *p, unsigned long pfn)
{
    struct address_space *mapping = page_mapping(p);
    SetPageError(p);
    if (mapping)
        mapping_set_error(mapping, EIO);
    return me_pagecache_clean(p, pfn);
}

// A later access reads the slot again and gets EIO.
static int me_swapcache_dirty(struct page *p, unsigned long pfn)
{
    ClearPageDirty(p);
    ClearPageUptodate(p);
    return delete_from_lru_cache(p) ? DELAYED : FAILED;
}

static int me_swapcache_clean(struct page *p, unsigned long pfn)
{
    delete_from_swap_cache(p);
    return delete_from_lru_cache(p) ? RECOVERED : FAILED;
}

// Containment is per huge page: every base page carries the poison.
static void set_page_hwpoison_huge_page(struct page *hpage)
{
    unsigned long nr = 1UL << compound_order(hpage);
    for (unsigned long i = 0; i < nr; i++)
        SetPageHWPoison(hpage + i);
}

static void clear_page_hwpoison_huge_page(struct page *hpage)
{
    unsigned long nr = 1UL << compound_order(hpage);
    for (unsigned long i = 0; i < nr; i++)
        ClearPageHWPoison(hpage + i);
}

// A huge page free or reserved in its pool leaves the pool for good; one in
// use stays with its users, whose entries are poison now, until they let
// it go.
static int me_huge_page(struct page *p, unsigned long pfn)
{
    struct page *hpage = compound_head(p);
    if (!(page_mapping(hpage) || PageAnon(hpage)) && !dequeue_hwpoisoned_huge_page(hpage))
        return RECOVERED;
    return DELAYED;
}

#define PF_BIT(b) (1UL << PG_##b)

struct page_state {
    unsigned long mask;
    unsigned long res;
    const char *msg;
    int (*action)(struct page *p, unsigned long pfn);
};

// The first row whose (flags & mask) == res applies.
extern const struct page_state error_states[] = {
    { PF_BIT(reserved), PF_BIT(reserved), "reserved kernel", me_kernel },
    { PF_BIT(slab), PF_BIT(slab), "kernel slab", me_kernel },
    { PF_BIT(head), PF_BIT(head), "huge", me_huge_page },
    { PF_BIT(tail), PF_BIT(tail), "huge", me_huge_page },
    { PF_BIT(swapcache) | PF_BIT(dirty), PF_BIT(swapcache) | PF_BIT(dirty), "dirty swapcache",
      me_swapcache_dirty },
    { PF_BIT(swapcache) | PF_BIT(dirty), PF_BIT(swapcache), "clean swapcache", me_swapcache_clean },
    { PF_BIT(mlocked) | PF_BIT(dirty), PF_BIT(mlocked) | PF_BIT(dirty), "dirty mlocked LRU",
      me_pagecache_dirty },
    { PF_BIT(mlocked) | PF_BIT(dirty), PF_BIT(mlocked), "clean mlocked LRU", me_pagecache_clean },
    { PF_BIT(unevictable) | PF_BIT(dirty), PF_BIT(unevictable) | PF_BIT(dirty),
      "dirty unevictable LRU", me_pagecache_dirty },
    { PF_BIT(unevictable) | PF_BIT(dirty), PF_BIT(unevictable), "clean unevictable LRU",
      me_pagecache_clean },
    { PF_BIT(lru) | PF_BIT(dirty), PF_BIT(lru) | PF_BIT(dirty), "dirty LRU", me_pagecache_dirty },
    { PF_BIT(lru) | PF_BIT(dirty), PF_BIT(lru), "clean LRU", me_pagecache_clean },
    { 0, 0, "unknown page state", me_unknown },
};
static_assert(PF_BIT(reserved) == 0x400 && PF_BIT(slab) == 0x80 && PF_BIT(head) == 0x4000 &&
              PF_BIT(tail) == 0x8000 && PF_BIT(swapcache) == 0x10000 && PF_BIT(dirty) == 0x10 &&
              PF_BIT(lru) == 0x20 && PF_BIT(mlocked) == 0x200000 &&
              PF_BIT(unevictable) == 0x100000);

#undef PF_BIT

static const struct page_state *find_state(unsigned long flags)
{
    const struct page_state *ps = error_states;
    while ((flags & ps->mask) != ps->res)
        ps++;
    return ps;
}

static int page_action(const struct page_state *ps, struct page *p, unsigned long pfn)
{
    int result = ps->action(p, pfn);
    action_result(pfn, ps->msg, result);
    int count = page_count(p) - 1;
    if (ps->action == me_swapcache_dirty && result == DELAYED)
        count--;
    if (count != 0) {
        pr_err("MCE %#lx: %s page still referenced by %d users\n", pfn, ps->msg, count);
        result = FAILED;
    }
    return (result == RECOVERED || result == DELAYED) ? 0 : -EBUSY;
}

// Page locked. Unmaps it, signalling processes whose data is lost.
// Returns whether the page is no longer mapped.
static bool hwpoison_user_mappings(struct page *p, unsigned long pfn, int trapno, int flags,
                                   struct page **hpagep)
{
    struct page *hpage = *hpagep;
    if (PageReserved(p) || PageSlab(p))
        return true;
    if (!(PageLRU(hpage) || PageHuge(p)))
        return true;
    if (!page_mapped(hpage))
        return true;
    if (PageKsm(p)) {
        pr_err("MCE %#lx: can't handle KSM pages.\n", pfn);
        return false;
    }

    auto ttu = (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_MLOCK | TTU_IGNORE_ACCESS);
    if (PageSwapCache(p)) {
        pr_err("MCE %#lx: keeping poisoned page in swap cache\n", pfn);
        ttu = (enum ttu_flags)(ttu | TTU_IGNORE_HWPOISON);
    }

    // A clean page that no mapping dirtied is dropped without signals:
    // its contents are on disk.
    bool kill = true;
    struct address_space *mapping = page_mapping(hpage);
    if (!(flags & MF_MUST_KILL) && !PageDirty(hpage) && mapping &&
        mapping_cap_writeback_dirty(mapping)) {
        if (page_mkclean(hpage)) {
            SetPageDirty(hpage);
        } else {
            kill = false;
            ttu = (enum ttu_flags)(ttu | TTU_IGNORE_HWPOISON);
            pr_info("MCE %#lx: corrupted page was clean: dropped without side effects\n", pfn);
        }
    }

    LIST_HEAD(tokill);
    if (kill)
        collect_procs(hpage, &tokill, flags & MF_ACTION_REQUIRED);

    int ret = try_to_unmap(hpage, ttu);
    if (ret != UNMAP_SUCCESS)
        pr_err("MCE %#lx: failed to unmap page (mapcount=%d)\n", pfn, page_mapcount(hpage));

    bool forcekill = PageDirty(hpage) || (flags & MF_MUST_KILL);
    kill_procs(&tokill, forcekill, trapno, ret != UNMAP_SUCCESS, hpage, pfn, flags);
    return ret == UNMAP_SUCCESS;
}

int memory_failure(unsigned long pfn, int trapno, int flags)
{
    if (!sysctl_memory_failure_recovery)
        panic("Memory failure from trap %d on page %lx", trapno, pfn);
    if (!pfn_valid(pfn)) {
        pr_err("MCE %#lx: memory outside kernel control\n", pfn);
        return -ENXIO;
    }
    struct page *p = pfn_to_page(pfn);
    struct page *hpage = compound_head(p);
    if (TestSetPageHWPoison(p)) {
        pr_err("MCE %#lx: already hardware poisoned\n", pfn);
        return 0;
    }
    unsigned long nr_pages = PageHuge(p) ? 1UL << compound_order(hpage) : 1;
    atomic_long_add((long)nr_pages, &num_poisoned_pages);

    if (!(flags & MF_COUNT_INCREASED) && !get_page_unless_zero(hpage)) {
        if (is_free_buddy_page(p)) {
            // Out of the allocator for good: compaction takes free blocks
            // without looking at their pages.
            take_page_off_buddy(p);
            action_result(pfn, "free buddy", DELAYED);
            return 0;
        }
        if (PageHuge(hpage)) {
            // Free in its pool. A report on another base page of a huge
            // page poisoned already was counted with it.
            lock_page(hpage);
            if (PageHWPoison(hpage) && ((hwpoison_filter(p) && TestClearPageHWPoison(p)) ||
                                        (p != hpage && TestSetPageHWPoison(hpage)))) {
                atomic_long_sub((long)nr_pages, &num_poisoned_pages);
                unlock_page(hpage);
                return 0;
            }
            set_page_hwpoison_huge_page(hpage);
            int res = dequeue_hwpoisoned_huge_page(hpage);
            action_result(pfn, "free huge", res ? IGNORED : DELAYED);
            unlock_page(hpage);
            return res;
        }
        action_result(pfn, "high order kernel", IGNORED);
        return -EBUSY;
    }

    // Pages on the way to or from an LRU list settle first; huge pages are
    // never on one.
    if (!PageHuge(p) && !PageLRU(p)) {
        shake_page(p, 0);
        if (!PageLRU(p)) {
            // The reference (ours, or the caller's) is dropped before it
            // is looked at as a free page.
            if (is_free_buddy_page(p)) {
                take_page_off_buddy(p);
                action_result(pfn,
                              (flags & MF_COUNT_INCREASED) ? "free buddy, 2nd try" : "free buddy",
                              DELAYED);
                return 0;
            }
            action_result(pfn, "non LRU", IGNORED);
            put_page(p);
            return -EBUSY;
        }
    }

    lock_page(hpage);
    // Remembered before unmapping clears the states that tell the kind.
    unsigned long page_flags = p->flags;

    int res = 0;
    if (!PageHWPoison(p)) {
        pr_err("MCE %#lx: just unpoisoned\n", pfn);
        atomic_long_sub((long)nr_pages, &num_poisoned_pages);
        unlock_page(hpage);
        put_page(hpage);
        return 0;
    }
    if (hwpoison_filter(p)) {
        if (TestClearPageHWPoison(p))
            atomic_long_sub((long)nr_pages, &num_poisoned_pages);
        unlock_page(hpage);
        put_page(hpage);
        return 0;
    }
    // The head carries the poison of a huge page: a second report on
    // another of its base pages loses the race and changes nothing (the
    // first one counted the whole page).
    if (PageHuge(p) && PageTail(p) && TestSetPageHWPoison(hpage)) {
        action_result(pfn, "hugepage already hardware poisoned", IGNORED);
        atomic_long_sub((long)nr_pages, &num_poisoned_pages);
        unlock_page(hpage);
        put_page(hpage);
        return 0;
    }
    if (PageHuge(p))
        set_page_hwpoison_huge_page(hpage);

    wait_on_page_writeback(p);

    if (!hwpoison_user_mappings(p, pfn, trapno, flags, &hpage)) {
        pr_err("MCE %#lx: cannot unmap page, give up\n", pfn);
        res = -EBUSY;
        goto out;
    }
    // Truncated while we looked: nothing left to contain.
    if (PageLRU(p) && !PageSwapCache(p) && p->mapping == nullptr) {
        action_result(pfn, "already truncated LRU", IGNORED);
        res = -EBUSY;
        goto out;
    }

    {
        const struct page_state *ps = find_state(p->flags);
        if (ps->action == me_unknown)
            ps = find_state(page_flags | (p->flags & (1UL << PG_dirty)));
        res = page_action(ps, p, pfn);
    }
out:
    unlock_page(hpage);
    return res;
}
EXPORT_SYMBOL_GPL(memory_failure);

// ---------------------------------------------------------------------------
// Deferred reports

#define MEMORY_FAILURE_FIFO_ORDER 4
#define MEMORY_FAILURE_FIFO_SIZE (1 << MEMORY_FAILURE_FIFO_ORDER)

struct memory_failure_entry {
    unsigned long pfn;
    int trapno;
    int flags;
};

// One per CPU; lock guards the ring.
struct memory_failure_cpu {
    struct memory_failure_entry fifo[MEMORY_FAILURE_FIFO_SIZE];
    unsigned int head;
    unsigned int count;
    spinlock_t lock;
    struct work_struct work;
};

DEFINE_PER_CPU(struct memory_failure_cpu, memory_failure_cpu);

void memory_failure_queue(unsigned long pfn, int trapno, int flags)
{
    struct memory_failure_entry entry = { .pfn = pfn, .trapno = trapno, .flags = flags };
    migrate_disable();
    struct memory_failure_cpu *mf_cpu = this_cpu_ptr(&memory_failure_cpu);
    bool queued;
    {
        spin_guard g(&mf_cpu->lock);
        queued = mf_cpu->count < MEMORY_FAILURE_FIFO_SIZE;
        if (queued) {
            unsigned int tail = (mf_cpu->head + mf_cpu->count) % MEMORY_FAILURE_FIFO_SIZE;
            mf_cpu->fifo[tail] = entry;
            mf_cpu->count++;
        }
    }
    if (queued)
        schedule_work_on(smp_processor_id(), &mf_cpu->work);
    else
        pr_err("Memory failure: buffer overflow when queuing memory failure at %#lx\n", pfn);
    migrate_enable();
}
EXPORT_SYMBOL_GPL(memory_failure_queue);

static void memory_failure_work_func(struct work_struct *work)
{
    struct memory_failure_cpu *mf_cpu = container_of(work, struct memory_failure_cpu, work);
    for (;;) {
        struct memory_failure_entry entry;
        {
            spin_guard g(&mf_cpu->lock);
            if (!mf_cpu->count)
                break;
            entry = mf_cpu->fifo[mf_cpu->head];
            mf_cpu->head = (mf_cpu->head + 1) % MEMORY_FAILURE_FIFO_SIZE;
            mf_cpu->count--;
        }
        if (entry.flags & MF_SOFT_OFFLINE)
            soft_offline_page(pfn_to_page(entry.pfn), entry.flags);
        else
            memory_failure(entry.pfn, entry.trapno, entry.flags);
    }
}

static int __init memory_failure_init(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        struct memory_failure_cpu *mf_cpu = &per_cpu(memory_failure_cpu, cpu);
        spin_lock_init(&mf_cpu->lock);
        mf_cpu->head = 0;
        mf_cpu->count = 0;
        INIT_WORK(&mf_cpu->work, memory_failure_work_func);
    }
    return 0;
}
core_initcall(memory_failure_init);

// ---------------------------------------------------------------------------
// Settling a page, unpoisoning, soft offline

void shake_page(struct page *p, int access)
{
    if (!PageSlab(p)) {
        lru_add_drain_all();
        if (PageLRU(p))
            return;
        drain_all_pages();
        if (PageLRU(p) || is_free_buddy_page(p))
            return;
    }
    // A slab page may come free once its caches shrink.
    if (!access)
        return;
    unsigned long nr;
    do {
        struct shrink_control shrink = {};
        shrink.gfp_mask = GFP_KERNEL;
        set_bit(page_to_nid(p), shrink.nodes_to_scan.bits);
        nr = shrink_slab(&shrink, 1000, 1000);
        if (page_count(p) == 1)
            break;
    } while (nr > 10);
}
EXPORT_SYMBOL_GPL(shake_page);

int unpoison_memory(unsigned long pfn)
{
    if (!pfn_valid(pfn))
        return -ENXIO;
    struct page *p = pfn_to_page(pfn);
    struct page *page = compound_head(p);
    if (!PageHWPoison(p)) {
        pr_info("MCE: Page was already unpoisoned %#lx\n", pfn);
        return 0;
    }
    if (!get_page_unless_zero(page)) {
        // A free huge page is still on its way out of the pool.
        if (PageHuge(page)) {
            pr_info("MCE: Memory failure is now running on free hugepage %#lx\n", pfn);
            return 0;
        }
        if (TestClearPageHWPoison(p))
            atomic_long_dec(&num_poisoned_pages);
        pr_info("MCE: Software-unpoisoned free page %#lx\n", pfn);
        return 0;
    }
    lock_page(page);
    bool freeit = false;
    // The page's poison only: memory_failure may be running on it.
    if (TestClearPageHWPoison(page)) {
        pr_info("MCE: Software-unpoisoned page %#lx\n", pfn);
        atomic_long_sub(1L << compound_order(page), &num_poisoned_pages);
        freeit = true;
        if (PageHuge(page))
            clear_page_hwpoison_huge_page(page);
    }
    unlock_page(page);
    put_page(page);
    // The reference memory_failure kept.
    if (freeit && !(pfn == my_zero_pfn(0) && page_count(p) == 1))
        put_page(page);
    return 0;
}
EXPORT_SYMBOL(unpoison_memory);

static struct page *new_page(struct page *p, unsigned long private_data, int **x)
{
    if (PageHuge(p))
        return alloc_huge_page_node(page_hstate(compound_head(p)), page_to_nid(p));
    return alloc_page(GFP_HIGHUSER_MOVABLE);
}

// 1: in use with a reference taken, 0: free, or a negative error.
static int __get_any_page(struct page *p, unsigned long pfn, int flags)
{
    if (flags & MF_COUNT_INCREASED)
        return 1;
    if (!get_page_unless_zero(compound_head(p))) {
        if (is_free_buddy_page(p)) {
            pr_info("%s: %#lx free buddy page\n", __func__, pfn);
            return 0;
        }
        if (PageHuge(p)) {
            pr_info("%s: %#lx free huge page\n", __func__, pfn);
            return 0;
        }
        pr_info("%s: %#lx: unknown zero refcount page type %lx\n", __func__, pfn, p->flags);
        return -EIO;
    }
    return 1;
}

static int get_any_page(struct page *page, unsigned long pfn, int flags)
{
    int ret = __get_any_page(page, pfn, flags);
    if (ret == 1 && !PageHuge(page) && !PageLRU(page)) {
        // Settle it once and look again.
        put_page(page);
        shake_page(page, 1);
        ret = __get_any_page(page, pfn, 0);
        if (ret == 1 && !PageLRU(page)) {
            put_page(page);
            pr_info("soft_offline: %#lx: unknown non LRU page type %lx\n", pfn, page->flags);
            return -EIO;
        }
    }
    return ret;
}

// A soft-offlined frame just given back leaves the allocator for good,
// with one reference (as memory-failure keeps a poisoned page): a poisoned
// frame left free would be taken by compaction, which moves pages into free
// blocks without looking at the flags, and its new user would die of the
// poison. Drains the per-CPU lists first.
static void keep_off_buddy(struct page *page, unsigned long pfn)
{
    if (!is_free_buddy_page(page)) {
        lru_add_drain_all();
        drain_all_pages();
    }
    if (!take_page_off_buddy(page))
        pr_info("soft offline: %#lx: page leaked\n", pfn);
}

// A huge page in use: its contents move to a page of the pool, and the old
// page leaves the pool. Holds a reference on the huge page, dropped here.
static int soft_offline_huge_page(struct page *page, int flags)
{
    unsigned long pfn = page_to_pfn(page);
    struct page *hpage = compound_head(page);
    lock_page(hpage);
    if (PageHWPoison(hpage)) {
        unlock_page(hpage);
        put_page(hpage);
        pr_info("soft offline: %#lx hugepage already poisoned\n", pfn);
        return -EBUSY;
    }
    unlock_page(hpage);

    // Off the pool's active list under the pool's lock, with a reference
    // of its own that migration or the put-back drops.
    LIST_HEAD(pagelist);
    bool isolated = isolate_huge_page(hpage, &pagelist);
    put_page(hpage);
    if (!isolated)
        return -EBUSY;
    int ret = migrate_pages(&pagelist, new_page, 0, MIGRATE_SYNC, MR_MEMORY_FAILURE);
    if (ret) {
        // A page that failed for good went back to the pool already.
        putback_movable_pages(&pagelist);
        pr_info("soft offline: %#lx: migration failed %d, type %lx\n", pfn, ret, page->flags);
        return ret > 0 ? -EIO : ret;
    }
    set_page_hwpoison_huge_page(hpage);
    dequeue_hwpoisoned_huge_page(hpage);
    atomic_long_add(1L << compound_order(hpage), &num_poisoned_pages);
    return 0;
}

static int __soft_offline_page(struct page *page, int flags)
{
    unsigned long pfn = page_to_pfn(page);
    lock_page(page);
    wait_on_page_writeback(page);
    if (PageHWPoison(page)) {
        unlock_page(page);
        put_page(page);
        pr_info("soft offline: %#lx page already poisoned\n", pfn);
        return -EBUSY;
    }
    // A clean cache page is simply dropped.
    int ret = invalidate_inode_page(page);
    unlock_page(page);
    if (ret == 1) {
        put_page(page);
        pr_info("soft_offline: %#lx: invalidated\n", pfn);
        keep_off_buddy(page, pfn);
        SetPageHWPoison(page);
        atomic_long_inc(&num_poisoned_pages);
        return 0;
    }

    // The isolation's reference keeps it; ours goes.
    ret = isolate_lru_page(page);
    put_page(page);
    if (ret) {
        pr_info("soft offline: %#lx: isolation failed: %d, page count %d, type %lx\n", pfn, ret,
                page_count(page), page->flags);
        return ret;
    }
    LIST_HEAD(pagelist);
    inc_zone_page_state(page, page_is_file_cache(page) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
    list_add(&page->lru, &pagelist);
    ret = migrate_pages(&pagelist, new_page, 0, MIGRATE_SYNC, MR_MEMORY_FAILURE);
    if (ret) {
        putback_movable_pages(&pagelist);
        pr_info("soft offline: %#lx: migration failed %d, type %lx\n", pfn, ret, page->flags);
        if (ret > 0)
            ret = -EIO;
        return ret;
    }
    // The old page went to the allocator; the isolated block keeps it
    // there until it leaves for good.
    keep_off_buddy(page, pfn);
    SetPageHWPoison(page);
    atomic_long_inc(&num_poisoned_pages);
    return 0;
}

int soft_offline_page(struct page *page, int flags)
{
    unsigned long pfn = page_to_pfn(page);
    struct page *hpage = compound_head(page);
    if (PageHWPoison(page)) {
        pr_info("soft offline: %#lx page already poisoned\n", pfn);
        return -EBUSY;
    }
    // A free page of the block must not be handed out meanwhile.
    bool isolated_here = false;
    if (get_pageblock_migratetype(page) != MIGRATE_ISOLATE)
        isolated_here = set_migratetype_isolate(page, true) == 0;

    int ret = get_any_page(page, pfn, flags);
    if (ret > 0) {
        if (PageHuge(page))
            ret = soft_offline_huge_page(page, flags);
        else
            ret = __soft_offline_page(page, flags);
    } else if (ret == 0 && PageHuge(hpage)) {
        // Free in its pool: out of it first, so that no allocation can
        // have taken it meanwhile.
        if (dequeue_hwpoisoned_huge_page(hpage)) {
            ret = -EBUSY;
        } else {
            set_page_hwpoison_huge_page(hpage);
            atomic_long_add(1L << compound_order(hpage), &num_poisoned_pages);
        }
    } else if (ret == 0) {
        // Free: out of use at once.
        if (!take_page_off_buddy(page))
            ret = -EBUSY;
        else if (!TestSetPageHWPoison(page))
            atomic_long_inc(&num_poisoned_pages);
    }
    if (isolated_here)
        unset_migratetype_isolate(page, MIGRATE_MOVABLE);
    return ret;
}
EXPORT_SYMBOL(soft_offline_page);

} // extern "C"
