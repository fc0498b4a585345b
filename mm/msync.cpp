// Writing back the file pages of shared mappings. Dirty pages are already
// tracked by the page cache, so only the synchronous form starts work: an
// fsync of each shared file region of the range.
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/sched.h>
#include <tovra/syscalls.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/writeback.h>

extern "C" long sys_msync(unsigned long start, size_t len, int flags)
{
    struct mm_struct *mm = current->mm;
    int unmapped_error = 0;
    int error = -EINVAL;

    if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
        return error;
    if (start & ~PAGE_MASK)
        return error;
    if ((flags & MS_ASYNC) && (flags & MS_SYNC))
        return error;
    error = -ENOMEM;
    // A length that rounds up past the top wraps to 0: not an empty range.
    size_t rounded = (len + ~PAGE_MASK) & PAGE_MASK;
    if (len && !rounded)
        return error;
    len = rounded;
    unsigned long end = start + len;
    if (end < start)
        return error;
    error = 0;
    if (end == start)
        return error;

    down_read(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, start);
    for (;;) {
        error = -ENOMEM;
        if (!vma)
            goto out_unlock;
        // A hole: the mapped parts are still synced, then -ENOMEM.
        if (start < vma->vm_start) {
            start = vma->vm_start;
            if (start >= end)
                goto out_unlock;
            unmapped_error = -ENOMEM;
        }
        error = -EBUSY;
        if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED))
            goto out_unlock;
        struct file *file = vma->vm_file;
        start = vma->vm_end;
        if ((flags & MS_SYNC) && file && (vma->vm_flags & VM_SHARED)) {
            // The sync sleeps: without mmap_sem, the region looked up again.
            vma_do_get_file(vma);
            struct vm_area_struct saved = *vma;
            up_read(&mm->mmap_sem);
            error = vfs_fsync(file, 0);
            vma_do_fput(&saved);
            if (error || start >= end)
                goto out;
            down_read(&mm->mmap_sem);
            vma = find_vma(mm, start);
            continue;
        }
        if (start >= end) {
            error = 0;
            goto out_unlock;
        }
        vma = vma->vm_next;
    }
out_unlock:
    up_read(&mm->mmap_sem);
out:
    return error ? error : unmapped_error;
}
