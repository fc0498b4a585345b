#pragma once
// Terminal ports: the part of a line that lives as long as the hardware
// does. A port holds the flip buffers of received input, the link to the
// terminal using the line, the open count and the modem-line open/close
// state. Deliberately does not include tty.h.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/kref.h>
#include <tovra/llist.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/wait.h>
#include <tovra/workqueue.h>

struct tty_struct;
struct tty_driver;
struct tty_port;
struct file;
struct device;
struct attribute_group;

// One node of a port's received-input chain. data holds size character
// bytes followed by size flag bytes; a flagless node uses all 2 * size
// bytes for characters. read <= commit <= used.
struct tty_buffer {
    union {
        struct tty_buffer *next;    // next node of the chain
        struct llist_node free;     // link on the port's free list
    };
    int used;       // written by the producer
    int size;       // capacity unit, a multiple of 256; 0 for the sentinel
    int commit;     // published to the consumer
    int read;       // delivered to the line discipline
    int flags;      // TTYB_NORMAL
    unsigned long data[0];
};

#define TTYB_NORMAL 1   // flagless node: only normal characters, no flag area

// Flag bytes of received characters.
#define TTY_NORMAL  0
#define TTY_BREAK   1
#define TTY_FRAME   2
#define TTY_PARITY  3
#define TTY_OVERRUN 4

#define TTY_BUFFER_PAGE 1792    // most one insertion step asks for
#define TTYB_DEFAULT_MEM_LIMIT 65536
#define TTYB_MIN_MEM_LIMIT 256

static inline unsigned char *char_buf_ptr(struct tty_buffer *b, int ofs)
{
    return ((unsigned char *)b->data) + ofs;
}

static inline char *flag_buf_ptr(struct tty_buffer *b, int ofs)
{
    return (char *)char_buf_ptr(b, ofs) + b->size;
}

struct tty_bufhead {
    struct tty_buffer *head;    // oldest node, being delivered
    struct work_struct work;    // flush_to_ldisc
    struct mutex lock;          // held by delivery, flush and exclusive users
    atomic_t priority;          // flush/exclusive users waiting for lock
    struct tty_buffer sentinel; // starts every chain, never freed
    struct llist_head free;     // recycled nodes of size 256
    atomic_t mem_used;          // sum of size of this port's nodes
    int mem_limit;
    struct tty_buffer *tail;    // newest node, being filled
};

struct tty_port_operations {
    int (*carrier_raised)(struct tty_port *port);
    void (*dtr_rts)(struct tty_port *port, int raise);
    void (*shutdown)(struct tty_port *port);
    int (*activate)(struct tty_port *port, struct tty_struct *tty);
    void (*destruct)(struct tty_port *port);
};

struct tty_port {
    struct tty_bufhead buf;
    struct tty_struct *tty;         // referenced; under lock
    struct tty_struct *itty;        // delivery target; no reference
    const struct tty_port_operations *ops;
    spinlock_t lock;                // tty, count, blocked_open, closing/active flags
    int blocked_open;
    int count;
    wait_queue_head_t open_wait;
    wait_queue_head_t close_wait;
    wait_queue_head_t delta_msr_wait;
    unsigned long flags;            // ASYNCB_* bits
    unsigned char console : 1;      // carries a kernel console: never shut down
    unsigned char low_latency : 1;
    struct mutex mutex;             // activation and shutdown
    struct mutex buf_mutex;         // xmit_buf
    unsigned char *xmit_buf;
    unsigned int close_delay;       // jiffies
    unsigned int closing_wait;      // jiffies; ASYNC_CLOSING_WAIT_NONE: do not wait
    int drain_delay;
    struct kref kref;
};

// Port flag bits; the serial settings report the same values to user space.
#ifndef ASYNCB_HUP_NOTIFY
#define ASYNCB_HUP_NOTIFY    0
#define ASYNCB_CHECK_CD      25
#define ASYNCB_CTS_FLOW      26
#define ASYNCB_CLOSING       27
#define ASYNCB_NORMAL_ACTIVE 29
#define ASYNCB_INITIALIZED   31
#endif
#ifndef ASYNC_HUP_NOTIFY
#define ASYNC_HUP_NOTIFY     (1U << ASYNCB_HUP_NOTIFY)
#define ASYNC_CHECK_CD       (1U << ASYNCB_CHECK_CD)
#define ASYNC_CTS_FLOW       (1U << ASYNCB_CTS_FLOW)
#define ASYNC_CLOSING        (1U << ASYNCB_CLOSING)
#define ASYNC_NORMAL_ACTIVE  (1U << ASYNCB_NORMAL_ACTIVE)
#define ASYNC_INITIALIZED    (1U << ASYNCB_INITIALIZED)
#endif
#ifndef ASYNC_CLOSING_WAIT_NONE
#define ASYNC_CLOSING_WAIT_NONE 65535
#endif

extern "C" {
void tty_port_init(struct tty_port *port);
void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index);
struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver,
                                        unsigned index, struct device *device);
struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver,
                                             unsigned index, struct device *device,
                                             void *drvdata,
                                             const struct attribute_group **attr_grp);
int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty);
int tty_port_alloc_xmit_buf(struct tty_port *port);
void tty_port_free_xmit_buf(struct tty_port *port);
void tty_port_destroy(struct tty_port *port);
void tty_port_put(struct tty_port *port);

struct tty_struct *tty_port_tty_get(struct tty_port *port);   // referenced, or nullptr
void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty);
void tty_port_tty_wakeup(struct tty_port *port);
void tty_port_tty_hangup(struct tty_port *port, bool check_clocal);

int tty_port_carrier_raised(struct tty_port *port);
void tty_port_raise_dtr_rts(struct tty_port *port);
void tty_port_lower_dtr_rts(struct tty_port *port);

// Called with the terminal lock held; the lock is dropped around sleeps.
int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_close_end(struct tty_port *port, struct tty_struct *tty);
int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_hangup(struct tty_port *port);

// Flip-buffer set-up and the consumer/control side (tty_buffer.cpp).
void tty_buffer_init(struct tty_port *port);
void tty_buffer_free_all(struct tty_port *port);
void flush_to_ldisc(struct work_struct *work);
void tty_buffer_flush(struct tty_struct *tty);
void tty_flush_to_ldisc(struct tty_struct *tty);
void tty_buffer_lock_exclusive(struct tty_port *port);
void tty_buffer_unlock_exclusive(struct tty_port *port);
int tty_buffer_space_avail(struct tty_port *port);
int tty_buffer_set_limit(struct tty_port *port, int limit);
}

static inline struct tty_port *tty_port_get(struct tty_port *port)
{
    if (port)
        kref_get(&port->kref);
    return port;
}

static inline bool tty_port_initialized(const struct tty_port *port)
{
    return port->flags & ASYNC_INITIALIZED;
}

static inline int tty_port_users(const struct tty_port *port)
{
    return port->count + port->blocked_open;
}
