// Duplicating memory and strings, copying user buffers into new kernel
// buffers, resizing and clearing kmalloc blocks. The copies record the
// caller of these routines as the allocating call site.
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/slab.h>
#include <tovra/uaccess.h>

// Allocates a block, fills it from kernel or user memory and hands it to the caller, who releases
// it with kfree. Copies of kernel memory report failure as null, copies of user memory as an
// ERR_PTR code, so the two need different tests. The static helpers take the call site as a
// parameter, because _RET_IP_ names the outside caller when it is expanded in the exported
// function. The mapping helpers at the end map files into the current process and find a page's
// address_space.
#define _RET_IP_ ((unsigned long)__builtin_return_address(0))

extern "C" char *kstrdup(const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    char *buf = (char *)__kmalloc_track_caller(len, gfp, _RET_IP_);
    if (buf)
        memcpy(buf, s, len);
    return buf;
}
EXPORT_SYMBOL(kstrdup);

extern "C" char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = strnlen(s, max);
    // One byte more for the terminator: "abcdef" with max 3 gives len 3 and a 4-byte block.
    char *buf = (char *)__kmalloc_track_caller(len + 1, gfp, _RET_IP_);
    if (buf) {
        memcpy(buf, s, len);
        buf[len] = '\0';
    }
    return buf;
}
EXPORT_SYMBOL(kstrndup);

extern "C" void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
    void *p = __kmalloc_track_caller(len, gfp, _RET_IP_);
    if (!ZERO_OR_NULL_PTR(p))
        memcpy(p, src, len);
    return p;
}
EXPORT_SYMBOL(kmemdup);

static void *memdup_user_from(user_ptr<const void> src, size_t len, unsigned long caller)
{
    void *p = __kmalloc_track_caller(len, GFP_KERNEL, caller);
    if (!p)
        return ERR_PTR(-ENOMEM);
    if (ZERO_OR_NULL_PTR(p))
        return p;
    // The result is the number of bytes not copied, so a partial copy counts as a failure too.
    if (copy_from_user(p, src, len)) {
        kfree(p);
        return ERR_PTR(-EFAULT);
    }
    return p;
}

extern "C" void *memdup_user(user_ptr<const void> src, size_t len)
{
    return memdup_user_from(src, len, _RET_IP_);
}
EXPORT_SYMBOL(memdup_user);

extern "C" char *strndup_user(user_ptr<const char> s, long n)
{
    // The count includes the terminator, is 0 on a fault and exceeds n when no terminator is
    // found: "abc" gives 4, which n = 3 rejects with -EINVAL.
    long length = strnlen_user(s, n);
    if (!length)
        return (char *)ERR_PTR(-EFAULT);
    if (length > n)
        return (char *)ERR_PTR(-EINVAL);
    char *p = (char *)memdup_user_from(s, length, _RET_IP_);
    if (IS_ERR(p))
        return p;
    // User memory can change between measuring and copying, so the terminator is written here
    // again.
    p[length - 1] = '\0';
    return p;
}
EXPORT_SYMBOL(strndup_user);

static void *krealloc_from(const void *p, size_t new_size, gfp_t flags, unsigned long caller)
{
    if (unlikely(!new_size))
        return ZERO_SIZE_PTR;
    // ksize gives the block's usable size, so growth within its slack returns p itself.
    size_t ks = p ? ksize(p) : 0;
    if (ks >= new_size)
        return (void *)p;
    void *ret = __kmalloc_track_caller(new_size, flags, caller);
    if (ret && p)
        memcpy(ret, p, ks);
    return ret;
}

// Leaves p allocated in each case, so the caller frees it once nobody uses the old block.
extern "C" void *__krealloc(const void *p, size_t new_size, gfp_t flags)
{
    return krealloc_from(p, new_size, flags, _RET_IP_);
}
EXPORT_SYMBOL(__krealloc);

extern "C" void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    if (unlikely(!new_size)) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    void *ret = krealloc_from(p, new_size, flags, _RET_IP_);
    // When the allocation fails, p stays valid and still belongs to the caller.
    if (ret && p != ret)
        kfree(p);
    return ret;
}
EXPORT_SYMBOL(krealloc);

extern "C" void kzfree(const void *p)
{
    if (unlikely(ZERO_OR_NULL_PTR(p)))
        return;
    memset((void *)p, 0, ksize(p));
    kfree(p);
}
EXPORT_SYMBOL(kzfree);

// ---- Mapping helpers ----
#include <tovra/mm.h>
#include <tovra/swap.h>
#include <tovra/fs_mapping.h>
#include <tovra/mman.h>
#include <tovra/sched.h>
#include <tovra/security.h>

extern "C" unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len,
                                       unsigned long prot, unsigned long flag,
                                       unsigned long pgoff)
{
    struct mm_struct *mm = current->mm;
    unsigned long populate;

    int err = security_mmap_file(file, prot, flag);
    if (err)
        return (unsigned long)err;
    down_write(&mm->mmap_sem);
    unsigned long ret = do_mmap_pgoff(file, addr, len, prot, flag, pgoff, &populate);
    // Populating comes after the unlock, so the write lock is not held while pages are faulted in.
    up_write(&mm->mmap_sem);
    if (populate)
        __mm_populate(ret, populate, 1);
    return ret;
}

extern "C" unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len,
                                 unsigned long prot, unsigned long flag, unsigned long offset)
{
    if (offset + PAGE_ALIGN(len) < offset)
        return -EINVAL;
    if (offset & ~PAGE_MASK)
        return -EINVAL;
    return vm_mmap_pgoff(file, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

extern "C" struct address_space *page_mapping(struct page *page)
{
    if (PageSlab(page))
        return nullptr;
    // Tested before the anonymous bit: a swap-cache page is anonymous and would otherwise yield
    // null.
    if (unlikely(PageSwapCache(page))) {
        swp_entry_t entry;
        entry.val = page_private(page);
        return swap_address_space(entry);
    }
    unsigned long mapping = (unsigned long)page->mapping;
    if (mapping & PAGE_MAPPING_ANON)
        return nullptr;
    return (struct address_space *)mapping;
}
