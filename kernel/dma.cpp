// ISA DMA channels: a name per allocated channel, claimed by one atomic
// exchange so that no lock is needed.
#include <tovra/ioport.h>
#include <tovra/errno.h>
#include <tovra/printk.h>

struct dma_chan {
    int lock;               // 1 while allocated
    const char *device_id;
};

extern "C" {

// Channel 4 links the two controllers and is never free.
struct dma_chan dma_chan_busy[MAX_DMA_CHANNELS] = {
    { 0, nullptr }, { 0, nullptr }, { 0, nullptr }, { 0, nullptr },
    { 1, "cascade" }, { 0, nullptr }, { 0, nullptr }, { 0, nullptr },
};

int request_dma(unsigned int dmanr, const char *device_id)
{
    if (dmanr >= MAX_DMA_CHANNELS)
        return -EINVAL;
    if (__atomic_exchange_n(&dma_chan_busy[dmanr].lock, 1, __ATOMIC_ACQ_REL) != 0)
        return -EBUSY;
    dma_chan_busy[dmanr].device_id = device_id;
    return 0;
}

void free_dma(unsigned int dmanr)
{
    if (dmanr >= MAX_DMA_CHANNELS) {
        printk(KERN_WARNING "Trying to free DMA%d\n", dmanr);
        return;
    }
    if (__atomic_exchange_n(&dma_chan_busy[dmanr].lock, 0, __ATOMIC_ACQ_REL) == 0)
        printk(KERN_WARNING "Trying to free free DMA%d\n", dmanr);
}

// FIXME(#17): the /proc/dma file (proc_dma_init) waits for /proc.

}
