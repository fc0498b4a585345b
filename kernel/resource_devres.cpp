// Device-managed region claims: released when the device's driver unbinds.
// Apart from resource.cpp, which is portable and knows no devices.
#include <tovra/ioport.h>
#include <tovra/device.h>
#include <tovra/export.h>
#include <tovra/bug.h>

extern "C" {

// Ties a region claim to a device's lifetime. The request allocates a record of parent, start and
// length, claims the region, and hands the record to the device only if the claim went through.
// When the device's resources are released, the callback gives the region back from that record; a
// release by hand frees the region first, then drops the record that equals it in all three
// fields.
struct region_devres {
    struct resource *parent;
    resource_size_t start;
    resource_size_t n;
};

static void devm_region_release(struct device *dev, void *res)
{
    auto *this_ = (struct region_devres *)res;
    __release_region(this_->parent, this_->start, this_->n);
}

static int devm_region_match(struct device *dev, void *res, void *match_data)
{
    auto *this_ = (struct region_devres *)res, *match = (struct region_devres *)match_data;
    return this_->parent == match->parent && this_->start == match->start &&
           this_->n == match->n;
}

struct resource *__devm_request_region(struct device *dev, struct resource *parent,
                                       resource_size_t start, resource_size_t n,
                                       const char *name)
{
    auto *dr = (struct region_devres *)devres_alloc(devm_region_release,
                                                    sizeof(struct region_devres), GFP_KERNEL);
    if (!dr)
        return nullptr;
    dr->parent = parent;
    dr->start = start;
    dr->n = n;
    // The record exists before the claim, so a failed allocation leaves no region to give back.
    struct resource *res = __request_region(parent, start, n, name, 0);
    if (res)
        devres_add(dev, dr);
    else
        devres_free(dr);
    return res;
}
EXPORT_SYMBOL(__devm_request_region);

void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start,
                           resource_size_t n)
{
    struct region_devres match_data = { parent, start, n };
    __release_region(parent, start, n);
    // devres_destroy frees the record without running its release callback, so the region is not
    // released twice.
    WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match_data));
}
EXPORT_SYMBOL(__devm_release_region);

} // extern "C"
