// The register cache core: set-up from defaults, reads and writes through
// the volatile rule, sync, bypass, cache-only and dirty state, region drop
// and the block sync the back ends use.
#include "internal.h"
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/printk.h>
#include <trace/events/regmap.h>

using regmap_internal::map_lock;

namespace {

// Selects a back end by cache type, seeds it with register defaults and routes reads and writes to
// it, keeping volatile registers out. The defaults come from a table or from a raw image, which is
// read from the device if none is supplied, and they later serve as the baseline for sync: values
// equal to their default are not written. A sync queues its writes under the map lock, then
// collects their results after releasing it. map->cache_ops marks a usable cache and is cleared
// when set-up fails and on exit. The flat back end has no sync operation and goes through
// default_sync.
const struct regcache_ops *const cache_types[] = {
    &regcache_rbtree_ops,
    &regcache_lzo_ops,
    &regcache_flat_ops,
};

// reg_defaults belongs to the map, but the raw image does only when cache_free is set; otherwise
// it is the config's memory. Clearing the pointers lets regcache_init call this again after
// hw_init has already done so.
void free_defaults(struct regmap *map)
{
    kfree(map->reg_defaults);
    map->reg_defaults = nullptr;
    if (map->cache_free)
        kfree(const_cast<void *>(map->reg_defaults_raw));
    map->reg_defaults_raw = nullptr;
    map->cache_free = false;
}

// Turns the raw image, one word per register starting at register 0, into register and value pairs
// without the volatile ones. cache_word_size and cache_size_raw must already be set.
int hw_init(struct regmap *map)
{
    if (!map->num_reg_defaults_raw)
        return -EINVAL;
    if (!map->reg_defaults_raw) {
        dev_warn(map->dev, "No cache defaults, reading back from HW\n");
        // The cache has no contents yet, so the read has to go to the device. The previous bypass
        // setting is put back on failure as well as success.
        u32 bypass = map->cache_bypass;
        map->cache_bypass = true;
        void *tmp = kmalloc(map->cache_size_raw, GFP_KERNEL);
        if (!tmp) {
            map->cache_bypass = bypass;
            return -EINVAL;
        }
        // Set-up runs before the map is shared, or under its lock when
        // the cache is made again.
        int ret = regmap_internal::raw_read_bus_locked(map, 0, tmp, map->cache_size_raw);
        map->cache_bypass = bypass;
        if (ret) {
            kfree(tmp);
            return ret;
        }
        map->reg_defaults_raw = tmp;
        // From here the image belongs to the map and free_defaults releases it.
        map->cache_free = true;
    }
    unsigned int count = 0;
    for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++)
        if (!regmap_volatile(map, i * map->reg_stride))
            count++;
    // If every register is volatile, count is 0: no table is allocated and the back end starts
    // without defaults.
    if (count) {
        map->reg_defaults = static_cast<struct reg_default *>(
            kcalloc(count, sizeof(struct reg_default), GFP_KERNEL));
        if (!map->reg_defaults) {
            free_defaults(map);
            return -ENOMEM;
        }
    }
    unsigned int j = 0;
    // Going up by index yields ascending registers, the order regcache_lookup_reg needs. With
    // stride 4, word 3 of the image becomes register 12.
    for (unsigned int i = 0; i < map->num_reg_defaults_raw && j < count; i++) {
        unsigned int reg = i * map->reg_stride;
        if (regmap_volatile(map, reg))
            continue;
        map->reg_defaults[j].reg = reg;
        map->reg_defaults[j].def = regcache_get_val(map, map->reg_defaults_raw, i);
        j++;
    }
    map->num_reg_defaults = count;
    return 0;
}

// Skipping values equal to the default assumes that the device itself is back at its defaults. A
// register with no default on record is always written.
bool needs_sync(struct regmap *map, unsigned int reg, unsigned int val)
{
    int i = regcache_lookup_reg(map, reg);
    return i < 0 || map->reg_defaults[i].def != val;
}

int default_sync(struct regmap *map, unsigned int min, unsigned int max)
{
    // A 64-bit counter lets the loop end when max is 0xffffffff; a 32-bit one would wrap to 0 and
    // go on.
    for (u64 r = min; r <= max; r += (unsigned int)map->reg_stride) {
        unsigned int reg = (unsigned int)r;
        // Read-only registers cannot be written back; they are not state the
        // device lost.
        if (regmap_volatile(map, reg) || !regmap_writeable(map, reg))
            continue;
        unsigned int val;
        int ret = regcache_read(map, reg, &val);
        if (!ret)
            ret = regmap_internal::sync_value(map, reg, val);
        if (ret)
            return ret;
    }
    return 0;
}

const void *val_addr(struct regmap *map, const void *base, unsigned int idx)
{
    return static_cast<const u8 *>(base) + map->cache_word_size * idx;
}

// Writes the open run in a single transfer; null data means no run is open. cur is one stride past
// the last register, so base 0x10 and cur 0x18 with stride 4 make 2 registers.
int flush_run(struct regmap *map, const void *data, unsigned int base, unsigned int cur)
{
    if (!data)
        return 0;
    unsigned int count = (cur - base) / (unsigned int)map->reg_stride;
    size_t len = (size_t)count * map->cache_word_size;
    dev_dbg(map->dev, "Writing %zu bytes for %d registers from 0x%x-0x%x\n", len, count, base,
            cur - map->reg_stride);
    // The data comes straight from the cache block, so the write bypasses the cache instead of
    // storing it there again.
    u32 bypass = map->cache_bypass;
    map->cache_bypass = true;
    int ret = _regmap_raw_write(map, base, data, len);
    map->cache_bypass = bypass;
    return ret;
}

// A null bitmap means that every position holds a valid word.
bool present(const unsigned long *bitmap, unsigned int i)
{
    return !bitmap || test_bit(i, bitmap);
}

// The caller holds the map lock. A full sync depends on the dirty flag and writes the patch first;
// a region sync neither consults nor clears the flag, since the rest of the map may still be out
// of step.
int sync_locked(struct regmap *map, bool full, unsigned int min, unsigned int max)
{
    u32 bypass = map->cache_bypass;
    int ret = 0;
    if (full && !map->cache_dirty)
        goto out;
    // Writes may be queued from here on, so a return of 0 does not prove that they reached the
    // device; the callers wait with regmap_async_complete.
    map->async = true;
    if (full) {
        // Patch values are meant for the device and must not replace what the cache holds for
        // those registers.
        map->cache_bypass = true;
        for (int i = 0; i < map->patch_regs; i++) {
            unsigned int reg = map->patch[i].reg;
            if (reg % (unsigned int)map->reg_stride) {
                ret = -EINVAL;
                goto out;
            }
            ret = _regmap_write(map, reg, map->patch[i].def);
            if (ret) {
                dev_err(map->dev, "Failed to write %x = %x: %d\n", reg, map->patch[i].def, ret);
                goto out;
            }
        }
        // The back end starts with bypass off; sync_value and flush_run turn it on around their
        // own writes.
        map->cache_bypass = false;
    }
    if (map->cache_ops->sync)
        ret = map->cache_ops->sync(map, min, max);
    else
        ret = default_sync(map, min, max);
    // After a failure the flag stays set, so the next full sync tries again.
    if (full && ret == 0)
        map->cache_dirty = false;
out:
    // Every path comes through here, so later writes are not queued by accident and the caller's
    // bypass setting survives.
    map->async = false;
    map->cache_bypass = bypass;
    return ret;
}

} // namespace

pause_point_of<struct regmap *> regmap_internal::cache_exit_pause;

extern "C" {

unsigned int regcache_get_val(struct regmap *map, const void *base, unsigned int idx)
{
    if (!base)
        return (unsigned int)-EINVAL;
    // With a formatter, words are kept in the device's own format, which is what lets flush_run
    // hand a piece of the block to the bus unchanged.
    if (map->format.format_val)
        return map->format.parse_val(val_addr(map, base, idx));
    const void *p = val_addr(map, base, idx);
    switch (map->cache_word_size) {
    case 1:
        return *static_cast<const u8 *>(p);
    // memcpy reads the word without requiring base to be aligned for its type.
    case 2: {
        u16 v;
        memcpy(&v, p, 2);
        return v;
    }
    case 4: {
        u32 v;
        memcpy(&v, p, 4);
        return v;
    }
    default:
        BUG();
    }
}

// Returns true when the word already held val and nothing was written, false when it was stored.
bool regcache_set_val(struct regmap *map, void *base, unsigned int idx, unsigned int val)
{
    if (regcache_get_val(map, base, idx) == val)
        return true;
    void *p = const_cast<void *>(val_addr(map, base, idx));
    if (map->format.format_val) {
        map->format.format_val(p, val, 0);
        return false;
    }
    switch (map->cache_word_size) {
    case 1:
        *static_cast<u8 *>(p) = (u8)val;
        break;
    case 2: {
        u16 v = (u16)val;
        memcpy(p, &v, 2);
        break;
    }
    case 4: {
        u32 v = val;
        memcpy(p, &v, 4);
        break;
    }
    default:
        BUG();
    }
    return false;
}

// A binary search, so reg_defaults has to be in ascending register order. With no defaults, hi
// starts at -1 and the answer is -ENOENT at once.
int regcache_lookup_reg(struct regmap *map, unsigned int reg)
{
    int lo = 0, hi = (int)map->num_reg_defaults - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        unsigned int r = map->reg_defaults[mid].reg;
        if (r == reg)
            return mid;
        if (r < reg)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -ENOENT;
}

int regcache_init(struct regmap *map, const struct regmap_config *config)
{
    // A default that is not a multiple of the stride is refused before the map is changed.
    for (unsigned int i = 0; i < config->num_reg_defaults; i++)
        if (config->reg_defaults[i].reg % (unsigned int)map->reg_stride)
            return -EINVAL;
    // With no cache type, bypass stays on so that accesses go to the device, and cache_ops is not
    // set.
    if (map->cache_type == REGCACHE_NONE) {
        map->cache_bypass = true;
        return 0;
    }
    const struct regcache_ops *ops = nullptr;
    for (const struct regcache_ops *o : cache_types)
        if (o->type == map->cache_type)
            ops = o;
    if (!ops) {
        dev_err(map->dev, "Could not match compress type: %d\n", map->cache_type);
        return -EINVAL;
    }
    map->num_reg_defaults = config->num_reg_defaults;
    map->num_reg_defaults_raw = config->num_reg_defaults_raw;
    map->reg_defaults_raw = config->reg_defaults_raw;
    map->cache_word_size = DIV_ROUND_UP((unsigned int)config->val_bits, 8);
    // Without a value formatter values are host words of 1, 2 or 4 bytes.
    if (!map->format.format_val && map->cache_word_size != 1 && map->cache_word_size != 2 &&
        map->cache_word_size != 4)
        return -EINVAL;
    // The product sizes both the buffer and the bus read in hw_init, so an overflow must be
    // refused, not truncated.
    if (__builtin_mul_overflow(map->cache_word_size, map->num_reg_defaults_raw,
                               &map->cache_size_raw))
        return -EINVAL;
    map->cache = nullptr;
    map->cache_ops = ops;
    map->cache_free = false;
    map->reg_defaults = nullptr;
    // These are used later without a null test, while init, exit, sync and drop are optional.
    if (!ops->read || !ops->write || !ops->name) {
        map->cache_ops = nullptr;
        return -EINVAL;
    }

    int ret;
    if (config->reg_defaults) {
        if (!config->num_reg_defaults) {
            ret = -EINVAL;
            goto err;
        }
        // The map takes its own copy, so free_defaults can free it whatever becomes of the
        // config's table.
        map->reg_defaults = static_cast<struct reg_default *>(
            kmemdup(config->reg_defaults,
                    config->num_reg_defaults * sizeof(struct reg_default), GFP_KERNEL));
        if (!map->reg_defaults) {
            ret = -ENOMEM;
            goto err;
        }
    } else if (config->num_reg_defaults_raw) {
        ret = hw_init(map);
        if (ret)
            goto err;
    }
    if (!map->max_register)
        map->max_register = map->num_reg_defaults_raw;
    // The defaults and max_register have to be settled by now: both back ends here load the
    // defaults, and flat_init sizes its array from max_register.
    if (ops->init) {
        dev_dbg(map->dev, "Initializing %s cache\n", ops->name);
        ret = ops->init(map);
        if (ret)
            goto err;
    }
    return 0;
// The tree and flat back ends undo their own work when init fails, which leaves the defaults to
// release. Clearing cache_ops makes later calls treat the map as having no cache.
err:
    free_defaults(map);
    map->cache_ops = nullptr;
    return ret;
}

// Does nothing when there is no cache or set-up failed, so it can follow an unsuccessful
// regcache_init.
void regcache_exit(struct regmap *map)
{
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
        return;
    free_defaults(map);
    kfree(map->patch);
    map->patch = nullptr;
    map->patch_regs = 0;
    if (map->cache_ops->exit) {
        dev_dbg(map->dev, "Destroying %s cache\n", map->cache_ops->name);
        map->cache_ops->exit(map);
    }
    regmap_internal::cache_exit_pause.reached(map);
    // Cleared last, because the steps above still call through it; from now on a sync returns 0
    // without work.
    map->cache_ops = nullptr;
}

// A volatile register gives -EINVAL and a map without a cache -ENOSYS. Neither reaches the back
// end, whose own miss is -ENOENT.
int regcache_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
        return -ENOSYS;
    if (regmap_volatile(map, reg))
        return -EINVAL;
    int ret = map->cache_ops->read(map, reg, value);
    if (ret == 0)
        trace_regmap_reg_read_cache(map->dev, reg, *value);
    return ret;
}

// Having nothing to cache counts as success, so callers need not check for volatile registers
// first.
int regcache_write(struct regmap *map, unsigned int reg, unsigned int value)
{
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops || regmap_volatile(map, reg))
        return 0;
    return map->cache_ops->write(map, reg, value);
}

int regcache_sync(struct regmap *map)
{
    int ret;
    {
        map_lock g(map);
        // The cache is replaced (or dropped) under this lock.
        if (!map->cache_ops)
            return 0;
        dev_dbg(map->dev, "Syncing %s cache\n", map->cache_ops->name);
        trace_regcache_sync(map->dev, map->cache_ops->name, "start");
        ret = sync_locked(map, true, 0, map->max_register);
        trace_regcache_sync(map->dev, map->cache_ops->name, "stop");
    }
    // A queued write that failed leaves the device behind the cache.
    int aret = regmap_async_complete(map);
    // sync_locked cleared the flag when the writes were merely queued. It has to be set again,
    // under a newly taken lock, or the next sync would skip the registers that failed. An error
    // from the sync itself takes precedence.
    if (!ret && aret) {
        map_lock g(map);
        map->cache_dirty = true;
        ret = aret;
    }
    return ret;
}
EXPORT_SYMBOL_GPL(regcache_sync);

int regcache_sync_region(struct regmap *map, unsigned int min, unsigned int max)
{
    int ret;
    {
        map_lock g(map);
        if (!map->cache_ops)
            return 0;
        dev_dbg(map->dev, "Syncing %s cache from %d-%d\n", map->cache_ops->name, min, max);
        trace_regcache_sync(map->dev, map->cache_ops->name, "start region");
        ret = sync_locked(map, false, min, max);
        trace_regcache_sync(map->dev, map->cache_ops->name, "stop region");
    }
    // Waits even when the sync failed, because writes queued before the failure may still be under
    // way.
    int aret = regmap_async_complete(map);
    return ret ? ret : aret;
}
EXPORT_SYMBOL_GPL(regcache_sync_region);

// The dropped registers are no longer written back by a sync. A back end without a drop operation,
// such as the flat one, gives -EINVAL.
int regcache_drop_region(struct regmap *map, unsigned int min, unsigned int max)
{
    map_lock g(map);
    if (!map->cache_ops || !map->cache_ops->drop)
        return -EINVAL;
    trace_regcache_drop_region(map->dev, min, max);
    return map->cache_ops->drop(map, min, max);
}
EXPORT_SYMBOL_GPL(regcache_drop_region);

// Cache-only keeps writes off the device and bypass keeps them out of the cache, so both together
// would leave a write nowhere to go. The clash only warns; the flag is set regardless.
void regcache_cache_only(struct regmap *map, bool enable)
{
    map_lock g(map);
    WARN_ON(map->cache_bypass && enable);
    map->cache_only = enable;
    trace_regmap_cache_only(map->dev, enable);
}
EXPORT_SYMBOL_GPL(regcache_cache_only);

void regcache_cache_bypass(struct regmap *map, bool enable)
{
    map_lock g(map);
    WARN_ON(map->cache_only && enable);
    map->cache_bypass = enable;
    trace_regmap_cache_bypass(map->dev, enable);
}
EXPORT_SYMBOL_GPL(regcache_cache_bypass);

// To be called when the device may have lost its registers, for instance after a power cut;
// without it a full sync finds the flag clear and writes nothing.
void regcache_mark_dirty(struct regmap *map)
{
    map_lock g(map);
    map->cache_dirty = true;
}
EXPORT_SYMBOL_GPL(regcache_mark_dirty);

int regcache_sync_block(struct regmap *map, void *block, unsigned long *cache_present,
                        unsigned int block_base, unsigned int start, unsigned int end)
{
    unsigned int stride = (unsigned int)map->reg_stride;
    // Neighbouring words that need writing are joined into runs. With base 0x10, stride 2 and
    // position 2 of 4 at its default, the runs are 0x10..0x12 and 0x16 alone.
    if (regmap_can_raw_write(map)) {
        const void *data = nullptr;
        unsigned int base = 0;
        for (unsigned int i = start; i < end; i++) {
            unsigned int reg = block_base + i * stride;
            if (!present(cache_present, i) ||
                !needs_sync(map, reg, regcache_get_val(map, block, i))) {
                // An absent or default word ends the run at reg, exclusive. If no run is open,
                // data is null and flush_run does nothing.
                int ret = flush_run(map, data, base, reg);
                if (ret)
                    return ret;
                data = nullptr;
                continue;
            }
            if (!data) {
                data = val_addr(map, block, i);
                base = reg;
            }
        }
        // A run that reaches the end of the range has met no word to close it, so it is written
        // here.
        return flush_run(map, data, base, block_base + end * stride);
    }
    // Without raw writes each register goes out singly, and sync_value makes the comparison with
    // the default.
    for (unsigned int i = start; i < end; i++) {
        if (!present(cache_present, i))
            continue;
        int ret = regmap_internal::sync_value(map, block_base + i * stride,
                                              regcache_get_val(map, block, i));
        if (ret)
            return ret;
    }
    return 0;
}

} // extern "C"

int regmap_internal::sync_value(struct regmap *map, unsigned int reg, unsigned int val)
{
    if (!needs_sync(map, reg, val))
        return 0;
    // The value is already in the cache, so the write is sent past it; the old setting returns
    // even if the write fails.
    u32 bypass = map->cache_bypass;
    map->cache_bypass = true;
    int ret = _regmap_write(map, reg, val);
    map->cache_bypass = bypass;
    if (ret == 0)
        dev_dbg(map->dev, "Synced register %#x, value %#x\n", reg, val);
    return ret;
}

// The flat back end: one word per register number, 0 to max_register.
namespace {

// The array is indexed by register number, not by position: with stride 4, register 0x3c is word
// 60 and the words between registers go unused.
unsigned int *flat(struct regmap *map)
{
    return static_cast<unsigned int *>(map->cache);
}

int flat_init(struct regmap *map)
{
    size_t n = (size_t)map->max_register + 1;
    // The array may take up to 64 MiB, that is 16777216 words of 4 bytes. Where size_t has 32
    // bits, a max_register of 0xffffffff makes n wrap to 0, which is refused too.
    if (n == 0 || n > (64u << 20) / sizeof(unsigned int))
        return -EINVAL;
    map->cache = kcalloc(n, sizeof(unsigned int), GFP_KERNEL);
    if (!map->cache)
        return -ENOMEM;
    // Words without a default stay 0 from kcalloc, and defaults above max_register are skipped
    // because they have no slot.
    for (unsigned int i = 0; i < map->num_reg_defaults; i++)
        if (map->reg_defaults[i].reg <= map->max_register)
            flat(map)[map->reg_defaults[i].reg] = map->reg_defaults[i].def;
    return 0;
}

int flat_exit(struct regmap *map)
{
    kfree(map->cache);
    map->cache = nullptr;
    return 0;
}

// The array ends at max_register: a higher register is not cached.
int flat_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
    if (reg > map->max_register)
        return -ENOENT;
    *value = flat(map)[reg];
    return 0;
}

// Refuses a register beyond the array with -EINVAL, where flat_read reports a plain miss.
int flat_write(struct regmap *map, unsigned int reg, unsigned int value)
{
    if (reg > map->max_register)
        return -EINVAL;
    flat(map)[reg] = value;
    return 0;
}

} // namespace

// With sync null, sync_locked falls back to default_sync, which reads each register back through
// flat_read.
extern "C" const struct regcache_ops regcache_flat_ops = {
    .name = "flat",
    .type = REGCACHE_FLAT,
    .init = flat_init,
    .exit = flat_exit,
    .read = flat_read,
    .write = flat_write,
    .sync = nullptr,
    .drop = nullptr,
};
