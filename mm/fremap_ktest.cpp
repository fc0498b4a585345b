// Non-linear file mappings: remap_file_pages on a tmpfs file makes the
// region non-linear and its slots show the requested file pages (faulted
// at once, or through file entries with MAP_NONBLOCK); reclaim's unmap of
// such a page leaves a file entry that faults the same page back; bad
// requests are refused; a file whose device accounts dirty pages gets a
// linear region of its own instead.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/rmap.h>
#include <tovra/shmem_fs.h>
#include <tovra/pagemap.h>
#include <tovra/highmem.h>
#include <tovra/file.h>
#include <tovra/fs_file.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/testblk.h>
#include <tovra/genhd.h>
#include <tovra/kdev_t.h>
#include <tovra/stat.h>
#include <tovra/backing-dev.h>
#include <uapi/tovra/fcntl.h>
#include <x86/pgtable.h>
#include "borrowed_space_ktest.h"

namespace {

constexpr unsigned long NPAGES = 8;

u32 tag(unsigned long index) { return 0x7e000000U + (u32)index; }

// A tmpfs file of NPAGES pages, the first word of page i holding tag(i),
// mapped shared.
struct mapped_tmpfs {
    struct file *file = nullptr;
    unsigned long addr = -ENOMEM;

    explicit mapped_tmpfs(unsigned long flags = MAP_SHARED)
    {
        struct file *f = shmem_file_setup("ktest-fremap", NPAGES * PAGE_SIZE, 0);
        if (IS_ERR(f))
            return;
        file = f;
        for (unsigned long i = 0; i < NPAGES; i++) {
            struct page *page;
            if (shmem_getpage(file_inode(file), i, &page, SGP_CACHE, nullptr))
                return;
            u32 *p = (u32 *)kmap_atomic(page);
            p[0] = tag(i);
            kunmap_atomic(p);
            set_page_dirty(page);
            unlock_page(page);
            put_page(page);
        }
        addr = vm_mmap(file, 0, NPAGES * PAGE_SIZE, PROT_READ | PROT_WRITE, flags, 0);
    }
    ~mapped_tmpfs()
    {
        if (addr < TASK_SIZE)
            vm_munmap(addr, NPAGES * PAGE_SIZE);
        if (file) {
            fput(file);
            flush_delayed_fput();
        }
    }
    mapped_tmpfs(const mapped_tmpfs &) = delete;
    mapped_tmpfs &operator=(const mapped_tmpfs &) = delete;

    bool ok() const { return file && addr < TASK_SIZE; }
    unsigned long page_addr(unsigned long i) const { return addr + i * PAGE_SIZE; }
    u32 read(unsigned long i) const
    {
        u32 v = 0;
        if (get_user(v, user_ptr<u32>(page_addr(i))))
            return 0;
        return v;
    }
};

long remap(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
           unsigned long flags)
{
    return sys_remap_file_pages(start, size, prot, pgoff, flags);
}

// The PTE at addr, read under no lock (the test thread alone uses the space).
pte_t pte_at(struct mm_struct *mm, unsigned long addr)
{
    pmd_t *pmd = mm_find_pmd(mm, addr);
    if (!pmd)
        return __pte(0);
    pte_t *ptep = pte_offset_map(pmd, addr);
    pte_t pte = *ptep;
    pte_unmap(ptep);
    return pte;
}

struct page *file_page(struct file *file, pgoff_t index)
{
    struct page *page = find_get_page(file->f_mapping, index);
    return radix_tree_exceptional_entry(page) ? nullptr : page;
}

// Slot 0 remapped to file page 6 and read: that page, referenced, or NULL.
struct page *remapped_slot_page(const mapped_tmpfs &m)
{
    if (remap(m.page_addr(0), PAGE_SIZE, 0, 6, 0) || m.read(0) != tag(6))
        return nullptr;
    return file_page(m.file, 6);
}

} // namespace

KTEST(fremap, slots_show_the_requested_pages)
{
    borrowed_space s;
    KASSERT(s.mm);
    mapped_tmpfs m;
    KASSERT(m.ok());
    KEXPECT_EQ(remap(m.page_addr(1), 2 * PAGE_SIZE, 0, 5, 0), 0L);
    struct vm_area_struct *vma = find_vma(s.mm, m.addr);
    KASSERT(vma);
    KEXPECT(vma->vm_flags & VM_NONLINEAR);
    KEXPECT(!list_empty(&m.file->f_mapping->i_mmap_nonlinear));
    KEXPECT_EQ(m.read(0), tag(0));
    KEXPECT_EQ(m.read(1), tag(5));
    KEXPECT_EQ(m.read(2), tag(6));
    KEXPECT_EQ(m.read(3), tag(3));

    // A write through the slot reaches file page 5.
    KEXPECT_EQ(put_user(0xfeedU, user_ptr<u32>(m.page_addr(1))), 0);
    struct page *page = file_page(m.file, 5);
    KASSERT(page);
    u32 *p = (u32 *)kmap_atomic(page);
    KEXPECT_EQ(p[0], 0xfeedU);
    kunmap_atomic(p);
    put_page(page);

    // Without population the slot holds a file entry until the access.
    KEXPECT_EQ(remap(m.page_addr(4), PAGE_SIZE, 0, 0, MAP_NONBLOCK), 0L);
    pte_t pte = pte_at(s.mm, m.page_addr(4));
    KEXPECT(pte_file(pte) && pte_to_pgoff(pte) == 0, "a file entry for page 0");
    KEXPECT_EQ(m.read(4), tag(0));
    KEXPECT(pte_present(pte_at(s.mm, m.page_addr(4))));
}

KTEST(fremap, requests_refused_or_needing_nothing)
{
    borrowed_space s;
    KASSERT(s.mm);
    mapped_tmpfs m;
    KASSERT(m.ok());
    mapped_tmpfs priv(MAP_PRIVATE);
    KASSERT(priv.ok());
    struct {
        unsigned long start, size, prot, pgoff;
        long want;
        const char *what;
    } cases[] = {
        {m.addr, PAGE_SIZE, PROT_READ, 3, -EINVAL, "protection given"},
        {priv.addr, PAGE_SIZE, 0, 3, -EINVAL, "private mapping"},
        {m.page_addr(NPAGES - 1), 2 * PAGE_SIZE, 0, 3, -EINVAL, "past the region's end"},
        {m.addr, 0, 0, 3, -EINVAL, "empty"},
        {m.addr, 2 * PAGE_SIZE, 0, ~0UL, -EINVAL, "offset wraps"},
        {m.page_addr(2), 2 * PAGE_SIZE, 0, 2, 0, "the linear offset"},
    };
    for (auto &c : cases)
        KEXPECT_EQ(remap(c.start, c.size, c.prot, c.pgoff, 0), c.want, "%s", c.what);
    struct vm_area_struct *vma = find_vma(s.mm, m.addr);
    KASSERT(vma);
    KEXPECT(!(vma->vm_flags & VM_NONLINEAR), "no request made it non-linear");
    KEXPECT(list_empty(&m.file->f_mapping->i_mmap_nonlinear));
}

// Reclaim unmaps a page of a non-linear region through the cluster scan:
// a used page only loses its young bit the first time; then its slot
// holds a file entry, and the next access faults the same page back.
KTEST(fremap, unmap_leaves_a_file_entry)
{
    borrowed_space s;
    KASSERT(s.mm);
    mapped_tmpfs m;
    KASSERT(m.ok());
    struct page *page = remapped_slot_page(m);
    KASSERT(page, "slot 0 shows file page 6");
    lock_page(page);
    KEXPECT_EQ(page_mapcount(page), 1);
    try_to_unmap(page, TTU_UNMAP);
    KEXPECT_EQ(page_mapcount(page), 1, "young: it stays once");
    KEXPECT(find_vma(s.mm, m.addr)->vm_private_data == nullptr,
            "a whole scan forgets where it stopped");
    KEXPECT_EQ(try_to_unmap(page, TTU_UNMAP), (int)UNMAP_SUCCESS);
    KEXPECT_EQ(page_mapcount(page), 0);
    unlock_page(page);
    pte_t pte = pte_at(s.mm, m.page_addr(0));
    KEXPECT(pte_file(pte) && pte_to_pgoff(pte) == 6, "a file entry for page 6");
    KEXPECT_EQ(m.read(0), tag(6));
    KEXPECT_EQ(page_mapcount(page), 1);
    put_page(page);
}

// A locked non-linear region keeps its pages from the cluster scan, also
// while its mmap_sem is busy and the scan cannot confirm the lock: then
// the page stays as it is; once the lock comes at once it is marked.
KTEST(fremap, locked_region_keeps_its_pages)
{
    borrowed_space s;
    KASSERT(s.mm);
    mapped_tmpfs m;
    KASSERT(m.ok());
    struct page *page = remapped_slot_page(m);
    KASSERT(page, "slot 0 shows file page 6");
    struct vm_area_struct *vma = find_vma(s.mm, m.addr);
    KASSERT(vma);
    down_write(&s.mm->mmap_sem);
    vma->vm_flags |= VM_LOCKED;
    lock_page(page);
    // Twice: a scan that unmaps takes the young bit the first time.
    for (int round = 0; round < 2; round++) {
        KEXPECT_EQ(try_to_unmap(page, TTU_UNMAP), (int)UNMAP_AGAIN, "round %d", round);
        KEXPECT_EQ(page_mapcount(page), 1, "round %d", round);
    }
    KEXPECT(!PageMlocked(page));
    up_write(&s.mm->mmap_sem);
    KEXPECT_EQ(try_to_unmap(page, TTU_UNMAP), (int)UNMAP_MLOCK);
    KEXPECT_EQ(page_mapcount(page), 1);
    KEXPECT(PageMlocked(page));
    unlock_page(page);
    KEXPECT(pte_present(pte_at(s.mm, m.page_addr(0))));
    KEXPECT_EQ(m.read(0), tag(6));
    down_write(&s.mm->mmap_sem);
    vma->vm_flags &= ~VM_LOCKED;
    up_write(&s.mm->mmap_sem);
    put_page(page);
}

// A block device accounts dirty pages: the remapped piece becomes a linear
// region of its own.
KTEST(fremap, dirty_accounting_file_gets_its_own_region)
{
    struct testblk_config cfg;
    testblk_default_config(&cfg);
    cfg.sectors = NPAGES * 8;
    cfg.deferred = false;
    cfg.latency_ms = 0;
    struct testblk_dev *dev = testblk_create(&cfg);
    KASSERT(!IS_ERR_OR_NULL(dev));
    char path[32];
    snprintf(path, sizeof(path), "/fremapdisk%d", dev->index);
    struct file *file;
    {
        ktest_fs::kernel_ds ds;
        sys_unlink(user_ptr<const char>((unsigned long)path));
        KASSERT(sys_mknod(user_ptr<const char>((unsigned long)path), S_IFBLK | 0600,
                          new_encode_dev(disk_devt(dev->disk))) == 0);
        file = filp_open(path, O_RDWR, 0);
    }
    KASSERT(!IS_ERR(file));
    KEXPECT(mapping_cap_account_dirty(file->f_mapping));
    {
        borrowed_space s;
        KASSERT(s.mm);
        unsigned long addr = vm_mmap(file, 0, NPAGES * PAGE_SIZE, PROT_READ | PROT_WRITE,
                                     MAP_SHARED, 0);
        KASSERT(addr < TASK_SIZE);
        KEXPECT_EQ(remap(addr + 2 * PAGE_SIZE, 2 * PAGE_SIZE, 0, 6, 0), 0L);
        struct vm_area_struct *vma = find_vma(s.mm, addr + 2 * PAGE_SIZE);
        KASSERT(vma);
        KEXPECT_EQ(vma->vm_start, addr + 2 * PAGE_SIZE);
        KEXPECT_EQ(vma->vm_end, addr + 4 * PAGE_SIZE);
        KEXPECT_EQ(vma->vm_pgoff, 6UL);
        KEXPECT(!(vma->vm_flags & VM_NONLINEAR));
        KEXPECT_EQ(find_vma(s.mm, addr)->vm_end, addr + 2 * PAGE_SIZE);
        vm_munmap(addr, NPAGES * PAGE_SIZE);
    }
    fput(file);
    flush_delayed_fput();
    ktest_fs::kernel_ds ds;
    sys_unlink(user_ptr<const char>((unsigned long)path));
    testblk_destroy(dev);
}
