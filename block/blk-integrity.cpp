// Integrity: the disks' protection profiles with their "integrity" directory,
// and the integrity segments of requests: counting, merging and mapping them.
#include <tovra/bio.h>
#include <tovra/blk_integrity.h>
#include <tovra/blkdev.h>
#include <tovra/export.h>
#include <tovra/scatterlist.h>
#include <tovra/backing-dev.h>
#include <tovra/bug.h>
#include <tovra/genhd.h>
#include <tovra/init.h>
#include <tovra/kobject.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <tovra/atomic.h>
#include "blk.h"

namespace {

// Whether iv may continue the segment that ends with ivprv.
bool integrity_joins(struct request_queue *q, const struct bio_vec *ivprv,
                     const struct bio_vec *iv, unsigned int seg_size)
{
    // All three must hold: the vectors are physically adjacent, the join does not cross the
    // queue's segment boundary, and the grown segment stays within the limit. With a
    // max_segment_size of 65536, a segment of 65024 bytes can take 512 more, which gives exactly
    // 65536, but not 520.
    return BIOVEC_PHYS_MERGEABLE(ivprv, iv) && BIOVEC_SEG_BOUNDARY(q, ivprv, iv) &&
           seg_size + iv->bv_len <= q->limits.max_segment_size;
}

} // namespace

// Counts by the same joining rule as blk_rq_map_integrity_sg, so the result tells how many
// scatterlist entries that function fills for the same chain. Bios without integrity data are
// skipped, and a null bio gives 0.
extern "C" int blk_rq_count_integrity_sg(struct request_queue *q, struct bio *bio)
{
    struct bio_vec iv, ivprv = {};
    unsigned int segments = 0, seg_size = 0;

    for (; bio; bio = bio->bi_next) {
        if (!bio_integrity(bio))
            continue;
        struct bvec_iter iter;
        bip_for_each_vec(iv, bio->bi_integrity, iter) {
            // The first vector has no predecessor, as ivprv is still zeroed, so a nonzero segment
            // count must be tested before the two are compared.
            if (segments && integrity_joins(q, &ivprv, &iv, seg_size)) {
                seg_size += iv.bv_len;
            } else {
                segments++;
                seg_size = iv.bv_len;
            }
            // ivprv outlives the inner loop, so a segment may continue from one bio into the next
            // of the chain.
            ivprv = iv;
        }
    }
    return segments;
}
EXPORT_SYMBOL(blk_rq_count_integrity_sg);

// Fills sglist, which must have room for every segment of the chain, and returns the number of
// entries used. If two vectors of 512 bytes join and a third does not, the first entry gets length
// 1024, the second describes the third vector, and the result is 2.
extern "C" int blk_rq_map_integrity_sg(struct request_queue *q, struct bio *bio,
                                       struct scatterlist *sglist)
{
    struct bio_vec iv, ivprv = {};
    struct scatterlist *sg = nullptr;
    unsigned int segments = 0;

    for (; bio; bio = bio->bi_next) {
        if (!bio_integrity(bio))
            continue;
        struct bvec_iter iter;
        bip_for_each_vec(iv, bio->bi_integrity, iter) {
            // The current entry's length takes the role of the running seg_size in the counting
            // function.
            if (sg && integrity_joins(q, &ivprv, &iv, sg->length)) {
                sg->length += iv.bv_len;
            } else {
                if (!sg) {
                    sg = sglist;
                } else {
                    // sg_next returns null at an entry marked as the end. A list used before may
                    // carry such a mark here, so it is cleared before stepping on.
                    sg_unmark_end(sg);
                    sg = sg_next(sg);
                }
                sg_set_page(sg, iv.bv_page, iv.bv_len, iv.bv_offset);
                segments++;
            }
            ivprv = iv;
        }
    }
    // The end mark goes on the last entry filled, which may lie before the end of the table. With
    // nothing mapped, sg is null and the table stays untouched.
    if (sg)
        sg_mark_end(sg);
    return segments;
}
EXPORT_SYMBOL(blk_rq_map_integrity_sg);

// Returns 0 if the requests may merge and -1 if not. Either both carry integrity data or neither
// does, and the summed segments must fit the queue: with a limit of 4, 3 + 1 passes and 3 + 2 does
// not. The counts themselves are left unchanged.
extern "C" int blk_integrity_merge_rq(struct request_queue *q, struct request *req,
                                      struct request *next)
{
    if (blk_integrity_rq(req) != blk_integrity_rq(next))
        return -1;
    if (req->nr_integrity_segments + next->nr_integrity_segments >
        q->limits.max_integrity_segments)
        return -1;
    return 0;
}
EXPORT_SYMBOL(blk_integrity_merge_rq);

// Unlike blk_integrity_merge_rq, this also updates the request: on success the bio's segments are
// added to its count, on refusal the count stays as it was.
extern "C" int blk_integrity_merge_bio(struct request_queue *q, struct request *req,
                                       struct bio *bio)
{
    struct bio *next = bio->bi_next;

    // The counting function follows bi_next, so the bio is cut from its chain to be counted alone.
    // The link is put back before either return.
    bio->bi_next = nullptr;
    int nr_integrity_segs = blk_rq_count_integrity_sg(q, bio);
    bio->bi_next = next;
    if (req->nr_integrity_segments + nr_integrity_segs > q->limits.max_integrity_segments)
        return -1;
    req->nr_integrity_segments += nr_integrity_segs;
    return 0;
}
EXPORT_SYMBOL(blk_integrity_merge_bio);

// ---- The profile registry -------------------------------------------------------

struct integrity_sysfs_entry {
    struct attribute attr;
    ssize_t (*show)(struct blk_integrity *bi, char *page);
    ssize_t (*store)(struct blk_integrity *bi, const char *page, size_t count);
};

extern "C" {

struct kmem_cache *integrity_cachep;

} // extern "C"

extern "C++" {
namespace blk_integrity_detail {
// The pause point of integrity_flag_store. Through its fn and task a test can run another write to
// the flags in the middle of the first.
pause_point_of<struct blk_integrity *> flag_store_pause;
}
}

namespace {

const char bi_unsupported_name[] = "unsupported";

ssize_t integrity_format_show(struct blk_integrity *bi, char *page)
{
    // The name is null between the creation of the directory and the copying of the template's
    // fields in blk_integrity_register, which reads as "none".
    return sprintf(page, "%s\n", bi && bi->name ? bi->name : "none");
}

ssize_t integrity_tag_size_show(struct blk_integrity *bi, char *page)
{
    return sprintf(page, "%u\n", bi ? bi->tag_size : 0u);
}

// Text that is not a number counts as 0; a write never fails. The files
// of the two bits are written without a common lock: each bit changes in
// one exchange, so a write to the other file in between is kept.
ssize_t integrity_flag_store(struct blk_integrity *bi, const char *page, size_t count,
                             unsigned short flag)
{
    // Parsing stops at the first character that is not a digit, so "12x" counts as 12 and sets the
    // flag.
    const bool set = simple_strtoul(page, nullptr, 10) != 0;
    unsigned short old = READ_ONCE(bi->flags), seen;
    for (;;) {
        unsigned short want = set ? (unsigned short)(old | flag) : (unsigned short)(old & ~flag);
        // Reached in each round after want is computed and before the exchange. Say both flags are
        // set and read_verify is being cleared: want keeps just the write flag. If write_generate
        // is cleared here, the exchange finds just the read flag and fails, and the next round
        // computes 0 from the value seen.
        blk_integrity_detail::flag_store_pause.reached(bi);
        seen = cmpxchg(&bi->flags, old, want);
        if (seen == old)
            break;
        old = seen;
    }
    return (ssize_t)count;
}

ssize_t integrity_read_store(struct blk_integrity *bi, const char *page, size_t count)
{
    return integrity_flag_store(bi, page, count, INTEGRITY_FLAG_READ);
}

ssize_t integrity_read_show(struct blk_integrity *bi, char *page)
{
    return sprintf(page, "%d\n", (bi->flags & INTEGRITY_FLAG_READ) != 0);
}

ssize_t integrity_write_store(struct blk_integrity *bi, const char *page, size_t count)
{
    return integrity_flag_store(bi, page, count, INTEGRITY_FLAG_WRITE);
}

ssize_t integrity_write_show(struct blk_integrity *bi, char *page)
{
    return sprintf(page, "%d\n", (bi->flags & INTEGRITY_FLAG_WRITE) != 0);
}

struct integrity_sysfs_entry integrity_format_entry = {
    { .name = "format", .mode = 0444 }, integrity_format_show, nullptr };
struct integrity_sysfs_entry integrity_tag_size_entry = {
    { .name = "tag_size", .mode = 0444 }, integrity_tag_size_show, nullptr };
struct integrity_sysfs_entry integrity_read_entry = {
    { .name = "read_verify", .mode = 0644 }, integrity_read_show, integrity_read_store };
struct integrity_sysfs_entry integrity_write_entry = {
    { .name = "write_generate", .mode = 0644 }, integrity_write_show, integrity_write_store };

} // namespace

extern "C" {

ssize_t integrity_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
    struct blk_integrity *bi = container_of(kobj, struct blk_integrity, kobj);
    auto *entry = container_of(attr, struct integrity_sysfs_entry, attr);
    return entry->show(bi, page);
}

ssize_t integrity_attr_store(struct kobject *kobj, struct attribute *attr, const char *page,
                             size_t count)
{
    struct blk_integrity *bi = container_of(kobj, struct blk_integrity, kobj);
    auto *entry = container_of(attr, struct integrity_sysfs_entry, attr);
    // format and tag_size have no store handler, hence the test for null.
    return entry->store ? entry->store(bi, page, count) : 0;
}

// Runs when the last reference to the kobject is dropped. The kobject is embedded in the record,
// so the record must not be freed any other way.
void blk_integrity_release(struct kobject *kobj)
{
    struct blk_integrity *bi = container_of(kobj, struct blk_integrity, kobj);
    kmem_cache_free(integrity_cachep, bi);
}

// A const object at namespace scope has internal linkage in C++ by default; extern makes this
// table visible to other files.
extern const struct sysfs_ops integrity_ops = {
    .show = integrity_attr_show,
    .store = integrity_attr_store,
};

// The test addresses read_verify and write_generate by their positions 2 and 3, so the order
// matters. The null ends the list.
struct attribute *integrity_attrs[] = {
    &integrity_format_entry.attr,
    &integrity_tag_size_entry.attr,
    &integrity_read_entry.attr,
    &integrity_write_entry.attr,
    nullptr,
};

struct kobj_type integrity_ktype = {
    .release = blk_integrity_release,
    .sysfs_ops = &integrity_ops,
    .default_attrs = integrity_attrs,
};

// False without a record, before the record has a name, and after a registration without a
// template. The name is compared by its text, not by its address.
bool blk_integrity_is_initialized(struct gendisk *disk)
{
    struct blk_integrity *bi = disk->integrity;
    return bi && bi->name && strcmp(bi->name, bi_unsupported_name) != 0;
}
EXPORT_SYMBOL(blk_integrity_is_initialized);

// Returns 0 if the profiles match and -1 at the first difference, which is logged unless it is
// that just one disk has a record. The generate, verify and tag functions are not compared.
int blk_integrity_compare(struct gendisk *gd1, struct gendisk *gd2)
{
    struct blk_integrity *b1 = gd1->integrity;
    struct blk_integrity *b2 = gd2->integrity;

    if (!b1 && !b2)
        return 0;
    if (!b1 || !b2)
        return -1;
    if (b1->sector_size != b2->sector_size) {
        printk(KERN_ERR "%s: %s/%s sector sz %u != %u\n", __func__, gd1->disk_name,
               gd2->disk_name, b1->sector_size, b2->sector_size);
        return -1;
    }
    if (b1->tuple_size != b2->tuple_size) {
        printk(KERN_ERR "%s: %s/%s tuple sz %u != %u\n", __func__, gd1->disk_name,
               gd2->disk_name, b1->tuple_size, b2->tuple_size);
        return -1;
    }
    // A tag size of 0 on either side matches anything: 2 and 0 pass, 2 and 4 do not.
    if (b1->tag_size && b2->tag_size && b1->tag_size != b2->tag_size) {
        printk(KERN_ERR "%s: %s/%s tag sz %u != %u\n", __func__, gd1->disk_name,
               gd2->disk_name, b1->tag_size, b2->tag_size);
        return -1;
    }
    // A record always has a name once registered; a missing one compares as "".
    const char *n1 = b1->name ? b1->name : "", *n2 = b2->name ? b2->name : "";
    if (strcmp(n1, n2)) {
        printk(KERN_ERR "%s: %s/%s type %s != %s\n", __func__, gd1->disk_name,
               gd2->disk_name, n1, n2);
        return -1;
    }
    return 0;
}
EXPORT_SYMBOL(blk_integrity_compare);

// Registering again only replaces the template's fields: the flags set
// through sysfs and the interval size stay.
int blk_integrity_register(struct gendisk *disk, struct blk_integrity *template_)
{
    BUG_ON(disk == nullptr);

    struct blk_integrity *bi = disk->integrity;
    if (!bi) {
        // Zeroed memory matters: the name starts as null and the flags as 0, before the fields are
        // filled in.
        bi = (struct blk_integrity *)kmem_cache_alloc(integrity_cachep, GFP_KERNEL | __GFP_ZERO);
        if (!bi)
            return -1;
        if (kobject_init_and_add(&bi->kobj, &integrity_ktype, &disk_to_dev(disk)->kobj, "%s",
                                 "integrity")) {
            // The kobject's release frees the record.
            kobject_put(&bi->kobj);
            return -1;
        }
        kobject_uevent(&bi->kobj, KOBJ_ADD);
        bi->flags |= INTEGRITY_FLAG_READ | INTEGRITY_FLAG_WRITE;
        unsigned short lbs = disk->queue ? queue_logical_block_size(disk->queue) : 0;
        // Without a queue, or with a block size of 0, the interval is 512 bytes.
        bi->sector_size = lbs ? lbs : 512;
        disk->integrity = bi;
    }

    if (template_) {
        // Just the pointer is copied, so the name's text must live as long as the record uses it;
        // the template itself is not needed afterwards.
        bi->name = template_->name;
        bi->generate_fn = template_->generate_fn;
        bi->verify_fn = template_->verify_fn;
        bi->tuple_size = template_->tuple_size;
        bi->set_tag_fn = template_->set_tag_fn;
        bi->get_tag_fn = template_->get_tag_fn;
        bi->tag_size = template_->tag_size;
    } else {
        // Only the name changes here; functions and sizes from an earlier template stay in the
        // record.
        bi->name = bi_unsupported_name;
    }

    // Protection bytes are computed from the data, so a page changed while it is being written
    // would no longer match them. This flag keeps pages stable during writeback.
    if (disk->queue)
        disk->queue->backing_dev_info.capabilities |= BDI_CAP_STABLE_WRITES;
    return 0;
}
EXPORT_SYMBOL(blk_integrity_register);

// The record is looked up by every bio headed for the disk: the driver
// unregisters only while no I/O is in flight.
void blk_integrity_unregister(struct gendisk *disk)
{
    if (!disk || !disk->integrity)
        return;
    struct blk_integrity *bi = disk->integrity;

    if (disk->queue)
        disk->queue->backing_dev_info.capabilities &= ~BDI_CAP_STABLE_WRITES;
    // The removal is announced while the kobject still has its place in sysfs, then the directory
    // goes. The disk's pointer is cleared before the final put, which may free the record.
    kobject_uevent(&bi->kobj, KOBJ_REMOVE);
    kobject_del(&bi->kobj);
    disk->integrity = nullptr;
    kobject_put(&bi->kobj);
}
EXPORT_SYMBOL(blk_integrity_unregister);

// SLAB_PANIC stops the boot if the cache cannot be created, so the result needs no check.
static int __init blk_dev_integrity_init(void)
{
    integrity_cachep = kmem_cache_create("blkdev_integrity", sizeof(struct blk_integrity), 0,
                                         SLAB_PANIC, nullptr);
    return 0;
}
} // extern "C"
// Subsystem initcalls run before those of built-in device drivers, so the cache exists when such
// drivers register their disks.
subsys_initcall(blk_dev_integrity_init);
