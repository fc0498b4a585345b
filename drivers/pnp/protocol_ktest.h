#pragma once
// A plug-and-play protocol registered for one test case, freed when the
// case unregisters it.
#include <tovra/pnp.h>
#include <tovra/slab.h>

inline struct pnp_protocol *pnp_ktest_protocol(const char *name)
{
    auto *p = (struct pnp_protocol *)kzalloc(sizeof(struct pnp_protocol), GFP_KERNEL);
    if (!p)
        return nullptr;
    p->name = name;
    p->dev.release = [](struct device *dev) { kfree(to_pnp_protocol(dev)); };
    if (pnp_register_protocol(p)) {
        kfree(p);
        return nullptr;
    }
    return p;
}
