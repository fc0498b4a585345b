// The parts of the platform-error core that reach the rest of the firmware
// layer: the platform-wide _OSC handshake announcing the error interfaces,
// and the debugfs directory that loadable error tools share.
#include <acpi/apei.h>
#include <tovra/debugfs.h>
#include <tovra/errno.h>
#include <tovra/export.h>

extern "C" {

// FIXME(#40): evaluates `_OSC` of \_SB with the WHEA UUID
// "ed855e0c-6c90-47bf-a62a-26de0fc5ad5c", revision 1 and the capability
// buffer {query 1, support 1, control 0} once the namespace can evaluate
// methods; until then the handshake fails as on firmware without it.
int apei_osc_setup(void)
{
    return -EIO;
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
