// The two ways in: int 0x80 and the vDSO's entry (SYSENTER where the
// processor has it) give the same results and keep the same registers;
// numbers beyond the table fail on both; a TLS entry and an LDT entry made
// by the program work through a segment load; a 16-bit stack segment gets
// its stack pointer's high half back; a granted port answers.
#include <tovra_user.h>
#include <uapi/tovra/ldt.h>
#include <uapi/tovra/elf.h>

namespace {

struct regs6 {
    unsigned long bx, cx, dx, si, di, bp;
    unsigned long entry;    // the vDSO entry, for the call through it
};

unsigned long vsyscall;

// One call with all six argument registers from r; r receives what they
// hold afterwards. through_vdso: call the vDSO's entry instead of int 0x80.
long call(long nr, regs6 *r, bool through_vdso)
{
    long ret = nr;
    r->entry = vsyscall;
    if (through_vdso) {
        // The entry is read through ecx: an operand addressed from the stack
        // pointer would be off after the pushes.
        asm volatile("pushl %%ebp\n\t"
                     "pushl %%ecx\n\t"
                     "pushl 24(%%ecx)\n\t"
                     "movl 0(%%ecx), %%ebx\n\t"
                     "movl 8(%%ecx), %%edx\n\t"
                     "movl 12(%%ecx), %%esi\n\t"
                     "movl 16(%%ecx), %%edi\n\t"
                     "movl 20(%%ecx), %%ebp\n\t"
                     "movl 4(%%ecx), %%ecx\n\t"
                     "call *(%%esp)\n\t"
                     "addl $4, %%esp\n\t"
                     "xchgl %%ecx, (%%esp)\n\t"
                     "movl %%ebx, 0(%%ecx)\n\t"
                     "movl %%edx, 8(%%ecx)\n\t"
                     "movl %%esi, 12(%%ecx)\n\t"
                     "movl %%edi, 16(%%ecx)\n\t"
                     "movl %%ebp, 20(%%ecx)\n\t"
                     "popl 4(%%ecx)\n\t"
                     "popl %%ebp"
                     : "+a"(ret), "+c"(r)
                     :
                     : "ebx", "edx", "esi", "edi", "memory", "cc");
    } else {
        asm volatile("pushl %%ebp\n\t"
                     "pushl %%ecx\n\t"
                     "movl 0(%%ecx), %%ebx\n\t"
                     "movl 8(%%ecx), %%edx\n\t"
                     "movl 12(%%ecx), %%esi\n\t"
                     "movl 16(%%ecx), %%edi\n\t"
                     "movl 20(%%ecx), %%ebp\n\t"
                     "movl 4(%%ecx), %%ecx\n\t"
                     "int $0x80\n\t"
                     "xchgl %%ecx, (%%esp)\n\t"
                     "movl %%ebx, 0(%%ecx)\n\t"
                     "movl %%edx, 8(%%ecx)\n\t"
                     "movl %%esi, 12(%%ecx)\n\t"
                     "movl %%edi, 16(%%ecx)\n\t"
                     "movl %%ebp, 20(%%ecx)\n\t"
                     "popl 4(%%ecx)\n\t"
                     "popl %%ebp"
                     : "+a"(ret), "+c"(r)
                     : 
                     : "ebx", "edx", "esi", "edi", "memory", "cc");
    }
    return ret;
}

bool same(const regs6 &a, const regs6 &b)
{
    return a.bx == b.bx && a.cx == b.cx && a.dx == b.dx && a.si == b.si && a.di == b.di &&
           a.bp == b.bp;
}

unsigned long read_gs0(unsigned int selector)
{
    unsigned long v;
    asm volatile("movl %1, %%gs\n\tmovl %%gs:0, %0" : "=r"(v) : "r"(selector) : "memory");
    return v;
}

unsigned long tls_word = 0x5eed1e55, ldt_word = 0x1d7e1d7e;
unsigned char ldt_buf[65536 + 16];

// getpid through int 0x80 on a 16-bit stack segment of the LDT (flat):
// the processor's interrupt return restores only the low half of the
// stack pointer, so the high half after the call is what the kernel left
// there. The stack pointer before and after; false without the segment.
bool call_on_16bit_stack(unsigned long *before, unsigned long *after)
{
    struct user_desc s = {};
    s.entry_number = 1;
    s.limit = 0xfffff;
    s.limit_in_pages = 1;
    if (u_modify_ldt(1, &s, sizeof(s)) != 0)
        return false;
    long nr = __NR_getpid;
    // No stack use between the loads of %ss: the stack pointer's high half
    // may be another's until %esp is loaded back (in the load's shadow).
    asm volatile("movl %%esp, %%edi\n\t"
                 "movw %%ss, %%si\n\t"
                 "movw %%bx, %%ss\n\t"
                 "int $0x80\n\t"
                 "movl %%esp, %%ecx\n\t"
                 "movw %%si, %%ss\n\t"
                 "movl %%edi, %%esp"
                 : "=&D"(*before), "=&c"(*after), "+a"(nr)
                 : "b"((1UL << 3) | 4 | 3)
                 : "esi", "memory", "cc");
    return nr > 0;
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    bool ok = true;
    unsigned long before = 0, after = 0;
    // Run by the kernel's case with a return not the processor's own
    // installed: that return restores the stack itself, so the kernel's
    // espfix step is left out and its high half shows here.
    if (argc == 2 && !u_memcmp(argv[1], "other-return", 13)) {
        bool made = call_on_16bit_stack(&before, &after);
        bool left = made && after != before && (after & 0xffff) == (before & 0xffff);
        u_report("entry: another return skips the 16-bit stack fix", left,
                 made ? "the stack's high half was restored" : "no segment");
        return left ? 0 : 1;
    }
    bool made = call_on_16bit_stack(&before, &after);
    u_report("entry: a 16-bit stack segment keeps the stack's high half", made && after == before,
             made ? "the kernel's high half leaked" : "no segment");
    ok &= made && after == before;
    char **p = envp;
    while (*p)
        p++;
    for (auto *aux = (unsigned long *)(p + 1); aux[0] != AT_NULL; aux += 2)
        if (aux[0] == AT_SYSINFO)
            vsyscall = aux[1];
    u_report("entry: the vDSO entry is passed", vsyscall != 0, "no AT_SYSINFO");
    ok &= vsyscall != 0;
    const int ways = vsyscall ? 2 : 1;
    const regs6 pattern = { 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555,
                            0x66666666 };

    // Beyond the table: -ENOSYS, every register but eax kept.
    const unsigned long bad[] = { NR_syscalls, 1000, 0xffffffff, 0x80000000 };
    for (int w = 0; w < ways; w++) {
        bool good = true;
        for (unsigned long nr : bad) {
            regs6 r = pattern;
            good &= call((long)nr, &r, w) == -ENOSYS && same(r, pattern);
        }
        u_report(w ? "entry: bad numbers through the vDSO" : "entry: bad numbers through int 0x80",
                 good, "not -ENOSYS or a register changed");
        ok &= good;
    }

    // The same call gives the same result both ways.
    regs6 r1 = pattern, r2 = pattern;
    long pid1 = call(__NR_getpid, &r1, false);
    long pid2 = ways > 1 ? call(__NR_getpid, &r2, true) : pid1;
    bool same_pid = pid1 > 0 && pid1 == pid2 && same(r1, pattern) && same(r2, pattern);
    u_report("entry: getpid the same both ways", same_pid, "results or registers differ");
    ok &= same_pid;

    // A TLS entry through %gs.
    struct user_desc d = {};
    d.entry_number = ~0u;
    d.base_addr = (unsigned int)(unsigned long)&tls_word;
    d.limit = 0xfffff;
    d.seg_32bit = 1;
    d.limit_in_pages = 1;
    regs6 r = {};
    r.bx = (unsigned long)&d;
    long ret = call(__NR_set_thread_area, &r, ways > 1);
    bool tls = ret == 0 && d.entry_number >= 6 && d.entry_number <= 8 &&
               read_gs0((d.entry_number << 3) | 3) == tls_word;
    u_report("entry: set_thread_area then a %gs load", tls, "entry or load failed");
    ok &= tls;
    r = {};
    r.bx = 0xc0000000;
    ret = call(__NR_set_thread_area, &r, false);
    u_report("entry: set_thread_area of a kernel address", ret == -EFAULT, "not -EFAULT");
    ok &= ret == -EFAULT;

    // An LDT entry through %gs, and the table read back.
    struct user_desc l = {};
    l.entry_number = 0;
    l.base_addr = (unsigned int)(unsigned long)&ldt_word;
    l.limit = 0xfffff;
    l.seg_32bit = 1;
    l.limit_in_pages = 1;
    r = {};
    r.bx = 0x11;
    r.cx = (unsigned long)&l;
    r.dx = sizeof(l);
    ret = call(__NR_modify_ldt, &r, false);
    bool ldt = ret == 0 && read_gs0((0 << 3) | 4 | 3) == ldt_word;
    r = {};
    r.bx = 0;
    r.cx = (unsigned long)ldt_buf;
    r.dx = 100000;
    ret = call(__NR_modify_ldt, &r, false);
    ldt &= ret == 65536;
    r.bx = 2;
    r.dx = 100;
    ret = call(__NR_modify_ldt, &r, false);
    ldt &= ret == 40;
    u_report("entry: modify_ldt entry, %gs load and reads", ldt, "write, load or read failed");
    ok &= ldt;
    asm volatile("movl %0, %%gs" : : "r"(0));

    // A granted port answers without a fault (the diagnostic port).
    r = {};
    r.bx = 0x80;
    r.cx = 1;
    r.dx = 1;
    ret = call(__NR_ioperm, &r, false);
    if (ret == 0)
        asm volatile("outb %%al, $0x80" : : "a"(0));
    u_report("entry: ioperm lets a port through", ret == 0, "ioperm failed");
    ok &= ret == 0;
    return ok ? 0 : 1;
}
