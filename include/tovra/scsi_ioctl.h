#pragma once
// SCSI pass-through for block devices: SG_IO, the older SCSI control calls
// and the command filter that decides which operation codes a user without
// CAP_SYS_RAWIO may send. Drivers call scsi_cmd_blk_ioctl from their block
// device ioctl operation; the generic block control calls do not.
#include <tovra/types.h>
#include <tovra/bitmap.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/scsi.h>
#include <uapi/tovra/sg.h>
#include <uapi/tovra/cdrom.h>

struct request_queue;
struct gendisk;
struct block_device;

// Sense buffer of a pass-through request.
#define SCSI_SENSE_BUFFERSIZE 96

// Operation codes allowed without CAP_SYS_RAWIO, indexed by the first byte
// of the command block: read_ok for any open, write_ok for a writable one.
struct blk_cmd_filter {
    DECLARE_BITMAP(read_ok, 256);
    DECLARE_BITMAP(write_ok, 256);
};

extern "C" {
extern struct blk_cmd_filter blk_default_cmd_filter;
// Command block length by the top three bits of the operation code.
extern const unsigned char scsi_command_size_tbl[8];

// Fills a filter with the default read-safe and write-safe sets.
void blk_set_cmd_filter_defaults(struct blk_cmd_filter *filter);
// 0 when the caller may send this command block (its first byte), -EPERM
// otherwise. has_write_perm: the device was opened for writing.
int blk_verify_command(const unsigned char *cmd, fmode_t has_write_perm);

// Process context; may sleep. arg is the program's address of the argument.
int scsi_cmd_ioctl(struct request_queue *q, struct gendisk *disk, fmode_t mode,
                   unsigned int cmd, unsigned long arg);
int scsi_cmd_blk_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd,
                       unsigned long arg);
// 0, or -ENOIOCTLCMD for a command that a partition must not pass on.
int scsi_verify_blk_ioctl(struct block_device *bdev, unsigned int cmd);
int sg_scsi_ioctl(struct request_queue *q, struct gendisk *disk, fmode_t mode,
                  user_ptr<struct scsi_ioctl_command> sic);
}

#define COMMAND_SIZE(opcode) scsi_command_size_tbl[((opcode) >> 5) & 7]
