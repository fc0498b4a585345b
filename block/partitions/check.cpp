// The partition-table probe: offers a disk to each reader in turn and keeps
// the first table recognised.
#include <tovra/partitions.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/ctype.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>

extern "C" {

// Gates only the log text for a failed probe; the error returned is the same either way.
int warn_no_part = 1;

// The probe stops at the first reader that returns more than 0, so the order decides between
// formats that share a disk. efi_partition and ldm_partition look for disks that also carry an
// MBR, so they stand before msdos_partition.
int (*const check_part[])(struct parsed_partitions *) = {
    adfspart_check_ICS,
    efi_partition,
    sgi_partition,
    ldm_partition,
    msdos_partition,
    osf_partition,
    sun_partition,
    amiga_partition,
    atari_partition,
    mac_partition,
    ultrix_partition,
    karma_partition,
};

// A slot outside the table is dropped silently, so a reader may run past the limit: with a limit
// of 16, slots 0 to 15 are stored. Start and size are in 512-byte sectors.
void put_partition(struct parsed_partitions *p, int n, sector_t from, sector_t size)
{
    if (n < 0 || n >= p->limit)
        return;
    char tmp[44];
    p->parts[n].from = from;
    p->parts[n].size = size;
    snprintf(tmp, sizeof(tmp), " %s%d", p->name, n);
    strlcat(p->pp_buf, tmp, PAGE_SIZE);
}

unsigned char *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *p)
{
    // Cleared before the range check, so that put_dev_sector does nothing for a sector that was
    // not read.
    p->v = nullptr;
    p->src = state->bdev;
    if (n >= state->bdev->capacity) {
        // Stays set for the rest of the probe: if no reader succeeds, the result becomes -ENOSPC.
        state->access_beyond_eod = true;
        return nullptr;
    }
    return state->bdev->read(state->bdev, n, p);
}

void put_dev_sector(Sector p)
{
    if (p.v && p.src)
        p.src->put(p.src, p);
}

void free_partitions(struct parsed_partitions *state)
{
    vfree(state->parts);
    kfree(state);
}

static struct parsed_partitions *allocate_partitions(int limit)
{
    struct parsed_partitions *state = (struct parsed_partitions *)kzalloc(sizeof(*state), GFP_KERNEL);
    if (!state)
        return nullptr;
    state->parts = (decltype(state->parts))vzalloc((unsigned long)limit * sizeof(state->parts[0]));
    if (!state->parts) {
        kfree(state);
        return nullptr;
    }
    state->limit = limit;
    return state;
}

// Returns the filled state, null when the readers all declined, or an ERR_PTR after an error. The
// caller releases a returned state with free_partitions.
struct parsed_partitions *probe_partitions(const struct part_source *src)
{
    // Slot 0 is never a partition; a disk without room for one more still
    // gets a state the readers can index.
    int limit = src->max_parts < 1 ? 1 : src->max_parts > DISK_MAX_PARTS ? DISK_MAX_PARTS
                                                                         : src->max_parts;
    struct parsed_partitions *state = allocate_partitions(limit);
    if (!state)
        return nullptr;
    state->pp_buf = (char *)__get_free_page(GFP_KERNEL);
    if (!state->pp_buf) {
        free_partitions(state);
        return nullptr;
    }
    state->pp_buf[0] = '\0';
    state->bdev = src;

    strlcpy(state->name, src->name, sizeof(state->name));
    snprintf(state->pp_buf, PAGE_SIZE, " %s:", state->name);
    size_t len = strlen(state->name);
    // Keeps the slot number apart from a name that ends in a digit: slot 1 of "sda" logs as
    // "sda1", slot 1 of "nvme0n1" as "p1".
    if (len && isdigit(state->name[len - 1]))
        snprintf(state->name, sizeof(state->name), "p");

    int res = 0, err = 0;
    for (auto reader : check_part) {
        // A reader that declined may have filled slots already, so the next one starts from an
        // empty table. Its text in pp_buf is not removed.
        memset(state->parts, 0, (size_t)state->limit * sizeof(state->parts[0]));
        res = reader(state);
        if (res > 0)
            break;
        // Kept while later readers run: a later success overrides it, a later 0 does not.
        if (res < 0)
            err = res;
    }
    if (res > 0) {
        printk(KERN_INFO "%s", state->pp_buf);
        free_page((unsigned long)state->pp_buf);
        // From here on put_partition and part_log must not be used on this state, as both append
        // to pp_buf.
        state->pp_buf = nullptr;
        return state;
    }
    if (state->access_beyond_eod)
        err = -ENOSPC;
    if (err == 0)
        strlcat(state->pp_buf, " unknown partition table\n", PAGE_SIZE);
    else if (warn_no_part)
        strlcat(state->pp_buf, " unable to read partition table\n", PAGE_SIZE);
    printk(KERN_INFO "%s", state->pp_buf);
    free_page((unsigned long)state->pp_buf);
    free_partitions(state);
    return err ? (struct parsed_partitions *)ERR_PTR(err) : nullptr;
}

} // extern "C"

void part_log(struct parsed_partitions *state, const char *fmt, ...)
{
    char tmp[128];
    va_list args;
    va_start(args, fmt);
    vsnprintf(tmp, sizeof(tmp), fmt, args);
    va_end(args);
    strlcat(state->pp_buf, tmp, PAGE_SIZE);
}
