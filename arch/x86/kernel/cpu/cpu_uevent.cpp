// The CPU devices' hot-plug variable: the processor modalias. Apart from
// cpuid_decode.cpp, which is portable and knows no events.
#include <x86/cpufeature.h>
#include <tovra/device.h>
#include <tovra/slab.h>
#include <x86/page.h>

extern "C" int arch_cpu_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    auto *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
    if (buf) {
        arch_print_cpu_modalias(nullptr, nullptr, buf);
        add_uevent_var(env, "MODALIAS=%s", buf);
        kfree(buf);
    }
    return 0;
}
