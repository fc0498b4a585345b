// Stand-ins for what the signal code provides.
#include <tovra/types.h>
#include <tovra/errno.h>
#include <tovra/compiler.h>

struct restart_block;

extern "C" {
// STANDIN(15): sigcore's do_no_restart_syscall, the restart call's answer
// once a restart block was used up.
__attribute__((weak)) long do_no_restart_syscall(struct restart_block *restart)
{
    return -EINTR;
}
}
