// /sys/hypervisor under the simulator's Xen host; the test answers the
// version sub-commands the simulator leaves out.
#include "xenstore_sim_ktest.h"
#include "../../arch/x86/kernel/hvsim_xen_ktest.h"
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/fs.h>
#include <tovra/xen/interface/xen.h>
#include <tovra/xen/interface/version.h>

namespace {

long answer_version(const hvsim::xen::hcall_regs &r)
{
    char *p = (char *)r.a2;
    switch (r.a1) {
    case XENVER_extraversion:
        memcpy(p, ".7-ktest", 9);
        return 0;
    case XENVER_compile_info:
        strcpy(p, "cc-ktest");
        memset(p + 64, 'B', 16);        // compiled-by without its NUL
        strcpy(p + 80, "dom0");
        strcpy(p + 112, "Tue Dec 29");
        return 0;
    case XENVER_pagesize:
        return 4096;
    case XENVER_guest_handle:
        return -EPERM;
    default:
        return hvsim::xen::PASS;
    }
}

// Reads a whole small file; its text or the error as a negative length.
long read_file(const char *path, char *buf, size_t size)
{
    struct file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    long n;
    {
        ktest_fs::kernel_ds ds;
        n = vfs_read(f, as_user_ptr(buf), size - 1, &pos);
    }
    filp_close(f, nullptr);
    buf[n > 0 ? n : 0] = 0;
    return n;
}

} // namespace

KTEST(hvsim_xen_sys_hypervisor, files_show_the_hypervisor)
{
    KASSERT(xs_sim::active());
    ktest_fs::mounted_fs sys{"/ktsys_xen", "sysfs"};
    KASSERT(sys.ok());
    auto old = hvsim::xen::set_hypercall_hook(__HYPERVISOR_xen_version, answer_version);
    xs_sim::write("vm", "vmdir/abc");
    xs_sim::write("vmdir/abc/uuid", "00000000-1111-2222-3333-444444444444");
    struct fcase {
        const char *file;
        const char *text;
    };
    const fcase cases[] = {
        { "type", "xen\n" },
        { "version/major", "4\n" },
        { "version/minor", "17\n" },
        { "version/extra", ".7-ktest\n" },
        { "compilation/compiler", "cc-ktest\n" },
        { "compilation/compiled_by", "BBBBBBBBBBBBBBBB\n" },    // cut at its field
        { "compilation/compile_date", "Tue Dec 29\n" },
        { "properties/pagesize", "1000\n" },
        { "uuid", "00000000-1111-2222-3333-444444444444\n" },     // handle refused: the store's
    };
    for (const auto &c : cases) {
        char path[64], buf[128];
        snprintf(path, sizeof(path), "/ktsys_xen/hypervisor/%s", c.file);
        long n = read_file(path, buf, sizeof(buf));
        KEXPECT(n > 0 && !strcmp(buf, c.text), "%s: %ld '%s'", c.file, n, n > 0 ? buf : "");
    }
    hvsim::xen::set_hypercall_hook(__HYPERVISOR_xen_version, old);
    xs_sim::rm("vm");
    xs_sim::rm("vmdir");
}
