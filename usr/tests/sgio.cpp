// SCSI pass-through on the RAM test disk: INQUIRY, TEST UNIT READY, READ
// CAPACITY, READ(10) and WRITE(10) through SG_IO and through the disk's bsg
// node, with the data, status and sense checked; the command filter with and
// without CAP_SYS_RAWIO; bad headers; the legacy and packet calls.
//
// Usage: sgio DISK [BSG]. DISK is a request-based or multi-queue test disk,
// BSG its /dev/bsg node. Without arguments it checks that a bio-based disk
// (/dev/testblk0) refuses pass-through. It mounts devtmpfs on /dev for the
// nodes.
#include <tovra_user.h>
#include <tovra_user_tty.h>
#include <tovra_user_check.h>
#include <uapi/tovra/blkdev_ioctl.h>
#include <uapi/tovra/bsg.h>
#include <uapi/tovra/capability.h>
#include <uapi/tovra/cdrom.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/poll.h>
#include <uapi/tovra/scsi.h>
#include <uapi/tovra/sg.h>

namespace {

// Both the unit of every length below and the block size that READ CAPACITY has to report. main
// also divides the disk's byte size by it to get the block count.
constexpr unsigned int BS = 512;

// SCSI_IOCTL_SEND_COMMAND's record with room for its data.
struct legacy {
    // inlen counts data bytes sent after the command, outlen the reply bytes wanted back. The
    // command itself starts at data[0], and the reply or sense is written over it, so data must be
    // set up again before each new command.
    unsigned int inlen, outlen;
    u8 data[64];
};
// The call is handed a legacy but reads it as a scsi_ioctl_command, so data has to sit at the same
// offset in both, or the command would be taken from the wrong bytes.
static_assert(__builtin_offsetof(legacy, data) == __builtin_offsetof(scsi_ioctl_command, data));

// i * 7 repeats every 256 bytes, so without the i >> 9 term all 512-byte blocks would be equal and
// a transfer with swapped blocks would pass. With seed 0x31, byte 0 is 0x31 and byte 512 is 0x32.
void fill(u8 *p, unsigned int n, u8 seed)
{
    for (unsigned int i = 0; i < n; i++)
        p[i] = (u8)(seed + i * 7 + (i >> 9));
}

// SCSI fields are big-endian: 16 is stored as 00 00 00 10, whatever the byte order of the CPU.
void put32(u8 *p, u32 v) { p[0] = (u8)(v >> 24); p[1] = (u8)(v >> 16); p[2] = (u8)(v >> 8); p[3] = (u8)v; }
// The bytes are widened to u32 before the shift, so a first byte of 0x80 or more does not land in
// the sign bit of an int.
u32 get32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// Ten-byte layout: opcode in byte 0, block address in bytes 2 to 5, block count in bytes 7 and 8,
// the rest zero. cdb10(WRITE_10, 16, 8) gives b[5] = 16 and b[8] = 8. The count is in blocks,
// while the dxfer_len that goes with it is in bytes.
struct cdb10 {
    u8 b[10] = {};
    cdb10(u8 op, u32 lba = 0, u16 count = 0)
    {
        b[0] = op;
        put32(b + 2, lba);
        b[7] = (u8)(count >> 8);
        b[8] = (u8)count;
    }
};

// Six-byte layout with the allocation length in bytes 3 and 4: 96 gives b[3] = 0 and b[4] = 0x60.
// The length should match the buffer passed along with the command.
struct cdb6 {
    u8 b[6] = {};
    explicit cdb6(u8 op, u16 alloc = 0)
    {
        b[0] = op;
        b[3] = (u8)(alloc >> 8);
        b[4] = (u8)alloc;
    }
};

// ---- capabilities -----------------------------------------------------------

void set_rawio(bool on)
{
    // Version 3 of the capability interface moves 64 bits in two 32-bit halves, hence d[2].
    // CAP_SYS_RAWIO is below 32 and so lies in d[0]. Pid 0 means the caller.
    __user_cap_header_struct h = { _TOVRA_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct d[2];
    // The current sets are read first and one effective bit is changed. The permitted set keeps
    // the capability, which is what lets a later set_rawio(true) raise it again.
    u_capget(&h, d);
    if (on)
        d[0].effective |= 1u << CAP_SYS_RAWIO;
    else
        d[0].effective &= ~(1u << CAP_SYS_RAWIO);
    u_capset(&h, d);
}

// ---- SG_IO ------------------------------------------------------------------

struct sg {
    // The header points at the caller's command and buffer, which must outlive run(), and at this
    // object's own sense array, so a copy of an sg would still point at the sense bytes of the
    // first one. Tests that need a bad or unusual field change h between construction and run().
    sg_io_hdr h;
    u8 sense[32];

    sg(const u8 *cdb, unsigned char len, int dir, void *buf, unsigned int n)
    {
        __builtin_memset(&h, 0, sizeof(h));
        // 0xee marks sense bytes that nobody wrote; the MODE SENSE test uses it to see where the
        // copy stopped.
        __builtin_memset(sense, 0xee, sizeof(sense));
        h.interface_id = 'S';
        h.cmd_len = len;
        h.cmdp = (unsigned char *)cdb;
        h.dxfer_direction = dir;
        h.dxferp = buf;
        h.dxfer_len = n;
        h.sbp = sense;
        h.mx_sb_len = sizeof(sense);
    }
    long run(long fd) { return t_ioctlp(fd, SG_IO, &h); }
};

// The ioctl returning 0 says that the command was carried out, not that it succeeded, so callers
// check both. The residue is left out here because some good commands have one.
bool good(const sg_io_hdr &h)
{
    return h.status == SAM_STAT_GOOD && h.host_status == 0 && h.driver_status == 0 &&
           h.info == SG_INFO_OK && h.sb_len_wr == 0;
}

// CHECK CONDITION with fixed-format sense of this key and code.
bool sense_is(const sg_io_hdr &h, const u8 *sense, u8 key, u8 asc)
{
    // masked_status is the status byte shifted right by one, so CHECK CONDITION, 2, shows up as 1.
    // At least 14 sense bytes are required because the additional code is read from byte 12. The
    // mask on sense[0] drops the valid bit, which may be set or clear.
    return h.status == SAM_STAT_CHECK_CONDITION && h.masked_status == 1 &&
           h.driver_status == DRIVER_SENSE && h.info == SG_INFO_CHECK && h.sb_len_wr >= 14 &&
           (sense[0] & 0x7f) == SCSI_SENSE_FIXED_CURRENT && sense[2] == key && sense[12] == asc;
}

void sg_commands(long fd, u64 blocks)
{
    int ver = 0;
    expect("SG_GET_VERSION_NUM", t_ioctlp(fd, SG_GET_VERSION_NUM, &ver), 0);
    expect("interface version", ver, SG_VERSION_NUM);

    {
        cdb6 c(TEST_UNIT_READY);
        sg s(c.b, 6, SG_DXFER_NONE, nullptr, 0);
        expect("TEST UNIT READY", s.run(fd), 0);
        check("TEST UNIT READY status GOOD", good(s.h), "status");
    }
    {
        u8 buf[96];
        __builtin_memset(buf, 0x5a, sizeof(buf));
        cdb6 c(INQUIRY, sizeof(buf));
        sg s(c.b, 6, SG_DXFER_FROM_DEV, buf, sizeof(buf));
        expect("INQUIRY", s.run(fd), 0);
        check("INQUIRY status GOOD", good(s.h), "status");
        // The buffer is larger than the reply on purpose, so the residue must be the 96 bytes
        // offered less the bytes the disk sent.
        expect("INQUIRY resid", s.h.resid, (long)sizeof(buf) - SCSI_INQUIRY_LEN);
        // Byte 4 holds the number of bytes that follow it, hence the length less 5. Vendor and
        // product are space-padded to 8 and 16 bytes, without a terminating zero, so they are
        // compared by length.
        bool data = buf[0] == TYPE_DISK && buf[4] == SCSI_INQUIRY_LEN - 5 &&
                    !u_memcmp(buf + 8, "TOVRA   ", 8) && !u_memcmp(buf + 16, "TESTBLK RAM DISK", 16);
        check("INQUIRY data", data, "vendor, product or length");
    }
    {
        u8 buf[8];
        cdb10 c(READ_CAPACITY);
        sg s(c.b, 10, SG_DXFER_FROM_DEV, buf, sizeof(buf));
        expect("READ CAPACITY", s.run(fd), 0);
        // The command returns the address of the last block, not the number of blocks: a disk of
        // 2048 blocks answers 2047.
        expect("READ CAPACITY last block", get32(buf), (long)(blocks - 1));
        expect("READ CAPACITY block length", get32(buf + 4), BS);
    }

    // WRITE(10) then READ(10) of the same blocks; a read of the blocks
    // before shows the write stayed inside its range.
    static u8 out[8 * BS], in[8 * BS], before[BS];
    fill(out, sizeof(out), 0x31);
    {
        // Block 15 has to be saved before the write to blocks 16 to 23, because the later
        // comparison is against whatever it held, not against a known pattern.
        cdb10 c(READ_10, 15, 1);
        sg s(c.b, 10, SG_DXFER_FROM_DEV, before, BS);
        expect("READ(10) of the block before", s.run(fd), 0);
    }
    {
        cdb10 c(WRITE_10, 16, 8);
        sg s(c.b, 10, SG_DXFER_TO_DEV, out, sizeof(out));
        expect("WRITE(10)", s.run(fd), 0);
        check("WRITE(10) status GOOD", good(s.h), "status");
        expect("WRITE(10) resid", s.h.resid, 0);
    }
    {
        // Cleared so that bytes left from earlier cannot pass for a successful read.
        __builtin_memset(in, 0, sizeof(in));
        cdb10 c(READ_10, 16, 8);
        sg s(c.b, 10, SG_DXFER_FROM_DEV, in, sizeof(in));
        expect("READ(10)", s.run(fd), 0);
        bool same = good(s.h) && !u_memcmp(in, out, sizeof(out));
        check("READ(10) returns what WRITE(10) wrote", same, "data differ");
    }
    {
        u8 again[BS];
        cdb10 c(READ_10, 15, 1);
        sg s(c.b, 10, SG_DXFER_FROM_DEV, again, BS);
        bool kept = s.run(fd) == 0 && !u_memcmp(again, before, BS);
        check("WRITE(10) leaves the block before alone", kept, "block 15 changed");
    }
    {
        // Into two pieces of a vector, the first not block-sized.
        static u8 a[700], b[8 * BS];
        // With a vector, dxferp points at the array and dxfer_len is the sum of the pieces: 700 +
        // 1348 = 2048 bytes, four blocks. The split falls 188 bytes into the second block, so one
        // block has to be spread over both pieces.
        sg_iovec iov[2] = { { a, sizeof(a) }, { b, 4 * BS - sizeof(a) } };
        cdb10 c(READ_10, 16, 4);
        sg s(c.b, 10, SG_DXFER_FROM_DEV, iov, 4 * BS);
        s.h.iovec_count = 2;
        expect("READ(10) into a vector", s.run(fd), 0);
        bool same = !u_memcmp(a, out, sizeof(a)) && !u_memcmp(b, out + sizeof(a), 4 * BS - sizeof(a));
        check("vector data", same, "data differ");
    }
    {
        // Buffer longer than the blocks: the rest is the residue.
        cdb10 c(READ_10, 16, 2);
        // The command asks for 2 blocks, 1024 bytes, and the buffer offers 2048, which leaves a
        // residue of 1024.
        sg s(c.b, 10, SG_DXFER_FROM_DEV, in, 4 * BS);
        expect("READ(10) with a longer buffer", s.run(fd), 0);
        expect("READ(10) resid", s.h.resid, 2 * BS);
    }

    // Sense data: an address past the end, an unsupported command, a short
    // sense buffer.
    {
        // Starts on the last valid block, so the first of the two blocks exists and the second
        // does not. The residue must be the whole 1024 bytes: the valid block is not delivered
        // either.
        cdb10 c(READ_10, (u32)blocks - 1, 2);
        sg s(c.b, 10, SG_DXFER_FROM_DEV, in, 2 * BS);
        expect("READ(10) past the end: the call succeeds", s.run(fd), 0);
        bool sense = sense_is(s.h, s.sense, ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE) &&
                     s.h.sb_len_wr == SCSI_SENSE_FIXED_LEN && s.h.resid == 2 * BS;
        check("READ(10) past the end: LBA out of range", sense, "sense");
    }
    {
        // The address equals the block count, the first one past the end. With a count of 0 no
        // data moves, so the address alone has to cause the refusal.
        cdb10 c(WRITE_10, (u32)blocks, 0);
        sg s(c.b, 10, SG_DXFER_NONE, nullptr, 0);
        expect("WRITE(10) at the end, no blocks", s.run(fd), 0);
        bool sense = sense_is(s.h, s.sense, ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
        check("WRITE(10) at the end: LBA out of range", sense, "sense");
    }
    {
        u8 buf[64];
        cdb6 c(MODE_SENSE, sizeof(buf));
        sg s(c.b, 6, SG_DXFER_FROM_DEV, buf, sizeof(buf));
        // sense_is cannot be used here, since it wants 14 bytes. With room for 8, the key in byte
        // 2 still arrives and byte 8 must keep its 0xee filler.
        s.h.mx_sb_len = 8;
        expect("MODE SENSE", s.run(fd), 0);
        bool sense = s.h.status == SAM_STAT_CHECK_CONDITION && s.h.sb_len_wr == 8 &&
                     s.sense[2] == ILLEGAL_REQUEST && s.sense[8] == 0xee;
        check("MODE SENSE: invalid opcode, sense cut to mx_sb_len", sense, "sense");
    }
}

void sg_bad_headers(long fd)
{
    u8 buf[BS];
    // A valid read of block 0. Most cases below spoil one field of an otherwise good request, so
    // that the error can be put down to that field.
    cdb10 rd(READ_10, 0, 1);

    {
        sg s(rd.b, 10, SG_DXFER_FROM_DEV, buf, BS);
        s.h.interface_id = 'Q';
        expect("bad interface id", s.run(fd), -EINVAL);
    }
    {
        u8 big[20] = { READ_10 };
        sg s(big, 20, SG_DXFER_FROM_DEV, buf, BS);
        expect("20-byte command", s.run(fd), -EINVAL);
    }
    {
        // 0x7ffffe00 is the largest multiple of 512 that fits a signed int, so the request is
        // refused for its size and not for its alignment.
        sg s(rd.b, 10, SG_DXFER_FROM_DEV, buf, 0x7ffffe00);
        expect("dxfer_len over the queue limit", s.run(fd), -EIO);
    }
    {
        sg s(rd.b, 10, SG_DXFER_UNKNOWN, buf, BS);
        expect("unknown direction with data", s.run(fd), -EINVAL);
    }
    // p_ioctl passes the argument as a plain number. 16 lies in the unmapped first page, and
    // 0xc0000000 is taken as the start of the kernel's half of the address space.
    expect("header at a bad address", p_ioctl(fd, SG_IO, 16), -EFAULT);
    expect("header in kernel space", p_ioctl(fd, SG_IO, 0xc0000000), -EFAULT);
    {
        sg s(rd.b, 10, SG_DXFER_FROM_DEV, buf, BS);
        s.h.cmdp = (unsigned char *)16;
        expect("command block at a bad address", s.run(fd), -EFAULT);
    }
    {
        sg s(rd.b, 10, SG_DXFER_FROM_DEV, (void *)0xc0000000, BS);
        long r = s.run(fd);
        // Either error is accepted; what matters is that the read does not go through.
        check("data buffer in kernel space refused", r == -EFAULT || r == -EINVAL, "not refused");
    }
    {
        // The command has to fail on the disk for this test to work: a good command writes no
        // sense and would leave the bad pointer untouched. The address far past the end makes sure
        // there is sense to copy out.
        cdb10 past(READ_10, 0xfffffff0, 1);
        sg s(past.b, 10, SG_DXFER_FROM_DEV, buf, BS);
        s.h.sbp = (unsigned char *)16;
        expect("sense buffer at a bad address", s.run(fd), -EFAULT);
    }
    {
        sg_iovec iov[1] = { { (void *)16, BS } };
        sg s(rd.b, 10, SG_DXFER_FROM_DEV, iov, BS);
        s.h.iovec_count = 1;
        long r = s.run(fd);
        check("vector piece at a bad address refused", r == -EFAULT || r == -EINVAL, "not refused");
        // The same header again, still with one piece, but now the array itself is unreadable
        // rather than the buffer it names.
        s.h.dxferp = (void *)16;
        expect("vector at a bad address", s.run(fd), -EFAULT);
    }
}

// The command filter: open mode and CAP_SYS_RAWIO.
void sg_filter(const char *disk)
{
    u8 buf[BS];
    cdb10 wr(WRITE_10, 40, 1);
    cdb10 wrbuf(0x3b);          // WRITE BUFFER: in neither set
    u8 inq[36];
    cdb6 c_inq(INQUIRY, sizeof(inq));
    fill(buf, BS, 0x77);

    // Two opens of the same disk, because the filter's answer depends on the mode of the file the
    // command is sent through.
    long ro = p_open(disk, O_RDONLY);
    long rw = p_open(disk, O_RDWR);
    if (ro < 0 || rw < 0) {
        check("open for the filter", false, "open failed");
        return;
    }

    // The tests down to set_rawio(true) run without the capability. Nothing in between returns
    // early, so it is put back on every path that drops it.
    set_rawio(false);
    {
        sg s(c_inq.b, 6, SG_DXFER_FROM_DEV, inq, sizeof(inq));
        expect("no rawio, read-only open: INQUIRY", s.run(ro), 0);
    }
    {
        sg s(wr.b, 10, SG_DXFER_TO_DEV, buf, BS);
        // WRITE(10) is allowed without rawio if the file is open for writing. The same command is
        // sent through both files, so the open mode is the one difference between this refusal and
        // the success below.
        expect("no rawio, read-only open: WRITE(10) refused", s.run(ro), -EFAULT);
    }
    {
        sg s(wr.b, 10, SG_DXFER_TO_DEV, buf, BS);
        expect("no rawio, writable open: WRITE(10)", s.run(rw), 0);
        check("no rawio, writable open: WRITE(10) GOOD", good(s.h), "status");
    }
    {
        sg s(wrbuf.b, 10, SG_DXFER_NONE, nullptr, 0);
        // A writable open does not help an opcode that is in neither set. SG_IO is expected to
        // report the filter's refusal as -EFAULT, whereas the legacy call below gives -EPERM.
        expect("no rawio, writable open: WRITE BUFFER refused", s.run(rw), -EFAULT);
    }
    {
        // The legacy call reports the filter's own answer.
        legacy sic = { 0, 0, { 0x3b } };
        expect("no rawio: legacy WRITE BUFFER refused",
               t_ioctlp(rw, SCSI_IOCTL_SEND_COMMAND, &sic), -EPERM);
    }
    set_rawio(true);
    {
        // Allowed now: it reaches the disk, which does not know it.
        sg s(wrbuf.b, 10, SG_DXFER_NONE, nullptr, 0);
        // Sent through the read-only file: with the capability neither the open mode nor the
        // opcode matters. The call returns 0 and the refusal now comes from the disk, as sense.
        expect("rawio, read-only open: WRITE BUFFER sent", s.run(ro), 0);
        bool sense = sense_is(s.h, s.sense, ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
        check("rawio: WRITE BUFFER reaches the disk (invalid opcode)", sense, "sense");
    }
    {
        sg s(wr.b, 10, SG_DXFER_TO_DEV, buf, BS);
        expect("rawio, read-only open: WRITE(10)", s.run(ro), 0);
    }
    p_close(ro);
    p_close(rw);
}

void sg_other_calls(long fd)
{
    // Legacy pass-through: INQUIRY out over the data.
    legacy sic;
    __builtin_memset(&sic, 0, sizeof(sic));
    // 36 bytes are asked for twice: outlen tells the kernel how much to copy back, and data[4] is
    // the allocation length inside the INQUIRY command.
    sic.outlen = 36;
    sic.data[0] = INQUIRY;
    sic.data[4] = 36;
    expect("legacy INQUIRY", t_ioctlp(fd, SCSI_IOCTL_SEND_COMMAND, &sic), 0);
    bool data = !u_memcmp(sic.data + 8, "TOVRA   ", 8);
    check("legacy INQUIRY data", data, "vendor");
    // One more than 4096, so the length itself is what should be refused.
    sic.inlen = 4097;
    expect("legacy inlen 4097", t_ioctlp(fd, SCSI_IOCTL_SEND_COMMAND, &sic), -EINVAL);
    expect("legacy null", p_ioctl(fd, SCSI_IOCTL_SEND_COMMAND, 0), -EINVAL);
    // A failing command returns its status byte and the sense over the data.
    __builtin_memset(&sic, 0, sizeof(sic));
    // The failing command makes the ioctl return a positive status byte instead of 0 or a negative
    // error, so the expected value is the status. The sense key is then found at data[2], where
    // the command's own bytes were.
    sic.outlen = 18;
    sic.data[0] = MODE_SENSE;
    expect("legacy MODE SENSE: CHECK CONDITION",
           t_ioctlp(fd, SCSI_IOCTL_SEND_COMMAND, &sic), SAM_STAT_CHECK_CONDITION);
    expect("legacy sense key", sic.data[2], ILLEGAL_REQUEST);

    // The packet call: unknown direction with a buffer is refused.
    u8 buf[64];
    cdrom_generic_command cgc;
    __builtin_memset(&cgc, 0, sizeof(cgc));
    cgc.cmd[0] = INQUIRY;
    cgc.cmd[4] = 36;
    cgc.buffer = buf;
    cgc.buflen = 36;
    // The refused packet is sent again below with nothing but the direction changed, which shows
    // that the direction caused the -EINVAL.
    cgc.data_direction = CGC_DATA_UNKNOWN;
    expect("packet with unknown direction", t_ioctlp(fd, CDROM_SEND_PACKET, &cgc), -EINVAL);
    cgc.data_direction = CGC_DATA_READ;
    expect("packet INQUIRY", t_ioctlp(fd, CDROM_SEND_PACKET, &cgc), 0);
    // buflen goes in as the buffer size, 36, and comes back as the bytes not transferred, 0 for a
    // full reply. It must be set again before the structure is used for another packet.
    expect("packet INQUIRY residue", cgc.buflen, 0);
    expect("packet INQUIRY stat", cgc.stat, 0);

    // Settings.
    int v = 500;
    expect("SG_SET_TIMEOUT", t_ioctlp(fd, SG_SET_TIMEOUT, &v), 0);
    // The set call takes a pointer, but the get call returns the timeout as its result, hence the
    // null argument.
    expect("SG_GET_TIMEOUT", t_ioctlp(fd, SG_GET_TIMEOUT, nullptr), 500);
    v = -1;
    expect("SG_SET_RESERVED_SIZE negative", t_ioctlp(fd, SG_SET_RESERVED_SIZE, &v), -EINVAL);
    v = 4096;
    expect("SG_SET_RESERVED_SIZE", t_ioctlp(fd, SG_SET_RESERVED_SIZE, &v), 0);
    // Cleared so that the 4096 checked below must have come from the call and not from the value
    // just set.
    v = 0;
    expect("SG_GET_RESERVED_SIZE", t_ioctlp(fd, SG_GET_RESERVED_SIZE, &v), 0);
    expect("reserved size kept", v, 4096);
    expect("SG_EMULATED_HOST", t_ioctlp(fd, SG_EMULATED_HOST, &v), 0);
    expect("emulated host", v, 1);
    expect("unknown SCSI call", p_ioctl(fd, 0x22ff, 0), -ENOTTY);
}

// ---- bsg --------------------------------------------------------------------

struct v4 {
    // Like sg, this keeps pointers to the caller's command and buffers and to its own resp. Copies
    // of h made for the bsg queue still point here, so the object must live until the records have
    // been read back.
    sg_io_v4 h;
    u8 resp[32];

    v4(const u8 *cdb, u32 len)
    {
        __builtin_memset(&h, 0, sizeof(h));
        __builtin_memset(resp, 0xee, sizeof(resp));
        h.guard = 'Q';
        h.request_len = len;
        // The address fields are 64 bits wide. Casting through u32 leaves the upper half zero,
        // which the tests for addresses beyond 32 bits then set on purpose.
        h.request = (u32)(unsigned long)cdb;
        h.response = (u32)(unsigned long)resp;
        h.max_response_len = sizeof(resp);
    }
    // in and out return the object so that they can be chained; calling both makes a request with
    // data in two directions.
    v4 &in(void *buf, u32 n)
    {
        h.din_xferp = (u32)(unsigned long)buf;
        h.din_xfer_len = n;
        return *this;
    }
    v4 &out(const void *buf, u32 n)
    {
        h.dout_xferp = (u32)(unsigned long)buf;
        h.dout_xfer_len = n;
        return *this;
    }
    long run(long fd) { return t_ioctlp(fd, SG_IO, &h); }
};

// A response_len of 0 means that no sense was written. Residues are not looked at, so callers
// check din_resid or dout_resid themselves.
bool v4_good(const sg_io_v4 &h)
{
    return h.device_status == 0 && h.transport_status == 0 && h.driver_status == 0 && h.info == 0 &&
           h.response_len == 0;
}

void bsg_sg_io(long fd)
{
    static u8 out[4 * BS], in[4 * BS];
    // bsg_queue reads blocks 64 and 65 back and rebuilds this pattern to compare them, so the seed
    // 0x93 and the address 64 must stay the same in both functions.
    fill(out, sizeof(out), 0x93);

    {
        u8 buf[64];
        cdb6 c(INQUIRY, sizeof(buf));
        v4 r(c.b, 6);
        r.in(buf, sizeof(buf));
        expect("bsg INQUIRY", r.run(fd), 0);
        // 64 bytes offered less the 36 of the reply leave a residue of 28.
        bool data = v4_good(r.h) && r.h.din_resid == (s32)(sizeof(buf) - 36) &&
                    !u_memcmp(buf + 16, "TESTBLK RAM DISK", 16);
        check("bsg INQUIRY data", data, "data or residue");
    }
    {
        cdb10 c(WRITE_10, 64, 4);
        v4 r(c.b, 10);
        r.out(out, sizeof(out));
        expect("bsg WRITE(10)", r.run(fd), 0);
        expect("bsg WRITE(10) dout_resid", r.h.dout_resid, 0);
    }
    {
        cdb10 c(READ_10, 64, 4);
        v4 r(c.b, 10);
        r.in(in, sizeof(in));
        expect("bsg READ(10)", r.run(fd), 0);
        bool same = v4_good(r.h) && !u_memcmp(in, out, sizeof(out));
        check("bsg READ(10) returns what bsg WRITE(10) wrote", same, "data differ");
    }
    {
        cdb10 c(READ_10, 0xfffffff0, 1);
        v4 r(c.b, 10);
        r.in(in, BS);
        // Room for 10 of the sense bytes: the key in byte 2 arrives, response_len says 10, and
        // resp[10] must still hold the 0xee filler.
        r.h.max_response_len = 10;
        expect("bsg READ(10) past the end", r.run(fd), 0);
        bool sense = r.h.device_status == SAM_STAT_CHECK_CONDITION && r.h.info == 1 &&
                     r.h.driver_status == DRIVER_SENSE && r.h.response_len == 10 &&
                     r.resp[2] == ILLEGAL_REQUEST && r.resp[10] == 0xee;
        check("bsg sense cut to max_response_len", sense, "sense");
    }

    // Bad records.
    cdb6 tur(TEST_UNIT_READY);
    {
        v4 r(tur.b, 6);
        r.h.guard = 'S';
        expect("bsg bad guard", r.run(fd), -EINVAL);
    }
    {
        v4 r(tur.b, 6);
        r.h.subprotocol = BSG_SUB_PROTOCOL_SCSI_TMF;
        expect("bsg subprotocol 1", r.run(fd), -EINVAL);
    }
    {
        v4 r(tur.b, 6);
        // TEST UNIT READY moves no data, but the record describes a buffer each way, and that
        // alone has to be refused.
        r.out(out, BS).in(in, BS);
        expect("bsg both directions", r.run(fd), -EOPNOTSUPP);
    }
    {
        v4 r(tur.b, 6);
        r.h.request = 16;
        expect("bsg command at a bad address", r.run(fd), -EFAULT);
    }
    {
        v4 r(tur.b, 6);
        // The low half is still a valid pointer. If the upper half were dropped, the command would
        // run and return 0, so -EFAULT proves that all 64 bits are checked.
        r.h.request |= 1ULL << 32;
        expect("bsg address beyond 32 bits", r.run(fd), -EFAULT);
    }
    {
        // Pointers without a length are not looked at.
        v4 r(tur.b, 6);
        r.h.dout_xferp = 1ULL << 40;
        r.h.din_xferp = ~0ULL;
        // This field does have a length, 32, but the command succeeds and there is no sense to
        // write, so the bad address must go unnoticed.
        r.h.response |= 1ULL << 32;
        expect("bsg unused pointer fields beyond 32 bits", r.run(fd), 0);
        check("bsg unused pointer fields: status", v4_good(r.h),
              "status or response");
    }
    {
        u8 buf[64];
        cdb6 c(INQUIRY, sizeof(buf));
        v4 r(c.b, 6);
        r.in(buf, sizeof(buf));
        r.h.din_xferp |= 1ULL << 32;
        expect("bsg data address beyond 32 bits", r.run(fd), -EFAULT);
    }
    expect("bsg record at a bad address", p_ioctl(fd, SG_IO, 16), -EFAULT);
    {
        v4 r(tur.b, 6);
        r.h.request_len = 0x100000;
        expect("bsg command of 1 MiB", r.run(fd), -EINVAL);
    }

    // Without rawio the bsg node answers -EPERM, unlike SG_IO on the disk, which is expected to
    // give -EFAULT for a filtered command. The capability is restored at the end of the function.
    set_rawio(false);
    {
        v4 r(tur.b, 6);
        r.h.subprotocol = BSG_SUB_PROTOCOL_SCSI_TRANSPORT;
        expect("bsg transport message without rawio", r.run(fd), -EPERM);
    }
    {
        cdb10 c(0x3b);
        v4 r(c.b, 10);
        expect("bsg WRITE BUFFER without rawio", r.run(fd), -EPERM);
    }
    set_rawio(true);
}

void bsg_queue(const char *node)
{
    // Three files on one node: fd writes the records, fd2 shows that another file can read them,
    // and nb serves poll and the reads that must not block.
    long fd = p_open(node, O_RDWR);
    long fd2 = p_open(node, O_RDWR);
    long nb = p_open(node, O_RDWR | O_NONBLOCK);
    if (fd < 0 || fd2 < 0 || nb < 0) {
        check("open the bsg node three times", false, "open failed");
        return;
    }

    static sg_io_v4 recs[3];
    static u8 data[2 * BS];
    cdb6 tur(TEST_UNIT_READY);
    cdb10 rd(READ_10, 64, 2);

    int q = 0;
    expect("SG_GET_COMMAND_Q", t_ioctlp(fd, SG_GET_COMMAND_Q, &q), 0);
    expect("queue of 64", q, 64);
    // A queue of no records is refused.
    q = 0;
    expect("SG_SET_COMMAND_Q 0", t_ioctlp(fd, SG_SET_COMMAND_Q, &q), -EINVAL);

    expect("non-blocking read of nothing", p_read(nb, recs, sizeof(sg_io_v4)), -EAGAIN);
    // 100 bytes is less than one record, while a write of 0 bytes is accepted and submits nothing.
    expect("write of 100 bytes", p_write(fd, recs, 100), -EINVAL);
    expect("write of nothing", p_write(fd, recs, 0), 0);

    v4 a(tur.b, 6);
    // usr_ptr comes back unchanged with the completed record, which is how the two are told apart
    // when they are read.
    a.h.usr_ptr = 0x1111;
    v4 b(rd.b, 10);
    b.in(data, sizeof(data));
    b.h.usr_ptr = 0x2222;
    b.h.flags = BSG_FLAG_Q_AT_TAIL;
    // Only the headers are copied. The commands, the response buffers and data stay where they are
    // and are used until the records complete.
    recs[0] = a.h;
    recs[1] = b.h;
    expect("write two records", p_write(fd, recs, 2 * sizeof(sg_io_v4)),
           2 * sizeof(sg_io_v4));

    struct pollfd p = { (int)nb, POLLIN, 0 };
    // The wait is on nb although fd did the writing, so it also depends on the shared queue. One
    // readable record is enough for POLLIN; the second may still be running.
    long n = p_poll(&p, 1, 60000);
    check("poll: a completed record to read", n == 1 && (p.revents & POLLIN), "not readable");

    // Another file of the node shares its queue: it reads what the first wrote.
    __builtin_memset(recs, 0, sizeof(recs));
    expect("read two records on another file", p_read(fd2, recs, 2 * sizeof(sg_io_v4)),
           2 * sizeof(sg_io_v4));
    // Either completion order.
    const sg_io_v4 *ra = recs[0].usr_ptr == 0x1111 ? &recs[0] : &recs[1];
    const sg_io_v4 *rb = recs[0].usr_ptr == 0x1111 ? &recs[1] : &recs[0];
    bool both = ra->usr_ptr == 0x1111 && rb->usr_ptr == 0x2222 && v4_good(*ra) && v4_good(*rb) &&
                rb->din_resid == 0;
    check("records come back with their results", both, "records");
    static u8 out[4 * BS];
    // Rebuilds what bsg_sg_io wrote from block 64 on, so that function must have run first. The
    // first 1024 bytes, blocks 64 and 65, are compared.
    fill(out, sizeof(out), 0x93);
    bool same = !u_memcmp(data, out, sizeof(data));
    check("written READ(10) returns the data", same, "data differ");

    // A queue of 2: the third record of one write is refused, the first two
    // stay submitted.
    q = 2;
    expect("SG_SET_COMMAND_Q 2", t_ioctlp(fd, SG_SET_COMMAND_Q, &q), 0);
    recs[0] = a.h;
    recs[1] = a.h;
    recs[2] = a.h;
    // The error covers the whole write even though two records were accepted. They fill the queue
    // of 2 until they are read, so the read below is needed before anything more can be written.
    expect("third record over the queue", p_write(fd, recs, 3 * sizeof(sg_io_v4)), -EINVAL);
    expect("the first two are read back", p_read(fd, recs, 2 * sizeof(sg_io_v4)),
           2 * sizeof(sg_io_v4));
    // Shows that the refused third record was not queued after all.
    expect("nothing more", p_read(nb, recs, sizeof(sg_io_v4)), -EAGAIN);

    // Closing with a record outstanding waits for it (reaped, not abandoned).
    recs[0] = a.h;
    // a is still in scope during the closes below, so the command and response buffer of this
    // record exist for as long as it is outstanding.
    expect("one record left for the close", p_write(fd, recs, sizeof(sg_io_v4)),
           sizeof(sg_io_v4));
    expect("close", p_close(fd), 0);
    expect("close the second", p_close(fd2), 0);
    expect("close the last", p_close(nb), 0);
}

} // namespace

// A failed open or mount ends the run at once, while single test results do not stop it and show
// up in the exit code through all_ok. The disk's contents are not kept: blocks 16 to 23, 40 and,
// with a bsg node, 64 to 67 are overwritten.
int main(int argc, char **argv, char **)
{
    // The disks' nodes come from devtmpfs (perhaps mounted by an earlier
    // program already).
    if (!u_expect("devtmpfs on /dev", t_mount_fs("/dev", "devtmpfs"), 0))
        return 1;
    if (argc < 2) {
        long fd = p_open("/dev/testblk0", O_RDWR);
        if (fd < 0) {
            check("open /dev/testblk0", false, "no test disk");
            return 1;
        }
        cdb6 c(TEST_UNIT_READY);
        sg s(c.b, 6, SG_DXFER_NONE, nullptr, 0);
        // The open succeeds and the call itself is refused with -ENOTTY, as for a call the device
        // does not know.
        expect("SG_IO on a bio-based disk", s.run(fd), -ENOTTY);
        p_close(fd);
        return all_ok ? 0 : 1;
    }

    long fd = p_open(argv[1], O_RDWR);
    if (fd < 0) {
        check("open the disk", false, argv[1]);
        return 1;
    }
    u64 bytes = 0;
    expect("disk size", t_ioctlp(fd, BLKGETSIZE64, &bytes), 0);
    sg_commands(fd, bytes / BS);
    sg_bad_headers(fd);
    sg_other_calls(fd);
    p_close(fd);
    // Takes the path instead of fd, because it needs a read-only and a writable open of its own.
    sg_filter(argv[1]);

    if (argc > 2) {
        long b = p_open(argv[2], O_RDWR);
        if (b < 0) {
            check("open the bsg node", false, argv[2]);
            return 1;
        }
        // Must come before bsg_queue, which expects to find on the disk the blocks written here.
        bsg_sg_io(b);
        p_close(b);
        bsg_queue(argv[2]);
    }
    return all_ok ? 0 : 1;
}
