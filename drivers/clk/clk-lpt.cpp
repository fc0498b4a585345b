// The root clock of the low-power-subsystem devices: the platform driver
// "clk-lpt" registers the fixed 100 MHz "lpss_clk" and hands it to the
// device as its driver data.
#include <tovra/clk-provider.h>
#include <tovra/platform_device.h>
#include <tovra/devres.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/init.h>

namespace {

int lpt_clk_probe(struct platform_device *pdev)
{
    auto *drvdata = static_cast<struct lpss_clk_data *>(
        devm_kzalloc(&pdev->dev, sizeof(struct lpss_clk_data), GFP_KERNEL));
    if (!drvdata)
        return -ENOMEM;
    drvdata->name = "lpss_clk";
    struct clk *clk = clk_register_fixed_rate(&pdev->dev, drvdata->name, nullptr, CLK_ROOT,
                                              100000000);
    if (IS_ERR(clk))
        return (int)PTR_ERR(clk);
    drvdata->clk = clk;
    platform_set_drvdata(pdev, drvdata);
    return 0;
}

struct platform_driver lpt_clk_driver = {
    .probe = lpt_clk_probe,
    .remove = nullptr,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "clk-lpt"},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

} // namespace

extern "C" int __init lpt_clk_init(void)
{
    return platform_driver_register(&lpt_clk_driver);
}
