// The loader on the test module (/lib/bench_module.ko, modtest_a): a load
// that fails after some of its parameters were set keeps none of the
// strings they copied.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/module.h>
#include <tovra/syscalls.h>
#include <tovra/vmalloc.h>
#include <tovra/list.h>
#include <tovra/errno.h>

extern "C" struct list_head kmalloced_params;

namespace {

unsigned int parameter_strings()
{
    unsigned int n = 0;
    struct list_head *p;
    list_for_each(p, &kmalloced_params)
        n++;
    return n;
}

} // namespace

// "greeting=hi" is copied, then "count=xyz" fails the parse.
KTEST(module_load, failed_parameters_free_their_strings)
{
    constexpr size_t MAX = 64 * 1024;
    char *image = (char *)vmalloc(MAX);
    KASSERT(image);
    ssize_t len = ktest_fs::path_io("/lib/bench_module.ko", O_RDONLY, image, MAX);
    if (len <= 0 || (size_t)len >= MAX) {
        vfree(image);
        KASSERT(false, "reading the module: %ld", (long)len);
    }
    unsigned int before = parameter_strings();
    long r;
    {
        ktest_fs::kernel_ds ds;
        r = sys_init_module(as_user_ptr((void *)image), (unsigned long)len,
                            as_user_ptr((const char *)"greeting=hi count=xyz"));
    }
    KEXPECT_EQ(r, -EINVAL);
    KEXPECT_EQ(parameter_strings(), before);
    vfree(image);
}
