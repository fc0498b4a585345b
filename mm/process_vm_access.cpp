// Reading and writing another address space: byte-wise for the kernel
// (access_process_vm) and vector-wise for user space (process_vm_readv and
// process_vm_writev). The remote pages are pinned, then copied through
// kernel mappings with no lock of the remote space held.
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/writeback.h>
#include <tovra/sched.h>
#include <tovra/highmem.h>
#include <tovra/slab.h>
#include <tovra/uio.h>
#include <tovra/fs_file.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/rmap.h>
#include <tovra/swap.h>
#include <tovra/string.h>
#include <tovra/rcupdate.h>
#include "mops_internal.h"

extern "C" {

static int __access_remote_vm(struct task_struct *tsk, struct mm_struct *mm, unsigned long addr,
                              void *buf, int len, int write)
{
    char *p = (char *)buf;

    down_read(&mm->mmap_sem);
    while (len > 0) {
        struct vm_area_struct *vma;
        struct page *page;
        int bytes;

        long ret = get_user_pages(tsk, mm, addr, 1, write, 1, &page, &vma);
        if (ret <= 0) {
            // Memory pinning cannot reach (I/O mappings) may have its own way.
            vma = find_vma(mm, addr);
            if (!vma || vma->vm_start > addr)
                break;
            ret = 0;
            if (vma->vm_ops && vma->vm_ops->access)
                ret = vma->vm_ops->access(vma, addr, p, len, write);
            if (ret <= 0)
                break;
            bytes = (int)ret;
        } else {
            unsigned long offset = addr & ~PAGE_MASK;
            bytes = len;
            if ((unsigned long)bytes > PAGE_SIZE - offset)
                bytes = (int)(PAGE_SIZE - offset);
            char *maddr = (char *)kmap(page);
            if (write) {
                memcpy(maddr + offset, p, (size_t)bytes);
                set_page_dirty_lock(page);
            } else {
                memcpy(p, maddr + offset, (size_t)bytes);
            }
            kunmap(page);
            put_page(page);
        }
        len -= bytes;
        p += bytes;
        addr += (unsigned long)bytes;
    }
    up_read(&mm->mmap_sem);
    return (int)(p - (char *)buf);
}

int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, int write)
{
    return __access_remote_vm(nullptr, mm, addr, buf, len, write);
}

// Never fails: the bytes it could move, 0 without an address space.
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, int write)
{
    struct mm_struct *mm = get_task_mm(tsk);
    if (!mm)
        return 0;
    int ret = __access_remote_vm(tsk, mm, addr, buf, len, write);
    mmput(mm);
    return ret;
}

} // extern "C"

// Page pointers kept on the stack, and pinned per call of the pinning loop.
#define PVM_MAX_PP_ARRAY_COUNT 16
#define PVM_MAX_KMALLOC_PAGES  (PAGE_SIZE * 2)
#define PVM_MAX_USER_PAGES     (PVM_MAX_KMALLOC_PAGES / sizeof(struct page *))
// The tracing access check's attach mode.
#define PVM_PTRACE_MODE_ATTACH 0x02

extern "C" {

// Copies between pinned pages and the local vector; advances the cursor
// (*lvec_current, *lvec_offset). A short user copy is -EFAULT with the bytes
// it did move counted.
static int process_vm_rw_pages(struct page **pages, unsigned long offset, size_t len, bool vm_write,
                        const struct iovec *lvec, unsigned long lvec_cnt,
                        unsigned long *lvec_current, size_t *lvec_offset, ssize_t *bytes_copied)
{
    for (unsigned long pg = 0; len && *lvec_current < lvec_cnt;) {
        const struct iovec *iv = &lvec[*lvec_current];
        if (iv->iov_len == 0) {
            ++*lvec_current;
            continue;
        }
        size_t copy = PAGE_SIZE - offset;
        if (copy > len)
            copy = len;
        if (copy > iv->iov_len - *lvec_offset)
            copy = iv->iov_len - *lvec_offset;

        struct page *page = pages[pg];
        char *kaddr = (char *)kmap(page) + offset;
        user_ptr<void> local = user_ptr_cast<void>(iv->iov_base) + (long)*lvec_offset;
        unsigned long left = vm_write ? copy_from_user(kaddr, local, copy)
                                      : copy_to_user(local, kaddr, copy);
        kunmap(page);
        *bytes_copied += (ssize_t)(copy - left);
        if (left)
            return -EFAULT;

        len -= copy;
        *lvec_offset += copy;
        if (*lvec_offset == iv->iov_len) {
            ++*lvec_current;
            *lvec_offset = 0;
        }
        offset += copy;
        // The page is used up: the next one starts at offset 0.
        if (offset == PAGE_SIZE) {
            offset = 0;
            pg++;
        }
    }
    return 0;
}

// One remote segment: pinned in chunks, copied chunk by chunk.
static int process_vm_rw_single_vec(unsigned long addr, unsigned long len, const struct iovec *lvec,
                             unsigned long lvec_cnt, unsigned long *lvec_current,
                             size_t *lvec_offset, struct page **process_pages,
                             struct mm_struct *mm, struct task_struct *task, bool vm_write,
                             ssize_t *bytes_copied)
{
    unsigned long pa = addr & PAGE_MASK;
    unsigned long start_offset = addr - pa;
    unsigned long nr_pages;
    unsigned long max_pages_per_loop = PVM_MAX_USER_PAGES;
    int rc = 0;

    if (len == 0)
        return 0;
    // In 64 bits: a remote segment is checked for its shape only and may run
    // past the top of the address space; the count must still bound the
    // page array.
    nr_pages = (unsigned long)(((unsigned long long)addr + len - 1) / PAGE_SIZE - addr / PAGE_SIZE + 1);

    while (nr_pages && *lvec_current < lvec_cnt) {
        unsigned long nr_pages_to_copy = nr_pages < max_pages_per_loop ? nr_pages
                                                                       : max_pages_per_loop;
        down_read(&mm->mmap_sem);
        long pinned = get_user_pages(task, mm, pa, nr_pages_to_copy, vm_write, 0, process_pages,
                                     nullptr);
        up_read(&mm->mmap_sem);

        if (pinned != (long)nr_pages_to_copy) {
            rc = -EFAULT;
            for (long j = 0; j < pinned; j++)
                put_page(process_pages[j]);
            return rc;
        }

        size_t chunk = nr_pages_to_copy * PAGE_SIZE - start_offset;
        if (chunk > len)
            chunk = len;
        rc = process_vm_rw_pages(process_pages, start_offset, chunk, vm_write, lvec, lvec_cnt,
                                 lvec_current, lvec_offset, bytes_copied);
        len -= chunk;
        start_offset = 0;
        // Every pinned page of a write counts as written, also one the local
        // vector ran out before: a needless write-back loses nothing.
        for (unsigned long j = 0; j < nr_pages_to_copy; j++) {
            if (vm_write)
                set_page_dirty_lock(process_pages[j]);
            put_page(process_pages[j]);
        }
        if (rc < 0)
            break;
        nr_pages -= nr_pages_to_copy;
        pa += nr_pages_to_copy * PAGE_SIZE;
    }
    return rc;
}

static ssize_t process_vm_rw_core(pid_t pid, const struct iovec *lvec, unsigned long liovcnt,
                           const struct iovec *rvec, unsigned long riovcnt, bool vm_write)
{
    struct page *pp_stack[PVM_MAX_PP_ARRAY_COUNT];
    struct page **process_pages = pp_stack;
    unsigned long nr_pages = 0;
    ssize_t bytes_copied = 0;
    ssize_t rc = 0;

    for (unsigned long i = 0; i < riovcnt; i++) {
        unsigned long base = rvec[i].iov_base.addr();
        unsigned long len = rvec[i].iov_len;
        if (len == 0)
            continue;
        // 64 bits: base + len may pass the top of the address space.
        unsigned long long last = ((unsigned long long)base + len) / PAGE_SIZE;
        unsigned long n = (unsigned long)(last - base / PAGE_SIZE + 1);
        if (n > nr_pages)
            nr_pages = n;
    }
    if (nr_pages == 0)
        return 0;

    if (nr_pages > PVM_MAX_PP_ARRAY_COUNT) {
        size_t bytes = nr_pages * 4 < PVM_MAX_KMALLOC_PAGES ? nr_pages * 4 : PVM_MAX_KMALLOC_PAGES;
        process_pages = (struct page **)kmalloc(bytes, GFP_KERNEL);
        if (!process_pages)
            return -ENOMEM;
    }

    struct task_struct *task;
    struct mm_struct *mm;
    rcu_read_lock();
    task = find_task_by_vpid(pid);
    if (task)
        get_task_struct(task);
    rcu_read_unlock();
    if (!task) {
        rc = -ESRCH;
        goto free_pages;
    }

    mm = mm_access(task, PVM_PTRACE_MODE_ATTACH);
    if (!mm || IS_ERR(mm)) {
        rc = IS_ERR(mm) ? PTR_ERR(mm) : -ESRCH;
        // An attach refusal reads as a permission error to this caller.
        if (rc == -EACCES)
            rc = -EPERM;
        goto put_task;
    }

    {
        unsigned long lvec_current = 0;
        size_t lvec_offset = 0;
        for (unsigned long i = 0; i < riovcnt && lvec_current < liovcnt; i++) {
            rc = process_vm_rw_single_vec(rvec[i].iov_base.addr(), rvec[i].iov_len, lvec,
                                          liovcnt, &lvec_current, &lvec_offset, process_pages,
                                          mm, task, vm_write, &bytes_copied);
            if (rc < 0)
                break;
        }
    }
    // Partial transfers report what moved; errors only when nothing did.
    if (bytes_copied)
        rc = bytes_copied;
    mmput(mm);
put_task:
    put_task_struct(task);
free_pages:
    if (process_pages != pp_stack)
        kfree(process_pages);
    return rc;
}

static ssize_t process_vm_rw(pid_t pid, user_ptr<const struct iovec> lvec, unsigned long liovcnt,
                      user_ptr<const struct iovec> rvec, unsigned long riovcnt,
                      unsigned long flags, bool vm_write)
{
    struct iovec iovstack_l[UIO_FASTIOV];
    struct iovec iovstack_r[UIO_FASTIOV];
    struct iovec *iov_l = iovstack_l;
    struct iovec *iov_r = iovstack_r;
    ssize_t rc;

    if (flags != 0)
        return -EINVAL;

    // The local vector is checked for the access the copy makes, the remote
    // one for its shape only.
    rc = rw_copy_check_uvector(vm_write ? WRITE : READ, lvec, liovcnt, UIO_FASTIOV, iovstack_l,
                               &iov_l);
    if (rc <= 0)
        goto free_iovecs;
    rc = rw_copy_check_uvector(CHECK_IOVEC_ONLY, rvec, riovcnt, UIO_FASTIOV, iovstack_r, &iov_r);
    if (rc <= 0)
        goto free_iovecs;

    rc = process_vm_rw_core(pid, iov_l, liovcnt, iov_r, riovcnt, vm_write);

free_iovecs:
    if (iov_r != iovstack_r)
        kfree(iov_r);
    if (iov_l != iovstack_l)
        kfree(iov_l);
    return rc;
}

} // extern "C"

extern "C" long sys_process_vm_readv(pid_t pid, user_ptr<const struct iovec> lvec,
                                     unsigned long liovcnt, user_ptr<const struct iovec> rvec,
                                     unsigned long riovcnt, unsigned long flags)
{
    return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, false);
}

extern "C" long sys_process_vm_writev(pid_t pid, user_ptr<const struct iovec> lvec,
                                      unsigned long liovcnt, user_ptr<const struct iovec> rvec,
                                      unsigned long riovcnt, unsigned long flags)
{
    return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, true);
}
