// Bad user pointers get an error, never a crash: every pointer argument of
// the calls below with NULL, the first kernel address, the top page, an
// unmapped page, a read-only page where the kernel writes, an unaligned
// address and lengths that wrap the address space. Both entry paths.
#include <tovra_user.h>
#include <uapi/tovra/capability.h>

namespace {

struct bad_address {
    const char *what;
    unsigned long addr;
};


// One call with the pointer under test: returns the call's result.
struct pointer_case {
    const char *call;
    long (*run)(unsigned long p);
    long want;
    bool writes;            // the kernel stores through the pointer
    bool null_ok;           // NULL means "not wanted": the call succeeds
};

long run_write(unsigned long p) { return u_write(1, (const void *)p, 8); }
long run_set_thread_area(unsigned long p) { return u_set_thread_area((struct user_desc *)p); }
long run_get_thread_area(unsigned long p) { return u_get_thread_area((struct user_desc *)p); }
// The default LDT is read whether or not the process has an LDT of its own.
long run_modify_ldt_read(unsigned long p) { return u_modify_ldt(2, (void *)p, 16); }
long run_modify_ldt_write(unsigned long p) { return u_modify_ldt(1, (void *)p, 16); }
long run_capget_header(unsigned long p) { return u_capget((void *)p, nullptr); }
long run_capget_data(unsigned long p)
{
    static struct __user_cap_header_struct h;
    h.version = _TOVRA_CAPABILITY_VERSION_3;
    h.pid = 0;
    return u_capget(&h, (void *)p);
}
long run_capset_data(unsigned long p)
{
    static struct __user_cap_header_struct h;
    h.version = _TOVRA_CAPABILITY_VERSION_3;
    h.pid = 0;
    return u_capset(&h, (const void *)p);
}
long run_mincore_vec(unsigned long p)
{
    static char page[4096] __attribute__((aligned(4096)));
    page[0] = 1;
    return u_mincore(page, 4096, (unsigned char *)p);
}
long run_mmap_old(unsigned long p) { return u_sys(__NR_mmap, (long)p); }
long run_waitpid_status(unsigned long p)
{
    long pid = u_fork();
    if (pid == 0)
        u_exit(0);
    long r = u_waitpid(pid, (int *)p, 0);
    // Reap it in any case so that the next case starts without children.
    int st;
    u_waitpid(pid, &st, 0);
    return r == pid ? 0 : r;
}

// A zombie child waited for with a bad pointer; it is reaped either way.
long wait_with(unsigned long p, int how)
{
    long pid = u_fork();
    if (pid == 0)
        u_exit(0);
    long r;
    int st;
    if (how == 0)
        r = u_wait4(pid, &st, 0, (void *)p);
    else
        r = u_waitid(1 /* P_PID */, pid, (void *)p, WEXITED, nullptr);
    u_waitpid(pid, &st, 0);
    return r == pid ? 0 : r;
}
long run_wait4_rusage(unsigned long p) { return wait_with(p, 0); }
long run_waitid_info(unsigned long p) { return wait_with(p, 1); }

struct iov {
    void *base;
    size_t len;
};
long run_vm_readv_local(unsigned long p)
{
    static char src[8] = "remote";
    static iov remote = { src, sizeof(src) };
    return u_process_vm_readv(u_getpid(), (const void *)p, 1, &remote, 1, 0);
}
long run_vm_readv_remote(unsigned long p)
{
    static char dst[8];
    static iov local = { dst, sizeof(dst) };
    return u_process_vm_readv(u_getpid(), &local, 1, (const void *)p, 1, 0);
}

const pointer_case cases[] = {
    { "write buf", run_write, -EFAULT, false, false },
    { "set_thread_area u_info", run_set_thread_area, -EFAULT, false, false },
    // Its entry number is read first: a read-only record gives -EINVAL.
    { "get_thread_area u_info", run_get_thread_area, -EFAULT, false, false },
    { "modify_ldt default-LDT read ptr", run_modify_ldt_read, -EFAULT, true, false },
    { "modify_ldt write ptr", run_modify_ldt_write, -EFAULT, false, false },
    { "capget header", run_capget_header, -EFAULT, true, false },
    { "capget data", run_capget_data, -EFAULT, true, true },
    { "capset data", run_capset_data, -EFAULT, false, false },
    { "mincore vec", run_mincore_vec, -EFAULT, true, false },
    { "mmap old-form args", run_mmap_old, -EFAULT, false, false },
    { "waitpid status", run_waitpid_status, -EFAULT, true, true },
    { "wait4 rusage", run_wait4_rusage, -EFAULT, true, true },
    { "waitid infop", run_waitid_info, -EFAULT, true, true },
    { "process_vm_readv local iovec", run_vm_readv_local, -EFAULT, false, false },
    { "process_vm_readv remote iovec", run_vm_readv_remote, -EFAULT, false, false },
};

void name_case(char *out, const char *entry, const char *call, const char *what)
{
    const char *parts[] = { entry, " ", call, " at ", what };
    size_t n = 0;
    for (const char *s : parts)
        while (*s && n < 120)
            out[n++] = *s++;
    out[n] = 0;
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    bool ok = true;
    void *ro = u_mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
    void *gone = u_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    ok &= u_expect("bad_pointers read-only page mapped", (unsigned long)ro < 0xc0000000UL, 1);
    ok &= u_expect("bad_pointers page unmapped", u_munmap(gone, 4096), 0);
    const bad_address bad[] = {
        { "NULL", 0 },
        { "0xc0000000", 0xc0000000UL },
        { "0xfffff000", 0xfffff000UL },
        { "an unmapped page", (unsigned long)gone },
        { "an unmapped page, unaligned", (unsigned long)gone + 3 },
    };
    const struct {
        const char *name;
        u_entry mode;
    } entries[] = { { "int80", u_entry::int80 }, { "vdso", u_entry::vdso } };
    for (const auto &e : entries) {
        u_entry_mode = e.mode;
        for (const pointer_case &c : cases) {
            for (const bad_address &b : bad) {
                char name[128];
                name_case(name, e.name, c.call, b.what);
                ok &= u_expect(name, c.run(b.addr), b.addr == 0 && c.null_ok ? 0 : c.want);
            }
            if (c.writes && (unsigned long)ro < 0xc0000000UL) {
                char name[128];
                name_case(name, e.name, c.call, "a read-only page");
                ok &= u_expect(name, c.run((unsigned long)ro), c.want);
            }
        }
        // Lengths that wrap the address space or reach into the kernel.
        static char buf[16] = "wrapping length";
        char name[128];
        name_case(name, e.name, "write", "a wrapping length");
        ok &= u_expect(name, u_sys(__NR_write, 1, (long)buf, (long)0xfffffff0UL), -EFAULT);
        name_case(name, e.name, "modify_ldt", "a length into the kernel");
        ok &= u_expect(name, u_modify_ldt(1, (void *)(0xc0000000UL - 8), 16), -EFAULT);
    }
    u_entry_mode = u_entry::int80;
    return ok ? 0 : 1;
}
