// The device-model messages of the plug-and-play host tests, kept for the
// cases to read.
#include <cstdarg>
#include "dev_log_test.h"
#include <tovra/device.h>
#include <tovra/kernel.h>

std::string pnp_dev_log;

namespace {

int record(const char *fmt, va_list ap)
{
    char buf[256];
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    pnp_dev_log += buf;
    return n;
}

} // namespace

extern "C" {
int dev_err(const struct device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = record(fmt, ap);
    va_end(ap);
    return n;
}
int dev_warn(const struct device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = record(fmt, ap);
    va_end(ap);
    return n;
}
int _dev_info(const struct device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = record(fmt, ap);
    va_end(ap);
    return n;
}
}
