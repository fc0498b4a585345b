#pragma once
// Direct I/O between user memory and disk blocks (fs/direct-io.cpp).
#include <tovra/types.h>
#include <tovra/buffer_head.h>
#include <tovra/errno.h>

struct kiocb;
struct inode;
struct iovec;
struct bio;
struct block_device;
struct super_block;

// __blockdev_direct_IO flags.
#define DIO_LOCKING     0x01    // reads take i_mutex while mapping; writes hold it
#define DIO_SKIP_HOLES  0x02    // no block is allocated below the file size

// The file system's completion: offset and bytes transferred, and the
// b_private its get_block left in the mapping buffer.
typedef void(dio_iodone_t)(struct kiocb *iocb, loff_t offset, ssize_t bytes, void *private_);
// A file system's own bio submission; it ends the bio with dio_end_io.
typedef void(dio_submit_t)(int rw, struct bio *bio, struct inode *inode, loff_t file_offset);

extern "C" {
// Bytes transferred, 0, -EIOCBQUEUED or an error (-EINVAL for misaligned
// offsets, addresses or lengths).
ssize_t __blockdev_direct_IO(int rw, struct kiocb *iocb, struct inode *inode,
                             struct block_device *bdev, const struct iovec *iov, loff_t offset,
                             unsigned long nr_segs, get_block_t get_block, dio_iodone_t end_io,
                             dio_submit_t submit_io, int flags);
void dio_end_io(struct bio *bio, int error);
int sb_init_dio_done_wq(struct super_block *sb);
}

// The common form: the inode's own device, locking, holes skipped.
static inline ssize_t blockdev_direct_IO(int rw, struct kiocb *iocb, struct inode *inode,
                                         const struct iovec *iov, loff_t offset,
                                         unsigned long nr_segs, get_block_t get_block,
                                         struct block_device *bdev)
{
    return __blockdev_direct_IO(rw, iocb, inode, bdev, iov, offset, nr_segs, get_block, nullptr,
                                nullptr, DIO_LOCKING | DIO_SKIP_HOLES);
}
