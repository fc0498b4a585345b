// The Xen frame buffer against a display back end that the test plays as
// domain 0: its store nodes, the shared page it reads by frame number, and
// the event channel. The back end takes the out events when told to; a
// misbehaving one moves the ring indexes where they cannot be.
#include "../xen/xenstore_sim_ktest.h"
#include "../../arch/x86/kernel/hvsim_xen_ktest.h"
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/console.h>
#include <tovra/fb.h>
#include <tovra/mm.h>
#include <tovra/spinlock.h>
#include <tovra/vmalloc.h>
#include <tovra/slab.h>
#include <tovra/fs.h>
#include <tovra/kthread.h>
#include <tovra/xen/xenbus.h>
#include <tovra/xen/interface/io/fbif.h>

namespace {

// What the back end took from the out ring; guarded by lock (the hook runs
// with interrupts off).
struct vfb_backend {
    raw_spinlock_t lock;
    struct xenfb_page *page;
    int remote;
    bool consume;
    unsigned long notifies;
    unsigned long taken;            // every event taken, logged or not
    int n;
    union xenfb_out_event ev[64];
} be = { .lock = __RAW_SPIN_LOCK_UNLOCKED(be.lock) };

void be_take_locked()
{
    struct xenfb_page *page = be.page;
    u32 cons = page->out_cons, prod = READ_ONCE(page->out_prod);
    rmb();
    if (prod - cons > XENFB_OUT_RING_LEN)
        return;
    for (; cons != prod; cons++, be.taken++)
        if (be.n < (int)ARRAY_SIZE(be.ev))
            be.ev[be.n++] = XENFB_OUT_RING_REF(page, cons);
    mb();
    WRITE_ONCE(page->out_cons, cons);
}

void be_notified(int, void *)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&be.lock, flags);
    be.notifies++;
    if (be.consume && be.page)
        be_take_locked();
    raw_spin_unlock_irqrestore(&be.lock, flags);
}

void be_reset_log(bool consume)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&be.lock, flags);
    be.n = 0;
    be.consume = consume;
    raw_spin_unlock_irqrestore(&be.lock, flags);
}

// Takes everything queued now, as if notified.
void be_take_all()
{
    unsigned long flags;
    raw_spin_lock_irqsave(&be.lock, flags);
    be_take_locked();
    raw_spin_unlock_irqrestore(&be.lock, flags);
}

bool node_is(const char *path, const char *want)
{
    char buf[32];
    return xs_sim::read(path, buf, sizeof(buf)) == 0 && !strcmp(buf, want);
}

long node_long(const char *path)
{
    char buf[32];
    if (xs_sim::read(path, buf, sizeof(buf)))
        return -1;
    return (long)simple_strtoul(buf, nullptr, 10);
}

struct fb_info *xen_fb()
{
    for (int i = 0; i < FB_MAX; i++)
        if (registered_fb[i] && !strcmp(registered_fb[i]->fix.id, "xen"))
            return registered_fb[i];
    return nullptr;
}

// The back end's knobs, then its state: a change of state is what makes
// the front end read them.
void be_state(const char *state)
{
    xs_sim::write("backend/vfb/1/0/state", state);
    xs_sim::watch_barrier();
}

// A device as the tool stack creates it, taken to Connected through
// InitWait; the back end sees the page by the frame number the front end
// wrote. Null when a step failed.
struct fb_info *connect_vfb(const char *videoram)
{
    xs_sim::write("backend/vfb/1/0/state", "1");
    if (videoram)
        xs_sim::write("backend/vfb/1/0/videoram", videoram);
    xs_sim::write("device/vfb/0/backend-id", "0");
    xs_sim::write("device/vfb/0/backend", "backend/vfb/1/0");
    xs_sim::write("device/vfb/0/state", "1");
    if (!sleep_until([] { return node_is("device/vfb/0/state", "3"); }, 60))
        return nullptr;
    long mfn = node_long("device/vfb/0/page-ref"), port = node_long("device/vfb/0/event-channel");
    // An HVM guest's frame numbers are its own: RAM of this kernel.
    if (mfn <= 0 || !pfn_valid((unsigned long)mfn) || port <= 0)
        return nullptr;
    be_reset_log(false);
    be.page = (struct xenfb_page *)pfn_to_kaddr((unsigned long)mfn);
    be.remote = hvsim::xen::remote_bind(0, (evtchn_port_t)port, be_notified, nullptr);
    if (be.remote <= 0)
        return nullptr;
    be_state("2");
    if (!sleep_until([] { return node_is("device/vfb/0/state", "4"); }, 60))
        return nullptr;
    return xen_fb();
}

void disconnect_vfb()
{
    hvsim::xen::remote_close(be.remote);
    {
        unsigned long flags;
        raw_spin_lock_irqsave(&be.lock, flags);
        be.page = nullptr;
        raw_spin_unlock_irqrestore(&be.lock, flags);
    }
    xs_sim::rm("device/vfb");
    xs_sim::watch_barrier();            // the device is gone after it
    xs_sim::rm("backend/vfb");
}

struct rect {
    int x, y, w, h;
};

bool is_update(const union xenfb_out_event &e, rect r)
{
    return e.type == XENFB_TYPE_UPDATE && e.update.x == r.x && e.update.y == r.y &&
           e.update.width == r.w && e.update.height == r.h;
}

void fill(struct fb_info *info, rect r)
{
    struct fb_fillrect f = { (u32)r.x, (u32)r.y, (u32)r.w, (u32)r.h, 7, ROP_COPY };
    info->fbops->fb_fillrect(info, &f);
}

} // namespace

KTEST(hvsim_xen_fb, connects_and_describes_its_memory)
{
    KASSERT(xs_sim::active());
    // One MiB from the back end cannot hold 800 x 600 x 4: the size falls
    // back to exactly that.
    struct fb_info *info = connect_vfb("1");
    KASSERT(info, "no connected frame buffer");
    KEXPECT(node_is("device/vfb/0/protocol", "x86_32-abi"));
    KEXPECT(node_is("device/vfb/0/feature-update", "1"));

    struct xenfb_page *page = be.page;
    KEXPECT_EQ(page->width, 800);
    KEXPECT_EQ(page->height, 600);
    KEXPECT_EQ(page->depth, 32);
    KEXPECT_EQ(page->line_length, 3200u);
    KEXPECT_EQ(page->mem_length, 1920000u);
    KEXPECT_EQ(info->fix.smem_len, 1920000u);
    KEXPECT_EQ(info->var.xres, 800u);
    KEXPECT_EQ(info->var.bits_per_pixel, 32u);
    KEXPECT_EQ(info->var.red.offset, 16u);
    KEXPECT_EQ(info->var.blue.offset, 0u);

    // Every page of the screen is named, in order, through the directory.
    u32 pages = (1920000 + PAGE_SIZE - 1) / PAGE_SIZE;
    const u32 per = PAGE_SIZE / sizeof(unsigned long);
    for (u32 i = 0; i < pages; i++) {
        auto *list = (unsigned long *)pfn_to_kaddr(page->pd[i / per]);
        unsigned long want = vmalloc_to_pfn(info->screen_base + (size_t)i * PAGE_SIZE);
        if (list[i % per] != want) {
            KEXPECT_EQ(list[i % per], want, "page %u", i);
            break;
        }
    }
    KEXPECT_EQ(page->pd[(pages + per - 1) / per], 0ul, "no entry past the list");

    // Without a console on the command line, the first terminal's console
    // is the preferred one now.
    if (!console_set_on_cmdline) {
        console_lock();
        struct console *c = console_drivers;
        for (; c && !(!strcmp(c->name, "tty") && c->index == 0); c = c->next) {
        }
        if (c)
            KEXPECT(c->flags & CON_CONSDEV, "tty0 flags %#x", c->flags);
        console_unlock();
    }

    // In events are dropped unread whatever their producer index says.
    WRITE_ONCE(page->in_prod, page->in_cons + 100000);
    hvsim::xen::remote_notify(be.remote);
    KEXPECT(sleep_until([&] { return READ_ONCE(page->in_cons) == READ_ONCE(page->in_prod); }, 60));

    // A back end that closes takes the front end with it.
    be_state("5");
    KEXPECT(sleep_until([] { return node_is("device/vfb/0/state", "6"); }, 60), "not Closed");
    disconnect_vfb();
    KEXPECT(!xen_fb(), "the frame buffer outlived its device");
}

KTEST(hvsim_xen_fb, drawing_sends_the_rectangle_it_touched)
{
    KASSERT(xs_sim::active());
    struct fb_info *info = connect_vfb(nullptr);
    KASSERT(info, "no connected frame buffer");
    KEXPECT_EQ(info->fix.smem_len, 2u * 1024 * 1024);
    be_reset_log(true);

    // Until the back end asks for updates, none is sent.
    fill(info, { 1, 2, 3, 4 });
    KEXPECT_EQ(be.n, 0);
    xs_sim::write("backend/vfb/1/0/request-update", "1");
    be_state("4");

    static const u32 bits[16] = {};
    struct fb_image img = {};
    img.dx = 40;
    img.dy = 50;
    img.width = 16;
    img.height = 8;
    img.depth = 1;
    img.fg_color = 1;
    img.data = (const char *)bits;
    struct fb_copyarea area = { 100, 200, 30, 20, 0, 0 };
    char byte = 9;
    loff_t pos = 3200 * 10;
    // Lines are 3200 bytes: page 1 holds rows 1..2, pages 1 to 4 rows 1..6;
    // the last page ends past the last row.
    struct {
        const char *what;
        unsigned long first_page, last_page;  // deferred I/O only
        rect want;
    } cases[] = {
        { "fill", 0, 0, { 10, 20, 30, 40 } },
        { "copy", 0, 0, { 100, 200, 30, 20 } },
        { "image", 0, 0, { 40, 50, 16, 8 } },
        { "write", 0, 0, { 0, 0, 800, 600 } },
        { "defio", 1, 1, { 0, 1, 800, 2 } },
        { "defio", 1, 4, { 0, 1, 800, 6 } },
        { "defio", 468, 511, { 0, 599, 800, 1 } },
    };
    for (auto &c : cases) {
        be_reset_log(true);
        if (!strcmp(c.what, "fill")) {
            fill(info, c.want);
        } else if (!strcmp(c.what, "copy")) {
            info->fbops->fb_copyarea(info, &area);
        } else if (!strcmp(c.what, "image")) {
            info->fbops->fb_imageblit(info, &img);
        } else if (!strcmp(c.what, "write")) {
            ktest_fs::kernel_ds ds;
            KEXPECT_EQ(info->fbops->fb_write(info, as_user_ptr(&byte), 1, &pos), 1);
        } else {
            LIST_HEAD(pagelist);
            struct page *p[2];
            unsigned long idx[2] = { c.first_page, c.last_page };
            for (int i = 0; i < (c.first_page == c.last_page ? 1 : 2); i++) {
                p[i] = vmalloc_to_page(info->screen_base + idx[i] * PAGE_SIZE);
                p[i]->index = idx[i];
                list_add_tail(&p[i]->lru, &pagelist);
            }
            info->fbdefio->deferred_io(info, &pagelist);
            struct page *cur, *n;
            list_for_each_entry_safe(cur, n, &pagelist, lru)
                list_del_init(&cur->lru);
        }
        KEXPECT_EQ(be.n, 1, "%s", c.what);
        if (be.n == 1)
            KEXPECT(is_update(be.ev[0], c.want), "%s %lu..%lu: got %d,%d %dx%d", c.what,
                    c.first_page, c.last_page, be.ev[0].update.x, be.ev[0].update.y,
                    be.ev[0].update.width, be.ev[0].update.height);
    }
    disconnect_vfb();
}

KTEST(hvsim_xen_fb, a_full_ring_keeps_one_rectangle_and_bad_indexes_stay_in_it)
{
    KASSERT(xs_sim::active());
    struct fb_info *info = connect_vfb(nullptr);
    KASSERT(info, "no connected frame buffer");
    xs_sim::write("backend/vfb/1/0/request-update", "1");
    be_state("4");
    struct xenfb_page *page = be.page;

    // The back end takes nothing: 51 updates fill the ring, the next ones
    // merge into one rectangle that waits.
    be_reset_log(false);
    for (int i = 0; i < XENFB_OUT_RING_LEN; i++)
        fill(info, { i, 0, 1, 1 });
    KEXPECT_EQ(page->out_prod - page->out_cons, (u32)XENFB_OUT_RING_LEN);
    fill(info, { 0, 0, 1, 1 });
    fill(info, { 100, 200, 5, 5 });
    KEXPECT_EQ(page->out_prod - page->out_cons, (u32)XENFB_OUT_RING_LEN);
    be_take_all();
    KEXPECT_EQ(be.n, XENFB_OUT_RING_LEN);
    be_reset_log(true);
    hvsim::xen::remote_notify(be.remote);       // the handler flushes
    KEXPECT(sleep_until([] { return READ_ONCE(be.n) > 0; }, 60));
    KEXPECT_EQ(be.n, 1);
    KEXPECT(is_update(be.ev[0], { 0, 0, 105, 205 }), "got %d,%d %dx%d", be.ev[0].update.x,
            be.ev[0].update.y, be.ev[0].update.width, be.ev[0].update.height);

    // A consumer index ahead of the producer, or far behind it: the ring
    // counts as full, nothing is written, and the slots stay inside it.
    be_reset_log(false);
    u32 prod = page->out_prod;
    const u32 bad[] = { prod + 1, prod + 1000, prod - 52, prod - 0x80000000u };
    for (u32 cons : bad) {
        WRITE_ONCE(page->out_cons, cons);
        fill(info, { 7, 8, 1, 1 });
        hvsim::xen::remote_notify(be.remote);
        KEXPECT_EQ(READ_ONCE(page->out_prod), prod, "cons %u", cons);
    }
    // A back end that comes to its senses gets what accumulated.
    WRITE_ONCE(page->out_cons, prod);
    be_reset_log(true);
    hvsim::xen::remote_notify(be.remote);
    KEXPECT(sleep_until([] { return READ_ONCE(be.n) > 0; }, 60));
    KEXPECT(be.n == 1 && is_update(be.ev[0], { 7, 8, 1, 1 }), "%d events", be.n);
    disconnect_vfb();
}

KTEST(hvsim_xen_fb, modes_follow_the_back_ends_resize_feature)
{
    KASSERT(xs_sim::active());
    struct fb_info *info = connect_vfb(nullptr);
    KASSERT(info, "no connected frame buffer");
    xs_sim::write("backend/vfb/1/0/request-update", "1");
    struct {
        const char *resize;
        u32 xres, yres, bpp;
        int want;
    } cases[] = {
        { "0", 800, 600, 32, 0 },
        { "0", 640, 480, 32, -EINVAL },
        { "1", 640, 480, 32, 0 },
        { "1", 800, 600, 32, 0 },
        { "1", 1024, 768, 32, -EINVAL },      // larger than at start
        { "1", 640, 480, 16, -EINVAL },
        { "1", 0, 480, 32, -EINVAL },
    };
    for (auto &c : cases) {
        xs_sim::write("backend/vfb/1/0/feature-resize", c.resize);
        be_state("4");
        struct fb_var_screeninfo var = info->var;
        var.xres = c.xres;
        var.yres = c.yres;
        var.bits_per_pixel = c.bpp;
        KEXPECT_EQ(info->fbops->fb_check_var(&var, info), c.want, "resize %s %ux%u@%u", c.resize,
                   c.xres, c.yres, c.bpp);
    }

    // The page is the back end's to write: a depth it puts there is no
    // mode of this buffer's, and the buffer's own stays accepted.
    u8 shared_depth = be.page->depth;
    WRITE_ONCE(be.page->depth, 16);
    static const char *const resizes[] = { "0", "1" };
    static const u32 depths[] = { 16, 32 };
    for (const char *resize : resizes) {
        xs_sim::write("backend/vfb/1/0/feature-resize", resize);
        be_state("4");
        for (u32 bpp : depths) {
            struct fb_var_screeninfo var = info->var;
            var.bits_per_pixel = bpp;
            KEXPECT_EQ(info->fbops->fb_check_var(&var, info), (bpp == 32 ? 0 : -EINVAL),
                       "resize %s, %u bits with 16 in the page", resize, bpp);
        }
    }
    WRITE_ONCE(be.page->depth, shared_depth);

    // A mode set is announced before the next update.
    be_reset_log(true);
    struct fb_var_screeninfo var = info->var;
    var.xres = 640;
    var.yres = 480;
    KASSERT(info->fbops->fb_check_var(&var, info) == 0);
    KEXPECT_EQ(var.xres_virtual, 640u);
    KEXPECT_EQ(var.yres_virtual, 480u);
    info->var = var;
    KEXPECT_EQ(info->fbops->fb_set_par(info), 0);
    fill(info, { 0, 0, 2, 2 });
    KASSERT(be.n == 2, "%d events", be.n);
    const struct xenfb_resize &r = be.ev[0].resize;
    KEXPECT(r.type == XENFB_TYPE_RESIZE && r.width == 640 && r.height == 480 && r.stride == 3200 &&
                r.depth == 32 && r.offset == 0,
            "type %u %dx%d stride %d depth %d offset %d", r.type, r.width, r.height, r.stride,
            r.depth, r.offset);
    KEXPECT(is_update(be.ev[1], { 0, 0, 2, 2 }));

    // Colour registers: scaled to the 8-bit fields; none past the map.
    auto *pal = (const u32 *)info->pseudo_palette;
    KEXPECT_EQ(info->fbops->fb_setcolreg(5, 0xffff, 0, 0x8000, 0, info), 0);
    KEXPECT_EQ(pal[5], 0x00ff007fu);
    KEXPECT_EQ(info->fbops->fb_setcolreg(info->cmap.len, 0xffff, 0xffff, 0xffff, 0, info), 1);
    disconnect_vfb();
}

namespace {

struct sender_arg {
    struct fb_info *info;
    bool resize;        // announces a mode before each update
    atomic_t *ready;
};

// Both senders start together, so that their events race for the ring.
int sender(void *data)
{
    auto *a = (sender_arg *)data;
    atomic_inc(a->ready);
    while (atomic_read(a->ready) < 2)
        cpu_relax();
    for (int i = 0; i < 20000; i++) {
        if (a->resize)
            a->info->fbops->fb_set_par(a->info);
        fill(a->info, { a->resize ? 0 : 400, 0, 1, 1 });
    }
    return locking_ktest::wait_for_stop();
}

} // namespace

// A mode announcement and an update sent from two CPUs at once each get a
// slot of their own: every event sent (one notification each) reaches the
// back end, and the producer index counts them all.
KTEST(hvsim_xen_fb, events_racing_from_two_cpus_each_get_a_slot)
{
    KASSERT(xs_sim::active());
    KASSERT(num_online_cpus() >= 2, "needs two CPUs");
    struct fb_info *info = connect_vfb(nullptr);
    KASSERT(info, "no connected frame buffer");
    xs_sim::write("backend/vfb/1/0/request-update", "1");
    be_state("4");
    be_reset_log(true);
    {
        unsigned long flags;
        raw_spin_lock_irqsave(&be.lock, flags);
        be.notifies = be.taken = 0;
        raw_spin_unlock_irqrestore(&be.lock, flags);
    }
    u32 prod0 = READ_ONCE(be.page->out_prod);
    atomic_t ready = ATOMIC_INIT(0);
    sender_arg args[2] = { { info, true, &ready }, { info, false, &ready } };
    struct task_struct *t[2];
    int cpu = cpumask_first(cpu_online_mask);
    for (int i = 0; i < 2; i++) {
        t[i] = kthread_create(sender, &args[i], "vfb-send/%d", i);
        KASSERT(!IS_ERR(t[i]));
        kthread_bind(t[i], (unsigned int)cpu);
        cpu = cpumask_next(cpu, cpu_online_mask);
    }
    for (auto *task : t)
        wake_up_process(task);
    // Stopped only once both run: a thread stopped before it starts never
    // runs, and its partner would wait for it.
    KEXPECT(sleep_until([&] { return atomic_read(&ready) == 2; }, 60), "senders did not start");
    for (auto *task : t)
        kthread_stop(task);
    be_take_all();
    unsigned long flags;
    raw_spin_lock_irqsave(&be.lock, flags);
    unsigned long notifies = be.notifies, taken = be.taken;
    u32 sent = READ_ONCE(be.page->out_prod) - prod0;
    raw_spin_unlock_irqrestore(&be.lock, flags);
    KEXPECT(notifies >= 40000, "%lu notifications", notifies);
    KEXPECT_EQ((unsigned long)sent, notifies);
    KEXPECT_EQ(taken, notifies);
    disconnect_vfb();
}

extern "C" struct xenbus_driver xenfb_driver;

KTEST(hvsim_xen_fb, resume_connects_again_on_a_fresh_page)
{
    KASSERT(xs_sim::active());
    struct fb_info *info = connect_vfb(nullptr);
    KASSERT(info, "no connected frame buffer");
    xs_sim::write("backend/vfb/1/0/request-update", "1");
    be_state("4");
    be_reset_log(false);
    fill(info, { 1, 1, 1, 1 });
    struct xenfb_page *page = be.page;
    KEXPECT_EQ(page->out_prod, 1u);

    struct xenbus_device *xbdev = to_xenbus_device(info->device);
    KASSERT(xenfb_driver.resume(xbdev) == 0);
    KEXPECT(sleep_until([] { return node_is("device/vfb/0/state", "3"); }, 60));
    long port = node_long("device/vfb/0/event-channel");
    KEXPECT(port > 0, "port %ld", port);
    KEXPECT_EQ(page->out_prod, 0u);
    KEXPECT_EQ(page->mem_length, info->fix.smem_len);
    // Until the back end asks again on the new channel, drawing is not
    // even remembered.
    hvsim::xen::remote_close(be.remote);
    be.remote = hvsim::xen::remote_bind(0, (evtchn_port_t)port, be_notified, nullptr);
    KASSERT(be.remote > 0);
    fill(info, { 2, 2, 1, 1 });
    KEXPECT_EQ(page->out_prod, 0u, "an update before the back end asked");
    be_state("4");
    KEXPECT(sleep_until([] { return node_is("device/vfb/0/state", "4"); }, 60));
    be_state("4");
    be_reset_log(true);
    fill(info, { 3, 3, 1, 1 });
    KEXPECT(be.n == 1 && is_update(be.ev[0], { 3, 3, 1, 1 }), "%d events", be.n);
    disconnect_vfb();
}

namespace {

struct drawer_arg {
    struct fb_info *info;
    atomic_t fills;
};

int drawer(void *data)
{
    auto *a = (drawer_arg *)data;
    while (!kthread_should_stop()) {
        fill(a->info, { 5, 5, 1, 1 });
        atomic_inc(&a->fills);
    }
    return 0;
}

} // namespace

// A resume refills the shared page while another CPU draws: no sender is
// still inside the ring once the channel is unbound (it would notify an
// unbound channel, a warning), nor moves the new page's producer index.
KTEST(hvsim_xen_fb, drawing_during_a_resume_leaves_the_fresh_page_alone)
{
    KASSERT(xs_sim::active());
    KASSERT(num_online_cpus() >= 2, "needs two CPUs");
    struct fb_info *info = connect_vfb(nullptr);
    KASSERT(info, "no connected frame buffer");
    struct xenbus_device *xbdev = to_xenbus_device(info->device);
    xs_sim::write("backend/vfb/1/0/request-update", "1");
    be_state("4");
    be_reset_log(true);
    drawer_arg a = { info, ATOMIC_INIT(0) };
    struct task_struct *t = kthread_create(drawer, &a, "vfb-draw");
    KASSERT(!IS_ERR(t));
    wake_up_process(t);
    int stale = 0;
    for (int round = 0; round < 100; round++) {
        // The drawer is sending on a live connection when the resume comes.
        int seen = atomic_read(&a.fills);
        if (!sleep_until([&] { return atomic_read(&a.fills) > seen + 50; }, 60))
            break;
        KASSERT(xenfb_driver.resume(xbdev) == 0);
        // A few more fills after it: a late writer would have finished.
        seen = atomic_read(&a.fills);
        KEXPECT(sleep_until([&] { return atomic_read(&a.fills) > seen + 5; }, 60));
        if (READ_ONCE(be.page->out_prod) != 0)
            stale++;
        // Connected again, with updates asked for on the new channel.
        long port = node_long("device/vfb/0/event-channel");
        hvsim::xen::remote_close(be.remote);
        be.remote = hvsim::xen::remote_bind(0, (evtchn_port_t)port, be_notified, nullptr);
        KASSERT(be.remote > 0);
        be_state("4");
        KEXPECT(sleep_until([] { return node_is("device/vfb/0/state", "4"); }, 60));
        be_state("4");
    }
    kthread_stop(t);
    KEXPECT_EQ(stale, 0);
    disconnect_vfb();
}

KTEST(hvsim_xen_fb, videoram_from_the_back_end_only_lowers_the_size)
{
    KASSERT(xs_sim::active());
    struct {
        const char *videoram;
        u32 want;
    } cases[] = {
        { "0", 1920000 },           // nothing fits: 800 x 600 after all
        { "-5", 2 * 1024 * 1024 },  // no size
        { "many", 2 * 1024 * 1024 },
        { "4096", 2 * 1024 * 1024 },  // more than the parameter allows
    };
    for (auto &c : cases) {
        struct fb_info *info = connect_vfb(c.videoram);
        KEXPECT(info, "videoram %s: no connected frame buffer", c.videoram);
        if (info) {
            KEXPECT_EQ(info->fix.smem_len, c.want, "videoram %s", c.videoram);
            KEXPECT_EQ(be.page->mem_length, c.want, "videoram %s", c.videoram);
            KEXPECT_EQ(info->var.xres, 800u, "videoram %s", c.videoram);
        }
        disconnect_vfb();
    }
}

namespace {

constexpr const char *VFB_DEVDIR = "/ktvfb_dev";

struct file_writer_arg {
    struct file *f;
    const char *buf;
    size_t len;
    atomic_t written, refused;
};

// Writes through the open file until stopped; counts the writes that went
// in and the ones refused because the device went.
int file_writer(void *data)
{
    auto *a = (file_writer_arg *)data;
    while (!kthread_should_stop()) {
        loff_t pos = 0;
        ssize_t r;
        {
            ktest_fs::kernel_ds ds;
            r = vfs_write(a->f, as_user_ptr(a->buf), a->len, &pos);
        }
        atomic_inc(r == -ENODEV ? &a->refused : &a->written);
        cond_resched();
    }
    return 0;
}

} // namespace

// The device is removed while a file is open on its frame buffer (and, with
// a second CPU, while a write through it draws into the memory and
// refreshes): the record and the memory stay until the file's last
// reference goes, writes after the removal are refused, and no refresh
// reaches the unbound channel (a warning).
KTEST(hvsim_xen_fb, removal_leaves_the_frame_buffer_to_an_open_file)
{
    KASSERT(xs_sim::active());
    ktest_fs::mounted_fs dev(VFB_DEVDIR, "devtmpfs");
    KASSERT(dev.ok());
    struct fb_info *info = connect_vfb(nullptr);
    KASSERT(info, "no connected frame buffer");
    xs_sim::write("backend/vfb/1/0/request-update", "1");
    be_state("4");
    be_reset_log(true);
    char path[64];
    snprintf(path, sizeof(path), "%s/fb%d", VFB_DEVDIR, info->node);
    struct file *f = filp_open(path, O_RDWR, 0);
    KASSERT(!IS_ERR(f), "%s: %ld", path, PTR_ERR(f));
    const size_t record_size = ksize(info);
    struct xenbus_device *xbdev = to_xenbus_device(info->device);

    file_writer_arg a = { f, nullptr, 256 * 1024, ATOMIC_INIT(0), ATOMIC_INIT(0) };
    char *buf = (char *)vzalloc(a.len);
    KASSERT(buf);
    a.buf = buf;
    struct task_struct *t = nullptr;
    if (num_online_cpus() >= 2) {
        t = kthread_create(file_writer, &a, "vfb-write");
        KASSERT(!IS_ERR(t));
        kthread_bind(t, (unsigned int)cpumask_next(cpumask_first(cpu_online_mask), cpu_online_mask));
        wake_up_process(t);
        KEXPECT(sleep_until([&] { return atomic_read(&a.written) >= 3; }, 60),
                "the writer did not write");
    }

    KEXPECT_EQ(xenfb_driver.remove(xbdev), 0);
    // A record freed here would come back first to allocations of its size
    // on this CPU.
    void *probe[16];
    bool reused = false;
    for (auto &p : probe) {
        p = kmalloc(record_size, GFP_KERNEL);
        reused |= p == info;
    }
    for (auto *p : probe)
        kfree(p);
    KEXPECT(!reused, "the frame buffer was freed while a file held it");
    if (!reused) {
        loff_t pos = 0;
        ktest_fs::kernel_ds ds;
        KEXPECT_EQ(vfs_write(f, as_user_ptr((const char *)buf), 4, &pos), (ssize_t)-ENODEV);
    }
    if (t) {
        KEXPECT(sleep_until([&] { return atomic_read(&a.refused) >= 1; }, 60),
                "the writer was never refused");
        kthread_stop(t);
    }
    // A record freed under the file is not touched again.
    if (!reused) {
        filp_close(f, nullptr);
        flush_delayed_fput();
    }
    vfree(buf);
    disconnect_vfb();
}
