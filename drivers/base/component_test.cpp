// The component framework when the master's resource group cannot be
// opened: the failed add must leave no component attached to a master,
// or the next attempt skips the component as taken (and a freed record
// stays linked). The resource groups are faked here so that exactly the
// bring-up's own group fails.
#include <gtest/gtest.h>
#include <string>
#include <tovra/component.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include "host_doubles.h"

namespace {

int group_fail_countdown = -1;     // the open that fails, counted from 0
std::string events;

struct device master_dev, comp_dev[2];

int index_of(struct device *dev)
{
    return dev == &comp_dev[0] ? 0 : dev == &comp_dev[1] ? 1 : -1;
}

int comp_bind(struct device *dev, struct device *, void *)
{
    events += "b" + std::to_string(index_of(dev)) + " ";
    return 0;
}

void comp_unbind(struct device *dev, struct device *, void *)
{
    events += "u" + std::to_string(index_of(dev)) + " ";
}

const struct component_ops comp_ops = { comp_bind, comp_unbind };

int compare_dev(struct device *dev, void *data) { return dev == data; }

int add_components(struct device *, struct master *master)
{
    for (struct device &c : comp_dev)
        if (component_master_add_child(master, compare_dev, &c))
            return 1;
    return 0;
}

int master_bind(struct device *dev)
{
    int ret = component_bind_all(dev, nullptr);
    if (!ret)
        events += "M ";
    return ret;
}

void master_unbind(struct device *dev)
{
    events += "m ";
    component_unbind_all(dev, nullptr);
}

const struct component_master_ops master_ops = { add_components, master_bind, master_unbind };

} // namespace

extern "C" {
void *devres_open_group(struct device *dev, void *id, gfp_t)
{
    if (group_fail_countdown == 0) {
        group_fail_countdown = -1;
        return nullptr;
    }
    if (group_fail_countdown > 0)
        group_fail_countdown--;
    return id ? id : dev;
}
void devres_close_group(struct device *, void *) {}
void devres_remove_group(struct device *, void *) {}
int devres_release_group(struct device *, void *) { return 0; }
}

// Which registration comes last, and so meets the failing group.
struct group_failure_case {
    const char *name;
    bool master_last;
};

class ComponentGroupFailure : public ::testing::TestWithParam<group_failure_case> {};

TEST_P(ComponentGroupFailure, LeavesNothingAttachedAndTheRetryBinds)
{
    const group_failure_case &c = GetParam();
    master_dev.init_name = "master";
    comp_dev[0].init_name = "comp0";
    comp_dev[1].init_name = "comp1";
    events.clear();
    int warns = host_warn_count;
    if (!c.master_last) {
        ASSERT_EQ(component_master_add(&master_dev, &master_ops), 0);
    }
    ASSERT_EQ(component_add(&comp_dev[0], &comp_ops), 0);
    if (c.master_last) {
        ASSERT_EQ(component_add(&comp_dev[1], &comp_ops), 0);
        group_fail_countdown = 0;
        EXPECT_EQ(component_master_add(&master_dev, &master_ops), -ENOMEM);
        EXPECT_EQ(component_master_add(&master_dev, &master_ops), 0);
    } else {
        group_fail_countdown = 0;
        EXPECT_EQ(component_add(&comp_dev[1], &comp_ops), -ENOMEM);
        EXPECT_EQ(component_add(&comp_dev[1], &comp_ops), 0);
    }
    EXPECT_EQ(events, "b0 b1 M ");

    events.clear();
    component_master_del(&master_dev, &master_ops);
    EXPECT_EQ(events, "m u1 u0 ");
    component_del(&comp_dev[0], &comp_ops);
    component_del(&comp_dev[1], &comp_ops);
    EXPECT_EQ(host_warn_count, warns);
    group_fail_countdown = -1;
}

INSTANTIATE_TEST_SUITE_P(
    Component, ComponentGroupFailure,
    ::testing::Values(group_failure_case{ "last_component", false },
                      group_failure_case{ "master", true }),
    [](const ::testing::TestParamInfo<group_failure_case> &i) { return std::string(i.param.name); });
