// Register maps: creation, wire formats, access rules, paged ranges,
// single, raw, bulk and queued register access.
#include "internal.h"
#include <tovra/device.h>
#include <tovra/devres.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/bug.h>
#include <tovra/printk.h>
#include <trace/events/regmap.h>

using regmap_internal::map_lock;

namespace {

u8 *bytes(void *p) { return static_cast<u8 *>(p); }
const u8 *bytes(const void *p) { return static_cast<const u8 *>(p); }

// Bytes that precede the value in a message: the address and the whole padding bytes. Padding of
// less than a byte is part of the address through reg_shift.
size_t head_len(const struct regmap *map)
{
    return map->format.reg_bytes + map->format.pad_bytes;
}

// Where a single value sits in work_buf, right behind the address. _regmap_raw_write compares
// pointers with this to see whether the message is already in one piece.
void *val_area(struct regmap *map)
{
    return bytes(map->work_buf) + head_len(map);
}

// The bus accessors below expect the map as their context; a map without a bus hands its own
// callbacks the context given at creation.
void *accessor_context(struct regmap *map)
{
    return map->bus ? map : map->bus_context;
}

void lock_mutex(void *arg)
{
    mutex_lock(&static_cast<struct regmap *>(arg)->mutex);
}

void unlock_mutex(void *arg)
{
    mutex_unlock(&static_cast<struct regmap *>(arg)->mutex);
}

void lock_spinlock(void *arg)
{
    struct regmap *map = static_cast<struct regmap *>(arg);
    // The flags go into a local first and into the map once the lock is held. Saving straight into
    // the map would let a waiting CPU overwrite the flags of the current holder.
    unsigned long flags;
    spin_lock_irqsave(&map->spinlock, flags);
    map->spinlock_flags = flags;
}

void unlock_spinlock(void *arg)
{
    struct regmap *map = static_cast<struct regmap *>(arg);
    spin_unlock_irqrestore(&map->spinlock, map->spinlock_flags);
}

// Packed maps put address and value into shared bytes with one function. They have no separate
// address formatter, which rules out raw access and reads.
bool packed(const struct regmap *map)
{
    return map->format.format_write != nullptr;
}

// The ranges in the tree do not overlap, so one descent finds the only candidate. Returns null for
// a register outside all ranges, which needs no paging.
struct regmap_range_node *range_lookup(struct regmap *map, unsigned int reg)
{
    struct rb_node *n = map->range_tree.rb_node;
    while (n) {
        struct regmap_range_node *r = rb_entry(n, struct regmap_range_node, node);
        if (reg < r->range_min)
            n = n->rb_left;
        else if (reg > r->range_max)
            n = n->rb_right;
        else
            return r;
    }
    return nullptr;
}

// Refuses a range that overlaps one already in the tree. On false the node has not been linked and
// still belongs to the caller.
bool range_insert(struct rb_root *root, struct regmap_range_node *data)
{
    struct rb_node **link = &root->rb_node, *parent = nullptr;
    while (*link) {
        struct regmap_range_node *r = rb_entry(*link, struct regmap_range_node, node);
        parent = *link;
        if (data->range_max < r->range_min)
            link = &(*link)->rb_left;
        else if (data->range_min > r->range_max)
            link = &(*link)->rb_right;
        else
            return false;
    }
    rb_link_node(&data->node, parent, link);
    rb_insert_color(&data->node, root);
    return true;
}

// Also the clean-up for a failed add_ranges, so it copes with a partly filled tree and with a
// selector buffer that was not allocated.
void range_exit(struct regmap *map)
{
    struct rb_node *n;
    while ((n = rb_first(&map->range_tree))) {
        rb_erase(n, &map->range_tree);
        kfree(rb_entry(n, struct regmap_range_node, node));
    }
    kfree(map->selector_work_buf);
    map->selector_work_buf = nullptr;
}

bool stride_ok(const struct regmap *map, unsigned int reg)
{
    return reg % (unsigned int)map->reg_stride == 0;
}

// The register count times the stride must not wrap past the register space.
bool span_ok(const struct regmap *map, unsigned int reg, size_t count)
{
    if (!count)
        return true;
    // Computed in 64 bits: three registers from 0xfffffffe at stride 1 end at 0x100000000 and are
    // refused, where 32-bit arithmetic would have wrapped to 0.
    u64 last = (u64)reg + (u64)(count - 1) * (unsigned int)map->reg_stride;
    return last <= 0xffffffffULL;
}

// A max_register of 0 means no limit.
bool past_max(const struct regmap *map, unsigned int reg)
{
    return map->max_register && reg > map->max_register;
}

// Declared early because the calls form a loop: selecting a page updates the selector register,
// and that update's read and write may come back to page selection.
int update_bits_locked(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
                       bool *change);

} // namespace

// Turns a register of a paged range into its place in the window and makes the right page visible.
// With range_min 0x100, window_len 0x10 and window_start 0x20, register 0x125 is page 2, offset 5,
// and becomes 0x25. *reg changes only on success. The map lock must be held.
extern "C" int _regmap_select_page(struct regmap *map, unsigned int *reg,
                                   struct regmap_range_node *range, unsigned int count)
{
    unsigned int win_offset = (*reg - range->range_min) % range->window_len;
    unsigned int win_page = (*reg - range->range_min) / range->window_len;

    if (count > 1) {
        // A block must end inside the range and inside one page, as a single bus transfer cannot
        // switch pages. _regmap_raw_write splits longer blocks before it comes here.
        if ((u64)*reg + count - 1 > range->range_max)
            return -EINVAL;
        if (count > range->window_len - win_offset)
            return -EINVAL;
    }
    // A selector seen in every page needs no switch to be read or written.
    if (count > 1 || range->window_start + win_offset != range->selector_reg) {
        void *orig = map->work_buf;
        bool change;
        // The selector's own message is built in a second buffer, because work_buf may already
        // hold the value of the write that needs the page: bus_raw_write puts it there first.
        map->work_buf = map->selector_work_buf;
        // Writes the selector only if its page bits differ, so repeated access to one page costs
        // no extra write. Bits outside selector_mask are kept.
        int ret = update_bits_locked(map, range->selector_reg, range->selector_mask,
                                     win_page << range->selector_shift, &change);
        // Put back before the result is looked at, so that a failed switch does not leave the map
        // on the selector's buffer.
        map->work_buf = orig;
        if (ret)
            return ret;
    }
    *reg = range->window_start + win_offset;
    return 0;
}

namespace {

// Reads from the bus without looking at the cache or the access rules; callers check those. val
// receives the bytes in wire order. The map lock must be held, as work_buf carries the address.
int raw_read_locked(struct regmap *map, unsigned int reg, void *val, size_t val_len)
{
    if (!map->bus || !map->bus->read || !map->format.format_reg)
        return -EINVAL;
    if (struct regmap_range_node *range = range_lookup(map, reg)) {
        // reg becomes the window register here, so the address must be formatted after this step.
        int ret = _regmap_select_page(map, &reg, range,
                                      (unsigned int)(val_len / map->format.val_bytes));
        if (ret)
            return ret;
    }
    map->format.format_reg(map->work_buf, reg, (unsigned int)map->reg_shift);
    // The read flag is merged into the first address byte, where the address formatter has just
    // written.
    bytes(map->work_buf)[0] |= map->read_flag_mask;
    int count = (int)(val_len / map->format.val_bytes);
    trace_regmap_hw_read_start(map->dev, reg, count);
    int ret = map->bus->read(map->bus_context, map->work_buf, head_len(map), val, val_len);
    trace_regmap_hw_read_done(map->dev, reg, count);
    return ret;
}

// The reg_read of maps with a bus. The answer lands behind the address in the same work_buf and is
// parsed from there. Value widths without a parser are refused before the bus is touched.
int bus_read(void *context, unsigned int reg, unsigned int *val)
{
    struct regmap *map = static_cast<struct regmap *>(context);
    if (!map->format.parse_val)
        return -EINVAL;
    int ret = raw_read_locked(map, reg, val_area(map), map->format.val_bytes);
    if (ret == 0)
        *val = map->format.parse_val(val_area(map));
    return ret;
}

int bus_formatted_write(void *context, unsigned int reg, unsigned int val)
{
    struct regmap *map = static_cast<struct regmap *>(context);
    if (struct regmap_range_node *range = range_lookup(map, reg)) {
        int ret = _regmap_select_page(map, &reg, range, 1);
        if (ret)
            return ret;
    }
    map->format.format_write(map, reg, val);
    trace_regmap_hw_write_start(map->dev, reg, 1);
    // Sends buf_size bytes, not the sum of the rounded parts: a 10-bit address and a 14-bit value
    // share 3 bytes, though each alone would round up to 2.
    int ret = map->bus->write(map->bus_context, map->work_buf, map->format.buf_size);
    trace_regmap_hw_write_done(map->dev, reg, 1);
    return ret;
}

// Formats the value straight into its place in work_buf, so _regmap_raw_write can send the message
// as it stands. The cache is updated there as well.
int bus_raw_write(void *context, unsigned int reg, unsigned int val)
{
    struct regmap *map = static_cast<struct regmap *>(context);
    map->format.format_val(val_area(map), val, 0);
    return _regmap_raw_write(map, reg, val_area(map), map->format.val_bytes);
}

// Read, change and write back under one hold of the map lock. With 0xa5 in the register, mask 0x0f
// and value 0x3c, the result is 0xa0 | 0x0c = 0xac. *change is not set when the access check or
// the read fails.
int update_bits_locked(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
                       bool *change)
{
    if (!regmap_writeable(map, reg))
        return -EIO;
    unsigned int orig;
    int ret = _regmap_read(map, reg, &orig);
    if (ret)
        return ret;
    unsigned int tmp = (orig & ~mask) | (val & mask);
    // An unchanged value is not written, so a caller that needs the bus write itself must use
    // regmap_write.
    if (tmp == orig) {
        *change = false;
        return 0;
    }
    *change = true;
    return _regmap_write(map, reg, tmp);
}

// Queues one write. The record carries a copy of the whole message, so the
// caller's buffer (a cache block that a later write may move) can go.
int raw_write_async(struct regmap *map, const void *val, size_t val_len)
{
    struct regmap_async *async = nullptr;
    size_t len = head_len(map) + val_len;
    {
        unsigned long flags;
        spin_lock_irqsave(&map->async_lock, flags);
        // Finished records wait here with their buffers, so steady traffic needs no allocation
        // once enough records exist.
        if (!list_empty(&map->async_free)) {
            async = list_first_entry(&map->async_free, struct regmap_async, list);
            list_del(&async->list);
        }
        spin_unlock_irqrestore(&map->async_lock, flags);
    }
    if (!async) {
        async = map->bus->async_alloc ? map->bus->async_alloc() : nullptr;
        if (!async)
            return -ENOMEM;
        // Makes the size test below fail for a new record, and makes the kfree of its old buffer
        // harmless.
        async->work_buf = nullptr;
        async->work_buf_len = 0;
    }
    if (async->work_buf_len < len) {
        void *buf = kzalloc(max(len, map->format.buf_size), GFP_KERNEL | GFP_DMA);
        if (!buf) {
            // The record is on neither list at this point, so it can be freed directly.
            kfree(async->work_buf);
            kfree(async);
            return -ENOMEM;
        }
        kfree(async->work_buf);
        async->work_buf = buf;
        // At least buf_size is recorded, so a record first used for a short write still fits any
        // single-register message later.
        async->work_buf_len = max(len, map->format.buf_size);
    }
    async->map = map;
    // The address and write flag come from work_buf, where _regmap_raw_write has just put them.
    // Afterwards work_buf is free for the next message while this one is still in flight.
    memcpy(async->work_buf, map->work_buf, head_len(map));
    memcpy(bytes(async->work_buf) + head_len(map), val, val_len);
    {
        unsigned long flags;
        spin_lock_irqsave(&map->async_lock, flags);
        // Listed before it is handed to the bus: the completion may run before async_write
        // returns, and it moves the record from this list to the free one.
        list_add_tail(&async->list, &map->async_list);
        spin_unlock_irqrestore(&map->async_lock, flags);
    }
    int ret = map->bus->async_write(map->bus_context, async->work_buf, head_len(map),
                                    bytes(async->work_buf) + head_len(map), val_len, async);
    if (ret) {
        dev_err(map->dev, "Failed to schedule write: %d\n", ret);
        unsigned long flags;
        spin_lock_irqsave(&map->async_lock, flags);
        // A write that was not accepted must leave the pending list, or regmap_async_complete
        // would wait for it without end.
        list_move(&async->list, &map->async_free);
        spin_unlock_irqrestore(&map->async_lock, flags);
    }
    return ret;
}

// The condition regmap_async_complete sleeps on. It takes the lock because completions change the
// list.
bool async_idle(struct regmap *map)
{
    unsigned long flags;
    spin_lock_irqsave(&map->async_lock, flags);
    bool idle = list_empty(&map->async_list);
    spin_unlock_irqrestore(&map->async_lock, flags);
    return idle;
}

// The map's own setting wins, then the bus default, then big endian.
enum regmap_endian pick_endian(enum regmap_endian cfg, enum regmap_endian bus_default)
{
    if (cfg != REGMAP_ENDIAN_DEFAULT)
        return cfg;
    if (bus_default != REGMAP_ENDIAN_DEFAULT)
        return bus_default;
    return REGMAP_ENDIAN_BIG;
}

// Picks the formatters and parsers from the widths and byte orders. Combinations without a
// matching function get -EINVAL, and a parser or in-place function left null switches off the
// calls that depend on it.
int choose_formats(struct regmap *map, const struct regmap_config *config)
{
    struct regmap_format &f = map->format;
    enum regmap_endian reg_endian = pick_endian(config->reg_format_endian,
                                                map->bus->reg_format_endian_default);
    enum regmap_endian val_endian = pick_endian(config->val_format_endian,
                                                map->bus->val_format_endian_default);
    // Padding below a full byte counts as part of the address: 7 address bits and 1 padding bit
    // select the 8-bit formatter, which then shifts the address left by one. The same 7 bits
    // without padding mean the packed 7 and 9 layout.
    switch (config->reg_bits + map->reg_shift) {
    case 2:
        if (config->val_bits != 6)
            return -EINVAL;
        f.format_write = regmap_format_2_6_write;
        break;
    case 4:
        if (config->val_bits != 12)
            return -EINVAL;
        f.format_write = regmap_format_4_12_write;
        break;
    case 7:
        if (config->val_bits != 9)
            return -EINVAL;
        f.format_write = regmap_format_7_9_write;
        break;
    case 10:
        if (config->val_bits != 14)
            return -EINVAL;
        f.format_write = regmap_format_10_14_write;
        break;
    case 8:
        f.format_reg = regmap_format_8;
        break;
    case 16:
        if (reg_endian == REGMAP_ENDIAN_BIG)
            f.format_reg = regmap_format_16_be;
        else if (reg_endian == REGMAP_ENDIAN_NATIVE)
            f.format_reg = regmap_format_16_native;
        else
            return -EINVAL;
        break;
    case 24:
        if (reg_endian != REGMAP_ENDIAN_BIG)
            return -EINVAL;
        f.format_reg = regmap_format_24;
        break;
    case 32:
        if (reg_endian == REGMAP_ENDIAN_BIG)
            f.format_reg = regmap_format_32_be;
        else if (reg_endian == REGMAP_ENDIAN_NATIVE)
            f.format_reg = regmap_format_32_native;
        else
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }

    // Set ahead of the switch because the native 16 and 32-bit cases below do not set it
    // themselves.
    if (val_endian == REGMAP_ENDIAN_NATIVE)
        f.parse_inplace = regmap_parse_inplace_noop;
    switch (config->val_bits) {
    case 8:
        f.format_val = regmap_format_8;
        f.parse_val = regmap_parse_8;
        f.parse_inplace = regmap_parse_inplace_noop;
        break;
    case 16:
        if (val_endian == REGMAP_ENDIAN_BIG) {
            f.format_val = regmap_format_16_be;
            f.parse_val = regmap_parse_16_be;
            f.parse_inplace = regmap_parse_16_be_inplace;
        } else if (val_endian == REGMAP_ENDIAN_NATIVE) {
            f.format_val = regmap_format_16_native;
            f.parse_val = regmap_parse_16_native;
        } else {
            return -EINVAL;
        }
        break;
    case 24:
        if (val_endian != REGMAP_ENDIAN_BIG)
            return -EINVAL;
        // Big-endian 24-bit values get no in-place parser: regmap_bulk_write then refuses such a
        // map, and regmap_bulk_read goes register by register.
        f.format_val = regmap_format_24;
        f.parse_val = regmap_parse_24;
        break;
    case 32:
        if (val_endian == REGMAP_ENDIAN_BIG) {
            f.format_val = regmap_format_32_be;
            f.parse_val = regmap_parse_32_be;
            f.parse_inplace = regmap_parse_32_be_inplace;
        } else if (val_endian == REGMAP_ENDIAN_NATIVE) {
            f.format_val = regmap_format_32_native;
            f.parse_val = regmap_parse_32_native;
        } else {
            return -EINVAL;
        }
        break;
    // Other widths are left without functions here. That suits the packed layouts; the check below
    // refuses them for the rest.
    default:
        break;
    }

    if (f.format_write) {
        if (reg_endian != REGMAP_ENDIAN_BIG || val_endian != REGMAP_ENDIAN_BIG)
            return -EINVAL;
        // A packed message holds one register, so bulk calls have to go one at a time.
        map->use_single_rw = true;
    } else if (!f.format_reg || !f.format_val) {
        return -EINVAL;
    }
    return 0;
}

// Checks the configured ranges and puts them in the tree. On an error the ranges already added
// stay there, and regmap_init removes them through range_exit. Needs max_register and buf_size to
// be set.
int add_ranges(struct regmap *map, const struct regmap_config *config)
{
    for (unsigned int i = 0; i < config->num_ranges; i++) {
        const struct regmap_range_cfg *r = &config->ranges[i];
        if (r->range_max < r->range_min) {
            dev_err(map->dev, "Invalid range %d: %d < %d\n", i, r->range_max, r->range_min);
            return -EINVAL;
        }
        // This holds for a max_register of 0 too: a map with paged ranges has to state its end.
        if (r->range_max > map->max_register) {
            dev_err(map->dev, "Invalid range %d: %d > %d\n", i, r->range_max,
                    map->max_register);
            return -EINVAL;
        }
        if (r->selector_reg > map->max_register) {
            dev_err(map->dev, "Invalid range %d: selector out of map\n", i);
            return -EINVAL;
        }
        // Must come before the loop below, which takes a remainder by window_len, as page
        // selection does later.
        if (r->window_len == 0) {
            dev_err(map->dev, "Invalid range %d: window_len 0\n", i);
            return -EINVAL;
        }
        // Compares with all configured ranges, also those not yet added, so the result does not
        // depend on their order.
        for (unsigned int j = 0; j < config->num_ranges; j++) {
            const struct regmap_range_cfg *o = &config->ranges[j];
            unsigned int sel = o->selector_reg;
            // A range's own selector inside it is sound only where the
            // selector is its own window position (no page switch to reach
            // it); anywhere else selecting its page recurses without end.
            bool own_ok = j == i &&
                          (sel < r->range_min || sel > r->range_max ||
                           r->window_start + (sel - r->range_min) % r->window_len == sel);
            // Example of an allowed own selector: range 0x00-0xff, window at 0x00 with length
            // 0x80, selector 0x7f. Its window position is 0x00 + 0x7f % 0x80 = 0x7f, the selector
            // itself, so it is reached in any page.
            if (!own_ok && r->range_min <= sel && sel <= r->range_max) {
                dev_err(map->dev, "Range %d: selector for %d in window\n", i, j);
                return -EINVAL;
            }
            // Another range's window must lie wholly below or above this range. A range's own
            // window may lie inside it.
            if (j != i && !(o->window_start + o->window_len - 1 < r->range_min ||
                            o->window_start > r->range_max)) {
                dev_err(map->dev, "Range %d: window for %d in window\n", i, j);
                return -EINVAL;
            }
        }
        struct regmap_range_node *node =
            static_cast<struct regmap_range_node *>(kzalloc(sizeof(*node), GFP_KERNEL));
        if (!node)
            return -ENOMEM;
        // The debugfs file of a range carries only this node and finds its map through it.
        node->map = map;
        node->name = r->name;
        node->range_min = r->range_min;
        node->range_max = r->range_max;
        node->selector_reg = r->selector_reg;
        node->selector_mask = r->selector_mask;
        node->selector_shift = r->selector_shift;
        node->window_start = r->window_start;
        node->window_len = r->window_len;
        if (!range_insert(&map->range_tree, node)) {
            dev_err(map->dev, "Failed to add range %d\n", i);
            // The node was not linked, so range_exit would not find it.
            kfree(node);
            return -EINVAL;
        }
        // One buffer serves all ranges, as page switches happen one at a time under the map lock.
        // A selector write carries a single value, so buf_size is enough.
        if (!map->selector_work_buf) {
            map->selector_work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
            if (!map->selector_work_buf)
                return -ENOMEM;
        }
    }
    return 0;
}

// The lookup record dev_get_regmap finds; the map is torn down elsewhere.
void dev_get_regmap_release(struct device *dev, void *res)
{
}

int dev_get_regmap_match(struct device *dev, void *res, void *data)
{
    struct regmap *map = *static_cast<struct regmap **>(res);
    if (!map)
        return 0;
    // Without a name, any map recorded for the device matches.
    if (!data)
        return 1;
    return map->name == data;
}

// Lets regmap_exit drop the record of this one map when the device has several.
int map_is(struct device *dev, void *res, void *data)
{
    return *static_cast<struct regmap **>(res) == data;
}

// Runs the full teardown when the device goes, including removal of the record that dev_get_regmap
// searches.
void devm_regmap_release(struct device *dev, void *res)
{
    regmap_exit(*static_cast<struct regmap **>(res));
}

int field_match(struct device *dev, void *res, void *data)
{
    return *static_cast<struct regmap_field **>(res) == data;
}

void devm_field_release(struct device *dev, void *res)
{
    kfree(*static_cast<struct regmap_field **>(res));
}

// Turns the bit positions into a mask: lsb 4 and msb 6 make a width of 3 and a mask of 7 << 4 =
// 0x70. The positions must have passed field_ok.
void field_init(struct regmap_field *rm_field, struct regmap *regmap, struct reg_field reg_field)
{
    int width = (int)reg_field.msb - (int)reg_field.lsb + 1;
    rm_field->regmap = regmap;
    rm_field->reg = reg_field.reg;
    rm_field->shift = reg_field.lsb;
    rm_field->mask = ((1u << width) - 1) << reg_field.lsb;
    rm_field->id_size = reg_field.id_size;
    rm_field->id_offset = reg_field.id_offset;
}

bool field_ok(struct reg_field f)
{
    // At most 31 bits wide, so that the mask arithmetic cannot overflow.
    return f.msb >= f.lsb && f.msb - f.lsb < 31 && f.msb < 32;
}

} // namespace

namespace {

// Whether a raw read of val_len bytes from reg fits the map.
bool raw_read_fits(const struct regmap *map, unsigned int reg, size_t val_len)
{
    size_t val_bytes = map->format.val_bytes;
    // The length must be a whole number of values, at least one, so the n - 1 below does not wrap.
    if (!map->bus || !val_len || val_len % val_bytes || !stride_ok(map, reg))
        return false;
    size_t n = val_len / val_bytes;
    // span_ok comes first: without it the last address could wrap to a small number and pass the
    // limit.
    return span_ok(map, reg, n) && !past_max(map, reg + (unsigned int)(n - 1) * map->reg_stride);
}

} // namespace

extern "C" {

// Access rules.

bool regmap_reg_in_ranges(unsigned int reg, const struct regmap_range *ranges,
                          unsigned int nranges)
{
    // Both ends belong to a range. With no ranges at all the answer is false.
    for (unsigned int i = 0; i < nranges; i++)
        if (ranges[i].range_min <= reg && reg <= ranges[i].range_max)
            return true;
    return false;
}
EXPORT_SYMBOL_GPL(regmap_reg_in_ranges);

// A hit in the no ranges wins over the yes ranges. An empty yes list allows whatever the no list
// does not name.
bool regmap_check_range_table(struct regmap *map, unsigned int reg,
                              const struct regmap_access_table *table)
{
    if (regmap_reg_in_ranges(reg, table->no_ranges, table->n_no_ranges))
        return false;
    if (!table->n_yes_ranges)
        return true;
    return regmap_reg_in_ranges(reg, table->yes_ranges, table->n_yes_ranges);
}
EXPORT_SYMBOL_GPL(regmap_check_range_table);

// The callback takes precedence over the table; with neither, any register up to the limit is
// writeable. The three rules below follow the same order of callback, table and default.
bool regmap_writeable(struct regmap *map, unsigned int reg)
{
    if (past_max(map, reg))
        return false;
    if (map->writeable_reg)
        return map->writeable_reg(map->dev, reg);
    if (map->wr_table)
        return regmap_check_range_table(map, reg, map->wr_table);
    return true;
}

bool regmap_readable(struct regmap *map, unsigned int reg)
{
    if (past_max(map, reg) || packed(map))
        return false;
    if (map->readable_reg)
        return map->readable_reg(map->dev, reg);
    if (map->rd_table)
        return regmap_check_range_table(map, reg, map->rd_table);
    return true;
}

// Checked behind readability, so a register that cannot be read does not count as volatile,
// whatever the callback says.
bool regmap_volatile(struct regmap *map, unsigned int reg)
{
    if (!regmap_readable(map, reg))
        return false;
    if (map->volatile_reg)
        return map->volatile_reg(map->dev, reg);
    if (map->volatile_table)
        return regmap_check_range_table(map, reg, map->volatile_table);
    // Without a rule the presence of a cache decides: with none, each readable register counts as
    // volatile, and bulk reads can go straight to the bus.
    return map->cache_ops == nullptr;
}

bool regmap_precious(struct regmap *map, unsigned int reg)
{
    if (!regmap_readable(map, reg))
        return false;
    if (map->precious_reg)
        return map->precious_reg(map->dev, reg);
    if (map->precious_table)
        return regmap_check_range_table(map, reg, map->precious_table);
    return false;
}

// Creation and teardown.

struct regmap *regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
                           const struct regmap_config *config)
{
    // Later code relies on these checks: val_bytes comes out as at least 1, so lengths can be
    // divided by it, and a bus has a write function, which is called without a further test.
    if (!config || config->val_bits <= 0 || config->reg_bits < 0 || config->pad_bits < 0 ||
        config->reg_stride < 0 || (bus && !bus->write))
        return static_cast<struct regmap *>(ERR_PTR(-EINVAL));
    struct regmap *map = static_cast<struct regmap *>(kzalloc(sizeof(*map), GFP_KERNEL));
    if (!map)
        return static_cast<struct regmap *>(ERR_PTR(-ENOMEM));
    int ret;

    // Both functions are needed for the caller's locking to be used; one alone is ignored.
    if (config->lock && config->unlock) {
        map->lock = config->lock;
        map->unlock = config->unlock;
        map->lock_arg = config->lock_arg;
    } else {
        // Fast maps take a spinlock with interrupts off, so the accessors then run in a context
        // that must not sleep. Other maps take a mutex.
        if ((bus && bus->fast_io) || config->fast_io) {
            spin_lock_init(&map->spinlock);
            map->lock = lock_spinlock;
            map->unlock = unlock_spinlock;
        } else {
            mutex_init(&map->mutex);
            map->lock = lock_mutex;
            map->unlock = unlock_mutex;
        }
        map->lock_arg = map;
    }

    // With 7 address bits, 1 padding bit and 8 value bits: reg_bytes 1, pad_bytes 0, val_bytes 1,
    // buf_size 2 and reg_shift 1.
    map->format.reg_bytes = DIV_ROUND_UP((size_t)config->reg_bits, 8);
    map->format.pad_bytes = (size_t)config->pad_bits / 8;
    map->format.val_bytes = DIV_ROUND_UP((size_t)config->val_bits, 8);
    map->format.buf_size =
        DIV_ROUND_UP((size_t)config->reg_bits + config->val_bits + config->pad_bits, 8);
    map->reg_shift = config->pad_bits % 8;
    // 0 becomes 1, since stride_ok takes a remainder by it and the register walks step by it.
    map->reg_stride = config->reg_stride ? config->reg_stride : 1;
    map->use_single_rw = config->use_single_rw;
    map->dev = dev;
    map->bus = bus;
    map->bus_context = bus_context;
    map->max_register = config->max_register;
    map->wr_table = config->wr_table;
    map->rd_table = config->rd_table;
    map->volatile_table = config->volatile_table;
    map->precious_table = config->precious_table;
    map->writeable_reg = config->writeable_reg;
    map->readable_reg = config->readable_reg;
    map->volatile_reg = config->volatile_reg;
    map->precious_reg = config->precious_reg;
    map->cache_type = config->cache_type;
    map->name = config->name;
    map->range_tree = RB_ROOT;
    spin_lock_init(&map->async_lock);
    INIT_LIST_HEAD(&map->async_list);
    INIT_LIST_HEAD(&map->async_free);
    init_waitqueue_head(&map->async_waitq);
    INIT_LIST_HEAD(&map->debugfs_off_cache);
    mutex_init(&map->cache_lock);

    // Setting either flag in the config replaces the bus's read flag, even if the read flag given
    // is 0.
    if (config->read_flag_mask || config->write_flag_mask) {
        map->read_flag_mask = config->read_flag_mask;
        map->write_flag_mask = config->write_flag_mask;
    } else if (bus) {
        map->read_flag_mask = bus->read_flag_mask;
    }

    if (!bus) {
        map->reg_read = config->reg_read;
        map->reg_write = config->reg_write;
        // With a single write function and no raw path, the cache is updated in _regmap_write.
        map->defer_caching = false;
    } else {
        map->reg_read = bus_read;
        ret = choose_formats(map, config);
        if (ret)
            goto err_map;
        map->work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
        if (!map->work_buf) {
            ret = -ENOMEM;
            goto err_map;
        }
        if (packed(map)) {
            map->reg_write = bus_formatted_write;
            map->defer_caching = false;
        } else {
            map->reg_write = bus_raw_write;
            // For these maps _regmap_raw_write updates the cache, as raw and bulk writes go
            // through it too. _regmap_write leaves it alone, or values would be stored twice.
            map->defer_caching = true;
        }
    }

    // After the formats, since it sizes the selector buffer from them, and before the debugfs
    // directory, which makes a file for each named range.
    ret = add_ranges(map, config);
    if (ret)
        goto err_range;

    regmap_debugfs_init(map, config->name);
    ret = regcache_init(map, config);
    if (ret) {
        // Undoes the directory, or the place in its queue, before the map it points to is freed.
        regmap_debugfs_exit(map);
        goto err_range;
    }
    regmap_internal::rbtree_debugfs_init(map);

    // The record is added last, so dev_get_regmap cannot find a map that is still being built or
    // whose creation fails.
    if (dev) {
        struct regmap **m = static_cast<struct regmap **>(
            devres_alloc(dev_get_regmap_release, sizeof(*m), GFP_KERNEL));
        if (!m) {
            regmap_debugfs_exit(map);
            regcache_exit(map);
            ret = -ENOMEM;
            goto err_range;
        }
        *m = map;
        devres_add(dev, m);
    }
    return map;

// A map without a bus comes here with a null work_buf, which kfree accepts.
err_range:
    range_exit(map);
    kfree(map->work_buf);
err_map:
    kfree(map);
    return static_cast<struct regmap *>(ERR_PTR(ret));
}
EXPORT_SYMBOL_GPL(regmap_init);

struct regmap *devm_regmap_init(struct device *dev, const struct regmap_bus *bus,
                                void *bus_context, const struct regmap_config *config)
{
    // The record is allocated first: once the map exists nothing can fail any more, so there is no
    // path that would have to tear it down again.
    struct regmap **ptr = static_cast<struct regmap **>(
        devres_alloc(devm_regmap_release, sizeof(*ptr), GFP_KERNEL));
    if (!ptr)
        return static_cast<struct regmap *>(ERR_PTR(-ENOMEM));
    struct regmap *map = regmap_init(dev, bus, bus_context, config);
    if (IS_ERR(map)) {
        // Frees the record without running its release function, which would call regmap_exit on
        // an error pointer.
        devres_free(ptr);
        return map;
    }
    *ptr = map;
    devres_add(dev, ptr);
    return map;
}
EXPORT_SYMBOL_GPL(devm_regmap_init);

void regmap_exit(struct regmap *map)
{
    // Writes still in flight would complete into a freed map.
    regmap_async_complete(map);
    {
        // A debugfs reader may be inside regmap_read until the directory
        // goes: it must not find a cache half freed.
        map_lock g(map);
        regcache_exit(map);
    }
    // Must run without the map lock. It waits for debugfs readers, and a reader inside regmap_read
    // waits for that lock, so holding it here could deadlock.
    regmap_debugfs_exit(map);
    // After the directory has gone, because range files point at these nodes and the live check
    // walks the tree.
    range_exit(map);
    if (map->bus && map->bus->free_context)
        map->bus->free_context(map->bus_context);
    kfree(map->work_buf);
    // No record is pending after the wait at the top, so the free list holds what there is to
    // release.
    while (!list_empty(&map->async_free)) {
        struct regmap_async *async =
            list_first_entry(&map->async_free, struct regmap_async, list);
        list_del(&async->list);
        kfree(async->work_buf);
        kfree(async);
    }
    // dev_get_regmap must not find a freed map.
    if (map->dev)
        devres_destroy(map->dev, dev_get_regmap_release, map_is, map);
    kfree(map);
}
EXPORT_SYMBOL_GPL(regmap_exit);

// Replaces the cache and the callbacks that go with it. The directory is taken down first and made
// again afterwards, because its line widths, offset cache and set of files depend on max_register
// and cache_type.
int regmap_reinit_cache(struct regmap *map, const struct regmap_config *config)
{
    // Outside the map lock for the same reason as in regmap_exit: it waits for readers that may
    // want that lock.
    regmap_debugfs_exit(map);
    int ret;
    {
        // A read or write elsewhere looks in the cache under the map lock:
        // the old cache is freed and the new one built under it too.
        map_lock g(map);
        regcache_exit(map);
        // Only these settings are taken from the new config. Formats, ranges, access tables,
        // stride and locking stay as regmap_init set them.
        map->max_register = config->max_register;
        map->writeable_reg = config->writeable_reg;
        map->readable_reg = config->readable_reg;
        map->volatile_reg = config->volatile_reg;
        map->precious_reg = config->precious_reg;
        map->cache_type = config->cache_type;
        map->cache_bypass = false;
        map->cache_only = false;
        ret = regcache_init(map, config);
    }
    // Made again even if the new cache failed, so the map can still be inspected; only the part
    // about the cache is left out.
    regmap_debugfs_init(map, config->name);
    if (ret == 0)
        regmap_internal::rbtree_debugfs_init(map);
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_reinit_cache);

// Returns null when the device has no matching map. No reference is taken, so the caller must not
// keep the pointer beyond the map's life.
struct regmap *dev_get_regmap(struct device *dev, const char *name)
{
    struct regmap **r = static_cast<struct regmap **>(
        devres_find(dev, dev_get_regmap_release, dev_get_regmap_match, (void *)name));
    return r ? *r : nullptr;
}
EXPORT_SYMBOL_GPL(dev_get_regmap);

// Locked internals.

int _regmap_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
    // Past the map nothing may be read: not from the cache, not from the bus.
    if (past_max(map, reg))
        return -EIO;
    // Any non-zero result from the cache, such as a miss, falls through to the hardware.
    if (!map->cache_bypass) {
        if (regcache_read(map, reg, val) == 0)
            return 0;
    }
    // The hardware must not be touched in this mode, so a value the cache cannot supply is
    // reported as busy.
    if (map->cache_only)
        return -EBUSY;
    if (!map->reg_read)
        return -EINVAL;
    int ret = map->reg_read(accessor_context(map), reg, val);
    if (ret == 0)
        trace_regmap_reg_read(map->dev, reg, *val);
    // Keeps the fetched value for later reads. The result of storing it is not looked at: the
    // caller has its value either way.
    if (ret == 0 && !map->cache_bypass)
        regcache_write(map, reg, *val);
    return ret;
}

// The map lock must be held. Depending on defer_caching the cache is updated here or in
// _regmap_raw_write, in both cases before the bus is used.
int _regmap_write(struct regmap *map, unsigned int reg, unsigned int val)
{
    if (!regmap_writeable(map, reg))
        return -EIO;
    if (!map->cache_bypass && !map->defer_caching) {
        int ret = regcache_write(map, reg, val);
        // A value that could not be cached is not sent either, so the hardware does not get ahead
        // of the cache.
        if (ret)
            return ret;
        if (map->cache_only) {
            // Records that the cache now holds something the hardware has not seen.
            map->cache_dirty = true;
            return 0;
        }
    }
    if (!map->reg_write)
        return -EINVAL;
    // A cache-only map keeps the write in its cache, also on the deferred path.
    if (!map->cache_only || map->cache_bypass)
        trace_regmap_reg_write(map->dev, reg, val);
    return map->reg_write(accessor_context(map), reg, val);
}

// Writes a block of values given in wire order, with the map lock held. The steps are: check the
// whole block, update the cache, split at page borders, format the address, then send or queue. It
// calls itself for each full window of a paged range.
int _regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
    size_t val_bytes = map->format.val_bytes;
    size_t n = val_len / val_bytes;

    if (!span_ok(map, reg, n))
        return -EINVAL;
    // The whole block is checked before anything is cached or sent, so a refused register in the
    // middle leaves no part of it written.
    for (size_t i = 0; i < n; i++) {
        unsigned int r = reg + (unsigned int)i * map->reg_stride;
        if (past_max(map, r) || (map->writeable_reg && !map->writeable_reg(map->dev, r)))
            return -EINVAL;
    }

    if (!map->cache_bypass && map->format.parse_val) {
        for (size_t i = 0; i < n; i++) {
            unsigned int r = reg + (unsigned int)i * map->reg_stride;
            // The cache holds plain numbers, so each value is parsed back from its wire bytes.
            unsigned int ival = map->format.parse_val(bytes(val) + i * val_bytes);
            int ret = regcache_write(map, r, ival);
            if (ret) {
                dev_err(map->dev, "Error in caching of register: %x ret: %d\n", r, ret);
                return ret;
            }
        }
        // Once the values are cached, the work is done for a cache-only map. This is where writes
        // that _regmap_write let through on the deferred path end.
        if (map->cache_only) {
            map->cache_dirty = true;
            return 0;
        }
    }

    if (struct regmap_range_node *range = range_lookup(map, reg)) {
        unsigned int val_num = (unsigned int)n;
        unsigned int win_offset = (reg - range->range_min) % range->window_len;
        unsigned int win_residue = range->window_len - win_offset;
        // Example: window length 0x10, offset 0xe and 5 registers. The first pass sends 2 and
        // moves on; the remaining 3 start at offset 0 of the next page and leave the loop.
        while (val_num > win_residue) {
            dev_dbg(map->dev, "Writing window %d/%zu\n", win_residue, val_len / val_bytes);
            // Exactly fills the rest of the window, so the inner call does not split again and
            // selects its page itself.
            int ret = _regmap_raw_write(map, reg, val, win_residue * val_bytes);
            if (ret)
                return ret;
            reg += win_residue;
            val_num -= win_residue;
            val = bytes(val) + win_residue * val_bytes;
            val_len -= win_residue * val_bytes;
            // The rest may have left the range.
            range = range_lookup(map, reg);
            if (!range)
                break;
            win_offset = (reg - range->range_min) % range->window_len;
            win_residue = range->window_len - win_offset;
        }
        if (range) {
            int ret = _regmap_select_page(map, &reg, range, val_num);
            if (ret)
                return ret;
        }
    }

    // Must follow the splitting and the page switch: the inner calls reuse work_buf, and reg is
    // the window register only now.
    map->format.format_reg(map->work_buf, reg, (unsigned int)map->reg_shift);
    bytes(map->work_buf)[0] |= map->write_flag_mask;
    // A single value is moved next to its address so that one plain write can carry both. Longer
    // blocks do not fit in work_buf.
    if (val != val_area(map) && val_len == val_bytes) {
        memcpy(val_area(map), val, val_bytes);
        val = val_area(map);
    }

    // The flag is set by the async entry points while they hold the map lock. A bus without
    // async_write falls through to the ordinary path below.
    if (map->async && map->bus->async_write) {
        trace_regmap_async_write_start(map->dev, reg, (int)val_len);
        return raw_write_async(map, val, val_len);
    }

    const int count = (int)(val_len / val_bytes);
    trace_regmap_hw_write_start(map->dev, reg, count);
    // Wrapped in a lambda so that each way of sending, and each failure, still reaches the closing
    // trace call.
    int ret = [&]() -> int {
        if (val == val_area(map))
            return map->bus->write(map->bus_context, map->work_buf, head_len(map) + val_len);
        // Sends address and values from two buffers without copying. Only -ENOTSUPP leads on to
        // the copy below; other errors are final.
        if (map->bus->gather_write) {
            int gret = map->bus->gather_write(map->bus_context, map->work_buf, head_len(map), val,
                                              val_len);
            if (gret != -ENOTSUPP)
                return gret;
        }
        size_t len = head_len(map) + val_len;
        u8 *buf = static_cast<u8 *>(kzalloc(len, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
        // Just the address bytes are copied; the padding stays zero from kzalloc.
        memcpy(buf, map->work_buf, map->format.reg_bytes);
        memcpy(buf + head_len(map), val, val_len);
        int wret = map->bus->write(map->bus_context, buf, len);
        kfree(buf);
        return wret;
    }();
    trace_regmap_hw_write_done(map->dev, reg, count);
    return ret;
}

// Register access.

bool regmap_can_raw_write(struct regmap *map)
{
    // Maps without a bus have no wire format, and packed maps have no address formatter.
    return map->bus && map->format.format_val && map->format.format_reg;
}
EXPORT_SYMBOL_GPL(regmap_can_raw_write);

int regmap_write(struct regmap *map, unsigned int reg, unsigned int val)
{
    if (!stride_ok(map, reg))
        return -EINVAL;
    // The guard keeps the map lock until the function returns, after the result has been worked
    // out.
    map_lock g(map);
    return _regmap_write(map, reg, val);
}
EXPORT_SYMBOL_GPL(regmap_write);

int regmap_write_async(struct regmap *map, unsigned int reg, unsigned int val)
{
    if (!stride_ok(map, reg))
        return -EINVAL;
    map_lock g(map);
    // Set and cleared under the map lock, so writes from other callers are not queued by mistake.
    // The value 0 returned means queued; later failures come from regmap_async_complete.
    map->async = true;
    int ret = _regmap_write(map, reg, val);
    map->async = false;
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_write_async);

int regmap_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
    if (!stride_ok(map, reg))
        return -EINVAL;
    map_lock g(map);
    return _regmap_read(map, reg, val);
}
EXPORT_SYMBOL_GPL(regmap_read);

int regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val)
{
    bool change;
    map_lock g(map);
    return update_bits_locked(map, reg, mask, val, &change);
}
EXPORT_SYMBOL_GPL(regmap_update_bits);

int regmap_update_bits_async(struct regmap *map, unsigned int reg, unsigned int mask,
                             unsigned int val)
{
    bool change;
    map_lock g(map);
    map->async = true;
    // Only the write is queued. The read before it waits for its answer as usual, unless the cache
    // has the value.
    int ret = update_bits_locked(map, reg, mask, val, &change);
    map->async = false;
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_update_bits_async);

int regmap_update_bits_check(struct regmap *map, unsigned int reg, unsigned int mask,
                             unsigned int val, bool *change)
{
    map_lock g(map);
    return update_bits_locked(map, reg, mask, val, change);
}
EXPORT_SYMBOL_GPL(regmap_update_bits_check);

int regmap_update_bits_check_async(struct regmap *map, unsigned int reg, unsigned int mask,
                                   unsigned int val, bool *change)
{
    map_lock g(map);
    map->async = true;
    int ret = update_bits_locked(map, reg, mask, val, change);
    map->async = false;
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_update_bits_check_async);

// Values are in wire order and val_len counts bytes, which must be a whole number of values.
int regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
    if (!regmap_can_raw_write(map) || !val_len || val_len % map->format.val_bytes)
        return -EINVAL;
    map_lock g(map);
    return _regmap_raw_write(map, reg, val, val_len);
}
EXPORT_SYMBOL_GPL(regmap_raw_write);

int regmap_raw_write_async(struct regmap *map, unsigned int reg, const void *val,
                           size_t val_len)
{
    if (!regmap_can_raw_write(map) || !val_len || val_len % map->format.val_bytes ||
        !stride_ok(map, reg))
        return -EINVAL;
    map_lock g(map);
    map->async = true;
    int ret = _regmap_raw_write(map, reg, val, val_len);
    map->async = false;
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_raw_write_async);

// Fills val with wire-order bytes, from the bus in one transfer or pieced together from cache and
// bus.
int regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len)
{
    if (!raw_read_fits(map, reg, val_len))
        return -EINVAL;
    size_t val_bytes = map->format.val_bytes;
    size_t n = val_len / val_bytes;
    map_lock g(map);
    bool direct = map->cache_bypass || map->cache_type == REGCACHE_NONE;
    // One transfer is right only if no register of the block can be in the cache, so a single
    // non-volatile one turns it off.
    for (size_t i = 0; !direct && i < n; i++)
        if (!regmap_volatile(map, reg + (unsigned int)i * map->reg_stride))
            break;
        else if (i == n - 1)
            direct = true;
    if (direct)
        return raw_read_locked(map, reg, val, val_len);
    if (!map->format.format_val)
        return -EINVAL;
    for (size_t i = 0; i < n; i++) {
        unsigned int v;
        int ret = _regmap_read(map, reg + (unsigned int)i * map->reg_stride, &v);
        if (ret)
            return ret;
        // Turns the number back into wire bytes, so the caller sees the same layout as after a
        // direct read. On an error, the values before the failing one have already been stored.
        map->format.format_val(bytes(val) + i * val_bytes, v, 0);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(regmap_raw_read);

// Like regmap_raw_read, but the values end up in host order and the length is a count of
// registers.
int regmap_bulk_read(struct regmap *map, unsigned int reg, void *val, size_t val_count)
{
    size_t val_bytes = map->format.val_bytes;
    size_t len;
    // The multiplication is checked because a huge count could wrap to a small byte length and
    // pass the later tests.
    if (!stride_ok(map, reg) || !val_count || __builtin_mul_overflow(val_count, val_bytes, &len) ||
        !span_ok(map, reg, val_count))
        return -EINVAL;
    bool vol = true;
    for (size_t i = 0; i < val_count; i++)
        if (!regmap_volatile(map, reg + (unsigned int)i * map->reg_stride)) {
            vol = false;
            break;
        }
    if (map->bus && map->format.parse_inplace && (vol || map->cache_type == REGCACHE_NONE)) {
        int ret = 0;
        // For maps that take one register per transfer. Each regmap_raw_read takes the map lock
        // itself, so other accesses may come in between.
        if (map->use_single_rw) {
            for (size_t i = 0; i < val_count && !ret; i++)
                ret = regmap_raw_read(map, reg + (unsigned int)i * map->reg_stride,
                                      bytes(val) + i * val_bytes, val_bytes);
        } else {
            ret = regmap_raw_read(map, reg, val, len);
        }
        if (ret)
            return ret;
        // Converted after the whole block has arrived; a failed read returns before this, with val
        // partly filled and in wire order.
        for (size_t i = 0; i < val_count; i++)
            map->format.parse_inplace(bytes(val) + i * val_bytes);
        return 0;
    }
    for (size_t i = 0; i < val_count; i++) {
        unsigned int ival;
        int ret = regmap_read(map, reg + (unsigned int)i * map->reg_stride, &ival);
        if (ret)
            return ret;
        memcpy(bytes(val) + i * val_bytes, &ival, min(val_bytes, sizeof(ival)));
    }
    return 0;
}
EXPORT_SYMBOL_GPL(regmap_bulk_read);

int regmap_bulk_write(struct regmap *map, unsigned int reg, const void *val, size_t val_count)
{
    size_t val_bytes = map->format.val_bytes;
    size_t len;
    if (map->bus && !map->format.parse_inplace)
        return -EINVAL;
    if (!stride_ok(map, reg) || !val_count || __builtin_mul_overflow(val_count, val_bytes, &len) ||
        !span_ok(map, reg, val_count))
        return -EINVAL;
    // One register at a time, but under a single hold of the lock, so other callers do not see the
    // block half written. The values are already numbers in host order and need no conversion.
    if (!map->bus || map->use_single_rw) {
        map_lock g(map);
        for (size_t i = 0; i < val_count; i++) {
            unsigned int ival;
            const u8 *p = bytes(val) + i * val_bytes;
            switch (val_bytes) {
            case 1:
                ival = *p;
                break;
            case 2: {
                u16 v;
                memcpy(&v, p, 2);
                ival = v;
                break;
            }
            case 4: {
                u32 v;
                memcpy(&v, p, 4);
                ival = v;
                break;
            }
            // Three-byte values, for instance, have no host integer type to read them through.
            default:
                return -EINVAL;
            }
            int ret = _regmap_write(map, reg + (unsigned int)i * map->reg_stride, ival);
            if (ret)
                return ret;
        }
        return 0;
    }
    // The conversion works in place and the caller's data is const, so it needs a copy. It is made
    // before the lock is taken: the allocation may sleep, and the map lock may be a spinlock.
    void *wval = kmemdup(val, len, GFP_KERNEL);
    if (!wval) {
        dev_err(map->dev, "Error in memory allocation\n");
        return -ENOMEM;
    }
    // Swapping bytes is its own inverse, so the read side's parser also turns host order into wire
    // order.
    for (size_t i = 0; i < val_count; i++)
        map->format.parse_inplace(bytes(wval) + i * val_bytes);
    int ret;
    {
        map_lock g(map);
        ret = _regmap_raw_write(map, reg, wval, len);
    }
    kfree(wval);
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_bulk_write);

int regmap_multi_reg_write(struct regmap *map, const struct reg_default *regs, int num_regs)
{
    // Addresses are checked up front, so a misaligned entry stops the call before its first write.
    // A later write error leaves the earlier entries written.
    for (int i = 0; i < num_regs; i++)
        if (!stride_ok(map, regs[i].reg))
            return -EINVAL;
    map_lock g(map);
    for (int i = 0; i < num_regs; i++) {
        int ret = _regmap_write(map, regs[i].reg, regs[i].def);
        if (ret)
            return ret;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(regmap_multi_reg_write);

// Writes the registers past the cache and, if that works, appends them to the patch kept in the
// map. Repeated calls extend the list: 3 kept and 2 new entries make 5.
int regmap_register_patch(struct regmap *map, const struct reg_default *regs, int num_regs)
{
    if (WARN_ONCE(num_regs <= 0, "invalid registers number (%d)\n", num_regs))
        return 0;
    int ret = 0;
    {
        map_lock g(map);
        // The caller's setting is saved and restored under the same hold of the lock, so other
        // accesses do not see the bypass.
        u32 bypass = map->cache_bypass;
        map->cache_bypass = true;
        map->async = true;
        int i;
        for (i = 0; i < num_regs; i++) {
            ret = _regmap_write(map, regs[i].reg, regs[i].def);
            if (ret) {
                dev_err(map->dev, "Failed to write %x = %x: %d\n", regs[i].reg, regs[i].def,
                        ret);
                break;
            }
        }
        // The index reaches num_regs only if no write failed; a patch that broke off is not
        // remembered.
        if (i == num_regs) {
            size_t n = (size_t)map->patch_regs + (size_t)num_regs;
            struct reg_default *p = static_cast<struct reg_default *>(
                krealloc(map->patch, n * sizeof(*p), GFP_KERNEL));
            // When krealloc fails the old list stays valid and remains in the map, as its pointer
            // is replaced only on success.
            if (p) {
                memcpy(p + map->patch_regs, regs, (size_t)num_regs * sizeof(*regs));
                map->patch = p;
                map->patch_regs = (int)n;
            } else {
                ret = -ENOMEM;
            }
        }
        map->cache_bypass = bypass;
        map->async = false;
    }
    (void)regmap_async_complete(map);
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_register_patch);

// Packed values do not fill whole bytes, so there is no size to report for them.
int regmap_get_val_bytes(struct regmap *map)
{
    if (packed(map))
        return -EINVAL;
    return (int)map->format.val_bytes;
}
EXPORT_SYMBOL_GPL(regmap_get_val_bytes);

// To be called once for each queued write the bus has finished. It gives the record and its buffer
// back for reuse, so the bus must be done with both.
void regmap_async_complete_cb(struct regmap_async *async, int ret)
{
    struct regmap *map = async->map;
    bool wake;
    trace_regmap_async_io_complete(map->dev);
    {
        unsigned long flags;
        spin_lock_irqsave(&map->async_lock, flags);
        list_move(&async->list, &map->async_free);
        // Read under the lock together with the move, so the completion that empties the list is
        // the one that wakes the waiters.
        wake = list_empty(&map->async_list);
        // A later success does not clear the error, and a later failure replaces it.
        if (ret)
            map->async_ret = ret;
        spin_unlock_irqrestore(&map->async_lock, flags);
    }
    if (wake)
        wake_up(&map->async_waitq);
}
EXPORT_SYMBOL_GPL(regmap_async_complete_cb);

int regmap_async_complete(struct regmap *map)
{
    if (!map->bus || !map->bus->async_write)
        return 0;
    trace_regmap_async_complete_start(map->dev);
    // Waits until all queued writes have finished, not just those of this caller.
    wait_event(map->async_waitq, async_idle(map));
    trace_regmap_async_complete_done(map->dev);
    unsigned long flags;
    spin_lock_irqsave(&map->async_lock, flags);
    int ret = map->async_ret;
    // Cleared as it is fetched, so each stored error is reported to one waiter and does not spoil
    // later calls.
    map->async_ret = 0;
    spin_unlock_irqrestore(&map->async_lock, flags);
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_async_complete);

// Fields.

struct regmap_field *regmap_field_alloc(struct regmap *regmap, struct reg_field reg_field)
{
    // Refused here, before the mask is computed, so a field that exists has a valid mask.
    if (!field_ok(reg_field))
        return static_cast<struct regmap_field *>(ERR_PTR(-EINVAL));
    struct regmap_field *f =
        static_cast<struct regmap_field *>(kzalloc(sizeof(*f), GFP_KERNEL));
    if (!f)
        return static_cast<struct regmap_field *>(ERR_PTR(-ENOMEM));
    field_init(f, regmap, reg_field);
    return f;
}
EXPORT_SYMBOL_GPL(regmap_field_alloc);

void regmap_field_free(struct regmap_field *field)
{
    kfree(field);
}
EXPORT_SYMBOL_GPL(regmap_field_free);

// The device's record is allocated before the field, as in devm_regmap_init, and the field is
// freed when the device lets go of its resources.
struct regmap_field *devm_regmap_field_alloc(struct device *dev, struct regmap *regmap,
                                             struct reg_field reg_field)
{
    struct regmap_field **ptr = static_cast<struct regmap_field **>(
        devres_alloc(devm_field_release, sizeof(*ptr), GFP_KERNEL));
    if (!ptr)
        return static_cast<struct regmap_field *>(ERR_PTR(-ENOMEM));
    struct regmap_field *f = regmap_field_alloc(regmap, reg_field);
    if (IS_ERR(f)) {
        devres_free(ptr);
        return f;
    }
    *ptr = f;
    devres_add(dev, ptr);
    return f;
}
EXPORT_SYMBOL_GPL(devm_regmap_field_alloc);

void devm_regmap_field_free(struct device *dev, struct regmap_field *field)
{
    // Finds the record by the field's address and runs its release, which frees the field. The
    // warning fires if the device holds no such record.
    WARN_ON(devres_release(dev, devm_field_release, field_match, field));
}
EXPORT_SYMBOL_GPL(devm_regmap_field_free);

// With mask 0x70 and shift 4, a register value of 0xb5 gives 0x30 >> 4 = 3. *val is left alone
// when the read fails.
int regmap_field_read(struct regmap_field *field, unsigned int *val)
{
    unsigned int reg_val;
    int ret = regmap_read(field->regmap, field->reg, &reg_val);
    if (ret)
        return ret;
    *val = (reg_val & field->mask) >> field->shift;
    return 0;
}
EXPORT_SYMBOL_GPL(regmap_field_read);

// Bits of val beyond the field's width are cut off by the mask and do not reach neighbouring
// fields.
int regmap_field_write(struct regmap_field *field, unsigned int val)
{
    return regmap_update_bits(field->regmap, field->reg, field->mask, val << field->shift);
}
EXPORT_SYMBOL_GPL(regmap_field_write);

int regmap_field_update_bits(struct regmap_field *field, unsigned int mask, unsigned int val)
{
    // The caller's mask counts from the field's lowest bit and is cut to the field: with shift 4
    // and field mask 0x70, a mask of 0x9 becomes 0x90 & 0x70 = 0x10.
    mask = (mask << field->shift) & field->mask;
    return regmap_update_bits(field->regmap, field->reg, mask, val << field->shift);
}
EXPORT_SYMBOL_GPL(regmap_field_update_bits);

int regmap_fields_read(struct regmap_field *field, unsigned int id, unsigned int *val)
{
    // id_size is the number of instances. A field described with an id_size of 0 has none, so each
    // id is refused.
    if (id >= field->id_size)
        return -EINVAL;
    unsigned int reg_val;
    // Instances lie id_offset apart: with register 0x10 and offset 4, id 2 is read from 0x18.
    int ret = regmap_read(field->regmap, field->reg + field->id_offset * id, &reg_val);
    if (ret)
        return ret;
    *val = (reg_val & field->mask) >> field->shift;
    return 0;
}
EXPORT_SYMBOL_GPL(regmap_fields_read);

int regmap_fields_write(struct regmap_field *field, unsigned int id, unsigned int val)
{
    if (id >= field->id_size)
        return -EINVAL;
    // The same mask and shift apply to each instance; only the register moves.
    return regmap_update_bits(field->regmap, field->reg + field->id_offset * id, field->mask,
                              val << field->shift);
}
EXPORT_SYMBOL_GPL(regmap_fields_write);

int regmap_fields_update_bits(struct regmap_field *field, unsigned int id, unsigned int mask,
                              unsigned int val)
{
    if (id >= field->id_size)
        return -EINVAL;
    mask = (mask << field->shift) & field->mask;
    return regmap_update_bits(field->regmap, field->reg + field->id_offset * id, mask,
                              val << field->shift);
}
EXPORT_SYMBOL_GPL(regmap_fields_update_bits);

} // extern "C"

// For callers that already hold the map lock and want the hardware's bytes, whatever the cache
// says. It makes the same range check as regmap_raw_read and leaves the values in wire order.
int regmap_internal::raw_read_bus_locked(struct regmap *map, unsigned int reg, void *val,
                                         size_t val_len)
{
    if (!raw_read_fits(map, reg, val_len))
        return -EINVAL;
    return raw_read_locked(map, reg, val, val_len);
}
