// The test disk's SCSI commands, decoded into what they move and report.
// Portable: the host tests run it over tables of command blocks.
#include "testblk_scsi.h"
#include <uapi/tovra/scsi.h>
#include <tovra/string.h>
#include <tovra/unaligned.h>

namespace {

// Turns the plan into a refusal: the transfer is cancelled and fixed-format sense is built from
// scratch, while host, pos and the reply fields keep their values. The additional length counts
// the bytes after byte 7, so 18 bytes of sense give 10.
void set_sense(struct testblk_scsi_plan *plan, u8 key, u8 asc)
{
    plan->status = SAM_STAT_CHECK_CONDITION;
    plan->xfer = testblk_xfer::none;
    plan->len = 0;
    plan->sense_len = SCSI_SENSE_FIXED_LEN;
    memset(plan->sense, 0, sizeof(plan->sense));
    plan->sense[0] = SCSI_SENSE_FIXED_CURRENT;
    plan->sense[SCSI_SENSE_KEY_BYTE] = key;
    plan->sense[SCSI_SENSE_ADD_LEN_BYTE] = SCSI_SENSE_FIXED_LEN - 8;
    plan->sense[SCSI_SENSE_ASC_BYTE] = asc;
    plan->sense[SCSI_SENSE_ASCQ_BYTE] = 0;
}

// A transfer the buffer cannot take as asked never reaches the medium.
void host_error(struct testblk_scsi_plan *plan)
{
    plan->host = DID_ERROR;
    plan->xfer = testblk_xfer::none;
    plan->len = 0;
}

// nr_sectors counts 512-byte units whatever the block size: 128 sectors with 4096-byte blocks give
// 128 * 512 / 4096 = 16 blocks. A partial block at the end is rounded away.
u64 nr_blocks(const struct testblk_scsi_disk *disk)
{
    return disk->nr_sectors * 512 / disk->block_size;
}

// Hands over the n bytes the caller built in plan->reply. What moves is the least of n, the
// allocation length and the buffer: 36, 255 and 20 give len 20, a success with reply_len still 36.
void reply(struct testblk_scsi_plan *plan, unsigned int n, unsigned int alloc,
           unsigned int buf_len, bool data_out)
{
    if (data_out && buf_len) {
        host_error(plan);
        return;
    }
    plan->reply_len = n;
    plan->xfer = testblk_xfer::reply;
    plan->len = n < alloc ? n : alloc;
    if (plan->len > buf_len)
        plan->len = buf_len;
}

void inquiry(const u8 *cdb, unsigned int buf_len, bool data_out, struct testblk_scsi_plan *plan)
{
    // Only the standard data: no vital product pages.
    if ((cdb[1] & 1) || cdb[2]) {
        set_sense(plan, ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        return;
    }
    // Bytes not set below are zero from the memset in testblk_scsi_decode.
    u8 *d = plan->reply;
    d[0] = TYPE_DISK;
    d[2] = 0x05;                        // version: SPC-3
    d[3] = 0x02;                        // response data format
    d[4] = SCSI_INQUIRY_LEN - 5;        // additional length
    memcpy(d + 8, "TOVRA   ", 8);       // vendor
    memcpy(d + 16, "TESTBLK RAM DISK", 16);
    memcpy(d + 32, "0001", 4);
    reply(plan, SCSI_INQUIRY_LEN, get_unaligned_be16(cdb + 3), buf_len, data_out);
}

void read_capacity(const struct testblk_scsi_disk *disk, unsigned int buf_len, bool data_out,
                   struct testblk_scsi_plan *plan)
{
    u64 blocks = nr_blocks(disk);
    // A disk too large for the 32-bit field answers all ones.
    u64 last = blocks ? blocks - 1 : 0;
    put_unaligned_be32(last > 0xffffffffULL ? 0xffffffffU : (u32)last, plan->reply);
    put_unaligned_be32(disk->block_size, plan->reply + 4);
    reply(plan, 8, 8, buf_len, data_out);
}

void read_write(const struct testblk_scsi_disk *disk, const u8 *cdb, unsigned int buf_len,
                bool data_out, struct testblk_scsi_plan *plan)
{
    bool write = cdb[0] == WRITE_10;
    u64 lba = get_unaligned_be32(cdb + 2);
    u64 count = get_unaligned_be16(cdb + 7);
    u64 blocks = nr_blocks(disk);

    // The first test catches a zero-count command at lba == blocks, which the second would let
    // through. The sum cannot wrap, as a 32-bit address and a 16-bit count are added in 64 bits;
    // on 128 blocks, 127 + 2 = 129 is refused.
    if (lba >= blocks || lba + count > blocks) {
        set_sense(plan, ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
        return;
    }
    if (write && disk->read_only) {
        set_sense(plan, DATA_PROTECT, ASC_WRITE_PROTECTED);
        return;
    }
    // Zero blocks is a valid request that succeeds whatever the buffer or its direction, though
    // the range and write-protect checks above still apply to it.
    if (!count)
        return;
    u64 bytes = count * disk->block_size;
    if (bytes > buf_len || data_out != write) {
        host_error(plan);
        return;
    }
    plan->xfer = write ? testblk_xfer::medium_write : testblk_xfer::medium_read;
    plan->pos = lba * disk->block_size;
    plan->len = (unsigned int)bytes;
}

} // namespace

void testblk_scsi_decode(const struct testblk_scsi_disk *disk, const u8 *cdb,
                         unsigned int cdb_len, unsigned int buf_len, bool data_out,
                         struct testblk_scsi_plan *plan)
{
    memset(plan, 0, sizeof(*plan));
    plan->status = SAM_STAT_GOOD;
    plan->xfer = testblk_xfer::none;
    if (!cdb_len) {
        set_sense(plan, ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
        return;
    }
    unsigned int need;
    switch (cdb[0]) {
    case TEST_UNIT_READY:
    case INQUIRY:
        need = 6;
        break;
    case READ_CAPACITY:
    case READ_10:
    case WRITE_10:
        need = 10;
        break;
    default:
        set_sense(plan, ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
        return;
    }
    // The handlers read the command block up to byte 8 and are not given its length, so a short
    // block has to stop here.
    if (cdb_len < need) {
        set_sense(plan, ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
        return;
    }
    switch (cdb[0]) {
    case TEST_UNIT_READY:
        break;
    case INQUIRY:
        inquiry(cdb, buf_len, data_out, plan);
        break;
    case READ_CAPACITY:
        read_capacity(disk, buf_len, data_out, plan);
        break;
    // Reached by READ_10 and WRITE_10 alone, as the first switch returned for the opcodes not
    // listed there.
    default:
        read_write(disk, cdb, buf_len, data_out, plan);
        break;
    }
}

// Takes the plan of a medium transfer that stopped after done bytes and rewrites it as an error
// that names the failing block. A read from block 10 of 512 bytes with 1536 done gives (5120 +
// 1536) / 512 = 13.
void testblk_scsi_medium_error(const struct testblk_scsi_disk *disk,
                               struct testblk_scsi_plan *plan, unsigned int done)
{
    // Has to be read before set_sense, which resets xfer to none; len is likewise set again after
    // it.
    bool write = plan->xfer == testblk_xfer::medium_write;
    u64 bad_lba = (plan->pos + done) / disk->block_size;

    set_sense(plan, MEDIUM_ERROR, write ? ASC_WRITE_ERROR : ASC_UNRECOVERED_READ_ERROR);
    plan->sense[0] |= SCSI_SENSE_VALID;
    put_unaligned_be32((u32)bad_lba, plan->sense + SCSI_SENSE_INFO_BYTE);
    plan->len = done;
}
