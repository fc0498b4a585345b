// User-space probes: the tree of probes keyed by (inode, offset), their
// consumers, the breakpoints planted in private copies of the probed pages
// of every mapping, the per-process out-of-line page, the per-task state
// of a hit and its single step, and return probes.
#define pr_fmt(fmt) "uprobe: " fmt
#include <tovra/uprobes.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/sched/signal.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/rmap.h>
#include <tovra/swap.h>
#include <tovra/pagemap.h>
#include <tovra/highmem.h>
#include <tovra/mmu_notifier.h>
#include <tovra/memcontrol.h>
#include <tovra/fs.h>
#include <tovra/fs_inode.h>
#include <tovra/fs_file.h>
#include <tovra/fs_mapping.h>
#include <tovra/slab.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/percpu-rwsem.h>
#include <tovra/task_work.h>
#include <tovra/notifier.h>
#include <tovra/ratelimit.h>
#include <tovra/uaccess.h>
#include <tovra/pagefault.h>
#include <tovra/bitops.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <x86/ptrace.h>
#include <x86/pgtable.h>

// Bits of uprobe::flags.
#define UPROBE_COPY_INSN    0   // the instruction was copied and accepted
#define UPROBE_SKIP_SSTEP   1   // no-op emulation may still be tried

struct uprobe {
    struct rb_node rb_node;                 // in uprobes_tree; cleared once out of it
    atomic_t ref;
    struct rw_semaphore register_rwsem;     // registration changes against running handlers
    struct rw_semaphore consumer_rwsem;     // the consumer list; the first copy
    struct list_head pending_list;          // under the inode's mmap mutex only
    struct uprobe_consumer *consumers;
    struct inode *inode;                    // referenced while in the tree
    loff_t offset;
    unsigned long flags;
    struct arch_uprobe arch;
};

struct return_instance {
    struct uprobe *uprobe;                  // referenced
    unsigned long func;
    unsigned long orig_ret_vaddr;
    bool chained;                           // hijacked while already returning to the trampoline
    struct return_instance *next;
};

namespace {

constexpr unsigned uprobes_hash_sz = 13;

} // namespace

extern "C" {

struct rb_root uprobes_tree = RB_ROOT;
DEFINE_SPINLOCK(uprobes_treelock);          // uprobes_tree
struct mutex uprobes_mmap_mutex[uprobes_hash_sz];  // planting into new mappings, per inode hash
struct percpu_rw_semaphore dup_mmap_sem;    // fork's copy against the mapping walks

} // extern "C"

namespace {

struct map_info {
    struct map_info *next;
    struct mm_struct *mm;                   // a user reference
    unsigned long vaddr;
};

struct mutex *uprobes_mmap_hash(struct inode *inode)
{
    return &uprobes_mmap_mutex[(unsigned long)inode % uprobes_hash_sz];
}

bool no_uprobe_events()
{
    return RB_EMPTY_ROOT(&uprobes_tree);
}

bool is_swbp_insn(const uprobe_opcode_t *insn)
{
    return *insn == UPROBE_SWBP_INSN;
}

// A private, executable file mapping; for planting also not writable
// (a written private page is the process's own data, not the file's code).
bool valid_vma(struct vm_area_struct *vma, bool is_register)
{
    unsigned long flags = VM_HUGETLB | VM_MAYEXEC | VM_SHARED;
    if (is_register)
        flags |= VM_WRITE;
    return vma->vm_file && (vma->vm_flags & flags) == VM_MAYEXEC;
}

unsigned long offset_to_vaddr(struct vm_area_struct *vma, loff_t offset)
{
    return vma->vm_start + (unsigned long)(offset - ((loff_t)vma->vm_pgoff << PAGE_SHIFT));
}

loff_t vaddr_to_offset(struct vm_area_struct *vma, unsigned long vaddr)
{
    return ((loff_t)vma->vm_pgoff << PAGE_SHIFT) + (vaddr - vma->vm_start);
}

void copy_from_page(struct page *page, unsigned long vaddr, void *dst, size_t len)
{
    void *kaddr = kmap_atomic(page);
    memcpy(dst, (char *)kaddr + (vaddr & ~PAGE_MASK), len);
    kunmap_atomic(kaddr);
}

void copy_to_page(struct page *page, unsigned long vaddr, const void *src, size_t len)
{
    void *kaddr = kmap_atomic(page);
    memcpy((char *)kaddr + (vaddr & ~PAGE_MASK), src, len);
    kunmap_atomic(kaddr);
}

// 1 when the byte at vaddr must change to opcode, 0 when it already is
// what it should be.
int verify_opcode(struct page *page, unsigned long vaddr, uprobe_opcode_t *new_opcode)
{
    uprobe_opcode_t old;
    copy_from_page(page, vaddr, &old, sizeof(old));
    return is_swbp_insn(&old) != is_swbp_insn(new_opcode);
}

// Puts kpage where page was mapped at addr. -EAGAIN when the mapping moved.
int __replace_page(struct vm_area_struct *vma, unsigned long addr, struct page *page,
                   struct page *kpage)
{
    struct mm_struct *mm = vma->vm_mm;
    if (mem_cgroup_newpage_charge(kpage, mm, GFP_KERNEL))
        return -ENOMEM;
    unsigned long start = addr & PAGE_MASK, end = start + PAGE_SIZE;
    int err = -EAGAIN;
    lock_page(page);
    mmu_notifier_invalidate_range_start(mm, start, end);
    spinlock_t *ptl;
    if (pte_t *ptep = page_check_address(page, mm, addr, &ptl, 0)) {
        get_page(kpage);
        page_add_new_anon_rmap(kpage, vma, addr);
        if (!PageAnon(page)) {
            dec_mm_counter(mm, MM_FILEPAGES);
            inc_mm_counter(mm, MM_ANONPAGES);
        }
        ptep_clear_flush(vma, addr, ptep);
        set_pte_at_notify(mm, addr, ptep, mk_pte(kpage, vma->vm_page_prot));
        page_remove_rmap(page);
        if (!page_mapped(page))
            try_to_free_swap(page);
        pte_unmap_unlock(ptep, ptl);
        if (vma->vm_flags & VM_LOCKED)
            munlock_vma_page(page);
        put_page(page);         // the page table's reference
        err = 0;
    }
    mmu_notifier_invalidate_range_end(mm, start, end);
    unlock_page(page);
    if (err)
        mem_cgroup_uncharge_page(kpage);
    return err;
}

int set_swbp(struct arch_uprobe *auprobe, struct mm_struct *mm, unsigned long vaddr)
{
    (void)auprobe;
    return uprobe_write_opcode(mm, vaddr, UPROBE_SWBP_INSN);
}

int set_orig_insn(struct arch_uprobe *auprobe, struct mm_struct *mm, unsigned long vaddr)
{
    return uprobe_write_opcode(mm, vaddr, auprobe->insn[0]);
}

struct uprobe *get_uprobe(struct uprobe *uprobe)
{
    atomic_inc(&uprobe->ref);
    return uprobe;
}

void put_uprobe(struct uprobe *uprobe)
{
    if (atomic_dec_and_test(&uprobe->ref))
        kfree(uprobe);
}

bool uprobe_is_active(struct uprobe *uprobe)
{
    return !RB_EMPTY_NODE(&uprobe->rb_node);
}

int match_uprobe(const struct uprobe *l, const struct uprobe *r)
{
    if ((unsigned long)l->inode != (unsigned long)r->inode)
        return (unsigned long)l->inode < (unsigned long)r->inode ? -1 : 1;
    if (l->offset != r->offset)
        return l->offset < r->offset ? -1 : 1;
    return 0;
}

// Under uprobes_treelock. Referenced.
struct uprobe *__find_uprobe(struct inode *inode, loff_t offset)
{
    struct uprobe key;
    key.inode = inode;
    key.offset = offset;
    for (struct rb_node *n = uprobes_tree.rb_node; n;) {
        struct uprobe *u = rb_entry(n, struct uprobe, rb_node);
        int m = match_uprobe(&key, u);
        if (!m)
            return get_uprobe(u);
        n = m < 0 ? n->rb_left : n->rb_right;
    }
    return nullptr;
}

struct uprobe *find_uprobe(struct inode *inode, loff_t offset)
{
    spin_guard g(&uprobes_treelock);
    return __find_uprobe(inode, offset);
}

// The one already there with a new reference, or null once uprobe went in
// (with a reference for the tree and one for the caller).
struct uprobe *insert_uprobe(struct uprobe *uprobe)
{
    spin_guard g(&uprobes_treelock);
    struct rb_node **p = &uprobes_tree.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        struct uprobe *u = rb_entry(parent, struct uprobe, rb_node);
        int m = match_uprobe(uprobe, u);
        if (!m)
            return get_uprobe(u);
        p = m < 0 ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&uprobe->rb_node, parent, p);
    rb_insert_color(&uprobe->rb_node, &uprobes_tree);
    atomic_set(&uprobe->ref, 2);
    return nullptr;
}

struct uprobe *alloc_uprobe(struct inode *inode, loff_t offset)
{
    struct uprobe *uprobe = (struct uprobe *)kzalloc(sizeof(*uprobe), GFP_KERNEL);
    if (!uprobe)
        return nullptr;
    uprobe->inode = igrab(inode);
    if (!uprobe->inode) {
        kfree(uprobe);
        return nullptr;
    }
    uprobe->offset = offset;
    init_rwsem(&uprobe->register_rwsem);
    init_rwsem(&uprobe->consumer_rwsem);
    INIT_LIST_HEAD(&uprobe->pending_list);
    set_bit(UPROBE_SKIP_SSTEP, &uprobe->flags);
    if (struct uprobe *cur = insert_uprobe(uprobe)) {
        iput(uprobe->inode);
        kfree(uprobe);
        return cur;
    }
    return uprobe;
}

// False when uc is on the list already: a second link would close a loop.
bool consumer_add(struct uprobe *uprobe, struct uprobe_consumer *uc)
{
    down_write(&uprobe->consumer_rwsem);
    bool fresh = true;
    for (struct uprobe_consumer *c = uprobe->consumers; c; c = c->next)
        fresh &= c != uc;
    if (fresh) {
        uc->next = uprobe->consumers;
        uprobe->consumers = uc;
    }
    up_write(&uprobe->consumer_rwsem);
    return fresh;
}

bool consumer_del(struct uprobe *uprobe, struct uprobe_consumer *uc)
{
    down_write(&uprobe->consumer_rwsem);
    bool found = false;
    for (struct uprobe_consumer **con = &uprobe->consumers; *con; con = &(*con)->next) {
        if (*con == uc) {
            *con = uc->next;
            found = true;
            break;
        }
    }
    up_write(&uprobe->consumer_rwsem);
    return found;
}

int __copy_insn(struct address_space *mapping, struct file *filp, void *insn, int nbytes,
                loff_t offset)
{
    pgoff_t index = (pgoff_t)(offset >> PAGE_SHIFT);
    struct page *page;
    if (mapping->a_ops->readpage) {
        page = read_cache_page(mapping, index, (filler_t *)mapping->a_ops->readpage, filp);
        if (IS_ERR(page))
            return (int)PTR_ERR(page);
    } else {
        // A file system that lives in the page cache alone (the initial
        // RAM file system) has no way to read, but has the page.
        page = find_get_page(mapping, index);
        if (!page)
            return -EIO;
        if (!PageUptodate(page)) {
            put_page(page);
            return -EIO;
        }
    }
    copy_from_page(page, (unsigned long)offset, insn, (size_t)nbytes);
    put_page(page);
    return 0;
}

// Up to 16 bytes; fewer at the end of the file, -EIO with none.
int copy_insn(struct uprobe *uprobe, struct file *filp)
{
    struct address_space *mapping = uprobe->inode->i_mapping;
    loff_t offs = uprobe->offset;
    u8 *insn = uprobe->arch.insn;
    int size = sizeof(uprobe->arch.insn), err = -EIO;
    do {
        if (offs >= i_size_read(uprobe->inode))
            break;
        int len = min(size, (int)(PAGE_SIZE - (offs & ~PAGE_MASK)));
        err = __copy_insn(mapping, filp, insn, len, offs);
        if (err)
            break;
        insn += len;
        offs += len;
        size -= len;
    } while (size);
    return err;
}

int prepare_uprobe(struct uprobe *uprobe, struct file *file, struct mm_struct *mm,
                   unsigned long vaddr)
{
    if (test_bit(UPROBE_COPY_INSN, &uprobe->flags))
        return 0;
    down_write(&uprobe->consumer_rwsem);
    int ret = 0;
    if (!test_bit(UPROBE_COPY_INSN, &uprobe->flags)) {
        ret = copy_insn(uprobe, file);
        if (!ret && is_swbp_insn(&uprobe->arch.insn[0]))
            ret = -ENOTSUPP;
        if (!ret)
            ret = arch_uprobe_analyze_insn(&uprobe->arch, mm, vaddr);
        if (!ret) {
            // The copy is complete before a hit may use it.
            smp_wmb();
            set_bit(UPROBE_COPY_INSN, &uprobe->flags);
        }
    }
    up_write(&uprobe->consumer_rwsem);
    return ret;
}

bool consumer_filter(struct uprobe_consumer *uc, enum uprobe_filter_ctx ctx, struct mm_struct *mm)
{
    return !uc->filter || uc->filter(uc, ctx, mm);
}

extern "C" {
static bool filter_chain(struct uprobe *uprobe, enum uprobe_filter_ctx ctx, struct mm_struct *mm)
{
    bool ret = false;
    down_read(&uprobe->consumer_rwsem);
    for (struct uprobe_consumer *uc = uprobe->consumers; uc && !ret; uc = uc->next)
        ret = consumer_filter(uc, ctx, mm);
    up_read(&uprobe->consumer_rwsem);
    return ret;
}

static int install_breakpoint(struct uprobe *uprobe, struct mm_struct *mm, struct vm_area_struct *vma,
                       unsigned long vaddr)
{
    int ret = prepare_uprobe(uprobe, vma->vm_file, mm, vaddr);
    if (ret)
        return ret;
    // Set before the byte is visible: a thread may hit it at once.
    bool first_uprobe = !test_bit(MMF_HAS_UPROBES, &mm->flags);
    if (first_uprobe)
        set_bit(MMF_HAS_UPROBES, &mm->flags);
    smp_mb();
    ret = set_swbp(&uprobe->arch, mm, vaddr);
    if (!ret)
        clear_bit(MMF_RECALC_UPROBES, &mm->flags);
    else if (first_uprobe)
        clear_bit(MMF_HAS_UPROBES, &mm->flags);
    return ret;
}
} // extern "C"

int remove_breakpoint(struct uprobe *uprobe, struct mm_struct *mm, unsigned long vaddr)
{
    set_bit(MMF_RECALC_UPROBES, &mm->flags);
    return set_orig_insn(&uprobe->arch, mm, vaddr);
}

extern "C" {
static void delete_uprobe(struct uprobe *uprobe)
{
    if (WARN_ON(!uprobe_is_active(uprobe)))
        return;
    {
        spin_guard g(&uprobes_treelock);
        rb_erase(&uprobe->rb_node, &uprobes_tree);
        RB_CLEAR_NODE(&uprobe->rb_node);
    }
    iput(uprobe->inode);
    put_uprobe(uprobe);
}
} // extern "C"

struct map_info *free_map_info(struct map_info *info)
{
    struct map_info *next = info->next;
    kfree(info);
    return next;
}

// Every suitable mapping of the page holding offset, each with a user
// reference on its space. Records are taken without sleeping under the
// mapping mutex; a shortfall is allocated outside it and the walk redone.
struct map_info *build_map_info(struct address_space *mapping, loff_t offset, bool is_register)
{
    unsigned long pgoff = (unsigned long)(offset >> PAGE_SHIFT);
    struct map_info *curr = nullptr, *prev = nullptr, *info;
    int more = 0;
again:
    mutex_lock(&mapping->i_mmap_mutex);
    for (struct vm_area_struct *vma = vma_interval_tree_iter_first(&mapping->i_mmap, pgoff, pgoff);
         vma; vma = vma_interval_tree_iter_next(vma, pgoff, pgoff)) {
        if (!valid_vma(vma, is_register))
            continue;
        if (!prev && !more) {
            prev = (struct map_info *)kmalloc(sizeof(*prev), GFP_NOWAIT | __GFP_NOWARN);
            if (prev)
                prev->next = nullptr;
        }
        if (!prev) {
            more++;
            continue;
        }
        if (!atomic_inc_not_zero(&vma->vm_mm->mm_users))
            continue;
        info = prev;
        prev = prev->next;
        info->next = curr;
        curr = info;
        info->mm = vma->vm_mm;
        info->vaddr = offset_to_vaddr(vma, offset);
    }
    mutex_unlock(&mapping->i_mmap_mutex);
    if (!more)
        goto out;
    prev = curr;
    while (curr) {
        mmput(curr->mm);
        curr = curr->next;
    }
    do {
        info = (struct map_info *)kmalloc(sizeof(*info), GFP_KERNEL);
        if (!info) {
            curr = (struct map_info *)ERR_PTR(-ENOMEM);
            goto out;
        }
        info->next = prev;
        prev = info;
    } while (--more);
    goto again;
out:
    while (prev)
        prev = free_map_info(prev);
    return curr;
}

extern "C" {
// Plants for consumer added (or removes, with null) in every mapping.
static int register_for_each_vma(struct uprobe *uprobe, struct uprobe_consumer *added)
{
    bool is_register = added != nullptr;
    int err = 0;
    percpu_down_write(&dup_mmap_sem);
    struct map_info *info = build_map_info(uprobe->inode->i_mapping, uprobe->offset, is_register);
    if (IS_ERR(info)) {
        err = (int)PTR_ERR(info);
        info = nullptr;
    }
    while (info) {
        struct mm_struct *mm = info->mm;
        if (!(err && is_register)) {
            down_write(&mm->mmap_sem);
            struct vm_area_struct *vma = find_vma(mm, info->vaddr);
            if (vma && valid_vma(vma, is_register) && file_inode(vma->vm_file) == uprobe->inode &&
                vma->vm_start <= info->vaddr &&
                vaddr_to_offset(vma, info->vaddr) == uprobe->offset) {
                if (is_register) {
                    if (consumer_filter(added, UPROBE_FILTER_REGISTER, mm))
                        err = install_breakpoint(uprobe, mm, vma, info->vaddr);
                } else if (test_bit(MMF_HAS_UPROBES, &mm->flags) &&
                           !filter_chain(uprobe, UPROBE_FILTER_UNREGISTER, mm)) {
                    err |= remove_breakpoint(uprobe, mm, info->vaddr);
                }
            }
            up_write(&mm->mmap_sem);
        }
        mmput(mm);
        info = free_map_info(info);
    }
    percpu_up_write(&dup_mmap_sem);
    return err;
}
} // extern "C"

// Under register_rwsem for writing.
void __uprobe_unregister(struct uprobe *uprobe, struct uprobe_consumer *uc)
{
    if (!consumer_del(uprobe, uc))
        return;
    int err = register_for_each_vma(uprobe, nullptr);
    if (!uprobe->consumers && !err)
        delete_uprobe(uprobe);
}

int __uprobe_register(struct uprobe *uprobe, struct uprobe_consumer *uc)
{
    if (!consumer_add(uprobe, uc))
        return -EBUSY;
    int err = register_for_each_vma(uprobe, uc);
    if (err)
        __uprobe_unregister(uprobe, uc);
    return err;
}

// Any uprobe of inode with an offset in [min, max], under uprobes_treelock.
struct rb_node *find_node_in_range(struct inode *inode, loff_t min, loff_t max)
{
    struct rb_node *n = uprobes_tree.rb_node;
    while (n) {
        struct uprobe *u = rb_entry(n, struct uprobe, rb_node);
        if ((unsigned long)inode < (unsigned long)u->inode)
            n = n->rb_left;
        else if ((unsigned long)inode > (unsigned long)u->inode)
            n = n->rb_right;
        else if (max < u->offset)
            n = n->rb_left;
        else if (min > u->offset)
            n = n->rb_right;
        else
            break;
    }
    return n;
}

// The uprobes of inode inside [start, end) of vma, referenced, on head.
void build_probe_list(struct inode *inode, struct vm_area_struct *vma, unsigned long start,
                      unsigned long end, struct list_head *head)
{
    loff_t min = vaddr_to_offset(vma, start), max = min + (end - start) - 1;
    spin_guard g(&uprobes_treelock);
    struct rb_node *n = find_node_in_range(inode, min, max);
    if (!n)
        return;
    for (struct rb_node *t = n; t; t = rb_prev(t)) {
        struct uprobe *u = rb_entry(t, struct uprobe, rb_node);
        if (u->inode != inode || u->offset < min)
            break;
        list_add(&u->pending_list, head);
        get_uprobe(u);
    }
    for (struct rb_node *t = n; (t = rb_next(t));) {
        struct uprobe *u = rb_entry(t, struct uprobe, rb_node);
        if (u->inode != inode || u->offset > max)
            break;
        list_add(&u->pending_list, head);
        get_uprobe(u);
    }
}

extern "C" {
static bool vma_has_uprobes(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    struct inode *inode = file_inode(vma->vm_file);
    loff_t min = vaddr_to_offset(vma, start), max = min + (end - start) - 1;
    spin_guard g(&uprobes_treelock);
    return find_node_in_range(inode, min, max) != nullptr;
}
} // extern "C"

// ---- The out-of-line page ----

// Publishes area as mm's unless another thread was first. Takes mmap_sem.
int xol_add_vma(struct mm_struct *mm, struct xol_area *area)
{
    int ret = -EALREADY;
    down_write(&mm->mmap_sem);
    if (!mm->uprobes_state.xol_area) {
        ret = 0;
        if (!area->vaddr) {
            area->vaddr = get_unmapped_area(nullptr, TASK_SIZE - PAGE_SIZE, PAGE_SIZE, 0, 0);
            if (area->vaddr & ~PAGE_MASK)
                ret = (int)area->vaddr;
        }
        if (!ret)
            ret = install_special_mapping(mm, area->vaddr, PAGE_SIZE,
                                          VM_EXEC | VM_MAYEXEC | VM_DONTCOPY | VM_IO,
                                          &area->page);
        if (!ret) {
            smp_wmb();
            mm->uprobes_state.xol_area = area;
        }
    }
    up_write(&mm->mmap_sem);
    return ret;
}

extern "C" {
static struct xol_area *__create_xol_area(unsigned long vaddr)
{
    struct mm_struct *mm = current->mm;
    struct xol_area *area = (struct xol_area *)kzalloc(sizeof(*area), GFP_KERNEL);
    if (!area)
        return nullptr;
    area->bitmap = (unsigned long *)kzalloc(sizeof(unsigned long), GFP_KERNEL);
    // Zeroed: the page is the process's to read.
    area->page = area->bitmap ? alloc_page(GFP_HIGHUSER | __GFP_ZERO) : nullptr;
    if (area->page) {
        area->vaddr = vaddr;
        init_waitqueue_head(&area->wq);
        set_bit(0, area->bitmap);
        atomic_set(&area->slot_count, 1);
        uprobe_opcode_t insn = UPROBE_SWBP_INSN;
        copy_to_page(area->page, 0, &insn, UPROBE_SWBP_INSN_SIZE);
        if (!xol_add_vma(mm, area))
            return area;
        __free_page(area->page);
    }
    kfree(area->bitmap);
    kfree(area);
    return nullptr;
}
} // extern "C"

struct xol_area *get_xol_area()
{
    struct mm_struct *mm = current->mm;
    if (!mm->uprobes_state.xol_area)
        __create_xol_area(0);
    struct xol_area *area = READ_ONCE(mm->uprobes_state.xol_area);
    smp_rmb();
    return area;
}

unsigned long xol_take_insn_slot(struct xol_area *area)
{
    unsigned long slot_nr;
    for (;;) {
        slot_nr = find_first_zero_bit(area->bitmap, UPROBE_XOL_SLOTS);
        if (slot_nr < UPROBE_XOL_SLOTS) {
            if (!test_and_set_bit((long)slot_nr, area->bitmap))
                break;
            continue;
        }
        wait_event(area->wq, atomic_read(&area->slot_count) < (int)UPROBE_XOL_SLOTS);
    }
    atomic_inc(&area->slot_count);
    return area->vaddr + slot_nr * UPROBE_XOL_SLOT_BYTES;
}

unsigned long xol_get_insn_slot(struct uprobe *uprobe)
{
    struct xol_area *area = get_xol_area();
    if (!area)
        return 0;
    unsigned long xol_vaddr = xol_take_insn_slot(area);
    copy_to_page(area->page, xol_vaddr, uprobe->arch.ixol, sizeof(uprobe->arch.ixol));
    return xol_vaddr;
}

extern "C" {
static void xol_free_insn_slot(struct task_struct *tsk)
{
    if (!tsk->mm || !tsk->mm->uprobes_state.xol_area || !tsk->utask)
        return;
    unsigned long slot_addr = tsk->utask->xol_vaddr;
    if (!slot_addr)
        return;
    struct xol_area *area = tsk->mm->uprobes_state.xol_area;
    if (slot_addr < area->vaddr || slot_addr >= area->vaddr + PAGE_SIZE)
        return;
    unsigned long slot_nr = (slot_addr - area->vaddr) / UPROBE_XOL_SLOT_BYTES;
    clear_bit((long)slot_nr, area->bitmap);
    atomic_dec(&area->slot_count);
    smp_mb__after_atomic();
    if (waitqueue_active(&area->wq))
        wake_up(&area->wq);
    tsk->utask->xol_vaddr = 0;
}
} // extern "C"

unsigned long get_trampoline_vaddr()
{
    struct xol_area *area = READ_ONCE(current->mm->uprobes_state.xol_area);
    return area ? area->vaddr : ~0UL;
}

// ---- Tasks ----

struct uprobe_task *get_utask()
{
    if (!current->utask)
        current->utask = (struct uprobe_task *)kzalloc(sizeof(struct uprobe_task), GFP_KERNEL);
    return current->utask;
}

struct return_instance *free_ret_instance(struct return_instance *ri)
{
    struct return_instance *next = ri->next;
    put_uprobe(ri->uprobe);
    kfree(ri);
    return next;
}

void uprobe_warn(struct task_struct *t, const char *msg)
{
    pr_warn("%s:%d failed to %s\n", t->comm, t->pid, msg);
}

int dup_utask(struct task_struct *t, struct uprobe_task *o_utask)
{
    struct uprobe_task *n_utask = (struct uprobe_task *)kzalloc(sizeof(*n_utask), GFP_KERNEL);
    if (!n_utask)
        return -ENOMEM;
    t->utask = n_utask;
    struct return_instance **p = &n_utask->return_instances;
    for (struct return_instance *o = o_utask->return_instances; o; o = o->next) {
        struct return_instance *n = (struct return_instance *)kmalloc(sizeof(*n), GFP_KERNEL);
        if (!n)
            return -ENOMEM;
        *n = *o;
        get_uprobe(n->uprobe);
        n->next = nullptr;
        *p = n;
        p = &n->next;
        n_utask->depth++;
    }
    return 0;
}

extern "C" {
static void dup_xol_work(struct callback_head *work)
{
    (void)work;
    if (current->flags & PF_EXITING)
        return;
    if (!__create_xol_area(current->utask->dup_xol_addr))
        uprobe_warn(current, "dup xol area");
}
} // extern "C"

// Messages a process can cause as often as it likes.
DEFINE_RATELIMIT_STATE(uretprobe_rs, 5 * HZ, 10);

void prepare_uretprobe(struct uprobe *uprobe, struct pt_regs *regs)
{
    if (!get_xol_area())
        return;
    struct uprobe_task *utask = get_utask();
    if (!utask)
        return;
    if (utask->depth >= MAX_URETPROBE_DEPTH) {
        if (__ratelimit(&uretprobe_rs))
            pr_info("omit uretprobe due to nestedness limit pid/tgid=%d/%d\n", current->pid,
                    current->tgid);
        return;
    }
    struct return_instance *ri = (struct return_instance *)kzalloc(sizeof(*ri), GFP_KERNEL);
    if (!ri)
        return;
    unsigned long trampoline_vaddr = get_trampoline_vaddr();
    unsigned long orig_ret_vaddr = arch_uretprobe_hijack_return_addr(trampoline_vaddr, regs);
    bool chained = false;
    if (orig_ret_vaddr == ~0UL)
        goto fail;
    if (orig_ret_vaddr == trampoline_vaddr) {
        if (!utask->return_instances) {
            // The program put the trampoline's address there itself.
            if (__ratelimit(&uretprobe_rs))
                pr_warn("unable to set uretprobe pid/tgid=%d/%d\n", current->pid,
                        current->tgid);
            goto fail;
        }
        chained = true;
        orig_ret_vaddr = utask->return_instances->orig_ret_vaddr;
    }
    ri->uprobe = get_uprobe(uprobe);
    ri->func = regs->ip;
    ri->orig_ret_vaddr = orig_ret_vaddr;
    ri->chained = chained;
    utask->depth++;
    ri->next = utask->return_instances;
    utask->return_instances = ri;
    return;
fail:
    kfree(ri);
}

// Removes uprobe's breakpoints from mm alone.
int unapply_uprobe(struct uprobe *uprobe, struct mm_struct *mm)
{
    int err = 0;
    down_read(&mm->mmap_sem);
    for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
        if (!valid_vma(vma, false) || file_inode(vma->vm_file) != uprobe->inode)
            continue;
        loff_t offset = (loff_t)vma->vm_pgoff << PAGE_SHIFT;
        if (uprobe->offset < offset || uprobe->offset >= offset + (vma->vm_end - vma->vm_start))
            continue;
        err |= remove_breakpoint(uprobe, mm, offset_to_vaddr(vma, uprobe->offset));
    }
    up_read(&mm->mmap_sem);
    return err;
}

void handler_chain(struct uprobe *uprobe, struct pt_regs *regs)
{
    int remove = UPROBE_HANDLER_REMOVE;
    bool need_prep = false;
    down_read(&uprobe->register_rwsem);
    for (struct uprobe_consumer *uc = uprobe->consumers; uc; uc = uc->next) {
        int rc = 0;
        if (uc->handler) {
            rc = uc->handler(uc, regs);
            WARN(rc & ~UPROBE_HANDLER_MASK, "bad rc=0x%x from %pf()\n", rc, (void *)uc->handler);
        }
        if (uc->ret_handler)
            need_prep = true;
        remove &= rc;
    }
    if (need_prep && !remove)
        prepare_uretprobe(uprobe, regs);
    if (remove && uprobe->consumers) {
        WARN_ON(!uprobe_is_active(uprobe));
        unapply_uprobe(uprobe, current->mm);
    }
    up_read(&uprobe->register_rwsem);
}

void handle_uretprobe_chain(struct return_instance *ri, struct pt_regs *regs)
{
    struct uprobe *uprobe = ri->uprobe;
    down_read(&uprobe->register_rwsem);
    for (struct uprobe_consumer *uc = uprobe->consumers; uc; uc = uc->next)
        if (uc->ret_handler)
            uc->ret_handler(uc, ri->func, regs);
    up_read(&uprobe->register_rwsem);
}

extern "C" {
static void handle_trampoline(struct pt_regs *regs)
{
    struct uprobe_task *utask = current->utask;
    struct return_instance *ri = utask->return_instances;
    regs->ip = ri->orig_ret_vaddr;
    for (;;) {
        handle_uretprobe_chain(ri, regs);
        bool chained = ri->chained;
        ri = free_ret_instance(ri);
        utask->depth--;
        // A chained instance always has an older one below it.
        if (!chained || WARN_ON_ONCE(!ri))
            break;
    }
    utask->return_instances = ri;
}
} // extern "C"

void mmf_recalc_uprobes(struct mm_struct *mm)
{
    for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
        if (!valid_vma(vma, false))
            continue;
        if (vma_has_uprobes(vma, vma->vm_start, vma->vm_end))
            return;
    }
    clear_bit(MMF_HAS_UPROBES, &mm->flags);
}

// 1 when a breakpoint byte is at vaddr, 0 when not, or a negative error.
int is_trap_at_addr(struct mm_struct *mm, unsigned long vaddr)
{
    uprobe_opcode_t opcode;
    pagefault_disable();
    unsigned long left = __copy_from_user_inatomic(&opcode, user_ptr<const void>(vaddr),
                                                   sizeof(opcode));
    pagefault_enable();
    if (left) {
        struct page *page;
        long got = get_user_pages(nullptr, mm, vaddr, 1, 0, 1, &page, nullptr);
        if (got <= 0)
            return got < 0 ? (int)got : -EFAULT;
        copy_from_page(page, vaddr, &opcode, sizeof(opcode));
        put_page(page);
    }
    return is_swbp_insn(&opcode);
}

struct uprobe *find_active_uprobe(unsigned long bp_vaddr, int *is_swbp)
{
    struct mm_struct *mm = current->mm;
    struct uprobe *uprobe = nullptr;
    down_read(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, bp_vaddr);
    if (vma && vma->vm_start <= bp_vaddr) {
        if (valid_vma(vma, false))
            uprobe = find_uprobe(file_inode(vma->vm_file), vaddr_to_offset(vma, bp_vaddr));
        if (!uprobe)
            *is_swbp = is_trap_at_addr(mm, bp_vaddr);
    } else {
        *is_swbp = -EFAULT;
    }
    if (!uprobe && test_and_clear_bit(MMF_RECALC_UPROBES, &mm->flags))
        mmf_recalc_uprobes(mm);
    up_read(&mm->mmap_sem);
    return uprobe;
}

bool can_skip_sstep(struct uprobe *uprobe, struct pt_regs *regs)
{
    if (test_bit(UPROBE_SKIP_SSTEP, &uprobe->flags)) {
        if (arch_uprobe_skip_sstep(&uprobe->arch, regs))
            return true;
        clear_bit(UPROBE_SKIP_SSTEP, &uprobe->flags);
    }
    return false;
}

// Keeps the caller's reference on uprobe on success.
int pre_ssout(struct uprobe *uprobe, struct pt_regs *regs, unsigned long bp_vaddr)
{
    struct uprobe_task *utask = get_utask();
    if (!utask)
        return -ENOMEM;
    unsigned long xol_vaddr = xol_get_insn_slot(uprobe);
    if (!xol_vaddr)
        return -ENOMEM;
    utask->xol_vaddr = xol_vaddr;
    utask->vaddr = bp_vaddr;
    if (int err = arch_uprobe_pre_xol(&uprobe->arch, regs)) {
        xol_free_insn_slot(current);
        return err;
    }
    utask->active_uprobe = uprobe;
    utask->state = UTASK_SSTEP;
    return 0;
}

void handle_swbp(struct pt_regs *regs)
{
    unsigned long bp_vaddr = uprobe_get_swbp_addr(regs);
    if (bp_vaddr == get_trampoline_vaddr()) {
        if (current->utask && current->utask->return_instances) {
            handle_trampoline(regs);
            return;
        }
        if (__ratelimit(&uretprobe_rs))
            pr_warn("unable to handle uretprobe pid/tgid=%d/%d\n", current->pid, current->tgid);
    }
    int is_swbp = 0;
    struct uprobe *uprobe = find_active_uprobe(bp_vaddr, &is_swbp);
    if (!uprobe) {
        if (is_swbp > 0)
            send_sig(SIGTRAP, current, 0);      // a breakpoint of the program's own
        else
            regs->ip = bp_vaddr;                // gone meanwhile: run the byte again
        return;
    }
    regs->ip = bp_vaddr;
    if (test_bit(UPROBE_COPY_INSN, &uprobe->flags)) {
        smp_rmb();
        if (get_utask()) {
            handler_chain(uprobe, regs);
            if (!can_skip_sstep(uprobe, regs) && !pre_ssout(uprobe, regs, bp_vaddr))
                return;
        }
    }
    put_uprobe(uprobe);
}

extern "C" {
static void handle_singlestep(struct uprobe_task *utask, struct pt_regs *regs)
{
    struct uprobe *uprobe = utask->active_uprobe;
    if (utask->state == UTASK_SSTEP_ACK)
        (void)arch_uprobe_post_xol(&uprobe->arch, regs);
    else if (utask->state == UTASK_SSTEP_TRAPPED)
        arch_uprobe_abort_xol(&uprobe->arch, regs);
    else
        WARN_ON_ONCE(1);
    put_uprobe(uprobe);
    utask->active_uprobe = nullptr;
    utask->state = UTASK_RUNNING;
    xol_free_insn_slot(current);
    spin_lock_irq(&current->sighand->siglock);
    recalc_sigpending();
    spin_unlock_irq(&current->sighand->siglock);
}
} // extern "C"

} // namespace

extern "C" {

struct notifier_block uprobe_exception_nb = {
    .notifier_call = arch_uprobe_exception_notify,
    .next = nullptr,
    .priority = 0x7ffffffe,     // just below the hardware breakpoints
};

} // extern "C"

namespace {

// Before any process with an address space forks.
int __init uprobes_dup_sem_init(void)
{
    return percpu_init_rwsem(&dup_mmap_sem);
}
core_initcall(uprobes_dup_sem_init);

extern "C" {
static int __init init_uprobes(void)
{
    for (auto &m : uprobes_mmap_mutex)
        mutex_init(&m);
    if (!dup_mmap_sem.fast_read_ctr)
        return -ENOMEM;
    return register_die_notifier(&uprobe_exception_nb);
}
} // extern "C"
__initcall(init_uprobes);

} // namespace

extern "C" {

int uprobe_write_opcode(struct mm_struct *mm, unsigned long vaddr, uprobe_opcode_t opcode)
{
    for (;;) {
        struct page *old_page;
        struct vm_area_struct *vma;
        long got = get_user_pages(nullptr, mm, vaddr, 1, 0, 1, &old_page, &vma);
        if (got <= 0)
            return got < 0 ? (int)got : -EFAULT;
        int ret = verify_opcode(old_page, vaddr, &opcode);
        if (ret > 0) {
            ret = anon_vma_prepare(vma);
            if (!ret) {
                ret = -ENOMEM;
                if (struct page *new_page = alloc_page(GFP_HIGHUSER_MOVABLE)) {
                    SetPageUptodate(new_page);
                    copy_highpage(new_page, old_page);
                    copy_to_page(new_page, vaddr, &opcode, UPROBE_SWBP_INSN_SIZE);
                    ret = __replace_page(vma, vaddr, old_page, new_page);
                    put_page(new_page);
                }
            }
        }
        put_page(old_page);
        if (ret != -EAGAIN)
            return ret;
    }
}

int uprobe_register(struct inode *inode, loff_t offset, struct uprobe_consumer *uc)
{
    if (!uc->handler && !uc->ret_handler)
        return -EINVAL;
    // Read consistently under the size counter.
    if (offset < 0 || offset > i_size_read(inode))
        return -EINVAL;
    for (;;) {
        struct uprobe *uprobe = alloc_uprobe(inode, offset);
        if (!uprobe)
            return -ENOMEM;
        int ret = -EAGAIN;
        down_write(&uprobe->register_rwsem);
        if (likely(uprobe_is_active(uprobe)))
            ret = __uprobe_register(uprobe, uc);
        up_write(&uprobe->register_rwsem);
        put_uprobe(uprobe);
        if (ret != -EAGAIN)
            return ret;
    }
}
EXPORT_SYMBOL_GPL(uprobe_register);

void uprobe_unregister(struct inode *inode, loff_t offset, struct uprobe_consumer *uc)
{
    struct uprobe *uprobe = find_uprobe(inode, offset);
    if (!uprobe)
        return;
    down_write(&uprobe->register_rwsem);
    __uprobe_unregister(uprobe, uc);
    up_write(&uprobe->register_rwsem);
    put_uprobe(uprobe);
}
EXPORT_SYMBOL_GPL(uprobe_unregister);

int uprobe_apply(struct inode *inode, loff_t offset, struct uprobe_consumer *uc, bool add)
{
    struct uprobe *uprobe = find_uprobe(inode, offset);
    if (!uprobe)
        return -ENOENT;
    int ret = -ENOENT;
    down_write(&uprobe->register_rwsem);
    for (struct uprobe_consumer *con = uprobe->consumers; con; con = con->next) {
        if (con == uc) {
            ret = register_for_each_vma(uprobe, add ? uc : nullptr);
            break;
        }
    }
    up_write(&uprobe->register_rwsem);
    put_uprobe(uprobe);
    return ret;
}

int uprobe_mmap(struct vm_area_struct *vma)
{
    if (no_uprobe_events() || !valid_vma(vma, true))
        return 0;
    struct inode *inode = file_inode(vma->vm_file);
    if (!inode)
        return 0;
    LIST_HEAD(tmp_list);
    mutex_guard g(uprobes_mmap_hash(inode));
    build_probe_list(inode, vma, vma->vm_start, vma->vm_end, &tmp_list);
    struct uprobe *uprobe, *u;
    list_for_each_entry_safe(uprobe, u, &tmp_list, pending_list) {
        if (!fatal_signal_pending(current) &&
            filter_chain(uprobe, UPROBE_FILTER_MMAP, vma->vm_mm))
            (void)install_breakpoint(uprobe, vma->vm_mm, vma,
                                     offset_to_vaddr(vma, uprobe->offset));
        put_uprobe(uprobe);
    }
    return 0;
}

void uprobe_munmap(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    if (no_uprobe_events() || !valid_vma(vma, false))
        return;
    struct mm_struct *mm = vma->vm_mm;
    if (!atomic_read(&mm->mm_users))
        return;
    if (!test_bit(MMF_HAS_UPROBES, &mm->flags) || test_bit(MMF_RECALC_UPROBES, &mm->flags))
        return;
    if (vma_has_uprobes(vma, start, end))
        set_bit(MMF_RECALC_UPROBES, &mm->flags);
}

void uprobe_start_dup_mmap(void)
{
    percpu_down_read(&dup_mmap_sem);
}

void uprobe_end_dup_mmap(void)
{
    percpu_up_read(&dup_mmap_sem);
}

void uprobe_dup_mmap(struct mm_struct *oldmm, struct mm_struct *newmm)
{
    newmm->uprobes_state.xol_area = nullptr;
    if (test_bit(MMF_HAS_UPROBES, &oldmm->flags)) {
        set_bit(MMF_HAS_UPROBES, &newmm->flags);
        // Mappings left out of the copy may have held the probes.
        set_bit(MMF_RECALC_UPROBES, &newmm->flags);
    }
}

void uprobe_copy_process(struct task_struct *t, unsigned long flags)
{
    struct uprobe_task *utask = current->utask;
    struct mm_struct *mm = current->mm;
    t->utask = nullptr;
    if (!utask || !utask->return_instances)
        return;
    if (mm == t->mm && !(flags & CLONE_VFORK))
        return;
    if (dup_utask(t, utask)) {
        uprobe_warn(t, "dup ret instances");
        return;
    }
    struct xol_area *area = mm->uprobes_state.xol_area;
    if (!area) {
        uprobe_warn(t, "dup xol area");
        return;
    }
    if (mm == t->mm)
        return;
    t->utask->dup_xol_addr = area->vaddr;
    init_task_work(&t->utask->dup_xol_work, dup_xol_work);
    (void)task_work_add(t, &t->utask->dup_xol_work, true);
}

void uprobe_free_utask(struct task_struct *t)
{
    struct uprobe_task *utask = t->utask;
    if (!utask)
        return;
    // A child that never reached user mode still has its area's work queued
    // inside utask.
    if (t == current)
        task_work_cancel(t, dup_xol_work);
    if (utask->active_uprobe)
        put_uprobe(utask->active_uprobe);
    for (struct return_instance *ri = utask->return_instances; ri;)
        ri = free_ret_instance(ri);
    xol_free_insn_slot(t);
    kfree(utask);
    t->utask = nullptr;
}

void uprobe_clear_state(struct mm_struct *mm)
{
    struct xol_area *area = mm->uprobes_state.xol_area;
    if (!area)
        return;
    put_page(area->page);
    kfree(area->bitmap);
    kfree(area);
    mm->uprobes_state.xol_area = nullptr;
}

bool uprobe_deny_signal(void)
{
    struct task_struct *t = current;
    struct uprobe_task *utask = t->utask;
    if (!utask || !utask->active_uprobe)
        return false;
    WARN_ON_ONCE(utask->state != UTASK_SSTEP);
    if (signal_pending_flag(t)) {
        spin_lock_irq(&t->sighand->siglock);
        clear_tsk_thread_flag(t, TIF_SIGPENDING);
        spin_unlock_irq(&t->sighand->siglock);
        if (__fatal_signal_pending(t) || arch_uprobe_xol_was_trapped(t)) {
            utask->state = UTASK_SSTEP_TRAPPED;
            set_tsk_thread_flag(t, TIF_UPROBE);
            set_tsk_thread_flag(t, TIF_NOTIFY_RESUME);
        }
    }
    return true;
}

int uprobe_pre_sstep_notifier(struct pt_regs *regs)
{
    (void)regs;
    if (!current->mm)
        return 0;
    if (!test_bit(MMF_HAS_UPROBES, &current->mm->flags) &&
        (!current->utask || !current->utask->return_instances))
        return 0;
    set_thread_flag(TIF_UPROBE);
    return 1;
}

int uprobe_post_sstep_notifier(struct pt_regs *regs)
{
    (void)regs;
    struct uprobe_task *utask = current->utask;
    if (!current->mm || !utask || !utask->active_uprobe)
        return 0;
    utask->state = UTASK_SSTEP_ACK;
    set_thread_flag(TIF_UPROBE);
    return 1;
}

void uprobe_notify_resume(struct pt_regs *regs)
{
    clear_thread_flag(TIF_UPROBE);
    struct uprobe_task *utask = current->utask;
    if (utask && utask->active_uprobe)
        handle_singlestep(utask, regs);
    else
        handle_swbp(regs);
}

unsigned long uprobe_get_swbp_addr(struct pt_regs *regs)
{
    return regs->ip - UPROBE_SWBP_INSN_SIZE;
}

} // extern "C"
