#pragma once
// What the tool stack's shutdown words do. The test image swaps these to
// watch a request being carried out without the machine going away.
namespace xen_manage {

struct actions {
    void (*poweroff)();
    void (*reboot)();
    void (*suspend)();
};
extern actions shutdown_actions;

// What the suspend step runs around the hypercall: an HVM domain only a
// post hook; a PV domain pins and unpins its page tables around the save
// and names its start-information frame.
struct suspend_hooks {
    void (*pre)(void);
    void (*post)(int cancelled);
    unsigned long arg;
};
void prepare_suspend(suspend_hooks *h);
// The PV domain's (manage_pv.cpp).
void pv_suspend_hooks(suspend_hooks *h);

} // namespace xen_manage

// -1 idle, 0 power-off or reboot under way, 2 suspend under way.
extern "C" int shutting_down;
