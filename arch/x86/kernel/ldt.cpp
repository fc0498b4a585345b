// Local descriptor tables of address spaces: modify_ldt, their growth,
// their copy at fork and their release.
#include <tovra/sched.h>
#include <tovra/errno.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/mutex.h>
#include <tovra/gfp.h>
#include <tovra/vmalloc.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/compiler.h>
#include <x86/ldt.h>
#include <x86/desc.h>
#include <x86/mmu_context.h>

#define LDT_DEFAULT_BYTES (5 * LDT_ENTRY_SIZE)  // what the old default table read gave

extern "C" {

// One page holds LDT_ALLOC_STEP entries; larger tables are virtually
// contiguous.
static void *ldt_alloc(int entries)
{
    if (entries * LDT_ENTRY_SIZE > (int)PAGE_SIZE)
        return vmalloc(entries * LDT_ENTRY_SIZE);
    return (void *)get_zeroed_page(GFP_KERNEL);
}

static void ldt_free(void *ldt, int entries)
{
    if (entries * LDT_ENTRY_SIZE > (int)PAGE_SIZE)
        vfree(ldt);
    else
        __free_page(virt_to_page(ldt));
}

// Another CPU reloads the table if it runs the address space.
static void flush_ldt(void *info)
{
    if (current->active_mm == (struct mm_struct *)info)
        load_LDT_nolock(&current->active_mm->context);
}

// Grows pc to hold at least mincount entries. The caller holds pc->lock.
static int alloc_ldt(mm_context_t *pc, int mincount, int reload)
{
    if (mincount <= pc->size)
        return 0;
    int oldsize = pc->size;
    mincount = (mincount + LDT_ALLOC_STEP - 1) & ~(LDT_ALLOC_STEP - 1);
    auto *newldt = (struct desc_struct *)ldt_alloc(mincount);
    if (!newldt)
        return -ENOMEM;
    if (oldsize)
        memcpy(newldt, pc->ldt, oldsize * LDT_ENTRY_SIZE);
    memset(newldt + oldsize, 0, (mincount - oldsize) * LDT_ENTRY_SIZE);
    paravirt_alloc_ldt(newldt, (unsigned int)mincount);

    // Readers without the lock see the new table before its new size.
    struct desc_struct *oldldt = pc->ldt;
    smp_wmb();
    pc->ldt = newldt;
    smp_wmb();
    pc->size = mincount;
    smp_wmb();

    if (reload) {
        struct mm_struct *mm = container_of(pc, struct mm_struct, context);
        preempt_disable();
        load_LDT_nolock(pc);
        if (!cpumask_equal(mm_cpumask(mm), cpumask_of(smp_processor_id())))
            smp_call_function(flush_ldt, mm, 1);
        preempt_enable();
    }
    if (oldsize) {
        paravirt_free_ldt(oldldt, (unsigned int)oldsize);
        ldt_free(oldldt, oldsize);
    }
    return 0;
}

// Entry by entry through the processor operations: a guest may keep the
// table's pages read-only and take the writes itself.
static int copy_ldt(mm_context_t *dst, const mm_context_t *src)
{
    int err = alloc_ldt(dst, src->size, 0);
    if (err < 0)
        return err;
    for (int i = 0; i < src->size; i++)
        write_ldt_entry(dst->ldt, i, &src->ldt[i]);
    return 0;
}

// A new address space: empty, or a copy of the caller's table at fork (mm
// starts as a copy of the parent's, pointer included).
int init_new_context(struct task_struct *tsk, struct mm_struct *mm)
{
    mutex_init(&mm->context.lock);
    mm->context.ldt = nullptr;
    mm->context.size = 0;
    struct mm_struct *old_mm = current->mm;
    if (old_mm && old_mm->context.size > 0) {
        mutex_lock(&old_mm->context.lock);
        int err = copy_ldt(&mm->context, &old_mm->context);
        mutex_unlock(&old_mm->context.lock);
        return err;
    }
    return 0;
}

void destroy_context(struct mm_struct *mm)
{
    if (mm->context.size) {
        if (mm == current->active_mm)
            clear_LDT();
        paravirt_free_ldt(mm->context.ldt, (unsigned int)mm->context.size);
        ldt_free(mm->context.ldt, mm->context.size);
        mm->context.ldt = nullptr;
        mm->context.size = 0;
    }
}

static int read_ldt(user_ptr<void> ptr, unsigned long bytecount)
{
    struct mm_struct *mm = current->mm;
    if (!mm->context.size)
        return 0;
    if (bytecount > LDT_ENTRY_SIZE * LDT_ENTRIES)
        bytecount = LDT_ENTRY_SIZE * LDT_ENTRIES;

    mutex_lock(&mm->context.lock);
    unsigned long size = (unsigned long)mm->context.size * LDT_ENTRY_SIZE;
    if (size > bytecount)
        size = bytecount;
    int err = copy_to_user(ptr, mm->context.ldt, size) ? -EFAULT : 0;
    mutex_unlock(&mm->context.lock);
    if (err)
        return err;
    if (size != bytecount && clear_user(user_ptr_cast<char>(ptr) + size, bytecount - size))
        return -EFAULT;
    return (int)bytecount;
}

static int read_default_ldt(user_ptr<void> ptr, unsigned long bytecount)
{
    if (bytecount > LDT_DEFAULT_BYTES)
        bytecount = LDT_DEFAULT_BYTES;
    if (clear_user(ptr, bytecount))
        return -EFAULT;
    return (int)bytecount;
}

static int write_ldt(user_ptr<void> ptr, unsigned long bytecount, int oldmode)
{
    struct mm_struct *mm = current->mm;
    struct user_desc info;

    if (bytecount != sizeof(info))
        return -EINVAL;
    if (copy_from_user(&info, ptr, sizeof(info)))
        return -EFAULT;
    if (info.entry_number >= LDT_ENTRIES)
        return -EINVAL;
    // A conforming code segment only as a not-present placeholder.
    if (info.contents == 3 && (oldmode || info.seg_not_present == 0))
        return -EINVAL;

    mutex_lock(&mm->context.lock);
    int err = 0;
    if (info.entry_number >= (unsigned int)mm->context.size)
        err = alloc_ldt(&mm->context, info.entry_number + 1, 1);
    if (!err) {
        struct desc_struct d = { 0, 0 };
        if (!(LDT_zero(&info) && (oldmode || LDT_empty(&info)))) {
            d = fill_ldt(&info);
            if (oldmode)
                d.b &= ~(1u << 20);     // no available bit in the old form
        }
        write_ldt_entry(mm->context.ldt, info.entry_number, &d);
    }
    mutex_unlock(&mm->context.lock);
    return err;
}

long sys_modify_ldt(int func, user_ptr<void> ptr, unsigned long bytecount)
{
    switch (func) {
    case 0:
        return read_ldt(ptr, bytecount);
    case 1:
        return write_ldt(ptr, bytecount, 1);
    case 2:
        return read_default_ldt(ptr, bytecount);
    case 0x11:
        return write_ldt(ptr, bytecount, 0);
    }
    return -ENOSYS;
}

} // extern "C"
