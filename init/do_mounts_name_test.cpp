// Root device names against a block layer of the test's own: disks sda
// (8:0, three partitions), mmcblk0 (179:0, two), the slash-named cciss/c0d0
// (104:0), and partitions with UUIDs.
#include <gtest/gtest.h>
#include <string.h>
#include <strings.h>
#include <tovra/string.h>
#include "do_mounts.h"

namespace {

// Checks root_name_to_dev without a kernel: each name is parsed by the real code, whose look-ups
// land in two small tables here instead of the block layer. One test compares a list of spellings
// with the device numbers they must give. The other watches root_wait, the global that a malformed
// PARTUUID clears, so it sets that flag before each call.
struct disk {
    const char *name;
    unsigned major, first_minor, partitions;
};
const disk disks[] = { { "sda", 8, 0, 3 }, { "mmcblk0", 179, 0, 2 }, { "cciss!c0d0", 104, 0, 0 } };

dev_t fake_disk(const char *name, int partno)
{
    for (const disk &d : disks) {
        // Partition 0 is the whole disk. For mmcblk0p2 the parser first asks for partition 2 of
        // "mmcblk0p", gets 0, then drops the "p" and finds 179:2.
        if (strcmp(d.name, name) == 0 && partno >= 0 && (unsigned)partno <= d.partitions)
            return MKDEV(d.major, d.first_minor + partno);
    }
    return 0;
}

// Partitions with UUIDs, in the block class's order.
struct part_uuid {
    const char *uuid;
    const char *disk;
    int partno;
};
const part_uuid uuids[] = { { "0cafe000-01", "sda", 1 }, { "0cafe000-02", "sda", 2 },
                            { "beef0000-01", "mmcblk0", 1 } };

dev_t fake_partuuid(const struct uuidcmp *cmp, int offset)
{
    for (const part_uuid &u : uuids) {
        // Compares just cmp->len characters, so "beef" matches beef0000-01, and the first match in
        // table order wins. The offset is added before the range check: 1 + 5 on mmcblk0 gives
        // partition 6 and so 0.
        if (strncasecmp(u.uuid, cmp->uuid, cmp->len) == 0)
            return fake_disk(u.disk, u.partno + offset);
    }
    return 0;
}

const root_lookup lookup = { fake_disk, fake_partuuid };

} // namespace

TEST(root_name, names_from_the_table)
{
    struct {
        const char *name;
        // Zero covers both refusals and misses: 4096:0 does not survive MKDEV, while sda4 parses
        // but exceeds three partitions.
        dev_t dev;
    } cases[] = {
        // One device, three spellings.
        { "8:3", MKDEV(8, 3) },
        { "0803", MKDEV(8, 3) },
        { "/dev/sda3", MKDEV(8, 3) },
        { "/dev/sda", MKDEV(8, 0) },
        // The encoded form: minor bits 8-19 in bits 20-31.
        { "12345678", MKDEV(0x456, 0x12378) },
        { "4095:1048575", MKDEV(4095, 1048575) },
        { "4096:0", 0 },
        { "8:1048576", 0 },
        { "8:3x", 0 },
        { "0803x", 0 },
        { "100000000", 0 },
        { "sda3", 0 },
        { "/dev/nfs", MKDEV(0, 255) },
        { "/dev/ram", MKDEV(1, 0) },
        { "/dev/mmcblk0", MKDEV(179, 0) },
        { "/dev/mmcblk0p2", MKDEV(179, 2) },
        { "/dev/mmcblk0p3", 0 },
        { "/dev/cciss/c0d0", MKDEV(104, 0) },
        { "/dev/sda03", 0 },
        { "/dev/sda4", 0 },
        { "/dev/123", 0 },
        { "/dev/sdb1", 0 },
        { "/dev/", 0 },
        { "/dev/abcdefghijklmnopqrstuvwxyz01234", 0 },
        // Partition UUIDs: any case, a prefix, an offset on the same disk.
        { "PARTUUID=0cafe000-01", MKDEV(8, 1) },
        { "PARTUUID=0CAFE000-02", MKDEV(8, 2) },
        { "PARTUUID=0cafe000-01/PARTNROFF=1", MKDEV(8, 2) },
        { "PARTUUID=0cafe000-02/PARTNROFF=-1", MKDEV(8, 1) },
        { "PARTUUID=beef0000-01/PARTNROFF=5", 0 },
        { "PARTUUID=beef", MKDEV(179, 1) },
        { "PARTUUID=dead0000-01", 0 },
    };
    for (auto &c : cases)
        EXPECT_EQ(root_name_to_dev(c.name, &lookup), c.dev) << c.name;
}

TEST(root_name, an_invalid_partition_uuid_disables_rootwait)
{
    const char *bad[] = { "PARTUUID=", "PARTUUID=/PARTNROFF=1", "PARTUUID=0cafe000-01/PARTNROFF=1x",
                          "PARTUUID=0cafe000-01/OFFSET=1", "PARTUUID=0cafe000-01/" };
    for (const char *name : bad) {
        // Set again in each round, since the previous refusal has already cleared it.
        root_wait = 1;
        EXPECT_EQ(root_name_to_dev(name, &lookup), 0u) << name;
        EXPECT_EQ(root_wait, 0) << name;
    }
    root_wait = 1;
    EXPECT_EQ(root_name_to_dev("PARTUUID=dead", &lookup), 0u);
    EXPECT_EQ(root_wait, 1) << "a valid UUID that matches nothing keeps waiting";
    root_wait = 0;
}
