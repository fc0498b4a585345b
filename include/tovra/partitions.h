#pragma once
// The partition-table readers and the probe that runs them over a disk.
// The readers reach the disk only through struct part_source, so the same
// code runs over a block device in the kernel and over an image in memory
// in the host tests.
#include <tovra/types.h>

#define PARTITION_META_INFO_UUIDLTH   37    // 36 characters and a terminator
#define PARTITION_META_INFO_VOLNAMELTH 64

#define ADDPART_FLAG_NONE       0
#define ADDPART_FLAG_RAID       1
#define ADDPART_FLAG_WHOLEDISK  2

#define DISK_MAX_PARTS          256
#define BDEVNAME_SIZE           32

struct partition_meta_info {
    char uuid[PARTITION_META_INFO_UUIDLTH];
    u8 volname[PARTITION_META_INFO_VOLNAMELTH];
};

struct part_source;

// A sector a reader holds: whatever the source pinned to give it.
typedef struct {
    void *v;
    const struct part_source *src;
} Sector;

// The disk as a probe sees it. The block layer fills one from the disk and
// its whole-disk device (`check_partition` in block/partition-generic.cpp,
// reading through `read_dev_sector`); the host tests over an image.
struct part_source {
    const char *name;                // disk_name(disk, 0)
    sector_t capacity;               // 512-byte sectors; also the device size
    unsigned int logical_block_size; // bytes, a power of two >= 512
    int max_parts;                   // slots: 256 with extended numbers, else minors
    // The 512 bytes of sector n (below capacity) or none; the pinned
    // object goes into p->v and is given back through put.
    unsigned char *(*read)(const struct part_source *src, sector_t n, Sector *p);
    void (*put)(const struct part_source *src, Sector p);
    void *priv;
};

struct parsed_partitions {
    const struct part_source *bdev;  // the whole disk
    char name[BDEVNAME_SIZE];        // prefix of partition names in the log line
    struct {
        sector_t from;
        sector_t size;
        int flags;
        bool has_info;
        struct partition_meta_info info;
    } *parts;
    int next;
    int limit;
    bool access_beyond_eod;
    char *pp_buf;                    // the log line, one page
};

extern "C" {
extern int warn_no_part;
extern int force_gpt;
// The readers in the order the probe offers them a disk.
extern int (*const check_part[12])(struct parsed_partitions *);

// Runs the readers in order over the disk: the filled state, nullptr when no
// reader recognised a table (or memory ran out), or an error pointer.
struct parsed_partitions *probe_partitions(const struct part_source *src);
void free_partitions(struct parsed_partitions *state);

void put_partition(struct parsed_partitions *p, int n, sector_t from, sector_t size);
unsigned char *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *p);
void put_dev_sector(Sector p);

int adfspart_check_ICS(struct parsed_partitions *state);
int efi_partition(struct parsed_partitions *state);
int sgi_partition(struct parsed_partitions *state);
int ldm_partition(struct parsed_partitions *state);
int msdos_partition(struct parsed_partitions *state);
int osf_partition(struct parsed_partitions *state);
int sun_partition(struct parsed_partitions *state);
int amiga_partition(struct parsed_partitions *state);
int atari_partition(struct parsed_partitions *state);
int mac_partition(struct parsed_partitions *state);
int ultrix_partition(struct parsed_partitions *state);
int karma_partition(struct parsed_partitions *state);
}

// Appends text to the probe's log line.
void part_log(struct parsed_partitions *state, const char *fmt, ...) __printf(2, 3);
// The logical block size in 512-byte sectors, at least 1.
static inline unsigned int part_sector_factor(const struct parsed_partitions *state)
{
    unsigned int f = state->bdev->logical_block_size / 512;
    return f ? f : 1;
}
