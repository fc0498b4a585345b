// I/O port permissions of user threads: ioperm opens port ranges through
// the thread's bitmap in the task-state segment, iopl raises its I/O
// privilege level.
#include <tovra/sched.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/bitmap.h>
#include <tovra/preempt.h>
#include <tovra/capability.h>
#include <tovra/syscalls.h>
#include <x86/processor.h>
#include <x86/processor-flags.h>
#include <x86/process.h>
#include <x86/ioport_bitmap.h>

extern "C" {

long sys_ioperm(unsigned long from, unsigned long num, int turn_on)
{
    struct thread_struct *t = &current->thread;

    if (from + num <= from || from + num > IO_BITMAP_BITS)
        return -EINVAL;
    if (turn_on && !capable(CAP_SYS_RAWIO))
        return -EPERM;

    // Every port closed at first; the bitmap stays until the thread exits.
    if (!t->io_bitmap_ptr) {
        auto *bitmap = (unsigned long *)kmalloc(IO_BITMAP_BYTES, GFP_KERNEL);
        if (!bitmap)
            return -ENOMEM;
        memset(bitmap, 0xff, IO_BITMAP_BYTES);
        t->io_bitmap_ptr = bitmap;
        set_thread_flag(TIF_IO_BITMAP);
    }

    // The segment of the CPU we run on must match io_bitmap_max.
    preempt_disable();
    if (turn_on)
        bitmap_clear(t->io_bitmap_ptr, from, num);
    else
        bitmap_set(t->io_bitmap_ptr, from, num);
    unsigned int bytes = io_bitmap_used_bytes(t->io_bitmap_ptr);
    unsigned int copy = bytes > t->io_bitmap_max ? bytes : t->io_bitmap_max;
    t->io_bitmap_max = bytes;
    memcpy(this_cpu_ptr(&init_tss)->io_bitmap, t->io_bitmap_ptr, copy);
    preempt_enable();
    return 0;
}

long sys_iopl(unsigned int level)
{
    struct pt_regs *regs = task_pt_regs(current);
    unsigned int old = (regs->flags & X86_EFLAGS_IOPL) >> 12;

    if (level > 3)
        return -EINVAL;
    if (level > old && !capable(CAP_SYS_RAWIO))
        return -EPERM;
    regs->flags = (regs->flags & ~X86_EFLAGS_IOPL) | (level << 12);
    current->thread.iopl = level << 12;
    // The SYSENTER return keeps the kernel's flags: carry the level there,
    // and with them across switches.
    set_iopl_mask(current->thread.iopl);
    return 0;
}

} // extern "C"
