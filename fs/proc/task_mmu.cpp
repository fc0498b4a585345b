// A process's address space as files: maps and smaps (one record per
// mapping), pagemap (one 64-bit entry per virtual page) and clear_refs
// (clears referenced or soft-dirty state), plus the memory lines of
// status and statm.
#include <tovra/hugetlb.h>
#include "internal.h"
#include <tovra/ptrace.h>
#include <tovra/pid.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>
#include <tovra/mm.h>
#include <tovra/swapops.h>
#include <tovra/mmu_notifier.h>
#include <tovra/mm_types.h>
#include <tovra/mman.h>
#include <tovra/highmem.h>
#include <tovra/page-flags.h>
#include <tovra/rwsem.h>
#include <tovra/slab.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/gfp.h>
#include <x86/pgtable.h>
#include <x86/tlbflush.h>
#include <x86/vdso.h>

extern "C" {

// ---- status and statm --------------------------------------------------------

static unsigned long counter_pages(struct mm_struct *mm, int member)
{
    long v = (long)get_mm_counter(mm, member);
    return v < 0 ? 0 : (unsigned long)v;
}

// The program's code in bytes. The lowest loaded segment is often the
// read-only headers before the code, which the executable-page count leaves
// out: the code is never counted larger than the executable pages, and a
// program without code (end below start) has none.
static unsigned long code_bytes(struct mm_struct *mm)
{
    unsigned long start = mm->start_code & PAGE_MASK, end = PAGE_ALIGN(mm->end_code);
    unsigned long text = end > start ? end - start : 0;
    return min(text, mm->exec_vm << PAGE_SHIFT);
}

void task_mem(struct seq_file *m, struct mm_struct *mm)
{
    unsigned long hiwater_vm = mm->total_vm > mm->hiwater_vm ? mm->total_vm : mm->hiwater_vm;
    unsigned long total_rss = counter_pages(mm, MM_FILEPAGES) + counter_pages(mm, MM_ANONPAGES);
    unsigned long hiwater_rss = total_rss > mm->hiwater_rss ? total_rss : mm->hiwater_rss;
    unsigned long data = mm->total_vm - mm->shared_vm - mm->stack_vm;
    unsigned long text = code_bytes(mm) >> 10;
    unsigned long lib = (mm->exec_vm << (PAGE_SHIFT - 10)) - text;
    unsigned long ptes = PTRS_PER_PTE * sizeof(pte_t) * (unsigned long)atomic_long_read(&mm->nr_ptes);
    unsigned long swap = counter_pages(mm, MM_SWAPENTS);
    seq_printf(m,
               "VmPeak:\t%8lu kB\nVmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmPin:\t%8lu kB\n"
               "VmHWM:\t%8lu kB\nVmRSS:\t%8lu kB\nVmData:\t%8lu kB\nVmStk:\t%8lu kB\n"
               "VmExe:\t%8lu kB\nVmLib:\t%8lu kB\nVmPTE:\t%8lu kB\nVmSwap:\t%8lu kB\n",
               hiwater_vm << (PAGE_SHIFT - 10), mm->total_vm << (PAGE_SHIFT - 10),
               mm->locked_vm << (PAGE_SHIFT - 10), mm->pinned_vm << (PAGE_SHIFT - 10),
               hiwater_rss << (PAGE_SHIFT - 10), total_rss << (PAGE_SHIFT - 10),
               data << (PAGE_SHIFT - 10), mm->stack_vm << (PAGE_SHIFT - 10), text, lib,
               ptes >> 10, swap << (PAGE_SHIFT - 10));
}

unsigned long task_vsize(struct mm_struct *mm)
{
    return PAGE_SIZE * mm->total_vm;
}

unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text,
                         unsigned long *data, unsigned long *resident)
{
    *shared = counter_pages(mm, MM_FILEPAGES);
    *text = code_bytes(mm) >> PAGE_SHIFT;
    *data = mm->total_vm - mm->shared_vm;
    *resident = *shared + counter_pages(mm, MM_ANONPAGES);
    return mm->total_vm;
}

// ---- maps and smaps ---------------------------------------------------------------

struct proc_maps_private {
    struct pid *pid;
    struct task_struct *task;
    struct vm_area_struct *tail_vma;
};

static void vma_stop(struct proc_maps_private *priv, struct vm_area_struct *vma)
{
    if (vma && vma != priv->tail_vma) {
        struct mm_struct *mm = vma->vm_mm;
        up_read(&mm->mmap_sem);
        mmput(mm);
    }
}

static void *m_start(struct seq_file *m, loff_t *pos)
{
    struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;
    unsigned long last_addr = (unsigned long)m->version;
    loff_t l = *pos;
    struct vm_area_struct *vma = nullptr, *tail_vma;
    struct mm_struct *mm;

    priv->task = nullptr;
    priv->tail_vma = nullptr;
    // The end was reached last time.
    if (last_addr == -1UL)
        return nullptr;
    priv->task = get_pid_task(priv->pid, PIDTYPE_PID);
    if (!priv->task)
        return ERR_PTR(-ESRCH);
    mm = mm_access(priv->task, PTRACE_MODE_READ);
    if (!mm || IS_ERR(mm))
        return mm;
    down_read(&mm->mmap_sem);

    tail_vma = get_gate_vma(mm);
    priv->tail_vma = tail_vma;

    // Resume after the mapping shown last rather than counting.
    if (last_addr) {
        vma = find_vma(mm, last_addr);
        if (vma && (vma = vma->vm_next) != nullptr)
            return vma;
    }
    m->version = 0;
    if (l < mm->map_count) {
        vma = mm->mmap;
        while (l-- && vma)
            vma = vma->vm_next;
        if (vma)
            return vma;
        l = 0;
    } else {
        l -= mm->map_count;
    }
    if (l == 0 && tail_vma)
        vma = tail_vma;
    else
        vma = nullptr;
    if (vma == tail_vma && tail_vma) {
        m->version = 0;
    } else {
        m->version = -1ULL;
    }
    up_read(&mm->mmap_sem);
    mmput(mm);
    return vma;
}

static void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
    struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;
    struct vm_area_struct *vma = (struct vm_area_struct *)v;
    struct vm_area_struct *tail_vma = priv->tail_vma;
    (*pos)++;
    if (vma && vma != tail_vma && vma->vm_next)
        return vma->vm_next;
    vma_stop(priv, vma);
    return (vma != tail_vma) ? tail_vma : nullptr;
}

static void m_stop(struct seq_file *m, void *v)
{
    struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;
    struct vm_area_struct *vma = (struct vm_area_struct *)v;
    if (!IS_ERR_OR_NULL(vma))
        vma_stop(priv, vma);
    if (priv->task) {
        put_task_struct(priv->task);
        priv->task = nullptr;
    }
}

static int do_maps_open(struct inode *inode, struct file *file, const struct seq_operations *ops)
{
    struct proc_maps_private *priv =
        (struct proc_maps_private *)kzalloc(sizeof(*priv), GFP_KERNEL);
    if (!priv)
        return -ENOMEM;
    priv->pid = proc_pid(inode);
    int ret = seq_open(file, ops);
    if (ret) {
        kfree(priv);
        return ret;
    }
    ((struct seq_file *)file->private_data)->private_ = priv;
    return 0;
}

static void show_map_vma(struct seq_file *m, struct vm_area_struct *vma, int is_pid)
{
    struct mm_struct *mm = vma->vm_mm;
    struct file *file = vma->vm_file;
    struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;
    struct task_struct *task = priv->task;
    unsigned long flags = vma->vm_flags;
    unsigned long ino = 0;
    unsigned long long pgoff = 0;
    unsigned long start, end;
    dev_t dev = 0;
    const char *name = nullptr;

    if (file) {
        struct file *shown = vma_do_pr_or_file(vma);
        struct inode *inode = file_inode(shown);
        dev = inode->i_sb->s_dev;
        ino = inode->i_ino;
        pgoff = ((loff_t)vma->vm_pgoff) << PAGE_SHIFT;
    }

    // Leave the stack guard page out of the range.
    start = vma->vm_start;
    if ((vma->vm_flags & VM_GROWSDOWN) &&
        !(vma->vm_prev && vma->vm_prev->vm_end == vma->vm_start &&
          (vma->vm_prev->vm_flags & VM_GROWSDOWN)))
        start += PAGE_SIZE;
    end = vma->vm_end;

    seq_setwidth(m, 25 + sizeof(void *) * 6 - 1);
    seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", start, end,
               flags & VM_READ ? 'r' : '-', flags & VM_WRITE ? 'w' : '-',
               flags & VM_EXEC ? 'x' : '-', flags & VM_MAYSHARE ? 's' : 'p', pgoff, MAJOR(dev),
               MINOR(dev), ino);

    if (file) {
        seq_pad(m, ' ');
        seq_path(m, &vma_do_pr_or_file(vma)->f_path, "\n");
        goto done;
    }
    name = arch_vma_name(vma);
    if (!name) {
        if (!mm) {
            name = "[vdso]";
            goto done;
        }
        if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk) {
            name = "[heap]";
            goto done;
        }
        if (task) {
            pid_t tid = vm_is_stack(task, vma, is_pid);
            if (tid != 0) {
                // The thread files and the process's initial stack say
                // [stack]; other threads' stacks carry their ID.
                if (!is_pid ||
                    (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)) {
                    name = "[stack]";
                } else {
                    seq_pad(m, ' ');
                    seq_printf(m, "[stack:%d]", tid);
                }
            }
        }
    }
done:
    if (name) {
        seq_pad(m, ' ');
        seq_puts(m, name);
    }
    seq_putc(m, '\n');
}

static int show_map(struct seq_file *m, void *v, int is_pid)
{
    struct vm_area_struct *vma = (struct vm_area_struct *)v;
    struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;
    show_map_vma(m, vma, is_pid);
    if (m->count < m->size)
        m->version = (vma != priv->tail_vma) ? vma->vm_start : 0;
    return 0;
}

static int show_pid_map(struct seq_file *m, void *v) { return show_map(m, v, 1); }
static int show_tid_map(struct seq_file *m, void *v) { return show_map(m, v, 0); }

extern const struct seq_operations proc_pid_maps_op = {
    .start = m_start, .stop = m_stop, .next = m_next, .show = show_pid_map,
};
extern const struct seq_operations proc_tid_maps_op = {
    .start = m_start, .stop = m_stop, .next = m_next, .show = show_tid_map,
};

static int pid_maps_open(struct inode *inode, struct file *file)
{
    return do_maps_open(inode, file, &proc_pid_maps_op);
}
static int tid_maps_open(struct inode *inode, struct file *file)
{
    return do_maps_open(inode, file, &proc_tid_maps_op);
}

const struct file_operations proc_pid_maps_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = pid_maps_open, .release = seq_release_private,
};
const struct file_operations proc_tid_maps_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = tid_maps_open, .release = seq_release_private,
};

// Bytes of one mapping by sharing and state; pss in 1/4096 byte.
struct mem_size_stats {
    struct vm_area_struct *vma;
    unsigned long resident;
    unsigned long shared_clean;
    unsigned long shared_dirty;
    unsigned long private_clean;
    unsigned long private_dirty;
    unsigned long referenced;
    unsigned long anonymous;
    unsigned long anonymous_thp;
    unsigned long swap;
    unsigned long nonlinear;
    u64 pss;
};

#define PSS_SHIFT 12

static void smaps_pte_entry(pte_t ptent, unsigned long addr, unsigned long ptent_size,
                            struct mm_walk *walk)
{
    struct mem_size_stats *mss = (struct mem_size_stats *)walk->private_;
    struct vm_area_struct *vma = mss->vma;
    unsigned long pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
    struct page *page = nullptr;

    if (pte_present(ptent)) {
        page = vm_normal_page(vma, addr, ptent);
    } else if (is_swap_pte(ptent)) {
        // Poison and migration entries hold no slot of a swap area; a page
        // being migrated is still resident and counts as itself.
        swp_entry_t entry = pte_to_swp_entry(ptent);
        if (!non_swap_entry(entry))
            mss->swap += ptent_size;
        else if (is_migration_entry(entry))
            page = migration_entry_to_page(entry);
    } else if (pte_file(ptent)) {
        if (pte_to_pgoff(ptent) != pgoff)
            mss->nonlinear += ptent_size;
    }
    if (!page)
        return;
    if (PageAnon(page))
        mss->anonymous += ptent_size;
    if (page->index != pgoff)
        mss->nonlinear += ptent_size;
    mss->resident += ptent_size;
    if (pte_young(ptent) || PageReferenced(page))
        mss->referenced += ptent_size;
    int mapcount = page_mapcount(page);
    if (mapcount >= 2) {
        if (pte_dirty(ptent) || PageDirty(page))
            mss->shared_dirty += ptent_size;
        else
            mss->shared_clean += ptent_size;
        mss->pss += ((u64)ptent_size << PSS_SHIFT) / (unsigned int)mapcount;
    } else {
        if (pte_dirty(ptent) || PageDirty(page))
            mss->private_dirty += ptent_size;
        else
            mss->private_clean += ptent_size;
        mss->pss += ((u64)ptent_size << PSS_SHIFT);
    }
}

static int smaps_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end,
                           struct mm_walk *walk)
{
    spinlock_t *ptl;
    pte_t *pte = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
    pte_t *first = pte;
    for (; addr != end; pte++, addr += PAGE_SIZE)
        smaps_pte_entry(*pte, addr, PAGE_SIZE, walk);
    pte_unmap_unlock(first, ptl);
    cond_resched();
    return 0;
}

// Two letters per flag bit, bit 0 first.
extern const char mnemonics[32][2] = {
    {'r', 'd'}, {'w', 'r'}, {'e', 'x'}, {'s', 'h'}, {'m', 'r'}, {'m', 'w'}, {'m', 'e'},
    {'m', 's'}, {'g', 'd'}, {'?', '?'}, {'p', 'f'}, {'d', 'w'}, {'?', '?'}, {'l', 'o'},
    {'i', 'o'}, {'s', 'r'}, {'r', 'r'}, {'d', 'c'}, {'d', 'e'}, {'?', '?'}, {'a', 'c'},
    {'n', 'r'}, {'h', 't'}, {'n', 'l'}, {'a', 'r'}, {'?', '?'}, {'d', 'd'}, {'s', 'd'},
    {'m', 'm'}, {'h', 'g'}, {'n', 'h'}, {'m', 'g'},
};

static void show_smap_vma_flags(struct seq_file *m, struct vm_area_struct *vma)
{
    seq_puts(m, "VmFlags: ");
    for (unsigned int i = 0; i < 32; i++)
        if (vma->vm_flags & (1UL << i))
            seq_printf(m, "%c%c ", mnemonics[i][0], mnemonics[i][1]);
    seq_putc(m, '\n');
}

static void smaps_walk_vma(struct vm_area_struct *vma, struct mem_size_stats *mss)
{
    memset(mss, 0, sizeof(*mss));
    mss->vma = vma;
    struct mm_walk smaps_walk = {};
    smaps_walk.pmd_entry = smaps_pte_range;
    smaps_walk.mm = vma->vm_mm;
    smaps_walk.private_ = mss;
    if (vma->vm_mm && !(vma->vm_flags & VM_HUGETLB))
        walk_page_range(vma->vm_start, vma->vm_end, &smaps_walk);
}

void smaps_rss_and_swap(struct vm_area_struct *vma, unsigned long *rss, unsigned long *swap)
{
    struct mem_size_stats mss;
    smaps_walk_vma(vma, &mss);
    *rss = mss.resident;
    *swap = mss.swap;
}

static int show_smap(struct seq_file *m, void *v, int is_pid)
{
    struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;
    struct vm_area_struct *vma = (struct vm_area_struct *)v;
    struct mem_size_stats mss;
    smaps_walk_vma(vma, &mss);

    show_map_vma(m, vma, is_pid);
    unsigned long pss_kb = (unsigned long)(mss.pss >> (10 + PSS_SHIFT));
    seq_printf(m,
               "Size:           %8lu kB\nRss:            %8lu kB\nPss:            %8lu kB\n"
               "Shared_Clean:   %8lu kB\nShared_Dirty:   %8lu kB\nPrivate_Clean:  %8lu kB\n"
               "Private_Dirty:  %8lu kB\nReferenced:     %8lu kB\nAnonymous:      %8lu kB\n"
               "AnonHugePages:  %8lu kB\nSwap:           %8lu kB\nKernelPageSize: %8lu kB\n"
               "MMUPageSize:    %8lu kB\nLocked:         %8lu kB\n",
               (vma->vm_end - vma->vm_start) >> 10, mss.resident >> 10, pss_kb,
               mss.shared_clean >> 10, mss.shared_dirty >> 10, mss.private_clean >> 10,
               mss.private_dirty >> 10, mss.referenced >> 10, mss.anonymous >> 10,
               mss.anonymous_thp >> 10, mss.swap >> 10, PAGE_SIZE >> 10, PAGE_SIZE >> 10,
               (vma->vm_flags & VM_LOCKED) ? pss_kb : 0UL);
    if (vma->vm_flags & VM_NONLINEAR)
        seq_printf(m, "Nonlinear:      %8lu kB\n", mss.nonlinear >> 10);
    show_smap_vma_flags(m, vma);
    if (m->count < m->size)
        m->version = (vma != priv->tail_vma) ? vma->vm_start : 0;
    return 0;
}

static int show_pid_smap(struct seq_file *m, void *v) { return show_smap(m, v, 1); }
static int show_tid_smap(struct seq_file *m, void *v) { return show_smap(m, v, 0); }

extern const struct seq_operations proc_pid_smaps_op = {
    .start = m_start, .stop = m_stop, .next = m_next, .show = show_pid_smap,
};
extern const struct seq_operations proc_tid_smaps_op = {
    .start = m_start, .stop = m_stop, .next = m_next, .show = show_tid_smap,
};

static int pid_smaps_open(struct inode *inode, struct file *file)
{
    return do_maps_open(inode, file, &proc_pid_smaps_op);
}
static int tid_smaps_open(struct inode *inode, struct file *file)
{
    return do_maps_open(inode, file, &proc_tid_smaps_op);
}

const struct file_operations proc_pid_smaps_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = pid_smaps_open, .release = seq_release_private,
};
const struct file_operations proc_tid_smaps_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = tid_smaps_open, .release = seq_release_private,
};

// ---- clear_refs -------------------------------------------------------------------

enum clear_refs_types {
    CLEAR_REFS_ALL = 1,
    CLEAR_REFS_ANON,
    CLEAR_REFS_MAPPED,
    CLEAR_REFS_SOFT_DIRTY,
    CLEAR_REFS_LAST,
};

struct clear_refs_private {
    struct vm_area_struct *vma;
    enum clear_refs_types type;
};

// Once anybody clears soft-dirty bits, pagemap entries change format for good.
bool soft_dirty_cleared;

void clear_soft_dirty(struct vm_area_struct *vma, unsigned long addr, pte_t *pte)
{
    pte_t ptent = *pte;
    if (pte_present(ptent)) {
        // Taken out while it changes: another CPU writing through the entry
        // meanwhile sets its dirty bit, which storing back what was read
        // would lose, and with it the page's only record of the write. The
        // next write faults and marks the page again.
        ptent = ptep_modify_prot_start(vma->vm_mm, addr, pte);
        ptent = pte_wrprotect(ptent);
        ptent = pte_clear_flags(ptent, _PAGE_SOFT_DIRTY);
        ptep_modify_prot_commit(vma->vm_mm, addr, pte, ptent);
    } else if (is_swap_pte(ptent)) {
        set_pte_at(vma->vm_mm, addr, pte, pte_clear_flags(ptent, _PAGE_SWP_SOFT_DIRTY));
    }
    // A nonlinear file entry carries no soft-dirty bit on this processor.
    vma->vm_flags &= ~VM_SOFTDIRTY;
}

static int clear_refs_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end,
                                struct mm_walk *walk)
{
    struct clear_refs_private *cp = (struct clear_refs_private *)walk->private_;
    struct vm_area_struct *vma = cp->vma;
    spinlock_t *ptl;
    pte_t *pte = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
    pte_t *first = pte;
    for (; addr != end; pte++, addr += PAGE_SIZE) {
        pte_t ptent = *pte;
        if (cp->type == CLEAR_REFS_SOFT_DIRTY) {
            clear_soft_dirty(vma, addr, pte);
            continue;
        }
        if (!pte_present(ptent))
            continue;
        struct page *page = vm_normal_page(vma, addr, ptent);
        if (!page)
            continue;
        ptep_test_and_clear_young(vma, addr, pte);
        ClearPageReferenced(page);
    }
    pte_unmap_unlock(first, ptl);
    cond_resched();
    return 0;
}

static ssize_t clear_refs_write(struct file *file, user_ptr<const char> buf, size_t count,
                                loff_t *ppos)
{
    (void)ppos;
    char buffer[13];
    memset(buffer, 0, sizeof(buffer));
    if (count > sizeof(buffer) - 1)
        count = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count))
        return -EFAULT;
    int itype;
    int rv = kstrtoint(strim(buffer), 10, &itype);
    if (rv < 0)
        return rv;
    enum clear_refs_types type = (enum clear_refs_types)itype;
    if (type < CLEAR_REFS_ALL || type >= CLEAR_REFS_LAST)
        return -EINVAL;
    if (type == CLEAR_REFS_SOFT_DIRTY) {
        soft_dirty_cleared = true;
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "The pagemap bits 55-60 has changed their meaning! See the "
                                "tovra/Documentation/vm/pagemap.txt for details.\n");
        }
    }
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    struct mm_struct *mm = get_task_mm(task);
    if (mm) {
        struct clear_refs_private cp = {nullptr, type};
        struct mm_walk clear_refs_walk = {};
        clear_refs_walk.pmd_entry = clear_refs_pte_range;
        clear_refs_walk.mm = mm;
        clear_refs_walk.private_ = &cp;
        down_read(&mm->mmap_sem);
        // Clearing soft-dirty write-protects entries anywhere in the space.
        if (type == CLEAR_REFS_SOFT_DIRTY)
            mmu_notifier_invalidate_range_start(mm, 0, -1);
        for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
            cp.vma = vma;
            if (vma->vm_flags & VM_HUGETLB)
                continue;
            if (type == CLEAR_REFS_ANON && vma->vm_file)
                continue;
            if (type == CLEAR_REFS_MAPPED && !vma->vm_file)
                continue;
            walk_page_range(vma->vm_start, vma->vm_end, &clear_refs_walk);
        }
        if (type == CLEAR_REFS_SOFT_DIRTY)
            mmu_notifier_invalidate_range_end(mm, 0, -1);
        flush_tlb_mm(mm);
        up_read(&mm->mmap_sem);
        mmput(mm);
    }
    put_task_struct(task);
    return (ssize_t)count;
}

const struct file_operations proc_clear_refs_operations = {
    .llseek = noop_llseek,
    .write = clear_refs_write,
};

// ---- pagemap ---------------------------------------------------------------------

typedef struct {
    u64 pme;
} pagemap_entry_t;

struct pagemapread {
    int pos, len;
    pagemap_entry_t *buffer;
    bool v2;
};

#define PAGEMAP_WALK_SIZE   (PMD_SIZE)
#define PAGEMAP_WALK_MASK   (PMD_MASK)
#define PM_ENTRY_BYTES      sizeof(pagemap_entry_t)
#define PM_STATUS_BITS      3
#define PM_STATUS_OFFSET    (64 - PM_STATUS_BITS)
#define PM_STATUS_MASK      (((1ULL << PM_STATUS_BITS) - 1) << PM_STATUS_OFFSET)
#define PM_STATUS(nr)       (((u64)(nr) << PM_STATUS_OFFSET) & PM_STATUS_MASK)
#define PM_PSHIFT_BITS      6
#define PM_PSHIFT_OFFSET    (PM_STATUS_OFFSET - PM_PSHIFT_BITS)
#define PM_PSHIFT_MASK      (((1ULL << PM_PSHIFT_BITS) - 1) << PM_PSHIFT_OFFSET)
#define __PM_PSHIFT(x)      (((u64)(x) << PM_PSHIFT_OFFSET) & PM_PSHIFT_MASK)
#define PM_PFRAME_MASK      ((1ULL << PM_PSHIFT_OFFSET) - 1)
#define PM_PFRAME(x)        ((u64)(x) & PM_PFRAME_MASK)
#define __PM_SOFT_DIRTY     (1ULL)
#define PM_PRESENT          PM_STATUS(4ULL)
#define PM_SWAP             PM_STATUS(2ULL)
#define PM_FILE             PM_STATUS(1ULL)
#define PM_NOT_PRESENT(v2)  PM_STATUS2(v2, 0)
#define PM_END_OF_BUFFER    1
// The new format keeps the soft-dirty bit where the old kept the page shift.
#define PM_STATUS2(v2, x)   (__PM_PSHIFT((v2) ? (x) : PAGE_SHIFT))

static pagemap_entry_t make_pme(u64 val)
{
    return pagemap_entry_t{val};
}

static int add_to_pagemap(pagemap_entry_t *pme, struct pagemapread *pm)
{
    pm->buffer[pm->pos++] = *pme;
    if (pm->pos >= pm->len)
        return PM_END_OF_BUFFER;
    return 0;
}

static int pagemap_pte_hole(unsigned long start, unsigned long end, struct mm_walk *walk)
{
    struct pagemapread *pm = (struct pagemapread *)walk->private_;
    pagemap_entry_t pme = make_pme(PM_NOT_PRESENT(pm->v2));
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        int err = add_to_pagemap(&pme, pm);
        if (err)
            return err;
    }
    return 0;
}

static void pte_to_pagemap_entry(pagemap_entry_t *pme, struct pagemapread *pm,
                                 struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
    u64 frame, flags;
    int flags2 = 0;
    if (pte_present(pte)) {
        frame = pte_pfn(pte);
        flags = PM_PRESENT;
        struct page *page = vm_normal_page(vma, addr, pte);
        if (page && !PageAnon(page))
            flags |= PM_FILE;
        if (pte_soft_dirty(pte))
            flags2 |= __PM_SOFT_DIRTY;
    } else if (is_swap_pte(pte)) {
        unsigned long val = pte_swp_val(pte);
        frame = __swp_type_val(val) | ((u64)(__swp_offset_val(val) & ((1UL << 25) - 1)) << 5);
        flags = PM_SWAP;
        swp_entry_t entry = pte_to_swp_entry(pte);
        if (is_migration_entry(entry) && !PageAnon(migration_entry_to_page(entry)))
            flags |= PM_FILE;
        if (pte.pte & _PAGE_SWP_SOFT_DIRTY)
            flags2 |= __PM_SOFT_DIRTY;
    } else {
        if (vma->vm_flags & VM_SOFTDIRTY)
            flags2 |= __PM_SOFT_DIRTY;
        *pme = make_pme(PM_NOT_PRESENT(pm->v2) | PM_STATUS2(pm->v2, flags2));
        return;
    }
    if (vma->vm_flags & VM_SOFTDIRTY)
        flags2 |= __PM_SOFT_DIRTY;
    *pme = make_pme(PM_PFRAME(frame) | PM_STATUS2(pm->v2, flags2) | flags);
}

u64 pagemap_entry_of_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
    struct pagemapread pm = {};
    pm.v2 = true;
    pagemap_entry_t pme;
    pte_to_pagemap_entry(&pme, &pm, vma, addr, pte);
    return pme.pme;
}

static int pagemap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end,
                             struct mm_walk *walk)
{
    struct pagemapread *pm = (struct pagemapread *)walk->private_;
    int err = 0;
    pagemap_entry_t pme = make_pme(PM_NOT_PRESENT(pm->v2));
    struct vm_area_struct *vma = find_vma(walk->mm, addr);
    if (vma && (vma->vm_flags & VM_SOFTDIRTY))
        pme = make_pme(PM_NOT_PRESENT(pm->v2) | PM_STATUS2(pm->v2, __PM_SOFT_DIRTY));

    // Entries change in two 32-bit halves under the table's lock: read
    // without it, one half-written may pass for a swap entry.
    spinlock_t *ptl;
    pte_t *first = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
    pte_t *pte = first;
    for (; addr != end; addr += PAGE_SIZE, pte++) {
        // Past the mapping: the next one, and a fresh default.
        if (vma && addr >= vma->vm_end) {
            vma = find_vma(walk->mm, addr);
            pme = make_pme(PM_NOT_PRESENT(pm->v2));
            if (vma && (vma->vm_flags & VM_SOFTDIRTY))
                pme = make_pme(PM_NOT_PRESENT(pm->v2) | PM_STATUS2(pm->v2, __PM_SOFT_DIRTY));
        }
        pagemap_entry_t entry = pme;
        if (vma && vma->vm_start <= addr && !(vma->vm_flags & VM_HUGETLB)) {
            pte_to_pagemap_entry(&entry, pm, vma, addr, *pte);
        } else if (!vma || vma->vm_start > addr) {
            // A gap before the next mapping is no page of it: no soft-dirty.
            entry = make_pme(PM_NOT_PRESENT(pm->v2));
        }
        err = add_to_pagemap(&entry, pm);
        if (err)
            break;
    }
    pte_unmap_unlock(first, ptl);
    cond_resched();
    return err;
}

// Each 4096-byte page of a huge page shows the huge page's frame plus its
// index inside it.
static int pagemap_hugetlb_range(pte_t *pte, unsigned long hmask, unsigned long addr,
                                 unsigned long end, struct mm_walk *walk)
{
    struct pagemapread *pm = (struct pagemapread *)walk->private_;
    struct vm_area_struct *vma = find_vma(walk->mm, addr);
    WARN_ON_ONCE(!vma);
    int flags2 = (vma && (vma->vm_flags & VM_SOFTDIRTY)) ? (int)__PM_SOFT_DIRTY : 0;
    pte_t ent = huge_ptep_get(pte);
    for (; addr != end; addr += PAGE_SIZE) {
        unsigned long offset = (addr & ~hmask) >> PAGE_SHIFT;
        pagemap_entry_t pme;
        if (pte_present(ent))
            pme = make_pme(PM_PFRAME(pte_pfn(ent) + offset) | PM_STATUS2(pm->v2, flags2) |
                           PM_PRESENT);
        else
            pme = make_pme(PM_NOT_PRESENT(pm->v2) | PM_STATUS2(pm->v2, flags2));
        int err = add_to_pagemap(&pme, pm);
        if (err)
            return err;
    }
    cond_resched();
    return 0;
}

static void pagemap_walk_init(struct mm_walk *walk, struct mm_struct *mm, struct pagemapread *pm)
{
    *walk = {};
    walk->pmd_entry = pagemap_pte_range;
    walk->pte_hole = pagemap_pte_hole;
    walk->hugetlb_entry = pagemap_hugetlb_range;
    walk->mm = mm;
    walk->private_ = pm;
}

// The entries of [start, end) into the buffer; the caller holds mmap_sem.
// The walker passes over pfn-map mappings without a call: their pages
// still take one entry each, as holes, so that every later entry stays at
// its own page's offset.
static int pagemap_walk_chunk(struct mm_walk *walk, unsigned long start, unsigned long end)
{
    int err = 0;
    while (!err && start < end) {
        struct vm_area_struct *vma = find_vma(walk->mm, start);
        while (vma && vma->vm_start < end && !(vma->vm_flags & VM_PFNMAP))
            vma = vma->vm_next;
        if (!vma || vma->vm_start >= end)
            return walk_page_range(start, end, walk);
        unsigned long from = vma->vm_start > start ? vma->vm_start : start;
        unsigned long to = vma->vm_end < end ? vma->vm_end : end;
        err = walk_page_range(start, from, walk);
        if (!err)
            err = pagemap_pte_hole(from, to, walk);
        start = to;
    }
    return err;
}

int pagemap_entries_for_test(struct mm_struct *mm, unsigned long addr, u64 *out, int n)
{
    struct pagemapread pm = {};
    pm.v2 = soft_dirty_cleared;
    pm.len = n;
    pm.buffer = (pagemap_entry_t *)kmalloc((size_t)n * PM_ENTRY_BYTES, GFP_KERNEL);
    if (!pm.buffer)
        return -ENOMEM;
    struct mm_walk walk;
    pagemap_walk_init(&walk, mm, &pm);
    down_read(&mm->mmap_sem);
    int err = pagemap_walk_chunk(&walk, addr, addr + (unsigned long)n * PAGE_SIZE);
    up_read(&mm->mmap_sem);
    for (int i = 0; i < pm.pos; i++)
        out[i] = pm.buffer[i].pme;
    kfree(pm.buffer);
    return err && err != PM_END_OF_BUFFER ? err : pm.pos;
}

static ssize_t pagemap_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    int ret = -EINVAL;
    struct pagemapread pm;
    struct mm_struct *mm;
    unsigned long src, svpfn, start_vaddr, end_vaddr;
    struct mm_walk pagemap_walk;

    if ((*ppos % PM_ENTRY_BYTES) || (count % PM_ENTRY_BYTES))
        goto out_task;
    ret = 0;
    if (!count)
        goto out_task;
    pm.v2 = soft_dirty_cleared;
    pm.len = (int)(PAGEMAP_WALK_SIZE >> PAGE_SHIFT);
    pm.buffer = (pagemap_entry_t *)kmalloc(pm.len * PM_ENTRY_BYTES, GFP_TEMPORARY);
    ret = -ENOMEM;
    if (!pm.buffer)
        goto out_task;

    mm = mm_access(task, PTRACE_MODE_READ);
    ret = (int)PTR_ERR(mm);
    if (!mm || IS_ERR(mm)) {
        if (!mm)
            ret = 0;
        goto out_free;
    }

    pagemap_walk_init(&pagemap_walk, mm, &pm);

    end_vaddr = TASK_SIZE;
    ret = 0;
    // Pages above the user space have no entries. The position is 64 bits
    // wide: judge it whole, before it is cut to an address.
    if ((u64)*ppos / PM_ENTRY_BYTES > (TASK_SIZE >> PAGE_SHIFT))
        goto out_mm;
    src = (unsigned long)*ppos;
    svpfn = src / PM_ENTRY_BYTES;
    start_vaddr = svpfn << PAGE_SHIFT;

    while (count && start_vaddr < end_vaddr) {
        pm.pos = 0;
        unsigned long end = (start_vaddr + PAGEMAP_WALK_SIZE) & PAGEMAP_WALK_MASK;
        if (end < start_vaddr || end > end_vaddr)
            end = end_vaddr;
        down_read(&mm->mmap_sem);
        ret = pagemap_walk_chunk(&pagemap_walk, start_vaddr, end);
        up_read(&mm->mmap_sem);
        start_vaddr = end;

        size_t len = (size_t)pm.pos * PM_ENTRY_BYTES;
        if (len > count)
            len = count;
        if (copy_to_user(buf, pm.buffer, len)) {
            ret = -EFAULT;
            goto out_mm;
        }
        buf = buf + len;
        count -= len;
        *ppos += (loff_t)len;
        if (ret == PM_END_OF_BUFFER)
            ret = 0;
        if (ret)
            break;
    }
    if (!ret || ret == PM_END_OF_BUFFER)
        ret = (int)((unsigned long)*ppos - src);

out_mm:
    mmput(mm);
out_free:
    kfree(pm.buffer);
out_task:
    put_task_struct(task);
    return ret;
}

static int pagemap_open(struct inode *inode, struct file *file)
{
    (void)inode;
    (void)file;
    static bool warned;
    if (!warned) {
        warned = true;
        printk(KERN_WARNING "Bits 55-60 of /proc/PID/pagemap entries are about to stop being "
                            "page-shift some time soon. See the "
                            "tovra/Documentation/vm/pagemap.txt for details.\n");
    }
    return 0;
}

const struct file_operations proc_pagemap_operations = {
    .llseek = mem_lseek,
    .read = pagemap_read,
    .open = pagemap_open,
};

} // extern "C"
