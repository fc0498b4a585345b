// The SCSI command filter: which operation codes pass with a read-only
// open, a writable open and CAP_SYS_RAWIO.
#include <gtest/gtest.h>
#include <tovra/scsi_ioctl.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include "host_doubles.h"

namespace {

class CmdFilter : public ::testing::Test {
protected:
    void SetUp() override
    {
        blk_set_cmd_filter_defaults(&blk_default_cmd_filter);
        host_may_rawio = false;
    }
    void TearDown() override { host_may_rawio = true; }
    static int verify(u8 op, bool writable)
    {
        unsigned char cdb[16] = { op };
        // Callers pass the open mode masked with its write bit: any non-zero value.
        return blk_verify_command(cdb, writable ? 0x2 : 0);
    }
};

TEST_F(CmdFilter, OpcodesByOpenMode)
{
    const struct {
        u8 op;
        int read_only, writable;
    } cases[] = {
        {0x00, 0, 0},           // TEST UNIT READY
        {0x12, 0, 0},           // INQUIRY
        {0x25, 0, 0},           // READ CAPACITY(10)
        {0x28, 0, 0},           // READ(10)
        {0x1b, 0, 0},           // START STOP UNIT
        {0xbe, 0, 0},           // READ CD
        {0xa3, 0, 0},           // MAINTENANCE IN / SEND KEY: in both sets
        {0x2a, -EPERM, 0},      // WRITE(10)
        {0x0a, -EPERM, 0},      // WRITE(6)
        {0x35, -EPERM, 0},      // SYNCHRONIZE CACHE(10)
        {0x04, -EPERM, 0},      // FORMAT UNIT
        {0xea, -EPERM, 0},      // WRITE LONG(2)
        {0x01, -EPERM, -EPERM}, // REZERO UNIT: in neither set
        {0x1d, -EPERM, -EPERM}, // SEND DIAGNOSTIC
        {0x3b, -EPERM, -EPERM}, // WRITE BUFFER
        {0xa5, -EPERM, -EPERM}, // MOVE MEDIUM
        {0xc0, -EPERM, -EPERM}, // vendor specific
        {0xff, -EPERM, -EPERM},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(verify(c.op, false), c.read_only) << "opcode " << (int)c.op;
        EXPECT_EQ(verify(c.op, true), c.writable) << "opcode " << (int)c.op;
    }
}

TEST_F(CmdFilter, RawIoPassesEverything)
{
    host_may_rawio = true;
    for (int op = 0; op < 256; op++) {
        EXPECT_EQ(verify((u8)op, false), 0) << "opcode " << op;
        EXPECT_EQ(verify((u8)op, true), 0) << "opcode " << op;
    }
}

// The whole table: 43 read-safe codes, 28 write-safe ones, one (0xa3) in
// both; a code dropped or mistyped changes a count.
TEST_F(CmdFilter, SetSizes)
{
    int read_only = 0, writable = 0;
    for (int op = 0; op < 256; op++) {
        read_only += verify((u8)op, false) == 0;
        writable += verify((u8)op, true) == 0;
    }
    EXPECT_EQ(read_only, 43);
    EXPECT_EQ(writable, 43 + 28 - 1);
}

// Defaults fill a filter from nothing, whatever it held.
TEST_F(CmdFilter, DefaultsReplaceOldContents)
{
    struct blk_cmd_filter f;
    memset(&f, 0xff, sizeof(f));
    blk_set_cmd_filter_defaults(&f);
    EXPECT_TRUE(test_bit(0x28, f.read_ok));
    EXPECT_FALSE(test_bit(0x2a, f.read_ok));
    EXPECT_TRUE(test_bit(0x2a, f.write_ok));
    EXPECT_FALSE(test_bit(0xff, f.write_ok));
}

TEST(ScsiCommandSize, ByGroup)
{
    const struct {
        u8 op;
        int size;
    } cases[] = {
        {0x00, 6}, {0x1f, 6}, {0x28, 10}, {0x5a, 10}, {0x7f, 12},
        {0x88, 16}, {0x9e, 16}, {0xa8, 12}, {0xbe, 12}, {0xc0, 10}, {0xff, 10},
    };
    for (const auto &c : cases)
        EXPECT_EQ(COMMAND_SIZE(c.op), c.size) << "opcode " << (int)c.op;
}

} // namespace
