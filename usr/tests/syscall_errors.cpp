// Bad system-call input gets an error, never a crash: an unknown number
// gives -ENOSYS, a write from an unmapped or kernel address gives -EFAULT,
// a bad descriptor -EBADF.
#include <tovra_user.h>

int main(int argc, char **argv, char **envp)
{
    bool ok = true;
    long r = syscall0(NR_syscalls);
    u_report("unknown syscall number", r == -ENOSYS, "expected -ENOSYS");
    ok &= r == -ENOSYS;
    r = syscall3(__NR_write, 1, 0xc0000000, 16);
    u_report("write from kernel address", r == -EFAULT, "expected -EFAULT");
    ok &= r == -EFAULT;
    r = syscall3(__NR_write, 1, 0x1000, 16);
    u_report("write from unmapped page", r == -EFAULT, "expected -EFAULT");
    ok &= r == -EFAULT;
    r = syscall3(__NR_write, 1000, (long)"x", 1);
    u_report("write to bad descriptor", r == -EBADF, "expected -EBADF");
    ok &= r == -EBADF;
    return ok ? 0 : 1;
}
