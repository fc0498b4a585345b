// In-kernel tests of the initial RAM file system as booted: the disk the
// loader passed (kept with "retain_initrd") decodes, in whatever format it
// came, to one whole cpio archive.
#include <tovra/ktest.h>
#include <tovra/initrd.h>
#include <tovra/decompress/generic.h>
#include <tovra/kernel.h>
#include <tovra/string.h>

namespace {

// What the decompressor's output looked like.
struct {
    unsigned long bytes;
    char head[6];
    char tail[16];          // the last bytes seen, for the trailer's name
    bool trailer;
    int errors;
} decoded;

long watch(void *buf, unsigned long len)
{
    auto *p = static_cast<const char *>(buf);
    for (unsigned long i = 0; i < len; i++) {
        if (decoded.bytes + i < sizeof(decoded.head))
            decoded.head[decoded.bytes + i] = p[i];
        memmove(decoded.tail, decoded.tail + 1, sizeof(decoded.tail) - 1);
        decoded.tail[sizeof(decoded.tail) - 1] = p[i];
        if (!memcmp(decoded.tail + sizeof(decoded.tail) - 10, "TRAILER!!!", 10))
            decoded.trailer = true;
    }
    decoded.bytes += len;
    return (long)len;
}

void note(const char *)
{
    decoded.errors++;
}

} // namespace

KTEST(initramfs, the_initial_ram_disk_decodes_to_a_whole_archive)
{
    KASSERT(initrd_start, "boot with an initial RAM disk and retain_initrd");
    auto *buf = reinterpret_cast<unsigned char *>(initrd_start);
    long len = (long)(initrd_end - initrd_start);
    const char *name = nullptr;
    decompress_fn *fn = decompress_method(buf, len, &name);
    decoded = {};
    long pos = len;
    if (fn) {
        KEXPECT_EQ(fn(buf, len, nullptr, watch, nullptr, &pos, note), 0, "%s", name);
    } else {
        watch(buf, (unsigned long)len);
    }
    KEXPECT_EQ(decoded.errors, 0);
    KEXPECT(!memcmp(decoded.head, "070701", 6), "the output starts with the newc magic");
    KEXPECT(decoded.trailer, "the output holds the trailer");
    // After the stream only padding, if anything.
    for (long i = pos; i < len; i++)
        KEXPECT_EQ(buf[i], 0, "byte %ld of %ld after the %s stream", i, len, name ? name : "raw");
    printk(KERN_INFO "initramfs: %s disk of %ld bytes, %lu bytes of archive\n",
           name ? name : "an uncompressed", len, decoded.bytes);
}
