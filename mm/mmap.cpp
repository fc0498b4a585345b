// User address spaces: regions are linked, reshaped, merged, split and
// removed here; new mappings, the program break and the commit charge
// are made here too. Every change of a space's region set runs with its
// mmap_sem held for writing; stack growth holds it for reading and takes
// page_table_lock and the anon_vma lock instead.
#include <tovra/uprobes.h>
#include <tovra/hugetlb.h>
#include <tovra/perf_event.h>
#include <tovra/profile.h>
#include "mmap_internal.h"
#include <tovra/mm.h>
#include <tovra/mmu_notifier.h>
#include <tovra/mman.h>
#include <tovra/rmap.h>
#include <tovra/swap.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/mutex.h>
#include <tovra/security.h>
#include <tovra/capability.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/vmstat.h>
#include <tovra/init.h>
#include <tovra/rcupdate.h>
#include <tovra/fs.h>
#include <tovra/file.h>
#include <tovra/mount.h>
#include <tovra/pagemap.h>
#include <tovra/backing-dev.h>
#include <tovra/sysctl.h>
#include <x86/process.h>
#include <tovra/shmem_fs.h>
#include <uapi/tovra/personality.h>
#include <uapi/tovra/resource.h>
#include <tovra/auditsc.h>

#define DEFAULT_MAX_MAP_COUNT 65530

extern "C" {

int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;

// Index: the low four region flags (read, write, exec, shared). Private
// writable combinations are read-only so that the first write copies.
pgprot_t protection_map[16] = {
    __pgprot(0x120),                __pgprot(0x8000000000000025ULL),
    __pgprot(0x8000000000000025ULL), __pgprot(0x8000000000000025ULL),
    __pgprot(0x25),                 __pgprot(0x25),
    __pgprot(0x25),                 __pgprot(0x25),
    __pgprot(0x120),                __pgprot(0x8000000000000025ULL),
    __pgprot(0x8000000000000027ULL), __pgprot(0x8000000000000027ULL),
    __pgprot(0x25),                 __pgprot(0x25),
    __pgprot(0x27),                 __pgprot(0x27),
};

pgprot_t vm_get_page_prot(unsigned long vm_flags)
{
    return protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)];
}

// Serialises whole-space locking: the marks below belong to one holder.
DEFINE_MUTEX(mm_all_locks_mutex);

// ---- Accounting ----

void vm_stat_account(struct mm_struct *mm, unsigned long flags, struct file *file, long pages)
{
    mm->total_vm += pages;
    if (file) {
        mm->shared_vm += pages;
        if ((flags & (VM_EXEC | VM_WRITE)) == VM_EXEC)
            mm->exec_vm += pages;
    } else if (flags & VM_GROWSDOWN) {
        mm->stack_vm += pages;
    }
}

int may_expand_vm(struct mm_struct *mm, unsigned long npages)
{
    unsigned long cur = mm->total_vm;
    unsigned long lim = rlimit(RLIMIT_AS) >> PAGE_SHIFT;
    return cur + npages >= cur && cur + npages <= lim;
}

int vma_wants_writenotify(struct vm_area_struct *vma)
{
    unsigned long vm_flags = vma->vm_flags;
    if ((vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
        return 0;
    if (vma->vm_ops && vma->vm_ops->page_mkwrite)
        return 1;
    if (pgprot_val(vma->vm_page_prot) != pgprot_val(vm_get_page_prot(vm_flags)))
        return 0;
    if (vm_flags & VM_PFNMAP)
        return 0;
    // Dirty accounting needs to see the first write to each page.
    return vma->vm_file && mapping_cap_account_dirty(vma->vm_file->f_mapping);
}

static inline void update_hiwater_vm(struct mm_struct *mm)
{
    if (mm->hiwater_vm < mm->total_vm)
        mm->hiwater_vm = mm->total_vm;
}

// ---- Descriptors ----

static struct vm_area_struct *vm_area_zalloc(void)
{
    return (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
}

static void vm_area_free(struct vm_area_struct *vma)
{
    kmem_cache_free(vm_area_cachep, vma);
}

// Denies writers while count is 0 or negative; false when it is positive
// (the file is open for writing).
static bool deny_write(atomic_t *count)
{
    int v = atomic_read(count);
    while (v <= 0) {
        int old = atomic_cmpxchg(count, v, v - 1);
        if (old == v)
            return true;
        v = old;
    }
    return false;
}

static void vma_get_file(struct vm_area_struct *vma)
{
    vma_do_get_file(vma);
}
static void vma_fput(struct vm_area_struct *vma)
{
    vma_do_fput(vma);
}

// Removes one detached region; returns the one after it.
static struct vm_area_struct *remove_vma(struct vm_area_struct *vma)
{
    struct vm_area_struct *next = vma->vm_next;
    if (vma->vm_ops && vma->vm_ops->close)
        vma->vm_ops->close(vma);
    if (vma->vm_file)
        vma_fput(vma);
    vm_area_free(vma);
    return next;
}

// ---- Anonymous interval trees around a range change ----

static void anon_vma_interval_tree_pre_update_vma(struct vm_area_struct *vma)
{
    struct anon_vma_chain *avc;
    list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
        anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
}

static void anon_vma_interval_tree_post_update_vma(struct vm_area_struct *vma)
{
    struct anon_vma_chain *avc;
    list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
        anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
}

// ---- Linking ----

// i_mmap_mutex of the file's mapping held.
static void __vma_link_file(struct vm_area_struct *vma)
{
    struct file *file = vma->vm_file;
    struct address_space *mapping = file->f_mapping;
    if (vma->vm_flags & VM_DENYWRITE)
        atomic_dec(&file_inode(file)->i_writecount);
    if (vma->vm_flags & VM_SHARED)
        mapping->i_mmap_writable++;
    if (unlikely(vma->vm_flags & VM_NONLINEAR))
        list_add_tail(&vma->shared.nonlinear, &mapping->i_mmap_nonlinear);
    else
        vma_interval_tree_insert(vma, &mapping->i_mmap);
}

// i_mmap_mutex of the file's mapping held.
static void __remove_shared_vm_struct(struct vm_area_struct *vma)
{
    struct file *file = vma->vm_file;
    struct address_space *mapping = file->f_mapping;
    if (vma->vm_flags & VM_DENYWRITE)
        atomic_inc(&file_inode(file)->i_writecount);
    if (vma->vm_flags & VM_SHARED)
        mapping->i_mmap_writable--;
    if (unlikely(vma->vm_flags & VM_NONLINEAR))
        list_del_init(&vma->shared.nonlinear);
    else
        vma_interval_tree_remove(vma, &mapping->i_mmap);
}

void unlink_file_vma(struct vm_area_struct *vma)
{
    if (vma->vm_file) {
        struct address_space *mapping = vma->vm_file->f_mapping;
        mutex_guard g(&mapping->i_mmap_mutex);
        __remove_shared_vm_struct(vma);
    }
}

void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
              struct rb_node **rb_link, struct rb_node *rb_parent)
{
    struct address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
    if (mapping)
        mutex_lock(&mapping->i_mmap_mutex);
    __vma_link(mm, vma, prev, rb_link, rb_parent);
    if (mapping) {
        __vma_link_file(vma);
        mutex_unlock(&mapping->i_mmap_mutex);
    }
    mm->map_count++;
}

// A region the caller knows to overlap nothing.
static void __insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
    struct vm_area_struct *prev;
    struct rb_node **rb_link, *rb_parent;
    if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
        BUG();
    __vma_link(mm, vma, prev, rb_link, rb_parent);
    mm->map_count++;
}

int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
    struct vm_area_struct *prev;
    struct rb_node **rb_link, *rb_parent;

    if (!vma->vm_file) {
        BUG_ON(vma->anon_vma);
        vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
    }
    if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
        return -ENOMEM;
    if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, vma_pages(vma)))
        return -ENOMEM;
    vma_link(mm, vma, prev, rb_link, rb_parent);
    return 0;
}

// Takes vma out of list and tree; prev is its predecessor.
static void __vma_unlink(struct mm_struct *mm, struct vm_area_struct *vma,
                         struct vm_area_struct *prev)
{
    vma_rb_erase(vma, &mm->mm_rb);
    struct vm_area_struct *next = vma->vm_next;
    prev->vm_next = next;
    if (next)
        next->vm_prev = prev;
    if (mm->mmap_cache == vma)
        mm->mmap_cache = prev;
}

// ---- Reshaping ----

int vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end,
               unsigned long pgoff, struct vm_area_struct *insert)
{
    struct mm_struct *mm = vma->vm_mm;
    struct vm_area_struct *next = vma->vm_next;
    struct anon_vma *anon_vma = nullptr;
    long adjust_next = 0;
    int remove_next = 0;
    bool start_changed = false, end_changed = false;

again:
    if (next && !insert) {
        struct vm_area_struct *exporter = nullptr, *importer = nullptr;
        if (end >= next->vm_end) {
            // next is swallowed; with end beyond it, the one after too.
            remove_next = 1 + (end > next->vm_end);
            exporter = next;
            importer = vma;
        } else if (end > next->vm_start) {
            adjust_next = (long)((end - next->vm_start) >> PAGE_SHIFT);
            exporter = next;
            importer = vma;
        } else if (end < vma->vm_end) {
            // vma gives its tail to next.
            adjust_next = -(long)((vma->vm_end - end) >> PAGE_SHIFT);
            exporter = vma;
            importer = next;
        }
        // Pages of the exporter may end up in the importer: it must be
        // able to find them.
        if (exporter && exporter->anon_vma && !importer->anon_vma) {
            if (anon_vma_clone(importer, exporter))
                return -ENOMEM;
            importer->anon_vma = exporter->anon_vma;
        }
    }

    struct file *file = vma->vm_file;
    struct address_space *mapping = nullptr;
    struct rb_root *root = nullptr;
    if (file) {
        mapping = file->f_mapping;
        if (!(vma->vm_flags & VM_NONLINEAR)) {
            root = &mapping->i_mmap;
            // Probes in the parts that move are planted again below.
            uprobe_munmap(vma, vma->vm_start, vma->vm_end);
            if (adjust_next)
                uprobe_munmap(next, next->vm_start, next->vm_end);
        }
        mutex_lock(&mapping->i_mmap_mutex);
        // The inserted piece is found through the file from now on.
        if (insert)
            __vma_link_file(insert);
    }

    anon_vma = vma->anon_vma;
    if (!anon_vma && adjust_next)
        anon_vma = next->anon_vma;
    if (anon_vma) {
        anon_vma_lock_write(anon_vma);
        anon_vma_interval_tree_pre_update_vma(vma);
        if (adjust_next)
            anon_vma_interval_tree_pre_update_vma(next);
    }
    if (root) {
        vma_interval_tree_remove(vma, root);
        if (adjust_next)
            vma_interval_tree_remove(next, root);
    }

    if (start != vma->vm_start) {
        vma->vm_start = start;
        start_changed = true;
    }
    if (end != vma->vm_end) {
        vma->vm_end = end;
        end_changed = true;
    }
    vma->vm_pgoff = pgoff;
    if (adjust_next) {
        next->vm_start += adjust_next * (long)PAGE_SIZE;
        next->vm_pgoff += adjust_next;
    }
    if (root) {
        if (adjust_next)
            vma_interval_tree_insert(next, root);
        vma_interval_tree_insert(vma, root);
    }

    if (remove_next) {
        __vma_unlink(mm, next, vma);
        if (next->vm_file)
            __remove_shared_vm_struct(next);
        if (start_changed)
            vma_gap_update(vma);
    } else if (insert) {
        __insert_vm_struct(mm, insert);
    } else {
        if (start_changed)
            vma_gap_update(vma);
        if (end_changed) {
            if (!next)
                mm->highest_vm_end = end;
            else if (!adjust_next)
                vma_gap_update(next);
        }
    }

    if (anon_vma) {
        anon_vma_interval_tree_post_update_vma(vma);
        if (adjust_next)
            anon_vma_interval_tree_post_update_vma(next);
        anon_vma_unlock_write(anon_vma);
    }
    if (mapping)
        mutex_unlock(&mapping->i_mmap_mutex);
    if (root) {
        uprobe_mmap(vma);
        if (adjust_next)
            uprobe_mmap(next);
    }

    if (remove_next) {
        if (next->vm_file) {
            uprobe_munmap(next, next->vm_start, next->vm_end);
            vma_fput(next);
        }
        if (next->anon_vma)
            unlink_anon_vmas(next);
        mm->map_count--;
        struct vm_area_struct *gone = next;
        next = vma->vm_next;
        vm_area_free(gone);
        if (remove_next == 2) {
            // The region after the swallowed one goes too.
            remove_next = 0;
            adjust_next = 0;
            start_changed = end_changed = false;
            goto again;
        }
        if (next)
            vma_gap_update(next);
        else
            mm->highest_vm_end = end;
    }
    if (insert && file)
        uprobe_mmap(insert);
    return 0;
}

// Regions that may become one: same flags apart from soft-dirty, same file,
// and nothing to tell when one disappears.
static inline bool is_mergeable_vma(struct vm_area_struct *vma, struct file *file,
                                    unsigned long vm_flags)
{
    if ((vma->vm_flags ^ vm_flags) & ~VM_SOFTDIRTY)
        return false;
    if (vma->vm_file != file)
        return false;
    if (vma->vm_ops && vma->vm_ops->close)
        return false;
    return true;
}

// Either is NULL while vma has at most one chain entry, or both are equal.
static inline bool is_mergeable_anon_vma(struct anon_vma *anon_vma1, struct anon_vma *anon_vma2,
                                         struct vm_area_struct *vma)
{
    if ((!anon_vma1 || !anon_vma2) &&
        (!vma || list_empty(&vma->anon_vma_chain) || list_is_singular(&vma->anon_vma_chain)))
        return true;
    return anon_vma1 == anon_vma2;
}

// [.., vm_pgoff) of a new range can be put in front of vma.
static bool can_vma_merge_before(struct vm_area_struct *vma, unsigned long vm_flags,
                                 struct anon_vma *anon_vma, struct file *file,
                                 unsigned long vm_pgoff)
{
    return is_mergeable_vma(vma, file, vm_flags) &&
           is_mergeable_anon_vma(anon_vma, vma->anon_vma, vma) &&
           vma->vm_pgoff == vm_pgoff;
}

// A new range starting at page offset vm_pgoff can follow vma.
static bool can_vma_merge_after(struct vm_area_struct *vma, unsigned long vm_flags,
                                struct anon_vma *anon_vma, struct file *file,
                                unsigned long vm_pgoff)
{
    return is_mergeable_vma(vma, file, vm_flags) &&
           is_mergeable_anon_vma(anon_vma, vma->anon_vma, vma) &&
           vma->vm_pgoff + vma_pages(vma) == vm_pgoff;
}

struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev,
                                 unsigned long addr, unsigned long end,
                                 unsigned long vm_flags, struct anon_vma *anon_vma,
                                 struct file *file, unsigned long pgoff)
{
    unsigned long pglen = (end - addr) >> PAGE_SHIFT;
    if (vm_flags & VM_SPECIAL)
        return nullptr;

    struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
    struct vm_area_struct *area = next;
    // The range may cover next exactly (a change over a whole region).
    if (next && next->vm_end == end)
        next = next->vm_next;

    if (prev && prev->vm_end == addr &&
        can_vma_merge_after(prev, vm_flags, anon_vma, file, pgoff)) {
        int err;
        if (next && end == next->vm_start &&
            can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen) &&
            is_mergeable_anon_vma(prev->anon_vma, next->anon_vma, nullptr))
            err = vma_adjust(prev, prev->vm_start, next->vm_end, prev->vm_pgoff, nullptr);
        else
            err = vma_adjust(prev, prev->vm_start, end, prev->vm_pgoff, nullptr);
        return err ? nullptr : prev;
    }

    if (next && end == next->vm_start &&
        can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen)) {
        int err;
        if (prev && addr < prev->vm_end)
            err = vma_adjust(prev, prev->vm_start, addr, prev->vm_pgoff, nullptr);
        else
            err = vma_adjust(area, addr, next->vm_end, next->vm_pgoff - pglen, nullptr);
        return err ? nullptr : area;
    }
    return nullptr;
}

// a and b are adjacent and alike enough to share old's anon_vma.
static struct anon_vma *reusable_anon_vma(struct vm_area_struct *old, struct vm_area_struct *a,
                                          struct vm_area_struct *b)
{
    if (a->vm_end == b->vm_start && a->vm_file == b->vm_file &&
        !((a->vm_flags ^ b->vm_flags) & ~VM_REUSABLE_IGNORE) &&
        b->vm_pgoff == a->vm_pgoff + vma_pages(a)) {
        struct anon_vma *anon_vma = READ_ONCE(old->anon_vma);
        if (anon_vma && list_is_singular(&old->anon_vma_chain))
            return anon_vma;
    }
    return nullptr;
}

struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma)
{
    struct anon_vma *anon_vma = nullptr;
    if (vma->vm_next) {
        anon_vma = reusable_anon_vma(vma->vm_next, vma, vma->vm_next);
        if (anon_vma)
            return anon_vma;
    }
    if (vma->vm_prev)
        anon_vma = reusable_anon_vma(vma->vm_prev, vma->vm_prev, vma);
    return anon_vma;
}

int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
                int new_below)
{
    // A huge page is never cut in two.
    if ((vma->vm_flags & VM_HUGETLB) && (addr & ~huge_page_mask(hstate_vma(vma))))
        return -EINVAL;

    struct vm_area_struct *n = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
    if (!n)
        return -ENOMEM;
    *n = *vma;
    INIT_LIST_HEAD(&n->anon_vma_chain);
    if (new_below) {
        n->vm_end = addr;
    } else {
        n->vm_start = addr;
        n->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
    }

    int err = anon_vma_clone(n, vma);
    if (err)
        goto out_free;
    if (n->vm_file)
        vma_get_file(n);
    if (n->vm_ops && n->vm_ops->open)
        n->vm_ops->open(n);

    if (new_below)
        err = vma_adjust(vma, addr, vma->vm_end,
                         vma->vm_pgoff + ((addr - n->vm_start) >> PAGE_SHIFT), n);
    else
        err = vma_adjust(vma, vma->vm_start, addr, vma->vm_pgoff, n);
    if (!err)
        return 0;

    if (n->vm_ops && n->vm_ops->close)
        n->vm_ops->close(n);
    if (n->vm_file)
        vma_fput(n);
    unlink_anon_vmas(n);
out_free:
    vm_area_free(n);
    return err;
}

int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
              int new_below)
{
    if (mm->map_count >= sysctl_max_map_count)
        return -ENOMEM;
    return __split_vma(mm, vma, addr, new_below);
}

struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr,
                                unsigned long len, unsigned long pgoff,
                                bool *need_rmap_locks)
{
    struct vm_area_struct *vma = *vmap;
    unsigned long vma_start = vma->vm_start;
    struct mm_struct *mm = vma->vm_mm;
    struct vm_area_struct *new_vma, *prev;
    struct rb_node **rb_link, *rb_parent;

    // A never-faulted anonymous region takes the offset of its new place,
    // so that it can merge there.
    if (!vma->vm_file && !vma->anon_vma)
        pgoff = addr >> PAGE_SHIFT;

    if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent))
        return nullptr;
    new_vma = vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma,
                        vma->vm_file, pgoff);
    if (new_vma) {
        // Merged with itself: the source is now part of new_vma.
        if (new_vma->vm_start <= vma_start && vma_start < new_vma->vm_end)
            *vmap = vma = new_vma;
        *need_rmap_locks = new_vma->vm_pgoff <= vma->vm_pgoff;
        return new_vma;
    }

    new_vma = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
    if (!new_vma)
        return nullptr;
    *new_vma = *vma;
    new_vma->vm_start = addr;
    new_vma->vm_end = addr + len;
    new_vma->vm_pgoff = pgoff;
    INIT_LIST_HEAD(&new_vma->anon_vma_chain);
    if (anon_vma_clone(new_vma, vma)) {
        vm_area_free(new_vma);
        return nullptr;
    }
    if (new_vma->vm_file)
        vma_get_file(new_vma);
    if (new_vma->vm_ops && new_vma->vm_ops->open)
        new_vma->vm_ops->open(new_vma);
    vma_link(mm, new_vma, prev, rb_link, rb_parent);
    *need_rmap_locks = false;
    return new_vma;
}

// ---- Removal ----

// Unmaps the pages of the detached chain vma and frees the page tables
// between prev and the next region.
static void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma,
                         struct vm_area_struct *prev, unsigned long start, unsigned long end)
{
    struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
    struct mmu_gather tlb;

    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, start, end);
    update_hiwater_rss(mm);
    unmap_vmas(&tlb, vma, start, end);
    free_pgtables(&tlb, vma, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
    tlb_finish_mmu(&tlb);
}

// Takes the regions from vma up to end out of list and tree.
static void detach_vmas_to_be_unmapped(struct mm_struct *mm, struct vm_area_struct *vma,
                                       struct vm_area_struct *prev, unsigned long end)
{
    struct vm_area_struct **insertion_point = prev ? &prev->vm_next : &mm->mmap;
    struct vm_area_struct *tail_vma = nullptr;

    vma->vm_prev = nullptr;
    do {
        vma_rb_erase(vma, &mm->mm_rb);
        mm->map_count--;
        tail_vma = vma;
        vma = vma->vm_next;
    } while (vma && vma->vm_start < end);
    *insertion_point = vma;
    if (vma) {
        vma->vm_prev = prev;
        vma_gap_update(vma);
    } else {
        mm->highest_vm_end = prev ? prev->vm_end : 0;
    }
    tail_vma->vm_next = nullptr;
    mm->mmap_cache = nullptr;
}

// Accounts and frees a detached chain.
static void remove_vma_list(struct mm_struct *mm, struct vm_area_struct *vma)
{
    unsigned long nr_accounted = 0;
    update_hiwater_vm(mm);
    do {
        long nrpages = (long)vma_pages(vma);
        if (vma->vm_flags & VM_ACCOUNT)
            nr_accounted += nrpages;
        vm_stat_account(mm, vma->vm_flags, vma->vm_file, -nrpages);
        vma = remove_vma(vma);
    } while (vma);
    vm_unacct_memory((long)nr_accounted);
}

int do_munmap(struct mm_struct *mm, unsigned long start, size_t len)
{
    if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start)
        return -EINVAL;
    len = PAGE_ALIGN(len);
    if (len == 0)
        return -EINVAL;
    unsigned long end = start + len;

    struct vm_area_struct *vma = find_vma(mm, start);
    if (!vma || vma->vm_start >= end)
        return 0;
    struct vm_area_struct *prev = vma->vm_prev;

    if (start > vma->vm_start) {
        // Three pieces would be one more region than now: refuse at the
        // limit. The second split below is not held against it.
        if (end < vma->vm_end && mm->map_count >= sysctl_max_map_count)
            return -ENOMEM;
        int error = __split_vma(mm, vma, start, 0);
        if (error)
            return error;
        prev = vma;
    }

    struct vm_area_struct *last = find_vma(mm, end);
    if (last && end > last->vm_start) {
        int error = __split_vma(mm, last, end, 1);
        if (error)
            return error;
    }
    vma = prev ? prev->vm_next : mm->mmap;

    if (mm->locked_vm) {
        for (struct vm_area_struct *tmp = vma; tmp && tmp->vm_start < end; tmp = tmp->vm_next) {
            if (tmp->vm_flags & VM_LOCKED) {
                mm->locked_vm -= vma_pages(tmp);
                munlock_vma_pages_range(tmp, tmp->vm_start, tmp->vm_end);
            }
        }
    }

    detach_vmas_to_be_unmapped(mm, vma, prev, end);
    unmap_region(mm, vma, prev, start, end);
    remove_vma_list(mm, vma);
    return 0;
}

int vm_munmap(unsigned long start, size_t len)
{
    struct mm_struct *mm = current->mm;
    down_write(&mm->mmap_sem);
    int ret = do_munmap(mm, start, len);
    up_write(&mm->mmap_sem);
    return ret;
}

long sys_munmap(unsigned long addr, size_t len)
{
    profile_munmap(addr);
    return vm_munmap(addr, len);
}

void exit_mmap(struct mm_struct *mm)
{
    // The architecture has no exit hook of its own here.
    mmu_notifier_release(mm);
    if (mm->locked_vm) {
        for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
            if (vma->vm_flags & VM_LOCKED)
                munlock_vma_pages_range(vma, vma->vm_start, vma->vm_end);
    }

    struct vm_area_struct *vma = mm->mmap;
    if (!vma)   // a fork that failed early
        return;

    struct mmu_gather tlb;
    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, 0, ~0UL);
    unmap_vmas(&tlb, vma, 0, ~0UL);
    free_pgtables(&tlb, vma, 0, 0);
    tlb_finish_mmu(&tlb);

    unsigned long nr_accounted = 0;
    while (vma) {
        if (vma->vm_flags & VM_ACCOUNT)
            nr_accounted += vma_pages(vma);
        vma = remove_vma(vma);
    }
    mm->mmap = nullptr;
    mm->mm_rb = RB_ROOT;
    mm->mmap_cache = nullptr;
    mm->map_count = 0;
    mm->highest_vm_end = 0;
    vm_unacct_memory((long)nr_accounted);

    WARN_ON(atomic_long_read(&mm->nr_ptes) > 0);
}

// ---- Stack growth ----

// Caller holds mmap_sem for reading.
int expand_downwards(struct vm_area_struct *vma, unsigned long address)
{
    struct mm_struct *mm = vma->vm_mm;

    if (anon_vma_prepare(vma))
        return -ENOMEM;
    address &= PAGE_MASK;
    int error = security_mmap_addr(address);
    if (error)
        return error;

    anon_vma_lock_write(vma->anon_vma);
    if (address < vma->vm_start) {
        unsigned long size = vma->vm_end - address;
        unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
        error = -ENOMEM;
        if (grow <= vma->vm_pgoff) {
            error = -ENOMEM;
            if (!may_expand_vm(mm, grow))
                goto out;
            if (size > rlimit(RLIMIT_STACK))
                goto out;
            if (vma->vm_flags & VM_LOCKED) {
                unsigned long limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
                if (mm->locked_vm + grow > limit && !capable(CAP_IPC_LOCK))
                    goto out;
            }
            if (security_vm_enough_memory_mm(mm, (long)grow))
                goto out;

            {
                // Other regions of this space may grow meanwhile under the
                // shared mmap_sem: their gap updates and their additions to
                // the space's counters meet here.
                spin_guard g(&mm->page_table_lock);
                if (vma->vm_flags & VM_LOCKED)
                    mm->locked_vm += grow;
                vm_stat_account(mm, vma->vm_flags, vma->vm_file, (long)grow);
                anon_vma_interval_tree_pre_update_vma(vma);
                vma->vm_start = address;
                vma->vm_pgoff -= grow;
                anon_vma_interval_tree_post_update_vma(vma);
                vma_gap_update(vma);
            }
            perf_event_mmap(vma);
            error = 0;
        }
    }
out:
    anon_vma_unlock_write(vma->anon_vma);
    return error;
}

int expand_stack(struct vm_area_struct *vma, unsigned long address)
{
    // Keep one free page between the stack and a region below it.
    struct vm_area_struct *prev = vma->vm_prev;
    address &= PAGE_MASK;
    if (prev && prev->vm_end == address && !(prev->vm_flags & VM_GROWSDOWN))
        return -ENOMEM;
    return expand_downwards(vma, address);
}

struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr)
{
    addr &= PAGE_MASK;
    struct vm_area_struct *vma = find_vma(mm, addr);
    if (!vma)
        return nullptr;
    if (vma->vm_start <= addr)
        return vma;
    if (!(vma->vm_flags & VM_GROWSDOWN))
        return nullptr;
    unsigned long start = vma->vm_start;
    if (expand_stack(vma, addr))
        return nullptr;
    if (vma->vm_flags & VM_LOCKED)
        __mlock_vma_pages_range(vma, addr, start, nullptr);
    return vma;
}

// ---- Special mappings ----

static void special_mapping_close(struct vm_area_struct *) {}

static int special_mapping_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    unsigned long pgoff = vmf->pgoff - vma->vm_pgoff;
    struct page **pages = (struct page **)vma->vm_private_data;
    for (; pgoff && *pages; ++pages)
        pgoff--;
    if (*pages) {
        struct page *page = *pages;
        get_page(page);
        vmf->page = page;
        return 0;
    }
    return VM_FAULT_SIGBUS;
}

const struct vm_operations_struct special_mapping_vmops = {
    .close = special_mapping_close,
    .fault = special_mapping_fault,
};

int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
                            unsigned long vm_flags, struct page **pages)
{
    struct vm_area_struct *vma = vm_area_zalloc();
    if (!vma)
        return -ENOMEM;
    INIT_LIST_HEAD(&vma->anon_vma_chain);
    vma->vm_mm = mm;
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    vma->vm_flags = vm_flags | mm->def_flags | VM_DONTEXPAND | VM_SOFTDIRTY;
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    vma->vm_ops = &special_mapping_vmops;
    vma->vm_private_data = pages;

    int ret = insert_vm_struct(mm, vma);
    if (ret) {
        vm_area_free(vma);
        return ret;
    }
    mm->total_vm += len >> PAGE_SHIFT;
    perf_event_mmap(vma);
    return 0;
}

// ---- Whole-space locking ----

// The mark of a root anon_vma already locked: bit 0 of its tree root.
static inline bool anon_vma_marked(struct anon_vma *av)
{
    return (unsigned long)av->rb_root.rb_node & 1;
}

static void vm_lock_anon_vma(struct anon_vma *anon_vma)
{
    struct anon_vma *root = anon_vma->root;
    if (!anon_vma_marked(root)) {
        down_write(&root->rwsem);
        root->rb_root.rb_node = (struct rb_node *)((unsigned long)root->rb_root.rb_node | 1);
    }
}

// Once per mapping: AS_MM_ALL_LOCKS marks a mapping this pass locked.
static void vm_lock_mapping(struct mm_struct *mm, struct address_space *mapping)
{
    (void)mm;
    if (!test_bit(AS_MM_ALL_LOCKS, &mapping->flags)) {
        if (test_and_set_bit(AS_MM_ALL_LOCKS, &mapping->flags))
            BUG();
        mutex_lock(&mapping->i_mmap_mutex);
    }
}

static void vm_unlock_mapping(struct address_space *mapping)
{
    if (test_bit(AS_MM_ALL_LOCKS, &mapping->flags)) {
        mutex_unlock(&mapping->i_mmap_mutex);
        if (!test_and_clear_bit(AS_MM_ALL_LOCKS, &mapping->flags))
            BUG();
    }
}

static void vm_unlock_anon_vma(struct anon_vma *anon_vma)
{
    struct anon_vma *root = anon_vma->root;
    if (anon_vma_marked(root)) {
        root->rb_root.rb_node = (struct rb_node *)((unsigned long)root->rb_root.rb_node & ~1UL);
        anon_vma_unlock_write(root);
    }
}

void mm_drop_all_locks(struct mm_struct *mm)
{
    for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
        if (vma->anon_vma) {
            struct anon_vma_chain *avc;
            list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
                vm_unlock_anon_vma(avc->anon_vma);
        }
        if (vma->vm_file && vma->vm_file->f_mapping)
            vm_unlock_mapping(vma->vm_file->f_mapping);
    }
    mutex_unlock(&mm_all_locks_mutex);
}

int mm_take_all_locks(struct mm_struct *mm)
{
    mutex_lock(&mm_all_locks_mutex);
    for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
        if (signal_pending_flag(current))
            goto out_unlock;
        if (vma->vm_file && vma->vm_file->f_mapping)
            vm_lock_mapping(mm, vma->vm_file->f_mapping);
    }
    for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
        if (signal_pending_flag(current))
            goto out_unlock;
        if (vma->anon_vma) {
            struct anon_vma_chain *avc;
            list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
                vm_lock_anon_vma(avc->anon_vma);
        }
    }
    return 0;
out_unlock:
    mm_drop_all_locks(mm);
    return -EINTR;
}

pid_t vm_is_stack(struct task_struct *task, struct vm_area_struct *vma, int in_group)
{
    auto in_vma = [vma](struct task_struct *t) {
        unsigned long sp = task_pt_regs(t)->sp;
        return sp >= vma->vm_start && sp <= vma->vm_end;
    };
    if (in_vma(task))
        return task->pid;
    if (in_group) {
        rcu_read_lock();
        if (!pid_alive(task)) {
            rcu_read_unlock();
            return 0;
        }
        struct task_struct *t = task;
        pid_t ret = 0;
        do {
            if (in_vma(t)) {
                ret = t->pid;
                break;
            }
        } while_each_thread(task, t);
        rcu_read_unlock();
        return ret;
    }
    return 0;
}

} // extern "C"

// ---- Commit accounting ----

extern "C" {

int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_user_reserve_kbytes = 1UL << 17;
unsigned long sysctl_admin_reserve_kbytes = 1UL << 13;
struct percpu_counter vm_committed_as;
s32 vm_committed_as_batch = 32;

// A larger batch keeps the commit counter's CPUs apart; its error, batch
// times CPUs, stays under 1/256 of memory.
static int __init mm_compute_batch_init(void)
{
    unsigned long n = max(num_present_cpus(), 1U);
    unsigned long batch = max(32UL, max(2 * n, totalram_pages / n / 256));
    vm_committed_as_batch = (s32)min(batch, (unsigned long)INT_MAX);
    return 0;
}
device_initcall(mm_compute_batch_init);

int overcommit_ratio_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                             size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        WRITE_ONCE(sysctl_overcommit_kbytes, 0UL);
    return ret;
}

int overcommit_kbytes_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                              size_t *lenp, loff_t *ppos)
{
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        WRITE_ONCE(sysctl_overcommit_ratio, 0);
    return ret;
}

unsigned long vm_memory_committed(void)
{
    return (unsigned long)percpu_counter_read_positive(&vm_committed_as);
}

static inline unsigned long free_swap_pages(void) { return (unsigned long)get_nr_swap_pages(); }
static inline unsigned long total_swap_pages_now(void) { return (unsigned long)total_swap_pages; }

// Any ratio the administrator writes: a negative one grants no memory, a
// large one saturates instead of wrapping to a small limit, and the sum
// stays a positive long for the strict check.
unsigned long vm_commit_limit(void)
{
    u64 allowed;
    unsigned long kbytes = READ_ONCE(sysctl_overcommit_kbytes);
    if (kbytes) {
        allowed = kbytes >> (PAGE_SHIFT - 10);
    } else {
        unsigned long ram = totalram_pages, huge = hugetlb_total_pages();
        int ratio = READ_ONCE(sysctl_overcommit_ratio);
        allowed = ram > huge && ratio > 0 ? (u64)(ram - huge) * (unsigned)ratio / 100 : 0;
    }
    allowed += total_swap_pages_now();
    return allowed > (u64)LONG_MAX ? (unsigned long)LONG_MAX : (unsigned long)allowed;
}

int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
    vm_acct_memory(pages);

    if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
        return 0;

    if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
        long free = (long)global_page_state(NR_FREE_PAGES);
        free += (long)global_page_state(NR_FILE_PAGES);
        // Shared memory sits in the file cache but cannot be dropped.
        free -= (long)global_page_state(NR_SHMEM);
        free += (long)free_swap_pages();
        free += (long)global_page_state(NR_SLAB_RECLAIMABLE);
        if (free <= (long)totalreserve_pages)
            goto error;
        free -= (long)totalreserve_pages;
        if (!cap_sys_admin)
            free -= (long)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
        if (free > pages)
            return 0;
        goto error;
    }

    {
        long allowed = (long)vm_commit_limit();
        if (!cap_sys_admin)
            allowed -= (long)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
        if (mm) {
            long reserve = (long)(sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
            long share = (long)(mm->total_vm / 32);
            allowed -= share < reserve ? share : reserve;
        }
        // The exact sum: with much memory a CPU's batch holds thousands of
        // pages, this request's own among them, which the quick read misses.
        if ((long)percpu_counter_sum_positive(&vm_committed_as) < allowed)
            return 0;
    }
error:
    vm_unacct_memory(pages);
    return -ENOMEM;
}

void mmap_init(void)
{
    int ret = percpu_counter_init(&vm_committed_as, 0);
    BUG_ON(ret);
}

static inline unsigned long free_kbytes(void)
{
    long free = (long)global_page_state(NR_FREE_PAGES);
    return free < 0 ? 0 : (unsigned long)free << (PAGE_SHIFT - 10);
}

static int __init init_user_reserve(void)
{
    unsigned long k = free_kbytes() / 32;
    sysctl_user_reserve_kbytes = k < (1UL << 17) ? k : 1UL << 17;
    return 0;
}
subsys_initcall(init_user_reserve);

static int __init init_admin_reserve(void)
{
    unsigned long k = free_kbytes() / 32;
    sysctl_admin_reserve_kbytes = k < (1UL << 13) ? k : 1UL << 13;
    return 0;
}
subsys_initcall(init_admin_reserve);

// ---- Free ranges ----

unsigned long unmapped_area(struct vm_unmapped_area_info *info)
{
    return mmap_detail::unmapped_area_in(current->mm, info);
}

unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info)
{
    return mmap_detail::unmapped_area_topdown_in(current->mm, info);
}

// A usable hint: in [mmap_min_addr, TASK_SIZE - len] and free.
static bool hint_fits(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
    if (!addr || PAGE_ALIGN(addr) < addr)
        return false;
    addr = PAGE_ALIGN(addr);
    if (addr < mmap_min_addr || addr > TASK_SIZE - len)
        return false;
    struct vm_area_struct *vma = find_vma(mm, addr);
    return !vma || addr + len <= vma->vm_start;
}

unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
                                     unsigned long pgoff, unsigned long flags)
{
    struct mm_struct *mm = current->mm;
    if (len > TASK_SIZE - mmap_min_addr)
        return -ENOMEM;
    if (flags & MAP_FIXED)
        return addr;
    if (hint_fits(mm, addr, len))
        return PAGE_ALIGN(addr);

    struct vm_unmapped_area_info info = {};
    info.length = len;
    info.low_limit = mm->mmap_base;
    info.high_limit = TASK_SIZE;
    return vm_unmapped_area(&info);
}

unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr,
                                             unsigned long len, unsigned long pgoff,
                                             unsigned long flags)
{
    struct mm_struct *mm = current->mm;
    if (len > TASK_SIZE - mmap_min_addr)
        return -ENOMEM;
    if (flags & MAP_FIXED)
        return addr;
    if (hint_fits(mm, addr, len))
        return PAGE_ALIGN(addr);

    struct vm_unmapped_area_info info = {};
    info.flags = VM_UNMAPPED_AREA_TOPDOWN;
    info.length = len;
    info.low_limit = mmap_min_addr > PAGE_SIZE ? mmap_min_addr : PAGE_SIZE;
    info.high_limit = mm->mmap_base;
    addr = vm_unmapped_area(&info);
    if (addr & ~PAGE_MASK) {
        // No room below the base: the legacy area above a third.
        info.flags = 0;
        info.low_limit = TASK_UNMAPPED_BASE;
        info.high_limit = TASK_SIZE;
        addr = vm_unmapped_area(&info);
    }
    return addr;
}

unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
                                unsigned long pgoff, unsigned long flags)
{
    if (len > TASK_SIZE)
        return -ENOMEM;
    unsigned long (*search)(struct file *, unsigned long, unsigned long, unsigned long,
                            unsigned long) = current->mm->get_unmapped_area;
    if (file && file->f_op && file->f_op->get_unmapped_area)
        search = file->f_op->get_unmapped_area;
    if (!search)
        search = arch_get_unmapped_area;
    addr = search(file, addr, len, pgoff, flags);
    if (IS_ERR_VALUE(addr))
        return addr;
    if (addr > TASK_SIZE - len)
        return -ENOMEM;
    if (addr & ~PAGE_MASK)
        return -EINVAL;
    int err = security_mmap_addr(addr);
    return err ? (unsigned long)err : addr;
}

// ---- Creating mappings ----

static inline bool vma_is_special_for_mlock(struct vm_area_struct *vma)
{
    return (vma->vm_flags & (VM_SPECIAL | VM_HUGETLB)) != 0;
}

// Caller holds mmap_sem for writing.
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len,
                          unsigned long vm_flags, unsigned long pgoff)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma, *prev;
    struct rb_node **rb_link, *rb_parent;
    unsigned long charged = 0;

    if (!may_expand_vm(mm, len >> PAGE_SHIFT)) {
        // What the new mapping replaces does not count twice.
        unsigned long end = addr + len, nr_pages = 0;
        for (vma = find_vma(mm, addr); vma && vma->vm_start < end; vma = vma->vm_next) {
            unsigned long s = vma->vm_start > addr ? vma->vm_start : addr;
            unsigned long e = vma->vm_end < end ? vma->vm_end : end;
            nr_pages += (e - s) >> PAGE_SHIFT;
        }
        if (!may_expand_vm(mm, (len >> PAGE_SHIFT) - nr_pages))
            return -ENOMEM;
    }

    while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
        if (do_munmap(mm, addr, len))
            return -ENOMEM;
    }

    // Private writable memory is promised: charge it.
    // Huge pages are promised by their pool's reservations instead.
    if (!(file && is_file_hugepages(file)) &&
        (vm_flags & (VM_WRITE | VM_SHARED | VM_NORESERVE)) == VM_WRITE) {
        charged = len >> PAGE_SHIFT;
        if (security_vm_enough_memory_mm(mm, (long)charged))
            return -ENOMEM;
        vm_flags |= VM_ACCOUNT;
    }

    vma = vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, file, pgoff);
    if (vma)
        goto out;

    vma = vm_area_zalloc();
    if (!vma) {
        if (charged)
            vm_unacct_memory((long)charged);
        return -ENOMEM;
    }
    vma->vm_mm = mm;
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    vma->vm_flags = vm_flags;
    vma->vm_page_prot = vm_get_page_prot(vm_flags);
    vma->vm_pgoff = pgoff;
    INIT_LIST_HEAD(&vma->anon_vma_chain);

    if (file) {
        if (vm_flags & VM_DENYWRITE) {
            // Held while the region is set up, so that no writer opens the
            // file in between; the linked region holds its own.
            if (!deny_write(&file_inode(file)->i_writecount)) {
                vm_area_free(vma);
                if (charged)
                    vm_unacct_memory((long)charged);
                return -ETXTBSY;
            }
        }
        vma->vm_file = get_file(file);
        int error = file->f_op->mmap(file, vma);
        if (error) {
            if (vm_flags & VM_DENYWRITE)
                atomic_inc(&file_inode(file)->i_writecount);
            // Not linked into the file: unmapping must not unlink it.
            vma->vm_file = nullptr;
            fput(file);
            unmap_region(mm, vma, prev, vma->vm_start, vma->vm_end);
            vm_area_free(vma);
            // No region keeps the charge: a caller retrying a refused
            // private writable mapping must not fill the commit limit.
            if (charged)
                vm_unacct_memory((long)charged);
            return (unsigned long)error;
        }
        // A driver may have moved the start.
        WARN_ON_ONCE(addr != vma->vm_start);
        addr = vma->vm_start;
        vm_flags = vma->vm_flags;
    } else if (vm_flags & VM_SHARED) {
        // Shared anonymous memory is an unlinked tmpfs file.
        int error = shmem_zero_setup(vma);
        if (error) {
            vm_area_free(vma);
            if (charged)
                vm_unacct_memory((long)charged);
            return (unsigned long)error;
        }
    }

    if (vma_wants_writenotify(vma)) {
        pgprot_t pprot = vma->vm_page_prot;
        vma->vm_page_prot = vm_get_page_prot(vm_flags & ~VM_SHARED);
        // An uncached mapping stays uncached.
        if (pgprot_val(pprot) & _PAGE_PCD)
            vma->vm_page_prot = __pgprot(pgprot_val(vma->vm_page_prot) | _PAGE_PCD);
    }

    vma_link(mm, vma, prev, rb_link, rb_parent);
    if (file && (vm_flags & VM_DENYWRITE))
        atomic_inc(&file_inode(file)->i_writecount);

out:
    perf_event_mmap(vma);
    vm_stat_account(mm, vm_flags, file, (long)(len >> PAGE_SHIFT));
    if (vm_flags & VM_LOCKED) {
        if (vma_is_special_for_mlock(vma))
            vma->vm_flags &= ~VM_LOCKED;
        else
            mm->locked_vm += len >> PAGE_SHIFT;
    }
    if (file)
        uprobe_mmap(vma);
    // Every new or grown region starts soft-dirty.
    vma->vm_flags |= VM_SOFTDIRTY;
    return addr;
}

// Caller holds mmap_sem for writing.
unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len,
                            unsigned long prot, unsigned long flags, unsigned long pgoff,
                            unsigned long *populate)
{
    struct mm_struct *mm = current->mm;
    *populate = 0;

    if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
        if (!(file && (file->f_path.mnt->mnt_flags & MNT_NOEXEC)))
            prot |= PROT_EXEC;

    if (!len)
        return -EINVAL;

    if (!(flags & MAP_FIXED)) {
        addr &= PAGE_MASK;
        if (addr && addr < mmap_min_addr)
            addr = PAGE_ALIGN(mmap_min_addr);
    }

    len = PAGE_ALIGN(len);
    if (!len)
        return -ENOMEM;
    if (pgoff + (len >> PAGE_SHIFT) < pgoff)
        return -EOVERFLOW;
    if (mm->map_count > sysctl_max_map_count)
        return -ENOMEM;

    addr = get_unmapped_area(file, addr, len, pgoff, flags);
    if (addr & ~PAGE_MASK)
        return addr;

    unsigned long vm_flags = calc_vm_prot_bits(prot) | calc_vm_flag_bits(flags) |
                             mm->def_flags | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;

    if ((flags & MAP_LOCKED) && !can_do_mlock())
        return -EPERM;
    if (vm_flags & VM_LOCKED) {
        unsigned long locked = mm->locked_vm + (len >> PAGE_SHIFT);
        unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
        if (locked > lock_limit && !capable(CAP_IPC_LOCK))
            return -EAGAIN;
    }

    if (file) {
        struct inode *inode = file_inode(file);
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            if ((prot & PROT_WRITE) && !(file->f_mode & FMODE_WRITE))
                return -EACCES;
            // Writes through the mapping would bypass the append rule.
            if (IS_APPEND(inode) && (file->f_mode & FMODE_WRITE))
                return -EACCES;
            if (locks_verify_locked(file))
                return -EAGAIN;
            vm_flags |= VM_SHARED | VM_MAYSHARE;
            if (!(file->f_mode & FMODE_WRITE))
                vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
            [[fallthrough]];
        case MAP_PRIVATE:
            if (!(file->f_mode & FMODE_READ))
                return -EACCES;
            if (file->f_path.mnt->mnt_flags & MNT_NOEXEC) {
                if (vm_flags & VM_EXEC)
                    return -EPERM;
                vm_flags &= ~VM_MAYEXEC;
            }
            if (!file->f_op || !file->f_op->mmap)
                return -ENODEV;
            if (vm_flags & VM_GROWSDOWN)
                return -EINVAL;
            break;
        default:
            return -EINVAL;
        }
    } else switch (flags & MAP_TYPE) {
    case MAP_SHARED:
        if (vm_flags & VM_GROWSDOWN)
            return -EINVAL;
        pgoff = 0;
        vm_flags |= VM_SHARED | VM_MAYSHARE;
        break;
    case MAP_PRIVATE:
        pgoff = addr >> PAGE_SHIFT;
        break;
    default:
        return -EINVAL;
    }

    if (flags & MAP_NORESERVE) {
        if (sysctl_overcommit_memory != OVERCOMMIT_NEVER)
            vm_flags |= VM_NORESERVE;
        // Huge pages follow their pool's reservations, not the policy.
        if (file && is_file_hugepages(file))
            vm_flags |= VM_NORESERVE;
    }

    addr = mmap_region(file, addr, len, vm_flags, pgoff);
    if (!IS_ERR_VALUE(addr) &&
        ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
        *populate = len;
    return addr;
}

long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot,
                    unsigned long flags, unsigned long fd, unsigned long pgoff)
{
    struct file *file = nullptr;
    if (!(flags & MAP_ANONYMOUS)) {
        audit_mmap_fd((int)fd, (int)flags);
        file = fget((unsigned int)fd);
        if (!file)
            return -EBADF;
        if (is_file_hugepages(file)) {
            len = ALIGN(len, huge_page_size(hstate_file(file)));
        } else if (flags & MAP_HUGETLB) {
            fput(file);
            return -EINVAL;
        }
    } else if (flags & MAP_HUGETLB) {
        int size_log = (int)((flags >> MAP_HUGE_SHIFT) & MAP_HUGE_MASK);
        // The size is tested before it is shifted by: a shift past the
        // word is undefined.
        if (!hugetlb_max_hstate || size_log >= 32)
            return -EINVAL;
        struct hstate *hs = size_log ? size_to_hstate(1UL << size_log) : &default_hstate;
        if (!hs)
            return -EINVAL;
        len = ALIGN(len, huge_page_size(hs));
        // An overflow is left to the length checks of the mapping.
        struct user_struct *user = nullptr;
        file = hugetlb_file_setup("anon_hugepage", len, VM_NORESERVE, &user,
                                  HUGETLB_ANONHUGE_INODE, size_log);
        if (IS_ERR(file))
            return PTR_ERR(file);
    }
    flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
    long ret = (long)vm_mmap_pgoff(file, addr, len, prot, flags, pgoff);
    if (file)
        fput(file);
    return ret;
}

long sys_old_mmap(user_ptr<struct mmap_arg_struct> arg)
{
    struct mmap_arg_struct a;
    if (copy_from_user(&a, arg, sizeof(a)))
        return -EFAULT;
    if (a.offset & ~PAGE_MASK)
        return -EINVAL;
    return sys_mmap_pgoff(a.addr, a.len, a.prot, a.flags, a.fd, a.offset >> PAGE_SHIFT);
}

// ---- Program break ----

// Caller holds mmap_sem for writing.
unsigned long do_brk(unsigned long addr, unsigned long len)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma, *prev;
    struct rb_node **rb_link, *rb_parent;

    len = PAGE_ALIGN(len);
    if (!len)
        return addr;

    unsigned long flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC |
                          VM_ACCOUNT | mm->def_flags;
    if (current->personality & READ_IMPLIES_EXEC)
        flags |= VM_EXEC;

    unsigned long error = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
    if (error & ~PAGE_MASK)
        return error;

    if (mm->def_flags & VM_LOCKED) {
        unsigned long locked = mm->locked_vm + (len >> PAGE_SHIFT);
        unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
        if (locked > lock_limit && !capable(CAP_IPC_LOCK))
            return -EAGAIN;
    }

    while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
        if (do_munmap(mm, addr, len))
            return -ENOMEM;
    }
    if (!may_expand_vm(mm, len >> PAGE_SHIFT))
        return -ENOMEM;
    if (mm->map_count > sysctl_max_map_count)
        return -ENOMEM;
    if (security_vm_enough_memory_mm(mm, (long)(len >> PAGE_SHIFT)))
        return -ENOMEM;

    vma = vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, addr >> PAGE_SHIFT);
    if (!vma) {
        vma = vm_area_zalloc();
        if (!vma) {
            vm_unacct_memory((long)(len >> PAGE_SHIFT));
            return -ENOMEM;
        }
        INIT_LIST_HEAD(&vma->anon_vma_chain);
        vma->vm_mm = mm;
        vma->vm_start = addr;
        vma->vm_end = addr + len;
        vma->vm_pgoff = addr >> PAGE_SHIFT;
        vma->vm_flags = flags;
        vma->vm_page_prot = vm_get_page_prot(flags);
        vma_link(mm, vma, prev, rb_link, rb_parent);
    }
    perf_event_mmap(vma);
    mm->total_vm += len >> PAGE_SHIFT;
    if (flags & VM_LOCKED)
        mm->locked_vm += len >> PAGE_SHIFT;
    vma->vm_flags |= VM_SOFTDIRTY;
    return addr;
}

unsigned long vm_brk(unsigned long addr, unsigned long len)
{
    struct mm_struct *mm = current->mm;
    down_write(&mm->mmap_sem);
    unsigned long ret = do_brk(addr, len);
    bool populate = (mm->def_flags & VM_LOCKED) != 0;
    up_write(&mm->mmap_sem);
    if (populate && !IS_ERR_VALUE(ret))
        __mm_populate(addr, len, 1);
    return ret;
}

long sys_brk(unsigned long brk)
{
    struct mm_struct *mm = current->mm;
    unsigned long retval, newbrk, oldbrk;
    bool populate = false;

    down_write(&mm->mmap_sem);
    if (brk < mm->start_brk || brk > TASK_SIZE)
        goto out;

    {
        unsigned long limit = rlimit(RLIMIT_DATA);
        if (limit < RLIM_INFINITY &&
            (brk - mm->start_brk) + (mm->end_data - mm->start_data) > limit)
            goto out;
    }

    newbrk = PAGE_ALIGN(brk);
    oldbrk = PAGE_ALIGN(mm->brk);
    // A break within the last page moves without any mapping change; one
    // that wraps on rounding is refused by the checks below.
    if (newbrk == oldbrk)
        goto set_brk;

    if (brk <= mm->brk) {
        if (!do_munmap(mm, newbrk, oldbrk - newbrk))
            goto set_brk;
        goto out;
    }

    // Keep a free page between the break and the next region.
    if (newbrk < oldbrk || newbrk > TASK_SIZE - PAGE_SIZE)
        goto out;
    if (find_vma_intersection(mm, oldbrk, newbrk + PAGE_SIZE))
        goto out;
    if (do_brk(oldbrk, newbrk - oldbrk) != oldbrk)
        goto out;

set_brk:
    populate = newbrk > oldbrk && (mm->def_flags & VM_LOCKED);
    mm->brk = brk;
    up_write(&mm->mmap_sem);
    if (populate)
        __mm_populate(oldbrk, newbrk - oldbrk, 1);
    return (long)brk;

out:
    retval = mm->brk;
    up_write(&mm->mmap_sem);
    return (long)retval;
}

} // extern "C"
