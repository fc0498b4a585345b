// The handler of every system-call slot without a call. Each slot's name
// is a weak alias of it in the table until its subsystem defines the call.
#include <tovra/syscalls.h>
#include <tovra/errno.h>

extern "C" long sys_ni_syscall(void)
{
    return -ENOSYS;
}
