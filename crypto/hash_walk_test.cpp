/*
 * Runs the hash walk over scatter lists laid out in page-aligned buffers and checks the size of
 * each piece, the bytes seen, the final return code and the balance of page mappings. fake_req
 * supplies the request, walk_all drives the walk to its end, and the two tests cover good layouts
 * and walks that end in an error.
 */
#include <gtest/gtest.h>
#include <vector>
#include <stdlib.h>
#include <string.h>
#include "host_doubles.h"
#include <tovra/crypto/internal/hash.h>

namespace {

// A request whose transform says only its alignment mask.
struct fake_req {
    struct crypto_alg alg;
    alignas(8) unsigned char ahash[sizeof(struct crypto_ahash) + 16];
    struct ahash_request req;

    // The request points into ahash, which points at alg in the same object, so a fake_req must
    // stay where it was built and outlive the walk.
    fake_req(unsigned int alignmask, struct scatterlist *sg, unsigned int nbytes)
    {
        memset(&alg, 0, sizeof(alg));
        memset(ahash, 0, sizeof(ahash));
        memset(&req, 0, sizeof(req));
        alg.cra_alignmask = alignmask;
        auto *tfm = (struct crypto_ahash *)ahash;
        tfm->base.__crt_alg = &alg;
        req.base.tfm = &tfm->base;
        req.src = sg;
        req.nbytes = nbytes;
    }
};

struct piece { unsigned int offset, len; };

// Walks and collects the pieces: their bytes, sizes and alignment.
int walk_all(struct ahash_request *req, std::vector<u8> *bytes, std::vector<unsigned int> *sizes,
             int fail_at = -1)
{
    struct crypto_hash_walk walk;
    int n = crypto_hash_walk_first(req, &walk);
    int count = 0;
    while (n > 0) {
        sizes->push_back(n);
        bytes->insert(bytes->end(), (u8 *)walk.data, (u8 *)walk.data + n);
        // One page is mapped while a piece is out; the check after the loop shows that it was
        // released, on errors too.
        EXPECT_EQ(host_kmap_atomic_depth, 1);
        // The default fail_at of -1 matches no piece, as count starts at 0.
        n = crypto_hash_walk_done(&walk, count++ == fail_at ? -EIO : 0);
    }
    EXPECT_EQ(host_kmap_atomic_depth, 0);
    return n;
}

TEST(hash_walk, pieces_stay_in_pages_and_align_after_the_first)
{
    struct layout {
        const char *name;
        unsigned int alignmask;
        std::vector<piece> pieces;
        unsigned int nbytes;
        std::vector<unsigned int> want;
    };
    // With 4096-byte pages, offset 4094 leaves 2 bytes in the page, and the other 98 start the
    // next page aligned. Offset 5 with mask 3 gives 3 bytes up to offset 8, then 27.
    const layout cases[] = {
        { "100 bytes from offset 4094, mask 3", 3, { { 4094, 100 } }, 100, { 2, 98 } },
        { "misaligned start within a page", 3, { { 5, 30 } }, 30, { 3, 27 } },
        { "page crossing without a mask", 0, { { 4000, 200 } }, 200, { 96, 104 } },
        { "entry offset past the first page", 0, { { 8190, 10 } }, 10, { 2, 8 } },
        { "empty entry between two", 0, { { 0, 10 }, { 0, 0 }, { 7, 5 } }, 15, { 10, 5 } },
        { "request shorter than the list", 0, { { 0, 10 }, { 0, 20 } }, 12, { 10, 2 } },
        { "nothing to hash", 0, { { 0, 10 } }, 0, {} },
    };
    for (const layout &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char *> arenas;
        struct scatterlist sg[4];
        sg_init_table(sg, c.pieces.size());
        std::vector<u8> want_bytes;
        for (size_t i = 0; i < c.pieces.size(); i++) {
            // Three pages are needed because the entry at offset 8190 runs on to 8200, past the
            // second page.
            char *a = (char *)aligned_alloc(PAGE_SIZE, 3 * PAGE_SIZE);
            arenas.push_back(a);
            for (unsigned int k = 0; k < 3 * PAGE_SIZE; k++)
                a[k] = (char)(k * 7 + i);
            sg_set_page(&sg[i], virt_to_page(a), c.pieces[i].len, c.pieces[i].offset);
            for (unsigned int k = 0; k < c.pieces[i].len; k++)
                want_bytes.push_back((u8)a[c.pieces[i].offset + k]);
        }
        // The walk must stop at the request's size, so 30 listed bytes are cut to 12 when only 12
        // are asked for.
        want_bytes.resize(c.nbytes);
        fake_req r(c.alignmask, sg, c.nbytes);
        std::vector<u8> bytes;
        std::vector<unsigned int> sizes;
        EXPECT_EQ(walk_all(&r.req, &bytes, &sizes), 0);
        EXPECT_EQ(sizes, c.want);
        EXPECT_EQ(bytes, want_bytes);
        for (char *a : arenas)
            free(a);
    }
}

TEST(hash_walk, errors_end_the_walk)
{
    char *a = (char *)aligned_alloc(PAGE_SIZE, 2 * PAGE_SIZE);
    struct scatterlist sg[2];
    sg_init_table(sg, 2);
    // The length comes before the offset: 4000 bytes at offset 10, then 100 at offset 5000, 4100
    // in all.
    sg_set_page(&sg[0], virt_to_page(a), 4000, 10);
    sg_set_page(&sg[1], virt_to_page(a), 100, 5000);
    std::vector<u8> bytes;
    std::vector<unsigned int> sizes;
    {
        // The implementation's error is handed back at once.
        fake_req r(0, sg, 4100);
        EXPECT_EQ(walk_all(&r.req, &bytes, &sizes, 0), -EIO);
        EXPECT_EQ(sizes.size(), 1u);
    }
    {
        // A list shorter than the request.
        sizes.clear();
        // One byte more than the list holds: both pieces are still delivered, and the error comes
        // only when the walk looks for a third entry.
        fake_req r(0, sg, 4101);
        EXPECT_EQ(walk_all(&r.req, &bytes, &sizes), -EINVAL);
        EXPECT_EQ(sizes, (std::vector<unsigned int>{ 4000, 100 }));
    }
    free(a);
}

} // namespace
