// In-kernel tests of disk quotas on a file system of the tests' own
// ("qtfs"): ramfs-like files and directories on a RAM test disk, whose
// quota files live in fixed areas of the disk, read and written by a
// format of the tests' own registered as a module would register one.
// quotactl is called through the system call with a device node, as user
// space calls it.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/quotaops.h>
#include <tovra/fs.h>
#include <tovra/fs_attr.h>
#include <tovra/fs_blockdev.h>
#include <tovra/buffer_head.h>
#include <tovra/genhd.h>
#include <tovra/blkdev.h>
#include <tovra/testblk.h>
#include "../../drivers/block/testblk_ktest.h"
#include "quota_internal.h"
#include <tovra/shrinker.h>
#include <tovra/libfs.h>
#include <tovra/ramfs.h>
#include <tovra/stat.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/syscalls.h>
#include <tovra/timekeeping.h>
#include <tovra/kdev_t.h>
#include <tovra/string.h>
#include <tovra/kthread.h>
#include <tovra/user_namespace.h>

using ktest_fs::kernel_ds;

namespace {

// ---- The tests' quota format ------------------------------------------------------
// A header and a table of fixed-size records; little-endian (this machine's
// order). A record's slot offset is its dq_off.
constexpr u32 QT_MAGIC = 0x54535451;
constexpr u32 QT_VERSION = 1;
// The largest table ends at 32 + 64 * 64 = 4128 bytes, well inside an area of QT_AREA bytes.
// qt_read_file_info refuses a header that claims more slots and qt_commit_dqblk stops adding at
// this count, so slot_off stays in the area for every slot below it.
constexpr u32 QT_MAX_SLOTS = 64;
constexpr loff_t QT_AREA = 64 * 1024;       // bytes of the disk per quota type

// Eight 32-bit words make 32 bytes, so the first record begins at byte 32. The layout is what lies
// on the disk: changing a field means changing QT_VERSION or old areas would be misread.
struct qt_header {
    u32 magic;
    u32 version;
    u32 bgrace;
    u32 igrace;
    u32 flags;
    u32 nr_slots;
    u32 pad[2];
};
static_assert(sizeof(qt_header) == 32);

// The field order leaves no padding: 4 + 4 bytes, six 64-bit values, then 4 + 4 bytes make 64. The
// assertions below hold that, since records are copied to and from the disk as raw memory.
struct qt_record {
    u32 id;
    // Nonzero in a slot that holds a record. Without it a zeroed slot would read as the record of
    // ID 0.
    u32 used;
    u64 bhard, bsoft, curspace, ihard, isoft, curinodes;
    s32 btime, itime;
};
static_assert(sizeof(qt_record) == 64);
static_assert(__builtin_offsetof(qt_record, btime) == 56);

loff_t slot_off(u32 slot)
{
    // Slot 0 gives 32, slot 1 gives 96 and slot 63 gives 4064. The result cannot be 0 because the
    // header comes first, and that frees dq_off == 0 to mean that a record has no slot yet.
    return sizeof(qt_header) + (loff_t)slot * sizeof(qt_record);
}

// Goes through the super block's operations, so the access takes the same way as one by the quota
// core. It can return a negative error or fewer bytes than asked at the end of the area; callers
// compare the result with the full length, which catches both.
ssize_t qread(struct super_block *sb, int type, void *buf, size_t len, loff_t off)
{
    return sb->s_op->quota_read(sb, type, (char *)buf, len, off);
}

ssize_t qwrite(struct super_block *sb, int type, const void *buf, size_t len, loff_t off)
{
    return sb->s_op->quota_write(sb, type, (const char *)buf, len, off);
}

bool read_header(struct super_block *sb, int type, qt_header *h)
{
    return qread(sb, type, h, sizeof(*h), 0) == (ssize_t)sizeof(*h);
}

// Answers 1 or 0 and not an error code, so an unreadable header counts as a file of another
// format. The slot count is not looked at here; qt_read_file_info judges that, which gives quota
// on two separate places to fail.
int qt_check_quota_file(struct super_block *sb, int type)
{
    qt_header h;
    return read_header(sb, type, &h) && h.magic == QT_MAGIC && h.version == QT_VERSION;
}

int qt_read_file_info(struct super_block *sb, int type)
{
    qt_header h;
    if (!read_header(sb, type, &h))
        return -EIO;
    // The file is outside input: a table past its area is refused.
    if (h.nr_slots > QT_MAX_SLOTS)
        return -EINVAL;
    // Reached only once the header has passed, so a refused file leaves the in-memory information
    // as it was.
    struct mem_dqinfo *info = &sb_dqopt(sb)->info[type];
    info->dqi_bgrace = h.bgrace;
    info->dqi_igrace = h.igrace;
    info->dqi_flags = h.flags & DQF_MASK;
    // These are the ceilings for limits set from outside, in bytes and in inodes. 1 << 40 bytes is
    // 1 << 30 blocks of 1 KiB, the largest value that setting_limits_starts_and_clears_grace gets
    // accepted.
    info->dqi_maxblimit = (qsize_t)1 << 40;
    info->dqi_maxilimit = (qsize_t)1 << 32;
    // The slot count is kept in the pointer itself. Nothing is allocated, so there is nothing to
    // free at quota off, and dqi_priv must not be dereferenced.
    info->dqi_priv = (void *)(unsigned long)h.nr_slots;
    return 0;
}

// Rebuilds the whole header from memory instead of patching the one on disk. The slot count comes
// from dqi_priv, so this is also the way by which slots added in qt_commit_dqblk become part of
// the table that the next quota on reads.
int qt_write_file_info(struct super_block *sb, int type)
{
    struct mem_dqinfo *info = &sb_dqopt(sb)->info[type];
    qt_header h = {};
    h.magic = QT_MAGIC;
    h.version = QT_VERSION;
    h.bgrace = info->dqi_bgrace;
    h.igrace = info->dqi_igrace;
    h.flags = (u32)(info->dqi_flags & DQF_MASK);
    h.nr_slots = (u32)(unsigned long)info->dqi_priv;
    return qwrite(sb, type, &h, sizeof(h), 0) == (ssize_t)sizeof(h) ? 0 : -EIO;
}

u32 nr_slots(struct super_block *sb, int type)
{
    return (u32)(unsigned long)sb_dqopt(sb)->info[type].dqi_priv;
}

// Searches the slots in order and takes the first used one with the right ID. Finding none is a
// success: the record stays zeroed with dq_off 0, and qt_commit_dqblk takes that 0 as the sign to
// append a slot. Only a failed or short read is an error.
int qt_read_dqblk(struct dquot *dquot)
{
    struct super_block *sb = dquot->dq_sb;
    int type = dquot->dq_id.type;
    u32 id = from_kqid(&init_user_ns, dquot->dq_id);
    memset(&dquot->dq_dqb, 0, sizeof(dquot->dq_dqb));
    dquot->dq_off = 0;
    for (u32 s = 0; s < nr_slots(sb, type); s++) {
        qt_record r;
        if (qread(sb, type, &r, sizeof(r), slot_off(s)) != (ssize_t)sizeof(r))
            return -EIO;
        if (!r.used || r.id != id)
            continue;
        struct mem_dqblk *d = &dquot->dq_dqb;
        d->dqb_bhardlimit = (qsize_t)r.bhard;
        d->dqb_bsoftlimit = (qsize_t)r.bsoft;
        d->dqb_curspace = (qsize_t)r.curspace;
        d->dqb_ihardlimit = (qsize_t)r.ihard;
        d->dqb_isoftlimit = (qsize_t)r.isoft;
        d->dqb_curinodes = (qsize_t)r.curinodes;
        d->dqb_btime = r.btime;
        d->dqb_itime = r.itime;
        dquot->dq_off = slot_off(s);
        break;
    }
    const struct mem_dqblk *d = &dquot->dq_dqb;
    // Only the four limits decide this. A record with usage but no limits is marked as well, which
    // keeps it counted without being enforced. Setting any limit clears the mark later, as the
    // tests check.
    if (!d->dqb_bhardlimit && !d->dqb_bsoftlimit && !d->dqb_ihardlimit && !d->dqb_isoftlimit)
        set_bit(DQ_FAKE_B, &dquot->dq_flags);
    return 0;
}

// Writes the record to its slot, first giving it one if it has none. Slots are only ever appended:
// with a count of 2 the new record takes slot 2 at byte 32 + 2 * 64 = 160 and the count becomes 3.
// No slot is given back when a record's limits and usage return to 0.
int qt_commit_dqblk(struct dquot *dquot)
{
    struct super_block *sb = dquot->dq_sb;
    int type = dquot->dq_id.type;
    if (!dquot->dq_off) {
        u32 s = nr_slots(sb, type);
        // The count is also the index of the next slot, so at 64 the table is full: indexes 0 to
        // 63 are taken and slot 64 would lie beyond what qt_read_file_info accepts.
        if (s == QT_MAX_SLOTS)
            return -ENOSPC;
        sb_dqopt(sb)->info[type].dqi_priv = (void *)(unsigned long)(s + 1);
        // The new count exists only in memory at this point. Marking the information dirty gets
        // the header rewritten; without that the next quota on would scan the old number of slots
        // and miss this record.
        mark_info_dirty(sb, type);
        dquot->dq_off = slot_off(s);
    }
    qt_record r = {};
    const struct mem_dqblk *d = &dquot->dq_dqb;
    r.id = from_kqid(&init_user_ns, dquot->dq_id);
    r.used = 1;
    {
        // Charges change these fields under the same lock, so the copy is one consistent state of
        // limits and usage. The write happens after the lock is dropped, because reading the block
        // in may sleep and a spinlock holder must not.
        spin_guard g(&dq_data_lock);
        r.bhard = (u64)d->dqb_bhardlimit;
        r.bsoft = (u64)d->dqb_bsoftlimit;
        r.curspace = (u64)d->dqb_curspace;
        r.ihard = (u64)d->dqb_ihardlimit;
        r.isoft = (u64)d->dqb_isoftlimit;
        r.curinodes = (u64)d->dqb_curinodes;
        r.btime = (s32)d->dqb_btime;
        r.itime = (s32)d->dqb_itime;
    }
    return qwrite(sb, type, &r, sizeof(r), dquot->dq_off) == (ssize_t)sizeof(r) ? 0 : -EIO;
}

const struct quota_format_ops qt_format_ops = {
    .check_quota_file = qt_check_quota_file,
    .read_file_info = qt_read_file_info,
    .write_file_info = qt_write_file_info,
    .read_dqblk = qt_read_dqblk,
    .commit_dqblk = qt_commit_dqblk,
};

// Registered under the ID of a standard format, so a quota on that names QFMT_VFS_V0 finds this
// one. broken_format further down uses another ID, which lets both be registered at once.
struct quota_format_type qt_format = {
    .qf_fmt_id = QFMT_VFS_V0,
    .qf_ops = &qt_format_ops,
};

// ---- The tests' file system -------------------------------------------------------

// The quota file of type t lies at disk byte (t + 1) * QT_AREA; the format
// reaches it through these, behind the page cache.
loff_t area_start(int type)
{
    // The user area starts at byte 65536 and the group area at 131072. Adding 1 leaves the first
    // 64 KiB of the disk untouched. The caller checks the type before it gets here.
    return (loff_t)(type + 1) * QT_AREA;
}

ssize_t qtfs_quota_io(struct super_block *sb, int type, char *data, size_t len, loff_t off,
                      bool write)
{
    // A start outside the area moves nothing and returns 0, as a read at the end of a file does.
    // The cast turns a negative type into a huge number, so one comparison covers both ends of the
    // range.
    if ((unsigned)type >= MAXQUOTAS || off < 0 || off >= QT_AREA)
        return 0;
    // Cuts the access at the end of the area, so that one type's file cannot run into the next. 64
    // bytes at offset 65500 become 36, and callers that wanted all 64 see a short count.
    if ((loff_t)len > QT_AREA - off)
        len = (size_t)(QT_AREA - off);
    size_t done = 0;
    unsigned bsize = sb->s_blocksize;
    while (done < len) {
        loff_t pos = area_start(type) + off + (loff_t)done;
        sector_t block = (sector_t)(pos / bsize);
        unsigned boff = (unsigned)(pos % bsize);
        // Limits each step to the rest of the current block. With blocks of 1024 bytes, the record
        // of slot 15 lies at offset 32 + 15 * 64 = 992: the first round moves 32 bytes and the
        // second takes the other 32 from the start of the next block.
        size_t n = min_t(size_t, len - done, bsize - boff);
        struct buffer_head *bh = __bread(sb->s_bdev, block, bsize);
        // An error after some progress is reported as the number of bytes moved so far. The error
        // code itself comes out only when the very first block fails.
        if (!bh)
            return done ? (ssize_t)done : -EIO;
        if (write) {
            // Holding the buffer lock keeps the copy from mixing with a transfer of the same
            // buffer to or from the disk. Marking it dirty afterwards leaves the actual write to a
            // later sync; write_area forces one.
            lock_buffer(bh);
            memcpy(bh->b_data + boff, data + done, n);
            set_buffer_uptodate(bh);
            unlock_buffer(bh);
            mark_buffer_dirty(bh);
        } else {
            memcpy(data + done, bh->b_data + boff, n);
        }
        // Gives back the reference that __bread took. It has to happen in every round, or the
        // buffers would stay pinned in the cache.
        brelse(bh);
        done += n;
    }
    return (ssize_t)done;
}

ssize_t qtfs_quota_read(struct super_block *sb, int type, char *data, size_t len, loff_t off)
{
    return qtfs_quota_io(sb, type, data, len, off, false);
}

ssize_t qtfs_quota_write(struct super_block *sb, int type, const char *data, size_t len,
                         loff_t off)
{
    // Dropping the const is harmless because the shared routine only reads from data when its last
    // argument is true.
    return qtfs_quota_io(sb, type, const_cast<char *>(data), len, off, true);
}

// i_private of a file: its inode is charged.
void *const CHARGED = (void *)1;

// Ends an inode's life in memory. Charges are released only when the file is deleted and was
// charged at creation; an inode that is evicted with links left, as one would be at unmount, keeps
// its charges in the records. Inodes from owned_inode lack the CHARGED mark, so the tests release
// theirs by hand.
void qtfs_evict_inode(struct inode *inode)
{
    truncate_inode_pages(&inode->i_data, 0);
    if (!inode->i_nlink && inode->i_private == CHARGED) {
        // The inode may hold no records at this point, for example when it was only opened for
        // reading since quota on. The two releases below work on the attached records, so these
        // are attached first.
        dquot_initialize(inode);
        __dquot_free_space(inode, inode_get_bytes(inode), 0);
        dquot_free_inode(inode);
    }
    // Comes after the releases, because it takes away the record pointers they go through.
    dquot_drop(inode);
    clear_inode(inode);
}

// Run once at the file system's next sync: quota off syncs after letting
// go of dqonoff_mutex and before it unmarks the files it released.
void (*qtfs_sync_hook)(struct super_block *sb);

int qtfs_sync_fs(struct super_block *sb, int wait)
{
    if (auto hook = qtfs_sync_hook) {
        // The hook is cleared before it is called, so a sync that the hook itself causes does not
        // enter it again.
        qtfs_sync_hook = nullptr;
        hook(sb);
    }
    return 0;
}

const struct super_operations qtfs_sops = {
    .evict_inode = qtfs_evict_inode,
    .sync_fs = qtfs_sync_fs,
    .statfs = simple_statfs,
    .quota_read = qtfs_quota_read,
    .quota_write = qtfs_quota_write,
};

// The charges move before the attributes change. If dquot_transfer refuses, simple_setattr has not
// run and the inode still has its old owner and its old charges. Doing it the other way round
// would leave a file owned by someone who was never charged for it.
int qtfs_setattr(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = dentry->d_inode;
    if (int err = inode_change_ok(inode, attr))
        return err;
    // A request that names the present owner and group moves nothing, so it skips the quota code
    // and cannot fail with -EDQUOT.
    if (((attr->ia_valid & ATTR_UID) && !uid_eq(attr->ia_uid, inode->i_uid)) ||
        ((attr->ia_valid & ATTR_GID) && !gid_eq(attr->ia_gid, inode->i_gid))) {
        // The old owner's records must be attached for the charges to be taken from them.
        dquot_initialize(inode);
        if (int err = dquot_transfer(inode, attr))
            return err;
    }
    return simple_setattr(dentry, attr);
}

const struct inode_operations qtfs_file_iops = {
    .setattr = qtfs_setattr,
    .getattr = simple_getattr,
};

// Not const, because the fixture's constructor fills it: a copy of ramfs_file_operations with open
// replaced by dquot_file_open, which attaches records when a file is opened for writing. It must
// be filled before a file is created.
struct file_operations qtfs_file_fops;    // ramfs's, opening through the quota core

// Makes a ramfs inode, charges it to its owner and only then gives it a name. The mark in
// i_private is set after the charge has succeeded, which is what lets qtfs_evict_inode tell a
// charged file from one whose creation was refused.
int qtfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
    dquot_initialize(dir);
    struct inode *inode = ramfs_get_inode(dir->i_sb, dir, mode | S_IFREG, 0);
    if (!inode)
        return -ENOSPC;
    inode->i_op = &qtfs_file_iops;
    inode->i_fop = &qtfs_file_fops;
    dquot_initialize(inode);
    if (int err = dquot_alloc_inode(inode)) {
        // Clearing the link count makes iput evict the inode for good. Since i_private is not
        // CHARGED yet, the eviction does not release a charge that was never made.
        clear_nlink(inode);
        iput(inode);
        return err;
    }
    inode->i_private = CHARGED;
    d_instantiate(dentry, inode);
    // This extra reference pins the dentry. Nothing on the disk describes the file, so it exists
    // just as long as its dentry does: until simple_unlink drops the reference or qtfs_kill_sb
    // drops them all.
    dget(dentry);
    return 0;
}

const struct inode_operations qtfs_dir_iops = {
    .lookup = simple_lookup,
    .create = qtfs_create,
    .unlink = simple_unlink,
};

int qtfs_fill_super(struct super_block *sb, void *data, int)
{
    sb->s_op = &qtfs_sops;
    sb->s_magic = 0x71746673;
    sb->s_maxbytes = MAX_LFS_FILESIZE;
    // "noquota": a file system without quota support.
    if (!data || strcmp((const char *)data, "noquota")) {
        // Both are left unset for \"noquota\", which is why quotactl on such a mount ends in
        // -ENOSYS and why qtfs_kill_sb asks for s_qcop before it turns quota off. A mount without
        // any data gets quota support.
        sb->dq_op = &dquot_operations;
        sb->s_qcop = &dquot_quotactl_ops;
    }
    // The root directory is world-writable with the sticky bit, so a test acting as uid 1000 can
    // create files in it.
    struct inode *root = ramfs_get_inode(sb, nullptr, S_IFDIR | 01777, 0);
    if (!root)
        return -ENOMEM;
    root->i_op = &qtfs_dir_iops;
    // d_make_root takes over the inode and drops it on failure, so there is nothing to clean up
    // here when s_root comes out null.
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

struct dentry *qtfs_mount(struct file_system_type *type, int flags, const char *dev, void *data)
{
    return mount_bdev(type, flags, dev, data, qtfs_fill_super);
}

// Quota goes off first, for every type (-1), while the quota files and the disk can still be
// written and before the inodes go. Then the pinned dentries are released, and last the super
// block is taken down. A mount that failed early has no s_root to walk.
void qtfs_kill_sb(struct super_block *sb)
{
    if (sb->s_qcop)
        dquot_disable(sb, -1, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
    // Files are pinned dentries, as in ramfs.
    if (sb->s_root)
        d_genocide(sb->s_root);
    kill_block_super(sb);
}

struct file_system_type qtfs_type = {
    .name = "qtfs",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = qtfs_mount,
    .kill_sb = qtfs_kill_sb,
};

constexpr const char *MNT = "/qt-mnt";
constexpr const char *UFILE = "/qt-mnt/aquota.user";
constexpr const char *GFILE = "/qt-mnt/aquota.group";
// 604800 seconds for blocks against 3600 for inodes. The values differ, so a test that reads them
// back would notice if the two were swapped.
constexpr unsigned BGRACE = 7 * 24 * 3600;
constexpr unsigned IGRACE = 3600;

// A RAM test disk with a node, the type and the format registered, and
// qtfs mounted on it (with fresh quota files, unless noquota).
struct fixture : ktest_fs::periodic_writeback_off {
    struct testblk_dev *dev = nullptr;
    // Stays empty until a name has been made, which the destructor takes as the sign that there is
    // a node to remove.
    char node[32] = "";
    bool registered = false;
    bool mounted = false;

    // Each step that fails returns at once and leaves mounted false, so a test finds out through
    // ok(). The fields record how far the setup came, and the destructor undoes just that much.
    explicit fixture(bool quota = true)
    {
        qtfs_file_fops = ramfs_file_operations;
        qtfs_file_fops.open = dquot_file_open;
        struct testblk_config cfg = test_disk_config(4096, TESTBLK_MODE_BIO);
        struct testblk_dev *d = testblk_create(&cfg);
        if (IS_ERR(d))
            return;
        dev = d;
        snprintf(node, sizeof(node), "/qt-node%d", d->index);
        // While this object lives, system calls accept kernel addresses where they expect user
        // pointers. Without it the paths passed below would fail with -EFAULT.
        kernel_ds ds;
        // Removes a node left under the same name, since mknod does not replace an existing one.
        // The result is ignored because there is usually nothing to remove.
        sys_unlink(as_user_ptr((const char *)node));
        if (sys_mknod(as_user_ptr((const char *)node), S_IFBLK | 0600,
                      new_encode_dev(disk_devt(d->disk))) < 0)
            return;
        if (register_filesystem(&qtfs_type))
            return;
        register_quota_format(&qt_format);
        registered = true;
        if (ktest_fs::ensure_dir(MNT))
            return;
        // Quota is not on yet after this: the tests turn it on themselves. The two quota files
        // made next only give it something to start from.
        mounted = ktest_fs::mount_with_data(node, MNT, "qtfs", 0, quota ? "" : "noquota") == 0;
        if (mounted && quota)
            mounted = make_quota_file(USRQUOTA, UFILE) && make_quota_file(GRPQUOTA, GFILE);
    }
    // Undoes the setup in reverse. The unmount must come before the type and the format are
    // unregistered, since the mounted super block uses both, and the disk goes last because the
    // file system writes to it until then.
    ~fixture()
    {
        if (mounted)
            unmount();
        if (registered) {
            unregister_quota_format(&qt_format);
            unregister_filesystem(&qtfs_type);
        }
        if (node[0]) {
            kernel_ds ds;
            sys_unlink(as_user_ptr((const char *)node));
        }
        if (dev)
            testblk_destroy(dev);
    }
    bool ok() const { return mounted; }
    struct super_block *sb()
    {
        struct path p;
        if (kern_path(MNT, 0, &p))
            return nullptr;
        struct super_block *s = p.dentry->d_sb;
        // The reference is given back before returning, so the caller gets a borrowed pointer that
        // is good only while the fixture stays mounted.
        path_put(&p);
        return s;
    }
    // Final releases of closed files can be delayed, and one still pending would keep the mount
    // busy, hence the flush first. mounted is cleared whatever the result, so a test may unmount
    // by itself and the destructor will not try again.
    long unmount()
    {
        flush_delayed_fput();
        kernel_ds ds;
        mounted = false;
        return sys_umount(as_user_ptr(const_cast<char *>(MNT)), 0);
    }
    // An empty quota file: the path exists and its disk area holds a header.
    bool make_quota_file(int type, const char *path, u32 slots = 0)
    {
        // The path and the header are independent: the path gives quota on an inode to hold, while
        // type chooses the disk area that is written. Calling this with another path therefore
        // still resets that type's header, so it belongs before quota on.
        kernel_ds ds;
        long fd = sys_open(as_user_ptr(path), O_CREAT | O_WRONLY, 0600);
        if (fd < 0)
            return false;
        sys_close((unsigned)fd);
        flush_delayed_fput();   // no longer open for writing
        qt_header h = {};
        h.magic = QT_MAGIC;
        h.version = QT_VERSION;
        h.bgrace = BGRACE;
        h.igrace = IGRACE;
        h.nr_slots = slots;
        return write_area(type, &h, sizeof(h), 0);
    }
    // Straight to the disk, as a tool writing the file would.
    bool write_area(int type, const void *buf, size_t len, loff_t off)
    {
        struct super_block *s = sb();
        // Goes through the same buffers as the quota core and then syncs the device. It is true
        // only if all len bytes were taken and the sync succeeded.
        return s && qwrite(s, type, buf, len, off) == (ssize_t)len && !sync_blockdev(s->s_bdev);
    }
    // Calls the system call on the fixture's own device node. id carries the format for Q_QUOTAON
    // and a user or group ID for the record commands; addr is a kernel address passed as a user
    // one.
    long qctl(int cmd, int type, qid_t id, void *addr)
    {
        kernel_ds ds;
        return sys_quotactl(QCMD(cmd, type), as_user_ptr((const char *)node), id,
                            user_ptr<void>((unsigned long)addr));
    }
    long quota_on(int type, int fmt = QFMT_VFS_V0, const char *path = nullptr)
    {
        return qctl(Q_QUOTAON, type, fmt, (void *)(path ? path : type ? GFILE : UFILE));
    }
    // Block limits are in KiB, so 8 means 8192 bytes, while inode limits are plain counts. A limit
    // of 0 means none. Only the limits are marked valid, so usage and grace times are not set from
    // this structure.
    long set_limits(int type, qid_t id, u64 bsoft_kib, u64 bhard_kib, u64 isoft, u64 ihard)
    {
        struct if_dqblk q = {};
        q.dqb_bsoftlimit = bsoft_kib;
        q.dqb_bhardlimit = bhard_kib;
        q.dqb_isoftlimit = isoft;
        q.dqb_ihardlimit = ihard;
        q.dqb_valid = QIF_LIMITS;
        return qctl(Q_SETQUOTA, type, id, &q);
    }
    long get(int type, qid_t id, struct if_dqblk *q)
    {
        // Zeroed first, so that a failed call does not leave values from an earlier one to be
        // compared.
        memset(q, 0, sizeof(*q));
        return qctl(Q_GETQUOTA, type, id, q);
    }
};

// Credentials of an ordinary user: the IDs, no capabilities.
struct as_user {
    struct cred *c = nullptr;
    const struct cred *old = nullptr;
    explicit as_user(uid_t uid, gid_t gid = 100)
    {
        c = prepare_creds();
        if (!c)
            return;
        // All four IDs change together. The file system one matters most here, as it decides who
        // owns a newly created file and so who is charged for it.
        c->uid = c->euid = c->suid = c->fsuid = KUIDT_INIT(uid);
        c->gid = c->egid = c->sgid = c->fsgid = KGIDT_INIT(gid);
        c->cap_effective = CAP_EMPTY_SET;
        old = override_creds(c);
    }
    ~as_user()
    {
        if (!c)
            return;
        // The old credentials must be back in force before the reference to the new ones is
        // dropped, or the task would run on credentials that may be freed.
        revert_creds(old);
        put_cred(c);
    }
    bool ok() const { return c != nullptr; }
};

// Root without CAP_SYS_RESOURCE: limits hold for it.
struct without_resource_cap {
    struct cred *c = nullptr;
    const struct cred *old = nullptr;
    without_resource_cap()
    {
        c = prepare_creds();
        if (!c)
            return;
        // Just this one capability goes. The others stay, so inside such a scope a test can still
        // change owners and set quotas while its charges are held to the limits.
        cap_lower(c->cap_effective, CAP_SYS_RESOURCE);
        old = override_creds(c);
    }
    ~without_resource_cap()
    {
        if (!c)
            return;
        revert_creds(old);
        put_cred(c);
    }
};

// An unlinked inode of the file system owned by uid/gid, with its records.
struct inode *owned_inode(struct super_block *sb, uid_t uid, gid_t gid)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    inode->i_mode = S_IFREG | 0644;
    inode->i_uid = KUIDT_INIT(uid);
    inode->i_gid = KGIDT_INIT(gid);
    // Must follow the setting of the owner and the group, which decide the records that get
    // attached. A type whose quota is off leaves its pointer null.
    dquot_initialize(inode);
    return inode;
}

// Releases what the inode was charged and drops it.
void drop_owned(struct inode *inode)
{
    // Covers space only. A test that also called dquot_alloc_inode must call dquot_free_inode as
    // often before this, or the count stays in the owner's record.
    __dquot_free_space(inode, inode_get_bytes(inode), 0);
    iput(inode);
}

struct dquot *record(struct super_block *sb, int type, qid_t id)
{
    // Returns the record with a reference that the caller gives back with dqput, or null when
    // there is none to be had, for instance while the type is suspended.
    return dqget(sb, make_kqid(&init_user_ns, (enum quota_type)type, id));
}

} // namespace

KTEST(quota, kqid_order_validity_and_mapping)
{
    struct kqid u5 = make_kqid_uid(KUIDT_INIT(5));
    struct kqid u7 = make_kqid_uid(KUIDT_INIT(7));
    // The top bit is set. Compared as signed this ID would be negative and sort before 7, and the
    // third row below would fail.
    struct kqid ubig = make_kqid_uid(KUIDT_INIT(0x80000000u));
    struct kqid g5 = make_kqid_gid(KGIDT_INIT(5));
    struct kqid p1 = make_kqid_projid(kprojid_t{1});
    KEXPECT(qid_eq(u5, make_kqid(&init_user_ns, USRQUOTA, 5)));
    KEXPECT(!qid_eq(u5, g5), "same number, other type");
    struct {
        struct kqid a, b;
        bool lt;
        const char *what;
    } order[] = {
        { u5, u7, true, "by ID" },
        { u7, u5, false, "by ID, reversed" },
        { u7, ubig, true, "IDs compare unsigned" },
        { ubig, g5, true, "by type first" },
        { g5, p1, true, "groups before projects" },
        { u5, u5, false, "not below itself" },
    };
    for (auto &c : order)
        KEXPECT_EQ(qid_lt(c.a, c.b), c.lt, "%s", c.what);
    for (int t = USRQUOTA; t <= PRJQUOTA; t++) {
        KEXPECT(!qid_valid(make_kqid(&init_user_ns, (enum quota_type)t, (qid_t)-1)), "type %d", t);
        KEXPECT(qid_valid(make_kqid(&init_user_ns, (enum quota_type)t, 0)), "type %d", t);
        KEXPECT(!qid_valid(make_kqid_invalid((enum quota_type)t)), "type %d", t);
    }
    KEXPECT_EQ(from_kqid(&init_user_ns, g5), 5);
    KEXPECT_EQ(from_kqid_munged(&init_user_ns, p1), 1);
}

KTEST(quota, quotactl_errors_before_the_file_system)
{
    fixture fx(false);
    KASSERT(fx.ok(), "fixture");
    kernel_ds ds;
    // Not a device, no such path, nothing mounted there.
    long fd = sys_open(as_user_ptr("/qt-mnt/plain"), O_CREAT | O_WRONLY, 0600);
    KASSERT(fd >= 0);
    sys_close((unsigned)fd);
    struct if_dqblk q;
    struct {
        unsigned int cmd;
        const char *special;
        long ret;
        const char *what;
    } cases[] = {
        { QCMD(Q_SYNC, GRPQUOTA), nullptr, 0, "sync of every file system" },
        { QCMD(Q_SYNC, PRJQUOTA), nullptr, -EINVAL, "sync of project quotas" },
        { QCMD(Q_GETQUOTA, USRQUOTA), nullptr, -ENODEV, "no device named" },
        { QCMD(Q_GETQUOTA, USRQUOTA), "/qt-mnt/plain", -ENOTBLK, "a regular file" },
        { QCMD(Q_GETQUOTA, USRQUOTA), "/qt-nothing-here", -ENOENT, "no such path" },
        // The file system mounted there has no quota support.
        { QCMD(Q_GETQUOTA, USRQUOTA), fx.node, -ENOSYS, "no control operations" },
        { QCMD(Q_GETQUOTA, PRJQUOTA), fx.node, -EINVAL, "type 2 of the first family" },
        { QCMD(Q_XGETQUOTA, 3), fx.node, -EINVAL, "type 3 of the extended family" },
    };
    for (auto &c : cases)
        KEXPECT_EQ(sys_quotactl(c.cmd, as_user_ptr(c.special), 0,
                                user_ptr<void>((unsigned long)&q)),
                   c.ret, "%s", c.what);
    sys_unlink(as_user_ptr("/qt-mnt/plain"));

    // A device with nothing mounted on it.
    KEXPECT_EQ(fx.unmount(), 0L);
    // The node itself still exists and is a block device, so the lookup gets past -ENOENT and
    // -ENOTBLK and fails only because no file system is mounted from it.
    KEXPECT_EQ(sys_quotactl(QCMD(Q_GETQUOTA, USRQUOTA), as_user_ptr((const char *)fx.node), 0,
                            user_ptr<void>((unsigned long)&q)),
               -ENODEV);
}

KTEST(quota, on_off_format_and_bad_quota_on)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    struct super_block *sb = fx.sb();
    KASSERT(sb);
    u32 fmt = 0;
    struct if_dqinfo info;
    KEXPECT_EQ(fx.qctl(Q_GETFMT, USRQUOTA, 0, &fmt), -ESRCH, "not on yet");
    KEXPECT_EQ(fx.quota_on(USRQUOTA, 3), -ESRCH, "no format 3 and no module for it");
    KEXPECT_EQ(fx.quota_on(USRQUOTA, QFMT_VFS_V0, MNT), -EACCES, "a directory");
    KEXPECT_EQ(fx.quota_on(USRQUOTA, QFMT_VFS_V0, "/qt-mnt/missing"), -ENOENT, "no such file");
    KEXPECT_EQ(fx.quota_on(USRQUOTA, QFMT_VFS_V0, "/"), -EXDEV, "a file elsewhere");
    KEXPECT(!sb_any_quota_loaded(sb));

    KEXPECT_EQ(fx.quota_on(USRQUOTA), 0L);
    KEXPECT_EQ(fx.quota_on(USRQUOTA), -EBUSY, "twice");
    // This pointer is used again after quota off. That works because the file's dentry is pinned
    // by qtfs_create, which keeps the inode in memory.
    struct inode *qf = sb_dqopt(sb)->files[USRQUOTA];
    KASSERT(qf, "the file is remembered");
    KEXPECT_EQ(qf->i_flags & (S_NOQUOTA | S_NOATIME | S_IMMUTABLE),
               S_NOQUOTA | S_NOATIME | S_IMMUTABLE, "the quota file is guarded");
    KEXPECT(sb_has_quota_active(sb, USRQUOTA) && sb_has_quota_limits_enabled(sb, USRQUOTA));
    KEXPECT(!sb_has_quota_loaded(sb, GRPQUOTA));
    KEXPECT_EQ(fx.qctl(Q_GETFMT, USRQUOTA, 0, &fmt), 0L);
    KEXPECT_EQ(fmt, (u32)QFMT_VFS_V0);
    KEXPECT_EQ(fx.qctl(Q_GETINFO, USRQUOTA, 0, &info), 0L);
    KEXPECT_EQ(info.dqi_bgrace, BGRACE);
    KEXPECT_EQ(info.dqi_igrace, IGRACE);
    KEXPECT_EQ(info.dqi_valid, (u32)IIF_ALL);
    KEXPECT_EQ(fx.qctl(Q_GETINFO, GRPQUOTA, 0, &info), -ESRCH, "groups are off");

    // New grace times reach the file at once.
    info.dqi_bgrace = 100;
    // Only the block grace is marked valid. The igrace read back above is still in the structure
    // but is not to be applied.
    info.dqi_valid = IIF_BGRACE;
    KEXPECT_EQ(fx.qctl(Q_SETINFO, USRQUOTA, 0, &info), 0L);
    qt_header h;
    KEXPECT(read_header(sb, USRQUOTA, &h));
    KEXPECT_EQ(h.bgrace, 100u);
    KEXPECT_EQ(h.igrace, IGRACE, "untouched without its valid bit");

    // The extended family: no extended operations, bad version first.
    struct fs_quota_statv statv = {};
    statv.qs_version = 2;
    KEXPECT_EQ(fx.qctl(Q_XGETQSTATV, USRQUOTA, 0, &statv), -EINVAL, "version 2");
    // The same request with an acceptable version gets further and fails on the absent operation
    // instead, so the two results together show the order of the checks.
    statv.qs_version = 1;
    KEXPECT_EQ(fx.qctl(Q_XGETQSTATV, USRQUOTA, 0, &statv), -ENOSYS);
    KEXPECT_EQ(fx.qctl(Q_XQUOTASYNC, USRQUOTA, 0, nullptr), 0L);
    KEXPECT_EQ(fx.qctl(0x800009, USRQUOTA, 0, nullptr), -EINVAL, "an unknown command");

    KEXPECT_EQ(fx.qctl(Q_QUOTAOFF, USRQUOTA, 0, nullptr), 0L);
    KEXPECT(!sb_any_quota_loaded(sb));
    KEXPECT(!sb_dqopt(sb)->files[USRQUOTA]);
    KEXPECT_EQ(qf->i_flags & (S_NOQUOTA | S_NOATIME | S_IMMUTABLE), 0u, "released");
    KEXPECT_EQ(fx.qctl(Q_GETFMT, USRQUOTA, 0, &fmt), -ESRCH);
    KEXPECT_EQ(fx.qctl(Q_QUOTAOFF, USRQUOTA, 0, nullptr), 0L, "off twice");
}

KTEST(quota, corrupt_quota_file_is_refused_and_undone)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    struct super_block *sb = fx.sb();
    KASSERT(sb);
    struct path p;
    KASSERT(!kern_path(UFILE, 0, &p));
    struct inode *qf = p.dentry->d_inode;
    // Taken while the path holds the inode. Each refused quota on must bring the count back to
    // this value; a leaked reference would add one per round.
    int count = atomic_read(&qf->i_count);
    qt_header good = {};
    good.magic = QT_MAGIC;
    good.version = QT_VERSION;
    struct {
        u32 magic, version, slots;
        long ret;
        const char *what;
    } cases[] = {
        { 0, 0, 0, -EINVAL, "zeroed" },
        { QT_MAGIC + 1, QT_VERSION, 0, -EINVAL, "bad magic" },
        { QT_MAGIC, QT_VERSION + 1, 0, -EINVAL, "unknown version" },
        { QT_MAGIC, QT_VERSION, QT_MAX_SLOTS + 1, -EINVAL, "table past its area" },
        { QT_MAGIC, QT_VERSION, 0xFFFFFFFF, -EINVAL, "huge table" },
    };
    // The first three headers fail in qt_check_quota_file and the last two in qt_read_file_info,
    // after the check has passed. Both ways of failing must undo everything, so the same state is
    // checked after each. 0xFFFFFFFF is compared unsigned and so is over the maximum.
    for (auto &c : cases) {
        qt_header h = good;
        h.magic = c.magic;
        h.version = c.version;
        h.nr_slots = c.slots;
        KASSERT(fx.write_area(USRQUOTA, &h, sizeof(h), 0));
        KEXPECT_EQ(fx.quota_on(USRQUOTA), c.ret, "%s", c.what);
        KEXPECT(!sb_has_quota_loaded(sb, USRQUOTA), "%s", c.what);
        KEXPECT(!sb_dqopt(sb)->files[USRQUOTA] && !sb_dqopt(sb)->ops[USRQUOTA], "%s", c.what);
        KEXPECT_EQ(qf->i_flags & (S_NOQUOTA | S_NOATIME | S_IMMUTABLE), 0u, "%s", c.what);
        KEXPECT_EQ(atomic_read(&qf->i_count), count, "%s: no reference kept", c.what);
    }
    KASSERT(fx.write_area(USRQUOTA, &good, sizeof(good), 0));
    KEXPECT_EQ(fx.quota_on(USRQUOTA), 0L, "a sound file after the bad ones");
    path_put(&p);
}

KTEST(quota, hard_limit_soft_grace_and_privilege)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    struct super_block *sb = fx.sb();
    KASSERT(sb && fx.quota_on(USRQUOTA) == 0);
    // 8 KiB soft, 16 KiB hard.
    KASSERT(fx.set_limits(USRQUOTA, 1000, 8, 16, 0, 0) == 0);
    struct inode *inode = owned_inode(sb, 1000, 100);
    KASSERT(inode && inode->i_dquot[USRQUOTA], "the owner's record attached");
    KEXPECT(!inode->i_dquot[GRPQUOTA], "group quota is off");
    struct dquot *dq = inode->i_dquot[USRQUOTA];
    struct if_dqblk q;
    {
        // The limits do not bind a task with CAP_SYS_RESOURCE, so without this scope the refusals
        // below would not happen.
        without_resource_cap nocap;
        KEXPECT_EQ(dquot_alloc_space_nodirty(inode, 8192), 0, "up to the soft limit");
        KEXPECT_EQ(dq->dq_dqb.dqb_btime, 0L, "no grace yet");
        KEXPECT_EQ(dquot_alloc_space_nodirty(inode, 1), 0, "past the soft limit");
        time_t grace_end = dq->dq_dqb.dqb_btime;
        KEXPECT(grace_end >= (time_t)get_seconds() + (time_t)BGRACE - 1, "grace started");
        // The usage goes 8192, then 8193, and with these 8191 bytes 16384. A limit refuses only
        // what would go above it, so landing exactly on it is allowed.
        KEXPECT_EQ(dquot_alloc_space_nodirty(inode, 8191), 0, "exactly the hard limit");
        KEXPECT_EQ(dq->dq_dqb.dqb_btime, grace_end, "grace started once");
        KEXPECT_EQ(dquot_alloc_space_nodirty(inode, 1), -EDQUOT, "one byte more");
        KEXPECT(test_bit(DQ_BLKS_B, &dq->dq_flags), "the warning was given");
        KEXPECT_EQ(dquot_alloc_space_nodirty(inode, 1), -EDQUOT, "again, no second warning");
        KEXPECT_EQ(fx.get(USRQUOTA, 1000, &q), 0L);
        KEXPECT_EQ(q.dqb_curspace, 16384u, "the failed charges left nothing");
        KEXPECT_EQ(inode_get_bytes(inode), 16384, "nor did they reach the inode");

        // Leaves 16384 - 4096 = 12288 bytes, which is under the hard limit but over the soft limit
        // of 8192. So the warning may be given anew while the grace end stays as it was.
        __dquot_free_space(inode, 4096, 0);
        KEXPECT(!test_bit(DQ_BLKS_B, &dq->dq_flags), "a release re-arms the warning");
        KEXPECT_EQ(dq->dq_dqb.dqb_btime, grace_end, "still above the soft limit");

        // The grace period ran out: nothing more above the soft limit.
        struct if_dqblk t = {};
        // Moves the end of the grace one second into the past instead of waiting for it. The next
        // byte would be within the hard limit, so its refusal can come only from the expired
        // grace.
        t.dqb_btime = get_seconds() - 1;
        t.dqb_valid = QIF_BTIME;
        KEXPECT_EQ(fx.qctl(Q_SETQUOTA, USRQUOTA, 1000, &t), 0L);
        KEXPECT_EQ(dquot_alloc_space_nodirty(inode, 1), -EDQUOT, "grace expired");
        KEXPECT(test_bit(DQ_BLKS_B, &dq->dq_flags));
        // Preallocation never passes the soft limit and warns of nothing.
        __dquot_free_space(inode, 8192, 0);
        KEXPECT_EQ(dq->dq_dqb.dqb_btime, 0L, "at the soft limit: grace over");
        // The usage is now 12288 - 8192 = 4096, and 8192 more would make 12288, above the soft
        // limit. Without DQUOT_SPACE_WARN such a charge is refused outright, and no grace period
        // starts.
        KEXPECT_EQ(__dquot_alloc_space(inode, 8192, 0), -EDQUOT, "preallocation past soft");
        KEXPECT(!test_bit(DQ_BLKS_B, &dq->dq_flags) && !dq->dq_dqb.dqb_btime, "silently");
        // The same 8192 bytes are taken with these flags, making 12288. The following call makes
        // 20480, over the hard limit of 16384: it returns -EDQUOT and yet adds the bytes to both
        // the record and the inode.
        KEXPECT_EQ(__dquot_alloc_space(inode, 8192, DQUOT_SPACE_NOFAIL | DQUOT_SPACE_WARN), 0,
                   "past soft, the grace starts");
        KEXPECT_EQ(__dquot_alloc_space(inode, 8192, DQUOT_SPACE_NOFAIL | DQUOT_SPACE_WARN),
                   -EDQUOT, "no-fail over the hard limit reports");
        KEXPECT_EQ(inode_get_bytes(inode), 4096 + 8192 * 2, "but charges");
        KEXPECT_EQ(dq->dq_dqb.dqb_curspace, 4096 + 8192 * 2);
    }
    // With CAP_SYS_RESOURCE the limits give way.
    KEXPECT_EQ(dquot_alloc_space_nodirty(inode, 1 << 20), 0, "privileged");
    drop_owned(inode);
    KEXPECT_EQ(fx.get(USRQUOTA, 1000, &q), 0L);
    KEXPECT_EQ(q.dqb_curspace, 0u);

    // Releasing more than was charged stops at 0.
    inode = owned_inode(sb, 1000, 100);
    KASSERT(inode);
    KEXPECT_EQ(fx.set_limits(USRQUOTA, 1000, 0, 0, 0, 0), 0L);
    KEXPECT_EQ(dquot_alloc_space_nodirty(inode, 100), 0);
    // Sets the record's usage to 0 while the inode still counts 100 bytes. drop_owned then
    // releases 100 from 0, and a plain subtraction would give a negative usage.
    struct if_dqblk zero = {};
    zero.dqb_valid = QIF_SPACE;
    KEXPECT_EQ(fx.qctl(Q_SETQUOTA, USRQUOTA, 1000, &zero), 0L, "usage set to 0 behind it");
    drop_owned(inode);
    KEXPECT_EQ(fx.get(USRQUOTA, 1000, &q), 0L);
    KEXPECT_EQ(q.dqb_curspace, 0u, "not below 0");

    // A record without limits is never enforced.
    inode = owned_inode(sb, 1001, 100);
    KASSERT(inode && inode->i_dquot[USRQUOTA]);
    KEXPECT(test_bit(DQ_FAKE_B, &inode->i_dquot[USRQUOTA]->dq_flags));
    {
        without_resource_cap nocap;
        KEXPECT_EQ(dquot_alloc_space_nodirty(inode, 1LL << 32), 0);
        KEXPECT_EQ(dquot_alloc_inode(inode), 0);
    }
    KEXPECT_EQ(fx.get(USRQUOTA, 1001, &q), 0L);
    KEXPECT_EQ(q.dqb_curspace, 1ULL << 32, "but counted");
    KEXPECT_EQ(q.dqb_curinodes, 1u);
    dquot_free_inode(inode);
    drop_owned(inode);
}

KTEST(quota, setting_limits_starts_and_clears_grace)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    struct super_block *sb = fx.sb();
    KASSERT(sb && fx.quota_on(USRQUOTA) == 0);
    struct inode *inode = owned_inode(sb, 1000, 100);
    KASSERT(inode && inode->i_dquot[USRQUOTA]);
    struct dquot *dq = inode->i_dquot[USRQUOTA];
    KEXPECT_EQ(dquot_alloc_space_nodirty(inode, 10240), 0);
    KEXPECT(test_bit(DQ_FAKE_B, &dq->dq_flags));

    // 4 KiB against 10240 bytes in use. The grace must start with the setting itself, without
    // waiting for the next charge. The limit of 20 KiB further down is above the usage, so it ends
    // the grace again.
    KEXPECT_EQ(fx.set_limits(USRQUOTA, 1000, 4, 0, 0, 0), 0L, "soft limit below usage");
    KEXPECT(!test_bit(DQ_FAKE_B, &dq->dq_flags));
    KEXPECT(dq->dq_dqb.dqb_btime >= (time_t)get_seconds() + (time_t)BGRACE - 1, "grace now");
    // The record notes which groups of values were set from outside, with one bit per group
    // counted from DQ_LASTSET_B.
    KEXPECT(test_bit(DQ_LASTSET_B + QIF_BLIMITS_B, &dq->dq_flags));
    KEXPECT_EQ(fx.set_limits(USRQUOTA, 1000, 20, 0, 0, 0), 0L, "above usage");
    KEXPECT_EQ(dq->dq_dqb.dqb_btime, 0L, "grace cleared");

    // Limits in 1 KiB blocks, rounded up on the way out; counts as given.
    struct if_dqblk q = {};
    q.dqb_bhardlimit = 3;
    q.dqb_curspace = 1500;
    q.dqb_curinodes = 7;
    q.dqb_valid = QIF_BLIMITS | QIF_SPACE | QIF_INODES;
    KEXPECT_EQ(fx.qctl(Q_SETQUOTA, USRQUOTA, 1000, &q), 0L);
    // The limit is kept in bytes, 3 * 1024, whereas the usage was given in bytes already and is
    // not scaled.
    KEXPECT_EQ(dq->dq_dqb.dqb_bhardlimit, 3072);
    KEXPECT_EQ(dq->dq_dqb.dqb_curspace, 1500);
    KEXPECT_EQ(fx.get(USRQUOTA, 1000, &q), 0L);
    KEXPECT_EQ(q.dqb_bhardlimit, 3u);
    KEXPECT_EQ(q.dqb_curspace, 1500u);
    KEXPECT_EQ(q.dqb_curinodes, 7u);
    KEXPECT_EQ(q.dqb_valid, (u32)QIF_ALL);
    KEXPECT_EQ(fx.set_limits(USRQUOTA, 1000, 0, 0, 0, 0), 0L);
    KEXPECT(test_bit(DQ_FAKE_B, &dq->dq_flags), "all four limits 0");

    // The extended family's record, and what it may not set.
    struct fs_disk_quota d = {};
    d.d_fieldmask = FS_DQ_RTBSOFT;
    KEXPECT_EQ(fx.qctl(Q_XSETQLIM, USRQUOTA, 1000, &d), -EINVAL, "a real-time limit");
    struct {
        u16 mask;
        u64 value;
        long ret;
        const char *what;
    } ranges[] = {
        { FS_DQ_BHARD, 1ULL << 30, 0, "1 TiB of blocks: the largest" },
        { FS_DQ_BHARD, (1ULL << 30) + 1, -ERANGE, "one block more" },
        { FS_DQ_BSOFT, ~0ULL, -ERANGE, "a limit that would wrap in bytes" },
        { FS_DQ_IHARD, (1ULL << 32) + 1, -ERANGE, "too many inodes" },
        { FS_DQ_BCOUNT, 1ULL << 63, -ERANGE, "usage that reads as negative" },
        { FS_DQ_ICOUNT, ~0ULL, -ERANGE, "an inode count that reads as negative" },
    };
    for (auto &c : ranges) {
        memset(&d, 0, sizeof(d));
        d.d_fieldmask = c.mask;
        // Every value field gets the number under test, but only the one named by the mask may be
        // looked at. In the row of ~0, scaling the limit to bytes before checking the range would
        // wrap and could let it through.
        d.d_blk_hardlimit = d.d_blk_softlimit = d.d_ino_hardlimit = c.value;
        d.d_bcount = d.d_icount = c.value;
        KEXPECT_EQ(fx.qctl(Q_XSETQLIM, USRQUOTA, 1000, &d), c.ret, "%s", c.what);
    }
    KEXPECT_EQ(fx.qctl(Q_XGETQUOTA, USRQUOTA, 1000, &d), 0L);
    KEXPECT_EQ(d.d_version, FS_DQUOT_VERSION);
    KEXPECT_EQ(d.d_flags, FS_USER_QUOTA);
    KEXPECT_EQ(d.d_id, 1000u);
    // Still the value of the first row, so the refused limit one block higher did not replace it.
    KEXPECT_EQ(d.d_blk_hardlimit, 1ULL << 30);
    KEXPECT(d.d_bcount == 1500 && d.d_icount == 7, "counts untouched by the refusals");
    // Usage at the top of the range is over any limit: a charge must not
    // wrap it below one.
    memset(&d, 0, sizeof(d));
    d.d_fieldmask = FS_DQ_BCOUNT | FS_DQ_ICOUNT | FS_DQ_BHARD | FS_DQ_IHARD;
    // Adding even 1 to this usage overflows a signed 64-bit number and turns it negative, which
    // would compare as below the limit. The charge has to be refused and the usage left as it is.
    d.d_bcount = d.d_icount = (u64)S64_MAX;
    d.d_blk_hardlimit = d.d_ino_hardlimit = 1;
    KEXPECT_EQ(fx.qctl(Q_XSETQLIM, USRQUOTA, 1000, &d), 0L);
    {
        without_resource_cap nocap;
        KEXPECT_EQ(dquot_alloc_space_nodirty(inode, 1), -EDQUOT, "space");
        KEXPECT_EQ(dquot_alloc_inode(inode), -EDQUOT, "an inode");
    }
    KEXPECT_EQ(fx.qctl(Q_XGETQUOTA, USRQUOTA, 1000, &d), 0L);
    KEXPECT(d.d_bcount == (u64)S64_MAX && d.d_icount == (u64)S64_MAX, "nothing charged");
    KEXPECT_EQ(fx.qctl(Q_XGETQUOTA, PRJQUOTA, 1000, &d), -ESRCH, "no project records");
    KEXPECT_EQ(fx.qctl(Q_GETQUOTA, USRQUOTA, (qid_t)-1, &q), -EINVAL, "the invalid ID");
    drop_owned(inode);
}

KTEST(quota, the_longest_grace_times_end_in_the_future)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    struct super_block *sb = fx.sb();
    KASSERT(sb && fx.quota_on(USRQUOTA) == 0);
    // Grace times past 32 bits do not fit: refused, and nothing is set.
    struct if_dqinfo info = {};
    // In each refused row the other grace time is acceptable by itself, and it must not be applied
    // either. The accepted row comes last, because after a refusal the loop expects the fixture's
    // original values.
    struct {
        u64 bgrace, igrace;
        long ret;
        const char *what;
    } graces[] = {
        { 1ULL << 32, UINT_MAX, -ERANGE, "a block grace past 32 bits" },
        { UINT_MAX, (1ULL << 32) + 5, -ERANGE, "an inode grace past 32 bits" },
        { UINT_MAX, UINT_MAX, 0, "the longest" },
    };
    for (auto &c : graces) {
        info.dqi_bgrace = c.bgrace;
        info.dqi_igrace = c.igrace;
        info.dqi_valid = IIF_BGRACE | IIF_IGRACE;
        KEXPECT_EQ(fx.qctl(Q_SETINFO, USRQUOTA, 0, &info), c.ret, "%s", c.what);
        KEXPECT_EQ(fx.qctl(Q_GETINFO, USRQUOTA, 0, &info), 0L);
        KEXPECT(info.dqi_bgrace == (c.ret ? BGRACE : UINT_MAX) &&
                    info.dqi_igrace == (c.ret ? IGRACE : UINT_MAX),
                "%s: %llu %llu", c.what, info.dqi_bgrace, info.dqi_igrace);
    }
    // Their ends lie past the last second a time holds: held there, not
    // wrapped into the past, where the grace would be over at once.
    struct inode *inode = owned_inode(sb, 1000, 100);
    KASSERT(inode && inode->i_dquot[USRQUOTA]);
    struct dquot *dq = inode->i_dquot[USRQUOTA];
    // Soft limits of 1 KiB and one inode, with no hard limits. 2048 bytes or a second inode are
    // then over the soft limit, and the grace time alone decides about further charges.
    KASSERT(fx.set_limits(USRQUOTA, 1000, 1, 0, 1, 0) == 0);
    {
        without_resource_cap nocap;
        KEXPECT_EQ(dquot_alloc_space_nodirty(inode, 2048), 0, "past the soft limit");
        KEXPECT_EQ(dq->dq_dqb.dqb_btime, TIME_T_MAX);
        KEXPECT_EQ(dquot_alloc_space_nodirty(inode, 1), 0, "within the block grace");
        KEXPECT_EQ(dquot_alloc_inode(inode), 0);
        KEXPECT_EQ(dquot_alloc_inode(inode), 0, "past the soft limit");
        KEXPECT_EQ(dq->dq_dqb.dqb_itime, TIME_T_MAX);
        KEXPECT_EQ(dquot_alloc_inode(inode), 0, "within the inode grace");
    }
    // Limits set below the usage start them the same way.
    dq->dq_dqb.dqb_btime = dq->dq_dqb.dqb_itime = 0;
    // The grace ends were just zeroed by hand, so the values checked next must come from this call
    // and not from the charges before it.
    KEXPECT_EQ(fx.set_limits(USRQUOTA, 1000, 1, 0, 1, 0), 0L);
    KEXPECT(dq->dq_dqb.dqb_btime == TIME_T_MAX && dq->dq_dqb.dqb_itime == TIME_T_MAX, "%ld %ld",
            (long)dq->dq_dqb.dqb_btime, (long)dq->dq_dqb.dqb_itime);
    // Three inodes were charged above, and drop_owned gives back space only.
    for (int i = 0; i < 3; i++)
        dquot_free_inode(inode);
    drop_owned(inode);
}

KTEST(quota, files_charge_inodes_and_chown_moves_charges)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    struct super_block *sb = fx.sb();
    KASSERT(sb && fx.quota_on(USRQUOTA) == 0 && fx.quota_on(GRPQUOTA) == 0);
    KASSERT(fx.set_limits(USRQUOTA, 2000, 0, 0, 0, 1) == 0);
    kernel_ds ds;
    {
        // The file is created with these credentials, so its inode is charged to uid 1000. They
        // end with the block, and the rest runs as root again.
        as_user u(1000);
        KASSERT(u.ok());
        long fd = sys_open(as_user_ptr("/qt-mnt/f1"), O_CREAT | O_RDWR, 0644);
        KASSERT(fd >= 0, "%ld", fd);
        sys_close((unsigned)fd);
    }
    // Closed for good: the unlink below is the last reference.
    flush_delayed_fput();
    struct path p;
    KASSERT(!kern_path("/qt-mnt/f1", 0, &p));
    struct inode *inode = p.dentry->d_inode;
    KEXPECT(inode->i_dquot[USRQUOTA] && inode->i_dquot[GRPQUOTA], "opened for writing");
    KEXPECT_EQ(dquot_alloc_space_nodirty(inode, 5000), 0);
    struct if_dqblk q;
    KEXPECT_EQ(fx.get(USRQUOTA, 1000, &q), 0L);
    KEXPECT_EQ(q.dqb_curinodes, 1u, "the creation was charged");
    KEXPECT_EQ(q.dqb_curspace, 5000u);

    // uid 2000 already holds its one inode: the change of owner is refused
    // and the charges stay.
    struct inode *other = owned_inode(sb, 2000, 100);
    KASSERT(other);
    // Uses up the limit of one inode. Moving the file here would make two, which is what the
    // change of owner must be refused for.
    KEXPECT_EQ(dquot_alloc_inode(other), 0);
    {
        without_resource_cap nocap;
        KEXPECT_EQ(sys_chown(as_user_ptr("/qt-mnt/f1"), 2000, (gid_t)-1), -EDQUOT);
    }
    KEXPECT_EQ(i_uid_read(inode), 1000u);
    KEXPECT_EQ(fx.get(USRQUOTA, 1000, &q), 0L);
    KEXPECT_EQ(q.dqb_curinodes, 1u);
    KEXPECT_EQ(q.dqb_curspace, 5000u);
    KEXPECT_EQ(fx.get(USRQUOTA, 2000, &q), 0L);
    KEXPECT_EQ(q.dqb_curinodes, 1u);
    KEXPECT_EQ(q.dqb_curspace, 0u);

    // Room made: owner and group move together with the charges.
    KEXPECT_EQ(fx.set_limits(USRQUOTA, 2000, 0, 0, 0, 2), 0L);
    {
        without_resource_cap nocap;
        KEXPECT_EQ(sys_chown(as_user_ptr("/qt-mnt/f1"), 2000, 300), 0L);
    }
    KEXPECT_EQ(fx.get(USRQUOTA, 1000, &q), 0L);
    KEXPECT(q.dqb_curinodes == 0 && q.dqb_curspace == 0, "left the old owner");
    KEXPECT_EQ(fx.get(USRQUOTA, 2000, &q), 0L);
    // Two inodes: the one charged through other and the file that has just moved. The 5000 bytes
    // belong to the file alone.
    KEXPECT(q.dqb_curinodes == 2 && q.dqb_curspace == 5000, "%llu %llu", q.dqb_curinodes,
            q.dqb_curspace);
    KEXPECT_EQ(fx.get(GRPQUOTA, 300, &q), 0L);
    KEXPECT(q.dqb_curinodes == 1 && q.dqb_curspace == 5000, "the new group");
    KEXPECT_EQ(fx.get(GRPQUOTA, 0, &q), 0L);
    KEXPECT(q.dqb_curinodes == 0 && q.dqb_curspace == 0, "left the old group");
    // Must come before the unlink. While the path holds the dentry the inode is not evicted, and
    // qtfs_evict_inode is where the charges of a deleted file are released.
    path_put(&p);

    // Deleting the file releases its inode and space.
    KEXPECT_EQ(sys_unlink(as_user_ptr("/qt-mnt/f1")), 0L);
    KEXPECT_EQ(fx.get(USRQUOTA, 2000, &q), 0L);
    KEXPECT(q.dqb_curinodes == 1 && q.dqb_curspace == 0, "%llu %llu", q.dqb_curinodes,
            q.dqb_curspace);
    // other was never marked CHARGED, so its eviction would not take this count back. It was
    // charged no space, hence a plain iput.
    dquot_free_inode(other);
    iput(other);
}

namespace {

// A change of owner, and what a quota off or an eviction does to the inode
// at the first moment the inode's record pointers are unguarded while the
// change still marks records dirty.
struct {
    struct inode *inode;
    // The hook acts only while armed is set. dropped says that it found the semaphore free and
    // took the inode's records away; unreferenced says that a record with no holder was about to
    // be marked dirty.
    bool armed, dropped, unreferenced;
} owner_change;

// Stands in for the mark_dirty operation during dquot_transfer. Each time a record is marked it
// tests whether another task could get at the inode's record pointers at that moment, and if so
// does once what such a task would do: it drops them. Then it looks whether the record being
// marked still has a holder.
int mark_dirty_with_a_dropper(struct dquot *dquot)
{
    if (owner_change.armed && !owner_change.dropped) {
        struct rw_semaphore *sem = &sb_dqopt(dquot->dq_sb)->dqptr_sem;
        // Taking the semaphore for writing succeeds only when nobody holds it, not even for
        // reading. Success therefore shows that the transfer has stopped guarding the pointers. It
        // must be a try, since waiting here for a lock held by this same task would never end.
        if (down_write_trylock(sem)) {
            up_write(sem);
            owner_change.dropped = true;
            __dquot_drop(owner_change.inode);
        }
    }
    if (owner_change.armed && atomic_read(&dquot->dq_count) == 0) {
        // Left alone: a released record on a dirty list corrupts the lists
        // when it is freed.
        owner_change.unreferenced = true;
        return 0;
    }
    return dquot_mark_dquot_dirty(dquot);
}

} // namespace

KTEST(quota, chown_marks_the_new_owner_while_the_inode_holds_it)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    struct super_block *sb = fx.sb();
    KASSERT(sb && fx.quota_on(USRQUOTA) == 0);
    struct inode *inode = owned_inode(sb, 1000, 100);
    KASSERT(inode && inode->i_dquot[USRQUOTA]);

    static struct dquot_operations hooked;
    hooked = dquot_operations;
    // A copy of the normal operations with one entry replaced, so everything else about the
    // transfer stays as it is in use.
    hooked.mark_dirty = mark_dirty_with_a_dropper;
    const struct dquot_operations *plain = sb->dq_op;
    sb->dq_op = &hooked;
    owner_change = {};
    owner_change.inode = inode;
    owner_change.armed = true;
    // Nobody else holds uid 3000's record: the inode's reference is its only one.
    struct iattr attr = {};
    attr.ia_valid = ATTR_UID;
    attr.ia_uid = KUIDT_INIT(3000);
    KEXPECT_EQ(dquot_transfer(inode, &attr), 0);
    owner_change.armed = false;
    // The normal operations are put back before drop_owned, whose release marks records dirty too.
    sb->dq_op = plain;
    KEXPECT(!owner_change.unreferenced,
            "the new owner's record was marked dirty after the inode could let it go%s",
            owner_change.dropped ? " (it was let go)" : "");
    KEXPECT(!owner_change.dropped, "the inode's pointers were unguarded during the marking");
    drop_owned(inode);
}

KTEST(quota, read_only_open_attaches_nothing)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    KASSERT(fx.make_quota_file(USRQUOTA, "/qt-mnt/f2"));     // a file made before quota on
    // The file is created before this on purpose: qtfs_create attaches records to the new inode,
    // and with quota on the file would already have some before it is opened at all.
    KASSERT(fx.quota_on(USRQUOTA) == 0);
    struct file *f = filp_open("/qt-mnt/f2", O_RDONLY, 0);
    KASSERT(!IS_ERR(f));
    struct inode *inode = file_inode(f);
    KEXPECT(!inode->i_dquot[USRQUOTA], "read-only");
    // The same inode is opened again, this time for writing, while the first open file is kept.
    // The difference seen is thus due to the open mode alone.
    struct file *w = filp_open("/qt-mnt/f2", O_WRONLY, 0);
    KASSERT(!IS_ERR(w));
    KEXPECT(inode->i_dquot[USRQUOTA], "for writing");
    fput(w);
    fput(f);
    flush_delayed_fput();
}

KTEST(quota, records_reach_the_file_and_come_back)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    struct super_block *sb = fx.sb();
    KASSERT(sb && fx.quota_on(GRPQUOTA) == 0);
    // A file open for writing before quota on gets its records at quota on.
    struct file *w = filp_open("/qt-mnt/aquota.user", O_WRONLY, 0);
    KASSERT(!IS_ERR(w));
    KEXPECT_EQ(fx.qctl(Q_QUOTAOFF, GRPQUOTA, 0, nullptr), 0L);
    KEXPECT(!file_inode(w)->i_dquot[GRPQUOTA]);
    KEXPECT_EQ(fx.quota_on(GRPQUOTA), 0L);
    KEXPECT(file_inode(w)->i_dquot[GRPQUOTA], "attached at quota on");
    fput(w);
    flush_delayed_fput();

    KEXPECT_EQ(fx.set_limits(GRPQUOTA, 77, 10, 20, 3, 4), 0L);
    KEXPECT_EQ(fx.set_limits(GRPQUOTA, 78, 1, 2, 0, 0), 0L);
    KEXPECT_EQ(fx.qctl(Q_SYNC, GRPQUOTA, 0, nullptr), 0L);
    qt_header h;
    KEXPECT(read_header(sb, GRPQUOTA, &h));
    // At least two, for groups 77 and 78. Other groups may have got a slot as well, so the exact
    // number is not fixed.
    KEXPECT(h.nr_slots >= 2, "%u", h.nr_slots);
    KEXPECT_EQ(fx.qctl(Q_QUOTAOFF, GRPQUOTA, 0, nullptr), 0L);
    // Nothing of the records is left in memory: what comes back was read.
    KEXPECT_EQ(fx.quota_on(GRPQUOTA), 0L);
    struct if_dqblk q;
    KEXPECT_EQ(fx.get(GRPQUOTA, 77, &q), 0L);
    // All four limits have different values, so a mix-up of two fields between qt_commit_dqblk and
    // qt_read_dqblk would show.
    KEXPECT(q.dqb_bsoftlimit == 10 && q.dqb_bhardlimit == 20 && q.dqb_isoftlimit == 3 &&
                q.dqb_ihardlimit == 4,
            "%llu %llu %llu %llu", q.dqb_bsoftlimit, q.dqb_bhardlimit, q.dqb_isoftlimit,
            q.dqb_ihardlimit);
    KEXPECT_EQ(fx.get(GRPQUOTA, 78, &q), 0L);
    KEXPECT_EQ(q.dqb_bhardlimit, 2u);
    // An unreferenced record stays cached and counted as free.
    struct dquot *dq = record(sb, GRPQUOTA, 77);
    KASSERT(dq);
    KEXPECT_EQ(atomic_read(&dq->dq_count), 1);
    // A nonzero dq_off means that qt_read_dqblk found a slot for the record, and not that it made
    // up an empty one.
    KEXPECT(test_bit(DQ_ACTIVE_B, &dq->dq_flags) && dq->dq_off, "read and on disk");
    dqput(dq);
    KEXPECT_EQ(atomic_read(&dq->dq_count), 0);
    KEXPECT(record(sb, GRPQUOTA, 77) == dq, "the same record from the cache");
    dqput(dq);
}

KTEST(quota, suspend_resume_and_a_deleted_quota_file)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    struct super_block *sb = fx.sb();
    KASSERT(sb && fx.quota_on(USRQUOTA) == 0);
    KEXPECT_EQ(fx.set_limits(USRQUOTA, 500, 1, 2, 0, 0), 0L);
    struct inode *qf = sb_dqopt(sb)->files[USRQUOTA];
    KASSERT(qf);

    // As remounting calls them: with s_umount held.
    down_read(&sb->s_umount);
    KEXPECT_EQ(dquot_disable(sb, -1, DQUOT_SUSPENDED | DQUOT_LIMITS_ENABLED), -EINVAL);
    KEXPECT_EQ(dquot_disable(sb, -1, DQUOT_USAGE_ENABLED), -EINVAL, "usage without limits");
    KEXPECT_EQ(dquot_disable(sb, -1, DQUOT_SUSPENDED), 0L);
    KEXPECT(sb_has_quota_loaded(sb, USRQUOTA) && sb_has_quota_suspended(sb, USRQUOTA));
    KEXPECT(sb_dqopt(sb)->files[USRQUOTA] == qf, "the file is remembered");
    // A second suspend finds nothing left to put away.
    KEXPECT_EQ(dquot_disable(sb, -1, DQUOT_SUSPENDED), 0L, "suspended twice");
    KEXPECT(sb_has_quota_suspended(sb, USRQUOTA) && sb_dqopt(sb)->files[USRQUOTA] == qf);
    KEXPECT(!record(sb, USRQUOTA, 500), "no records while suspended");
    KEXPECT_EQ(dquot_enable(qf, USRQUOTA, QFMT_VFS_V0, DQUOT_SUSPENDED), -EINVAL);
    KEXPECT_EQ(dquot_resume(sb, -1), 0);
    KEXPECT(sb_has_quota_active(sb, USRQUOTA));
    struct dquot *dq = record(sb, USRQUOTA, 500);
    KASSERT(dq);
    KEXPECT_EQ(dq->dq_dqb.dqb_bhardlimit, 2048, "written at suspend, read at resume");
    dqput(dq);

    // Only the limits off and on again.
    KEXPECT_EQ(dquot_disable(sb, USRQUOTA, DQUOT_LIMITS_ENABLED), 0);
    KEXPECT(sb_has_quota_active(sb, USRQUOTA) && !sb_has_quota_limits_enabled(sb, USRQUOTA));
    // The usage part is still on and only the limits were turned off, so just the limits can be
    // enabled again. Once they are back, asking for them a second time is -EBUSY too.
    KEXPECT_EQ(dquot_enable(qf, USRQUOTA, QFMT_VFS_V0, DQUOT_USAGE_ENABLED), -EBUSY);
    KEXPECT_EQ(dquot_enable(qf, USRQUOTA, QFMT_VFS_V0, DQUOT_LIMITS_ENABLED), 0);
    KEXPECT(sb_has_quota_limits_enabled(sb, USRQUOTA));
    KEXPECT_EQ(dquot_enable(qf, USRQUOTA, QFMT_VFS_V0, DQUOT_LIMITS_ENABLED), -EBUSY);

    // The quota file lost its last link: it cannot be resumed from.
    unsigned int links = qf->i_nlink;
    // With no link left, the suspend reports -EBUSY to say that the file will not be there later.
    // The type is suspended all the same, and the quota off below starts from that state.
    clear_nlink(qf);
    KEXPECT_EQ(dquot_disable(sb, -1, DQUOT_SUSPENDED), -EBUSY);
    // Restores the count taken above. The file still has its name, so a count of 0 would be wrong
    // as soon as it is unlinked or evicted.
    set_nlink(qf, links);
    KEXPECT_EQ(dquot_quota_off(sb, -1), 0, "off from suspended");
    up_read(&sb->s_umount);
    KEXPECT(!sb_any_quota_loaded(sb) && !sb_dqopt(sb)->files[USRQUOTA]);
    KEXPECT_EQ(qf->i_flags & (S_NOQUOTA | S_NOATIME | S_IMMUTABLE), 0u, "an ordinary file again");

    // A file that no longer loads at the resume is an ordinary file again
    // too, so that it can be mended.
    KASSERT(fx.quota_on(USRQUOTA) == 0);
    // Holds the inode through a reference of the test's own, because its flags are read after the
    // quota core has let go of it.
    qf = igrab(sb_dqopt(sb)->files[USRQUOTA]);
    KASSERT(qf);
    qt_header good, bad;
    KASSERT(read_header(sb, USRQUOTA, &good));
    bad = good;
    bad.magic = QT_MAGIC + 1;
    down_read(&sb->s_umount);
    KEXPECT_EQ(dquot_disable(sb, -1, DQUOT_SUSPENDED), 0L);
    // Has to follow the suspend. The header is spoilt only when quota has been put away, so the
    // resume is the first to read it.
    KEXPECT(fx.write_area(USRQUOTA, &bad, sizeof(bad), 0));
    KEXPECT_EQ(dquot_resume(sb, -1), -EINVAL);
    up_read(&sb->s_umount);
    KEXPECT(!sb_any_quota_loaded(sb) && !sb_dqopt(sb)->files[USRQUOTA]);
    KEXPECT_EQ(qf->i_flags & (S_NOQUOTA | S_NOATIME | S_IMMUTABLE), 0u, "not reloaded, not guarded");
    KEXPECT(fx.write_area(USRQUOTA, &good, sizeof(good), 0));
    iput(qf);
}

namespace {

// What dquot_enable returned inside a hook. The hooks are plain function pointers and cannot
// capture a local, so the result comes back through here. The tests set it to 1 beforehand: if a
// hook does not run, the comparison fails.
int quota_on_elsewhere;

bool quota_marked(const struct inode *inode)
{
    // True when any of the three flags is set. So a negated result shows that all of them are
    // gone, while a positive one does not show that all are there.
    return inode->i_flags & (S_NOQUOTA | S_NOATIME | S_IMMUTABLE);
}

} // namespace

KTEST(quota, a_released_quota_file_is_unmarked_unless_still_in_use)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    struct super_block *sb = fx.sb();
    KASSERT(sb && fx.quota_on(USRQUOTA) == 0);
    struct path u, g;
    KASSERT(!kern_path(UFILE, 0, &u));
    KASSERT(!kern_path(GFILE, 0, &g));
    struct inode *uf = u.dentry->d_inode, *gf = g.dentry->d_inode;
    // Between quota off letting the type go and unmarking its file, quota
    // on takes the type again with another file.
    quota_on_elsewhere = 1;
    qtfs_sync_hook = [](struct super_block *) {
        struct path p;
        if (kern_path(GFILE, 0, &p))
            return;
        // Only the inode differs from the usual quota on. The format finds its data by type, so
        // the user area is read, whose header is sound although the file passed in is the group's
        // path.
        quota_on_elsewhere = dquot_enable(p.dentry->d_inode, USRQUOTA, QFMT_VFS_V0,
                                          DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
        path_put(&p);
    };
    KEXPECT_EQ(fx.qctl(Q_QUOTAOFF, USRQUOTA, 0, nullptr), 0L);
    // Already null if the sync took place. Otherwise this keeps the hook from running in a later
    // sync, such as one during the unmount.
    qtfs_sync_hook = nullptr;
    KEXPECT_EQ(quota_on_elsewhere, 0, "on again meanwhile");
    KEXPECT(sb_dqopt(sb)->files[USRQUOTA] == gf && quota_marked(gf));
    KEXPECT(!quota_marked(uf), "the file let go is an ordinary file again");

    // The group type takes the same file: it stays marked while one holds it.
    KEXPECT_EQ(fx.quota_on(GRPQUOTA), 0L);
    // Two types now hold the same inode. Letting go of one must look whether another still uses
    // the file before the flags are cleared.
    KEXPECT_EQ(fx.qctl(Q_QUOTAOFF, USRQUOTA, 0, nullptr), 0L);
    KEXPECT(quota_marked(gf), "still the group quota file");
    KEXPECT_EQ(fx.qctl(Q_QUOTAOFF, GRPQUOTA, 0, nullptr), 0L);
    KEXPECT(!quota_marked(gf), "let go by both");
    path_put(&u);
    path_put(&g);
}

namespace {

// A format that takes any file and then fails to read its information.
int broken_check_quota_file(struct super_block *, int)
{
    return 1;
}

int broken_read_file_info(struct super_block *, int)
{
    return -EIO;
}

const struct quota_format_ops broken_format_ops = {
    .check_quota_file = broken_check_quota_file,
    .read_file_info = broken_read_file_info,
};

// The ID differs from that of qt_format, so a quota on can choose this format while the real one
// is registered. Its file check passes, which means that it fails only after the type has been
// taken.
struct quota_format_type broken_format = {
    .qf_fmt_id = QFMT_VFS_V1,
    .qf_ops = &broken_format_ops,
};

} // namespace

KTEST(quota, resume_reloads_with_the_format_it_suspended)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    struct super_block *sb = fx.sb();
    KASSERT(sb && fx.quota_on(USRQUOTA) == 0);
    register_quota_format(&broken_format);
    down_read(&sb->s_umount);
    KEXPECT_EQ(dquot_disable(sb, USRQUOTA, DQUOT_SUSPENDED), 0);
    // Between the resume letting the type go and reloading it, a quota on
    // with the other format takes the type and fails.
    quota_on_elsewhere = 1;
    WRITE_ONCE(dquot_resume_unlocked_hook, [](struct super_block *, int type) {
        // Cleared first so that it runs once and a later resume does not enter it again.
        WRITE_ONCE(dquot_resume_unlocked_hook, nullptr);
        struct path p;
        if (kern_path(GFILE, 0, &p))
            return;
        quota_on_elsewhere = dquot_enable(p.dentry->d_inode, type, QFMT_VFS_V1,
                                          DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
        path_put(&p);
    });
    KEXPECT_EQ(dquot_resume(sb, USRQUOTA), 0);
    // Covers a resume that did not reach the hook, which would otherwise stay set for the tests
    // that follow.
    WRITE_ONCE(dquot_resume_unlocked_hook, nullptr);
    up_read(&sb->s_umount);
    unregister_quota_format(&broken_format);
    KEXPECT_EQ(quota_on_elsewhere, -EIO, "the other quota on failed");
    KEXPECT(sb_has_quota_active(sb, USRQUOTA), "resumed");
    // The failed quota on used QFMT_VFS_V1 for the same type in between. The resume must go by the
    // format it had when it was suspended, not by whatever was last tried.
    KEXPECT_EQ(sb_dqopt(sb)->info[USRQUOTA].dqi_fmt_id, QFMT_VFS_V0);
}

KTEST(quota, privileged_commands_refused_for_users)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    KASSERT(fx.quota_on(USRQUOTA) == 0 && fx.quota_on(GRPQUOTA) == 0);
    KASSERT(fx.set_limits(USRQUOTA, 1000, 5, 6, 0, 0) == 0);
    struct if_dqblk q = {};
    struct if_dqinfo info = {};
    u32 fmt;
    // Comes after quota on and the setting of limits, which need privileges. It is declared after
    // the fixture and so is destroyed first: the unmount in the fixture's destructor runs with the
    // original credentials again.
    as_user u(1000, 100);
    KASSERT(u.ok());
    struct {
        int cmd, type;
        qid_t id;
        void *addr;
        long ret;
        const char *what;
    } cases[] = {
        { Q_QUOTAON, USRQUOTA, QFMT_VFS_V0, (void *)UFILE, -EPERM, "quota on" },
        { Q_QUOTAOFF, USRQUOTA, 0, nullptr, -EPERM, "quota off" },
        { Q_SETQUOTA, USRQUOTA, 1000, &q, -EPERM, "limits of oneself" },
        { Q_SETINFO, USRQUOTA, 0, &info, -EPERM, "grace times" },
        { Q_GETQUOTA, USRQUOTA, 1001, &q, -EPERM, "another user's" },
        { Q_GETQUOTA, GRPQUOTA, 101, &q, -EPERM, "a group one is not in" },
        { Q_GETQUOTA, USRQUOTA, 1000, &q, 0, "one's own" },
        { Q_GETQUOTA, GRPQUOTA, 100, &q, 0, "one's group" },
        { Q_GETINFO, USRQUOTA, 0, &info, 0, "the grace times" },
        { Q_GETFMT, USRQUOTA, 0, &fmt, 0, "the format" },
        { Q_SYNC, USRQUOTA, 0, nullptr, 0, "a sync" },
    };
    for (auto &c : cases)
        KEXPECT_EQ(fx.qctl(c.cmd, c.type, c.id, c.addr), c.ret, "%s", c.what);
    // Still the 6 KiB set before, so the refused attempt to change one's own limits had no effect.
    KEXPECT_EQ(fx.get(USRQUOTA, 1000, &q), 0L);
    KEXPECT_EQ(q.dqb_bhardlimit, 6u);
    // Bad user addresses of the readers.
    KEXPECT_EQ(fx.qctl(Q_GETQUOTA, USRQUOTA, 1000, (void *)16), -EFAULT);
}

namespace {

// What one thread works on. Every thread has its own entry and inode; the records behind the
// inodes are what they share.
struct charger {
    struct inode *inode;
    int rounds;
    atomic_t failures;
};

// Each round charges 512 bytes and one inode and then releases both, so any number of complete
// rounds adds up to 0. At the end the thread waits to be stopped instead of returning, so that it
// still exists when kthread_stop is called on it.
int charge_fn(void *p)
{
    auto *c = (charger *)p;
    for (int i = 0; i < c->rounds; i++) {
        if (dquot_alloc_space_nodirty(c->inode, 512) || dquot_alloc_inode(c->inode))
            atomic_inc(&c->failures);
        // Every sixteenth round offers the processor to others between the charge and the release,
        // so that other threads and the sync get to see the records while charges are held.
        if ((i & 15) == 0)
            cond_resched();
        __dquot_free_space(c->inode, 512, 0);
        dquot_free_inode(c->inode);
    }
    return locking_ktest::wait_for_stop();
}

} // namespace

KTEST(quota, concurrent_charges_on_shared_records)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    struct super_block *sb = fx.sb();
    KASSERT(sb && fx.quota_on(USRQUOTA) == 0 && fx.quota_on(GRPQUOTA) == 0);
    constexpr int N = 4;
    charger c[N];
    struct task_struct *t[N];
    for (int i = 0; i < N; i++) {
        c[i].inode = owned_inode(sb, 3000, 3000);   // every inode shares two records
        c[i].rounds = 2000;
        atomic_set(&c[i].failures, 0);
        KASSERT(c[i].inode);
    }
    for (int i = 0; i < N; i++) {
        t[i] = kthread_run(charge_fn, &c[i], "qcharge%d", i);
        KASSERT(!IS_ERR(t[i]));
    }
    for (int i = 0; i < N; i++) {
        // Meanwhile the writeback walks the dirty lists.
        KEXPECT_EQ(fx.qctl(Q_SYNC, i & 1, 0, nullptr), 0L);
    }
    struct if_dqblk q;
    // kthread_stop waits until the thread has ended, so its failures are final when they are read
    // and no charge is still under way when the usage is checked below.
    for (int i = 0; i < N; i++) {
        kthread_stop(t[i]);
        KEXPECT_EQ(atomic_read(&c[i].failures), 0);
    }
    KEXPECT_EQ(fx.get(USRQUOTA, 3000, &q), 0L);
    // 4 threads with 2000 rounds each make 8000 charges and as many releases on each record. An
    // update lost between two threads would leave a remainder here.
    KEXPECT(q.dqb_curspace == 0 && q.dqb_curinodes == 0, "%llu %llu", q.dqb_curspace,
            q.dqb_curinodes);
    KEXPECT_EQ(fx.get(GRPQUOTA, 3000, &q), 0L);
    KEXPECT(q.dqb_curspace == 0 && q.dqb_curinodes == 0);
    for (auto &x : c)
        iput(x.inode);
}

KTEST(quota, unused_records_stay_cached_until_the_shrinker)
{
    fixture fx;
    KASSERT(fx.ok(), "fixture");
    struct super_block *sb = fx.sb();
    KASSERT(sb && fx.quota_on(USRQUOTA) == 0);
    // Adds up the parts kept by all processors. A cheaper approximate read could be off by more
    // than the ten records that are counted here.
    auto stat = [](int i) { return percpu_counter_sum(&dqstats.counter[i]); };
    s64 allocated = stat(DQST_ALLOC_DQUOTS);
    for (qid_t id = 6000; id < 6010; id++) {
        struct dquot *dq = record(sb, USRQUOTA, id);
        KASSERT(dq, "%u", id);
        dqput(dq);
    }
    // IDs 6000 to 6009 are ten new records. All have been given back with dqput, and still none
    // has been freed.
    KEXPECT_EQ(stat(DQST_ALLOC_DQUOTS), allocated + 10);
    KEXPECT(stat(DQST_FREE_DQUOTS) >= 10, "unreferenced, cached");
    struct shrink_control sc = {};
    sc.gfp_mask = GFP_KERNEL;
    sc.nodes_to_scan.bits[0] = 1;
    // One call may scan only part of the cached records, so it is repeated. The limit of ten
    // passes turns a shrinker that makes no progress into a failed check instead of an endless
    // loop.
    for (int pass = 0; pass < 10 && stat(DQST_FREE_DQUOTS) > 0; pass++)
        shrink_slab(&sc, 1000, 1000);
    KEXPECT_EQ(stat(DQST_FREE_DQUOTS), 0, "reclaimed");
    // At most the starting number and not exactly that: the shrinker may also have freed unused
    // records that were there before the ten.
    KEXPECT(stat(DQST_ALLOC_DQUOTS) <= allocated, "and freed");
    // A reclaimed record is read again when wanted.
    KEXPECT_EQ(fx.set_limits(USRQUOTA, 6001, 1, 2, 0, 0), 0L);
    struct dquot *dq = record(sb, USRQUOTA, 6001);
    KASSERT(dq);
    KEXPECT_EQ(dq->dq_dqb.dqb_bhardlimit, 2048);
    // The last reference must be given back before the quota off, which waits for referenced
    // records and would otherwise wait for this very task.
    dqput(dq);
    // Quota off frees every record of the type, referenced ones waited for.
    KEXPECT_EQ(fx.qctl(Q_QUOTAOFF, USRQUOTA, 0, nullptr), 0L);
    KEXPECT(stat(DQST_ALLOC_DQUOTS) <= allocated);
}
