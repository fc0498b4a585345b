// The PHY framework over a provider whose operations count their calls:
// shared init and power counted once, a failing power-on, lookup by
// consumer and port (and its refusals), device-managed PHYs, and the
// runtime references the operations hold on a provider with runtime power
// management on and off, or turned on or off between a get and its put.
#include <tovra/ktest.h>
#include <tovra/phy/phy.h>
#include <tovra/platform_device.h>
#include <tovra/pm_runtime.h>

namespace {

int inits, exits, ons, offs, fail_on;

int k_init(struct phy *) { return ++inits, 0; }
int k_exit(struct phy *) { return ++exits, 0; }
int k_on(struct phy *) { return fail_on ? -EIO : (++ons, 0); }
int k_off(struct phy *) { return ++offs, 0; }

const struct phy_ops ops = {k_init, k_exit, k_on, k_off, nullptr};
struct phy_consumer consumers[] = {{"ktphy-user", "usb"}, {"ktphy-user", "sata"}};
struct phy_init_data init_data = {2, consumers};

int usage(struct phy *phy) { return atomic_read(&phy->dev.power.usage_count); }

// Runtime power management of a PHY turned on or off, as the power core
// does around the late and early phases of a system sleep.
void flip(struct phy *phy)
{
    if (pm_runtime_enabled(&phy->dev))
        pm_runtime_disable(&phy->dev);
    else {
        pm_runtime_enable(&phy->dev);
        pm_runtime_no_callbacks(&phy->dev);
    }
}

// An init that flips it while phy_init holds its runtime reference (or
// holds none): the window between the get and the put.
int k_flip_init(struct phy *phy) { return flip(phy), 0; }
const struct phy_ops flip_ops = {k_flip_init, nullptr, nullptr, nullptr, nullptr};

} // namespace

KTEST(phy, counted_operations_and_lookup)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    inits = exits = ons = offs = fail_on = 0;
    struct platform_device *prov = platform_device_register_simple("ktphy-prov", -1, nullptr, 0);
    struct platform_device *user = platform_device_register_simple("ktphy-user", -1, nullptr, 0);
    KASSERT(!IS_ERR(prov) && !IS_ERR(user));
    for (int rpm = 0; rpm < 2; rpm++) {
        inits = exits = ons = offs = 0;
        if (rpm)
            pm_runtime_enable(&prov->dev);
        struct phy *phy = phy_create(&prov->dev, &ops, &init_data);
        KASSERT(!IS_ERR(phy));
        KEXPECT(!strncmp(dev_name(&phy->dev), "phy-ktphy-prov.", 15), "%s", dev_name(&phy->dev));
        KEXPECT_EQ(pm_runtime_enabled(&phy->dev), rpm == 1);
        struct phy *a = phy_get(&user->dev, "usb"), *b = phy_get(&user->dev, "sata");
        KASSERT(a == phy && b == phy, "%p %p %p", a, b, phy);
        KEXPECT_EQ(PTR_ERR(phy_get(&user->dev, "pcie")), -ENODEV);
        KEXPECT_EQ(phy_optional_get(&user->dev, "pcie"), nullptr);
        KEXPECT_EQ(PTR_ERR(phy_get(&prov->dev, "usb")), -ENODEV, "another device's port");
        KEXPECT_EQ(phy_init(a), 0);
        KEXPECT_EQ(phy_init(b), 0);
        KEXPECT_EQ(inits, 1, "two users, one init");
        KEXPECT_EQ(phy_exit(a), 0);
        KEXPECT_EQ(exits, 0, "the first exit keeps it initialised");
        KEXPECT_EQ(phy_exit(b), 0);
        KEXPECT_EQ(exits, 1);
        // A failing power-on counts nothing and holds no runtime reference.
        fail_on = 1;
        KEXPECT_EQ(phy_power_on(a), -EIO);
        KEXPECT_EQ(phy->power_count, 0);
        KEXPECT_EQ(usage(phy), 0);
        fail_on = 0;
        KEXPECT_EQ(phy_power_on(a), 0);
        KEXPECT_EQ(phy_power_on(b), 0);
        KEXPECT_EQ(ons, 1);
        KEXPECT_EQ(usage(phy), rpm ? 2 : 0, "powered: the references stay held");
        KEXPECT_EQ(phy_power_off(a), 0);
        KEXPECT_EQ(offs, 0);
        KEXPECT_EQ(phy_power_off(b), 0);
        KEXPECT_EQ(offs, 1);
        KEXPECT_EQ(usage(phy), 0);
        phy_put(a);
        phy_put(b);
        phy_destroy(phy);
    }
    pm_runtime_disable(&prov->dev);
    KEXPECT_EQ(PTR_ERR(phy_get(&user->dev, nullptr)), -EINVAL);
    KEXPECT_EQ(phy_init(nullptr) | phy_power_on(nullptr) | phy_exit(nullptr), 0);
    platform_device_unregister(user);
    platform_device_unregister(prov);
}

// Every operation gives back exactly the runtime reference it (or its
// power-on) took, when runtime power management changes in between.
KTEST(phy, runtime_references_follow_what_was_taken)
{
    struct platform_device *prov = platform_device_register_simple("ktphy-prov", 3, nullptr, 0);
    KASSERT(!IS_ERR(prov));
    for (int c = 0; c < 4; c++) {
        bool rpm = c & 1, power = c & 2;
        if (rpm)
            pm_runtime_enable(&prov->dev);
        struct phy *phy = phy_create(&prov->dev, &flip_ops, nullptr);
        KASSERT(!IS_ERR(phy));
        if (power) {
            // Powered on with one setting, off with the other.
            KEXPECT_EQ(phy_power_on(phy), 0);
            flip(phy);
            KEXPECT_EQ(phy_power_off(phy), 0);
        } else {
            KEXPECT_EQ(phy_init(phy), 0);
        }
        KEXPECT_EQ(usage(phy), 0, "%s, runtime pm %d then %d", power ? "power" : "init", rpm,
                   !rpm);
        phy_destroy(phy);
        if (rpm)
            pm_runtime_disable(&prov->dev);
    }
    platform_device_unregister(prov);
}

KTEST(phy, managed_phys_go_with_their_devices)
{
    struct platform_device *prov = platform_device_register_simple("ktphy-prov", 2, nullptr, 0);
    struct platform_device *user = platform_device_register_simple("ktphy-user", -1, nullptr, 0);
    KASSERT(!IS_ERR(prov) && !IS_ERR(user));
    struct phy *phy = devm_phy_create(&prov->dev, &ops, &init_data);
    KASSERT(!IS_ERR(phy));
    unsigned int before = kref_read(&phy->dev.kobj.kref);
    struct phy *got = devm_phy_get(&user->dev, "usb");
    KEXPECT_EQ(kref_read(&phy->dev.kobj.kref), before + 1, "the consumer holds the PHY device");
    KEXPECT_EQ(got, phy);
    unsigned int held = kref_read(&phy->dev.kobj.kref);
    devm_phy_put(&user->dev, got);
    KEXPECT_EQ(kref_read(&phy->dev.kobj.kref), held - 1, "the consumer's reference went");
    KEXPECT_EQ(devm_phy_optional_get(&user->dev, "none"), nullptr);
    struct phy_provider *p = __devm_of_phy_provider_register(&prov->dev, nullptr,
                                                            of_phy_simple_xlate);
    KASSERT(!IS_ERR(p));
    devm_of_phy_provider_unregister(&prov->dev, p);
    // The PHY device holds its provider: without a driver to unbind, the
    // managed PHY is given back by hand.
    devm_phy_destroy(&prov->dev, phy);
    KEXPECT_EQ(PTR_ERR(phy_get(&user->dev, "usb")), -ENODEV, "the PHY left the class");
    platform_device_unregister(user);
    platform_device_unregister(prov);
}
