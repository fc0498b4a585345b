#pragma once
// The SCSI commands of the RAM-backed test disk (test infrastructure):
// INQUIRY, TEST UNIT READY, READ CAPACITY(10), READ(10) and WRITE(10), with
// the fixed-format sense data a real disk returns for anything else and for
// an address past its end. The test driver hands every pass-through request
// (REQ_TYPE_BLOCK_PC) to testblk_scsi_rq; it keeps the storage and moves the
// bytes through the medium's copy operation.
#include <tovra/types.h>

struct page;
struct request;

struct testblk_scsi_disk {
    u64 nr_sectors;             // capacity in 512-byte sectors
    unsigned int block_size;    // logical block size: 512 or a power of two above
    bool read_only;             // WRITE(10) gets DATA PROTECT
    void *private_data;         // the driver's
    // Copies len bytes at byte offset pos of the medium to (write false)
    // or from (write true) the page at offset; pos and len stay inside the
    // medium but follow the request's pages, so need not be sector-aligned.
    // 0, or a negative error for a failing medium (an injected failure),
    // which the command reports as a medium error. Called from the driver's
    // request path with no atomic mapping held: may take spinlocks, must not
    // sleep otherwise.
    int (*copy)(struct testblk_scsi_disk *disk, bool write, u64 pos, struct page *page,
                unsigned int offset, unsigned int len);
};

// Runs the command of a pass-through request against the disk: moves its
// data, sets rq->errors (the status byte, with DRIVER_SENSE in the driver
// byte when there is sense), rq->sense_len and rq->resid_len. Returns the
// status to end the request with (0: the command reached the device; its
// outcome is in errors). Does not end the request. Does not sleep.
int testblk_scsi_rq(struct testblk_scsi_disk *disk, struct request *rq);

// ---- the decoding, free of requests (host-tested) ----

enum class testblk_xfer : u8 {
    none,           // no data moves
    reply,          // reply[0..reply_len) goes to the initiator
    medium_read,    // medium bytes [pos, pos + len) go to the initiator
    medium_write,   // the initiator's bytes go to the medium at pos
};

// What one command does.
struct testblk_scsi_plan {
    u8 status;                  // SAM_STAT_*
    u8 host;                    // DID_*: the transfer could not be done as asked
    u8 sense_len;               // 0, or SCSI_SENSE_FIXED_LEN
    u8 sense[18];
    testblk_xfer xfer;
    u64 pos;                    // medium_*: byte offset
    unsigned int len;           // bytes to move: at most the buffer's length
    unsigned int reply_len;
    u8 reply[36];
};

// Decodes cdb (cdb_len bytes) for a request with buf_len bytes of data
// buffer in direction data_out (true: to the device). A read or write whose
// blocks do not fit the buffer, or whose data goes the other way than the
// buffer, moves nothing and reports DID_ERROR, as a host adapter does; a
// buffer longer than the data is normal, the caller counts the rest as the
// residue.
void testblk_scsi_decode(const struct testblk_scsi_disk *disk, const u8 *cdb,
                         unsigned int cdb_len, unsigned int buf_len, bool data_out,
                         struct testblk_scsi_plan *plan);
// Turns a plan into a medium error at byte done of its transfer (the copy failed).
void testblk_scsi_medium_error(const struct testblk_scsi_disk *disk,
                               struct testblk_scsi_plan *plan, unsigned int done);
