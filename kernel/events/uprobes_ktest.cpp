// The user-space probe suite: consumers on the functions of
// /bin/uprobe_target (found through its symbol table) count hits and
// returns while the program checks that its own results did not change;
// registration errors; the x86 instruction analysis on a table.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/uprobes.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/syscalls.h>
#include <tovra/namei.h>
#include <tovra/path.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/binfmts.h>
#include <tovra/dcache.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/pid.h>
#include <uapi/tovra/elf.h>
#include <x86/ptrace.h>
#include "../ktest/uprog.h"

namespace {

constexpr const char *target_path = "/bin/uprobe_target";

struct symbol {
    loff_t offset;          // in the file, -1 when not found
    unsigned long vaddr;
};

// Reads count bytes at pos; false on a short read.
bool read_at(struct file *f, loff_t pos, void *buf, unsigned long count)
{
    return kernel_read(f, pos, (char *)buf, count) == (int)count;
}

bool symbol_named(struct file *f, const Elf32_Shdr *strtab, const Elf32_Sym *sym, const char *name)
{
    char got[32];
    size_t n = strlen(name) + 1;
    return sym->st_name + n <= strtab->sh_size &&
           read_at(f, strtab->sh_offset + sym->st_name, got, n) && !memcmp(got, name, n);
}

// The file offset of a symbol of the program, through its load segments.
struct symbol find_symbol(const char *name)
{
    struct symbol s = { -1, 0 };
    struct file *f = filp_open(target_path, O_RDONLY, 0);
    if (IS_ERR(f))
        return s;
    Elf32_Ehdr eh;
    auto *sh = (Elf32_Shdr *)kmalloc(64 * sizeof(Elf32_Shdr), GFP_KERNEL);
    auto *ph = (Elf32_Phdr *)kmalloc(16 * sizeof(Elf32_Phdr), GFP_KERNEL);
    if (sh && ph && read_at(f, 0, &eh, sizeof(eh)) && eh.e_shnum <= 64 && eh.e_phnum <= 16 &&
        eh.e_shentsize == sizeof(Elf32_Shdr) && eh.e_phentsize == sizeof(Elf32_Phdr) &&
        read_at(f, eh.e_shoff, sh, eh.e_shnum * sizeof(Elf32_Shdr)) &&
        read_at(f, eh.e_phoff, ph, eh.e_phnum * sizeof(Elf32_Phdr))) {
        for (unsigned i = 0; i < eh.e_shnum && s.offset < 0; i++) {
            if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh.e_shnum)
                continue;
            for (unsigned k = 0; k < sh[i].sh_size / sizeof(Elf32_Sym); k++) {
                Elf32_Sym sym;
                if (!read_at(f, sh[i].sh_offset + k * sizeof(sym), &sym, sizeof(sym)))
                    break;
                if (!symbol_named(f, &sh[sh[i].sh_link], &sym, name))
                    continue;
                for (unsigned p = 0; p < eh.e_phnum; p++)
                    if (ph[p].p_type == PT_LOAD && sym.st_value >= ph[p].p_vaddr &&
                        sym.st_value < ph[p].p_vaddr + ph[p].p_filesz)
                        s = { (loff_t)(sym.st_value - ph[p].p_vaddr + ph[p].p_offset),
                              sym.st_value };
                break;
            }
        }
    }
    kfree(sh);
    kfree(ph);
    filp_close(f, nullptr);
    return s;
}

atomic_t ret_seq = ATOMIC_INIT(0);

// A consumer that counts; rc is its handler's result.
struct counter {
    struct uprobe_consumer uc = {};
    atomic_t hits = ATOMIC_INIT(0), returns = ATOMIC_INIT(0);
    unsigned long last_ip = 0, last_func = 0, last_ax = 0;
    int last_seq = 0;
    int rc = 0;

    static counter *of(struct uprobe_consumer *uc) { return container_of(uc, counter, uc); }
    static int hit(struct uprobe_consumer *self, struct pt_regs *regs)
    {
        counter *c = of(self);
        atomic_inc(&c->hits);
        c->last_ip = regs->ip;
        return c->rc;
    }
    static int ret(struct uprobe_consumer *self, unsigned long func, struct pt_regs *regs)
    {
        counter *c = of(self);
        atomic_inc(&c->returns);
        c->last_func = func;
        c->last_ax = regs->ax;
        c->last_seq = atomic_inc_return(&ret_seq);
        return 0;
    }
    static bool never(struct uprobe_consumer *, enum uprobe_filter_ctx, struct mm_struct *)
    {
        return false;
    }
    explicit counter(bool entry = true, bool on_return = false)
    {
        uc.handler = entry ? hit : nullptr;
        uc.ret_handler = on_return ? ret : nullptr;
    }
    int hits_now() { return atomic_read(&hits); }
    int returns_now() { return atomic_read(&returns); }
};

// The program's inode, held for the case.
struct target {
    struct path path;
    bool ok;
    target() { ok = !kern_path(target_path, LOOKUP_FOLLOW, &path); }
    ~target()
    {
        if (ok)
            path_put(&path);
    }
    target(const target &) = delete;
    target &operator=(const target &) = delete;
    struct inode *inode() { return path.dentry->d_inode; }
};

// One registration, undone at the end of its scope.
struct probe {
    struct inode *inode;
    loff_t offset;
    counter *c;
    int err;
    probe(target &t, loff_t off, counter *cons)
        : inode(t.inode()), offset(off), c(cons), err(uprobe_register(t.inode(), off, &cons->uc))
    {
    }
    ~probe() { drop(); }
    void drop()
    {
        if (!err)
            uprobe_unregister(inode, offset, &c->uc);
        err = -ENOENT;
    }
    probe(const probe &) = delete;
    probe &operator=(const probe &) = delete;
};

#define RUN_TARGET(...)                                                                  \
    do {                                                                                 \
        const char *const _argv[] = { "uprobe_target", __VA_ARGS__, nullptr };           \
        uprog_ktest_program_args(__kt, "uprobe_target", _argv);                          \
    } while (0)

#define NEED_SYMBOL(var, name)                                                           \
    struct symbol var = find_symbol(name);                                               \
    KASSERT(var.offset > 0, "no symbol %s", name)

} // namespace

// Every probe on its own instruction kind: a plain one, a relative call,
// a return, the emulated no-op and a conditional jump, taken and not;
// two consumers share one probe; after an unregistration only the rest
// count, and with none left nothing does.
KTEST(uprobes, hits_steps_and_fixups)
{
    target t;
    KASSERT(t.ok);
    NEED_SYMBOL(leaf, "ut_leaf");
    NEED_SYMBOL(call, "ut_call_insn");
    NEED_SYMBOL(ret, "ut_ret_insn");
    NEED_SYMBOL(nop3, "ut_nop3");
    NEED_SYMBOL(jz, "ut_rec_jz");
    counter a, b, c, d, e, f;
    {
        probe pa(t, leaf.offset, &a), pb(t, leaf.offset, &b), pc(t, call.offset, &c),
            pd(t, ret.offset, &d), pe(t, nop3.offset, &e), pf(t, jz.offset, &f);
        KEXPECT_EQ(pa.err | pb.err | pc.err | pd.err | pe.err | pf.err, 0);
        RUN_TARGET("calls", "5");
        // ut_leaf is entered directly, through ut_call and by ut_tail's jump.
        KEXPECT_EQ(a.hits_now(), 15);
        KEXPECT_EQ(b.hits_now(), 15);
        KEXPECT_EQ(a.last_ip, leaf.vaddr);
        KEXPECT_EQ(c.hits_now(), 5);
        KEXPECT_EQ(d.hits_now(), 5);
        KEXPECT_EQ(e.hits_now(), 5);
        KEXPECT_EQ(f.hits_now(), 71);
        pb.drop();
        RUN_TARGET("calls", "1");
        KEXPECT_EQ(a.hits_now(), 18);
        KEXPECT_EQ(b.hits_now(), 15);
    }
    RUN_TARGET("calls", "1");
    KEXPECT_EQ(a.hits_now(), 18);
    KEXPECT_EQ(f.hits_now(), 142);
}

// Return probes: the return value and entry address reach the handler; a
// tail jump into another return-probed function chains both on one
// return, newest first; recursion deeper than the limit keeps 64.
KTEST(uprobes, return_probes)
{
    target t;
    KASSERT(t.ok);
    NEED_SYMBOL(leaf, "ut_leaf");
    NEED_SYMBOL(tail, "ut_tail");
    NEED_SYMBOL(rec, "ut_rec");
    counter l(true, true), tl(false, true), r(false, true);
    probe pl(t, leaf.offset, &l), pt(t, tail.offset, &tl), pr(t, rec.offset, &r);
    KEXPECT_EQ(pl.err | pt.err | pr.err, 0);
    RUN_TARGET("calls", "2");
    KEXPECT_EQ(l.hits_now(), 6);
    KEXPECT_EQ(l.returns_now(), 6);
    KEXPECT_EQ(l.last_func, leaf.vaddr);
    KEXPECT_EQ(l.last_ax, 4ul);
    KEXPECT_EQ(tl.returns_now(), 2);
    KEXPECT_EQ(tl.last_func, tail.vaddr);
    KEXPECT_EQ(tl.last_seq, l.last_seq + 1);
    KEXPECT_EQ(r.returns_now(), MAX_URETPROBE_DEPTH);
}

// A handler's remove result takes the breakpoint out of that process only,
// unless another consumer still wants it; a filter that refuses every
// address space keeps the probe out of all of them.
KTEST(uprobes, remove_and_filter)
{
    target t;
    KASSERT(t.ok);
    NEED_SYMBOL(leaf, "ut_leaf");
    NEED_SYMBOL(call, "ut_call_insn");
    NEED_SYMBOL(nop3, "ut_nop3");
    counter once, keep_a, keep_b, filtered;
    once.rc = UPROBE_HANDLER_REMOVE;
    keep_a.rc = UPROBE_HANDLER_REMOVE;
    filtered.uc.filter = counter::never;
    probe p1(t, leaf.offset, &once), p2(t, call.offset, &keep_a), p3(t, call.offset, &keep_b),
        p4(t, nop3.offset, &filtered);
    KEXPECT_EQ(p1.err | p2.err | p3.err | p4.err, 0);
    RUN_TARGET("calls", "3");
    KEXPECT_EQ(once.hits_now(), 1);
    KEXPECT_EQ(keep_a.hits_now(), 3);
    KEXPECT_EQ(keep_b.hits_now(), 3);
    KEXPECT_EQ(filtered.hits_now(), 0);
    RUN_TARGET("calls", "3");
    KEXPECT_EQ(once.hits_now(), 2);
}

// A fork inside a return-probed function: parent and child both return
// through the trampoline (the child's out-of-line page is made at the
// same address). A probed instruction that faults out of line is put
// back at the probe: the child dies of SIGSEGV after exactly one hit.
KTEST(uprobes, fork_and_fault)
{
    target t;
    KASSERT(t.ok);
    NEED_SYMBOL(fork, "ut_fork");
    NEED_SYMBOL(fault, "ut_fault");
    counter fk(true, true), ft;
    probe pf(t, fork.offset, &fk), pt(t, fault.offset, &ft);
    KEXPECT_EQ(pf.err | pt.err, 0);
    RUN_TARGET("fork");
    KEXPECT_EQ(fk.hits_now(), 1);
    KEXPECT_EQ(fk.returns_now(), 2);
    RUN_TARGET("fault");
    KEXPECT_EQ(ft.hits_now(), 1);
}

// The return address lies in a read-only page, or straddles into one:
// nothing is swapped, the call returns where it should, no handler runs.
KTEST(uprobes, return_address_not_writable)
{
    target t;
    KASSERT(t.ok);
    NEED_SYMBOL(leaf, "ut_leaf");
    counter l(true, true);
    probe pl(t, leaf.offset, &l);
    KEXPECT_EQ(pl.err, 0);
    RUN_TARGET("stack");
    KEXPECT_EQ(l.hits_now(), 2);
    KEXPECT_EQ(l.returns_now(), 0);
}

// Threads hitting one probe at once, more of them than there are slots.
KTEST(uprobes, threads)
{
    target t;
    KASSERT(t.ok);
    NEED_SYMBOL(leaf, "ut_leaf");
    counter l;
    probe pl(t, leaf.offset, &l);
    KEXPECT_EQ(pl.err, 0);
    RUN_TARGET("threads", "34", "40");
    KEXPECT_EQ(l.hits_now(), 34 * 40);
}

// Refusals at registration: no handlers, an offset past the end, one
// consumer twice; with the program mapped, a locked instruction is
// refused as it is planted.
KTEST(uprobes, registration_errors)
{
    target t;
    KASSERT(t.ok);
    NEED_SYMBOL(leaf, "ut_leaf");
    NEED_SYMBOL(lock, "ut_lock");
    loff_t size = i_size_read(t.inode());
    counter none(false, false), c;
    KEXPECT_EQ(uprobe_register(t.inode(), leaf.offset, &none.uc), -EINVAL);
    KEXPECT_EQ(uprobe_register(t.inode(), size + 1, &c.uc), -EINVAL);
    KEXPECT_EQ(uprobe_register(t.inode(), -1, &c.uc), -EINVAL);
    {
        probe at_end(t, size, &c);
        KEXPECT_EQ(at_end.err, 0);
        probe twice(t, size, &c);
        KEXPECT_EQ(twice.err, -EBUSY);
    }
    const char *const argv[] = { "uprobe_target", "pause", nullptr };
    pid_t pid = uprog_start("uprobe_target", argv);
    KASSERT(pid > 0);
    struct task_struct *task = find_get_task_by_vpid(pid);
    KASSERT(task);
    KEXPECT(sleep_until([&] { return READ_ONCE(task->state) == TASK_INTERRUPTIBLE; }, 60));
    KEXPECT_EQ(uprobe_register(t.inode(), lock.offset, &c.uc), -ENOTSUPP);
    {
        probe live(t, leaf.offset, &c);
        KEXPECT_EQ(live.err, 0);
    }
    rcu_read_lock();
    kill_pid(find_vpid(pid), SIGKILL, 1);
    rcu_read_unlock();
    int status = 0;
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    long r = sys_wait4(pid, as_user_ptr(&status), 0, nullptr);
    set_fs(fs);
    KEXPECT_EQ(r, (long)pid);
    KEXPECT_EQ(status, SIGKILL);
    put_task_struct(task);
    KEXPECT_EQ(c.hits_now(), 0);
}

// Which instructions may be probed, and the fix-ups each needs.
KTEST(uprobes, analysis)
{
    constexpr int bad = -1;
    struct row {
        u8 bytes[8];
        int fixups;     // bad: refused
    };
    constexpr u16 ip = UPROBE_FIX_IP, call = UPROBE_FIX_CALL, setf = UPROBE_FIX_SETF;
    const struct row rows[] = {
        { { 0x90 }, ip },                               // nop
        { { 0x66, 0x90 }, ip },
        { { 0x8b, 0x44, 0x24, 0x04 }, ip },             // mov 4(%esp), %eax
        { { 0xe8, 1, 2, 3, 4 }, ip | call },            // call rel32
        { { 0xff, 0xd0 }, call },                       // call *%eax
        { { 0xff, 0x15, 0, 0, 0, 0 }, call },           // call *abs
        { { 0x9a, 0, 0, 0, 0, 0x73, 0 }, call },        // lcall
        { { 0xff, 0xe0 }, 0 },                          // jmp *%eax
        { { 0xff, 0x2d, 0, 0, 0, 0 }, 0 },              // ljmp *abs
        { { 0xea, 0, 0, 0, 0, 0x73, 0 }, 0 },           // ljmp
        { { 0xc3 }, 0 }, { { 0xc2, 4, 0 }, 0 }, { { 0xcb }, 0 }, { { 0xca, 4, 0 }, 0 },
        { { 0x9d }, ip | setf },                        // popf
        { { 0xeb, 0xfe }, ip }, { { 0x0f, 0x84, 0, 0, 0, 0 }, ip },
        { { 0x64, 0x8b, 0x00 }, ip }, { { 0x65, 0x8b, 0x00 }, ip },   // fs, gs
        { { 0x0f, 0xa2 }, ip },                         // cpuid
        { { 0x26, 0x8b, 0x00 }, bad }, { { 0x2e, 0x8b, 0x00 }, bad },
        { { 0x36, 0x8b, 0x00 }, bad }, { { 0x3e, 0x8b, 0x00 }, bad },
        { { 0xf0, 0xff, 0x00 }, bad },                  // lock incl
        { { 0xcc }, bad }, { { 0xcd, 0x80 }, bad }, { { 0xce }, bad }, { { 0xcf }, bad },
        { { 0xe4, 0x60 }, bad }, { { 0xe6, 0x60 }, bad }, { { 0xec }, bad }, { { 0xee }, bad },
        { { 0x6c }, bad }, { { 0xf4 }, bad }, { { 0xfa }, bad }, { { 0xfb }, bad },
        { { 0x0f, 0x34 }, bad }, { { 0x0f, 0x05 }, bad }, { { 0x0f, 0x0b }, bad },
        { { 0x0f, 0x30 }, bad }, { { 0x0f, 0xff }, bad }, { { 0x0f, 0x38, 0x00, 0xc0 }, bad },
        { { 0x07 }, bad }, { { 0x63, 0xc0 }, bad }, { { 0xd6 }, bad }, { { 0xf1 }, bad },
        // Repeats are one prefix; five distinct ones hide what follows.
        { { 0x65, 0x65, 0x65, 0x65, 0x65, 0x65, 0x8b, 0x00 }, ip },
        { { 0x65, 0x65, 0x65, 0x65, 0x65, 0x3e, 0x8b, 0x00 }, bad },
        { { 0x66, 0x67, 0xf2, 0xf3, 0x64, 0xcd, 0x80 }, bad },
        { { 0x66, 0x67, 0xf2, 0xf3, 0x65, 0xf0, 0xff, 0x00 }, bad },
    };
    for (const struct row &row : rows) {
        struct arch_uprobe au = {};
        memcpy(au.insn, row.bytes, sizeof(row.bytes));
        int err = arch_uprobe_analyze_insn(&au, nullptr, 0);
        if (row.fixups == bad) {
            KEXPECT_EQ(err, -ENOTSUPP, "%02x %02x accepted", row.bytes[0], row.bytes[1]);
        } else {
            KEXPECT_EQ(err, 0, "%02x %02x refused", row.bytes[0], row.bytes[1]);
            KEXPECT_EQ(au.fixups, (u16)row.fixups, "%02x %02x", row.bytes[0], row.bytes[1]);
        }
    }
}
