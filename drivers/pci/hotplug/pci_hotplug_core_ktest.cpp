// The hot-plug core with a test slot driver whose operations record their
// calls: which files a driver's operations make, each file's parsing and
// errors reaching the driver, refused registrations, a registration whose
// files cannot all be made, and deregistration.
#include <tovra/errno.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/module.h>
#include <tovra/pci.h>
#include <tovra/path.h>
#include <tovra/pci_hotplug.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>

#include "../pci_ktest.h"

namespace {

constexpr const char *MNT = "/kthpsys";

// What the test driver saw and answers.
struct recorder {
    int enable_calls, disable_calls, attention_calls, test_calls, release_calls;
    u8 attention;
    u32 test;
    int op_result;      // returned by every operation
    u8 status;          // answered by every getter
};

recorder *rec_of(struct hotplug_slot *slot)
{
    return (recorder *)slot->private_;
}

int rec_enable(struct hotplug_slot *s)
{
    rec_of(s)->enable_calls++;
    return rec_of(s)->op_result;
}
int rec_disable(struct hotplug_slot *s)
{
    rec_of(s)->disable_calls++;
    return rec_of(s)->op_result;
}
int rec_set_attention(struct hotplug_slot *s, u8 v)
{
    rec_of(s)->attention_calls++;
    rec_of(s)->attention = v;
    return rec_of(s)->op_result;
}
int rec_test(struct hotplug_slot *s, u32 v)
{
    rec_of(s)->test_calls++;
    rec_of(s)->test = v;
    return rec_of(s)->op_result;
}
int rec_get(struct hotplug_slot *s, u8 *v)
{
    *v = rec_of(s)->status;
    return rec_of(s)->op_result;
}
void rec_release(struct hotplug_slot *s)
{
    rec_of(s)->release_calls++;
}

// A slot of the test driver with the given operations.
struct test_slot {
    recorder rec = {};
    hotplug_slot_info info = {};
    hotplug_slot_ops ops = {};
    hotplug_slot slot = {};
    explicit test_slot(const hotplug_slot_ops &o)
    {
        ops = o;
        slot.ops = &ops;
        slot.info = &info;
        slot.release = rec_release;
        slot.private_ = &rec;
    }
    test_slot(const test_slot &) = delete;
    test_slot &operator=(const test_slot &) = delete;
};

const hotplug_slot_ops all_ops = {
    .enable_slot = rec_enable,
    .disable_slot = rec_disable,
    .set_attention_status = rec_set_attention,
    .hardware_test = rec_test,
    .get_power_status = rec_get,
    .get_attention_status = rec_get,
    .get_latch_status = rec_get,
    .get_adapter_status = rec_get,
};

// Where a case registers: the root bus, a device number on it without a
// slot, and sysfs mounted.
struct slot_place {
    struct pci_bus *bus = pci_find_bus(0, 0);
    int nr = bus ? pci_ktest_free_slot_number(bus) : -1;
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
};

ssize_t slot_io(const char *slot, const char *file, int flags, const char *text, char *out = nullptr,
                size_t out_len = 0)
{
    char path[96];
    snprintf(path, sizeof(path), "%s/bus/pci/slots/%s/%s", MNT, slot, file);
    if (flags == O_RDONLY)
        return ktest_fs::read_text(path, out, out_len);
    char buf[32];
    snprintf(buf, sizeof(buf), "%s", text);
    return ktest_fs::path_io(path, O_WRONLY, buf, strlen(buf));
}

ssize_t slot_write(const char *slot, const char *file, const char *text)
{
    return slot_io(slot, file, O_WRONLY, text);
}

// The file's text, or "(errno)" when it can't be read.
const char *slot_read(const char *slot, const char *file, char (&buf)[32])
{
    ssize_t r = slot_io(slot, file, O_RDONLY, nullptr, buf, sizeof(buf));
    if (r < 0)
        snprintf(buf, sizeof(buf), "(%d)", (int)r);
    return buf;
}

constexpr const char *FILES[] = {"power", "attention", "latch", "adapter", "test"};
constexpr const char *WRITABLE_FILES[] = {"power", "attention", "test"};
constexpr const char *STATUS_FILES[] = {"power", "attention", "latch", "adapter"};

// The slot files present, one letter each (p, a, l, d, t).
void files_present(const char *slot, char (&out)[8])
{
    size_t n = 0;
    for (size_t i = 0; i < ARRAY_SIZE(FILES); i++) {
        char path[96];
        snprintf(path, sizeof(path), "%s/bus/pci/slots/%s/%s", MNT, slot, FILES[i]);
        struct path p;
        if (!kern_path(path, 0, &p)) {
            out[n++] = "paldt"[i];
            path_put(&p);
        }
    }
    out[n] = '\0';
}

KTEST(pci_hotplug, files_follow_the_operations)
{
    slot_place at;
    KASSERT(at.nr >= 0);
    static const struct {
        hotplug_slot_ops ops;
        const char *files;
    } cases[] = {
        {all_ops, "paldt"},
        {{.get_adapter_status = rec_get}, "d"},
        {{.enable_slot = rec_enable}, "p"},
        {{.disable_slot = rec_disable}, "p"},
        {{.get_power_status = rec_get}, "p"},
        {{.set_attention_status = rec_set_attention}, "a"},
        {{.get_attention_status = rec_get}, "a"},
        {{.hardware_test = rec_test, .get_latch_status = rec_get}, "lt"},
        {{.reset_slot = [](struct hotplug_slot *, int) { return 0; }}, ""},
    };
    for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
        test_slot t(cases[i].ops);
        KASSERT(!pci_hp_register(&t.slot, at.bus, at.nr, "kthpfiles"), "case %zu", i);
        KEXPECT(!strcmp(hotplug_slot_name(&t.slot), "kthpfiles"), "%s", hotplug_slot_name(&t.slot));
        KEXPECT_EQ(t.slot.pci_slot->hotplug, &t.slot);
        KEXPECT(t.ops.mod_name && !strcmp(t.ops.mod_name, KBUILD_MODNAME));
        char got[8];
        files_present("kthpfiles", got);
        KEXPECT(!strcmp(got, cases[i].files), "case %zu: %s, not %s", i, got, cases[i].files);
        KEXPECT_EQ(pci_hp_deregister(&t.slot), 0);
        KEXPECT_EQ(t.rec.release_calls, 1);
        files_present("kthpfiles", got);
        KEXPECT(!strcmp(got, ""), "case %zu: %s after deregistration", i, got);
    }
    // The PCI slot went with the last registration.
    KEXPECT_EQ(pci_ktest_free_slot_number(at.bus), at.nr);
}

KTEST(pci_hotplug, writes_reach_the_driver)
{
    slot_place at;
    KASSERT(at.nr >= 0);
    test_slot t(all_ops);
    KASSERT(!pci_hp_register(&t.slot, at.bus, at.nr, "kthpw"));
    // Power: 0 and 1 (cut to 8 bits), anything else refused.
    static const struct {
        const char *text;
        ssize_t result;
        int enables, disables;
    } power[] = {
        {"1", 1, 1, 0},   {"0\n", 2, 1, 1},  {"257", 3, 2, 1},  {"256", 3, 2, 2},
        {"2", -EINVAL, 2, 2}, {"-1", 2, 2, 3}, {"junk", 4, 2, 4}, {"1x", 2, 3, 4},
    };
    for (const auto &c : power) {
        KEXPECT_EQ(slot_write("kthpw", "power", c.text), c.result, "%s", c.text);
        KEXPECT_EQ(t.rec.enable_calls, c.enables, "%s", c.text);
        KEXPECT_EQ(t.rec.disable_calls, c.disables, "%s", c.text);
    }
    // Attention and test: the number up to the first non-digit, cut to the
    // operation's width; text without digits is 0.
    static const struct {
        const char *file, *text;
        u32 value;
    } passed[] = {
        {"attention", "5", 5},       {"attention", "256", 0},           {"attention", "511", 255},
        {"attention", "abc", 0},     {"attention", "7xyz", 7},          {"test", "123", 123},
        {"test", "4294967295", 0xffffffff}, {"test", "12 34", 12},
    };
    for (const auto &c : passed) {
        t.rec.attention = 0xaa;
        t.rec.test = 0xaaaaaaaa;
        KEXPECT_EQ(slot_write("kthpw", c.file, c.text), (ssize_t)strlen(c.text), "%s %s", c.file, c.text);
        KEXPECT_EQ(!strcmp(c.file, "test") ? t.rec.test : (u32)t.rec.attention, c.value, "%s %s", c.file,
                   c.text);
    }
    KEXPECT_EQ(t.rec.attention_calls, 5);
    KEXPECT_EQ(t.rec.test_calls, 3);
    // A driver's error goes to the writer.
    t.rec.op_result = -EBUSY;
    KEXPECT_EQ(slot_write("kthpw", "power", "1"), (ssize_t)-EBUSY);
    KEXPECT_EQ(slot_write("kthpw", "attention", "1"), (ssize_t)-EBUSY);
    KEXPECT_EQ(slot_write("kthpw", "test", "1"), (ssize_t)-EBUSY);
    KEXPECT_EQ(t.rec.enable_calls, 4);
    KEXPECT_EQ(pci_hp_deregister(&t.slot), 0);
}

KTEST(pci_hotplug, reads_ask_the_driver_or_the_cache)
{
    slot_place at;
    KASSERT(at.nr >= 0);
    char buf[32];
    // With getters: their answers, or their errors.
    test_slot t(all_ops);
    KASSERT(!pci_hp_register(&t.slot, at.bus, at.nr, "kthpr"));
    t.rec.status = 200;
    for (const char *f : STATUS_FILES)
        KEXPECT(!strcmp(slot_read("kthpr", f, buf), "200\n"), "%s: %s", f, buf);
    t.rec.op_result = -EIO;
    for (const char *f : STATUS_FILES)
        KEXPECT(!strcmp(slot_read("kthpr", f, buf), "(-5)"), "%s: %s", f, buf);
    // The test file can't be read.
    KEXPECT(!strcmp(slot_read("kthpr", "test", buf), "(-5)"), "%s", buf);
    KEXPECT_EQ(pci_hp_deregister(&t.slot), 0);

    // Without getters: the cached status, as the driver changes it.
    test_slot c(hotplug_slot_ops{.disable_slot = rec_disable, .set_attention_status = rec_set_attention});
    c.info = {1, 2, 3, 4};
    KASSERT(!pci_hp_register(&c.slot, at.bus, at.nr, "kthpr"));
    KEXPECT(!strcmp(slot_read("kthpr", "power", buf), "1\n"), "%s", buf);
    KEXPECT(!strcmp(slot_read("kthpr", "attention", buf), "2\n"), "%s", buf);
    struct hotplug_slot_info changed = {0, 255, 7, 9};
    KEXPECT_EQ(pci_hp_change_slot_info(&c.slot, &changed), 0);
    KEXPECT(!strcmp(slot_read("kthpr", "power", buf), "0\n"), "%s", buf);
    KEXPECT(!strcmp(slot_read("kthpr", "attention", buf), "255\n"), "%s", buf);
    KEXPECT_EQ(c.info.latch_status, 7);
    KEXPECT_EQ(c.info.adapter_status, 9);
    KEXPECT_EQ(pci_hp_change_slot_info(nullptr, &changed), -ENODEV);
    KEXPECT_EQ(pci_hp_change_slot_info(&c.slot, nullptr), -ENODEV);
    // Power 1 without enable_slot succeeds and does nothing.
    KEXPECT_EQ(slot_write("kthpr", "power", "1"), 1);
    KEXPECT_EQ(c.rec.enable_calls + c.rec.disable_calls, 0);
    KEXPECT_EQ(pci_hp_deregister(&c.slot), 0);
}

// A module on its way out: no operation is called.
KTEST(pci_hotplug, going_module_refuses_files)
{
    slot_place at;
    KASSERT(at.nr >= 0);
    static struct module going;
    going.state = MODULE_STATE_GOING;
    test_slot t(all_ops);
    KASSERT(!__pci_hp_register(&t.slot, at.bus, at.nr, "kthpgo", &going, "kthp_going"));
    KEXPECT_EQ(t.ops.owner, &going);
    char buf[32];
    for (const char *f : STATUS_FILES)
        KEXPECT(!strcmp(slot_read("kthpgo", f, buf), "(-19)"), "%s: %s", f, buf);
    for (const char *f : WRITABLE_FILES)
        KEXPECT_EQ(slot_write("kthpgo", f, "1"), (ssize_t)-ENODEV, "%s", f);
    KEXPECT_EQ(t.rec.enable_calls + t.rec.attention_calls + t.rec.test_calls, 0);
    KEXPECT_EQ(pci_hp_deregister(&t.slot), 0);
}

KTEST(pci_hotplug, refused_registrations_and_deregistrations)
{
    slot_place at;
    KASSERT(at.nr >= 0);
    test_slot t(all_ops);
    KEXPECT_EQ(pci_hp_register(nullptr, at.bus, at.nr, "kthpbad"), -ENODEV);
    t.slot.ops = nullptr;
    KEXPECT_EQ(pci_hp_register(&t.slot, at.bus, at.nr, "kthpbad"), -EINVAL);
    t.slot.ops = &t.ops;
    t.slot.info = nullptr;
    KEXPECT_EQ(pci_hp_register(&t.slot, at.bus, at.nr, "kthpbad"), -EINVAL);
    t.slot.info = &t.info;
    t.slot.release = nullptr;
    KEXPECT_EQ(pci_hp_register(&t.slot, at.bus, at.nr, "kthpbad"), -EINVAL);
    t.slot.release = rec_release;
    KEXPECT_EQ(pci_ktest_free_slot_number(at.bus), at.nr);
    // Never registered: nothing to deregister, no release.
    KEXPECT_EQ(pci_hp_deregister(nullptr), -ENODEV);
    KEXPECT_EQ(pci_hp_deregister(&t.slot), -ENODEV);

    KASSERT(!pci_hp_register(&t.slot, at.bus, at.nr, "kthpdup"));
    // A second driver on the same slot is refused; one of the same name on
    // another number gets a name of its own.
    test_slot other(all_ops);
    KEXPECT_EQ(pci_hp_register(&other.slot, at.bus, at.nr, "kthpdup2"), -EBUSY);
    KEXPECT_EQ(other.slot.pci_slot, nullptr);
    const int nr2 = pci_ktest_free_slot_number(at.bus);
    KASSERT(nr2 >= 0 && nr2 != at.nr);
    KASSERT(!pci_hp_register(&other.slot, at.bus, nr2, "kthpdup"));
    KEXPECT(!strcmp(hotplug_slot_name(&other.slot), "kthpdup-1"), "%s", hotplug_slot_name(&other.slot));
    char buf[32];
    KEXPECT(!strcmp(slot_read("kthpdup-1", "adapter", buf), "0\n"), "%s", buf);
    KEXPECT_EQ(pci_hp_deregister(&other.slot), 0);
    KEXPECT_EQ(other.rec.release_calls, 1);

    KEXPECT_EQ(pci_hp_deregister(&t.slot), 0);
    KEXPECT_EQ(t.rec.release_calls, 1);
    // Deregistered already: refused, and release is not called again.
    KEXPECT_EQ(pci_hp_deregister(&t.slot), -ENODEV);
    KEXPECT_EQ(t.rec.release_calls, 1);
    KEXPECT(!strcmp(slot_read("kthpdup", "power", buf), "(-2)"), "%s", buf);
}

// A file that can't be made undoes the registration: the caller frees
// the slot, so nothing may keep pointing at it.
KTEST(pci_hotplug, failed_files_undo_the_registration)
{
    slot_place at;
    KASSERT(at.nr >= 0);
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);     // sysfs's duplicate name
    // The platform's slot already has a file named "latch".
    struct pci_slot *platform = pci_create_slot(at.bus, at.nr, "kthpfail", nullptr);
    KASSERT(!IS_ERR(platform));
    static struct attribute squatter = {"latch", 0444};
    KASSERT(!sysfs_create_file(&platform->kobj, &squatter));
    test_slot t(all_ops);
    KEXPECT_EQ(pci_hp_register(&t.slot, at.bus, at.nr, "kthpfail"), -EEXIST);
    KEXPECT_EQ(t.slot.pci_slot, nullptr);
    KEXPECT_EQ(platform->hotplug, nullptr);
    KEXPECT_EQ(t.rec.release_calls, 0);
    char got[8];
    files_present("kthpfail", got);
    KEXPECT(!strcmp(got, "l"), "%s", got);
    KEXPECT_EQ(pci_hp_deregister(&t.slot), -ENODEV);
    // The slot is free for the next driver.
    sysfs_remove_file(&platform->kobj, &squatter);
    test_slot next(all_ops);
    KEXPECT_EQ(pci_hp_register(&next.slot, at.bus, at.nr, "kthpfail"), 0);
    files_present("kthpfail", got);
    KEXPECT(!strcmp(got, "paldt"), "%s", got);
    KEXPECT_EQ(pci_hp_deregister(&next.slot), 0);
    pci_destroy_slot(platform);
    KEXPECT_EQ(pci_ktest_free_slot_number(at.bus), at.nr);
}

}  // namespace
