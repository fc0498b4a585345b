// An open and close of a file, without the pathname module and with its
// open check for a domain that enforces and holds a matching rule.
#include <tovra/kbench.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/string.h>
#include <uapi/tovra/fcntl.h>
#include "tessik_internal.h"

namespace {

const char bench_file[] = "/tessik-bench";

struct cred *bench_cred;

bool set_up()
{
    if (bench_cred)
        return true;
    struct file *f = filp_open(bench_file, O_CREAT | O_RDWR, 0600);
    if (IS_ERR(f))
        return false;
    filp_close(f, nullptr);
    tessik_mm_init();
    static const char *const lines[][2] = {
        {"p", "0-CONFIG={ mode=disabled }"},
        {"p", "3-CONFIG={ mode=enforcing grant_log=no reject_log=no }"},
        {"d", "<kernel> /bench"},
        {"d", "use_profile 3"},
        {"d", "file read /tmp/\\*"},
        {"d", "file read /tessik-\\*"},
    };
    struct tessik_io_buffer head{};
    for (const auto &l : lines) {
        char buf[64];
        strlcpy(buf, l[1], sizeof(buf));
        head.type = *l[0] == 'p' ? TESSIK_PROFILE : TESSIK_DOMAINPOLICY;
        if (tessik_parse_policy(&head, buf))
            return false;
    }
    // The bench boot has no module: the check is called here directly.
    if (tessik_check_profile())
        return false;
    bench_cred = prepare_creds();
    if (!bench_cred)
        return false;
    bench_cred->security = head.selected;
    return true;
}

} // namespace

KBENCH(filp_open_close)
{
    set_up();
    for (unsigned long i = 0; i < n; i++) {
        struct file *f = filp_open(bench_file, O_RDONLY, 0);
        if (!IS_ERR(f))
            filp_close(f, nullptr);
    }
}

KBENCH(filp_open_close_tessik_matching_rule)
{
    if (!set_up())
        return;
    for (unsigned long i = 0; i < n; i++) {
        struct file *f = filp_open(bench_file, O_RDONLY, 0);
        if (IS_ERR(f))
            continue;
        const int denied = tessik_file_open(f, bench_cred);
        filp_close(f, nullptr);
        if (denied)
            break;
    }
}
