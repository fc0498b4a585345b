#pragma once
// DMA engine: controllers register their channels; general clients share
// every public channel through a per-CPU table of the best channel for each
// operation, exclusive users take one channel privately by capabilities and
// a filter or by the device's ACPI description. Copy helpers with
// reference-counted unmap records, synchronous waits, the class "dma".
#include <tovra/types.h>
#include <tovra/bitops.h>
#include <tovra/device.h>
#include <tovra/kref.h>
#include <tovra/list.h>
#include <tovra/scatterlist.h>
#include <tovra/string.h>

struct page;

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

// Addresses a copy mapped for a descriptor: first the to-device ones, then
// the from-device, then the bidirectional; the last put unmaps them.
// map_cnt holds up to 256, the largest pool's count.
struct dmaengine_unmap_data {
    u16 map_cnt;
    u16 to_cnt;
    u16 from_cnt;
    u16 bidi_cnt;
    struct device *dev;
    struct kref kref;
    size_t len;
    dma_addr_t addr[];
};

struct dma_async_tx_descriptor {
    dma_cookie_t cookie;        // -EBUSY until submitted
    enum dma_ctrl_flags flags;
    dma_addr_t phys;
    struct dma_chan *chan;
    dma_cookie_t (*tx_submit)(struct dma_async_tx_descriptor *tx);
    dma_async_tx_callback callback;
    void *callback_param;
    struct dmaengine_unmap_data *unmap;
};

struct dma_device;

struct dma_chan_percpu {
    unsigned long memcpy_count;
    unsigned long bytes_transferred;
};

// The class device of a channel; it may outlive the channel, whose going
// clears `chan` under dma_list_mutex.
struct dma_chan_dev {
    struct dma_chan *chan;
    struct device device;
    int dev_id;
    atomic_t *idr_ref;              // shared by the controller's channel devices
};

struct dma_chan {
    struct dma_device *device;
    dma_cookie_t cookie;
    dma_cookie_t completed_cookie;
    int chan_id;
    struct dma_chan_dev *dev;
    struct list_head device_node;   // in the controller's channels
    struct dma_chan_percpu __percpu *local;
    int client_count;               // references held
    int table_count;                // per-CPU table slots pointing here
    void *private_;
};

struct dma_interleaved_template;
struct dma_slave_caps;

// A controller; the operations its driver provides. Guarded by
// dma_list_mutex: the list link, privatecnt, each channel's counts.
struct dma_device {
    unsigned int chancnt;
    unsigned int privatecnt;
    struct list_head channels;
    struct list_head global_node;
    dma_cap_mask_t cap_mask;
    u16 max_xor;
    u16 max_pq;
    u8 copy_align;                  // alignments as power-of-two shifts
    u8 xor_align;
    u8 pq_align;
    u8 fill_align;
    int dev_id;
    struct device *dev;

    int (*device_alloc_chan_resources)(struct dma_chan *chan);
    void (*device_free_chan_resources)(struct dma_chan *chan);
    struct dma_async_tx_descriptor *(*device_prep_dma_memcpy)(
        struct dma_chan *chan, dma_addr_t dest, dma_addr_t src, size_t len, unsigned long flags);
    struct dma_async_tx_descriptor *(*device_prep_dma_xor)(
        struct dma_chan *chan, dma_addr_t dest, dma_addr_t *src, unsigned int src_cnt,
        size_t len, unsigned long flags);
    struct dma_async_tx_descriptor *(*device_prep_dma_xor_val)(
        struct dma_chan *chan, dma_addr_t *src, unsigned int src_cnt, size_t len,
        u32 *result, unsigned long flags);
    struct dma_async_tx_descriptor *(*device_prep_dma_pq)(
        struct dma_chan *chan, dma_addr_t *dst, dma_addr_t *src, unsigned int src_cnt,
        const unsigned char *scf, size_t len, unsigned long flags);
    struct dma_async_tx_descriptor *(*device_prep_dma_pq_val)(
        struct dma_chan *chan, dma_addr_t *pq, dma_addr_t *src, unsigned int src_cnt,
        const unsigned char *scf, size_t len, u32 *pqres, unsigned long flags);
    struct dma_async_tx_descriptor *(*device_prep_dma_interrupt)(
        struct dma_chan *chan, unsigned long flags);
    struct dma_async_tx_descriptor *(*device_prep_dma_sg)(
        struct dma_chan *chan, struct scatterlist *dst_sg, unsigned int dst_nents,
        struct scatterlist *src_sg, unsigned int src_nents, unsigned long flags);
    struct dma_async_tx_descriptor *(*device_prep_slave_sg)(
        struct dma_chan *chan, struct scatterlist *sgl, unsigned int sg_len,
        enum dma_transfer_direction direction, unsigned long flags, void *context);
    struct dma_async_tx_descriptor *(*device_prep_dma_cyclic)(
        struct dma_chan *chan, dma_addr_t buf_addr, size_t buf_len, size_t period_len,
        enum dma_transfer_direction direction, unsigned long flags, void *context);
    struct dma_async_tx_descriptor *(*device_prep_interleaved_dma)(
        struct dma_chan *chan, struct dma_interleaved_template *xt, unsigned long flags);
    int (*device_control)(struct dma_chan *chan, enum dma_ctrl_cmd cmd, unsigned long arg);
    enum dma_status (*device_tx_status)(struct dma_chan *chan, dma_cookie_t cookie,
                                        struct dma_tx_state *txstate);
    void (*device_issue_pending)(struct dma_chan *chan);
    int (*device_slave_caps)(struct dma_chan *chan, struct dma_slave_caps *caps);
};

typedef bool (*dma_filter_fn)(struct dma_chan *chan, void *filter_param);

// A controller described by ACPI: its translation turns a FixedDMA spec into
// a channel; a request-line range (base and end not both 0) limits the
// specs it is asked about.
struct acpi_dma_spec {
    int chan_id;
    int slave_id;
    struct device *dev;
};

struct acpi_dma {
    struct list_head dma_controllers;   // in acpi_dma_list
    struct device *dev;
    struct dma_chan *(*acpi_dma_xlate)(struct acpi_dma_spec *dma_spec, struct acpi_dma *adma);
    void *data;
    u16 base_request_line;
    u16 end_request_line;
};

// The `data` acpi_dma_simple_xlate wants.
struct acpi_dma_filter_info {
    dma_cap_mask_t dma_cap;
    dma_filter_fn filter_fn;
};

struct acpi_dma_parser_data {
    struct acpi_dma_spec dma_spec;
    size_t index;
    size_t n;
};

typedef struct dma_chan *(*acpi_dma_xlate_fn)(struct acpi_dma_spec *dma_spec, struct acpi_dma *adma);

extern "C" {
// Controllers.
int dma_async_device_register(struct dma_device *device);
void dma_async_device_unregister(struct dma_device *device);
int acpi_dma_controller_register(struct device *dev, acpi_dma_xlate_fn acpi_dma_xlate, void *data);
int acpi_dma_controller_free(struct device *dev);
int devm_acpi_dma_controller_register(struct device *dev, acpi_dma_xlate_fn acpi_dma_xlate,
                                      void *data);
void devm_acpi_dma_controller_free(struct device *dev);

// General clients.
void dmaengine_get(void);
void dmaengine_put(void);
// This CPU's channel for `tx_type` (lock-free: call with preemption off or
// accept the answer of the CPU the caller ran on).
struct dma_chan *dma_find_channel(enum dma_transaction_type tx_type);
struct dma_chan *net_dma_find_channel(void);
void dma_issue_pending_all(void);

// Exclusive users.
struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param);
void dma_release_channel(struct dma_chan *chan);
struct dma_chan *dma_get_slave_channel(struct dma_chan *chan);
struct dma_chan *dma_get_any_slave_channel(struct dma_device *device);
// The channel the firmware names for dev under `name`: ERR_PTR(-ENODEV) / none.
struct dma_chan *dma_request_slave_channel_reason(struct device *dev, const char *name);
struct dma_chan *dma_request_slave_channel(struct device *dev, const char *name);
struct dma_chan *acpi_dma_request_slave_chan_by_index(struct device *dev, size_t index);
struct dma_chan *acpi_dma_request_slave_chan_by_name(struct device *dev, const char *name);
struct dma_chan *acpi_dma_simple_xlate(struct acpi_dma_spec *dma_spec, struct acpi_dma *adma);

// Transfers.
void dma_async_tx_descriptor_init(struct dma_async_tx_descriptor *tx, struct dma_chan *chan);
void dma_run_dependencies(struct dma_async_tx_descriptor *tx);
enum dma_status dma_sync_wait(struct dma_chan *chan, dma_cookie_t cookie);
enum dma_status dma_wait_for_async_tx(struct dma_async_tx_descriptor *tx);
dma_cookie_t dma_async_memcpy_pg_to_pg(struct dma_chan *chan, struct page *dest_pg,
                                       unsigned int dest_off, struct page *src_pg,
                                       unsigned int src_off, size_t len);
dma_cookie_t dma_async_memcpy_buf_to_pg(struct dma_chan *chan, struct page *page,
                                        unsigned int offset, void *kdata, size_t len);
dma_cookie_t dma_async_memcpy_buf_to_buf(struct dma_chan *chan, void *dest, void *src,
                                         size_t len);
struct dmaengine_unmap_data *dmaengine_get_unmap_data(struct device *dev, int nr, gfp_t flags);
void dmaengine_unmap_put(struct dmaengine_unmap_data *unmap);
}

// A descriptor's copy is done: its mapped addresses may go.
static inline void dma_descriptor_unmap(struct dma_async_tx_descriptor *tx)
{
    if (tx->unmap) {
        dmaengine_unmap_put(tx->unmap);
        tx->unmap = nullptr;
    }
}

static inline void dma_set_unmap(struct dma_async_tx_descriptor *tx,
                                 struct dmaengine_unmap_data *unmap)
{
    kref_get(&unmap->kref);
    tx->unmap = unmap;
}

#define dma_cap_zero(mask) memset(&(mask), 0, sizeof(mask))
#define dma_cap_set(tx, mask) __set_bit((tx), (mask).bits)
#define dma_has_cap(tx, mask) test_bit((tx), (mask).bits)
#define dma_cap_clear(tx, mask) __clear_bit((tx), (mask).bits)
#define dma_request_channel(mask, fn, param) __dma_request_channel(&(mask), fn, param)

static inline const char *dma_chan_name(struct dma_chan *chan)
{
    return dev_name(&chan->dev->device);
}

static inline struct device *dmaengine_chan_dev(struct dma_chan *chan)
{
    return &chan->dev->device;
}

static inline struct dma_async_tx_descriptor *
dmaengine_prep_dma_memcpy(struct dma_chan *chan, dma_addr_t dest, dma_addr_t src, size_t len,
                          unsigned long flags)
{
    return chan->device->device_prep_dma_memcpy(chan, dest, src, len, flags);
}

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
