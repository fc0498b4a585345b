// Processor objects of the namespace and the kernel's CPUs: each present
// CPU's object is its companion (in sysfs too), crafted _MAT and MADT
// entries map or are refused, objects that name a CPU already claimed or
// none are declined, and _PDC carries the capability word. Suite
// acpi_cpu_hotplug (named only: a machine with a CPU slot free) adds a
// CPU through the emulator's monitor, finds it undone when its object is
// declined, brings it up and removes it.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ioport.h>
#include <acpi/processor.h>
#include <tovra/console.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/jiffies.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/timer.h>
#include <x86/process.h>
#include <x86/processor.h>
#include <x86/setup_percpu.h>
#include <x86/smp.h>
#include "ktest_aml.h"

using namespace acpi_processor_core;

namespace {

bool namespace_there()
{
    acpi_handle h;
    return !acpi_disabled && acpi_get_handle(nullptr, "\\_SB", &h) == AE_OK;
}

// The full namespace path of handle and a line end, as the "path" file shows it.
bool path_line(acpi_handle handle, char *out, size_t size)
{
    struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
    if (acpi_get_name(handle, ACPI_FULL_PATHNAME, &buf) != AE_OK)
        return false;
    snprintf(out, size, "%s\n", (char *)buf.pointer);
    ACPI_FREE(buf.pointer);
    return true;
}

constexpr const char *SYSFS = "/ktacpiproc";

}  // namespace

KTEST(acpi_processor, every_present_cpu_has_its_processor_object)
{
    if (!namespace_there())
        return;
    ktest_fs::mounted_fs sysfs(SYSFS, "sysfs");
    KASSERT(sysfs.ok(), "mount: %d", sysfs.err);
    unsigned int cpu;
    for_each_present_cpu(cpu) {
        struct acpi_device *adev = per_cpu(processor_device_array, cpu);
        struct acpi_processor *pr = per_cpu(processors, cpu);
        KEXPECT(adev && pr, "cpu %u: object %p record %p", cpu, adev, pr);
        if (!adev || !pr)
            continue;
        KEXPECT(adev->driver_data == pr && adev->handler, "cpu %u", cpu);
        KEXPECT(!strcmp(acpi_device_hid(adev), ACPI_PROCESSOR_OBJECT_HID) ||
                    !strcmp(acpi_device_hid(adev), ACPI_PROCESSOR_DEVICE_HID),
                "cpu %u: %s", cpu, acpi_device_hid(adev));
        KEXPECT_EQ(pr->id, cpu);
        KEXPECT_EQ(pr->apic_id, per_cpu(x86_cpu_to_apicid, cpu), "cpu %u", cpu);
        // The object's own ID leads back to the same CPU.
        bool device_declaration = strcmp(acpi_device_hid(adev), ACPI_PROCESSOR_OBJECT_HID);
        KEXPECT_EQ(acpi_get_cpuid(adev->handle, device_declaration, pr->acpi_id), (int)cpu);
        char want[16];
        snprintf(want, sizeof(want), "CPU%X", cpu);
        KEXPECT(!strcmp(adev->pnp.bus_id, want), "cpu %u: bus id %s", cpu, adev->pnp.bus_id);
        KEXPECT(!strcmp(adev->pnp.device_name, "Processor") &&
                !strcmp(adev->pnp.device_class, "processor"), "cpu %u", cpu);
        struct device *dev = get_cpu_device(cpu);
        KEXPECT(dev && pr->dev == dev && ACPI_COMPANION(dev) == adev, "cpu %u", cpu);
        // The CPU's firmware_node link leads to the object's files.
        char path[80], text[80], expect[80];
        snprintf(path, sizeof(path), "%s/devices/system/cpu/cpu%u/firmware_node/path", SYSFS, cpu);
        ssize_t n = ktest_fs::path_io(path, O_RDONLY, text, sizeof(text) - 1);
        text[n > 0 ? n : 0] = 0;
        KEXPECT(path_line(adev->handle, expect, sizeof(expect)) && !strcmp(text, expect),
                "cpu %u: %s reads \"%s\" (%zd)", cpu, path, text, n);
    }
    // The CPU numbers come from the APIC IDs of the possible CPUs only.
    for_each_present_cpu(cpu)
        KEXPECT_EQ(acpi_map_cpuid(per_cpu(x86_cpu_to_apicid, cpu), 0x7f), (int)cpu);
    KEXPECT_EQ(acpi_map_cpuid(0xEE, 5), -1);
    // An unknown APIC ID is CPU 0 only for ID 0 on a machine of one possible CPU.
    KEXPECT_EQ(acpi_map_cpuid(-1, 0), num_possible_cpus() <= 1 ? 0 : -1);
    KEXPECT_EQ(acpi_map_cpuid(-1, 1), -1);
}

// Subtables of a _MAT buffer or of the MADT's body.
KTEST(acpi_processor, subtables_map_or_are_refused)
{
    static const struct walk_case {
        const char *what;
        u8 bytes[40];
        u32 len;
        bool device;
        u32 acpi_id;
        bool mat;   // first entry only, no x2APIC
        int apic_id;
    } cases[] = {
        {"local APIC", {0, 8, 3, 9, 1, 0, 0, 0}, 8, false, 3, true, 9},
        {"local APIC of a device declaration matches the processor ID too",
         {0, 8, 3, 9, 1, 0, 0, 0}, 8, true, 3, true, 9},
        {"disabled", {0, 8, 3, 9, 0, 0, 0, 0}, 8, false, 3, true, -1},
        {"another processor", {0, 8, 4, 9, 1, 0, 0, 0}, 8, false, 3, true, -1},
        {"entry shorter than a local APIC", {0, 4, 3, 9}, 4, false, 3, true, -1},
        {"length past the buffer", {0, 12, 3, 9, 1, 0, 0, 0}, 8, false, 3, true, -1},
        {"zero length ends the walk", {0, 0, 3, 9, 1, 0, 0, 0}, 8, false, 3, false, -1},
        {"header only", {0, 2}, 2, false, 3, true, -1},
        {"one byte", {0}, 1, false, 0, false, -1},
        {"unknown type", {0x7f, 8, 3, 9, 1, 0, 0, 0}, 8, false, 3, true, -1},
        {"a _MAT decides by its first entry",
         {1, 12, 0, 0, 0, 0, 0xc0, 0xfe, 0, 0, 0, 0, 0, 8, 3, 9, 1, 0, 0, 0}, 20, false, 3, true, -1},
        {"the MADT walk goes past other entries",
         {1, 12, 0, 0, 0, 0, 0xc0, 0xfe, 0, 0, 0, 0, 0, 8, 3, 9, 1, 0, 0, 0}, 20, false, 3, false, 9},
        {"first enabled match wins",
         {0, 8, 3, 0, 0, 0, 0, 0, 0, 8, 3, 5, 1, 0, 0, 0, 0, 8, 3, 6, 1, 0, 0, 0}, 24, false, 3, false, 5},
        {"local SAPIC of a processor declaration",
         {7, 16, 3, 2, 5, 0, 0, 0, 1, 0, 0, 0, 0x33, 0, 0, 0}, 16, false, 3, true, 0x205},
        {"local SAPIC of a device declaration goes by UID",
         {7, 16, 3, 2, 5, 0, 0, 0, 1, 0, 0, 0, 0x33, 0, 0, 0}, 16, true, 0x33, true, 0x205},
        {"local SAPIC too short for a UID",
         {7, 12, 3, 2, 5, 0, 0, 0, 1, 0, 0, 0}, 12, true, 0, true, -1},
        {"local SAPIC too short for its flags", {7, 8, 3, 2, 5, 0, 0, 0}, 8, false, 3, true, -1},
        {"x2APIC in the MADT for a device",
         {9, 16, 0, 0, 0x34, 0x12, 0, 0, 1, 0, 0, 0, 0x44, 0, 0, 0}, 16, true, 0x44, false, 0x1234},
        {"x2APIC not for a processor declaration",
         {9, 16, 0, 0, 0x34, 0x12, 0, 0, 1, 0, 0, 0, 0x44, 0, 0, 0}, 16, false, 0x44, false, -1},
        {"x2APIC not from a _MAT",
         {9, 16, 0, 0, 0x34, 0x12, 0, 0, 1, 0, 0, 0, 0x44, 0, 0, 0}, 16, true, 0x44, true, -1},
        {"x2APIC cut short", {9, 12, 0, 0, 0x34, 0x12, 0, 0, 1, 0, 0, 0}, 12, true, 0, false, -1},
    };
    for (const auto &c : cases)
        KEXPECT_EQ(apic_id_from_subtables(c.bytes, c.len, c.device, c.acpi_id, c.mat), c.apic_id,
                   "%s", c.what);
}

KTEST(acpi_processor, pdc_capability_words)
{
    struct {
        bool est, tm, mwait;
        unsigned long idle;
        u32 caps;
    } cases[] = {
        {false, false, true, IDLE_NO_OVERRIDE, 0x39A},
        {true, false, true, IDLE_NO_OVERRIDE, 0xBBB},
        {true, true, true, IDLE_NO_OVERRIDE, 0xBBF},
        {false, false, false, IDLE_NO_OVERRIDE, 0x19A},
        {false, true, false, IDLE_NO_OVERRIDE, 0x19E},
        {true, true, true, IDLE_NOMWAIT, 0x8BF},
        {false, false, true, IDLE_POLL, 0x39A},
    };
    for (const auto &c : cases)
        KEXPECT_EQ(pdc_capabilities(c.est, c.tm, c.mwait, c.idle), c.caps, "est %d tm %d mwait %d idle %lu",
                   c.est, c.tm, c.mwait, c.idle);
}

namespace {

// The processor objects of the fixture: each names CPU 0 again, or no CPU.
// Throttling ports of the fixture, free on QEMU's machines.
constexpr u32 fixture_pblk = 0xc10;

u8 processor_table[1024];   // the namespace runs the table's bytes for good

void buffer(ktest_aml_writer &w, const u8 *p, u32 len)
{
    w.put(0x11);
    u32 at = w.open();
    w.integer(len);
    for (u32 i = 0; i < len; i++)
        w.put(p[i]);
    w.close(at);
}

// Processor(name, id, pblk, pblk_len) { ...: the caller closes it.
u32 processor(ktest_aml_writer &w, const char *name, u8 id, u32 pblk, u8 pblk_len)
{
    w.bytes(0x5B, 0x83);
    u32 at = w.open();
    w.name(name);
    w.bytes(id, pblk, pblk >> 8, pblk >> 16, pblk >> 24, pblk_len);
    return at;
}

// A device declaration of a processor with its _UID and _MAT.
void processor_device(ktest_aml_writer &w, const char *name, u32 uid, const u8 *mat, u32 mat_len)
{
    u32 at = w.device(name);
    w.name_str("_HID", "ACPI0007");
    w.name_int("_UID", uid);
    w.put(0x08);
    w.name("_MAT");
    buffer(w, mat, mat_len);
    w.close(at);
}

// The processor objects of the fixture: each names CPU 0 again, or no CPU.
struct acpi_table_header *processor_fixture(u32 cpu0_acpi_id, u8 cpu0_apic_id)
{
    ktest_aml_writer w = ktest_aml_begin(processor_table, sizeof(processor_table));
    // Processor declaration with CPU 0's ID and a _PDC that keeps its argument.
    u32 at = processor(w, "TQP0", (u8)cpu0_acpi_id, 0, 0);
    w.name_int("PDCB", 0);
    u32 m = w.method("_PDC", 1);
    w.bytes(0x9D, 0x68);   // CopyObject(Arg0, PDCB)
    w.name("PDCB");
    w.close(m);
    w.close(at);
    // The same ID with a processor control block of a bad length.
    w.close(processor(w, "TQP1", (u8)cpu0_acpi_id, 0x810, 5));
    // A device declaration whose _MAT names CPU 0's local APIC.
    const u8 mat0[] = {0, 8, 0x70, cpu0_apic_id, 1, 0, 0, 0};
    processor_device(w, "TQP2", 0x70, mat0, sizeof(mat0));
    // A _MAT entry too short to read, and an ID the MADT does not list.
    const u8 mat1[] = {0, 4, 0x71, cpu0_apic_id};
    processor_device(w, "TQP3", 0x71, mat1, sizeof(mat1));
    // A processor declaration that no table maps.
    w.close(processor(w, "TQP4", 0x72, 0, 0));
    // CPU 0's ID again, with a good processor control block.
    w.close(processor(w, "TQP5", (u8)cpu0_acpi_id, fixture_pblk, 6));
    if (!w.fits())
        return nullptr;
    ktest_aml_finish(w, "TQPROC");
    return (struct acpi_table_header *)processor_table;
}

acpi_handle fixture_handle(const char *name)
{
    char path[16];
    snprintf(path, sizeof(path), "\\%s", name);
    acpi_handle h = nullptr;
    return acpi_get_handle(nullptr, path, &h) == AE_OK ? h : nullptr;
}

}  // namespace

KTEST(acpi_processor, objects_naming_a_claimed_cpu_or_none_are_declined)
{
    if (!namespace_there())
        return;
    struct acpi_processor *pr0 = per_cpu(processors, 0);
    struct acpi_device *adev0 = per_cpu(processor_device_array, 0);
    KASSERT(pr0 && adev0 && (int)pr0->apic_id >= 0 && pr0->apic_id < 256);
    KASSERT(pr0->acpi_id < 0x70, "acpi id %u", pr0->acpi_id);
    KASSERT(!fixture_handle("TQP0"), "the table is loaded once per boot");
    struct acpi_table_header *table = processor_fixture(pr0->acpi_id, (u8)pr0->apic_id);
    KASSERT(table);
    KASSERT(acpi_load_table(table) == AE_OK);

    // The fixture's throttling ports are nobody's before its scan.
    struct resource *ports = request_region(fixture_pblk, 6, "ktest pblk");
    KASSERT(ports, "ports %#x busy before the scan", fixture_pblk);
    release_region(fixture_pblk, 6);

    static const char *const names[] = {"TQP0", "TQP1", "TQP2", "TQP3", "TQP4", "TQP5"};
    const char *text;
    {
        ktest_console_capture cap;
        for (const char *n : names) {
            acpi_handle h = fixture_handle(n);
            KEXPECT(h, "%s", n);
            if (!h)
                continue;
            acpi_scan_lock_acquire();
            KEXPECT_EQ(acpi_bus_scan(h), 0, "%s", n);
            acpi_scan_lock_release();
        }
        text = cap.finish();
    }
    for (const char *n : names) {
        struct acpi_device *adev = nullptr;
        KEXPECT_EQ(acpi_bus_get_device(fixture_handle(n), &adev), 0, "%s", n);
        KEXPECT(adev && !adev->handler && !adev->driver_data, "%s was taken", n);
    }
    // CPU 0 keeps the object that claimed it first.
    KEXPECT(per_cpu(processors, 0) == pr0 && per_cpu(processor_device_array, 0) == adev0);
    KEXPECT(ACPI_COMPANION(get_cpu_device(0)) == adev0);
    char line[64];
    snprintf(line, sizeof(line), "BIOS reported wrong ACPI id %d for the processor", 0);
    int wrong = 0;
    for (const char *p = strstr(text, line); p; p = strstr(p + 1, line))
        wrong++;
    KEXPECT_EQ(wrong, 4, "TQP0, TQP1, TQP2 and TQP5 name CPU 0");
    // A declined object holds no ports.
    ports = request_region(fixture_pblk, 6, "ktest pblk");
    KEXPECT(ports, "TQP5 kept ports %#x", fixture_pblk);
    if (ports)
        release_region(fixture_pblk, 6);
    KEXPECT(strstr(text, "Invalid PBLK length [5]"));
    // The declined objects that map to no CPU were not hot-added.
    KEXPECT(!strstr(text, "has been hot-added"));
    KEXPECT_EQ(acpi_get_apicid(fixture_handle("TQP2"), 1, 0x70), (int)pr0->apic_id);
    KEXPECT_EQ(acpi_get_apicid(fixture_handle("TQP3"), 1, 0x71), -1);
    KEXPECT_EQ(acpi_get_apicid(fixture_handle("TQP4"), 0, 0x72), -1);

    // _PDC gets revision 1, one word, and the capabilities of CPU 0 on the
    // processors whose vendors define them; others are not asked.
    acpi_processor_set_pdc(fixture_handle("TQP0"));
    struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
    KASSERT(acpi_evaluate_object(fixture_handle("TQP0"), "PDCB", nullptr, &buf) == AE_OK);
    auto *o = (union acpi_object *)buf.pointer;
    struct cpuinfo_x86 *c = &cpu_data(0);
    if (c->x86_vendor == X86_VENDOR_INTEL || c->x86_vendor == X86_VENDOR_CENTAUR) {
        KEXPECT(o && o->type == ACPI_TYPE_BUFFER && o->buffer.length == 12);
        if (o && o->type == ACPI_TYPE_BUFFER && o->buffer.length == 12) {
            u32 w[3];
            memcpy(w, o->buffer.pointer, sizeof(w));
            KEXPECT_EQ(w[0], 1);
            KEXPECT_EQ(w[1], 1);
            KEXPECT_EQ(w[2], pdc_capabilities(cpu_has(c, X86_FEATURE_EST), cpu_has(c, X86_FEATURE_ACPI),
                                              cpu_has(c, X86_FEATURE_MWAIT), boot_option_idle_override));
        }
    } else {
        KEXPECT(o && o->type == ACPI_TYPE_INTEGER && o->integer.value == 0, "vendor %d", c->x86_vendor);
    }
    ACPI_FREE(buf.pointer);
}

// ---- Hot-add through the monitor -------------------------------------------------------

namespace {

void ask_monitor(const char *command)
{
    printk(KERN_ERR "KTEST MONITOR %s\n", command);
    console_flush_pending();
}

int cpu1_seen;
void note_cpu(void *)
{
    cpu1_seen = (int)smp_processor_id();
}

}  // namespace

KTEST(acpi_cpu_hotplug, added_cpu_is_mapped_brought_up_and_removed)
{
    acpi_handle h = nullptr;
    KASSERT(acpi_get_handle(nullptr, "\\_SB.CPUS.C001", &h) == AE_OK, "a second CPU slot");
    struct acpi_device *adev = nullptr;
    KASSERT(!acpi_bus_get_device(h, &adev));
    KASSERT(!cpu_present(1) && !adev->handler, "the slot starts empty");
    unsigned long long sta = 0;
    KEXPECT(acpi_evaluate_integer(h, "_STA", nullptr, &sta) == AE_OK && !(sta & ACPI_STA_DEVICE_PRESENT));

    // Until the case's own scan, objects are declined for the limit (put
    // back on every way out).
    struct limit {
        unsigned int saved = setup_max_cpus;
        ~limit() { setup_max_cpus = saved; }
    } max_cpus;
    setup_max_cpus = 1;
    ask_monitor("device_add qemu32-i386-cpu,id=ktcpu1,socket-id=0,core-id=1,thread-id=0");
    // The guard only stops a hang: the firmware's register shows the CPU.
    unsigned long end = jiffies + 60 * HZ;
    while ((acpi_evaluate_integer(h, "_STA", nullptr, &sta) != AE_OK || !(sta & ACPI_STA_DEVICE_PRESENT)) &&
           time_before(jiffies, end))
        msleep(10);
    KASSERT(sta & ACPI_STA_DEVICE_PRESENT, "_STA %#llx", sta);

    // Above the boot's CPU limit the object is declined, and the CPU the
    // hot-add made for it goes again (the scan of the firmware's
    // notification may have run under the same limit first).
    acpi_scan_lock_acquire();
    KEXPECT_EQ(acpi_bus_scan(h), 0);
    KEXPECT(!adev->handler && !adev->driver_data);
    KEXPECT(!cpu_present(1) && !get_cpu_device(1), "present %d", (int)cpu_present(1));
    KEXPECT_EQ(per_cpu(x86_cpu_to_apicid, 1), 0xffff);
    setup_max_cpus = max_cpus.saved;
    acpi_scan_lock_release();

    const char *text;
    {
        ktest_console_capture cap;
        // What a device check does; a notification may have done it already.
        acpi_scan_lock_acquire();
        KEXPECT_EQ(acpi_bus_scan(h), 0);
        acpi_scan_lock_release();
        text = cap.finish();
    }
    KASSERT(adev->handler && cpu_present(1), "%s", text);
    auto *pr = (struct acpi_processor *)adev->driver_data;
    KASSERT(pr && pr->id == 1 && per_cpu(processors, 1) == pr && per_cpu(processor_device_array, 1) == adev);
    KEXPECT(pr->flags.need_hotplug_init);
    KEXPECT_EQ(pr->apic_id, per_cpu(x86_cpu_to_apicid, 1));
    KEXPECT(get_cpu_device(1) && ACPI_COMPANION(get_cpu_device(1)) == adev);

    // The new CPU runs.
    KEXPECT_EQ(cpu_up(1), 0);
    if (cpu_online(1)) {
        cpu1_seen = -1;
        KEXPECT_EQ(smp_call_function_single(1, note_cpu, nullptr, 1), 0);
        KEXPECT_EQ(cpu1_seen, 1);
        KEXPECT_EQ(cpu_down(1), 0);
    }

    // Removal undoes the mapping and the CPU's device.
    acpi_scan_lock_acquire();
    adev->handler->detach(adev);
    adev->handler = nullptr;
    acpi_scan_lock_release();
    KEXPECT(!cpu_present(1) && !get_cpu_device(1));
    KEXPECT(!per_cpu(processors, 1) && !per_cpu(processor_device_array, 1) && !adev->driver_data);
    KEXPECT_EQ(per_cpu(x86_cpu_to_apicid, 1), 0xffff);
}
