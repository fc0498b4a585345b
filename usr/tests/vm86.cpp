// Virtual-8086 mode: small real-mode programs, assembled by hand into the
// low 128 KiB of the address space (the interrupt vector table at 0 too),
// run through vm86 and vm86old. The kernel's emulation of the flag and
// interrupt instructions, the reasons it returns with, the flags a 16-bit
// program can never get (IOPL, VM cleared), faults and signals, and the
// interrupt-line subfunctions.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/signal.h>
#include <uapi/tovra/vm86.h>
#include <uapi/tovra/mman.h>

extern "C" void *memcpy(void *d, const void *s, size_t n);
extern "C" void *memset(void *d, int c, size_t n);

extern "C" void vm86_restorer();
asm(".text\n.globl vm86_restorer\nvm86_restorer:\n\tmovl $173, %eax\n\tint $0x80\n");

namespace {

const bool both[] = { false, true };
constexpr unsigned long LOW_SIZE = 0x20000;
constexpr unsigned short CODE_SEG = 0x0100;     // linear 0x1000
constexpr unsigned short STACK_SEG = 0x0900;    // linear 0x9000
constexpr unsigned short STACK_TOP = 0xfff0;
constexpr unsigned short DATA_SEG = 0x0200;     // linear 0x2000
constexpr unsigned long IF = 0x200, TF = 0x100, IOPL = 0x3000, NT = 0x4000, VM = 0x20000,
                        AC = 0x40000, VIF = 0x80000, VIP = 0x100000;

// Address 0 through a variable: the compiler may not see a null pointer.
volatile unsigned long low_base = 0;

unsigned char *lin(unsigned long a) { return (unsigned char *)(low_base + a); }
unsigned short word_at(unsigned long a) { return (unsigned short)(lin(a)[0] | (lin(a)[1] << 8)); }
void set_vector(int n, unsigned short seg, unsigned short off)
{
    unsigned short *v = (unsigned short *)lin((unsigned long)n * 4);
    v[0] = off;
    v[1] = seg;
}

struct k_sigaction {
    unsigned long handler, flags, restorer;
    uint32_t mask[2];
};

volatile int last_signal;
void on_signal(int sig, void *, void *) { last_signal = sig; }

void catch_signal(int sig)
{
    k_sigaction act = { (unsigned long)on_signal, SA_SIGINFO | SA_RESTORER,
                        (unsigned long)vm86_restorer,
                        { 0, 0 } };
    u_sys(__NR_rt_sigaction, sig, (long)&act, 0, 8);
}

vm86plus_struct v;

// A fresh structure: code at CODE_SEG:0, the stack at STACK_SEG:STACK_TOP,
// ds and es at DATA_SEG, virtual interrupts on, a 386.
void prepare(const unsigned char *code, unsigned long n)
{
    memset(&v, 0, sizeof(v));
    memset(lin(0x1000), 0x90, 0x100);
    memcpy(lin(0x1000), code, n);
    v.regs.cs = CODE_SEG;
    v.regs.ss = STACK_SEG;
    v.regs.esp = STACK_TOP;
    v.regs.ds = DATA_SEG;
    v.regs.es = DATA_SEG;
    v.regs.eflags = IF | VIF;
    v.cpu_type = CPU_386;
}

void revector(revectored_struct &map, unsigned n) { map.__map[n >> 5] |= 1UL << (n & 31); }

long run(bool old)
{
    last_signal = 0;
    if (old)
        return u_sys(__NR_vm86old, (long)&v);
    return u_sys(__NR_vm86, VM86_ENTER, (long)&v);
}

const char *call_name(bool old) { return old ? "vm86old" : "vm86"; }

void name_of(char *buf, const char *a, const char *b)
{
    unsigned i = 0;
    for (; *a && i < 60; a++)
        buf[i++] = *a;
    buf[i++] = ' ';
    for (; *b && i < 126; b++)
        buf[i++] = *b;
    buf[i] = 0;
}

void test_calls()
{
    expect("install check", u_sys(__NR_vm86, VM86_PLUS_INSTALL_CHECK, 12345), 0);
    expect("vm86 with an unmapped structure", u_sys(__NR_vm86, VM86_ENTER, 0x7000), -EFAULT);
    expect("vm86 with a kernel address", u_sys(__NR_vm86, VM86_ENTER, (long)0xc0000000), -EFAULT);
    expect("vm86old with an unmapped structure", u_sys(__NR_vm86old, 0x7000), -EFAULT);
    // The structure's tail crosses into an unmapped page.
    unsigned char *p = (unsigned char *)u_mmap(nullptr, 8192, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS);
    u_munmap(p + 4096, 4096);
    expect("vm86 with a structure cut short",
           u_sys(__NR_vm86, VM86_ENTER, (long)(p + 4096 - sizeof(vm86_struct))), -EFAULT);
    u_munmap(p, 4096);
}

// Software interrupts: handed to the caller or reflected through the
// vector table. The handler at 0x80 marks bx, reads its flags and returns.
void test_interrupts()
{
    static const unsigned char code[] = {
        0xb8, 0x00, 0x4c,       // mov ax, 0x4c00
        0xcd, 0x21,             // int 0x21
        0xf4,                   // hlt
    };
    static const unsigned char isr[] = {
        0xbb, 0x34, 0x12,       // mov bx, 0x1234
        0x9c, 0x5a,             // pushf; pop dx
        0xcf,                   // iret
    };
    enum class how { reflect, int_bit, ah_bit, bios_vector, no_vector };
    struct row { const char *name; how h; } rows[] = {
        { "int 0x21 through the vector table", how::reflect },
        { "int 0x21 revectored", how::int_bit },
        { "int 0x21 with AH revectored", how::ah_bit },
        { "int 0x21 through a BIOS vector", how::bios_vector },
    };
    for (bool old : both) {
        for (const row &r : rows) {
            char name[128];
            name_of(name, call_name(old), r.name);
            prepare(code, sizeof(code));
            memcpy(lin(0x1080), isr, sizeof(isr));
            set_vector(0x21, CODE_SEG, 0x80);
            if (r.h == how::int_bit)
                revector(v.int_revectored, 0x21);
            if (r.h == how::ah_bit)
                revector(v.int21_revectored, 0x4c);
            if (r.h == how::bios_vector)
                set_vector(0x21, 0xf000, 0x80);
            long ret = run(old);
            if (r.h != how::reflect) {
                bool ok = ret == VM86_INTx + (0x21 << 8) && v.regs.eip == 5 &&
                          (v.regs.eax & 0xffff) == 0x4c00 && v.regs.ebx == 0;
                check(name, ok, "not handed to the caller after the int");
                continue;
            }
            // Back from the handler at the hlt; the handler ran with the
            // virtual interrupt flag clear, the return restored it.
            unsigned long frame = (STACK_SEG << 4) + STACK_TOP - 6;
            bool ok = ret == VM86_UNKNOWN && v.regs.eip == 5 && v.regs.ebx == 0x1234 &&
                      !(v.regs.edx & IF) && (v.regs.edx & IOPL) == IOPL &&
                      (v.regs.eflags & VIF) && v.regs.esp == STACK_TOP && v.regs.cs == CODE_SEG &&
                      word_at(frame) == 5 && word_at(frame + 2) == CODE_SEG &&
                      (word_at(frame + 4) & IF);
            check(name, ok, "the reflected interrupt did not run and return");
        }
    }
    set_vector(0x21, 0, 0);
}

// Returns a debugger or a virtual interrupt controller asked for: an int
// listed in vm86dbg_intxxtab goes to the caller although its vector would
// be followed; with force_return_for_pic an sti returns at once.
void test_plus_returns()
{
    static const unsigned char int21[] = { 0xcd, 0x21, 0xf4 };
    prepare(int21, sizeof(int21));
    set_vector(0x21, CODE_SEG, 0x80);
    v.vm86plus.vm86dbg_active = 1;
    v.vm86plus.vm86dbg_intxxtab[0x21 >> 3] = 1 << (0x21 & 7);
    long ret = run(false);
    check("int listed for the debugger", ret == VM86_INTx + (0x21 << 8) && v.regs.eip == 2,
          "the debugger's interrupt was reflected");
    set_vector(0x21, 0, 0);

    static const unsigned char sti[] = { 0xfa, 0xfb, 0xf4 };
    prepare(sti, sizeof(sti));
    v.regs.eflags = 0;
    v.vm86plus.force_return_for_pic = 1;
    ret = run(false);
    check("sti with force_return_for_pic", ret == VM86_PICRETURN && v.regs.eip == 2,
          "no VM86_PICRETURN after sti");
}

// With VM86_SCREEN_BITMAP the video window's pages are write-protected at
// entry, so that a write to a page already mapped is noticed too: the
// bitmap returned names exactly the pages written.
void test_screen_bitmap()
{
    constexpr unsigned long VIDEO = 0xa0000, VIDEO_SIZE = 0x20000;
    long m = u_mmap2(VIDEO, VIDEO_SIZE, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    check("map the video window", m == (long)VIDEO, "mmap failed");
    if (m != (long)VIDEO)
        return;
    // Pages 0, 3 and 5 present and writable before the run.
    lin(VIDEO)[0] = 1;
    lin(VIDEO + 3 * 4096)[0] = 1;
    lin(VIDEO + 5 * 4096)[0] = 1;
    static const unsigned char code[] = {
        0xb8, 0x00, 0xa0,               // mov ax, 0xa000
        0x8e, 0xc0,                     // mov es, ax
        0x26, 0xc6, 0x06, 0x10, 0x00, 0x55,   // mov byte es:[0x10], 0x55
        0x26, 0xc6, 0x06, 0x00, 0x50, 0x66,   // mov byte es:[0x5000], 0x66
        0xf4,
    };
    prepare(code, sizeof(code));
    v.flags = VM86_SCREEN_BITMAP;
    long ret = run(false);
    check("screen bitmap", ret == VM86_UNKNOWN && v.screen_bitmap == ((1UL << 0) | (1UL << 5)) &&
                               lin(VIDEO)[0x10] == 0x55 && lin(VIDEO + 0x5000)[0] == 0x66,
          "the written pages are not all and only those in the bitmap");
    u_munmap(lin(VIDEO), VIDEO_SIZE);
}

// The huge-page pool's size: writes the count, returns what it became.
long set_huge_pool(char count)
{
    const char *path = "/proc/sys/vm/nr_hugepages";
    long fd = u_sys(__NR_open, (long)path, 1, 0);
    if (fd < 0)
        return -1;
    char w[2] = { count, '\n' };
    u_sys(__NR_write, fd, (long)w, 2);
    u_sys(__NR_close, fd);
    fd = u_sys(__NR_open, (long)path, 0, 0);
    if (fd < 0)
        return -1;
    char r[8] = {};
    u_sys(__NR_read, fd, (long)r, sizeof(r) - 1);
    u_sys(__NR_close, fd);
    return r[0] - '0';
}

// A huge page over the video window has no page table to write-protect:
// the window stays mapped with its contents, the page is given back whole.
void test_screen_bitmap_huge()
{
    constexpr unsigned long HUGE_SIZE = 0x200000;
    if (set_huge_pool('1') != 1) {
        check("huge window: not tried, no huge page to be had", true, "");
        set_huge_pool('0');
        return;
    }
    long m = u_mmap2(0, HUGE_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_HUGETLB, -1, 0);
    check("map a huge page at 0", m == 0, "mmap failed");
    if (m == 0) {
        lin(0xa0000)[0] = 0x5a;
        static const unsigned char code[] = { 0xf4 };   // hlt
        prepare(code, sizeof(code));
        v.flags = VM86_SCREEN_BITMAP;
        long ret = run(false);
        expect("vm86 over a huge window", ret, VM86_UNKNOWN);
        check("the huge window keeps its page", lin(0xa0000)[0] == 0x5a,
              "the window's contents are gone");
        u_munmap(lin(0), HUGE_SIZE);
    }
    check("the huge page goes back to the pool", set_huge_pool('0') == 0,
          "the page is still held after the unmap");
}

// cli, sti, pushf and popf against the virtual interrupt flag.
void test_flags()
{
    {
        static const unsigned char code[] = {
            0xfa, 0x9c, 0x58,       // cli; pushf; pop ax
            0xfb, 0x9c, 0x5b,       // sti; pushf; pop bx
            0xf4,
        };
        prepare(code, sizeof(code));
        v.regs.eflags = 0;
        long ret = run(false);
        check("cli/sti/pushf", ret == VM86_UNKNOWN && !(v.regs.eax & IF) && (v.regs.ebx & IF) &&
                                   (v.regs.eax & IOPL) == IOPL && (v.regs.eflags & VIF),
              "the virtual interrupt flag is not what the program set");
    }
    // sti and popf with IF while a virtual interrupt is pending.
    {
        static const unsigned char sti[] = { 0xfa, 0xfb, 0xf4 };
        prepare(sti, sizeof(sti));
        v.regs.eflags = VIP;
        long ret = run(false);
        check("sti with VIP", ret == VM86_STI && v.regs.eip == 2, "no VM86_STI return");
        static const unsigned char popf[] = { 0x68, 0x00, 0x02, 0x9d, 0xf4 };  // push 0x200; popf
        prepare(popf, sizeof(popf));
        v.regs.eflags = VIP;
        ret = run(true);
        check("popf with IF and VIP", ret == VM86_STI && v.regs.eip == 4 &&
                                          v.regs.esp == STACK_TOP,
              "no VM86_STI return");
    }
    // Which bits a program may set in its flags, by processor type.
    static const unsigned char code[] = {
        0x66, 0x68, 0x00, 0x70, 0x04, 0x00,     // push dword 0x47000 (AC, NT, IOPL)
        0x66, 0x9d,                             // popfd
        0x66, 0x9c,                             // pushfd
        0x66, 0x58,                             // pop eax
        0xf4,
    };
    struct row { const char *name; unsigned long cpu, want; } rows[] = {
        { "popfd on a 286", CPU_286, 0 },
        { "popfd on a 386", CPU_386, NT },
        { "popfd on a 486", CPU_486, NT | AC },
    };
    for (const row &r : rows) {
        prepare(code, sizeof(code));
        v.cpu_type = r.cpu;
        long ret = run(false);
        bool ok = ret == VM86_UNKNOWN && (v.regs.eax & (NT | AC)) == r.want &&
                  (v.regs.eflags & (NT | AC)) == r.want;
        check(r.name, ok, "the flags mask does not follow the processor type");
    }
}

// The program never gets real IOPL, nor out of virtual-8086 mode: IOPL 3
// and no VM in its flags, the kernel's code selector as its segment. With
// real IOPL 3 the cli would not fault and the virtual flag would stay set.
void test_sanitised()
{
    static const unsigned char code[] = { 0xfa, 0xf4 };  // cli; hlt
    for (bool old : both) {
        char name[128];
        name_of(name, call_name(old), "IOPL and VM cannot be set");
        prepare(code, sizeof(code));
        memcpy(lin(0x600), code, sizeof(code));
        v.regs.cs = 0x60;
        v.regs.eflags = IOPL | IF | VIF | NT;
        v.cpu_type = CPU_286;
        long ret = run(old);
        bool ok = ret == VM86_UNKNOWN && v.regs.eip == 1 && v.regs.cs == 0x60 &&
                  !(v.regs.eflags & VIF) && !(v.regs.eflags & (IOPL | NT)) &&
                  (v.regs.eflags & VM);
        check(name, ok, "the 16-bit program ran with privileges");
    }
}

// Instructions the kernel does not emulate and faults: VM86_UNKNOWN at the
// instruction; an invalid opcode is a signal.
void test_faults()
{
    struct row { const char *name; unsigned char code[4]; unsigned n; } rows[] = {
        { "hlt", { 0xf4 }, 1 },
        { "in from a closed port", { 0xe4, 0x60 }, 2 },
        { "move to a control register", { 0x0f, 0x22, 0xc0 }, 3 },
        { "prefixed hlt", { 0x2e, 0x66, 0xf4 }, 3 },
    };
    for (bool old : both)
        for (const row &r : rows) {
            char name[128];
            name_of(name, call_name(old), r.name);
            prepare(r.code, r.n);
            long ret = run(old);
            check(name, ret == VM86_UNKNOWN && v.regs.eip == 0, "not returned as VM86_UNKNOWN");
        }

    static const unsigned char ud2[] = { 0x90, 0x0f, 0x0b };
    catch_signal(SIGILL);
    for (bool old : both) {
        char name[128];
        name_of(name, call_name(old), "invalid opcode");
        prepare(ud2, sizeof(ud2));
        long ret = run(old);
        check(name, ret == VM86_SIGNAL && last_signal == SIGILL && v.regs.eip == 1,
              "no SIGILL with the state saved");
    }

    // A divide error: reflected through vector 0 for vm86, a signal for
    // vm86old.
    static const unsigned char div[] = { 0x31, 0xc9, 0xf7, 0xf1, 0xf4 };  // xor cx,cx; div cx
    static const unsigned char isr[] = { 0xba, 0xd1, 0x00, 0xf4 };        // mov dx,0xd1; hlt
    catch_signal(SIGFPE);
    prepare(div, sizeof(div));
    memcpy(lin(0x10a0), isr, sizeof(isr));
    set_vector(0, CODE_SEG, 0xa0);
    long ret = run(false);
    check("vm86 divide error", ret == VM86_UNKNOWN && v.regs.eip == 0xa3 && v.regs.edx == 0xd1,
          "not reflected through vector 0");
    prepare(div, sizeof(div));
    ret = run(true);
    check("vm86old divide error", ret == VM86_SIGNAL && last_signal == SIGFPE,
          "no SIGFPE");
    set_vector(0, 0, 0);

    // A single step: a debug trap code for vm86, SIGTRAP for vm86old.
    static const unsigned char step[] = { 0x90, 0x90, 0xf4 };
    catch_signal(SIGTRAP);
    prepare(step, sizeof(step));
    v.regs.eflags |= TF;
    ret = run(false);
    check("vm86 single step", ret == VM86_TRAP + (1 << 8) && v.regs.eip == 1, "no VM86_TRAP 1");
    prepare(step, sizeof(step));
    v.regs.eflags |= TF;
    ret = run(true);
    check("vm86old single step", ret == VM86_SIGNAL && last_signal == SIGTRAP, "no SIGTRAP");
}

// Segment arithmetic: 0x0201:0000 is 0x0200:0010; es:di writes at
// es * 16 + di.
void test_segments()
{
    static const unsigned char code[] = {
        0xb8, 0x01, 0x02,       // mov ax, 0x0201
        0x8e, 0xd8,             // mov ds, ax
        0xa1, 0x00, 0x00,       // mov ax, [0]
        0xbf, 0x05, 0x00,       // mov di, 5
        0x26, 0x89, 0x05,       // mov es:[di], ax
        0xf4,
    };
    for (bool old : both) {
        char name[128];
        name_of(name, call_name(old), "segment arithmetic");
        prepare(code, sizeof(code));
        lin(0x2010)[0] = 0xef;
        lin(0x2010)[1] = 0xbe;
        v.regs.es = 0x0300;
        memset(lin(0x3005), 0, 2);
        long ret = run(old);
        check(name, ret == VM86_UNKNOWN && (v.regs.eax & 0xffff) == 0xbeef &&
                        word_at(0x3005) == 0xbeef && v.regs.ds == 0x0201 && v.regs.es == 0x0300,
              "the wrong linear address was used");
    }
}

// A signal while 16-bit code spins: the call returns VM86_SIGNAL with the
// handler run; interrupts and preemption in between must not lose the state.
void test_signal_while_running()
{
    static const unsigned char code[] = {
        0xb9, 0x00, 0x00,       // mov cx, 0
        0x41,                   // inc cx
        0xeb, 0xfd,             // jmp back to the inc
    };
    catch_signal(SIGALRM);
    for (bool old : both) {
        char name[128];
        name_of(name, call_name(old), "signal while running");
        prepare(code, sizeof(code));
        u_sys(__NR_alarm, 1);
        long ret = run(old);
        check(name, ret == VM86_SIGNAL && last_signal == SIGALRM && v.regs.cs == CODE_SEG &&
                        (v.regs.eip == 3 || v.regs.eip == 4) && v.regs.esp == STACK_TOP,
              "not returned with the signal and the 16-bit state");
    }
}

int free_in_child(void *arg)
{
    return (int)-u_sys(__NR_vm86, VM86_FREE_IRQ, (long)arg);
}

int request_in_child(void *arg)
{
    long irq = u_sys(__NR_vm86, VM86_REQUEST_IRQ, (long)arg | (SIGUSR2 << 8));
    return irq == (long)arg ? 0 : 1;
}

// The interrupt-line subfunctions: checks, ownership, release at exit.
void test_irq_lines()
{
    struct row { const char *name; long arg; } bad[] = {
        { "line 2", 2 | (SIGUSR1 << 8) },
        { "line 16", 16 | (SIGUSR1 << 8) },
        { "signal 9", 5 | (SIGKILL << 8) },
        { "signal 200", 5 | (200 << 8) },
    };
    for (const row &r : bad) {
        char name[128];
        name_of(name, "request refused:", r.name);
        expect(name, u_sys(__NR_vm86, VM86_REQUEST_IRQ, r.arg), -EPERM);
    }
    // A line nobody uses on this machine.
    long irq = -1;
    for (long l = 3; l <= 15 && irq < 0; l++)
        if (u_sys(__NR_vm86, VM86_REQUEST_IRQ, l | (SIGUSR1 << 8)) == l)
            irq = l;
    check("a free line is granted", irq > 0, "no line from 3 to 15 could be had");
    if (irq < 0)
        return;
    expect("a granted line again", u_sys(__NR_vm86, VM86_REQUEST_IRQ, irq), -EPERM);
    expect("no interrupt collected", u_sys(__NR_vm86, VM86_GET_IRQ_BITS, 0) & (1L << irq), 0);
    expect("get and reset without an interrupt", u_sys(__NR_vm86, VM86_GET_AND_RESET_IRQ, irq), 0);
    expect("another process frees the line",
           u_fork_wait(free_in_child, (void *)irq), (EPERM << 8));
    expect("free", u_sys(__NR_vm86, VM86_FREE_IRQ, irq), 0);
    expect("free again", u_sys(__NR_vm86, VM86_FREE_IRQ, irq), 0);
    expect("free line 2", u_sys(__NR_vm86, VM86_FREE_IRQ, 2), -EPERM);
    // A child's line is released when the child is.
    expect("a child takes the line", u_fork_wait(request_in_child, (void *)irq), 0);
    expect("the line is free after the child", u_sys(__NR_vm86, VM86_REQUEST_IRQ, irq), irq);
    expect("free at the end", u_sys(__NR_vm86, VM86_FREE_IRQ, irq), 0);
}

} // namespace

int main(int, char **, char **)
{
    test_calls();
    test_irq_lines();
    // The vector table lives at address 0 (the program runs privileged).
    long m = u_mmap2(0, LOW_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    check("map the low memory", m == 0, "mmap at 0 failed");
    if (m == 0) {
        test_interrupts();
        test_flags();
        test_sanitised();
        test_plus_returns();
        test_screen_bitmap();
        test_faults();
        test_segments();
        test_signal_while_running();
        u_munmap(lin(0), LOW_SIZE);
        test_screen_bitmap_huge();
    }
    return all_ok ? 0 : 1;
}
