// hugetlbfs: files whose pages are huge pages of one pool. Mapping a file
// reserves pool pages; faults fill its page cache, whose index counts huge
// pages; read copies out, write is refused. One internal instance per page
// size gives the unlinked files of anonymous huge mappings and huge-page
// shared memory.
#include <tovra/fs.h>
#include <tovra/hugetlb.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/pagemap.h>
#include <tovra/pagevec.h>
#include <tovra/highmem.h>
#include <tovra/backing-dev.h>
#include <tovra/mount.h>
#include <tovra/namei.h>
#include <tovra/dcache.h>
#include <tovra/libfs.h>
#include <tovra/fs_attr.h>
#include <tovra/stat.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/kstrtox.h>
#include <tovra/parser.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/sched.h>
#include <tovra/uaccess.h>
#include <tovra/seq_file.h>
#include <tovra/rcupdate.h>
#include <tovra/timekeeping.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <tovra/ctype.h>
#include <tovra/user_namespace.h>

extern "C" {

// The struct inode is embedded, so one slab object holds both the file's record and the inode the
// VFS works with. hugetlbfs_alloc_inode hands out the address of vfs_inode, and
// hugetlbfs_i_callback must step back to the outer object before freeing it to the slab.
struct hugetlbfs_inode_info {
    // The memory-policy record of the file: one node, nothing to record.
    struct inode vfs_inode;
};

static inline struct hugetlbfs_inode_info *HUGETLBFS_I(struct inode *inode)
{
    return container_of(inode, struct hugetlbfs_inode_info, vfs_inode);
}

static struct kmem_cache *hugetlbfs_inode_cachep;
// Indexed like hstates: slot i holds the internal mount for the page size of hstates[i], or null
// when that mount failed at start-up. hugetlb_file_setup tests the slot before it uses it.
struct vfsmount *hugetlbfs_vfsmount[HUGE_MAX_HSTATE];

// hugetlbfs_get_inode points each new mapping here, replacing the default that inode_init_always
// chose, so the pages of these files are left out of dirty accounting and writeback.
struct backing_dev_info hugetlbfs_backing_dev_info = {
    .ra_pages = 0,      // no readahead
    .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
    .name = (char *)"hugetlbfs",
};
static_assert(BDI_CAP_NO_ACCT_AND_WRITEBACK == 0x83);

extern const struct super_operations hugetlbfs_ops;
extern const struct inode_operations hugetlbfs_dir_inode_operations;
extern const struct inode_operations hugetlbfs_inode_operations;
extern const struct address_space_operations hugetlbfs_aops;

// ---- Mount options ----

enum {
    Opt_size, Opt_nr_inodes, Opt_mode, Opt_uid, Opt_gid, Opt_pagesize, Opt_err,
};

static const match_table_t tokens __local_c_name(tokens) = {
    {Opt_size, "size=%s"},
    {Opt_nr_inodes, "nr_inodes=%s"},
    {Opt_mode, "mode=%o"},
    {Opt_uid, "uid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_pagesize, "pagesize=%s"},
    {Opt_err, nullptr},
};

// Cuts the string in place and writes over the defaults that hugetlbfs_fill_super put into
// pconfig; a null string keeps them. Stops with -EINVAL at the first bad option, and pconfig may
// be half filled by then. The size is set aside until the loop ends: in "size=50%,pagesize=2M" the
// page size it depends on comes later.
static int hugetlbfs_parse_options(char *options, struct hugetlbfs_config *pconfig)
{
    if (!options)
        return 0;
    char *p, *rest;
    substring_t args[MAX_OPT_ARGS];
    int option;
    unsigned long long size = 0;
    enum { NO_SIZE, SIZE_STD, SIZE_PERCENT } setsize = NO_SIZE;

    while ((p = strsep(&options, ",")) != nullptr) {
        // Empty pieces, as in "uid=0,,gid=0" or after a trailing comma, are passed over.
        if (!*p)
            continue;
        int token = match_token(p, tokens, args);
        switch (token) {
        case Opt_uid:
            if (match_int(&args[0], &option))
                goto bad_val;
            // The number is taken as an id of the mounter's user namespace; one that has no
            // mapping there comes out invalid and fails the mount.
            pconfig->uid = make_kuid(current_user_ns(), (uid_t)option);
            if (!uid_valid(pconfig->uid))
                goto bad_val;
            break;
        case Opt_gid:
            if (match_int(&args[0], &option))
                goto bad_val;
            pconfig->gid = make_kgid(current_user_ns(), (gid_t)option);
            if (!gid_valid(pconfig->gid))
                goto bad_val;
            break;
        case Opt_mode:
            if (match_octal(&args[0], &option))
                goto bad_val;
            // Keeps the permission bits and the sticky bit: mode=7777 becomes 01777 and loses
            // set-user-ID and set-group-ID.
            pconfig->mode = (umode_t)(option & 01777U);
            break;
        case Opt_size:
            // memparse gives 0 for text that is no number, which would pass as a limit of nothing,
            // so a leading digit is required first.
            if (!isdigit(*args[0].from))
                goto bad_val;
            // rest is left after the number and its suffix: for "50%" it points at the percent
            // sign, for "64M" at the terminating zero.
            size = memparse(args[0].from, &rest);
            setsize = SIZE_STD;
            if (*rest == '%')
                setsize = SIZE_PERCENT;
            break;
        case Opt_nr_inodes: {
            if (!isdigit(*args[0].from))
                goto bad_val;
            // More inodes than the counters hold is no limit, not the low
            // bits of the number (4G + 2 would leave room for one file).
            unsigned long long n = memparse(args[0].from, &rest);
            pconfig->nr_inodes = n > (unsigned long long)LONG_MAX ? LONG_MAX : (long)n;
            break;
        }
        case Opt_pagesize: {
            unsigned long ps = (unsigned long)memparse(args[0].from, &rest);
            pconfig->hstate = size_to_hstate(ps);
            if (!pconfig->hstate) {
                pr_err("hugetlbfs: Unsupported page size %lu MB\n", ps >> 20);
                return -EINVAL;
            }
            break;
        }
        default:
            pr_err("hugetlbfs: Bad mount option: \"%s\"\n", p);
            return -EINVAL;
        }
    }

    // With the final page size known.
    if (setsize > NO_SIZE) {
        struct hstate *h = pconfig->hstate;
        unsigned int shift = huge_page_shift(h);
        if (setsize == SIZE_PERCENT) {
            // A percentage of the pool's configured pages; bounded so that
            // the product cannot wrap.
            if (size > 100000)
                size = 100000;
            // The percentage is turned into bytes so that both forms can share the shift below.
            // With 2 MiB pages (shift 21), a pool of 200 pages and size=25%, this is (25 << 21) *
            // 200 / 100 = 50 << 21, which the shift makes 50 pages.
            size = ((size << shift) * h->max_huge_pages) / 100;
        }
        // Rounds down to whole huge pages: size=5M with 2 MiB pages is a limit of 2. The cap keeps
        // a huge value from turning into -1, which hugetlbfs_fill_super takes for no limit.
        unsigned long long blocks = size >> shift;
        pconfig->nr_blocks = blocks > 0x7fffffffULL ? 0x7fffffffL : (long)blocks;
    }
    return 0;

bad_val:
    pr_err("hugetlbfs: Bad value '%s' for mount option '%s'\n", args[0].from, p);
    return -EINVAL;
}

// ---- Inodes ----

static struct inode *hugetlbfs_get_root(struct super_block *sb, struct hugetlbfs_config *config)
{
    // The root comes from new_inode too, so hugetlbfs_alloc_inode charges it against nr_inodes.
    // Its owner and mode are those in config, by default the ids of the mounting task and 0755.
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    inode->i_mode = S_IFDIR | config->mode;
    inode->i_uid = config->uid;
    inode->i_gid = config->gid;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    inode->i_op = &hugetlbfs_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    // "." counts as a link.
    inc_nlink(inode);
    return inode;
}

// Returns an inode with one reference, which the caller must pass to a dentry or drop with iput.
// dir may be null, as from hugetlb_file_setup; the group then comes from the current task. Null
// means no memory or no inode left under the mount's limit.
static struct inode *hugetlbfs_get_inode(struct super_block *sb, struct inode *dir, umode_t mode,
                                  dev_t dev)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    inode_init_owner(inode, dir, mode);
    inode->i_mapping->a_ops = &hugetlbfs_aops;
    inode->i_mapping->backing_dev_info = &hugetlbfs_backing_dev_info;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    INIT_LIST_HEAD(&inode->i_mapping->private_list);
    switch (mode & S_IFMT) {
    default:
        init_special_inode(inode, mode, dev);
        break;
    case S_IFREG:
        inode->i_op = &hugetlbfs_inode_operations;
        inode->i_fop = &hugetlbfs_file_operations;
        break;
    case S_IFDIR:
        inode->i_op = &hugetlbfs_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        // A new directory ends up with 2 links: 1 from inode_init_always and 1 for its own ".".
        inc_nlink(inode);
        break;
    case S_IFLNK:
        inode->i_op = &page_symlink_inode_operations;
        break;
    }
    return inode;
}

// Drops the cached pages from lstart on and returns the reservations of
// the range that no page consumed.
static void truncate_hugepages(struct inode *inode, loff_t lstart)
{
    struct hstate *h = hstate_inode(inode);
    struct address_space *mapping = &inode->i_data;
    const pgoff_t start = (pgoff_t)(lstart >> huge_page_shift(h));
    struct pagevec pvec;
    pgoff_t next = start;
    long freed = 0;
    pagevec_init(&pvec, 0);
    for (;;) {
        // The scan runs upward from start in batches. When a lookup further up finds nothing it
        // begins again at start, and it ends once a lookup from start itself is empty. With start
        // 4 and pages 4 and 9, next becomes 5, then 10; the lookup from 10 is empty, next returns
        // to 4, and the empty lookup there ends the loop.
        if (!pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
            if (next == start)
                break;
            next = start;
            continue;
        }
        for (unsigned int i = 0; i < pagevec_count(&pvec); ++i) {
            struct page *page = pvec.pages[i];
            lock_page(page);
            if (page->index > next)
                next = page->index;
            ++next;
            // There is no backing store to write to, so the dirty mark is simply dropped before
            // the page leaves the cache.
            cancel_dirty_page(page, 0);
            ClearPageUptodate(page);
            delete_from_page_cache(page);
            unlock_page(page);
            ++freed;
        }
        // These are the references taken by pagevec_lookup; they kept the pages alive while they
        // were locked and removed.
        for (unsigned int i = 0; i < pagevec_count(&pvec); ++i)
            put_page(pvec.pages[i]);
        pagevec_reinit(&pvec);
        cond_resched();
    }
    // Cutting to 0 must leave the cache empty, because eviction goes on to clear_inode, which
    // insists on nrpages being 0.
    BUG_ON(!lstart && mapping->nrpages);
    hugetlb_unreserve_pages(inode, (long)start, freed);
}

// Reached from evict, with I_FREEING set. The pages have to go first: clear_inode checks that the
// mapping is empty and then sets I_CLEAR, which evict demands afterwards.
static void hugetlbfs_evict_inode(struct inode *inode)
{
    truncate_hugepages(inode, 0);
    clear_inode(inode);
}

// Unmaps the file beyond offset from every mapping, then drops the pages.
static int hugetlb_vmtruncate(struct inode *inode, loff_t offset)
{
    struct address_space *mapping = inode->i_mapping;
    struct hstate *h = hstate_inode(inode);
    // hugetlbfs_setattr has already turned away sizes that are not whole huge pages, so a stray
    // offset here is a kernel bug.
    BUG_ON(offset & ~huge_page_mask(h));
    // The interval tree and vm_pgoff count small pages, the page cache huge ones: with 2 MiB
    // pages, offset 4 MiB is pgoff 1024 here but index 2 in truncate_hugepages.
    pgoff_t pgoff = (pgoff_t)(offset >> PAGE_SHIFT);
    // A fault that read the old size would otherwise go on to put a page
    // beyond the new end after the pages were dropped, and the region
    // it recorded would be given back as an unused reservation.
    mutex_guard fault_guard(&hugetlb_instantiation_mutex);
    // The order matters: the new size turns back later faults, unmapping then removes the
    // page-table entries, and the pages leave the cache last, when no mapping shows them.
    i_size_write(inode, offset);
    {
        mutex_guard g(&mapping->i_mmap_mutex);
        for (struct vm_area_struct *vma = vma_interval_tree_iter_first(&mapping->i_mmap, pgoff, ULONG_MAX);
             vma; vma = vma_interval_tree_iter_next(vma, pgoff, ULONG_MAX)) {
            unsigned long v_offset = 0;
            // A mapping that begins below the new end keeps its front part. With vm_pgoff 512 and
            // pgoff 1024, v_offset is 512 << 12 = 2 MiB, and unmapping starts that far in.
            if (vma->vm_pgoff < pgoff)
                v_offset = (pgoff - vma->vm_pgoff) << PAGE_SHIFT;
            unmap_hugepage_range(vma, vma->vm_start + v_offset, vma->vm_end, nullptr);
        }
    }
    truncate_hugepages(inode, offset);
    return 0;
}

// Serves files and directories. The size change comes first, so that a refused size leaves the
// other attributes untouched too. The test is for a different size, not a smaller one, so growing
// passes through hugetlb_vmtruncate as well.
static int hugetlbfs_setattr(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = dentry->d_inode;
    struct hstate *h = hstate_inode(inode);
    int error = inode_change_ok(inode, attr);
    if (error)
        return error;
    if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size != i_size_read(inode)) {
        if (attr->ia_size & ~huge_page_mask(h))
            return -EINVAL;
        error = hugetlb_vmtruncate(inode, attr->ia_size);
        if (error)
            return error;
    }
    setattr_copy(inode, attr);
    mark_inode_dirty(inode);
    return 0;
}

// Common path of create, mkdir and mknod. d_instantiate passes the inode's reference to the
// dentry. A missing inode is reported as -ENOSPC, whether the inode limit or memory ran out.
static int hugetlbfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    struct inode *inode = hugetlbfs_get_inode(dir->i_sb, dir, mode, dev);
    if (!inode)
        return -ENOSPC;
    dir->i_ctime = dir->i_mtime = current_kernel_time();
    d_instantiate(dentry, inode);
    // Pinned until unlinked.
    dget(dentry);
    return 0;
}

static int hugetlbfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    // The child's ".." is a link to dir, counted once the child exists so that a failure leaves
    // the parent's count alone.
    int retval = hugetlbfs_mknod(dir, dentry, mode | S_IFDIR, 0);
    if (!retval)
        inc_nlink(dir);
    return retval;
}

static int hugetlbfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
    return hugetlbfs_mknod(dir, dentry, mode | S_IFREG, 0);
}

static int hugetlbfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
    int error = -ENOSPC;
    struct inode *inode = hugetlbfs_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
    if (inode) {
        int l = (int)strlen(symname) + 1;
        error = page_symlink(inode, symname, l);
        if (!error) {
            d_instantiate(dentry, inode);
            dget(dentry);
        } else {
            // No dentry took the reference, so it is dropped here. The inode was never hashed, so
            // generic_drop_inode has it freed at once rather than cached.
            iput(inode);
        }
    }
    dir->i_ctime = dir->i_mtime = current_kernel_time();
    return error;
}

// ---- Page-cache operations ----

static int hugetlbfs_write_begin(struct file *, struct address_space *, loff_t, unsigned, unsigned,
                          struct page **, void **)
{
    return -EINVAL;
}

static int hugetlbfs_write_end(struct file *, struct address_space *, loff_t, unsigned, unsigned,
                        struct page *, void *)
{
    // A writer calls write_begin first and stops at its error, so getting here means that a caller
    // ignored the refusal.
    BUG();
    return -EINVAL;
}

static int hugetlbfs_set_page_dirty(struct page *page)
{
    // The state of a compound page is kept in its head page, and page may be one of the tails.
    SetPageDirty(compound_head(page));
    return 0;
}

// ---- File operations ----

// Copies the 4 KiB pieces of one huge page to user space; the bytes that
// could not be copied count as not read.
static unsigned long hugetlbfs_read_actor(struct page *page, unsigned long offset, user_ptr<char> buf,
                                   unsigned long count, unsigned long size)
{
    // size is what the huge page still offers from offset on, count what the buffer still takes.
    // Copying 8000 bytes from offset 5000 starts in piece 1 at byte 904 and goes on in chunks of
    // 3192, 4096 and 712.
    if (size > count)
        size = count;
    unsigned long left = size;
    unsigned int i = (unsigned int)(offset >> PAGE_SHIFT);
    offset &= ~PAGE_MASK;
    while (left) {
        unsigned long chunksize = PAGE_SIZE - offset;
        if (chunksize > left)
            chunksize = left;
        // Plain pointer arithmetic needs the page structs to lie next to each other; from piece
        // 1024 on the struct is found through its frame number instead.
        struct page *p = i < 1024 ? page + i : pfn_to_page(page_to_pfn(page) + i);
        char *kaddr = (char *)kmap(p);
        // copy_to_user returns the bytes it could not copy. Those that did arrive are still
        // counted, so a fault in the middle gives a short read and not an error.
        unsigned long uncopied = copy_to_user(buf, kaddr + offset, chunksize);
        kunmap(p);
        unsigned long copied = chunksize - uncopied;
        left -= copied;
        buf += (long)copied;
        if (uncopied)
            break;
        offset = 0;
        ++i;
    }
    return size - left;
}

// Goes through the file one huge page at a time and reads the size afresh in each round, since it
// can change meanwhile. Holes are delivered as zeros without allocating a page. The position moves
// only when something was read.
static ssize_t hugetlbfs_read(struct file *filp, user_ptr<char> buf, size_t len, loff_t *ppos)
{
    struct hstate *h = hstate_file(filp);
    struct address_space *mapping = filp->f_mapping;
    struct inode *inode = mapping->host;
    // With 2 MiB pages, position 5 MiB gives index 2 and offset 1 MiB.
    unsigned long index = (unsigned long)(*ppos >> huge_page_shift(h));
    unsigned long offset = (unsigned long)(*ppos & ~huge_page_mask(h));
    ssize_t retval = 0;

    // No file reaches the largest size: a position beyond it reads nothing,
    // and one 2^32 pages out must not wrap the page index back to 0.
    if (*ppos >= inode->i_sb->s_maxbytes)
        return 0;
    // Nothing is read past the last huge page the size reaches.
    if (len > (size_t)(inode->i_sb->s_maxbytes))
        len = (size_t)inode->i_sb->s_maxbytes;
    for (;;) {
        loff_t isize = i_size_read(inode);
        // An empty file has to be caught here, as isize - 1 below would be negative.
        if (!isize)
            break;
        unsigned long end_index = (unsigned long)((isize - 1) >> huge_page_shift(h));
        if (index > end_index)
            break;
        unsigned long nr = huge_page_size(h);
        if (index == end_index) {
            // Valid bytes in the last huge page. Size 6 MiB gives end_index 2 and nr 2 MiB, so 1
            // MiB remains from offset 1 MiB. Working from isize - 1 keeps an exact multiple from
            // counting as one more, empty page.
            nr = (unsigned long)(((isize - 1) & ~huge_page_mask(h)) + 1);
            if (nr <= offset)
                break;
        }
        nr -= offset;

        unsigned long ra;
        struct page *page = find_lock_page(mapping, index);
        if (unlikely(page == nullptr)) {
            // A hole reads as zeros.
            if (nr > len - (size_t)retval)
                nr = len - (size_t)retval;
            ra = nr - clear_user(user_ptr<void>(buf.addr()), nr);
        } else {
            // Copying to user memory may fault and sleep, so the lock is not held across it. The
            // reference from find_lock_page keeps the page until put_page.
            unlock_page(page);
            ra = hugetlbfs_read_actor(page, offset, buf, len - (size_t)retval, nr);
            put_page(page);
        }
        // Nothing arrived at all, so the caller gets the error. After an earlier piece has been
        // delivered, a fault ends the read with the count so far.
        if (ra == 0 && retval == 0 && nr) {
            retval = -EFAULT;
            break;
        }
        offset += ra;
        retval += (ssize_t)ra;
        buf += (long)ra;
        // Carries a finished page into the index: offset 1 MiB plus ra 1 MiB is 2 MiB, which
        // raises index 2 to 3 and leaves offset 0.
        index += offset >> huge_page_shift(h);
        offset &= ~huge_page_mask(h);
        // A short piece ends the read, so does a satisfied request.
        if (ra != nr || (size_t)retval >= len)
            break;
    }
    if (retval > 0)
        *ppos = ((loff_t)index << huge_page_shift(h)) + offset;
    return retval;
}

// Reserving at mmap time lets a pool that is too small refuse the mapping with -ENOMEM here. The
// flags and vm_ops are set ahead of the checks.
static int hugetlbfs_file_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct inode *inode = file_inode(file);
    struct hstate *h = hstate_file(file);

    // A huge-page mapping cannot grow through mremap.
    vma->vm_flags |= VM_HUGETLB | VM_DONTEXPAND;
    vma->vm_ops = &hugetlb_vm_ops;
    // The file offset must be whole huge pages. With 2 MiB pages the mask is 0x1fffff >> 12 =
    // 0x1ff, so vm_pgoff 512 passes and 100 is refused.
    if (vma->vm_pgoff & (~huge_page_mask(h) >> PAGE_SHIFT))
        return -EINVAL;

    loff_t vma_len = (loff_t)(vma->vm_end - vma->vm_start);
    // len is the file position where the mapping ends, not its length. The reservation below runs
    // from vm_pgoff to that end, both counted in huge pages.
    loff_t len = vma_len + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
    // Held over the reservation and the size update. Without it two mappers could both see the old
    // size, and the one with the smaller end might store its size last.
    mutex_guard g(&inode->i_mutex);
    if (!(file->f_flags & O_NOATIME))
        touch_atime(&file->f_path);
    if (hugetlb_reserve_pages(inode, (long)(vma->vm_pgoff >> huge_page_order(h)),
                              (long)(len >> huge_page_shift(h)), vma, vma->vm_flags))
        return -ENOMEM;
    // Stored through the size's sequence count: readers retry a 64-bit
    // size stored halfway.
    if ((vma->vm_flags & VM_WRITE) && inode->i_size < len)
        i_size_write(inode, len);
    return 0;
}

// ---- Super block ----

static struct inode *hugetlbfs_alloc_inode(struct super_block *sb)
{
    struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(sb);
    // A negative count means no limit and is never changed, so its sign can be tested without the
    // lock; the exact value is checked under it. The slot is taken before the memory and given
    // back if the allocation fails.
    if (sbinfo->free_inodes >= 0) {
        spin_guard g(&sbinfo->stat_lock);
        if (!sbinfo->free_inodes)
            return nullptr;
        sbinfo->free_inodes--;
    }
    auto *p = (struct hugetlbfs_inode_info *)kmem_cache_alloc(hugetlbfs_inode_cachep, GFP_KERNEL);
    if (unlikely(!p)) {
        if (sbinfo->free_inodes >= 0) {
            spin_guard g(&sbinfo->stat_lock);
            sbinfo->free_inodes++;
        }
        return nullptr;
    }
    return &p->vfs_inode;
}

static void hugetlbfs_i_callback(struct callback_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(hugetlbfs_inode_cachep, HUGETLBFS_I(inode));
}

// Also reached from alloc_inode when inode_init_always fails, so the slot taken in
// hugetlbfs_alloc_inode comes back on that path too. The count is restored at once and only the
// memory waits for RCU: the callback does not touch sbinfo, which may be gone by then.
static void hugetlbfs_destroy_inode(struct inode *inode)
{
    struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(inode->i_sb);
    if (sbinfo->free_inodes >= 0) {
        spin_guard g(&sbinfo->stat_lock);
        sbinfo->free_inodes++;
    }
    // Lockless path walks may still look at a dying inode.
    call_rcu(&inode->i_rcu, hugetlbfs_i_callback);
}

// Blocks are counted in huge pages, to match f_bsize. Without a page limit the block and inode
// fields are not written here and keep what the caller put there. stat_lock is taken before the
// pool's lock.
static int hugetlbfs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
    struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(dentry->d_sb);
    struct hstate *h = hstate_inode(dentry->d_inode);
    buf->f_type = HUGETLBFS_MAGIC;
    buf->f_bsize = huge_page_size(h);
    if (sbinfo) {
        spin_guard g(&sbinfo->stat_lock);
        // The inode counts are meaningful only with a page limit.
        if (sbinfo->spool) {
            spin_guard sg(&sbinfo->spool->lock);
            long free_pages = sbinfo->spool->max_hpages - sbinfo->spool->used_hpages;
            buf->f_blocks = (u64)sbinfo->spool->max_hpages;
            buf->f_bavail = buf->f_bfree = (u64)free_pages;
            buf->f_files = (u64)sbinfo->max_inodes;
            buf->f_ffree = (u64)sbinfo->free_inodes;
        }
    }
    buf->f_namelen = NAME_MAX;
    return 0;
}

static void hugetlbfs_put_super(struct super_block *sb)
{
    struct hugetlbfs_sb_info *sbi = HUGETLBFS_SB(sb);
    if (sbi) {
        sb->s_fs_info = nullptr;
        if (sbi->spool)
            hugepage_put_subpool(sbi->spool);
        kfree(sbi);
    }
}

static int hugetlbfs_fill_super(struct super_block *sb, void *data, int silent)
{
    (void)silent;
    // Must come before parsing: strsep cuts the string at its commas, and generic_show_options
    // needs it whole.
    save_mount_options(sb, (char *)data);
    struct hugetlbfs_config config;
    // -1 stands for no limit: no subpool is made for pages, and hugetlbfs_alloc_inode does not
    // count inodes.
    config.nr_blocks = -1;
    config.nr_inodes = -1;
    config.uid = current_fsuid();
    config.gid = current_fsgid();
    config.mode = 0755;
    config.hstate = &default_hstate;
    int ret = hugetlbfs_parse_options((char *)data, &config);
    if (ret)
        return ret;

    auto *sbinfo = (struct hugetlbfs_sb_info *)kmalloc(sizeof(struct hugetlbfs_sb_info), GFP_KERNEL);
    if (!sbinfo)
        return -ENOMEM;
    sb->s_fs_info = sbinfo;
    sbinfo->hstate = config.hstate;
    spin_lock_init(&sbinfo->stat_lock);
    sbinfo->max_inodes = config.nr_inodes;
    sbinfo->free_inodes = config.nr_inodes;
    sbinfo->spool = nullptr;
    if (config.nr_blocks != -1) {
        sbinfo->spool = hugepage_new_subpool(config.nr_blocks);
        if (!sbinfo->spool)
            goto out_free;
    }
    sb->s_maxbytes = MAX_LFS_FILESIZE;
    sb->s_blocksize = huge_page_size(config.hstate);
    sb->s_blocksize_bits = (unsigned char)huge_page_shift(config.hstate);
    sb->s_magic = HUGETLBFS_MAGIC;
    sb->s_op = &hugetlbfs_ops;
    sb->s_time_gran = 1;
    // The fields above must be set by now: new_inode goes through s_op to hugetlbfs_alloc_inode,
    // which reads the counters in s_fs_info, and inode_init_always copies s_blocksize_bits. The
    // null check below also covers a root inode that could not be made.
    sb->s_root = d_make_root(hugetlbfs_get_root(sb, &config));
    if (!sb->s_root)
        goto out_free;
    return 0;
out_free:
    // Freed directly, not with hugepage_put_subpool as in hugetlbfs_put_super, since no file has
    // used the limit yet.
    if (sbinfo->spool)
        kfree(sbinfo->spool);
    kfree(sbinfo);
    sb->s_fs_info = nullptr;
    return -ENOMEM;
}

static struct dentry *hugetlbfs_mount(struct file_system_type *fs_type, int flags,
                               const char *dev_name, void *data)
{
    (void)dev_name;
    return mount_nodev(fs_type, flags, data, hugetlbfs_fill_super);
}

// The slab runs this when it sets up an object, not at each allocation, so an inode must go back
// to the cache with its lists empty.
static void hugetlbfs_init_once(void *foo)
{
    auto *ei = (struct hugetlbfs_inode_info *)foo;
    inode_init_once(&ei->vfs_inode);
}

const struct address_space_operations hugetlbfs_aops = {
    .set_page_dirty = hugetlbfs_set_page_dirty,
    .write_begin = hugetlbfs_write_begin,
    .write_end = hugetlbfs_write_end,
};

const struct inode_operations hugetlbfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = hugetlbfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = hugetlbfs_symlink,
    .mkdir = hugetlbfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = hugetlbfs_mknod,
    .rename = simple_rename,
    .setattr = hugetlbfs_setattr,
};

const struct inode_operations hugetlbfs_inode_operations = {
    .setattr = hugetlbfs_setattr,
};

const struct super_operations hugetlbfs_ops = {
    .alloc_inode = hugetlbfs_alloc_inode,
    .destroy_inode = hugetlbfs_destroy_inode,
    .evict_inode = hugetlbfs_evict_inode,
    .put_super = hugetlbfs_put_super,
    .statfs = hugetlbfs_statfs,
    .show_options = generic_show_options,
};

// The files of hugetlb_file_setup have no place in the directory tree, so simple_dname makes up
// the path shown for them from the dentry's name.
static const struct dentry_operations anon_ops = {
    .d_dname = simple_dname,
};

static int can_do_hugetlb_shm()
{
    kgid_t shm_group = make_kgid(&init_user_ns, (gid_t)sysctl_hugetlb_shm_group);
    return capable(CAP_IPC_LOCK) || in_group_p(shm_group);
}

// Turns the base-2 logarithm of a page size into its pool: 21 asks for 1 << 21 = 2 MiB, 0 means
// the default size. Null says that there is no such pool, and 32 or more is refused before the
// shift.
static struct hstate *hstate_sizelog(int page_size_log)
{
    if (!page_size_log)
        return &default_hstate;
    if (page_size_log >= 32)
        return nullptr;
    return size_to_hstate(1UL << page_size_log);
}

// The distance from the start of hstates is also the index into hugetlbfs_vfsmount, as
// init_hugetlbfs_fs fills both by the same i.
static int get_hstate_idx(int page_size_log)
{
    struct hstate *h = hstate_sizelog(page_size_log);
    if (!h)
        return -1;
    return (int)(h - hstates);
}

} // extern "C"

extern "C" {

const struct file_operations hugetlbfs_file_operations = {
    .llseek = default_llseek,
    .read = hugetlbfs_read,
    .mmap = hugetlbfs_file_mmap,
    .fsync = noop_fsync,
    .get_unmapped_area = hugetlb_get_unmapped_area,
};

struct file_system_type hugetlbfs_fs_type = {
    .name = "hugetlbfs",
    .mount = hugetlbfs_mount,
    .kill_sb = kill_litter_super,
};

// Makes an open, unlinked file in the internal instance of the page size, with its pages reserved,
// or returns an ERR_PTR. On success a non-null *user means that size was charged to that user's
// locked-memory limit, which the caller must later release. Failures after the charge release it
// here.
struct file *hugetlb_file_setup(const char *name, size_t size, unsigned long acctflag,
                                struct user_struct **user, int creat_flags, int page_size_log)
{
    int hstate_idx = get_hstate_idx(page_size_log);
    if (hstate_idx < 0)
        return (struct file *)ERR_PTR(-ENODEV);
    *user = nullptr;
    if (!hugetlbfs_vfsmount[hstate_idx])
        return (struct file *)ERR_PTR(-ENOENT);

    // Shared memory asked for without the capability or the group is still allowed if it fits the
    // user's mlock limit; other kinds of file skip this test.
    if (creat_flags == HUGETLB_SHMFS_INODE && !can_do_hugetlb_shm()) {
        *user = current_user();
        if (user_shm_lock(size, *user)) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_warn("%s (%d): Using mlock ulimits for SHM_HUGETLB is deprecated\n",
                        current->comm, current->pid);
            }
        } else {
            *user = nullptr;
            return (struct file *)ERR_PTR(-EPERM);
        }
    }

    // file carries the error for the next step that can fail, and the labels undo in reverse order
    // just what has been done so far.
    struct file *file = (struct file *)ERR_PTR(-ENOMEM);
    struct super_block *sb = hugetlbfs_vfsmount[hstate_idx]->mnt_sb;
    struct qstr quick_string;
    quick_string.name = (const unsigned char *)name;
    quick_string.len = (u32)strlen(name);
    quick_string.hash = 0;
    struct path path;
    struct inode *inode;
    struct hstate *hstate = hstate_sizelog(page_size_log);
    path.dentry = d_alloc_pseudo(sb, &quick_string);
    if (!path.dentry)
        goto out_shm_unlock;
    d_set_d_op(path.dentry, &anon_ops);
    path.mnt = mntget(hugetlbfs_vfsmount[hstate_idx]);
    file = (struct file *)ERR_PTR(-ENOSPC);
    inode = hugetlbfs_get_inode(sb, nullptr, S_IFREG | S_IRWXUGO, 0);
    if (!inode)
        goto out_dentry;

    file = (struct file *)ERR_PTR(-ENOMEM);
    // The dentry does not own the inode yet. On failure iput evicts the inode, and path_put then
    // drops a dentry that has none.
    if (hugetlb_reserve_pages(inode, 0, (long)(size >> huge_page_shift(hstate)), nullptr,
                              acctflag))
        goto out_inode;

    d_instantiate(path.dentry, inode);
    inode->i_size = (loff_t)size;
    // Unlinked from the start: the last close frees it.
    clear_nlink(inode);
    file = alloc_file(&path, FMODE_WRITE | FMODE_READ, &hugetlbfs_file_operations);
    if (IS_ERR(file))
        goto out_dentry;    // the inode went with the dentry
    return file;

out_inode:
    iput(inode);
out_dentry:
    path_put(&path);
out_shm_unlock:
    if (*user) {
        user_shm_unlock(size, *user);
        *user = nullptr;
    }
    return file;
}

// Builds in order of dependence: backing device, inode cache, type, then one internal mount per
// page size. Success needs the default size's mount; if another one failed, its slot stays null
// and hugetlb_file_setup answers -ENOENT for that size.
static int __init init_hugetlbfs_fs(void)
{
    int error = bdi_init(&hugetlbfs_backing_dev_info);
    if (error)
        return error;
    error = -ENOMEM;
    hugetlbfs_inode_cachep = kmem_cache_create("hugetlbfs_inode_cache",
                                               sizeof(struct hugetlbfs_inode_info), 0, 0,
                                               hugetlbfs_init_once);
    if (!hugetlbfs_inode_cachep)
        goto out2;
    error = register_filesystem(&hugetlbfs_fs_type);
    if (error)
        goto out;

    for (unsigned int i = 0; i < hugetlb_max_hstate; i++) {
        struct hstate *h = &hstates[i];
        char buf[50];
        // order counts small pages as a power of two: a 2 MiB page has order 9, so 1 << (9 + 12 -
        // 10) = 2048 and the option reads "pagesize=2048K".
        unsigned int ps_kb = 1U << (h->order + PAGE_SHIFT - 10);
        snprintf(buf, sizeof(buf), "pagesize=%uK", ps_kb);
        struct vfsmount *mnt = kern_mount_data(&hugetlbfs_fs_type, buf);
        if (IS_ERR(mnt)) {
            pr_err("hugetlb: Cannot mount internal hugetlbfs for page size %uK", ps_kb);
            error = (int)PTR_ERR(mnt);
            hugetlbfs_vfsmount[i] = nullptr;
        } else {
            hugetlbfs_vfsmount[i] = mnt;
        }
    }
    // The default size's instance must exist.
    if (hugetlb_max_hstate && !IS_ERR_OR_NULL(hugetlbfs_vfsmount[default_hstate_idx]))
        return 0;
    if (!hugetlb_max_hstate)
        error = -ENOENT;
    // Nothing may reach the type once its inode cache is gone.
    for (unsigned int i = 0; i < hugetlb_max_hstate; i++) {
        if (hugetlbfs_vfsmount[i])
            kern_unmount(hugetlbfs_vfsmount[i]);
        hugetlbfs_vfsmount[i] = nullptr;
    }
    unregister_filesystem(&hugetlbfs_fs_type);
out:
    kmem_cache_destroy(hugetlbfs_inode_cachep);
    hugetlbfs_inode_cachep = nullptr;
out2:
    bdi_destroy(&hugetlbfs_backing_dev_info);
    return error;
}
module_init(init_hugetlbfs_fs);

} // extern "C"
