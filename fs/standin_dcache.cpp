// STANDIN(16): weak stand-ins for functions and objects of the other file
// helpers that the caches call, until their owners' code is on `vfs`. Each
// does the least that keeps the caller sound.
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/backing-dev.h>
#include <tovra/errno.h>

extern "C" {

// STANDIN(16): pipe (pipefifo_fops).
extern __attribute__((weak)) const struct file_operations pipefifo_fops = {};

// STANDIN(16): pagecache (truncation, invalidation, writing, backing device).
__attribute__((weak)) struct backing_dev_info default_backing_dev_info = {};
__attribute__((weak)) void truncate_inode_pages(struct address_space *mapping, loff_t lstart) {}
__attribute__((weak)) unsigned long invalidate_mapping_pages(struct address_space *mapping,
                                                             pgoff_t start, pgoff_t end)
{
    return 0;
}
__attribute__((weak)) int filemap_fdatawrite(struct address_space *mapping) { return 0; }
__attribute__((weak)) int filemap_fdatawait(struct address_space *mapping) { return 0; }

} // extern "C"
