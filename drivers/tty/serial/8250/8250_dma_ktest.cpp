// DMA of an 8250 port against a simulated controller whose two channels the
// cases drive: channels taken and given back, a receive armed, filled and
// cut short by the character time-out, the transmit ring sent in pieces
// up to its end, and the interrupt path choosing between DMA and the loops.
#include "8250.h"
#include <tovra/dmaengine.h>
#include <tovra/dma-mapping.h>
#include <tovra/errno.h>
#include <tovra/gfp.h>
#include <tovra/ktest.h>
#include <tovra/platform_device.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/tty_port.h>
#include <x86/page.h>

namespace {

// One simulated channel: the transfer in progress, and counters that tell a case which calls the
// driver made.
struct sim_chan {
    // Embedded, so that sim_of() can get from the pointer the DMA core hands out to the whole
    // record.
    struct dma_chan chan;
    struct dma_slave_config cfg;
    // One descriptor is enough, since the driver has at most one transfer per channel in flight.
    struct dma_async_tx_descriptor desc;
    enum dma_transfer_direction dir;
    dma_addr_t addr;
    // The size of the transfer and the bytes moved so far; their difference is the residue.
    size_t len, done;
    // True from submission until the transfer is finished or terminated.
    bool pending;
    int allocs, frees, preps, pauses, terminates, issues;
};

struct sim_ctrl {
    struct dma_device dd;
    struct sim_chan ch[2];      // 0 receives, 1 transmits
    struct platform_device *pdev;
    // The platform device's dma_mask points here, so this must live as long as the device does.
    u64 mask;
    // Makes sim_prep() refuse, to reach the driver's -EBUSY path.
    bool fail_prep;
};

// The controller of the running case. sim_prep() and sim_filter() get no pointer to it, so one
// fixture can exist at a time.
sim_ctrl *sim;

sim_chan *sim_of(struct dma_chan *chan)
{
    return container_of(chan, sim_chan, chan);
}

// The positive result is a descriptor count; a negative one would make the core give up on the
// channel.
int sim_alloc(struct dma_chan *chan)
{
    sim_of(chan)->allocs++;
    return 1;
}

void sim_free(struct dma_chan *chan)
{
    sim_of(chan)->frees++;
}

// The new cookie becomes the channel's latest, and sim_status() treats just that one as possibly
// running.
dma_cookie_t sim_submit(struct dma_async_tx_descriptor *tx)
{
    struct dma_chan *chan = tx->chan;
    tx->cookie = ++chan->cookie;
    sim_of(chan)->pending = true;
    return tx->cookie;
}

struct dma_async_tx_descriptor *sim_prep(struct dma_chan *chan, struct scatterlist *sgl,
                                         unsigned int sg_len, enum dma_transfer_direction dir,
                                         unsigned long flags, void *context)
{
    sim_chan *c = sim_of(chan);
    // The driver sends single buffers, which arrive as a list of one entry. Null tells it that no
    // transfer could be prepared.
    if (sim->fail_prep || sg_len != 1)
        return nullptr;
    c->preps++;
    c->dir = dir;
    c->addr = sg_dma_address(sgl);
    c->len = sg_dma_len(sgl);
    c->done = 0;
    // Wipes the previous callback too, so a finished transfer can't call into an old port.
    memset(&c->desc, 0, sizeof(c->desc));
    c->desc.cookie = -EBUSY;
    c->desc.tx_submit = sim_submit;
    dma_async_tx_descriptor_init(&c->desc, chan);
    return &c->desc;
}

int sim_control(struct dma_chan *chan, enum dma_ctrl_cmd cmd, unsigned long arg)
{
    sim_chan *c = sim_of(chan);
    switch (cmd) {
    case DMA_SLAVE_CONFIG:
        c->cfg = *(struct dma_slave_config *)arg;
        return 0;
    case DMA_PAUSE:
        c->pauses++;
        return 0;
    // Ends the transfer without its callback, so the driver has to collect partial data itself
    // before it terminates.
    case DMA_TERMINATE_ALL:
        c->terminates++;
        c->pending = false;
        chan->completed_cookie = chan->cookie;
        return 0;
    default:
        return -ENXIO;
    }
}

enum dma_status sim_status(struct dma_chan *chan, dma_cookie_t cookie, struct dma_tx_state *st)
{
    sim_chan *c = sim_of(chan);
    const bool running = c->pending && cookie == chan->cookie;
    // With 3 of 10 bytes moved the residue is 7. Once the transfer has ended it is 0, which the
    // driver reads as a full buffer.
    if (st)
        st->residue = running ? (u32)(c->len - c->done) : 0;
    return running ? DMA_IN_PROGRESS : DMA_COMPLETE;
}

// Issuing starts nothing by itself: a case moves the bytes with sim_move() and ends the transfer
// with sim_finish().
void sim_issue(struct dma_chan *chan)
{
    sim_of(chan)->issues++;
}

// The device moves n bytes: into the buffer for a receive (from `data`),
// out of it for a transmit (into `data`).
void sim_move(sim_chan *c, void *data, size_t n)
{
    // Treats the DMA address as a physical one. Adding done makes successive moves append; n isn't
    // checked against the length, so the case has to keep within it.
    u8 *buf = (u8 *)phys_to_virt(c->addr) + c->done;
    if (c->dir == DMA_DEV_TO_MEM)
        memcpy(buf, data, n);
    else
        memcpy(data, buf, n);
    c->done += n;
}

// The transfer ends: its completion runs as the controller's would.
void sim_finish(sim_chan *c)
{
    // Cleared before the callback, because a transmit completion may submit the next transfer at
    // once and set it again; clearing it afterwards would lose that transfer.
    c->pending = false;
    c->chan.completed_cookie = c->chan.cookie;
    if (c->desc.callback)
        c->desc.callback(c->desc.callback_param);
}

bool sim_filter(struct dma_chan *chan, void *param)
{
    // The parameter is the wanted channel number carried in a pointer: 0 receives, 1 transmits,
    // and 7 matches neither channel.
    return chan->device == &sim->dd && chan->chan_id == (int)(long)param;
}

// A port whose chip answers from memory: LSR, IIR and a receive FIFO.
struct fake_port {
    // The port under test; its private_data leads back to this record, which is how fake_in()
    // finds it.
    struct uart_8250_port up;
    struct uart_state state;
    struct uart_8250_dma dma;
    u8 lsr;
    char fifo[16];
    // Bytes put into the FIFO and bytes read from it; equal values mean an empty FIFO.
    unsigned int fifo_n, fifo_pos;
};

unsigned int fake_in(struct uart_port *port, int off)
{
    auto *f = (fake_port *)port->private_data;
    switch (off) {
    case UART_RX:
        // A read takes a byte out, as on the chip, so fifo_pos shows a case whether the character
        // loop ran.
        return f->fifo_pos < f->fifo_n ? (u8)f->fifo[f->fifo_pos++] : 0;
    case UART_LSR:
        // Data-ready shows for as long as bytes remain; that is what lets a loop polling LSR stop
        // after the last one.
        return f->fifo_pos < f->fifo_n ? (f->lsr | UART_LSR_DR) : f->lsr;
    default:
        return 0;
    }
}

// Writes to the chip are dropped; the cases look at the ring, the counters and the transfers
// instead.
void fake_out(struct uart_port *, int, int) {}

// Builds the controller and a port wired to it without starting DMA, so a case can change the
// settings before it calls serial8250_request_dma().
struct fixture {
    fake_port *f = nullptr;
    explicit fixture(struct ktest *__kt)
    {
        sim = (sim_ctrl *)kzalloc(sizeof(*sim), GFP_KERNEL);
        f = (fake_port *)kzalloc(sizeof(*f), GFP_KERNEL);
        KASSERT(sim && f);
        sim->pdev = platform_device_register_simple("ktest-dma", -1, nullptr, 0);
        KASSERT(!IS_ERR(sim->pdev));
        sim->mask = DMA_BIT_MASK(32);
        sim->pdev->dev.dma_mask = &sim->mask;
        sim->pdev->dev.coherent_dma_mask = sim->mask;
        struct dma_device *dd = &sim->dd;
        // The list needs its head before the two channels are added, and both must be on it when
        // the device is registered.
        INIT_LIST_HEAD(&dd->channels);
        dma_cap_set(DMA_SLAVE, dd->cap_mask);
        dd->dev = &sim->pdev->dev;
        dd->device_alloc_chan_resources = sim_alloc;
        dd->device_free_chan_resources = sim_free;
        dd->device_prep_slave_sg = sim_prep;
        dd->device_control = sim_control;
        dd->device_tx_status = sim_status;
        dd->device_issue_pending = sim_issue;
        // Adds the receive channel first, so the numbers given at registration match the ones
        // sim_filter() compares.
        for (auto &c : sim->ch)
            list_add_tail(&c.chan.device_node, &dd->channels);
        KASSERT(dma_async_device_register(dd) == 0);

        struct uart_port *port = &f->up.port;
        spin_lock_init(&port->lock);
        port->iobase = 0x1000;          // never touched: the hooks answer
        port->mapbase = 0xfe001000;
        port->uartclk = 1843200;
        port->type = PORT_16550A;
        port->ops = &serial8250_pops;
        port->private_data = f;
        port->dev = &sim->pdev->dev;
        // Comes before the two fake hooks, which replace the accessors it picks for the port.
        set_io_from_upio(&f->up);
        port->serial_in = fake_in;
        port->serial_out = fake_out;
        tty_port_init(&f->state.port);
        // The ring's page, which serial8250_request_dma() maps, so it has to exist before that
        // call.
        f->state.xmit.buf = (char *)get_zeroed_page(GFP_KERNEL);
        KASSERT(f->state.xmit.buf);
        port->state = &f->state;
        // Reports an idle transmitter with no data waiting; fake_in() adds the data-ready bit
        // itself.
        f->lsr = UART_LSR_THRE | UART_LSR_TEMT;
        // The port's device gives no channel named "rx" or "tx", so the driver falls back on this
        // filter and the two numbers below.
        f->dma.fn = sim_filter;
        f->dma.rx_param = (void *)0L;
        f->dma.tx_param = (void *)1L;
        f->up.dma = &f->dma;
    }
    ~fixture()
    {
        if (!f || !sim)
            return;
        tty_port_destroy(&f->state.port);
        free_page((unsigned long)f->state.xmit.buf);
        // The channels are embedded in sim, so the DMA core must let go of them before it is
        // freed.
        dma_async_device_unregister(&sim->dd);
        platform_device_unregister(sim->pdev);
        kfree(f);
        kfree(sim);
        sim = nullptr;
    }
};

// The bytes the port pushed up, in order.
size_t flipped(fake_port *f, char *out, size_t room)
{
    // Reads the bytes between read and commit of each buffer without consuming them, so a later
    // call starts from the first byte again.
    size_t n = 0;
    for (struct tty_buffer *b = f->state.port.buf.head; b; b = b->next)
        for (int i = b->read; i < b->commit && n < room; i++)
            out[n++] = (char)*char_buf_ptr(b, i);
    return n;
}

}  // namespace

KTEST(serial8250_dma, channels_are_taken_and_given_back)
{
    fixture fx(__kt);
    struct uart_8250_dma *dma = &fx.f->dma;
    KASSERT(serial8250_request_dma(&fx.f->up) == 0);
    KEXPECT_EQ(dma->rxchan, &sim->ch[0].chan);
    KEXPECT_EQ(dma->txchan, &sim->ch[1].chan);
    // The fixture leaves rx_size at 0, which the request turns into one page.
    KEXPECT_EQ(dma->rx_size, 4096u);
    KEXPECT(dma->rx_buf);
    KEXPECT_EQ(sim->ch[0].cfg.direction, DMA_DEV_TO_MEM);
    KEXPECT_EQ(sim->ch[0].cfg.src_addr, (dma_addr_t)0xfe001000);
    KEXPECT_EQ(sim->ch[0].cfg.src_addr_width, DMA_SLAVE_BUSWIDTH_1_BYTE);
    KEXPECT_EQ(sim->ch[1].cfg.direction, DMA_MEM_TO_DEV);
    KEXPECT_EQ(sim->ch[1].cfg.dst_addr, (dma_addr_t)0xfe001000);
    KEXPECT_EQ(sim->ch[1].cfg.dst_addr_width, DMA_SLAVE_BUSWIDTH_1_BYTE);
    KEXPECT_EQ(phys_to_virt(dma->tx_addr), (void *)fx.f->state.xmit.buf);
    // Taken channels are nobody else's.
    dma_cap_mask_t mask;
    dma_cap_zero(mask);
    dma_cap_set(DMA_SLAVE, mask);
    KEXPECT_EQ(dma_request_channel(mask, sim_filter, (void *)0L), nullptr);

    // No transfer is running; the flag is set by hand so that the release can be seen to clear it.
    dma->tx_running = 1;
    serial8250_release_dma(&fx.f->up);
    KEXPECT_EQ(dma->rxchan, nullptr);
    KEXPECT_EQ(dma->txchan, nullptr);
    KEXPECT_EQ(dma->tx_running, 0u);
    for (auto &c : sim->ch) {
        KEXPECT_EQ(c.allocs, 1);
        KEXPECT_EQ(c.frees, 1);
        KEXPECT_EQ(c.terminates, 1);
    }

    // No transmit channel: the receive one goes back too. No channel at all.
    struct {
        void *rx, *tx;
        // The running total of frees on the receive channel. The release above made it 1; the
        // first refusal takes the channel and returns it, giving 2, and the second never gets it,
        // so it stays 2.
        int rx_frees;
    } refusals[] = {{(void *)0L, (void *)7L, 2}, {(void *)7L, (void *)7L, 2}};
    for (auto &r : refusals) {
        dma->rx_param = r.rx;
        dma->tx_param = r.tx;
        KEXPECT_EQ(serial8250_request_dma(&fx.f->up), -ENODEV);
        KEXPECT_EQ(sim->ch[0].frees, r.rx_frees);
        // Equal counts show that a refused request keeps no channel.
        KEXPECT_EQ(sim->ch[0].allocs, sim->ch[0].frees);
        KEXPECT_EQ(dma->rxchan, nullptr);
    }
}

KTEST(serial8250_dma, receive_is_armed_filled_and_cut_short)
{
    fixture fx(__kt);
    struct uart_8250_port *up = &fx.f->up;
    sim_chan *rx = &sim->ch[0];
    // Set before the request so that the default doesn't apply; ten bytes fill the buffer exactly.
    fx.f->dma.rx_size = 10;
    KASSERT(serial8250_request_dma(up) == 0);

    KEXPECT_EQ(serial8250_rx_dma(up, UART_IIR_RDI), 0);
    KEXPECT_EQ(rx->preps, 1);
    KEXPECT_EQ(rx->issues, 1);
    KEXPECT_EQ(rx->len, 10u);
    KEXPECT_EQ(rx->addr, fx.f->dma.rx_addr);
    // In flight: nothing more to arm.
    KEXPECT_EQ(serial8250_rx_dma(up, UART_IIR_RDI), 0);
    KEXPECT_EQ(rx->preps, 1);
    sim_move(rx, (void *)"0123456789", 10);
    sim_finish(rx);
    KEXPECT_EQ(up->port.icount.rx, 10u);

    // The time-out takes what DMA holds now; the loop will read the rest.
    KEXPECT_EQ(serial8250_rx_dma(up, UART_IIR_RDI), 0);
    KEXPECT_EQ(rx->preps, 2);
    sim_move(rx, (void *)"abc", 3);
    // The upper bits are set as on a chip with its FIFOs enabled; the driver has to mask them off
    // to see the time-out.
    KEXPECT_EQ(serial8250_rx_dma(up, 0xc0 | 0x0c), -ETIMEDOUT);
    KEXPECT_EQ(rx->pauses, 1);
    // 10 from the full buffer and 3 from the one cut short, whose residue was 7.
    KEXPECT_EQ(up->port.icount.rx, 13u);
    char got[32];
    size_t n = flipped(fx.f, got, sizeof(got));
    KEXPECT_EQ(n, 13u);
    KEXPECT_EQ(memcmp(got, "0123456789abc", 13), 0);
    // A time-out with nothing in flight delivers nothing more.
    KEXPECT_EQ(serial8250_rx_dma(up, 0x0c), -ETIMEDOUT);
    KEXPECT_EQ(rx->pauses, 1);

    // Errors and breaks go to the loop; a transfer that cannot be prepared
    // too.
    KEXPECT_EQ(serial8250_rx_dma(up, UART_IIR_RLSI), -EIO);
    // Matters just for the data interrupt that follows: a line-status one is turned away before
    // anything is prepared.
    sim->fail_prep = true;
    KEXPECT_EQ(serial8250_rx_dma(up, UART_IIR_RDI), -EBUSY);
    sim->fail_prep = false;
    serial8250_release_dma(up);
}

KTEST(serial8250_dma, transmit_sends_the_ring_up_to_its_end)
{
    fixture fx(__kt);
    struct uart_8250_port *up = &fx.f->up;
    struct circ_buf *xmit = &fx.f->state.xmit;
    sim_chan *tx = &sim->ch[1];
    KASSERT(serial8250_request_dma(up) == 0);

    // Nothing pending: nothing sent.
    KEXPECT_EQ(serial8250_tx_dma(up), 0);
    KEXPECT_EQ(tx->preps, 0);
    // Five bytes across the ring's end.
    memcpy(xmit->buf + UART_XMIT_SIZE - 2, "he", 2);
    memcpy(xmit->buf, "llo", 3);
    // Two bytes before the ring's end and three after its start: the tail is at size - 2, the head
    // at 3, and 5 are pending.
    xmit->tail = UART_XMIT_SIZE - 2;
    xmit->head = 3;
    {
        // The driver expects the port lock around its transmit call. It is dropped before
        // sim_finish(), whose completion takes it again.
        port_lock_guard g(&up->port);
        KEXPECT_EQ(serial8250_tx_dma(up), 0);
        KEXPECT_EQ(serial8250_tx_dma(up), 0);     // running: no second transfer
    }
    KEXPECT_EQ(tx->preps, 1);
    KEXPECT_EQ(tx->len, 2u);
    KEXPECT_EQ(tx->addr, fx.f->dma.tx_addr + UART_XMIT_SIZE - 2);
    KEXPECT_EQ(fx.f->dma.tx_running, 1u);
    char wire[8] = {};
    sim_move(tx, wire, 2);
    // The completion runs within this call, so the second transfer is already prepared when it
    // returns.
    sim_finish(tx);
    // The completion moved the tail and started the wrapped rest.
    KEXPECT_EQ(xmit->tail, 0);
    KEXPECT_EQ(up->port.icount.tx, 2u);
    KEXPECT_EQ(tx->preps, 2);
    KEXPECT_EQ(tx->len, 3u);
    KEXPECT_EQ(tx->addr, fx.f->dma.tx_addr);
    sim_move(tx, wire + 2, 3);
    sim_finish(tx);
    KEXPECT_EQ(xmit->tail, 3);
    KEXPECT_EQ(up->port.icount.tx, 5u);
    // Tail and head are both 3 now, so the completion finds an empty ring and starts nothing.
    KEXPECT_EQ(tx->preps, 2);
    KEXPECT_EQ(fx.f->dma.tx_running, 0u);
    KEXPECT_EQ(memcmp(wire, "hello", 5), 0);
    serial8250_release_dma(up);
}

// The interrupt path: data arms DMA and the FIFO stays unread; the
// character time-out delivers the DMA bytes, then the FIFO's through the
// loop; a line-status interrupt goes to the loop at once.
KTEST(serial8250_dma, interrupts_choose_dma_or_the_loop)
{
    fixture fx(__kt);
    struct uart_8250_port *up = &fx.f->up;
    sim_chan *rx = &sim->ch[0];
    KASSERT(serial8250_request_dma(up) == 0);
    memcpy(fx.f->fifo, "xyz", 3);
    // The bytes wait in the chip's FIFO, outside the simulated controller, so they move just when
    // the character loop reads them.
    fx.f->fifo_n = 3;

    KEXPECT_EQ(serial8250_handle_irq(&up->port, UART_IIR_RDI), 1);
    KEXPECT_EQ(rx->preps, 1);
    KEXPECT_EQ(fx.f->fifo_pos, 0u);
    // Three bytes of a one-page buffer: the transfer is still in flight when the time-out comes.
    sim_move(rx, (void *)"dma", 3);
    KEXPECT_EQ(serial8250_handle_irq(&up->port, 0x0c), 1);
    KEXPECT_EQ(fx.f->fifo_pos, 3u);
    char got[16];
    size_t n = flipped(fx.f, got, sizeof(got));
    KEXPECT_EQ(n, 6u);
    // The order matters: the bytes DMA holds arrived before those left in the FIFO, so they must
    // be delivered first.
    KEXPECT_EQ(memcmp(got, "dmaxyz", 6), 0);

    memcpy(fx.f->fifo, "!", 1);
    fx.f->fifo_n = 1;
    fx.f->fifo_pos = 0;
    // Remembered because the time-out interrupt came in between; the line-status interrupt must
    // not add a transfer to it.
    const int preps = rx->preps;
    KEXPECT_EQ(serial8250_handle_irq(&up->port, UART_IIR_RLSI), 1);
    KEXPECT_EQ(rx->preps, preps);
    KEXPECT_EQ(fx.f->fifo_pos, 1u);
    serial8250_release_dma(up);
}
