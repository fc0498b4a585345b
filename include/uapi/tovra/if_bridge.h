#pragma once
// Bridge-port settings inside IFLA_AF_SPEC of bridge-family link messages.
#include <tovra/types.h>

#define BRIDGE_FLAGS_MASTER 1   // the port's master bridge
#define BRIDGE_FLAGS_SELF   2   // the device itself

enum {
    IFLA_BRIDGE_FLAGS,
    IFLA_BRIDGE_MODE,
    IFLA_BRIDGE_VLAN_INFO,
    __IFLA_BRIDGE_MAX,
};
#define IFLA_BRIDGE_MAX (__IFLA_BRIDGE_MAX - 1)
