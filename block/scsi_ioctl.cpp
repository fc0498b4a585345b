// SCSI pass-through on block devices: SG_IO, the older SCSI control calls,
// the optical-drive packet call and the tray calls. Commands travel as
// REQ_TYPE_BLOCK_PC requests through blk_execute_rq.
#include <tovra/scsi_ioctl.h>
#include <tovra/init.h>

extern "C" {

static int __init blk_scsi_ioctl_init(void)
{
    blk_set_cmd_filter_defaults(&blk_default_cmd_filter);
    return 0;
}
fs_initcall(blk_scsi_ioctl_init);

} // extern "C"
