// Plug-and-play core on a simulated protocol: protocol numbers, driver
// binding around resource activation, resource assignment against the
// machine and other devices, cards and card drivers.
#include <tovra/errno.h>
#include <tovra/bitops.h>
#include <tovra/ktest.h>
#include <tovra/pnp.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/interrupt.h>
#include <tovra/pci.h>
#include <tovra/atomic.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/ktest_threads.h>
#include <tovra/cpumask.h>
#include "base.h"
#include "protocol_ktest.h"

extern "C" int pnp_reserve_irq[16];
extern "C" int pnp_reserve_mem[16];

namespace {

struct sim {
    int sets, disables, fail_set;
};
sim simstate;

int sim_get(struct pnp_dev *dev) { return 0; }
int sim_set(struct pnp_dev *dev) { simstate.sets++; return simstate.fail_set ? -EIO : 0; }
int sim_disable(struct pnp_dev *dev) { simstate.disables++; return 0; }

struct pnp_protocol *new_protocol()
{
    struct pnp_protocol *p = pnp_ktest_protocol("ktest");
    if (p) {
        p->get = sim_get;
        p->set = sim_set;
        p->disable = sim_disable;
    }
    return p;
}

struct pnp_dev *new_dev(struct pnp_protocol *p, int n, const char *id)
{
    struct pnp_dev *dev = pnp_alloc_dev(p, n, id);
    if (dev)
        dev->capabilities = PNP_READ | PNP_WRITE | PNP_DISABLE | PNP_CONFIGURABLE;
    return dev;
}

int probes, removes;
const struct pnp_device_id *probed_id;
int probe_result;

int drv_probe(struct pnp_dev *dev, const struct pnp_device_id *id)
{
    probes++;
    probed_id = id;
    return probe_result;
}

void drv_remove(struct pnp_dev *dev)
{
    removes++;
}

// The first two interrupt lines, in the assignment's order, that no other
// device of the machine holds (14 and 15 left out: an IDE controller's).
int free_irqs(struct pnp_dev *self, int out[2])
{
    static const int order[] = {5, 10, 11, 12, 9, 7, 3, 4, 13, 6};
    int n = 0;
    for (int irq : order) {
        bool held = !can_request_irq((unsigned int)irq, IRQ_REQ_SHARED);
        struct pnp_dev *t;
        list_for_each_entry(t, &pnp_global, global_list) {
            struct resource *r;
            for (unsigned int i = 0; t != self && (r = pnp_get_resource(t, IORESOURCE_IRQ, i)); i++)
                held |= !(r->flags & IORESOURCE_DISABLED) && r->start == (resource_size_t)irq;
        }
        struct pci_dev *pci = nullptr;
        for_each_pci_dev(pci)
            held |= pci->irq == (unsigned int)irq;
        if (!held)
            out[n++] = irq;
        if (n == 2)
            break;
    }
    return n;
}

const struct pnp_device_id ktest_ids[] = { { "KTS0001", 1 }, { "KTSXXXX", 2 }, { "", 0 } };

void reset_counts()
{
    simstate = {};
    probes = removes = 0;
    probed_id = nullptr;
    probe_result = 0;
}

} // namespace

KTEST(pnp, protocol_numbers_reuse_the_lowest_free)
{
    struct pnp_protocol *a = new_protocol(), *b = new_protocol(), *c = new_protocol();
    KASSERT(a && b && c);
    KEXPECT(a->number != b->number && b->number != c->number && a->number != c->number);
    unsigned char freed = b->number;
    KEXPECT_EQ(strncmp(dev_name(&b->dev), "pnp", 3), 0);
    pnp_unregister_protocol(b);
    struct pnp_protocol *d = new_protocol();
    KASSERT(d);
    KEXPECT_EQ(d->number, freed);
    pnp_unregister_protocol(a);
    pnp_unregister_protocol(c);
    pnp_unregister_protocol(d);
}

KTEST(pnp, driver_binding_activates_and_releases)
{
    reset_counts();
    struct pnp_protocol *p = new_protocol();
    KASSERT(p);
    struct pnp_dev *dev = new_dev(p, 1, "KTS0002");
    KASSERT(dev);
    // A firmware resource that stays, and an option the core assigns from.
    pnp_add_irq_resource(dev, 9, IORESOURCE_DISABLED);
    KASSERT(pnp_register_port_resource(dev, 0, 0x2a0, 0x2a0, 0, 8, 0) == 0);
    KASSERT(pnp_add_device(dev) == 0);

    struct pnp_driver drv = {};
    drv.name = "ktest-pnp";
    drv.id_table = ktest_ids;
    drv.probe = drv_probe;
    drv.remove = drv_remove;
    KASSERT(pnp_register_driver(&drv) == 0);
    KEXPECT_EQ(probes, 1);
    KEXPECT_EQ(probed_id, &ktest_ids[1]);
    KEXPECT_EQ(dev->driver, &drv);
    KEXPECT_EQ(dev->status, PNP_ATTACHED);
    KEXPECT_EQ(dev->active, 1);
    KEXPECT_EQ(simstate.sets, 1);
    struct resource *io = pnp_get_resource(dev, IORESOURCE_IO, 0);
    KASSERT(io);
    KEXPECT_EQ(io->start, 0x2a0u);
    KEXPECT(pnp_range_reserved(0x2a4, 0x2a4));

    // Attached: a second attach and every file command are refused.
    KEXPECT_EQ(pnp_device_attach(dev), -EBUSY);
    KEXPECT_EQ(pnp_resources_command(dev, "disable", 7), -EBUSY);
    static char page[4096];
    pnp_format_resources(dev, page);
    KEXPECT_EQ(strcmp(page, "state = active\nirq disabled\nio 0x2a0-0x2a7\n"), 0, "%s", page);

    pnp_unregister_driver(&drv);
    KEXPECT_EQ(removes, 1);
    KEXPECT_EQ(dev->status, PNP_READY);
    KEXPECT_EQ(dev->active, 0);
    KEXPECT_EQ(simstate.disables, 1);
    // Only what the core assigned went.
    KEXPECT_EQ(pnp_get_resource(dev, IORESOURCE_IO, 0), nullptr);
    KEXPECT_NE(pnp_get_resource(dev, IORESOURCE_IRQ, 0), nullptr);

    // A failing probe leaves the device ready and disabled.
    probe_result = -ENODEV;
    KASSERT(pnp_register_driver(&drv) == 0);
    KEXPECT_EQ(probes, 2);
    KEXPECT_EQ(dev->status, PNP_READY);
    KEXPECT_EQ(dev->active, 0);
    KEXPECT_EQ(dev->driver, nullptr);
    pnp_unregister_driver(&drv);

    // A protocol that cannot program the device: the probe is refused and
    // the device stays free for the next driver.
    probe_result = 0;
    simstate.fail_set = 1;
    KASSERT(pnp_register_driver(&drv) == 0);
    KEXPECT_EQ(probes, 2);
    KEXPECT_EQ(dev->status, PNP_READY);
    pnp_unregister_driver(&drv);

    __pnp_remove_device(dev);
    pnp_unregister_protocol(p);
}

namespace {

// One thread rewrites a device's resources through the file's commands
// while others read the file.
struct res_race {
    struct pnp_dev *dev;
    atomic_t writing;
    atomic_t started;
    struct completion readers_in;
};

struct res_reader {
    res_race *race;
    int reads, torn;
    char last[128];
    struct completion done;
    char page[4096];
};

constexpr int RES_READERS = 3;
const char RES_SET[] = "set io 0x3f8-0x3ff irq 4";
const char RES_FULL[] = "state = disabled\nio 0x3f8-0x3ff\nirq 4\n";
const char RES_EMPTY[] = "state = disabled\n";

int res_reader_fn(void *arg)
{
    auto *r = static_cast<res_reader *>(arg);
    if (atomic_inc_return(&r->race->started) == RES_READERS)
        complete(&r->race->readers_in);
    do {
        ssize_t n = pnp_format_resources(r->race->dev, r->page);
        r->reads++;
        if (strcmp(r->page, RES_FULL) && strcmp(r->page, RES_EMPTY)) {
            if (!r->torn++)
                strlcpy(r->last, r->page, sizeof(r->last));
        } else if ((size_t)n != strlen(r->page)) {
            r->torn++;
        }
    } while (atomic_read(&r->race->writing));
    complete(&r->done);
    return 0;
}

} // namespace

// A read shows the list before or after a command, never one being
// emptied or filled (nor freed under the reader).
KTEST(pnp, resources_file_reads_race_its_commands)
{
    reset_counts();
    struct pnp_protocol *p = new_protocol();
    KASSERT(p);
    struct pnp_dev *dev = new_dev(p, 3, "KTS0003");
    KASSERT(dev);
    KASSERT(pnp_add_device(dev) == 0);
    static res_race race;
    static res_reader readers[RES_READERS];
    race.dev = dev;
    atomic_set(&race.writing, 1);
    atomic_set(&race.started, 0);
    init_completion(&race.readers_in);
    for (int i = 0; i < RES_READERS; i++) {
        readers[i] = {};
        readers[i].race = &race;
        init_completion(&readers[i].done);
        KASSERT(!IS_ERR(kthread_run(res_reader_fn, &readers[i], "ktpnprd%d", i)));
    }
    wait_for_completion(&race.readers_in);
    int bad_writes = 0;
    for (int i = 0; i < 3000; i++) {
        bad_writes += pnp_resources_command(dev, RES_SET, strlen(RES_SET)) != (ssize_t)strlen(RES_SET);
        bad_writes += pnp_resources_command(dev, "clear", 5) != 5;
    }
    atomic_set(&race.writing, 0);
    for (auto &r : readers) {
        wait_for_completion(&r.done);
        KEXPECT(r.reads > 0);
        KEXPECT_EQ(r.torn, 0, "%d of %d reads, e.g. \"%s\"", r.torn, r.reads, r.last);
    }
    KEXPECT_EQ(bad_writes, 0);
    KEXPECT_EQ(pnp_resources_command(dev, RES_SET, strlen(RES_SET)), (ssize_t)strlen(RES_SET));
    static char page[4096];
    pnp_format_resources(dev, page);
    KEXPECT_EQ(strcmp(page, RES_FULL), 0, "%s", page);
    __pnp_remove_device(dev);
    pnp_unregister_protocol(p);
}

namespace {

// A device leaves the machine while another's "auto" command is checking
// its ranges against it.
struct walk_removal {
    struct pnp_dev *victim;
    struct task_struct *remover;
    atomic_t removed;
    bool remover_waited;
};
walk_removal walkrm;

int walk_remover_fn(void *)
{
    __pnp_remove_device(walkrm.victim);
    atomic_set(&walkrm.removed, 1);
    return wait_for_stop();
}

void at_conflict_walk(struct pnp_dev *tdev)
{
    if (tdev != walkrm.victim) {
        WRITE_ONCE(pnp_detail::conflict_walk_pause.task, current);
        return;
    }
    wake_up_process(walkrm.remover);
    locking_ktest::wait_until_blocked_on_or_done(walkrm.remover, &pnp_res_mutex.lock,
                                                 &walkrm.removed);
    walkrm.remover_waited = !atomic_read(&walkrm.removed);
}

} // namespace

KTEST(pnp, removal_waits_for_a_conflict_walk_over_the_device)
{
    reset_counts();
    struct pnp_protocol *p = new_protocol();
    KASSERT(p);
    struct pnp_dev *victim = new_dev(p, 4, "KTS0004");
    KASSERT(victim);
    pnp_add_io_resource(victim, 0x2a0, 0x2af, 0);
    KASSERT(pnp_add_device(victim) == 0);
    struct pnp_dev *dev = new_dev(p, 5, "KTS0005");
    KASSERT(dev);
    KASSERT(pnp_register_port_resource(dev, 0, 0x2c0, 0x2c0, 0, 8, IORESOURCE_IO_16BIT_ADDR) == 0);
    KASSERT(pnp_add_device(dev) == 0);

    walkrm = {};
    walkrm.victim = victim;
    walkrm.remover = locking_ktest::make_fifo_thread(walk_remover_fn, nullptr, 1, "ktpnpwalkrm");
    KASSERT(!IS_ERR(walkrm.remover));
    pnp_detail::conflict_walk_pause.fn = at_conflict_walk;
    WRITE_ONCE(pnp_detail::conflict_walk_pause.task, current);
    KEXPECT_EQ(pnp_resources_command(dev, "auto", 4), (ssize_t)4);
    WRITE_ONCE(pnp_detail::conflict_walk_pause.task, nullptr);
    KEXPECT(walkrm.remover_waited, "the device left the list under the walk");
    KEXPECT(sleep_until([] { return atomic_read(&walkrm.removed) != 0; }, 30));
    kthread_stop(walkrm.remover);
    struct resource *r = pnp_get_resource(dev, IORESOURCE_IO, 0);
    KEXPECT(r && r->start == 0x2c0 && r->end == 0x2c7);
    __pnp_remove_device(dev);
    pnp_unregister_protocol(p);
}

// "pnp_reserve_mem=" keeps its ranges from every check, those from 2 GiB up
// too (the option stores them as negative ints).
KTEST(pnp, reserved_memory_pairs_refuse_overlaps)
{
    reset_counts();
    struct pnp_protocol *p = new_protocol();
    KASSERT(p);
    struct pnp_dev *dev = new_dev(p, 6, "KTS0006");
    KASSERT(dev);
    KASSERT(pnp_add_device(dev) == 0);
    // Active: the machine's own tree is not looked at, only the pairs and
    // the other devices.
    dev->active = 1;
    int saved[16];
    memcpy(saved, pnp_reserve_mem, sizeof(saved));
    static const struct {
        u32 rstart, rlen;
        resource_size_t start, end;
    } cases[] = {
        { 0x000d0000, 0x4000, 0x000d1000, 0x000d1fff },
        { 0xc8000000, 0x1000, 0xc8000800, 0xc80008ff },
        { 0xfffff000, 0x1000, 0xfffffff0, 0xffffffff },
    };
    for (auto &c : cases) {
        struct resource res = {};
        res.start = c.start;
        res.end = c.end;
        res.flags = IORESOURCE_MEM;
        KEXPECT_EQ(pnp_check_mem(dev, &res), 1, "%#llx free", (unsigned long long)c.start);
        pnp_reserve_mem[2] = (int)c.rstart;
        pnp_reserve_mem[3] = (int)c.rlen;
        KEXPECT_EQ(pnp_check_mem(dev, &res), 0, "%#llx reserved", (unsigned long long)c.start);
        pnp_reserve_mem[2] = pnp_reserve_mem[3] = -1;
    }
    memcpy(pnp_reserve_mem, saved, sizeof(saved));
    dev->active = 0;
    __pnp_remove_device(dev);
    pnp_unregister_protocol(p);
}

KTEST(pnp, assignment_walks_alignment_and_sets)
{
    reset_counts();
    struct pnp_protocol *p = new_protocol();
    KASSERT(p);
    struct pnp_dev *holder = new_dev(p, 1, "KTS0010");
    KASSERT(holder);
    pnp_add_io_resource(holder, 0x2a0, 0x2af, 0);
    pnp_add_io_resource(holder, 0x2c0, 0x2cf, 0);
    pnp_add_dma_resource(holder, 1, 0);
    KASSERT(pnp_add_device(holder) == 0);

    struct pnp_dev *dev = new_dev(p, 2, "KTS0011");
    KASSERT(dev);
    KASSERT(pnp_add_device(dev) == 0);

    struct {
        resource_size_t max, align;
        int ret;
        resource_size_t start;
    } io_cases[] = { { 0x2e0, 0x20, 0, 0x2e0 }, { 0x2e0, 0x10, 0, 0x2b0 },
                     { 0x2e0, 0, -EBUSY, 0 }, { 0x2df, 0x20, -EBUSY, 0 } };
    for (auto &c : io_cases) {
        pnp_free_options(dev);
        pnp_free_resources(dev);
        pnp_register_port_resource(dev, 0, 0x2a0, c.max, c.align, 16, 0);
        KEXPECT_EQ(pnp_assign_resources(dev, 0), c.ret, "align %#llx", (unsigned long long)c.align);
        struct resource *r = pnp_get_resource(dev, IORESOURCE_IO, 0);
        if (c.ret == 0) {
            KASSERT(r);
            KEXPECT_EQ(r->start, c.start);
            KEXPECT_EQ(r->end, c.start + 15);
            KEXPECT(r->flags & IORESOURCE_AUTO);
        } else {
            KEXPECT_EQ(r, nullptr);     // a failure leaves nothing assigned
        }
    }

    // DMA: 1 is the holder's, so {0, 1} gives 0 here; 4 alone never.
    pnp_free_options(dev);
    pnp_free_resources(dev);
    pnp_register_dma_resource(dev, 0, 0x03, 0);
    KEXPECT_EQ(pnp_assign_resources(dev, 0), 0);
    struct resource *dma = pnp_get_resource(dev, IORESOURCE_DMA, 0);
    KASSERT(dma);
    KEXPECT_EQ(dma->start, 0u);
    pnp_free_options(dev);
    pnp_free_resources(dev);
    pnp_register_dma_resource(dev, 0, 0x10, 0);
    KEXPECT_EQ(pnp_assign_resources(dev, 0), -EBUSY);

    // IRQ: of two lines the machine leaves free, the assignment's order
    // takes the first, a reservation of it the second; an empty map gives
    // a disabled one.
    int lines[2];
    KASSERT(free_irqs(dev, lines) == 2);
    int saved[16];
    memcpy(saved, pnp_reserve_irq, sizeof(saved));
    const int reservations[] = {-1, lines[0]};
    for (int reserved : reservations) {
        pnp_reserve_irq[0] = reserved;
        pnp_free_options(dev);
        pnp_free_resources(dev);
        struct pnp_irq_map map = {};
        __set_bit(lines[0], map.bits);
        __set_bit(lines[1], map.bits);
        pnp_register_irq_resource(dev, 0, &map, 0);
        struct pnp_irq_map none = {};
        pnp_register_irq_resource(dev, 0, &none, 0);
        KEXPECT_EQ(pnp_assign_resources(dev, 0), 0);
        struct resource *irq = pnp_get_resource(dev, IORESOURCE_IRQ, 0);
        KASSERT(irq);
        KEXPECT_EQ(irq->start, (resource_size_t)(reserved < 0 ? lines[0] : lines[1]), "%d %d",
                   lines[0], lines[1]);
        irq = pnp_get_resource(dev, IORESOURCE_IRQ, 1);
        KASSERT(irq);
        KEXPECT(irq->flags & IORESOURCE_DISABLED);
    }
    memcpy(pnp_reserve_irq, saved, sizeof(saved));

    // Dependent sets: set 0 wants the holder's range, set 1 is free.
    pnp_free_options(dev);
    pnp_free_resources(dev);
    unsigned int s0 = pnp_new_dependent_set(dev, PNP_RES_PRIORITY_PREFERRED);
    pnp_register_port_resource(dev, s0, 0x2c0, 0x2c0, 0, 16, 0);
    unsigned int s1 = pnp_new_dependent_set(dev, PNP_RES_PRIORITY_ACCEPTABLE);
    pnp_register_port_resource(dev, s1, 0x2d0, 0x2d0, 0, 16, 0);
    KEXPECT_EQ(pnp_auto_config_dev(dev), 0);
    struct resource *r = pnp_get_resource(dev, IORESOURCE_IO, 0);
    KASSERT(r);
    KEXPECT_EQ(r->start, 0x2d0u);
    KEXPECT_EQ(pnp_get_resource(dev, IORESOURCE_IO, 1), nullptr);

    __pnp_remove_device(dev);
    __pnp_remove_device(holder);
    pnp_unregister_protocol(p);
}

namespace {

int card_probes, card_removes;
struct pnp_dev *claimed[2];

int card_drv_probe(struct pnp_card_link *link, const struct pnp_card_device_id *id)
{
    card_probes++;
    claimed[0] = pnp_request_card_device(link, "KTS00a1", nullptr);
    claimed[1] = pnp_request_card_device(link, "KTS00a2", nullptr);
    return 0;
}

void card_drv_remove(struct pnp_card_link *link)
{
    card_removes++;
}

} // namespace

KTEST(pnp, card_driver_needs_every_listed_device)
{
    reset_counts();
    card_probes = card_removes = 0;
    claimed[0] = claimed[1] = nullptr;
    struct pnp_protocol *p = new_protocol();
    KASSERT(p);
    struct pnp_card *card = pnp_alloc_card(p, 3, "KTC0001");
    KASSERT(card);
    strlcpy(card->name, "ktest card", sizeof(card->name));
    struct pnp_dev *a = new_dev(p, 0, "KTS00A1");
    struct pnp_dev *b = new_dev(p, 1, "KTS00A2");
    KASSERT(a && b);
    a->capabilities &= ~PNP_CONFIGURABLE;       // already set up by firmware
    a->active = 1;
    b->active = 1;
    pnp_add_card_device(card, a);
    pnp_add_card_device(card, b);
    KEXPECT_EQ(strcmp(dev_name(&b->dev) + 2, ":03.01"), 0, "%s", dev_name(&b->dev));
    KEXPECT_EQ(pnp_add_device(a), -EINVAL);
    KASSERT(pnp_add_card(card) == 0);

    static struct pnp_card_device_id wants_missing[] = {
        { "KTC0001", 0, { { "KTS00a1" }, { "KTS00a3" } } },
        { "", 0, {} },
    };
    auto card_driver = [](const char *name, struct pnp_card_device_id *ids) {
        struct pnp_card_driver d = {};
        d.name = name;
        d.id_table = ids;
        d.probe = card_drv_probe;
        d.remove = card_drv_remove;
        return d;
    };
    struct pnp_card_driver drv1 = card_driver("ktest-card-missing", wants_missing);
    KASSERT(pnp_register_card_driver(&drv1) == 0);
    KEXPECT_EQ(card_probes, 0);
    pnp_unregister_card_driver(&drv1);

    static struct pnp_card_device_id wants_both[] = {
        { "KTCXXXX", 0, { { "KTS00a1" }, { "KTS00a2" } } },
        { "", 0, {} },
    };
    struct pnp_card_driver drv2 = card_driver("ktest-card", wants_both);
    KASSERT(pnp_register_card_driver(&drv2) == 0);
    KEXPECT_EQ(card_probes, 1);
    KEXPECT_EQ(claimed[0], a);
    KEXPECT_EQ(claimed[1], b);
    KEXPECT_EQ(a->status, PNP_ATTACHED);
    KEXPECT_NE(a->card_link, nullptr);
    KEXPECT_EQ(pnp_device_attach(b), -EBUSY);
    // Unbinding runs the card driver's remove once for the whole card.
    pnp_unregister_card_driver(&drv2);
    KEXPECT_EQ(card_removes, 1);
    KEXPECT_EQ(a->card_link, nullptr);
    KEXPECT_EQ(b->card_link, nullptr);
    KEXPECT_EQ(a->status, PNP_READY);

    pnp_remove_card(card);
    pnp_unregister_protocol(p);
}

namespace {

// Which links a card driver was given and how often it heard each go.
struct link_ledger {
    struct pnp_card_link *links[2];
    int removed[2];
    int bound, strays;
};
link_ledger ledger;

int ledger_probe(struct pnp_card_link *link, const struct pnp_card_device_id *id)
{
    if (ledger.bound == 2 || !pnp_request_card_device(link, "KTS00b1", nullptr) ||
        !pnp_request_card_device(link, "KTS00b2", nullptr))
        return -ENODEV;
    ledger.links[ledger.bound++] = link;
    return 0;
}

void ledger_remove(struct pnp_card_link *link)
{
    for (int i = 0; i < ledger.bound; i++) {
        if (ledger.links[i] == link) {
            ledger.removed[i]++;
            return;
        }
    }
    ledger.strays++;
}

} // namespace

// A card driver hears once of each card it held going, whether the card
// is removed under it or it is unregistered, however many cards it holds;
// each card's devices drop their link with it.
KTEST(pnp, a_card_driver_hears_once_of_each_card_it_loses)
{
    static const struct {
        int cards;
        bool unregister_first;
    } cases[] = { { 1, false }, { 2, false }, { 2, true } };
    static struct pnp_card_device_id wants_card[] = {
        { "KTC000B", 0, { { "KTS00b1" }, { "KTS00b2" } } },
        { "", 0, {} },
    };
    struct pnp_protocol *p = new_protocol();
    KASSERT(p);
    for (const auto &c : cases) {
        ledger = {};
        struct pnp_card *cards[2] = {};
        struct pnp_dev *devs[2][2] = {};
        for (int i = 0; i < c.cards; i++) {
            cards[i] = pnp_alloc_card(p, 0x30 + i, "KTC000B");
            KASSERT(cards[i]);
            for (int d = 0; d < 2; d++) {
                devs[i][d] = new_dev(p, d, d ? "KTS00B2" : "KTS00B1");
                KASSERT(devs[i][d]);
                devs[i][d]->capabilities &= ~PNP_CONFIGURABLE;
                devs[i][d]->active = 1;
                pnp_add_card_device(cards[i], devs[i][d]);
            }
            KASSERT(pnp_add_card(cards[i]) == 0);
        }
        struct pnp_card_driver drv = {};
        drv.name = "ktest-card-ledger";
        drv.id_table = wants_card;
        drv.probe = ledger_probe;
        drv.remove = ledger_remove;
        KASSERT(pnp_register_card_driver(&drv) == 0);
        KEXPECT_EQ(ledger.bound, c.cards);
        if (c.unregister_first) {
            pnp_unregister_card_driver(&drv);
            for (int i = 0; i < c.cards; i++) {
                for (int d = 0; d < 2; d++) {
                    KEXPECT_EQ(devs[i][d]->card_link, nullptr, "card %d device %d", i, d);
                    KEXPECT_EQ(devs[i][d]->status, PNP_READY, "card %d device %d", i, d);
                }
            }
        }
        for (int i = 0; i < c.cards; i++)
            pnp_remove_card(cards[i]);
        for (int i = 0; i < ledger.bound; i++)
            KEXPECT_EQ(ledger.removed[i], 1, "card %d of %d, unregistered first %d", i,
                       c.cards, c.unregister_first);
        KEXPECT_EQ(ledger.strays, 0);
        if (!c.unregister_first)
            pnp_unregister_card_driver(&drv);
    }
    pnp_unregister_protocol(p);
}

namespace {

struct card_release_call {
    struct pnp_dev *dev;
    atomic_t done;
};

int card_release_fn(void *arg)
{
    auto *c = (card_release_call *)arg;
    pnp_release_card_device(c->dev);
    atomic_set(&c->done, 1);
    return wait_for_stop();
}

} // namespace

// A card driver lets a device go while the device's binding changes under
// the device lock (here the card's removal unbinding it): the release looks
// at the binding only once it holds the lock, so the unbinding still finds
// the card's link and tells the card driver, and the release finds nothing
// left to do.
KTEST(pnp, card_device_release_waits_for_the_binding_in_progress)
{
    static struct pnp_card_device_id wants_card[] = {
        { "KTC000B", 0, { { "KTS00b1" }, { "KTS00b2" } } },
        { "", 0, {} },
    };
    struct pnp_protocol *p = new_protocol();
    KASSERT(p);
    ledger = {};
    struct pnp_card *card = pnp_alloc_card(p, 0x38, "KTC000B");
    KASSERT(card);
    struct pnp_dev *devs[2];
    for (int d = 0; d < 2; d++) {
        devs[d] = new_dev(p, d, d ? "KTS00B2" : "KTS00B1");
        KASSERT(devs[d]);
        devs[d]->capabilities &= ~PNP_CONFIGURABLE;
        devs[d]->active = 1;
        pnp_add_card_device(card, devs[d]);
    }
    KASSERT(pnp_add_card(card) == 0);
    struct pnp_card_driver drv = {};
    drv.name = "ktest-card-ledger";
    drv.id_table = wants_card;
    drv.probe = ledger_probe;
    drv.remove = ledger_remove;
    KASSERT(pnp_register_card_driver(&drv) == 0);
    KASSERT(ledger.bound == 1);
    struct pnp_dev *a = devs[0];

    card_release_call call = { a, ATOMIC_INIT(0) };
    struct task_struct *t =
        locking_ktest::make_fifo_thread(card_release_fn, &call, 10, "ktest-pnp-rel");
    KASSERT(!IS_ERR(t));
    device_lock(&a->dev);
    wake_up_process(t);
    locking_ktest::wait_until_blocked_on_or_done(t, &a->dev.mutex.lock, &call.done);
    KEXPECT_EQ(atomic_read(&call.done), 0, "the release did not wait for the device lock");
    KEXPECT(a->card_link == ledger.links[0], "the link went under the lock's holder");
    __device_release_driver(&a->dev);
    KEXPECT_EQ(ledger.removed[0], 1, "the card driver did not hear of its card");
    device_unlock(&a->dev);
    KEXPECT(yield_until(&call.done, 1), "the release never ended");
    kthread_stop(t);
    KEXPECT(!a->driver && !a->dev.driver);
    KEXPECT_EQ(devs[1]->card_link, nullptr);

    pnp_remove_card(card);
    pnp_unregister_card_driver(&drv);
    KEXPECT_EQ(ledger.removed[0], 1);
    KEXPECT_EQ(ledger.strays, 0);
    pnp_unregister_protocol(p);
}

namespace {

// What a card's release saw: whether the card was still on a list.
struct card_release_watch {
    void (*release)(struct device *);
    struct pnp_card *card;
    int releases;
    bool listed;
};
card_release_watch card_watch;

bool card_listed(struct pnp_card *card)
{
    bool found = false;
    spin_lock(&pnp_lock);
    struct pnp_card *c;
    list_for_each_entry(c, &pnp_cards, global_list)
        found |= c == card;
    list_for_each_entry(c, &card->protocol->cards, protocol_list)
        found |= c == card;
    spin_unlock(&pnp_lock);
    return found;
}

void watched_card_release(struct device *dev)
{
    card_watch.releases++;
    card_watch.listed = card_listed(card_watch.card);
    card_watch.release(dev);
}

} // namespace

// A walker of the card lists never meets a card that is being freed: the
// card leaves them before its release, whether or not logical devices
// keep it until they are gone.
KTEST(pnp, a_card_leaves_the_lists_before_its_release)
{
    struct pnp_protocol *p = new_protocol();
    KASSERT(p);
    for (int devices = 0; devices < 2; devices++) {
        struct pnp_card *card = pnp_alloc_card(p, 5 + devices, "KTC0005");
        KASSERT(card);
        struct pnp_dev *dev = devices ? new_dev(p, 0, "KTS00C1") : nullptr;
        if (devices) {
            KASSERT(dev);
            dev->active = 1;
            pnp_add_card_device(card, dev);
        }
        KASSERT(pnp_add_card(card) == 0);
        KEXPECT(card_listed(card));
        card_watch = { card->dev.release, card, 0, true };
        card->dev.release = watched_card_release;
        pnp_remove_card(card);
        KEXPECT_EQ(card_watch.releases, 1, "%d devices", devices);
        KEXPECT(!card_watch.listed, "released while listed, %d devices", devices);
    }
    pnp_unregister_protocol(p);
}

namespace {

// A change another thread makes while a card driver's probe sleeps inside
// a walk of the card lists: the case's FIFO thread, so that it runs at
// once when the probe wakes it.
struct card_walk_change {
    void (*change)(card_walk_change *);
    struct pnp_card *card;
    struct pnp_card_driver *drv;
    struct task_struct *thread;
    atomic_t done;
    bool during_probe;
    int probes;
};
card_walk_change walk_change;

int card_walk_change_fn(void *)
{
    walk_change.change(&walk_change);
    atomic_set(&walk_change.done, 1);
    return wait_for_stop();
}

// The first probe lets the change run until it is made or waits for the
// walk.
int probe_while_changing(struct pnp_card_link *link, const struct pnp_card_device_id *id)
{
    if (walk_change.probes++ == 0) {
        wake_up_process(walk_change.thread);
        locking_ktest::wait_until_blocked_on_or_done(walk_change.thread, &pnp_card_mutex.lock,
                                                     &walk_change.done);
        walk_change.during_probe = atomic_read(&walk_change.done);
    }
    return -ENODEV;
}

void remove_the_card(card_walk_change *c) { pnp_remove_card(c->card); }

void drop_the_driver(card_walk_change *c)
{
    pnp_unregister_card_driver(c->drv);
    kfree(c->drv);
}

} // namespace

// While a card driver's probe sleeps, the walk that called it keeps its
// next entry: a card removed (the walk of a driver's registration) or a
// card driver unregistered and freed (the walk of a card's addition)
// meanwhile waits for the walk, which would else step onto freed memory.
KTEST(pnp, card_walks_hold_off_removals_while_a_probe_sleeps)
{
    struct pnp_protocol *p = new_protocol();
    KASSERT(p);
    static struct pnp_card_device_id wants_card[] = { { "KTC0007", 0, {} }, { "", 0, {} } };
    for (int adding = 0; adding < 2; adding++) {
        const char *what = adding ? "a card driver's removal" : "a card's removal";
        walk_change = {};
        walk_change.change = adding ? drop_the_driver : remove_the_card;
        struct pnp_card *card = pnp_alloc_card(p, 7, "KTC0007");
        KASSERT(card);
        struct pnp_card_driver drv = {};
        drv.name = "ktest-card-walk";
        drv.id_table = wants_card;
        drv.probe = probe_while_changing;
        walk_change.thread = locking_ktest::make_fifo_thread(card_walk_change_fn, nullptr, 10,
                                                             "ktpnpwalk");
        KASSERT(!IS_ERR(walk_change.thread));
        if (adding) {
            // The next driver on the list has nothing to probe with.
            walk_change.drv = (struct pnp_card_driver *)kzalloc(sizeof(*walk_change.drv), GFP_KERNEL);
            KASSERT(walk_change.drv);
            walk_change.drv->name = "ktest-card-next";
            walk_change.drv->id_table = wants_card;
            KASSERT(pnp_register_card_driver(&drv) == 0);
            KASSERT(pnp_register_card_driver(walk_change.drv) == 0);
            KASSERT(pnp_add_card(card) == 0);
        } else {
            walk_change.card = pnp_alloc_card(p, 8, "KTC0008");
            KASSERT(walk_change.card);
            KASSERT(pnp_add_card(card) == 0);
            KASSERT(pnp_add_card(walk_change.card) == 0);
            KASSERT(pnp_register_card_driver(&drv) == 0);
        }
        KEXPECT_EQ(walk_change.probes, 1, "%s", what);
        KEXPECT(!walk_change.during_probe, "%s ran during the walk", what);
        if (!walk_change.probes)
            wake_up_process(walk_change.thread);
        KASSERT(yield_until([] { return atomic_read(&walk_change.done) != 0; }, 60));
        kthread_stop(walk_change.thread);
        pnp_unregister_card_driver(&drv);
        pnp_remove_card(card);
    }
    pnp_unregister_protocol(p);
}

namespace {

// Cards added and removed on one CPU while card drivers come and go on
// another. A resident card ahead of the churning one gives a driver's
// registration walk a probe that sleeps with the churning card next. The
// probe claims the card's device and fails, so the walk gives it back:
// no binding outlives the walk.
constexpr int CHURN_ROUNDS = 250;
constexpr int CHURN_CARD = 0x21;
constexpr int RESIDENT_CARD = 0x20;

struct churn_driver {
    struct pnp_card_driver drv;
    u32 last_serial;    // of the churning card last offered
};

struct churn_race {
    struct pnp_protocol *p;
    atomic_t progress, finished, offers, twice, failures;
};
churn_race churn;

struct pnp_card_device_id churn_ids[] = {
    { "KTC000E", 0, { { "KTS00e1" } } },
    { "", 0, {} },
};

// Each card is offered to each driver once: by the card's addition or by
// the driver's registration, never by both.
int churn_probe(struct pnp_card_link *link, const struct pnp_card_device_id *id)
{
    auto *cd = container_of(link->driver, struct churn_driver, drv);
    if (link->card->number == CHURN_CARD) {
        atomic_inc(&churn.offers);
        if (cd->last_serial == link->card->serial)
            atomic_inc(&churn.twice);
        cd->last_serial = link->card->serial;
    }
    if (!pnp_request_card_device(link, "KTS00e1", nullptr))
        atomic_inc(&churn.failures);
    return -ENODEV;
}

struct pnp_card *churn_card(int number, u32 serial)
{
    struct pnp_card *card = pnp_alloc_card(churn.p, number, "KTC000E");
    struct pnp_dev *dev = card ? new_dev(churn.p, 0, "KTS00E1") : nullptr;
    if (!dev) {
        if (card) {
            pnp_free_ids(card->id);
            kfree(card);
        }
        return nullptr;
    }
    // Active and not to be disabled: claims and releases stay silent.
    dev->capabilities &= ~PNP_DISABLE;
    dev->active = 1;
    card->serial = serial;
    pnp_add_card_device(card, dev);
    return card;
}

int card_churn_fn(void *)
{
    for (int i = 0; i < CHURN_ROUNDS; i++) {
        struct pnp_card *card = churn_card(CHURN_CARD, (u32)i + 1);
        if (!card || pnp_add_card(card)) {
            atomic_inc(&churn.failures);
            break;
        }
        pnp_remove_card(card);
        atomic_inc(&churn.progress);
    }
    atomic_inc(&churn.finished);
    return wait_for_stop();
}

int driver_churn_fn(void *)
{
    for (int i = 0; i < CHURN_ROUNDS; i++) {
        auto *cd = (struct churn_driver *)kzalloc(sizeof(struct churn_driver), GFP_KERNEL);
        if (!cd) {
            atomic_inc(&churn.failures);
            break;
        }
        cd->drv.name = "ktest-card-churn";
        cd->drv.id_table = churn_ids;
        cd->drv.probe = churn_probe;
        if (pnp_register_card_driver(&cd->drv)) {
            atomic_inc(&churn.failures);
            kfree(cd);
            break;
        }
        pnp_unregister_card_driver(&cd->drv);
        kfree(cd);
        atomic_inc(&churn.progress);
    }
    atomic_inc(&churn.finished);
    return wait_for_stop();
}

} // namespace

// Cards come and go on one CPU while card drivers are registered and
// unregistered (and freed) on another: no walk steps onto an entry freed
// under it, and no card is offered to a driver twice.
KTEST(pnp, card_and_card_driver_churn_race)
{
    if (num_online_cpus() < 2)
        return;
    churn = {};
    churn.p = new_protocol();
    KASSERT(churn.p);
    struct pnp_card *resident = churn_card(RESIDENT_CARD, 0);
    KASSERT(resident);
    KASSERT(pnp_add_card(resident) == 0);
    int cpu_a = cpumask_next(0, cpu_online_mask);
    int cpu_b = cpumask_next(cpu_a, cpu_online_mask);
    if (cpu_b >= nr_cpu_ids)
        cpu_b = 0;
    struct task_struct *a = kthread_create(card_churn_fn, nullptr, "ktpnpcards");
    KASSERT(!IS_ERR(a));
    struct task_struct *b = kthread_create(driver_churn_fn, nullptr, "ktpnpdrvs");
    KASSERT(!IS_ERR(b));
    kthread_bind(a, (unsigned int)cpu_a);
    kthread_bind(b, (unsigned int)cpu_b);
    wake_up_process(a);
    wake_up_process(b);
    KEXPECT(sleep_until_done(&churn.finished, 2, &churn.progress), "stuck at %d rounds",
            atomic_read(&churn.progress));
    kthread_stop(a);
    kthread_stop(b);
    KEXPECT_EQ(atomic_read(&churn.failures), 0);
    KEXPECT_EQ(atomic_read(&churn.twice), 0, "of %d offers", atomic_read(&churn.offers));
    pnp_remove_card(resident);
    pnp_unregister_protocol(churn.p);
}

namespace {

struct pnp_dev *plain_target;

int plain_probe(struct pnp_dev *dev, const struct pnp_device_id *id)
{
    return dev == plain_target ? 0 : -ENODEV;
}

int card_claim_b1(struct pnp_card_link *link, const struct pnp_card_device_id *id)
{
    card_probes++;
    claimed[0] = pnp_request_card_device(link, "KTS00b1", nullptr);
    return 0;
}

} // namespace

// A logical device that a plain driver took when the card was added is not
// free for a card driver: the card driver gets the next one with the ID, and
// the plain binding stays intact.
KTEST(pnp, card_driver_skips_a_device_a_plain_driver_holds)
{
    reset_counts();
    card_probes = card_removes = 0;
    claimed[0] = claimed[1] = nullptr;
    struct pnp_protocol *p = new_protocol();
    KASSERT(p);
    struct pnp_card *card = pnp_alloc_card(p, 4, "KTC0002");
    KASSERT(card);
    struct pnp_dev *a = new_dev(p, 0, "KTS00B1");
    struct pnp_dev *b = new_dev(p, 1, "KTS00B1");
    KASSERT(a && b);
    a->active = b->active = 1;
    pnp_add_card_device(card, a);
    pnp_add_card_device(card, b);

    static const struct pnp_device_id plain_ids[] = { { "KTS00b1", 0 }, { "", 0 } };
    struct pnp_driver plain = {};
    plain.name = "ktest-plain";
    plain.id_table = plain_ids;
    plain.probe = plain_probe;
    plain.flags = PNP_DRIVER_RES_DO_NOT_CHANGE;
    plain_target = a;
    KASSERT(pnp_register_driver(&plain) == 0);
    KASSERT(pnp_add_card(card) == 0);
    KASSERT(a->dev.driver == &plain.driver);

    static struct pnp_card_device_id wants_b1[] = {
        { "KTC0002", 0, { { "KTS00b1" } } },
        { "", 0, {} },
    };
    struct pnp_card_driver drv = {};
    drv.name = "ktest-card-b1";
    drv.id_table = wants_b1;
    drv.probe = card_claim_b1;
    drv.remove = card_drv_remove;
    KASSERT(pnp_register_card_driver(&drv) == 0);
    KEXPECT_EQ(card_probes, 1);
    KEXPECT_EQ(claimed[0], b);
    KEXPECT_EQ(b->card_link != nullptr, true);
    // Unregistering the plain driver below needs this binding whole.
    KASSERT(a->dev.driver == &plain.driver, "plain binding clobbered: %p", a->dev.driver);
    KEXPECT_EQ(a->card_link, nullptr);
    KEXPECT_EQ(a->status, PNP_ATTACHED);

    pnp_unregister_card_driver(&drv);
    KEXPECT_EQ(card_removes, 1);
    pnp_unregister_driver(&plain);
    KEXPECT_EQ(a->dev.driver, nullptr);
    pnp_remove_card(card);
    pnp_unregister_protocol(p);
}

extern "C" int ktest_pnp_pm_suspend_fails(struct device *dev)
{
    (void)dev;
    return -EIO;
}

// A driver's failing power-management suspend stops the bus suspend and is
// reported the way the device model reports failed callbacks.
KTEST(pnp, failed_driver_suspend_is_reported_and_returned)
{
    reset_counts();
    struct pnp_protocol *p = new_protocol();
    KASSERT(p);
    struct pnp_dev *dev = new_dev(p, 5, "KTS00C1");
    KASSERT(dev);
    dev->active = 1;
    KASSERT(pnp_add_device(dev) == 0);
    static const struct pnp_device_id ids[] = { { "KTS00c1", 0 }, { "", 0 } };
    static const struct dev_pm_ops pm = { .suspend = ktest_pnp_pm_suspend_fails };
    struct pnp_driver drv = {};
    drv.name = "ktest-pm";
    drv.id_table = ids;
    drv.probe = drv_probe;
    drv.flags = PNP_DRIVER_RES_DO_NOT_CHANGE;
    drv.driver.pm = &pm;
    KASSERT(pnp_register_driver(&drv) == 0);
    KASSERT(dev->driver == &drv);
    ktest_console_capture cap;
    int err = pnp_bus_type.pm->suspend(&dev->dev);
    bool reported = cap.contains("__pnp_bus_suspend(): ktest_pnp_pm_suspend_fails") &&
                    cap.contains("returns -5");
    const char *text = cap.finish();
    KEXPECT(reported, "%s", text);
    KEXPECT_EQ(err, -EIO);
    KEXPECT_EQ(simstate.disables, 0, "the sequence stopped before the resources");
    pnp_unregister_driver(&drv);
    __pnp_remove_device(dev);
    pnp_unregister_protocol(p);
}

// The range after r in a walk of the whole tree below root (the host
// bridges' windows hold most of the I/O ranges).
struct resource *next_in_tree(struct resource *r, const struct resource *root)
{
    if (r->child)
        return r->child;
    while (!r->sibling && r->parent != root)
        r = r->parent;
    return r->sibling;
}

KTEST(pnp, system_driver_reserves_motherboard_ranges)
{
    reset_counts();
    struct pnp_protocol *p = new_protocol();
    KASSERT(p);
    struct pnp_dev *dev = new_dev(p, 7, "PNP0C02");
    KASSERT(dev);
    dev->active = 1;
    pnp_add_io_resource(dev, 0x60, 0x64, 0);
    pnp_add_io_resource(dev, 0x4a0, 0x4bf, 0);
    pnp_add_io_resource(dev, 0x4c0, 0x4c7, IORESOURCE_DISABLED);
    KASSERT(pnp_add_device(dev) == 0);
    KEXPECT_EQ(dev->status, PNP_ATTACHED);
    KEXPECT_EQ(simstate.sets, 0);       // the resources are never changed

    // The range is held under the device's name and still claimable inside.
    struct resource *held = nullptr, *kbd = nullptr, *off = nullptr;
    for (struct resource *r = ioport_resource.child; r; r = next_in_tree(r, &ioport_resource)) {
        if (r->start == 0x4a0 && r->end == 0x4bf)
            held = r;
        if (r->start == 0x60 && r->end == 0x64)
            kbd = r;
        if (r->start == 0x4c0)
            off = r;
    }
    KASSERT(held);
    char name[24];
    snprintf(name, sizeof(name), "pnp %s", dev_name(&dev->dev));
    KEXPECT_EQ(strcmp(held->name, name), 0, "%s", held->name);
    KEXPECT_EQ(held->flags & IORESOURCE_BUSY, 0u);
    // Legacy ports are left to the kernel's own reservations, disabled
    // ranges to nobody.
    KEXPECT_EQ(kbd, nullptr);
    KEXPECT_EQ(off, nullptr);
    struct resource *inner = request_region(0x4a8, 8, "ktest-inner");
    KEXPECT_NE(inner, nullptr);
    if (inner)
        release_region(0x4a8, 8);
    __pnp_remove_device(dev);
    pnp_unregister_protocol(p);
}
