// Kinds kept in modules, for the traffic-control requests: a step nested
// in a request names the module it misses, and the request's handler loads
// it with nothing of the request held.
#include <tovra/pkt_cls.h>
#include <tovra/rtnetlink.h>
#include <tovra/kmod.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/export.h>

extern "C" {

// The request whose handler holds the routing-netlink lock, if it started one.
static struct tc_module_request *tc_module_req;

void tc_module_request_start(struct tc_module_request *mr)
{
    mr->owner = current;
    mr->missing[0] = '\0';
    tc_module_req = mr;
}

void tc_module_request_end(void)
{
    tc_module_req = nullptr;
}

int tc_module_missing(const char *fmt, ...)
{
    char name[MODULE_NAME_LEN];
    va_list args;
    va_start(args, fmt);
    vsnprintf(name, sizeof(name), fmt, args);
    va_end(args);
    struct tc_module_request *mr = tc_module_req;
    if (!mr || mr->owner != current) {
        rtnl_unlock();
        request_module("%s", name);
        rtnl_lock();
        return 1;
    }
    // A pass reaches its steps in the same order each time: the module it
    // stops for again after loading it does not have the kind.
    if (!strcmp(name, mr->loaded))
        return -ENOENT;
    strlcpy(mr->missing, name, sizeof(mr->missing));
    return -EAGAIN;
}
EXPORT_SYMBOL(tc_module_missing);

void tc_module_load(struct tc_module_request *mr)
{
    if (!mr->missing[0])
        return;
    strlcpy(mr->loaded, mr->missing, sizeof(mr->loaded));
    mr->missing[0] = '\0';
    rtnl_unlock();
    request_module("%s", mr->loaded);
    rtnl_lock();
}

} // extern "C"
