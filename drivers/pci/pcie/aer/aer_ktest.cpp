// AER on the emulator's root port with a virtio function that has the
// capability: errors injected through the monitor are printed, cleared or
// recovered through a test driver's error handlers, a fatal one resets the
// link and the function comes back. On crafted ports: which functions a
// message names, the source ring under a storm, recovery with a function
// nobody drives, and the firmware-first queue.
#include <tovra/aer.h>
#include <tovra/completion.h>
#include <tovra/console.h>
#include <tovra/delay.h>
#include <tovra/jiffies.h>
#include <tovra/ktest.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include "../../../../kernel/printk/internal.h"
#include "../../fake_domain_ktest.h"
#include "../portdrv.h"
#include "aerdrv.h"

namespace {

// ---- the kernel log from a mark on ----

bool logged_since(u64 seq, u32 idx, const char *text)
{
    raw_spin_guard_irqsave g(&logbuf_lock);
    if (seq < log_first_seq) {
        seq = log_first_seq;
        idx = log_first_idx;
    }
    for (; seq < log_next_seq; seq++) {
        const struct printk_log *msg = log_from_idx(idx);
        if (strnstr(log_text(msg), text, msg->text_len))
            return true;
        idx = log_next(idx);
    }
    return false;
}

int count_since(u64 seq, u32 idx, const char *text)
{
    raw_spin_guard_irqsave g(&logbuf_lock);
    if (seq < log_first_seq) {
        seq = log_first_seq;
        idx = log_first_idx;
    }
    int n = 0;
    for (; seq < log_next_seq; seq++) {
        const struct printk_log *msg = log_from_idx(idx);
        if (strnstr(log_text(msg), text, msg->text_len))
            n++;
        idx = log_next(idx);
    }
    return n;
}

struct log_mark {
    u64 seq;
    u32 idx;
    log_mark()
    {
        raw_spin_guard_irqsave g(&logbuf_lock);
        seq = log_next_seq;
        idx = log_next_idx;
    }
    bool has(const char *text) const { return logged_since(seq, idx, text); }
    int count(const char *text) const { return count_since(seq, idx, text); }
    // The guard only ends a hang: the wait is for the line.
    bool wait_for(const char *text) const
    {
        for (int i = 0; i < 6000; i++) {
            if (has(text))
                return true;
            msleep(10);
        }
        return false;
    }
};

void ask_monitor(const char *command)
{
    printk(KERN_ERR "KTEST MONITOR %s\n", command);
    console_flush_pending();
}

// ---- a driver with error handlers ----

constexpr u16 FAKE_VENDOR = 0x1111;
constexpr u16 FAKE_EP = 0x2222;
constexpr u16 FAKE_EP_REFUSED = 0x2bad;     // left without a driver

struct handler_log {
    char calls[64];             // D(etected) M(mmio) S(lot reset) R(esume), in order
    int n;
    pci_channel_state_t detected_state;
    pci_ers_result_t on_detected, on_mmio, on_slot_reset;
};
handler_log hl;

void note(char c)
{
    if (hl.n < (int)sizeof(hl.calls) - 1)
        hl.calls[hl.n++] = c;
    hl.calls[hl.n] = 0;
}

void reset_log(pci_ers_result_t detected, pci_ers_result_t mmio, pci_ers_result_t slot)
{
    memset(&hl, 0, sizeof(hl));
    hl.on_detected = detected;
    hl.on_mmio = mmio;
    hl.on_slot_reset = slot;
}

// When armed, the next error_detected holds its work item until released.
bool block_next_detected;
DECLARE_COMPLETION(detected_entered);
DECLARE_COMPLETION(detected_release);

pci_ers_result_t kt_detected(struct pci_dev *dev, pci_channel_state_t state)
{
    if (block_next_detected) {
        block_next_detected = false;
        complete(&detected_entered);
        wait_for_completion_timeout(&detected_release, 60 * HZ);
    }
    note('D');
    hl.detected_state = state;
    return hl.on_detected;
}
pci_ers_result_t kt_mmio(struct pci_dev *dev)
{
    note('M');
    return hl.on_mmio;
}
// The link reset lost the function's configuration: it comes back here.
pci_ers_result_t kt_slot_reset(struct pci_dev *dev)
{
    note('S');
    pci_restore_state(dev);
    pci_save_state(dev);
    pci_cleanup_aer_uncorrect_error_status(dev);
    return hl.on_slot_reset;
}
// The uncorrectable status is sticky: the driver clears it.
void kt_resume(struct pci_dev *dev)
{
    note('R');
    pci_cleanup_aer_uncorrect_error_status(dev);
}

const struct pci_error_handlers kt_err_handler = {
    .error_detected = kt_detected,
    .mmio_enabled = kt_mmio,
    .slot_reset = kt_slot_reset,
    .resume = kt_resume,
};

int kt_probe(struct pci_dev *dev, const struct pci_device_id *id)
{
    if (dev->device == FAKE_EP_REFUSED || !pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR))
        return -ENODEV;
    int rc = pci_enable_device(dev);
    if (rc)
        return rc;
    pci_set_master(dev);
    pci_enable_pcie_error_reporting(dev);
    pci_save_state(dev);
    return 0;
}

void kt_remove(struct pci_dev *dev)
{
    pci_disable_pcie_error_reporting(dev);
    pci_disable_device(dev);
}

const struct pci_device_id kt_ids[] = {
    {PCI_DEVICE(0x1af4, PCI_ANY_ID)},
    {PCI_DEVICE(FAKE_VENDOR, PCI_ANY_ID)},
    {},
};

struct pci_driver kt_driver = {
    .name = "ktest_aer",
    .id_table = kt_ids,
    .probe = kt_probe,
    .remove = kt_remove,
    .err_handler = &kt_err_handler,
};

// ---- the emulator's function ----

// The virtio function with AER behind a root port (qdev id "ktaer0").
struct pci_dev *find_aer_function()
{
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        if (dev->vendor == 0x1af4 && pci_is_pcie(dev) && dev->bus->self &&
            pci_pcie_type(dev->bus->self) == PCI_EXP_TYPE_ROOT_PORT &&
            pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR))
            return dev;
    }
    return nullptr;
}

int collect_aer_service(struct device *dev, void *data)
{
    if (dev->bus == &pcie_port_bus_type && to_pcie_device(dev)->service == PCIE_PORT_SERVICE_AER) {
        *(struct pcie_device **)data = to_pcie_device(dev);
        return 1;
    }
    return 0;
}

struct pcie_device *aer_service_of(struct pci_dev *port)
{
    struct pcie_device *s = nullptr;
    device_for_each_child(&port->dev, &s, collect_aer_service);
    return s;
}

u32 aer_reg(struct pci_dev *dev, int where)
{
    u32 v = 0;
    pci_read_config_dword(dev, pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR) + where, &v);
    return v;
}

u16 id_of(struct pci_dev *dev)
{
    return (u16)(dev->bus->number << 8 | dev->devfn);
}

// The emulator forwards an error message only along functions whose
// command register and bridges whose control register enable SERR, as
// firmware would have set them.
void let_messages_through(struct pci_dev *dev)
{
    for (struct pci_dev *d = dev; d; d = d->bus->self) {
        u16 cmd = 0;
        pci_read_config_word(d, PCI_COMMAND, &cmd);
        pci_write_config_word(d, PCI_COMMAND, cmd | PCI_COMMAND_SERR);
        if (d->subordinate) {
            u16 ctl = 0;
            pci_read_config_word(d, PCI_BRIDGE_CONTROL, &ctl);
            pci_write_config_word(d, PCI_BRIDGE_CONTROL, ctl | PCI_BRIDGE_CTL_SERR);
        }
    }
}

struct bound_function {
    struct pci_dev *dev = nullptr;
    bool registered = false;
    bool ok = false;
    bound_function()
    {
        dev = find_aer_function();
        if (!dev)
            return;
        registered = !__pci_register_driver(&kt_driver, THIS_MODULE, "ktest_aer");
        if (!registered)
            return;
        ok = dev->driver == &kt_driver;
        if (ok) {
            let_messages_through(dev);
            pci_cleanup_aer_uncorrect_error_status(dev);
        }
    }
    ~bound_function()
    {
        if (registered)
            pci_unregister_driver(&kt_driver);
        if (dev)
            pci_dev_put(dev);
    }
};

bool aer_boot()
{
    return ktest_booted_with("pcie_aer_ktest_port");
}

}  // namespace

// "pci=noaer": AER is off, its service driver never registers and no
// port offers the service.
KTEST(pcie_aer, noaer_leaves_every_port_without_the_service)
{
    if (!ktest_booted_with("pci=noaer"))
        return;
    KEXPECT(!pci_aer_available());
    KEXPECT_EQ(pcie_aer_disable, 1);
    KEXPECT(!aerdriver.driver.bus, "the service driver registered");
    struct pci_dev *dev = nullptr;
    int ports = 0;
    for_each_pci_dev(dev) {
        if (!pci_is_pcie(dev) || pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
            continue;
        ports++;
        KEXPECT(!aer_service_of(dev), "%s", pci_name(dev));
    }
    KEXPECT(ports > 0);
}

// The service binds to the root port, which then reports errors by
// interrupt, not by system error, and so do the ports below.
KTEST(pcie_aer, service_binds_to_the_root_port)
{
    struct pci_dev *dev = find_aer_function();
    if (!dev) {
        KEXPECT(!aer_boot(), "no virtio function with AER behind a root port");
        return;
    }
    struct pci_dev *port = dev->bus->self;
    struct pcie_device *s = aer_service_of(port);
    KASSERT(s, "no AER service on %s", pci_name(port));
    KEXPECT_EQ(s->device.driver, &aerdriver.driver);
    auto *rpc = (struct aer_rpc *)get_service_data(s);
    KASSERT(rpc);
    KEXPECT(rpc->isr);
    KEXPECT_EQ(aer_reg(port, PCI_ERR_ROOT_COMMAND) & ROOT_PORT_INTR_ON_MESG_MASK,
               (u32)ROOT_PORT_INTR_ON_MESG_MASK);
    u16 rtctl = 0, devctl = 0;
    pcie_capability_read_word(port, PCI_EXP_RTCTL, &rtctl);
    pcie_capability_read_word(port, PCI_EXP_DEVCTL, &devctl);
    KEXPECT_EQ(rtctl & SYSTEM_ERROR_INTR_ON_MESG_MASK, 0);
    KEXPECT_EQ(devctl & 0xf, 0xf);
    KEXPECT(pci_aer_available());
    KEXPECT(!pcie_aer_get_firmware_first(port), "QEMU's tables have no HEST");
    // "aerdriver.forceload": the port is marked as not firmware-first
    // before anything asks.
    if (ktest_booted_with("aerdriver.forceload=1")) {
        KEXPECT(logged_since(0, 0, "aerdrv forceload requested."));
        KEXPECT(port->__aer_firmware_first_valid && !port->__aer_firmware_first);
    }
    pci_dev_put(dev);
}

// Waits until the port's work item has processed the message whose port
// line `text` starts.
bool wait_processed(const log_mark &m, struct pci_dev *port, const char *text)
{
    if (!m.wait_for(text))
        return false;
    struct pcie_device *s = aer_service_of(port);
    auto *rpc = s ? (struct aer_rpc *)get_service_data(s) : nullptr;
    if (rpc)
        flush_work(&rpc->dpc_handler);
    return true;
}

// A non-fatal error: printed with its TLP header; the driver can recover,
// is told the MMIO is back and resumed.
KTEST(pcie_aer, nonfatal_error_recovers_through_mmio_enabled)
{
    bound_function b;
    if (!b.dev) {
        KEXPECT(!aer_boot());
        return;
    }
    KASSERT(b.ok, "test driver not bound");
    reset_log(PCI_ERS_RESULT_CAN_RECOVER, PCI_ERS_RESULT_RECOVERED, PCI_ERS_RESULT_DISCONNECT);
    char want[128];
    log_mark m;
    ask_monitor("pcie_aer_inject_error ktaer0 UNSUP 0x11223344 0x55667788 0x99aabbcc 0xddeeff00");
    KEXPECT(wait_processed(m, b.dev->bus->self, "AER: Device recovery"));
    KEXPECT(m.has("AER: Device recovery successful"));
    snprintf(want, sizeof(want), "AER: Uncorrected (Non-Fatal) error received: id=%04x", id_of(b.dev));
    KEXPECT(m.has(want), "%s", want);
    snprintf(want, sizeof(want),
             "PCIe Bus Error: severity=Uncorrected (Non-Fatal), type=Transaction Layer, id=%04x(Requester ID)",
             id_of(b.dev));
    KEXPECT(m.has(want), "%s", want);
    KEXPECT(m.has("   [20] Unsupported Request    (First)"));
    // The emulator keeps the header's bytes in wire order: each dword
    // given to the monitor reads back byte-swapped.
    KEXPECT(m.has("  TLP Header: 44332211 88776655 ccbbaa99 00ffeedd"));
    KEXPECT(m.has("broadcast error_detected message"));
    KEXPECT(!strcmp(hl.calls, "DMR"), "%s", hl.calls);
    KEXPECT_EQ(hl.detected_state, pci_channel_io_normal);
    KEXPECT_EQ(b.dev->error_state, pci_channel_io_normal);
}

// A fatal error: the driver, told its channel is frozen, asks for a reset;
// the root port's link is reset, the driver restores the function in
// slot_reset and is resumed; the function answers as before.
KTEST(pcie_aer, fatal_error_resets_the_link_and_the_function_comes_back)
{
    bound_function b;
    if (!b.dev) {
        KEXPECT(!aer_boot());
        return;
    }
    KASSERT(b.ok, "test driver not bound");
    u32 bars[6];
    for (int i = 0; i < 6; i++)
        pci_read_config_dword(b.dev, PCI_BASE_ADDRESS_0 + 4 * i, &bars[i]);
    reset_log(PCI_ERS_RESULT_NEED_RESET, PCI_ERS_RESULT_DISCONNECT, PCI_ERS_RESULT_RECOVERED);
    char want[128];
    log_mark m;
    ask_monitor("pcie_aer_inject_error ktaer0 MALF_TLP");
    KEXPECT(wait_processed(m, b.dev->bus->self, "AER: Device recovery"));
    KEXPECT(m.has("AER: Device recovery successful"));
    snprintf(want, sizeof(want),
             "PCIe Bus Error: severity=Uncorrected (Fatal), type=Unaccessible, id=%04x(Unregistered Agent ID)",
             id_of(b.dev));
    KEXPECT(m.has(want), "%s", want);
    KEXPECT(m.has("Root Port link has been reset"));
    KEXPECT(!strcmp(hl.calls, "DSR"), "%s", hl.calls);
    KEXPECT_EQ(hl.detected_state, pci_channel_io_frozen);
    KEXPECT_EQ(b.dev->error_state, pci_channel_io_normal);
    u16 vendor = 0, cmd = 0;
    pci_read_config_word(b.dev, PCI_VENDOR_ID, &vendor);
    pci_read_config_word(b.dev, PCI_COMMAND, &cmd);
    KEXPECT_EQ(vendor, 0x1af4);
    KEXPECT(cmd & PCI_COMMAND_MASTER);
    for (int i = 0; i < 6; i++) {
        u32 v = 0;
        pci_read_config_dword(b.dev, PCI_BASE_ADDRESS_0 + 4 * i, &v);
        KEXPECT_EQ(v, bars[i], "BAR %d", i);
    }
    // The driver cleared the sticky status: the next error is reported
    // and recovered alone.
    KEXPECT_EQ(aer_reg(b.dev, PCI_ERR_UNCOR_STATUS), 0u);
    reset_log(PCI_ERS_RESULT_CAN_RECOVER, PCI_ERS_RESULT_RECOVERED, PCI_ERS_RESULT_RECOVERED);
    log_mark again;
    let_messages_through(b.dev);
    ask_monitor("pcie_aer_inject_error ktaer0 POISON_TLP");
    KEXPECT(wait_processed(again, b.dev->bus->self, "AER: Device recovery successful"));
    KEXPECT(again.has("   [12] Poisoned TLP" "          " " (First)"));
    KEXPECT(!again.has("Malformed TLP"));
    KEXPECT(!strcmp(hl.calls, "DMR"), "%s", hl.calls);
}

// A fatal error with nobody driving the function: the vote stops the
// recovery, the link is still reset, and no later step runs.
KTEST(pcie_aer, fatal_error_without_a_driver_fails_recovery)
{
    struct pci_dev *dev = find_aer_function();
    if (!dev) {
        KEXPECT(!aer_boot());
        return;
    }
    KASSERT(!dev->driver, "the function is driven: %s", dev->driver->name);
    pci_save_state(dev);
    let_messages_through(dev);
    pci_cleanup_aer_uncorrect_error_status(dev);
    pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0, 0xf);
    log_mark m;
    ask_monitor("pcie_aer_inject_error ktaer0 MALF_TLP");
    KEXPECT(wait_processed(m, dev->bus->self, "AER: Device recovery"));
    KEXPECT(m.has("device has no driver"));
    KEXPECT(m.has("Root Port link has been reset"));
    KEXPECT(m.has("AER: Device recovery failed"));
    KEXPECT(!m.has("broadcast mmio_enabled message") && !m.has("broadcast slot_reset message") &&
            !m.has("broadcast resume message"));
    // The function stays marked frozen: nobody resumed it.
    KEXPECT_EQ(dev->error_state, pci_channel_io_frozen);
    dev->error_state = pci_channel_io_normal;
    pci_restore_state(dev);
    pci_cleanup_aer_uncorrect_error_status(dev);
    pci_dev_put(dev);
}

// ---- crafted ports ----

namespace {

constexpr u8 EP_BUS = 1;
constexpr int NR_EPS = 8;      // functions 0-7 of one device on bus 1

// Writes of one to the crafted status registers clear those bits.
u32 last_cor_clear[NR_EPS];
u32 last_port_uncor_clear;

void model_w1c(struct fake_fn *f, int where, int size, u32 val)
{
    const int fn = PCI_FUNC(f->devfn);
    if (size != 4)
        return;
    if (where == 0x100 + PCI_ERR_COR_STATUS && f->bus == EP_BUS)
        last_cor_clear[fn] = val;
    if (where == 0x100 + PCI_ERR_UNCOR_STATUS && f->bus != EP_BUS)
        last_port_uncor_clear = val;
    if (where == 0x100 + PCI_ERR_COR_STATUS || where == 0x100 + PCI_ERR_UNCOR_STATUS)
        put32(&f->cfg[where], 0);
}

// A root port at 00:01.0 over bus 1: MSI for the services' vector, AER.
struct fake_fn *add_root_port()
{
    struct fake_fn *f = add_fn(0, 1, 0, FAKE_VENDOR, 0x3333, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(f, 0, EP_BUS, EP_BUS);
    f->cfg[PCI_IO_BASE] = 0xf0;
    put16(&f->cfg[PCI_MEMORY_BASE], 0xfff0);
    put16(&f->cfg[PCI_PREF_MEMORY_BASE], 0xfff0);
    add_cap(f, 0x40, PCI_CAP_ID_EXP, 0x80);
    put16(&f->cfg[0x40 + PCI_EXP_FLAGS], (u16)(2 | PCI_EXP_TYPE_ROOT_PORT << 4));
    add_cap(f, 0x80, PCI_CAP_ID_MSI, 0);
    put32(&f->cfg[0x100], PCI_EXT_CAP_ID_ERR | 2 << 16);
    return f;
}

// Endpoints 01:00.0-7 with AER; every one has a correctable receiver
// error pending. Function 1 masks it; function 7 is left undriven.
void add_endpoints(struct fake_fn **eps)
{
    for (int fn = 0; fn < NR_EPS; fn++) {
        struct fake_fn *f = add_fn(EP_BUS, 0, (u8)fn, FAKE_VENDOR,
                                   fn == 7 ? FAKE_EP_REFUSED : FAKE_EP, 0xff0000,
                                   fn == 0 ? 0x80 : 0);
        add_cap(f, 0x40, PCI_CAP_ID_EXP, 0);
        put16(&f->cfg[0x40 + PCI_EXP_FLAGS], (u16)(2 | PCI_EXP_TYPE_ENDPOINT << 4));
        put32(&f->cfg[0x100], PCI_EXT_CAP_ID_ERR | 2 << 16);
        put32(&f->cfg[0x100 + PCI_ERR_COR_STATUS], PCI_ERR_COR_RCVR);
        if (fn == 1)
            put32(&f->cfg[0x100 + PCI_ERR_COR_MASK], PCI_ERR_COR_RCVR);
        f->on_write = model_w1c;
        eps[fn] = f;
    }
}

struct crafted {
    struct pci_bus *bus = nullptr;
    struct fake_fn *port_fn = nullptr;
    struct fake_fn *eps[NR_EPS] = {};
    struct pci_dev *port = nullptr;
    struct pci_dev *ep[NR_EPS] = {};
    struct aer_rpc *rpc = nullptr;
    bool driver = false;
    bool ok = false;

    crafted()
    {
        if (!new_domain())
            return;
        port_fn = add_root_port();
        add_endpoints(eps);
        bus = scan_fake_domain();
        if (!bus)
            return;
        port = fake_dev(0, 1, 0);
        for (int fn = 0; fn < NR_EPS; fn++)
            ep[fn] = fake_dev(EP_BUS, 0, fn);
        struct pcie_device *s = port ? aer_service_of(port) : nullptr;
        rpc = s ? (struct aer_rpc *)get_service_data(s) : nullptr;
        driver = !__pci_register_driver(&kt_driver, THIS_MODULE, "ktest_aer");
        ok = rpc && driver;
        for (int fn = 0; fn < NR_EPS; fn++)
            ok = ok && ep[fn];
    }
    ~crafted()
    {
        if (driver)
            pci_unregister_driver(&kt_driver);
        for (auto *d : ep)
            if (d)
                pci_dev_put(d);
        if (port)
            pci_dev_put(port);
        if (bus)
            remove_fake_domain(bus);
        if (fd)
            vfree(fd);
        fd = nullptr;
    }
    u8 *aer(struct fake_fn *f) { return &f->cfg[0x100]; }
    // One root message as the port's interrupt sees it.
    irqreturn_t message(u32 root_status, u32 source_id)
    {
        put32(aer(port_fn) + PCI_ERR_ROOT_STATUS, root_status);
        put32(aer(port_fn) + PCI_ERR_ROOT_ERR_SRC, source_id);
        return aer_irq(0, rpc->rpd);
    }
};

// Crafted buses have no firmware to grant the port its services.
bool crafted_possible()
{
    return !pcie_ports_disabled && !pcie_ports_auto && pci_aer_available() && aer_boot();
}

// The sequence number of the first line since the mark holding text.
u64 first_seq(const log_mark &m, const char *text)
{
    raw_spin_guard_irqsave g(&logbuf_lock);
    u64 seq = m.seq;
    u32 idx = m.idx;
    for (; seq < log_next_seq; seq++) {
        const struct printk_log *msg = log_from_idx(idx);
        if (strnstr(log_text(msg), text, msg->text_len))
            return seq;
        idx = log_next(idx);
    }
    return ~0ull;
}

}  // namespace

// Which functions a message names: the one its source ID names; with a
// bus number of 0, "nosourceid" or several errors, the enabled functions
// that report errors and have an unmasked status bit, at most five.
KTEST(pcie_aer, sources_of_a_message)
{
    if (!crafted_possible())
        return;
    crafted c;
    KASSERT(c.ok, "crafted port, its service and endpoints");
    const bool old_nosourceid = nosourceid;
    struct {
        unsigned int id;
        bool multi, no_id;
        int severity;
        int count;
        int first_fn;           // -1: none
    } cases[] = {
        {0x0102, false, false, AER_CORRECTABLE, 1, 2},
        // The named function is the source whatever its registers say.
        {0x0101, false, false, AER_CORRECTABLE, 1, 1},
        // Bus 0: a port that lost the bus number; found by registers.
        {0x0002, false, false, AER_CORRECTABLE, 1, 0},
        // Six candidates (0, 2-6; 1 masks, 7 is not enabled): five listed.
        {0x0002, true, false, AER_CORRECTABLE, 5, 0},
        {0x0105, true, false, AER_CORRECTABLE, 5, 0},
        {0x0103, false, true, AER_CORRECTABLE, 1, 0},
        // No function has an uncorrectable error pending.
        {0x0002, true, false, AER_NONFATAL, 0, -1},
        {0x0109, false, false, AER_CORRECTABLE, 0, -1},
    };
    for (const auto &t : cases) {
        nosourceid = t.no_id;
        struct aer_err_info info = {};
        info.id = t.id;
        info.multi_error_valid = t.multi;
        info.severity = (unsigned int)t.severity;
        log_mark m;
        const bool found = find_source_device(c.port, &info);
        KEXPECT_EQ(found, t.count > 0, "id %04x", t.id);
        KEXPECT_EQ(info.error_dev_num, t.count, "id %04x multi %d", t.id, t.multi);
        if (t.first_fn >= 0 && info.error_dev_num)
            KEXPECT_EQ(info.dev[0], c.ep[t.first_fn], "id %04x", t.id);
        for (int i = 0; i < info.error_dev_num; i++) {
            KEXPECT(info.dev[i] != c.ep[1] || t.id == 0x0101, "masked function listed");
            KEXPECT(info.dev[i] != c.ep[7], "disabled function listed");
            pci_dev_put(info.dev[i]);
        }
        if (!t.count) {
            char want[40];
            snprintf(want, sizeof(want), "can't find device of ID%04x", t.id);
            KEXPECT(m.has(want), "%s", want);
        }
    }
    nosourceid = old_nosourceid;
}

// A message with a correctable and a non-fatal error: the correctable one
// is printed and cleared first, then the non-fatal one recovered.
KTEST(pcie_aer, correctable_before_nonfatal_in_one_message)
{
    if (!crafted_possible())
        return;
    crafted c;
    KASSERT(c.ok, "crafted port, its service and endpoints");
    memset(last_cor_clear, 0, sizeof(last_cor_clear));
    put32(c.aer(c.eps[3]) + PCI_ERR_UNCOR_STATUS, PCI_ERR_UNC_UNSUP);
    put32(c.aer(c.eps[3]) + PCI_ERR_CAP, 20);
    reset_log(PCI_ERS_RESULT_CAN_RECOVER, PCI_ERS_RESULT_RECOVERED, PCI_ERS_RESULT_RECOVERED);
    log_mark m;
    KEXPECT_EQ(c.message(PCI_ERR_ROOT_COR_RCV | PCI_ERR_ROOT_UNCOR_RCV | PCI_ERR_ROOT_NONFATAL_RCV,
                         0x0103u << 16 | 0x0102),
               IRQ_HANDLED);
    flush_work(&c.rpc->dpc_handler);
    const u64 cor = first_seq(m, "AER: Corrected error received: id=0102");
    const u64 uncor = first_seq(m, "AER: Uncorrected (Non-Fatal) error received: id=0103");
    KEXPECT(cor != ~0ull && uncor != ~0ull && cor < uncor, "%llu %llu", cor, uncor);
    KEXPECT(m.has("PCIe Bus Error: severity=Corrected, type=Physical Layer, id=0102(Receiver ID)"));
    KEXPECT(m.has("  device [1111:2222] error status/mask=00000001/00000000"));
    KEXPECT(m.has("   [ 0] Receiver Error        "));
    KEXPECT_EQ(last_cor_clear[2], PCI_ERR_COR_RCVR, "the correctable status written back");
    KEXPECT_EQ(last_cor_clear[3], 0u);
    KEXPECT(m.has("PCIe Bus Error: severity=Uncorrected (Non-Fatal), type=Transaction Layer, "
                  "id=0103(Requester ID)"));
    // The non-fatal recovery asks all eight functions on the bus; the one
    // nobody drives makes it fail before mmio_enabled.
    KEXPECT(m.has("AER: Device recovery failed"));
    KEXPECT(!strcmp(hl.calls, "DDDDDDD"), "%s", hl.calls);
    KEXPECT(!m.has("device has no driver"), "only a frozen channel says so");
}

// A storm: the ring keeps 99 sources, a further one is dropped but the
// interrupt is still handled; a port that reads all ones or reports
// nothing did not interrupt.
KTEST(pcie_aer, source_ring_drops_the_hundredth)
{
    if (!crafted_possible())
        return;
    crafted c;
    KASSERT(c.ok, "crafted port, its service and endpoints");
    log_mark m;
    mutex_lock(&c.rpc->rpc_mutex);     // the work item waits
    int handled = 0;
    for (int i = 0; i < AER_ERROR_SOURCES_MAX; i++)
        handled += c.message(PCI_ERR_ROOT_COR_RCV, 0x0109) == IRQ_HANDLED;
    KEXPECT_EQ(handled, AER_ERROR_SOURCES_MAX);
    const int pending =
        (c.rpc->prod_idx + AER_ERROR_SOURCES_MAX - c.rpc->cons_idx) % AER_ERROR_SOURCES_MAX;
    KEXPECT_EQ(pending, AER_ERROR_SOURCES_MAX - 1);
    KEXPECT_EQ(c.message(0, 0x0109), IRQ_NONE);
    KEXPECT_EQ(c.message(~0u, ~0u), IRQ_NONE);
    KEXPECT_EQ(c.message(PCI_ERR_ROOT_MULTI_COR_RCV, 0x0109), IRQ_NONE);
    mutex_unlock(&c.rpc->rpc_mutex);
    flush_work(&c.rpc->dpc_handler);
    KEXPECT_EQ(c.rpc->prod_idx, c.rpc->cons_idx);
    KEXPECT_EQ(m.count("can't find device of ID0109"), AER_ERROR_SOURCES_MAX - 1);
}

// A fatal error below the crafted port where one function has no driver:
// everyone is told the channel is frozen, the port's link is reset, and
// the recovery fails without mmio_enabled, slot_reset or resume.
KTEST(pcie_aer, fatal_error_with_an_undriven_function)
{
    if (!crafted_possible())
        return;
    crafted c;
    KASSERT(c.ok, "crafted port, its service and endpoints");
    reset_log(PCI_ERS_RESULT_NEED_RESET, PCI_ERS_RESULT_RECOVERED, PCI_ERS_RESULT_RECOVERED);
    log_mark m;
    do_recovery(c.ep[0], AER_FATAL);
    KEXPECT(!strcmp(hl.calls, "DDDDDDD"), "%s", hl.calls);
    KEXPECT_EQ(hl.detected_state, pci_channel_io_frozen);
    KEXPECT(m.has("device has no driver"));
    KEXPECT(m.has("Root Port link has been reset"));
    KEXPECT(m.has("AER: Device recovery failed"));
    KEXPECT(!m.has("broadcast slot_reset message"));
    for (int fn = 0; fn < NR_EPS; fn++)
        KEXPECT_EQ(c.ep[fn]->error_state, pci_channel_io_frozen, "fn %d", fn);
    // The port's interrupts for error messages are on again.
    u32 cmd = 0;
    memcpy(&cmd, c.aer(c.port_fn) + PCI_ERR_ROOT_COMMAND, 4);
    KEXPECT_EQ(cmd & ROOT_PORT_INTR_ON_MESG_MASK, (u32)ROOT_PORT_INTR_ON_MESG_MASK);
}

// Errors firmware reports: the snapshot is printed and the function
// recovered; sixteen wait while the work item is busy, the next is
// dropped with the overflow message, an unknown function is named.
KTEST(pcie_aer, firmware_reports_queue_sixteen)
{
    if (!crafted_possible())
        return;
    crafted c;
    KASSERT(c.ok, "crafted port, its service and endpoints");
    reset_log(PCI_ERS_RESULT_CAN_RECOVER, PCI_ERS_RESULT_RECOVERED, PCI_ERS_RESULT_RECOVERED);
    struct aer_capability_regs regs = {};
    regs.uncor_status = PCI_ERR_UNC_UNSUP;
    regs.uncor_severity = 0x00062030;
    regs.header_log = {0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10};
    log_mark m;
    reinit_completion(&detected_entered);
    reinit_completion(&detected_release);
    block_next_detected = true;
    aer_recover_queue(FAKE_DOMAIN, EP_BUS, PCI_DEVFN(0, 0), AER_NONFATAL, &regs);
    // The registers are the queue's own copy from here on.
    memset(&regs, 0xff, sizeof(regs));
    KASSERT(wait_for_completion_timeout(&detected_entered, 60 * HZ), "work item never ran");
    for (int i = 0; i < 17; i++)
        aer_recover_queue(FAKE_DOMAIN, 0x55, PCI_DEVFN(1, 2), AER_FATAL, &regs);
    KEXPECT_EQ(m.count("AER recover: Buffer overflow when recovering AER for 0007:55:01:2"), 1);
    complete(&detected_release);
    bool all = false;
    for (int i = 0; i < 6000 && !all; i++) {
        all = m.count("AER recover: Can not find pci_dev for 0007:55:01:2") == 16;
        if (!all)
            msleep(10);
    }
    KEXPECT(all, "%d", m.count("AER recover: Can not find pci_dev for 0007:55:01:2"));
    KEXPECT(m.has("aer_status: 0x00100000, aer_mask: 0x00000000"));
    KEXPECT(m.has("Unsupported Request"));
    KEXPECT(m.has("aer_layer=Transaction Layer, aer_agent=Requester ID"));
    KEXPECT(m.has("aer_uncor_severity: 0x00062030"));
    KEXPECT(m.has("  TLP Header: 01020304 05060708 090a0b0c 0d0e0f10"));
    KEXPECT(m.has("AER: Device recovery failed"), "function 7 has no driver");
}

// The service's own handlers, for errors reported against the port: it
// can always recover, and resuming clears the uncorrectable bits of the
// class that occurred.
KTEST(pcie_aer, port_handlers_clear_the_class_that_occurred)
{
    if (!crafted_possible())
        return;
    crafted c;
    KASSERT(c.ok, "crafted port, its service and endpoints");
    c.port_fn->on_write = model_w1c;
    const struct pci_error_handlers *eh = aerdriver.err_handler;
    KEXPECT_EQ(eh->error_detected(c.port, pci_channel_io_frozen), PCI_ERS_RESULT_CAN_RECOVER);
    struct {
        pci_channel_state_t state;
        u32 cleared;
    } cases[] = {
        {pci_channel_io_normal, PCI_ERR_UNC_UNSUP},
        {pci_channel_io_frozen, PCI_ERR_UNC_MALF_TLP | PCI_ERR_UNC_DLP},
    };
    for (const auto &t : cases) {
        put32(c.aer(c.port_fn) + PCI_ERR_UNCOR_STATUS,
              PCI_ERR_UNC_UNSUP | PCI_ERR_UNC_MALF_TLP | PCI_ERR_UNC_DLP);
        put32(c.aer(c.port_fn) + PCI_ERR_UNCOR_SEVER, 0x00062030);
        last_port_uncor_clear = 0;
        c.port->error_state = t.state;
        eh->resume(c.port);
        KEXPECT_EQ(last_port_uncor_clear, t.cleared, "state %u", t.state);
    }
    c.port->error_state = pci_channel_io_normal;
}

// Error reporting is switched only where AER is the system's: never
// under firmware-first, never without the capability.
KTEST(pcie_aer, reporting_switch_respects_firmware_and_capability)
{
    if (!crafted_possible())
        return;
    crafted c;
    KASSERT(c.ok, "crafted port, its service and endpoints");
    struct pci_dev *ep = c.ep[0];
    u8 *devctl = &c.eps[0]->cfg[0x40 + PCI_EXP_DEVCTL];
    *devctl = 0;
    KEXPECT_EQ(pci_enable_pcie_error_reporting(ep), 0);
    KEXPECT_EQ(*devctl & 0xf, 0xf);
    ep->__aer_firmware_first_valid = 1;
    ep->__aer_firmware_first = 1;
    KEXPECT_EQ(pci_disable_pcie_error_reporting(ep), -EIO);
    KEXPECT_EQ(*devctl & 0xf, 0xf, "firmware's setting kept");
    *devctl = 0;
    KEXPECT_EQ(pci_enable_pcie_error_reporting(ep), -EIO);
    KEXPECT_EQ(*devctl & 0xf, 0);
    ep->__aer_firmware_first = 0;
    KEXPECT_EQ(pci_disable_pcie_error_reporting(ep), 0);

    // The capability gone from the list: nothing to switch or clear.
    put32(c.aer(c.eps[6]), 0);
    KEXPECT_EQ(pci_enable_pcie_error_reporting(c.ep[6]), -EIO);
    KEXPECT_EQ(pci_cleanup_aer_uncorrect_error_status(c.ep[6]), -EIO);
    KEXPECT_EQ(pci_cleanup_aer_uncorrect_error_status(ep), 0);
}
