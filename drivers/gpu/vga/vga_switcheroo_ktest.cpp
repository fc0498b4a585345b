// The GPU switcher with a test handler over two PCI functions: QEMU's two
// VGA cards in the boot with both ("vgaarb_ktest_two"), else the standard
// card as the integrated GPU and the ISA bridge standing in for the
// discrete one. Activation and deactivation with the debugfs file, the
// commands (switching now, delayed while a driver refuses, multiplexer
// only, powering the idle GPU and its audio function), the queries, and the
// power domains.
#include <tovra/errno.h>
#include <tovra/fb.h>
#include <tovra/fs.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/notifier.h>
#include <tovra/pci.h>
#include <tovra/platform_device.h>
#include <tovra/pm.h>
#include <tovra/string.h>
#include <tovra/vga_switcheroo.h>
#include <tovra/vgaarb.h>

namespace {

// Each test mounts debugfs here for itself. The switch file below exists just while the switcher
// is active, so a failed open of it is a result the tests rely on.
constexpr const char *DBGDIR = "/ktsw_dbg";
constexpr const char *SWITCH = "/ktsw_dbg/vgaswitcheroo/switch";

// The reference is dropped before the return, so callers get an uncounted pointer that is good
// while the device remains in the system; nothing here removes one. A function that is not found
// fails the test through machine::ok().
struct pci_dev *fn(unsigned int bus, unsigned int slot, unsigned int func)
{
    struct pci_dev *pdev = pci_get_domain_bus_and_slot(0, bus, PCI_DEVFN(slot, func));
    pci_dev_put(pdev);
    return pdev;
}

// Each test builds one on its stack and points mach at it before registering clients, because
// index_of() and h_get_client_id() compare devices against it from inside the callbacks.
struct machine {
    struct pci_dev *igd, *dis, *audio;
    machine()
    {
        igd = fn(0, 2, 0);
        dis = ktest_booted_with("vgaarb_ktest_two") ? fn(1, 1, 0) : fn(0, 1, 0);
        audio = fn(0, 1, 1);
    }
    bool ok() const { return igd && dis && audio; }
} *mach;

// What the handler and the clients were asked.
struct record {
    // Holds the first four ids; nr_switchto goes on counting past them, so a surplus call shows in
    // the count without writing beyond the array.
    int switchto[4];
    int nr_switchto;
    int power[2];               // last power_state per GPU, -1 none
    int gpu_state[3];           // last set_gpu_state: igd, dis, audio
    bool refuses[3];
    int reprobes;
    int remaps;
    struct fb_info *remapped;
} rec;

int index_of(struct pci_dev *pdev)
{
    return pdev == mach->igd ? 0 : pdev == mach->dis ? 1 : 2;
}

int h_switchto(enum vga_switcheroo_client_id id)
{
    if (rec.nr_switchto < 4)
        rec.switchto[rec.nr_switchto] = id;
    rec.nr_switchto++;
    return 0;
}

int h_power_state(enum vga_switcheroo_client_id id, enum vga_switcheroo_state state)
{
    if (id >= 0 && id < 2)
        rec.power[id] = state;
    return 0;
}

int h_get_client_id(struct pci_dev *pdev)
{
    return pdev == mach->igd ? VGA_SWITCHEROO_IGD : pdev == mach->dis ? VGA_SWITCHEROO_DIS : -1;
}

const struct vga_switcheroo_handler handler = {
    .switchto = h_switchto,
    .power_state = h_power_state,
    .init = nullptr,
    .get_client_id = h_get_client_id,
};

void c_set_gpu_state(struct pci_dev *pdev, enum vga_switcheroo_state state)
{
    rec.gpu_state[index_of(pdev)] = state;
}

void c_reprobe(struct pci_dev *)
{
    rec.reprobes++;
}

bool c_can_switch(struct pci_dev *pdev)
{
    return !rec.refuses[index_of(pdev)];
}

const struct vga_switcheroo_client_ops client_ops = {
    .set_gpu_state = c_set_gpu_state,
    .reprobe = c_reprobe,
    .can_switch = c_can_switch,
};

int remap_seen(struct notifier_block *, unsigned long event, void *data)
{
    if (event == FB_EV_REMAP_ALL_CONSOLES) {
        rec.remaps++;
        rec.remapped = ((struct fb_event *)data)->info;
    }
    return 0;
}

struct notifier_block remap_nb = { .notifier_call = remap_seen };

void reset_record()
{
    rec = {};
    // The zeroing above makes the drivers willing. -1 marks a slot that no callback has written,
    // which is how the tests prove that a GPU was left alone.
    rec.power[0] = rec.power[1] = -1;
    rec.gpu_state[0] = rec.gpu_state[1] = rec.gpu_state[2] = -1;
}

// The switch file's text, or "" when it cannot be read.
const char *switch_text()
{
    // Shared between calls: the text holds until the next one, and shows() makes such a call
    // itself. A failing expectation that prints switch_text() therefore prints a fresh read, not
    // the text it tested.
    static char buf[256];
    if (ktest_fs::read_text(SWITCH, buf, sizeof(buf)) < 0)
        buf[0] = 0;
    return buf;
}

bool shows(const char *line)
{
    return strstr(switch_text(), line);
}

// The test's view of the default device stays the standard card afterwards.
struct default_kept {
    // Switching moves the default device, so a test declares this before its first client. Being
    // declared before the mount as well, it puts the device back after the unmount.
    struct pci_dev *saved = vga_default_device();
    ~default_kept() { vga_set_default_device(saved); }
};

// The handler comes first here and the GPUs after it, so the second GPU's registration is what
// activates; the commands test takes the opposite order.
KTEST(vga_switcheroo, activates_with_two_gpus_and_a_handler)
{
    machine m;
    mach = &m;
    KASSERT(m.ok());
    default_kept keep;
    ktest_fs::mounted_fs dbg(DBGDIR, "debugfs");
    KASSERT(!dbg.err);
    reset_record();
    KASSERT(vga_switcheroo_register_handler(&handler) == 0);
    KEXPECT_EQ(vga_switcheroo_register_handler(&handler), -EINVAL, "a second handler");
    KEXPECT_EQ(vga_switcheroo_get_client_state(m.igd), VGA_SWITCHEROO_NOT_FOUND);
    KASSERT(vga_switcheroo_register_client(m.igd, &client_ops, false) == 0);
    KEXPECT_EQ(vga_switcheroo_get_client_state(m.igd), VGA_SWITCHEROO_INIT);
    struct file *f = filp_open(SWITCH, O_RDONLY, 0);
    KEXPECT(IS_ERR(f), "no switch file with one GPU");
    if (!IS_ERR(f))
        filp_close(f, nullptr);
    {
        ktest_console_capture cap;
        KASSERT(vga_switcheroo_register_client(m.dis, &client_ops, false) == 0);
        KEXPECT(strstr(cap.finish(), "vga_switcheroo: enabled\n"));
    }
    KEXPECT_EQ(vga_switcheroo_get_client_state(m.igd), VGA_SWITCHEROO_ON);
    char want[96];
    // The whole text is compared, so a change of format, order or active mark fails here. The
    // fields are id, name, "+" for the active GPU or a blank, power and PCI name.
    snprintf(want, sizeof(want), "0:IGD:+:Pwr:%s\n1:DIS: :Pwr:%s\n", pci_name(m.igd),
             pci_name(m.dis));
    KEXPECT(!strcmp(switch_text(), want), "%s", switch_text());
    {
        ktest_console_capture cap;
        vga_switcheroo_unregister_client(m.dis);
        KEXPECT(strstr(cap.finish(), "vga_switcheroo: disabled\n"));
    }
    KEXPECT(!*switch_text(), "the directory went with the second GPU");
    KEXPECT_EQ(vga_switcheroo_get_client_state(m.igd), VGA_SWITCHEROO_INIT);
    // Registering the GPU again must bring the file back, so deactivation has to leave the
    // switcher reusable. The handler then goes while both GPUs are still listed, and its absence
    // alone explains the file vanishing.
    KASSERT(vga_switcheroo_register_client(m.dis, &client_ops, false) == 0);
    KEXPECT(*switch_text());
    vga_switcheroo_unregister_handler();
    KEXPECT(!*switch_text(), "nor without the handler");
    KEXPECT_EQ(ktest_fs::write_text(SWITCH, "DIS"), -ENOENT);
    vga_switcheroo_unregister_client(m.dis);
    vga_switcheroo_unregister_client(m.igd);
    KEXPECT_EQ(vga_switcheroo_get_client_state(m.igd), VGA_SWITCHEROO_NOT_FOUND);
}

KTEST(vga_switcheroo, commands)
{
    machine m;
    mach = &m;
    KASSERT(m.ok());
    default_kept keep;
    ktest_fs::mounted_fs dbg(DBGDIR, "debugfs");
    KASSERT(!dbg.err);
    reset_record();
    KASSERT(fb_register_client(&remap_nb) == 0);
    KASSERT(vga_switcheroo_register_client(m.igd, &client_ops, false) == 0);
    KASSERT(vga_switcheroo_register_client(m.dis, &client_ops, false) == 0);
    KASSERT(vga_switcheroo_register_audio_client(m.audio, &client_ops, VGA_SWITCHEROO_DIS, false) == 0);
    KASSERT(vga_switcheroo_register_handler(&handler) == 0);
    // Its address is what matters: remap_seen() stores the pointer and does not look inside.
    static struct fb_info fake_fb;
    vga_switcheroo_client_fb_set(m.dis, &fake_fb);

    // Now: the display moves, the old GPU and the new one's audio follow.
    KEXPECT_EQ(ktest_fs::write_text(SWITCH, "DIS"), 3);
    KEXPECT_EQ(rec.nr_switchto, 1);
    KEXPECT_EQ(rec.switchto[0], VGA_SWITCHEROO_DIS);
    KEXPECT_EQ(rec.reprobes, 1);
    KEXPECT_EQ(rec.remaps, 1);
    KEXPECT(rec.remapped == &fake_fb);
    KEXPECT_EQ(rec.gpu_state[0], VGA_SWITCHEROO_OFF);
    KEXPECT_EQ(rec.power[0], VGA_SWITCHEROO_OFF);
    KEXPECT_EQ(vga_default_device(), m.dis);
    KEXPECT(shows(":IGD: :Off:") && shows(":DIS:+:Pwr:"), "%s", switch_text());
    KEXPECT(shows("2:DIS-Audio: :Pwr:"), "%s", switch_text());
    KEXPECT_EQ(rec.gpu_state[2], -1, "the audio was on already");
    KEXPECT_EQ(ktest_fs::write_text(SWITCH, "DIS"), 3);
    KEXPECT_EQ(rec.nr_switchto, 1, "already there");

    // The idle GPU's power; the active one is never switched off.
    KEXPECT_EQ(ktest_fs::write_text(SWITCH, "ON"), 2);
    KEXPECT_EQ(rec.power[0], VGA_SWITCHEROO_ON);
    KEXPECT_EQ(rec.gpu_state[0], VGA_SWITCHEROO_ON);
    KEXPECT_EQ(ktest_fs::write_text(SWITCH, "OFF"), 3);
    KEXPECT_EQ(rec.gpu_state[0], VGA_SWITCHEROO_OFF);
    KEXPECT_EQ(rec.gpu_state[1], -1, "the active GPU was left alone");
    KEXPECT(shows(":DIS:+:Pwr:"));

    // The multiplexer alone.
    KEXPECT_EQ(ktest_fs::write_text(SWITCH, "MIGD"), 4);
    KEXPECT_EQ(rec.nr_switchto, 2);
    KEXPECT_EQ(rec.switchto[1], VGA_SWITCHEROO_IGD);
    KEXPECT(shows(":DIS:+:Pwr:"), "nothing else changed");

    // A refusing driver: a plain switch does nothing, a delayed one waits.
    rec.refuses[1] = true;
    KEXPECT_EQ(ktest_fs::write_text(SWITCH, "IGD"), 3);
    KEXPECT(shows(":DIS:+:Pwr:"));
    KEXPECT_EQ(vga_switcheroo_process_delayed_switch(), -EINVAL, "none pending");
    KEXPECT_EQ(ktest_fs::write_text(SWITCH, "DIGD"), 4);
    // The target is powered and made the default at once, but the active mark waits until
    // vga_switcheroo_process_delayed_switch() finds no refusal. A refused attempt keeps the
    // request pending, or the call after lifting the refusal could not succeed.
    KEXPECT_EQ(rec.gpu_state[0], VGA_SWITCHEROO_ON, "stage 1 powered the target");
    KEXPECT_EQ(vga_default_device(), m.igd);
    KEXPECT(shows(":DIS:+:Pwr:"), "not switched yet");
    KEXPECT_EQ(vga_switcheroo_process_delayed_switch(), -EINVAL, "still refused");
    rec.refuses[1] = false;
    KEXPECT_EQ(vga_switcheroo_process_delayed_switch(), 0);
    KEXPECT(shows(":IGD:+:Pwr:") && shows("1:DIS: :Off:"), "%s", switch_text());
    KEXPECT_EQ(rec.gpu_state[2], VGA_SWITCHEROO_OFF, "the discrete GPU's audio went off with it");
    KEXPECT_EQ(vga_switcheroo_process_delayed_switch(), -EINVAL, "done once");

    // Unknown words, and the length taken.
    int switches = rec.nr_switchto;
    KEXPECT_EQ(ktest_fs::write_text(SWITCH, "XYZ"), 3);
    char longer[100];
    // 99 letters go in and 63 are reported taken. The text begins with "D" as the delayed commands
    // do, but must match none of them.
    memset(longer, 'D', sizeof(longer) - 1);
    longer[sizeof(longer) - 1] = 0;
    KEXPECT_EQ(ktest_fs::write_text(SWITCH, longer), 63);
    KEXPECT_EQ(rec.nr_switchto, switches, "no command starts so");
    KEXPECT(shows(":IGD:+:Pwr:"));

    // A switch still pending when the handler leaves goes with it: there
    // is no multiplexer left to switch.
    rec.refuses[1] = true;
    KEXPECT_EQ(ktest_fs::write_text(SWITCH, "DDIS"), 4);
    // Lifted before the handler goes: were it left on, the -EINVAL below could come from the
    // refusal and would not prove that the request was dropped.
    rec.refuses[1] = false;
    switches = rec.nr_switchto;
    vga_switcheroo_unregister_handler();
    KEXPECT_EQ(vga_switcheroo_process_delayed_switch(), -EINVAL, "no handler, nothing pending");
    KEXPECT_EQ(rec.nr_switchto, switches);

    fb_unregister_client(&remap_nb);
    vga_switcheroo_unregister_client(m.audio);
    vga_switcheroo_unregister_client(m.dis);
    vga_switcheroo_unregister_client(m.igd);
}

KTEST(vga_switcheroo, driver_power_control)
{
    machine m;
    mach = &m;
    KASSERT(m.ok());
    default_kept keep;
    ktest_fs::mounted_fs dbg(DBGDIR, "debugfs");
    KASSERT(!dbg.err);
    reset_record();
    KASSERT(vga_switcheroo_register_handler(&handler) == 0);
    KASSERT(vga_switcheroo_register_client(m.igd, &client_ops, false) == 0);
    KASSERT(vga_switcheroo_register_client(m.dis, &client_ops, true) == 0);
    KEXPECT(shows(":DIS: :DynPwr:"), "%s", switch_text());
    KEXPECT_EQ(ktest_fs::write_text(SWITCH, "OFF"), 3);
    KEXPECT_EQ(rec.gpu_state[1], -1, "its driver powers it");
    // The driver's report becomes the state that the switcher gives out. For a client registered
    // without driver power control, as the integrated GPU was, the same call changes nothing.
    vga_switcheroo_set_dynamic_switch(m.dis, VGA_SWITCHEROO_OFF);
    KEXPECT_EQ(vga_switcheroo_get_client_state(m.dis), VGA_SWITCHEROO_OFF);
    vga_switcheroo_set_dynamic_switch(m.igd, VGA_SWITCHEROO_OFF);
    KEXPECT_EQ(vga_switcheroo_get_client_state(m.igd), VGA_SWITCHEROO_ON, "not a dynamic one");

    // Power domains from the bus's operations.
    struct dev_pm_domain domain = {};
    struct device *dev = &m.dis->dev;
    struct dev_pm_domain *saved = dev->pm_domain;
    if (dev->bus->pm) {
        KEXPECT_EQ(vga_switcheroo_init_domain_pm_ops(dev, &domain), 0);
        KEXPECT(dev->pm_domain == &domain);
        // Runtime suspend is replaced while system suspend is copied from the bus. In the audio
        // variant below, runtime suspend is the bus's own and runtime resume is the one replaced.
        KEXPECT(domain.ops.runtime_suspend && domain.ops.runtime_suspend != dev->bus->pm->runtime_suspend);
        KEXPECT(domain.ops.suspend == dev->bus->pm->suspend);
        struct dev_pm_domain audio = {};
        KEXPECT_EQ(vga_switcheroo_init_domain_pm_optimus_hdmi_audio(dev, &audio), 0);
        KEXPECT(audio.ops.runtime_suspend == dev->bus->pm->runtime_suspend);
        KEXPECT(audio.ops.runtime_resume != dev->bus->pm->runtime_resume);
    }
    dev->pm_domain = saved;
    // Zeroed, so it has no bus and hence no operations to copy. The call must fail and also clear
    // the pointer set just before, leaving no domain attached.
    struct device bare = {};
    bare.pm_domain = &domain;
    KEXPECT_EQ(vga_switcheroo_init_domain_pm_ops(&bare, &domain), -EINVAL);
    KEXPECT(!bare.pm_domain);

    vga_switcheroo_unregister_client(m.dis);
    vga_switcheroo_unregister_client(m.igd);
    vga_switcheroo_unregister_handler();
}

} // namespace
