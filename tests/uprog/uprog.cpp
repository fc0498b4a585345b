// The test loader: a kernel thread that becomes a user process. It gives
// itself a new address space, maps the program's segments and copies their
// bytes in through the user-copy routines, maps the vDSO, builds the stack
// the program starts with (argc, argv, envp and the auxiliary vector), and
// returns to user mode at the entry point. Used only by tests and the
// benchmark program until exec exists.
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/sched.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/fs.h>
#include <uapi/tovra/elf.h>
#include <x86/mmu_context.h>
#include <x86/process.h>
#include <x86/ptrace.h>
#include <x86/vdso.h>
#include <x86/processor.h>
#include "../../kernel/ktest/uprog.h"

// Entry's (x86/process.h in its code commit); repeated until that is merged.
extern "C" void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp);

namespace {

constexpr unsigned long stack_top = TASK_SIZE;
constexpr unsigned long stack_size = 128UL << 10;
constexpr unsigned max_args = 16;

struct start_request {
    const struct uprog_image *image;
    const char *const *argv;
    unsigned argc;
};

// Where the running programs' fd 1 and 2 output goes besides the console;
// one harness run at a time.
DEFINE_MUTEX(uprog_run_mutex);
struct uprog_capture *active_capture;
DEFINE_RAW_SPINLOCK(capture_lock);

unsigned long prot_of(u32 flags)
{
    return (flags & PF_R ? PROT_READ : 0) | (flags & PF_W ? PROT_WRITE : 0) |
           (flags & PF_X ? PROT_EXEC : 0);
}

// Gives the current kernel thread a fresh address space, as exec would.
int switch_to_new_mm(void)
{
    struct mm_struct *mm = mm_alloc();
    if (!mm)
        return -ENOMEM;
    struct task_struct *tsk = current;
    task_lock(tsk);
    // A switch between the new active_mm and activate_mm would take the
    // space as already loaded on this CPU.
    preempt_disable();
    struct mm_struct *active = tsk->active_mm;
    tsk->mm = mm;
    tsk->active_mm = mm;
    // From here on a user process, as after exec: its forks are user forks.
    tsk->flags &= ~PF_KTHREAD;
    activate_mm(active, mm);
    preempt_enable();
    task_unlock(tsk);
    // A kernel thread held its borrowed space by a reference of its own.
    if (active)
        mmdrop(active);
    arch_pick_mmap_layout(mm);
    return 0;
}

// Maps every segment writable, copies its file bytes in (the rest is the
// anonymous mapping's zeros), then gives it the protection it asks for.
int map_segments(const struct uprog_image *img, const struct uprog_layout *l)
{
    for (unsigned i = 0; i < l->nr_segments; i++) {
        const struct uprog_segment &s = l->segments[i];
        unsigned long start = s.vaddr & PAGE_MASK;
        unsigned long len = PAGE_ALIGN(s.vaddr + s.memsz) - start;
        unsigned long addr = vm_mmap(nullptr, start, len, PROT_READ | PROT_WRITE | PROT_EXEC,
                                     MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, 0);
        if (IS_ERR_VALUE(addr))
            return (int)addr;
        if (copy_to_user(user_ptr<void>(s.vaddr), img->start + s.offset, s.filesz))
            return -EFAULT;
        long err = sys_mprotect(start, len, prot_of(s.flags));
        if (err && err != -ENOSYS)
            return (int)err;
    }
    struct mm_struct *mm = current->mm;
    mm->start_code = l->segments[0].vaddr;
    mm->end_code = l->segments[0].vaddr + l->segments[0].memsz;
    for (unsigned i = 0; i < l->nr_segments; i++) {
        const struct uprog_segment &s = l->segments[i];
        if (s.flags & PF_X) {
            mm->start_code = s.vaddr;
            mm->end_code = s.vaddr + s.filesz;
        }
        if (s.flags & PF_W) {
            mm->start_data = s.vaddr;
            mm->end_data = s.vaddr + s.filesz;
        }
    }
    mm->start_brk = mm->brk = l->end;
    return 0;
}

// Copies a string below *sp; its user address, or 0 when it does not fit.
unsigned long push_string(unsigned long *sp, unsigned long floor, const char *s)
{
    size_t n = strlen(s) + 1;
    if (*sp - floor < n)
        return 0;
    *sp -= n;
    if (copy_to_user(user_ptr<void>(*sp), s, n))
        return 0;
    return *sp;
}

// The stack at the top of user space: strings, 16 random bytes, then argc,
// argv[], NULL, envp[], NULL and the auxiliary vector, 16-byte aligned.
int build_stack(const struct start_request *rq, const struct uprog_layout *l, unsigned long *spp)
{
    unsigned long base = stack_top - stack_size;
    unsigned long addr = vm_mmap(nullptr, base, stack_size, PROT_READ | PROT_WRITE,
                                 MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN, 0);
    if (IS_ERR_VALUE(addr))
        return (int)addr;
    struct mm_struct *mm = current->mm;
    static const char *const envp[] = { "UPROG=1", "HOME=/" };
    constexpr unsigned envc = ARRAY_SIZE(envp);

    unsigned long sp = stack_top, floor = base + PAGE_SIZE;
    unsigned long env_ptrs[envc], arg_ptrs[max_args];
    mm->env_end = sp;
    for (unsigned i = envc; i-- > 0;)
        if (!(env_ptrs[i] = push_string(&sp, floor, envp[i])))
            return -E2BIG;
    mm->env_start = mm->arg_end = sp;
    for (unsigned i = rq->argc; i-- > 0;)
        if (!(arg_ptrs[i] = push_string(&sp, floor, rq->argv[i])))
            return -E2BIG;
    mm->arg_start = sp;
    // Not secret: the programs only need the bytes to exist.
    u8 random[16];
    for (unsigned i = 0; i < sizeof(random); i++)
        random[i] = (u8)(0x5a ^ (i * 29));
    sp = (sp - sizeof(random)) & ~15UL;
    if (copy_to_user(user_ptr<void>(sp), random, sizeof(random)))
        return -EFAULT;
    unsigned long random_addr = sp;

    unsigned long vdso = (unsigned long)mm->context.vdso;
    unsigned long auxv[][2] = {
        { AT_SYSINFO, vdso ? vdso_sym(vdso, VDSO32_vsyscall) : 0 },
        { AT_SYSINFO_EHDR, vdso },
        { AT_HWCAP, boot_cpu_data.x86_capability[0] },
        { AT_PAGESZ, PAGE_SIZE },
        { AT_CLKTCK, 100 },
        { AT_PHDR, l->phdr_addr },
        { AT_PHENT, sizeof(Elf32_Phdr) },
        { AT_PHNUM, l->phnum },
        { AT_BASE, 0 },
        { AT_ENTRY, l->entry },
        { AT_UID, 0 },
        { AT_EUID, 0 },
        { AT_GID, 0 },
        { AT_EGID, 0 },
        { AT_SECURE, 0 },
        { AT_RANDOM, random_addr },
        { AT_NULL, 0 },
    };
    // Without a vDSO the two vDSO entries are left out.
    unsigned first_aux = vdso ? 0 : 2;
    constexpr unsigned nr_aux = ARRAY_SIZE(auxv);
    static_assert(2 * nr_aux <= AT_VECTOR_SIZE);
    memset(mm->saved_auxv, 0, sizeof(mm->saved_auxv));
    memcpy(mm->saved_auxv, auxv[first_aux], sizeof(auxv) - first_aux * sizeof(auxv[0]));

    unsigned long words = 1 + rq->argc + 1 + envc + 1 + 2 * (nr_aux - first_aux);
    unsigned long vec[1 + max_args + 1 + envc + 1 + 2 * nr_aux];
    unsigned long *w = vec;
    *w++ = rq->argc;
    for (unsigned i = 0; i < rq->argc; i++)
        *w++ = arg_ptrs[i];
    *w++ = 0;
    for (unsigned i = 0; i < envc; i++)
        *w++ = env_ptrs[i];
    *w++ = 0;
    memcpy(w, auxv[first_aux], (nr_aux - first_aux) * sizeof(auxv[0]));
    sp = (sp - words * sizeof(long)) & ~15UL;
    if (sp < floor)
        return -E2BIG;
    if (copy_to_user(user_ptr<void>(sp), vec, words * sizeof(long)))
        return -EFAULT;
    mm->start_stack = sp;
    *spp = sp;
    return 0;
}

int install_console_fds(void);

// The child: a kernel thread until start_thread makes its frame return to
// user mode. An error ends it with that error as its exit code.
int uprog_thread(void *arg)
{
    const struct start_request *rq = (const struct start_request *)arg;
    struct uprog_layout l;
    int err = uprog_elf_layout(rq->image->start, rq->image->end - rq->image->start, &l);
    if (err)
        return err;
    if ((err = switch_to_new_mm()))
        return err;
    if ((err = install_console_fds()))
        return err;
    set_fs(USER_DS);
    strlcpy(current->comm, rq->image->name, sizeof(current->comm));
    if ((err = map_segments(rq->image, &l)))
        return err;
    if ((err = arch_setup_additional_pages(nullptr, 0)))
        return err;
    unsigned long sp;
    if ((err = build_stack(rq, &l, &sp)))
        return err;
    start_thread(task_pt_regs(current), l.entry, sp);
    return 0;
}

} // namespace

extern "C" const struct uprog_image *uprog_find(const char *name)
{
    for (unsigned i = 0; i < uprog_nr_images; i++)
        if (!strcmp(uprog_images[i].name, name))
            return &uprog_images[i];
    return nullptr;
}

struct uprog_result uprog_run(const char *name, const char *const *argv, struct uprog_capture *cap)
{
    const struct uprog_image *img = uprog_find(name);
    if (!img)
        return { 0, -ENOENT };
    const char *args[max_args + 1] = { name };
    unsigned argc = 1;
    if (argv && argv[0]) {
        for (argc = 0; argv[argc]; argc++) {
            if (argc == max_args)
                return { 0, -E2BIG };
            args[argc] = argv[argc];
        }
    }
    struct start_request rq = { img, args, argc };

    mutex_guard g(&uprog_run_mutex);
    {
        raw_spin_guard_irqsave c(&capture_lock);
        active_capture = cap;
    }
    struct uprog_result res = { 0, 0 };
    pid_t pid = kernel_thread(uprog_thread, &rq, SIGCHLD);
    if (pid < 0) {
        res.error = pid;
    } else {
        // The status is written to a kernel variable: the kernel limit for
        // the call.
        int status = 0;
        mm_segment_t fs = get_fs();
        set_fs(KERNEL_DS);
        long r = sys_wait4(pid, as_user_ptr(&status), 0, nullptr);
        set_fs(fs);
        if (r != pid)
            res.error = r < 0 ? (int)r : -ECHILD;
        res.status = status;
    }
    {
        raw_spin_guard_irqsave c(&capture_lock);
        active_capture = nullptr;
    }
    return res;
}

// FIXME(#16): the programs' descriptors 0-2 are a console file of the
// loader's own (output to the console and the harness's capture) until the
// console device and exec replace the loader.
namespace {

ssize_t uprog_console_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
    char chunk[128];
    size_t done = 0;
    while (done < count) {
        size_t n = min(count - done, sizeof(chunk));
        size_t left = copy_from_user(chunk, buf + (long)done, n);
        if (left == n)
            return done ? (ssize_t)done : -EFAULT;
        n -= left;
        printk(KERN_CONT "%.*s", (int)n, chunk);
        {
            raw_spin_guard_irqsave c(&capture_lock);
            if (struct uprog_capture *cap = active_capture) {
                size_t room = cap->size - cap->len;
                size_t take = min(room, n);
                memcpy(cap->buf + cap->len, chunk, take);
                cap->len += take;
                cap->truncated |= take < n;
            }
        }
        done += n;
        if (left)
            break;
    }
    return (ssize_t)done;
}

ssize_t uprog_console_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    return 0;
}

const struct file_operations uprog_console_fops = {
    .llseek = no_llseek,
    .read = uprog_console_read,
    .write = uprog_console_write,
};

// Only its mode is read: a character device takes no write count.
struct inode uprog_console_inode = { .i_mode = S_IFCHR | 0600 };

// Descriptors 0, 1 and 2 of the starting program: one console file.
int install_console_fds(void)
{
    struct file *f = get_empty_filp();
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    f->f_flags = O_RDWR;
    f->f_mode = FMODE_READ | FMODE_WRITE;
    f->f_op = &uprog_console_fops;
    f->f_inode = &uprog_console_inode;
    int err = 0;
    for (unsigned int fd = 0; fd < 3 && !err; fd++) {
        int r = replace_fd(fd, f, 0);
        if (r < 0)
            err = r;
    }
    fput(f);
    return err;
}

} // namespace
