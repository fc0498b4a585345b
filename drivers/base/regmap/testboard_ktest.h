#pragma once
// The register-map test board (test image only): a platform device whose
// registers are plain memory behind a byte bus with 8-bit addresses. It
// refuses transfers past its memory, counts and logs the bus traffic, and
// completes queued writes from a work item, held back while a case asks.
#include <tovra/regmap.h>
#include <tovra/platform_device.h>
#include <tovra/workqueue.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/kernel.h>

namespace regmap_board {

constexpr unsigned int MEM = 512;

struct xfer {
    unsigned int reg;
    unsigned int len;          // value bytes
};

struct board {
    u8 mem[MEM] = {};
    unsigned int val_bytes = 1;
    unsigned int head = 1;      // address and pad bytes on the wire
    unsigned int writes = 0, reads = 0, refused = 0;
    xfer log[32] = {};          // the last writes, oldest first
    unsigned int nlog = 0;
    u8 last_msg[8] = {};        // the first bytes of the last write
    unsigned int last_len = 0;
    int async_result = 0;       // what queued writes report
    bool hold = false;          // queued writes wait for release()
    unsigned int async_started = 0;

    struct pending {
        struct regmap_async *async;
        const u8 *head;
        const u8 *val;
        size_t val_len;
    };
    pending queue[64] = {};
    unsigned int nqueue = 0;
    spinlock_t lock;            // guards queue and nqueue
    struct work_struct work;

    int apply(const u8 *hdr, const u8 *val, size_t val_len)
    {
        unsigned int reg = hdr[0];
        size_t at = (size_t)reg * val_bytes;
        if (at + val_len > MEM) {
            refused++;
            return -EIO;
        }
        memcpy(mem + at, val, val_len);
        writes++;
        if (nlog == ARRAY_SIZE(log)) {
            memmove(log, log + 1, sizeof(log) - sizeof(log[0]));
            nlog--;
        }
        log[nlog++] = { reg, (unsigned int)val_len };
        return 0;
    }
    unsigned int value(unsigned int reg) const
    {
        unsigned int v = 0;
        for (unsigned int i = 0; i < val_bytes; i++)
            v = v << 8 | mem[reg * val_bytes + i];
        return v;
    }
    void set(unsigned int reg, unsigned int v)
    {
        for (unsigned int i = 0; i < val_bytes; i++)
            mem[reg * val_bytes + i] = (u8)(v >> (8 * (val_bytes - 1 - i)));
    }
    void clear_log()
    {
        nlog = 0;
        writes = 0;
        reads = 0;
    }
    void release();
};

inline board *of(void *ctx)
{
    return static_cast<board *>(ctx);
}

inline int bus_write(void *ctx, const void *data, size_t count)
{
    board *b = of(ctx);
    const u8 *p = static_cast<const u8 *>(data);
    memcpy(b->last_msg, p, min(count, sizeof(b->last_msg)));
    b->last_len = (unsigned int)count;
    if (count < b->head)
        return -EINVAL;
    return b->apply(p, p + b->head, count - b->head);
}

inline int bus_gather_write(void *ctx, const void *reg, size_t reg_len, const void *val,
                            size_t val_len)
{
    board *b = of(ctx);
    b->last_len = (unsigned int)(reg_len + val_len);
    return b->apply(static_cast<const u8 *>(reg), static_cast<const u8 *>(val), val_len);
}

inline int bus_read(void *ctx, const void *reg_buf, size_t reg_size, void *val_buf,
                    size_t val_size)
{
    board *b = of(ctx);
    unsigned int reg = static_cast<const u8 *>(reg_buf)[0];
    size_t at = (size_t)reg * b->val_bytes;
    if (at + val_size > MEM) {
        b->refused++;
        return -EIO;
    }
    memcpy(val_buf, b->mem + at, val_size);
    b->reads++;
    return 0;
}

inline void run_queue(struct work_struct *work)
{
    board *b = container_of(work, board, work);
    for (;;) {
        board::pending p;
        {
            spin_guard g(&b->lock);
            if (!b->nqueue || b->hold)
                return;
            p = b->queue[0];
            memmove(b->queue, b->queue + 1, --b->nqueue * sizeof(p));
        }
        int ret = b->apply(p.head, p.val, p.val_len);
        regmap_async_complete_cb(p.async, ret ? ret : b->async_result);
    }
}

inline void board::release()
{
    {
        spin_guard g(&lock);
        hold = false;
    }
    schedule_work(&work);
}

inline int bus_async_write(void *ctx, const void *reg, size_t reg_len, const void *val,
                           size_t val_len, struct regmap_async *async)
{
    board *b = of(ctx);
    {
        spin_guard g(&b->lock);
        if (b->nqueue == ARRAY_SIZE(b->queue))
            return -EBUSY;
        b->queue[b->nqueue++] = { async, static_cast<const u8 *>(reg),
                                  static_cast<const u8 *>(val), val_len };
        b->async_started++;
    }
    schedule_work(&b->work);
    return 0;
}

inline struct regmap_async *bus_async_alloc(void)
{
    return static_cast<struct regmap_async *>(kzalloc(sizeof(struct regmap_async), GFP_KERNEL));
}

constexpr struct regmap_bus sync_bus = {
    .fast_io = false,
    .write = bus_write,
    .gather_write = bus_gather_write,
    .async_write = nullptr,
    .read = bus_read,
    .free_context = nullptr,
    .async_alloc = nullptr,
    .read_flag_mask = 0,
    .reg_format_endian_default = REGMAP_ENDIAN_DEFAULT,
    .val_format_endian_default = REGMAP_ENDIAN_DEFAULT,
};

constexpr struct regmap_bus async_bus = {
    .fast_io = false,
    .write = bus_write,
    .gather_write = bus_gather_write,
    .async_write = bus_async_write,
    .read = bus_read,
    .free_context = nullptr,
    .async_alloc = bus_async_alloc,
    .read_flag_mask = 0,
    .reg_format_endian_default = REGMAP_ENDIAN_DEFAULT,
    .val_format_endian_default = REGMAP_ENDIAN_DEFAULT,
};

// One board on its own platform device ("regmap-testboard.N") for a case.
struct fixture {
    board *b = nullptr;
    struct platform_device *pdev = nullptr;
    struct device *dev = nullptr;

    explicit fixture(int id, unsigned int val_bytes = 1)
    {
        b = static_cast<board *>(kzalloc(sizeof(board), GFP_KERNEL));
        if (!b)
            return;
        new (b) board();
        b->val_bytes = val_bytes;
        spin_lock_init(&b->lock);
        INIT_WORK(&b->work, run_queue);
        pdev = platform_device_register_simple("regmap-testboard", id, nullptr, 0);
        if (IS_ERR(pdev))
            pdev = nullptr;
        else
            dev = &pdev->dev;
    }
    ~fixture()
    {
        if (b)
            flush_work(&b->work);
        if (pdev)
            platform_device_unregister(pdev);
        kfree(b);
    }
    fixture(const fixture &) = delete;
    fixture &operator=(const fixture &) = delete;
    bool ok() const { return b && dev; }
};

} // namespace regmap_board
