#pragma once
// The GPU switcher: laptops with an integrated and a discrete GPU and a
// display multiplexer. GPU drivers (and their HDMI-audio functions) register
// as clients, the firmware's multiplexer as the handler; with two GPUs and a
// handler, debugfs vgaswitcheroo/switch powers the idle GPU and switches the
// display.
#include <tovra/list.h>
#include <tovra/types.h>

struct pci_dev;
struct fb_info;
struct device;
struct dev_pm_domain;

enum vga_switcheroo_state {
    VGA_SWITCHEROO_OFF,
    VGA_SWITCHEROO_ON,
    // Query results only.
    VGA_SWITCHEROO_INIT,
    VGA_SWITCHEROO_NOT_FOUND,
};

enum vga_switcheroo_client_id {
    VGA_SWITCHEROO_UNKNOWN_ID = -1,
    VGA_SWITCHEROO_IGD,
    VGA_SWITCHEROO_DIS,
    VGA_SWITCHEROO_MAX_CLIENTS,
};

#define ID_BIT_AUDIO 0x100

struct vga_switcheroo_handler {
    int (*switchto)(enum vga_switcheroo_client_id id);
    int (*power_state)(enum vga_switcheroo_client_id id, enum vga_switcheroo_state state);
    int (*init)(void);
    int (*get_client_id)(struct pci_dev *pdev);
};

struct vga_switcheroo_client_ops {
    void (*set_gpu_state)(struct pci_dev *dev, enum vga_switcheroo_state state);
    void (*reprobe)(struct pci_dev *dev);
    bool (*can_switch)(struct pci_dev *dev);
};

struct vga_switcheroo_client {
    struct pci_dev *pdev;
    struct fb_info *fb_info;
    int pwr_state;
    const struct vga_switcheroo_client_ops *ops;
    int id;
    bool active;
    bool driver_power_control;
    struct list_head list;
};

extern "C" {
int vga_switcheroo_register_client(struct pci_dev *dev, const struct vga_switcheroo_client_ops *ops,
                                   bool driver_power_control);
int vga_switcheroo_register_audio_client(struct pci_dev *pdev,
                                         const struct vga_switcheroo_client_ops *ops, int id,
                                         bool active);
void vga_switcheroo_unregister_client(struct pci_dev *dev);
void vga_switcheroo_client_fb_set(struct pci_dev *dev, struct fb_info *info);
int vga_switcheroo_register_handler(const struct vga_switcheroo_handler *handler);
void vga_switcheroo_unregister_handler(void);
int vga_switcheroo_process_delayed_switch(void);
int vga_switcheroo_get_client_state(struct pci_dev *dev);
void vga_switcheroo_set_dynamic_switch(struct pci_dev *pdev, enum vga_switcheroo_state dynamic);
int vga_switcheroo_init_domain_pm_ops(struct device *dev, struct dev_pm_domain *domain);
int vga_switcheroo_init_domain_pm_optimus_hdmi_audio(struct device *dev,
                                                     struct dev_pm_domain *domain);
}
