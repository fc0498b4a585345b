// The test image's dma-buf device, /dev/dmabuf_test: each DMABUF_TEST_EXPORT
// ioctl exports a new three-page buffer of the test exporter and returns
// its descriptor, so that user programs map and seek real dma-bufs.
#include <tovra/dma-buf.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/init.h>
#include <tovra/miscdevice.h>
#include <tovra/new.h>
#include <uapi/tovra/fcntl.h>
#include "test_exporter_ktest.h"

// The command number: 'd' 1, no argument.
#define DMABUF_TEST_EXPORT 0x6401
// A minor of the range kept for local use: a dynamic one would take one
// of the few that other suites count on finding free.
#define DMABUF_TEST_MINOR 245

namespace {

long testdev_ioctl(struct file *, unsigned int cmd, unsigned long)
{
    if (cmd != DMABUF_TEST_EXPORT)
        return -ENOTTY;
    void *mem = kzalloc(sizeof(dmabuf_test::exporter), GFP_KERNEL);
    if (!mem)
        return -ENOMEM;
    auto *e = new (mem) dmabuf_test::exporter();
    e->owned = true;
    if (!e->fill()) {
        e->free_pages();
        kfree(e);
        return -ENOMEM;
    }
    struct dma_buf *buf = dma_buf_export_named(e, &dmabuf_test::test_ops,
                                               dmabuf_test::PAGES * PAGE_SIZE, O_RDWR,
                                               "dmabuf_test");
    if (IS_ERR(buf)) {
        e->free_pages();
        kfree(e);
        return PTR_ERR(buf);
    }
    int fd = dma_buf_fd(buf, O_CLOEXEC);
    if (fd < 0)
        dma_buf_put(buf);
    return fd;
}

const struct file_operations testdev_fops = {
    .unlocked_ioctl = testdev_ioctl,
};

struct miscdevice testdev = {
    .minor = DMABUF_TEST_MINOR,
    .name = "dmabuf_test",
    .fops = &testdev_fops,
};

} // namespace

static int __init dmabuf_testdev_init(void)
{
    return misc_register(&testdev);
}
late_initcall(dmabuf_testdev_init);
