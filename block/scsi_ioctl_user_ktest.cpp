// SCSI pass-through end to end: the user program sgio on test disks of the
// request-based and multi-queue forms (the generated uprog case runs it on
// the bio-based boot disk, which refuses pass-through).
#include <tovra/ktest.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/testblk.h>
#include "../kernel/ktest/uprog.h"

namespace {

void run_sgio_on(struct ktest *__kt, int mode, bool with_bsg)
{
    struct testblk_config cfg;
    testblk_default_config(&cfg);
    cfg.mode = mode;
    cfg.sectors = 8192;     // 4 MiB
    struct testblk_dev *dev = testblk_create(&cfg);
    KASSERT(!IS_ERR_OR_NULL(dev), "test disk: %ld", PTR_ERR(dev));

    char disk[32], node[40];
    snprintf(disk, sizeof(disk), "/dev/testblk%d", dev->index);
    snprintf(node, sizeof(node), "/dev/bsg/testblk%d", dev->index);
    const char *argv[] = { "sgio", disk, with_bsg ? node : nullptr, nullptr };
    uprog_ktest_program_args(__kt, "sgio", argv);
    testblk_destroy(dev);
}

} // namespace

KTEST(scsi_ioctl, sg_io_and_bsg_on_a_request_based_disk)
{
    run_sgio_on(__kt, TESTBLK_MODE_RQ, true);
}

KTEST(scsi_ioctl, sg_io_on_a_multi_queue_disk)
{
    run_sgio_on(__kt, TESTBLK_MODE_MQ, false);
}
