#pragma once
// The port-services bus: one device per service (PME, AER, native
// hot-plug, virtual channels) of a PCI Express port, and the drivers of
// those services.
#include <tovra/device.h>
#include <tovra/pci.h>
#include <tovra/types.h>

extern "C" {

// Service bits; bit i uses slot i of a port's vector array.
#define PCIE_PORT_SERVICE_PME_SHIFT 0
#define PCIE_PORT_SERVICE_PME (1 << PCIE_PORT_SERVICE_PME_SHIFT)
#define PCIE_PORT_SERVICE_AER_SHIFT 1
#define PCIE_PORT_SERVICE_AER (1 << PCIE_PORT_SERVICE_AER_SHIFT)
#define PCIE_PORT_SERVICE_HP_SHIFT 2
#define PCIE_PORT_SERVICE_HP (1 << PCIE_PORT_SERVICE_HP_SHIFT)
#define PCIE_PORT_SERVICE_VC_SHIFT 3
#define PCIE_PORT_SERVICE_VC (1 << PCIE_PORT_SERVICE_VC_SHIFT)

// A service driver's port_type: any port.
#define PCIE_ANY_PORT (-1)

struct pcie_device {
    int irq;                    // the service's vector, or -1
    struct pci_dev *port;
    u32 service;                // one service bit
    void *priv_data;            // the service driver's
    struct device device;       // on pcie_port_bus_type, below the port
};

#define to_pcie_device(d) container_of(d, struct pcie_device, device)

static inline void set_service_data(struct pcie_device *dev, void *data)
{
    dev->priv_data = data;
}

static inline void *get_service_data(struct pcie_device *dev)
{
    return dev->priv_data;
}

struct pcie_port_service_driver {
    const char *name;
    int (*probe)(struct pcie_device *dev);
    void (*remove)(struct pcie_device *dev);
    int (*suspend)(struct pcie_device *dev);
    int (*resume)(struct pcie_device *dev);
    const struct pci_error_handlers *err_handler;
    pci_ers_result_t (*reset_link)(struct pci_dev *dev);
    int port_type;              // PCIE_ANY_PORT, or a PCI_EXP_TYPE_* port type
    u32 service;
    struct device_driver driver;
};

#define to_service_driver(d) container_of(d, struct pcie_port_service_driver, driver)

extern struct bus_type pcie_port_bus_type;

int pcie_port_service_register(struct pcie_port_service_driver *new_drv);
void pcie_port_service_unregister(struct pcie_port_service_driver *drv);

}  // extern "C"
