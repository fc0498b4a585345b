#pragma once
// DMA engine channels for slave transfers: a controller registers its
// channels, a driver takes one privately through a filter, configures it
// for its device and moves one buffer at a time.
// FIXME(#77): general clients with the per-CPU channel table, the
// class "dma" with its statistics, channels named by ACPI descriptions, the
// copy helpers and unmap records; only exclusive slave use is here.
#include <tovra/types.h>
#include <tovra/bitops.h>
#include <tovra/list.h>
#include <tovra/scatterlist.h>
#include <tovra/string.h>

struct device;

typedef s32 dma_cookie_t;

enum dma_status {
    DMA_COMPLETE = 0,
    DMA_IN_PROGRESS = 1,
    DMA_PAUSED = 2,
    DMA_ERROR = 3,
};

enum dma_transaction_type {
    DMA_MEMCPY = 0,
    DMA_XOR = 1,
    DMA_PQ = 2,
    DMA_XOR_VAL = 3,
    DMA_PQ_VAL = 4,
    DMA_INTERRUPT = 5,
    DMA_SG = 6,
    DMA_PRIVATE = 7,
    DMA_ASYNC_TX = 8,
    DMA_SLAVE = 9,
    DMA_CYCLIC = 10,
    DMA_INTERLEAVE = 11,
    DMA_TX_TYPE_END = 12,
};

enum dma_transfer_direction {
    DMA_MEM_TO_MEM,
    DMA_MEM_TO_DEV,
    DMA_DEV_TO_MEM,
    DMA_DEV_TO_DEV,
    DMA_TRANS_NONE,
};

enum dma_slave_buswidth {
    DMA_SLAVE_BUSWIDTH_UNDEFINED = 0,
    DMA_SLAVE_BUSWIDTH_1_BYTE = 1,
    DMA_SLAVE_BUSWIDTH_2_BYTES = 2,
    DMA_SLAVE_BUSWIDTH_4_BYTES = 4,
    DMA_SLAVE_BUSWIDTH_8_BYTES = 8,
};

enum dma_ctrl_flags {
    DMA_PREP_INTERRUPT = 1,
    DMA_CTRL_ACK = 2,
    DMA_PREP_PQ_DISABLE_P = 4,
    DMA_PREP_PQ_DISABLE_Q = 8,
    DMA_PREP_CONTINUE = 16,
    DMA_PREP_FENCE = 32,
};

// Commands of a controller's device_control.
enum dma_ctrl_cmd {
    DMA_TERMINATE_ALL,
    DMA_PAUSE,
    DMA_RESUME,
    DMA_SLAVE_CONFIG,
};

struct dma_slave_config {
    enum dma_transfer_direction direction;
    dma_addr_t src_addr;
    dma_addr_t dst_addr;
    enum dma_slave_buswidth src_addr_width;
    enum dma_slave_buswidth dst_addr_width;
    u32 src_maxburst;
    u32 dst_maxburst;
    bool device_fc;
    unsigned int slave_id;
};

struct dma_tx_state {
    dma_cookie_t last;
    dma_cookie_t used;
    u32 residue;                // bytes not transferred
};

typedef struct {
    unsigned long bits[BITS_TO_LONGS(DMA_TX_TYPE_END)];
} dma_cap_mask_t;

struct dma_chan;
typedef void (*dma_async_tx_callback)(void *param);

struct dma_async_tx_descriptor {
    dma_cookie_t cookie;        // -EBUSY until submitted
    enum dma_ctrl_flags flags;
    dma_addr_t phys;
    struct dma_chan *chan;
    dma_cookie_t (*tx_submit)(struct dma_async_tx_descriptor *tx);
    dma_async_tx_callback callback;
    void *callback_param;
};

struct dma_device;

struct dma_chan {
    struct dma_device *device;
    dma_cookie_t cookie;
    dma_cookie_t completed_cookie;
    int chan_id;
    struct list_head device_node;   // in the controller's channels
    int client_count;               // references held: 1 while taken privately
};

// A controller; the operations its driver provides. Guarded by
// dma_list_mutex: the list link, privatecnt, each channel's client_count.
struct dma_device {
    unsigned int chancnt;
    unsigned int privatecnt;
    struct list_head channels;
    struct list_head global_node;
    dma_cap_mask_t cap_mask;
    struct device *dev;
    int (*device_alloc_chan_resources)(struct dma_chan *chan);
    void (*device_free_chan_resources)(struct dma_chan *chan);
    struct dma_async_tx_descriptor *(*device_prep_slave_sg)(
        struct dma_chan *chan, struct scatterlist *sgl, unsigned int sg_len,
        enum dma_transfer_direction direction, unsigned long flags, void *context);
    int (*device_control)(struct dma_chan *chan, enum dma_ctrl_cmd cmd, unsigned long arg);
    enum dma_status (*device_tx_status)(struct dma_chan *chan, dma_cookie_t cookie,
                                        struct dma_tx_state *txstate);
    void (*device_issue_pending)(struct dma_chan *chan);
};

typedef bool (*dma_filter_fn)(struct dma_chan *chan, void *filter_param);

extern "C" {
int dma_async_device_register(struct dma_device *device);
void dma_async_device_unregister(struct dma_device *device);
struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param);
void dma_release_channel(struct dma_chan *chan);
// The channel the firmware names for dev under `name`, or none.
struct dma_chan *dma_request_slave_channel(struct device *dev, const char *name);
void dma_async_tx_descriptor_init(struct dma_async_tx_descriptor *tx, struct dma_chan *chan);
}

#define dma_cap_zero(mask) memset(&(mask), 0, sizeof(mask))
#define dma_cap_set(tx, mask) __set_bit((tx), (mask).bits)
#define dma_has_cap(tx, mask) test_bit((tx), (mask).bits)
#define dma_request_channel(mask, fn, param) __dma_request_channel(&(mask), fn, param)

static inline int dmaengine_slave_config(struct dma_chan *chan, struct dma_slave_config *config)
{
    return chan->device->device_control(chan, DMA_SLAVE_CONFIG, (unsigned long)config);
}

static inline int dmaengine_terminate_all(struct dma_chan *chan)
{
    return chan->device->device_control(chan, DMA_TERMINATE_ALL, 0);
}

static inline int dmaengine_pause(struct dma_chan *chan)
{
    return chan->device->device_control(chan, DMA_PAUSE, 0);
}

static inline struct dma_async_tx_descriptor *
dmaengine_prep_slave_single(struct dma_chan *chan, dma_addr_t buf, size_t len,
                            enum dma_transfer_direction dir, unsigned long flags)
{
    struct scatterlist sg;
    sg_init_table(&sg, 1);
    sg_dma_address(&sg) = buf;
    sg_dma_len(&sg) = (unsigned int)len;
    return chan->device->device_prep_slave_sg(chan, &sg, 1, dir, flags, nullptr);
}

static inline dma_cookie_t dmaengine_submit(struct dma_async_tx_descriptor *desc)
{
    return desc->tx_submit(desc);
}

static inline void dma_async_issue_pending(struct dma_chan *chan)
{
    chan->device->device_issue_pending(chan);
}

static inline enum dma_status dmaengine_tx_status(struct dma_chan *chan, dma_cookie_t cookie,
                                                  struct dma_tx_state *state)
{
    return chan->device->device_tx_status(chan, cookie, state);
}
