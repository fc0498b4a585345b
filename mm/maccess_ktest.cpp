// Copies from and to kernel addresses that may be unmapped report -EFAULT
// (after copying what came before the fault) and leave the address limit
// as it was; a region with a stacked file keeps one reference on each file
// per region through splits and unmaps, and shows the stacked one.
#include <tovra/ktest.h>
#include <tovra/uaccess.h>
#include <tovra/vmalloc.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/shmem_fs.h>
#include <tovra/file.h>
#include <tovra/fs_file.h>
#include <tovra/string.h>
#include "borrowed_space_ktest.h"

KTEST(maccess, probes_report_faults_and_keep_the_limit)
{
    // The page after a vmalloc area is its unmapped guard.
    char *area = (char *)vmalloc(PAGE_SIZE);
    KASSERT(area);
    char *guard = area + PAGE_SIZE;
    char buf[16];

    const bool limits[] = {false, true};
    for (bool kernel_limit : limits) {
        mm_segment_t outer = get_fs();
        if (kernel_limit)
            set_fs(KERNEL_DS);
        mm_segment_t before = get_fs();
        memset(area, 0x3c, PAGE_SIZE);

        memset(buf, 0, sizeof buf);
        KEXPECT_EQ(probe_kernel_read(buf, area, 8), 0L);
        KEXPECT_EQ(buf[7], (char)0x3c);
        KEXPECT_EQ(__probe_kernel_read(buf, guard, 8), (long)-EFAULT);
        memset(buf, 0, sizeof buf);
        KEXPECT_EQ(probe_kernel_read(buf, guard - 8, 16), (long)-EFAULT, "across the end");
        KEXPECT_EQ(buf[7], (char)0x3c, "the part before the fault is copied");

        memset(buf, 0x5e, sizeof buf);
        KEXPECT_EQ(probe_kernel_write(area, buf, 8), 0L);
        KEXPECT_EQ(area[7], (char)0x5e);
        KEXPECT_EQ(__probe_kernel_write(guard, buf, 8), (long)-EFAULT);
        KEXPECT(segment_eq(get_fs(), before), "limit as it was (kernel limit %d)",
                kernel_limit);
        set_fs(outer);
    }
    vfree(area);
}

KTEST(vma_file, stacked_file_references_follow_the_regions)
{
    borrowed_space s;
    KASSERT(s.mm);
    struct file *file = shmem_file_setup("ktest-lower", 4 * PAGE_SIZE, 0);
    KASSERT(!IS_ERR(file));
    struct file *upper = shmem_file_setup("ktest-upper", 4 * PAGE_SIZE, 0);
    KASSERT(!IS_ERR(upper));
    long file0 = file_count(file), upper0 = file_count(upper);

    unsigned long addr = vm_mmap(file, 0, 4 * PAGE_SIZE, PROT_READ, MAP_SHARED, 0);
    KASSERT(addr < TASK_SIZE);
    struct vm_area_struct *vma = find_vma(s.mm, addr);
    KASSERT(vma);
    KEXPECT(vma_do_pr_or_file(vma) == file, "no stacked file: the file itself");
    vma->vm_prfile = get_file(upper);
    KEXPECT(vma_do_pr_or_file(vma) == upper);

    // A hole in the middle: two regions, each holding both files.
    KEXPECT_EQ(vm_munmap(addr + PAGE_SIZE, PAGE_SIZE), 0);
    KEXPECT_EQ(file_count(file) - file0, 2L);
    KEXPECT_EQ(file_count(upper) - upper0, 2L);
    struct vm_area_struct *tail = find_vma(s.mm, addr + 2 * PAGE_SIZE);
    KASSERT(tail && tail != vma);
    KEXPECT(tail->vm_prfile == upper);

    KEXPECT_EQ(vm_munmap(addr, 4 * PAGE_SIZE), 0);
    KEXPECT_EQ(file_count(file) - file0, 0L);
    KEXPECT_EQ(file_count(upper) - upper0, 0L);
    fput(upper);
    fput(file);
    flush_delayed_fput();
}
