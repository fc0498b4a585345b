// In-kernel tests of /sys/module for built-in code: a version declared in
// a built-in file shows as the "version" file of the directory named after
// the file, beside the directories of built-in parameters.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/module.h>
#include <tovra/string.h>

MODULE_VERSION("4.5.6-kt");

KTEST(params_sysfs, builtin_version_file)
{
    ktest_fs::mounted_fs sys("/ktps_sys", "sysfs");
    KASSERT(sys.ok());
    char text[32];
    ssize_t n = ktest_fs::path_io("/ktps_sys/module/params_sysfs_ktest/version", O_RDONLY, text,
                                  sizeof(text) - 1);
    KASSERT(n > 0, "%d", (int)n);
    text[n] = 0;
    KEXPECT(!strcmp(text, "4.5.6-kt\n"), "%s", text);
}
