// Block-device files: the internal "bdev" file system, opening and closing
// disks and partitions with exclusive holders, sizes and block sizes, and
// the file and page-cache operations of device nodes.
#include <tovra/fs_blockdev.h>
#include <tovra/buffer_head.h>
