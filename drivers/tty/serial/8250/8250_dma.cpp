// DMA of an 8250 port: received bytes land in a coherent buffer that the
// interrupt path arms and empties, transmitted ones leave the line's ring
// page directly; the character loops take over whatever DMA declines.
#include "8250.h"
#include <tovra/dma-mapping.h>
#include <tovra/dmaengine.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/tty_flip.h>
#include <tovra/tty_port.h>

namespace {

constexpr unsigned int IIR_SOURCE = 0x3f;       // bits 5-0: the interrupt's cause
constexpr unsigned int IIR_RX_TIMEOUT = 0x0c;   // fewer bytes than the trigger level came

// Buffers are mapped for the DMA controller's device, since it is the one that reads and writes
// memory, not the UART.
struct device *chan_dev(struct dma_chan *chan)
{
    return chan->device->dev;
}

}  // namespace

extern "C" {

// Runs when a transmit transfer ends. It takes the port lock itself, so it must be called without
// it.
static void __dma_tx_complete(void *param)
{
    auto *p = (struct uart_8250_port *)param;
    struct uart_8250_dma *dma = p->dma;
    struct circ_buf *xmit = &p->port.state->xmit;
    dma_sync_single_for_cpu(chan_dev(dma->txchan), dma->tx_addr, UART_XMIT_SIZE, DMA_TO_DEVICE);

    port_lock_guard g(&p->port);
    // Cleared first, or the serial8250_tx_dma() call below would see a running transfer and
    // return.
    dma->tx_running = 0;
    // The tail moves now, not at submission, so the writer can't reuse the bytes while they are
    // being sent. In a 4096-byte ring, tail 4094 plus 2 sent bytes wraps to 0.
    xmit->tail = (int)((xmit->tail + dma->tx_size) & (UART_XMIT_SIZE - 1));
    p->port.icount.tx += (u32)dma->tx_size;
    if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
        uart_write_wakeup(&p->port);
    // Sends what was wrapped or written in the meantime; without it the rest would wait for
    // another start of the transmitter.
    if (!uart_circ_empty(xmit) && !uart_tx_stopped(&p->port))
        serial8250_tx_dma(p);
}

// Runs in two ways: as the callback of a full buffer, and directly from serial8250_rx_dma() when a
// time-out cuts the transfer short.
static void __dma_rx_complete(void *param)
{
    auto *p = (struct uart_8250_port *)param;
    struct uart_8250_dma *dma = p->dma;
    struct tty_port *tty_port = &p->port.state->port;
    dma_sync_single_for_cpu(chan_dev(dma->rxchan), dma->rx_addr, dma->rx_size, DMA_FROM_DEVICE);

    struct dma_tx_state state = {};
    // The residue must be read before the transfer is terminated, as it tells how much arrived: a
    // 10-byte buffer with residue 7 holds 3 bytes.
    dmaengine_tx_status(dma->rxchan, dma->rx_cookie, &state);
    dmaengine_terminate_all(dma->rxchan);
    // A residue past the buffer is the controller's fault: nothing came.
    const size_t count = state.residue <= dma->rx_size ? dma->rx_size - state.residue : 0;
    tty_insert_flip_string(tty_port, (const unsigned char *)dma->rx_buf, count);
    p->port.icount.rx += (u32)count;
    tty_flip_buffer_push(tty_port);
}

// Called with the port lock held, which protects tx_running and the ring. Returns 0 when a
// transfer was started or none is needed, and -EBUSY when the engine gives no descriptor.
int serial8250_tx_dma(struct uart_8250_port *p)
{
    struct uart_8250_dma *dma = p->dma;
    struct circ_buf *xmit = &p->port.state->xmit;
    if (uart_tx_stopped(&p->port) || dma->tx_running || uart_circ_empty(xmit))
        return 0;
    // Up to the ring's end: a wrapped rest goes in the next transfer.
    const int to_end = UART_XMIT_SIZE - xmit->tail;
    // With a 4096-byte ring, tail 4094 and head 3, 5 bytes are pending but 2 fit before the end,
    // so tx_size is 2.
    const int pending = uart_circ_chars_pending(xmit);
    dma->tx_size = (size_t)(pending < to_end ? pending : to_end);

    struct dma_async_tx_descriptor *desc = dmaengine_prep_slave_single(
        dma->txchan, dma->tx_addr + (dma_addr_t)xmit->tail, dma->tx_size, DMA_MEM_TO_DEV,
        DMA_PREP_INTERRUPT | DMA_CTRL_ACK);
    if (!desc)
        return -EBUSY;
    // Set before the transfer is issued, so that its completion can't be overtaken by this write.
    dma->tx_running = 1;
    desc->callback = __dma_tx_complete;
    desc->callback_param = p;
    dma->tx_cookie = dmaengine_submit(desc);
    // Hands the ring's new bytes to the device; this has to precede the issue, which is what
    // starts the queued transfer.
    dma_sync_single_for_device(chan_dev(dma->txchan), dma->tx_addr, UART_XMIT_SIZE, DMA_TO_DEVICE);
    dma_async_issue_pending(dma->txchan);
    return 0;
}
EXPORT_SYMBOL_GPL(serial8250_tx_dma);

// Returns 0 when DMA takes care of the data, and a negative value when the caller's loop has to
// read the FIFO.
int serial8250_rx_dma(struct uart_8250_port *p, unsigned int iir)
{
    struct uart_8250_dma *dma = p->dma;
    struct dma_tx_state state = {};
    const enum dma_status status = dmaengine_tx_status(dma->rxchan, dma->rx_cookie, &state);

    switch (iir & IIR_SOURCE) {
    case UART_IIR_RLSI:
        // Errors and breaks need the line status of each byte.
        return -EIO;
    case IIR_RX_TIMEOUT:
        // What DMA holds goes first; the loop reads the FIFO's rest.
        if (status == DMA_IN_PROGRESS) {
            // Stops the controller before the count is taken, so that no byte lands between
            // reading the residue and the termination.
            dmaengine_pause(dma->rxchan);
            __dma_rx_complete(p);
        }
        return -ETIMEDOUT;
    default:
        break;
    }
    // A transfer is still in flight and will take the bytes, so a second one must not be armed
    // over the same buffer.
    if (status != DMA_COMPLETE)
        return 0;

    struct dma_async_tx_descriptor *desc = dmaengine_prep_slave_single(
        dma->rxchan, dma->rx_addr, dma->rx_size, DMA_DEV_TO_MEM, DMA_PREP_INTERRUPT | DMA_CTRL_ACK);
    // Nothing was armed, so the FIFO still holds the data for the loop.
    if (!desc)
        return -EBUSY;
    desc->callback = __dma_rx_complete;
    desc->callback_param = p;
    dma->rx_cookie = dmaengine_submit(desc);
    dma_sync_single_for_device(chan_dev(dma->rxchan), dma->rx_addr, dma->rx_size, DMA_FROM_DEVICE);
    dma_async_issue_pending(dma->rxchan);
    return 0;
}
EXPORT_SYMBOL_GPL(serial8250_rx_dma);

// The device's channel named `name`, else any slave channel the port's
// filter accepts.
static struct dma_chan *request_chan(struct uart_8250_port *p, const char *name, void *param)
{
    struct dma_chan *chan = dma_request_slave_channel(p->port.dev, name);
    if (chan)
        return chan;
    dma_cap_mask_t mask;
    dma_cap_zero(mask);
    dma_cap_set(DMA_SLAVE, mask);
    return dma_request_channel(mask, p->dma->fn, param);
}

// The port's transmit ring must already have its page, as it is mapped here. On the error returns
// both channel pointers are null and the channels taken are given back.
int serial8250_request_dma(struct uart_8250_port *p)
{
    struct uart_8250_dma *dma = p->dma;
    // The device side stays at one register, one byte wide, in both directions; just the memory
    // address advances.
    dma->rxconf.direction = DMA_DEV_TO_MEM;
    dma->rxconf.src_addr_width = DMA_SLAVE_BUSWIDTH_1_BYTE;
    dma->rxconf.src_addr = (dma_addr_t)(p->port.mapbase + UART_RX);
    dma->txconf.direction = DMA_MEM_TO_DEV;
    dma->txconf.dst_addr_width = DMA_SLAVE_BUSWIDTH_1_BYTE;
    dma->txconf.dst_addr = (dma_addr_t)(p->port.mapbase + UART_TX);

    dma->rxchan = request_chan(p, "rx", dma->rx_param);
    if (!dma->rxchan)
        return -ENODEV;
    dmaengine_slave_config(dma->rxchan, &dma->rxconf);
    dma->txchan = request_chan(p, "tx", dma->tx_param);
    if (!dma->txchan) {
        dma_release_channel(dma->rxchan);
        dma->rxchan = nullptr;
        return -ENODEV;
    }
    dmaengine_slave_config(dma->txchan, &dma->txconf);

    // A size set by the port's driver is kept; 0 means one page.
    if (!dma->rx_size)
        dma->rx_size = PAGE_SIZE;
    dma->rx_buf = dma_alloc_coherent(chan_dev(dma->rxchan), dma->rx_size, &dma->rx_addr, GFP_KERNEL);
    if (!dma->rx_buf) {
        dma_release_channel(dma->rxchan);
        dma_release_channel(dma->txchan);
        dma->rxchan = dma->txchan = nullptr;
        return -ENOMEM;
    }
    // The whole ring is mapped once for as long as the channels are held. Transfers use offsets
    // into it and sync it around each use.
    dma->tx_addr = dma_map_single(chan_dev(dma->txchan), p->port.state->xmit.buf, UART_XMIT_SIZE,
                                  DMA_TO_DEVICE);
    dev_dbg(p->port.dev, "got both dma channels\n");
    return 0;
}
EXPORT_SYMBOL_GPL(serial8250_request_dma);

// Does nothing for a port without DMA; otherwise it needs the channels and buffer of a successful
// serial8250_request_dma().
void serial8250_release_dma(struct uart_8250_port *p)
{
    struct uart_8250_dma *dma = p->dma;
    if (!dma)
        return;
    // The controller must stop writing before the buffer is freed, and the channel is released
    // last because chan_dev() still needs it.
    dmaengine_terminate_all(dma->rxchan);
    dma_free_coherent(chan_dev(dma->rxchan), dma->rx_size, dma->rx_buf, dma->rx_addr);
    dma_release_channel(dma->rxchan);
    dma->rxchan = nullptr;
    dmaengine_terminate_all(dma->txchan);
    dma_unmap_single(chan_dev(dma->txchan), dma->tx_addr, UART_XMIT_SIZE, DMA_TO_DEVICE);
    dma_release_channel(dma->txchan);
    dma->txchan = nullptr;
    // A terminated transfer doesn't run its completion, so the flag is cleared here; left set, it
    // would block transmission after the next request.
    dma->tx_running = 0;
    dev_dbg(p->port.dev, "dma channels released\n");
}
EXPORT_SYMBOL_GPL(serial8250_release_dma);

} // extern "C"
