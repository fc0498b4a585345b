// In-kernel tests of the generic extent map over the test file system of
// fs/blockfs_ktest.h: extents follow the block map (holes end them, runs on
// disk merge), the last one carries its flag, a range inside the file
// reports only what it covers, a full array ends the walk early, and
// unsupported request flags are refused.
#include "blockfs_ktest.h"
#include "../mm/borrowed_space_ktest.h"
#include <tovra/ktest.h>
#include <tovra/fs_ioctl.h>
#include <tovra/mman.h>
#include <tovra/uaccess.h>

using namespace blockfs_ktest;
using mm_ktest::borrowed_space;

namespace {

struct want_extent {
    u64 logical, physical, length; // in blocks
    u32 flags;
};

constexpr int MAX_EXTENTS = 8;

// A borrowed address space with one user page for the extent array.
struct extent_page {
    borrowed_space s;
    unsigned long addr = 0;
    extent_page()
    {
        if (s.mm)
            addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, 0);
    }
    ~extent_page()
    {
        if (ok())
            vm_munmap(addr, PAGE_SIZE);
    }
    bool ok() const { return s.mm && addr && !IS_ERR_VALUE(addr); }
};

struct fiemap_case {
    const char *what;
    long map[10];                   // the file's ten blocks
    long start, len;                // the request, in blocks (len -1: past the end)
    u32 max;                        // array slots (0: count only)
    int mapped;                     // extents reported
    want_extent want[4];
};

} // namespace

KTEST(fiemap, extents_follow_the_block_map)
{
    constexpr u32 M = FIEMAP_EXTENT_MERGED, L = FIEMAP_EXTENT_LAST;
    static const fiemap_case cases[] = {
        {"two runs around a hole, whole file",
         {100, 101, 102, HOLE, HOLE, 200, 201, 202, 203, 204}, 0, -1, MAX_EXTENTS, 2,
         {{0, 100, 3, M}, {5, 200, 5, M | L}}},
        {"blocks apart on disk are extents of their own",
         {100, 102, HOLE, HOLE, HOLE, HOLE, HOLE, HOLE, HOLE, 300}, 0, -1, MAX_EXTENTS, 3,
         {{0, 100, 1, M}, {1, 102, 1, M}, {9, 300, 1, M | L}}},
        {"a range inside the file: only what it covers",
         {100, 101, 102, HOLE, HOLE, 200, 201, 202, 203, 204}, 1, 2, MAX_EXTENTS, 1,
         {{1, 101, 2, M}}},
        {"a full array ends the walk",
         {100, 101, 102, HOLE, HOLE, 200, 201, 202, 203, 204}, 0, -1, 1, 1,
         {{0, 100, 3, M}}},
        {"count only",
         {100, HOLE, 102, HOLE, 104, HOLE, 106, HOLE, HOLE, HOLE}, 0, -1, 0, 4, {}},
        {"a file of holes has no extent",
         {HOLE, HOLE, HOLE, HOLE, HOLE, HOLE, HOLE, HOLE, HOLE, HOLE}, 0, -1, MAX_EXTENTS, 0, {}},
    };
    extent_page page;
    KASSERT(page.ok());
    const unsigned long ub = page.addr;
    blockfs fs(1024);
    KASSERT(fs.ok());
    const u64 bs = fs.blocksize();
    for (const fiemap_case &c : cases) {
        bfile *f = fs.new_file(10 * bs);
        KASSERT(f);
        for (int b = 0; b < 10; b++)
            f->map[b] = c.map[b];
        struct fiemap_extent_info fi = {};
        fi.fi_extents_max = c.max;
        fi.fi_extents_start = user_ptr<struct fiemap_extent>(ub);
        KEXPECT(clear_user(user_ptr<void>(ub), PAGE_SIZE) == 0);
        u64 len = c.len < 0 ? 64 * bs : (u64)c.len * bs;
        KEXPECT_EQ(generic_block_fiemap(f->inode, &fi, (u64)c.start * bs, len, blockfs_get_block),
                   0, "%s", c.what);
        KEXPECT_EQ((int)fi.fi_extents_mapped, c.mapped, "%s", c.what);
        struct fiemap_extent got[MAX_EXTENTS];
        KASSERT(copy_from_user(got, user_ptr<void>(ub), sizeof(got)) == 0);
        for (int i = 0; i < c.mapped && c.max; i++) {
            const want_extent &w = c.want[i];
            KEXPECT(got[i].fe_logical == w.logical * bs && got[i].fe_physical == w.physical * bs &&
                        got[i].fe_length == w.length * bs && got[i].fe_flags == w.flags,
                    "%s: extent %d is %llu+%llu at %llu flags %#x", c.what, i,
                    got[i].fe_logical / bs, got[i].fe_length / bs, got[i].fe_physical / bs,
                    got[i].fe_flags);
        }
        // Nothing written past what was reported.
        if (c.max && c.mapped < MAX_EXTENTS)
            KEXPECT_EQ(got[c.mapped].fe_length, 0ULL, "%s", c.what);
        fs.drop_file(f);
    }
}

// Only the sync request flag is known: any other comes back alone in the
// flags with the invalid-request error, and nothing is mapped.
KTEST(fiemap, unsupported_request_flags_are_refused)
{
    blockfs fs(1024);
    KASSERT(fs.ok());
    bfile *f = fs.new_file(4 * fs.blocksize());
    KASSERT(f);
    f->map[0] = 100;
    struct fiemap_extent_info fi = {};
    fi.fi_flags = FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR;
    KEXPECT_EQ(generic_block_fiemap(f->inode, &fi, 0, 4 * fs.blocksize(), blockfs_get_block),
               -EBADR);
    KEXPECT_EQ(fi.fi_flags, (u32)FIEMAP_FLAG_XATTR);
    KEXPECT_EQ(fi.fi_extents_mapped, 0u);
    KEXPECT_EQ(atomic_read(&f->calls), 0);
    fs.drop_file(f);
}

namespace {

// The smallest b_size a walk asked get_block for.
size_t least_request;

int recording_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
    least_request = min(least_request, bh->b_size);
    return blockfs_get_block(inode, iblock, bh, create);
}

} // namespace

// Every request asks for at least one whole block: past the range of a
// whole-file walk, and where the rest of the range is 4 GiB, which a 32-bit
// b_size cannot hold. A file system may map only what is asked, and a walk
// that asked for nothing would stand still.
KTEST(fiemap, requests_ask_for_whole_blocks)
{
    extent_page page;
    KASSERT(page.ok());
    const unsigned long ub = page.addr;
    blockfs fs(1024);
    KASSERT(fs.ok());
    const u64 bs = fs.blocksize();
    constexpr u32 M = FIEMAP_EXTENT_MERGED, L = FIEMAP_EXTENT_LAST;

    // Blocks kept past the end of a two-block file: the whole-file walk
    // reports them, one block per request past the range.
    bfile *f = fs.new_file(2 * bs);
    KASSERT(f);
    f->map[0] = 100;
    f->map[1] = 101;
    f->map[2] = 300;
    struct fiemap_extent_info fi = {};
    fi.fi_extents_max = MAX_EXTENTS;
    fi.fi_extents_start = user_ptr<struct fiemap_extent>(ub);
    least_request = ~(size_t)0;
    KEXPECT_EQ(generic_block_fiemap(f->inode, &fi, 0, 64 * bs, recording_get_block), 0);
    KEXPECT_EQ(least_request, (size_t)bs, "least request past the range");
    KEXPECT_EQ(fi.fi_extents_mapped, 2u);
    struct fiemap_extent got[2];
    KASSERT(copy_from_user(got, user_ptr<void>(ub), sizeof(got)) == 0);
    KEXPECT(got[0].fe_logical == 0 && got[0].fe_length == 2 * bs && got[0].fe_flags == M);
    KEXPECT(got[1].fe_logical == 2 * bs && got[1].fe_physical == 300 * bs &&
            got[1].fe_length == bs && got[1].fe_flags == (M | L));
    fs.drop_file(f);

    // 4 GiB left of the range on an 8 GiB file; block 1 fails, which ends
    // the walk after its first request.
    f = fs.new_file(8LL << 30);
    KASSERT(f);
    f->map[0] = 100;
    f->fail_at = 1;
    fi = {};
    fi.fi_extents_max = MAX_EXTENTS;
    fi.fi_extents_start = user_ptr<struct fiemap_extent>(ub);
    least_request = ~(size_t)0;
    KEXPECT_EQ(generic_block_fiemap(f->inode, &fi, 0, 4ULL << 30, recording_get_block), -EIO);
    KEXPECT(least_request >= bs && least_request % bs == 0, "least request %zu",
            least_request);
    fs.drop_file(f);
}
