// STANDIN(16): weak stand-ins for functions and objects of the other file
// helpers that the path walk, open and the name-space calls use, until their
// owners' code is on `vfs`. Each does the least that keeps the caller sound:
// lookups find nothing, references are not counted, writes are refused.
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/pagemap.h>
#include <tovra/errno.h>
#include <tovra/timekeeping.h>
#include "mount.h"

extern "C" {

// STANDIN(16): pagecache (symlink bodies in the page cache).
__attribute__((weak)) struct page *read_cache_page(struct address_space *mapping, pgoff_t index,
                                                   filler_t *filler, void *data)
{
    return (struct page *)ERR_PTR(-EIO);
}
__attribute__((weak)) int pagecache_write_begin(struct file *file, struct address_space *mapping,
                                                loff_t pos, unsigned len, unsigned flags,
                                                struct page **pagep, void **fsdata)
{
    return -ENOSYS;
}
__attribute__((weak)) int pagecache_write_end(struct file *file, struct address_space *mapping,
                                              loff_t pos, unsigned len, unsigned copied,
                                              struct page *page, void *fsdata)
{
    return -ENOSYS;
}

} // extern "C"
