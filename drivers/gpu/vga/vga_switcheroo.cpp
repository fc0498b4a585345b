// The GPU switcher: a registry of GPU clients (and their HDMI-audio
// functions) and one multiplexer handler; with two GPUs and a handler it
// offers debugfs vgaswitcheroo/switch, which powers the idle GPU off and on
// and switches the display now or, when a driver is busy, later.
#include <tovra/console.h>
#include <tovra/debugfs.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fb.h>
#include <tovra/fs.h>
#include <tovra/kernel.h>
#include <tovra/module.h>
#include <tovra/mutex.h>
#include <tovra/pci.h>
#include <tovra/pm.h>
#include <tovra/pm_runtime.h>
#include <tovra/printk.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/vga_switcheroo.h>
#include <tovra/vgaarb.h>

extern "C" {

// State of the one switcher in the system. Apart from its static initialisation it is read and
// changed under vgasr_mutex, and the clients on its list are covered by the same lock.
struct vgasr_priv {
    // Set once every client has an identifier and the debugfs file exists. While it is true,
    // handler is not null and two GPUs are registered.
    bool active;
    // Stage 1 of a switch has run and stage 2 waits for vga_switcheroo_process_delayed_switch.
    bool delayed_switch_active;
    // Has a meaning only while the flag above is set. It is an identifier and not a pointer, so a
    // client that goes away leaves nothing dangling; the client is looked up again when the switch
    // is carried out.
    enum vga_switcheroo_client_id delayed_client_id;
    struct dentry *debugfs_root;
    struct dentry *switch_file;
    // Counts GPUs only. Audio functions are on the list too, so the list can be longer than this
    // number.
    int registered_clients;
    // In order of registration. The entries are owned here: allocated in register_client and freed
    // in vga_switcheroo_unregister_client.
    struct list_head clients;
    // Borrowed from whoever registered it, so it must stay valid until it is unregistered.
    const struct vga_switcheroo_handler *handler;
};

struct vgasr_priv vgasr_priv = {
    .active = false, .delayed_switch_active = false,
    .delayed_client_id = VGA_SWITCHEROO_UNKNOWN_ID, .debugfs_root = nullptr,
    .switch_file = nullptr, .registered_clients = 0,
    .clients = LIST_HEAD_INIT(vgasr_priv.clients), .handler = nullptr,
};

} // extern "C"

namespace {

// Held while the handler's callbacks and the clients' can_switch, set_gpu_state and reprobe run,
// so none of these may call an exported function here that takes it again.
DEFINE_MUTEX(vgasr_mutex);

// A GPU whose identifier is not known yet is -1, all bits set.
bool client_is_audio(const struct vga_switcheroo_client *c)
{
    // The first test is needed because -1 has the audio bit set as well; without it a GPU still
    // waiting for its identifier would be taken for an audio function and not be counted.
    return c->id != VGA_SWITCHEROO_UNKNOWN_ID && (c->id & ID_BIT_AUDIO);
}

bool client_is_vga(const struct vga_switcheroo_client *c)
{
    return !client_is_audio(c);
}

// Asked after each registration of a client or a handler, so the two GPUs and the handler can
// arrive in any order and the last one starts the switcher. The check of active keeps it from
// being started twice.
bool vga_switcheroo_ready(void)
{
    return !vgasr_priv.active && vgasr_priv.registered_clients == 2 && vgasr_priv.handler;
}

void vga_switcheroo_enable(void);

// Common path for GPUs and audio functions. The result tells only whether the client was
// registered; whether the switcher came up as a consequence shows in vgasr_priv.active.
int register_client(struct pci_dev *pdev, const struct vga_switcheroo_client_ops *ops, int id,
                    bool active, bool driver_power_control)
{
    auto *client = (struct vga_switcheroo_client *)kzalloc(sizeof(struct vga_switcheroo_client),
                                                           GFP_KERNEL);
    if (!client)
        return -ENOMEM;
    // Devices are taken to be powered when they register; no callback is made to find out.
    client->pwr_state = VGA_SWITCHEROO_ON;
    client->pdev = pdev;
    client->ops = ops;
    client->id = id;
    client->active = active;
    client->driver_power_control = driver_power_control;
    mutex_guard g(&vgasr_mutex);
    list_add_tail(&client->list, &vgasr_priv.clients);
    if (client_is_vga(client))
        vgasr_priv.registered_clients++;
    if (vga_switcheroo_ready())
        vga_switcheroo_enable();
    return 0;
}

// Call with vgasr_mutex held: the client found can be freed as soon as the lock is dropped.
struct vga_switcheroo_client *find_client_from_pci(struct list_head *head, struct pci_dev *pdev)
{
    struct vga_switcheroo_client *client;
    list_for_each_entry(client, head, list)
        if (client->pdev == pdev)
            return client;
    return nullptr;
}

// Compares the whole identifier, audio bit included, so a GPU's identifier never finds its audio
// function; set_audio_state adds the bit for that.
struct vga_switcheroo_client *find_client_from_id(struct list_head *head, int client_id)
{
    struct vga_switcheroo_client *client;
    list_for_each_entry(client, head, list)
        if (client->id == client_id)
            return client;
    return nullptr;
}

// Audio clients may be registered as active too, so the flag alone is not enough. Null means that
// no GPU has the display, and then both switching stages return 0 without doing anything.
struct vga_switcheroo_client *find_active_client(struct list_head *head)
{
    struct vga_switcheroo_client *client;
    list_for_each_entry(client, head, list)
        if (client->active && client_is_vga(client))
            return client;
    return nullptr;
}

// The handler supplies power before the client's driver is told to bring the GPU up, since the
// driver needs a powered device. Needs the mutex and a registered handler; power_state is
// optional, while set_gpu_state is called unchecked.
void vga_switchon(struct vga_switcheroo_client *client)
{
    if (vgasr_priv.handler->power_state)
        vgasr_priv.handler->power_state((enum vga_switcheroo_client_id)client->id,
                                        VGA_SWITCHEROO_ON);
    client->ops->set_gpu_state(client->pdev, VGA_SWITCHEROO_ON);
    client->pwr_state = VGA_SWITCHEROO_ON;
}

// The reverse of vga_switchon: the driver shuts the GPU down while it still has power, and only
// then does the handler cut it.
void vga_switchoff(struct vga_switcheroo_client *client)
{
    client->ops->set_gpu_state(client->pdev, VGA_SWITCHEROO_OFF);
    if (vgasr_priv.handler->power_state)
        vgasr_priv.handler->power_state((enum vga_switcheroo_client_id)client->id,
                                        VGA_SWITCHEROO_OFF);
    client->pwr_state = VGA_SWITCHEROO_OFF;
}

// Takes the GPU's identifier and acts on the audio function that belongs to it. Nothing happens
// when there is none or when it is already in that state, so callers need not check. Only the
// audio client's own callback is used, not the handler.
void set_audio_state(int id, int state)
{
    struct vga_switcheroo_client *client =
        find_client_from_id(&vgasr_priv.clients, id | ID_BIT_AUDIO);
    if (client && client->pwr_state != state) {
        client->ops->set_gpu_state(client->pdev, (enum vga_switcheroo_state)state);
        client->pwr_state = state;
    }
}

// Stage 1: the target powered and made the default display.
int vga_switchto_stage1(struct vga_switcheroo_client *new_client)
{
    if (!find_active_client(&vgasr_priv.clients))
        return 0;
    // A GPU whose driver controls its power is left out; its power follows runtime power
    // management instead.
    if (new_client->pwr_state == VGA_SWITCHEROO_OFF && !new_client->driver_power_control)
        vga_switchon(new_client);
    vga_set_default_device(new_client->pdev);
    return 0;
}

// Stage 2: the display moved to the target, the previous GPU powered off.
int vga_switchto_stage2(struct vga_switcheroo_client *new_client)
{
    // Looked up before any flag changes, because the active flag is the only thing that identifies
    // the previous GPU.
    struct vga_switcheroo_client *active = find_active_client(&vgasr_priv.clients);
    if (!active)
        return 0;
    active->active = false;
    set_audio_state(active->id, VGA_SWITCHEROO_OFF);
    // The consoles move to the target's framebuffer under the console lock. A client whose driver
    // has set no framebuffer skips this step.
    if (new_client->fb_info) {
        struct fb_event event = { new_client->fb_info, nullptr };
        console_lock();
        fb_notifier_call_chain(FB_EV_REMAP_ALL_CONSOLES, &event);
        console_unlock();
    }
    int ret = vgasr_priv.handler->switchto((enum vga_switcheroo_client_id)new_client->id);
    if (ret)
        return ret;
    // Runs after the multiplexer has moved, because only then can the target's driver find the
    // display on its outputs.
    if (new_client->ops->reprobe)
        new_client->ops->reprobe(new_client->pdev);
    // The old GPU loses power only now that the display has left it.
    if (active->pwr_state == VGA_SWITCHEROO_ON && !active->driver_power_control)
        vga_switchoff(active);
    // Comes after stage 1 has seen to the target's power, as the audio function is part of that
    // GPU.
    set_audio_state(new_client->id, VGA_SWITCHEROO_ON);
    new_client->active = true;
    return 0;
}

// Asks every client, audio functions included, and stops at the first refusal. It changes no
// state, so a delayed switch can ask again later.
bool check_can_switch(void)
{
    struct vga_switcheroo_client *client;
    list_for_each_entry(client, &vgasr_priv.clients, list) {
        if (!client->ops->can_switch(client->pdev)) {
            pr_err("vga_switcheroo: client %x refused switch\n", client->id);
            return false;
        }
    }
    return true;
}

// Prints one line per client. A powered, active integrated GPU at the head of the list gives
// "0:IGD:+:Pwr:" and its PCI name. The audio bit is masked out before the comparison, so the audio
// function of the other GPU shows as "DIS-Audio".
int vga_switcheroo_show(struct seq_file *m, void *v)
{
    mutex_guard g(&vgasr_mutex);
    // The position in the list, not the client's identifier.
    int i = 0;
    struct vga_switcheroo_client *client;
    list_for_each_entry(client, &vgasr_priv.clients, list) {
        seq_printf(m, "%d:%s%s:%c:%s%s:%s\n", i,
                   (client->id & ~ID_BIT_AUDIO) == VGA_SWITCHEROO_DIS ? "DIS" : "IGD",
                   client_is_vga(client) ? "" : "-Audio", client->active ? '+' : ' ',
                   client->driver_power_control ? "Dyn" : "",
                   client->pwr_state ? "Pwr" : "Off", pci_name(client->pdev));
        i++;
    }
    return 0;
}

int vga_switcheroo_debugfs_open(struct inode *inode, struct file *file)
{
    return single_open(file, vga_switcheroo_show, nullptr);
}

// Compares the prefix only, so the newline that echo appends does no harm; "ONx" counts as "ON"
// too.
bool starts(const char *s, const char *w)
{
    return !strncmp(s, w, strlen(w));
}

// Carries out one command per write. Text that matches no command is accepted and ignored, and a
// switch that fails in stage 2 is reported in the log while the write still returns its count.
ssize_t vga_switcheroo_debugfs_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt,
                                     loff_t *ppos)
{
    char usercmd[64];
    // Leaves room for the terminating zero: 63 characters and one zero fill the 64 bytes. The
    // return value is then the shortened count.
    if (cnt > 63)
        cnt = 63;
    // Done before the mutex is taken, so that a fault on user memory does not hold up everyone
    // else who needs the lock.
    if (copy_from_user(usercmd, ubuf, cnt))
        return -EFAULT;
    usercmd[cnt] = 0;
    mutex_guard g(&vgasr_mutex);
    // Passing this check also guarantees a handler, which the code below uses without testing it.
    if (!vgasr_priv.active)
        return -EINVAL;
    struct vga_switcheroo_client *client;
    if (starts(usercmd, "OFF") || starts(usercmd, "ON")) {
        bool on = starts(usercmd, "ON");
        list_for_each_entry(client, &vgasr_priv.clients, list) {
            // The GPU that has the display must keep its power, audio functions follow their GPU
            // below, and a driver that manages power itself is not interfered with.
            if (client->active || client_is_audio(client) || client->driver_power_control)
                continue;
            if (on) {
                if (client->pwr_state == VGA_SWITCHEROO_OFF)
                    vga_switchon(client);
                // The audio function comes up after its GPU and, in the other branch, goes down
                // before it, since it cannot work without the GPU's power.
                set_audio_state(client->id, VGA_SWITCHEROO_ON);
            } else {
                set_audio_state(client->id, VGA_SWITCHEROO_OFF);
                if (client->pwr_state == VGA_SWITCHEROO_ON)
                    vga_switchoff(client);
            }
        }
        return cnt;
    }
    // The unknown identifier doubles as the sign that no command matched.
    int client_id = VGA_SWITCHEROO_UNKNOWN_ID;
    bool delay = false, just_mux = false;
    // Later matches override earlier ones.
    if (starts(usercmd, "DIGD")) {
        client_id = VGA_SWITCHEROO_IGD;
        delay = true;
    }
    if (starts(usercmd, "DDIS")) {
        client_id = VGA_SWITCHEROO_DIS;
        delay = true;
    }
    // Prefixes are compared from the first character, so "DIGD" is not also taken as "IGD", nor
    // "DDIS" as "DIS".
    if (starts(usercmd, "IGD"))
        client_id = VGA_SWITCHEROO_IGD;
    if (starts(usercmd, "DIS"))
        client_id = VGA_SWITCHEROO_DIS;
    if (starts(usercmd, "MIGD")) {
        // Only the multiplexer moves: power, consoles and the active flags stay as they are.
        just_mux = true;
        client_id = VGA_SWITCHEROO_IGD;
    }
    if (starts(usercmd, "MDIS")) {
        just_mux = true;
        client_id = VGA_SWITCHEROO_DIS;
    }
    if (client_id == VGA_SWITCHEROO_UNKNOWN_ID)
        return cnt;
    client = find_client_from_id(&vgasr_priv.clients, client_id);
    if (!client)
        return cnt;
    // Any switch command with a known target cancels a pending switch, even if that target already
    // has the display and nothing else happens.
    vgasr_priv.delayed_switch_active = false;
    if (just_mux) {
        vgasr_priv.handler->switchto((enum vga_switcheroo_client_id)client_id);
        return cnt;
    }
    if (client->active)
        return cnt;
    bool can_switch = check_can_switch();
    // When a client refuses, "IGD" ends here without a change, while "DIGD" goes on and leaves the
    // second half for later.
    if (can_switch || delay) {
        if (can_switch) {
            vga_switchto_stage1(client);
            int ret = vga_switchto_stage2(client);
            if (ret)
                pr_err("vga_switcheroo: switching failed stage 2 %d\n", ret);
        } else {
            pr_info("vga_switcheroo: setting delayed switch to client %d\n", client->id);
            // Stage 1 still runs now, so the target is powered and the default device by the time
            // the remaining stage is carried out.
            vgasr_priv.delayed_switch_active = true;
            vgasr_priv.delayed_client_id = (enum vga_switcheroo_client_id)client_id;
            vga_switchto_stage1(client);
        }
    }
    return cnt;
}

const struct file_operations vga_switcheroo_debugfs_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .write = vga_switcheroo_debugfs_write,
    .open = vga_switcheroo_debugfs_open,
    .release = single_release,
};

// Removing the directory takes the switch file with it. The pointers are cleared so that a later
// enable creates both again.
void vga_switcheroo_debugfs_fini(struct vgasr_priv *priv)
{
    debugfs_remove_recursive(priv->debugfs_root);
    priv->debugfs_root = nullptr;
    priv->switch_file = nullptr;
}

// Returns 0 at once if the directory exists. On failure it leaves nothing behind, so the next
// attempt starts afresh.
int vga_switcheroo_debugfs_init(struct vgasr_priv *priv)
{
    if (priv->debugfs_root)
        return 0;
    priv->debugfs_root = debugfs_create_dir("vgaswitcheroo", nullptr);
    if (IS_ERR_OR_NULL(priv->debugfs_root)) {
        // An error pointer is not null and would pass for an existing directory at the next call.
        priv->debugfs_root = nullptr;
        pr_err("vga_switcheroo: Cannot create /sys/kernel/debug/vgaswitcheroo\n");
        return -1;
    }
    priv->switch_file = debugfs_create_file("switch", 0644, priv->debugfs_root, nullptr,
                                            &vga_switcheroo_debugfs_fops);
    if (IS_ERR_OR_NULL(priv->switch_file)) {
        pr_err("vga_switcheroo: cannot create /sys/kernel/debug/vgaswitcheroo/switch\n");
        vga_switcheroo_debugfs_fini(priv);
        return -1;
    }
    return 0;
}

// Under vgasr_mutex.
void vga_switcheroo_enable(void)
{
    pr_info("vga_switcheroo: enabled\n");
    // Optional, unlike get_client_id, which is called below without a check.
    if (vgasr_priv.handler->init)
        vgasr_priv.handler->init();
    struct vga_switcheroo_client *client;
    list_for_each_entry(client, &vgasr_priv.clients, list) {
        // Audio functions bring their identifier at registration, and a GPU keeps the one it got
        // when the switcher was enabled before.
        if (client->id != VGA_SWITCHEROO_UNKNOWN_ID)
            continue;
        int ret = vgasr_priv.handler->get_client_id(client->pdev);
        // The switcher stays inactive without a debugfs file; a later registration that finds it
        // ready tries again with the clients that still lack an identifier.
        if (ret < 0)
            return;
        client->id = ret;
    }
    if (vga_switcheroo_debugfs_init(&vgasr_priv))
        return;
    vgasr_priv.active = true;
}

// Needs the mutex. The handler may already be null here, so it must not be used. Clients stay
// registered with their identifiers and power states.
void vga_switcheroo_disable(void)
{
    pr_info("vga_switcheroo: disabled\n");
    vga_switcheroo_debugfs_fini(&vgasr_priv);
    vgasr_priv.active = false;
    // A pending switch would later run stage 2 with no handler (or a
    // client gone) behind it.
    vgasr_priv.delayed_switch_active = false;
}


// Runtime power management of a GPU whose driver powers it itself.
void vga_switcheroo_power_switch(struct pci_dev *pdev, enum vga_switcheroo_state state)
{
    // The caller holds the mutex and has checked that there is a handler.
    if (!vgasr_priv.handler->power_state)
        return;
    struct vga_switcheroo_client *client = find_client_from_pci(&vgasr_priv.clients, pdev);
    if (!client || !client->driver_power_control)
        return;
    vgasr_priv.handler->power_state((enum vga_switcheroo_client_id)client->id, state);
}

// The bus's own suspend runs first, without the mutex, and if it fails neither the multiplexer nor
// the power is touched. Only a device that has really suspended has the display moved to the
// integrated GPU and its power cut.
int vga_switcheroo_runtime_suspend(struct device *dev)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    int ret = dev->bus->pm->runtime_suspend(dev);
    if (ret)
        return ret;
    mutex_guard g(&vgasr_mutex);
    if (vgasr_priv.handler && vgasr_priv.handler->switchto)
        vgasr_priv.handler->switchto(VGA_SWITCHEROO_IGD);
    if (vgasr_priv.handler)
        vga_switcheroo_power_switch(pdev, VGA_SWITCHEROO_OFF);
    return 0;
}

int vga_switcheroo_runtime_resume(struct device *dev)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    {
        // Power has to be back before the bus resumes the device. The lock is confined to this
        // block, so the driver's resume callback may call exported functions that take the mutex.
        mutex_guard g(&vgasr_mutex);
        if (vgasr_priv.handler)
            vga_switcheroo_power_switch(pdev, VGA_SWITCHEROO_ON);
    }
    return dev->bus->pm->runtime_resume(dev);
}

// Finds function 0 of the audio device's slot, keeps that GPU awake while the audio function
// resumes, then lets it go. For example devfn 9 is slot 1, function 1, so the GPU looked for has
// devfn 8.
int vga_switcheroo_runtime_resume_hdmi_audio(struct device *dev)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    // The GPU in the same slot wakes first: the audio function lives on it.
    struct pci_dev *gpu = pci_get_domain_bus_and_slot(pci_domain_nr(pdev->bus),
                                                      pdev->bus->number,
                                                      PCI_DEVFN(PCI_SLOT(pdev->devfn), 0));
    // After the lock is dropped this serves only as a yes or no and is not followed, since the
    // client may be freed by then. The device itself is kept by the reference taken above.
    struct vga_switcheroo_client *found = nullptr;
    {
        mutex_guard g(&vgasr_mutex);
        struct vga_switcheroo_client *client;
        list_for_each_entry(client, &vgasr_priv.clients, list) {
            if (client->pdev == gpu && client_is_vga(client)) {
                found = client;
                break;
            }
        }
    }
    int ret = 0;
    if (found)
        ret = pm_runtime_get_sync(&gpu->dev);
    // pm_runtime_get_sync returns 1 for a device that was already awake, so only negative values
    // are errors. With no registered GPU the audio function resumes on its own.
    if (ret >= 0 || !found)
        ret = dev->bus->pm->runtime_resume(dev);
    else
        ret = ret < 0 ? ret : 0;
    // Also done when waking the GPU failed, because pm_runtime_get_sync raises the usage count
    // even then. Marking it busy first restarts the autosuspend delay.
    if (found) {
        pm_runtime_mark_last_busy(&gpu->dev);
        pm_runtime_put_autosuspend(&gpu->dev);
    }
    pci_dev_put(gpu);
    return ret;
}

} // namespace

extern "C" {

// Only one handler at a time: a second one is refused and the first stays in place.
int vga_switcheroo_register_handler(const struct vga_switcheroo_handler *handler)
{
    mutex_guard g(&vgasr_mutex);
    if (vgasr_priv.handler)
        return -EINVAL;
    vgasr_priv.handler = handler;
    if (vga_switcheroo_ready())
        vga_switcheroo_enable();
    return 0;
}
EXPORT_SYMBOL(vga_switcheroo_register_handler);

// Every handler callback runs under this mutex, so once this returns none is still running and
// none will be started.
void vga_switcheroo_unregister_handler(void)
{
    mutex_guard g(&vgasr_mutex);
    vgasr_priv.handler = nullptr;
    if (vgasr_priv.active)
        vga_switcheroo_disable();
}
EXPORT_SYMBOL(vga_switcheroo_unregister_handler);

// The identifier stays unknown until the handler supplies it when the switcher is enabled. The GPU
// that is the default VGA device at this moment counts as the active one.
int vga_switcheroo_register_client(struct pci_dev *pdev, const struct vga_switcheroo_client_ops *ops,
                                   bool driver_power_control)
{
    return register_client(pdev, ops, VGA_SWITCHEROO_UNKNOWN_ID, pdev == vga_default_device(),
                           driver_power_control);
}
EXPORT_SYMBOL(vga_switcheroo_register_client);

// The caller passes the identifier of the GPU that the function belongs to; adding the audio bit
// makes it the one set_audio_state searches for.
int vga_switcheroo_register_audio_client(struct pci_dev *pdev,
                                         const struct vga_switcheroo_client_ops *ops, int id,
                                         bool active)
{
    return register_client(pdev, ops, id | ID_BIT_AUDIO, active, false);
}
EXPORT_SYMBOL(vga_switcheroo_register_audio_client);

// A device that was never registered removes nothing. Losing one of the two GPUs disables the
// switcher, losing an audio function does not, as it was never counted.
void vga_switcheroo_unregister_client(struct pci_dev *pdev)
{
    mutex_guard g(&vgasr_mutex);
    struct vga_switcheroo_client *client = find_client_from_pci(&vgasr_priv.clients, pdev);
    if (client) {
        if (client_is_vga(client))
            vgasr_priv.registered_clients--;
        list_del(&client->list);
        kfree(client);
    }
    if (vgasr_priv.active && vgasr_priv.registered_clients < 2)
        vga_switcheroo_disable();
}
EXPORT_SYMBOL(vga_switcheroo_unregister_client);

// Keeps the pointer, which stage 2 of a later switch uses to move the consoles.
void vga_switcheroo_client_fb_set(struct pci_dev *pdev, struct fb_info *info)
{
    mutex_guard g(&vgasr_mutex);
    if (struct vga_switcheroo_client *client = find_client_from_pci(&vgasr_priv.clients, pdev))
        client->fb_info = info;
}
EXPORT_SYMBOL(vga_switcheroo_client_fb_set);

// Before the switcher is active a registered client reports the initial state, whatever its
// recorded power state is.
int vga_switcheroo_get_client_state(struct pci_dev *pdev)
{
    mutex_guard g(&vgasr_mutex);
    struct vga_switcheroo_client *client = find_client_from_pci(&vgasr_priv.clients, pdev);
    if (!client)
        return VGA_SWITCHEROO_NOT_FOUND;
    if (!vgasr_priv.active)
        return VGA_SWITCHEROO_INIT;
    return client->pwr_state;
}
EXPORT_SYMBOL(vga_switcheroo_get_client_state);

// Finishes a switch that was put off. If a client still refuses, the request stays pending and a
// later call can try again; once stage 2 has run the request is dropped, whatever its result.
int vga_switcheroo_process_delayed_switch(void)
{
    mutex_guard g(&vgasr_mutex);
    if (!vgasr_priv.delayed_switch_active)
        return -EINVAL;
    pr_info("vga_switcheroo: processing delayed switch to %d\n", vgasr_priv.delayed_client_id);
    struct vga_switcheroo_client *client =
        find_client_from_id(&vgasr_priv.clients, vgasr_priv.delayed_client_id);
    if (!client || !check_can_switch())
        return -EINVAL;
    // Stage 2 needs a handler, and there is one: disabling the switcher also clears the pending
    // flag tested above.
    int ret = vga_switchto_stage2(client);
    if (ret)
        pr_err("vga_switcheroo: delayed switching failed stage 2 %d\n", ret);
    vgasr_priv.delayed_switch_active = false;
    return 0;
}
EXPORT_SYMBOL(vga_switcheroo_process_delayed_switch);

// Records what a driver that manages its own power has already done, without calling back to that
// GPU; only its audio function is told to follow.
void vga_switcheroo_set_dynamic_switch(struct pci_dev *pdev, enum vga_switcheroo_state dynamic)
{
    mutex_guard g(&vgasr_mutex);
    struct vga_switcheroo_client *client = find_client_from_pci(&vgasr_priv.clients, pdev);
    if (!client || !client->driver_power_control)
        return;
    client->pwr_state = dynamic;
    set_audio_state(client->id, dynamic);
}
EXPORT_SYMBOL(vga_switcheroo_set_dynamic_switch);

// Puts the two runtime wrappers in front of the bus's callbacks. They call dev->bus->pm
// themselves, which is why a device without it is refused. The domain is referenced and not
// copied, so it must live as long as the device uses it.
int vga_switcheroo_init_domain_pm_ops(struct device *dev, struct dev_pm_domain *domain)
{
    if (dev->bus && dev->bus->pm) {
        // A copy, so replacing two entries leaves the table shared by all devices on the bus
        // unchanged.
        domain->ops = *dev->bus->pm;
        domain->ops.runtime_suspend = vga_switcheroo_runtime_suspend;
        domain->ops.runtime_resume = vga_switcheroo_runtime_resume;
        dev->pm_domain = domain;
        return 0;
    }
    dev->pm_domain = nullptr;
    return -EINVAL;
}
EXPORT_SYMBOL(vga_switcheroo_init_domain_pm_ops);

int vga_switcheroo_init_domain_pm_optimus_hdmi_audio(struct device *dev,
                                                     struct dev_pm_domain *domain)
{
    if (dev->bus && dev->bus->pm) {
        domain->ops = *dev->bus->pm;
        // Only resume is wrapped, because the GPU has to be awake for it; suspend stays the bus's
        // own.
        domain->ops.runtime_resume = vga_switcheroo_runtime_resume_hdmi_audio;
        dev->pm_domain = domain;
        return 0;
    }
    dev->pm_domain = nullptr;
    return -EINVAL;
}
EXPORT_SYMBOL(vga_switcheroo_init_domain_pm_optimus_hdmi_audio);

} // extern "C"
