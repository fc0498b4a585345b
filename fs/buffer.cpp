// Buffer heads and the buffer cache: allocation, the per-CPU lookup LRU,
// block reads and writes of single buffers, page I/O through buffers,
// dirty and associated buffers, and freeing a page's buffers.
#include <tovra/buffer_head.h>
#include <tovra/fs_blockdev.h>

extern "C" {
int buffer_heads_over_limit;
unsigned long max_buffer_heads;
} // extern "C"
