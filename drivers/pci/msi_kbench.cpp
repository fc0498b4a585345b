// A message-signalled interrupt of QEMU's edu device, raised by a register
// write: the device's message write, the entry code, the edge flow and a
// hard handler that reads and acknowledges the device's status, back to
// the sender. The boot carries "-device edu" (scripts/bench.sh); without
// one the row's figure means nothing.
#include <tovra/kbench.h>
#include <tovra/interrupt.h>
#include <tovra/pci.h>
#include <x86/io.h>
#include <x86/processor.h>
#include "pci_ktest.h"

namespace {

constexpr unsigned int EDU_IRQ_STATUS = 0x24, EDU_IRQ_RAISE = 0x60, EDU_IRQ_ACK = 0x64;

u8 __iomem *edu_mmio;
volatile unsigned long handled;

irqreturn_t edu_bench_handler(int, void *)
{
    u32 status = readl(edu_mmio + EDU_IRQ_STATUS);
    writel(status, edu_mmio + EDU_IRQ_ACK);
    handled = handled + 1;
    return IRQ_HANDLED;
}

// The device with its message set up, by the first (warming) call: 1, or
// -1 when there is no edu device or it could not be set up.
int setup(void)
{
    struct pci_dev *dev = pci_get_device(0x1234, 0x11e8, nullptr);
    if (!dev)
        return -1;
    pci_ktest_claim_bars(dev);
    if (pci_enable_device(dev))
        return -1;
    pci_set_master(dev);
    edu_mmio = static_cast<u8 __iomem *>(pci_ioremap_bar(dev, 0));
    if (!edu_mmio || pci_enable_msi(dev))
        return -1;
    if (request_irq(dev->irq, edu_bench_handler, IRQ_REQ_NO_THREAD, "edu_kbench", edu_mmio))
        return -1;
    return 1;
}

} // namespace

KBENCH(pci_msi_edu_roundtrip)
{
    static int ready;
    if (!ready)
        ready = setup();
    if (ready < 0)
        return;
    handled = 0;
    for (unsigned long i = 0; i < n; i++) {
        writel(1, edu_mmio + EDU_IRQ_RAISE);
        while (handled <= i)
            cpu_relax();
    }
}
