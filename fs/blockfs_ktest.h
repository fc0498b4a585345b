#pragma once
// A file system of the multi-page, direct-I/O and extending-write tests'
// own, on a fresh RAM test disk: one super block on the disk, and files
// whose block map is a table the case fills in (holes, scattered or
// contiguous blocks, a boundary, a failing block). get_block maps whole
// extents, allocates from a cursor when asked to create, and counts its
// calls; the disk's counters tell how many commands reached it.
#include <tovra/fs.h>
#include <tovra/mount.h>
#include <tovra/buffer_head.h>
#include <tovra/fs_blockdev.h>
#include <tovra/genhd.h>
#include <tovra/blkdev.h>
#include <tovra/testblk.h>
#include <tovra/pagemap.h>
#include <tovra/highmem.h>
#include <tovra/string.h>
#include <tovra/writeback.h>
#include <tovra/mpage.h>
#include <tovra/direct_io.h>

namespace blockfs_ktest {

constexpr int MAP_MAX = 256;        // file blocks a test file may have
constexpr long HOLE = -1;

struct blockfs;

// One test file: its block map and the hooks a case sets.
struct bfile {
    struct inode *inode = nullptr;
    blockfs *fs = nullptr;
    long map[MAP_MAX];              // file block -> disk block (file-system blocks)
    long boundary_at = -1;          // the extent ending here carries BH_Boundary
    long fail_at = -1;              // get_block of this block fails with -EIO
    unsigned max_extent = 0;        // blocks one call maps at most; 0: no limit
    bool no_bdev = false;           // direct I/O without a device
    int dio_flags = 0;              // DIO_* of direct I/O
    atomic_t calls;                 // get_block calls
    loff_t bytes = 0;               // allocated-and-zeroed bytes (extending writes)
};

struct blockfs {
    struct testblk_dev *dev = nullptr;
    struct block_device *bdev = nullptr;
    struct vfsmount *mnt = nullptr;
    unsigned blkbits = 0;
    long next_free = 0;             // allocation cursor, in file-system blocks
    // Off the stack: their maps would take half a kernel stack.
    static constexpr int NR_FILES = 2;
    struct bfile *files = nullptr;
    int nr_files = 0;

    struct super_block *sb() const { return mnt->mnt_sb; }
    unsigned blocksize() const { return 1U << blkbits; }
    bool ok() const { return mnt != nullptr; }

    // A disk of `sectors` 512-byte sectors (logical block lbs) in the
    // bio-based form, so that each bio is one command; the file system's
    // blocks are `blocksize` bytes and allocation starts at `first_free`.
    blockfs(unsigned blocksize, long first_free = 64, sector_t sectors = 8192,
            unsigned lbs = 512, int mode = TESTBLK_MODE_BIO);
    ~blockfs();

    // A new file of `size` bytes whose blocks are all holes; fill f->map.
    bfile *new_file(loff_t size, const struct address_space_operations *aops = nullptr);
    void drop_file(bfile *f);

    // Disk bytes of file-system block `block`.
    bool disk_read(long block, unsigned off, void *buf, size_t len);
    bool disk_write(long block, unsigned off, const void *buf, size_t len);
    long reads() const { return atomic_long_read(&dev->count.reads); }
    long writes() const { return atomic_long_read(&dev->count.writes); }
};

// The byte at position `pos` of pattern `seed`.
inline u8 pat(unsigned seed, u64 pos)
{
    return (u8)(seed * 131 + pos * 7 + (pos >> 9));
}

inline void fill_pat(void *buf, size_t len, unsigned seed, u64 pos)
{
    u8 *p = (u8 *)buf;
    for (size_t i = 0; i < len; i++)
        p[i] = pat(seed, pos + i);
}

// Offset of the first byte that differs from the pattern, or -1.
inline long check_pat(const void *buf, size_t len, unsigned seed, u64 pos)
{
    const u8 *p = (const u8 *)buf;
    for (size_t i = 0; i < len; i++)
        if (p[i] != pat(seed, pos + i))
            return (long)i;
    return -1;
}

// Offset of the first nonzero byte, or -1.
inline long check_zero(const void *buf, size_t len)
{
    const u8 *p = (const u8 *)buf;
    for (size_t i = 0; i < len; i++)
        if (p[i])
            return (long)i;
    return -1;
}

// Dirties page `index` of f with pattern `seed` (at its file position), as
// a buffered write leaves it.
inline bool dirty_page(bfile *f, pgoff_t index, unsigned seed)
{
    struct page *page = grab_cache_page(f->inode->i_mapping, index);
    if (!page)
        return false;
    void *p = kmap(page);
    fill_pat(p, PAGE_SIZE, seed, (u64)index << PAGE_SHIFT);
    kunmap(page);
    SetPageUptodate(page);
    set_page_dirty(page);
    unlock_page(page);
    page_cache_release(page);
    return true;
}

// File bytes [pos, pos + len) of f as the disk holds them (false if a
// block is a hole).
bool disk_bytes(blockfs &fs, bfile *f, loff_t pos, size_t len, u8 *out);

// The disk under file bytes [from, to) of f holds pattern `seed`: -1, or
// the first file position that differs (or whose block is a hole).
long disk_has(blockfs &fs, bfile *f, loff_t from, loff_t to, unsigned seed);

int blockfs_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create);
extern const struct address_space_operations blockfs_aops;

} // namespace blockfs_ktest
