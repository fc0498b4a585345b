#include <gtest/gtest.h>
#include <vector>
#include <stdlib.h>
#include <string.h>
#include "host_doubles.h"
#include <tovra/crypto/scatterwalk.h>

namespace {

// A scatter list over page-aligned arenas: entries at odd offsets, entries
// running over several pages, a chain link to a second array and an empty
// data entry. `flat` is the list's bytes in order, `where` each byte's home.
struct sg_fixture {
    std::vector<char *> arenas;
    // Apart, so that only the link leads from one to the other.
    struct scatterlist first[4];
    struct scatterlist *second = (struct scatterlist *)calloc(3, sizeof(struct scatterlist));
    std::vector<char *> where;

    char *arena(unsigned int pages)
    {
        char *p = (char *)aligned_alloc(PAGE_SIZE, pages * PAGE_SIZE);
        memset(p, 0xee, pages * PAGE_SIZE);
        arenas.push_back(p);
        return p;
    }
    void set(struct scatterlist *sg, char *base, unsigned int off, unsigned int len)
    {
        // Page of the arena's start, offset past a page: the multi-page form.
        sg_set_page(sg, virt_to_page(base), len, off);
        for (unsigned int i = 0; i < len; i++)
            where.push_back(base + off + i);
    }
    sg_fixture()
    {
        sg_init_table(first, 4);
        sg_init_table(second, 3);
        set(&first[0], arena(1), 4090, 10 - 4);     // 6 bytes up to the page end
        set(&first[1], arena(3), 4093, 5000);        // over two page boundaries
        set(&first[2], arena(1), 17, 3);
        sg_chain(first, 4, second);
        set(&second[0], arena(2), 4095, 2);          // 1 + 1 over a boundary
        second[1].length = 0;                        // an empty data entry
        sg_assign_page(&second[1], virt_to_page(arenas[0]));
        set(&second[2], arena(2), 100, 4096);
        sg_mark_end(&second[2]);
        for (size_t i = 0; i < where.size(); i++)
            *where[i] = (char)(i * 7 + 1);
    }
    ~sg_fixture()
    {
        for (char *p : arenas)
            free(p);
        free(second);
    }
    unsigned int total() const { return where.size(); }
};

TEST(scatterwalk, next_follows_links_and_stops_at_the_end)
{
    sg_fixture f;
    std::vector<struct scatterlist *> seen;
    for (struct scatterlist *sg = f.first; sg; sg = scatterwalk_sg_next(sg))
        seen.push_back(sg);
    std::vector<struct scatterlist *> want = { &f.first[0], &f.first[1], &f.first[2],
                                               &f.second[0], &f.second[2] };
    EXPECT_EQ(seen, want);
}

TEST(scatterwalk, map_and_copy_reads_and_writes_every_range)
{
    struct range { unsigned int start, len; };
    sg_fixture f;
    const unsigned int n = f.total();
    const range cases[] = {
        { 0, n }, { 0, 1 }, { 5, 2 }, { 6, 4100 }, { 4100, 1000 },
        { 5006, 3 },            // the whole third entry
        { 5008, 4 },            // over the chain link
        { 5010, 4097 },         // over the empty entry to the end
        { n - 1, 1 },
    };
    for (const range &c : cases) {
        std::vector<char> out(c.len + 2, 0x55);
        EXPECT_EQ(scatterwalk_map_and_copy(out.data() + 1, f.first, c.start, c.len, 0), 0u);
        for (unsigned int i = 0; i < c.len; i++)
            ASSERT_EQ(out[1 + i], *f.where[c.start + i]) << c.start << "+" << i;
        EXPECT_EQ(out[0], 0x55);
        EXPECT_EQ(out[c.len + 1], 0x55);

        std::vector<char> before(n);
        for (unsigned int i = 0; i < n; i++)
            before[i] = *f.where[i];
        std::vector<char> in(c.len);
        for (unsigned int i = 0; i < c.len; i++)
            in[i] = (char)~before[c.start + i];
        EXPECT_EQ(scatterwalk_map_and_copy(in.data(), f.first, c.start, c.len, 1), 0u);
        for (unsigned int i = 0; i < n; i++) {
            bool inside = i >= c.start && i < c.start + c.len;
            ASSERT_EQ(*f.where[i], inside ? (char)~before[i] : before[i]) << i;
        }
        EXPECT_EQ(host_kmap_atomic_depth, 0);
    }
}

TEST(scatterwalk, copies_past_the_end_of_the_list_stop_there)
{
    sg_fixture f;
    const unsigned int n = f.total();
    std::vector<char> out(64, 0x55);
    // Nothing at all: a zero length, or a start beyond the list.
    EXPECT_EQ(scatterwalk_map_and_copy(out.data(), f.first, 3, 0, 0), 0u);
    EXPECT_EQ(scatterwalk_map_and_copy(out.data(), f.first, n, 8, 0), 8u);
    EXPECT_EQ(out[0], 0x55);
    // Eight bytes asked for, five there.
    EXPECT_EQ(scatterwalk_map_and_copy(out.data(), f.first, n - 5, 8, 0), 3u);
    for (unsigned int i = 0; i < 5; i++)
        EXPECT_EQ(out[i], *f.where[n - 5 + i]);
    EXPECT_EQ(out[5], 0x55);
    EXPECT_EQ(host_kmap_atomic_depth, 0);
}

TEST(scatterwalk, copychunks_in_pieces_follows_the_list)
{
    sg_fixture f;
    const unsigned int n = f.total();
    struct scatter_walk walk;
    scatterwalk_start(&walk, f.first);
    std::vector<char> out(n);
    unsigned int done = 0;
    // Odd piece sizes so that pieces end inside pages, at page ends and at
    // entry ends.
    for (unsigned int piece : { 1u, 5u, 4090u, 3u, 907u, 1u, 3u, 1u, 4096u }) {
        ASSERT_LE(done + piece, n);
        EXPECT_EQ(scatterwalk_copychunks(out.data() + done, &walk, piece, 0), 0u);
        scatterwalk_done(&walk, 0, done + piece < n);
        done += piece;
    }
    ASSERT_EQ(done, n);
    for (unsigned int i = 0; i < n; i++)
        ASSERT_EQ(out[i], *f.where[i]) << i;
    EXPECT_EQ(host_kmap_atomic_depth, 0);
}

TEST(scatterwalk, bytes_sglen_counts_the_covering_entries)
{
    sg_fixture f;
    const struct { int bytes, entries; } cases[] = {
        { 5, -1 },              // less than the first entry
        { 6, 1 }, { 7, 2 }, { 5006, 2 }, { 5007, 3 }, { 5009, 3 }, { 5010, 4 },
        { (int)f.total(), 5 },
        { (int)f.total() + 1, -1 },  // the list ends short
    };
    for (auto c : cases)
        EXPECT_EQ(scatterwalk_bytes_sglen(f.first, c.bytes), c.entries) << c.bytes;
}

} // namespace
