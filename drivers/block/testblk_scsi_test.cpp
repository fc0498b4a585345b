// The test disk's SCSI commands: what each command block moves and the
// status and sense it reports.
#include <gtest/gtest.h>
#include "testblk_scsi.h"
#include <uapi/tovra/scsi.h>

namespace {

// 64 KiB of 512-byte blocks (128), a 4 KiB-block disk of the same size (16).
const struct testblk_scsi_disk disk512 = {128, 512, false, nullptr, nullptr};
const struct testblk_scsi_disk disk4k = {128, 4096, false, nullptr, nullptr};
const struct testblk_scsi_disk disk_ro = {128, 512, true, nullptr, nullptr};

// A command block and the length passed with it. The bytes start at zero but len has no default,
// so a builder has to set it. It stays an aggregate, which lets table rows such as {{READ_10}, 6}
// cut a command short.
struct cdb {
    u8 b[16] = {};
    unsigned int len;
    // Lays out READ(10) and WRITE(10) big-endian: the address in bytes 2 to 5, the count in bytes
    // 7 and 8. Address 126 with count 2 puts 0x7e in byte 5 and 2 in byte 8.
    static cdb rw10(u8 op, u32 lba, u16 count)
    {
        cdb c;
        c.len = 10;
        c.b[0] = op;
        c.b[2] = (u8)(lba >> 24); c.b[3] = (u8)(lba >> 16); c.b[4] = (u8)(lba >> 8); c.b[5] = (u8)lba;
        c.b[7] = (u8)(count >> 8); c.b[8] = (u8)count;
        return c;
    }
    // Bytes 3 and 4 carry the allocation length that the INQUIRY decoding reads; commands that
    // ignore it leave the default 0.
    static cdb six(u8 op, u8 b1 = 0, u8 b2 = 0, u16 alloc = 0)
    {
        cdb c;
        c.len = 6;
        c.b[0] = op; c.b[1] = b1; c.b[2] = b2;
        c.b[3] = (u8)(alloc >> 8); c.b[4] = (u8)alloc;
        return c;
    }
    static cdb ten(u8 op)
    {
        cdb c;
        c.len = 10;
        c.b[0] = op;
        return c;
    }
};

// The outcome classes a table row can ask for; expect_outcome turns them into exact status, host
// and sense values.
enum class want { good, host_error, illegal_opcode, invalid_field, lba_range, protect };

// Checks the parts of a plan that follow from the outcome alone. Where and how much a good command
// moves differs per row, so the callers check that themselves.
void expect_outcome(const testblk_scsi_plan &p, want w, const char *what)
{
    SCOPED_TRACE(what);
    // A host error is reported in host alone: the SCSI status stays good and there is no sense,
    // because the command itself was not refused.
    if (w == want::good || w == want::host_error) {
        EXPECT_EQ(p.status, SAM_STAT_GOOD);
        EXPECT_EQ(p.sense_len, 0);
        EXPECT_EQ(p.host, w == want::host_error ? DID_ERROR : DID_OK);
        if (w == want::host_error) {
            EXPECT_EQ(p.xfer, testblk_xfer::none);
            EXPECT_EQ(p.len, 0u);
        }
        return;
    }
    EXPECT_EQ(p.status, SAM_STAT_CHECK_CONDITION);
    EXPECT_EQ(p.host, DID_OK);
    EXPECT_EQ(p.xfer, testblk_xfer::none);
    EXPECT_EQ(p.len, 0u);
    // A failed ASSERT leaves this helper but not the calling test, so the loop goes on with its
    // next row.
    ASSERT_EQ(p.sense_len, SCSI_SENSE_FIXED_LEN);
    EXPECT_EQ(p.sense[0], SCSI_SENSE_FIXED_CURRENT);
    // The additional length: 18 bytes of sense less the 8 up to and including this one.
    EXPECT_EQ(p.sense[7], 10);
    EXPECT_EQ(p.sense[13], 0);
    u8 key = w == want::protect ? DATA_PROTECT : ILLEGAL_REQUEST;
    u8 asc = w == want::illegal_opcode  ? ASC_INVALID_OPCODE
             : w == want::invalid_field ? ASC_INVALID_FIELD_IN_CDB
             : w == want::lba_range     ? ASC_LBA_OUT_OF_RANGE
                                        : ASC_WRITE_PROTECTED;
    EXPECT_EQ(p.sense[2], key);
    EXPECT_EQ(p.sense[12], asc);
}

// Runs READ(10) and WRITE(10) against the end of the disk, the buffer's size and direction, and
// write protection. The rows sit on the edges: 126 + 2 ends exactly at block 128 and passes, while
// 127 + 2 does not.
TEST(TestblkScsi, ReadWriteRangeAndBuffer)
{
    const struct {
        const char *what;
        const testblk_scsi_disk *disk;
        cdb c;
        unsigned int buf_len;
        bool data_out;
        want w;
        u64 pos;
        unsigned int len;
    } cases[] = {
        {"read the first block", &disk512, cdb::rw10(READ_10, 0, 1), 512, false, want::good, 0, 512},
        {"read the last 2 blocks", &disk512, cdb::rw10(READ_10, 126, 2), 1024, false, want::good, 126 * 512, 1024},
        {"write the last block", &disk512, cdb::rw10(WRITE_10, 127, 1), 512, true, want::good, 127 * 512, 512},
        {"buffer longer than the blocks", &disk512, cdb::rw10(READ_10, 4, 2), 4096, false, want::good, 2048, 1024},
        {"4 KiB blocks address 4 KiB", &disk4k, cdb::rw10(READ_10, 3, 2), 8192, false, want::good, 3 * 4096, 8192},
        {"zero blocks move nothing", &disk512, cdb::rw10(WRITE_10, 10, 0), 0, false, want::good, 0, 0},
        {"one block past the end", &disk512, cdb::rw10(READ_10, 127, 2), 1024, false, want::lba_range, 0, 0},
        {"start at the end", &disk512, cdb::rw10(WRITE_10, 128, 1), 512, true, want::lba_range, 0, 0},
        {"zero blocks at the end", &disk512, cdb::rw10(READ_10, 128, 0), 0, false, want::lba_range, 0, 0},
        {"4 KiB blocks: 16 is past the end", &disk4k, cdb::rw10(READ_10, 15, 2), 8192, false, want::lba_range, 0, 0},
        {"largest address", &disk512, cdb::rw10(READ_10, 0xffffffff, 0xffff), 512, false, want::lba_range, 0, 0},
        {"write to a read-only disk", &disk_ro, cdb::rw10(WRITE_10, 0, 1), 512, true, want::protect, 0, 0},
        {"read from a read-only disk", &disk_ro, cdb::rw10(READ_10, 0, 1), 512, false, want::good, 0, 512},
        {"buffer shorter than the blocks", &disk512, cdb::rw10(READ_10, 0, 2), 1023, false, want::host_error, 0, 0},
        {"read into a buffer going out", &disk512, cdb::rw10(READ_10, 0, 1), 512, true, want::host_error, 0, 0},
        {"write from a buffer coming in", &disk512, cdb::rw10(WRITE_10, 0, 1), 512, false, want::host_error, 0, 0},
    };
    for (const auto &c : cases) {
        testblk_scsi_plan p;
        testblk_scsi_decode(c.disk, c.c.b, c.c.len, c.buf_len, c.data_out, &p);
        expect_outcome(p, c.w, c.what);
        // A good row with length 0 has to leave the plan without a transfer, so pos and len are
        // compared only where bytes move.
        if (c.w == want::good && c.len) {
            EXPECT_EQ(p.xfer, c.c.b[0] == WRITE_10 ? testblk_xfer::medium_write
                                                    : testblk_xfer::medium_read) << c.what;
            EXPECT_EQ(p.pos, c.pos) << c.what;
            EXPECT_EQ(p.len, c.len) << c.what;
        } else if (c.w == want::good) {
            EXPECT_EQ(p.xfer, testblk_xfer::none) << c.what;
        }
    }
}

// Covers the commands that answer from the plan's reply buffer or move nothing, and the refusals
// by opcode, length and field. The cut rows use known opcodes, so they fail on length, while
// READ(16) fails on its opcode despite its full 16 bytes.
TEST(TestblkScsi, OtherCommands)
{
    const struct {
        const char *what;
        cdb c;
        unsigned int buf_len;
        bool data_out;
        want w;
        unsigned int len;       // reply bytes
    } cases[] = {
        {"TEST UNIT READY", cdb::six(TEST_UNIT_READY), 0, false, want::good, 0},
        {"INQUIRY, room for all", cdb::six(INQUIRY, 0, 0, 96), 96, false, want::good, 36},
        {"INQUIRY, allocation 5", cdb::six(INQUIRY, 0, 0, 5), 96, false, want::good, 5},
        {"INQUIRY, buffer 20", cdb::six(INQUIRY, 0, 0, 255), 20, false, want::good, 20},
        {"INQUIRY for a product data page", cdb::six(INQUIRY, 1, 0x80, 96), 96, false, want::invalid_field, 0},
        {"INQUIRY with a page but no EVPD", cdb::six(INQUIRY, 0, 0x80, 96), 96, false, want::invalid_field, 0},
        {"INQUIRY into a buffer going out", cdb::six(INQUIRY, 0, 0, 96), 96, true, want::host_error, 0},
        {"READ CAPACITY", cdb::ten(READ_CAPACITY), 8, false, want::good, 8},
        {"READ CAPACITY, buffer 4", cdb::ten(READ_CAPACITY), 4, false, want::good, 4},
        {"INQUIRY cut to 5 bytes", {{INQUIRY}, 5}, 96, false, want::invalid_field, 0},
        {"READ(10) cut to 6 bytes", {{READ_10}, 6}, 512, false, want::invalid_field, 0},
        {"empty command block", {{}, 0}, 0, false, want::illegal_opcode, 0},
        {"REQUEST SENSE", cdb::six(REQUEST_SENSE), 18, false, want::illegal_opcode, 0},
        {"MODE SENSE(6)", cdb::six(MODE_SENSE), 18, false, want::illegal_opcode, 0},
        {"READ(16)", {{READ_16}, 16}, 512, false, want::illegal_opcode, 0},
        {"WRITE(6)", cdb::six(WRITE_6), 512, true, want::illegal_opcode, 0},
        {"vendor code", cdb::six(0xc0), 0, false, want::illegal_opcode, 0},
    };
    for (const auto &c : cases) {
        testblk_scsi_plan p;
        testblk_scsi_decode(&disk512, c.c.b, c.c.len, c.buf_len, c.data_out, &p);
        expect_outcome(p, c.w, c.what);
        // The good rows with a length are the INQUIRY and READ CAPACITY ones, where len is what is
        // left after the allocation length and the buffer have cut the reply.
        if (c.w == want::good && c.len) {
            EXPECT_EQ(p.xfer, testblk_xfer::reply) << c.what;
            EXPECT_EQ(p.len, c.len) << c.what;
        } else if (c.w == want::good) {
            EXPECT_EQ(p.len, 0u) << c.what;
        }
    }
}

TEST(TestblkScsi, InquiryData)
{
    // Allocation length and buffer are both exactly the 36 bytes of the standard data, so nothing
    // is cut.
    cdb c = cdb::six(INQUIRY, 0, 0, 36);
    testblk_scsi_plan p;
    testblk_scsi_decode(&disk512, c.b, c.len, 36, false, &p);
    ASSERT_EQ(p.reply_len, 36u);
    EXPECT_EQ(p.reply[0], TYPE_DISK);
    EXPECT_EQ(p.reply[1], 0);           // not removable
    EXPECT_EQ(p.reply[3] & 0xf, 2);     // response data format
    EXPECT_EQ(p.reply[4], 31);          // bytes after byte 4
    EXPECT_EQ(std::string((const char *)p.reply + 8, 8), "TOVRA   ");
    EXPECT_EQ(std::string((const char *)p.reply + 16, 16), "TESTBLK RAM DISK");
}

// Decodes the big-endian reply by hand. The last two rows straddle the 32-bit limit: 2^32 blocks
// end at 0xffffffff, which is a real address, and 2^32 + 8 blocks give the same value as the mark
// for too large.
TEST(TestblkScsi, CapacityData)
{
    const struct {
        u64 sectors;
        unsigned int bs;
        u32 last, len;
    } cases[] = {
        {128, 512, 127, 512},
        {128, 4096, 15, 4096},
        {1, 512, 0, 512},
        {(1ULL << 32) + 8, 512, 0xffffffff, 512},   // too large for 32 bits
        {(1ULL << 32), 512, 0xffffffff, 512},       // last block 2^32 - 1 fits
    };
    for (const auto &c : cases) {
        testblk_scsi_disk d = {c.sectors, c.bs, false, nullptr, nullptr};
        cdb cmd = cdb::ten(READ_CAPACITY);
        testblk_scsi_plan p;
        testblk_scsi_decode(&d, cmd.b, cmd.len, 8, false, &p);
        // The top byte is widened to u32 before its shift, because a byte promotes to int and a
        // value of 0x80 or more would reach the sign bit.
        u32 last = (u32)p.reply[0] << 24 | p.reply[1] << 16 | p.reply[2] << 8 | p.reply[3];
        u32 len = (u32)p.reply[4] << 24 | p.reply[5] << 16 | p.reply[6] << 8 | p.reply[7];
        EXPECT_EQ(last, c.last) << c.sectors << " sectors";
        EXPECT_EQ(len, c.len) << c.sectors << " sectors";
    }
}

// Fails a decoded 8-block transfer after done bytes. 1536 bytes are three blocks of 512, so a read
// from block 10 failed in block 13.
TEST(TestblkScsi, MediumErrorNamesTheFailingBlock)
{
    const struct {
        u8 op;
        u32 lba;
        unsigned int done;
        u8 asc;
        u32 bad;
    } cases[] = {
        {READ_10, 10, 0, ASC_UNRECOVERED_READ_ERROR, 10},
        {READ_10, 10, 1536, ASC_UNRECOVERED_READ_ERROR, 13},
        {WRITE_10, 100, 512, ASC_WRITE_ERROR, 101},
    };
    for (const auto &c : cases) {
        cdb cmd = cdb::rw10(c.op, c.lba, 8);
        testblk_scsi_plan p;
        // The 4096-byte buffer holds exactly the 8 blocks, and the direction follows the opcode;
        // otherwise the decode would give a host error and leave no medium transfer to fail.
        testblk_scsi_decode(&disk512, cmd.b, cmd.len, 4096, c.op == WRITE_10, &p);
        testblk_scsi_medium_error(&disk512, &p, c.done);
        EXPECT_EQ(p.status, SAM_STAT_CHECK_CONDITION);
        ASSERT_EQ(p.sense_len, SCSI_SENSE_FIXED_LEN);
        EXPECT_EQ(p.sense[0], SCSI_SENSE_FIXED_CURRENT | SCSI_SENSE_VALID);
        EXPECT_EQ(p.sense[2], MEDIUM_ERROR);
        EXPECT_EQ(p.sense[12], c.asc);
        u32 info = (u32)p.sense[3] << 24 | p.sense[4] << 16 | p.sense[5] << 8 | p.sense[6];
        EXPECT_EQ(info, c.bad);
        // The bytes moved before the failure stay reported, although the sense set-up clears len
        // on its way.
        EXPECT_EQ(p.len, c.done);
    }
}

} // namespace
