// The SFI tables on crafted firmware memory: the SYST search, the checks of
// the listed tables, lookups, the processors and IO-APICs registered, and
// the files of /sys/firmware/sfi/tables (kept by the sysfs doubles below).
// Every mapping is a fresh copy of the pages it covers followed by an
// inaccessible page, and mappings are counted: a read past a mapping
// faults, a mapping left behind shows.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include <tovra/sfi.h>
#include <tovra/kobject.h>
#include <tovra/libfs.h>
#include <tovra/sysfs.h>
#include "sfi_core.h"
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <x86/mpspec.h>
#include <x86/io_apic.h>
#include "host_doubles.h"
#include "host_log.h"

extern "C" {
extern u64 syst_pa;
extern struct sfi_table_simple *syst_va;
extern int sfi_use_ioremap;
extern struct sfi_table_header *xsdt_va;
extern int acpi_disabled;
u32 host_sfi_lapic_version = 0x14;
}

// The registrations recorded by the doubles of the MP-table tests.
namespace recorded {
struct cpu_rec {
    int apicid, version;
};
struct ioapic_rec {
    int id;
    u32 address;
    u32 gsi_base;
};
extern cpu_rec reg_cpus[64];
extern int nr_reg_cpus;
extern ioapic_rec reg_ioapics[MAX_IO_APICS];
extern int nr_reg_ioapics;
extern unsigned long reg_lapic_address;
void reset();
} // namespace recorded

namespace {

constexpr u32 PHYS = 0x400000;
std::vector<u8> phys(PHYS);
int live_maps, total_maps;

} // namespace

extern "C" void *host_sfi_map(u64 pa, u32 size, bool)
{
    if (pa >= PHYS || size > PHYS - pa)
        return nullptr;
    u64 first = pa & ~0xfffull, last = (pa + size - 1) & ~0xfffull;
    size_t pages = (last - first) / 4096 + 1;
    void *p = mmap(nullptr, (pages + 1) * 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        abort();
    u8 *base = static_cast<u8 *>(p);
    size_t avail = std::min<u64>(pages * 4096, PHYS - first);
    memcpy(base, &phys[first], avail);
    mprotect(base + pages * 4096, 4096, PROT_NONE);
    live_maps++;
    total_maps++;
    return base + (pa - first);
}

extern "C" void host_sfi_unmap(void *, u32, bool)
{
    live_maps--;
}

namespace {

// The directories made, the "add" events sent and the files, by directory.
struct sysfs_dir {
    struct kobject kobj;
    std::string name;
    std::vector<const struct bin_attribute *> files;
};
std::vector<sysfs_dir *> dirs;
std::vector<std::string> events;
int refuse_dir = -1;    // the index of the directory whose creation fails

sysfs_dir *dir_of(struct kobject *k)
{
    for (auto *d : dirs)
        if (&d->kobj == k)
            return d;
    return nullptr;
}

} // namespace

extern "C" {
struct kobject *firmware_kobj;
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
    if ((int)dirs.size() == refuse_dir)
        return nullptr;
    auto *d = new sysfs_dir{};
    sysfs_dir *p = parent ? dir_of(parent) : nullptr;
    d->name = (p ? p->name + "/" : std::string()) + name;
    dirs.push_back(d);
    return &d->kobj;
}
void kobject_put(struct kobject *k)
{
    auto it = std::find_if(dirs.begin(), dirs.end(), [k](sysfs_dir *d) { return &d->kobj == k; });
    if (it != dirs.end()) {
        delete *it;
        dirs.erase(it);
    }
}
int kobject_uevent(struct kobject *k, enum kobject_action action)
{
    events.push_back(dir_of(k)->name + (action == KOBJ_ADD ? " add" : " other"));
    return 0;
}
int sysfs_create_bin_file(struct kobject *k, const struct bin_attribute *attr)
{
    sysfs_dir *d = dir_of(k);
    for (auto *f : d->files)
        if (!strcmp(f->attr.name, attr->attr.name))
            return -EEXIST;
    d->files.push_back(attr);
    return 0;
}
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
                                size_t available)
{
    if (*ppos < 0)
        return -EINVAL;
    if ((u64)*ppos >= available)
        return 0;
    if (count > available - (size_t)*ppos)
        count = available - (size_t)*ppos;
    memcpy(to, (const char *)from + *ppos, count);
    *ppos += count;
    return (ssize_t)count;
}
}

namespace {

struct Table {
    std::string sig;
    std::vector<u8> body;               // after the 24-byte header
    std::string oem_id = "TOVRA";
    int len = -1;                       // -1: header + body
    int csum_error = 0;
};

std::vector<u8> build(const Table &t)
{
    std::vector<u8> b(24, 0);
    memcpy(&b[0], t.sig.data(), 4);
    u32 len = t.len < 0 ? 24 + t.body.size() : (u32)t.len;
    memcpy(&b[4], &len, 4);
    b[8] = 1;
    memcpy(&b[10], t.oem_id.data(), std::min<size_t>(6, t.oem_id.size()));
    memcpy(&b[16], "TOVRATBL", 8);
    b.insert(b.end(), t.body.begin(), t.body.end());
    u8 sum = 0;
    for (size_t i = 0; i < b.size() && i < len; i++)
        sum += b[i];
    b[9] = (u8)(-sum + t.csum_error);
    return b;
}

void put(u64 pa, const std::vector<u8> &bytes)
{
    memcpy(&phys[pa], bytes.data(), bytes.size());
}

std::vector<u8> u64s(std::initializer_list<u64> v)
{
    std::vector<u8> out;
    for (u64 x : v)
        for (int i = 0; i < 8; i++)
            out.push_back((u8)(x >> (8 * i)));
    return out;
}

std::vector<u8> u32s(std::initializer_list<u32> v)
{
    std::vector<u8> out;
    for (u32 x : v)
        for (int i = 0; i < 4; i++)
            out.push_back((u8)(x >> (8 * i)));
    return out;
}

// An ACPI-style XSDT: 36-byte header, then 8-byte addresses.
std::vector<u8> xsdt(std::initializer_list<u64> tables)
{
    Table t{ "XSDT", std::vector<u8>(12, 0) };
    auto e = u64s(tables);
    t.body.insert(t.body.end(), e.begin(), e.end());
    return build(t);
}

constexpr u64 SYST = 0xe1000, CPUS = 0xe1100, APIC = 0x90000, XSDT = 0x91000, MCFG = 0x92000;

int seen_handler(struct sfi_table_header *th)
{
    return (int)th->len;
}

class Sfi : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::fill(phys.begin(), phys.end(), 0);
        sfi_disabled = 0;
        syst_pa = 0;
        syst_va = nullptr;
        sfi_use_ioremap = 0;
        xsdt_va = nullptr;
        acpi_disabled = 1;
        smp_found_config = 0;
        pic_mode = 1;
        gsi_top = 0;
        nr_ioapics = 0;
        recorded::reset();
        live_maps = total_maps = 0;
        for (auto *d : dirs)
            delete d;
        dirs.clear();
        events.clear();
        refuse_dir = -1;
        static struct kobject firmware;
        firmware_kobj = &firmware;
        printk("\n");
        seq_ = log_next_seq;
    }
    std::string log() const { return host_log_since(seq_); }
    bool logged(const std::string &s) const { return log().find(s) != std::string::npos; }

    // A machine with processors, an IO-APIC and an XSDT listing an MCFG.
    void install_machine(std::vector<u64> extra = {})
    {
        std::vector<u64> listed = { CPUS, APIC, XSDT };
        listed.insert(listed.end(), extra.begin(), extra.end());
        Table syst{ "SYST", {} };
        for (u64 pa : listed) {
            auto b = u64s({ pa });
            syst.body.insert(syst.body.end(), b.begin(), b.end());
        }
        put(SYST, build(syst));
        put(CPUS, build({ "CPUS", u32s({ 0x105, 1 }) }));
        put(APIC, build({ "APIC", u64s({ 0xfec00000 }) }));
        put(XSDT, xsdt({ MCFG }));
        put(MCFG, build({ "MCFG", std::vector<u8>(36, 0) }));
    }

    u64 seq_ = 0;
};

TEST_F(Sfi, MachineTablesRegisterProcessorsAndIoApics)
{
    install_machine();
    sfi_init();
    ASSERT_FALSE(sfi_disabled) << log();
    EXPECT_TRUE(logged("SFI: Simple Firmware Interface v0.81"));
    EXPECT_TRUE(logged("SFI: SYST E1000, 0030 (v1  TOVRA TOVRATBL)")) << log();
    EXPECT_TRUE(logged("SFI: CPUS E1100, 0020 (v1  TOVRA TOVRATBL)"));
    EXPECT_EQ(syst_pa, SYST);
    EXPECT_EQ(recorded::reg_lapic_address, 0xfee00000ul);
    ASSERT_EQ(recorded::nr_reg_cpus, 2);
    EXPECT_EQ(recorded::reg_cpus[0].apicid, 5);     // 0x105: the low byte
    EXPECT_EQ(recorded::reg_cpus[0].version, 0x14);
    EXPECT_EQ(recorded::reg_cpus[1].apicid, 1);
    EXPECT_TRUE(logged("SFI: registering lapic[5]"));
    EXPECT_EQ(smp_found_config, 1);
    ASSERT_EQ(recorded::nr_reg_ioapics, 1);
    EXPECT_EQ(recorded::reg_ioapics[0].address, 0xfec00000u);
    EXPECT_EQ(pic_mode, 0);
    EXPECT_TRUE(logged("SFI: pic_mod shouldn't be 1 when IOAPIC table is present"));
    // Only the SYST's page stays mapped.
    EXPECT_EQ(live_maps, 1);

    // The CPUS header is in the SYST's page: no mapping of its own.
    int before = total_maps;
    EXPECT_EQ(sfi_table_parse("CPUS", nullptr, nullptr, seen_handler), 32);
    EXPECT_EQ(total_maps, before);
    EXPECT_EQ(sfi_table_parse("APIC", nullptr, nullptr, seen_handler), 32);
    EXPECT_EQ(total_maps, before + 1);
    EXPECT_EQ(live_maps, 1);
    EXPECT_EQ(sfi_table_parse("MCFG", nullptr, nullptr, seen_handler), -EINVAL);
    EXPECT_EQ(sfi_table_parse("CPUS", "OTHER", nullptr, seen_handler), -EINVAL);
    EXPECT_EQ(sfi_table_parse("CPUS", "TOVRA", "TOVRATBL", seen_handler), 32);
    EXPECT_EQ(sfi_table_parse(nullptr, nullptr, nullptr, seen_handler), -EINVAL);
    EXPECT_EQ(sfi_table_parse("CPUS", nullptr, nullptr, nullptr), -EINVAL);

    // Late: the ACPI tables the XSDT lists.
    EXPECT_EQ(sfi_acpi_table_parse("MCFG", nullptr, nullptr, seen_handler), -EINVAL);
    sfi_init_late();
    ASSERT_FALSE(sfi_disabled);
    EXPECT_EQ(sfi_use_ioremap, 1);
    ASSERT_NE(xsdt_va, nullptr);
    EXPECT_EQ(sfi_acpi_table_parse("MCFG", nullptr, nullptr, seen_handler), 60);
    EXPECT_EQ(sfi_acpi_table_parse("HPET", nullptr, nullptr, seen_handler), -EINVAL);
    // The SYST and the XSDT stay mapped; nothing else.
    EXPECT_EQ(live_maps, 2);
}

TEST_F(Sfi, SearchPassesOverCandidatesThatDoNotFit)
{
    // 4097 bytes: passed over silently. 4096 bytes and a 64-byte table
    // across a page boundary: rejected with the crossing message.
    put(0xe0000, build({ "SYST", std::vector<u8>(4097 - 24, 0) }));
    put(0xe2000, build({ "SYST", std::vector<u8>(4096 - 24, 0) }));
    put(0xe3fe0, build({ "SYST", std::vector<u8>(40, 0) }));
    // A bad checksum: logged, rejected.
    put(0xe4000, build({ "SYST", {}, "TOVRA", -1, 1 }));
    install_machine();
    sfi_init();
    EXPECT_FALSE(sfi_disabled);
    EXPECT_EQ(syst_pa, SYST);
    EXPECT_FALSE(logged("SFI: SYST E0000"));
    // The first candidate at 0xe0000 is the 4097-byte one; the search goes on
    // and finds the real table before the others.
    SetUp();
    put(0xe0000, build({ "SYST", std::vector<u8>(4097 - 24, 0) }));
    put(0xe0010, build({ "SYST", std::vector<u8>(4096 - 24, 0) }));
    put(0xe1fe0, build({ "SYST", std::vector<u8>(40, 0) }));
    put(0xe3000, build({ "SYST", {}, "TOVRA", -1, 1 }));
    auto real = build({ "SYST", u64s({ CPUS }) });
    put(0xf0000, real);
    put(CPUS, build({ "CPUS", u32s({ 2 }) }));
    sfi_init();
    EXPECT_FALSE(sfi_disabled) << log();
    EXPECT_EQ(syst_pa, 0xf0000u);
    EXPECT_FALSE(logged("SFI: SYST E0000"));
    EXPECT_TRUE(logged("SFI: SYST 0xe0010 + 0x1000 crosses page")) << log();
    EXPECT_TRUE(logged("SFI: SYST 0xe1fe0 + 0x40 crosses page"));
    EXPECT_TRUE(logged("SFI: Checksum"));
    EXPECT_EQ(recorded::nr_reg_cpus, 1);
}

TEST_F(Sfi, BadListedTablesDisableSfi)
{
    struct Case {
        const char *what;
        Table bad;
        const char *message;
    };
    const Case cases[] = {
        { "checksum", { "OEMX", {}, "TOVRA", -1, 3 }, "SFI: Checksum" },
        { "length", { "OEMX", {}, "TOVRA", 0x100001 }, "SFI: Invalid table length 0x100001" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        install_machine({ 0x100000 });
        put(0x100000, build(c.bad));
        sfi_init();
        EXPECT_TRUE(sfi_disabled);
        EXPECT_TRUE(logged(c.message)) << log();
        EXPECT_EQ(recorded::nr_reg_cpus, 0);
        EXPECT_EQ(sfi_table_parse("CPUS", nullptr, nullptr, seen_handler), -EINVAL);
        EXPECT_EQ(sfi_acpi_table_parse("MCFG", nullptr, nullptr, seen_handler), -1);
        sfi_init_late();
        EXPECT_EQ(sfi_use_ioremap, 0);
    }
    // A listed table that cannot be mapped at all.
    SetUp();
    install_machine({ 0x7fffff00 });
    sfi_init();
    EXPECT_TRUE(sfi_disabled);
    // A bad table behind the XSDT disables SFI at the late start-up.
    SetUp();
    install_machine();
    put(XSDT, xsdt({ MCFG, 0x93000 }));
    put(0x93000, build({ "HPET", {}, "TOVRA", -1, 1 }));
    sfi_init();
    ASSERT_FALSE(sfi_disabled);
    sfi_init_late();
    EXPECT_TRUE(sfi_disabled);
    EXPECT_EQ(sfi_acpi_table_parse("MCFG", nullptr, nullptr, seen_handler), -1);
}

TEST_F(Sfi, EmptyAndDuplicateTablesAndAcpiOn)
{
    // A SYST without entries: every lookup finds nothing.
    put(SYST, build({ "SYST", {} }));
    sfi_init();
    ASSERT_FALSE(sfi_disabled);
    EXPECT_EQ(sfi_table_parse("CPUS", nullptr, nullptr, seen_handler), -EINVAL);
    EXPECT_EQ(recorded::nr_reg_cpus, 0);
    sfi_init_late();
    EXPECT_EQ(xsdt_va, nullptr);
    EXPECT_EQ(sfi_acpi_table_parse("MCFG", nullptr, nullptr, seen_handler), -EINVAL);

    // Two tables of one signature: the first wins, unless the key's OEM ID
    // picks the second.
    SetUp();
    put(SYST, build({ "SYST", u64s({ 0x90000, 0x90100 }) }));
    put(0x90000, build({ "OEM0", u32s({ 1 }), "FIRST" }));
    put(0x90100, build({ "OEM0", u32s({ 1, 2 }), "SECOND" }));
    sfi_init();
    ASSERT_FALSE(sfi_disabled);
    EXPECT_EQ(sfi_table_parse("OEM0", nullptr, nullptr, seen_handler), 28);
    EXPECT_EQ(sfi_table_parse("OEM0", "SECOND", nullptr, seen_handler), 32);

    // With ACPI on nothing is looked at.
    SetUp();
    acpi_disabled = 0;
    install_machine();
    sfi_init();
    EXPECT_TRUE(sfi_disabled);
    EXPECT_EQ(total_maps, 0);
    EXPECT_FALSE(logged("Simple Firmware Interface"));
}

// A file's name, mode and whole contents, read in pieces of `chunk` bytes.
struct file_seen {
    std::string name;
    umode_t mode;
    std::vector<u8> bytes;
};

std::vector<file_seen> files_of(const std::string &dir, size_t chunk = 7)
{
    std::vector<file_seen> out;
    for (auto *d : dirs) {
        if (d->name != dir)
            continue;
        for (auto *f : d->files) {
            file_seen s{ f->attr.name, f->attr.mode, {} };
            auto *attr = const_cast<struct bin_attribute *>(f);
            std::vector<char> buf(chunk);
            for (loff_t off = 0;;) {
                ssize_t n = attr->read(nullptr, &d->kobj, attr, buf.data(), off, chunk);
                EXPECT_GE(n, 0);
                if (n <= 0)
                    break;
                s.bytes.insert(s.bytes.end(), buf.begin(), buf.begin() + n);
                off += n;
            }
            out.push_back(s);
        }
    }
    return out;
}

std::vector<u8> at(u64 pa, size_t len)
{
    return std::vector<u8>(phys.begin() + pa, phys.begin() + pa + len);
}

TEST_F(Sfi, EveryTableIsAFileOfItsBytes)
{
    // Two tables of one signature (the second gets no file) and one whose
    // signature begins with NUL (none either); the XSDT's MCFG and a table
    // behind it whose name is taken.
    install_machine({ 0x94000, 0x95000, 0x97000 });
    put(0x94000, build({ "CPUS", u32s({ 7 }) }));
    put(0x95000, build({ std::string("\0BAD", 4), {} }));
    put(XSDT, xsdt({ MCFG, 0x96000 }));
    put(0x96000, build({ "MCFG", std::vector<u8>(4, 0) }));
    // A table across a page boundary is read whole.
    std::vector<u8> big(5000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (u8)(i * 7);
    put(0x97000, build({ "OEMB", big }));
    sfi_init();
    ASSERT_FALSE(sfi_disabled) << log();
    sfi_init_late();
    ASSERT_FALSE(sfi_disabled) << log();
    int maps_before = live_maps;
    EXPECT_EQ(sfi_sysfs_init(), 0);
    EXPECT_TRUE(logged("SFI: SFI sysfs interfaces init success\n")) << log();
    EXPECT_EQ(events, (std::vector<std::string>{ "sfi add", "sfi/tables add" }));
    auto files = files_of("sfi/tables");
    std::vector<std::string> names;
    for (const auto &f : files)
        names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{ "SYST", "CPUS", "APIC", "XSDT", "OEMB", "MCFG" }));
    for (const auto &f : files)
        EXPECT_EQ(f.mode, 0400) << f.name;
    ASSERT_EQ(files.size(), 6u);
    EXPECT_EQ(files[0].bytes, at(SYST, 24 + 6 * 8));
    EXPECT_EQ(files[1].bytes, at(CPUS, 32)) << "the first CPUS";
    EXPECT_EQ(files[2].bytes, at(APIC, 32));
    EXPECT_EQ(files[3].bytes, at(XSDT, 36 + 16));
    EXPECT_EQ(files[4].bytes, at(0x97000, 24 + big.size()));
    EXPECT_EQ(files[5].bytes, at(MCFG, 60)) << "the first MCFG";
    // Reading past the end gives nothing; reads leave no mapping behind.
    auto *d = dirs.back();
    auto *cpus = const_cast<struct bin_attribute *>(d->files[1]);
    char c;
    EXPECT_EQ(cpus->read(nullptr, &d->kobj, cpus, &c, 32, 1), 0);
    EXPECT_EQ(live_maps, maps_before);
}

TEST_F(Sfi, NoFilesWhenDisabledOrTheDirectoriesFail)
{
    install_machine();
    acpi_disabled = 0;
    sfi_init();
    EXPECT_EQ(sfi_sysfs_init(), 0);
    EXPECT_TRUE(dirs.empty());
    // "tables" refused: "sfi" is dropped again.
    SetUp();
    install_machine();
    sfi_init();
    sfi_init_late();
    refuse_dir = 1;
    EXPECT_EQ(sfi_sysfs_init(), 0);
    EXPECT_TRUE(dirs.empty());
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(logged("sysfs interfaces init success"));
}

} // namespace
