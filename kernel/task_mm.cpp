// The address-space life cycle of tasks: creation, duplication at fork,
// the two reference counts, release at exit and exec, and borrowing
// another task's space.
#include <tovra/uprobes.h>
#include <tovra/hugetlb.h>
#include <tovra/aio.h>
#include <tovra/fs.h>
#include <tovra/file.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/mm.h>
#include <tovra/mmu_notifier.h>
#include <tovra/swap.h>
#include <tovra/ktest.h>
#include <tovra/mm_types.h>
#include <tovra/mman.h>
#include <tovra/rmap.h>
#include <tovra/ksm.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kstrtox.h>
#include <tovra/rwsem.h>
#include <tovra/mutex.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/ptrace.h>
#include <tovra/uaccess.h>
#include <tovra/freezer.h>
#include <tovra/futex.h>
#include <tovra/syscalls.h>
#include <tovra/printk.h>
#include <tovra/kernel.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <x86/pgalloc.h>
#include <x86/mmu_context.h>
#include <x86/tlbflush.h>
#include <tovra/coredump.h>
#include "fork_internal.h"

// Dumpable mode and core-dump filter: what a new space inherits.
#define MMF_INIT_MASK 0x1ffUL

extern "C" {

struct kmem_cache *mm_cachep;
struct kmem_cache *vm_area_cachep;
// Core-dump filter of spaces made by a task that has none.
int default_dump_filter = 0xcc;

} // extern "C"

extern "C" {
static int __init coredump_filter_setup(char *s)
{
    default_dump_filter = (int)((simple_strtoul(s, nullptr, 0) << 2) & 0x1fc);
    return 1;
}
}
__setup("coredump_filter=", coredump_filter_setup);

extern "C" {

static inline struct mm_struct *allocate_mm()
{
    return (struct mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
}

static inline void free_mm(struct mm_struct *mm)
{
    kmem_cache_free(mm_cachep, mm);
}

// The record is freed on failure.
static struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p)
{
    atomic_set(&mm->mm_users, 1);
    atomic_set(&mm->mm_count, 1);
    init_rwsem(&mm->mmap_sem);
    INIT_LIST_HEAD(&mm->mmlist);
    mm->flags = current->mm ? (current->mm->flags & MMF_INIT_MASK)
                            : (unsigned long)default_dump_filter;
    mm->core_state = nullptr;
    // A copied space starts without the parent's out-of-line page.
    mm->uprobes_state.xol_area = nullptr;
    atomic_long_set(&mm->nr_ptes, 0);
    memset(&mm->rss_stat, 0, sizeof(mm->rss_stat));
    spin_lock_init(&mm->page_table_lock);
    spin_lock_init(&mm->ioctx_lock);
    mm->ioctx_table = nullptr;
    mm_init_owner(mm, p);
    mm->tlb_flush_pending = false;
    mm->pgd = pgd_alloc(mm);
    if (unlikely(!mm->pgd)) {
        free_mm(mm);
        return nullptr;
    }
    mm->mmu_notifier_mm = nullptr;
    return mm;
}

// Copies the regions of oldmm into mm, with their page tables.
static int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm)
{
    struct vm_area_struct *mpnt, *tmp = nullptr, *prev = nullptr, **pprev;
    struct rb_node **rb_link, *rb_parent;
    int retval = 0;
    unsigned long charge = 0;

    // No probe registration walks the mappings while they are half copied.
    uprobe_start_dup_mmap();
    down_write(&oldmm->mmap_sem);
    uprobe_dup_mmap(oldmm, mm);
    down_write_nested(&mm->mmap_sem, 1);

    mm->locked_vm = 0;
    mm->mmap = nullptr;
    mm->mmap_cache = nullptr;
    mm->map_count = 0;
    cpumask_clear(mm_cpumask(mm));
    mm->mm_rb = RB_ROOT;
    rb_link = &mm->mm_rb.rb_node;
    rb_parent = nullptr;
    pprev = &mm->mmap;
    retval = ksm_fork(mm, oldmm);
    if (retval)
        goto out;

    for (mpnt = oldmm->mmap; mpnt; mpnt = mpnt->vm_next) {
        if (mpnt->vm_flags & VM_DONTCOPY) {
            vm_stat_account(mm, mpnt->vm_flags, mpnt->vm_file, -(long)vma_pages(mpnt));
            continue;
        }
        charge = 0;
        if (mpnt->vm_flags & VM_ACCOUNT) {
            unsigned long len = vma_pages(mpnt);
            if (security_vm_enough_memory_mm(oldmm, (long)len))
                goto fail_nomem;
            charge = len;
        }
        tmp = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
        if (!tmp)
            goto fail_nomem;
        *tmp = *mpnt;
        INIT_LIST_HEAD(&tmp->anon_vma_chain);
        tmp->vm_mm = mm;
        if (anon_vma_fork(tmp, mpnt))
            goto fail_nomem_anon_vma_fork;
        tmp->vm_flags &= ~VM_LOCKED;
        tmp->vm_next = tmp->vm_prev = nullptr;
        if (struct file *file = tmp->vm_file) {
            struct address_space *mapping = file->f_mapping;
            vma_do_get_file(tmp);
            // Each region holds its own denial of writers.
            if (tmp->vm_flags & VM_DENYWRITE)
                atomic_dec(&file_inode(file)->i_writecount);
            mutex_lock(&mapping->i_mmap_mutex);
            if (tmp->vm_flags & VM_SHARED)
                mapping->i_mmap_writable++;
            if (unlikely(tmp->vm_flags & VM_NONLINEAR))
                list_add_tail(&tmp->shared.nonlinear, &mapping->i_mmap_nonlinear);
            else
                vma_interval_tree_insert_after(tmp, mpnt, &mapping->i_mmap);
            mutex_unlock(&mapping->i_mmap_mutex);
        }

        // A child's private huge-page mapping holds no reservations.
        if (is_vm_hugetlb_page(tmp))
            reset_vma_resv_huge_pages(tmp);

        *pprev = tmp;
        pprev = &tmp->vm_next;
        tmp->vm_prev = prev;
        prev = tmp;

        __vma_link_rb(mm, tmp, rb_link, rb_parent);
        rb_link = &tmp->vm_rb.rb_right;
        rb_parent = &tmp->vm_rb;

        mm->map_count++;
        retval = copy_page_range(mm, oldmm, mpnt);
        if (tmp->vm_ops && tmp->vm_ops->open)
            tmp->vm_ops->open(tmp);
        if (retval)
            goto out;
    }
    retval = 0;
    arch_dup_mmap(oldmm, mm);
out:
    up_write(&mm->mmap_sem);
    flush_tlb_mm(oldmm);
    up_write(&oldmm->mmap_sem);
    uprobe_end_dup_mmap();
    return retval;

fail_nomem_anon_vma_fork:
    kmem_cache_free(vm_area_cachep, tmp);
fail_nomem:
    retval = -ENOMEM;
    vm_unacct_memory((long)charge);
    goto out;
}

// A copy of the current task's space for tsk, or null.
static struct mm_struct *dup_mm(struct task_struct *tsk)
{
    struct mm_struct *oldmm = current->mm;
    struct mm_struct *mm = allocate_mm();
    if (!mm)
        return nullptr;
    memcpy(mm, oldmm, sizeof(*mm));
    cpumask_clear(mm_cpumask(mm));
    if (!mm_init(mm, tsk))
        return nullptr;
    if (init_new_context(tsk, mm)) {
        pgd_free(mm, mm->pgd);
        free_mm(mm);
        return nullptr;
    }
    // The copy was bitwise: its own reference on the program's file.
    mm->exe_file = get_mm_exe_file(oldmm);
    // Formats are built in (no module to pin).
    if (dup_mmap(mm, oldmm)) {
        mm->binfmt = nullptr;
        mmput(mm);
        return nullptr;
    }
    mm->hiwater_rss = get_mm_rss(mm);
    mm->hiwater_vm = mm->total_vm;
    return mm;
}

} // extern "C"

extern "C" {

void mm_init_owner(struct mm_struct *mm, struct task_struct *p)
{
    mm->owner = p;
}

struct mm_struct *mm_alloc(void)
{
    struct mm_struct *mm = allocate_mm();
    if (!mm)
        return nullptr;
    memset(mm, 0, sizeof(*mm));
    return mm_init(mm, current);
}
EXPORT_SYMBOL(mm_alloc);

// The last structure reference: the page directory, the context and the
// record go.
void __mmdrop(struct mm_struct *mm)
{
    BUG_ON(mm == &init_mm);
    pgd_free(mm, mm->pgd);
    destroy_context(mm);
    mmu_notifier_mm_destroy(mm);
    for (int i = 0; i < NR_MM_COUNTERS; i++) {
        long x = atomic_long_read(&mm->rss_stat.count[i]);
        if (unlikely(x)) {
            printk(KERN_ALERT "BUG: Bad rss-counter state mm:%p idx:%d val:%ld\n", mm, i, x);
            ktest_count_report(KTEST_BAD_PAGE);
        }
    }
    free_mm(mm);
}
EXPORT_SYMBOL_GPL(__mmdrop);

void mmdrop(struct mm_struct *mm)
{
    if (unlikely(atomic_dec_and_test(&mm->mm_count)))
        __mmdrop(mm);
}

void __mmdrop_delayed(struct callback_head *rhp)
{
    __mmdrop(container_of(rhp, struct mm_struct, delayed_drop));
}

// May sleep. The last user tears the mappings down.
void mmput(struct mm_struct *mm)
{
    if (atomic_dec_and_test(&mm->mm_users)) {
        exit_aio(mm);
        // Formats are built in: no module reference to drop.
        ksm_exit(mm);
        exit_mmap(mm);
        // After the mappings: the out-of-line one points at the page.
        uprobe_clear_state(mm);
        set_mm_exe_file(mm, nullptr);
        if (!list_empty(&mm->mmlist)) {
            spin_guard g(&mmlist_lock);
            list_del(&mm->mmlist);
        }
        mmdrop(mm);
    }
}
EXPORT_SYMBOL_GPL(mmput);

// The address space holds a reference on its program's file.
void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file)
{
    if (new_exe_file)
        get_file(new_exe_file);
    if (mm->exe_file)
        fput(mm->exe_file);
    mm->exe_file = new_exe_file;
}

// A referenced file, or NULL; the caller puts it.
struct file *get_mm_exe_file(struct mm_struct *mm)
{
    down_read(&mm->mmap_sem);
    struct file *exe_file = mm->exe_file;
    if (exe_file)
        get_file(exe_file);
    up_read(&mm->mmap_sem);
    return exe_file;
}

struct mm_struct *get_task_mm(struct task_struct *task)
{
    task_lock(task);
    struct mm_struct *mm = task->mm;
    if (mm) {
        // A kernel thread's space is borrowed, not its own.
        if (task->flags & PF_KTHREAD)
            mm = nullptr;
        else
            atomic_inc(&mm->mm_users);
    }
    task_unlock(task);
    return mm;
}
EXPORT_SYMBOL_GPL(get_task_mm);

struct mm_struct *mm_access(struct task_struct *task, unsigned int mode)
{
    int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
    if (err)
        return (struct mm_struct *)ERR_PTR(err);
    struct mm_struct *mm = get_task_mm(task);
    if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
        mmput(mm);
        mm = (struct mm_struct *)ERR_PTR(-EACCES);
    }
    mutex_unlock(&task->signal->cred_guard_mutex);
    return mm;
}

void mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
    uprobe_free_utask(tsk);
    // The futexes the task holds go to their waiters, marked as orphaned.
    if (unlikely(tsk->robust_list.addr())) {
        exit_robust_list(tsk);
        tsk->robust_list = user_ptr<struct robust_list_head>();
    }
    if (unlikely(!list_empty(&tsk->pi_state_list)))
        exit_pi_state_list(tsk);
    deactivate_mm(tsk, mm);

    // A thread library waits on the word for the thread's end; a task
    // killed by a signal, or the space's last user, tells nobody.
    if (tsk->clear_child_tid.addr()) {
        if (!(tsk->flags & PF_SIGNALED) && mm && atomic_read(&mm->mm_users) > 1) {
            (void)put_user(0, tsk->clear_child_tid);
            sys_futex(user_ptr<u32>(tsk->clear_child_tid.addr()), FUTEX_WAKE, 1,
                      user_ptr<struct timespec>(), user_ptr<u32>(), 0);
        }
        tsk->clear_child_tid = user_ptr<int>();
    }
    if (tsk->vfork_done)
        complete_vfork_done(tsk);
}

void mm_update_next_owner(struct mm_struct *mm)
{
    struct task_struct *c, *g, *p = current;

retry:
    if (mm->owner != p)
        return;
    if (atomic_read(&mm->mm_users) <= 1) {
        mm->owner = nullptr;
        return;
    }

    read_lock(&tasklist_lock);
    list_for_each_entry(c, &p->children, sibling) {
        if (c->mm == mm)
            goto assign_new_owner;
    }
    list_for_each_entry(c, &p->real_parent->children, sibling) {
        if (c->mm == mm)
            goto assign_new_owner;
    }
    do_each_thread(g, c) {
        if (c->mm == mm)
            goto assign_new_owner;
    } while_each_thread(g, c);
    read_unlock(&tasklist_lock);
    mm->owner = nullptr;
    return;

assign_new_owner:
    BUG_ON(c == p);
    get_task_struct(c);
    task_lock(c);
    read_unlock(&tasklist_lock);
    // It may have given the space up meanwhile.
    if (c->mm != mm) {
        task_unlock(c);
        put_task_struct(c);
        goto retry;
    }
    mm->owner = c;
    task_unlock(c);
    put_task_struct(c);
}

int copy_mm(unsigned long clone_flags, struct task_struct *tsk)
{
    struct mm_struct *oldmm = current->mm;
    tsk->mm = nullptr;
    tsk->active_mm = nullptr;
    // A kernel thread borrows whatever space runs before it.
    if (!oldmm)
        return 0;
    struct mm_struct *mm;
    if (clone_flags & CLONE_VM) {
        atomic_inc(&oldmm->mm_users);
        mm = oldmm;
    } else {
        mm = dup_mm(tsk);
        if (!mm)
            return -ENOMEM;
    }
    tsk->mm = mm;
    tsk->active_mm = mm;
    return 0;
}

void exit_mm(struct task_struct *tsk)
{
    struct mm_struct *mm = tsk->mm;
    mm_release(tsk, mm);
    if (!mm)
        return;
    sync_mm_rss(mm);
    down_read(&mm->mmap_sem);
    // A dump of mm in progress: wait, stopped, until it is written.
    struct core_state *core_state = mm->core_state;
    if (core_state) {
        struct core_thread self;
        up_read(&mm->mmap_sem);
        self.task = tsk;
        self.next = xchg(&core_state->dumper.next, &self);
        // The dumper, once woken, waits until every thread is off its CPU.
        // A dump may take long (a pipe to a helper): a freeze meanwhile
        // counts this thread as frozen, and it freezes once released.
        freezer_do_not_count();
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (atomic_dec_and_test(&core_state->nr_threads))
            complete_and_sleep(&core_state->startup);
        for (;;) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (!READ_ONCE(self.task))
                break;
            schedule();
        }
        __set_current_state(TASK_RUNNING);
        freezer_count();
        down_read(&mm->mmap_sem);
    }
    atomic_inc(&mm->mm_count);
    BUG_ON(mm != tsk->active_mm);
    // The space stays active_mm, lazily, until the next switch.
    task_lock(tsk);
    tsk->mm = nullptr;
    up_read(&mm->mmap_sem);
    enter_lazy_tlb(mm, current);
    task_unlock(tsk);
    mm_update_next_owner(mm);
    mmput(mm);
}

void exit_mm_group_maxrss(struct task_struct *tsk)
{
    struct mm_struct *mm = tsk->mm;
    if (!mm)
        return;
    unsigned long hiwater = max(mm->hiwater_rss, get_mm_rss(mm));
    if (tsk->signal->maxrss < hiwater)
        tsk->signal->maxrss = hiwater;
}

void __init mm_caches_init(void)
{
    mm_cachep = kmem_cache_create("mm_struct", sizeof(struct mm_struct), 0,
                                  SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), 4,
                                       SLAB_PANIC, nullptr);
    mmap_init();
}

} // extern "C"
