// The SCSI command filter: which operation codes a user without
// CAP_SYS_RAWIO may send through pass-through, and the command block length
// by operation code.
#include <tovra/scsi_ioctl.h>
#include <tovra/bitops.h>
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/string.h>

namespace {

// Commands that only read from the device or its medium (or move the tray).
constexpr u8 read_safe_cmds[] = {
    0x00, // TEST UNIT READY
    0x03, // REQUEST SENSE
    0x08, // READ(6)
    0x12, // INQUIRY
    0x1a, // MODE SENSE(6)
    0x1b, // START STOP UNIT
    0x1c, // RECEIVE DIAGNOSTIC RESULTS
    0x23, // READ FORMAT CAPACITIES
    0x25, // READ CAPACITY(10)
    0x28, // READ(10)
    0x2b, // SEEK(10)
    0x2f, // VERIFY(10)
    0x37, // READ DEFECT DATA(10)
    0x3c, // READ BUFFER
    0x3e, // READ LONG(10)
    0x42, // READ SUB-CHANNEL
    0x43, // READ TOC/PMA/ATIP
    0x44, // READ HEADER
    0x45, // PLAY AUDIO(10)
    0x46, // GET CONFIGURATION
    0x47, // PLAY AUDIO MSF
    0x48, // PLAY AUDIO TRACK INDEX
    0x4a, // GET EVENT STATUS NOTIFICATION
    0x4b, // PAUSE/RESUME
    0x4d, // LOG SENSE
    0x4e, // STOP PLAY/SCAN
    0x51, // READ DISC INFORMATION
    0x52, // READ TRACK INFORMATION
    0x5a, // MODE SENSE(10)
    0x5c, // READ BUFFER CAPACITY
    0x88, // READ(16)
    0x8f, // VERIFY(16)
    0x9e, // SERVICE ACTION IN(16)
    0xa0, // REPORT LUNS
    0xa3, // MAINTENANCE IN
    0xa4, // REPORT KEY
    0xa8, // READ(12)
    0xac, // GET PERFORMANCE
    0xad, // READ DVD STRUCTURE
    0xb9, // READ CD MSF
    0xba, // SCAN
    0xbc, // PLAY CD
    0xbe, // READ CD
};
static_assert(sizeof(read_safe_cmds) == 43);

// Commands that change the medium or the device's settings: allowed to a
// writable open.
constexpr u8 write_safe_cmds[] = {
    0x04, // FORMAT UNIT
    0x0a, // WRITE(6)
    0x15, // MODE SELECT(6)
    0x19, // ERASE(6)
    0x1e, // PREVENT ALLOW MEDIUM REMOVAL
    0x2a, // WRITE(10)
    0x2e, // WRITE AND VERIFY(10)
    0x35, // SYNCHRONIZE CACHE(10)
    0x3f, // WRITE LONG(10)
    0x4c, // LOG SELECT
    0x53, // RESERVE TRACK
    0x54, // SEND OPC INFORMATION
    0x55, // MODE SELECT(10)
    0x58, // REPAIR TRACK
    0x5b, // CLOSE TRACK/SESSION
    0x5d, // SEND CUE SHEET
    0x8a, // WRITE(16)
    0xa1, // BLANK
    0xa2, // SEND EVENT
    0xa3, // SEND KEY (MAINTENANCE IN when reading)
    0xa6, // LOAD/UNLOAD MEDIUM
    0xa7, // SET READ AHEAD
    0xaa, // WRITE(12)
    0xae, // WRITE AND VERIFY(12)
    0xb6, // SET STREAMING
    0xbb, // SET CD SPEED
    0xbf, // SEND DVD STRUCTURE
    0xea, // WRITE LONG(2)
};
static_assert(sizeof(write_safe_cmds) == 28);

} // namespace

extern "C" {

const unsigned char scsi_command_size_tbl[8] = { 6, 10, 10, 12, 16, 12, 10, 10 };

// Filled by blk_scsi_ioctl_init at start-up, before any block device opens.
struct blk_cmd_filter blk_default_cmd_filter;

void blk_set_cmd_filter_defaults(struct blk_cmd_filter *filter)
{
    memset(filter, 0, sizeof(*filter));
    for (u8 op : read_safe_cmds)
        __set_bit(op, filter->read_ok);
    for (u8 op : write_safe_cmds)
        __set_bit(op, filter->write_ok);
}

int blk_verify_command(const unsigned char *cmd, fmode_t has_write_perm)
{
    const struct blk_cmd_filter *filter = &blk_default_cmd_filter;

    if (capable(CAP_SYS_RAWIO))
        return 0;
    if (test_bit(cmd[0], filter->read_ok))
        return 0;
    if (test_bit(cmd[0], filter->write_ok) && has_write_perm)
        return 0;
    return -EPERM;
}

} // extern "C"
