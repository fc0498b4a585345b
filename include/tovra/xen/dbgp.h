#pragma once
// The initial domain tells the hypervisor when the controller that carries
// its debug port is reset, so that the hypervisor's own use of the port
// can stop and resume around it.
struct device;

extern "C" {
// dev: the controller's device. 0 outside the initial domain, else the
// hypervisor's answer.
int xen_dbgp_reset_prep(struct device *dev);
int xen_dbgp_external_startup(struct device *dev);
}
