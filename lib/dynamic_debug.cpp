// Debug messages switched at run time: per-module tables of call-site
// descriptors, the query language that changes their flags, the control
// file in debugfs and the "dyndbg" options.
#define pr_fmt(fmt) "dynamic_debug:%s: " fmt, __func__
#include <tovra/netdevice.h>
#include <tovra/dynamic_debug.h>
#include <tovra/printk.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/ctype.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/init.h>
#include <tovra/moduleparam.h>
#include <tovra/parser.h>
#include <tovra/string_helpers.h>
#include <tovra/seq_file.h>
#include <tovra/debugfs.h>
#include <tovra/fs_file.h>
#include <tovra/uaccess.h>
#include <tovra/sched.h>
#include <tovra/preempt.h>
#include <tovra/device.h>
#include <tovra/export.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "dynamic_debug."

struct ddebug_table {
    struct list_head link;
    const char *mod_name;
    unsigned int num_ddebugs;
    struct _ddebug *ddebugs;
};

struct ddebug_query {
    const char *filename;
    const char *module;
    const char *function;
    const char *format;
    unsigned int first_lineno, last_lineno;
};

struct ddebug_iter {
    struct ddebug_table *table;
    unsigned int idx;
};

struct flag_settings {
    unsigned int flag;
    char opt_char;
};

extern "C" {
extern struct _ddebug __start___verbose[], __stop___verbose[];
LIST_HEAD(ddebug_tables);
DEFINE_MUTEX(ddebug_lock);
int verbose;
char ddebug_setup_string[1024] __initdata;
int ddebug_init_success;

extern const struct flag_settings opt_array[6];
const struct flag_settings opt_array[6] = {
    { _DPRINTK_FLAGS_PRINT, 'p' },
    { _DPRINTK_FLAGS_INCL_MODNAME, 'm' },
    { _DPRINTK_FLAGS_INCL_FUNCNAME, 'f' },
    { _DPRINTK_FLAGS_INCL_LINENO, 'l' },
    { _DPRINTK_FLAGS_INCL_TID, 't' },
    { _DPRINTK_FLAGS_NONE, '_' },
};
}
module_param(verbose, int, 0644);

#define vpr_info(fmt, ...)                  \
    do {                                    \
        if (verbose)                        \
            pr_info(fmt, ##__VA_ARGS__);    \
    } while (0)

namespace {

constexpr int MAXWORDS = 9;
constexpr size_t USER_BUF_PAGE = 4096;
constexpr size_t PREFIX_SIZE = 64;
// One letter per flag and the terminator.
constexpr size_t FLAG_LETTERS = sizeof(opt_array) / sizeof(opt_array[0]) + 1;

// Paths are shown without the source tree, learned from this file's own.
const char *trim_prefix(const char *path)
{
    static const char self[] = __FILE__;
    constexpr size_t skip = sizeof(self) - 1 - sizeof("lib/dynamic_debug.cpp") + 1;
    return strncmp(path, self, skip) == 0 ? path + skip : path;
}

const char *kbasename(const char *path)
{
    const char *tail = strrchr(path, '/');
    return tail ? tail + 1 : path;
}

char *ddebug_describe_flags(const struct _ddebug *dp, char *buf)
{
    char *p = buf;
    for (const auto &o : opt_array)
        if (dp->flags & o.flag)
            *p++ = o.opt_char;
    if (p == buf)
        *p++ = '_';
    *p = 0;
    return buf;
}

void vpr_info_dq(const struct ddebug_query *query, const char *msg)
{
    if (!verbose)
        return;
    const char *fmt = query->format ? query->format : "";
    int fmtlen = (int)strlen(fmt);
    while (fmtlen && fmt[fmtlen - 1] == '\n')
        fmtlen--;
    pr_info("%s: func=\"%s\" file=\"%s\" module=\"%s\" format=\"%.*s\" lineno=%u-%u\n", msg,
            query->function ? query->function : "", query->filename ? query->filename : "",
            query->module ? query->module : "", fmtlen, fmt, query->first_lineno,
            query->last_lineno);
}

bool ddebug_match(const struct ddebug_query *q, const struct _ddebug *dp)
{
    if (q->filename && !match_wildcard(q->filename, dp->filename) &&
        !match_wildcard(q->filename, kbasename(dp->filename)) &&
        !match_wildcard(q->filename, trim_prefix(dp->filename)))
        return false;
    if (q->function && !match_wildcard(q->function, dp->function))
        return false;
    if (q->format && !strstr(dp->format, q->format))
        return false;
    if (q->first_lineno && dp->lineno < q->first_lineno)
        return false;
    if (q->last_lineno && dp->lineno > q->last_lineno)
        return false;
    return true;
}

int ddebug_change(const struct ddebug_query *query, unsigned int flags, unsigned int mask)
{
    int nfound = 0;
    char flagbuf[FLAG_LETTERS];
    {
        mutex_guard g(&ddebug_lock);
        struct ddebug_table *dt;
        list_for_each_entry(dt, &ddebug_tables, link) {
            if (query->module && !match_wildcard(query->module, dt->mod_name))
                continue;
            for (unsigned int i = 0; i < dt->num_ddebugs; i++) {
                struct _ddebug *dp = &dt->ddebugs[i];
                if (!ddebug_match(query, dp))
                    continue;
                nfound++;
                unsigned int newflags = (dp->flags & mask) | flags;
                if (newflags == dp->flags)
                    continue;
                dp->flags = newflags & 0xff;
                vpr_info("changed %s:%d [%s]%s =%s\n", trim_prefix(dp->filename),
                         (int)dp->lineno, dt->mod_name, dp->function,
                         ddebug_describe_flags(dp, flagbuf));
            }
        }
    }
    if (!nfound)
        vpr_info("no matches for query\n");
    return nfound;
}

// Splits buf in place into at most maxwords words; quotes group a word and
// '#' starts a comment. The number of words or -EINVAL.
int ddebug_tokenize(char *buf, char *words[], int maxwords)
{
    int nwords = 0;
    while (*buf) {
        buf = skip_spaces(buf);
        if (!*buf)
            break;
        if (*buf == '#')
            break;
        char *end;
        if (*buf == '"' || *buf == '\'') {
            char q = *buf++;
            for (end = buf; *end && *end != q; end++)
                ;
            if (!*end) {
                pr_err("unclosed quote: %s\n", buf);
                return -EINVAL;
            }
        } else {
            for (end = buf; *end && !isspace((unsigned char)*end); end++)
                ;
        }
        if (nwords == maxwords) {
            pr_err("too many words, legal max <=%d\n", maxwords);
            return -EINVAL;
        }
        if (*end)
            *end++ = 0;
        words[nwords++] = buf;
        buf = end;
    }
    if (verbose) {
        pr_info("split into words:");
        for (int i = 0; i < nwords; i++)
            pr_cont(" \"%s\"", words[i]);
        pr_cont("\n");
    }
    return nwords;
}

int parse_lineno(const char *str, unsigned int *val)
{
    if (!*str) {
        *val = 0;
        return 0;
    }
    if (kstrtouint(str, 10, val) < 0) {
        pr_err("bad line-number: %s\n", str);
        return -EINVAL;
    }
    return 0;
}

int check_set(const char **dest, char *src, const char *name)
{
    if (*dest) {
        pr_err("match-spec:%s val:%s overridden by %s\n", name, *dest, src);
        return -EINVAL;
    }
    *dest = src;
    return 0;
}

int ddebug_parse_query(char *words[], int nwords, struct ddebug_query *query,
                       const char *modname)
{
    if (nwords % 2 != 0) {
        pr_err("expecting pairs of match-spec <value>\n");
        return -EINVAL;
    }
    memset(query, 0, sizeof(*query));
    if (modname)
        query->module = modname;
    for (int i = 0; i < nwords; i += 2) {
        char *key = words[i], *val = words[i + 1];
        int rc = 0;
        if (!strcmp(key, "func")) {
            rc = check_set(&query->function, val, "func");
        } else if (!strcmp(key, "file")) {
            rc = check_set(&query->filename, val, "file");
        } else if (!strcmp(key, "module")) {
            rc = check_set(&query->module, val, "module");
        } else if (!strcmp(key, "format")) {
            string_unescape(val, val, strlen(val) + 1,
                            UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_SPECIAL);
            rc = check_set(&query->format, val, "format");
        } else if (!strcmp(key, "line")) {
            if (query->first_lineno || query->last_lineno) {
                pr_err("match-spec: line used 2x\n");
                return -EINVAL;
            }
            char *last = strchr(val, '-');
            if (last)
                *last++ = 0;
            if (parse_lineno(val, &query->first_lineno) < 0)
                return -EINVAL;
            if (!last) {
                query->last_lineno = query->first_lineno;
            } else {
                if (parse_lineno(last, &query->last_lineno) < 0)
                    return -EINVAL;
                if (query->last_lineno < query->first_lineno) {
                    pr_err("last-line:%d < 1st-line:%d\n", (int)query->last_lineno,
                           (int)query->first_lineno);
                    return -EINVAL;
                }
            }
        } else {
            pr_err("unknown keyword \"%s\"\n", key);
            return -EINVAL;
        }
        if (rc)
            return rc;
    }
    vpr_info_dq(query, "parsed");
    return 0;
}

// "+flags", "-flags" or "=flags": the bits to set and the bits to keep.
int ddebug_parse_flags(const char *str, unsigned int *flagsp, unsigned int *maskp)
{
    const char *word = str;
    char op;
    switch (*str) {
    case '+':
    case '-':
    case '=':
        op = *str++;
        break;
    default:
        pr_err("bad flag-op %c, at start of %s\n", *str, word);
        return -EINVAL;
    }
    vpr_info("op='%c'\n", op);

    unsigned int flags = 0;
    for (; *str; ++str) {
        const struct flag_settings *o = nullptr;
        for (const auto &c : opt_array)
            if (*str == c.opt_char) {
                o = &c;
                break;
            }
        if (!o) {
            pr_err("unknown flag '%c' in \"%s\"\n", *str, str);
            return -EINVAL;
        }
        flags |= o->flag;
    }
    vpr_info("flags=0x%x\n", flags);

    switch (op) {
    case '=':
        *maskp = 0;
        *flagsp = flags;
        break;
    case '+':
        *maskp = ~0U;
        *flagsp = flags;
        break;
    default:
        *maskp = ~flags;
        *flagsp = 0;
        break;
    }
    vpr_info("*flagsp=0x%x *maskp=0x%x\n", *flagsp, *maskp);
    return 0;
}

} // namespace

extern "C" int ddebug_exec_query(char *query_string, const char *modname)
{
    char *words[MAXWORDS];
    int nwords = ddebug_tokenize(query_string, words, MAXWORDS);
    if (nwords <= 0) {
        pr_err("tokenize failed\n");
        return -EINVAL;
    }
    unsigned int flags = 0, mask = 0;
    if (ddebug_parse_flags(words[nwords - 1], &flags, &mask)) {
        pr_err("flags parse failed\n");
        return -EINVAL;
    }
    struct ddebug_query query;
    if (ddebug_parse_query(words, nwords - 1, &query, modname)) {
        pr_err("query parse failed\n");
        return -EINVAL;
    }
    int nfound = ddebug_change(&query, flags, mask);
    vpr_info_dq(&query, nfound ? "applied" : "no-match");
    return nfound;
}

namespace {

void ddebug_table_free(struct ddebug_table *dt)
{
    list_del_init(&dt->link);
    kfree(dt->mod_name);
    kfree(dt);
}

void ddebug_remove_all_tables(void)
{
    mutex_guard g(&ddebug_lock);
    while (!list_empty(&ddebug_tables))
        ddebug_table_free(list_first_entry(&ddebug_tables, struct ddebug_table, link));
}

} // namespace

// Up to 63 characters of prefix, as the flags ask.
extern "C" char *dynamic_emit_prefix(const struct _ddebug *desc, char *buf)
{
    size_t pos = 0;
    auto left = [&]() { return pos < PREFIX_SIZE ? PREFIX_SIZE - pos : 0; };
    *buf = 0;
    if (desc->flags & _DPRINTK_FLAGS_INCL_TID) {
        if (in_interrupt())
            pos += snprintf(buf + pos, left(), "<intr> ");
        else
            pos += snprintf(buf + pos, left(), "[%d] ", task_pid_vnr(current));
    }
    size_t after_tid = pos;
    if (desc->flags & _DPRINTK_FLAGS_INCL_MODNAME)
        pos += snprintf(buf + pos, left(), "%s:", desc->modname);
    if (desc->flags & _DPRINTK_FLAGS_INCL_FUNCNAME)
        pos += snprintf(buf + pos, left(), "%s:", desc->function);
    if (desc->flags & _DPRINTK_FLAGS_INCL_LINENO)
        pos += snprintf(buf + pos, left(), "%d:", (int)desc->lineno);
    if (pos != after_tid)
        pos += snprintf(buf + pos, left(), " ");
    if (pos >= PREFIX_SIZE)
        buf[PREFIX_SIZE - 1] = 0;
    return buf;
}


extern "C" {

void __dynamic_pr_debug(struct _ddebug *descriptor, const char *fmt, ...)
{
    char buf[PREFIX_SIZE];
    va_list args;
    va_start(args, fmt);
    struct va_format vaf = { fmt, &args };
    printk(KERN_DEBUG "%s%pV", dynamic_emit_prefix(descriptor, buf), &vaf);
    va_end(args);
}
EXPORT_SYMBOL(__dynamic_pr_debug);

void __dynamic_dev_dbg(struct _ddebug *descriptor, const struct device *dev, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    struct va_format vaf = { fmt, &args };
    if (!dev) {
        printk(KERN_DEBUG "(NULL device *): %pV", &vaf);
    } else {
        char buf[PREFIX_SIZE];
        dev_printk_emit(7, dev, "%s%s %s: %pV", dynamic_emit_prefix(descriptor, buf),
                        dev_driver_string(dev), dev_name(dev), &vaf);
    }
    va_end(args);
}
EXPORT_SYMBOL(__dynamic_dev_dbg);

void __dynamic_netdev_dbg(struct _ddebug *descriptor, const struct net_device *dev,
                          const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    struct va_format vaf = { fmt, &args };
    char buf[PREFIX_SIZE];
    if (dev && dev->dev.parent)
        dev_printk_emit(7, dev->dev.parent, "%s%s %s %s: %pV", dynamic_emit_prefix(descriptor, buf),
                        dev_driver_string(dev->dev.parent), dev_name(dev->dev.parent),
                        netdev_name(dev), &vaf);
    else if (dev)
        printk(KERN_DEBUG "%s%s: %pV", dynamic_emit_prefix(descriptor, buf), netdev_name(dev), &vaf);
    else
        printk(KERN_DEBUG "(NULL net_device): %pV", &vaf);
    va_end(args);
}
EXPORT_SYMBOL(__dynamic_netdev_dbg);

int ddebug_exec_queries(char *query, const char *modname)
{
    int i = 0, errs = 0, exitcode = 0, nfound = 0;
    while (query) {
        char *split = strpbrk(query, ";\n");
        if (split)
            *split++ = 0;
        query = skip_spaces(query);
        if (!*query || *query == '#') {
            query = split;
            continue;
        }
        vpr_info("query %d: \"%s\"\n", i, query);
        int rc = ddebug_exec_query(query, modname);
        if (rc < 0) {
            errs++;
            exitcode = rc;
        } else {
            nfound += rc;
        }
        i++;
        query = split;
    }
    vpr_info("processed %d queries, with %d matches, %d errs\n", i, nfound, errs);
    return exitcode ? exitcode : nfound;
}
EXPORT_SYMBOL_GPL(ddebug_exec_queries);

int ddebug_add_module(struct _ddebug *tab, unsigned int n, const char *name)
{
    auto *dt = (struct ddebug_table *)kzalloc(sizeof(struct ddebug_table), GFP_KERNEL);
    if (!dt)
        return -ENOMEM;
    dt->mod_name = kstrdup(name, GFP_KERNEL);
    if (!dt->mod_name) {
        kfree(dt);
        return -ENOMEM;
    }
    dt->num_ddebugs = n;
    dt->ddebugs = tab;
    {
        mutex_guard g(&ddebug_lock);
        list_add_tail(&dt->link, &ddebug_tables);
    }
    vpr_info("%u debug prints in module %s\n", n, dt->mod_name);
    return 0;
}
EXPORT_SYMBOL_GPL(ddebug_add_module);

int ddebug_remove_module(const char *mod_name)
{
    int ret = -ENOENT;
    vpr_info("removing module \"%s\"\n", mod_name);
    mutex_guard g(&ddebug_lock);
    struct ddebug_table *dt, *next;
    list_for_each_entry_safe(dt, next, &ddebug_tables, link) {
        if (!strcmp(dt->mod_name, mod_name)) {
            ddebug_table_free(dt);
            ret = 0;
        }
    }
    return ret;
}
EXPORT_SYMBOL_GPL(ddebug_remove_module);

// "dyndbg" alone or after "module.": the value, or "+p", runs as a query;
// any other parameter gives on_err.
int ddebug_dyndbg_param_cb(char *param, char *val, const char *modname, int on_err)
{
    char *sep = strchr(param, '.');
    const char *name = param;
    if (sep) {
        *sep = 0;
        modname = param;
        name = sep + 1;
    }
    if (strcmp(name, "dyndbg")) {
        if (sep)
            *sep = '.';
        return on_err;
    }
    char enable[] = "+p";
    ddebug_exec_queries(val ? val : enable, modname);
    if (sep)
        *sep = '.';
    return 0;
}

int ddebug_dyndbg_boot_param_cb(char *param, char *val, const char *unused)
{
    vpr_info("%s=\"%s\"\n", param, val);
    return ddebug_dyndbg_param_cb(param, val, nullptr, 0);
}

int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *module)
{
    vpr_info("module: %s %s=\"%s\"\n", module, param, val);
    return ddebug_dyndbg_param_cb(param, val, module, -ENOENT);
}
EXPORT_SYMBOL_GPL(ddebug_dyndbg_module_param_cb);

} // extern "C"

// ---- The control file -------------------------------------------------------

namespace {

struct _ddebug *ddebug_iter_settle(struct ddebug_iter *iter)
{
    while (iter->table && iter->idx >= iter->table->num_ddebugs) {
        iter->idx = 0;
        if (list_is_last(&iter->table->link, &ddebug_tables))
            iter->table = nullptr;
        else
            iter->table = list_next_entry(iter->table, link);
    }
    return iter->table ? &iter->table->ddebugs[iter->idx] : nullptr;
}

struct _ddebug *ddebug_iter_first(struct ddebug_iter *iter)
{
    iter->idx = 0;
    iter->table = list_empty(&ddebug_tables)
                      ? nullptr
                      : list_first_entry(&ddebug_tables, struct ddebug_table, link);
    return ddebug_iter_settle(iter);
}

struct _ddebug *ddebug_iter_next(struct ddebug_iter *iter)
{
    if (!iter->table)
        return nullptr;
    iter->idx++;
    return ddebug_iter_settle(iter);
}

} // namespace

extern "C" {

void *ddebug_proc_start(struct seq_file *m, loff_t *pos)
{
    vpr_info("called m=%p *pos=%lld\n", m, (long long)*pos);
    mutex_lock(&ddebug_lock);
    if (!*pos)
        return SEQ_START_TOKEN;
    if (*pos < 0)
        return nullptr;
    auto *iter = (struct ddebug_iter *)m->private_;
    struct _ddebug *dp = ddebug_iter_first(iter);
    for (loff_t n = *pos - 1; dp && n > 0; n--)
        dp = ddebug_iter_next(iter);
    return dp;
}

void *ddebug_proc_next(struct seq_file *m, void *p, loff_t *pos)
{
    vpr_info("called m=%p p=%p *pos=%lld\n", m, p, (long long)*pos);
    auto *iter = (struct ddebug_iter *)m->private_;
    struct _ddebug *dp = p == SEQ_START_TOKEN ? ddebug_iter_first(iter) : ddebug_iter_next(iter);
    ++*pos;
    return dp;
}

int ddebug_proc_show(struct seq_file *m, void *p)
{
    vpr_info("called m=%p p=%p\n", m, p);
    if (p == SEQ_START_TOKEN) {
        seq_puts(m, "# filename:lineno [module]function flags format\n");
        return 0;
    }
    auto *iter = (struct ddebug_iter *)m->private_;
    auto *dp = (struct _ddebug *)p;
    char flagsbuf[FLAG_LETTERS];
    seq_printf(m, "%s:%u [%s]%s =%s \"", trim_prefix(dp->filename), (unsigned int)dp->lineno,
               iter->table->mod_name, dp->function, ddebug_describe_flags(dp, flagsbuf));
    seq_escape(m, dp->format, "\t\r\n\"");
    seq_puts(m, "\"\n");
    return 0;
}

void ddebug_proc_stop(struct seq_file *m, void *p)
{
    vpr_info("called m=%p p=%p\n", m, p);
    mutex_unlock(&ddebug_lock);
}

const struct seq_operations ddebug_proc_seqops = {
    .start = ddebug_proc_start,
    .stop = ddebug_proc_stop,
    .next = ddebug_proc_next,
    .show = ddebug_proc_show,
};

int ddebug_proc_open(struct inode *inode, struct file *file)
{
    return seq_open_private(file, &ddebug_proc_seqops, sizeof(struct ddebug_iter));
}

ssize_t ddebug_proc_write(struct file *file, user_ptr<const char> ubuf, size_t len, loff_t *offp)
{
    if (len == 0)
        return 0;
    if (len > USER_BUF_PAGE - 1) {
        pr_warn("expected <%d bytes into control\n", (int)USER_BUF_PAGE);
        return -E2BIG;
    }
    auto *tmpbuf = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!tmpbuf)
        return -ENOMEM;
    if (copy_from_user(tmpbuf, ubuf, len)) {
        kfree(tmpbuf);
        return -EFAULT;
    }
    tmpbuf[len] = 0;
    vpr_info("read %d bytes from userspace\n", (int)len);
    int ret = ddebug_exec_queries(tmpbuf, nullptr);
    kfree(tmpbuf);
    if (ret < 0)
        return ret;
    *offp += (loff_t)len;
    return (ssize_t)len;
}

const struct file_operations ddebug_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = ddebug_proc_write,
    .open = ddebug_proc_open,
    .release = seq_release_private,
};

// ---- Start-up -----------------------------------------------------------------

static int __init ddebug_setup_query(char *str)
{
    if (strlen(str) >= sizeof(ddebug_setup_string)) {
        pr_warn("ddebug boot param string too large\n");
        return 0;
    }
    strlcpy(ddebug_setup_string, str, sizeof(ddebug_setup_string));
    return 1;
}
__setup("ddebug_query=", ddebug_setup_query);

int __init dynamic_debug_init(void)
{
    struct _ddebug *iter = __start___verbose, *iter_start = iter;
    if (+__start___verbose == +__stop___verbose) {
        pr_warn("_ddebug table is empty in a CONFIG_DYNAMIC_DEBUG build\n");
        return 1;
    }
    const char *modname = iter->modname;
    int n = 0, entries = 0, modct = 0, verbose_bytes = 0;
    for (; iter < __stop___verbose; iter++) {
        entries++;
        // The byte count only goes into the verbose summary.
        if (verbose)
            verbose_bytes += (int)(strlen(iter->modname) + strlen(iter->function) +
                                   strlen(iter->filename) + strlen(iter->format));
        if (modname != iter->modname && strcmp(modname, iter->modname)) {
            modct++;
            if (ddebug_add_module(iter_start, n, modname))
                goto out_err;
            n = 0;
            modname = iter->modname;
            iter_start = iter;
        }
        n++;
    }
    modct++;
    if (ddebug_add_module(iter_start, n, modname))
        goto out_err;
    ddebug_init_success = 1;
    vpr_info("%d modules, %d entries and %d bytes in ddebug tables, %d bytes in (readonly) "
             "verbose section\n", modct, entries, (int)(modct * sizeof(struct ddebug_table)),
             verbose_bytes + (int)((char *)__stop___verbose - (char *)__start___verbose));

    if (ddebug_setup_string[0]) {
        pr_warn("ddebug_query param name is deprecated, change it to dyndbg\n");
        int ret = ddebug_exec_queries(ddebug_setup_string, nullptr);
        if (ret < 0)
            pr_warn("Invalid ddebug boot param %s\n", ddebug_setup_string);
        else
            pr_info("%d changes by ddebug_query\n", ret);
    }
    if (char *cmdline = kstrdup(saved_command_line, GFP_KERNEL)) {
        parse_args("dyndbg params", cmdline, nullptr, 0, 0, 0, ddebug_dyndbg_boot_param_cb);
        kfree(cmdline);
    }
    return 0;

out_err:
    ddebug_remove_all_tables();
    return 0;
}
early_initcall(dynamic_debug_init);

int __init dynamic_debug_init_debugfs(void)
{
    if (!ddebug_init_success)
        return -ENODEV;
    struct dentry *dir = debugfs_create_dir("dynamic_debug", nullptr);
    if (!dir)
        return -ENOMEM;
    if (!debugfs_create_file("control", 0644, dir, nullptr, &ddebug_proc_fops)) {
        debugfs_remove(dir);
        return -ENOMEM;
    }
    return 0;
}
fs_initcall(dynamic_debug_init_debugfs);

} // extern "C"
