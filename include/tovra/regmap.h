#pragma once
// Register maps: one interface to a device's registers behind a byte bus or
// driver accessors, with wire formatting, access rules, paged ranges,
// queued writes and a register cache (flat, tree or compressed).
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/rbtree.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/wait.h>

struct device;
struct dentry;
struct regmap;
struct regcache_ops;

extern "C" {

enum regcache_type {
    REGCACHE_NONE = 0,
    REGCACHE_RBTREE = 1,
    REGCACHE_COMPRESSED = 2,
    REGCACHE_FLAT = 3,
};

enum regmap_endian {
    REGMAP_ENDIAN_DEFAULT = 0,
    REGMAP_ENDIAN_BIG = 1,
    REGMAP_ENDIAN_LITTLE = 2,
    REGMAP_ENDIAN_NATIVE = 3,
};

struct reg_default {
    unsigned int reg;
    unsigned int def;
};

struct regmap_range {
    unsigned int range_min;
    unsigned int range_max;     // inclusive
};

struct regmap_access_table {
    const struct regmap_range *yes_ranges;
    unsigned int n_yes_ranges;
    const struct regmap_range *no_ranges;
    unsigned int n_no_ranges;
};

// A paged range: virtual registers range_min..range_max seen page by page
// through window_start..window_start+window_len-1.
struct regmap_range_cfg {
    const char *name;
    unsigned int range_min;
    unsigned int range_max;
    unsigned int selector_reg;
    unsigned int selector_mask;
    int selector_shift;
    unsigned int window_start;
    unsigned int window_len;
};

typedef void (*regmap_lock)(void *);
typedef void (*regmap_unlock)(void *);

struct regmap_config {
    const char *name;
    int reg_bits;
    int reg_stride;
    int pad_bits;
    int val_bits;
    bool (*writeable_reg)(struct device *dev, unsigned int reg);
    bool (*readable_reg)(struct device *dev, unsigned int reg);
    bool (*volatile_reg)(struct device *dev, unsigned int reg);
    bool (*precious_reg)(struct device *dev, unsigned int reg);
    regmap_lock lock;
    regmap_unlock unlock;
    void *lock_arg;
    int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
    int (*reg_write)(void *context, unsigned int reg, unsigned int val);
    bool fast_io;
    unsigned int max_register;      // 0: no limit
    const struct regmap_access_table *wr_table;
    const struct regmap_access_table *rd_table;
    const struct regmap_access_table *volatile_table;
    const struct regmap_access_table *precious_table;
    const struct reg_default *reg_defaults;     // sorted by register
    unsigned int num_reg_defaults;
    enum regcache_type cache_type;
    const void *reg_defaults_raw;
    unsigned int num_reg_defaults_raw;
    u8 read_flag_mask;
    u8 write_flag_mask;
    bool use_single_rw;
    enum regmap_endian reg_format_endian;
    enum regmap_endian val_format_endian;
    const struct regmap_range_cfg *ranges;
    unsigned int num_ranges;
};

// A queued write; the bus may embed it in a larger record of its own.
struct regmap_async {
    struct list_head list;      // in the map's async_list or async_free
    struct regmap *map;
    void *work_buf;             // the whole message: head and values
    size_t work_buf_len;        // bytes allocated at work_buf
};

typedef int (*regmap_hw_write)(void *context, const void *data, size_t count);
typedef int (*regmap_hw_gather_write)(void *context, const void *reg, size_t reg_len,
                                      const void *val, size_t val_len);
typedef int (*regmap_hw_async_write)(void *context, const void *reg, size_t reg_len,
                                     const void *val, size_t val_len, struct regmap_async *async);
typedef int (*regmap_hw_read)(void *context, const void *reg_buf, size_t reg_size,
                              void *val_buf, size_t val_size);
typedef struct regmap_async *(*regmap_hw_async_alloc)(void);
typedef void (*regmap_hw_free_context)(void *context);

struct regmap_bus {
    bool fast_io;
    regmap_hw_write write;
    regmap_hw_gather_write gather_write;
    regmap_hw_async_write async_write;
    regmap_hw_read read;
    regmap_hw_free_context free_context;
    regmap_hw_async_alloc async_alloc;
    u8 read_flag_mask;
    enum regmap_endian reg_format_endian_default;
    enum regmap_endian val_format_endian_default;
};

struct regmap_format {
    size_t buf_size;
    size_t reg_bytes;
    size_t pad_bytes;
    size_t val_bytes;
    void (*format_write)(struct regmap *map, unsigned int reg, unsigned int val);
    void (*format_reg)(void *buf, unsigned int reg, unsigned int shift);
    void (*format_val)(void *buf, unsigned int val, unsigned int shift);
    unsigned int (*parse_val)(const void *buf);
    void (*parse_inplace)(void *buf);
};

struct regmap_range_node {
    struct rb_node node;
    const char *name;
    struct regmap *map;
    unsigned int range_min;
    unsigned int range_max;
    unsigned int selector_reg;
    unsigned int selector_mask;
    int selector_shift;
    unsigned int window_start;
    unsigned int window_len;
};

struct reg_field {
    unsigned int reg;
    unsigned int lsb;
    unsigned int msb;
    unsigned int id_size;
    unsigned int id_offset;
};

#define REG_FIELD(_reg, _lsb, _msb) { .reg = _reg, .lsb = _lsb, .msb = _msb }

struct regmap_field {
    struct regmap *regmap;
    unsigned int mask;
    unsigned int shift;
    unsigned int reg;
    unsigned int id_size;
    unsigned int id_offset;
};

struct regmap_debugfs_off_cache {
    struct list_head list;
    loff_t min;
    loff_t max;
    unsigned int base_reg;
    unsigned int max_reg;
};

struct regmap {
    struct mutex mutex;
    spinlock_t spinlock;
    unsigned long spinlock_flags;
    regmap_lock lock;           // the lock in use, with lock_arg
    regmap_unlock unlock;
    void *lock_arg;

    struct device *dev;
    void *work_buf;             // the message under construction, buf_size bytes
    struct regmap_format format;
    const struct regmap_bus *bus;
    void *bus_context;
    const char *name;

    bool async;                 // the current write may be queued
    spinlock_t async_lock;      // guards async_list, async_free, async_ret
    wait_queue_head_t async_waitq;
    struct list_head async_list;
    struct list_head async_free;
    int async_ret;

    struct dentry *debugfs;
    struct list_head debugfs_live;      // among the maps with a directory
    const char *debugfs_name;
    unsigned int debugfs_reg_len;
    unsigned int debugfs_val_len;
    unsigned int debugfs_tot_len;
    struct list_head debugfs_off_cache; // guarded by cache_lock
    struct mutex cache_lock;

    unsigned int max_register;
    bool (*writeable_reg)(struct device *dev, unsigned int reg);
    bool (*readable_reg)(struct device *dev, unsigned int reg);
    bool (*volatile_reg)(struct device *dev, unsigned int reg);
    bool (*precious_reg)(struct device *dev, unsigned int reg);
    const struct regmap_access_table *wr_table;
    const struct regmap_access_table *rd_table;
    const struct regmap_access_table *volatile_table;
    const struct regmap_access_table *precious_table;

    int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
    int (*reg_write)(void *context, unsigned int reg, unsigned int val);

    bool defer_caching;
    u8 read_flag_mask;
    u8 write_flag_mask;
    int reg_shift;
    int reg_stride;

    const struct regcache_ops *cache_ops;
    enum regcache_type cache_type;
    unsigned int cache_size_raw;
    unsigned int cache_word_size;
    unsigned int num_reg_defaults;
    unsigned int num_reg_defaults_raw;
    // Words, so that debugfs shows them as Y or N.
    u32 cache_only;
    u32 cache_bypass;
    bool cache_free;            // reg_defaults_raw was allocated here
    struct reg_default *reg_defaults;
    const void *reg_defaults_raw;
    void *cache;                // the back end's
    u32 cache_dirty;

    struct reg_default *patch;
    int patch_regs;

    bool use_single_rw;
    struct rb_root range_tree;
    void *selector_work_buf;
};

struct regcache_ops {
    const char *name;
    enum regcache_type type;
    int (*init)(struct regmap *map);
    int (*exit)(struct regmap *map);
    int (*read)(struct regmap *map, unsigned int reg, unsigned int *value);
    int (*write)(struct regmap *map, unsigned int reg, unsigned int value);
    int (*sync)(struct regmap *map, unsigned int min, unsigned int max);
    int (*drop)(struct regmap *map, unsigned int min, unsigned int max);
};

extern const struct regcache_ops regcache_rbtree_ops;
extern const struct regcache_ops regcache_lzo_ops;
extern const struct regcache_ops regcache_flat_ops;

// Creation and teardown. May sleep.
struct regmap *regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
                           const struct regmap_config *config);
struct regmap *devm_regmap_init(struct device *dev, const struct regmap_bus *bus,
                                void *bus_context, const struct regmap_config *config);
void regmap_exit(struct regmap *map);
int regmap_reinit_cache(struct regmap *map, const struct regmap_config *config);
struct regmap *dev_get_regmap(struct device *dev, const char *name);

// Register access: 0 or a negative error.
int regmap_write(struct regmap *map, unsigned int reg, unsigned int val);
int regmap_write_async(struct regmap *map, unsigned int reg, unsigned int val);
int regmap_read(struct regmap *map, unsigned int reg, unsigned int *val);
int regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val);
int regmap_update_bits_async(struct regmap *map, unsigned int reg, unsigned int mask,
                             unsigned int val);
int regmap_update_bits_check(struct regmap *map, unsigned int reg, unsigned int mask,
                             unsigned int val, bool *change);
int regmap_update_bits_check_async(struct regmap *map, unsigned int reg, unsigned int mask,
                                   unsigned int val, bool *change);
int regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len);
int regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len);
int regmap_raw_write_async(struct regmap *map, unsigned int reg, const void *val,
                           size_t val_len);
int regmap_bulk_read(struct regmap *map, unsigned int reg, void *val, size_t val_count);
int regmap_bulk_write(struct regmap *map, unsigned int reg, const void *val, size_t val_count);
int regmap_multi_reg_write(struct regmap *map, const struct reg_default *regs, int num_regs);
int regmap_register_patch(struct regmap *map, const struct reg_default *regs, int num_regs);
bool regmap_can_raw_write(struct regmap *map);
int regmap_get_val_bytes(struct regmap *map);
int regmap_async_complete(struct regmap *map);
// Called by the bus, from any context, when a queued write finished.
void regmap_async_complete_cb(struct regmap_async *async, int ret);

struct regmap_field *regmap_field_alloc(struct regmap *regmap, struct reg_field reg_field);
void regmap_field_free(struct regmap_field *field);
struct regmap_field *devm_regmap_field_alloc(struct device *dev, struct regmap *regmap,
                                             struct reg_field reg_field);
void devm_regmap_field_free(struct device *dev, struct regmap_field *field);
int regmap_field_read(struct regmap_field *field, unsigned int *val);
int regmap_field_write(struct regmap_field *field, unsigned int val);
int regmap_field_update_bits(struct regmap_field *field, unsigned int mask, unsigned int val);
int regmap_fields_read(struct regmap_field *field, unsigned int id, unsigned int *val);
int regmap_fields_write(struct regmap_field *field, unsigned int id, unsigned int val);
int regmap_fields_update_bits(struct regmap_field *field, unsigned int id, unsigned int mask,
                              unsigned int val);

// Access rules.
bool regmap_writeable(struct regmap *map, unsigned int reg);
bool regmap_readable(struct regmap *map, unsigned int reg);
bool regmap_volatile(struct regmap *map, unsigned int reg);
bool regmap_precious(struct regmap *map, unsigned int reg);
bool regmap_check_range_table(struct regmap *map, unsigned int reg,
                              const struct regmap_access_table *table);
bool regmap_reg_in_ranges(unsigned int reg, const struct regmap_range *ranges,
                          unsigned int nranges);

// The map's lock held.
int _regmap_read(struct regmap *map, unsigned int reg, unsigned int *val);
int _regmap_write(struct regmap *map, unsigned int reg, unsigned int val);
int _regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len);

// Wire formats.
void regmap_format_2_6_write(struct regmap *map, unsigned int reg, unsigned int val);
void regmap_format_4_12_write(struct regmap *map, unsigned int reg, unsigned int val);
void regmap_format_7_9_write(struct regmap *map, unsigned int reg, unsigned int val);
void regmap_format_10_14_write(struct regmap *map, unsigned int reg, unsigned int val);
void regmap_format_8(void *buf, unsigned int val, unsigned int shift);
void regmap_format_16_be(void *buf, unsigned int val, unsigned int shift);
void regmap_format_16_native(void *buf, unsigned int val, unsigned int shift);
void regmap_format_24(void *buf, unsigned int val, unsigned int shift);
void regmap_format_32_be(void *buf, unsigned int val, unsigned int shift);
void regmap_format_32_native(void *buf, unsigned int val, unsigned int shift);
unsigned int regmap_parse_8(const void *buf);
unsigned int regmap_parse_16_be(const void *buf);
unsigned int regmap_parse_16_native(const void *buf);
unsigned int regmap_parse_24(const void *buf);
unsigned int regmap_parse_32_be(const void *buf);
unsigned int regmap_parse_32_native(const void *buf);
void regmap_parse_16_be_inplace(void *buf);
void regmap_parse_32_be_inplace(void *buf);
void regmap_parse_inplace_noop(void *buf);

// Cache core.
int regcache_init(struct regmap *map, const struct regmap_config *config);
void regcache_exit(struct regmap *map);
int regcache_read(struct regmap *map, unsigned int reg, unsigned int *value);
int regcache_write(struct regmap *map, unsigned int reg, unsigned int value);
int regcache_sync(struct regmap *map);
int regcache_sync_region(struct regmap *map, unsigned int min, unsigned int max);
int regcache_drop_region(struct regmap *map, unsigned int min, unsigned int max);
void regcache_cache_only(struct regmap *map, bool enable);
void regcache_cache_bypass(struct regmap *map, bool enable);
void regcache_mark_dirty(struct regmap *map);
unsigned int regcache_get_val(struct regmap *map, const void *base, unsigned int idx);
// True when the stored value was already equal (nothing written).
bool regcache_set_val(struct regmap *map, void *base, unsigned int idx, unsigned int val);
int regcache_lookup_reg(struct regmap *map, unsigned int reg);
int regcache_sync_block(struct regmap *map, void *block, unsigned long *cache_present,
                        unsigned int block_base, unsigned int start, unsigned int end);

// Debugfs.
extern struct dentry *regmap_debugfs_root;
void regmap_debugfs_init(struct regmap *map, const char *name);
void regmap_debugfs_exit(struct regmap *map);
void regmap_debugfs_initcall(void);

} // extern "C"
