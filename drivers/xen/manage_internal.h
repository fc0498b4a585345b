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

} // namespace xen_manage

// -1 idle, 0 power-off or reboot under way, 2 suspend under way.
extern "C" int shutting_down;
