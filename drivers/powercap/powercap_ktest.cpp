// In-kernel suite of the power-capping class over a test control type
// whose zones (test image only) have an energy counter and two
// constraints.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/powercap.h>
#include <tovra/string.h>
#include <tovra/errno.h>

using ktest_fs::mounted_fs;

namespace {

// Private mount point, so the suite does not depend on sysfs being mounted elsewhere.
constexpr const char *kSys = "/ktest_powercap_sys";

// The test zone's "hardware": an energy counter that each read moves on by
// a fixed step, and per-constraint limits.
struct test_zone {
    // The class clears this member alone when it registers the zone, so the fields beside it keep
    // their values across registration and release.
    struct powercap_zone zone;
    u64 energy_uj;
    u64 limit_uw[2];
    u64 window_us[2];
    bool enabled;
    // Counts release calls; the cases add it up after unregistering.
    int released;
};

// Gets from the class's zone back to the test_zone around it, so z has to be one embedded in a
// test_zone.
test_zone *tz(struct powercap_zone *z)
{
    return container_of(z, test_zone, zone);
}

// Adds the step before it reports, so the first read after a reset gives 1500, not 0.
int get_energy(struct powercap_zone *z, u64 *v)
{
    *v = tz(z)->energy_uj += 1500;
    return 0;
}
int reset_energy(struct powercap_zone *z)
{
    tz(z)->energy_uj = 0;
    return 0;
}
// The value does not fit in 32 bits, so a truncation on the way to the file would show.
int get_max_energy(struct powercap_zone *, u64 *v)
{
    *v = 262143328850ull;
    return 0;
}
// The callback exists, so the zone gets a power_uw file, but reading it fails and the class
// reports -EINVAL.
int get_power(struct powercap_zone *, u64 *)
{
    return -EIO;        // a failing reading
}
int set_enable(struct powercap_zone *z, bool mode)
{
    tz(z)->enabled = mode;
    return 0;
}
int get_enable(struct powercap_zone *z, bool *mode)
{
    *mode = tz(z)->enabled;
    return 0;
}
int release_zone(struct powercap_zone *z)
{
    tz(z)->released++;
    return 0;
}

const struct powercap_zone_ops zone_ops = {
    .get_max_energy_range_uj = get_max_energy,
    .get_energy_uj = get_energy,
    .reset_energy_uj = reset_energy,
    .get_max_power_range_uw = nullptr,
    .get_power_uw = get_power,
    .set_enable = set_enable,
    .get_enable = get_enable,
    .release = release_zone,
};

// Energy only, no reset, no enable switch.
const struct powercap_zone_ops plain_ops = {
    .get_max_energy_range_uj = nullptr,
    .get_energy_uj = get_energy,
    .reset_energy_uj = nullptr,
    .get_max_power_range_uw = nullptr,
    .get_power_uw = nullptr,
    .set_enable = nullptr,
    .get_enable = nullptr,
    .release = release_zone,
};

// Refuses more than 200000000 before storing, so a refused write leaves the old limit in place.
// The class turns this -EINVAL into -ENODATA for the writer.
int set_limit(struct powercap_zone *z, int id, u64 v)
{
    if (v > 200000000)
        return -EINVAL;
    // The arrays have two entries, so a zone using these callbacks may have at most two
    // constraints.
    tz(z)->limit_uw[id] = v;
    return 0;
}
int get_limit(struct powercap_zone *z, int id, u64 *v)
{
    *v = tz(z)->limit_uw[id];
    return 0;
}
int set_window(struct powercap_zone *z, int id, u64 v)
{
    tz(z)->window_us[id] = v;
    return 0;
}
int get_window(struct powercap_zone *z, int id, u64 *v)
{
    *v = tz(z)->window_us[id];
    return 0;
}
// Depends on the id, so a file wired to the wrong constraint would show: id 0 gives 100000000, id
// 1 gives 200000000.
int get_max_power(struct powercap_zone *, int id, u64 *v)
{
    *v = 100000000ull * (u64)(id + 1);
    return 0;
}
// The second name has 36 characters, more than the class's name file passes on.
const char *get_name(struct powercap_zone *, int id)
{
    return id == 0 ? "long_term" : "a_constraint_name_longer_than_thirty";
}

// The limit and window callbacks are the four the class insists on. The null ones must lead to no
// file, which the cases check with min_power_uw.
const struct powercap_zone_constraint_ops const_ops = {
    .set_power_limit_uw = set_limit,
    .get_power_limit_uw = get_limit,
    .set_time_window_us = set_window,
    .get_time_window_us = get_window,
    .get_max_power_uw = get_max_power,
    .get_min_power_uw = nullptr,
    .get_max_time_window_us = nullptr,
    .get_min_time_window_us = nullptr,
    .get_name = get_name,
};

// Shared by the cases, so the fixture sets both variables back before it registers the type.
int ct_released;
bool ct_enabled = true;
int ct_release(struct powercap_control_type *)
{
    ct_released++;
    return 0;
}
int ct_set_enable(struct powercap_control_type *, bool mode)
{
    ct_enabled = mode;
    return 0;
}
int ct_get_enable(struct powercap_control_type *, bool *mode)
{
    *mode = ct_enabled;
    return 0;
}
const struct powercap_control_type_ops ct_ops = {
    .set_enable = ct_set_enable,
    .get_enable = ct_get_enable,
    .release = ct_release,
};

// Static storage handed to the class, which therefore calls the release callbacks but does not
// free it.
struct powercap_control_type control;
test_zone zones[3];

// Returns a static buffer that the next call overwrites, so two results cannot be held at once.
// "ktest-pc:0/name" gives "/ktest_powercap_sys/class/powercap/ktest-pc:0/name".
const char *zpath(const char *rel)
{
    static char p[160];
    snprintf(p, sizeof(p), "%s/class/powercap/%s", kSys, rel);
    return p;
}

// Compares the whole text including its newline. On a mismatch it prints what was read, since the
// caller sees just false.
bool reads(const char *rel, const char *want)
{
    char b[64];
    ssize_t n = ktest_fs::read_text(zpath(rel), b, sizeof(b));
    // The length is tested first because b holds nothing usable after a failed read.
    if (n < 0 || strcmp(b, want)) {
        printk(KERN_INFO "%s: %zd '%s', wanted '%s'\n", rel, n, n >= 0 ? b : "", want);
        return false;
    }
    return true;
}

// Gives the error of a read, or 0 when the read succeeded, so an expected -ENOENT fails plainly if
// the file exists.
ssize_t rd_err(const char *rel)
{
    char b[64];
    ssize_t n = ktest_fs::read_text(zpath(rel), b, sizeof(b));
    return n < 0 ? n : 0;
}

// All bits set stands for a failed read or text that is no number; no expected reading in the
// cases has that value.
u64 rd_u64(const char *rel)
{
    char b[32];
    unsigned long long v = ~0ull;
    if (ktest_fs::read_text(zpath(rel), b, sizeof(b)) > 0)
        (void)sscanf(b, "%llu", &v);
    return v;
}

// Returns the number of bytes taken, so writing "0" gives 1, or a negative error.
ssize_t wr(const char *rel, const char *text)
{
    return ktest_fs::write_text(zpath(rel), text);
}

// The control type "ktest-pc" registered for the case, its zones and it
// unregistered at the end.
struct fixture {
    // Declared before ct and destroyed after the destructor's body, so the files are still mounted
    // while zones and type are unregistered.
    mounted_fs sys{ kSys, "sysfs" };
    struct powercap_control_type *ct;
    // The globals outlive a case, so they are reset first. Clearing zones also clears
    // state_in_sysfs, which the destructor relies on for zones a case does not register.
    fixture()
    {
        ct_released = 0;
        ct_enabled = true;
        memset(zones, 0, sizeof(zones));
        ct = powercap_register_control_type(&control, "ktest-pc", &ct_ops);
    }
    // Cleans up after a case that stopped early. It goes from the last zone to the first so that a
    // child goes before its parent, and the type comes last because it refuses to go while it has
    // zones.
    ~fixture()
    {
        for (int i = 2; i >= 0; i--)
            if (zones[i].zone.dev.kobj.state_in_sysfs)
                powercap_unregister_zone(ct, &zones[i].zone);
        // ct is an error pointer when registration failed or when the case has already
        // unregistered the type itself.
        if (!IS_ERR(ct))
            (void)powercap_unregister_control_type(ct);
    }
    // A copy would unregister the same zones and type a second time.
    fixture(const fixture &) = delete;
    fixture &operator=(const fixture &) = delete;
};

} // namespace

// Each bad call must fail with -EINVAL and leave no trace, neither in the zone count nor in the id
// allocator.
KTEST(powercap, zone_registration_rules)
{
    fixture f;
    KASSERT(!IS_ERR(f.ct), "%ld", PTR_ERR(f.ct));
    // It does have a release, so the missing energy and power readings are the one reason to
    // refuse it.
    static const struct powercap_zone_ops no_reading = {
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, release_zone,
    };
    static const struct powercap_zone_ops no_release = {
        nullptr, get_energy, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    static const struct powercap_zone_constraint_ops no_window = {
        set_limit, get_limit, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    // Zeroed and not registered, so it can be told from a real type just by looking for its
    // address in the class's list.
    static struct powercap_control_type stranger;
    const struct {
        const char *what;
        const char *name;
        struct powercap_control_type *ct;
        const struct powercap_zone_ops *ops;
        int nr;
        const struct powercap_zone_constraint_ops *cops;
    } cases[] = {
        { "eleven constraints", "z", f.ct, &zone_ops, 11, &const_ops },
        { "negative constraints", "z", f.ct, &zone_ops, -1, &const_ops },
        { "no name", nullptr, f.ct, &zone_ops, 1, &const_ops },
        { "no control type", "z", nullptr, &zone_ops, 1, &const_ops },
        { "unregistered control type", "z", &stranger, &zone_ops, 1, &const_ops },
        { "no operations", "z", f.ct, nullptr, 1, &const_ops },
        { "neither energy nor power", "z", f.ct, &no_reading, 1, &const_ops },
        { "caller's zone without release", "z", f.ct, &no_release, 1, &const_ops },
        { "no constraint operations", "z", f.ct, &zone_ops, 0, nullptr },
        { "constraints without a window", "z", f.ct, &zone_ops, 0, &no_window },
    };
    // The last two cases pass the first checks and fail in create_constraints, after an id, a name
    // and the arrays were allocated, so they exercise the unwinding. Their count of 0 shows that
    // the operations are checked even without constraints.
    for (auto &c : cases) {
        struct powercap_zone *z = powercap_register_zone(&zones[0].zone, c.ct, c.name, nullptr,
                                                         c.ops, c.nr, c.cops);
        KEXPECT(IS_ERR(z) && PTR_ERR(z) == -EINVAL, "%s: %ld", c.what, PTR_ERR(z));
        KEXPECT_EQ(f.ct->nr_zones, 0, "%s", c.what);
    }
    // Nothing was left behind: the first zone still gets id 0.
    struct powercap_zone *z =
        powercap_register_zone(&zones[0].zone, f.ct, "package-0", nullptr, &zone_ops, 2, &const_ops);
    KASSERT(!IS_ERR(z), "%ld", PTR_ERR(z));
    // Id 0 shows that the failed calls gave their ids back; a leaked one would make this
    // "ktest-pc:1" or higher.
    KEXPECT(!strcmp(dev_name(&z->dev), "ktest-pc:0"), "%s", dev_name(&z->dev));

    // A control type with zones stays.
    KEXPECT_EQ(powercap_unregister_control_type(f.ct), -EINVAL);
    // A type that is not in the list gets -ENODEV, which differs from the -EINVAL of a type that
    // still has zones.
    KEXPECT_EQ(powercap_unregister_control_type(&stranger), -ENODEV);
    // The refused unregistration left the device and its file working.
    KEXPECT(reads("ktest-pc/enabled", "1\n"));
}

// Walks one small tree through its whole life: two top zones, one child, their files, and the
// removal in order. Later steps build on the values left by earlier ones.
KTEST(powercap, zone_files_and_energy_counter)
{
    fixture f;
    KASSERT(!IS_ERR(f.ct) && f.sys.ok());
    struct powercap_zone *pkg =
        powercap_register_zone(&zones[0].zone, f.ct, "package-0", nullptr, &zone_ops, 2, &const_ops);
    KASSERT(!IS_ERR(pkg), "%ld", PTR_ERR(pkg));
    // A child without constraints still passes const_ops, because registration requires the
    // operations even for a count of 0.
    struct powercap_zone *core =
        powercap_register_zone(&zones[1].zone, f.ct, "core", pkg, &plain_ops, 0, &const_ops);
    KASSERT(!IS_ERR(core), "%ld", PTR_ERR(core));
    struct powercap_zone *pkg1 =
        powercap_register_zone(&zones[2].zone, f.ct, "package-1", nullptr, &plain_ops, 1, &const_ops);
    KASSERT(!IS_ERR(pkg1), "%ld", PTR_ERR(pkg1));
    // Ids per parent from 0, the name after the parent's device.
    KEXPECT(!strcmp(dev_name(&core->dev), "ktest-pc:0:0"), "%s", dev_name(&core->dev));
    KEXPECT(!strcmp(dev_name(&pkg1->dev), "ktest-pc:1"), "%s", dev_name(&pkg1->dev));
    // The type counts its whole tree, so the nested zone is included.
    KEXPECT_EQ(f.ct->nr_zones, 3);

    KEXPECT(reads("ktest-pc:0/name", "package-0\n"));
    KEXPECT(reads("ktest-pc:0:0/name", "core\n"));
    KEXPECT(reads("ktest-pc:0/max_energy_range_uj", "262143328850\n"));
    // The counter moves on each read; "0" resets it, anything else is refused.
    u64 e1 = rd_u64("ktest-pc:0/energy_uj"), e2 = rd_u64("ktest-pc:0/energy_uj");
    // The reads give 1500 and 3000; the second test rules out a failed read.
    KEXPECT(e2 > e1 && e1 != ~0ull, "%llu %llu", e1, e2);
    const char *const bad_resets[] = { "5", "abc", "-1", "0x" };
    // Each pass reads once more, so the counter goes on to 4500, 6000 and so forth. A wrong reset
    // would bring it back to 1500, below e2.
    for (const char *t : bad_resets) {
        KEXPECT_EQ(wr("ktest-pc:0/energy_uj", t), -EINVAL, "'%s'", t);
        KEXPECT(rd_u64("ktest-pc:0/energy_uj") > e2, "'%s' reset the counter", t);
    }
    KEXPECT_EQ(wr("ktest-pc:0/energy_uj", "0"), 1);
    // One step after the reset to 0.
    KEXPECT_EQ(rd_u64("ktest-pc:0/energy_uj"), 1500ull);
    // Without a reset the file is read-only; missing readings have no file.
    KEXPECT_EQ(wr("ktest-pc:0:0/energy_uj", "0"), -EACCES);
    // plain_ops has no power reading, so there is no file, unlike power_uw of the first zone,
    // which exists and fails.
    KEXPECT_EQ(rd_err("ktest-pc:0:0/power_uw"), -ENOENT);
    KEXPECT_EQ(rd_err("ktest-pc:0:0/constraint_0_name"), -ENOENT);
    KEXPECT_EQ(rd_err("ktest-pc:0/power_uw"), -EINVAL);  // its reading fails

    // Constraints.
    KEXPECT_EQ(wr("ktest-pc:0/constraint_1_power_limit_uw", "15000000"), 8);
    KEXPECT_EQ(rd_u64("ktest-pc:0/constraint_1_power_limit_uw"), 15000000ull);
    // The write to constraint 1 must not reach constraint 0.
    KEXPECT_EQ(rd_u64("ktest-pc:0/constraint_0_power_limit_uw"), 0ull);
    KEXPECT_EQ(wr("ktest-pc:0/constraint_0_time_window_us", "976"), 3);
    KEXPECT_EQ(rd_u64("ktest-pc:0/constraint_0_time_window_us"), 976ull);
    KEXPECT_EQ(rd_u64("ktest-pc:0/constraint_1_max_power_uw"), 200000000ull);
    KEXPECT(reads("ktest-pc:0/constraint_0_name", "long_term\n"));
    // A long name is cut to 30 bytes with the newline.
    char b[64];
    // The 36 characters and the newline do not fit, so the file gives the first 29 characters and
    // no newline.
    KEXPECT_EQ(ktest_fs::read_text(zpath("ktest-pc:0/constraint_1_name"), b, sizeof(b)), 29);
    // Text that is no number, is negative or overflows 64 bits fails in parsing with -EINVAL. A
    // number the driver refuses gives -ENODATA, and a file that was not created gives -ENOENT.
    const struct {
        const char *file, *text;
        ssize_t err;
    } bad[] = {
        { "ktest-pc:0/constraint_0_power_limit_uw", "12abc", -EINVAL },
        { "ktest-pc:0/constraint_0_power_limit_uw", "-5", -EINVAL },
        { "ktest-pc:0/constraint_0_power_limit_uw", "99999999999999999999999", -EINVAL },
        { "ktest-pc:0/constraint_0_power_limit_uw", "300000000", -ENODATA },  // driver refuses
        { "ktest-pc:0/constraint_0_time_window_us", "", -EINVAL },
        { "ktest-pc:0/constraint_0_min_power_uw", "1", -ENOENT },
        { "ktest-pc:0/constraint_2_power_limit_uw", "1", -ENOENT },
    };
    for (auto &c : bad) {
        // An empty entry is sent as a lone newline, so that there is something to write; without
        // digits it does not parse.
        KEXPECT_EQ(wr(c.file, c.text[0] ? c.text : "\n"), c.err, "%s '%s'", c.file, c.text);
        // Constraint 0 must keep limit 0 and window 976 after each refusal.
        KEXPECT_EQ(zones[0].limit_uw[0], 0ull, "%s '%s'", c.file, c.text);
        KEXPECT_EQ(zones[0].window_us[0], 976ull, "%s '%s'", c.file, c.text);
    }

    // "enabled": the zone's switch, or -ENOSYS without one.
    const struct {
        const char *text;
        ssize_t result;
        const char *after;
    } en[] = {
        { "0", 1, "0\n" }, { "Y", 1, "1\n" }, { "n", 1, "0\n" }, { "maybe", -EINVAL, "0\n" },
        { "1", 1, "1\n" },
    };
    // The rows depend on their order: "maybe" is refused and must leave the "0" set by the row
    // before.
    for (auto &c : en) {
        KEXPECT_EQ(wr("ktest-pc:0/enabled", c.text), c.result, "'%s'", c.text);
        KEXPECT(reads("ktest-pc:0/enabled", c.after), "'%s'", c.text);
    }
    KEXPECT_EQ(wr("ktest-pc:0:0/enabled", "1"), -ENOSYS);
    // Without a get_enable callback the file shows 1.
    KEXPECT(reads("ktest-pc:0:0/enabled", "1\n"));
    // The type has a switch of its own, separate from those of its zones.
    KEXPECT_EQ(wr("ktest-pc/enabled", "0"), 1);
    KEXPECT(reads("ktest-pc/enabled", "0\n"));

    // Zones go, then the type, with their releases.
    KEXPECT_EQ(powercap_unregister_control_type(f.ct), -EINVAL);
    // The child goes first, then the zone it hangs under.
    KEXPECT_EQ(powercap_unregister_zone(f.ct, core), 0);
    KEXPECT_EQ(powercap_unregister_zone(f.ct, pkg1), 0);
    KEXPECT_EQ(powercap_unregister_zone(f.ct, pkg), 0);
    // Nobody else holds the zones, so the releases have run by the time unregistration returns.
    KEXPECT_EQ(zones[0].released + zones[1].released + zones[2].released, 3);
    KEXPECT_EQ(rd_err("ktest-pc:0/name"), -ENOENT);
    KEXPECT_EQ(powercap_unregister_control_type(f.ct), 0);
    KEXPECT_EQ(ct_released, 1);
    KEXPECT_EQ(rd_err("ktest-pc/enabled"), -ENOENT);
    // Keeps the fixture's destructor from unregistering the type again.
    f.ct = (struct powercap_control_type *)ERR_PTR(-ENODEV);
}

namespace {

// Releases in order: 'o' and 'i' for the two zones, 't' for the type. The
// owner then overwrites what it got back, as memory freed and reused would
// look: the class must read nothing of it after.
char held_log[8];
// Next free place in held_log. At most seven letters may be logged, so that the zeroed last byte
// still ends the string.
int held_logged;
// Entry 0 is the outer zone and entry 1 the inner; the release tells them apart by address.
struct powercap_zone held_zones[2];
struct powercap_control_type held_ct;

int held_energy(struct powercap_zone *, u64 *v)
{
    *v = 0;
    return 0;
}
// Logs first and then fills the zone, so a later use by the class would follow broken pointers
// instead of finding old but valid ones.
int held_zone_release(struct powercap_zone *z)
{
    held_log[held_logged++] = z == &held_zones[0] ? 'o' : 'i';
    memset(z, 0x6b, sizeof(*z));
    return 0;
}
int held_ct_release(struct powercap_control_type *ct)
{
    held_log[held_logged++] = 't';
    memset(ct, 0x6b, sizeof(*ct));
    return 0;
}

// The energy reading is there because a zone needs at least one; the release because the storage
// is the caller's.
const struct powercap_zone_ops held_zone_ops = {
    nullptr, held_energy, nullptr, nullptr, nullptr, nullptr, nullptr, held_zone_release,
};
const struct powercap_control_type_ops held_ct_ops = { nullptr, nullptr, held_ct_release };

} // namespace

// A zone someone still holds after its unregistration is released later;
// its release uses its parent zone's id allocator and the control type's
// lock, so those stay until then, however early they were unregistered.
KTEST(powercap, a_held_zone_keeps_its_parents_until_its_release)
{
    // The log is tested as a string, so its terminator has to be in place from the start.
    memset(held_log, 0, sizeof(held_log));
    held_logged = 0;
    struct powercap_control_type *ct =
        powercap_register_control_type(&held_ct, "ktest-pc-held", &held_ct_ops);
    KASSERT(!IS_ERR(ct), "%ld", PTR_ERR(ct));
    struct powercap_zone *outer = powercap_register_zone(&held_zones[0], ct, "outer", nullptr,
                                                         &held_zone_ops, 0, &const_ops);
    KASSERT(!IS_ERR(outer), "%ld", PTR_ERR(outer));
    struct powercap_zone *inner = powercap_register_zone(&held_zones[1], ct, "inner", outer,
                                                         &held_zone_ops, 0, &const_ops);
    KASSERT(!IS_ERR(inner), "%ld", PTR_ERR(inner));

    // This extra reference keeps the inner zone alive after its unregistration.
    get_device(&inner->dev);
    // These calls succeed although no release can run yet: the inner zone holds the outer one and
    // the outer zone holds the type.
    KEXPECT_EQ(powercap_unregister_zone(ct, inner), 0);
    KEXPECT_EQ(powercap_unregister_zone(ct, outer), 0);
    KEXPECT_EQ(powercap_unregister_control_type(ct), 0);
    // Stops here on failure: the held zone's release would use freed parents.
    KASSERT(held_logged == 0, "released under a held zone: '%s'", held_log);

    // Dropping the last reference starts the chain: the inner release lets go of the outer zone,
    // whose release lets go of the type, hence "iot".
    put_device(&inner->dev);
    KEXPECT(!strcmp(held_log, "iot"), "'%s'", held_log);
}
