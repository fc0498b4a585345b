#pragma once
// The hypervisor console: terminals /dev/hvcN and a kernel console over a
// back end's two operations, get and put characters, moved by interrupts
// or by the polling thread khvcd.
#include <tovra/tty.h>
#include <tovra/tty_port.h>
#include <tovra/spinlock.h>
#include <tovra/workqueue.h>
#include <uapi/tovra/termbits.h>
#include <tovra/pause_point.h>

struct hvc_struct;

struct hv_ops {
    int (*get_chars)(u32 vtermno, char *buf, int count);
    int (*put_chars)(u32 vtermno, const char *buf, int count);
    int (*notifier_add)(struct hvc_struct *hp, int irq);
    void (*notifier_del)(struct hvc_struct *hp, int irq);
    void (*notifier_hangup)(struct hvc_struct *hp, int irq);
    int (*tiocmget)(struct hvc_struct *hp);
    int (*tiocmset)(struct hvc_struct *hp, unsigned int set, unsigned int clear);
    void (*dtr_rts)(struct hvc_struct *hp, int raise);
};

struct hvc_struct {
    struct tty_port port;
    spinlock_t lock;
    int index;
    int do_wakeup;
    char *outbuf;
    int outbuf_size;
    int n_outbuf;
    u32 vtermno;
    const struct hv_ops *ops;
    int irq_requested;
    int data;
    struct winsize ws;
    struct work_struct tty_resize;
    struct list_head next;
};

#define HVC_MAJOR 229
#define MAX_NR_HVC_CONSOLES 16
#define HVC_ALLOC_TTY_ADAPTERS 8
#define N_OUTBUF 16
#define N_INBUF 16
#define HVC_POLL_READ  0x00000001
#define HVC_POLL_WRITE 0x00000002

extern "C" {
extern struct console hvc_console;
extern struct tty_driver *hvc_driver;

int hvc_instantiate(u32 vtermno, int index, const struct hv_ops *ops);
struct hvc_struct *hvc_alloc(u32 vtermno, int data, const struct hv_ops *ops, int outbuf_size);
int hvc_remove(struct hvc_struct *hp);
int hvc_poll(struct hvc_struct *hp);
void hvc_kick(void);
void __hvc_resize(struct hvc_struct *hp, struct winsize ws);

int notifier_add_irq(struct hvc_struct *hp, int data);
void notifier_del_irq(struct hvc_struct *hp, int data);
void notifier_hangup_irq(struct hvc_struct *hp, int data);
}

namespace hvc_detail {
// Tests only: between an object's last reference and its unlinking.
extern pause_point_of<struct hvc_struct *> destruct_pause;
// Between a slot claim's checks and the claim.
extern pause_point_of<int> instantiate_pause;
}
