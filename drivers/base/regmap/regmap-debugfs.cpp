// The register maps' debugfs directories: name, register dump, register
// blocks, access rules, cache flags and paged-range dumps, with maps made
// before the root exists queued until it does.
#include "internal.h"
#include <tovra/debugfs.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/libfs.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/bug.h>
#include <tovra/printk.h>
#include <tovra/mm.h>
#include <tovra/rwsem.h>

// A map whose directory has to wait for the root. Both pointers are borrowed: the map takes its
// node off the queue in regmap_debugfs_exit, and the name string must stay valid until the
// start-up walk has used it.
struct regmap_debugfs_node {
    struct regmap *map;
    const char *name;
    struct list_head link;
};

extern "C" {
// Null until regmap_debugfs_initcall has made the directory, and set under
// regmap_debugfs_early_lock. regmap_debugfs_init first looks at it without the lock, which is why
// that read and the store use READ_ONCE and WRITE_ONCE.
struct dentry *regmap_debugfs_root;
LIST_HEAD(regmap_debugfs_early_list);
// Guards the early list and the step from no root to root. In the start-up walk it is held while
// live_lock is taken, so code holding live_lock must not take it.
DEFINE_MUTEX(regmap_debugfs_early_lock);
}

// Reached with the map just before regmap_debugfs_early_lock is taken, both when a map is about to
// be queued and when one is being taken down.
pause_point_of<struct regmap *> regmap_internal::debugfs_early_pause;

namespace {

// The maps that have a directory, through debugfs_live: readers hold the
// lock shared, regmap_debugfs_exit takes a map off exclusively before its
// directory goes.
DECLARE_RWSEM(live_lock);
// Linked through regmap::debugfs_live. Additions and removals hold live_lock exclusively, so a
// reader holding it shared sees a list that does not change.
LIST_HEAD(live_maps);

// A map with a directory, or a range of one. live_lock held.
bool is_live(const void *obj)
{
    // The object is compared by address and not dereferenced, so a pointer left in an open file
    // may be tested after its map has gone.
    struct regmap *map;
    list_for_each_entry(map, &live_maps, debugfs_live) {
        if (map == obj)
            return true;
        // Files of paged ranges carry the range node instead of the map. The trees can be walked
        // here because regmap_exit frees the nodes after regmap_debugfs_exit has taken the map off
        // the list.
        for (struct rb_node *n = rb_first(&map->range_tree); n; n = rb_next(n)) {
            if (rb_entry(n, struct regmap_range_node, node) == obj)
                return true;
        }
    }
    return false;
}

constexpr size_t MAX_CHUNK = 4 * PAGE_SIZE;

// A read's text, built in a kernel buffer of at most MAX_CHUNK bytes (the
// caller asks again for the rest) and copied out by finish().
class chunk {
public:
    chunk(size_t count, loff_t *ppos) : ppos_(ppos)
    {
        // buf stays null on this path, and the destructor's kfree accepts null. Callers must test
        // error() before they touch buf.
        if (*ppos < 0 || !count) {
            err_ = -EINVAL;
            return;
        }
        // Bounds the allocation whatever count user space passes: with 4 KiB pages, a read of
        // 100000 bytes is given a buffer of 16384.
        cap = min(count, MAX_CHUNK);
        buf = static_cast<char *>(kmalloc(cap, GFP_KERNEL));
        if (!buf)
            err_ = -ENOMEM;
    }
    ~chunk() { kfree(buf); }
    chunk(const chunk &) = delete;
    chunk &operator=(const chunk &) = delete;
    int error() const { return err_; }
    // The position moves only after the copy has worked, so a faulting read can be repeated. When
    // no line was put in the buffer, len is 0 and the read returns 0, which user space takes as
    // end of file.
    ssize_t finish(user_ptr<char> to)
    {
        if (copy_to_user(to, buf, len))
            return -EFAULT;
        *ppos_ += (loff_t)len;
        return (ssize_t)len;
    }

    char *buf = nullptr;
    size_t cap = 0;
    // Bytes filled so far. The read functions test the room for a whole line before they add it,
    // so len does not pass cap and no line is split between two reads.
    size_t len = 0;

private:
    loff_t *ppos_;
    int err_ = 0;
};

// snprintf returns the number of characters, which gives the digit count: 0xff gives 2 and 0 gives
// 1. Eight digits and the terminator fit in tmp.
unsigned int hex_len(unsigned int v)
{
    char tmp[12];
    return (unsigned int)snprintf(tmp, sizeof(tmp), "%x", v);
}

// Works out the fixed line width once; a total of 0 means not yet known. With max_register 0xff
// and two-byte values it is 2 + 4 + 3 = 9, the length of "12: abcd" and its newline.
void calc_tot_len(struct regmap *map)
{
    if (!map->debugfs_tot_len) {
        map->debugfs_reg_len = hex_len(map->max_register);
        map->debugfs_val_len = 2 * (unsigned int)map->format.val_bytes;
        map->debugfs_tot_len = map->debugfs_reg_len + map->debugfs_val_len + 3;
    }
}

// Precious registers are left out because the dump would have to read them. A packed map has no
// readable register, so nothing in it is dumpable.
bool dumpable(struct regmap *map, unsigned int reg)
{
    return regmap_readable(map, reg) && !regmap_precious(map, reg);
}

// Needs cache_lock. Also run on a half-built list when an allocation fails, so that the next read
// builds it afresh.
void free_off_cache(struct regmap *map)
{
    while (!list_empty(&map->debugfs_off_cache)) {
        struct regmap_debugfs_off_cache *c = list_first_entry(
            &map->debugfs_off_cache, struct regmap_debugfs_off_cache, list);
        list_del(&c->list);
        kfree(c);
    }
}

// The first register to print for file position `from`, and the byte
// offset of its line. cache_lock held.
unsigned int get_dump_start(struct regmap *map, unsigned int base, loff_t from, loff_t *pos)
{
    // Built on first use: one entry for each unbroken run of dumpable registers. Skipped registers
    // take no text, so the byte offsets run on across gaps. With six-byte lines, registers 0 to 5
    // and 3 not dumpable, the entries are bytes 0-17 for 0-2 and bytes 18-29 for 4-5.
    if (list_empty(&map->debugfs_off_cache)) {
        struct regmap_debugfs_off_cache *c = nullptr;
        loff_t p = 0;
        unsigned int prev = 0;
        // The counter is 64 bits wide so that a max_register of 0xffffffff still ends the loop.
        for (u64 r = 0; r <= map->max_register; r += (unsigned int)map->reg_stride) {
            unsigned int i = (unsigned int)r;
            if (!dumpable(map, i)) {
                if (c) {
                    c->max = p - 1;
                    c->max_reg = prev;
                    list_add_tail(&c->list, &map->debugfs_off_cache);
                    c = nullptr;
                }
                continue;
            }
            if (!c) {
                c = static_cast<struct regmap_debugfs_off_cache *>(
                    kzalloc(sizeof(*c), GFP_KERNEL));
                if (!c) {
                    // An allocation is tried only when no run is open, so c holds nothing to free
                    // here. The caller gets base and offset 0 and walks from the start instead,
                    // slower but with the same text.
                    free_off_cache(map);
                    *pos = 0;
                    return base;
                }
                c->min = p;
                c->base_reg = i;
            }
            p += map->debugfs_tot_len;
            prev = i;
        }
        // The last run has no gap after it to close it.
        if (c) {
            c->max = p - 1;
            c->max_reg = prev;
            list_add_tail(&c->list, &map->debugfs_off_cache);
        }
    }
    WARN_ON(list_empty(&map->debugfs_off_cache));
    unsigned int ret = base;
    *pos = 0;
    struct regmap_debugfs_off_cache *c;
    list_for_each_entry(c, &map->debugfs_off_cache, list) {
        // In the example above, position 12 lies in the first entry: 12 / 6 = 2 lines in, so the
        // walk starts at register 2 with offset 12.
        if (from >= c->min && from <= c->max) {
            loff_t lines = (from - c->min) / map->debugfs_tot_len;
            *pos = c->min + lines * map->debugfs_tot_len;
            return c->base_reg + (unsigned int)lines * (unsigned int)map->reg_stride;
        }
        *pos = c->max;
        // A position past the last entry leaves the last register and its last byte as the result.
        // The caller then walks one register, finds its offset below the position, prints nothing
        // and reports end of file.
        ret = c->max_reg;
    }
    return ret;
}

} // namespace

// Prints the dumpable registers in from..to as fixed-width lines, starting at *ppos. Each value is
// fetched by its own regmap_read, which takes the map lock for that register alone, so the dump is
// not one snapshot: another writer may change the map between two lines.
extern "C" ssize_t regmap_read_debugfs(struct regmap *map, unsigned int from, unsigned int to,
                                       user_ptr<char> user_buf, size_t count, loff_t *ppos)
{
    chunk out(count, ppos);
    if (out.error())
        return out.error();
    // Must come before get_dump_start, which divides by the line width.
    calc_tot_len(map);
    loff_t p = 0;
    unsigned int start = from;
    // Only the whole map's walk has an offset cache; a range file's starts
    // at its first register.
    if (from == 0 && to == map->max_register) {
        mutex_lock(&map->cache_lock);
        start = get_dump_start(map, from, *ppos, &p);
        mutex_unlock(&map->cache_lock);
    }
    for (u64 r = start; r <= to; r += (unsigned int)map->reg_stride) {
        unsigned int i = (unsigned int)r;
        if (!dumpable(map, i))
            continue;
        // Lines before the position are counted but their registers are not read.
        if (p >= *ppos) {
            if (out.len + map->debugfs_tot_len > out.cap)
                break;
            // Addresses are printed relative to from: in a range starting at 0x100, register 0x104
            // appears as 4, padded to the map's address width.
            out.len += (size_t)snprintf(out.buf + out.len, out.cap - out.len, "%.*x: ",
                                        (int)map->debugfs_reg_len, i - from);
            unsigned int val;
            if (regmap_read(map, i, &val) == 0) {
                // A reg_read callback may hand back more bits than the
                // map's values hold: wider text would run past its line,
                // the buffer and the caller's count.
                if (map->debugfs_val_len < 8)
                    val &= (1u << (4 * map->debugfs_val_len)) - 1;
                // The terminator lands on the byte that the newline then overwrites, so a line
                // needs no room beyond debugfs_tot_len.
                out.len += (size_t)snprintf(out.buf + out.len, out.cap - out.len, "%.*x",
                                            (int)map->debugfs_val_len, val);
            } else {
                // A failed read must still fill the same width, as every later offset is computed
                // from it.
                memset(out.buf + out.len, 'X', map->debugfs_val_len);
                out.len += map->debugfs_val_len;
            }
            out.buf[out.len++] = '\n';
        }
        p += map->debugfs_tot_len;
    }
    return out.finish(user_buf);
}

namespace {

// Only casts the pointer. The callers use the result after their debugfs_reader has reported the
// object live.
struct regmap *map_of(struct file *file)
{
    return static_cast<struct regmap *>(file->private_data);
}

// The guard lives for the whole read, so regmap_debugfs_exit waits at live_lock until the dump is
// finished.
ssize_t registers_read(struct file *file, user_ptr<char> user_buf, size_t count, loff_t *ppos)
{
    regmap_internal::debugfs_reader g(file->private_data);
    if (!g.live())
        return -ENODEV;
    struct regmap *map = map_of(file);
    return regmap_read_debugfs(map, 0, map->max_register, user_buf, count, ppos);
}

const struct file_operations registers_fops = {
    .llseek = default_llseek,
    .read = registers_read,
    .open = simple_open,
};

ssize_t range_dump_read(struct file *file, user_ptr<char> user_buf, size_t count, loff_t *ppos)
{
    regmap_internal::debugfs_reader g(file->private_data);
    if (!g.live())
        return -ENODEV;
    struct regmap_range_node *r = static_cast<struct regmap_range_node *>(file->private_data);
    return regmap_read_debugfs(r->map, r->range_min, r->range_max, user_buf, count, ppos);
}

const struct file_operations range_dump_fops = {
    .llseek = default_llseek,
    .read = range_dump_read,
    .open = simple_open,
};

// Lists the runs held in the offset cache, one per line: the example in get_dump_start would print
// "0-2" and "4-5". The line width is needed first because building that cache uses it.
ssize_t ranges_read(struct file *file, user_ptr<char> user_buf, size_t count, loff_t *ppos)
{
    regmap_internal::debugfs_reader g(file->private_data);
    if (!g.live())
        return -ENODEV;
    struct regmap *map = map_of(file);
    chunk out(count, ppos);
    if (out.error())
        return out.error();
    calc_tot_len(map);
    loff_t p = 0;
    // Held across the list walk, as regmap_debugfs_exit frees the entries under the same lock.
    mutex_lock(&map->cache_lock);
    loff_t unused;
    // Called for its side effect of filling the offset cache; the returned register and offset are
    // not used.
    get_dump_start(map, 0, 0, &unused);
    struct regmap_debugfs_off_cache *c;
    char line[24];
    list_for_each_entry(c, &map->debugfs_off_cache, list) {
        size_t n = (size_t)snprintf(line, sizeof(line), "%x-%x\n", c->base_reg, c->max_reg);
        if (p >= *ppos) {
            if (out.len + n + 1 > out.cap)
                break;
            memcpy(out.buf + out.len, line, n);
            out.len += n;
        }
        p += (loff_t)n;
    }
    mutex_unlock(&map->cache_lock);
    return out.finish(user_buf);
}

const struct file_operations ranges_fops = {
    .llseek = default_llseek,
    .read = ranges_read,
    .open = simple_open,
};

ssize_t access_read(struct file *file, user_ptr<char> user_buf, size_t count, loff_t *ppos)
{
    regmap_internal::debugfs_reader g(file->private_data);
    if (!g.live())
        return -ENODEV;
    struct regmap *map = map_of(file);
    chunk out(count, ppos);
    if (out.error())
        return out.error();
    unsigned int reg_len = hex_len(map->max_register);
    // Two characters for ": ", seven for four flags with spaces between them and one for the
    // newline: "12: y y n n" takes 2 + 10 = 12 bytes.
    size_t tot_len = reg_len + 10;
    loff_t p = 0;
    for (u64 r = 0; r <= map->max_register; r += (unsigned int)map->reg_stride) {
        unsigned int i = (unsigned int)r;
        // A register that can be neither read nor written gets no line. The flags come from the
        // access rules alone, so this file reads no register.
        if (!regmap_readable(map, i) && !regmap_writeable(map, i))
            continue;
        if (p >= *ppos) {
            // Unlike in the register dump, snprintf writes the newline itself and puts the
            // terminator after it, hence the extra byte.
            if (out.len + tot_len + 1 > out.cap)
                break;
            out.len += (size_t)snprintf(out.buf + out.len, out.cap - out.len,
                                        "%.*x: %c %c %c %c\n", (int)reg_len, i,
                                        regmap_readable(map, i) ? 'y' : 'n',
                                        regmap_writeable(map, i) ? 'y' : 'n',
                                        regmap_volatile(map, i) ? 'y' : 'n',
                                        regmap_precious(map, i) ? 'y' : 'n');
        }
        p += (loff_t)tot_len;
    }
    return out.finish(user_buf);
}

const struct file_operations access_fops = {
    .llseek = default_llseek,
    .read = access_read,
    .open = simple_open,
};

ssize_t name_read(struct file *file, user_ptr<char> user_buf, size_t count, loff_t *ppos)
{
    regmap_internal::debugfs_reader g(file->private_data);
    if (!g.live())
        return -ENODEV;
    struct regmap *map = map_of(file);
    char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    // Without a bound driver, the name its device would be matched by.
    const char *name = map->dev ? (map->dev->driver ? map->dev->driver->name
                                                    : dev_driver_string(map->dev))
                                : "";
    // snprintf returns the length the full text would have had, so the length is capped at what
    // the page really holds.
    int n = snprintf(buf, PAGE_SIZE, "%s\n", name);
    ssize_t ret = simple_read_from_buffer(user_ptr<void>(user_buf), count, ppos, buf,
                                          (size_t)min(n, (int)PAGE_SIZE - 1));
    kfree(buf);
    return ret;
}

const struct file_operations name_fops = {
    .llseek = default_llseek,
    .read = name_read,
    .open = simple_open,
};

// A cache flag as "Y" or "N"; the file's object is the map, not the flag,
// so that the read can find the map again.
template <u32 regmap::*flag>
ssize_t flag_read(struct file *file, user_ptr<char> user_buf, size_t count, loff_t *ppos)
{
    regmap_internal::debugfs_reader g(file->private_data);
    if (!g.live())
        return -ENODEV;
    // The flags are changed under the map lock, which this read does not take.
    char buf[2] = { READ_ONCE(map_of(file)->*flag) ? 'Y' : 'N', '\n' };
    return simple_read_from_buffer(user_ptr<void>(user_buf), count, ppos, buf, sizeof(buf));
}

// One operations table per flag, so that the flag is picked by the file's operations and
// private_data is left free for the map.
template <u32 regmap::*flag>
const struct file_operations flag_fops = {
    .llseek = default_llseek,
    .read = flag_read<flag>,
    .open = simple_open,
};

} // namespace

// The lock is taken, and released by the destructor, also when the object turns out not to be
// live. Callers must therefore test live() and keep the guard in scope for as long as they use the
// object.
regmap_internal::debugfs_reader::debugfs_reader(const void *obj)
{
    down_read(&live_lock);
    live_ = is_live(obj);
}

regmap_internal::debugfs_reader::~debugfs_reader()
{
    up_read(&live_lock);
}

extern "C" {

void regmap_debugfs_init(struct regmap *map, const char *name)
{
    // regmap_debugfs_initcall calls this function with the early lock held. The root is set by
    // then, so the branch that takes that lock is skipped; entering it would deadlock.
    if (!READ_ONCE(regmap_debugfs_root)) {
        struct regmap_debugfs_node *node = static_cast<struct regmap_debugfs_node *>(
            kzalloc(sizeof(*node), GFP_KERNEL));
        if (!node)
            return;
        node->map = map;
        node->name = name;
        regmap_internal::debugfs_early_pause.reached(map);
        mutex_lock(&regmap_debugfs_early_lock);
        // The root is made and the queue emptied under this lock: a map
        // queued after that would never get its directory.
        if (!regmap_debugfs_root) {
            list_add(&node->link, &regmap_debugfs_early_list);
            mutex_unlock(&regmap_debugfs_early_lock);
            return;
        }
        mutex_unlock(&regmap_debugfs_early_lock);
        // The root appeared between the first look and the lock, so the map gets its directory
        // right away.
        kfree(node);
    }
    INIT_LIST_HEAD(&map->debugfs_off_cache);
    // Forces the widths to be worked out again: regmap_reinit_cache may have changed max_register
    // since the last directory.
    map->debugfs_tot_len = 0;
    const char *devname = map->dev ? dev_name(map->dev) : "dummy";
    if (name) {
        // Owned by the map until regmap_debugfs_exit. It stays null for a map without a name of
        // its own, whose directory carries the bare device name.
        map->debugfs_name = kasprintf(GFP_KERNEL, "%s-%s", devname, name);
        if (!map->debugfs_name)
            return;
        name = map->debugfs_name;
    } else {
        name = devname;
    }
    map->debugfs = debugfs_create_dir(name, regmap_debugfs_root);
    if (!map->debugfs) {
        dev_warn(map->dev, "Failed to create debugfs directory\n");
        kfree(map->debugfs_name);
        map->debugfs_name = nullptr;
        return;
    }
    // Done before the files are made: a file opened at once would otherwise find its map not live
    // and answer -ENODEV.
    down_write(&live_lock);
    list_add(&map->debugfs_live, &live_maps);
    up_write(&live_lock);
    debugfs_create_file("name", 0400, map->debugfs, map, &name_fops);
    debugfs_create_file("range", 0400, map->debugfs, map, &ranges_fops);
    // A max_register of 0 means the map has no known end, so there is nothing to bound a walk.
    if (map->max_register) {
        debugfs_create_file("registers", 0400, map->debugfs, map, &registers_fops);
        debugfs_create_file("access", 0400, map->debugfs, map, &access_fops);
    }
    if (map->cache_type != REGCACHE_NONE) {
        debugfs_create_file("cache_only", 0400, map->debugfs, map,
                            &flag_fops<&regmap::cache_only>);
        debugfs_create_file("cache_dirty", 0400, map->debugfs, map,
                            &flag_fops<&regmap::cache_dirty>);
        debugfs_create_file("cache_bypass", 0400, map->debugfs, map,
                            &flag_fops<&regmap::cache_bypass>);
    }
    // The ranges must already be in the tree, which is why regmap_init adds them before it calls
    // this function.
    for (struct rb_node *n = rb_first(&map->range_tree); n; n = rb_next(n)) {
        struct regmap_range_node *r = rb_entry(n, struct regmap_range_node, node);
        if (r->name)
            debugfs_create_file(r->name, 0400, map->debugfs, r, &range_dump_fops);
    }
}

void regmap_debugfs_exit(struct regmap *map)
{
    regmap_internal::debugfs_early_pause.reached(map);
    // The start-up walk gives queued maps their directories under this
    // lock: the map is either still queued or has its directory.
    mutex_lock(&regmap_debugfs_early_lock);
    if (map->debugfs) {
        mutex_unlock(&regmap_debugfs_early_lock);
        // Readers of files still open answer -ENODEV from now on; those
        // inside a read are waited for.
        down_write(&live_lock);
        // From here the order matters: off the live list first, then the directory, then the
        // offset cache and the name that the directory's readers used.
        list_del(&map->debugfs_live);
        up_write(&live_lock);
        debugfs_remove_recursive(map->debugfs);
        map->debugfs = nullptr;
        mutex_lock(&map->cache_lock);
        free_off_cache(map);
        mutex_unlock(&map->cache_lock);
        kfree(map->debugfs_name);
        map->debugfs_name = nullptr;
        return;
    }
    struct regmap_debugfs_node *node, *tmp;
    // A map destroyed while still queued must leave no node behind, or the start-up walk would use
    // freed memory. The safe form of the loop is needed because nodes are freed on the way.
    list_for_each_entry_safe(node, tmp, &regmap_debugfs_early_list, link) {
        if (node->map == map) {
            list_del(&node->link);
            kfree(node);
        }
    }
    mutex_unlock(&regmap_debugfs_early_lock);
}

void regmap_debugfs_initcall(void)
{
    mutex_lock(&regmap_debugfs_early_lock);
    struct dentry *root = debugfs_create_dir("regmap", nullptr);
    if (!root) {
        // The root stays null and the queue is kept, so maps made later are queued too and their
        // nodes go when the maps do.
        mutex_unlock(&regmap_debugfs_early_lock);
        pr_warn("regmap: Failed to create debugfs root\n");
        return;
    }
    // Set before the walk, as regmap_debugfs_init looks at it to decide between queueing and
    // creating.
    WRITE_ONCE(regmap_debugfs_root, root);
    struct regmap_debugfs_node *node, *tmp;
    list_for_each_entry_safe(node, tmp, &regmap_debugfs_early_list, link) {
        list_del(&node->link);
        regmap_debugfs_init(node->map, node->name);
        regmap_internal::rbtree_debugfs_init(node->map);
        kfree(node);
    }
    mutex_unlock(&regmap_debugfs_early_lock);
}

static int __init regmap_initcall(void)
{
    regmap_debugfs_initcall();
    return 0;
}

} // extern "C"

// Runs at the postcore level of start-up; maps created before that go through the early list.
postcore_initcall(regmap_initcall);
