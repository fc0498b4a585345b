/*
 * Runs the resource tree, range and ISA DMA code on the host under gtest. Most tree tests build
 * records on the stack under a root of their own and compare the whole tree as one string, whose
 * builder also checks the links. The system RAM and exclusive memory tests use the global
 * iomem_resource and take their records out again at the end. Messages are checked by walking the
 * kernel's log buffer, and a schedule hook stands in for another task's work while a requester
 * sleeps.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <tovra/ioport.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include "host_doubles.h"
#include "printk/internal.h"

namespace {

// The text of the newest log record.
std::string last_log()
{
    std::string text;
    u32 idx = log_first_idx;
    // Records vary in length, so the newest is reached only by stepping from the oldest. The
    // sequence number says when to stop, the index where a record lies; an empty log gives an
    // empty string.
    for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
        struct printk_log *m = log_from_idx(idx);
        text.assign(log_text(m), m->text_len);
        idx = log_next(idx);
    }
    return text;
}

// Whether any record of the log holds exactly this text.
bool logged(const std::string &want)
{
    u32 idx = log_first_idx;
    for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
        struct printk_log *m = log_from_idx(idx);
        if (std::string(log_text(m), m->text_len) == want)
            return true;
        idx = log_next(idx);
    }
    return false;
}

struct resource make(resource_size_t start, resource_size_t end, const char *name,
                     unsigned long flags = IORESOURCE_MEM)
{
    struct resource r = {};
    r.start = start;
    r.end = end;
    r.name = name;
    r.flags = flags;
    return r;
}

// "name[start-end](children)" for every child, depth first, checking the
// links: parent pointers, order by start, no overlap, containment.
std::string tree(const struct resource *root)
{
    std::string out;
    char buf[64];
    // Lowest address the next child may begin at. After a[1400-14ff] it is 0x1500, so an overlap
    // or a wrong order fails at the child that causes it.
    resource_size_t next_free = root->start;
    for (const struct resource *p = root->child; p; p = p->sibling) {
        EXPECT_EQ(p->parent, root) << p->name;
        EXPECT_GE(p->start, next_free) << p->name;
        EXPECT_LE(p->end, root->end) << p->name;
        next_free = p->end + 1;
        snprintf(buf, sizeof(buf), "%s[%llx-%llx]", p->name, (unsigned long long)p->start,
                 (unsigned long long)p->end);
        out += buf;
        if (p->child)
            out += "(" + tree(p) + ")";
        out += " ";
    }
    return out;
}

TEST(resource_tree, request_conflicts)
{
    struct resource root = make(0x1000, 0x1fff, "root");
    struct resource a = make(0x1400, 0x14ff, "a"), b = make(0x1600, 0x16ff, "b");
    // b goes in before a, so the expected string shows order by address and not by arrival.
    ASSERT_EQ(request_resource(&root, &b), 0);
    ASSERT_EQ(request_resource(&root, &a), 0);
    EXPECT_EQ(tree(&root), "a[1400-14ff] b[1600-16ff] ");
    struct {
        resource_size_t start, end;
        const struct resource *conflict;
    } cases[] = {
        { 0x0fff, 0x1000, &root },      // begins below the root
        { 0x1fff, 0x2000, &root },      // ends above it
        { 0x1100, 0x10ff, &root },      // end below start
        { 0x13ff, 0x1400, &a },         // touches a's first byte
        { 0x14ff, 0x1500, &a },         // a's last byte
        { 0x1420, 0x1430, &a },         // inside a
        { 0x1300, 0x1700, &a },         // covers both: the first is named
        { 0x1500, 0x1600, &b },
        { 0x1500, 0x15ff, nullptr },    // the gap between them, exactly
    };
    for (const auto &c : cases) {
        struct resource r = make(c.start, c.end, "new");
        // A range that does not fit the root at all is reported as a conflict with the root
        // itself, which sets it apart from a clash with a child.
        EXPECT_EQ(request_resource_conflict(&root, &r), c.conflict) << std::hex << c.start;
        if (!c.conflict) {
            EXPECT_EQ(tree(&root), "a[1400-14ff] new[1500-15ff] b[1600-16ff] ");
            // Taken out at once so that the next case meets the same tree; the second release
            // fails as the record is no longer linked.
            EXPECT_EQ(release_resource(&r), 0);
            EXPECT_EQ(release_resource(&r), -EINVAL);
        }
    }
    EXPECT_EQ(tree(&root), "a[1400-14ff] b[1600-16ff] ");
    EXPECT_EQ(lookup_resource(&root, 0x1600), &b);
    EXPECT_EQ(lookup_resource(&root, 0x1601), nullptr);
}

TEST(resource_tree, regions_nest_in_windows_and_release_exactly)
{
    struct resource io = make(0, 0xffff, "PCI IO", IORESOURCE_IO);
    struct resource *uart = __request_region(&io, 0x3f8, 8, "serial", 0);
    ASSERT_NE(uart, nullptr);
    EXPECT_EQ(uart->flags, (unsigned long)(IORESOURCE_IO | IORESOURCE_BUSY));
    EXPECT_EQ(__request_region(&io, 0x3f8, 8, "again", 0), nullptr);
    EXPECT_EQ(__request_region(&io, 0x3ff, 1, "last byte", 0), nullptr);
    // Nothing claims inside a busy region.
    EXPECT_EQ(__request_region(&io, 0x3f9, 1, "inside", 0), nullptr);
    EXPECT_EQ(__request_region(&io, 0, 0, "empty", 0), nullptr);
    EXPECT_EQ(__request_region(&io, 0xffff, 2, "past the end", 0), nullptr);

    // A non-busy window takes claims as its children.
    struct resource window = make(0x300, 0x3ef, "window", IORESOURCE_IO);
    ASSERT_EQ(request_resource(&io, &window), 0);
    struct resource *dev = __request_region(&io, 0x3e0, 1, "dev", 0);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->parent, &window);
    EXPECT_EQ(tree(&io), "window[300-3ef](dev[3e0-3e0] ) serial[3f8-3ff] ");
    // A claim that straddles the window's end fails.
    EXPECT_EQ(__request_region(&io, 0x3e8, 0x10, "straddle", 0), nullptr);

    // Bounds that do not match exactly release nothing.
    int seq = (int)log_next_seq;
    // Asks for 0x3f8-0x3fb while the claim is 0x3f8-0x3ff. The right start alone is not enough:
    // the call logs the range and changes nothing.
    __release_region(&io, 0x3f8, 4);
    EXPECT_GT((int)log_next_seq, seq);
    EXPECT_EQ(last_log(), "Trying to free nonexistent resource <00000000000003f8-00000000000003fb>");
    EXPECT_EQ(tree(&io), "window[300-3ef](dev[3e0-3e0] ) serial[3f8-3ff] ");

    __release_region(&io, 0x3e0, 1);
    __release_region(&io, 0x3f8, 8);
    EXPECT_EQ(tree(&io), "window[300-3ef] ");
    EXPECT_EQ(__check_region(&io, 0x3f8, 8), 0);
    EXPECT_EQ(tree(&io), "window[300-3ef] ");
    struct resource *again = __request_region(&io, 0x3f8, 8, "serial", 0);
    EXPECT_EQ(__check_region(&io, 0x3f8, 1), -EBUSY);
    __release_region(&io, 0x3f8, 8);
    EXPECT_NE(again, nullptr);
    release_resource(&window);
}

// The second requester of a shared region sleeps until the first releases it.
struct resource *muxed_root;
int muxed_sleeps;
// Stands in for the holder: the host's scheduler double calls it when the requester goes to sleep,
// and the release lets the next try succeed. The count proves that a sleep took place.
void release_while_asleep()
{
    muxed_sleeps++;
    __release_region(muxed_root, 0x2e, 2);
}

TEST(resource_tree, shared_region_waits_for_its_holder)
{
    struct resource io = make(0, 0xffff, "PCI IO", IORESOURCE_IO);
    muxed_root = &io;
    muxed_sleeps = 0;
    struct resource *first = __request_region(&io, 0x2e, 2, "first", IORESOURCE_MUXED);
    ASSERT_NE(first, nullptr);
    // Not shared: fails at once.
    EXPECT_EQ(__request_region(&io, 0x2e, 2, "plain", 0), nullptr);
    EXPECT_EQ(muxed_sleeps, 0);
    host_schedule_hook = release_while_asleep;
    struct resource *second = __request_region(&io, 0x2e, 2, "second", IORESOURCE_MUXED);
    host_schedule_hook = nullptr;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(muxed_sleeps, 1);
    EXPECT_EQ(tree(&io), "second[2e-2f] ");
    __release_region(&io, 0x2e, 2);
}

// A shared request outside the shared parent it is asked under is refused
// at once: nothing it could wait for makes it fit.
void grow_parent_while_asleep()
{
    muxed_sleeps++;
    muxed_root->end = 0x31;     // lets a sleeper's next try end
}

// held covers 0x2e-0x2f and the request, made under held, is for 0x30-0x31. Since no release can
// make it fit, sleeping would repeat for ever; if it does sleep, the hook widens held to 0x31 so
// that the test ends and the sleep count reports it.
TEST(resource_tree, shared_request_outside_its_shared_parent_fails_at_once)
{
    struct resource io = make(0, 0xffff, "PCI IO", IORESOURCE_IO);
    struct resource *held = __request_region(&io, 0x2e, 2, "held", IORESOURCE_MUXED);
    ASSERT_NE(held, nullptr);
    muxed_root = held;
    muxed_sleeps = 0;
    host_schedule_hook = grow_parent_while_asleep;
    struct resource *past = __request_region(held, 0x30, 2, "past", IORESOURCE_MUXED);
    host_schedule_hook = nullptr;
    EXPECT_EQ(past, nullptr);
    EXPECT_EQ(muxed_sleeps, 0);
    EXPECT_EQ(tree(&io), "held[2e-2f] ");
    if (past)
        __release_region(held, 0x30, 2);
    // The length is worked out from the current end, because a release needs exact bounds: 2
    // normally, 4 if the hook has widened the region.
    __release_region(&io, 0x2e, held->end - 0x2e + 1);
}

TEST(resource_tree, insert_adopts_covered_children)
{
    struct resource root = make(0, 0xffff, "root");
    struct resource c1 = make(0x1000, 0x10ff, "c1"), c2 = make(0x1800, 0x18ff, "c2");
    struct resource before = make(0x800, 0x8ff, "before"), after = make(0x3000, 0x30ff, "after");
    for (struct resource *r : { &before, &c1, &c2, &after })
        ASSERT_EQ(request_resource(&root, r), 0);

    struct resource bad = make(0x1080, 0x1fff, "bad");
    // bad begins inside c1 and ends beyond it, so c1 can be neither its child nor its parent, and
    // bad stays unlinked.
    EXPECT_EQ(insert_resource_conflict(&root, &bad), &c1);
    EXPECT_EQ(bad.parent, nullptr);

    struct resource big = make(0x1000, 0x1fff, "big");
    EXPECT_EQ(insert_resource(&root, &big), 0);
    EXPECT_EQ(tree(&root),
              "before[800-8ff] big[1000-1fff](c1[1000-10ff] c2[1800-18ff] ) after[3000-30ff] ");
    // A range inside an existing one goes below it, adopting what it covers.
    struct resource mid = make(0x1800, 0x1bff, "mid");
    // mid fits inside big, so the insertion goes down a level, and there it covers c2 and takes it
    // as a child.
    EXPECT_EQ(insert_resource(&root, &mid), 0);
    EXPECT_EQ(tree(&root), "before[800-8ff] big[1000-1fff](c1[1000-10ff] mid[1800-1bff](c2[1800-18ff] ) ) "
                           "after[3000-30ff] ");
    // Already in the tree: a warning and a failure.
    int warns = host_warn_count;
    EXPECT_EQ(insert_resource(&root, &mid), -EBUSY);
    EXPECT_EQ(host_warn_count, warns + 1);

    // Detaching keeps each record's size.
    release_child_resources(&big);
    EXPECT_EQ(big.child, nullptr);
    EXPECT_EQ(mid.parent, nullptr);
    // mid was 0x1800-0x1bff; detached, it starts at 0 and ends at 0x3ff, its size less one. c2 lay
    // below mid and is reset too, so the detaching goes deeper than big's own children.
    EXPECT_EQ(mid.start, 0u);
    EXPECT_EQ(mid.end, 0x3ffu);
    EXPECT_EQ(c2.start, 0u);
    EXPECT_EQ(c2.end, 0xffu);
    EXPECT_EQ(tree(&root), "before[800-8ff] big[1000-1fff] after[3000-30ff] ");
}

TEST(resource_tree, expand_to_fit_grows_over_conflicts)
{
    struct resource root = make(0, 0xffff, "root");
    struct resource a = make(0x1000, 0x17ff, "a"), b = make(0x2000, 0x27ff, "b");
    ASSERT_EQ(request_resource(&root, &a), 0);
    ASSERT_EQ(request_resource(&root, &b), 0);
    struct resource n = make(0x1400, 0x23ff, "n");
    // n begins inside a and ends inside b. It grows down to 0x1000 for a, then up to 0x27ff for b,
    // and takes both as children; b comes last and is the one in the newest message.
    insert_resource_expand_to_fit(&root, &n);
    EXPECT_EQ(tree(&root), "n[1000-27ff](a[1000-17ff] b[2000-27ff] ) ");
    EXPECT_EQ(last_log(), "Expanded resource n due to conflict with b");
}

resource_size_t odd_start(void *data, const struct resource *avail, resource_size_t,
                          resource_size_t)
{
    // Counts calls through data and makes the start odd, a value the allocator would not reach by
    // itself, since the gap begins at 0x1000.
    ++*(int *)data;
    return avail->start | 1;
}

TEST(resource_tree, allocate_honours_bounds_and_alignment)
{
    struct resource root = make(0, 0xffff, "root");
    struct resource low = make(0, 0xfff, "low"), mid = make(0x2000, 0x2fff, "mid");
    ASSERT_EQ(request_resource(&root, &low), 0);
    ASSERT_EQ(request_resource(&root, &mid), 0);
    // The free gaps are 0x1000-0x1fff and 0x3000-0xffff. With min 0x1100 and alignment 0x800 the
    // start rounds up to 0x1800 and the end is exactly 0x1fff; with alignment 0x1000 it rounds to
    // 0x2000, above max. For 0x1001-0x3ffe both gaps are left with 0xfff bytes, one too few.
    struct {
        resource_size_t size, min, max, align;
        int err;
        resource_size_t start;
    } cases[] = {
        { 0x1000, 0, 0xffff, 0x1000, 0, 0x1000 },       // the first gap fits exactly
        { 0x1001, 0, 0xffff, 1, 0, 0x3000 },            // too big for it
        { 0x800, 0x1100, 0xffff, 0x800, 0, 0x1800 },    // min and alignment
        { 0x800, 0x1100, 0x1fff, 0x1000, -EBUSY, 0 },   // no aligned room below max
        { 0x1000, 0x1001, 0x3ffe, 1, -EBUSY, 0 },       // min and max each cut one byte off
        { 0x10000, 0, 0xffff, 1, -EBUSY, 0 },
        { 0, 0, 0xffff, 1, -EBUSY, 0 },
        { 0x100, 0x8000, 0x7000, 1, -EBUSY, 0 },        // empty window
    };
    for (const auto &c : cases) {
        struct resource r = make(0, 0, "new");
        EXPECT_EQ(allocate_resource(&root, &r, c.size, c.min, c.max, c.align, nullptr, nullptr),
                  c.err) << std::hex << c.size << " " << c.min;
        if (!c.err) {
            EXPECT_EQ(r.start, c.start);
            EXPECT_EQ(r.end, c.start + c.size - 1);
            EXPECT_EQ(r.parent, &root);
            release_resource(&r);
        }
    }
    // The caller's alignment function picks the start.
    int calls = 0;
    struct resource r = make(0, 0, "alignf");
    EXPECT_EQ(allocate_resource(&root, &r, 0x10, 0, 0xffff, 1, odd_start, &calls), 0);
    EXPECT_EQ(r.start, 0x1001u);
    EXPECT_EQ(calls, 1);
    // Allocated again while in the tree: it grows in place when it can...
    EXPECT_EQ(allocate_resource(&root, &r, 0x800, 0, 0xffff, 1, nullptr, nullptr), 0);
    // The record's own old range counts as free, and without the function the start falls back
    // from 0x1001 to the gap's start.
    EXPECT_EQ(r.start, 0x1000u);
    EXPECT_EQ(r.end, 0x17ffu);
    // ...and moves when its gap is too small.
    EXPECT_EQ(allocate_resource(&root, &r, 0x1800, 0, 0xffff, 1, nullptr, nullptr), 0);
    EXPECT_EQ(r.start, 0x3000u);
    EXPECT_EQ(tree(&root), "low[0-fff] mid[2000-2fff] alignf[3000-47ff] ");
    release_resource(&r);

    // An alignment that wraps around the top of the space is skipped.
    struct resource top = make(0xfffffffffffff000ULL, ~0ULL, "top");
    struct resource t = make(0, 0, "t");
    // 0xfffffffffffff000 is no multiple of 0x2000, and rounding it up passes the top and gives 0,
    // which lies outside the root. It is a multiple of 0x800, so the next call keeps it as the
    // start.
    EXPECT_EQ(allocate_resource(&top, &t, 0x10, 0, ~0ULL, 0x2000, nullptr, nullptr), -EBUSY);
    EXPECT_EQ(allocate_resource(&top, &t, 0x10, 0, ~0ULL, 0x800, nullptr, nullptr), 0);
    EXPECT_EQ(t.start, 0xfffffffffffff000ULL);
}

TEST(resource_tree, adjust_stays_inside_parent_and_around_neighbours)
{
    struct resource root = make(0x1000, 0x8fff, "root");
    struct resource left = make(0x1000, 0x1fff, "left"), r = make(0x3000, 0x3fff, "r"),
                    right = make(0x6000, 0x6fff, "right"), kid = make(0x3800, 0x38ff, "kid");
    for (struct resource *p : { &left, &r, &right })
        ASSERT_EQ(request_resource(&root, p), 0);
    ASSERT_EQ(request_resource(&r, &kid), 0);
    // r may use 0x2000-0x5fff, between left and right, and has to keep kid at 0x3800-0x38ff
    // inside. 0x5000 with size 0x1001 ends at 0x6000, the first byte of right. The cases run in
    // order on one r, so the last one shrinks from the full gap to kid's exact range.
    struct {
        resource_size_t start, size;
        int err;
    } cases[] = {
        { 0x1fff, 0x100, -EBUSY },      // over the left neighbour
        { 0x5000, 0x1001, -EBUSY },     // over the right one
        { 0x3900, 0x1000, -EBUSY },     // drops the child
        { 0x3000, 0x800, -EBUSY },      // cuts the child's end
        { 0x3000, 0, -EBUSY },
        { 0x2000, 0x4000, 0 },          // fills the whole gap
        { 0x3800, 0x100, 0 },           // shrinks onto the child
    };
    for (const auto &c : cases) {
        resource_size_t s = r.start, e = r.end;
        EXPECT_EQ(adjust_resource(&r, c.start, c.size), c.err) << std::hex << c.start;
        if (c.err) {
            EXPECT_EQ(r.start, s);
            EXPECT_EQ(r.end, e);
        } else {
            EXPECT_EQ(r.start, c.start);
            EXPECT_EQ(r.end, c.start + c.size - 1);
        }
    }
    struct resource lone = make(0x100, 0x1ff, "lone");
    EXPECT_EQ(adjust_resource(&lone, 0x8000, 0x10), 0);     // no parent: no limits
    EXPECT_EQ(lone.end, 0x800fu);
}

TEST(resource_tree, alignment_of_a_resource)
{
    struct resource r = make(0x2000, 0x2fff, "r");
    EXPECT_EQ(resource_alignment(&r), 0u);
    r.flags |= IORESOURCE_SIZEALIGN;
    EXPECT_EQ(resource_alignment(&r), 0x1000u);
    // The first bit is set and the second clear, so the xor swaps them; the alignment is then the
    // start, 0x2000, in place of the size, 0x1000.
    r.flags ^= IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN;
    EXPECT_EQ(resource_alignment(&r), 0x2000u);
}

TEST(resource_tree, split_reservation_goes_around_existing)
{
    bool slab = host_slab_available;
    // The pieces are allocated by the call, so the double's slab is on for this test and put back
    // at the end.
    host_slab_available = true;
    struct resource root = make(0, 0xfffff, "root");
    struct resource a = make(0x2000, 0x2fff, "a"), b = make(0x5000, 0x5fff, "b");
    ASSERT_EQ(request_resource(&root, &a), 0);
    ASSERT_EQ(request_resource(&root, &b), 0);
    reserve_region_with_split(&root, 0x1000, 0x5fff, "buf");
    EXPECT_EQ(tree(&root), "buf[1000-1fff] a[2000-2fff] buf[3000-4fff] b[5000-5fff] ");
    for (struct resource *p = root.child; p; p = p->sibling) {
        if (!strcmp(p->name, "buf")) {
            EXPECT_EQ(p->flags, (unsigned long)IORESOURCE_BUSY);
        }
    }
    // Clipped to the root, with the reason in the log.
    reserve_region_with_split(&root, 0xff000, 0x100fff, "top");
    EXPECT_TRUE(logged("resource: requested range [0xff000-0x100fff] not in root [mem 0x00000000-0x000fffff flags 0x200]"));
    EXPECT_TRUE(logged("resource: fixing request to [0xff000-0xfffff]"));
    EXPECT_EQ(root.child->sibling->sibling->sibling->sibling->start, 0xff000u);
    reserve_region_with_split(&root, 0x200000, 0x200fff, "outside");
    EXPECT_EQ(tree(&root).find("outside"), std::string::npos);
    while (root.child)
        release_resource(root.child);
    host_slab_available = slab;
}

int record_run(unsigned long pfn, unsigned long n, void *arg)
{
    auto *runs = (std::vector<std::pair<unsigned long, unsigned long>> *)arg;
    runs->push_back({ pfn, n });
    // A nonzero result on the second run shows that the walk stops there and passes the value
    // back. The vector must be empty before each walk for the count to hold.
    return runs->size() == 2 ? 7 : 0;
}

TEST(resource_tree, system_ram_walk_takes_whole_pages_of_top_level_ram)
{
    struct resource ram1 = make(0x800, 0x9fbff, "System RAM", IORESOURCE_MEM | IORESOURCE_BUSY);
    struct resource video = make(0xa0000, 0xbffff, "Video RAM area", IORESOURCE_MEM | IORESOURCE_BUSY);
    struct resource ram2 = make(0x100000, 0x3fffffff, "System RAM", IORESOURCE_MEM | IORESOURCE_BUSY);
    struct resource odd = make(0x40000000, 0x40ffffff, "System RAM", IORESOURCE_MEM);  // not busy
    for (struct resource *p : { &ram1, &video, &ram2, &odd })
        ASSERT_EQ(request_resource(&iomem_resource, p), 0);
    std::vector<std::pair<unsigned long, unsigned long>> runs;
    EXPECT_EQ(walk_system_ram_range(0, 0x50000, &runs, record_run), 7);   // the second run stops it
    ASSERT_EQ(runs.size(), 2u);
    // Of 0x800-0x9fbff, frame 0 lacks its first half and frame 0x9f its last 0x400 bytes, so the
    // run is frames 1 to 0x9e, 0x9e in all. The other run is 0x40000 - 0x100 = 0x3ff00 frames.
    EXPECT_EQ(runs[0], std::make_pair(1ul, 0x9ful - 1));    // partial first and last pages dropped
    EXPECT_EQ(runs[1], std::make_pair(0x100ul, 0x3ff00ul));
    runs.clear();
    EXPECT_EQ(walk_system_ram_range(0x200, 0x10, &runs, record_run), 0);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], std::make_pair(0x200ul, 0x10ul));
    runs.clear();
    // Frames 0xa0-0xbf hold video memory alone, so the callback never runs and the result is -1.
    EXPECT_EQ(walk_system_ram_range(0xa0, 0x20, &runs, record_run), -1);
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(page_is_ram(0x9e));
    EXPECT_FALSE(page_is_ram(0x9f));
    EXPECT_FALSE(page_is_ram(0));
    EXPECT_FALSE(page_is_ram(0x40000));
    EXPECT_TRUE(page_is_ram(0x3ffff));

    // A non-busy resource that overlaps a range without holding it page-wise.
    EXPECT_EQ(iomem_map_sanity_check(0x40fff000, 0x2000), -1);
    // The range before this ran to 0x41000fff, past the end of odd at 0x40ffffff; this one lies
    // wholly inside.
    EXPECT_EQ(iomem_map_sanity_check(0x40000000, 0x1000), 0);
    EXPECT_EQ(iomem_map_sanity_check(0x9f000, 0x2000), 0);      // busy ones are fine
    for (struct resource *p : { &ram1, &video, &ram2, &odd })
        release_resource(p);
}

TEST(resource_tree, exclusive_memory)
{
    struct resource ex = make(0xfed00000, 0xfed003ff, "hpet",
                              IORESOURCE_MEM | IORESOURCE_BUSY | IORESOURCE_EXCLUSIVE);
    ASSERT_EQ(request_resource(&iomem_resource, &ex), 0);
    // The answer is per page: hpet takes 0xfed00000-0xfed003ff, yet 0xfed00800 is in the same page
    // and counts as exclusive. 0xfed01000 is in the next page.
    EXPECT_EQ(iomem_is_exclusive(0xfed00800), 1);
    EXPECT_EQ(iomem_is_exclusive(0xfed01000), 0);
    // A global switch: with it off not even hpet's own first byte is exclusive. It is set back for
    // the tests that follow.
    strict_iomem_checks = 0;
    EXPECT_EQ(iomem_is_exclusive(0xfed00000), 0);
    strict_iomem_checks = 1;
    release_resource(&ex);
}

std::vector<std::pair<u64, u64>> ranges(const struct range *r, int n)
{
    std::vector<std::pair<u64, u64>> out;
    for (int i = 0; i < n; i++)
        out.push_back({ r[i].start, r[i].end });
    return out;
}
using rv = std::vector<std::pair<u64, u64>>;

TEST(resource_ranges, add_merge_subtract_sort)
{
    struct range r[4] = {};
    // A range's end is exclusive, unlike a resource's, and { 0, 0 } is a free slot. The arguments
    // are the array, its slots, the slots in use and the new bounds; the result is the new count.
    int nr = add_range(r, 4, 0, 0, 10);
    nr = add_range(r, 4, nr, 20, 30);
    EXPECT_EQ(add_range(r, 4, nr, 5, 5), nr);          // empty
    // 10-20 touches both neighbours, so the three become one and the count drops to 1.
    nr = add_range_with_merge(r, 4, nr, 10, 20);
    EXPECT_EQ(ranges(r, 4), (rv{ { 0, 30 }, { 0, 0 }, { 0, 0 }, { 0, 0 } }));
    EXPECT_EQ(nr, 1);
    nr = add_range_with_merge(r, 4, nr, 40, 50);
    nr = add_range_with_merge(r, 4, nr, 0x100000000ULL, 0x100000010ULL);
    nr = add_range_with_merge(r, 4, nr, 60, 70);
    EXPECT_EQ(add_range(r, 4, nr, 80, 90), 4);          // full: dropped
    EXPECT_EQ(ranges(r, 4), (rv{ { 0, 30 }, { 40, 50 }, { 0x100000000ULL, 0x100000010ULL }, { 60, 70 } }));

    subtract_range(r, 4, 45, 65);                       // shortens two ranges
    EXPECT_EQ(ranges(r, 4), (rv{ { 0, 30 }, { 40, 45 }, { 0x100000000ULL, 0x100000010ULL }, { 65, 70 } }));
    // 0-30 keeps 0-10 in its own slot; the rest, 20-30, needs a second slot, finds none and is
    // lost with a message.
    subtract_range(r, 4, 10, 20);                       // no slot for the split
    EXPECT_EQ(last_log(), "subtract_range: run out of slot in ranges");
    EXPECT_EQ(r[0].end, 10u);
    subtract_range(r, 4, 40, 46);                       // covers one entirely
    EXPECT_EQ(r[1].end, 0u);
    subtract_range(r, 4, 2, 4);                         // split into the free slot
    EXPECT_EQ(ranges(r, 4), (rv{ { 0, 2 }, { 4, 10 }, { 0x100000000ULL, 0x100000010ULL }, { 65, 70 } }));
    r[1] = { 0, 0 };
    // Free slots are squeezed out and the rest sorted by start; the result is how many are left,
    // so only the first three are compared.
    EXPECT_EQ(clean_sort_range(r, 4), 3);
    EXPECT_EQ(ranges(r, 3), (rv{ { 0, 2 }, { 65, 70 }, { 0x100000000ULL, 0x100000010ULL } }));
    // The low 32 bits of 0x100000000 are 0, so a comparison cut down to 32 bits would put it level
    // with { 0, 1 }.
    struct range s[3] = { { 0x100000000ULL, 1 }, { 5, 6 }, { 0, 1 } };
    sort_range(s, 3);
    EXPECT_EQ(ranges(s, 3), (rv{ { 0, 1 }, { 5, 6 }, { 0x100000000ULL, 1 } }));
}

TEST(isa_dma, channels)
{
    EXPECT_EQ(request_dma(4, "floppy"), -EBUSY);        // the cascade
    // 8 is the first number past the last channel, so the error differs from that of a channel in
    // use.
    EXPECT_EQ(request_dma(8, "bad"), -EINVAL);
    EXPECT_EQ(request_dma(2, "floppy"), 0);
    EXPECT_EQ(request_dma(2, "again"), -EBUSY);
    free_dma(2);
    EXPECT_EQ(request_dma(2, "again"), 0);
    free_dma(2);
    free_dma(2);
    EXPECT_EQ(last_log(), "Trying to free free DMA2");
    free_dma(9);
    EXPECT_EQ(last_log(), "Trying to free DMA9");
}

} // namespace
