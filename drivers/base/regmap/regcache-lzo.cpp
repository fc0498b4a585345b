// The compressed register cache: the register file, from its raw default
// block, as eight LZO-compressed blocks, with a bitmap of the registers
// written since set-up.
#include "internal.h"
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>
#include <tovra/bitops.h>
#include <minilzo.h>

using namespace regmap_internal;

namespace {

// Each block owns its wmem, dst and record. The bitmap belongs to all eight together and is freed
// once, through block 0.
struct regcache_lzo_ctx {
    void *wmem;                 // the compressor's work area
    void *dst;                  // the compressed block
    size_t dst_len;
    void *src;                  // the next operation's input
    size_t src_len;
    size_t decompressed_size;
    unsigned long *sync_bmp;    // shared by all blocks
    int sync_bmp_nbits;
};

// The library's own figure: a smaller area lets the compressor write past it.
constexpr size_t LZO_WMEM = LZO1X_1_MEM_COMPRESS;

struct regcache_lzo_ctx **ctxs(struct regmap *map)
{
    return static_cast<struct regcache_lzo_ctx **>(map->cache);
}

// Rounds up, so eight blocks always cover the raw size. With 20 raw bytes a block is (20 + 7) / 8
// = 3 bytes.
unsigned int block_size(struct regmap *map)
{
    return lzo_block_size(map->cache_size_raw);
}

// Compresses src into a new buffer sized for the worst case of its length.
int pack_block(struct regcache_lzo_ctx *c, const void *src, size_t src_len)
{
    size_t room = lzo_worst_compress(src_len);
    void *dst = kmalloc(room, GFP_KERNEL);
    if (!dst)
        return -ENOMEM;
    lzo_uint out = room;
    int ret = lzo1x_1_compress(static_cast<const unsigned char *>(src), src_len,
                               static_cast<unsigned char *>(dst), &out, c->wmem);
    if (ret != LZO_E_OK || out > room) {
        kfree(dst);
        return -EINVAL;
    }
    // The old block is released only after the new one is complete, so a failed allocation or
    // compression leaves the previous contents readable.
    kfree(c->dst);
    c->dst = dst;
    c->dst_len = out;
    return 0;
}

// A new buffer of decompressed_size bytes holding the block, or an error.
void *unpack_block(struct regcache_lzo_ctx *c, int *err)
{
    // The last blocks can be empty when the raw size does not fill all eight; asking for at least
    // one byte keeps the allocation from being of size zero.
    void *buf = kmalloc(max(c->decompressed_size, (size_t)1), GFP_KERNEL);
    if (!buf) {
        *err = -ENOMEM;
        return nullptr;
    }
    lzo_uint out = c->decompressed_size;
    int ret = lzo1x_decompress_safe(static_cast<const unsigned char *>(c->dst), c->dst_len,
                                    static_cast<unsigned char *>(buf), &out, nullptr);
    // A block that unpacks to any other length is rejected, because positions are worked out from
    // the expected size.
    if (ret != LZO_E_OK || out != c->decompressed_size) {
        kfree(buf);
        *err = -EINVAL;
        return nullptr;
    }
    return buf;
}

// Also cleans up after a set-up that stopped halfway, so blocks may be missing or partly filled.
// Clearing map->cache makes a second call return at once.
int lzo_cache_exit(struct regmap *map)
{
    struct regcache_lzo_ctx **lzo = ctxs(map);
    if (!lzo)
        return 0;
    if (lzo[0])
        kfree(lzo[0]->sync_bmp);
    for (unsigned int i = 0; i < LZO_BLOCK_NUM; i++) {
        if (!lzo[i])
            continue;
        vfree(lzo[i]->wmem);
        kfree(lzo[i]->dst);
        kfree(lzo[i]);
    }
    kfree(lzo);
    map->cache = nullptr;
    return 0;
}

int lzo_cache_init(struct regmap *map)
{
    unsigned int blksize = block_size(map);
    // No raw block, or blocks that do not hold whole words: nothing to cut.
    if (!blksize || !map->reg_defaults_raw || blksize % map->cache_word_size)
        return -EINVAL;
    if (lzo_init() != LZO_E_OK)
        return -EINVAL;
    map->cache = kcalloc(LZO_BLOCK_NUM, sizeof(struct regcache_lzo_ctx *), GFP_KERNEL);
    if (!map->cache)
        return -ENOMEM;
    struct regcache_lzo_ctx **lzo = ctxs(map);
    // One bit per register of the raw block, all clear: nothing has been written yet, so a sync
    // straight after set-up finds nothing to do.
    unsigned long *bmp = static_cast<unsigned long *>(
        kcalloc(BITS_TO_LONGS(map->num_reg_defaults_raw), sizeof(long), GFP_KERNEL));
    if (!bmp) {
        lzo_cache_exit(map);
        return -ENOMEM;
    }
    for (unsigned int i = 0; i < LZO_BLOCK_NUM; i++) {
        lzo[i] = static_cast<struct regcache_lzo_ctx *>(kzalloc(sizeof(**lzo), GFP_KERNEL));
        if (lzo[i])
            lzo[i]->wmem = vmalloc(LZO_WMEM);
        if (!lzo[i] || !lzo[i]->wmem) {
            // Until block 0 has taken the bitmap, lzo_cache_exit cannot reach it and it must be
            // freed here. For later blocks the exit frees it through block 0, and freeing it here
            // as well would do so twice.
            if (i == 0)
                kfree(bmp);
            lzo_cache_exit(map);
            return -ENOMEM;
        }
        lzo[i]->sync_bmp = bmp;
        lzo[i]->sync_bmp_nbits = (int)map->num_reg_defaults_raw;
    }
    const u8 *p = static_cast<const u8 *>(map->reg_defaults_raw);
    size_t left = map->cache_size_raw;
    for (unsigned int i = 0; i < LZO_BLOCK_NUM; i++) {
        // The blocks take what is left in turn. With 20 raw bytes and a block of 3, six blocks get
        // 3 bytes, the seventh gets 2 and the eighth none.
        size_t len = min(left, (size_t)blksize);
        lzo[i]->src = const_cast<u8 *>(p);
        lzo[i]->src_len = len;
        lzo[i]->decompressed_size = len;
        int ret = pack_block(lzo[i], p, len);
        if (ret) {
            lzo_cache_exit(map);
            return ret;
        }
        p += len;
        left -= len;
    }
    return 0;
}

// The block and position of reg, or false past the raw block.
bool locate(struct regmap *map, unsigned int reg, unsigned int *blk, unsigned int *pos)
{
    // Registers off the stride or beyond the raw block have no place. With 32 raw bytes, 2-byte
    // words and a stride of 4, register 20 has index 5, which lands in block 5 * 2 / 4 = 2 at
    // position 5 % 2 = 1.
    unsigned int idx = reg / (unsigned int)map->reg_stride;
    if (reg % (unsigned int)map->reg_stride || idx >= map->num_reg_defaults_raw)
        return false;
    unsigned int blksize = block_size(map);
    *blk = lzo_block_index(idx, map->cache_word_size, blksize);
    *pos = lzo_block_pos(idx, map->cache_word_size, blksize);
    return true;
}

int lzo_cache_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
    unsigned int blk, pos;
    if (!locate(map, reg, &blk, &pos))
        return -ENOENT;
    int err = 0;
    // Every read unpacks the whole block into a temporary buffer to fetch one value; nothing
    // unpacked is kept between calls.
    void *buf = unpack_block(ctxs(map)[blk], &err);
    if (!buf)
        return err;
    *value = regcache_get_val(map, buf, pos);
    kfree(buf);
    return 0;
}

int lzo_cache_write(struct regmap *map, unsigned int reg, unsigned int value)
{
    unsigned int blk, pos;
    if (!locate(map, reg, &blk, &pos))
        return -EINVAL;
    struct regcache_lzo_ctx *c = ctxs(map)[blk];
    int err = 0;
    void *buf = unpack_block(c, &err);
    if (!buf)
        return err;
    // A true result ends the write early: the block is not compressed again and the register is
    // not marked for sync.
    if (regcache_set_val(map, buf, pos, value)) {
        kfree(buf);
        return 0;
    }
    c->src = buf;
    c->src_len = c->decompressed_size;
    int ret = pack_block(c, buf, c->decompressed_size);
    c->src = nullptr;
    kfree(buf);
    // On failure the block still holds the old value, so the register must not be marked. The bit
    // is set only once the new value is stored.
    if (ret)
        return ret;
    __set_bit(reg / (unsigned int)map->reg_stride, c->sync_bmp);
    return 0;
}

int lzo_cache_sync(struct regmap *map, unsigned int min, unsigned int max)
{
    // All blocks point to the same bitmap, indexed by register across the whole map, so block 0 is
    // enough to reach it.
    struct regcache_lzo_ctx *c = ctxs(map)[0];
    unsigned long nbits = (unsigned long)c->sync_bmp_nbits;
    unsigned long from = min / (unsigned int)map->reg_stride;
    for (unsigned long i = find_next_bit(c->sync_bmp, nbits, from); i < nbits;
         i = find_next_bit(c->sync_bmp, nbits, i + 1)) {
        unsigned int reg = (unsigned int)i * (unsigned int)map->reg_stride;
        // The starting index is rounded down, so the first hit may lie below min. With min 5 and a
        // stride of 4 the walk starts at index 1, register 4, which is skipped.
        if (reg < min)
            continue;
        if (reg > max)
            break;
        unsigned int val;
        int ret = regcache_read(map, reg, &val);
        if (!ret)
            ret = sync_value(map, reg, val);
        // The first error ends the walk, leaving the marked registers after it unwritten.
        if (ret)
            return ret;
    }
    return 0;
}

} // namespace

extern "C" const struct regcache_ops regcache_lzo_ops = {
    .name = "lzo",
    .type = REGCACHE_COMPRESSED,
    .init = lzo_cache_init,
    .exit = lzo_cache_exit,
    .read = lzo_cache_read,
    .write = lzo_cache_write,
    .sync = lzo_cache_sync,
    .drop = nullptr,
};
