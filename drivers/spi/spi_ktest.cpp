// SPI core over a loopback controller: received bytes are the bytes last
// sent plus one, and a transfer may be finished later by a helper thread as
// an interrupt would. Devices and board tables, chip select, validation of
// bad messages, the queue from every CPU at once, the bus lock,
// write-then-read, the queue's stop and failure paths, and devices made
// from the ACPI children of a master's companion.
#include <tovra/spi/spi.h>
#include <tovra/atomic.h>
#include <tovra/completion.h>
#include <tovra/errno.h>
#include <tovra/kthread.h>
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/platform_device.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/wait.h>
#include <trace/events/spi.h>
#include <tovra/rcupdate.h>
#include <tovra/unaligned.h>
#include "../acpi/ktest_aml.h"
#include "../acpi/ktest_acpi.h"

namespace {

constexpr u32 lb_max_hz = 10000000;
constexpr u32 lb_min_hz = 1000;

struct lb_state {
    struct spi_master *master;
    u8 echo[256];
    unsigned int echo_len;
    // Chip-select line levels seen, in order: 'L' low, 'H' high.
    char cs_log[64];
    unsigned int cs_n;
    bool cs_level[4];
    atomic_t transfers, in_flight, overlap, off_pump;
    atomic_t prepares, unprepares;
    int fail_prepare;               // errors the next prepares return
    u32 last_speed;
    u8 last_bpw;
    const void *last_tx;
    // Transfers handed to the finisher instead of done at once.
    bool deferred;
    bool hold;                      // the finisher waits for release
    struct spi_transfer *pending;
    wait_queue_head_t wq;
    struct task_struct *finisher;
};

lb_state *lb_of(struct spi_master *m)
{
    return *(lb_state **)spi_master_get_devdata(m);
}

void lb_set_cs(struct spi_device *spi, bool level)
{
    lb_state *lb = lb_of(spi->master);
    lb->cs_level[spi->chip_select] = level;
    if (lb->cs_n < sizeof(lb->cs_log) - 1)
        lb->cs_log[lb->cs_n++] = level ? 'H' : 'L';
}

void lb_move(lb_state *lb, struct spi_transfer *t)
{
    if (t->tx_buf) {
        const unsigned int n = min(t->len, (unsigned int)sizeof(lb->echo));
        if (t->rx_buf)
            for (unsigned int i = 0; i < t->len; i++)
                ((u8 *)t->rx_buf)[i] = (u8)(((const u8 *)t->tx_buf)[i] + 1);
        memcpy(lb->echo, t->tx_buf, n);
        lb->echo_len = n;
    } else if (t->rx_buf) {
        for (unsigned int i = 0; i < t->len; i++)
            ((u8 *)t->rx_buf)[i] = lb->echo_len ? (u8)(lb->echo[i % lb->echo_len] + 1) : 0xee;
    }
}

int lb_transfer_one(struct spi_master *m, struct spi_device *spi, struct spi_transfer *t)
{
    lb_state *lb = lb_of(m);
    if (atomic_inc_return(&lb->in_flight) != 1)
        atomic_inc(&lb->overlap);
    if (current != m->kworker_task)
        atomic_inc(&lb->off_pump);
    atomic_inc(&lb->transfers);
    lb->last_speed = t->speed_hz;
    lb->last_bpw = t->bits_per_word;
    lb->last_tx = t->tx_buf;
    if (READ_ONCE(lb->deferred)) {
        unsigned long flags;
        spin_lock_irqsave(&lb->wq.lock, flags);
        lb->pending = t;
        wake_up_locked(&lb->wq);
        spin_unlock_irqrestore(&lb->wq.lock, flags);
        return 1;
    }
    lb_move(lb, t);
    atomic_dec(&lb->in_flight);
    return 0;
}

bool lb_take(lb_state *lb, struct spi_transfer **t)
{
    unsigned long flags;
    spin_lock_irqsave(&lb->wq.lock, flags);
    *t = READ_ONCE(lb->hold) ? nullptr : lb->pending;
    if (*t)
        lb->pending = nullptr;
    spin_unlock_irqrestore(&lb->wq.lock, flags);
    return *t != nullptr;
}

// Finishes deferred transfers from its own context.
int lb_finisher(void *arg)
{
    auto *lb = (lb_state *)arg;
    while (!kthread_should_stop()) {
        struct spi_transfer *t = nullptr;
        wait_event_interruptible(lb->wq, lb_take(lb, &t) || kthread_should_stop());
        if (!t)
            continue;
        lb_move(lb, t);
        atomic_dec(&lb->in_flight);
        spi_finalize_current_transfer(lb->master);
    }
    return 0;
}

int lb_prepare(struct spi_master *m)
{
    lb_state *lb = lb_of(m);
    atomic_inc(&lb->prepares);
    if (lb->fail_prepare) {
        lb->fail_prepare--;
        return -EIO;
    }
    return 0;
}

int lb_unprepare(struct spi_master *m)
{
    atomic_inc(&lb_of(m)->unprepares);
    return 0;
}

struct lb_fixture {
    struct platform_device *pdev = nullptr;
    struct spi_master *master = nullptr;
    lb_state *lb = nullptr;
    bool ok = false;

    explicit lb_fixture(int bus_num = -1, u16 flags = 0, struct acpi_device *companion = nullptr)
    {
        static atomic_t seq;
        struct platform_device_info info = {};
        info.name = "ktest-spi-lb";
        info.id = atomic_inc_return(&seq);
        info.acpi_node = companion;
        pdev = platform_device_register_full(&info);
        if (IS_ERR(pdev)) {
            pdev = nullptr;
            return;
        }
        lb = (lb_state *)kzalloc(sizeof(lb_state), GFP_KERNEL);
        master = spi_alloc_master(&pdev->dev, sizeof(lb_state *));
        if (!lb || !master)
            return;
        *(lb_state **)spi_master_get_devdata(master) = lb;
        lb->master = master;
        init_waitqueue_head(&lb->wq);
        lb->finisher = kthread_run(lb_finisher, lb, "ktest-spi-fin");
        if (IS_ERR(lb->finisher)) {
            lb->finisher = nullptr;
            return;
        }
        get_task_struct(lb->finisher);
        master->bus_num = (s16)bus_num;
        master->num_chipselect = 4;
        master->mode_bits = SPI_CLOCK_PHASE | SPI_CLOCK_POLARITY | SPI_CHIPSELECT_HIGH |
                            SPI_LOOPBACK | SPI_THREE_WIRE | SPI_TX_TWO_LINES | SPI_RX_TWO_LINES;
        master->bits_per_word_mask = SPI_BPW_MASK(8) | SPI_BPW_MASK(16);
        master->max_speed_hz = lb_max_hz;
        master->min_speed_hz = lb_min_hz;
        master->flags = flags;
        master->set_cs = lb_set_cs;
        master->transfer_one = lb_transfer_one;
        master->prepare_transfer_hardware = lb_prepare;
        master->unprepare_transfer_hardware = lb_unprepare;
        if (spi_register_master(master)) {
            spi_master_put(master);
            master = nullptr;
            return;
        }
        ok = true;
    }

    ~lb_fixture()
    {
        if (master && ok)
            spi_unregister_master(master);
        else if (master)
            spi_master_put(master);
        if (lb && lb->finisher) {
            kthread_stop(lb->finisher);
            put_task_struct(lb->finisher);
        }
        kfree(lb);
        if (pdev)
            platform_device_unregister(pdev);
    }

    struct spi_device *add(u16 cs, u32 hz = 50000000, u16 mode = 0)
    {
        struct spi_board_info bi = {};
        strlcpy(bi.modalias, "ktest-lb", sizeof(bi.modalias));
        bi.chip_select = cs;
        bi.max_speed_hz = hz;
        bi.mode = mode;
        return spi_new_device(master, &bi);
    }

    void clear_cs_log()
    {
        lb->cs_n = 0;
        memset(lb->cs_log, 0, sizeof(lb->cs_log));
    }
};

atomic_t probes;

int lb_drv_probe(struct spi_device *spi)
{
    atomic_inc(&probes);
    return 0;
}

int lb_drv_remove(struct spi_device *)
{
    return 0;
}

const struct spi_device_id lb_ids[] = {
    { "ktest-other", 1 },
    { "ktest-lb", 7 },
    { "", 0 },
};

struct spi_driver lb_driver = {
    .id_table = lb_ids,
    .probe = lb_drv_probe,
    .remove = lb_drv_remove,
    .driver = { .name = "ktest-lb-driver" },
};

} // namespace

// Bus numbers, chip selects, board tables, the driver's ID table, the mode
// checks of setup.
KTEST(spi, masters_devices_and_setup)
{
    lb_fixture a, b;
    KASSERT(a.ok && b.ok);
    KEXPECT(a.master->bus_num <= 32766 && a.master->bus_num > 0);
    KEXPECT_EQ(b.master->bus_num, a.master->bus_num - 1);
    KEXPECT_EQ(spi_busnum_to_master((u16)a.master->bus_num), a.master);
    spi_master_put(a.master);

    KASSERT(spi_register_driver(&lb_driver) == 0);
    atomic_set(&probes, 0);
    struct spi_device *d0 = a.add(0);
    KASSERT(d0);
    char name[32];
    snprintf(name, sizeof(name), "spi%d.0", a.master->bus_num);
    KEXPECT_EQ(strcmp(dev_name(&d0->dev), name), 0, "%s", dev_name(&d0->dev));
    KEXPECT_EQ(atomic_read(&probes), 1);
    KEXPECT(spi_get_device_id(d0) && spi_get_device_id(d0)->driver_data == 7);
    KEXPECT_EQ(d0->bits_per_word, 8);
    KEXPECT_EQ(d0->cs_gpio, -ENOENT);
    KEXPECT_EQ(a.add(0), (struct spi_device *)nullptr, "chip select taken");
    KEXPECT_EQ(a.add(4), (struct spi_device *)nullptr, "chip select past the master's");
    KEXPECT_EQ(a.add(256), (struct spi_device *)nullptr, "chip select past 8 bits");
    struct spi_device *other_bus = b.add(0);
    KEXPECT(other_bus != nullptr, "the same chip select on another master");

    // A board entry waits for its master's number.
    constexpr u16 fixed_bus = 3277;
    struct spi_board_info bi = {};
    strlcpy(bi.modalias, "ktest-lb", sizeof(bi.modalias));
    bi.bus_num = fixed_bus;
    bi.chip_select = 2;
    bi.max_speed_hz = 1000000;
    KEXPECT_EQ(spi_register_board_info(&bi, 1), 0);
    {
        lb_fixture fixed(fixed_bus);
        KASSERT(fixed.ok);
        snprintf(name, sizeof(name), "spi%u.2", fixed_bus);
        struct device *dev = bus_find_device_by_name(&spi_bus_type, nullptr, name);
        KEXPECT(dev != nullptr, "%s made from the board table", name);
        if (dev) {
            KEXPECT_EQ(to_spi_device(dev)->max_speed_hz, 1000000u);
            put_device(dev);
        }
        KEXPECT_EQ(atomic_read(&probes), 3);
    }

    struct {
        const char *what;
        u16 mode;
        int ret;
        u16 mode_after;
    } setups[] = {
        { "mode 3, chip select high", SPI_CLOCK_PHASE | SPI_CLOCK_POLARITY | SPI_CHIPSELECT_HIGH, 0,
          SPI_CLOCK_PHASE | SPI_CLOCK_POLARITY | SPI_CHIPSELECT_HIGH },
        { "dual and quad transmit", SPI_TX_TWO_LINES | SPI_TX_FOUR_LINES, -EINVAL, 0 },
        { "dual and quad receive", SPI_RX_TWO_LINES | SPI_RX_FOUR_LINES, -EINVAL, 0 },
        { "three-wire dual", SPI_THREE_WIRE | SPI_RX_TWO_LINES, -EINVAL, 0 },
        { "quad the master lacks is dropped", SPI_RX_FOUR_LINES | SPI_CLOCK_PHASE, 0,
          SPI_CLOCK_PHASE },
        { "lsb first the master lacks", SPI_LEAST_BIT_FIRST, -EINVAL, 0 },
    };
    for (auto &s : setups) {
        d0->mode = s.mode;
        d0->bits_per_word = 0;
        KEXPECT_EQ(spi_setup(d0), s.ret, "%s", s.what);
        if (!s.ret) {
            KEXPECT_EQ(d0->mode, s.mode_after, "%s", s.what);
            KEXPECT_EQ(d0->bits_per_word, 8, "%s", s.what);
        }
    }
    d0->mode = 0;
    spi_unregister_driver(&lb_driver);
}

namespace {
struct sync_case {
    struct spi_message m;
    struct spi_transfer t[3];
    u8 tx0[4], rx1[6], tx2[2], rx2[2];
};
} // namespace

// One message of a transmit, a receive and a full-duplex transfer: data,
// lengths, the chip select toggled on cs_change and kept after a message
// whose last transfer asks so, inverted for active-high devices; speeds
// and word sizes inherited from the device, capped at the master's.
KTEST(spi, sync_transfers_and_chip_select)
{
    lb_fixture f;
    KASSERT(f.ok);
    struct spi_device *spi = f.add(1, 50000000);
    KASSERT(spi);
    auto *c = (sync_case *)kzalloc(sizeof(sync_case), GFP_KERNEL);
    KASSERT(c);
    memcpy(c->tx0, "\x10\x20\x30\x40", 4);
    c->tx2[0] = 0x7f;
    c->tx2[1] = 0x80;
    spi_message_init(&c->m);
    c->t[0].tx_buf = c->tx0;
    c->t[0].len = 4;
    c->t[0].cs_change = 1;
    c->t[1].rx_buf = c->rx1;
    c->t[1].len = 6;
    c->t[2].tx_buf = c->tx2;
    c->t[2].rx_buf = c->rx2;
    c->t[2].len = 2;
    c->t[2].speed_hz = 2000000;
    for (auto &t : c->t)
        spi_message_add_tail(&t, &c->m);
    f.clear_cs_log();
    KEXPECT_EQ(spi_sync(spi, &c->m), 0);
    KEXPECT_EQ(c->m.actual_length, 12u);
    KEXPECT_EQ(c->m.frame_length, 12u);
    const u8 want_rx1[6] = { 0x11, 0x21, 0x31, 0x41, 0x11, 0x21 };
    KEXPECT_EQ(memcmp(c->rx1, want_rx1, 6), 0);
    KEXPECT(c->rx2[0] == 0x80 && c->rx2[1] == 0x81);
    KEXPECT_EQ(c->t[0].speed_hz, lb_max_hz, "0 Hz takes the device's, capped at the master's");
    KEXPECT_EQ(c->t[2].speed_hz, 2000000u);
    KEXPECT_EQ(c->t[1].bits_per_word, 8);
    // Selected (low), toggled after the first transfer, released at the end.
    KEXPECT_EQ(strcmp(f.lb->cs_log, "LHLH"), 0, "%s", f.lb->cs_log);
    KEXPECT(f.lb->cs_level[1]);

    // cs_change on the last transfer keeps the chip selected.
    c->t[0].cs_change = 0;
    c->t[2].cs_change = 1;
    f.clear_cs_log();
    KEXPECT_EQ(spi_sync(spi, &c->m), 0);
    KEXPECT_EQ(strcmp(f.lb->cs_log, "L"), 0, "%s", f.lb->cs_log);
    KEXPECT(!f.lb->cs_level[1]);

    // An active-high device: the same message with the levels inverted.
    spi->mode = SPI_CHIPSELECT_HIGH;
    KEXPECT_EQ(spi_setup(spi), 0);
    c->t[2].cs_change = 0;
    f.clear_cs_log();
    KEXPECT_EQ(spi_sync(spi, &c->m), 0);
    KEXPECT_EQ(strcmp(f.lb->cs_log, "HL"), 0, "%s", f.lb->cs_log);
    KEXPECT_EQ(atomic_read(&f.lb->off_pump), 0);
    kfree(c);
}

// Messages the core refuses before the controller sees them.
KTEST(spi, bad_messages_are_refused)
{
    lb_fixture f, half(-1, SPI_MASTER_HALF);
    KASSERT(f.ok && half.ok);
    struct spi_device *spi = f.add(0, 1000000);
    struct spi_device *hspi = half.add(0, 1000000);
    KASSERT(spi && hspi);
    static u8 tx[8], rx[8];
    struct {
        const char *what;
        unsigned int len;
        bool tx, rx;
        u8 bpw;
        u32 hz;
        u8 tx_nbits;
        bool half_duplex;
        bool no_complete;
        bool empty;
        bool huge_pair;
    } cases[] = {
        { "no transfers", 0, false, false, 0, 0, 0, false, false, true, false },
        { "no completion", 4, true, false, 0, 0, 0, false, true, false, false },
        { "40 bits per word", 5, true, false, 40, 0, 0, false, false, false, false },
        { "12 bits per word the mask lacks", 2, true, false, 12, 0, 0, false, false, false, false },
        { "odd length of 16-bit words", 3, true, false, 16, 0, 0, false, false, false, false },
        { "above the master's speed", 4, true, false, 0, lb_max_hz + 1, 0, false, false, false, false },
        { "below the master's speed", 4, true, false, 0, lb_min_hz - 1, 0, false, false, false, false },
        { "three lanes", 4, true, false, 0, 0, 3, false, false, false, false },
        { "dual without the dual mode", 4, true, false, 0, 0, 2, false, false, false, false },
        { "both buffers on a half-duplex master", 4, true, true, 0, 0, 0, true, false, false, false },
        { "lengths that wrap the frame", 0x80000000u, false, false, 0, 0, 0, false, false, false, true },
    };
    for (auto &c : cases) {
        struct spi_message m;
        struct spi_transfer t[2] = {};
        spi_message_init(&m);
        if (!c.empty) {
            t[0].len = c.len;
            t[0].tx_buf = c.tx ? tx : nullptr;
            t[0].rx_buf = c.rx ? rx : nullptr;
            t[0].bits_per_word = c.bpw;
            t[0].speed_hz = c.hz;
            t[0].tx_nbits = c.tx_nbits;
            spi_message_add_tail(&t[0], &m);
            if (c.huge_pair) {
                t[1].len = c.len;
                spi_message_add_tail(&t[1], &m);
            }
        }
        struct spi_device *dev = c.half_duplex ? hspi : spi;
        const int before = atomic_read(&f.lb->transfers) + atomic_read(&half.lb->transfers);
        if (c.no_complete)
            KEXPECT_EQ(spi_async(dev, &m), -EINVAL, "%s", c.what);
        else
            KEXPECT_EQ(spi_sync(dev, &m), -EINVAL, "%s", c.what);
        KEXPECT_EQ(atomic_read(&f.lb->transfers) + atomic_read(&half.lb->transfers), before,
                   "%s", c.what);
    }
    KEXPECT_EQ(spi_write_then_read(spi, tx, 0, rx, 0), -EINVAL);
    KEXPECT_EQ(spi_write_then_read(spi, tx, 0xffffffffu, rx, 2), -EINVAL);
    // Still serving good messages.
    KEXPECT_EQ(spi_write_then_read(spi, "\x01\x02", 2, rx, 2), 0);
    KEXPECT(rx[0] == 2 && rx[1] == 3);
}

namespace {

constexpr int msgs_per_thread = 48;
constexpr int in_flight = 8;

struct async_thread;

struct async_msg {
    struct spi_message m;
    struct spi_transfer t;
    u8 tx[16], rx[16];
    int seq;
    async_thread *owner;
    bool finished;                  // the completion's last touch of the record
};

struct async_run {
    struct spi_device *spi;
    atomic_t done, bad_data, bad_order, bad_status, finished;
};

struct async_thread {
    async_run *run;
    int id;
    int next_done;                  // written by the completions only
    atomic_t outstanding;
    struct completion slot;
};

void async_complete(void *ctx)
{
    auto *am = (async_msg *)ctx;
    async_thread *at = am->owner;
    async_run *r = at->run;
    // One submitter's messages complete in the order they were queued.
    if (am->seq != at->next_done)
        atomic_inc(&r->bad_order);
    at->next_done = am->seq + 1;
    smp_store_release(&am->finished, true);
    atomic_inc(&r->done);
    atomic_dec(&at->outstanding);
    complete(&at->slot);
}

int async_submitter(void *arg)
{
    auto *at = (async_thread *)arg;
    async_run *r = at->run;
    auto *msgs = (async_msg *)kcalloc(in_flight, sizeof(async_msg), GFP_KERNEL);
    if (!msgs) {
        atomic_inc(&r->bad_status);
        atomic_inc(&r->finished);
        return 0;
    }
    for (int seq = 0; seq < msgs_per_thread; seq++) {
        async_msg *am = &msgs[seq % in_flight];
        if (seq >= in_flight) {
            // The slot's previous message must be done: check it first.
            while (!smp_load_acquire(&am->finished))
                wait_for_completion(&at->slot);
            if (am->m.status)
                atomic_inc(&r->bad_status);
            for (int i = 0; i < 16; i++)
                if (am->rx[i] != (u8)(am->tx[i] + 1))
                    atomic_inc(&r->bad_data);
        }
        spi_message_init(&am->m);
        am->t = {};
        am->seq = seq;
        am->finished = false;
        for (int i = 0; i < 16; i++)
            am->tx[i] = (u8)(at->id * 16 + seq + i);
        memset(am->rx, 0, sizeof(am->rx));
        am->t.tx_buf = am->tx;
        am->t.rx_buf = am->rx;
        am->t.len = 16;
        spi_message_add_tail(&am->t, &am->m);
        am->m.complete = async_complete;
        am->m.context = am;
        am->owner = at;
        atomic_inc(&at->outstanding);
        int err = (seq % 3 == 2) ? spi_async_locked(r->spi, &am->m) : spi_async(r->spi, &am->m);
        if (err) {
            atomic_dec(&at->outstanding);
            atomic_inc(&r->bad_status);
            am->finished = true;
            am->m.status = err;
        }
        if (seq % 5 == 4) {
            // A synchronous user and write-then-read between the async ones.
            u8 out[3] = { (u8)seq, (u8)at->id, 9 }, in[5];
            if (spi_write_then_read(r->spi, out, 3, in, 5) ||
                in[0] != (u8)(seq + 1) || in[1] != (u8)(at->id + 1) || in[3] != (u8)(seq + 1))
                atomic_inc(&r->bad_data);
        }
    }
    while (atomic_read(&at->outstanding))
        wait_for_completion(&at->slot);
    for (int k = 0; k < in_flight; k++) {
        async_msg *am = &msgs[k];
        if (am->m.status)
            atomic_inc(&r->bad_status);
        for (int i = 0; i < 16; i++)
            if (am->rx[i] != (u8)(am->tx[i] + 1))
                atomic_inc(&r->bad_data);
    }
    kfree(msgs);
    atomic_inc(&r->finished);
    return 0;
}

} // namespace

// Every online CPU keeps several asynchronous messages in flight, with
// synchronous write-then-reads between them, once with transfers done at
// once and once finished later from the controller's helper thread: every
// message completes with its own data, and the controller is only ever
// entered from the pump thread, one transfer at a time.
KTEST(spi, async_from_all_cpus)
{
    for (int deferred = 0; deferred < 2; deferred++) {
        lb_fixture f;
        KASSERT(f.ok);
        f.lb->deferred = deferred;
        auto *r = (async_run *)kzalloc(sizeof(async_run), GFP_KERNEL);
        auto *ats = (async_thread *)kcalloc(NR_CPUS, sizeof(async_thread), GFP_KERNEL);
        KASSERT(r && ats);
        r->spi = f.add(0, 1000000);
        KASSERT(r->spi);
        struct task_struct *tasks[NR_CPUS];
        int n = locking_ktest::make_bound_per_cpu(tasks, NR_CPUS, 1, [&](int i, int cpu) {
            ats[i].run = r;
            ats[i].id = i;
            init_completion(&ats[i].slot);
            return kthread_create(async_submitter, &ats[i], "ktest-spi/%d", cpu);
        });
        KASSERT(n > 0);
        locking_ktest::wake_all(tasks, n);
        KEXPECT(sleep_until([&] { return atomic_read(&r->finished) == n; }, 120));
        KEXPECT_EQ(atomic_read(&r->done), n * msgs_per_thread, "deferred %d", deferred);
        KEXPECT_EQ(atomic_read(&r->bad_data), 0, "deferred %d", deferred);
        KEXPECT_EQ(atomic_read(&r->bad_status), 0, "deferred %d", deferred);
        KEXPECT_EQ(atomic_read(&r->bad_order), 0, "deferred %d", deferred);
        KEXPECT_EQ(atomic_read(&f.lb->overlap), 0, "deferred %d", deferred);
        KEXPECT_EQ(atomic_read(&f.lb->off_pump), 0, "deferred %d", deferred);
        // Each idle spell of the pump gave the hardware back.
        KEXPECT(sleep_until([&] { return !f.master->busy; }, 30));
        KEXPECT_EQ(atomic_read(&f.lb->prepares), atomic_read(&f.lb->unprepares));
        kfree(ats);
        kfree(r);
    }
}

namespace {
// A message of one transfer that completes `done` when it is asynchronous.
struct one_transfer {
    struct spi_transfer t = {};
    struct spi_message m;
    struct completion done;
    one_transfer(const void *tx, void *rx, unsigned int len)
    {
        t.tx_buf = tx;
        t.rx_buf = rx;
        t.len = len;
        spi_message_init(&m);
        spi_message_add_tail(&t, &m);
        init_completion(&done);
        arm();
    }
    // Again after a synchronous call, which puts its own hook in.
    void arm()
    {
        m.complete = [](void *c) { complete((struct completion *)c); };
        m.context = &done;
    }
};
} // namespace

// One user holds the bus: others' asynchronous submissions are refused,
// the holder's locked calls go through.
KTEST(spi, bus_lock)
{
    lb_fixture f;
    KASSERT(f.ok);
    struct spi_device *spi = f.add(0, 1000000);
    KASSERT(spi);
    u8 tx[2] = { 5, 6 }, rx[2] = {};
    one_transfer o(tx, rx, 2);
    struct spi_message &m = o.m;
    struct completion &done = o.done;

    spi_bus_lock(f.master);
    KEXPECT_EQ(spi_async(spi, &m), -EBUSY);
    KEXPECT_EQ(spi_async_locked(spi, &m), 0);
    wait_for_completion(&done);
    KEXPECT_EQ(m.status, 0);
    KEXPECT(rx[0] == 6 && rx[1] == 7);
    KEXPECT_EQ(spi_sync_locked(spi, &m), 0);
    spi_bus_unlock(f.master);
    o.arm();
    KEXPECT_EQ(spi_async(spi, &m), 0);
    wait_for_completion(&done);
    KEXPECT_EQ(m.status, 0);
}

// write-then-read within and beyond the shared 64-byte buffer.
KTEST(spi, write_then_read_sizes)
{
    lb_fixture f;
    KASSERT(f.ok);
    struct spi_device *spi = f.add(0, 1000000);
    KASSERT(spi);
    struct {
        unsigned int n_tx, n_rx;
    } cases[] = { { 1, 1 }, { 32, 32 }, { 40, 30 }, { 0, 100 }, { 200, 0 }, { 3, 61 } };
    u8 *tx = (u8 *)kmalloc(256, GFP_KERNEL), *rx = (u8 *)kmalloc(256, GFP_KERNEL);
    KASSERT(tx && rx);
    for (auto &c : cases) {
        for (unsigned int i = 0; i < 256; i++)
            tx[i] = (u8)(i * 3 + c.n_tx);
        memset(rx, 0, 256);
        KEXPECT_EQ(spi_write_then_read(spi, tx, c.n_tx, rx, c.n_rx), 0, "%u+%u", c.n_tx, c.n_rx);
        bool good = true;
        for (unsigned int i = 0; i < c.n_rx; i++) {
            // Without a transmit part the echo is what the last call sent.
            u8 want = c.n_tx ? (u8)(tx[i % c.n_tx] + 1) : rx[i];
            good = good && rx[i] == want;
        }
        KEXPECT(good, "%u+%u", c.n_tx, c.n_rx);
        KEXPECT(rx[c.n_rx] == 0, "%u+%u: nothing past the receive part", c.n_tx, c.n_rx);
    }
    kfree(tx);
    kfree(rx);
}

// A queue that stays busy cannot be stopped (it gives up after its tries);
// once idle it stops, refuses messages, and starts again. A message whose
// hardware preparation fails completes with the error.
KTEST(spi, queue_stop_and_failures)
{
    lb_fixture f;
    KASSERT(f.ok);
    struct spi_device *spi = f.add(0, 1000000);
    KASSERT(spi);
    f.lb->deferred = true;
    WRITE_ONCE(f.lb->hold, true);
    u8 tx[4] = { 1, 2, 3, 4 }, rx[4];
    one_transfer o(tx, rx, 4);
    struct spi_message &m = o.m;
    struct completion &done = o.done;
    KASSERT(spi_async(spi, &m) == 0);
    KEXPECT(sleep_until([&] { return atomic_read(&f.lb->transfers) == 1; }, 30));
    KEXPECT_EQ(spi_master_suspend(f.master), -EBUSY);
    KEXPECT(f.master->running);
    KEXPECT(!completion_done(&done));
    WRITE_ONCE(f.lb->hold, false);
    wake_up(&f.lb->wq);
    wait_for_completion(&done);
    KEXPECT_EQ(m.status, 0);
    KEXPECT_EQ(m.actual_length, 4u);

    KEXPECT_EQ(spi_master_suspend(f.master), 0);
    KEXPECT_EQ(spi_async(spi, &m), -ESHUTDOWN);
    KEXPECT_EQ(spi_master_resume(f.master), 0);
    KEXPECT_EQ(spi_master_resume(f.master), -EBUSY);

    f.lb->deferred = false;
    f.lb->fail_prepare = 1;
    KEXPECT_EQ(spi_sync(spi, &m), -EIO);
    KEXPECT_EQ(spi_sync(spi, &m), 0);
    KEXPECT(rx[0] == 2 && rx[3] == 5);
}

namespace {
struct unregister_race {
    lb_fixture *f;
    bool saw_stopped;
};

// Lets the held transfer finish once the master refuses new messages.
int release_when_stopped(void *arg)
{
    auto *r = (unregister_race *)arg;
    r->saw_stopped = sleep_until([&] { return !READ_ONCE(r->f->master->running); }, 60);
    WRITE_ONCE(r->f->lb->hold, false);
    wake_up(&r->f->lb->wq);
    return wait_for_stop();
}
} // namespace

// A master unregistered while its queue stays busy: the pump thread is gone
// before unregistering returns, the message in flight ends normally and the
// one queued behind it fails instead of running on a master going away.
KTEST(spi, unregister_with_a_busy_queue)
{
    lb_fixture f;
    KASSERT(f.ok);
    struct spi_device *spi = f.add(0, 1000000);
    KASSERT(spi);
    f.lb->deferred = true;
    WRITE_ONCE(f.lb->hold, true);
    u8 tx[4] = { 1, 2, 3, 4 }, rx[4], rx2[4];
    one_transfer held(tx, rx, 4), queued(tx, rx2, 4);
    KASSERT(spi_async(spi, &held.m) == 0);
    KASSERT(sleep_until([&] { return atomic_read(&f.lb->transfers) == 1; }, 30));
    KASSERT(spi_async(spi, &queued.m) == 0);

    // Kept so that what the pump might still do finds memory.
    spi_dev_get(spi);
    spi_master_get(f.master);
    struct task_struct *pump = f.master->kworker_task;
    get_task_struct(pump);
    unregister_race r = { &f, false };
    struct task_struct *helper = kthread_run(release_when_stopped, &r, "ktest-spi-rel");
    KASSERT(!IS_ERR(helper));
    get_task_struct(helper);
    spi_unregister_master(f.master);
    f.ok = false;       // the fixture only drops the reference taken above

    KEXPECT(r.saw_stopped);
    KEXPECT(READ_ONCE(pump->flags) & PF_EXITING);
    KEXPECT(f.master->kworker_task == nullptr);
    KEXPECT(completion_done(&held.done));
    KEXPECT_EQ(held.m.status, 0);
    KEXPECT(completion_done(&queued.done));
    KEXPECT_EQ(queued.m.status, -ESHUTDOWN);
    KEXPECT_EQ(atomic_read(&f.lb->transfers), 1);
    KEXPECT_EQ(spi_async(spi, &queued.m), -ESHUTDOWN);

    kthread_stop(helper);
    put_task_struct(helper);
    put_task_struct(pump);
    spi_dev_put(spi);
}

namespace {
// The probes run with preemption disabled: a sleeping lock would make the
// pump schedule in atomic context whenever the test's reader held it.
struct road_log {
    int bus_num;
    raw_spinlock_t lock;
    char seen[32];
    unsigned int n;
};

void road_add(road_log *l, int bus_num, char c)
{
    if (bus_num != l->bus_num)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&l->lock, flags);
    if (l->n < sizeof(l->seen) - 1)
        l->seen[l->n++] = c;
    raw_spin_unlock_irqrestore(&l->lock, flags);
}

bool road_seen(road_log *l, char c)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&l->lock, flags);
    bool seen = memchr(l->seen, c, l->n) != nullptr;
    raw_spin_unlock_irqrestore(&l->lock, flags);
    return seen;
}

void on_submit(void *d, struct spi_message *m) { road_add((road_log *)d, m->spi->master->bus_num, 'S'); }
void on_start(void *d, struct spi_message *m) { road_add((road_log *)d, m->spi->master->bus_num, 'M'); }
void on_done(void *d, struct spi_message *m) { road_add((road_log *)d, m->spi->master->bus_num, 'D'); }
void on_busy(void *d, struct spi_master *m) { road_add((road_log *)d, m->bus_num, 'B'); }
void on_idle(void *d, struct spi_master *m) { road_add((road_log *)d, m->bus_num, 'I'); }
void on_xfer_start(void *d, struct spi_message *m, struct spi_transfer *)
{
    road_add((road_log *)d, m->spi->master->bus_num, 't');
}
void on_xfer_stop(void *d, struct spi_message *m, struct spi_transfer *)
{
    road_add((road_log *)d, m->spi->master->bus_num, 'T');
}
} // namespace

// The trace points of one message on an idle master, in their order:
// submitted, the master busy, started, each transfer, done, idle again.
KTEST(spi, trace_points_on_the_road)
{
    lb_fixture f;
    KASSERT(f.ok);
    struct spi_device *spi = f.add(0, 1000000);
    KASSERT(spi);
    KASSERT(sleep_until([&] { return !f.master->busy; }, 30));
    // A pass that just cleared busy may not have fired its idle point yet.
    flush_kthread_worker(&f.master->kworker);
    road_log l = {};
    l.bus_num = f.master->bus_num;
    raw_spin_lock_init(&l.lock);
    KASSERT(register_trace_spi_message_submit(on_submit, &l) == 0);
    KASSERT(register_trace_spi_message_start(on_start, &l) == 0);
    KASSERT(register_trace_spi_message_done(on_done, &l) == 0);
    KASSERT(register_trace_spi_master_busy(on_busy, &l) == 0);
    KASSERT(register_trace_spi_master_idle(on_idle, &l) == 0);
    KASSERT(register_trace_spi_transfer_start(on_xfer_start, &l) == 0);
    KASSERT(register_trace_spi_transfer_stop(on_xfer_stop, &l) == 0);
    u8 out[2] = { 1, 2 }, in[3];
    KEXPECT_EQ(spi_write_then_read(spi, out, 2, in, 3), 0);
    // The pump fires the idle point after it cleared busy and let the lock
    // go: the wait is for the point itself, not for !busy.
    KEXPECT(sleep_until([&] { return road_seen(&l, 'I'); }, 30), "%s", l.seen);
    unregister_trace_spi_message_submit(on_submit, &l);
    unregister_trace_spi_message_start(on_start, &l);
    unregister_trace_spi_message_done(on_done, &l);
    unregister_trace_spi_master_busy(on_busy, &l);
    unregister_trace_spi_master_idle(on_idle, &l);
    unregister_trace_spi_transfer_start(on_xfer_start, &l);
    unregister_trace_spi_transfer_stop(on_xfer_stop, &l);
    synchronize_sched();        // probes run under rcu_read_lock_sched
    KEXPECT_EQ(strcmp(l.seen, "SBMtTtTDI"), 0, "%s", l.seen);
}

namespace {
atomic_t direct_transfers;

int direct_transfer(struct spi_device *, struct spi_message *msg)
{
    atomic_inc(&direct_transfers);
    msg->actual_length = msg->frame_length;
    msg->status = 0;
    msg->complete(msg->context);
    return 0;
}
} // namespace

// A master that asks for it pumps at real-time priority; one with its own
// transfer gets no queue and sees the messages directly.
KTEST(spi, pump_priority_and_unqueued_masters)
{
    struct platform_device *pdev = platform_device_register_simple("ktest-spi-raw", -1, nullptr, 0);
    KASSERT(!IS_ERR(pdev));
    struct spi_master *rt = spi_alloc_master(&pdev->dev, 0);
    struct spi_master *raw = spi_alloc_master(&pdev->dev, 0);
    KASSERT(rt && raw);
    rt->rt = true;
    rt->transfer_one = [](struct spi_master *, struct spi_device *, struct spi_transfer *) { return 0; };
    raw->transfer = direct_transfer;
    KASSERT(spi_register_master(rt) == 0);
    KASSERT(spi_register_master(raw) == 0);
    KEXPECT(rt->queued && rt->kworker_task);
    KEXPECT_EQ(rt->kworker_task->policy, (unsigned)SCHED_FIFO);
    KEXPECT_EQ(rt->kworker_task->rt_priority, (unsigned)(MAX_RT_PRIO - 1));
    KEXPECT(!raw->queued && !raw->kworker_task);

    struct spi_board_info bi = {};
    strlcpy(bi.modalias, "ktest-raw", sizeof(bi.modalias));
    struct spi_device *spi = spi_new_device(raw, &bi);
    KASSERT(spi);
    atomic_set(&direct_transfers, 0);
    u8 b[4] = {};
    KEXPECT_EQ(spi_write_then_read(spi, b, 2, b + 2, 2), 0);
    KEXPECT_EQ(atomic_read(&direct_transfers), 1);
    spi_unregister_master(raw);
    spi_unregister_master(rt);
    platform_device_unregister(pdev);
}

namespace {
constexpr u16 SPI_FLAG_ACTIVE_HIGH = 2;

// SpiSerialBus(cs, hz, 8 bits, phase, polarity) on \\KSPM.
u32 spi_res(u8 *o, u16 cs, u32 hz, u8 phase, u8 polarity, u16 flags)
{
    const char path[] = "\\KSPM";
    const u32 total = 3 + 9 + 9 + sizeof(path);
    memset(o, 0, total);
    o[0] = 0x8E;
    put_unaligned_le16((u16)(total - 3), o + 1);
    o[3] = 1;
    o[5] = 2;               // SPI
    o[6] = 2;               // consumer, controller initiated
    put_unaligned_le16(flags, o + 7);
    o[9] = 1;
    put_unaligned_le16(9, o + 10);
    put_unaligned_le32(hz, o + 12);
    o[16] = 8;
    o[17] = phase;
    o[18] = polarity;
    put_unaligned_le16(cs, o + 19);
    memcpy(o + 21, path, sizeof(path));
    return total;
}

// Interrupt(ResourceConsumer, Level, ActiveHigh, Shared) {gsi}
u32 ext_irq(u8 *o, u32 gsi)
{
    const u8 d[] = { 0x89, 6, 0, 0x09, 1 };
    memcpy(o, d, sizeof(d));
    put_unaligned_le32(gsi, o + 5);
    return 9;
}

struct crs {
    u8 b[96];
    u32 n = 0;
    crs &spi(u16 cs, u32 hz, u8 phase = 0, u8 polarity = 0, u16 flags = 0)
    {
        n += spi_res(b + n, cs, hz, phase, polarity, flags);
        return *this;
    }
    crs &irq(u32 gsi)
    {
        n += ext_irq(b + n, gsi);
        return *this;
    }
    crs &end()
    {
        b[n++] = 0x79;
        b[n++] = 0;
        return *this;
    }
};

u8 spi_table[1024];

// \KSPM, the master's companion, with its children: KSA0 (cs 1, second
// phase, selected high, its first usable interrupt GSI 9 after GSI 2,
// which is never used) with a grandchild KSG0; KSB0 (cs 3, clock starting
// high, no interrupt); KSC0 whose SPI type data runs past its descriptor;
// KSD0 without speed; KSE0 with a selection past 8 bits; KSF0 not present.
int spi_fixture()
{
    static int state = 1;
    if (state != 1)
        return state;
    ktest_aml_writer w = ktest_aml_begin(spi_table, sizeof(spi_table));
    u32 top = w.device("KSPM");
    w.name_str("_HID", "TQSP0001");

    static crs a, g, b, c, d, e, f;
    a.irq(2).spi(1, 2000000, 1, 0, SPI_FLAG_ACTIVE_HIGH).irq(9).end();
    u32 at = w.device("KSA0");
    w.name_str("_HID", "TQSP0002");
    w.name_buf("_CRS", a.b, a.n);
    g.spi(2, 1000000).end();
    u32 in = w.device("KSG0");
    w.name_str("_HID", "TQSP0003");
    w.name_buf("_CRS", g.b, g.n);
    w.close(in);
    w.close(at);

    b.spi(3, 500000, 0, 1).end();
    at = w.device("KSB0");
    w.name_str("_HID", "TQSP0004");
    w.name_buf("_CRS", b.b, b.n);
    w.close(at);

    c.spi(0, 1000000).end();
    put_unaligned_le16(0x40, c.b + 10);     // type data past the descriptor
    at = w.device("KSC0");
    w.name_str("_HID", "TQSP0005");
    w.name_buf("_CRS", c.b, c.n);
    w.close(at);

    d.spi(0, 0).end();
    at = w.device("KSD0");
    w.name_str("_HID", "TQSP0006");
    w.name_buf("_CRS", d.b, d.n);
    w.close(at);

    e.spi(0x100, 1000000).end();
    at = w.device("KSE0");
    w.name_str("_HID", "TQSP0007");
    w.name_buf("_CRS", e.b, e.n);
    w.close(at);

    f.spi(0, 1000000).end();
    at = w.device("KSF0");
    w.name_str("_HID", "TQSP0008");
    w.name_int("_STA", 0);
    w.name_buf("_CRS", f.b, f.n);
    w.close(at);
    w.close(top);
    if (!w.fits())
        return state = -ENOSPC;
    ktest_aml_finish(w, "TQASPI");
    const char *const paths[] = { "\\KSPM" };
    return state = ktest_acpi_load_and_scan((struct acpi_table_header *)spi_table, paths);
}

int count_on(struct device *dev, void *data)
{
    auto *m = (struct spi_master *)((void **)data)[0];
    if (to_spi_device(dev)->master == m)
        (*(int *)((void **)data)[1])++;
    return 0;
}
} // namespace

// The master's ACPI children with an SPI connection become its devices,
// with chip select, speed, mode and interrupt from their descriptors and
// the hardware ID as modalias; children the firmware got wrong are
// skipped with a message, their siblings made all the same; grandchildren
// and absent children are left alone.
KTEST(spi, acpi_children_become_devices)
{
    if (acpi_disabled)
        return;
    KASSERT(spi_fixture() == 0);
    struct acpi_device *companion = adev_of("\\KSPM");
    KASSERT(companion);
    ktest_console_capture cap;
    lb_fixture f(-1, 0, companion);
    KASSERT(f.ok);
    const char *text = cap.finish();

    struct {
        const char *path;
        const char *hid;
        u8 cs;
        u32 hz;
        u16 mode;
        int irq;
    } want[] = {
        { "\\KSPM.KSA0", "TQSP0002", 1, 2000000, SPI_CLOCK_PHASE | SPI_CHIPSELECT_HIGH, 9 },
        { "\\KSPM.KSB0", "TQSP0004", 3, 500000, SPI_CLOCK_POLARITY, -1 },
    };
    for (auto &c : want) {
        struct acpi_device *adev = adev_of(c.path);
        KASSERT(adev, "%s", c.path);
        char name[40];
        snprintf(name, sizeof(name), "spi-%s", dev_name(&adev->dev));
        struct device *dev = bus_find_device_by_name(&spi_bus_type, nullptr, name);
        KEXPECT(dev, "%s: no %s", c.path, name);
        if (!dev)
            continue;
        struct spi_device *spi = to_spi_device(dev);
        KEXPECT_EQ(spi->master, f.master, "%s", c.path);
        KEXPECT_EQ(spi->chip_select, c.cs, "%s", c.path);
        KEXPECT_EQ(spi->max_speed_hz, c.hz, "%s", c.path);
        KEXPECT_EQ(spi->mode, c.mode, "%s", c.path);
        KEXPECT_EQ(spi->irq, c.irq, "%s", c.path);
        KEXPECT_EQ(strcmp(spi->modalias, c.hid), 0, "%s: %s", c.path, spi->modalias);
        KEXPECT_EQ(ACPI_COMPANION(dev), adev, "%s", c.path);
        put_device(dev);
    }
    int n = 0;
    void *ctx[2] = { f.master, &n };
    bus_for_each_dev(&spi_bus_type, nullptr, ctx, count_on);
    KEXPECT_EQ(n, 2);
    static const char *const warned[] = { "\\KSPM.KSC0", "\\KSPM.KSE0" };
    for (const char *p : warned) {
        struct acpi_device *adev = adev_of(p);
        KEXPECT(adev && strstr(text, dev_name(&adev->dev)), "%s: %s", p, text);
    }
    struct acpi_device *dropped = adev_of("\\KSPM.KSD0");
    KEXPECT(dropped && !strstr(text, dev_name(&dropped->dev)), "%s", text);
}
