// The double-fault task: its segment is ready before it is ever needed, and
// with the boot option "ktest_doublefault" the test image provokes a real
// double fault at the end of its init calls (a push with the stack pointer
// on an unmapped page: the page fault cannot be delivered either). The run
// ends in the report; the CTest entry matches its lines, registers included.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/console.h>
#include <tovra/printk.h>
#include <x86/nmi.h>
#include <x86/traps.h>
#include <x86/desc.h>
#include <x86/processor.h>
#include <x86/processor-flags.h>
#include <x86/page.h>
#include <x86/pgtable.h>

// The stack pointer the provoking push runs with: a user address, and no
// user memory is mapped in the kernel's own page tables.
#define DOUBLEFAULT_BAD_SP 0x00bad000

KTEST(doublefault, task_state_segment_is_ready)
{
    const struct x86_hw_tss *t = &doublefault_tss;
    unsigned long top = (unsigned long)(doublefault_stack + DOUBLEFAULT_STACKSIZE);
    KEXPECT_EQ(t->sp, top);
    KEXPECT_EQ(t->sp0, top);
    KEXPECT_EQ(t->ss, __KERNEL_DS);
    KEXPECT_EQ(t->ss0, __KERNEL_DS);
    KEXPECT_EQ(t->cs, __KERNEL_CS);
    KEXPECT_EQ(t->ds, __USER_DS);
    KEXPECT_EQ(t->es, __USER_DS);
    KEXPECT_EQ(t->fs, __KERNEL_PERCPU);
    KEXPECT_EQ(t->gs, 0);
    KEXPECT_EQ(t->flags, 0x82ul);
    KEXPECT_EQ(t->ip, (unsigned long)doublefault_fn);
    KEXPECT_EQ(t->__cr3, __pa_symbol(swapper_pg_dir));
    KEXPECT_EQ(t->io_bitmap_base, 0x8000);

    // Entry 31 of this CPU's table: a present, available 32-bit TSS.
    const struct desc_struct *d = &this_cpu_ptr(&gdt_page)->gdt[GDT_ENTRY_DOUBLEFAULT_TSS];
    KEXPECT_EQ(get_desc_base(d), (unsigned long)&doublefault_tss);
    KEXPECT_EQ((d->b >> 8) & 0xff, 0x89u, "access byte");
    KEXPECT((d->a & 0xffff) >= sizeof(struct x86_hw_tss) - 1, "limit %#x", d->a & 0xffff);

    // The switch saves the interrupted state into the current task's
    // segment: the task register must name one.
    KEXPECT_EQ(store_tr(), (unsigned long)GDT_ENTRY_TSS * 8);

    // Vector 8 is the task gate naming it.
    struct desc_ptr idt;
    store_idt(&idt);
    const struct desc_struct *g = (const struct desc_struct *)idt.address + X86_TRAP_DF;
    KEXPECT_EQ((g->b >> 8) & 0xff, 0x85u, "gate type");
    KEXPECT_EQ(g->a >> 16, (unsigned)__DOUBLEFAULT_TSS);
}

static bool doublefault_requested;

static int __init doublefault_setup(char *s)
{
    (void)s;
    doublefault_requested = true;
    return 1;
}
__setup("ktest_doublefault", doublefault_setup);

static int __init provoke_double_fault(void)
{
    if (!doublefault_requested)
        return 0;
    pr_emerg("ktest: provoking a fault with an unmapped stack\n");
    console_flush_pending();
    // Known values in every register that the report shows.
    asm volatile("movl $0xa0a0a0a0, %%eax\n\t"
                 "movl $0xb0b0b0b0, %%ebx\n\t"
                 "movl $0xc0c0c0c0, %%ecx\n\t"
                 "movl $0xd0d0d0d0, %%edx\n\t"
                 "movl $0x5e5e5e5e, %%esi\n\t"
                 "movl $0xd1d1d1d1, %%edi\n\t"
                 "movl %0, %%esp\n\t"
                 "pushl $0\n\t"
                 : : "i"(DOUBLEFAULT_BAD_SP) : "memory");
    __builtin_unreachable();
}
late_initcall(provoke_double_fault);
