// Program execution: the execve and uselib calls, the registry of
// executable formats, the argument area built in the new address space,
// and the steps every format's loader takes in order (leave the old
// program, prepare the new one, place the stack, commit the credentials).
#include <tovra/cn_proc.h>
#include <tovra/perf_event.h>
#include <tovra/tsacct_kern.h>
#include <tovra/fs.h>
#include <tovra/fsnotify.h>
#include <tovra/namei.h>
#include <tovra/swap.h>
#include <tovra/binfmts.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/sched.h>
#include <tovra/ptrace.h>
#include <tovra/sched/signal.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/highmem.h>
#include <tovra/rculist.h>
#include <tovra/cred.h>
#include <tovra/security.h>
#include <tovra/module.h>
#include <tovra/posix-timers.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/export.h>
#include <tovra/pid.h>
#include <uapi/tovra/personality.h>
#include <uapi/tovra/fcntl.h>
#include <x86/mmu_context.h>
#include <x86/process.h>
#include <trace/events/sched.h>
#include <tovra/auditsc.h>

// A region flag free on this machine: the stack of an exec whose strings
// are still being copied, not yet moved or merged.
#ifndef VM_STACK_INCOMPLETE_SETUP
#define VM_STACK_INCOMPLETE_SETUP (VM_RAND_READ | VM_SEQ_READ)
#endif

// The marker is two flag bits taken together. bprm_mm_init sets both on the temporary stack and
// setup_arg_pages clears both with one mask once the stack is in its final place.
static_assert(VM_STACK_INCOMPLETE_SETUP == 0x18000);
// prepare_binprm collects these personality bits in per_clear for a set-ID file, and
// flush_old_exec removes them, so a caller cannot carry a weakened memory layout into a program
// that runs with other ids.
static_assert(PER_CLEAR_ON_SETID == (READ_IMPLIES_EXEC | ADDR_NO_RANDOMIZE | ADDR_COMPAT_LAYOUT |
                                     MMAP_PAGE_ZERO));

extern "C" {
// The dumpable value setup_new_exec gives an address space when the effective and real ids differ
// or when the program file is not readable by its caller.
int suid_dumpable = 0;
}

using argv_t = user_ptr<const user_ptr<const char>>;

extern "C" {

// Order matters: the first format whose loader answers with something other than -ENOEXEC settles
// the file.
LIST_HEAD(formats);
// Readers walk formats; dropped around every call into a format.
DEFINE_RWLOCK(binfmt_lock);

constexpr unsigned long stack_region_top = TASK_SIZE;

// The cheap flag test comes first, and the second test narrows it to a fatal signal. The loops
// over user-supplied arguments use it so that a killed task does not finish a long copy.
static bool fatal_signal_pending_now(void)
{
    return signal_pending_flag(current) && __fatal_signal_pending(current);
}


// Fetches entry nr of a user pointer array. The entry is read anew here, after count has seen it,
// so its value is checked again rather than assumed unchanged.
static int get_arg_ptr(argv_t argv, int nr, user_ptr<const char> *out)
{
    user_ptr<const char> p;
    if (get_user(p, argv + nr))
        return -EFAULT;
    // An address in the error-code range is refused as a bad pointer, so it cannot later be
    // mistaken for an encoded error.
    if (IS_ERR_VALUE(p.addr()))
        return -EFAULT;
    *out = p;
    return 0;
}

// Entries of argv up to its NULL: -EFAULT, -E2BIG, or -ERESTARTNOHAND.
static int count(argv_t argv, int max)
{
    int i = 0;
    if (!argv)
        return 0;
    for (;;) {
        user_ptr<const char> p;
        if (get_user(p, argv + i))
            return -EFAULT;
        if (!p)
            break;
        if (IS_ERR_VALUE(p.addr()))
            return -EFAULT;
        // The limit is tested only after a non-null entry is found, so exactly max strings are
        // accepted: with max 2, two strings and a NULL give 2, while a third string gives -E2BIG.
        if (i >= max)
            return -E2BIG;
        ++i;
        if (fatal_signal_pending_now())
            return -ERESTARTNOHAND;
        cond_resched();
    }
    return i;
}

// The argument pages are charged to the old address space while they are
// built, so that the memory killer sees them.
static void acct_arg_size(struct tovra_binprm *bprm, unsigned long pages)
{
    struct mm_struct *mm = current->mm;
    // The unsigned difference becomes negative through the cast when pages shrinks, so a call with
    // 0 takes back exactly what was charged: from 5 pages, diff is -5.
    long diff = (long)(pages - bprm->vma_pages);
    if (!mm || !diff)
        return;
    bprm->vma_pages = pages;
    add_mm_counter(mm, MM_ANONPAGES, diff);
}

// Pins the page of the unfinished stack that holds pos and returns it, or null on failure. The
// caller must drop it with put_page. Writers also get the size check and the memory charge;
// readers such as remove_arg_zero do not.
static struct page *get_arg_page(struct tovra_binprm *bprm, unsigned long pos, int write)
{
    struct page *page;
    down_read(&bprm->mm->mmap_sem);
    // Faulting in an address below the region makes the stack region grow down to it, which is why
    // the size is measured only after this call.
    long ret = get_user_pages(current, bprm->mm, pos, 1, write, 1, &page, nullptr);
    up_read(&bprm->mm->mmap_sem);
    if (ret <= 0)
        return nullptr;
    if (write) {
        unsigned long size = bprm->vma->vm_end - bprm->vma->vm_start;
        acct_arg_size(bprm, size / PAGE_SIZE);
        if (size <= ARG_STACK_MIN)
            return page;
        // Past the minimum the area may take a quarter of the stack limit.
        unsigned long limit = READ_ONCE(current->signal->rlim[RLIMIT_STACK].rlim_cur);
        // With a stack limit of 8 MiB the strings may fill 2 MiB. Going beyond that drops the page
        // just pinned and returns null, which copy_strings reports as -E2BIG.
        if (size > limit / 4) {
            put_page(page);
            return nullptr;
        }
    }
    return page;
}

// The stack region of the new address space: one page under the top.
static int bprm_mm_init(struct tovra_binprm *bprm)
{
    // bprm->mm is set at once, so on every later failure do_execve finds the new address space
    // there and releases it.
    struct mm_struct *mm = bprm->mm = mm_alloc();
    if (!mm)
        return -ENOMEM;
    // The context's lock, and the caller's local descriptor table, which
    // the new program keeps. A failure leaves no table: the caller drops mm.
    if (init_new_context(current, mm))
        return -ENOMEM;
    struct vm_area_struct *vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep,
                                                                            GFP_KERNEL);
    if (!vma)
        return -ENOMEM;
    bprm->vma = vma;
    down_write(&mm->mmap_sem);
    vma->vm_mm = mm;
    vma->vm_end = stack_region_top;
    vma->vm_start = vma->vm_end - PAGE_SIZE;
    // The region sits at the very top of user space for now, because the final stack address is
    // known only when a loader calls setup_arg_pages.
    vma->vm_flags = VM_SOFTDIRTY | VM_STACK_FLAGS | VM_STACK_INCOMPLETE_SETUP;
    if (current->personality & READ_IMPLIES_EXEC)
        vma->vm_flags |= VM_EXEC;
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    INIT_LIST_HEAD(&vma->anon_vma_chain);
    int err = insert_vm_struct(mm, vma);
    if (err) {
        up_write(&mm->mmap_sem);
        // Once insertion has failed the region belongs to nobody, so the pointer is cleared before
        // the memory is freed.
        bprm->vma = nullptr;
        kmem_cache_free(vm_area_cachep, vma);
        return err;
    }
    mm->stack_vm = mm->total_vm = 1;
    up_write(&mm->mmap_sem);
    // Strings grow down from here. One pointer's width at the very top stays unused.
    bprm->p = vma->vm_end - sizeof(void *);
    return 0;
}

// Copies argc strings of argv onto the new stack, last first. -EFAULT,
// -E2BIG, -ERESTARTNOHAND.
static int copy_strings(int argc, argv_t argv, struct tovra_binprm *bprm)
{
    // The last page touched stays mapped between strings, so many short strings in one page cost a
    // single lookup. kpos holds the page address that kaddr stands for.
    struct page *kmapped_page = nullptr;
    char *kaddr = nullptr;
    unsigned long kpos = 0;
    int ret;

    // Going from the last string to the first while p moves down leaves the strings in ascending
    // order in memory, with string 0 lowest and bprm->p pointing at it.
    while (argc-- > 0) {
        user_ptr<const char> str;
        ret = get_arg_ptr(argv, argc, &str);
        if (ret)
            goto out;
        // The length includes the terminating NUL. A result of 0 means the string could not be
        // read, and one above the maximum means no NUL was found within it.
        long len = strnlen_user(str, MAX_ARG_STRLEN);
        if (!len) {
            ret = -EFAULT;
            goto out;
        }
        if (len > MAX_ARG_STRLEN) {
            ret = -E2BIG;
            goto out;
        }
        // The room left under the area: the stack cannot go below page 1.
        if ((unsigned long)len > bprm->p) {
            ret = -E2BIG;
            goto out;
        }
        // pos and str start just past the end of the string and both walk backwards, while bprm->p
        // moves straight to the string's final start.
        unsigned long pos = bprm->p;
        str += len;
        bprm->p -= len;

        while (len > 0) {
            if (fatal_signal_pending_now()) {
                ret = -ERESTARTNOHAND;
                goto out;
            }
            cond_resched();
            // Each round copies the part of the string that lies in one page, tail first. With
            // 4096-byte pages, a 20-byte string ending at page offset 16 copies its last 16 bytes
            // to offset 0, then its first 4 bytes to offset 4092 of the page below.
            unsigned long offset = pos % PAGE_SIZE;
            if (offset == 0)
                offset = PAGE_SIZE;
            long bytes_to_copy = (long)min(offset, (unsigned long)len);
            offset -= bytes_to_copy;
            pos -= bytes_to_copy;
            str -= bytes_to_copy;
            len -= bytes_to_copy;

            // A new page is fetched only when pos has left the mapped one. The old page is
            // unmapped and released only after the new one is in hand, so the exit path has one
            // page at most to clean up.
            if (!kmapped_page || kpos != (pos & PAGE_MASK)) {
                struct page *page = get_arg_page(bprm, pos, 1);
                if (!page) {
                    ret = -E2BIG;
                    goto out;
                }
                if (kmapped_page) {
                    kunmap(kmapped_page);
                    put_page(kmapped_page);
                }
                kmapped_page = page;
                kaddr = (char *)kmap(kmapped_page);
                kpos = pos & PAGE_MASK;
            }
            if (copy_from_user(kaddr + offset, str, bytes_to_copy)) {
                ret = -EFAULT;
                goto out;
            }
        }
    }
    ret = 0;
out:
    if (kmapped_page) {
        kunmap(kmapped_page);
        put_page(kmapped_page);
    }
    return ret;
}

extern const struct open_flags open_exec_flags = {
    .open_flag = O_LARGEFILE | (int)FMODE_EXEC,
    .mode = 0,
    .acc_mode = MAY_EXEC | MAY_OPEN,
    .intent = LOOKUP_OPEN,
    .lookup_flags = LOOKUP_FOLLOW,
};

extern const struct open_flags uselib_flags = {
    .open_flag = O_LARGEFILE | (int)FMODE_EXEC,
    .mode = 0,
    .acc_mode = MAY_READ | MAY_EXEC | MAY_OPEN,
    .intent = LOOKUP_OPEN,
    .lookup_flags = LOOKUP_FOLLOW,
};

static bool on_noexec_mount(struct file *file)
{
    return file->f_path.mnt->mnt_flags & MNT_NOEXEC;
}

// On success the caller owns the file and also a denial of writing on its inode. Both must be
// given back, allow_write_access first and then fput, as free_bprm does. On failure neither is
// held, so the exit path only drops the file.
static struct file *do_open_exec(struct filename *name)
{
    struct file *file = do_filp_open(AT_FDCWD, name, &open_exec_flags);
    if (IS_ERR(file))
        return file;
    int err = -EACCES;
    if (!S_ISREG(file_inode(file)->i_mode) || on_noexec_mount(file))
        goto exit;
    fsnotify_open(file);
    err = deny_write_access(file);
    if (err)
        goto exit;
    return file;
exit:
    fput(file);
    return (struct file *)ERR_PTR(err);
}

// Takes cred_guard_mutex for the whole exec and prepares the credentials.
static int prepare_bprm_creds(struct tovra_binprm *bprm)
{
    if (mutex_lock_interruptible(&current->signal->cred_guard_mutex))
        return -ERESTARTNOINTR;
    // From here a non-null bprm->cred means that cred_guard_mutex is held. free_bprm relies on
    // this to decide whether to unlock, so the failure path below must unlock by itself.
    bprm->cred = prepare_exec_creds();
    if (likely(bprm->cred))
        return 0;
    mutex_unlock(&current->signal->cred_guard_mutex);
    return -ENOMEM;
}

// Works for a partly built bprm, because its fields start as zero and each is tested. After a
// successful exec cred is already null, and only the file, the interpreter name and the structure
// itself are left to release.
static void free_bprm(struct tovra_binprm *bprm)
{
    if (bprm->cred) {
        mutex_unlock(&current->signal->cred_guard_mutex);
        abort_creds(bprm->cred);
    }
    if (bprm->file) {
        allow_write_access(bprm->file);
        fput(bprm->file);
    }
    // A script loader's copy of the interpreter's name.
    if (bprm->interp != bprm->filename)
        kfree(bprm->interp);
    kfree(bprm);
}

// Why a privilege change would be unsafe, and, when the filesystem context
// is not shared outside the group, its mark that an exec is under way.
static void check_unsafe_exec(struct tovra_binprm *bprm)
{
    struct task_struct *p = current;
    if (p->ptrace)
        bprm->unsafe |= (p->ptrace & PT_PTRACE_CAP) ? LSM_UNSAFE_PTRACE_CAP : LSM_UNSAFE_PTRACE;
    if (p->no_new_privs)
        bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;

    // Counts the threads of this group that use the same fs structure. If fs->users is higher,
    // another process shares it: with 3 threads counted and 4 users, the exec is marked
    // LSM_UNSAFE_SHARE.
    unsigned n_fs = 1;
    spin_lock(&p->fs->lock);
    rcu_read_lock();
    for (struct task_struct *t = next_thread(p); t != p; t = next_thread(t))
        if (t->fs == p->fs)
            n_fs++;
    rcu_read_unlock();
    if (p->fs->users > (int)n_fs)
        bprm->unsafe |= LSM_UNSAFE_SHARE;
    else
        p->fs->in_exec = 1;
    spin_unlock(&p->fs->lock);
}

// Kills the other threads and, from a non-leader, takes over the leader's
// identity. 0, or -EAGAIN when a group exit is under way or a fatal signal
// interrupts the wait. tasklist_lock is not held.
static int de_thread(struct task_struct *tsk)
{
    struct signal_struct *sig = tsk->signal;
    struct sighand_struct *oldsighand = tsk->sighand;
    // The lock pointer is kept from the old handler table, since tsk->sighand may be replaced
    // further down.
    spinlock_t *lock = &oldsighand->siglock;

    if (thread_group_empty(tsk))
        goto no_thread_group;

    spin_lock_irq(lock);
    // Only one thread may clear the group. If another exec or a group exit came first, this caller
    // gives up and leaves the dying to that one.
    if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task) {
        spin_unlock_irq(lock);
        return -EAGAIN;
    }
    sig->group_exit_task = tsk;
    sig->notify_count = zap_other_threads(tsk);
    // The leader is waited for separately below, so a non-leader takes it out of the count: with
    // three other threads, it waits here for two.
    if (!thread_group_leader(tsk))
        sig->notify_count--;
    while (sig->notify_count) {
        // The state is set before the lock is dropped, so a wake-up that arrives between the
        // unlock and schedule() is not lost.
        __set_current_state(TASK_KILLABLE);
        spin_unlock_irq(lock);
        schedule();
        if (unlikely(__fatal_signal_pending(tsk)))
            goto killed;
        spin_lock_irq(lock);
    }
    spin_unlock_irq(lock);

    if (!thread_group_leader(tsk)) {
        struct task_struct *leader = tsk->group_leader;
        sig->notify_count = -1;     // the leader's exit wakes us
        for (;;) {
            // The break below leaves with both group_rwsem and tasklist_lock held. They cover the
            // whole change of identity and are released after it in reverse order.
            down_read(&sig->group_rwsem);
            write_lock_irq(&tasklist_lock);
            if (likely(leader->exit_state))
                break;
            __set_current_state(TASK_KILLABLE);
            write_unlock_irq(&tasklist_lock);
            up_read(&sig->group_rwsem);
            schedule();
            if (unlikely(__fatal_signal_pending(tsk)))
                goto killed;
        }

        // The leader is a zombie: this task takes its place, its PID and
        // its links, so that the parent sees one process throughout.
        tsk->start_time = leader->start_time;
        tsk->real_start_time = leader->real_start_time;
        BUG_ON(!same_thread_group(leader, tsk));
        BUG_ON(has_group_leader_pid(tsk));

        // The number and the PID links must change together under tasklist_lock, otherwise a
        // lookup could find two tasks or none under the leader's number.
        tsk->pid = leader->pid;
        change_pid(tsk, PIDTYPE_PID, task_pid(leader));
        transfer_pid(leader, tsk, PIDTYPE_PGID);
        transfer_pid(leader, tsk, PIDTYPE_SID);
        list_replace_rcu(&leader->tasks, &tsk->tasks);
        list_replace_init(&leader->sibling, &tsk->sibling);

        // The roles are swapped: this task now signals SIGCHLD on exit like any process, and the
        // old leader becomes an ordinary thread with exit_signal -1.
        tsk->group_leader = tsk;
        leader->group_leader = tsk;
        tsk->exit_signal = SIGCHLD;
        leader->exit_signal = -1;
        BUG_ON(leader->exit_state != EXIT_ZOMBIE);
        // Marking the old leader dead keeps a waiting parent from reaping it as a zombie, so the
        // release_task call below is the only one.
        leader->exit_state = EXIT_DEAD;
        // Its release unlinks it silently: a tracer waiting for it must
        // not sleep on.
        if (unlikely(leader->ptrace))
            __wake_up_parent(leader, leader->parent);
        write_unlock_irq(&tasklist_lock);
        up_read(&sig->group_rwsem);
        release_task(leader);
    }
    sig->group_exit_task = nullptr;
    sig->notify_count = 0;

no_thread_group:
    // Reached by a single-threaded caller directly and by the others once they are alone. Timers
    // of the old program are removed together with their pending signals, so none fires into the
    // new one.
    tsk->exit_signal = SIGCHLD;
    exit_itimers(sig);
    flush_itimer_signals();

    if (atomic_read(&oldsighand->count) != 1) {
        // The handler table is shared with another process: a copy.
        struct sighand_struct *newsighand =
            (struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
        // The other threads are already gone at this point, but the task still has its old address
        // space, so the error can be returned to the old program.
        if (!newsighand)
            return -ENOMEM;
        atomic_set(&newsighand->count, 1);
        memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));
        // The pointer is switched under both tasklist_lock and the old siglock, so a holder of
        // either sees one table throughout. The reference to the old table is dropped only after
        // the switch.
        write_lock_irq(&tasklist_lock);
        spin_lock(&oldsighand->siglock);
        rcu_assign_pointer(tsk->sighand, newsighand);
        spin_unlock(&oldsighand->siglock);
        write_unlock_irq(&tasklist_lock);
        __cleanup_sighand(oldsighand);
    }
    BUG_ON(!thread_group_leader(tsk));
    return 0;

killed:
    // Taking tasklist_lock excludes its writers, so an exiting thread does not find
    // group_exit_task half withdrawn while deciding whom to wake.
    read_lock(&tasklist_lock);
    sig->group_exit_task = nullptr;
    sig->notify_count = 0;
    read_unlock(&tasklist_lock);
    return -EAGAIN;
}

// Installs mm as the task's address space; the old one is dropped. -EINTR
// when a core dump of the old space is under way.
static int exec_mmap(struct mm_struct *mm)
{
    struct task_struct *tsk = current;
    struct mm_struct *old_mm = current->mm;
    mm_release(tsk, old_mm);
    if (old_mm) {
        // Folds the task's cached page counts into the old address space, so that the peak
        // computed from get_mm_rss below is exact.
        sync_mm_rss(old_mm);
        // The read lock is held from the core_state test until the new address space is installed,
        // so a dump cannot begin in between and wait for a task that has already left.
        down_read(&old_mm->mmap_sem);
        if (unlikely(old_mm->core_state)) {
            up_read(&old_mm->mmap_sem);
            return -EINTR;
        }
    }
    task_lock(tsk);
    // A switch in the middle would leave tsk->mm, active_mm and the loaded page tables in
    // disagreement, so preemption stays off until activate_mm is done.
    preempt_disable();
    struct mm_struct *active_mm = tsk->active_mm;
    tsk->mm = mm;
    tsk->active_mm = mm;
    activate_mm(active_mm, mm);
    preempt_enable();
    task_unlock(tsk);
    if (old_mm) {
        up_read(&old_mm->mmap_sem);
        BUG_ON(active_mm != old_mm);
        unsigned long hiwater = max(old_mm->hiwater_rss, get_mm_rss(old_mm));
        if (tsk->signal->maxrss < hiwater)
            tsk->signal->maxrss = hiwater;
        mm_update_next_owner(old_mm);
        mmput(old_mm);
        return 0;
    }
    // A task without its own address space was borrowing active_mm, so only that lighter reference
    // is dropped, not a user count.
    mmdrop(active_mm);
    return 0;
}

// Moves the stack region down by shift bytes (the strings come along).
static int shift_arg_pages(struct vm_area_struct *vma, unsigned long shift)
{
    // Works in four steps: widen the region to cover both places, move the page tables, free the
    // tables left behind, trim the top. Moving [0x9000, 0xc000) down by 0x1000 widens it to
    // [0x8000, 0xc000) and ends at [0x8000, 0xb000).
    struct mm_struct *mm = vma->vm_mm;
    unsigned long old_start = vma->vm_start;
    unsigned long old_end = vma->vm_end;
    unsigned long length = old_end - old_start;
    unsigned long new_start = old_start - shift;
    unsigned long new_end = old_end - shift;
    struct mmu_gather tlb;

    BUG_ON(new_start > new_end);
    // find_vma gives the first region ending above new_start. If that is not the stack, some other
    // region lies in the way.
    if (vma != find_vma(mm, new_start))
        return -EFAULT;
    if (vma_adjust(vma, new_start, old_end, vma->vm_pgoff, nullptr))
        return -ENOMEM;
    if (length != move_page_tables(vma, old_start, vma, new_start, length, false))
        return -ENOMEM;

    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, old_start, old_end);
    struct vm_area_struct *next = vma->vm_next;
    // Page tables of the vacated range, up to the next region or the end
    // of user space.
    free_pgd_range(&tlb, new_end, old_end, new_end, next ? next->vm_start : TASK_SIZE);
    tlb_finish_mmu(&tlb);

    vma_adjust(vma, new_start, new_end, vma->vm_pgoff, nullptr);
    return 0;
}

} // extern "C"

extern "C" {

int deny_write_access(struct file *file)
{
    // A positive i_writecount counts writers and a negative one counts denials. A denial takes 0
    // to -1 and a second one to -2, while 1 gives -ETXTBSY. A failed exchange reloads v, so the
    // sign is tested again on each attempt.
    struct inode *inode = file_inode(file);
    int v = atomic_read(&inode->i_writecount);
    do {
        if (v > 0)
            return -ETXTBSY;
    } while (!__atomic_compare_exchange_n(&inode->i_writecount.counter, &v, v - 1, false,
                                          __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    return 0;
}

void allow_write_access(struct file *file)
{
    if (file)
        atomic_inc(&file_inode(file)->i_writecount);
}

// A non-zero insert puts the format at the head, where it is tried before those already
// registered; otherwise it goes last. A format without load_binary is not added, since
// search_binary_handler calls that pointer untested.
void __register_binfmt(struct tovra_binfmt *fmt, int insert)
{
    BUG_ON(!fmt);
    if (WARN_ON(!fmt->load_binary))
        return;
    write_lock(&binfmt_lock);
    if (insert)
        list_add(&fmt->lh, &formats);
    else
        list_add_tail(&fmt->lh, &formats);
    write_unlock(&binfmt_lock);
}
EXPORT_SYMBOL(__register_binfmt);

void unregister_binfmt(struct tovra_binfmt *fmt)
{
    write_lock(&binfmt_lock);
    list_del(&fmt->lh);
    write_unlock(&binfmt_lock);
}
EXPORT_SYMBOL(unregister_binfmt);

void set_binfmt(struct tovra_binfmt *new_fmt)
{
    struct mm_struct *mm = current->mm;
    if (mm->binfmt)
        module_put(mm->binfmt->module);
    mm->binfmt = new_fmt;
    if (new_fmt)
        try_module_get(new_fmt->module);
}
EXPORT_SYMBOL(set_binfmt);

struct file *open_exec(const char *name)
{
    struct filename tmp = {};
    tmp.name = name;
    return do_open_exec(&tmp);
}
EXPORT_SYMBOL(open_exec);

int kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count)
{
    // Raising the address limit lets vfs_read accept a kernel buffer. The old limit must come back
    // before returning. The read uses a local position, so the file's own offset does not move.
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    loff_t pos = offset;
    ssize_t result = vfs_read(file, as_user_ptr(addr), count, &pos);
    set_fs(old_fs);
    return (int)result;
}
EXPORT_SYMBOL(kernel_read);

ssize_t read_code(struct file *file, unsigned long addr, loff_t pos, size_t len)
{
    if (!file->f_op->read)
        return -EINVAL;
    // This processor keeps its instruction cache coherent: no flush.
    return file->f_op->read(file, user_ptr<char>(addr), len, &pos);
}
EXPORT_SYMBOL(read_code);

int copy_strings_kernel(int argc, const char *const *argv, struct tovra_binprm *bprm)
{
    // The raised limit covers both reads copy_strings makes: the pointer array and the strings it
    // points to.
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    int r = copy_strings(argc, argv_t((unsigned long)argv), bprm);
    set_fs(oldfs);
    return r;
}
EXPORT_SYMBOL(copy_strings_kernel);

// Drops the first argument by moving p past it; nothing is copied. With "sh" and "-c" stored from
// address 100, p stops at the NUL at 102, then becomes 103, and argc goes from 2 to 1.
int remove_arg_zero(struct tovra_binprm *bprm)
{
    if (!bprm->argc)
        return 0;
    for (;;) {
        // A string that runs to the top of the area has no end.
        if (bprm->p >= TASK_SIZE)
            return -EFAULT;
        unsigned long offset = bprm->p & ~PAGE_MASK;
        struct page *page = get_arg_page(bprm, bprm->p, 0);
        if (!page)
            return -EFAULT;
        const char *kaddr = (const char *)kmap(page);
        while (offset < PAGE_SIZE && kaddr[offset]) {
            offset++;
            bprm->p++;
        }
        kunmap(page);
        put_page(page);
        // Stopping short of the page end means the NUL was found. Otherwise p is now at the start
        // of the next page and the scan goes on there.
        if (offset < PAGE_SIZE)
            break;
    }
    bprm->p++;      // over the NUL
    bprm->argc--;
    return 0;
}
EXPORT_SYMBOL(remove_arg_zero);

// interp is owned by bprm exactly when it differs from filename, hence the test before freeing. If
// the copy fails, interp is null, which free_bprm may still pass to kfree.
int bprm_change_interp(const char *interp, struct tovra_binprm *bprm)
{
    if (bprm->interp != bprm->filename)
        kfree(bprm->interp);
    bprm->interp = kstrdup(interp, GFP_KERNEL);
    if (!bprm->interp)
        return -ENOMEM;
    return 0;
}
EXPORT_SYMBOL(bprm_change_interp);

void would_dump(struct tovra_binprm *bprm, struct file *file)
{
    // Only records the fact. setup_new_exec acts on the flag, so a loader that wants another file,
    // such as an interpreter, to count must call this earlier.
    if (inode_permission(file_inode(file), MAY_READ) < 0)
        bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
}
EXPORT_SYMBOL(would_dump);

int prepare_binprm(struct tovra_binprm *bprm)
{
    struct inode *inode = file_inode(bprm->file);
    umode_t mode = inode->i_mode;

    // Both ids start again from the caller's, so a repeated call for another file does not keep
    // ids taken from the previous one. per_clear, in contrast, only gains bits.
    bprm->cred->euid = current_euid();
    bprm->cred->egid = current_egid();

    if (!(bprm->file->f_path.mnt->mnt_flags & MNT_NOSUID) && !current->no_new_privs &&
        kuid_has_mapping(bprm->cred->user_ns, inode->i_uid) &&
        kgid_has_mapping(bprm->cred->user_ns, inode->i_gid)) {
        if (mode & S_ISUID) {
            bprm->per_clear |= PER_CLEAR_ON_SETID;
            bprm->cred->euid = inode->i_uid;
        }
        // Set-group-ID without group execute marks mandatory locking.
        if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
            bprm->per_clear |= PER_CLEAR_ON_SETID;
            bprm->cred->egid = inode->i_gid;
        }
    }

    int retval = security_bprm_set_creds(bprm);
    if (retval)
        return retval;
    bprm->cred_prepared = 1;

    // Clearing first means a file shorter than the buffer is followed by zeros and not by
    // leftovers of an earlier read. The result is a byte count or a negative error, so callers
    // test for less than 0.
    memset(bprm->buf, 0, BINPRM_BUF_SIZE);
    return kernel_read(bprm->file, 0, bprm->buf, BINPRM_BUF_SIZE);
}
EXPORT_SYMBOL(prepare_binprm);

int search_binary_handler(struct tovra_binprm *bprm)
{
    bool need_retry = true;
    int retval;

    if (bprm->recursion_depth > BINPRM_MAX_RECURSION)
        return -ELOOP;
    retval = security_bprm_check(bprm);
    if (retval)
        return retval;

    // This is the answer when no format could be tried at all.
    retval = -ENOENT;
retry:
    read_lock(&binfmt_lock);
    struct tovra_binfmt *fmt;
    list_for_each_entry(fmt, &formats, lh) {
        // The module reference keeps fmt in place while the lock is dropped for the loader, which
        // may sleep. Below, the lock is retaken before the reference is put, so the walk can still
        // step on from fmt.
        if (!try_module_get(fmt->module))
            continue;
        read_unlock(&binfmt_lock);
        bprm->recursion_depth++;
        retval = fmt->load_binary(bprm);
        bprm->recursion_depth--;
        // Only -ENOEXEC lets the next format try. A null bprm->mm means flush_old_exec has already
        // replaced the old program, so there is nothing left to go back to, whatever the error.
        if (retval >= 0 || retval != -ENOEXEC || !bprm->mm || !bprm->file) {
            module_put(fmt->module);
            return retval;
        }
        read_lock(&binfmt_lock);
        module_put(fmt->module);
    }
    read_unlock(&binfmt_lock);

    if (need_retry && retval == -ENOEXEC) {
        // Text files never ask for a format module.
        bool printable = true;
        for (int i = 0; i < 4; i++) {
            unsigned char c = (unsigned char)bprm->buf[i];
            if (!((c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\n'))
                printable = false;
        }
        if (printable)
            return retval;
        // Bytes 2 and 3 of the file name the module, low byte first: 0x12 followed by 0x34 asks
        // for binfmt-3412.
        unsigned magic = (unsigned char)bprm->buf[2] | (unsigned char)bprm->buf[3] << 8;
        if (request_module("binfmt-%04x", magic) < 0)
            return retval;
        // The list is walked a second time at most, so a module that does not recognise the file
        // cannot cause an endless loop.
        need_retry = false;
        goto retry;
    }
    return retval;
}
EXPORT_SYMBOL(search_binary_handler);

int flush_old_exec(struct tovra_binprm *bprm)
{
    // Other threads go first; a failure here leaves the task alive.
    int retval = de_thread(current);
    if (retval)
        return retval;

    set_mm_exe_file(bprm->mm, bprm->file);

    // The command name: the last component of the path, 15 characters.
    const char *name = bprm->filename;
    // "/usr/bin/env" gives "env". The name is only stored here; setup_new_exec gives it to the
    // task.
    for (const char *s = name; *s; s++)
        if (*s == '/')
            name = s + 1;
    strlcpy(bprm->tcomm, name, sizeof(bprm->tcomm));

    // The charge must be taken back while current->mm is still the old address space it was made
    // to.
    acct_arg_size(bprm, 0);
    retval = exec_mmap(bprm->mm);
    if (retval)
        return retval;

    // The task now owns the address space. Clearing the pointer keeps do_execve from releasing it
    // on error and tells search_binary_handler to stop trying formats.
    bprm->mm = nullptr;     // the point of no return
    set_fs(USER_DS);
    current->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_KTHREAD | PF_NOFREEZE |
                        PF_NO_SETAFFINITY);
    flush_thread();
    current->personality &= ~bprm->per_clear;
    return 0;
}
EXPORT_SYMBOL(flush_old_exec);

void setup_new_exec(struct tovra_binprm *bprm)
{
    // Needs flush_old_exec to have succeeded: everything below changes current->mm and the task
    // itself, which must already belong to the new program.
    arch_pick_mmap_layout(current->mm);

    // The alternate signal stack belonged to the old program.
    current->sas_ss_sp = current->sas_ss_size = 0;

    if (uid_eq(current_euid(), current_uid()) && gid_eq(current_egid(), current_gid()))
        set_dumpable(current->mm, SUID_DUMP_USER);
    else
        set_dumpable(current->mm, suid_dumpable);

    set_task_comm(current, bprm->tcomm);
    current->mm->task_size = TASK_SIZE;

    // current still has the old credentials here, since install_exec_creds commits the new ones
    // later. This compares the new real ids with the caller's effective ones.
    if (!uid_eq(bprm->cred->uid, current_euid()) || !gid_eq(bprm->cred->gid, current_egid())) {
        current->pdeath_signal = 0;
    } else {
        would_dump(bprm, bprm->file);
        if (bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP)
            set_dumpable(current->mm, suid_dumpable);
    }

    current->self_exec_id++;
    // With 0, ignored signals stay ignored and handlers go back to the default, as their code no
    // longer exists in this address space.
    flush_signal_handlers(current, 0);
    // Closes descriptors in a table that unshare_files made private in do_execve, so other
    // processes keep theirs open.
    do_close_on_exec(current->files);
}
EXPORT_SYMBOL(setup_new_exec);

int setup_arg_pages(struct tovra_binprm *bprm, unsigned long stack_top, int executable_stack)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma = bprm->vma;
    struct vm_area_struct *prev = nullptr;
    int ret;

    stack_top = arch_align_stack(stack_top);
    stack_top = PAGE_ALIGN(stack_top);
    if (unlikely(stack_top < mmap_min_addr) ||
        unlikely(vma->vm_end - vma->vm_start >= stack_top - mmap_min_addr))
        return -ENOMEM;

    // Every address recorded while copying moves by the same amount as the region. With vm_end at
    // 0x80000000 and stack_top at 0x7fffe000, p, exec and a non-zero loader each drop by 0x2000.
    unsigned long stack_shift = vma->vm_end - stack_top;
    bprm->p -= stack_shift;
    mm->arg_start = bprm->p;
    if (bprm->loader)
        bprm->loader -= stack_shift;
    bprm->exec -= stack_shift;

    down_write(&mm->mmap_sem);
    unsigned long vm_flags = VM_STACK_FLAGS;
    if (current->personality & READ_IMPLIES_EXEC)
        vm_flags |= VM_EXEC;
    // The program's own wish overrides the personality in both directions; any other value leaves
    // the default as computed above.
    if (unlikely(executable_stack == EXSTACK_ENABLE_X))
        vm_flags |= VM_EXEC;
    else if (executable_stack == EXSTACK_DISABLE_X)
        vm_flags &= ~VM_EXEC;
    vm_flags |= mm->def_flags;
    vm_flags |= VM_STACK_INCOMPLETE_SETUP;

    // The permissions are changed before the move, while the marker flag is still set, and prev
    // must come back as vma itself, meaning the region was neither split nor merged.
    ret = mprotect_fixup(vma, &prev, vma->vm_start, vma->vm_end, vm_flags);
    if (ret)
        goto out_unlock;
    BUG_ON(prev != vma);

    if (stack_shift) {
        ret = shift_arg_pages(vma, stack_shift);
        if (ret)
            goto out_unlock;
    }

    vma->vm_flags &= ~VM_STACK_INCOMPLETE_SETUP;
    {
        unsigned long stack_expand = ARG_STACK_MIN;
        unsigned long stack_size = vma->vm_end - vma->vm_start;
        unsigned long rlim_stack = rlimit(RLIMIT_STACK) & PAGE_MASK;
        unsigned long stack_base;
        // Grows the stack by ARG_STACK_MIN beyond the strings, but if that would pass the stack
        // limit, the base is placed so that the whole region equals the limit.
        if (stack_size + stack_expand > rlim_stack)
            stack_base = vma->vm_end - rlim_stack;
        else
            stack_base = vma->vm_start - stack_expand;
        mm->start_stack = bprm->p;
        ret = expand_stack(vma, stack_base);
        if (ret)
            ret = -EFAULT;
    }
out_unlock:
    up_write(&mm->mmap_sem);
    return ret;
}
EXPORT_SYMBOL(setup_arg_pages);

void install_exec_creds(struct tovra_binprm *bprm)
{
    security_bprm_committing_creds(bprm);
    commit_creds(bprm->cred);
    // Clearing cred hands the duty of unlocking to this function: free_bprm would otherwise unlock
    // the mutex again and abort committed credentials. The mutex is released last, after
    // dumpability and credentials agree.
    bprm->cred = nullptr;
    // The old owner's counters must not watch an image it may not dump.
    if (get_dumpable(current->mm) != SUID_DUMP_USER)
        perf_event_exit_task(current);
    security_bprm_committed_creds(bprm);
    mutex_unlock(&current->signal->cred_guard_mutex);
}
EXPORT_SYMBOL(install_exec_creds);

int do_execve(struct filename *filename, argv_t argv, argv_t envp)
{
    struct tovra_binprm *bprm;
    struct file *file;
    struct files_struct *displaced;
    int retval;

    if (IS_ERR(filename))
        return (int)PTR_ERR(filename);

    // A set-user-ID call that left the user over its process limit fails
    // here, where the program can still report it. The limit is compared
    // whole: as an int, an unlimited one would be -1 and always exceeded.
    if ((current->flags & PF_NPROC_EXCEEDED) &&
        (unsigned long)atomic_read(&current_user()->processes) > rlimit(RLIMIT_NPROC)) {
        retval = -EAGAIN;
        goto out_ret;
    }
    current->flags &= ~PF_NPROC_EXCEEDED;

    // The exec works on a private descriptor table. On failure reset_files_struct puts the
    // displaced one back; on success it is simply dropped.
    retval = unshare_files(&displaced);
    if (retval)
        goto out_ret;

    retval = -ENOMEM;
    bprm = (struct tovra_binprm *)kzalloc(sizeof(*bprm), GFP_KERNEL);
    if (!bprm)
        goto out_files;

    retval = prepare_bprm_creds(bprm);
    if (retval)
        goto out_free;

    check_unsafe_exec(bprm);
    current->in_execve = 1;

    file = do_open_exec(filename);
    // Meaningful only if the open failed; otherwise the value is overwritten by bprm_mm_init's
    // result before anyone uses it.
    retval = (int)PTR_ERR(file);
    if (IS_ERR(file))
        goto out_unmark;

    sched_exec();

    bprm->file = file;
    bprm->filename = bprm->interp = filename->name;

    retval = bprm_mm_init(bprm);
    if (retval)
        goto out;

    bprm->argc = count(argv, MAX_ARG_STRINGS);
    if ((retval = bprm->argc) < 0)
        goto out;
    bprm->envc = count(envp, MAX_ARG_STRINGS);
    if ((retval = bprm->envc) < 0)
        goto out;

    retval = prepare_binprm(bprm);
    if (retval < 0)
        goto out;

    // The path goes in first, then the environment, then the arguments. As the area grows down,
    // memory from p upwards holds arguments, environment and path, and exec marks the path.
    retval = copy_strings_kernel(1, &bprm->filename, bprm);
    if (retval < 0)
        goto out;
    bprm->exec = bprm->p;
    retval = copy_strings(bprm->envc, envp, bprm);
    if (retval < 0)
        goto out;
    retval = copy_strings(bprm->argc, argv, bprm);
    if (retval < 0)
        goto out;

    // A thread that is not the leader takes the leader's number: the
    // tracer hears the number it knew.
    pid_t old_vpid;
    pid_t old_pid;
    // Both numbers are taken before the loader runs, because de_thread may give this task the
    // leader's number.
    old_pid = current->pid;
    rcu_read_lock();
    old_vpid = task_pid_nr_ns(current, task_active_pid_ns(rcu_dereference(current->parent)));
    rcu_read_unlock();

    retval = search_binary_handler(bprm);
    if (retval < 0)
        goto out;

    audit_bprm(bprm);
    trace_sched_process_exec(current, old_pid, bprm);
    ptrace_event(PTRACE_EVENT_EXEC, (unsigned long)old_vpid);
    proc_exec_connector(current);
    current->fs->in_exec = 0;
    current->in_execve = 0;
    acct_update_integrals(current);
    free_bprm(bprm);
    putname(filename);
    if (displaced)
        put_files_struct(displaced);
    return retval;

out:
    // Null once flush_old_exec has installed the address space; until then the charge and the
    // reference are still held here and must be undone.
    if (bprm->mm) {
        acct_arg_size(bprm, 0);
        mmput(bprm->mm);
    }
out_unmark:
    current->fs->in_exec = 0;
    current->in_execve = 0;
out_free:
    free_bprm(bprm);
out_files:
    if (displaced)
        reset_files_struct(displaced);
out_ret:
    putname(filename);
    return retval;
}

long sys_execve(user_ptr<const char> filename, argv_t argv, argv_t envp)
{
    // A failed getname is passed on as an error pointer, which do_execve tests first. A good name
    // is released by do_execve on every path.
    return do_execve(getname(filename), argv, envp);
}

long SyS_execve(user_ptr<const char> filename, argv_t argv, argv_t envp)
    __attribute__((alias("sys_execve")));

long sys_uselib(user_ptr<const char> library)
{
    struct filename *tmp = getname(library);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    struct file *file = do_filp_open(AT_FDCWD, tmp, &uselib_flags);
    putname(tmp);
    if (IS_ERR(file))
        return PTR_ERR(file);
    // Offers the file to each format that has load_shlib until one answers other than -ENOEXEC. If
    // none accepts it, -ENOEXEC is the result.
    long error = -EINVAL;
    if (!S_ISREG(file_inode(file)->i_mode))
        goto exit;
    error = -EACCES;
    if (on_noexec_mount(file))
        goto exit;
    fsnotify_open(file);
    error = -ENOEXEC;
    {
        read_lock(&binfmt_lock);
        struct tovra_binfmt *fmt;
        list_for_each_entry(fmt, &formats, lh) {
            if (!fmt->load_shlib)
                continue;
            if (!try_module_get(fmt->module))
                continue;
            read_unlock(&binfmt_lock);
            error = fmt->load_shlib(file);
            // The lock is retaken before the module reference is dropped, so the format cannot
            // leave the list while the loop still stands on it.
            read_lock(&binfmt_lock);
            module_put(fmt->module);
            if (error != -ENOEXEC)
                break;
        }
        read_unlock(&binfmt_lock);
    }
exit:
    fput(file);
    return error;
}

long SyS_uselib(user_ptr<const char> library) __attribute__((alias("sys_uselib")));

} // extern "C"
