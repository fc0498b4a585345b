// Audit rules on contexts are parsed against one policy: after every load
// or boolean commit the audit subsystem parses its rules again.
#include "services.h"
#include <tovra/audit.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include "../include/avc.h"

static int aurule_avc_callback(u32 event)
{
    return event == AVC_CALLBACK_RESET ? audit_update_tsm_rules() : 0;
}

extern "C" int __init aurule_init(void)
{
    int err = avc_add_callback(aurule_avc_callback, AVC_CALLBACK_RESET);
    if (err)
        panic("avc_add_callback() failed, error %d\n", err);
    return err;
}
device_initcall(aurule_init);
