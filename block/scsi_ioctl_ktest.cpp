// SCSI pass-through: the settings calls and the refusals that come before
// a request is made (over a queue record of the test's own), the partition
// rule, the filter through the callers' credentials.
#include <tovra/ktest.h>
#include <tovra/blkdev.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/fs_blockdev.h>
#include <tovra/fs_file.h>
#include <tovra/kernel.h>
#include <tovra/mman.h>
#include <tovra/scsi_ioctl.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include "../mm/borrowed_space_ktest.h"
#include "../security/cred_sandbox_ktest.h"

namespace {

// Drives scsi_cmd_ioctl, scsi_verify_blk_ioctl and blk_verify_command directly and compares their
// return codes. The first two tests map one user page at UBASE and use it for arguments and
// results alike, with a zeroed queue record standing in for a disk. That record can serve no
// request, so the calls made on it must end in a setting or a refusal. The last two tests need no
// queue: they drop CAP_SYS_RAWIO inside a block and check again once the block has ended.
constexpr unsigned long UBASE = 0x10000000UL;

// Does nothing when called. Its address alone matters, since the null request_fn set later is what
// turns pass-through calls into -ENOTTY.
void dummy_request_fn(struct request_queue *) {}

// A queue record that only the checks before any request read.
struct fake_queue {
    struct request_queue *q;
    // A failed allocation leaves q null instead of reporting it, so each user must assert f.q
    // before going on.
    fake_queue()
    {
        q = (struct request_queue *)kzalloc(sizeof(*q), GFP_KERNEL);
        if (q) {
            // The two limits differ on purpose: 256 sectors (131072 bytes) bounds a single
            // transfer, 128 sectors (65536 bytes) bounds the reserved size.
            q->limits.max_hw_sectors = 256;
            q->limits.max_sectors = 128;
            q->sg_reserved_size = 2147483647;
            q->request_fn = dummy_request_fn;
        }
    }
    ~fake_queue() { kfree(q); }
    // The destructor frees q, so a copy would free the same record twice.
    fake_queue(const fake_queue &) = delete;
    fake_queue &operator=(const fake_queue &) = delete;
};

// Without CAP_SYS_RAWIO while in scope.
struct no_rawio : cred_sandbox {
    // Only the effective set loses the capability. Tests assert ok() before they rely on the drop.
    no_rawio() : cred_sandbox([](struct cred *c) { cap_lower(c->cap_effective, CAP_SYS_RAWIO); }) {}
};

} // namespace

KTEST(scsi_ioctl, settings_calls)
{
    borrowed_space space;
    KASSERT(space.mm);
    // Only this page is mapped: UBASE + PAGE_SIZE and low addresses such as 16 serve below as bad
    // pointers.
    KASSERT(vm_mmap(nullptr, UBASE, PAGE_SIZE, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) == UBASE);
    fake_queue f;
    KASSERT(f.q);
    // v names the same address the calls get as their argument, so it both supplies inputs and
    // reads results.
    user_ptr<int> v(UBASE);
    int x;

    KEXPECT_EQ(scsi_cmd_ioctl(f.q, nullptr, FMODE_READ, SG_GET_VERSION_NUM, UBASE), 0);
    KEXPECT(!get_user(x, v) && x == 30527, "version %d", x);
    KEXPECT_EQ(scsi_cmd_ioctl(f.q, nullptr, FMODE_READ, SG_EMULATED_HOST, UBASE), 0);
    KEXPECT(!get_user(x, v) && x == 1);
    KEXPECT_EQ(scsi_cmd_ioctl(f.q, nullptr, FMODE_READ, SCSI_IOCTL_GET_IDLUN, UBASE), 0);
    KEXPECT(!get_user(x, v) && x == 0);

    // Time-out in clock ticks (100 a second), kept in jiffies.
    KASSERT(!put_user(700, v));
    KEXPECT_EQ(scsi_cmd_ioctl(f.q, nullptr, FMODE_READ, SG_SET_TIMEOUT, UBASE), 0);
    // 700 ticks at 100 a second are 7 seconds, hence 7 * HZ whatever the value of HZ. The getter
    // converts back and hands 700 over as its return value, which is why it gets no address.
    KEXPECT_EQ(f.q->sg_timeout, 7u * HZ);
    KEXPECT_EQ(scsi_cmd_ioctl(f.q, nullptr, FMODE_READ, SG_GET_TIMEOUT, 0), 700);

    // Reserved size: at most the queue's sectors in bytes; negative refused.
    KEXPECT_EQ(scsi_cmd_ioctl(f.q, nullptr, FMODE_READ, SG_GET_RESERVED_SIZE, UBASE), 0);
    // The record starts with a reserved size of 2147483647, yet the call reports the smaller queue
    // limit, 128 * 512 = 65536.
    KEXPECT(!get_user(x, v) && x == 128 * 512, "reserved %d", x);
    KASSERT(!put_user(-1, v));
    KEXPECT_EQ(scsi_cmd_ioctl(f.q, nullptr, FMODE_READ, SG_SET_RESERVED_SIZE, UBASE), -EINVAL);
    KASSERT(!put_user(1 << 30, v));
    // A size that is too large is not an error: 1 << 30 is accepted and stored as 65536.
    KEXPECT_EQ(scsi_cmd_ioctl(f.q, nullptr, FMODE_READ, SG_SET_RESERVED_SIZE, UBASE), 0);
    KEXPECT_EQ(f.q->sg_reserved_size, 128u * 512);

    // Three distinct failures: an unmapped result address, a command number that is not
    // recognised, and no queue at all.
    KEXPECT_EQ(scsi_cmd_ioctl(f.q, nullptr, FMODE_READ, SG_GET_VERSION_NUM, 16), -EFAULT);
    KEXPECT_EQ(scsi_cmd_ioctl(f.q, nullptr, FMODE_READ, 0x22ff, UBASE), -ENOTTY);
    KEXPECT_EQ(scsi_cmd_ioctl(nullptr, nullptr, FMODE_READ, SG_GET_VERSION_NUM, UBASE), -ENXIO);
}

KTEST(scsi_ioctl, bad_headers_are_refused_before_any_request)
{
    borrowed_space space;
    KASSERT(space.mm);
    KASSERT(vm_mmap(nullptr, UBASE, PAGE_SIZE, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) == UBASE);
    fake_queue f;
    KASSERT(f.q);

    // The header that the cases start from. Each case changes one field, so the expected error can
    // be pinned on that field. Header, command and data sit at offsets 0, 512 and 1024 of the one
    // mapped page.
    struct sg_io_hdr good;
    memset(&good, 0, sizeof(good));
    good.interface_id = 'S';
    good.cmd_len = 10;
    good.cmdp = user_ptr<unsigned char>(UBASE + 512);
    good.dxfer_direction = SG_DXFER_FROM_DEV;
    good.dxferp = user_ptr<void>(UBASE + 1024);
    good.dxfer_len = 512;

    // The length limit is 256 * 512 = 131072 bytes, so 131073 is the first length refused.
    // 0xffffffff guards the arithmetic: rounding it up to sectors in 32 bits would wrap to 510 and
    // give 0 sectors, which would look small enough.
    const struct {
        const char *what;
        void (*bend)(struct sg_io_hdr &);
        int err;
    } cases[] = {
        {"interface id", [](struct sg_io_hdr &h) { h.interface_id = 'Q'; }, -EINVAL},
        {"17-byte command", [](struct sg_io_hdr &h) { h.cmd_len = 17; }, -EINVAL},
        {"one byte over the queue", [](struct sg_io_hdr &h) { h.dxfer_len = 256 * 512 + 1; }, -EIO},
        {"largest length", [](struct sg_io_hdr &h) { h.dxfer_len = 0xffffffff; }, -EIO},
        {"unknown direction with data", [](struct sg_io_hdr &h) { h.dxfer_direction = SG_DXFER_UNKNOWN; }, -EINVAL},
        {"no direction with data", [](struct sg_io_hdr &h) { h.dxfer_direction = SG_DXFER_NONE; }, -EINVAL},
        {"direction 7 with data", [](struct sg_io_hdr &h) { h.dxfer_direction = 7; }, -EINVAL},
    };
    for (const auto &c : cases) {
        // A fresh copy each time keeps one case's change from leaking into the next.
        struct sg_io_hdr h = good;
        c.bend(h);
        KASSERT(!copy_to_user(user_ptr<void>(UBASE), &h, sizeof(h)));
        KEXPECT_EQ(scsi_cmd_ioctl(f.q, nullptr, FMODE_READ | FMODE_WRITE, SG_IO, UBASE), c.err,
                   "%s", c.what);
    }
    KEXPECT_EQ(scsi_cmd_ioctl(f.q, nullptr, FMODE_READ, SG_IO, 16), -EFAULT, "header address");
    // The header starts 32 bytes before the end of the page and is longer than that, so its copy
    // runs into unmapped memory.
    KEXPECT_EQ(scsi_cmd_ioctl(f.q, nullptr, FMODE_READ, SG_IO, UBASE + PAGE_SIZE - 32), -EFAULT,
               "header across the end of the mapping");

    // The packet call: an unknown direction with a buffer.
    struct cdrom_generic_command cgc;
    memset(&cgc, 0, sizeof(cgc));
    cgc.buffer = user_ptr<unsigned char>(UBASE + 1024);
    // The length has to be nonzero, because the refusal concerns a direction that doesn't say
    // which way existing data moves.
    cgc.buflen = 36;
    cgc.data_direction = CGC_DATA_UNKNOWN;
    KASSERT(!copy_to_user(user_ptr<void>(UBASE), &cgc, sizeof(cgc)));
    KEXPECT_EQ(scsi_cmd_ioctl(f.q, nullptr, FMODE_READ, CDROM_SEND_PACKET, UBASE), -EINVAL);
    cgc.data_direction = 9;
    KASSERT(!copy_to_user(user_ptr<void>(UBASE), &cgc, sizeof(cgc)));
    KEXPECT_EQ(scsi_cmd_ioctl(f.q, nullptr, FMODE_READ, CDROM_SEND_PACKET, UBASE), -EINVAL);

    // The legacy call: lengths over a page, no address.
    const unsigned int lens[][2] = { {4097, 0}, {0, 4097}, {0xffffffff, 0} };
    // The two words land at the start of the page as the input and output lengths. 4097 is one
    // over a 4096-byte page, tried on each side; 0xffffffff would pass as -1 in a signed
    // comparison.
    for (const auto &l : lens) {
        KASSERT(!copy_to_user(user_ptr<void>(UBASE), l, sizeof(l)));
        KEXPECT_EQ(scsi_cmd_ioctl(f.q, nullptr, FMODE_READ, SCSI_IOCTL_SEND_COMMAND, UBASE),
                   -EINVAL, "inlen %u outlen %u", l[0], l[1]);
    }
    // A null address gives -EINVAL here, whereas SG_IO answered the bad address 16 with -EFAULT.
    KEXPECT_EQ(scsi_cmd_ioctl(f.q, nullptr, FMODE_READ, SCSI_IOCTL_SEND_COMMAND, 0), -EINVAL);

    // A bio-based queue has no requests: every pass-through call is refused.
    f.q->request_fn = nullptr;
    // Puts the sound header back, so that SG_IO's -ENOTTY can't be blamed on leftovers from the
    // cases above.
    KASSERT(!copy_to_user(user_ptr<void>(UBASE), &good, sizeof(good)));
    const unsigned int calls[] = { SG_IO, CDROM_SEND_PACKET, SCSI_IOCTL_SEND_COMMAND,
                                   CDROMEJECT, CDROMCLOSETRAY };
    for (unsigned int cmd : calls)
        KEXPECT_EQ(scsi_cmd_ioctl(f.q, nullptr, FMODE_READ, cmd, UBASE), -ENOTTY, "cmd %#x", cmd);
}

KTEST(scsi_ioctl, partitions_pass_only_queries_without_rawio)
{
    struct block_device *whole = (struct block_device *)kzalloc(sizeof(*whole), GFP_KERNEL);
    struct block_device *part = (struct block_device *)kzalloc(sizeof(*part), GFP_KERNEL);
    KASSERT(whole && part);
    // A device that contains itself is a whole disk; one that points to another device is a
    // partition. The rest of both records stays zero.
    whole->bd_contains = whole;
    part->bd_contains = whole;

    KEXPECT_EQ(scsi_verify_blk_ioctl(whole, SG_IO), 0, "whole disk");
    {
        // The block bounds the loss of the capability: the checks after its closing brace run with
        // it again.
        no_rawio n;
        KASSERT(n.ok());
        KEXPECT_EQ(scsi_verify_blk_ioctl(whole, SG_IO), 0, "whole disk, no rawio");
        const unsigned int queries[] = { SCSI_IOCTL_GET_IDLUN, SCSI_IOCTL_PROBE_HOST,
                                         SCSI_IOCTL_GET_BUS_NUMBER, SCSI_IOCTL_GET_PCI,
                                         SG_GET_VERSION_NUM, SG_SET_TIMEOUT, SG_GET_TIMEOUT,
                                         SG_GET_RESERVED_SIZE, SG_SET_RESERVED_SIZE,
                                         SG_EMULATED_HOST };
        for (unsigned int cmd : queries)
            KEXPECT_EQ(scsi_verify_blk_ioctl(part, cmd), 0, "query %#x", cmd);
        // Refused here without the capability and again below with it, unlike SG_IO, which the
        // capability lets through on a partition.
        KEXPECT_EQ(scsi_verify_blk_ioctl(part, CDROM_GET_CAPABILITY), -ENOIOCTLCMD);
        KEXPECT_EQ(scsi_verify_blk_ioctl(part, SG_IO), -ENOIOCTLCMD);
        KEXPECT_EQ(scsi_verify_blk_ioctl(nullptr, SG_IO), -ENOIOCTLCMD, "no device");
    }
    KEXPECT_EQ(scsi_verify_blk_ioctl(part, SG_IO), 0, "partition with rawio");
    KEXPECT_EQ(scsi_verify_blk_ioctl(part, CDROM_GET_CAPABILITY), -ENOIOCTLCMD,
               "the capability query never passes");
    kfree(whole);
    kfree(part);
}

KTEST(scsi_ioctl, filter_follows_the_callers_credentials)
{
    // The operation code is byte 0; the remaining bytes are zero.
    const unsigned char inquiry[6] = { INQUIRY };
    const unsigned char write10[10] = { WRITE_10 };
    const unsigned char write_buffer[10] = { 0x3b };
    {
        no_rawio n;
        KASSERT(n.ok());
        KEXPECT_EQ(blk_verify_command(inquiry, 0), 0);
        // Without rawio the open mode decides for this command: refused with mode 0, allowed with
        // FMODE_WRITE. The write_buffer code is refused even with FMODE_WRITE.
        KEXPECT_EQ(blk_verify_command(write10, 0), -EPERM);
        KEXPECT_EQ(blk_verify_command(write10, FMODE_WRITE), 0);
        KEXPECT_EQ(blk_verify_command(write_buffer, FMODE_WRITE), -EPERM);
    }
    KEXPECT_EQ(blk_verify_command(write_buffer, 0), 0, "rawio passes any code");
}
