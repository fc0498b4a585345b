// Interrupts of PCI functions end to end, with a small driver of QEMU's
// "edu" device, which raises its interrupt when told to: the legacy line
// through whichever router the boot uses, message-signalled interrupts,
// their move to another CPU, their state after a reset, the fall-back to
// the line when no vector can be had, and the table form on a function
// that has one.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/pci.h>
#include <tovra/msi.h>
#include <tovra/atomic.h>
#include <tovra/cpumask.h>
#include <tovra/dma-mapping.h>
#include <tovra/slab.h>
#include <tovra/init.h>
#include <tovra/interrupt.h>
#include <tovra/irqdesc.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/completion.h>
#include <x86/hw_irq.h>
#include <x86/io.h>
#include <x86/x86_init.h>
#include <x86/pci_x86.h>
#include <tovra/pci_ids.h>
#include "pci_ktest.h"

namespace {

constexpr u16 EDU_VENDOR = 0x1234, EDU_DEVICE = 0x11e8;
constexpr unsigned int EDU_ID = 0x00, EDU_IRQ_STATUS = 0x24, EDU_IRQ_RAISE = 0x60,
                       EDU_IRQ_ACK = 0x64, EDU_DMA_SRC = 0x80, EDU_DMA_DST = 0x88,
                       EDU_DMA_COUNT = 0x90, EDU_DMA_CMD = 0x98;
constexpr u32 EDU_DMA_RUN = 0x1, EDU_DMA_TO_MEMORY = 0x2, EDU_DMA_IRQ = 0x4,
              EDU_DMA_DONE = 0x100;             // status bit raised at a transfer's end
constexpr u32 EDU_BUFFER = 0x40000;             // the device's own 4 KiB
constexpr int MAX_EDU = 4;
// Guards against a lost interrupt only; every wait ends on the event.
constexpr unsigned long WAIT = 20 * HZ;

struct edu {
    struct pci_dev *pdev;
    u8 __iomem *mmio;
    unsigned int irq;           // requested; 0 when none
    atomic_t count;             // interrupts the handler took
    u32 last_status;
    int last_cpu;
    // Hard-interrupt handlers may only take raw locks: a completion's.
    struct completion irq_done;
};

struct edu edus[MAX_EDU];
int nr_edu;

u32 edu_read(struct edu *e, unsigned int reg)
{
    return readl(e->mmio + reg);
}

void edu_write(struct edu *e, unsigned int reg, u32 v)
{
    writel(v, e->mmio + reg);
}

irqreturn_t edu_handler(int, void *dev_id)
{
    auto *e = static_cast<struct edu *>(dev_id);
    u32 status = edu_read(e, EDU_IRQ_STATUS);
    // A shared line: another function's interrupt is not ours.
    if (!status)
        return IRQ_NONE;
    edu_write(e, EDU_IRQ_ACK, status);
    e->last_status = status;
    e->last_cpu = (int)smp_processor_id();
    atomic_inc(&e->count);
    complete(&e->irq_done);
    return IRQ_HANDLED;
}

// The driver's interrupt set-up: messages when asked for and available,
// else the legacy line. 0, or the request's error.
int edu_setup_irq(struct edu *e, bool want_msi)
{
    if (want_msi)
        pci_enable_msi(e->pdev);
    e->irq = e->pdev->irq;
    unsigned long flags = IRQ_REQ_NO_THREAD | (e->pdev->msi_enabled ? 0 : IRQ_REQ_SHARED);
    int err = request_irq(e->irq, edu_handler, flags, "edu_ktest", e);
    if (err) {
        e->irq = 0;
        pci_disable_msi(e->pdev);
    }
    return err;
}

void edu_teardown_irq(struct edu *e)
{
    if (e->irq)
        free_irq(e->irq, e);
    e->irq = 0;
    pci_disable_msi(e->pdev);
}

// Raises one interrupt with the given status bits and waits for it: the
// status the handler saw, or 0 when none came.
u32 edu_round_trip(struct edu *e, u32 bits)
{
    int before = atomic_read(&e->count);
    e->last_status = 0;
    reinit_completion(&e->irq_done);
    edu_write(e, EDU_IRQ_RAISE, bits);
    wait_for_completion_timeout(&e->irq_done, WAIT);
    return atomic_read(&e->count) == before + 1 ? e->last_status : 0;
}

int edu_probe(struct pci_dev *dev, const struct pci_device_id *)
{
    if (nr_edu == MAX_EDU)
        return -ENOSPC;
    // The bridges on the way are enabled with the function.
    for (struct pci_dev *p = dev; p; p = p->bus->self)
        pci_ktest_claim_bars(p);
    int err = pci_enable_device(dev);
    if (err)
        return err;
    // Messages are writes the function makes on its own.
    pci_set_master(dev);
    struct edu *e = &edus[nr_edu];
    *e = {};
    e->mmio = static_cast<u8 __iomem *>(pci_ioremap_bar(dev, 0));
    if (!e->mmio) {
        pci_disable_device(dev);
        return -ENOMEM;
    }
    e->pdev = dev;
    // What an earlier case left raised.
    edu_write(e, EDU_IRQ_ACK, ~0u);
    init_completion(&e->irq_done);
    pci_set_drvdata(dev, e);
    nr_edu++;
    return 0;
}

void edu_remove(struct pci_dev *dev)
{
    auto *e = static_cast<struct edu *>(pci_get_drvdata(dev));
    edu_teardown_irq(e);
    iounmap(e->mmio);
    pci_disable_device(dev);
}

const struct pci_device_id edu_ids[] = {
    { PCI_DEVICE(EDU_VENDOR, EDU_DEVICE) },
    {},
};

struct pci_driver edu_driver = {
    .name = "edu_ktest",
    .id_table = edu_ids,
    .probe = edu_probe,
    .remove = edu_remove,
};

// The driver bound for one case's time.
struct edu_bound {
    int err;
    edu_bound()
    {
        nr_edu = 0;
        err = pci_register_driver(&edu_driver);
    }
    ~edu_bound()
    {
        if (!err)
            pci_unregister_driver(&edu_driver);
    }
};

// At a case's start: the driver bound to the edu functions; a boot without
// them ends the case.
#define EDU_BOUND()                                                  \
    edu_bound bound_;                                                \
    KASSERT(bound_.err == 0, "register: %d", bound_.err);            \
    if (!nr_edu) {                                                   \
        KEXPECT(!ktest_booted_with("pci_msi_ktest_edu"), "no edu bound"); \
        return;                                                      \
    }

u16 msi_control(struct pci_dev *dev)
{
    u16 c;
    pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &c);
    return c;
}

u16 command(struct pci_dev *dev)
{
    u16 c;
    pci_read_config_word(dev, PCI_COMMAND, &c);
    return c;
}

} // namespace

// Every edu function, on the root bus or behind bridges, gets its line from
// the router or the MP table, and its interrupt reaches the handler; the
// acknowledgement lowers the line (no second interrupt).
KTEST(pci_msi, intx_round_trip)
{
    EDU_BOUND();
    for (int i = 0; i < nr_edu; i++) {
        struct edu *e = &edus[i];
        KEXPECT_EQ(edu_read(e, EDU_ID) & 0xff, 0xedu);
        KEXPECT(e->pdev->irq > 0 && e->pdev->irq < 256, "%s: line %u", pci_name(e->pdev),
                e->pdev->irq);
        KASSERT(edu_setup_irq(e, false) == 0, "%s", pci_name(e->pdev));
        KEXPECT(!e->pdev->msi_enabled);
        static constexpr u32 raised[] = { 0x1u, 0x80000000u };
        for (u32 bits : raised) {
            KEXPECT_EQ(edu_round_trip(e, bits), bits, "%s line %u", pci_name(e->pdev), e->irq);
            KEXPECT_EQ(edu_read(e, EDU_IRQ_STATUS), 0u);
        }
        KEXPECT_EQ(atomic_read(&e->count), 2);
        edu_teardown_irq(e);
    }
}

namespace {
struct {
    const char *path;
    void (*saved)(struct pci_dev *);
    ssize_t rc;
} teardown_probe;

void probing_teardown(struct pci_dev *dev)
{
    char buf[16];
    teardown_probe.rc = ktest_fs::path_io(teardown_probe.path, O_RDONLY, buf, sizeof(buf) - 1);
    teardown_probe.saved(dev);
}
} // namespace

// The message form: the function's capability is on and INTx off while it
// is used, the handler runs on the new interrupt, the directory names it,
// and turning it off puts the line back.
KTEST(pci_msi, msi_round_trip)
{
    EDU_BOUND();
    ktest_fs::mounted_fs sys("/ktest_msi_sys", "sysfs");
    KASSERT(sys.ok(), "sysfs: %d", sys.err);
    for (int i = 0; i < nr_edu; i++) {
        struct edu *e = &edus[i];
        struct pci_dev *dev = e->pdev;
        const unsigned int line = dev->irq;
        KASSERT(dev->msi_cap, "%s has no MSI capability", pci_name(dev));
        KEXPECT_EQ(pci_msi_vec_count(dev), 1);
        KASSERT(edu_setup_irq(e, true) == 0);
        KEXPECT(dev->msi_enabled);
        KEXPECT(dev->irq != line && (int)dev->irq >= get_nr_irqs_gsi(), "irq %u", dev->irq);
        KEXPECT(msi_control(dev) & PCI_MSI_FLAGS_ENABLE);
        KEXPECT(command(dev) & PCI_COMMAND_INTX_DISABLE);

        // What the function holds is what was composed for the vector.
        struct msi_msg hw, cached;
        read_msi_msg(dev->irq, &hw);
        get_cached_msi_msg(dev->irq, &cached);
        KEXPECT_EQ(hw.address_lo, cached.address_lo);
        KEXPECT_EQ(hw.data, cached.data);
        KEXPECT_EQ(hw.address_lo & 0xfff00000u, 0xfee00000u);
        auto *cfg = static_cast<struct irq_cfg *>(irq_get_chip_data(dev->irq));
        KEXPECT_EQ(hw.data & 0xffu, (u32)cfg->vector);

        static constexpr u32 raised[] = { 0x1u, 0x100u, 0x1u };
        for (u32 bits : raised)
            KEXPECT_EQ(edu_round_trip(e, bits), bits, "%s irq %u", pci_name(dev), dev->irq);

        char path[128], buf[16] = {};
        snprintf(path, sizeof(path), "/ktest_msi_sys/bus/pci/devices/%s/msi_irqs/%u",
                 pci_name(dev), dev->irq);
        KEXPECT_EQ(ktest_fs::path_io(path, O_RDONLY, buf, sizeof(buf) - 1), (ssize_t)4, "%s", path);
        KEXPECT(!strcmp(buf, "msi\n"), "%s: %s", path, buf);

        const unsigned int msi_irq = dev->irq;
        // By the time the vectors are torn down no reader may still enter
        // the file: it walks the descriptors that are freed next.
        teardown_probe.path = path;
        teardown_probe.saved = x86_msi.teardown_msi_irqs;
        teardown_probe.rc = 0;
        x86_msi.teardown_msi_irqs = probing_teardown;
        edu_teardown_irq(e);
        x86_msi.teardown_msi_irqs = teardown_probe.saved;
        KEXPECT_EQ(teardown_probe.rc, (ssize_t)-ENOENT, "the file was still readable");
        KEXPECT(!dev->msi_enabled);
        KEXPECT_EQ(dev->irq, line);
        KEXPECT(!(msi_control(dev) & PCI_MSI_FLAGS_ENABLE));
        KEXPECT(!(command(dev) & PCI_COMMAND_INTX_DISABLE));
        KEXPECT(list_empty(&dev->msi_list));
        KEXPECT(irq_to_desc(msi_irq) == nullptr, "irq %u freed", msi_irq);
        KEXPECT_EQ(ktest_fs::path_io(path, O_RDONLY, buf, sizeof(buf) - 1), (ssize_t)-ENOENT);
    }
}

// The range form on a function with one vector: the request for four is
// answered by retrying with one; asking for at least two cannot be met.
KTEST(pci_msi, range_requests)
{
    EDU_BOUND();
    struct pci_dev *dev = edus[0].pdev;
    KEXPECT_EQ(pci_enable_msi_range(dev, 4, 2), -ERANGE);
    KEXPECT_EQ(pci_enable_msi_range(dev, 2, 4), -ENOSPC);
    KEXPECT(!dev->msi_enabled);
    KEXPECT_EQ(pci_enable_msi_range(dev, 1, 4), 1);
    KEXPECT(dev->msi_enabled);
    pci_disable_msi(dev);
    KEXPECT(!dev->msi_enabled);
    KEXPECT(list_empty(&dev->msi_list));
}

// A new affinity, written through /proc/irq/N/smp_affinity, moves the
// vector: the message names the new CPU and, once the move has completed on
// the next interrupt, interrupts arrive there.
KTEST(pci_msi, affinity_moves_the_vector)
{
    EDU_BOUND();
    ktest_fs::mounted_fs proc("/ktest_msi_proc", "proc");
    KASSERT(proc.ok(), "proc: %d", proc.err);
    struct edu *e = &edus[0];
    KASSERT(edu_setup_irq(e, true) == 0);
    KASSERT(e->pdev->msi_enabled);
    char path[64];
    snprintf(path, sizeof(path), "/ktest_msi_proc/irq/%u/smp_affinity", e->irq);

    // Each CPU in turn, then back to the first.
    unsigned int targets[NR_CPUS + 1], n_targets = 0, cpu;
    for_each_online_cpu(cpu)
        targets[n_targets++] = cpu;
    targets[n_targets++] = targets[0];
    for (unsigned int t = 0; t < n_targets; t++) {
        cpu = targets[t];
        {
            char text[16];
            int n = snprintf(text, sizeof(text), "%x\n", 1u << cpu);
            KASSERT(ktest_fs::path_io(path, O_WRONLY, text, (size_t)n) == n, "write %s", text);
            // The first interrupt may still come on the old vector. One that
            // comes while the old CPU is still in the first's flow handler is
            // run there as well, so the second waits for it to leave.
            KEXPECT_EQ(edu_round_trip(e, 0x1), 0x1u, "cpu %u", cpu);
            synchronize_irq(e->irq);
            KEXPECT_EQ(edu_round_trip(e, 0x2), 0x2u, "cpu %u", cpu);
            KEXPECT_EQ(e->last_cpu, (int)cpu, "the interrupt arrives on the new CPU");
            struct msi_msg msg;
            read_msi_msg(e->irq, &msg);
            auto *cfg = static_cast<struct irq_cfg *>(irq_get_chip_data(e->irq));
            KEXPECT_EQ(msg.data & 0xffu, (u32)cfg->vector);
            KEXPECT(!cfg->move_in_progress, "cpu %u: the move completed", cpu);
        }
    }
    edu_teardown_irq(e);
}

// No vector to be had: the enable fails and leaves nothing behind (the
// interrupt number it had got is freed, the capability off, INTx on), and
// the driver falls back to its line, which works.
namespace {
unsigned int injected_irq;
int failing_setup_msi_irqs(struct pci_dev *dev, int nvec, int type)
{
    int err = native_setup_msi_irqs(dev, nvec, type);
    if (err)
        return err;
    injected_irq = list_first_entry(&dev->msi_list, struct msi_desc, list)->irq;
    return -ENOSPC;
}
}

KTEST(pci_msi, allocation_failure_falls_back_to_intx)
{
    EDU_BOUND();
    struct edu *e = &edus[0];
    struct pci_dev *dev = e->pdev;
    const unsigned int line = dev->irq;

    auto saved = x86_msi.setup_msi_irqs;
    x86_msi.setup_msi_irqs = failing_setup_msi_irqs;
    injected_irq = 0;
    KEXPECT_EQ(pci_enable_msi(dev), -ENOSPC);
    KEXPECT_EQ(edu_setup_irq(e, true), 0);
    x86_msi.setup_msi_irqs = saved;

    KEXPECT(injected_irq != 0, "the architecture had given a number");
    KEXPECT(irq_to_desc(injected_irq) == nullptr, "irq %u freed again", injected_irq);
    KEXPECT(!dev->msi_enabled);
    KEXPECT(list_empty(&dev->msi_list));
    KEXPECT(dev->msi_irq_groups == nullptr);
    KEXPECT_EQ(dev->irq, line);
    KEXPECT_EQ(e->irq, line);
    KEXPECT(!(msi_control(dev) & PCI_MSI_FLAGS_ENABLE));
    KEXPECT(!(command(dev) & PCI_COMMAND_INTX_DISABLE));
    KEXPECT_EQ(edu_round_trip(e, 0x4), 0x4u, "the line carries the interrupt");
    edu_teardown_irq(e);
}

// After a reset the function has forgotten its message: restoring writes it
// back from the record, and interrupts arrive again.
KTEST(pci_msi, restore_rewrites_the_message)
{
    EDU_BOUND();
    struct edu *e = &edus[0];
    struct pci_dev *dev = e->pdev;
    KASSERT(edu_setup_irq(e, true) == 0);
    KASSERT(dev->msi_enabled);
    struct msi_msg before;
    read_msi_msg(dev->irq, &before);

    const int pos = dev->msi_cap;
    pci_write_config_word(dev, pos + PCI_MSI_FLAGS, msi_control(dev) & ~PCI_MSI_FLAGS_ENABLE);
    pci_write_config_dword(dev, pos + PCI_MSI_ADDRESS_LO, 0);
    pci_write_config_word(dev, pos + PCI_MSI_DATA_64, 0);
    pci_intx(dev, 1);

    pci_restore_msi_state(dev);
    struct msi_msg after;
    read_msi_msg(dev->irq, &after);
    KEXPECT_EQ(after.address_lo, before.address_lo);
    KEXPECT_EQ(after.data, before.data);
    KEXPECT(msi_control(dev) & PCI_MSI_FLAGS_ENABLE);
    KEXPECT(command(dev) & PCI_COMMAND_INTX_DISABLE);
    KEXPECT_EQ(edu_round_trip(e, 0x8), 0x8u);
    edu_teardown_irq(e);
}

// The table form, on a function that has a table (virtio-rng-pci, when the
// boot carries one): entries checked before the function is touched, the
// table written with each vector's message, vectors masked until a handler
// is installed, and the capability off afterwards.
namespace {
irqreturn_t quiet_handler(int, void *)
{
    return IRQ_NONE;
}

u32 msix_vector_ctrl(const struct msi_desc *d)
{
    return readl((u8 __iomem *)d->mask_base + d->msi_attrib.entry_nr * PCI_MSIX_ENTRY_SIZE +
                 PCI_MSIX_ENTRY_VECTOR_CTRL);
}
}

KTEST(pci_msi, msix_table)
{
    struct pci_dev *dev = nullptr;
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
        if (dev->msix_cap && !dev->driver)
            break;
    }
    if (!dev)
        return;
    pci_ktest_claim_bars(dev);
    KASSERT(pci_enable_device(dev) == 0);
    const int size = pci_msix_vec_count(dev);
    KASSERT(size >= 2, "table of %d", size);

    struct msix_entry bad[3] = { { 0, 0 }, { 0, 1 }, { 0, 1 } };
    const struct {
        const char *what;
        struct msix_entry *entries;
        int nvec;
        int result;
    } refused[] = {
        { "no entries", nullptr, 1, -EINVAL },
        { "a duplicate entry", bad, 3, size >= 3 ? -EINVAL : size },
        { "no vector", bad, 0, -ERANGE },
    };
    for (const auto &c : refused) {
        KEXPECT_EQ(pci_enable_msix(dev, c.entries, c.nvec), c.result, "%s", c.what);
        KEXPECT(!dev->msix_enabled && list_empty(&dev->msi_list), "%s", c.what);
    }
    struct msix_entry past[1] = { { 0, (u16)size } };
    KEXPECT_EQ(pci_enable_msix(dev, past, 1), -EINVAL, "an entry past the table");
    KEXPECT_EQ(pci_enable_msix(dev, bad, size + 1), size, "more than the table holds");
    KEXPECT_EQ(pci_enable_msix_range(dev, bad, 2, 1), -ERANGE);

    struct msix_entry entries[2] = { { 0, 1 }, { 0, 0 } };
    KASSERT(pci_enable_msix(dev, entries, 2) == 0);
    KEXPECT(dev->msix_enabled);
    KEXPECT(entries[0].vector && entries[1].vector && entries[0].vector != entries[1].vector);
    u16 ctrl;
    pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &ctrl);
    KEXPECT_EQ(ctrl & (PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL), PCI_MSIX_FLAGS_ENABLE);

    struct msi_desc *d;
    int i = 0;
    list_for_each_entry(d, &dev->msi_list, list) {
        KEXPECT_EQ(d->irq, entries[i].vector);
        KEXPECT_EQ(d->msi_attrib.entry_nr, entries[i].entry);
        struct msi_msg hw, cached;
        read_msi_msg(d->irq, &hw);
        get_cached_msi_msg(d->irq, &cached);
        KEXPECT_EQ(hw.address_lo, cached.address_lo, "entry %u", d->msi_attrib.entry_nr);
        KEXPECT_EQ(hw.data, cached.data, "entry %u", d->msi_attrib.entry_nr);
        KEXPECT(msix_vector_ctrl(d) & PCI_MSIX_ENTRY_CTRL_MASKBIT, "masked until requested");
        KASSERT(request_irq(d->irq, quiet_handler, 0, "msix_ktest", dev) == 0);
        KEXPECT(!(msix_vector_ctrl(d) & PCI_MSIX_ENTRY_CTRL_MASKBIT), "unmasked by the request");
        free_irq(d->irq, dev);
        i++;
    }
    KEXPECT_EQ(i, 2);

    pci_disable_msix(dev);
    KEXPECT(!dev->msix_enabled);
    KEXPECT(list_empty(&dev->msi_list));
    pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &ctrl);
    KEXPECT(!(ctrl & PCI_MSIX_FLAGS_ENABLE));
    for (const auto &en : entries)
        KEXPECT(irq_to_desc(en.vector) == nullptr, "irq %u freed", en.vector);
    pci_disable_device(dev);
    pci_dev_put(dev);
}

// The "$PIR" router is driven only when it is the chipset's router: the
// table the firmware gives the Q35 machine copies the PIIX machine's and
// names the display function's address.
KTEST(pci_msi, pirq_router_is_the_chipset)
{
    if (!pirq_router_dev)
        return;
    const bool piix3 = pirq_router_dev->vendor == PCI_VENDOR_ID_INTEL &&
                       pirq_router_dev->device == 0x7000;
    KEXPECT_EQ(!strcmp(pirq_router.name, "PIIX/ICH"), piix3, "%s at %s", pirq_router.name,
               pci_name(pirq_router_dev));
    KEXPECT(!pirq_router.set || (pirq_router_dev->class_ >> 8) == PCI_CLASS_BRIDGE_ISA,
            "%s drives %s, class %06x", pirq_router.name, pci_name(pirq_router_dev),
            pirq_router_dev->class_);
}

// The driver moves a buffer to the device and back through the DMA API (the
// boot forces bounce buffers) and learns of each transfer's end from the
// device's message, not by polling.
namespace {
// One transfer with its completion interrupt: whether it came and the
// engine had stopped.
bool edu_dma_irq(struct edu *e, u32 src, u32 dst, u32 count, u32 cmd)
{
    edu_write(e, EDU_DMA_SRC, src);
    edu_write(e, EDU_DMA_DST, dst);
    edu_write(e, EDU_DMA_COUNT, count);
    int before = atomic_read(&e->count);
    reinit_completion(&e->irq_done);
    edu_write(e, EDU_DMA_CMD, cmd | EDU_DMA_RUN | EDU_DMA_IRQ);
    wait_for_completion_timeout(&e->irq_done, WAIT);
    return atomic_read(&e->count) == before + 1 && e->last_status == EDU_DMA_DONE &&
           !(edu_read(e, EDU_DMA_CMD) & EDU_DMA_RUN);
}
}

KTEST(pci_msi, dma_completion_arrives_by_msi)
{
    EDU_BOUND();
    struct edu *e = &edus[0];
    struct device *dev = &e->pdev->dev;
    // The device's engine reaches 28 address bits.
    KASSERT(dma_set_mask(dev, DMA_BIT_MASK(28)) == 0);
    KASSERT(edu_setup_irq(e, true) == 0);
    KASSERT(e->pdev->msi_enabled);

    const size_t n = 2000;
    auto *out = static_cast<u8 *>(kmalloc(n, GFP_KERNEL));
    auto *in = static_cast<u8 *>(kzalloc(n, GFP_KERNEL));
    KASSERT(out && in);
    for (size_t i = 0; i < n; i++)
        out[i] = (u8)(i * 7 + 3);
    dma_addr_t a = dma_map_single(dev, out, n, DMA_TO_DEVICE);
    dma_addr_t b = dma_map_single(dev, in, n, DMA_FROM_DEVICE);
    KASSERT(!dma_mapping_error(dev, a) && !dma_mapping_error(dev, b));
    KEXPECT(edu_dma_irq(e, (u32)a, EDU_BUFFER, n, 0), "to the device");
    KEXPECT(edu_dma_irq(e, EDU_BUFFER, (u32)b, n, EDU_DMA_TO_MEMORY), "back");
    dma_unmap_single(dev, a, n, DMA_TO_DEVICE);
    dma_unmap_single(dev, b, n, DMA_FROM_DEVICE);
    KEXPECT(!memcmp(in, out, n), "the buffer made the round trip");
    KEXPECT_EQ(atomic_read(&e->count), 2);

    kfree(out);
    kfree(in);
    edu_teardown_irq(e);
    dma_set_mask(dev, DMA_BIT_MASK(32));
}
