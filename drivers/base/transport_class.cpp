// Transport classes: device classes whose containers follow a device
// through setup, add, configure, remove and destroy, with an optional
// statistics group; anonymous classes give the callbacks without class
// devices.
#include <tovra/transport_class.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/sysfs.h>
#include <tovra/bug.h>

namespace {

// The cast only holds for an attribute_container embedded as ac in a transport_container. The
// container of an anonymous class stands alone in its anon_transport_class, so code that can run
// for one must not read through this result.
struct transport_container *tcont_of(struct attribute_container *cont)
{
    return container_of(cont, struct transport_container, ac);
}

// The class is found through cont->class_, which must point at the class_ member inside a
// transport_class. That is why anon_transport_class_register points it at its own tclass before
// registering.
struct transport_class *tclass_of(struct attribute_container *cont)
{
    return container_of(cont->class_, struct transport_class, class_);
}

// Its address doubles as the mark of an anonymous class, besides filling the setup and remove
// slots with a step that does nothing.
int anon_transport_dummy_function(struct transport_container *tc, struct device *dev,
                                  struct device *cdev)
{
    return 0;
}

bool anonymous(struct transport_class *tclass)
{
    // The comparison is by address, so a class counts as anonymous only once
    // anon_transport_class_register has filled in remove.
    return tclass->remove == anon_transport_dummy_function;
}

int transport_setup_classdev(struct attribute_container *cont, struct device *dev,
                             struct device *classdev)
{
    struct transport_class *tclass = tclass_of(cont);
    // Each callback is optional, and its result is dropped here.
    if (tclass->setup)
        tclass->setup(tcont_of(cont), dev, classdev);
    return 0;
}

// An anonymous class has no class device to add.
int transport_add_class_device(struct attribute_container *cont, struct device *dev,
                               struct device *classdev)
{
    if (!classdev)
        return 0;
    int error = attribute_container_add_class_device(classdev);
    struct transport_container *tcont = tcont_of(cont);
    // The group goes in last because it needs the class device's own sysfs directory, which exists
    // only after a successful add.
    if (!error && tcont->statistics)
        error = sysfs_create_group(&classdev->kobj, tcont->statistics);
    return error;
}

int transport_configure(struct attribute_container *cont, struct device *dev,
                        struct device *classdev)
{
    struct transport_class *tclass = tclass_of(cont);
    if (tclass->configure)
        tclass->configure(tcont_of(cont), dev, classdev);
    return 0;
}

int transport_remove_classdev(struct attribute_container *cont, struct device *dev,
                              struct device *classdev)
{
    struct transport_class *tclass = tclass_of(cont);
    // The driver's callback runs first, while the class device and its files are still in place.
    if (tclass->remove)
        tclass->remove(tcont_of(cont), dev, classdev);
    if (!anonymous(tclass) && classdev) {
        struct transport_container *tcont = tcont_of(cont);
        // A class device that was set up but never added has no statistics group, so the
        // registered check keeps the removal from reaching for one.
        if (tcont->statistics && device_is_registered(classdev))
            sysfs_remove_group(&classdev->kobj, tcont->statistics);
        attribute_container_class_device_del(classdev);
    }
    return 0;
}

int transport_destroy_classdev(struct attribute_container *cont, struct device *dev,
                               struct device *classdev)
{
    // Removal only took the class device out of sight; the reference that keeps it alive is
    // dropped here. An anonymous class never had one to drop.
    if (!anonymous(tclass_of(cont)))
        put_device(classdev);
    return 0;
}

} // namespace

extern "C" {

int transport_class_register(struct transport_class *tclass)
{
    return class_register(&tclass->class_);
}
EXPORT_SYMBOL_GPL(transport_class_register);

void transport_class_unregister(struct transport_class *tclass)
{
    class_unregister(&tclass->class_);
}
EXPORT_SYMBOL_GPL(transport_class_unregister);

int anon_transport_class_register(struct anon_transport_class *atc)
{
    atc->container.class_ = &atc->tclass.class_;
    // This must precede the registration, so that no matching device is ever given a class device.
    attribute_container_set_no_classdevs(&atc->container);
    int error = attribute_container_register(&atc->container);
    if (error)
        return error;
    // Whatever the caller stored in setup and remove is overwritten, while configure stays as the
    // caller set it.
    atc->tclass.setup = anon_transport_dummy_function;
    atc->tclass.remove = anon_transport_dummy_function;
    return 0;
}
EXPORT_SYMBOL_GPL(anon_transport_class_register);

void anon_transport_class_unregister(struct anon_transport_class *atc)
{
    // Class devices left behind are a caller's error there is no way back from.
    BUG_ON(attribute_container_unregister(&atc->container));
}
EXPORT_SYMBOL_GPL(anon_transport_class_unregister);

int transport_container_register(struct transport_container *tc)
{
    return attribute_container_register(&tc->ac);
}
EXPORT_SYMBOL_GPL(transport_container_register);

void transport_container_unregister(struct transport_container *tc)
{
    // A container that refuses to go, for instance because it still has class devices, is only
    // warned about here, and it stays registered.
    WARN_ON(attribute_container_unregister(&tc->ac));
}
EXPORT_SYMBOL_GPL(transport_container_unregister);

// The first of the five steps in a device's life: it makes the class devices and runs setup, but
// shows nothing in sysfs until transport_add_device.
void transport_setup_device(struct device *dev)
{
    attribute_container_add_device(dev, transport_setup_classdev);
}
EXPORT_SYMBOL_GPL(transport_setup_device);

void transport_add_device(struct device *dev)
{
    attribute_container_device_trigger(dev, transport_add_class_device);
}
EXPORT_SYMBOL_GPL(transport_add_device);

void transport_configure_device(struct device *dev)
{
    attribute_container_device_trigger(dev, transport_configure);
}
EXPORT_SYMBOL_GPL(transport_configure_device);

void transport_remove_device(struct device *dev)
{
    attribute_container_device_trigger(dev, transport_remove_classdev);
}
EXPORT_SYMBOL_GPL(transport_remove_device);

// The last step, to be called after transport_remove_device, since it gives up the class devices
// that the removal still works on.
void transport_destroy_device(struct device *dev)
{
    attribute_container_remove_device(dev, transport_destroy_classdev);
}
EXPORT_SYMBOL_GPL(transport_destroy_device);

} // extern "C"
