// /proc/crypto, the "fips=" switch and /proc/sys/crypto/fips_enabled.
#include "internal.h"
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/module.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/sysctl.h>

extern "C" {

int fips_enabled;
EXPORT_SYMBOL_GPL(fips_enabled);

static int fips_enable(char *str)
{
    fips_enabled = !!simple_strtol(str, nullptr, 0);
    printk(KERN_INFO "fips mode: %s\n", fips_enabled ? "enabled" : "disabled");
    return 1;
}
__setup("fips=", fips_enable);

static struct ctl_table crypto_sysctl_table[] = {
    {
        .procname = "fips_enabled",
        .data = &fips_enabled,
        .maxlen = sizeof(int),
        .mode = 0444,
        .proc_handler = proc_dointvec,
    },
    {},
};

static struct ctl_table_header *crypto_sysctls;

// The read lock is held from c_start to c_stop: c_show never takes it.
static void *c_start(struct seq_file *m, loff_t *pos)
{
    down_read(&crypto_alg_sem);
    return seq_list_start(&crypto_alg_list, *pos);
}

static void *c_next(struct seq_file *m, void *p, loff_t *pos)
{
    return seq_list_next(p, &crypto_alg_list, pos);
}

static void c_stop(struct seq_file *m, void *p)
{
    up_read(&crypto_alg_sem);
}

static int c_show(struct seq_file *m, void *p)
{
    struct crypto_alg *alg = list_entry((struct list_head *)p, struct crypto_alg, cra_list);

    seq_printf(m, "name         : %s\n", alg->cra_name);
    seq_printf(m, "driver       : %s\n", alg->cra_driver_name);
    seq_printf(m, "module       : %s\n", alg->cra_module ? alg->cra_module->name : "kernel");
    seq_printf(m, "priority     : %d\n", alg->cra_priority);
    seq_printf(m, "refcnt       : %d\n", atomic_read(&alg->cra_refcnt));
    seq_printf(m, "selftest     : %s\n", (alg->cra_flags & CRYPTO_ALG_TESTED) ? "passed" : "unknown");

    if (alg->cra_flags & CRYPTO_ALG_LARVAL) {
        seq_printf(m, "type         : larval\n");
        seq_printf(m, "flags        : 0x%x\n", alg->cra_flags);
        goto out;
    }
    if (alg->cra_type && alg->cra_type->show) {
        alg->cra_type->show(m, alg);
        goto out;
    }
    switch (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
    case CRYPTO_ALG_TYPE_CIPHER:
        seq_printf(m, "type         : cipher\n");
        seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
        seq_printf(m, "min keysize  : %u\n", alg->cra_cipher.cia_min_keysize);
        seq_printf(m, "max keysize  : %u\n", alg->cra_cipher.cia_max_keysize);
        break;
    case CRYPTO_ALG_TYPE_COMPRESS:
        seq_printf(m, "type         : compression\n");
        break;
    default:
        seq_printf(m, "type         : unknown\n");
        break;
    }
out:
    seq_putc(m, '\n');
    return 0;
}

static const struct seq_operations crypto_seq_ops = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = c_show,
};

static int crypto_info_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &crypto_seq_ops);
}

static const struct file_operations proc_crypto_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = crypto_info_open,
    .release = seq_release,
};

int crypto_init_proc(void)
{
    proc_create("crypto", 0, nullptr, &proc_crypto_ops);
    crypto_sysctls = register_sysctl("crypto", crypto_sysctl_table);
    return 0;
}

void crypto_exit_proc(void)
{
    if (crypto_sysctls)
        unregister_sysctl_table(crypto_sysctls);
    remove_proc_entry("crypto", nullptr);
}

static int __init crypto_algapi_init(void)
{
    return crypto_init_proc();
}

static void __exit crypto_algapi_exit(void)
{
    crypto_exit_proc();
}

} // extern "C"

device_initcall(crypto_algapi_init);
module_exit(crypto_algapi_exit);
