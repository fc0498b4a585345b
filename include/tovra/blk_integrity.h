#pragma once
// Data integrity: a disk's protection profile (struct blk_integrity) and the
// protection bytes a bio carries to or from such a disk (its payload).
#include <tovra/blk_types.h>
#include <tovra/kobject.h>
#include <tovra/workqueue.h>

struct gendisk;
struct request_queue;
struct request;
struct scatterlist;
struct bio_set;

// What a profile function sees: one stretch of data and its protection bytes.
struct blk_integrity_exchg {
    void *prot_buf;
    void *data_buf;
    sector_t sector;            // reference sector of the first interval
    unsigned int data_size;     // bytes
    unsigned short sector_size; // interval size of the profile
    const char *disk_name;
};

typedef void (integrity_gen_fn)(struct blk_integrity_exchg *bix);
typedef int (integrity_vrfy_fn)(struct blk_integrity_exchg *bix);
typedef void (integrity_set_tag_fn)(void *prot, void *tag_buf, unsigned int nr);
typedef void (integrity_get_tag_fn)(void *prot, void *tag_buf, unsigned int nr);

#define INTEGRITY_FLAG_READ     2   // verify on read
#define INTEGRITY_FLAG_WRITE    4   // generate on write

// A disk's profile; lives from the first register to unregister, its kobject
// ("integrity" under the disk) frees it.
struct blk_integrity {
    integrity_gen_fn *generate_fn;
    integrity_vrfy_fn *verify_fn;
    integrity_set_tag_fn *set_tag_fn;
    integrity_get_tag_fn *get_tag_fn;

    unsigned short flags;
    unsigned short tuple_size;      // protection bytes per interval
    unsigned short sector_size;     // interval size; only 4096 counts as larger than 512
    unsigned short tag_size;        // application-tag bytes per interval

    const char *name;
    struct kobject kobj;
};

// The protection bytes of one bio, mapped page by page.
struct bio_integrity_payload {
    struct bio *bip_bio;
    struct bvec_iter bip_iter;      // bi_size: protection bytes left; bi_sector: bio's start
    void *bip_buf;
    bio_end_io_t *bip_end_io;       // the bio's own completion while verification is due
    unsigned short bip_slab;        // vector-pool index of bip_vec; BIO_POOL_NONE: inline
    unsigned short bip_vcnt;
    unsigned bip_owns_buf : 1;
    struct work_struct bip_work;
    struct bio_vec *bip_vec;
    struct bio_vec bip_inline_vecs[];
};
#define BIP_INLINE_VECS 4

extern "C" {
int bio_integrity_enabled(struct bio *bio);
int bio_integrity_prep(struct bio *bio);
struct bio_integrity_payload *bio_integrity_alloc(struct bio *bio, gfp_t gfp_mask,
                                                  unsigned int nr_vecs);
void bio_integrity_free(struct bio *bio);
int bio_integrity_add_page(struct bio *bio, struct page *page, unsigned int len,
                           unsigned int offset);
void bio_integrity_endio(struct bio *bio, int error);
void bio_integrity_advance(struct bio *bio, unsigned int bytes_done);
void bio_integrity_trim(struct bio *bio, unsigned int offset, unsigned int sectors);
int bio_integrity_clone(struct bio *bio, struct bio *bio_src, gfp_t gfp_mask);
unsigned int bio_integrity_tag_size(struct bio *bio);
int bio_integrity_set_tag(struct bio *bio, void *tag_buf, unsigned int len);
int bio_integrity_get_tag(struct bio *bio, void *tag_buf, unsigned int len);
int bioset_integrity_create(struct bio_set *bs, int pool_size);
void bioset_integrity_free(struct bio_set *bs);
void bio_integrity_init(void);

int blk_integrity_register(struct gendisk *disk, struct blk_integrity *template_);
void blk_integrity_unregister(struct gendisk *disk);
bool blk_integrity_is_initialized(struct gendisk *disk);
int blk_integrity_compare(struct gendisk *gd1, struct gendisk *gd2);
int blk_rq_count_integrity_sg(struct request_queue *q, struct bio *bio);
int blk_rq_map_integrity_sg(struct request_queue *q, struct bio *bio, struct scatterlist *sglist);
int blk_integrity_merge_bio(struct request_queue *q, struct request *req, struct bio *bio);
int blk_integrity_merge_rq(struct request_queue *q, struct request *req, struct request *next);
}

static inline bool bio_integrity(const struct bio *bio)
{
    return bio->bi_integrity != nullptr;
}
// A request carries integrity data when its first bio does.
#define blk_integrity_rq(rq) ((rq)->bio && bio_integrity((rq)->bio))
#define bip_for_each_vec(bvl, bip, iter) \
    for_each_bvec(bvl, (bip)->bip_vec, iter, (bip)->bip_iter)
