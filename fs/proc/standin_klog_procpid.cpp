// STANDIN(17): procpid's seek of the memory files until it lands.
#include <tovra/fs.h>
#include "internal.h"

extern "C" __weak loff_t mem_lseek(struct file *file, loff_t offset, int orig)
{
    return -EINVAL;
}
