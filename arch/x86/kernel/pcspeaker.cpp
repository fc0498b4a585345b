// The PC speaker as a platform device, for a driver to bind to.
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/platform_device.h>

extern "C" int __init add_pcspkr(void)
{
    struct platform_device *pd = platform_device_register_simple("pcspkr", -1, nullptr, 0);
    return IS_ERR(pd) ? PTR_ERR(pd) : 0;
}

device_initcall(add_pcspkr);
