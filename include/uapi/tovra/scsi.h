#pragma once
// SCSI command blocks, status bytes and sense data as programs send and read
// them through SG_IO and the bsg nodes, and the older SCSI control calls.
#include <tovra/types.h>

// Operation codes (the first byte of a command block) that this system's
// code names.
#define TEST_UNIT_READY      0x00
#define REQUEST_SENSE        0x03
#define FORMAT_UNIT          0x04
#define READ_6               0x08
#define WRITE_6              0x0a
#define INQUIRY              0x12
#define MODE_SENSE           0x1a
#define START_STOP           0x1b
#define SEND_DIAGNOSTIC      0x1d
#define READ_CAPACITY        0x25
#define READ_10              0x28
#define WRITE_10             0x2a
#define READ_DEFECT_DATA     0x37
#define MODE_SENSE_10        0x5a
#define READ_16              0x88
#define WRITE_16             0x8a
#define SERVICE_ACTION_IN_16 0x9e
#define MOVE_MEDIUM          0xa5
#define READ_12              0xa8
#define WRITE_12             0xaa
#define READ_ELEMENT_STATUS  0xb8


// Status byte (SCSI architecture model).
#define SAM_STAT_GOOD            0x00
#define SAM_STAT_CHECK_CONDITION 0x02
#define SAM_STAT_BUSY            0x08

// Host byte (bits 16-23 of a result).
#define DID_OK    0x00
#define DID_ERROR 0x07      // the transfer failed in the host adapter

// Driver byte (bits 24-31 of a result): sense data is valid.
#define DRIVER_SENSE 0x08

// Fixed-format sense data: response code 0x70 (current error).
#define SCSI_SENSE_FIXED_CURRENT 0x70
#define SCSI_SENSE_VALID         0x80   // in byte 0: the information field is valid
#define SCSI_SENSE_FIXED_LEN     18
#define SCSI_SENSE_KEY_BYTE      2
#define SCSI_SENSE_INFO_BYTE     3      // 4 bytes, big-endian
#define SCSI_SENSE_ADD_LEN_BYTE  7
#define SCSI_SENSE_ASC_BYTE      12
#define SCSI_SENSE_ASCQ_BYTE     13

// Sense keys.
#define NO_SENSE        0x00
#define RECOVERED_ERROR 0x01
#define NOT_READY       0x02
#define MEDIUM_ERROR    0x03
#define HARDWARE_ERROR  0x04
#define ILLEGAL_REQUEST 0x05
#define UNIT_ATTENTION  0x06
#define DATA_PROTECT    0x07

// Additional sense codes (ASC, with ASCQ 0).
#define ASC_WRITE_ERROR            0x0c
#define ASC_UNRECOVERED_READ_ERROR 0x11
#define ASC_INVALID_OPCODE         0x20
#define ASC_LBA_OUT_OF_RANGE       0x21
#define ASC_INVALID_FIELD_IN_CDB   0x24
#define ASC_WRITE_PROTECTED        0x27

// Standard INQUIRY data.
#define SCSI_INQUIRY_LEN 36
#define TYPE_DISK        0x00

// Older SCSI control calls.
#define SCSI_IOCTL_SEND_COMMAND    0x0001 // struct scsi_ioctl_command in and out
#define SCSI_IOCTL_GET_IDLUN       0x5382
#define SCSI_IOCTL_PROBE_HOST      0x5385
#define SCSI_IOCTL_GET_BUS_NUMBER  0x5386
#define SCSI_IOCTL_GET_PCI         0x5387

// SCSI_IOCTL_SEND_COMMAND: the command block (its length by its operation
// code) and inlen bytes of data follow the two lengths; what comes back
// (outlen bytes of data, or up to 16 bytes of sense) is written over data.
struct scsi_ioctl_command {
    unsigned int inlen;
    unsigned int outlen;
    unsigned char data[];
};
static_assert(sizeof(struct scsi_ioctl_command) == 8);
static_assert(__builtin_offsetof(struct scsi_ioctl_command, data) == 8);
#define SCSI_IOCTL_MAX_LEN 4096     // largest inlen or outlen
