// The ring buffer's record and page formats, decoded here the way a user
// space reader decodes raw pages: from the header word's bit fields alone.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include <tovra/ring_buffer.h>
#include <tovra/string.h>

namespace {

// One zeroed page in memory, aligned like a real one. The index given to at() counts from the
// start of the data, not of the page.
struct page_buf {
    alignas(4096) unsigned char bytes[BUF_PAGE_SIZE_TOTAL] = {};
    struct buffer_data_page *page() { return (struct buffer_data_page *)bytes; }
    struct ring_buffer_event *at(unsigned index) { return (struct ring_buffer_event *)(page()->data + index); }
};

// Copies the raw header word, so the tests can check bit positions without going through the
// structure's own bit fields.
u32 word(const struct ring_buffer_event *e) { u32 w; memcpy(&w, e, 4); return w; }

// One data record as found on the page. The payload is the stored length, rounded up to whole
// words, and the time is absolute.
struct decoded {
    unsigned offset;
    unsigned payload;   // bytes
    u64 time;
};

// A reader written from the format description: type_len in bits 0-4,
// time_delta in bits 5-31; 0 long data, 1-28 short data, 29 padding (the
// page ends at a bare one), 30 time extend, 31 time stamp (16 bytes).
std::vector<decoded> decode(const unsigned char *page_bytes, unsigned commit)
{
    std::vector<decoded> out;
    u64 time;
    // The page starts with an 8-byte time stamp and a 4-byte commit count, which puts the data at
    // byte 12. The count is not read here; the caller passes the length.
    memcpy(&time, page_bytes, 8);
    const unsigned char *data = page_bytes + 12;
    unsigned i = 0;
    while (i < commit) {
        u32 w, a0 = 0;
        memcpy(&w, data + i, 4);
        // A bare header in the last bytes of a page has no second word, so reading one would run
        // past the page.
        if (i + 8 <= BUF_PAGE_SIZE)
            memcpy(&a0, data + i + 4, 4);
        unsigned type = w & 31, delta = w >> 5;
        if (type == 29 && delta == 0)
            break;
        // Padding with a length is stepped over, and its delta does not advance the time.
        if (type == 29) {
            i += 4 + a0;
        } else if (type == 30) {
            // The second word holds the bits above the lowest 27: a delta of (5 << 27) + 1234 is
            // stored as 5 there and 1234 in the header.
            time += ((u64)a0 << 27) + delta;
            i += 8;
        } else if (type == 31) {
            i += 16;
        } else if (type == 0) {
            time += delta;
            // The length word counts itself. A 113-byte payload is stored with 120 in that word,
            // which gives 116 bytes of payload and a step of 124.
            out.push_back({ i, a0 - 4, time });
            i += 4 + a0;
        } else {
            time += delta;
            out.push_back({ i, type * 4, time });
            i += 4 + type * 4;
        }
    }
    return out;
}

// The rows sit on the edges of the format. An empty payload still takes 8 bytes, 112 is the
// largest that fits the short form (28 words), 113 needs the extra length word, and 4076 fills a
// whole page.
TEST(ring_buffer_format, payload_lengths_pick_the_header_form)
{
    struct row {
        unsigned long payload;
        unsigned whole;     // bytes in the ring
        unsigned type_len;
        unsigned reported;  // ring_buffer_event_length
    };
    const row rows[] = {
        { 0, 8, 1, 4 },     { 1, 8, 1, 4 },       { 4, 8, 1, 4 },         { 5, 12, 2, 8 },
        { 111, 116, 28, 112 }, { 112, 116, 28, 112 }, { 113, 124, 0, 116 }, { 200, 208, 0, 200 },
        { 4076, 4084, 0, 4076 },
    };
    for (const row &r : rows) {
        page_buf p;
        unsigned whole = rb_format::calculate_event_length(r.payload);
        EXPECT_EQ(whole, r.whole) << "payload " << r.payload;
        rb_format::set_data(p.at(0), whole, 5);
        EXPECT_EQ(word(p.at(0)) & 31, r.type_len) << "payload " << r.payload;
        EXPECT_EQ(word(p.at(0)) >> 5, 5u);
        EXPECT_EQ(rb_format::event_length(p.at(0)), r.whole) << "payload " << r.payload;
        EXPECT_EQ(ring_buffer_event_length(p.at(0)), r.reported) << "payload " << r.payload;
        // The payload follows the header word, and the length word of a
        // long record.
        unsigned char *expect = p.page()->data + (r.type_len ? 4 : 8);
        EXPECT_EQ(ring_buffer_event_data(p.at(0)), expect) << "payload " << r.payload;
        if (!r.type_len) {
            EXPECT_EQ(p.at(0)->array[0], r.whole - 4);
        }
    }
}

TEST(ring_buffer_format, time_extend_carries_the_delta_and_is_stepped_over)
{
    page_buf p;
    const u64 delta = (5ULL << 27) + 1234;
    // The page holds a record at 0, a time extend at 8, the record it belongs to at 16 and a last
    // one at 28, which ends at 36.
    p.page()->time_stamp = 1000;
    rb_format::set_data(p.at(0), 8, 0);
    rb_format::set_time_extend(p.at(8), delta);
    rb_format::set_data(p.at(16), 12, 0);
    rb_format::set_data(p.at(28), 8, 7);
    EXPECT_EQ(word(p.at(8)) & 31, (u32)RINGBUF_TYPE_TIME_EXTEND);
    EXPECT_EQ(rb_format::time_advance(p.at(8)), delta);
    EXPECT_EQ(rb_format::event_ts_length(p.at(8)), 8u + 12u);
    // Data and length seen through the handle of the time extend.
    EXPECT_EQ(ring_buffer_event_data(p.at(8)), p.page()->data + 20);
    // The record behind the time extend takes 12 bytes, 4 of them header, which leaves 8.
    EXPECT_EQ(ring_buffer_event_length(p.at(8)), 8u);
    std::vector<decoded> got = decode(p.bytes, 36);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].time, 1000u);
    EXPECT_EQ(got[1].time, 1000 + delta);
    EXPECT_EQ(got[1].offset, 16u);
    EXPECT_EQ(got[2].time, 1000 + delta + 7);
}

TEST(ring_buffer_format, page_end_is_a_padding_block_a_bare_filler_or_nothing)
{
    struct row {
        unsigned tail;
        bool block;         // padding with a length
        bool filler;        // a bare header: readers stop
    };
    // A tail at 4076 leaves 8 bytes, just enough for a header and a length word. At 4077 only a
    // bare header fits, and at 4084 the page is full.
    const row rows[] = { { 0, true, false },     { 4000, true, false }, { 4076, true, false },
                         { 4077, false, true },  { 4080, false, true }, { 4084, false, false } };
    for (const row &r : rows) {
        page_buf p;
        // The fill pattern makes any byte that set_padding writes, or leaves alone, stand out from
        // a zeroed page.
        memset(p.page()->data, 0xaa, BUF_PAGE_SIZE);
        rb_format::set_padding(p.at(r.tail < BUF_PAGE_SIZE ? r.tail : 0), r.tail);
        if (r.tail >= BUF_PAGE_SIZE) {
            EXPECT_EQ(word(p.at(0)), 0xaaaaaaaau) << "nothing is written at the page end";
            continue;
        }
        const struct ring_buffer_event *e = p.at(r.tail);
        EXPECT_EQ(e->type_len, (u32)RINGBUF_TYPE_PADDING) << "tail " << r.tail;
        EXPECT_EQ(rb_format::is_filler(e), r.filler) << "tail " << r.tail;
        if (r.block) {
            EXPECT_EQ(r.tail + rb_format::event_length(e), BUF_PAGE_SIZE) << "tail " << r.tail;
        }
    }
}

TEST(ring_buffer_format, discarded_records_keep_their_length_and_are_never_fillers)
{
    for (unsigned long payload : { 0UL, 20UL, 112UL, 113UL, 1000UL }) {
        for (bool extend : { false, true }) {
            page_buf p;
            unsigned whole = rb_format::calculate_event_length(payload);
            unsigned at = extend ? 8 : 0;
            if (extend)
                rb_format::set_time_extend(p.at(0), 1ULL << 28);
            // A record first on its page has delta 0: the discard must still
            // not read as the end of the page.
            rb_format::set_data(p.at(at), whole, 0);
            // The discard is given the start of the whole event. With a time extend in front, it
            // is the record behind it that must become padding.
            rb_format::discard(p.at(0));
            const struct ring_buffer_event *e = p.at(at);
            EXPECT_EQ(e->type_len, (u32)RINGBUF_TYPE_PADDING) << payload;
            EXPECT_FALSE(rb_format::is_filler(e)) << payload;
            EXPECT_EQ(rb_format::event_length(e), whole) << payload;
            EXPECT_EQ(rb_format::event_ts_length(p.at(0)), whole + at) << payload;
            EXPECT_EQ(rb_format::time_advance(e), 0u);
        }
    }
}

TEST(ring_buffer_format, a_full_page_decodes_to_what_was_encoded)
{
    page_buf p;
    p.page()->time_stamp = 77;
    std::vector<decoded> want;
    unsigned i = 0;
    u64 time = 77;
    for (unsigned n = 0;; n++) {
        // The payloads run from 0 to 299 in steps of 37, so short and long records alternate in
        // varying sizes.
        unsigned long payload = (n * 37) % 300;
        unsigned whole = rb_format::calculate_event_length(payload);
        if (i + whole > BUF_PAGE_SIZE)
            break;
        // The first record takes its time from the page's own stamp, so its delta is 0.
        u32 delta = i ? n : 0;
        rb_format::set_data(p.at(i), whole, delta);
        time += delta;
        // Rebuilds the stored payload from the total: 116 bytes are a short record with 112 of
        // payload, while 124 are a long one with 116.
        want.push_back({ i, (whole - 4 > 112) ? whole - 8 : whole - 4, time });
        i += whole;
    }
    rb_format::set_padding(p.at(i), i);
    // The decoder is given the full page length rather than i, so it has to get past the closing
    // padding by itself without reporting it as a record.
    std::vector<decoded> got = decode(p.bytes, BUF_PAGE_SIZE);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); k++) {
        EXPECT_EQ(got[k].offset, want[k].offset) << k;
        EXPECT_EQ(got[k].payload, want[k].payload) << k;
        EXPECT_EQ(got[k].time, want[k].time) << k;
    }
    local_set(&p.page()->commit, (long)i);
    EXPECT_EQ(ring_buffer_page_len(p.page()), i + 12);
}

} // namespace
