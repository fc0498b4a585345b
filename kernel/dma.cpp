// ISA DMA channels: a name per allocated channel, claimed by one atomic
// exchange so that no lock is needed; and the lock of the controllers'
// registers.
#include <tovra/ioport.h>
#include <tovra/spinlock.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#ifndef TOVRA_HOST
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#endif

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

// Raw: the controllers are reprogrammed at resume with one CPU and
// interrupts off.
static DEFINE_RAW_SPINLOCK(dma_spin_lock);

unsigned long claim_dma_lock(void)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&dma_spin_lock, flags);
    return flags;
}

void release_dma_lock(unsigned long flags)
{
    raw_spin_unlock_irqrestore(&dma_spin_lock, flags);
}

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

#ifndef TOVRA_HOST
static int proc_dma_show(struct seq_file *m, void *v)
{
    for (int i = 0; i < MAX_DMA_CHANNELS; i++) {
        if (__atomic_load_n(&dma_chan_busy[i].lock, __ATOMIC_ACQUIRE))
            seq_printf(m, "%2d: %s\n", i, dma_chan_busy[i].device_id);
    }
    return 0;
}

static int proc_dma_open(struct inode *inode, struct file *file)
{
    return single_open(file, proc_dma_show, nullptr);
}

static const struct file_operations proc_dma_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_dma_open,
    .release = single_release,
};

static int __init proc_dma_init(void)
{
    proc_create("dma", 0, nullptr, &proc_dma_operations);
    return 0;
}
#endif

}

#ifndef TOVRA_HOST
module_init(proc_dma_init);
#endif
