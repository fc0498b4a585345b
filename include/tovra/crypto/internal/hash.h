#pragma once
// The hash walk: a hash implementation's data a mapped piece at a time,
// each piece inside one page and starting aligned after the first.
#include <tovra/crypto/ahash.h>
#include <tovra/crypto/scatterwalk.h>

struct crypto_hash_walk {
    char *data;             // mapped address of the current piece
    unsigned int offset;    // of the piece in its page
    unsigned int alignmask;
    struct page *pg;
    unsigned int entrylen;  // bytes left in the current entry
    unsigned int total;     // bytes left after the current entry
    struct scatterlist *sg;
    unsigned int flags;
};

extern "C" {
// Bytes available at walk->data, 0 when there is nothing to hash, or a
// negative error (the list is shorter than the request).
int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk);
int crypto_hash_walk_first_compat(struct hash_desc *hdesc, struct crypto_hash_walk *walk,
                                  struct scatterlist *sg, unsigned int len);
// Reports the piece (err < 0 to stop) and gives the next one's size, 0 at
// the end, or the error.
int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err);
}

// The current piece is the request's last.
static inline int crypto_hash_walk_last(struct crypto_hash_walk *walk)
{
    return !(walk->entrylen | walk->total);
}
