// In-kernel tests of tmpfs's page accounting: blocks of the mount limit,
// alloced and i_blocks of an inode follow the pages; pages reclaim drops
// behind tmpfs's back are given back lazily (and make room at the limit);
// a rollback of a preallocation takes only the pages it added; unlinked
// kernel files commit memory for their size and give it back.
#include <tovra/ktest.h>
#include <tovra/shmem_fs.h>
#include <tovra/pagemap.h>
#include <tovra/writeback.h>
#include <tovra/mman.h>
#include <tovra/mount.h>
#include <tovra/file.h>
#include <tovra/fs_file.h>
#include <tovra/string.h>
#include "shmem_internal.h"

namespace {

// A tmpfs mount of `opts` and one regular file of `pages` pages on it,
// released with the object.
struct tmpfs_file {
    struct vfsmount *mnt = nullptr;
    struct inode *inode = nullptr;

    tmpfs_file(const char *opts, unsigned long pages)
    {
        char buf[64];
        strlcpy(buf, opts, sizeof buf);
        mnt = vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", buf);
        if (IS_ERR(mnt)) {
            mnt = nullptr;
            return;
        }
        inode = shmem_get_inode(mnt->mnt_sb, nullptr, S_IFREG | 0600, 0, VM_NORESERVE);
        if (inode)
            inode->i_size = (loff_t)pages << PAGE_SHIFT;
    }
    ~tmpfs_file()
    {
        if (inode) {
            clear_nlink(inode);
            iput(inode);
        }
        if (mnt)
            mntput(mnt);
    }
    tmpfs_file(const tmpfs_file &) = delete;
    tmpfs_file &operator=(const tmpfs_file &) = delete;

    struct shmem_inode_info *info() { return SHMEM_I(inode); }
    long used() { return (long)percpu_counter_sum(&SHMEM_SB(inode->i_sb)->used_blocks); }

    // shmem_getpage, the page released at once; 0 or the error, and
    // whether a page came back.
    int get(pgoff_t index, enum sgp_type sgp, bool *got = nullptr)
    {
        struct page *page = nullptr;
        int err = shmem_getpage(inode, index, &page, sgp, nullptr);
        if (got)
            *got = page != nullptr;
        if (!err && page) {
            if (sgp == SGP_FALLOC || sgp == SGP_WRITE)
                set_page_dirty(page);
            unlock_page(page);
            put_page(page);
        }
        return err;
    }
};

} // namespace

KTEST(shmem, blocks_follow_pages)
{
    tmpfs_file f("nr_blocks=4", 8);
    KASSERT(f.inode);
    bool got = true;
    KEXPECT_EQ(f.get(0, SGP_READ, &got), 0);
    KEXPECT(!got, "a hole read without allocation gives no page");
    KEXPECT_EQ(f.info()->alloced, 0UL);
    KEXPECT_EQ(f.used(), 0L);

    for (pgoff_t i = 0; i < 4; i++)
        KEXPECT_EQ(f.get(i, SGP_CACHE), 0, "page %lu", i);
    KEXPECT_EQ(f.info()->alloced, 4UL);
    KEXPECT_EQ((long)f.inode->i_blocks, 4L * 8);
    KEXPECT_EQ(f.inode->i_mapping->nrpages, 4UL);
    KEXPECT_EQ(f.used(), 4L);
    KEXPECT_EQ(f.get(4, SGP_CACHE), -ENOSPC);
    KEXPECT_EQ(f.get(1, SGP_CACHE), 0, "a page the file has needs no block");
    KEXPECT_EQ(f.get(8, SGP_CACHE), -EINVAL, "beyond the size");
    KEXPECT_EQ(f.get(SHMEM_MAX_INDEX + 1, SGP_WRITE), -EFBIG);
    KEXPECT_EQ(f.info()->alloced, 4UL);

    shmem_truncate_range(f.inode, PAGE_SIZE + 1, -1);
    KEXPECT_EQ(f.info()->alloced, 2UL, "page 1 keeps its head, 2 and 3 go");
    KEXPECT_EQ((long)f.inode->i_blocks, 2L * 8);
    KEXPECT_EQ(f.used(), 2L);
    shmem_truncate_range(f.inode, 0, -1);
    KEXPECT_EQ(f.info()->alloced, 0UL);
    KEXPECT_EQ((long)f.inode->i_blocks, 0L);
    KEXPECT_EQ(f.used(), 0L);
}

// Reclaim drops a clean page without telling tmpfs: its block comes back
// at the next accounting, and a full mount finds the room on its retry.
KTEST(shmem, clean_page_dropped_behind_its_back)
{
    tmpfs_file f("nr_blocks=2", 4);
    KASSERT(f.inode);
    KEXPECT_EQ(f.get(0, SGP_CACHE), 0);
    KEXPECT_EQ(f.get(1, SGP_CACHE), 0);
    KEXPECT_EQ(f.used(), 2L);

    struct page *page = find_lock_page(f.inode->i_mapping, 1);
    KASSERT(page && !radix_tree_exception(page));
    KEXPECT(!PageDirty(page), "a page read from a hole is clean");
    delete_from_page_cache(page);
    unlock_page(page);
    put_page(page);
    KEXPECT_EQ(f.inode->i_mapping->nrpages, 1UL);
    KEXPECT_EQ(f.info()->alloced, 2UL, "not yet reconciled");

    KEXPECT_EQ(f.get(2, SGP_CACHE), 0, "the retry after -ENOSPC finds the dropped block");
    KEXPECT_EQ(f.info()->alloced, 2UL);
    KEXPECT_EQ(f.used(), 2L);
    KEXPECT_EQ((long)f.inode->i_blocks, 2L * 8);
}

// A failed preallocation rolls back only the pages it added (not up to
// date); pages with data stay.
KTEST(shmem, preallocation_rollback_takes_only_new_pages)
{
    tmpfs_file f("nr_blocks=16", 4);
    KASSERT(f.inode);
    KEXPECT_EQ(f.get(0, SGP_CACHE), 0);
    KEXPECT_EQ(f.get(1, SGP_FALLOC), 0);
    KEXPECT_EQ(f.get(2, SGP_FALLOC), 0);
    bool got = true;
    KEXPECT_EQ(f.get(1, SGP_READ, &got), 0);
    KEXPECT(!got, "a preallocated page reads as a hole");
    KEXPECT_EQ(f.info()->alloced, 3UL);

    shmem_undo_range(f.inode, 0, 3 * PAGE_SIZE - 1, true);
    KEXPECT_EQ(f.inode->i_mapping->nrpages, 1UL);
    KEXPECT_EQ(f.info()->alloced, 1UL);
    KEXPECT_EQ(f.used(), 1L);
    struct page *page = find_get_page(f.inode->i_mapping, 0);
    KEXPECT(page && !radix_tree_exception(page), "the page with data stays");
    if (page && !radix_tree_exception(page))
        put_page(page);
}

// An unlinked kernel file commits memory for its size unless it commits
// page by page, and gives it back at its last close.
KTEST(shmem, file_setup_commits_its_size)
{
    s64 before = percpu_counter_sum(&vm_committed_as);
    struct file *file = shmem_file_setup("dev/zero", 3 * PAGE_SIZE, 0);
    KASSERT(!IS_ERR(file));
    struct inode *inode = file_inode(file);
    KEXPECT_EQ(i_size_read(inode), (loff_t)3 * PAGE_SIZE);
    KEXPECT_EQ(inode->i_nlink, 0U, "unlinked from the start");
    KEXPECT_EQ(percpu_counter_sum(&vm_committed_as) - before, (s64)3);
    KEXPECT(strcmp((const char *)file->f_path.dentry->d_name.name, "dev/zero") == 0,
            "named %s", file->f_path.dentry->d_name.name);
    fput(file);
    // The last reference may go through a deferred release.
    flush_delayed_fput();
    KEXPECT_EQ(percpu_counter_sum(&vm_committed_as) - before, (s64)0);

    file = shmem_file_setup("noreserve", 3 * PAGE_SIZE, VM_NORESERVE);
    KASSERT(!IS_ERR(file));
    KEXPECT_EQ(percpu_counter_sum(&vm_committed_as) - before, (s64)0);
    fput(file);
    flush_delayed_fput();
    KEXPECT(IS_ERR(shmem_file_setup("too big", SHMEM_MAX_BYTES + 1, VM_NORESERVE)),
            "beyond the largest size");
}
