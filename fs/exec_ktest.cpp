// In-kernel tests of the format search: its depth limit, the order of the
// two formats, and the header checks that turn a file away before the
// caller is changed; the core file's padding. Whole execs run in the user
// program usr/tests/exec.
#include <tovra/ktest.h>
#include <tovra/fs.h>
#include <tovra/binfmts.h>
#include <tovra/coredump.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/namei.h>
#include <tovra/cred.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <uapi/tovra/elf.h>
#include <uapi/tovra/resource.h>

namespace {

int fake_mmap(struct file *, struct vm_area_struct *) { return -ENODEV; }
const struct file_operations mappable_fops = { .mmap = fake_mmap };
const struct file_operations plain_fops = {};

// A record that the loaders may examine but never read a file through: the
// cases stop at header checks. mm only has to be set.
struct fake_exec {
    struct tovra_binprm *bprm = nullptr;
    struct file file = {};
    fake_exec(const struct file_operations *fops)
    {
        bprm = (struct tovra_binprm *)kzalloc(sizeof(*bprm), GFP_KERNEL);
        file.f_op = fops;
        if (bprm) {
            bprm->file = &file;
            bprm->mm = (struct mm_struct *)this;
            bprm->filename = bprm->interp = "/fake";
        }
    }
    ~fake_exec() { kfree(bprm); }
    fake_exec(const fake_exec &) = delete;
    fake_exec &operator=(const fake_exec &) = delete;
};

void elf_header(char *buf)
{
    memset(buf, 0, BINPRM_BUF_SIZE);
    auto *eh = (Elf32_Ehdr *)buf;
    memcpy(eh->e_ident, ELFMAG, SELFMAG);
    eh->e_type = ET_EXEC;
    eh->e_machine = EM_386;
    eh->e_phentsize = sizeof(Elf32_Phdr);
    eh->e_phnum = 1;
}

} // namespace

KTEST(exec, the_search_stops_six_formats_deep)
{
    fake_exec f(&mappable_fops);
    KASSERT(f.bprm);
    memcpy(f.bprm->buf, "text", 4);
    f.bprm->recursion_depth = BINPRM_MAX_RECURSION + 1;
    KEXPECT_EQ(search_binary_handler(f.bprm), -ELOOP);
    f.bprm->recursion_depth = BINPRM_MAX_RECURSION;
    KEXPECT_EQ(search_binary_handler(f.bprm), -ENOEXEC, "a text file no format takes");
    KEXPECT_EQ(f.bprm->recursion_depth, (unsigned)BINPRM_MAX_RECURSION, "depth restored");
    KEXPECT(f.bprm->file == &f.file, "declining formats leave the file");
}

KTEST(exec, the_elf_loader_refuses_bad_headers_before_anything_changes)
{
    struct row {
        const char *what;
        const struct file_operations *fops;
        void (*change)(Elf32_Ehdr *);
    };
    const row rows[] = {
        { "bad magic", &mappable_fops, [](Elf32_Ehdr *h) { h->e_ident[0] = 0; } },
        { "shared library type", &mappable_fops, [](Elf32_Ehdr *h) { h->e_type = 1; } },
        { "other machine", &mappable_fops, [](Elf32_Ehdr *h) { h->e_machine = 62; } },
        { "file without mmap", &plain_fops, [](Elf32_Ehdr *) {} },
        { "entry size", &mappable_fops, [](Elf32_Ehdr *h) { h->e_phentsize = 40; } },
        { "no program headers", &mappable_fops, [](Elf32_Ehdr *h) { h->e_phnum = 0; } },
        { "2049 program headers", &mappable_fops, [](Elf32_Ehdr *h) { h->e_phnum = 2049; } },
    };
    struct mm_struct *mm = current->mm;
    unsigned int personality = current->personality;
    for (const row &r : rows) {
        fake_exec f(r.fops);
        KASSERT(f.bprm);
        elf_header(f.bprm->buf);
        r.change((Elf32_Ehdr *)f.bprm->buf);
        KEXPECT_EQ(load_elf_binary(f.bprm), -ENOEXEC, "%s", r.what);
        KEXPECT(f.bprm->mm == (struct mm_struct *)&f, "%s: before the point of no return", r.what);
    }
    KEXPECT(current->mm == mm && current->personality == personality);
}

KTEST(exec, the_script_loader_takes_only_its_marker)
{
    const char *const not_scripts[] = { "\x7f" "ELF", "#/bin/sh", "!#/bin/sh", " #!/bin/sh", "" };
    for (const char *text : not_scripts) {
        fake_exec f(&mappable_fops);
        KASSERT(f.bprm);
        strlcpy(f.bprm->buf, text, sizeof(f.bprm->buf));
        KEXPECT_EQ(load_script(f.bprm), -ENOEXEC, "%s", text);
        KEXPECT(f.bprm->file == &f.file, "%s: the file stays", text);
    }
}

KTEST(exec, a_changed_interpreter_name_is_a_copy)
{
    fake_exec f(&mappable_fops);
    KASSERT(f.bprm);
    char name[] = "/bin/interp";
    KEXPECT_EQ(bprm_change_interp(name, f.bprm), 0);
    KEXPECT(f.bprm->interp != name && f.bprm->interp != f.bprm->filename);
    name[1] = 'X';
    KEXPECT(!strcmp(f.bprm->interp, "/bin/interp"));
    KEXPECT_EQ(bprm_change_interp("/second", f.bprm), 0, "the first copy is freed");
    KEXPECT(!strcmp(f.bprm->interp, "/second"));
    kfree(f.bprm->interp);
}

// A task marked as over its user's process limit by a change of user may
// exec again once the limit allows: limits beyond the int range included.
// The path does not exist, so an exec that passes the limit stops at the
// lookup before anything changes.
KTEST(exec, a_raised_process_limit_lets_a_marked_task_exec)
{
    unsigned long saved_limit = current->signal->rlim[RLIMIT_NPROC].rlim_cur;
    unsigned int saved_flag = current->flags & PF_NPROC_EXCEEDED;
    KASSERT(atomic_read(&current_user()->processes) > 0, "this task counts for its user");
    const struct {
        unsigned long limit;
        int result;
        bool still_marked;
    } cases[] = {
        { 0, -EAGAIN, true },
        { 0x7fffffffUL, -ENOENT, false },
        { 0x80000000UL, -ENOENT, false },
        { RLIM_INFINITY, -ENOENT, false },
    };
    for (const auto &c : cases) {
        current->signal->rlim[RLIMIT_NPROC].rlim_cur = c.limit;
        current->flags |= PF_NPROC_EXCEEDED;
        int r = do_execve(getname_kernel("/no-such-program-to-exec"),
                          user_ptr<const user_ptr<const char>>(0UL),
                          user_ptr<const user_ptr<const char>>(0UL));
        KEXPECT_EQ(r, c.result, "limit %#lx", c.limit);
        KEXPECT_EQ((current->flags & PF_NPROC_EXCEEDED) != 0, c.still_marked, "limit %#lx",
                   c.limit);
    }
    current->signal->rlim[RLIMIT_NPROC].rlim_cur = saved_limit;
    current->flags = (current->flags & ~PF_NPROC_EXCEEDED) | saved_flag;
}

namespace {

// A core file that only seeks: the bytes padding skips.
loff_t padding_seek(struct file *, loff_t off, int)
{
    return off;
}

const struct file_operations seek_only_fops = { .llseek = padding_seek };

} // namespace

// Padding to a power of two skips up to the next multiple; any other
// alignment, zero included, is refused without writing.
KTEST(exec, core_padding_takes_only_a_power_of_two)
{
    static struct file f;
    f.f_op = &seek_only_fops;
    struct pcase {
        int align;
        loff_t written, after;
        int ret;
    } cases[] = {
        { 4, 6, 8, 1 },
        { 4, 8, 8, 1 },
        { 1, 7, 7, 1 },
        { 0, 0, 0, 0 },
        { 0, 8, 8, 0 },
        { 3, 0, 0, 0 },
        { -4, 6, 6, 0 },
    };
    for (const pcase &c : cases) {
        struct coredump_params cprm = {};
        cprm.file = &f;
        cprm.limit = 1UL << 20;
        cprm.written = c.written;
        KEXPECT_EQ(dump_align(&cprm, c.align), c.ret, "align %d at %lld", c.align,
                   (long long)c.written);
        KEXPECT_EQ(cprm.written, c.after, "align %d at %lld", c.align, (long long)c.written);
    }
}
