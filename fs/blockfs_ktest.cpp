// The test file system of fs/blockfs_ktest.h.
#include "blockfs_ktest.h"
#include <tovra/ktest.h>
#include <tovra/slab.h>

namespace blockfs_ktest {

namespace {

// Hands the blockfs under construction to blockfs_fill_super, which kern_mount gives no pointer to
// it. The constructor sets it just before kern_mount and clears it right after, so only one mount
// may be in progress at a time.
blockfs *mounting;

// Runs inside the constructor's kern_mount call, so bdev and blkbits must be set before the mount.
int blockfs_fill_super(struct super_block *sb, void *data, int silent)
{
    // The last iput evicts the inode instead of leaving it cached, so drop_file really gets rid of
    // it.
    static const struct super_operations sops = {
        .drop_inode = generic_delete_inode,
    };
    blockfs *fs = mounting;
    sb->s_op = &sops;
    sb->s_bdev = fs->bdev;
    sb->s_bdi = &bdev_get_queue(fs->bdev)->backing_dev_info;
    sb->s_blocksize = fs->blocksize();
    sb->s_blocksize_bits = (unsigned char)fs->blkbits;
    sb->s_maxbytes = MAX_LFS_FILESIZE;
    snprintf(sb->s_id, sizeof(sb->s_id), "blockfs");
    struct inode *root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    // The root takes number 1; new_file numbers its inodes from 2.
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0755;
    root->i_op = &simple_dir_inode_operations;
    root->i_fop = &simple_dir_operations;
    // d_make_root drops the inode itself when it fails, so no iput is needed on that path.
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

struct dentry *blockfs_mount(struct file_system_type *type, int flags, const char *dev, void *data)
{
    return mount_nodev(type, flags, data, blockfs_fill_super);
}

struct file_system_type blockfs_type = {
    .name = "blockfs",
    .mount = blockfs_mount,
    .kill_sb = kill_anon_super,
};

int blockfs_readpage(struct file *file, struct page *page)
{
    return mpage_readpage(page, blockfs_get_block);
}

int blockfs_readpages(struct file *file, struct address_space *mapping, struct list_head *pages,
              unsigned nr_pages)
{
    return mpage_readpages(mapping, pages, nr_pages, blockfs_get_block);
}

int blockfs_writepage(struct page *page, struct writeback_control *wbc)
{
    return block_write_full_page(page, blockfs_get_block, wbc);
}

int blockfs_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    return mpage_writepages(mapping, wbc, blockfs_get_block);
}

int blockfs_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                unsigned flags, struct page **pagep, void **fsdata)
{
    return block_write_begin(mapping, pos, len, flags, pagep, blockfs_get_block);
}

ssize_t blockfs_direct_IO(int rw, struct kiocb *iocb, const struct iovec *iov, loff_t offset,
                  unsigned long nr_segs)
{
    struct inode *inode = iocb->ki_filp->f_mapping->host;
    auto *f = (bfile *)inode->i_private;
    return __blockdev_direct_IO(rw, iocb, inode, f->no_bdev ? nullptr : inode->i_sb->s_bdev, iov,
                                offset, nr_segs, blockfs_get_block, nullptr, nullptr,
                                f->dio_flags);
}

} // namespace

const struct address_space_operations blockfs_aops = {
    .writepage = blockfs_writepage,
    .readpage = blockfs_readpage,
    .writepages = blockfs_writepages,
    .set_page_dirty = __set_page_dirty_buffers,
    .readpages = blockfs_readpages,
    .write_begin = blockfs_write_begin,
    .write_end = generic_write_end,
    .direct_IO = blockfs_direct_IO,
};

// Maps iblock and the blocks after it that follow on disk, up to what
// bh->b_size asks for; with create, a hole at iblock gets a run of new
// blocks from the cursor.
int blockfs_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
    auto *f = (bfile *)inode->i_private;
    blockfs *fs = f->fs;
    // Counted before any check, so failing calls and calls that find a hole count too.
    atomic_inc(&f->calls);
    // Only the first block of a request is compared: with fail_at 5, a two-block request at 4 can
    // still map block 5.
    if ((long)iblock == f->fail_at)
        return -EIO;
    // Also keeps the index into map in bounds. A lookup past the map looks like a hole, an
    // allocation like a full disk.
    if (iblock >= (sector_t)MAP_MAX)
        return create ? -ENOSPC : 0;
    // A size below one block still asks for one block.
    unsigned long want = bh->b_size >> fs->blkbits;
    if (want == 0)
        want = 1;
    if (f->max_extent && want > f->max_extent)
        want = f->max_extent;
    long i = (long)iblock;
    bool is_new = false;
    if (f->map[i] == HOLE) {
        // Success with bh left unmapped is how a hole is reported to the caller.
        if (!create)
            return 0;
        is_new = true;
        f->map[i] = fs->next_free++;
    }
    unsigned long n = 1;
    // The run grows while the next file block sits on the next disk block. With map 100, 101, 105
    // and want 3, a call at block 0 stops at n = 2, and with 1 KiB blocks b_size becomes 2048. It
    // also stops after boundary_at, so that block can only be the last of a run.
    while (n < want && i + (long)n < MAP_MAX && i + (long)n - 1 != f->boundary_at) {
        long *next = &f->map[i + n];
        // Later holes are filled only when the first block was one; a run that starts on a mapped
        // block allocates nothing.
        if (is_new && *next == HOLE)
            *next = fs->next_free++;
        if (*next != f->map[i] + (long)n)
            break;
        n++;
    }
    map_bh(bh, inode->i_sb, (sector_t)f->map[i]);
    bh->b_size = n << fs->blkbits;
    if (is_new)
        set_buffer_new(bh);
    if (i + (long)n - 1 == f->boundary_at)
        set_buffer_boundary(bh);
    return 0;
}

// Any failure returns early with the later members unset, so callers check ok() first. The
// destructor releases just what was reached.
blockfs::blockfs(unsigned bsize, long first_free, sector_t sectors, unsigned lbs, int mode)
{
    struct testblk_config cfg;
    testblk_default_config(&cfg);
    cfg.sectors = sectors;
    cfg.lbs = lbs;
    cfg.pbs = 0;
    cfg.mode = mode;
    cfg.deferred = false;
    cfg.latency_ms = 0;
    cfg.nr_hw_queues = 2;
    // Zeroed memory matters: a null inode marks a free slot for new_file and the destructor.
    files = (struct bfile *)kcalloc(NR_FILES, sizeof(*files), GFP_KERNEL);
    if (!files)
        return;
    struct testblk_dev *d = testblk_create(&cfg);
    if (IS_ERR(d))
        return;
    dev = d;
    struct block_device *b = blkdev_get_by_dev(disk_devt(d->disk), FMODE_READ | FMODE_WRITE,
                                               nullptr);
    if (IS_ERR(b))
        return;
    bdev = b;
    // Needs a power of two: 1024 gives 10.
    blkbits = (unsigned)__builtin_ctz(bsize);
    next_free = first_free;
    if (set_blocksize(bdev, (int)bsize))
        return;
    // The pattern everywhere: a stray or missing write shows.
    u8 *buf = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!buf)
        return;
    // The pattern is keyed by byte position on the disk, so with 1 KiB blocks disk block 50 starts
    // at pattern position 50 * 1024.
    for (u64 pos = 0; pos < ((u64)sectors << 9); pos += PAGE_SIZE) {
        fill_pat(buf, PAGE_SIZE, 0xd1, pos);
        testblk_medium_rw(dev, true, pos, buf, PAGE_SIZE);
    }
    kfree(buf);
    mounting = this;
    struct vfsmount *m = kern_mount(&blockfs_type);
    mounting = nullptr;
    if (!IS_ERR(m))
        mnt = m;
}

// Tears down in reverse: writing back files needs the mount and the disk, and files goes last
// because each inode's i_private points into it.
blockfs::~blockfs()
{
    for (int i = 0; files && i < NR_FILES; i++)
        if (files[i].inode)
            drop_file(&files[i]);
    if (mnt)
        kern_unmount(mnt);
    if (bdev)
        blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
    if (dev)
        testblk_destroy(dev);
    kfree(files);
}

// Takes the first free slot, or returns null when none is left. The file starts as all holes
// whatever its size; the caller fills in map.
bfile *blockfs::new_file(loff_t size, const struct address_space_operations *aops)
{
    for (int i = 0; i < NR_FILES; i++) {
        bfile &f = files[i];
        if (f.inode)
            continue;
        struct inode *inode = new_inode(sb());
        if (!inode)
            return nullptr;
        for (auto &m : f.map)
            m = HOLE;
        // A reused slot still holds its previous file's settings, so each is reset. No block is
        // numbered -1, so that value turns boundary_at and fail_at off.
        f.fs = this;
        f.boundary_at = -1;
        f.fail_at = -1;
        f.max_extent = 0;
        f.no_bdev = false;
        f.dio_flags = DIO_LOCKING | DIO_SKIP_HOLES;
        f.bytes = 0;
        atomic_set(&f.calls, 0);
        inode->i_ino = (unsigned long)i + 2;
        inode->i_mode = S_IFREG | 0644;
        inode->i_private = &f;
        inode->i_mapping->a_ops = aops ? aops : &blockfs_aops;
        insert_inode_hash(inode);
        i_size_write(inode, size);
        f.inode = inode;
        return &f;
    }
    return nullptr;
}

void blockfs::drop_file(bfile *f)
{
    // Whatever a case left dirty goes out first: no page is dropped in
    // the middle of its I/O.
    filemap_write_and_wait(f->inode->i_mapping);
    iput(f->inode);
    // Frees the slot for new_file and keeps the destructor from dropping the file twice.
    f->inode = nullptr;
}

// Reads the device, not the page cache, so dirty pages must be written back first. Block 101 at
// offset 0 with 1 KiB blocks is byte 103424.
bool blockfs::disk_read(long block, unsigned off, void *buf, size_t len)
{
    return testblk_medium_rw(dev, false, ((u64)block << blkbits) + off, buf, len) == 0;
}

bool blockfs::disk_write(long block, unsigned off, const void *buf, size_t len)
{
    return testblk_medium_rw(dev, true, ((u64)block << blkbits) + off, (void *)buf, len) == 0;
}

// Copies block by block, since neighbouring file blocks may lie apart on disk: 100 bytes at 1000
// with 1 KiB blocks are 24 from block 0 and 76 from block 1. On false, out may be partly filled.
bool disk_bytes(blockfs &fs, bfile *f, loff_t pos, size_t len, u8 *out)
{
    while (len) {
        long fblock = (long)(pos >> fs.blkbits);
        unsigned off = (unsigned)(pos & (fs.blocksize() - 1));
        size_t n = min_t(size_t, len, fs.blocksize() - off);
        if (fblock >= MAP_MAX || f->map[fblock] == HOLE || !fs.disk_read(f->map[fblock], off, out, n))
            return false;
        pos += (loff_t)n;
        out += n;
        len -= n;
    }
    return true;
}

// Returns -1 when everything matches, else the file offset of the first wrong byte, or of the
// piece that could not be read. The pattern is keyed by file offset here, unlike the constructor's
// fill.
long disk_has(blockfs &fs, bfile *f, loff_t from, loff_t to, unsigned seed)
{
    u8 buf[512];
    for (loff_t pos = from; pos < to;) {
        // One block at most, so a hole is reported at its own start.
        unsigned off = (unsigned)(pos & (fs.blocksize() - 1));
        size_t n = min_t(size_t, sizeof(buf), min_t(loff_t, to - pos, fs.blocksize() - off));
        if (!disk_bytes(fs, f, pos, n, buf))
            return (long)pos;
        long bad = check_pat(buf, n, seed, (u64)pos);
        if (bad >= 0)
            return (long)pos + bad;
        pos += (loff_t)n;
    }
    return -1;
}

} // namespace blockfs_ktest
