#pragma once
// The hypervisor's feature flags, read once at start-up.
#include <tovra/types.h>
#include <tovra/xen/interface/features.h>

#define XENFEAT_NR_FLAGS 32

#ifndef __ASSEMBLER__
extern "C" {
// Entry n is 1 when the hypervisor sets feature bit n.
extern u8 xen_features[XENFEAT_NR_FLAGS];
void xen_setup_features(void);
}

static inline int xen_feature(unsigned int flag)
{
    return flag < XENFEAT_NR_FLAGS ? xen_features[flag] : 0;
}
#endif
