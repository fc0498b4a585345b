// Device-managed interrupt lines: freed when the device's driver unbinds.
#include <tovra/interrupt.h>
#include <tovra/device.h>
#include <tovra/export.h>
#include <tovra/bug.h>

extern "C" {

// Ties interrupt lines to a device through devres records: a request allocates a record, asks for
// the line, then fills the record and adds it to the device. When the device's records are
// released, the callback frees the line from the stored pair. An explicit free takes the record
// off first, so the line is not freed a second time.
struct irq_devres {
    unsigned int irq;
    void *dev_id;
};

static void devm_irq_release(struct device *dev, void *res)
{
    auto *this_ = (struct irq_devres *)res;
    free_irq(this_->irq, this_->dev_id);
}

// Compares both fields, because handlers sharing a line have the same irq and differ only in
// dev_id.
static int devm_irq_match(struct device *dev, void *res, void *data)
{
    auto *this_ = (struct irq_devres *)res, *match = (struct irq_devres *)data;
    return this_->irq == match->irq && this_->dev_id == match->dev_id;
}

int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
                              irq_handler_t thread_fn, unsigned long irqflags,
                              const char *devname, void *dev_id)
{
    auto *dr = (struct irq_devres *)devres_alloc(devm_irq_release, sizeof(struct irq_devres),
                                                 GFP_KERNEL);
    if (!dr)
        return -ENOMEM;
    int rc = request_threaded_irq(irq, handler, thread_fn, irqflags, devname, dev_id);
    if (rc) {
        // The record has not been added to the device yet, so it must be freed by hand.
        devres_free(dr);
        return rc;
    }
    dr->irq = irq;
    dr->dev_id = dev_id;
    devres_add(dev, dr);
    return 0;
}
EXPORT_SYMBOL(devm_request_threaded_irq);

int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
                                 unsigned long irqflags, const char *devname, void *dev_id)
{
    auto *dr = (struct irq_devres *)devres_alloc(devm_irq_release, sizeof(struct irq_devres),
                                                 GFP_KERNEL);
    if (!dr)
        return -ENOMEM;
    int rc = request_any_context_irq(irq, handler, irqflags, devname, dev_id);
    // Only a negative value is a failure; a non-negative one goes back to the caller unchanged.
    if (rc < 0) {
        devres_free(dr);
        return rc;
    }
    dr->irq = irq;
    dr->dev_id = dev_id;
    devres_add(dev, dr);
    return rc;
}
EXPORT_SYMBOL(devm_request_any_context_irq);

void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id)
{
    struct irq_devres match_data = { irq, dev_id };
    // Warns when no record holds this exact pair; free_irq runs in either case.
    WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match_data));
    free_irq(irq, dev_id);
}
EXPORT_SYMBOL(devm_free_irq);

} // extern "C"
