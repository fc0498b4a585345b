// The run-time services and the variable layer against a simulated
// firmware: a run-time services table of functions in kernel memory with
// the firmware's calling convention, variables kept in memory. Every call
// goes through the wrappers installed in `efi`, as after the switch to
// virtual mode.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_dma.h>
#include <tovra/efi.h>
#include <tovra/efivars.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/reboot.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/reboot.h>
#include <x86/boot_info.h>
#include <tovra/console_struct.h>
#include <x86/rtc.h>

namespace {

// Exercises the run-time wrappers, the variable layer, the memory-map lookups, the boot console
// choice, the EFI reset and the sysfs files. sim_firmware allocates the global sim, fills a 32-bit
// services table with the sim_ functions and installs the wrappers; registered_vars then registers
// the variable layer over those wrappers, so it must be built second, and it is torn down first. A
// call goes from the test through efi or the variable layer into a sim_ function, which records it
// in sim for the test to check. Tests that change memmap save and restore it by hand.
constexpr int SIM_VARS = 8;
constexpr unsigned long SIM_DATA = 2048;

struct sim_var {
    bool used;
    efi_char16_t name[64];
    struct efi_guid_t guid;
    u32 attr;
    unsigned long size;
    u8 data[SIM_DATA];
};

// Allocated zeroed, so the counters start at 0 and no forced answer is in effect until a test sets
// one.
struct sim_state {
    sim_var vars[SIM_VARS];
    u64 storage, remaining;
    u64 reclaimable;            // given back by a write that does not fit
    efi_status_t set_status;    // forced answer of SetVariable, 0: none
    bool repeat_names;          // GetNextVariable returns the first name again
    int calls_query, calls_set, calls_get_time, calls_reset;
    // Recorded before any check, so it also shows the size of a write that was refused.
    unsigned long last_set_size;
    bool rtc_lock_held;
    efi_status_t get_time_status, set_time_status;  // forced answers, 0: none
    int calls_set_time;
    struct efi_time_t written;  // what SetTime was given last
    int reset_type;
    efi_status_t reset_status;
};

// Set only while a sim_firmware exists. The sim_ functions dereference it without a check.
sim_state *sim;

// Length in 16-bit units without the terminator: "Boot0001" gives 8, which callers double to 16
// bytes.
unsigned long name_units(const efi_char16_t *n)
{
    unsigned long i = 0;
    while (n[i])
        i++;
    return i;
}

// The lengths are compared before the bytes, so a name that is only a prefix of another does not
// match: "Var" has 3 units, "Var0" has 4. The GUID must match as well, so one name can exist once
// per vendor.
sim_var *sim_find(const efi_char16_t *name, const struct efi_guid_t *guid)
{
    for (auto &v : sim->vars)
        if (v.used && name_units(v.name) == name_units(name) &&
            !memcmp(v.name, name, name_units(name) * 2) && !memcmp(&v.guid, guid, sizeof(*guid)))
            return &v;
    return nullptr;
}

// Gives a fixed time that the tests compare against. A forced status returns before tm is written,
// but the call is counted and the lock state noted in either case.
efi_status_t efiapi sim_get_time(struct efi_time_t *tm, struct efi_time_cap_t *tc)
{
    sim->calls_get_time++;
    sim->rtc_lock_held = spin_is_locked(&rtc_lock);
    if (sim->get_time_status)
        return sim->get_time_status;
    memset(tm, 0, sizeof(*tm));
    tm->year = 2026;
    tm->month = 12;
    tm->day = 17;
    tm->hour = 21;
    tm->minute = 30;
    tm->second = 5;
    return EFI_SUCCESS;
}

// The time is kept only on success, so a refused write leaves the previous one in sim->written.
efi_status_t efiapi sim_set_time(struct efi_time_t *tm)
{
    sim->calls_set_time++;
    if (sim->set_time_status)
        return sim->set_time_status;
    sim->written = *tm;
    return EFI_SUCCESS;
}

// A null buffer or one that is too small gets the needed size back, so a caller can ask for the
// size first. For a variable of 100 bytes and a *data_size of 10, *data_size becomes 100 and the
// data is not copied. The attributes are filled in even then.
efi_status_t efiapi sim_get_variable(efi_char16_t *name, struct efi_guid_t *vendor, u32 *attr,
                                     unsigned long *data_size, void *data)
{
    sim_var *v = sim_find(name, vendor);
    if (!v)
        return EFI_NOT_FOUND;
    if (attr)
        *attr = v->attr;
    if (*data_size < v->size || !data) {
        *data_size = v->size;
        return EFI_BUFFER_TOO_SMALL;
    }
    *data_size = v->size;
    memcpy(data, v->data, v->size);
    return EFI_SUCCESS;
}

// Walks the slots in array order. An empty name starts the walk; otherwise the name and GUID of
// the previous answer say where to go on, and a pair that is not in the store is an invalid
// parameter.
efi_status_t efiapi sim_get_next_variable(unsigned long *name_size, efi_char16_t *name,
                                          struct efi_guid_t *vendor)
{
    int start = 0;
    if (name[0]) {
        sim_var *cur = sim_find(name, vendor);
        if (!cur)
            return EFI_INVALID_PARAMETER;
        // The pointer difference is the slot index, so the search resumes one past it. With
        // repeat_names it restarts at slot 0 and keeps giving the first variable, so the walk
        // never reaches its end.
        start = sim->repeat_names ? 0 : (int)(cur - sim->vars) + 1;
    }
    for (int i = start; i < SIM_VARS; i++) {
        sim_var &v = sim->vars[i];
        if (!v.used)
            continue;
        unsigned long need = (name_units(v.name) + 1) * 2;
        // Sizes are in bytes and include the terminator: "First" needs (5 + 1) * 2 = 12. On a
        // short buffer the name and GUID stay as they were, so the caller can repeat the call with
        // more room.
        if (*name_size < need) {
            *name_size = need;
            return EFI_BUFFER_TOO_SMALL;
        }
        memcpy(name, v.name, need);
        *vendor = v.guid;
        *name_size = need;
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

// The order matters: the call is counted first, then a forced status wins over everything else,
// then a deletion is handled, and only then are room and a free slot looked for.
efi_status_t efiapi sim_set_variable(efi_char16_t *name, struct efi_guid_t *vendor, u32 attr,
                                     unsigned long data_size, void *data)
{
    sim->calls_set++;
    sim->last_set_size = data_size;
    if (sim->set_status)
        return sim->set_status;
    sim_var *v = sim_find(name, vendor);
    // Zero size or zero attributes delete the variable and give its bytes back to the store.
    // Deleting one that does not exist is reported as not found.
    if (!data_size || !attr) {
        if (!v)
            return EFI_NOT_FOUND;
        sim->remaining += v->size;
        v->used = false;
        return EFI_SUCCESS;
    }
    // The bytes of the value being replaced count as free, so a variable can be rewritten at the
    // same size even when nothing remains.
    u64 old = v ? v->size : 0;
    if (data_size > SIM_DATA || data_size > sim->remaining + old ||
        name_units(name) >= ARRAY_SIZE(v->name)) {
        // A write that cannot fit makes the store collect its garbage.
        sim->remaining += sim->reclaimable;
        // Cleared so that the garbage is given back only once. The write that triggered it still
        // fails; the new room shows in the next query.
        sim->reclaimable = 0;
        return EFI_OUT_OF_RESOURCES;
    }
    if (!v) {
        for (auto &s : sim->vars)
            if (!s.used) {
                v = &s;
                break;
            }
        if (!v)
            return EFI_OUT_OF_RESOURCES;
        // Deletion only clears the used flag, so a reused slot still holds the old variable until
        // it is wiped here.
        memset(v, 0, sizeof(*v));
        memcpy(v->name, name, (name_units(name) + 1) * 2);
        v->guid = *vendor;
        v->used = true;
    }
    // The old size is added before the new one is taken off, which keeps the unsigned sum from
    // going below zero after the check above. With 65436 left, replacing 100 bytes by 40 leaves
    // 65496.
    sim->remaining = sim->remaining + old - data_size;
    v->attr = attr;
    v->size = data_size;
    memcpy(v->data, data, data_size);
    return EFI_SUCCESS;
}

// Ignores the attributes and reports the same store for each kind of variable. Only the remaining
// figure changes with writes and deletions.
efi_status_t efiapi sim_query_variable_info(u32, u64 *storage, u64 *remaining, u64 *max_size)
{
    sim->calls_query++;
    *storage = sim->storage;
    *remaining = sim->remaining;
    *max_size = SIM_DATA;
    return EFI_SUCCESS;
}

// Records its arguments and logs them before ending the machine, because no test code runs
// afterwards to check them.
void efiapi sim_reset_system(int reset_type, efi_status_t status, unsigned long, efi_char16_t *)
{
    sim->calls_reset++;
    sim->reset_type = reset_type;
    sim->reset_status = status;
    printk(KERN_EMERG "ktest: simulated EFI reset_system type=%d status=%lx\n", reset_type, status);
    // The firmware never comes back from a reset.
    ktest_exit_machine(KTEST_EXIT_PASS);
}

// The services table holds 32-bit addresses, so the constructor's casts to u32 work only where
// kernel addresses fit in 32 bits.
struct efi_runtime_services_32_t sim_rt;
struct efi_system_table_32 sim_systab;

// Installs the simulated firmware for one case and puts the kernel's
// state back at its end.
class sim_firmware {
public:
    // The initialisers copy efi and the facility word before the body changes either. The revision
    // decides whether the 2.0 services are offered; the default offers them.
    explicit sim_firmware(u32 revision = EFI_2_00_SYSTEM_TABLE_REVISION)
        : saved_efi_(efi), saved_facility_(x86_efi_facility)
    {
        sim = static_cast<sim_state *>(kzalloc(sizeof(sim_state), GFP_KERNEL));
        sim->storage = sim->remaining = 64 * 1024;
        // Entries not filled in below stay zero, which leaves those services without an address.
        memset(&sim_rt, 0, sizeof(sim_rt));
        sim_rt.get_time = (u32)(unsigned long)sim_get_time;
        sim_rt.set_time = (u32)(unsigned long)sim_set_time;
        sim_rt.get_variable = (u32)(unsigned long)sim_get_variable;
        sim_rt.get_next_variable = (u32)(unsigned long)sim_get_next_variable;
        sim_rt.set_variable = (u32)(unsigned long)sim_set_variable;
        sim_rt.query_variable_info = (u32)(unsigned long)sim_query_variable_info;
        sim_rt.reset_system = (u32)(unsigned long)sim_reset_system;
        memset(&sim_systab, 0, sizeof(sim_systab));
        sim_systab.hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
        sim_systab.hdr.revision = revision;
        sim_systab.runtime = (u32)(unsigned long)&sim_rt;
        // Called once the services table and the system table are complete, revision included.
        efi_install_runtime_wrappers(&sim_systab);
        x86_efi_facility |= 1ul << EFI_BOOT | 1ul << EFI_SYSTEM_TABLES | 1ul << EFI_RUNTIME_SERVICES;
    }
    // efi is put back before sim is freed, so its function pointers no longer lead to the sim_
    // functions when sim becomes null.
    ~sim_firmware()
    {
        efi = saved_efi_;
        x86_efi_facility = saved_facility_;
        kfree(sim);
        sim = nullptr;
    }
    bool ok() const { return sim != nullptr; }

private:
    struct efi saved_efi_;
    unsigned long saved_facility_;
};

// Two different vendors, so a test can show that a name found under one is not found under the
// other.
const struct efi_guid_t GUID_A = EFI_GUID(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);
const struct efi_guid_t GUID_B = EFI_GUID(0x12345678, 0x1234, 0x5678, 1, 2, 3, 4, 5, 6, 7, 8);

// Widens a C string to 16-bit units. The cast to u8 keeps characters above 127 from being
// sign-extended. dst must hold the length plus one: "Second" takes 7 of the 8 units that callers
// provide.
void set_name(efi_char16_t *dst, const char *s)
{
    int i = 0;
    for (; s[i]; i++)
        dst[i] = (u8)s[i];
    dst[i] = 0;
}

// The variable layer registered over the wrappers, with or without the
// storage query, for one case.
class registered_vars {
public:
    // Takes the function pointers out of efi, so a sim_firmware must already exist. Without the
    // query the pointer stays null, which the layer has to handle as a back end that cannot report
    // its storage.
    explicit registered_vars(bool with_query)
    {
        ops_.get_variable = efi.get_variable;
        ops_.get_next_variable = efi.get_next_variable;
        ops_.set_variable = efi.set_variable;
        ops_.query_variable_store = with_query ? efi_query_variable_store : nullptr;
        // The repeated-names test makes the layer clear this flag; saving it here and restoring it
        // in the destructor keeps that from reaching later tests.
        saved_wq_ = efivar_wq_enabled;
        efivars_register(&vars_, &ops_, nullptr);
    }
    ~registered_vars()
    {
        efivars_unregister(&vars_);
        efivar_wq_enabled = saved_wq_;
    }

private:
    struct efivars vars_ = {};
    struct efivar_operations ops_ = {};
    bool saved_wq_;
};

// Returns a zeroed entry with its name and GUID set, or null when memory runs out. The caller
// frees it. It is on no list yet, and its own list head is initialised so that list operations on
// it are valid.
struct efivar_entry *new_entry(const char *name, const struct efi_guid_t &guid)
{
    auto *e = static_cast<struct efivar_entry *>(kzalloc(sizeof(struct efivar_entry), GFP_KERNEL));
    if (e) {
        set_name(e->var.VariableName, name);
        e->var.VendorGuid = guid;
        INIT_LIST_HEAD(&e->list);
    }
    return e;
}

constexpr u32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                         EFI_VARIABLE_RUNTIME_ACCESS;

// Collects what an enumeration reports into entries on `head`.
int collect(efi_char16_t *name, struct efi_guid_t guid, unsigned long size, void *data)
{
    auto *head = static_cast<struct list_head *>(data);
    auto *e = static_cast<struct efivar_entry *>(kzalloc(sizeof(struct efivar_entry), GFP_KERNEL));
    if (!e)
        return -ENOMEM;
    // The size is in bytes and is capped at the entry's own name array, so a longer name is cut
    // rather than written past the end.
    memcpy(e->var.VariableName, name, min(size, sizeof(e->var.VariableName)));
    e->var.VendorGuid = guid;
    efivar_entry_add(e, head);
    return 0;
}

// Empties the list, returns how many entries it held and sets found if one of them was named want.
int count_and_free(struct list_head *head, const char *want, bool *found)
{
    int n = 0;
    efi_char16_t w[64];
    set_name(w, want);
    *found = false;
    struct efivar_entry *e, *t;
    // The safe form has already fetched the next entry into t, because the current one is freed
    // inside the loop.
    list_for_each_entry_safe(e, t, head, list) {
        n++;
        // The comparison includes the terminator, so "First" does not match a longer name that
        // begins with it.
        if (!memcmp(e->var.VariableName, w, (name_units(w) + 1) * 2))
            *found = true;
        list_del(&e->list);
        kfree(e);
    }
    return n;
}

} // namespace

// Checks that a call through efi ends in the simulated table and that its result comes back
// unchanged.
KTEST(efi_runtime, wrappers_reach_the_firmware_table)
{
    sim_firmware fw;
    KASSERT(fw.ok());
    struct efi_time_t tm;
    struct efi_time_cap_t cap;
    KEXPECT_EQ(efi.get_time(&tm, &cap), EFI_SUCCESS);
    KEXPECT_EQ(tm.year, 2026);
    KEXPECT_EQ(sim->calls_get_time, 1);
    KEXPECT(sim->rtc_lock_held, "the time services run under rtc_lock");
    struct timespec now;
    // The conversion to seconds must agree with mktime on the simulated firmware's fixed date and
    // time.
    efi_get_time(&now);
    KEXPECT_EQ(now.tv_sec, mktime(2026, 12, 17, 21, 30, 5));
    KEXPECT_EQ(efi.runtime_version, EFI_2_00_SYSTEM_TABLE_REVISION);
    // The wrappers must leave this pointer null: the switch to virtual addresses is over, so the
    // service is no longer offered.
    KEXPECT(efi.set_virtual_address_map == nullptr);
    u64 storage = 0, remaining = 0, max = 0;
    KEXPECT_EQ(efi.query_variable_info(NV_BS_RT, &storage, &remaining, &max), EFI_SUCCESS);
    KEXPECT_EQ(storage, 64 * 1024);
    KEXPECT_EQ(sim->calls_query, 1);
}

// The wall-clock write: the date, minute and second of the time given, the
// hour as the firmware had it; either service failing is reported and -1.
KTEST(efi_runtime, rtc_write_keeps_the_firmware_hour)
{
    // The firmware-failure messages say "Oops:": announced, the runner takes
    // them as this case's own (no oops is allowed all the same).
    KTEST_EXPECT_REPORTS(KTEST_OOPS, 0);
    // The firmware's hour is 21 and the time to write is 04:05:06, so 21:05:06 must arrive. The
    // 123 nanoseconds are dropped.
    sim_firmware fw;
    KASSERT(fw.ok());
    // 2030-02-03 04:05:06
    struct timespec now = {};
    now.tv_sec = mktime(2030, 2, 3, 4, 5, 6);
    now.tv_nsec = 123;
    KEXPECT_EQ(efi_set_rtc_mmss(&now), 0);
    KEXPECT_EQ(sim->calls_set_time, 1);
    const struct efi_time_t &w = sim->written;
    KEXPECT_EQ(w.year, 2030);
    KEXPECT_EQ(w.month, 2);
    KEXPECT_EQ(w.day, 3);
    KEXPECT_EQ(w.hour, 21, "the hour the firmware gave");
    KEXPECT_EQ(w.minute, 5);
    KEXPECT_EQ(w.second, 6);
    KEXPECT_EQ(w.nanosecond, 0u);
    static const struct {
        bool get_fails;
        const char *message;
    } failures[] = {
        { true, "efi: Oops: efitime: can't read time!" },
        { false, "efi: Oops: efitime: can't write time!" },
    };
    for (const auto &f : failures) {
        // Both statuses are set on each pass, so that just one of the two services fails and
        // nothing carries over from the pass before.
        sim->get_time_status = f.get_fails ? EFI_DEVICE_ERROR : 0;
        sim->set_time_status = f.get_fails ? 0 : EFI_DEVICE_ERROR;
        int calls = sim->calls_set_time;
        ktest_console_capture cap;
        KEXPECT_EQ(efi_set_rtc_mmss(&now), -1, "%s", f.message);
        const char *text = cap.finish();
        KEXPECT(strstr(text, f.message), "%s", text);
        // A failed read must stop before SetTime, so the count stays the same; a failed write has
        // reached the firmware, so it grows by one.
        KEXPECT_EQ(sim->calls_set_time, calls + (f.get_fails ? 0 : 1));
    }
}

KTEST(efi_runtime, old_firmware_lacks_the_2_0_services)
{
    // The major number is in the upper 16 bits, so this is revision 1.10, or 0x1000a, below 2.0.
    sim_firmware fw((1 << 16) | 10);
    KASSERT(fw.ok());
    u64 a, b, c;
    int reset_type;
    KEXPECT_EQ(efi.query_variable_info(NV_BS_RT, &a, &b, &c), EFI_UNSUPPORTED);
    KEXPECT_EQ(efi.update_capsule(nullptr, 0, 0), EFI_UNSUPPORTED);
    KEXPECT_EQ(efi.query_capsule_caps(nullptr, 0, &a, &reset_type), EFI_UNSUPPORTED);
    // The table does hold the query function, so a count of zero shows that the wrapper refused on
    // the revision alone.
    KEXPECT_EQ(sim->calls_query, 0, "the firmware is not called");
}

KTEST(efi_runtime, storage_check_collects_garbage_once)
{
    static const struct {
        const char *what;
        u32 attr;
        u64 remaining, reclaimable;
        unsigned long size;
        bool paranoia_off;
        efi_status_t want;
        int queries, dummy_writes;
    } cases[] = {
        { "volatile write", EFI_VARIABLE_BOOTSERVICE_ACCESS, 100, 0, 4000, false, 0, 0, 0 },
        { "plenty of room", NV_BS_RT, 20000, 0, 4000, false, 0, 1, 0 },
        { "room after collection", NV_BS_RT, 6000, 10000, 4000, false, 0, 2, 1 },
        { "no room at all", NV_BS_RT, 6000, 0, 4000, false, EFI_OUT_OF_RESOURCES, 2, 1 },
        { "size above what is left", NV_BS_RT, 3000, 0, 4000, false, EFI_OUT_OF_RESOURCES, 2, 1 },
    };
    for (const auto &c : cases) {
        // A new firmware for each case, so that the call counts and the reclaimable bytes start
        // afresh.
        sim_firmware fw;
        KASSERT(fw.ok());
        sim->remaining = c.remaining;
        sim->reclaimable = c.reclaimable;
        KEXPECT_EQ(efi_query_variable_store(c.attr, c.size), c.want, "%s", c.what);
        KEXPECT_EQ(sim->calls_query, c.queries, "%s", c.what);
        KEXPECT_EQ(sim->calls_set, c.dummy_writes, "%s", c.what);
        // Too large for the room that is left, so the dummy is bound to fail and never uses up
        // storage.
        if (c.dummy_writes)
            KEXPECT_EQ(sim->last_set_size, c.remaining + 1024, "%s: the dummy is remaining + 1024", c.what);
    }
}

KTEST(efi_runtime, memory_map_lookups_step_by_descriptor_size)
{
    // Descriptors of 48 bytes, as firmware may hand them over.
    constexpr unsigned long DSZ = 48;
    static u8 map[3 * DSZ];
    memset(map, 0, sizeof(map));
    const struct efi_memory_desc_t descs[] = {
        { EFI_CONVENTIONAL_MEMORY, 0, 0x0, 0, 0xa0, EFI_MEMORY_WB },
        { EFI_RUNTIME_SERVICES_DATA, 0, 0x100000, 0xd0100000, 2, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB },
        { EFI_BOOT_SERVICES_DATA, 0, 0x200000, 0, 4, EFI_MEMORY_WB },
    };
    // Each descriptor fills the first 40 bytes of its 48. A walk that stepped by the structure's
    // size would read the second one 8 bytes too early.
    for (int i = 0; i < 3; i++)
        memcpy(map + i * DSZ, &descs[i], sizeof(descs[i]));
    struct efi_memory_map saved_map = memmap;
    struct efi_memory_map *saved_ptr = efi.memmap;
    unsigned long saved_facility = x86_efi_facility;
    memmap.map = map;
    memmap.map_end = map + sizeof(map);
    memmap.desc_size = DSZ;
    memmap.nr_map = 3;
    efi.memmap = &memmap;
    x86_efi_facility |= 1ul << EFI_MEMMAP;

    // The end of a region is exclusive: 0xa0 pages of 4 KiB end at 0xa0000, so the byte before it
    // is the last one covered.
    KEXPECT_EQ(efi_mem_type(0xa0000 - 1), EFI_CONVENTIONAL_MEMORY);
    KEXPECT_EQ(efi_mem_type(0xa0000), 0, "past the first region's end");
    // Two pages from 0x100000 end at 0x102000, which makes 0x101fff the last byte of the region.
    KEXPECT_EQ(efi_mem_type(0x101fff), EFI_RUNTIME_SERVICES_DATA);
    KEXPECT_EQ(efi_mem_attributes(0x100000), EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
    KEXPECT_EQ(efi_mem_type(0x203fff), EFI_BOOT_SERVICES_DATA);
    // The offset into the region is added to its virtual address: 0x100123 - 0x100000 = 0x123, on
    // top of 0xd0100000.
    KEXPECT_EQ((unsigned long)efi_lookup_mapped_addr(0x100123), 0xd0100123ul);
    KEXPECT(efi_lookup_mapped_addr(0x102000) == nullptr, "past the run-time region");
    KEXPECT(efi_lookup_mapped_addr(0x200000) == nullptr, "boot-services data without a mapping");
    KEXPECT(efi_lookup_mapped_addr(0x1000) == nullptr, "conventional memory is not the firmware's");
    // The map itself is still in place; the facility bit alone must be enough to turn the lookups
    // off.
    x86_efi_facility &= ~(1ul << EFI_MEMMAP);
    KEXPECT_EQ(efi_mem_type(0x1000), 0, "no memory map, no type");

    memmap = saved_map;
    efi.memmap = saved_ptr;
    x86_efi_facility = saved_facility;
}

// A loader's descriptor size below the structure's: the walk takes only
// what fits before the map's end, never the bytes behind it.
KTEST(efi_runtime, a_short_descriptor_size_stays_inside_the_map)
{
    alignas(8) static u8 buf[80];
    memset(buf, 0, sizeof(buf));
    const struct efi_memory_desc_t only = { EFI_CONVENTIONAL_MEMORY, 0, 0x100000000ull, 0,
                                            0x100000, EFI_MEMORY_WB };
    memcpy(buf, &only, sizeof(only));
    // Behind the map: what a read past its end would take for a
    // descriptor of type 8 at 0x10000 (its type the map's last word).
    const u64 past_phys = 0x10000, past_pages = 1;
    // With a step of 8 the fifth descriptor starts at byte 32. Its type would be the low half of
    // the real attribute word, which is 8, its address would come from byte 40 and its page count
    // from byte 56. These two writes fill exactly those places.
    memcpy(buf + 40, &past_phys, sizeof(past_phys));
    memcpy(buf + 56, &past_pages, sizeof(past_pages));
    struct efi_memory_map saved_map = memmap;
    unsigned long saved_facility = x86_efi_facility;
    memmap.map = buf;
    memmap.map_end = buf + sizeof(only);
    memmap.desc_size = 8;
    // The 40 bytes divided by the claimed size of 8, so the count and the end of the map agree.
    // The one real region starts at 4 GiB and cannot cover 0x10000.
    memmap.nr_map = 5;
    x86_efi_facility |= 1ul << EFI_MEMMAP;

    KEXPECT_EQ(efi_mem_type(0x10000), 0, "a descriptor read from behind the map");

    memmap = saved_map;
    x86_efi_facility = saved_facility;
}

// The text console start-up picks: VGA unless EFI firmware says the legacy
// video memory is ordinary memory.
KTEST(efi_runtime, boot_console_follows_the_legacy_video_memorys_type)
{
    static struct efi_memory_desc_t desc;
    struct efi_memory_map saved_map = memmap;
    struct efi_memory_map *saved_ptr = efi.memmap;
    unsigned long saved_facility = x86_efi_facility;
    // The first and last rows have the same descriptor type and differ only in the boot flag,
    // which shows that the type counts only after an EFI boot.
    const struct {
        const char *what;
        bool efi_boot;
        u32 type;   // of the descriptor over 0xa0000
        const struct consw *want;
    } cases[] = {
        { "EFI, video memory is ordinary memory", true, EFI_CONVENTIONAL_MEMORY, &dummy_con },
        { "EFI, video memory reserved", true, EFI_RESERVED_TYPE, &vga_con },
        { "EFI, video memory the firmware's", true, EFI_BOOT_SERVICES_DATA, &vga_con },
        { "not EFI", false, EFI_CONVENTIONAL_MEMORY, &vga_con },
    };
    for (const auto &c : cases) {
        // 0x20 pages from 0xa0000 end at 0xc0000, so the single descriptor covers the legacy video
        // memory.
        desc = { c.type, 0, 0xa0000, 0, 0x20, EFI_MEMORY_WB };
        memmap.map = &desc;
        memmap.map_end = &desc + 1;
        memmap.desc_size = sizeof(desc);
        memmap.nr_map = 1;
        efi.memmap = &memmap;
        // Each case starts from the saved word. The boot bit is then set or cleared explicitly,
        // because the machine running the test may itself have been started by EFI.
        x86_efi_facility = saved_facility | 1ul << EFI_MEMMAP;
        if (c.efi_boot)
            x86_efi_facility |= 1ul << EFI_BOOT;
        else
            x86_efi_facility &= ~(1ul << EFI_BOOT);
        KEXPECT(boot_text_console() == c.want, "%s", c.what);
    }
    memmap = saved_map;
    efi.memmap = saved_ptr;
    x86_efi_facility = saved_facility;
}

// Follows one variable through its life. `head` is the layer's list with the entry e on it, while
// `seen` receives separate entries that the enumeration makes from the firmware's answers.
KTEST(efivars, create_read_enumerate_delete)
{
    sim_firmware fw;
    KASSERT(fw.ok());
    registered_vars reg(true);
    LIST_HEAD(head);
    struct efivar_entry *e = new_entry("KtestVar", GUID_A);
    KASSERT(e);
    u8 payload[100];
    for (unsigned i = 0; i < sizeof(payload); i++)
        payload[i] = (u8)(i * 7);
    unsigned long size = sizeof(payload);
    bool set = false;
    efivar_entry_add(e, &head);
    // The size goes in as the length to write and comes back as the length the firmware now holds.
    KEXPECT_EQ(efivar_entry_set_get_size(e, NV_BS_RT, &size, payload, &set), 0);
    KEXPECT(set);
    KEXPECT_EQ(size, sizeof(payload));
    // Passing the list asks for a check for the same name and GUID. The entry itself is already on
    // it, so the write is refused.
    KEXPECT_EQ(efivar_entry_set(e, NV_BS_RT, sizeof(payload), payload, &head), -EEXIST,
               "a variable already in the list");

    u8 back[128];
    u32 attr = 0;
    unsigned long back_size = sizeof(back);
    KEXPECT_EQ(efivar_entry_get(e, &attr, &back_size, back), 0);
    KEXPECT_EQ(back_size, sizeof(payload));
    KEXPECT_EQ(attr, NV_BS_RT);
    KEXPECT(!memcmp(back, payload, sizeof(payload)));
    unsigned long sz = 0;
    KEXPECT_EQ(efivar_entry_size(e, &sz), 0);
    KEXPECT_EQ(sz, sizeof(payload));
    // The size is reset because the earlier read overwrote it. The firmware answers 10 bytes for a
    // variable of 100 with "buffer too small", which the layer turns into -EINVAL.
    back_size = 10;
    KEXPECT_EQ(efivar_entry_get(e, &attr, &back_size, back), -EINVAL, "buffer too small");

    // A second variable through the atomic path, then both enumerated.
    efi_char16_t other[16];
    set_name(other, "Other");
    u8 one = 1;
    KEXPECT_EQ(efivar_entry_set_safe(other, GUID_B, NV_BS_RT, false, 1, &one), 0);
    LIST_HEAD(seen);
    KEXPECT_EQ(efivar_init(collect, &seen, false, true, &seen), 0);
    bool found = false;
    KEXPECT_EQ(count_and_free(&seen, "KtestVar", &found), 2);
    KEXPECT(found);

    // The search walks the list and must run between these two calls, which take and release its
    // lock.
    efivar_entry_iter_begin();
    KEXPECT(efivar_entry_find(e->var.VariableName, GUID_A, &head, false) == e);
    KEXPECT(efivar_entry_find(e->var.VariableName, GUID_B, &head, false) == nullptr, "other GUID");
    efivar_entry_iter_end();

    // Deletion removes the variable and unlinks the entry but does not free it, so the test still
    // has to.
    KEXPECT_EQ(efivar_entry_delete(e), 0);
    KEXPECT(list_empty(&head), "a deleted variable leaves the list");
    kfree(e);
    // `seen` can be used again because count_and_free emptied it. Only "Other" is left in the
    // store.
    KEXPECT_EQ(efivar_init(collect, &seen, false, true, &seen), 0);
    KEXPECT_EQ(count_and_free(&seen, "KtestVar", &found), 1);
    KEXPECT(!found, "the deleted variable is no longer enumerated");
}

// A write the firmware answers by deleting the variable (an empty one):
// the entry leaves the list and the caller is told so.
KTEST(efivars, a_write_that_deletes_says_so)
{
    sim_firmware fw;
    KASSERT(fw.ok());
    registered_vars reg(true);
    LIST_HEAD(head);
    struct efivar_entry *e = new_entry("KtestVar", GUID_A);
    KASSERT(e);
    u8 one = 1;
    unsigned long size = sizeof(one);
    bool set = false;
    efivar_entry_add(e, &head);
    KEXPECT_EQ(efivar_entry_set_get_size(e, NV_BS_RT, &size, &one, &set), 0);
    // A size of zero deletes the variable in the simulated store, so the size lookup after the
    // write finds nothing. The flag is cleared first, so that it reports this write and not the
    // one before.
    size = 0;
    set = false;
    KEXPECT_EQ(efivar_entry_set_get_size(e, NV_BS_RT, &size, &one, &set), -ENOENT);
    KEXPECT(set, "the write reached the firmware");
    KEXPECT(list_empty(&head), "the entry left the list");
    kfree(e);
}

// Each row gives a write and the error it must end in, and says whether SetVariable is reached.
// Rows that do not reach it are refused by the layer's own checks, while the forced firmware
// statuses show how each EFI error is translated.
KTEST(efivars, refusals_carry_their_errors)
{
    // Used with sizes 3 and 4: one byte short must be refused before the firmware sees it, and the
    // full node must pass.
    static const u8 end_node[] = { 0x7f, 0xff, 0x04, 0x00 };
    // Description "A" claims a 40-byte path in 16 bytes of data.
    static const u8 bad_boot[] = { 1, 0, 0, 0, 40, 0, 'A', 0, 0, 0, 0x7f, 0xff, 4, 0, 0, 0 };
    static const u8 lang_no_nul[] = { 'e', 'n', 'g' };
    // Static because 70000 bytes are too many for a kernel stack. Without a storage query this
    // size must be refused, while the 4 bytes of "Small" pass.
    static u8 big[70000];
    static const struct {
        const char *name;
        const u8 *data;
        unsigned long size;
        bool with_query;
        efi_status_t firmware;
        int want;
        bool reaches_firmware;
    } cases[] = {
        { "Boot0001", bad_boot, sizeof(bad_boot), true, 0, -EINVAL, false },
        { "ConOut", end_node, 3, true, 0, -EINVAL, false },
        { "ConOut", end_node, 4, true, 0, 0, true },
        { "Lang", lang_no_nul, sizeof(lang_no_nul), true, 0, -EINVAL, false },
        { "Big", big, sizeof(big), false, 0, -ENOSPC, false },
        // Data size and name size together wrap to a few bytes.
        { "Huge", big, ~0ul - 4, true, 0, -ENOSPC, false },
        { "Small", end_node, 4, false, 0, 0, true },
        { "Locked", end_node, 4, true, EFI_WRITE_PROTECTED, -EROFS, true },
        { "Secure", end_node, 4, true, EFI_SECURITY_VIOLATION, -EACCES, true },
        { "Broken", end_node, 4, true, EFI_DEVICE_ERROR, -EIO, true },
        { "Full", end_node, 4, true, EFI_OUT_OF_RESOURCES, -ENOSPC, true },
    };
    for (const auto &c : cases) {
        sim_firmware fw;
        KASSERT(fw.ok());
        registered_vars reg(c.with_query);
        struct efivar_entry *e = new_entry(c.name, GUID_A);
        KASSERT(e);
        sim->set_status = c.firmware;
        unsigned long size = c.size;
        bool set = false;
        KEXPECT_EQ(efivar_entry_set_get_size(e, NV_BS_RT, &size, const_cast<u8 *>(c.data), &set),
                   c.want, "%s, %lu bytes", c.name, c.size);
        // These rows are refused before any storage check could issue a dummy write, so a count
        // above zero means the firmware was reached.
        KEXPECT_EQ(sim->calls_set > 0, c.reaches_firmware, "%s, %lu bytes", c.name, c.size);
        KEXPECT_EQ(set, c.want == 0, "%s", c.name);
        kfree(e);
    }
    {
        sim_firmware fw;
        KASSERT(fw.ok());
        registered_vars reg(false);
        efi_char16_t n[8];
        set_name(n, "X");
        u8 one = 1;
        KEXPECT_EQ(efivar_entry_set_safe(n, GUID_A, NV_BS_RT, true, 1, &one), -ENOSYS,
                   "no atomic write without a storage query");
        sim->remaining = 100;
        // Takes over while reg is still alive, which turns the answer from -ENOSYS into -ENOSPC
        // for lack of room. At the end of the block reg2 unregisters first; reg then finds itself
        // not registered, and its destructor ignores the error.
        registered_vars reg2(true);
        KEXPECT_EQ(efivar_entry_set_safe(n, GUID_A, NV_BS_RT, true, 1, &one), -ENOSPC);
        // The store is refilled so that the refusal must come from the size and not from missing
        // room. ~0ul - 2 plus the 4 bytes of "X" and its terminator wraps to 1.
        sim->remaining = 64 * 1024;
        KEXPECT_EQ(efivar_entry_set_safe(n, GUID_A, NV_BS_RT, true, ~0ul - 2, big), -ENOSPC,
                   "a size that wraps with the name's");
        // Compares the size instead of counting calls, since the storage check can send dummy
        // writes of its own.
        KEXPECT(sim->last_set_size != ~0ul - 2, "the firmware never saw it");
    }
}

KTEST(efivars, the_list_walk_warns_without_the_lock)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    sim_firmware fw;
    KASSERT(fw.ok());
    registered_vars reg(true);
    LIST_HEAD(head);
    auto visit = [](struct efivar_entry *, void *) { return 0; };
    // Called without efivar_entry_iter_begin, so one warning is due. The list is empty, so the
    // visitor does not run, and the walk still returns 0.
    KEXPECT_EQ(__efivar_entry_iter(visit, &head, nullptr, nullptr), 0);
}

KTEST(efivars, repeated_names_stop_the_enumeration)
{
    sim_firmware fw;
    KASSERT(fw.ok());
    registered_vars reg(true);
    efi_char16_t n[8];
    set_name(n, "First");
    u8 one = 1;
    KEXPECT_EQ(efivar_entry_set_safe(n, GUID_A, NV_BS_RT, true, 1, &one), 0);
    set_name(n, "Second");
    KEXPECT_EQ(efivar_entry_set_safe(n, GUID_A, NV_BS_RT, true, 1, &one), 0);
    // Set once both variables exist. The second step of the walk then gives "First" again instead
    // of "Second".
    sim->repeat_names = true;
    LIST_HEAD(seen);
    KEXPECT(efivar_wq_enabled);
    // The list serves both as the callback's target and as the one searched for duplicates.
    // "First" is on it after the first step, so its second appearance is recognised and not
    // collected again.
    KEXPECT_EQ(efivar_init(collect, &seen, false, true, &seen), 0);
    bool found;
    KEXPECT_EQ(count_and_free(&seen, "First", &found), 1, "the walk stops at the repeat");
    KEXPECT(!efivar_wq_enabled, "the update work is disabled");
}

namespace {

// Shared by the two threads: the list under test, and a flag the walker raises to end the other's
// loop.
struct walk_race {
    struct list_head head;
    atomic_t walks_done;
};

// Adds nothing, so the list holds only the entries the other thread links.
int ignore_variable(efi_char16_t *, struct efi_guid_t, unsigned long, void *)
{
    return 0;
}

// One thread enumerates with the duplicate check over the list, the other
// links and unlinks entries of that list meanwhile (as a user of the
// interface adds and removes variables while a rescan runs).
int walk_race_body(struct ktest_racer *r)
{
    auto *w = static_cast<walk_race *>(r->ctx);
    if (r->id == 1) {
        int bad = 0;
        // Counts the walks that fail. The "Churn" entries have a name the store does not hold, so
        // a duplicate report could come only from a damaged read of the list.
        for (int i = 0; i < 20000; i++)
            bad += efivar_init(ignore_variable, nullptr, false, true, &w->head) != 0;
        atomic_set(&w->walks_done, 1);
        return bad;
    }
    // A failed allocation returns 1, which the test counts as a failure. The walking thread does
    // not wait for this one and still finishes.
    struct efivar_entry *e[4] = {};
    for (auto &p : e)
        if (!(p = new_entry("Churn", GUID_B)))
            return 1;
    // The flag is read only between full rounds of linking and unlinking, so the list is empty
    // whenever the loop ends.
    while (!atomic_read(&w->walks_done)) {
        for (auto *p : e)
            efivar_entry_add(p, &w->head);
        for (auto *p : e)
            efivar_entry_remove(p);
    }
    // Freed only after the walker has finished, so it cannot still be looking at one of these
    // entries.
    for (auto *p : e)
        kfree(p);
    return 0;
}

} // namespace

KTEST(efivars, the_duplicate_check_reads_the_list_under_the_lock)
{
    sim_firmware fw;
    KASSERT(fw.ok());
    registered_vars reg(true);
    // Each variable enumerated is one walk of the list.
    static const char *const names[] = { "Var0", "Var1", "Var2", "Var3", "Var4", "Var5" };
    for (const char *name : names) {
        efi_char16_t n[8];
        set_name(n, name);
        u8 one = 1;
        KEXPECT_EQ(efivar_entry_set_safe(n, GUID_A, NV_BS_RT, true, 1, &one), 0);
    }
    static walk_race w;
    // The structure is static and keeps its contents, so the list and the flag are set up again on
    // each run.
    INIT_LIST_HEAD(&w.head);
    atomic_set(&w.walks_done, 0);
    struct ktest_racer r[2];
    KASSERT(ktest_race(r, 2, walk_race_body, &w));
    KEXPECT_EQ(r[0].bad + r[1].bad, 0);
    KEXPECT(list_empty(&w.head));
    KEXPECT(efivar_wq_enabled, "no duplicate was seen");
}

KTEST(efivars, registration)
{
    // Only `a` is registered, so unregistering `b` must fail without disturbing it. The operations
    // can stay empty because no variable is read or written here.
    struct efivars a = {}, b = {};
    static const struct efivar_operations ops = {};
    KEXPECT_EQ(efivars_register(&a, &ops, nullptr), 0);
    KEXPECT_EQ(efivars_unregister(&b), -EINVAL, "not the registered instance");
    KEXPECT_EQ(efivars_unregister(&a), 0);
    KEXPECT_EQ(efivars_unregister(&a), -EINVAL, "nothing registered");
    KEXPECT(efivars_kobject() == nullptr);
}

// Ends the machine: the reboot path's EFI method calls the simulated
// firmware's ResetSystem, which records the call and stops QEMU.
KTEST(fatal_efi_reset, reboot_reaches_reset_system)
{
    // Static, so its destructor does not run when the function is left, and the simulated firmware
    // stays installed throughout the restart.
    static sim_firmware fw;
    KASSERT(fw.ok());
    reboot_type = BOOT_EFI;
    reboot_mode = REBOOT_WARM;
    machine_emergency_restart();
    // Reached only if the restart returns, which would mean that the simulated reset did not end
    // the machine.
    panic("ktest: the EFI reset came back");
}

extern "C" int efisubsys_init(void);
extern "C" struct kobject *efi_kobj;

namespace {

constexpr const char *MNT = "/ktefisys";

// The file's text, or the negative errno.
ssize_t read_efi_file(const char *name, char *buf, size_t n)
{
    char path[96];
    snprintf(path, sizeof(path), "%s/firmware/efi/%s", MNT, name);
    ssize_t r = ktest_fs::path_io(path, O_RDONLY, buf, n - 1);
    if (r >= 0)
        buf[r] = '\0';
    return r;
}

} // namespace

// /sys/firmware/efi as an EFI start would make it: the known tables'
// addresses, files only for valid addresses, the saved run-time map and
// the variable back end registered over the run-time services.
KTEST(efi_sysfs, files_show_what_the_firmware_gave)
{
    sim_firmware fw;
    KASSERT(fw.ok());
    efi.acpi20 = 0x7fe14000;
    efi.smbios = 0xf0000;
    // Tables without a valid address must get no line, which is why the expected systab text below
    // has just two.
    efi.mps = efi.acpi = efi.hcdp = efi.boot_info = efi.uga = EFI_INVALID_TABLE_ADDR;
    efi.fw_vendor = 0x1000;
    efi.runtime = EFI_INVALID_TABLE_ADDR;
    efi.config_table = 0x2000;
    // Saved descriptors of 48 bytes, the last field past the 40 read.
    static u8 map[2 * 48];
    const struct efi_memory_desc_t descs[] = {
        { EFI_RUNTIME_SERVICES_CODE, 0, 0x7f000000, 0xd7000000, 16, EFI_MEMORY_RUNTIME },
        { EFI_RUNTIME_SERVICES_DATA, 0, 0x7f010000, 0xd7010000, 8, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB },
    };
    // The filler makes the 8 bytes behind each 40-byte descriptor differ from zero, so reading
    // with the wrong step gives visibly wrong values.
    memset(map, 0xee, sizeof(map));
    memcpy(map, &descs[0], sizeof(descs[0]));
    memcpy(map + 48, &descs[1], sizeof(descs[1]));
    // The setup happens once per boot: when the object already exists it is skipped. Otherwise the
    // map is handed over first, so that it is in place when the initialisation runs.
    if (!efi_kobj) {
        efi_runtime_map_setup(map, 2, 48);
        KASSERT(efisubsys_init() == 0);
    }
    KEXPECT(efivars_kobject() == efi_kobj, "the back end is registered under \"efi\"");

    ktest_fs::mounted_fs mnt{ MNT, "sysfs" };
    char buf[256];
    KEXPECT(read_efi_file("systab", buf, sizeof(buf)) > 0);
    KEXPECT(!strcmp(buf, "ACPI20=0x7fe14000\nSMBIOS=0xf0000\n"), "systab: %s", buf);
    KEXPECT(read_efi_file("fw_vendor", buf, sizeof(buf)) > 0);
    KEXPECT(!strcmp(buf, "0x1000\n"), "fw_vendor: %s", buf);
    KEXPECT(read_efi_file("config_table", buf, sizeof(buf)) > 0);
    KEXPECT(!strcmp(buf, "0x2000\n"), "config_table: %s", buf);
    KEXPECT_EQ(read_efi_file("runtime", buf, sizeof(buf)), -ENOENT, "no file for an invalid address");
    static const struct {
        const char *file, *want;
    } map_files[] = {
        { "runtime-map/0/type", "0x5\n" },
        { "runtime-map/0/phys_addr", "0x7f000000\n" },
        { "runtime-map/0/num_pages", "0x10\n" },
        { "runtime-map/1/virt_addr", "0xd7010000\n" },
        { "runtime-map/1/attribute", "0x8000000000000008\n" },
    };
    for (const auto &f : map_files) {
        KEXPECT(read_efi_file(f.file, buf, sizeof(buf)) > 0, "%s", f.file);
        KEXPECT(!strcmp(buf, f.want), "%s: %s", f.file, buf);
    }
    // Two descriptors give the directories 0 and 1, so index 2 must not exist.
    KEXPECT_EQ(read_efi_file("runtime-map/2/type", buf, sizeof(buf)), -ENOENT);
}
