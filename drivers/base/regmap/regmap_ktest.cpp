// Register maps over the test board: wire formats, cache coherence for each
// cache type with cache-only, bypass and sync, queued writes, paged
// ranges, refused input, the tree cache's blocks, the compressed cache's
// large blocks, lookup by name, and the debugfs files.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/kthread.h>
#include <tovra/new.h>
#include <tovra/debugfs.h>
#include <tovra/vmalloc.h>
#include <uapi/tovra/fcntl.h>
#include "internal.h"
#include "testboard_ktest.h"

using namespace regmap_board;

namespace {

// Fields not set here stay zero: no callbacks, defaults, ranges, name or stride. Each case adds
// what it needs to the returned copy before regmap_init.
struct regmap_config base_config(unsigned int max_register, enum regcache_type type)
{
    struct regmap_config c = {};
    c.reg_bits = 8;
    c.val_bits = 8;
    c.max_register = max_register;
    c.cache_type = type;
    return c;
}

// Cases that start from these defaults and compare with the device must put the same two values on
// the board themselves, since the table describes the device and does not load it.
const struct reg_default two_defaults[] = { { 0x01, 0x11 }, { 0x02, 0x22 } };

// A tree-cached map with one named page of 16 registers behind a window.
const struct regmap_range_cfg page_range[] = {
    { .name = "page", .range_min = 0x80, .range_max = 0x8f, .selector_reg = 0x10,
      .selector_mask = 0xff, .selector_shift = 0, .window_start = 0x20, .window_len = 16 },
};

// The range ends at 0x8f, which is also max_register, and its 16 registers equal the window
// length, so the whole range is page 0. The name becomes the suffix of the map's debugfs
// directory.
struct regmap_config paged_tree_config(const char *name)
{
    struct regmap_config c = base_config(0x8f, REGCACHE_RBTREE);
    c.ranges = page_range;
    c.num_ranges = ARRAY_SIZE(page_range);
    c.name = name;
    return c;
}

// A map that captures whole messages: for the packed formats.
struct capture {
    // Four bytes leave room beyond the longest expected message of two, so an overlong one can
    // still be seen through len.
    u8 msg[4];
    size_t len;
};

int capture_write(void *ctx, const void *data, size_t count)
{
    capture *c = static_cast<capture *>(ctx);
    // The uncut count is kept even when the copy below is limited to the buffer, so a length check
    // catches a message that is too long.
    c->len = count;
    memcpy(c->msg, data, min(count, sizeof(c->msg)));
    return 0;
}

// The packed-format cases only write; a read that reached this bus would fail instead of handing
// back made-up data.
int capture_read(void *, const void *, size_t, void *, size_t)
{
    return -EIO;
}

constexpr struct regmap_bus capture_bus = {
    .write = capture_write,
    .read = capture_read,
};

} // namespace

// Each accepted layout sends one write through capture_write and compares the bytes with a worked
// message. Each refused layout must fail in regmap_init, before anything is sent. The maps need no
// device, so none is passed.
KTEST(regmap, packed_formats_and_refused_layouts)
{
    // The register sits above the value bits, and the result goes out high byte first. 4/12: 3 <<
    // 12 | 0x0ab = 0x30ab. 7/9: 0x12 << 9 | 0x155 = 0x2555. 2/6: 2 << 6 | 0x15 = 0x95, a single
    // byte, so b1 is not compared.
    struct {
        int reg_bits, val_bits;
        unsigned int reg, val;
        size_t len;
        u8 b0, b1;
    } sent[] = {
        { 4, 12, 3, 0x0ab, 2, 0x30, 0xab },
        { 7, 9, 0x12, 0x155, 2, 0x25, 0x55 },
        { 2, 6, 2, 0x15, 1, 0x95, 0 },
    };
    for (auto &t : sent) {
        capture cap = {};
        struct regmap_config c = {};
        c.reg_bits = t.reg_bits;
        c.val_bits = t.val_bits;
        struct regmap *map = regmap_init(nullptr, &capture_bus, &cap, &c);
        KASSERT(!IS_ERR(map), "%d/%d", t.reg_bits, t.val_bits);
        KEXPECT_EQ(regmap_write(map, t.reg, t.val), 0);
        KEXPECT_EQ(cap.len, t.len, "%d/%d", t.reg_bits, t.val_bits);
        KEXPECT_EQ(cap.msg[0], t.b0, "%d/%d", t.reg_bits, t.val_bits);
        if (t.len > 1)
            KEXPECT_EQ(cap.msg[1], t.b1, "%d/%d", t.reg_bits, t.val_bits);
        // In a packed layout the register and the value share a byte, so there is no value size in
        // whole bytes to report.
        KEXPECT_EQ(regmap_get_val_bytes(map), -EINVAL);
        regmap_exit(map);
    }
    // The first four rows ask for a byte order other than the default. The last three keep the
    // default order, so the widths alone must get them refused.
    struct {
        int reg_bits, val_bits;
        enum regmap_endian reg_endian, val_endian;
    } refused[] = {
        { 8, 16, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_LITTLE },
        { 16, 8, REGMAP_ENDIAN_LITTLE, REGMAP_ENDIAN_DEFAULT },
        { 24, 8, REGMAP_ENDIAN_NATIVE, REGMAP_ENDIAN_DEFAULT },
        { 4, 12, REGMAP_ENDIAN_NATIVE, REGMAP_ENDIAN_DEFAULT },
        { 4, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT },
        { 12, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT },
        { 8, 0, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT },
    };
    for (auto &t : refused) {
        capture cap = {};
        struct regmap_config c = {};
        c.reg_bits = t.reg_bits;
        c.val_bits = t.val_bits;
        c.reg_format_endian = t.reg_endian;
        c.val_format_endian = t.val_endian;
        struct regmap *map = regmap_init(nullptr, &capture_bus, &cap, &c);
        KEXPECT_EQ(PTR_ERR(map), -EINVAL, "%d/%d endian %d/%d", t.reg_bits, t.val_bits,
                   t.reg_endian, t.val_endian);
        // A layout accepted by mistake has already been recorded as a failure; the map still has
        // to be released before the next row.
        if (!IS_ERR(map))
            regmap_exit(map);
    }
}

// The same sequence runs for each cache type: defaults, cache-only writes, sync, a simulated power
// loss, then bypass. The steps depend on each other, as registers 5 and 6 keep the values written
// early on and are checked again after the power loss.
KTEST(regmap, cache_coherence_per_cache_type)
{
    const enum regcache_type types[] = { REGCACHE_NONE, REGCACHE_FLAT, REGCACHE_RBTREE,
                                         REGCACHE_COMPRESSED };
    // A full image of registers 0x00 to 0x3f, one byte each, with the same values at 1 and 2 as
    // two_defaults. The other types get the short table instead.
    u8 raw[0x40] = {};
    raw[1] = 0x11;
    raw[2] = 0x22;
    for (enum regcache_type type : types) {
        fixture f(10 + type);
        KASSERT(f.ok());
        f.b->set(1, 0x11);
        f.b->set(2, 0x22);
        struct regmap_config c = base_config(0x3f, type);
        // The compressed cache needs the whole raw image; compressed_cache_large_blocks checks
        // that a table of single defaults is refused.
        if (type == REGCACHE_COMPRESSED) {
            c.reg_defaults_raw = raw;
            c.num_reg_defaults_raw = sizeof(raw);
        } else {
            c.reg_defaults = two_defaults;
            c.num_reg_defaults = ARRAY_SIZE(two_defaults);
        }
        struct regmap *map = regmap_init(f.dev, &sync_bus, f.b, &c);
        KASSERT(!IS_ERR(map), "type %d: %ld", type, PTR_ERR(map));
        bool cached = type != REGCACHE_NONE;
        // Without a cache nothing can be remembered, so every register within the map counts as
        // volatile.
        KEXPECT_EQ(regmap_volatile(map, 5), !cached, "type %d", type);

        unsigned int v = 0;
        KEXPECT_EQ(regmap_read(map, 1, &v), 0);
        KEXPECT_EQ(v, 0x11u, "type %d", type);
        // With a cache, register 1 is answered from the defaults and the bus stays idle. Without
        // one, the same read costs one transfer.
        KEXPECT_EQ(f.b->reads, cached ? 0u : 1u, "type %d: defaults need no bus", type);
        KEXPECT_EQ(regmap_write(map, 5, 0x55), 0);
        KEXPECT_EQ(f.b->value(5), 0x55u, "type %d", type);

        if (cached) {
            // While cache-only is on, writes stop at the cache and mark it dirty. The board must
            // keep its 0 in register 6 until the sync.
            regcache_cache_only(map, true);
            KEXPECT_EQ(regmap_write(map, 6, 0x66), 0);
            KEXPECT_EQ(f.b->value(6), 0u, "type %d: cache-only reached the bus", type);
            KEXPECT_EQ(regmap_read(map, 6, &v), 0);
            KEXPECT_EQ(v, 0x66u, "type %d", type);
            KEXPECT_EQ(map->cache_dirty, 1u, "type %d", type);
            // The tree cache records which registers it holds. Register 7 has neither a default
            // nor a write, and the bus is barred, so there is no value to return. The other types
            // are not asked.
            if (type == REGCACHE_RBTREE)
                KEXPECT_EQ(regmap_read(map, 7, &v), -EBUSY);
            // Cache-only has to end before the sync, which needs the bus to deliver the pending
            // value.
            regcache_cache_only(map, false);
            KEXPECT_EQ(regcache_sync(map), 0, "type %d", type);
            KEXPECT_EQ(f.b->value(6), 0x66u, "type %d: sync", type);
            KEXPECT_EQ(map->cache_dirty, 0u, "type %d", type);

            // The device lost power: back to its defaults, then a sync.
            memset(f.b->mem, 0, sizeof(f.b->mem));
            // The defaults are put back by hand because a sync may skip a register whose cached
            // value equals its default. A real device would come up with these values on its own.
            f.b->set(1, 0x11);
            f.b->set(2, 0x22);
            // The earlier sync cleared cache_dirty, and a sync of a clean cache writes nothing.
            // The map cannot notice a power loss, so the caller has to say that the device no
            // longer matches.
            regcache_mark_dirty(map);
            KEXPECT_EQ(regcache_sync(map), 0);
            KEXPECT_EQ(f.b->value(5), 0x55u, "type %d: restored", type);
            KEXPECT_EQ(f.b->value(6), 0x66u, "type %d: restored", type);
            KEXPECT_EQ(f.b->value(1), 0x11u, "type %d", type);

            // A sync with nothing dirty writes nothing.
            f.b->clear_log();
            KEXPECT_EQ(regcache_sync(map), 0);
            KEXPECT_EQ(f.b->writes, 0u, "type %d", type);

            // Bypassed writes reach the device and leave the cache alone.
            regcache_cache_bypass(map, true);
            // Device and cache differ on purpose from here on: 0x99 on the board, 0x55 in the
            // cache. The read after bypass ends must return the cached 0x55.
            KEXPECT_EQ(regmap_write(map, 5, 0x99), 0);
            KEXPECT_EQ(f.b->value(5), 0x99u);
            regcache_cache_bypass(map, false);
            KEXPECT_EQ(regmap_read(map, 5, &v), 0);
            KEXPECT_EQ(v, 0x55u, "type %d: the cache followed a bypassed write", type);
        } else {
            // A map without a cache is in bypass for good, and the cache layer itself has no
            // operation to answer a read with.
            KEXPECT_EQ(map->cache_bypass, 1u);
            KEXPECT_EQ(regcache_read(map, 1, &v), -ENOSYS);
            // The value is changed behind the map's back; an uncached read must see it at once.
            f.b->set(5, 0x77);
            KEXPECT_EQ(regmap_read(map, 5, &v), 0);
            KEXPECT_EQ(v, 0x77u);
        }
        regmap_exit(map);
    }
}

// Register 3 goes through 0x5a, 0x3a and back to 0x5a, first by mask and value, then through a
// field over bits 4 to 6. Every step checks that the bits outside the mask survive.
KTEST(regmap, update_bits_and_fields)
{
    fixture f(20);
    KASSERT(f.ok());
    struct regmap_config c = base_config(0x3f, REGCACHE_RBTREE);
    struct regmap *map = regmap_init(f.dev, &sync_bus, f.b, &c);
    KASSERT(!IS_ERR(map));
    KEXPECT_EQ(regmap_write(map, 3, 0x5a), 0);
    f.b->clear_log();
    // Starting from true makes the next check fail if the call leaves the flag untouched.
    bool change = true;
    // (0x5a & ~0x0f) | 0x0a is 0x5a again, so the update must report no change and skip the bus
    // write.
    KEXPECT_EQ(regmap_update_bits_check(map, 3, 0x0f, 0x0a, &change), 0);
    KEXPECT(!change);
    KEXPECT_EQ(f.b->writes, 0u);
    // (0x5a & ~0xf0) | 0x30 = 0x3a: only the high nibble changes.
    KEXPECT_EQ(regmap_update_bits_check(map, 3, 0xf0, 0x30, &change), 0);
    KEXPECT(change);
    KEXPECT_EQ(f.b->value(3), 0x3au);
    struct regmap_field *field = regmap_field_alloc(map, REG_FIELD(3, 4, 6));
    KASSERT(!IS_ERR(field));
    unsigned int v;
    // Bits 4 to 6 of 0x3a are (0x3a >> 4) & 7 = 3.
    KEXPECT_EQ(regmap_field_read(field, &v), 0);
    KEXPECT_EQ(v, 3u);
    // Writing 5 clears mask 0x70 and sets 5 << 4: 0x0a | 0x50 = 0x5a.
    KEXPECT_EQ(regmap_field_write(field, 5), 0);
    KEXPECT_EQ(f.b->value(3), 0x5au);
    // The field was made without a set of ids, so asking for id 1 has nothing to index and is
    // refused.
    KEXPECT_EQ(regmap_fields_write(field, 1, 1), -EINVAL);
    regmap_field_free(field);
    // A field up to bit 31 does not fit the map's 8-bit values.
    KEXPECT_EQ(PTR_ERR(regmap_field_alloc(map, REG_FIELD(3, 0, 31))), -EINVAL);
    regmap_exit(map);
}

// The board first holds back its completions, which makes visible the time between queueing a
// write and the device taking it. Errors and plain writes follow on the same map.
KTEST(regmap, queued_writes_complete_from_work)
{
    fixture f(21);
    KASSERT(f.ok());
    struct regmap_config c = base_config(0x3f, REGCACHE_NONE);
    struct regmap *map = regmap_init(f.dev, &async_bus, f.b, &c);
    KASSERT(!IS_ERR(map));
    // Held transfers count as started but do not reach the board's registers until release is
    // called.
    f.b->hold = true;
    KEXPECT_EQ(regmap_write_async(map, 4, 0x44), 0);
    u8 buf[3] = { 0xa1, 0xa2, 0xa3 };
    KEXPECT_EQ(regmap_raw_write_async(map, 8, buf, sizeof(buf)), 0);
    // The caller's buffer may go once the call returned.
    memset(buf, 0xee, sizeof(buf));
    KEXPECT_EQ(f.b->async_started, 2u);
    KEXPECT_EQ(f.b->value(4), 0u, "written before its completion");
    // The release has to come before regmap_async_complete, which waits for the queued writes and
    // would otherwise wait for completions still held back.
    f.b->release();
    KEXPECT_EQ(regmap_async_complete(map), 0);
    KEXPECT_EQ(f.b->value(4), 0x44u);
    KEXPECT_EQ(f.b->value(8), 0xa1u);
    // Three bytes from register 8 end at register 10. Had the queued write kept the caller's
    // pointer, it would have picked up the 0xee filler.
    KEXPECT_EQ(f.b->value(10), 0xa3u, "the queued write read the caller's buffer late");
    // A completion's error is reported once.
    f.b->async_result = -EIO;
    // Queueing succeeds although the transfer will fail; the error can only surface in
    // regmap_async_complete, which hands it out once and then starts afresh.
    KEXPECT_EQ(regmap_write_async(map, 4, 0x45), 0);
    KEXPECT_EQ(regmap_async_complete(map), -EIO);
    KEXPECT_EQ(regmap_async_complete(map), 0);
    // Plain writes never queue.
    unsigned int started = f.b->async_started;
    KEXPECT_EQ(regmap_write(map, 5, 1), 0);
    KEXPECT_EQ(f.b->async_started, started);
    regmap_exit(map);
}

// A register in a range is reached by writing its page number to the selector and then using the
// window. The page is offset / window_len, the window position offset % window_len.
KTEST(regmap, paged_range_split_and_selector_window)
{
    fixture f(22);
    KASSERT(f.ok());
    // The first range has 16 pages of 8 behind 0x20 to 0x27. The second has 8 pages behind 0x08 to
    // 0x0f, and its selector, 0x08, is itself the first position of that window.
    const struct regmap_range_cfg ranges[] = {
        { .name = "paged", .range_min = 0x80, .range_max = 0xff, .selector_reg = 0x10,
          .selector_mask = 0xff, .selector_shift = 0, .window_start = 0x20, .window_len = 8 },
        { .name = nullptr, .range_min = 0x40, .range_max = 0x7f, .selector_reg = 0x08,
          .selector_mask = 0x0f, .selector_shift = 0, .window_start = 0x08, .window_len = 8 },
    };
    struct regmap_config c = base_config(0xff, REGCACHE_NONE);
    c.ranges = ranges;
    c.num_ranges = ARRAY_SIZE(ranges);
    struct regmap *map = regmap_init(f.dev, &sync_bus, f.b, &c);
    KASSERT(!IS_ERR(map), "%ld", PTR_ERR(map));
    const u8 vals[5] = { 1, 2, 3, 4, 5 };
    f.b->clear_log();
    // Page 2, window offset 5: 3 values fit, then page 3 from its start.
    KEXPECT_EQ(regmap_bulk_write(map, 0x80 + 2 * 8 + 5, vals, 5), 0);
    // Register 0x95 is offset 21: page 21 / 8 = 2, position 5. The bulk write therefore becomes
    // selector 2, three bytes at 0x25, selector 3, and two bytes at 0x20.
    struct {
        unsigned int reg, len;
    } want[] = { { 0x10, 1 }, { 0x25, 3 }, { 0x10, 1 }, { 0x20, 2 } };
    // The loop below stops at the shorter of the two lists, so the number of writes needs its own
    // check.
    KEXPECT_EQ(f.b->nlog, ARRAY_SIZE(want));
    for (unsigned int i = 0; i < ARRAY_SIZE(want) && i < f.b->nlog; i++) {
        KEXPECT_EQ(f.b->log[i].reg, want[i].reg, "write %u", i);
        KEXPECT_EQ(f.b->log[i].len, want[i].len, "write %u", i);
    }
    // The selector stays at the last page used, and the fifth value lands in the second position
    // of that page.
    KEXPECT_EQ(f.b->value(0x10), 3u);
    KEXPECT_EQ(f.b->value(0x21), 5u);
    // The selector seen through its own window position: no page write.
    f.b->clear_log();
    unsigned int v;
    // Register 0x58 is page 3, position 0, which is the selector itself. It shows up in every
    // page, so switching pages to read it would be needless and would change the very value being
    // read.
    KEXPECT_EQ(regmap_read(map, 0x40 + 3 * 8, &v), 0);
    KEXPECT_EQ(f.b->writes, 0u);
    // Register 0x49 is page 1, position 1, an ordinary register, so the selector must move from 0
    // to 1 first.
    KEXPECT_EQ(regmap_read(map, 0x49, &v), 0);
    KEXPECT_EQ(f.b->writes, 1u);
    // More values than the range holds.
    KEXPECT_EQ(regmap_raw_read(map, 0xfe, f.b->mem + 0x100, 4), -EINVAL);
    regmap_exit(map);

    // Layouts refused at set-up.
    struct regmap_range_cfg bad[] = {
        { .range_min = 0x90, .range_max = 0x80, .window_len = 8 },
        { .range_min = 0x80, .range_max = 0x1ff, .window_len = 8 },
        { .range_min = 0x80, .range_max = 0x8f, .selector_reg = 0x100, .window_len = 8 },
        { .range_min = 0x80, .range_max = 0x8f, .window_len = 0 },
        { .range_min = 0x80, .range_max = 0x8f, .selector_reg = 0x85, .window_start = 0x20,
          .window_len = 8 },
    };
    // In order: limits reversed, a range past max_register, a selector past max_register, a window
    // of no registers, and a selector inside the range it selects. A zero window would leave the
    // page division undefined.
    for (unsigned int i = 0; i < ARRAY_SIZE(bad); i++) {
        struct regmap_config bc = base_config(0xff, REGCACHE_NONE);
        bc.ranges = &bad[i];
        bc.num_ranges = 1;
        struct regmap *m = regmap_init(f.dev, &sync_bus, f.b, &bc);
        KEXPECT_EQ(PTR_ERR(m), -EINVAL, "range %u", i);
        if (!IS_ERR(m))
            regmap_exit(m);
    }
}

// Two kinds of refusal are kept apart: a single register past the end gives -EIO, while a
// misaligned register or a bad block gives -EINVAL. Neither may touch the board, with or without a
// cache.
KTEST(regmap, bad_input_refused)
{
    fixture f(23);
    KASSERT(f.ok());
    const enum regcache_type types[] = { REGCACHE_NONE, REGCACHE_FLAT, REGCACHE_RBTREE };
    for (enum regcache_type type : types) {
        struct regmap_config c = base_config(0x3f, type);
        // With a stride of 2 only even registers exist, so 3 and 5 are misaligned although they
        // lie below max_register.
        c.reg_stride = 2;
        struct regmap *map = regmap_init(f.dev, &sync_bus, f.b, &c);
        KASSERT(!IS_ERR(map));
        // The filler goes in after the map is made; from here on, any changed byte past the map
        // shows that a refused call wrote something.
        memset(f.b->mem, 0x5c, sizeof(f.b->mem));
        unsigned int v;
        u8 buf[8] = {};
        KEXPECT_EQ(regmap_write(map, 0x40, 1), -EIO, "type %d", type);
        KEXPECT_EQ(regmap_read(map, 0x40, &v), -EIO, "type %d", type);
        KEXPECT_EQ(regmap_update_bits(map, 0x42, 1, 1), -EIO, "type %d", type);
        KEXPECT_EQ(regmap_write(map, 3, 1), -EINVAL, "type %d", type);
        KEXPECT_EQ(regmap_read(map, 3, &v), -EINVAL, "type %d", type);
        // Register 0x3e is valid, but it is the last one, so a block of four values starting there
        // runs past 0x3f.
        KEXPECT_EQ(regmap_raw_read(map, 0x3e, buf, 4), -EINVAL, "type %d", type);
        KEXPECT_EQ(regmap_raw_write(map, 0x3e, buf, 4), -EINVAL, "type %d", type);
        // Four values from 0x3c at stride 2 reach 0x3c + 3 * 2 = 0x42. Without the stride the end
        // would come out as 0x3f and look valid.
        KEXPECT_EQ(regmap_bulk_write(map, 0x3c, buf, 4), -EINVAL, "type %d", type);
        KEXPECT_EQ(regmap_raw_write(map, 0, buf, 0), -EINVAL, "type %d", type);
        // The second register would be 0xfffffffe + 2, which wraps to 0 in 32 bits. The range
        // check must not mistake that for a small register.
        KEXPECT_EQ(regmap_bulk_read(map, 0xfffffffe, buf, 2), -EINVAL, "type %d", type);
        // The first entry is valid and the second is misaligned. All entries have to be checked
        // before the first goes out, or register 0 would already hold 1.
        const struct reg_default multi[] = { { 0, 1 }, { 5, 1 } };
        KEXPECT_EQ(regmap_multi_reg_write(map, multi, 2), -EINVAL, "type %d", type);
        KEXPECT_EQ(f.b->refused, 0u, "type %d: a transfer past the board", type);
        KEXPECT_EQ(f.b->mem[0], 0x5cu, "type %d: a refused multi write wrote", type);
        // One stray byte is enough to fail, so the scan stops there instead of reporting each
        // byte.
        for (unsigned int i = 0x40; i < MEM; i++)
            if (f.b->mem[i] != 0x5c) {
                KEXPECT(false, "type %d: byte %#x past the map written", type, i);
                break;
            }
        regmap_exit(map);
    }
}

namespace {

// The tree's nodes as (first, last) pairs, in order.
unsigned int tree_nodes(struct regmap *map, unsigned int (*out)[2], unsigned int max)
{
    // The cast holds only for a map with a tree cache. No lock is taken, so nothing else may be
    // using the map during the walk.
    auto *ctx = static_cast<struct regcache_rbtree_ctx *>(map->cache);
    unsigned int n = 0;
    for (struct rb_node *o = rb_first(&ctx->root); o; o = rb_next(o), n++) {
        auto *node = rb_entry(o, struct regcache_rbtree_node, node);
        // Nodes past max are counted but not stored. The return value can thus exceed the array,
        // and callers must limit their index by both.
        if (n < max) {
            out[n][0] = node->base_reg;
            out[n][1] = regmap_internal::rbtree_top_reg(node, map->reg_stride);
        }
    }
    return n;
}

} // namespace

// The first map grows one block both ways, the second puts two blocks within reach of one write,
// and the third checks how a sync splits a block. Blocks include registers that were never
// written, so presence is checked apart from extent.
KTEST(regmap, rbtree_blocks_grow_and_never_overlap)
{
    fixture f(24);
    KASSERT(f.ok());
    struct regmap_config c = base_config(0xff, REGCACHE_RBTREE);
    struct regmap *map = regmap_init(f.dev, &sync_bus, f.b, &c);
    KASSERT(!IS_ERR(map));
    unsigned int nodes[8][2];
    unsigned int v;
    // Cache-only turns a register missing from the cache into -EBUSY; otherwise the read would
    // quietly fetch it from the board.
    regcache_cache_only(map, true);

    // 0x20 and 0x30 share a block; 0x40, 28 registers on, joins it.
    KEXPECT_EQ(regmap_write(map, 0x20, 1), 0);
    KEXPECT_EQ(regmap_write(map, 0x30, 2), 0);
    KEXPECT_EQ(regmap_write(map, 0x40, 3), 0);
    // One block now covers 0x20 to 0x40, 33 positions of which three were written. The assertion
    // protects the reads of nodes[0] that follow.
    KASSERT(tree_nodes(map, nodes, 8) == 1);
    KEXPECT_EQ(nodes[0][0], 0x20u);
    KEXPECT_EQ(nodes[0][1], 0x40u);
    KEXPECT_EQ(regmap_read(map, 0x35, &v), -EBUSY, "a new position counted as present");
    // Growing downwards moves the values and their present bits.
    KEXPECT_EQ(regmap_write(map, 0x1e, 4), 0);
    // The block's base moves from 0x20 to 0x1e, so each stored value and its present bit must move
    // up two positions. Register 0x1f lies in the new part and stays absent.
    KEXPECT_EQ(regmap_read(map, 0x20, &v), 0);
    KEXPECT_EQ(v, 1u);
    KEXPECT_EQ(regmap_read(map, 0x30, &v), 0);
    KEXPECT_EQ(v, 2u);
    KEXPECT_EQ(regmap_read(map, 0x1f, &v), -EBUSY);
    KEXPECT_EQ(regcache_drop_region(map, 0x30, 0x30), 0);
    KEXPECT_EQ(regmap_read(map, 0x30, &v), -EBUSY, "a dropped register still cached");
    regmap_exit(map);

    // Two blocks 20 registers apart: a write past the second joins the
    // second, and the first, also in reach, must not grow over it.
    map = regmap_init(f.dev, &sync_bus, f.b, &c);
    KASSERT(!IS_ERR(map));
    regcache_cache_only(map, true);
    KEXPECT_EQ(regmap_write(map, 0x00, 0xa0), 0);
    // 48 registers from 0x00 is too far to share a block. The write to 0x1c then extends the first
    // block, leaving 0x00 to 0x1c and a block at 0x30.
    KEXPECT_EQ(regmap_write(map, 0x30, 0xb0), 0);
    KEXPECT_EQ(regmap_write(map, 0x1c, 0xa1), 0);
    KEXPECT_EQ(tree_nodes(map, nodes, 8), 2u);
    // Register 0x38 is 8 past the second block and 28 past the first. Extending the first would
    // cover 0x30 with an absent position and hide its 0xb0.
    KEXPECT_EQ(regmap_write(map, 0x38, 0xb1), 0);
    KEXPECT_EQ(regmap_read(map, 0x30, &v), 0, "the block holding 0x30 was covered");
    KEXPECT_EQ(v, 0xb0u);
    unsigned int n = tree_nodes(map, nodes, 8);
    KEXPECT_EQ(n, 2u);
    // Both ends are inclusive, so neighbours must be strictly apart; equal ends would mean one
    // register held twice.
    for (unsigned int i = 1; i < n && i < 8; i++)
        KEXPECT(nodes[i - 1][1] < nodes[i][0], "nodes %u and %u overlap", i - 1, i);

    // A sync writes runs around a register equal to its default.
    regcache_cache_only(map, false);
    regmap_exit(map);

    // The default at 0x50 sits between the registers written below, so the block holds an
    // unchanged value in its middle.
    const struct reg_default defs[] = { { 0x50, 0x07 } };
    c.reg_defaults = defs;
    c.num_reg_defaults = 1;
    map = regmap_init(f.dev, &sync_bus, f.b, &c);
    KASSERT(!IS_ERR(map));
    regcache_cache_only(map, true);
    KEXPECT_EQ(regmap_write(map, 0x4f, 1), 0);
    KEXPECT_EQ(regmap_write(map, 0x51, 2), 0);
    KEXPECT_EQ(regmap_write(map, 0x52, 3), 0);
    regcache_cache_only(map, false);
    f.b->clear_log();
    KEXPECT_EQ(regcache_sync(map), 0);
    // 0x4f goes out alone, 0x50 is skipped because it equals its default, and 0x51 and 0x52 leave
    // as one transfer of two bytes.
    KEXPECT_EQ(f.b->nlog, 2u);
    KEXPECT_EQ(f.b->log[0].reg, 0x4fu);
    KEXPECT_EQ(f.b->log[0].len, 1u);
    KEXPECT_EQ(f.b->log[1].reg, 0x51u);
    KEXPECT_EQ(f.b->log[1].len, 2u);
    regmap_exit(map);
}

// A first write inside a read-table range makes one node of the range, cut
// at the map's last register; a range up to the top of the register space
// neither wraps the node's length nor asks for a block past the map.
KTEST(regmap, rbtree_node_spans_read_table_range)
{
    fixture f(34);
    KASSERT(f.ok());
    static const struct regmap_range low[] = { { .range_min = 0x00, .range_max = 0x3f } };
    static const struct regmap_range all[] = { { .range_min = 0x00, .range_max = 0xffffffff } };
    static const struct regmap_access_table low_table = { low, 1, nullptr, 0 };
    static const struct regmap_access_table all_table = { all, 1, nullptr, 0 };
    // The first range fits the map and the second must be cut at 0xff; its uncut length,
    // 0xffffffff + 1, would wrap to 0. The third map has max_register 0, so no end is known. Its
    // equal first and last mean that the extent is not compared.
    const struct {
        const struct regmap_access_table *table;
        unsigned int max_register;
        unsigned int first, last;
    } cases[] = {
        { &low_table, 0xff, 0x00, 0x3f },
        { &all_table, 0xff, 0x00, 0xff },
        { &all_table, 0, 0x10, 0x10 },
    };
    for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
        struct regmap_config c = base_config(cases[i].max_register, REGCACHE_RBTREE);
        c.rd_table = cases[i].table;
        struct regmap *map = regmap_init(f.dev, &sync_bus, f.b, &c);
        KASSERT(!IS_ERR(map), "case %u", i);
        regcache_cache_only(map, true);
        unsigned int nodes[4][2], v;
        // This write creates the node, and the next must fall into the same one instead of making
        // a second.
        KEXPECT_EQ(regmap_write(map, 0x10, 0x5a), 0, "case %u", i);
        KEXPECT_EQ(regmap_write(map, 0x12, 0xa5), 0, "case %u", i);
        unsigned int n = tree_nodes(map, nodes, 4);
        KEXPECT_EQ(n, 1u, "case %u", i);
        if (n == 1 && cases[i].first != cases[i].last) {
            KEXPECT_EQ(nodes[0][0], cases[i].first, "case %u", i);
            KEXPECT_EQ(nodes[0][1], cases[i].last, "case %u", i);
        }
        KEXPECT_EQ(regmap_read(map, 0x10, &v), 0, "case %u", i);
        KEXPECT_EQ(v, 0x5au, "case %u", i);
        KEXPECT_EQ(regmap_read(map, 0x12, &v), 0, "case %u", i);
        KEXPECT_EQ(v, 0xa5u, "case %u", i);
        // The node covers 0x11 from the start, yet covering a register does not make its value
        // known.
        KEXPECT_EQ(regmap_read(map, 0x11, &v), -EBUSY, "case %u: a new position present", i);
        regmap_exit(map);
    }
}

namespace {

struct big_file {
    // One byte per register. The callbacks index it without a check of their own, so the map's
    // max_register must match the allocation.
    u8 *mem;
    unsigned int writes;
};

int big_read(void *ctx, unsigned int reg, unsigned int *val)
{
    *val = static_cast<big_file *>(ctx)->mem[reg];
    return 0;
}

// Counting the calls lets the case tell how many registers a sync really sent, which comparing
// memory alone would not show.
int big_write(void *ctx, unsigned int reg, unsigned int val)
{
    auto *b = static_cast<big_file *>(ctx);
    b->mem[reg] = (u8)val;
    b->writes++;
    return 0;
}

} // namespace

// Blocks of 5000 bytes that do not compress: bigger than 4 KiB's worst
// case, and the compressor's work area at the library's size.
KTEST(regmap, compressed_cache_large_blocks)
{
    // With 8 blocks, 40000 registers of one byte give 40000 / 8 = 5000 bytes a block.
    constexpr unsigned int N = 40000;
    u8 *raw = static_cast<u8 *>(vmalloc(N));
    big_file dev = { static_cast<u8 *>(vzalloc(N)), 0 };
    KASSERT(raw && dev.mem);
    // A fixed seed gives the same data on every run. Taking bits 16 to 23 of each step avoids the
    // short cycles of the low bits, which would compress well.
    u32 x = 0x1234567;
    for (unsigned int i = 0; i < N; i++) {
        x = x * 1103515245 + 12345;
        raw[i] = (u8)(x >> 16);
    }
    memcpy(dev.mem, raw, N);
    struct regmap_config c = {};
    c.reg_bits = 16;
    c.val_bits = 8;
    c.max_register = N - 1;
    c.cache_type = REGCACHE_COMPRESSED;
    c.reg_defaults_raw = raw;
    c.num_reg_defaults_raw = N;
    c.reg_read = big_read;
    c.reg_write = big_write;
    // With no bus given, the map goes through the two callbacks, and dev is the context they
    // receive.
    struct regmap *map = regmap_init(nullptr, nullptr, &dev, &c);
    KASSERT(!IS_ERR(map), "%ld", PTR_ERR(map));
    bool same = true;
    // 97 has no factor in common with 5000, so the reads land on different positions from block to
    // block. The first mismatch ends the loop, so a broken block is reported once.
    for (unsigned int r = 0; r < N && same; r += 97) {
        unsigned int v;
        same = regmap_read(map, r, &v) == 0 && v == raw[r];
        KEXPECT(same, "register %u", r);
    }
    // With 64 one-byte registers a block is 8: register 13 is block 1, 5.
    KEXPECT_EQ(regmap_internal::lzo_block_index(13, 1, regmap_internal::lzo_block_size(64)), 1u);
    KEXPECT_EQ(regmap_internal::lzo_block_pos(13, 1, regmap_internal::lzo_block_size(64)), 5u);

    regcache_cache_only(map, true);
    // The last register is block 7, position 4999, the very end of the last block. Register 5001
    // is block 1, position 1; its two writes cancel out, which leaves it marked but at its
    // default.
    KEXPECT_EQ(regmap_write(map, 39999, raw[39999] ^ 0xff), 0);
    KEXPECT_EQ(regmap_write(map, 5001, raw[5001] ^ 0x01), 0);
    KEXPECT_EQ(regmap_write(map, 5001, raw[5001]), 0);
    regcache_cache_only(map, false);
    KEXPECT_EQ(dev.writes, 0u);
    KEXPECT_EQ(regcache_sync(map), 0);
    // Register 5001 is back at its default: marked, yet not written.
    KEXPECT_EQ(dev.writes, 1u);
    KEXPECT_EQ(dev.mem[39999], (u8)(raw[39999] ^ 0xff));
    // The mark on register 39999 survives the first sync, so a second sync of a dirty cache writes
    // it again. Register 5001 is skipped once more.
    regcache_mark_dirty(map);
    KEXPECT_EQ(regcache_sync(map), 0);
    KEXPECT_EQ(dev.writes, 2u, "the bitmap outlives a sync");
    unsigned int v;
    KEXPECT_EQ(regmap_read(map, N, &v), -EIO);
    regmap_exit(map);
    // The memory goes only after regmap_exit, since until then the map's callbacks can still reach
    // it.
    vfree(dev.mem);
    vfree(raw);

    // No raw block: refused.
    c.reg_defaults_raw = nullptr;
    // The table alone describes two registers, while this cache compresses a complete image, so
    // set-up must fail.
    c.num_reg_defaults_raw = 0;
    c.reg_defaults = two_defaults;
    c.num_reg_defaults = 2;
    KEXPECT_EQ(PTR_ERR(regmap_init(nullptr, nullptr, &dev, &c)), -EINVAL);
}

// The name is matched by its address, not its text: same_text reads the same but is another
// object, so it finds nothing. A null name matches whatever map the device has.
KTEST(regmap, lookup_by_name_object)
{
    fixture f(25);
    KASSERT(f.ok());
    static const char name[] = "codec";
    char same_text[] = "codec";
    struct regmap_config c = base_config(0x3f, REGCACHE_FLAT);
    c.name = name;
    struct regmap *map = regmap_init(f.dev, &sync_bus, f.b, &c);
    KASSERT(!IS_ERR(map));
    KEXPECT_EQ(dev_get_regmap(f.dev, name), map);
    KEXPECT_EQ(dev_get_regmap(f.dev, nullptr), map);
    KEXPECT_EQ(dev_get_regmap(f.dev, same_text), nullptr);
    regmap_exit(map);
    KEXPECT_EQ(dev_get_regmap(f.dev, nullptr), nullptr, "a freed map is still found");
    // This map belongs to the device, so the case must not call regmap_exit on it.
    map = devm_regmap_init(f.dev, &sync_bus, f.b, &c);
    KEXPECT(!IS_ERR(map));
    KEXPECT_EQ(dev_get_regmap(f.dev, name), map);
    // The device's release tears it down with the fixture.
}

namespace {

constexpr const char *MNT = "/ktregmap";

// One failing register and one non-zero value are enough to tell an unreadable line from a padded
// one in the "registers" file.
int failing_read(void *ctx, unsigned int reg, unsigned int *val)
{
    if (reg == 3)
        return -EIO;
    *val = reg == 0x1a ? 0xff : 0;
    return 0;
}

int quiet_write(void *, unsigned int, unsigned int)
{
    return 0;
}

// More bits than an 8-bit value holds.
int wide_read(void *, unsigned int, unsigned int *val)
{
    *val = 0x1234;
    return 0;
}

// Every call opens the file afresh and moves only its own copy of the position. The result is the
// number of bytes read or a negative error, from the open as well as from the read.
ssize_t read_at(const char *path, loff_t pos, char *buf, size_t n)
{
    struct file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t r;
    {
        // The buffer is a kernel address passed as a user pointer, so the wider address limit is
        // needed, for the read alone.
        ktest_fs::kernel_ds ds;
        r = vfs_read(f, as_user_ptr(buf), n, &pos);
    }
    filp_close(f, nullptr);
    // A file closed from a kernel thread may be released later from a work item. Flushing makes
    // sure that it is gone before the caller removes the map or the mount.
    flush_delayed_fput();
    // There is room for a terminator only when the read came up short. A completely filled buffer
    // is not terminated and must be compared by length.
    if (r >= 0 && (size_t)r < n)
        buf[r] = 0;
    return r;
}

} // namespace

// The first map has 16-bit values and a failing register, the second callbacks that return too
// much. Line widths are fixed by the map's layout, and the file positions used below are computed
// from them.
KTEST(regmap_debugfs, files_of_a_map)
{
    fixture f(26);
    KASSERT(f.ok());
    ktest_fs::mounted_fs mnt{MNT, "debugfs"};
    KASSERT(mnt.err == 0);
    struct regmap_config c = {};
    c.reg_bits = 8;
    c.val_bits = 16;
    c.max_register = 0x1f;
    c.reg_read = failing_read;
    c.reg_write = quiet_write;
    c.cache_type = REGCACHE_NONE;
    struct regmap *map = regmap_init(f.dev, nullptr, nullptr, &c);
    KASSERT(!IS_ERR(map));
    char path[96], buf[512];
    snprintf(path, sizeof(path), "%s/regmap/%s/registers", MNT, dev_name(f.dev));
    // Two register digits, ": ", four value digits and a newline make 9 bytes, for registers 0x00
    // to 0x1f. A register that cannot be read still takes a full line of X, so later lines keep
    // their positions.
    KASSERT(read_at(path, 0, buf, sizeof(buf)) == 32 * 9, "%s: %s", path, buf);
    KEXPECT(strstr(buf, "1a: 00ff\n") != nullptr, "%s", buf);
    KEXPECT(strstr(buf, "03: XXXX\n") != nullptr, "%s", buf);
    // Only whole lines are handed out, so 8 bytes cannot hold one.
    KEXPECT_EQ(read_at(path, 0, buf, 8), 0, "a count below one line");
    // From the middle of line 2: the next whole line.
    KEXPECT_EQ(read_at(path, 9 * 2 + 4, buf, 10), 9);
    // Position 22 is inside register 2's line, which covers 18 to 26. Reading resumes at 27, and
    // ten bytes hold only one line of 9.
    KEXPECT(strncmp(buf, "03: XXXX\n", 9) == 0, "%s", buf);
    snprintf(path, sizeof(path), "%s/regmap/%s/access", MNT, dev_name(f.dev));
    KEXPECT(read_at(path, 0, buf, sizeof(buf)) > 0);
    KEXPECT(strncmp(buf, "00: y y y n\n", 12) == 0, "%s", buf);
    snprintf(path, sizeof(path), "%s/regmap/%s/range", MNT, dev_name(f.dev));
    KEXPECT(read_at(path, 0, buf, sizeof(buf)) > 0);
    KEXPECT(strcmp(buf, "0-1f\n") == 0, "%s", buf);
    // No file takes writes: a malformed value changes nothing.
    snprintf(path, sizeof(path), "%s/regmap/%s/registers", MNT, dev_name(f.dev));
    KEXPECT(ktest_fs::write_text(path, "1a zz") < 0);
    KEXPECT(ktest_fs::write_text(path, "1a 1234") < 0);
    unsigned int v;
    KEXPECT_EQ(regmap_read(map, 0x1a, &v), 0);
    KEXPECT_EQ(v, 0xffu);
    // A callback handing back wider values than the map's: each line keeps
    // its width, and a read never returns more than it was asked.
    struct regmap_config w = base_config(0x1f, REGCACHE_NONE);
    w.reg_read = wide_read;
    w.reg_write = quiet_write;
    // Both maps belong to the same device; the name keeps their directories apart.
    w.name = "wide";
    struct regmap *wide = regmap_init(f.dev, nullptr, nullptr, &w);
    KASSERT(!IS_ERR(wide));
    snprintf(path, sizeof(path), "%s/regmap/%s-wide/registers", MNT, dev_name(f.dev));
    // Lines of 7 bytes: "1f: 34\n".
    const size_t counts[] = { 7, 7 * 3, sizeof(buf) - 1 };
    for (size_t count : counts) {
        memset(buf, '#', sizeof(buf));
        ssize_t n = read_at(path, 0, buf, count);
        // The count is rounded down to whole lines and limited to the 32 registers: 7 gives 7, 21
        // gives 21, and 511 gives 32 * 7 = 224.
        KEXPECT_EQ(n, (ssize_t)(count / 7 < 32 ? count / 7 : 32) * 7, "count %zu", count);
        // The byte just past the count must keep its filler. That is why the largest count is one
        // less than the buffer.
        KEXPECT_EQ(buf[count], '#', "count %zu: written past the count", count);
        KEXPECT(strncmp(buf, "00: 34\n01: ", n >= 11 ? 11 : 7) == 0, "%s", buf);
    }
    // Position 31 * 7 = 217 is the start of the last line.
    KEXPECT_EQ(read_at(path, 0x1f * 7, buf, 7), 7);
    KEXPECT(strncmp(buf, "1f: 34\n", 7) == 0, "%s", buf);
    regmap_exit(wide);
    regmap_exit(map);
    snprintf(path, sizeof(path), "%s/regmap/%s/registers", MNT, dev_name(f.dev));
    KEXPECT(read_at(path, 0, buf, sizeof(buf)) < 0, "the directory outlived its map");
}

// The tree file lists blocks by extent, not by what was written. The file of a named range is read
// in pieces to check that positions carry over between reads.
KTEST(regmap_debugfs, tree_cache_file_and_named_range)
{
    fixture f(27);
    KASSERT(f.ok());
    ktest_fs::mounted_fs mnt{MNT, "debugfs"};
    KASSERT(mnt.err == 0);
    struct regmap_config c = paged_tree_config("tree");
    struct regmap *map = regmap_init(f.dev, &sync_bus, f.b, &c);
    KASSERT(!IS_ERR(map));
    KEXPECT_EQ(regmap_write(map, 0x01, 1), 0);
    KEXPECT_EQ(regmap_write(map, 0x03, 1), 0);
    KEXPECT_EQ(regmap_write(map, 0x70, 1), 0);
    char path[96], buf[512];
    snprintf(path, sizeof(path), "%s/regmap/%s-tree/rbtree", MNT, dev_name(f.dev));
    KEXPECT(read_at(path, 0, buf, sizeof(buf)) > 0, "%s", path);
    // Registers 1 and 3 share a block that also covers the unwritten 2, hence 3 positions and 4 in
    // total. The text stops before the memory figure, which depends on structure sizes.
    const char *want = "1-3 (3)\n70-70 (1)\n2 nodes, 4 registers, average 2 registers, used ";
    KEXPECT(strncmp(buf, want, strlen(want)) == 0, "%s", buf);
    // The named range in two reads: the second half, then the end.
    snprintf(path, sizeof(path), "%s/regmap/%s-tree/page", MNT, dev_name(f.dev));
    // Lines of 7 bytes: "8f: 00\n".
    KEXPECT_EQ(read_at(path, 0, buf, 8 * 7), 8 * 7);
    KEXPECT(strncmp(buf, "00: ", 4) == 0, "%s", buf);
    // 16 lines of 7 bytes make 112. The second read starts at 56, so it begins with the ninth
    // register, numbered 08 from the start of the range.
    KEXPECT_EQ(read_at(path, 8 * 7, buf, sizeof(buf)), 8 * 7);
    KEXPECT(strncmp(buf, "08: ", 4) == 0, "%s", buf);
    KEXPECT_EQ(read_at(path, 16 * 7, buf, sizeof(buf)), 0);
    regmap_exit(map);
}

// A file opened before its map went answers -ENODEV instead of reading
// the freed map; every kind of file in the directory.
KTEST(regmap_debugfs, files_open_past_their_map_answer_no_more)
{
    fixture f(28);
    KASSERT(f.ok());
    ktest_fs::mounted_fs mnt{MNT, "debugfs"};
    KASSERT(mnt.err == 0);
    struct regmap_config c = paged_tree_config("gone");
    struct regmap *map = regmap_init(f.dev, &sync_bus, f.b, &c);
    KASSERT(!IS_ERR(map));
    KEXPECT_EQ(regmap_write(map, 0x01, 1), 0);
    static const char *const names[] = { "name",      "range",       "registers",
                                         "access",    "cache_only",  "cache_dirty",
                                         "cache_bypass", "rbtree",   "page" };
    // The array follows the order of names; index 4, used below, is "cache_only".
    struct file *files[ARRAY_SIZE(names)] = {};
    char path[96], buf[64];
    for (size_t i = 0; i < ARRAY_SIZE(names); i++) {
        snprintf(path, sizeof(path), "%s/regmap/%s-gone/%s", MNT, dev_name(f.dev), names[i]);
        files[i] = filp_open(path, O_RDONLY, 0);
        KEXPECT(!IS_ERR(files[i]), "%s: %ld", path, PTR_ERR(files[i]));
    }
    // The flags read as before while the map lives.
    {
        ktest_fs::kernel_ds ds;
        loff_t pos = 0;
        if (!IS_ERR(files[4]))
            KEXPECT_EQ(vfs_read(files[4], as_user_ptr(buf), sizeof(buf), &pos), 2);
        KEXPECT(strncmp(buf, "N\n", 2) == 0);
    }
    // The map is freed while all these files are still open, so each later read has to notice it
    // without touching the map.
    regmap_exit(map);
    for (size_t i = 0; i < ARRAY_SIZE(names); i++) {
        if (IS_ERR(files[i]))
            continue;
        loff_t pos = 0;
        ssize_t r;
        {
            ktest_fs::kernel_ds ds;
            r = vfs_read(files[i], as_user_ptr(buf), sizeof(buf), &pos);
        }
        KEXPECT_EQ(r, (ssize_t)-ENODEV, "%s", names[i]);
        filp_close(files[i], nullptr);
    }
    // The pending releases must run before mnt goes out of scope and takes the mount down.
    flush_delayed_fput();
}

namespace {

struct writer {
    struct regmap *map;
    // An index into ops and the case number in write_one; the two lists must keep the same order.
    int op;
    atomic_t done;
};

// Each entry point that changes register 9 to 0x99.
const char *const ops[] = { "write", "update_bits", "update_bits_async", "raw_write",
                            "bulk_write", "multi_reg_write" };

// Results are not looked at here, because the case checks the value on the board. The thread stays
// alive after its write so that kthread_stop still has a task to stop.
int write_one(void *arg)
{
    auto *w = static_cast<writer *>(arg);
    const u8 raw = 0x99;
    const struct reg_default one = { 9, 0x99 };
    switch (w->op) {
    case 0:
        regmap_write(w->map, 9, 0x99);
        break;
    case 1:
        regmap_update_bits(w->map, 9, 0xff, 0x99);
        break;
    case 2:
        regmap_update_bits_async(w->map, 9, 0xff, 0x99);
        break;
    case 3:
        regmap_raw_write(w->map, 9, &raw, 1);
        break;
    case 4:
        regmap_bulk_write(w->map, 9, &raw, 1);
        break;
    case 5:
        regmap_multi_reg_write(w->map, &one, 1);
        break;
    }
    atomic_set(&w->done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

// A write from a thread that outranks the case, on the case's CPU, waits
// while the case holds the map's lock, for both built-in locks and every
// entry point that writes.
KTEST(regmap, map_lock_keeps_writers_out)
{
    const bool fast[] = { false, true };
    for (bool fast_io : fast) {
        for (int op = 0; op < (int)ARRAY_SIZE(ops); op++) {
            fixture f(40 + op + 10 * fast_io);
            KASSERT(f.ok());
            struct regmap_config c = base_config(0x3f, REGCACHE_RBTREE);
            c.fast_io = fast_io;
            // The bus that can queue is used for every entry point, so that update_bits_async has
            // a queue to go through.
            struct regmap *map = regmap_init(f.dev, &async_bus, f.b, &c);
            KASSERT(!IS_ERR(map));
            writer w = { map, op, ATOMIC_INIT(0) };
            struct task_struct *t =
                locking_ktest::make_fifo_thread(write_one, &w, 10, "ktregmap");
            KASSERT(!IS_ERR(t));
            // Both built-in locks rest on an rt_mutex here. The test needs that inner lock to see
            // what the thread is blocked on.
            const struct rt_mutex *lock = fast_io ? &map->spinlock.lock : &map->mutex.lock;
            // The lock is taken before the thread is woken, since the thread could otherwise
            // finish its write first.
            map->lock(map->lock_arg);
            wake_up_process(t);
            // This wait ends when the writer blocks or when it finishes. An entry point that
            // ignores the lock therefore fails the next check instead of hanging the case.
            locking_ktest::wait_until_blocked_on_or_done(t, lock, &w.done);
            KEXPECT_EQ(atomic_read(&w.done), 0, "%s, fast_io %d: past the held lock", ops[op],
                       fast_io);
            map->unlock(map->lock_arg);
            KEXPECT(yield_until(&w.done, 1));
            // update_bits_async may return before the board has the value, so the queue is drained
            // before the comparison.
            KEXPECT_EQ(regmap_async_complete(map), 0);
            KEXPECT_EQ(f.b->value(9), 0x99u, "%s", ops[op]);
            // The thread works with w on this stack and with the map, so it has to end before
            // either goes away.
            kthread_stop(t);
            regmap_exit(map);
        }
    }
}

namespace {

struct reiniter {
    struct regmap *map;
    const struct regmap_config *config;
    int ret;
    atomic_t done;
};

int reinit_one(void *arg)
{
    auto *r = static_cast<reiniter *>(arg);
    r->ret = regmap_reinit_cache(r->map, r->config);
    atomic_set(&r->done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

// A read holds the map's lock while it looks in the cache: the cache is
// made again only once the lock is free, for both built-in locks, and also
// when the new cache reads its defaults back from the device.
KTEST(regmap, cache_is_made_again_under_the_map_lock)
{
    for (int i = 0; i < 4; i++) {
        // Bit 0 of i picks the lock and bit 1 the source of the defaults, so the four rounds cover
        // each combination: i = 2 is the mutex with defaults read back.
        const bool fast_io = i & 1, read_back = i & 2;
        fixture f(70 + i);
        KASSERT(f.ok());
        // Set before the new cache is made, so that a cache filled from the device picks it up.
        f.b->set(5, 0x55);
        struct regmap_config c = base_config(0x3f, REGCACHE_RBTREE);
        c.fast_io = fast_io;
        struct regmap *map = regmap_init(f.dev, &sync_bus, f.b, &c);
        KASSERT(!IS_ERR(map));
        struct regmap_config n = base_config(0x3f, REGCACHE_FLAT);
        n.fast_io = fast_io;
        if (read_back) {
            // A size without a raw image asks for the 0x40 registers to be read from the device.
            n.num_reg_defaults_raw = 0x40;
        } else {
            n.reg_defaults = two_defaults;
            n.num_reg_defaults = ARRAY_SIZE(two_defaults);
        }
        // The -1 stays in place if the thread never gets to store a result.
        reiniter r = { map, &n, -1, ATOMIC_INIT(0) };
        struct task_struct *t = locking_ktest::make_fifo_thread(reinit_one, &r, 10, "ktregmap");
        KASSERT(!IS_ERR(t));
        const struct rt_mutex *lock = fast_io ? &map->spinlock.lock : &map->mutex.lock;
        map->lock(map->lock_arg);
        wake_up_process(t);
        locking_ktest::wait_until_blocked_on_or_done(t, lock, &r.done);
        KEXPECT_EQ(atomic_read(&r.done), 0, "fast_io %d read_back %d: past the held lock",
                   fast_io, read_back);
        // Being blocked is not enough: the old cache must still be in use, as a reader holding the
        // lock may be looking in it.
        KEXPECT_EQ(map->cache_type, REGCACHE_RBTREE, "the cache changed under the lock");
        map->unlock(map->lock_arg);
        KEXPECT(yield_until(&r.done, 1));
        KEXPECT_EQ(r.ret, 0);
        KEXPECT_EQ(map->cache_type, REGCACHE_FLAT);
        unsigned int v = 0;
        // The case never sets register 1 on the board, so 0x11 has to come from the new table.
        // Register 5 covers the values read back.
        const unsigned int reg = read_back ? 5 : 1;
        KEXPECT_EQ(regmap_read(map, reg, &v), 0);
        KEXPECT_EQ(v, read_back ? 0x55u : 0x11u, "fast_io %d read_back %d", fast_io, read_back);
        kthread_stop(t);
        regmap_exit(map);
    }
}

namespace {

struct syncer {
    struct regmap *map;
    int op;
    int ret;
    atomic_t done;
};

// Operation 0 syncs everything, 1 syncs the region 0 to 0x3f, and 2 drops that region. Each needs
// the map lock before it may use the cache.
int sync_one(void *arg)
{
    auto *s = static_cast<syncer *>(arg);
    s->ret = s->op == 0   ? regcache_sync(s->map)
             : s->op == 1 ? regcache_sync_region(s->map, 0, 0x3f)
                          : regcache_drop_region(s->map, 0, 0x3f);
    atomic_set(&s->done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

// A sync or drop waiting for the map lock while the cache goes finds no
// cache once it has the lock, instead of the ops it saw before.
KTEST(regmap, sync_waiting_while_the_cache_goes)
{
    // With the cache gone there is nothing to sync, which counts as success, while dropping a
    // region is refused.
    const int want[] = { 0, 0, -EINVAL };
    for (int op = 0; op < 3; op++) {
        fixture f(80 + op);
        KASSERT(f.ok());
        struct regmap_config c = base_config(0x3f, REGCACHE_RBTREE);
        struct regmap *map = regmap_init(f.dev, &sync_bus, f.b, &c);
        KASSERT(!IS_ERR(map));
        // A dirty cache gives the syncs real work, so they cannot return early merely because the
        // cache is clean.
        KEXPECT_EQ(regmap_write(map, 0x01, 0x11), 0);
        regcache_mark_dirty(map);
        // 1 is none of the expected results, so a thread that stored nothing cannot pass.
        syncer s = { map, op, 1, ATOMIC_INIT(0) };
        struct task_struct *t = locking_ktest::make_fifo_thread(sync_one, &s, 10, "ktregmap");
        KASSERT(!IS_ERR(t));
        map->lock(map->lock_arg);
        wake_up_process(t);
        locking_ktest::wait_until_blocked_on_or_done(t, &map->mutex.lock, &s.done);
        KEXPECT_EQ(atomic_read(&s.done), 0, "op %d: past the held lock", op);
        // The cache is torn down with the map lock held and the thread already queued on it.
        // Anything the thread had looked up before blocking is now stale, so it must look again
        // after the unlock.
        regcache_exit(map);
        map->unlock(map->lock_arg);
        KEXPECT(yield_until(&s.done, 1));
        KEXPECT_EQ(s.ret, want[op], "op %d", op);
        kthread_stop(t);
        regmap_exit(map);
    }
}

// Maps made before the root exists wait for it; one destroyed meanwhile
// leaves no trace. The case takes the root down and makes it again, so it
// needs no other map alive.
KTEST(regmap_debugfs, maps_before_the_root_wait_for_it)
{
    fixture f(30), g(31);
    KASSERT(f.ok() && g.ok());
    ktest_fs::mounted_fs mnt{MNT, "debugfs"};
    KASSERT(mnt.err == 0);
    debugfs_remove_recursive(regmap_debugfs_root);
    // A null root is what tells a new map to queue itself, so removing the directory alone is not
    // enough.
    regmap_debugfs_root = nullptr;
    struct regmap_config c = base_config(0x0f, REGCACHE_FLAT);
    struct regmap *early = regmap_init(f.dev, &sync_bus, f.b, &c);
    struct regmap *gone = regmap_init(g.dev, &sync_bus, g.b, &c);
    KASSERT(!IS_ERR(early) && !IS_ERR(gone));
    KEXPECT_EQ(early->debugfs, nullptr);
    // This map is still queued. It has to leave the queue here, or the walk below would visit
    // freed memory.
    regmap_exit(gone);
    // Makes the root and gives a directory to each map still waiting.
    regmap_debugfs_initcall();
    KASSERT(regmap_debugfs_root != nullptr);
    char path[96], buf[64];
    snprintf(path, sizeof(path), "%s/regmap/%s/cache_only", MNT, dev_name(f.dev));
    KEXPECT_EQ(read_at(path, 0, buf, sizeof(buf)), 2, "%s", path);
    KEXPECT_EQ(strcmp(buf, "N\n"), 0, "%s", buf);
    // The file reads the flag afresh on each open, so the change shows at once.
    regcache_cache_only(early, true);
    KEXPECT_EQ(read_at(path, 0, buf, sizeof(buf)), 2);
    KEXPECT_EQ(strcmp(buf, "Y\n"), 0, "%s", buf);
    regcache_cache_only(early, false);
    snprintf(path, sizeof(path), "%s/regmap/%s/name", MNT, dev_name(f.dev));
    KEXPECT(read_at(path, 0, buf, sizeof(buf)) > 0);
    KEXPECT_EQ(strcmp(buf, "platform\n"), 0, "the name of an unbound device: %s", buf);
    snprintf(path, sizeof(path), "%s/regmap/%s/name", MNT, dev_name(g.dev));
    KEXPECT(read_at(path, 0, buf, sizeof(buf)) < 0, "a destroyed early map got a directory");
    regmap_exit(early);
}

namespace {

// A "registers" reader racing regmap_exit, started from inside its cache
// tear-down.
struct exit_reader {
    char path[96];
    char buf[64];
    ssize_t got;
    atomic_t done;
    struct task_struct *t;
    // Set by the case before regmap_exit, as the hook needs to know which lock the reader should
    // block on.
    const struct rt_mutex *lock;
    // True if the read had already finished when the wait ended, which means it did not block on
    // the lock.
    bool passed_the_lock;
} racer;

int read_registers(void *)
{
    racer.got = read_at(racer.path, 0, racer.buf, sizeof(racer.buf));
    atomic_set(&racer.done, 1);
    return locking_ktest::wait_for_stop();
}

// Runs inside regmap_exit at its pause point and does not return until the reader is blocked or
// done. That fixes the order of the race instead of leaving it to timing.
void start_reader(struct regmap *)
{
    // The tear-down is standing in this hook on its own CPU, so the reader is given another.
    racer.t = locking_ktest::run_on_another_cpu(read_registers, nullptr, "ktregmap");
    if (IS_ERR(racer.t))
        return;
    locking_ktest::wait_until_blocked_on_or_done(racer.t, racer.lock, &racer.done);
    racer.passed_the_lock = atomic_read(&racer.done);
}

} // namespace

// A reader of "registers" while the map goes: it waits for the cache to be
// gone, then reads the device, instead of reading a cache half freed.
KTEST(regmap_debugfs, registers_read_while_the_map_goes)
{
    fixture f(37);
    KASSERT(f.ok());
    ktest_fs::mounted_fs mnt{MNT, "debugfs"};
    KASSERT(mnt.err == 0);
    // Register 0 is set only on the board and never goes into the cache, so its line has to come
    // from a device read.
    f.b->set(0, 0x5a);
    struct regmap_config c = base_config(0x0f, REGCACHE_RBTREE);
    struct regmap *map = regmap_init(f.dev, &sync_bus, f.b, &c);
    KASSERT(!IS_ERR(map));
    KEXPECT_EQ(regmap_write(map, 0x01, 0x11), 0);
    // The state is at file scope because the reader gets no argument and the hook only the map. It
    // is cleared for each run.
    racer = {};
    snprintf(racer.path, sizeof(racer.path), "%s/regmap/%s/registers", MNT, dev_name(f.dev));
    racer.lock = &map->mutex.lock;
    {
        // The hook is armed for this thread and only within this block, so other maps' tear-downs
        // are not held up.
        pause_point_arm arm(regmap_internal::cache_exit_pause, start_reader, current);
        regmap_exit(map);
        KEXPECT(arm.reached());
    }
    // The pointer is null if the hook never ran and an error if the thread could not be made;
    // neither may be used below.
    KASSERT(!IS_ERR_OR_NULL(racer.t));
    KEXPECT(!racer.passed_the_lock, "the reader went past the map lock during tear-down");
    KEXPECT(yield_until(&racer.done, 1));
    KEXPECT(racer.got > 0, "%zd", racer.got);
    // With a last register of 0x0f, one digit is enough for the register number.
    KEXPECT(strncmp(racer.buf, "0: 5a\n", 6) == 0, "%s", racer.buf);
    kthread_stop(racer.t);
}

// The root is made while a map is between its look at the root and the
// early queue's lock: on the way in the map still gets its directory, on
// the way out it leaves none behind.
KTEST(regmap_debugfs, root_made_while_a_map_comes_or_goes)
{
    fixture f(35), g(36);
    KASSERT(f.ok() && g.ok());
    ktest_fs::mounted_fs mnt{MNT, "debugfs"};
    KASSERT(mnt.err == 0);
    // It captures nothing, so the unary plus below can turn it into the plain function pointer
    // that the hook takes.
    auto make_root = [](struct regmap *) { regmap_debugfs_initcall(); };
    struct regmap_config c = base_config(0x0f, REGCACHE_FLAT);
    char path[96], buf[64];

    debugfs_remove_recursive(regmap_debugfs_root);
    regmap_debugfs_root = nullptr;
    struct regmap *in;
    {
        pause_point_arm arm(regmap_internal::debugfs_early_pause, +make_root, current);
        in = regmap_init(f.dev, &sync_bus, f.b, &c);
        KEXPECT(arm.reached());
    }
    KASSERT(!IS_ERR(in));
    KASSERT(regmap_debugfs_root != nullptr);
    // The walk ran before this map was in the queue. The map must look at the root again under the
    // queue's lock, or it would wait for a walk that is already over.
    KEXPECT(in->debugfs != nullptr, "a map queued after the start-up walk");
    snprintf(path, sizeof(path), "%s/regmap/%s/name", MNT, dev_name(f.dev));
    KEXPECT(read_at(path, 0, buf, sizeof(buf)) > 0, "%s", path);
    regmap_exit(in);

    debugfs_remove_recursive(regmap_debugfs_root);
    regmap_debugfs_root = nullptr;
    struct regmap *out = regmap_init(g.dev, &sync_bus, g.b, &c);
    KASSERT(!IS_ERR(out));
    // Confirms that the map really is queued, so that its exit goes through the early path.
    KEXPECT_EQ(out->debugfs, nullptr);
    {
        // The hook makes the root just before the exiting map takes the queue's lock, so the walk
        // gives the dying map a directory, which the exit then has to remove.
        pause_point_arm arm(regmap_internal::debugfs_early_pause, +make_root, current);
        regmap_exit(out);
        KEXPECT(arm.reached());
    }
    KASSERT(regmap_debugfs_root != nullptr);
    snprintf(path, sizeof(path), "%s/regmap/%s/name", MNT, dev_name(g.dev));
    KEXPECT(read_at(path, 0, buf, sizeof(buf)) < 0, "a destroyed map kept its directory");
}

// A register patch goes to the device at once, past the cache, and again
// with every sync of a dirty cache. An empty patch warns once a boot.
KTEST(regmap, register_patch_is_written_again_by_sync)
{
    // Both empty patches below ask for the warning, but a single report is expected.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    fixture f(32);
    KASSERT(f.ok());
    struct regmap_config c = base_config(0x3f, REGCACHE_RBTREE);
    struct regmap *map = regmap_init(f.dev, &sync_bus, f.b, &c);
    KASSERT(!IS_ERR(map));
    const struct reg_default patch[] = { { 0x10, 0xaa }, { 0x11, 0xbb } };
    KEXPECT_EQ(regmap_register_patch(map, patch, 2), 0);
    KEXPECT_EQ(f.b->value(0x10), 0xaau);
    KEXPECT_EQ(f.b->value(0x11), 0xbbu);
    regcache_cache_only(map, true);
    unsigned int v;
    // Under cache-only, a patch value kept in the cache would be returned here; -EBUSY shows that
    // it went to the device alone.
    KEXPECT_EQ(regmap_read(map, 0x10, &v), -EBUSY, "the patch went into the cache");
    regcache_cache_only(map, false);
    // The board loses the patch. As the cache never held it, only the map's own copy of the patch
    // can bring it back.
    memset(f.b->mem, 0, sizeof(f.b->mem));
    regcache_mark_dirty(map);
    KEXPECT_EQ(regcache_sync(map), 0);
    KEXPECT_EQ(f.b->value(0x10), 0xaau);
    KEXPECT_EQ(f.b->value(0x11), 0xbbu);
    // A count of zero or less is no error: the call returns 0 and leaves the stored patch alone.
    KEXPECT_EQ(regmap_register_patch(map, patch, 0), 0);
    KEXPECT_EQ(regmap_register_patch(map, patch, -1), 0);
    regmap_exit(map);
}

namespace {

// Must stay odd: the last round, 200, is even and sets the bit. An even number of rounds would end
// with it cleared. 200 also fits an 8-bit register.
constexpr int ROUNDS = 201;

struct hammer {
    struct regmap *map;
    // done counts finished threads, progress the finished rounds of all threads together.
    atomic_t done, progress;
};

hammer hammers;

// Thread n: toggles bit n of register 0x20 and counts in register 0x30 + n,
// all queued, ending with the bit set and the count at ROUNDS - 1.
int hammer_fn(void *arg)
{
    // The argument carries only the thread's number; everything shared is in hammers.
    int n = (int)(long)arg;
    for (int i = 0; i < ROUNDS; i++) {
        bool set = i % 2 == 0;
        // All threads change the same register 0x20, each its own bit, so a read and write not
        // kept together would lose another thread's bit. A failure ends the loop early and leaves
        // progress short, which the case detects.
        if (regmap_update_bits_async(hammers.map, 0x20, 1u << n, set ? 1u << n : 0) ||
            regmap_write_async(hammers.map, 0x30 + n, (unsigned int)i))
            break;
        atomic_inc(&hammers.progress);
    }
    atomic_inc(&hammers.done);
    return locking_ktest::wait_for_stop();
}

} // namespace

// Queued writes from every CPU at once, completed by the board's work item
// wherever it runs: nothing lost, cache and device agree.
KTEST(regmap, queued_writes_from_every_cpu)
{
    fixture f(33);
    KASSERT(f.ok());
    struct regmap_config c = base_config(0x3f, REGCACHE_RBTREE);
    hammers.map = regmap_init(f.dev, &async_bus, f.b, &c);
    KASSERT(!IS_ERR(hammers.map));
    atomic_set(&hammers.done, 0);
    atomic_set(&hammers.progress, 0);
    // Eight is the limit, as register 0x20 has one bit for each thread. The counters then end at
    // 0x37, inside the map.
    struct task_struct *tasks[8];
    int n = locking_ktest::make_bound_per_cpu(tasks, 8, 1, [](int i, int cpu) {
        return kthread_create(hammer_fn, (void *)(long)i, "ktregmap/%d", cpu);
    });
    KASSERT(n > 0);
    // The threads are woken only after all are made, so that their writes overlap.
    locking_ktest::wake_all(tasks, n);
    KEXPECT(sleep_until_done(&hammers.done, n, &hammers.progress));
    KEXPECT_EQ(atomic_read(&hammers.progress), n * ROUNDS);
    // Finished threads do not mean finished writes; the queue has to drain before the board is
    // compared.
    KEXPECT_EQ(regmap_async_complete(hammers.map), 0);
    // One bit for each thread: four threads give 0x0f. The same value is expected from the board
    // and, through regmap_read, from the cache.
    unsigned int mask = (1u << n) - 1, v;
    KEXPECT_EQ(f.b->value(0x20), mask, "threads %d", n);
    KEXPECT_EQ(regmap_read(hammers.map, 0x20, &v), 0);
    KEXPECT_EQ(v, mask);
    for (int i = 0; i < n; i++)
        KEXPECT_EQ(f.b->value(0x30 + i), (unsigned int)(ROUNDS - 1), "thread %d", i);
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    regmap_exit(hammers.map);
}
