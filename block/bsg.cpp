// bsg: a character node /dev/bsg/<name> for each request-based queue that
// takes version 4 SCSI generic records, one at a time through SG_IO or many
// at once by writing records and reading back the completed ones.
#include <tovra/bsg.h>
#include <tovra/bio.h>
#include <tovra/blkdev.h>
#include <tovra/capability.h>
#include <tovra/cdev.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/idr.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/kdev_t.h>
#include <tovra/kernel.h>
#include <tovra/list.h>
#include <tovra/module.h>
#include <tovra/mutex.h>
#include <tovra/poll.h>
#include <tovra/printk.h>
#include <tovra/scsi_ioctl.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <tovra/time.h>
#include <tovra/uaccess.h>
#include <tovra/wait.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/poll.h>

// Turns user records into block requests and their outcomes back into records. SG_IO maps,
// executes and completes one record within the call. A write instead queues a command per record;
// its completion moves the command from busy_list to done_list, and a later read copies the
// outcome out and frees it. Files open on the same node share one bsg_device, so they also share
// its lists, its limit and its completed commands. bsg_mutex guards registration and the sharing
// of devices, while each device's spinlock guards its lists and counts.
#define BSG_DESCRIPTION "Block layer SCSI generic (bsg) driver"
#define BSG_VERSION     "0.4"

#define BSG_MAX_DEVS    32768
// The slot is computed with a mask, so this has to stay a power of two.
#define BSG_LIST_ARRAY  8   // hash slots of open devices: minor modulo 8
// Starting value of max_queue, which SG_SET_COMMAND_Q can change for each device.
#define BSG_DEFAULT_CMDS 64

// Longest command block or transport message a record may carry.
#define BSG_MAX_REQUEST_LEN 4096

enum { BSG_F_BLOCK = 1 };   // reads wait for a completion

// One per queue while any file has its node open; shared by those files.
struct bsg_device {
    struct request_queue *queue;    // referenced
    spinlock_t lock;                // the two lists, the two counts, max_queue
    struct list_head busy_list;     // handed to the queue, not complete
    struct list_head done_list;     // complete, not yet read: completion order
    struct hlist_node dev_list;     // bsg_device_list; under bsg_mutex
    atomic_t ref_count;             // files sharing it; changed under bsg_mutex
    int queued_cmds;                // allocated and not yet freed
    int done_cmds;                  // on done_list
    // Woken by every completion; blocked reads, poll and the last close wait here.
    wait_queue_head_t wq_done;
    // Woken whenever a command is freed. Poll registers on it for POLLOUT; a write does not wait
    // for room but fails.
    wait_queue_head_t wq_free;
    // Copied with strlcpy, so a device name longer than 19 characters is cut.
    char name[20];
    // Upper bound for queued_cmds, tested only when a command is allocated.
    int max_queue;
    unsigned long flags;
};

struct bsg_command {
    struct bsg_device *bd;
    // Links into busy_list and then done_list; a command taken for reaping is on neither.
    struct list_head list;
    struct request *rq;
    struct bio *bio;                // the request's first bio, for unmapping
    struct bio *bidi_bio;           // the companion's
    // Copied in by the write, completed with the status and copied out by the read. In between,
    // its duration field holds the start time in jiffies.
    struct sg_io_v4 hdr;
    // The request's sense pointer refers to this array, so the command must stay allocated until
    // its request has been completed and reaped.
    u8 sense[SCSI_SENSE_BUFFERSIZE];
};

extern "C" {

// C names without static: the symbol table shows them as named.
DEFINE_MUTEX(bsg_mutex);     // registration, minors, the device hash, ref_count
// Maps a minor to the bsg_class_device inside its queue. An entry exists only while the node is
// registered, which is how an open tells a live node from a removed one.
DEFINE_IDR(bsg_minor_idr);
// Hashed by minor; minors 3 and 11 both land in slot 3, so a search must also compare the queue.
struct hlist_head bsg_device_list[BSG_LIST_ARRAY];
struct class_ *bsg_class;
int bsg_major;
struct cdev bsg_cdev;
struct kmem_cache *bsg_cmd_cachep;

} // extern "C"

namespace {

// The user address a record's 64-bit field holds; one beyond 32 bits is no
// address of this machine and reads as a fault.
user_ptr<void> rec_ptr(u64 v)
{
    // The all-ones pointer makes the later user copy fail with a fault, where plain truncation
    // could hit a valid but unrelated address. For example, 0x100001000 would otherwise become
    // 0x1000.
    return v >> 32 ? user_ptr<void>(~0UL) : user_ptr<void>((unsigned long)v);
}

// Lets bsg_map_hdr refuse such an address before a request is allocated.
bool rec_ptr_ok(u64 v)
{
    return !(v >> 32);
}

} // namespace

extern "C" {

static struct hlist_head *bsg_dev_idx_hash(int index)
{
    return &bsg_device_list[index & (BSG_LIST_ARRAY - 1)];
}

// The count drops only after the memory is gone, so queued_cmds never understates the commands
// that exist. The device pointer is read first because bc cannot be used after the free.
static void bsg_free_command(struct bsg_command *bc)
{
    struct bsg_device *bd = bc->bd;

    kmem_cache_free(bsg_cmd_cachep, bc);
    spin_lock_irq(&bd->lock);
    bd->queued_cmds--;
    spin_unlock_irq(&bd->lock);
    wake_up(&bd->wq_free);
}

// Reserves a place under the lock and allocates after releasing it, since a GFP_KERNEL allocation
// may sleep. Counting first keeps two writers from both taking the last place; a failed allocation
// gives the place back.
static struct bsg_command *bsg_alloc_command(struct bsg_device *bd)
{
    spin_lock_irq(&bd->lock);
    // Also holds after SG_SET_COMMAND_Q lowered the limit below the current count: new commands
    // are refused until enough old ones have been reaped.
    if (bd->queued_cmds >= bd->max_queue) {
        spin_unlock_irq(&bd->lock);
        return (struct bsg_command *)ERR_PTR(-EINVAL);
    }
    bd->queued_cmds++;
    spin_unlock_irq(&bd->lock);

    struct bsg_command *bc = (struct bsg_command *)kmem_cache_zalloc(bsg_cmd_cachep, GFP_KERNEL);
    if (!bc) {
        spin_lock_irq(&bd->lock);
        bd->queued_cmds--;
        spin_unlock_irq(&bd->lock);
        return (struct bsg_command *)ERR_PTR(-ENOMEM);
    }
    bc->bd = bd;
    INIT_LIST_HEAD(&bc->list);
    return bc;
}

// Checks the fixed fields and derives the direction. Any output makes the request a WRITE, so a
// record with both output and input is a WRITE whose input needs a companion request.
static int bsg_validate_sgv4_hdr(struct sg_io_v4 *hdr, int *rw)
{
    if (hdr->guard != 'Q')
        return -EINVAL;
    if (hdr->protocol != BSG_PROTOCOL_SCSI)
        return -EINVAL;
    switch (hdr->subprotocol) {
    case BSG_SUB_PROTOCOL_SCSI_CMD:
    case BSG_SUB_PROTOCOL_SCSI_TRANSPORT:
        break;
    default:
        return -EINVAL;
    }
    *rw = hdr->dout_xfer_len ? WRITE : READ;
    return 0;
}

// Copies the command into the kernel, checks permission on that copy and sets the timeout. On
// failure the caller releases a separately allocated command buffer through bsg_free_cmd_buf.
static int blk_fill_sgv4_hdr_rq(struct request_queue *q, struct request *rq,
                                struct sg_io_v4 *hdr, fmode_t has_write_perm)
{
    // Blocks up to BLK_MAX_CDB fit the array inside the request; longer ones get their own buffer.
    if (hdr->request_len > BLK_MAX_CDB) {
        rq->cmd = (unsigned char *)kzalloc(hdr->request_len, GFP_KERNEL);
        if (!rq->cmd)
            return -ENOMEM;
    }
    if (copy_from_user(rq->cmd, rec_ptr(hdr->request), hdr->request_len))
        return -EFAULT;

    if (hdr->subprotocol == BSG_SUB_PROTOCOL_SCSI_CMD) {
        // Checked on the kernel's copy, since user memory could change between the check and the
        // use.
        if (blk_verify_command(rq->cmd, has_write_perm))
            return -EPERM;
    } else if (!capable(CAP_SYS_RAWIO)) {
        // Transport messages are not covered by the command filter, so they require the raw I/O
        // capability whatever mode the file was opened in.
        return -EPERM;
    }

    rq->cmd_len = (unsigned short)hdr->request_len;
    rq->cmd_type = REQ_TYPE_BLOCK_PC;
    // The record gives milliseconds. Zero falls back to the queue's value, then to the default,
    // and whatever results is raised to the minimum.
    rq->timeout = (unsigned int)msecs_to_jiffies(hdr->timeout);
    if (!rq->timeout)
        rq->timeout = q->sg_timeout;
    if (!rq->timeout)
        rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
    if (rq->timeout < BLK_MIN_SG_TIMEOUT)
        rq->timeout = BLK_MIN_SG_TIMEOUT;
    return 0;
}

// Pointing cmd back at the built-in array makes a second call harmless and leaves no pointer to
// freed memory in the request.
static void bsg_free_cmd_buf(struct request *rq)
{
    if (rq->cmd != rq->__cmd) {
        kfree(rq->cmd);
        rq->cmd = rq->__cmd;
    }
}

// A request for the record, with its data mapped; an error pointer on failure.
static struct request *bsg_map_hdr(struct request_queue *q, struct sg_io_v4 *hdr,
                                   fmode_t has_write_perm, u8 *sense)
{
    int rw, ret;

    // Unregistering clears class_dev, so a file still open on a removed node gets -ENXIO here.
    if (!q->bsg_dev.class_dev)
        return (struct request *)ERR_PTR(-ENXIO);
    ret = bsg_validate_sgv4_hdr(hdr, &rw);
    if (ret)
        return (struct request *)ERR_PTR(ret);
    // A command buffer is allocated for longer blocks: bound it, and the
    // 16-bit length it goes into.
    if (hdr->request_len > BSG_MAX_REQUEST_LEN)
        return (struct request *)ERR_PTR(-EINVAL);
    // Only the fields a length puts to use: a program may leave the others
    // as it likes. A bad response address shows after the command ran, as
    // any unwritable one does.
    if ((hdr->request_len && !rec_ptr_ok(hdr->request)) ||
        (hdr->dout_xfer_len && !rec_ptr_ok(hdr->dout_xferp)) ||
        (hdr->din_xfer_len && !rec_ptr_ok(hdr->din_xferp)))
        return (struct request *)ERR_PTR(-EFAULT);

    struct request *rq = blk_get_request(q, rw, GFP_KERNEL);
    if (!rq)
        return (struct request *)ERR_PTR(-ENOMEM);
    struct request *next_rq = nullptr;

    // Runs before any data is mapped, so a command that is not permitted never pins user pages.
    ret = blk_fill_sgv4_hdr_rq(q, rq, hdr, has_write_perm);
    if (ret)
        goto out;

    // Only a record with both directions gets a companion; input alone is mapped into the main
    // request further down.
    if (rw == WRITE && hdr->din_xfer_len) {
        if (!test_bit(QUEUE_FLAG_BIDI, &q->queue_flags)) {
            ret = -EOPNOTSUPP;
            goto out;
        }
        next_rq = blk_get_request(q, READ, GFP_KERNEL);
        if (!next_rq) {
            ret = -ENOMEM;
            goto out;
        }
        rq->next_rq = next_rq;
        next_rq->cmd_type = rq->cmd_type;
        // Mapped before the main request's data. If that second mapping fails, the error path has
        // to unmap this one.
        ret = blk_rq_map_user(q, next_rq, nullptr, rec_ptr(hdr->din_xferp),
                              hdr->din_xfer_len, GFP_KERNEL);
        if (ret)
            goto out;
    }

    if (hdr->dout_xfer_len)
        ret = blk_rq_map_user(q, rq, nullptr, rec_ptr(hdr->dout_xferp), hdr->dout_xfer_len,
                              GFP_KERNEL);
    else if (hdr->din_xfer_len)
        ret = blk_rq_map_user(q, rq, nullptr, rec_ptr(hdr->din_xferp), hdr->din_xfer_len,
                              GFP_KERNEL);
    if (ret)
        goto out;

    // The caller supplies the sense buffer and must keep it valid until the request has completed.
    rq->sense = sense;
    rq->sense_len = 0;
    return rq;

out:
    bsg_free_cmd_buf(rq);
    // Unlinked before the put; the companion is unmapped and released separately below.
    rq->next_rq = nullptr;
    blk_put_request(rq);
    if (next_rq) {
        (void)blk_rq_unmap_user(next_rq->bio);
        blk_put_request(next_rq);
    }
    return (struct request *)ERR_PTR(ret);
}

// Completion of a written record: completion context, queue lock held.
static void bsg_rq_end_io(struct request *rq, int uptodate)
{
    struct bsg_command *bc = (struct bsg_command *)rq->end_io_data;
    struct bsg_device *bd = bc->bd;
    unsigned long flags;

    // Turns the start time saved by bsg_add_command into elapsed milliseconds, in the same field.
    bc->hdr.duration = jiffies_to_msecs(jiffies - bc->hdr.duration);

    // The closing file frees bd once it sees every command done: wake it
    // before it can look.
    spin_lock_irqsave(&bd->lock, flags);
    // The list and the count change under one lock hold, so a reader that sees done_cmds above
    // zero finds an entry on done_list.
    list_move_tail(&bc->list, &bd->done_list);
    bd->done_cmds++;
    wake_up(&bd->wq_done);
    spin_unlock_irqrestore(&bd->lock, flags);
}

static void bsg_add_command(struct bsg_device *bd, struct request_queue *q,
                            struct bsg_command *bc, struct request *rq)
{
    // Head insertion is the default: a record with no flags set goes in front of requests already
    // waiting.
    int at_head = !(bc->hdr.flags & BSG_FLAG_Q_AT_TAIL);

    bc->rq = rq;
    // Both bios are saved before the request is issued, because completion advances rq->bio while
    // unmapping needs the bio that was mapped.
    bc->bio = rq->bio;
    if (rq->next_rq)
        bc->bidi_bio = rq->next_rq->bio;
    bc->hdr.duration = (u32)jiffies;
    spin_lock_irq(&bd->lock);
    // Has to precede the issue: the request may complete before blk_execute_rq_nowait returns, and
    // its completion moves the command off this list.
    list_add_tail(&bc->list, &bd->busy_list);
    spin_unlock_irq(&bd->lock);

    rq->end_io_data = bc;
    blk_execute_rq_nowait(q, nullptr, rq, at_head, bsg_rq_end_io);
}

// Takes the oldest completed command, or returns null if there is none. Once unlinked, the command
// belongs to the caller, who must complete its request and free it.
static struct bsg_command *bsg_next_done_cmd(struct bsg_device *bd)
{
    struct bsg_command *bc = nullptr;

    spin_lock_irq(&bd->lock);
    if (bd->done_cmds) {
        bc = list_first_entry(&bd->done_list, struct bsg_command, list);
        list_del(&bc->list);
        bd->done_cmds--;
    }
    spin_unlock_irq(&bd->lock);
    return bc;
}

// Returns a completed command or an error pointer, never null. Files sharing the device can race
// for the same completion, so being woken promises nothing and the loop tries again.
static struct bsg_command *bsg_get_done_cmd(struct bsg_device *bd)
{
    for (;;) {
        struct bsg_command *bc = bsg_next_done_cmd(bd);
        if (bc)
            return bc;
        if (!test_bit(BSG_F_BLOCK, &bd->flags))
            return (struct bsg_command *)ERR_PTR(-EAGAIN);
        int ret = wait_event_interruptible(bd->wq_done, READ_ONCE(bd->done_cmds));
        if (ret)
            return (struct bsg_command *)ERR_PTR(-ERESTARTSYS);
    }
}

// Final step of both the SG_IO and the read path: fills the record from the finished request,
// unmaps the user pages and releases the request with its companion. It does so even when copying
// the response fails, so the caller must not use the request afterwards.
static int blk_complete_sgv4_hdr_rq(struct request *rq, struct sg_io_v4 *hdr, struct bio *bio,
                                    struct bio *bidi_bio)
{
    int ret = 0;

    // Splits the result word: 0x08000002 gives device status 0x02, transport status 0 and driver
    // status 0x08, and sets bit 0 of info. Bits 8 to 15 are not reported.
    hdr->device_status = (u32)(rq->errors & 0xff);
    hdr->transport_status = (u32)((rq->errors >> 16) & 0xff);
    hdr->driver_status = (u32)((rq->errors >> 24) & 0xff);
    hdr->info = 0;
    if (hdr->device_status || hdr->transport_status || hdr->driver_status)
        hdr->info |= 1;
    hdr->response_len = 0;

    if (rq->sense_len && hdr->response) {
        // Never more than the sense buffer holds, whatever the driver claims.
        unsigned int len = min_t(unsigned int, hdr->max_response_len, rq->sense_len);
        len = min_t(unsigned int, len, SCSI_SENSE_BUFFERSIZE);
        if (copy_to_user(rec_ptr(hdr->response), rq->sense, len))
            ret = -EFAULT;
        else
            hdr->response_len = len;
    }

    // With a companion, the main request's residue concerns the output and the companion's the
    // input. Without one, the direction decides which single field is set.
    if (rq->next_rq) {
        hdr->dout_resid = (s32)rq->resid_len;
        hdr->din_resid = (s32)rq->next_rq->resid_len;
        (void)blk_rq_unmap_user(bidi_bio);
        blk_put_request(rq->next_rq);
        rq->next_rq = nullptr;
    } else if (rq_data_dir(rq) == READ) {
        hdr->din_resid = (s32)rq->resid_len;
    } else {
        hdr->dout_resid = (s32)rq->resid_len;
    }

    // The device's own failure is in the status fields; only an error of
    // the request itself (a dying queue) becomes the call's result.
    if (!ret && rq->errors < 0)
        ret = rq->errors;

    (void)blk_rq_unmap_user(bio);
    bsg_free_cmd_buf(rq);
    blk_put_request(rq);
    return ret;
}

// Read without the lock: a wait condition, checked again after each wake-up
// (completions change the counts and wake under the lock).
static bool bsg_all_done(struct bsg_device *bd)
{
    // Also true when both counts are zero, so closing an idle device does not wait.
    return READ_ONCE(bd->done_cmds) == READ_ONCE(bd->queued_cmds);
}

// Reaps every outstanding command; the last file is closing.
static int bsg_complete_all_commands(struct bsg_device *bd)
{
    int ret = 0;

    // Uninterruptible, because a signal must not let the close go on to free the device while
    // requests still point at its commands.
    if (!bsg_all_done(bd))
        (void)___wait_event(bd->wq_done, bsg_all_done(bd), TASK_UNINTERRUPTIBLE, 0, 0,
                            io_schedule());
    for (;;) {
        // Taking the lock also waits out a completion whose new count was already visible but
        // which is still inside its locked section.
        spin_lock_irq(&bd->lock);
        int left = bd->queued_cmds;
        spin_unlock_irq(&bd->lock);
        if (!left)
            break;
        // Does not sleep here: every command still counted is already on done_list.
        struct bsg_command *bc = bsg_get_done_cmd(bd);
        if (IS_ERR(bc))
            break;
        int tret = blk_complete_sgv4_hdr_rq(bc->rq, &bc->hdr, bc->bio, bc->bidi_bio);
        // Keeps the first error but goes on reaping, since every command has to be freed.
        if (!ret)
            ret = tret;
        bsg_free_command(bc);
    }
    return ret;
}

// Chooses between a byte count and an error. If two records went through and the third gave
// -EAGAIN, the caller gets the size of two records; an error outside this list replaces the count,
// and with no bytes the error or 0 is returned.
static ssize_t err_block_err(ssize_t bytes, int err)
{
    if (bytes && (err == -ENOSPC || err == -ENODATA || err == -EAGAIN || !err))
        return bytes;
    return err;
}

// The flag sits on the shared device, not on the file, so each read and write sets it again from
// its own file's mode before using it.
static void bsg_set_block(struct bsg_device *bd, struct file *file)
{
    if (file->f_flags & O_NONBLOCK)
        clear_bit(BSG_F_BLOCK, &bd->flags);
    else
        set_bit(BSG_F_BLOCK, &bd->flags);
}

// Reaps one command per whole record of room. In blocking mode it waits until all the requested
// records have completed, not just the first.
static int __bsg_read(user_ptr<char> buf, size_t count, struct bsg_device *bd, size_t *bytes_read)
{
    int ret = 0;

    *bytes_read = 0;
    while (count >= sizeof(struct sg_io_v4)) {
        struct bsg_command *bc = bsg_get_done_cmd(bd);
        if (IS_ERR(bc)) {
            ret = (int)PTR_ERR(bc);
            break;
        }
        ret = blk_complete_sgv4_hdr_rq(bc->rq, &bc->hdr, bc->bio, bc->bidi_bio);
        if (copy_to_user(buf, &bc->hdr, sizeof(bc->hdr)))
            ret = -EFAULT;
        // Freed even when the copy fails: the command has left done_list and its request is
        // already released, so no later read could return it.
        bsg_free_command(bc);
        if (ret)
            break;
        buf += sizeof(struct sg_io_v4);
        *bytes_read += sizeof(struct sg_io_v4);
        count -= sizeof(struct sg_io_v4);
    }
    return ret;
}

static ssize_t bsg_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    struct bsg_device *bd = (struct bsg_device *)file->private_data;
    size_t bytes_read;

    bsg_set_block(bd, file);
    // Partial records are refused up front, before any command is taken or queued.
    if (count % sizeof(struct sg_io_v4)) {
        *ppos = 0;
        return -EINVAL;
    }
    int ret = __bsg_read(buf, count, bd, &bytes_read);
    *ppos = (loff_t)bytes_read;
    return err_block_err((ssize_t)bytes_read, ret);
}

// Queues records one by one and stops at the first that fails. Those already handed to the queue
// keep running and are reaped by a later read or by the last close.
static int __bsg_write(struct bsg_device *bd, user_ptr<const char> buf, size_t count,
                       size_t *bytes_written, fmode_t has_write_perm)
{
    struct request_queue *q = bd->queue;
    int ret = 0;

    *bytes_written = 0;
    while (count >= sizeof(struct sg_io_v4)) {
        struct bsg_command *bc = bsg_alloc_command(bd);
        if (IS_ERR(bc)) {
            ret = (int)PTR_ERR(bc);
            break;
        }
        if (copy_from_user(&bc->hdr, buf, sizeof(bc->hdr))) {
            ret = -EFAULT;
            bsg_free_command(bc);
            break;
        }
        // The request is given the command's own sense array, which lives on after this call
        // returns, unlike a stack buffer.
        struct request *rq = bsg_map_hdr(q, &bc->hdr, has_write_perm, bc->sense);
        if (IS_ERR(rq)) {
            ret = (int)PTR_ERR(rq);
            bsg_free_command(bc);
            break;
        }
        bsg_add_command(bd, q, bc, rq);
        buf += sizeof(struct sg_io_v4);
        *bytes_written += sizeof(struct sg_io_v4);
        count -= sizeof(struct sg_io_v4);
    }
    return ret;
}

static ssize_t bsg_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
    struct bsg_device *bd = (struct bsg_device *)file->private_data;
    size_t bytes_written;

    bsg_set_block(bd, file);
    if (count % sizeof(struct sg_io_v4)) {
        *ppos = 0;
        return -EINVAL;
    }
    int ret = __bsg_write(bd, buf, count, &bytes_written, file->f_mode & FMODE_WRITE);
    *ppos = (loff_t)bytes_written;
    return err_block_err((ssize_t)bytes_written, ret);
}

static struct bsg_device *bsg_alloc_device(void)
{
    struct bsg_device *bd = (struct bsg_device *)kzalloc(sizeof(*bd), GFP_KERNEL);
    if (!bd)
        return nullptr;
    spin_lock_init(&bd->lock);
    bd->max_queue = BSG_DEFAULT_CMDS;
    INIT_LIST_HEAD(&bd->busy_list);
    INIT_LIST_HEAD(&bd->done_list);
    INIT_HLIST_NODE(&bd->dev_list);
    init_waitqueue_head(&bd->wq_free);
    init_waitqueue_head(&bd->wq_done);
    return bd;
}

static void bsg_kref_release_function(struct kref *kref)
{
    struct bsg_class_device *bcd = container_of(kref, struct bsg_class_device, ref);
    // Read first, so that the put below does not depend on the record after the release callback
    // has run.
    struct device *parent = bcd->parent;

    if (bcd->release)
        bcd->release(bcd->parent);
    put_device(parent);
}

// Drops one file's share of the device. The last file also waits for and reaps all commands, and
// the first error among them becomes the result of the release.
static int bsg_put_device(struct bsg_device *bd)
{
    struct request_queue *q = bd->queue;
    int ret = 0;

    mutex_lock(&bsg_mutex);
    // Decided under the mutex that opens also hold, so no open can find the device between its
    // count reaching zero and its removal from the hash.
    if (!atomic_dec_and_test(&bd->ref_count)) {
        mutex_unlock(&bsg_mutex);
        kref_put(&q->bsg_dev.ref, bsg_kref_release_function);
        return 0;
    }
    hlist_del(&bd->dev_list);
    mutex_unlock(&bsg_mutex);

    // Outstanding commands are waited for and reaped, never abandoned.
    set_bit(BSG_F_BLOCK, &bd->flags);
    // Called without bsg_mutex: the wait lasts as long as the slowest command and would otherwise
    // block opens and registration of every node.
    ret = bsg_complete_all_commands(bd);

    kfree(bd);
    kref_put(&q->bsg_dev.ref, bsg_kref_release_function);
    // Put last, because the class record released just above is embedded in the queue.
    blk_put_queue(q);
    return ret;
}

// Under bsg_mutex.
static struct bsg_device *bsg_add_device(struct inode *inode, struct request_queue *rq,
                                         struct file *file)
{
    // Taken once per bsg_device, not per file, and refused for a dying queue. bsg_put_device
    // returns it when the last file closes.
    if (!blk_get_queue(rq))
        return (struct bsg_device *)ERR_PTR(-ENXIO);

    struct bsg_device *bd = bsg_alloc_device();
    if (!bd) {
        blk_put_queue(rq);
        return (struct bsg_device *)ERR_PTR(-ENOMEM);
    }
    bd->queue = rq;
    bsg_set_block(bd, file);
    atomic_set(&bd->ref_count, 1);
    hlist_add_head(&bd->dev_list, bsg_dev_idx_hash((int)MINOR(inode->i_rdev)));
    strlcpy(bd->name, dev_name(rq->bsg_dev.class_dev), sizeof(bd->name));
    return bd;
}

// Under bsg_mutex.
static struct bsg_device *__bsg_get_device(int minor, struct request_queue *q)
{
    struct bsg_device *bd;

    hlist_for_each_entry(bd, bsg_dev_idx_hash(minor), dev_list) {
        // Other minors share the slot, so only a matching queue identifies the device.
        if (bd->queue == q) {
            atomic_inc(&bd->ref_count);
            return bd;
        }
    }
    return nullptr;
}

// The whole look-up runs under bsg_mutex: a node found registered cannot
// lose its queue (which holds the class record) before the new device has
// taken its queue reference.
static struct bsg_device *bsg_get_device(struct inode *inode, struct file *file)
{
    int minor = (int)MINOR(inode->i_rdev);

    mutex_lock(&bsg_mutex);
    struct bsg_class_device *bcd =
        (struct bsg_class_device *)idr_find(&bsg_minor_idr, minor);
    if (!bcd) {
        mutex_unlock(&bsg_mutex);
        return (struct bsg_device *)ERR_PTR(-ENODEV);
    }
    // Each open file holds one reference on the class record, apart from the one registration
    // holds. It is given back below if no device can be provided.
    kref_get(&bcd->ref);

    struct bsg_device *bd = __bsg_get_device(minor, bcd->queue);
    if (!bd)
        bd = bsg_add_device(inode, bcd->queue, file);
    if (IS_ERR(bd))
        kref_put(&bcd->ref, bsg_kref_release_function);
    mutex_unlock(&bsg_mutex);
    return bd;
}

static int bsg_open(struct inode *inode, struct file *file)
{
    struct bsg_device *bd = bsg_get_device(inode, file);
    if (IS_ERR(bd))
        return (int)PTR_ERR(bd);
    file->private_data = bd;
    return 0;
}

static int bsg_release(struct inode *inode, struct file *file)
{
    struct bsg_device *bd = (struct bsg_device *)file->private_data;
    // The file loses its pointer before the share is dropped, which may free the device.
    file->private_data = nullptr;
    return bsg_put_device(bd);
}

// Registers on both wait queues before testing, so a change after the test still wakes the caller.
// It is readable with a completed command waiting and writable while fewer commands exist than the
// limit.
static unsigned int bsg_poll(struct file *file, poll_table *wait)
{
    struct bsg_device *bd = (struct bsg_device *)file->private_data;
    unsigned int mask = 0;

    poll_wait(file, &bd->wq_done, wait);
    poll_wait(file, &bd->wq_free, wait);

    spin_lock_irq(&bd->lock);
    if (!list_empty(&bd->done_list))
        mask |= POLLIN | POLLRDNORM;
    if (bd->queued_cmds < bd->max_queue)
        mask |= POLLOUT;
    spin_unlock_irq(&bd->lock);
    return mask;
}

static long bsg_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct bsg_device *bd = (struct bsg_device *)file->private_data;
    user_ptr<int> uarg(arg);
    int n;

    switch (cmd) {
    case SG_GET_COMMAND_Q:
        return put_user(bd->max_queue, uarg);
    case SG_SET_COMMAND_Q:
        if (get_user(n, uarg))
            return -EFAULT;
        // A limit below 1 would refuse every write.
        if (n < 1)
            return -EINVAL;
        spin_lock_irq(&bd->lock);
        bd->max_queue = n;
        spin_unlock_irq(&bd->lock);
        return 0;
    case SG_GET_VERSION_NUM:
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
    case SG_SET_TIMEOUT:
    case SG_GET_TIMEOUT:
    case SG_GET_RESERVED_SIZE:
    case SG_SET_RESERVED_SIZE:
    case SG_EMULATED_HOST:
    case SCSI_IOCTL_SEND_COMMAND:
        // These older calls are handled by the common SCSI code on the queue and leave the
        // device's lists untouched.
        return scsi_cmd_ioctl(bd->queue, nullptr, file->f_mode, cmd, arg);
    case SG_IO: {
        user_ptr<struct sg_io_v4> uhdr(arg);
        struct sg_io_v4 hdr;
        // May live on the stack because blk_execute_rq returns only after the request has
        // completed.
        u8 sense[SCSI_SENSE_BUFFERSIZE];

        if (copy_from_user(&hdr, uhdr, sizeof(hdr)))
            return -EFAULT;
        struct request *rq = bsg_map_hdr(bd->queue, &hdr, file->f_mode & FMODE_WRITE, sense);
        if (IS_ERR(rq))
            return PTR_ERR(rq);
        // Saved before execution for the same reason as in bsg_add_command: unmapping needs the
        // original bios.
        struct bio *bio = rq->bio;
        struct bio *bidi_bio = rq->next_rq ? rq->next_rq->bio : nullptr;
        int at_head = !(hdr.flags & BSG_FLAG_Q_AT_TAIL);
        (void)blk_execute_rq(bd->queue, nullptr, rq, at_head);
        int ret = blk_complete_sgv4_hdr_rq(rq, &hdr, bio, bidi_bio);
        // The record is copied back even when the request failed, so the caller can read the
        // status fields; a failed copy takes precedence over that result.
        if (copy_to_user(uhdr, &hdr, sizeof(hdr)))
            return -EFAULT;
        return ret;
    }
    default:
        return -ENOTTY;
    }
}

extern const struct file_operations bsg_fops;
const struct file_operations bsg_fops = {
    .llseek = default_llseek,
    .read = bsg_read,
    .write = bsg_write,
    .poll = bsg_poll,
    .unlocked_ioctl = bsg_ioctl,
    .open = bsg_open,
    .release = bsg_release,
};

// Removes the node while files may still be open. They keep their own references on the queue and
// the class record, so reads can still collect completed commands, while new records fail because
// class_dev is null.
void bsg_unregister_queue(struct request_queue *q)
{
    struct bsg_class_device *bcd = &q->bsg_dev;

    // Covers queues that never got a node, which makes the call harmless for them.
    if (!bcd->class_dev)
        return;
    mutex_lock(&bsg_mutex);
    // Once the minor is gone, an open that gets the mutex afterwards fails with -ENODEV.
    idr_remove(&bsg_minor_idr, bcd->minor);
    if (q->kobj.state_in_sysfs)
        sysfs_remove_link(&q->kobj, "bsg");
    device_unregister(bcd->class_dev);
    bcd->class_dev = nullptr;
    // Drops registration's reference; the release function runs here, or when the last open file
    // closes.
    kref_put(&bcd->ref, bsg_kref_release_function);
    mutex_unlock(&bsg_mutex);
}

int bsg_register_queue(struct request_queue *q, struct device *parent, const char *name,
                       void (*release)(struct device *))
{
    // Stacked and multi-queue devices have no request function: no node.
    if (!q->request_fn)
        return 0;

    struct bsg_class_device *bcd = &q->bsg_dev;
    memset(bcd, 0, sizeof(*bcd));
    if (!name && !parent)
        return -EINVAL;
    const char *devname = name ? name : dev_name(parent);

    mutex_lock(&bsg_mutex);
    // The upper bound is exclusive, so minors run from 0 to 32767, matching the range reserved in
    // bsg_init.
    int ret = idr_alloc(&bsg_minor_idr, bcd, 0, BSG_MAX_DEVS, GFP_KERNEL);
    if (ret < 0) {
        if (ret == -ENOSPC) {
            printk(KERN_ERR "bsg: too many bsg devices\n");
            ret = -EINVAL;
        }
        goto unlock;
    }

    bcd->minor = ret;
    bcd->queue = q;
    // Held until the class record's last reference goes, where bsg_kref_release_function puts it.
    bcd->parent = get_device(parent);
    kref_init(&bcd->ref);
    bcd->release = release;
    {
        dev_t dev = MKDEV(bsg_major, bcd->minor);
        struct device *class_dev = device_create(bsg_class, parent, dev, nullptr, "%s", devname);
        if (IS_ERR(class_dev)) {
            ret = (int)PTR_ERR(class_dev);
            goto put_dev;
        }
        bcd->class_dev = class_dev;
    }

    // The link is made only if the queue is already in sysfs; without it the node works all the
    // same.
    if (q->kobj.state_in_sysfs) {
        ret = sysfs_create_link(&q->kobj, &bcd->class_dev->kobj, "bsg");
        if (ret)
            goto unregister_class_dev;
    }

    mutex_unlock(&bsg_mutex);
    return 0;

// The labels undo the steps in reverse. Clearing class_dev matters because other functions use it
// to tell whether a node exists.
unregister_class_dev:
    device_unregister(bcd->class_dev);
    bcd->class_dev = nullptr;
put_dev:
    put_device(parent);
    idr_remove(&bsg_minor_idr, bcd->minor);
unlock:
    mutex_unlock(&bsg_mutex);
    return ret;
}

// Places the node in a bsg subdirectory of /dev; the returned string is allocated for the caller
// to free.
static char *bsg_devnode(struct device *dev, umode_t *mode)
{
    return kasprintf(GFP_KERNEL, "bsg/%s", dev_name(dev));
}

// Each step needs the ones before it, and the labels at the end undo them in reverse order.
static int __init bsg_init(void)
{
    dev_t devid;

    bsg_cmd_cachep = kmem_cache_create("bsg_cmd", sizeof(struct bsg_command), 0, 0, nullptr);
    if (!bsg_cmd_cachep) {
        printk(KERN_ERR "bsg: failed creating slab cache\n");
        return -ENOMEM;
    }

    for (int i = 0; i < BSG_LIST_ARRAY; i++)
        INIT_HLIST_HEAD(&bsg_device_list[i]);

    bsg_class = class_create(THIS_MODULE, "bsg");
    int ret;
    if (IS_ERR(bsg_class)) {
        ret = (int)PTR_ERR(bsg_class);
        goto destroy_kmemcache;
    }
    bsg_class->devnode = bsg_devnode;

    // The major is assigned dynamically, with a minor reserved for every possible device.
    ret = alloc_chrdev_region(&devid, 0, BSG_MAX_DEVS, "bsg");
    if (ret)
        goto destroy_bsg_class;

    bsg_major = (int)MAJOR(devid);

    cdev_init(&bsg_cdev, &bsg_fops);
    // Comes last because opens can arrive as soon as it succeeds; the cache, the hash and the
    // class are ready by then.
    ret = cdev_add(&bsg_cdev, MKDEV(bsg_major, 0), BSG_MAX_DEVS);
    if (ret)
        goto unregister_chrdev;

    printk(KERN_INFO BSG_DESCRIPTION " version " BSG_VERSION " loaded (major %d)\n", bsg_major);
    return 0;

unregister_chrdev:
    unregister_chrdev_region(MKDEV(bsg_major, 0), BSG_MAX_DEVS);
destroy_bsg_class:
    class_destroy(bsg_class);
destroy_kmemcache:
    kmem_cache_destroy(bsg_cmd_cachep);
    return ret;
}
device_initcall(bsg_init);

} // extern "C"
