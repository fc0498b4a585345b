// Calls into the PnP BIOS's 16-bit protected-mode entry: through a 32-bit
// thunk segment that pushes the arguments and far-calls the BIOS code
// segment, with the caller's buffers reached through two transfer
// segments. A fault inside the BIOS resumes after the call (see the
// exception fix-up) and switches the BIOS off for good.
#include "pnpbios.h"
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <tovra/spinlock.h>
#include <tovra/cpumask.h>
#include <x86/cacheflush.h>
#include <x86/page.h>
#include <x86/segment.h>

extern "C" {

struct pnp_bios_callpoint_struct {
    u16 offset;
    u16 segment;
} __attribute__((packed));
static_assert(sizeof(struct pnp_bios_callpoint_struct) == 4);

struct pnp_bios_callpoint_struct pnp_bios_callpoint;
u32 pnp_bios_is_utter_crap;
u32 pnp_bios_fault_esp;
u32 pnp_bios_fault_eip;
// Serialises every call system-wide; taken with interrupts off.
DEFINE_RAW_SPINLOCK(pnp_bios_lock);

void pnp_bios_thunk(void);

} // extern "C"

// Entered at offset 0 of selector PNP_CS32, whose base is this code: the
// four argument registers become the BIOS's eight words, function first.
asm(".pushsection .text\n"
    ".balign 16\n"
    ".globl pnp_bios_thunk\n"
    "pnp_bios_thunk:\n"
    "\tpushl %edx\n"
    "\tpushl %ecx\n"
    "\tpushl %ebx\n"
    "\tpushl %eax\n"
    "\tlcallw *pnp_bios_callpoint\n"
    "\taddl $16, %esp\n"
    "\tlret\n"
    ".popsection\n");

namespace {

constexpr int gdt_index(u16 selector)
{
    return selector >> 3;
}

// For BIOSes that use selector 0x40 for the BIOS data area themselves.
constexpr u16 BIOS_DATA_SELECTOR = 0x40;

struct desc_struct bios_data_area_desc()
{
    return gdt_entry(0x4092, (u32)(unsigned long)__va(0x400UL), PAGE_SIZE - 0x400 - 1);
}

} // namespace

extern "C" {

static u16 call_pnp_bios(u16 func, u16 arg1, u16 arg2, u16 arg3, u16 arg4, u16 arg5, u16 arg6,
                         u16 arg7, void *ts1_base, u32 ts1_size, void *ts2_base, u32 ts2_size)
{
    if (pnp_bios_is_utter_crap)
        return PNP_FUNCTION_NOT_SUPPORTED;

    int cpu = get_cpu();
    struct desc_struct *gdt = per_cpu(gdt_page, cpu).gdt;
    struct desc_struct saved = gdt[gdt_index(BIOS_DATA_SELECTOR)];
    gdt[gdt_index(BIOS_DATA_SELECTOR)] = bios_data_area_desc();

    u32 eax = (u32)func | (u32)arg1 << 16, ebx = (u32)arg2 | (u32)arg3 << 16;
    u32 ecx = (u32)arg4 | (u32)arg5 << 16, edx = (u32)arg6 | (u32)arg7 << 16;
    bool faulted = false, refused;
    {
        raw_spin_guard_irqsave g(&pnp_bios_lock);
        // Another CPU's call may have faulted while this one waited.
        refused = pnp_bios_is_utter_crap;
        if (!refused) {
            if (ts1_size)
                gdt[gdt_index(PNP_TS1)] =
                    gdt_entry(0x0092, (u32)(unsigned long)ts1_base, ts1_size - 1);
            if (ts2_size)
                gdt[gdt_index(PNP_TS2)] =
                    gdt_entry(0x0092, (u32)(unsigned long)ts2_base, ts2_size - 1);
            // A fault in the BIOS comes back at label 1 with the stack it
            // has there restored from pnp_bios_fault_esp.
            asm volatile("pushl %%ebp\n\t"
                         "pushl %%edi\n\t"
                         "pushl %%esi\n\t"
                         "pushl %%ds\n\t"
                         "pushl %%es\n\t"
                         "pushl %%fs\n\t"
                         "pushl %%gs\n\t"
                         "pushfl\n\t"
                         "movl %%esp, pnp_bios_fault_esp\n\t"
                         "movl $1f, pnp_bios_fault_eip\n\t"
                         "lcall %[cs32], $0\n"
                         "1:\tmovl pnp_bios_fault_esp, %%esp\n\t"
                         "popfl\n\t"
                         "popl %%gs\n\t"
                         "popl %%fs\n\t"
                         "popl %%es\n\t"
                         "popl %%ds\n\t"
                         "popl %%esi\n\t"
                         "popl %%edi\n\t"
                         "popl %%ebp\n\t"
                         : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx)
                         : [cs32] "i"(PNP_CS32)
                         : "memory", "cc");
            faulted = pnp_bios_is_utter_crap;
        }
    }
    gdt[gdt_index(BIOS_DATA_SELECTOR)] = saved;
    put_cpu();

    if (refused)
        return PNP_FUNCTION_NOT_SUPPORTED;
    if (faulted) {
        printk(KERN_ERR "PnPBIOS: Warning! Your PnP BIOS caused a fatal error. Attempting to "
                        "continue\n");
        printk(KERN_ERR "PnPBIOS: You may need to reboot with the \"pnpbios=off\" option to "
                        "operate stably\n");
        printk(KERN_ERR "PnPBIOS: Check with your vendor for an updated BIOS\n");
    }
    return (u16)eax;
}

} // extern "C"

namespace {

u16 data_segment()
{
    return PNP_DS;
}

// The node buffers hold node_info.max_node_size bytes: the transfer segment
// ends there, so that a firmware writing more faults instead of
// overrunning the buffer.
u32 node_buffer_size()
{
    return node_info.max_node_size ? node_info.max_node_size : 65536;
}

} // namespace

extern "C" {

void pnpbios_print_status(const char *module, u16 status)
{
    static const struct {
        u16 status;
        const char *text;
    } messages[] = {
        { PNP_SUCCESS, "function successful" },
        { PNP_NOT_SET_STATICALLY, "unable to set static resources" },
        { PNP_UNKNOWN_FUNCTION, "invalid function number passed" },
        { PNP_FUNCTION_NOT_SUPPORTED, "function not supported on this system" },
        { PNP_INVALID_HANDLE, "invalid handle" },
        { PNP_BAD_PARAMETER, "invalid parameters were passed" },
        { PNP_SET_FAILED, "unable to set resources" },
        { PNP_EVENTS_NOT_PENDING, "no events are pending" },
        { PNP_SYSTEM_NOT_DOCKED, "the system is not docked" },
        { PNP_NO_ISA_PNP_CARDS, "no isapnp cards are installed on this system" },
        { PNP_UNABLE_TO_DETERMINE_DOCK_CAPABILITIES,
          "cannot determine the capabilities of the docking station" },
        { PNP_CONFIG_CHANGE_FAILED_NO_BATTERY,
          "unable to undock, the system does not have a battery" },
        { PNP_CONFIG_CHANGE_FAILED_RESOURCE_CONFLICT,
          "could not dock due to resource conflicts" },
        { PNP_BUFFER_TOO_SMALL, "the buffer passed is too small" },
        { PNP_USE_ESCD_SUPPORT, "use ESCD instead" },
        { PNP_MESSAGE_NOT_SUPPORTED, "the message is unsupported" },
        { PNP_HARDWARE_ERROR, "a hardware failure has occurred" },
    };
    for (const auto &m : messages) {
        if (m.status == status) {
            printk(KERN_ERR "PnPBIOS: %s: %s\n", module, m.text);
            return;
        }
    }
    printk(KERN_ERR "PnPBIOS: %s: unexpected status 0x%x\n", module, status);
}

int pnp_bios_present(void)
{
    return pnp_bios_install != nullptr;
}

int pnp_bios_dev_node_info(struct pnp_dev_node_info *data)
{
    if (!pnp_bios_present())
        return PNP_FUNCTION_NOT_SUPPORTED;
    u16 status = call_pnp_bios(0x00, 0, PNP_TS1, 2, PNP_TS1, data_segment(), 0, 0, data,
                               sizeof(*data), nullptr, 0);
    data->no_nodes &= 0xff;
    if (status)
        pnpbios_print_status("dev_node_info", status);
    return status;
}

static int __pnp_bios_get_dev_node(u8 *nodenum, char boot, struct pnp_bios_node *data)
{
    if (!pnp_bios_present())
        return PNP_FUNCTION_NOT_SUPPORTED;
    if (!boot && pnpbios_dont_use_current_config)
        return PNP_FUNCTION_NOT_SUPPORTED;
    u16 tmp = *nodenum;
    u16 status = call_pnp_bios(0x01, 0, PNP_TS1, 0, PNP_TS2, boot ? 2 : 1, data_segment(), 0,
                               &tmp, sizeof(tmp), data, node_buffer_size());
    *nodenum = (u8)tmp;
    return status;
}

int pnp_bios_get_dev_node(u8 *nodenum, char boot, struct pnp_bios_node *data)
{
    int status = __pnp_bios_get_dev_node(nodenum, boot, data);
    if (status)
        pnpbios_print_status("get_dev_node", (u16)status);
    return status;
}

static int __pnp_bios_set_dev_node(u8 nodenum, char boot, struct pnp_bios_node *data)
{
    if (!pnp_bios_present())
        return PNP_FUNCTION_NOT_SUPPORTED;
    if (!boot && pnpbios_dont_use_current_config)
        return PNP_FUNCTION_NOT_SUPPORTED;
    return call_pnp_bios(0x02, nodenum, 0, PNP_TS1, boot ? 2 : 1, data_segment(), 0, 0, data,
                         node_buffer_size(), nullptr, 0);
}

int pnp_bios_set_dev_node(u8 nodenum, char boot, struct pnp_bios_node *data)
{
    int status = __pnp_bios_set_dev_node(nodenum, boot, data);
    if (status) {
        pnpbios_print_status("set_dev_node", (u16)status);
        return status;
    }
    if (!boot) {
        // The node as the firmware now has it.
        u8 n = nodenum;
        status = pnp_bios_get_dev_node(&n, boot, data);
    }
    return status;
}

int pnp_bios_dock_station_info(struct pnp_docking_station_info *data)
{
    if (!pnp_bios_present())
        return PNP_FUNCTION_NOT_SUPPORTED;
    return call_pnp_bios(0x05, 0, PNP_TS1, data_segment(), 0, 0, 0, 0, data, sizeof(*data),
                         nullptr, 0);
}

int pnp_bios_get_stat_res(char *info)
{
    if (!pnp_bios_present())
        return PNP_FUNCTION_NOT_SUPPORTED;
    u16 status = call_pnp_bios(0x0a, 0, PNP_TS1, data_segment(), 0, 0, 0, 0, info, 65536,
                               nullptr, 0);
    if (status)
        pnpbios_print_status("get_stat_res", status);
    return status;
}

int pnp_bios_isapnp_config(struct pnp_isa_config_struc *data)
{
    if (!pnp_bios_present())
        return PNP_FUNCTION_NOT_SUPPORTED;
    u16 status = call_pnp_bios(0x40, 0, PNP_TS1, data_segment(), 0, 0, 0, 0, data,
                               sizeof(*data), nullptr, 0);
    if (status)
        pnpbios_print_status("isapnp_config", status);
    return status;
}

int pnp_bios_escd_info(struct escd_info_struc *data)
{
    if (!pnp_bios_present())
        return PNP_FUNCTION_NOT_SUPPORTED;
    u16 status = call_pnp_bios(0x41, 0, PNP_TS1, 2, PNP_TS1, 4, PNP_TS1, data_segment(), data,
                               sizeof(*data), nullptr, 0);
    if (status)
        pnpbios_print_status("escd_info", status);
    return status;
}

int pnp_bios_read_escd(char *data, u32 nvram_base)
{
    if (!pnp_bios_present())
        return PNP_FUNCTION_NOT_SUPPORTED;
    u16 status = call_pnp_bios(0x42, 0, PNP_TS1, PNP_TS2, data_segment(), 0, 0, 0, data, 65536,
                               __va(nvram_base), 65536);
    if (status)
        pnpbios_print_status("read_escd", status);
    return status;
}

void pnpbios_calls_init(union pnp_bios_install_struct *header)
{
    // Firmware code in the BIOS area runs from the direct map.
    u32 cseg = header->fields.pm16cseg;
    if (cseg < 0x100000) {
        u32 first = cseg & PAGE_MASK, last = min(cseg + 0xffffu, 0xfffffu);
        set_memory_x((unsigned long)__va(first), (int)((last - first) / PAGE_SIZE + 1));
    }
    pnp_bios_callpoint.offset = header->fields.pm16offset;
    pnp_bios_callpoint.segment = PNP_CS16;
    const struct desc_struct thunk =
        gdt_entry(0x409a, (u32)(unsigned long)pnp_bios_thunk, 0xffff);
    const struct desc_struct code =
        gdt_entry(0x009a, (u32)(unsigned long)__va(header->fields.pm16cseg), 0xffff);
    const struct desc_struct data =
        gdt_entry(0x0092, (u32)(unsigned long)__va(header->fields.pm16dseg), 0xffff);
    int cpu;
    for_each_possible_cpu(cpu) {
        struct desc_struct *gdt = per_cpu(gdt_page, cpu).gdt;
        gdt[gdt_index(PNP_CS32)] = thunk;
        gdt[gdt_index(PNP_CS16)] = code;
        gdt[gdt_index(PNP_DS)] = data;
        gdt[gdt_index(PNP_TS1)] = gdt_entry(0x0092, 0, 0);
        gdt[gdt_index(PNP_TS2)] = gdt_entry(0x0092, 0, 0);
    }
}

} // extern "C"
