// The PnP BIOS against a stand-in firmware: 16-bit code entered through
// the thunk and code segments, which passes each call to C and, when told
// to, faults in its 16-bit code afterwards. Devices built from its nodes,
// the protocol's get, set and disable through its node calls, the /proc
// files, and a fault inside the call recovered through the exception
// fix-up.
#include <tovra/errno.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <x86/irqflags.h>
#include <tovra/percpu.h>
#include <tovra/pnp.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <x86/page.h>
#include <x86/segment.h>
#include <x86/paravirt_types.h>
#include "pnpbios.h"
#include "../base.h"
#include "../eisa_id_test.h"

extern "C" {
u8 fake_pnpbios_fault;
void fake_pnpbios16(void);
u32 fake_pnpbios(u16 *args);
}

// The firmware's 16-bit entry: a far call to the C part on the kernel's
// code segment, then, when asked, a load of a selector past the table's
// end, which faults with the BIOS code segment loaded.
asm(".pushsection .text\n"
    ".balign 16\n"
    ".globl fake_pnpbios16\n"
    "fake_pnpbios16:\n"
    ".code16\n"
    "\tlcalll $" __stringify(__KERNEL_CS) ", $fake_pnpbios32\n"
    "\tmovl $fake_pnpbios_fault, %ebx\n"
    "\tcmpb $0, (%ebx)\n"
    "\tje 1f\n"
    "\tmovw $0x1f8, %bx\n"
    "\tmovw %bx, %ds\n"
    "1:\tlretw\n"
    ".code32\n"
    "fake_pnpbios32:\n"
    "\tleal 12(%esp), %eax\n"
    "\tpushl %eax\n"
    "\tcall fake_pnpbios\n"
    "\taddl $4, %esp\n"
    "\tlret\n"
    ".popsection\n");

namespace {

constexpr int MAX_NODES = 6;
constexpr u16 MAX_NODE_SIZE = 128;

struct fake_node {
    u8 bytes[MAX_NODE_SIZE];
    u8 next;
    bool present;
};

struct {
    fake_node nodes[MAX_NODES];
    unsigned int calls;
    u16 last_args[8];
    u32 ts1_limit, ts2_limit, bios_data_base, bios_data_limit;
    u16 fault_on;           // a function number, or 0xffff
    unsigned int sets;
    u16 dock_status;
} fake;

void desc_of(u16 selector, u32 *base, u32 *limit)
{
    const struct desc_struct *d = &this_cpu_ptr(&gdt_page)->gdt[selector >> 3];
    *base = (d->a >> 16) | ((d->b & 0xff) << 16) | (d->b & 0xff000000);
    *limit = (d->a & 0xffff) | (d->b & 0xf0000);
}

void *far(u16 offset, u16 selector)
{
    u32 base, limit;
    desc_of(selector, &base, &limit);
    return (void *)(unsigned long)(base + offset);
}

u16 node_size(const fake_node &n)
{
    return (u16)(n.bytes[0] | n.bytes[1] << 8);
}

} // namespace

extern "C" u32 fake_pnpbios(u16 *args)
{
    fake.calls++;
    memcpy(fake.last_args, args, sizeof(fake.last_args));
    u32 base;
    desc_of(PNP_TS1, &base, &fake.ts1_limit);
    desc_of(PNP_TS2, &base, &fake.ts2_limit);
    desc_of(0x40, &fake.bios_data_base, &fake.bios_data_limit);
    if (args[0] == fake.fault_on)
        fake_pnpbios_fault = 1;
    switch (args[0]) {
    case 0x00: {
        auto *count = (u16 *)far(args[1], args[2]);
        auto *size = (u16 *)far(args[3], args[4]);
        *count = 0x1200 | MAX_NODES;        // only the low byte counts
        *size = MAX_NODE_SIZE;
        return PNP_SUCCESS;
    }
    case 0x01: {
        auto *nodenum = (u16 *)far(args[1], args[2]);
        u8 n = (u8)*nodenum;
        if (n >= MAX_NODES || !fake.nodes[n].present)
            return PNP_INVALID_HANDLE;
        if (node_size(fake.nodes[n]) > fake.ts2_limit + 1)
            return PNP_BUFFER_TOO_SMALL;
        memcpy(far(args[3], args[4]), fake.nodes[n].bytes, node_size(fake.nodes[n]));
        *nodenum = fake.nodes[n].next;
        return PNP_SUCCESS;
    }
    case 0x02: {
        u8 n = (u8)args[1];
        if (n >= MAX_NODES || !fake.nodes[n].present)
            return PNP_INVALID_HANDLE;
        fake.sets++;
        auto *node = (const u8 *)far(args[2], args[3]);
        memcpy(fake.nodes[n].bytes, node, node_size(fake.nodes[n]));
        return PNP_SUCCESS;
    }
    case 0x05:
        return fake.dock_status;
    case 0x40: {
        auto *c = (struct pnp_isa_config_struc *)far(args[1], args[2]);
        c->revision = 1;
        c->no_csns = 2;
        c->isa_rd_data_port = 0x20b;
        return PNP_SUCCESS;
    }
    default:
        return PNP_FUNCTION_NOT_SUPPORTED;
    }
}

namespace {

const u8 END[] = { 0x79, 0x00 };


// A node: number, ID, attributes, then its streams.
void put_node(u8 number, u8 next, const char *id, u16 flags, const u8 *streams, unsigned int len)
{
    fake_node &n = fake.nodes[number];
    memset(&n, 0, sizeof(n));
    n.present = true;
    n.next = next;
    memcpy(n.bytes + 12, streams, len);
    n.bytes[0] = (u8)(12 + len);
    n.bytes[2] = number;
    pnp_test_eisa_id(n.bytes + 3, id);
    n.bytes[7] = 0x07;                          // type code 07:00:02
    n.bytes[9] = 0x02;
    n.bytes[10] = (u8)flags;
    n.bytes[11] = (u8)(flags >> 8);
}

void build_nodes()
{
    memset(&fake, 0, sizeof(fake));
    fake.fault_on = 0xffff;
    fake.dock_status = PNP_SYSTEM_NOT_DOCKED;
    // 0 -> 1 -> 3 -> 4 -> 4: the last one repeats itself.
    static const u8 node0[] = {
        0x47, 0x01, 0xe8, 0x03, 0xe8, 0x03, 0x08, 0x08, 0x22, 0x00, 0x00, 0x79, 0x00,
        0x47, 0x01, 0xa8, 0x02, 0xa8, 0x02, 0x08, 0x08, 0x22, 0xa0, 0x0c, 0x79, 0x00,
        0x82, 0x0d, 0x00, 'S', 't', 'a', 'n', 'd', '-', 'i', 'n', ' ', 'U', 'A', 'R', 'T',
        0x79, 0x00,
    };
    put_node(0, 1, "TVR0a00", PNPBIOS_DYNAMIC, node0, sizeof(node0));
    u8 node1[] = {
        0x86, 0x09, 0x00, 0x01, 0x00, 0x00, 0xd0, 0xfe, 0x00, 0x04, 0x00, 0x00, 0x79, 0x00,
        0x79, 0x00, 0x1c, 0, 0, 0, 0, 0x79, 0x00,
    };
    pnp_test_eisa_id(node1 + 17, "TVR1c02");
    put_node(1, 3, "TVR0a01", PNPBIOS_NO_DISABLE | PNPBIOS_NO_CONFIG, node1, sizeof(node1));
    static const u8 node3[] = { 0x47, 0x01, 0xe8, 0x03 };                 // cut short
    put_node(3, 4, "TVR0a03", PNPBIOS_DYNAMIC, node3, sizeof(node3));
    static const u8 node4[] = { 0x79, 0x00, 0x79, 0x00, 0x79, 0x00 };
    put_node(4, 4, "TVR0a04", PNPBIOS_DYNAMIC | PNPBIOS_REMOVABLE, node4, sizeof(node4));
}

union pnp_bios_install_struct header;
alignas(16) u8 bios_data[64];
bool probed;
int saved_platform_devices;

// Start-up's steps against the stand-in, once per boot; false when a real
// PnP BIOS is in use here.
bool stand_in_firmware()
{
    build_nodes();
    memset(&header, 0, sizeof(header));
    memcpy(header.chars, "$PnP", 4);
    header.fields.version = 0x10;
    header.fields.length = sizeof(header);
    header.fields.pm16offset = 0;
    header.fields.pm16cseg = (u32)__pa((unsigned long)fake_pnpbios16);
    header.fields.pm16dseg = (u32)__pa((unsigned long)bios_data);
    saved_platform_devices = pnp_platform_devices;
    probed = pnpbios_probe_system(&header) == 0;
    return probed;
}

unsigned int count_options(struct pnp_dev *dev)
{
    unsigned int n = 0;
    struct pnp_option *o;
    list_for_each_entry(o, &dev->options, list)
        n++;
    return n;
}

unsigned int count_ids(struct pnp_dev *dev)
{
    unsigned int n = 0;
    for (struct pnp_id *id = dev->id; id; id = id->next)
        n++;
    return n;
}

struct pnp_dev *device_numbered(unsigned int n)
{
    struct pnp_dev *dev;
    list_for_each_entry(dev, &pnpbios_protocol.devices, protocol_list) {
        if (dev->number == n)
            return dev;
    }
    return nullptr;
}

} // namespace

namespace {

void nodes_become_devices(struct ktest *__kt)
{
    // Without a structure every call is refused before the firmware.
    struct pnp_dev_node_info info = {};
    KEXPECT_EQ(pnp_bios_dev_node_info(&info), PNP_FUNCTION_NOT_SUPPORTED);
    ktest_console_capture cap;
    KASSERT(stand_in_firmware());
    const char *text = cap.finish();
    KEXPECT(strstr(text, "PnPBIOS: build_devlist: Node number 0x4 is out of sequence following "
                         "node 0x4. Aborting.\n"), "%s", text);
    KEXPECT(strstr(text, "PnPBIOS: 4 nodes reported by PnP BIOS; 3 recorded by driver\n"), "%s",
            text);
    KEXPECT(strstr(text, "no end tag in resource structure\n"), "%s", text);
    KEXPECT_EQ(node_info.no_nodes, MAX_NODES);
    KEXPECT_EQ(node_info.max_node_size, MAX_NODE_SIZE);
    KEXPECT_EQ(fake.last_args[0], 0x01);

    struct pnp_dev *d0 = device_numbered(0), *d1 = device_numbered(1), *d4 = device_numbered(4);
    KASSERT(d0 && d1 && d4);
    KEXPECT(!device_numbered(3));
    KEXPECT(compare_pnp_id(d0->id, "TVR0a00"));
    KEXPECT(strcmp(d0->name, "Stand-in UART") == 0, "\"%s\"", d0->name);
    KEXPECT(d0->active);
    KEXPECT_EQ(d0->capabilities, PNP_READ | PNP_WRITE | PNP_DISABLE | PNP_CONFIGURABLE);
    struct resource *io = pnp_get_resource(d0, IORESOURCE_IO, 0);
    KEXPECT(io && io->start == 0x3e8 && io->end == 0x3ef);
    struct resource *irq = pnp_get_resource(d0, IORESOURCE_IRQ, 0);
    KEXPECT(irq && (irq->flags & IORESOURCE_DISABLED));
    KEXPECT(pnp_possible_config(d0, IORESOURCE_IO, 0x2a8, 8));

    KEXPECT(compare_pnp_id(d1->id, "TVR0a01") && compare_pnp_id(d1->id, "TVR1c02"));
    KEXPECT_EQ(d1->capabilities, PNP_READ);
    struct resource *mem = pnp_get_resource(d1, IORESOURCE_MEM, 0);
    KEXPECT(mem && mem->start == 0xfed00000 && mem->end == 0xfed003ff);

    KEXPECT(!d4->active);
    KEXPECT(list_empty(&d4->resources));
    KEXPECT_EQ(d4->capabilities,
               PNP_READ | PNP_WRITE | PNP_DISABLE | PNP_CONFIGURABLE | PNP_REMOVABLE);
    KEXPECT_EQ(pnp_platform_devices, 1);

    // The segments the firmware saw: its data segment as the last word,
    // the transfer segment over the node buffer, the BIOS data area at 0x40.
    KEXPECT_EQ(fake.last_args[6], PNP_DS);
    KEXPECT_EQ(fake.ts2_limit, MAX_NODE_SIZE - 1u);
    KEXPECT_EQ(fake.bios_data_base, (u32)(unsigned long)__va(0x400UL));
    KEXPECT_EQ(fake.bios_data_limit, 0xbffu);
    // And selector 0x40 is the task's own again.
    const struct desc_struct *d40 = &this_cpu_ptr(&gdt_page)->gdt[8];
    u32 base = (d40->a >> 16) | ((d40->b & 0xff) << 16) | (d40->b & 0xff000000);
    KEXPECT(base != (u32)(unsigned long)__va(0x400UL));
}

void protocol_reads_writes_and_disables_nodes(struct ktest *__kt)
{
    struct pnp_dev *d0 = device_numbered(0), *d1 = device_numbered(1);
    KASSERT(d0 && d1);

    // Disabling zeroes the allocated items' data, heads kept.
    unsigned int sets = fake.sets;
    KEXPECT_EQ(pnp_disable_dev(d0), 0);
    KEXPECT_EQ(fake.sets, sets + 1);
    const u8 *alloc = fake.nodes[0].bytes + 12;
    const u8 zeroed[] = { 0x47, 0, 0, 0, 0, 0, 0, 0, 0x22, 0, 0, 0x79 };
    KEXPECT(memcmp(alloc, zeroed, sizeof(zeroed)) == 0, "%*ph", 12, alloc);
    KEXPECT(!d0->active);

    // Activation assigns from the options (the firmware's resources cleared
    // as the "clear" command does) and writes them into the node.
    pnp_free_resources(d0);
    KEXPECT_EQ(pnp_activate_dev(d0), 0);
    KEXPECT(d0->active);
    struct resource *io = pnp_get_resource(d0, IORESOURCE_IO, 0);
    struct resource *irq = pnp_get_resource(d0, IORESOURCE_IRQ, 0);
    KASSERT(io && irq);
    KEXPECT_EQ(io->start, 0x2a8ull);
    KEXPECT_EQ(alloc[2] | alloc[3] << 8, 0x2a8);
    KEXPECT_EQ(alloc[4] | alloc[5] << 8, 0x2a8);
    KEXPECT_EQ(alloc[7], 8);
    KEXPECT_EQ(alloc[9] | alloc[10] << 8, 1 << irq->start);
    // Read back as the firmware has it now: the resources only, options
    // and IDs as they were.
    unsigned int options = count_options(d0), ids = count_ids(d0);
    KEXPECT_EQ(d0->protocol->get(d0), 0);
    io = pnp_get_resource(d0, IORESOURCE_IO, 0);
    KEXPECT(io && io->start == 0x2a8 && d0->active);
    KEXPECT_EQ(count_options(d0), options);
    KEXPECT_EQ(count_ids(d0), ids);

    // A node the firmware cannot change is refused before any call.
    unsigned int calls = fake.calls;
    KEXPECT_EQ(d1->protocol->get(d1), -EPERM);
    KEXPECT_EQ(d1->protocol->set(d1), -EPERM);
    KEXPECT_EQ(d1->protocol->disable(d1), -EPERM);
    KEXPECT_EQ(fake.calls, calls);

    // Without the current configuration, get and set of it are refused.
    pnpbios_dont_use_current_config = 1;
    struct pnp_bios_node *node = pnpbios_alloc_node();
    KASSERT(node);
    u8 n = 0;
    KEXPECT_EQ(pnp_bios_get_dev_node(&n, PNPMODE_DYNAMIC, node), PNP_FUNCTION_NOT_SUPPORTED);
    KEXPECT_EQ(pnp_bios_set_dev_node(0, PNPMODE_DYNAMIC, node), PNP_FUNCTION_NOT_SUPPORTED);
    KEXPECT_EQ(fake.calls, calls);
    pnpbios_dont_use_current_config = 0;
    KEXPECT_EQ(pnp_bios_get_dev_node(&n, PNPMODE_STATIC, node), 0);
    KEXPECT_EQ(fake.last_args[5], 2);
    KEXPECT_EQ(n, 1);
    kfree(node);
}

void proc_files(struct ktest *__kt)
{
    ktest_fs::mounted_fs proc("/ktest_pnpbios_proc", "proc");
    KASSERT(proc.ok());
    char buf[256] = {};
    ssize_t r = ktest_fs::path_io("/ktest_pnpbios_proc/bus/pnp/devices", O_RDONLY, buf,
                                  sizeof(buf) - 1);
    KEXPECT(r > 0, "%zd", r);
    char want[64];
    snprintf(want, sizeof(want), "01\t%02x%02x%02x%02x\t07:00:02\t0003\n", fake.nodes[1].bytes[6],
             fake.nodes[1].bytes[5], fake.nodes[1].bytes[4], fake.nodes[1].bytes[3]);
    KEXPECT(strstr(buf, want), "no \"%s\" in \"%s\"", want, buf);

    memset(buf, 0, sizeof(buf));
    r = ktest_fs::path_io("/ktest_pnpbios_proc/bus/pnp/configuration_info", O_RDONLY, buf,
                          sizeof(buf) - 1);
    KEXPECT(strcmp(buf, "structure_revision 1\nnumber_of_CSNs 2\nISA_read_data_port 0x20b\n") == 0,
            "\"%s\"", buf);

    // A node file holds the node's streams; a write must be exactly as long.
    unsigned int len = node_size(fake.nodes[1]) - 12u;
    r = ktest_fs::path_io("/ktest_pnpbios_proc/bus/pnp/01", O_RDONLY, buf, sizeof(buf));
    KEXPECT_EQ(r, (ssize_t)len);
    KEXPECT(memcmp(buf, fake.nodes[1].bytes + 12, len) == 0);
    unsigned int sets = fake.sets;
    r = ktest_fs::path_io("/ktest_pnpbios_proc/bus/pnp/01", O_WRONLY, buf, len + 1);
    KEXPECT_EQ(r, -EINVAL);
    KEXPECT_EQ(fake.sets, sets);
    buf[4] = 0x10;                              // the memory range's base
    r = ktest_fs::path_io("/ktest_pnpbios_proc/bus/pnp/boot/01", O_WRONLY, buf, len);
    KEXPECT_EQ(r, (ssize_t)len);
    KEXPECT_EQ(fake.sets, sets + 1);
    KEXPECT_EQ(fake.last_args[4], 2);           // the boot configuration
    KEXPECT_EQ(fake.nodes[1].bytes[12 + 4], 0x10);
}

void fault_inside_the_firmware_is_survived(struct ktest *__kt)
{
    fake.fault_on = 0x05;
    fake_pnpbios_fault = 0;
    struct pnp_docking_station_info info = {};
    {
        ktest_console_capture cap;
        pnp_bios_dock_station_info(&info);
        const char *text = cap.finish();
        KEXPECT(strstr(text, "PNPBIOS fault.. attempting recovery.\n"), "%s", text);
        KEXPECT(strstr(text, "PnPBIOS: Warning! Your PnP BIOS caused a fatal error. Attempting "
                             "to continue\n"), "%s", text);
        KEXPECT(strstr(text, "PnPBIOS: You may need to reboot with the \"pnpbios=off\" option "
                             "to operate stably\n"), "%s", text);
    }
    // Back with interrupts and stack as before the call.
    KEXPECT(!irqs_disabled());
    KEXPECT_EQ(pnp_bios_is_utter_crap, 1u);
    fake_pnpbios_fault = 0;
    fake.fault_on = 0xffff;

    // From then on the firmware is not entered.
    unsigned int calls = fake.calls;
    struct pnp_dev_node_info ni = {};
    KEXPECT_EQ(pnp_bios_dev_node_info(&ni), PNP_FUNCTION_NOT_SUPPORTED);
    KEXPECT_EQ(pnp_bios_dock_station_info(&info), PNP_FUNCTION_NOT_SUPPORTED);
    KEXPECT_EQ(fake.calls, calls);
}

// Takes the stand-in away again: devices, protocol, files, state.
void remove_stand_in()
{
    struct pnp_dev *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, &pnpbios_protocol.devices, protocol_list)
        __pnp_remove_device(dev);
    pnpbios_proc_exit();
    // A protocol built in never goes away otherwise: it has nothing to free.
    pnpbios_protocol.dev.release = [](struct device *) {};
    pnp_unregister_protocol(&pnpbios_protocol);
    pnp_bios_install = nullptr;
    pnp_bios_is_utter_crap = 0;
    pnp_platform_devices = saved_platform_devices;
    probed = false;
}

} // namespace

// The phases share one stand-in, which start-up's steps register once: the
// protocol's device cannot be registered a second time.
KTEST(pnpbios, stand_in_firmware)
{
    if (pnp_bios_present())
        return;         // a real firmware: left alone
    nodes_become_devices(__kt);
    if (probed) {
        protocol_reads_writes_and_disables_nodes(__kt);
        proc_files(__kt);
        fault_inside_the_firmware_is_survived(__kt);
        remove_stand_in();
    }
    KEXPECT(!pnp_bios_present());
}

// Start-up stops before the search for each reason it has, without
// blaming ACPI's plug-and-play for a refusal of its own.
KTEST(pnpbios, start_up_refusals)
{
    const struct {
        int disabled, paravirt;
        bool bad_board;
    } cases[] = {
        { 1, 0, false },    // "pnpbios=off"
        { 0, 0, true },     // a board whose firmware crashes
        { 0, 1, false },    // a paravirtualised kernel
    };
    const int saved_disabled = pnpbios_disabled, saved_paravirt = pv_info.paravirt_enabled;
    for (const auto &c : cases) {
        pnpbios_disabled = c.disabled;
        pv_info.paravirt_enabled = c.paravirt;
        ktest_console_capture cap;
        const int ret = pnpbios_refusal(c.bad_board);
        const char *text = cap.finish();
        pv_info.paravirt_enabled = saved_paravirt;
        KEXPECT_EQ(ret, -ENODEV, "off %d paravirt %d bad board %d", c.disabled, c.paravirt,
                   c.bad_board);
        KEXPECT(strstr(text, "PnPBIOS: Disabled\n") != nullptr, "%s", text);
        KEXPECT(strstr(text, "by ACPI") == nullptr, "%s", text);
        KEXPECT_EQ(pnpbios_disabled, c.disabled);
    }
    pnpbios_disabled = saved_disabled;
}
