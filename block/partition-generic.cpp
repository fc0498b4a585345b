// Partitions of a disk: creation, deletion, rescanning through the
// partition-table readers, and the sysfs files a partition shares with its
// disk.
#include <tovra/genhd.h>
#include <tovra/blkdev.h>
#include <tovra/ctype.h>
#include <tovra/errno.h>
#include <tovra/fs_blockdev.h>
#include <tovra/highmem.h>
#include <tovra/kernel.h>
#include <tovra/pagemap.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>

extern "C" {

// ---- Attributes shared by disks and partitions -------------------------------

static ssize_t part_partition_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", dev_to_part(dev)->partno);
}

static ssize_t part_start_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->start_sect);
}

ssize_t part_size_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)part_nr_sects_read(dev_to_part(dev)));
}

static ssize_t part_ro_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", dev_to_part(dev)->policy ? 1 : 0);
}

static ssize_t part_alignment_offset_show(struct device *dev, struct device_attribute *attr,
                                          char *buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->alignment_offset);
}

static ssize_t part_discard_alignment_show(struct device *dev, struct device_attribute *attr,
                                           char *buf)
{
    return sprintf(buf, "%u\n", dev_to_part(dev)->discard_alignment);
}

ssize_t part_stat_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct hd_struct *p = dev_to_part(dev);
    int cpu = part_stat_lock();
    part_round_stats(cpu, p);
    part_stat_unlock();
    return sprintf(buf, "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n",
                   part_stat_read(p, ios[READ]), part_stat_read(p, merges[READ]),
                   (unsigned long long)part_stat_read(p, sectors[READ]),
                   jiffies_to_msecs(part_stat_read(p, ticks[READ])),
                   part_stat_read(p, ios[WRITE]), part_stat_read(p, merges[WRITE]),
                   (unsigned long long)part_stat_read(p, sectors[WRITE]),
                   jiffies_to_msecs(part_stat_read(p, ticks[WRITE])), part_in_flight(p),
                   jiffies_to_msecs(part_stat_read(p, io_ticks)),
                   jiffies_to_msecs(part_stat_read(p, time_in_queue)));
}

ssize_t part_inflight_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct hd_struct *p = dev_to_part(dev);
    return sprintf(buf, "%8u %8u\n", atomic_read(&p->in_flight[0]),
                   atomic_read(&p->in_flight[1]));
}

static DEVICE_ATTR(partition, 0444, part_partition_show, nullptr);
static DEVICE_ATTR(start, 0444, part_start_show, nullptr);
static DEVICE_ATTR(size, 0444, part_size_show, nullptr);
static DEVICE_ATTR(ro, 0444, part_ro_show, nullptr);
static DEVICE_ATTR(alignment_offset, 0444, part_alignment_offset_show, nullptr);
static DEVICE_ATTR(discard_alignment, 0444, part_discard_alignment_show, nullptr);
static DEVICE_ATTR(stat, 0444, part_stat_show, nullptr);
static DEVICE_ATTR(inflight, 0444, part_inflight_show, nullptr);

static struct attribute *part_attrs[] = {
    &dev_attr_partition.attr,
    &dev_attr_start.attr,
    &dev_attr_size.attr,
    &dev_attr_ro.attr,
    &dev_attr_alignment_offset.attr,
    &dev_attr_discard_alignment.attr,
    &dev_attr_stat.attr,
    &dev_attr_inflight.attr,
    nullptr,
};

static struct attribute_group part_attr_group = {
    .attrs = part_attrs,
};

static const struct attribute_group *part_attr_groups[] = {
    &part_attr_group,
    nullptr,
};

static void part_release(struct device *dev)
{
    struct hd_struct *p = dev_to_part(dev);
    free_part_stats(p);
    free_part_info(p);
    kfree(p);
}

struct device_type part_type = {
    .name = "partition",
    .groups = part_attr_groups,
    .release = part_release,
};

static ssize_t whole_disk_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return 0;
}
static DEVICE_ATTR(whole_disk, 0444, whole_disk_show, nullptr);

// ---- Creation and deletion ---------------------------------------------------------

// The last reference is gone and a grace period passed: nobody can reach
// the partition through the table any more.
void __delete_partition(struct callback_head *head)
{
    struct hd_struct *part = container_of(head, struct hd_struct, callback_head);
    part->start_sect = 0;
    part->nr_sects = 0;
    part_stat_set_all(part, 0);
    put_device(part_to_dev(part));
}

void delete_partition(struct gendisk *disk, int partno)
{
    struct disk_part_tbl *ptbl = disk->part_tbl;
    if (partno < 0 || partno >= ptbl->len)
        return;
    struct hd_struct *part = ptbl->part[partno];
    if (!part)
        return;
    rcu_assign_pointer(ptbl->part[partno], (struct hd_struct *)nullptr);
    rcu_assign_pointer(ptbl->last_lookup, (struct hd_struct *)nullptr);
    kobject_put(part->holder_dir);
    part->holder_dir = nullptr;
    device_del(part_to_dev(part));
    bdev_unhash_inode(part_devt(part));
    blk_free_devt(part_devt(part));
    hd_struct_put(part);
}

struct hd_struct *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len,
                                int flags, struct partition_meta_info *info)
{
    int err = disk_expand_part_tbl(disk, partno);
    if (err)
        return (struct hd_struct *)ERR_PTR(err);
    struct disk_part_tbl *ptbl = disk->part_tbl;
    if (ptbl->part[partno])
        return (struct hd_struct *)ERR_PTR(-EBUSY);

    auto *p = (struct hd_struct *)kzalloc(sizeof(struct hd_struct), GFP_KERNEL);
    if (!p)
        return (struct hd_struct *)ERR_PTR(-ENOMEM);
    if (!init_part_stats(p)) {
        kfree(p);
        return (struct hd_struct *)ERR_PTR(-ENOMEM);
    }
    seqcount_init(&p->nr_sects_seq);
    struct request_queue *q = disk->queue;
    p->start_sect = start;
    p->alignment_offset = (sector_t)queue_limit_alignment_offset(&q->limits, start);
    p->discard_alignment = queue_limit_discard_alignment(&q->limits, start);
    p->nr_sects = len;
    p->partno = partno;
    p->policy = get_disk_ro(disk);

    if (info) {
        auto *pinfo = (struct partition_meta_info *)kmalloc(sizeof(*info), GFP_KERNEL);
        if (!pinfo) {
            free_part_stats(p);
            kfree(p);
            return (struct hd_struct *)ERR_PTR(-ENOMEM);
        }
        memcpy(pinfo, info, sizeof(*info));
        p->info = pinfo;
    }

    struct device *ddev = disk_to_dev(disk);
    struct device *pdev = part_to_dev(p);
    device_initialize(pdev);
    const char *dname = dev_name(ddev);
    size_t dlen = strlen(dname);
    if (dlen && isdigit(dname[dlen - 1]))
        dev_set_name(pdev, "%sp%d", dname, partno);
    else
        dev_set_name(pdev, "%s%d", dname, partno);
    pdev->class_ = &block_class;
    pdev->type = &part_type;
    pdev->parent = ddev;

    dev_t devt;
    err = blk_alloc_devt(p, &devt);
    if (err)
        goto out_put;
    pdev->devt = devt;

    // The partition's "add" goes out once its directory is complete.
    pdev->kobj.uevent_suppress = 1;
    err = device_add(pdev);
    if (err)
        goto out_put;
    err = -ENOMEM;
    p->holder_dir = kobject_create_and_add("holders", &pdev->kobj);
    if (!p->holder_dir)
        goto out_del;
    pdev->kobj.uevent_suppress = 0;
    if (flags & ADDPART_FLAG_WHOLEDISK) {
        err = device_create_file(pdev, &dev_attr_whole_disk);
        if (err)
            goto out_remove_holders;
    }

    rcu_assign_pointer(ptbl->part[partno], p);
    if (!ddev->kobj.uevent_suppress)
        kobject_uevent(&pdev->kobj, KOBJ_ADD);
    atomic_set(&p->ref, 1);
    return p;

out_remove_holders:
    kobject_put(p->holder_dir);
out_del:
    device_del(pdev);
out_put:
    blk_free_devt(pdev->devt);
    // The device release frees the statistics, the meta information and p.
    put_device(pdev);
    return (struct hd_struct *)ERR_PTR(err);
}

// ---- Reading sectors ---------------------------------------------------------------

unsigned char *read_dev_sector(struct block_device *bdev, sector_t n, Sector *p)
{
    struct address_space *mapping = bdev->bd_inode->i_mapping;
    sector_t index = n >> (PAGE_SHIFT - 9);
    // A disk may claim more sectors than a page index reaches here: the
    // cut index would name another sector's page.
    if (index > (pgoff_t)-1) {
        p->v = nullptr;
        return nullptr;
    }
    struct page *page = read_cache_page(mapping, (pgoff_t)index,
                                        (filler_t *)mapping->a_ops->readpage, nullptr);
    if (!IS_ERR(page)) {
        if (PageError(page)) {
            put_page(page);
        } else {
            p->v = page;
            return (unsigned char *)kmap(page) + ((n & ((1 << (PAGE_SHIFT - 9)) - 1)) << 9);
        }
    }
    p->v = nullptr;
    return nullptr;
}

namespace {

unsigned char *bdev_source_read(const struct part_source *src, sector_t n, Sector *p)
{
    return read_dev_sector((struct block_device *)src->priv, n, p);
}

void bdev_source_put(const struct part_source *src, Sector p)
{
    auto *page = (struct page *)p.v;
    kunmap(page);
    put_page(page);
}

} // namespace

// The readers over the whole-disk device: the filled state, nullptr when no
// table was found, or an error pointer (-ENOSPC: a reader reached the end).
static struct parsed_partitions *check_partition(struct gendisk *hd, struct block_device *bdev)
{
    char name[BDEVNAME_SIZE];
    struct part_source src = {
        .name = disk_name(hd, 0, name),
        .capacity = get_capacity(hd),
        .logical_block_size = hd->queue->limits.logical_block_size ?
                                  hd->queue->limits.logical_block_size : 512u,
        .max_parts = disk_max_parts(hd),
        .read = bdev_source_read,
        .put = bdev_source_put,
        .priv = bdev,
    };
    return probe_partitions(&src);
}

// ---- Rescanning --------------------------------------------------------------------

bool disk_unlock_native_capacity(struct gendisk *disk)
{
    const struct block_device_operations *bdops = disk->fops;
    if (bdops->unlock_native_capacity && !(disk->flags & GENHD_FL_NATIVE_CAPACITY)) {
        printk(KERN_CONT "enabling native capacity\n");
        bdops->unlock_native_capacity(disk);
        disk->flags |= GENHD_FL_NATIVE_CAPACITY;
        return true;
    }
    printk(KERN_CONT "truncated\n");
    return false;
}

static int drop_partitions(struct gendisk *disk, struct block_device *bdev)
{
    if (bdev->bd_part_count)
        return -EBUSY;
    // A positive result counts inodes still in use by a file system on
    // the disk: the disk is busy, and that is no count for the caller.
    int res = invalidate_partition(disk, 0);
    if (res)
        return res < 0 ? res : -EBUSY;
    struct disk_part_iter piter;
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
    while (struct hd_struct *part = disk_part_iter_next(&piter))
        delete_partition(disk, part->partno);
    disk_part_iter_exit(&piter);
    return 0;
}

int rescan_partitions(struct gendisk *disk, struct block_device *bdev)
{
    struct parsed_partitions *state = nullptr;
rescan:
    if (state && !IS_ERR(state)) {
        free_partitions(state);
        state = nullptr;
    }
    int res = drop_partitions(disk, bdev);
    if (res)
        return res;

    if (disk->fops->revalidate_disk)
        disk->fops->revalidate_disk(disk);
    check_disk_size_change(disk, bdev);
    bdev->bd_invalidated = 0;
    if (!get_capacity(disk))
        return 0;
    state = check_partition(disk, bdev);
    if (!state)
        return 0;
    if (IS_ERR(state)) {
        if (PTR_ERR(state) == -ENOSPC) {
            printk(KERN_WARNING "%s: partition table beyond EOD, ", disk->disk_name);
            if (disk_unlock_native_capacity(disk))
                goto rescan;
        }
        return -EIO;
    }
    if (state->access_beyond_eod) {
        printk(KERN_WARNING "%s: partition table partially beyond EOD, ", disk->disk_name);
        if (disk_unlock_native_capacity(disk))
            goto rescan;
    }

    // The medium or its table may have changed.
    kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);

    int highest = 0;
    for (int p = 1; p < state->limit; p++) {
        if (state->parts[p].size)
            highest = p;
    }
    disk_expand_part_tbl(disk, highest);

    for (int p = 1; p < state->limit; p++) {
        sector_t size = state->parts[p].size;
        sector_t from = state->parts[p].from;
        if (!size)
            continue;
        sector_t capacity = get_capacity(disk);
        if (from >= capacity) {
            printk(KERN_WARNING "%s: p%d start %llu is beyond EOD, ", disk->disk_name, p,
                   (unsigned long long)from);
            if (disk_unlock_native_capacity(disk))
                goto rescan;
            continue;
        }
        if (size > capacity - from) {
            printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, ", disk->disk_name, p,
                   (unsigned long long)size);
            if (disk_unlock_native_capacity(disk))
                goto rescan;
            size = capacity - from;
        }
        // A slot the reader gave no meta information carries zeroes.
        struct hd_struct *part = add_partition(disk, p, from, size, state->parts[p].flags,
                                               &state->parts[p].info);
        if (IS_ERR(part))
            printk(KERN_ERR " %s: p%d could not be added: %ld\n", disk->disk_name, p,
                   -PTR_ERR(part));
    }
    free_partitions(state);
    return 0;
}

int invalidate_partitions(struct gendisk *disk, struct block_device *bdev)
{
    if (!bdev->bd_invalidated)
        return 0;
    int res = drop_partitions(disk, bdev);
    if (res)
        return res;
    set_capacity(disk, 0);
    check_disk_size_change(disk, bdev);
    bdev->bd_invalidated = 0;
    kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
    return 0;
}

} // extern "C"
