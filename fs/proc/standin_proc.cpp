// STANDIN(17): proc's inode-number allocator until proc's lands: numbers
// are handed out once and never reused.
#include <tovra/proc_fs.h>
#include <tovra/atomic.h>
#include <tovra/errno.h>

extern "C" {
static atomic_t standin_next_inum;

__attribute__((weak)) int proc_alloc_inum(unsigned int *inum)
{
    unsigned int id = (unsigned int)atomic_inc_return(&standin_next_inum);
    if (id > 0x0FFFFFFFU)
        return -ENOSPC;
    *inum = PROC_DYNAMIC_FIRST + id;
    return 0;
}

__attribute__((weak)) void proc_free_inum(unsigned int inum)
{
    (void)inum;
}
}
