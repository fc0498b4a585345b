// SCSI pass-through on block devices: SG_IO, the older SCSI control calls,
// the optical-drive packet call and the tray calls. Commands travel as
// REQ_TYPE_BLOCK_PC requests through blk_execute_rq.
#include <tovra/scsi_ioctl.h>
#include <tovra/blkdev.h>
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/fs_blockdev.h>
#include <tovra/fs_file.h>
#include <tovra/genhd.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/ratelimit.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/time.h>
#include <tovra/uaccess.h>
#include <tovra/uio.h>

namespace {

// The status fields of a result word (request.errors).
constexpr u8 status_byte(int r) { return (u8)((r >> 1) & 0x7f); }
// A result word holds the status in bits 0 to 7, then the message, host and driver bytes. For
// 0x08000002 the driver byte is 8, message and host are 0, and status_byte drops bit 0 of the
// status 0x02 and gives 1.
constexpr u8 msg_byte(int r) { return (u8)((r >> 8) & 0xff); }
constexpr u8 host_byte(int r) { return (u8)((r >> 16) & 0xff); }
constexpr u8 driver_byte(int r) { return (u8)((r >> 24) & 0xff); }

// Most sense bytes the legacy pass-through returns.
constexpr unsigned int OMAX_SB_LEN = 16;

// Time-outs of the legacy pass-through, in jiffies.
constexpr unsigned int FORMAT_UNIT_TIMEOUT = 2 * 60 * 60 * 250;
// This is 75,000 jiffies, five minutes at 250 jiffies a second; another tick rate would change the
// real length of both limits.
constexpr unsigned int READ_ELEMENT_STATUS_TIMEOUT = 5 * 60 * 250;

int sg_get_version(user_ptr<int> p)
{
    return put_user(SG_VERSION_NUM, p);
}

int scsi_get_idlun(user_ptr<int> p)
{
    return put_user(0, p);
}

int scsi_get_bus(user_ptr<int> p)
{
    return put_user(0, p);
}

// Unlike the other getters, this hands the value back as the call's result, in clock ticks, and
// leaves the ioctl argument unused.
int sg_get_timeout(struct request_queue *q)
{
    return (int)jiffies_to_clock_t(q->sg_timeout);
}

// Changes the time-out of the whole queue, so it affects later SG_IO commands of other openers too
// if they send no time-out of their own. A stored 0 makes sg_rq_timeout use the default. On a
// failed read the old value stays.
int sg_set_timeout(struct request_queue *q, user_ptr<int> p)
{
    int timeout;
    int err = get_user(timeout, p);
    if (!err)
        q->sg_timeout = (unsigned int)clock_t_to_jiffies((unsigned long)timeout);
    return err;
}

int max_sectors_bytes(struct request_queue *q)
{
    unsigned int max_sectors = queue_max_sectors(q);
    // The cap keeps the shift within int: INT_MAX >> 9 is 4,194,303 sectors, or 2,147,483,136
    // bytes.
    max_sectors = min_t(unsigned int, max_sectors, INT_MAX >> 9);
    return (int)(max_sectors << 9);
}

int sg_get_reserved_size(struct request_queue *q, user_ptr<int> p)
{
    int val = min_t(int, (int)min_t(unsigned int, q->sg_reserved_size, INT_MAX),
                    max_sectors_bytes(q));
    return put_user(val, p);
}

int sg_set_reserved_size(struct request_queue *q, user_ptr<int> p)
{
    int size;
    int err = get_user(size, p);
    if (err)
        return err;
    if (size < 0)
        return -EINVAL;
    // A size above the queue's limit is cut down without an error, so a caller must read the value
    // back to learn what it got.
    q->sg_reserved_size = (unsigned int)min_t(int, size, max_sectors_bytes(q));
    return 0;
}

int sg_emulated_host(user_ptr<int> p)
{
    return put_user(1, p);
}

// The request's time-out from a header's milliseconds: the queue's own, or
// the default, and never below the SG_IO minimum.
unsigned int sg_rq_timeout(struct request_queue *q, unsigned int msecs)
{
    // Zero milliseconds means no time-out was given, which is why the fallbacks test for 0. The
    // minimum is applied last, so it also raises a short sg_timeout set by SG_SET_TIMEOUT.
    unsigned int timeout = (unsigned int)msecs_to_jiffies(msecs);
    if (!timeout)
        timeout = q->sg_timeout;
    if (!timeout)
        timeout = BLK_DEFAULT_SG_TIMEOUT;
    if (timeout < BLK_MIN_SG_TIMEOUT)
        timeout = BLK_MIN_SG_TIMEOUT;
    return timeout;
}

// Needs hdr->cmd_len already checked against BLK_MAX_CDB, as the copy into rq->cmd has no bound of
// its own. On failure the request stays with the caller, who must put it.
int blk_fill_sghdr_rq(struct request_queue *q, struct request *rq, struct sg_io_hdr *hdr,
                      fmode_t mode)
{
    if (copy_from_user(rq->cmd, hdr->cmdp, hdr->cmd_len))
        return -EFAULT;
    // The check runs on the kernel's copy, which is also what gets sent, so a later change of the
    // user's memory cannot swap the opcode.
    if (blk_verify_command(rq->cmd, mode & FMODE_WRITE))
        return -EPERM;
    rq->cmd_len = hdr->cmd_len;
    rq->cmd_type = REQ_TYPE_BLOCK_PC;
    rq->timeout = sg_rq_timeout(q, hdr->timeout);
    return 0;
}

// Ends the life of the request: it unmaps bio and puts rq even after a failed sense copy.
// rq->sense must still be valid here, and the caller must not touch rq afterwards.
int blk_complete_sghdr_rq(struct request *rq, struct sg_io_hdr *hdr, struct bio *bio)
{
    int ret = 0;

    hdr->status = (u8)(rq->errors & 0xff);
    hdr->masked_status = status_byte(rq->errors);
    hdr->msg_status = msg_byte(rq->errors);
    hdr->host_status = host_byte(rq->errors);
    hdr->driver_status = driver_byte(rq->errors);
    hdr->info = 0;
    if (hdr->masked_status || hdr->host_status || hdr->driver_status)
        hdr->info |= SG_INFO_CHECK;
    hdr->resid = (int)rq->resid_len;
    hdr->sb_len_wr = 0;

    if (rq->sense_len && hdr->sbp) {
        // Never more than the sense buffer holds, whatever the driver claims.
        unsigned int len = min_t(unsigned int, hdr->mx_sb_len, rq->sense_len);
        len = min_t(unsigned int, len, SCSI_SENSE_BUFFERSIZE);
        // On a failed copy sb_len_wr stays 0, and -EFAULT takes precedence over the unmap result
        // below.
        if (!copy_to_user(hdr->sbp, rq->sense, len))
            hdr->sb_len_wr = (u8)len;
        else
            ret = -EFAULT;
    }

    int r = blk_rq_unmap_user(bio);
    if (!ret)
        ret = r;
    blk_put_request(rq);
    return ret;
}

// A six-byte command without data (the tray calls).
int __blk_send_generic(struct request_queue *q, struct gendisk *bd_disk, u8 cmd, u8 data)
{
    struct request *rq = blk_get_request(q, WRITE, GFP_KERNEL);
    if (!rq)
        return -ENOMEM;
    rq->cmd_type = REQ_TYPE_BLOCK_PC;
    rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
    rq->cmd[0] = cmd;
    // Byte 4 of the command carries the START STOP UNIT action bits. No data is mapped, so the
    // WRITE direction moves nothing.
    rq->cmd[4] = data;
    rq->cmd_len = 6;
    // Unlike in sg_io, the execution result is the caller's answer, as there is no header to carry
    // a status.
    int err = blk_execute_rq(q, bd_disk, rq, 0);
    blk_put_request(rq);
    return err;
}

int blk_send_start_stop(struct request_queue *q, struct gendisk *bd_disk, u8 data)
{
    return __blk_send_generic(q, bd_disk, START_STOP, data);
}

} // namespace

extern "C" {

// Runs one command described by a header already in kernel memory, while cmdp, dxferp and sbp in
// it still point to user memory. A result of 0 does not mean that the device succeeded: its errors
// show in the header's status fields.
static int sg_io(struct request_queue *q, struct gendisk *bd_disk, struct sg_io_hdr *hdr, fmode_t mode)
{
    int writing = 0;
    int ret = 0;

    if (hdr->interface_id != SG_INTERFACE_ID_ORIG)
        return -EINVAL;
    if (hdr->cmd_len > BLK_MAX_CDB)
        return -EINVAL;
    if (hdr->dxfer_len > queue_max_hw_bytes(q))
        return -EIO;

    // The direction matters only with data. Of the accepted ones, only SG_DXFER_TO_DEV makes a
    // WRITE request; SG_DXFER_TO_FROM_DEV gets a READ request.
    if (hdr->dxfer_len) {
        switch (hdr->dxfer_direction) {
        case SG_DXFER_TO_DEV:
            writing = 1;
            break;
        case SG_DXFER_TO_FROM_DEV:
        case SG_DXFER_FROM_DEV:
            break;
        default:
            return -EINVAL;
        }
    }

    struct request *rq = blk_get_request(q, writing ? WRITE : READ, GFP_KERNEL);
    if (!rq)
        return -ENOMEM;

    // Comes before the mapping, so a refused command maps no user pages.
    if (blk_fill_sghdr_rq(q, rq, hdr, mode)) {
        blk_put_request(rq);
        return -EFAULT;
    }

    if (hdr->iovec_count) {
        struct iovec *iov = nullptr;
        ssize_t total = rw_copy_check_uvector(CHECK_IOVEC_ONLY,
                                              user_ptr<const struct iovec>(hdr->dxferp.addr()),
                                              hdr->iovec_count, 0, nullptr, &iov);
        if (total < 0) {
            kfree(iov);
            blk_put_request(rq);
            return (int)total;
        }
        unsigned int len = (unsigned int)total;
        // The shorter of the two wins.
        if (hdr->dxfer_len < len) {
            // With two segments of 4096 bytes and a dxfer_len of 6000, iov_shorten keeps both,
            // cuts the second to 1904, and 6000 bytes are mapped.
            hdr->iovec_count = (unsigned short)iov_shorten(iov, hdr->iovec_count, hdr->dxfer_len);
            len = hdr->dxfer_len;
        }
        static_assert(sizeof(struct iovec) == sizeof(struct sg_iovec));
        ret = blk_rq_map_user_iov(q, rq, nullptr, (const struct sg_iovec *)iov,
                                  hdr->iovec_count, len, GFP_KERNEL);
        kfree(iov);
    } else if (hdr->dxfer_len) {
        ret = blk_rq_map_user(q, rq, nullptr, hdr->dxferp, hdr->dxfer_len, GFP_KERNEL);
    }
    if (ret) {
        blk_put_request(rq);
        return ret;
    }

    // Kept from before execution, as completion may move rq->bio on, while the unmap needs the bio
    // the mapping produced.
    struct bio *bio = rq->bio;
    u8 sense[SCSI_SENSE_BUFFERSIZE];
    memset(sense, 0, sizeof(sense));
    // The sense buffer lives on this stack frame, which works because blk_execute_rq waits for
    // completion and the sense is copied out before the return.
    rq->sense = sense;
    rq->sense_len = 0;
    rq->retries = 0;

    unsigned long start_time = jiffies;
    // The device's verdict is in the status fields, not in the call's result.
    (void)blk_execute_rq(q, bd_disk, rq, 0);
    hdr->duration = jiffies_to_msecs(jiffies - start_time);

    return blk_complete_sghdr_rq(rq, hdr, bio);
}

static int cdrom_send_packet(struct request_queue *q, struct gendisk *bd_disk, fmode_t mode,
                      user_ptr<struct cdrom_generic_command> arg)
{
    struct cdrom_generic_command cgc;
    if (copy_from_user(&cgc, arg, sizeof(cgc)))
        return -EFAULT;

    unsigned long timeout = clock_t_to_jiffies((unsigned long)cgc.timeout);
    struct sg_io_hdr hdr;
    memset(&hdr, 0, sizeof(hdr));
    hdr.interface_id = SG_INTERFACE_ID_ORIG;
    hdr.cmd_len = sizeof(cgc.cmd);
    hdr.dxfer_len = cgc.buflen;
    switch (cgc.data_direction) {
    // Unknown and none get past sg_io only with buflen 0; with a length, sg_io answers -EINVAL and
    // that lands in cgc.stat.
    case CGC_DATA_UNKNOWN:
        hdr.dxfer_direction = SG_DXFER_UNKNOWN;
        break;
    case CGC_DATA_WRITE:
        hdr.dxfer_direction = SG_DXFER_TO_DEV;
        break;
    case CGC_DATA_READ:
        hdr.dxfer_direction = SG_DXFER_FROM_DEV;
        break;
    case CGC_DATA_NONE:
        hdr.dxfer_direction = SG_DXFER_NONE;
        break;
    default:
        return -EINVAL;
    }
    hdr.dxferp = cgc.buffer;
    hdr.sbp = cgc.sense;
    if (hdr.sbp)
        hdr.mx_sb_len = 64;
    hdr.timeout = jiffies_to_msecs(timeout);
    // The command block is read from the caller's own record.
    hdr.cmdp = user_ptr<unsigned char>(arg.addr() + offsetof(struct cdrom_generic_command, cmd));

    int err = sg_io(q, bd_disk, &hdr, mode);
    if (err == -EFAULT)
        return err;
    if (hdr.status)
        err = -EIO;
    cgc.stat = err;
    // buflen comes back as the residue: a read of 2048 bytes that delivered 2000 returns 48.
    cgc.buflen = (unsigned int)hdr.resid;
    if (copy_to_user(arg, &cgc, sizeof(cgc)))
        err = -EFAULT;
    return err;
}


// The user's data area starts with the command block, followed by in_len bytes to send, and the
// answer is written back from its start, over the command. Returns a negative errno, 0, or the
// positive SCSI status byte: for status 0x02 the result is 2 and data receives up to 16 sense
// bytes.
int sg_scsi_ioctl(struct request_queue *q, struct gendisk *disk, fmode_t mode,
                  user_ptr<struct scsi_ioctl_command> sic)
{
    unsigned int in_len, out_len;
    u8 opcode;

    if (!sic)
        return -EINVAL;
    if (get_user(in_len, user_ptr<unsigned int>(sic.addr() + offsetof(struct scsi_ioctl_command, inlen))))
        return -EFAULT;
    if (get_user(out_len, user_ptr<unsigned int>(sic.addr() + offsetof(struct scsi_ioctl_command, outlen))))
        return -EFAULT;
    if (in_len > SCSI_IOCTL_MAX_LEN || out_len > SCSI_IOCTL_MAX_LEN)
        return -EINVAL;
    user_ptr<unsigned char> data(sic.addr() + offsetof(struct scsi_ioctl_command, data));
    if (get_user(opcode, data))
        return -EFAULT;

    // One buffer serves both directions, so it takes the larger length. It is zeroed, so bytes the
    // device does not fill reach the user as 0 and not as old kernel memory.
    unsigned int bytes = max(in_len, out_len);
    char *buffer = nullptr;
    if (bytes) {
        buffer = (char *)kzalloc(bytes, q->bounce_gfp | GFP_USER | __GFP_NOWARN);
        if (!buffer)
            return -ENOMEM;
    }

    int err;
    u8 sense[SCSI_SENSE_BUFFERSIZE];
    unsigned int cmdlen = COMMAND_SIZE(opcode);
    struct request *rq = blk_get_request(q, in_len ? WRITE : READ, GFP_KERNEL);
    if (!rq) {
        kfree(buffer);
        return -ENOMEM;
    }

    err = -EFAULT;
    rq->cmd_len = (unsigned short)cmdlen;
    if (copy_from_user(rq->cmd, data, cmdlen))
        goto error;
    // The payload follows the command block: for opcode 0x2a, COMMAND_SIZE is 10, so it starts at
    // data + 10.
    if (in_len && copy_from_user(buffer, data + cmdlen, in_len))
        goto error;
    err = blk_verify_command(rq->cmd, mode & FMODE_WRITE);
    if (err)
        goto error;

    rq->retries = 5;
    switch (opcode) {
    case SEND_DIAGNOSTIC:
    case FORMAT_UNIT:
        rq->timeout = FORMAT_UNIT_TIMEOUT;
        rq->retries = 1;
        break;
    case READ_DEFECT_DATA:
        rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
        rq->retries = 1;
        break;
    case MOVE_MEDIUM:
    case READ_ELEMENT_STATUS:
        rq->timeout = READ_ELEMENT_STATUS_TIMEOUT;
        break;
    default:
        rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
        break;
    }

    // A buffer that cannot be mapped means the command was never sent:
    // report that, rather than a status of 0 and a buffer of zeros.
    if (bytes) {
        err = blk_rq_map_kern(q, rq, buffer, bytes, GFP_KERNEL);
        if (err)
            goto error;
    }

    memset(sense, 0, sizeof(sense));
    rq->sense = sense;
    rq->sense_len = 0;
    rq->cmd_type = REQ_TYPE_BLOCK_PC;
    (void)blk_execute_rq(q, disk, rq, 0);

    err = rq->errors & 0xff;    // the SCSI status byte only
    if (err) {
        if (rq->sense_len && rq->sense) {
            unsigned int n = min_t(unsigned int, rq->sense_len, OMAX_SB_LEN);
            if (copy_to_user(data, rq->sense, n))
                err = -EFAULT;
        }
    } else if (copy_to_user(data, buffer, out_len)) {
        err = -EFAULT;
    }

// Reached on success as well. kfree accepts a null buffer, which is the case when both lengths are
// 0.
error:
    kfree(buffer);
    blk_put_request(rq);
    return err;
}

int scsi_cmd_ioctl(struct request_queue *q, struct gendisk *bd_disk, fmode_t mode,
                   unsigned int cmd, unsigned long arg)
{
    if (!q)
        return -ENXIO;

    user_ptr<int> iarg(arg);
    int err;
    // This first switch only filters: calls that send a command need a request-based queue, while
    // the settings below work on a bio-based one too.
    switch (cmd) {
    case SG_IO:
    case CDROM_SEND_PACKET:
    case SCSI_IOCTL_SEND_COMMAND:
    case CDROMCLOSETRAY:
    case CDROMEJECT:
        // A bio-based queue has no requests to carry a command.
        if (!q->request_fn && !q->mq_ops)
            return -ENOTTY;
        break;
    default:
        break;
    }
    switch (cmd) {
    case SG_GET_VERSION_NUM:
        return sg_get_version(iarg);
    case SCSI_IOCTL_GET_IDLUN:
        return scsi_get_idlun(iarg);
    case SCSI_IOCTL_GET_BUS_NUMBER:
        return scsi_get_bus(iarg);
    case SG_SET_TIMEOUT:
        return sg_set_timeout(q, iarg);
    case SG_GET_TIMEOUT:
        return sg_get_timeout(q);
    case SG_GET_RESERVED_SIZE:
        return sg_get_reserved_size(q, iarg);
    case SG_SET_RESERVED_SIZE:
        return sg_set_reserved_size(q, iarg);
    case SG_EMULATED_HOST:
        return sg_emulated_host(iarg);
    case SG_IO: {
        user_ptr<struct sg_io_hdr> uhdr(arg);
        struct sg_io_hdr hdr;
        if (copy_from_user(&hdr, uhdr, sizeof(hdr)))
            return -EFAULT;
        err = sg_io(q, bd_disk, &hdr, mode);
        if (err == -EFAULT)
            return err;
        if (copy_to_user(uhdr, &hdr, sizeof(hdr)))
            err = -EFAULT;
        return err;
    }
    case CDROM_SEND_PACKET:
        return cdrom_send_packet(q, bd_disk, mode, user_ptr<struct cdrom_generic_command>(arg));
    case SCSI_IOCTL_SEND_COMMAND:
        printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n",
               current->comm);
        if (!arg)
            return -EINVAL;
        return sg_scsi_ioctl(q, bd_disk, mode, user_ptr<struct scsi_ioctl_command>(arg));
    case CDROMCLOSETRAY:
        // Bit 0 starts the medium and bit 1 loads or ejects it: 0x03 closes the tray, and 0x02,
        // without the start bit, opens it.
        return blk_send_start_stop(q, bd_disk, 0x03);
    case CDROMEJECT:
        return blk_send_start_stop(q, bd_disk, 0x02);
    default:
        return -ENOTTY;
    }
}

// Decides whether a call may go through bd. A whole disk, where bd_contains is bd itself, passes
// everything; a partition passes the listed queries and settings, and other calls need
// CAP_SYS_RAWIO.
int scsi_verify_blk_ioctl(struct block_device *bd, unsigned int cmd)
{
    // Static, so all callers share one budget of ten messages per 1250 jiffies.
    static DEFINE_RATELIMIT_STATE(partition_warn, 5 * 250, 10);

    if (bd && bd == bd->bd_contains)
        return 0;

    switch (cmd) {
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
    case SCSI_IOCTL_GET_PCI:
    case SCSI_IOCTL_PROBE_HOST:
    case SG_GET_VERSION_NUM:
    case SG_SET_TIMEOUT:
    case SG_GET_TIMEOUT:
    case SG_GET_RESERVED_SIZE:
    case SG_SET_RESERVED_SIZE:
    case SG_EMULATED_HOST:
        return 0;
    case CDROM_GET_CAPABILITY:
        // Asked of every disk by some programs: no message.
        return -ENOIOCTLCMD;
    default:
        break;
    }

    if (capable(CAP_SYS_RAWIO))
        return 0;

    // Commands to a partition would reach the whole disk.
    if (__ratelimit(&partition_warn))
        printk(KERN_WARNING "%s: sending ioctl %x to a partition!\n", current->comm, cmd);
    return -ENOIOCTLCMD;
}

int scsi_cmd_blk_ioctl(struct block_device *bd, fmode_t mode, unsigned int cmd, unsigned long arg)
{
    int ret = scsi_verify_blk_ioctl(bd, cmd);
    if (ret < 0)
        return ret;
    return scsi_cmd_ioctl(bd->bd_disk->queue, bd->bd_disk, mode, cmd, arg);
}

// Until this has run the filter's bitmaps are zero, and blk_verify_command turns away every
// command from a caller without CAP_SYS_RAWIO.
static int __init blk_scsi_ioctl_init(void)
{
    blk_set_cmd_filter_defaults(&blk_default_cmd_filter);
    return 0;
}
fs_initcall(blk_scsi_ioctl_init);

} // extern "C"
