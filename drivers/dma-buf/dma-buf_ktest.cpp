// dma-buf over a test exporter of three pages: descriptors, lseek, mmap
// through the file and for drivers (with the overflow guard), the shared
// kernel mapping, attachments and the debugfs listing.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_mm.h>
#include <tovra/dma-buf.h>
#include <tovra/anon_inodes.h>
#include <tovra/file.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/mman.h>
#include <tovra/platform_device.h>
#include <tovra/syscalls.h>
#include <uapi/tovra/fcntl.h>
#include "test_exporter_ktest.h"

using namespace dmabuf_test;

namespace {

// One exported buffer, its pages filled with their page number.
struct fixture {
    // Must outlive the buffer, whose private pointer and hooks lead back to it.
    exporter e;
    struct dma_buf *buf = nullptr;
    fixture()
    {
        // If filling or exporting fails, buf stays null, which each test asserts against before
        // going on.
        if (!e.fill())
            return;
        buf = dma_buf_export_named(&e, &test_ops, PAGES * PAGE_SIZE, O_RDWR, "ktest");
        if (IS_ERR(buf))
            buf = nullptr;
    }
    ~fixture()
    {
        if (buf)
            dma_buf_put(buf);
        // The final fput may be deferred. Flushing runs the exporter's release now, while the
        // exporter and its pages still exist.
        flush_delayed_fput();
        e.free_pages();
    }
};

} // namespace

KTEST(dma_buf, lseek_reports_the_size_only)
{
    fixture f;
    KASSERT(f.buf);
    struct file *file = f.buf->file;
    KEXPECT_EQ(vfs_llseek(file, 0, SEEK_END), 3 * 4096);
    KEXPECT_EQ(vfs_llseek(file, 1, SEEK_END), -EINVAL);
    KEXPECT_EQ(vfs_llseek(file, 0, SEEK_CUR), -EINVAL);
    KEXPECT_EQ(vfs_llseek(file, 0, SEEK_SET), 0);
    // Asking for the size must not move the file position.
    KEXPECT_EQ(file->f_pos, 0);
}

KTEST(dma_buf, mmap_bounds_and_overflow)
{
    fixture f;
    KASSERT(f.buf);
    ktest_mm::test_space space;
    KASSERT(space);
    struct file *file = f.buf->file;
    // Two pages from page 2 would end at 4, past the third page; the untouched mmaps count shows
    // that the exporter wasn't asked.
    unsigned long a = vm_mmap(file, 0, 2 * PAGE_SIZE, PROT_READ, MAP_SHARED, 2 * PAGE_SIZE);
    KEXPECT_EQ((long)a, -EINVAL, "two pages from page 2 of three");
    KEXPECT_EQ(f.e.mmaps, 0);
    // From page 1 the same length just fits, and the bytes read through user space are those of
    // pages 1 and 2.
    a = vm_mmap(file, 0, 2 * PAGE_SIZE, PROT_READ, MAP_SHARED, PAGE_SIZE);
    KASSERT(!IS_ERR_VALUE(a), "%ld", (long)a);
    KEXPECT_EQ(f.e.mmaps, 1);
    char c[2];
    KEXPECT_EQ(copy_from_user(&c[0], user_ptr<const void>(a), 1), 0ul);
    KEXPECT_EQ(copy_from_user(&c[1], user_ptr<const void>(a + PAGE_SIZE), 1), 0ul);
    KEXPECT_EQ(c[0], 'b');
    KEXPECT_EQ(c[1], 'c');
    KEXPECT_EQ(vm_munmap(a, 2 * PAGE_SIZE), 0);

    // A page offset near the top wraps with the page count: refused
    // before the exporter sees it, through the file as for drivers.
    struct vm_area_struct vma = {};
    vma.vm_start = 0x40000000;
    vma.vm_end = vma.vm_start + 2 * PAGE_SIZE;
    // Adding two pages wraps these to 1 and 0, ends that would look well inside the buffer if only
    // the size were compared.
    const unsigned long huge[] = { ~0ul, ~0ul - 1 };
    for (unsigned long pgoff : huge) {
        vma.vm_pgoff = pgoff;
        KEXPECT_EQ(file->f_op->mmap(file, &vma), -EOVERFLOW, "pgoff %#lx", pgoff);
        KEXPECT_EQ(dma_buf_mmap(f.buf, &vma, pgoff), -EOVERFLOW, "pgoff %#lx", pgoff);
    }
    vma.vm_pgoff = 2;
    // The range check fails before the mapping's file is swapped, so this bare vma is never passed
    // to the exporter.
    KEXPECT_EQ(dma_buf_mmap(f.buf, &vma, 2), -EINVAL);
    KEXPECT_EQ(f.e.mmaps, 1, "the exporter saw a mapping past the buffer");
}

KTEST(dma_buf, vmap_is_shared_and_counted)
{
    fixture f;
    KASSERT(f.buf);
    void *a = dma_buf_vmap(f.buf);
    void *b = dma_buf_vmap(f.buf);
    KEXPECT(a && a == b);
    KEXPECT_EQ(f.e.vmaps, 1);
    // The first unmap merely lowers the count from 2 to 1; the exporter's hook runs on the second.
    dma_buf_vunmap(f.buf, a);
    KEXPECT_EQ(f.e.vunmaps, 0);
    dma_buf_vunmap(f.buf, b);
    KEXPECT_EQ(f.e.vunmaps, 1);
    KEXPECT_EQ(static_cast<char *>(dma_buf_kmap(f.buf, 2))[0], 'c');
}

KTEST(dma_buf, attachments_and_bufinfo)
{
    fixture f;
    KASSERT(f.buf);
    struct platform_device *p1 = platform_device_register_simple("dmabuf-importer", 1, nullptr, 0);
    struct platform_device *p2 = platform_device_register_simple("dmabuf-importer", 2, nullptr, 0);
    KASSERT(!IS_ERR(p1) && !IS_ERR(p2));
    // The test exporter's attach hook returns this value. The error must reach the caller, and the
    // refused attachment must not stay on the list.
    f.e.attach_result = -ENODEV;
    KEXPECT_EQ(PTR_ERR(dma_buf_attach(f.buf, &p1->dev)), -ENODEV);
    KEXPECT(list_empty(&f.buf->attachments));
    f.e.attach_result = 0;
    struct dma_buf_attachment *a1 = dma_buf_attach(f.buf, &p1->dev);
    struct dma_buf_attachment *a2 = dma_buf_attach(f.buf, &p2->dev);
    KASSERT(!IS_ERR(a1) && !IS_ERR(a2));
    struct sg_table *sg = dma_buf_map_attachment(a1, DMA_TO_DEVICE);
    KEXPECT_EQ(sg, &f.e.table);
    dma_buf_unmap_attachment(a1, sg, DMA_TO_DEVICE);
    KEXPECT_EQ(f.e.unmaps, 1);
    {
        ktest_fs::mounted_fs mnt{"/ktdmabuf", "debugfs"};
        KASSERT(mnt.err == 0);
        // Static, which keeps 2048 bytes off the kernel stack.
        static char text[2048];
        KASSERT(ktest_fs::read_text("/ktdmabuf/dma_buf/bufinfo", text, sizeof(text)) > 0);
        KEXPECT(strstr(text, "\nDma-buf Objects:\nsize\tflags\tmode\tcount\texp_name\n"), "%s",
                text);
        // Three pages of 4096 bytes, padded to eight digits.
        KEXPECT(strstr(text, "00012288\t"), "%s", text);
        // New attachments go to the front of the list, so device 2 is printed before device 1.
        KEXPECT(strstr(text, "\tktest\n\tAttached Devices:\n\tdmabuf-importer.2\n"
                             "\tdmabuf-importer.1\nTotal 2 devices attached\n\n"),
                "%s", text);
        // The totals aren't pinned to numbers because the listing covers every buffer in the
        // system.
        KEXPECT(strstr(text, "\nTotal "), "%s", text);
    }
    dma_buf_detach(f.buf, a1);
    dma_buf_detach(f.buf, a2);
    KEXPECT(list_empty(&f.buf->attachments));
    platform_device_unregister(p1);
    platform_device_unregister(p2);
}

KTEST(dma_buf, descriptors_and_foreign_files)
{
    fixture f;
    KASSERT(f.buf);
    // From here the descriptor owns the fixture's reference; the one from dma_buf_get is separate
    // and is dropped on its own.
    int fd = dma_buf_fd(f.buf, O_CLOEXEC);
    KASSERT(fd >= 0);
    struct dma_buf *got = dma_buf_get(fd);
    KEXPECT_EQ(got, f.buf);
    dma_buf_put(got);
    KEXPECT_EQ(PTR_ERR(dma_buf_get(-1)), -EBADF);
    // An empty table is enough to be foreign, as files are told apart by the address of their
    // operations.
    static const struct file_operations other_fops = {};
    int other = anon_inode_getfd("[ktest]", &other_fops, nullptr, O_RDONLY);
    KASSERT(other >= 0);
    struct file *of = fget((unsigned int)other);
    // Taken while the test holds a reference of its own, so an unchanged count afterwards shows
    // that the refused lookup gave back the one it took.
    long before = file_count(of);
    KEXPECT_EQ(PTR_ERR(dma_buf_get(other)), -EINVAL);
    KEXPECT_EQ(file_count(of), before);
    fput(of);
    sys_close((unsigned int)other);
    // The descriptor holds the exporter's reference: closing it releases.
    int releases = f.e.releases;
    // Cleared so that the fixture's destructor doesn't drop a reference that closing the
    // descriptor is about to drop.
    f.buf = nullptr;
    sys_close((unsigned int)fd);
    flush_delayed_fput();
    KEXPECT_EQ(f.e.releases, releases + 1);
}
