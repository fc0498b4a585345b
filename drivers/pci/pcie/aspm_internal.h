#pragma once
// The link records of ASPM and its switches, for the suite that checks
// them on crafted links.
#include <tovra/list.h>
#include <tovra/moduleparam.h>
#include <tovra/mutex.h>
#include <tovra/pci_aspm.h>

// Link states as this code keeps them: L0s per direction, then L1.
#define ASPM_STATE_L0S_UP 0x1   // upstream direction, enabled at the downstream component
#define ASPM_STATE_L0S_DW 0x2   // downstream direction, enabled at the upstream component
#define ASPM_STATE_L1     0x4
#define ASPM_STATE_L0S    (ASPM_STATE_L0S_UP | ASPM_STATE_L0S_DW)
#define ASPM_STATE_ALL    (ASPM_STATE_L0S | ASPM_STATE_L1)

#define POLICY_DEFAULT     0    // what firmware set
#define POLICY_PERFORMANCE 1    // all off
#define POLICY_POWERSAVE   2    // all on

extern "C" {

struct aspm_latency {
    u32 l0s;                    // ns
    u32 l1;                     // ns
};

struct aspm_register_info {
    u32 support : 2;            // link capabilities bits 11:10
    u32 enabled : 2;            // link control bits 1:0
    u32 latency_encoding_l0s;
    u32 latency_encoding_l1;
};

// One per link, owned by the port above it (its link_state); every field
// under aspm_lock.
struct pcie_link_state {
    struct pci_dev *pdev;               // the upstream port
    struct pcie_link_state *root;       // the root port's link
    struct pcie_link_state *parent;     // the link above, or null
    struct list_head sibling;           // in link_list
    struct list_head children;          // links right below
    struct list_head link;              // in the parent's children
    u32 aspm_support : 3;
    u32 aspm_enabled : 3;
    u32 aspm_capable : 3;               // supported and within every latency limit
    u32 aspm_default : 3;               // what firmware set
    u32 aspm_disable : 3;               // forbidden; only grows
    u32 clkpm_capable : 1;
    u32 clkpm_enabled : 1;
    u32 clkpm_default : 1;
    struct aspm_latency latency_up;     // exit latencies of the upstream component
    struct aspm_latency latency_dw;     // and of the downstream one
    struct aspm_latency acceptable[8];  // per function number below
};

extern int aspm_policy;
extern int aspm_disabled;
extern int aspm_force;
extern bool aspm_support_enabled;
extern struct mutex aspm_lock;          // after pci_bus_sem
extern struct list_head link_list;

int pcie_aspm_set_policy(const char *val, const struct kernel_param *kp);
int pcie_aspm_get_policy(char *buffer, const struct kernel_param *kp);
// "pcie_aspm="
int pcie_aspm_disable(char *str);

}  // extern "C"
