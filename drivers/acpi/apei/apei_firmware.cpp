// The parts of the platform-error core that reach the rest of the firmware
// layer: the platform-wide _OSC handshake announcing the error interfaces,
// and the debugfs directory that loadable error tools share.
#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>
#include <acpi/apei.h>
#include <tovra/slab.h>
#include <tovra/debugfs.h>
#include <tovra/errno.h>
#include <tovra/export.h>

extern "C" {

// Tells the platform-wide _OSC that the system handles APEI: 0, or -EIO
// when \_SB has none or refuses.
int apei_osc_setup(void)
{
    static char whea_uuid_str[] = "ed855e0c-6c90-47bf-a62a-26de0fc5ad5c";
    u32 capbuf[3] = {OSC_QUERY_ENABLE, 1, 0};
    struct acpi_osc_context context = {};
    context.uuid_str = whea_uuid_str;
    context.rev = 1;
    context.cap.length = sizeof(capbuf);
    context.cap.pointer = capbuf;
    acpi_handle handle;
    if (ACPI_FAILURE(acpi_get_handle(nullptr, "\\_SB", &handle)) ||
        ACPI_FAILURE(acpi_run_osc(handle, &context)))
        return -EIO;
    kfree(context.ret.pointer);
    return 0;
}
EXPORT_SYMBOL_GPL(apei_osc_setup);

struct dentry *apei_get_debugfs_dir(void)
{
    static struct dentry *dapei;
    if (!dapei)
        dapei = debugfs_create_dir("apei", nullptr);
    return dapei;
}
EXPORT_SYMBOL_GPL(apei_get_debugfs_dir);

}  // extern "C"
