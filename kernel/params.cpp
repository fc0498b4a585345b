// Parameters on the command line: splitting it into name=value words and
// applying the words to registered parameters.
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/ctype.h>
#include <tovra/moduleparam.h>
#include <tovra/kstrtox.h>
#include <tovra/mutex.h>
#include <tovra/export.h>
#include <x86/irqflags.h>


// Serialises every set and get of a parameter.
extern "C" {
DEFINE_MUTEX(param_lock);
}

static char dash2underscore(char c)
{
    return c == '-' ? '_' : c;
}

extern "C" bool parameqn(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (dash2underscore(a[i]) != dash2underscore(b[i]))
            return false;
    return true;
}

extern "C" bool parameq(const char *a, const char *b)
{
    return parameqn(a, b, strlen(a) + 1);
}

static int parse_one(char *param, char *val, const char *doing,
                     const struct kernel_param *params, unsigned num_params,
                     s16 min_level, s16 max_level,
                     int (*handle_unknown)(char *param, char *val, const char *doing))
{
    for (unsigned i = 0; i < num_params; i++) {
        if (!parameq(param, params[i].name))
            continue;
        if (params[i].level < min_level || params[i].level > max_level)
            return 0;
        if (!val && !(params[i].ops->flags & KERNEL_PARAM_FL_NOARG))
            return -EINVAL;
        pr_debug("handling %s with %p\n", param, params[i].ops->set);
        mutex_guard g(&param_lock);
        return params[i].ops->set(val, &params[i]);
    }
    if (handle_unknown) {
        pr_debug("doing %s: %s='%s'\n", doing, param, val);
        return handle_unknown(param, val, doing);
    }
    pr_debug("Unknown argument '%s'\n", param);
    return -ENOENT;
}

// Splits off the next word of `args` in place; returns the rest. Quotes
// group blanks into a word and are removed around the value.
extern "C" char *next_arg(char *args, char **param, char **val)
{
    unsigned int i, equals = 0;
    bool in_quote = false, quoted = false;

    if (*args == '"') {
        args++;
        in_quote = true;
        quoted = true;
    }
    for (i = 0; args[i]; i++) {
        if (isspace(args[i]) && !in_quote)
            break;
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';

    char *next;
    if (args[i]) {
        args[i] = '\0';
        next = args + i + 1;
    } else {
        next = args + i;
    }
    return skip_spaces(next);
}

extern "C" int parse_args(const char *doing, char *args, const struct kernel_param *params,
                          unsigned num, s16 min_level, s16 max_level,
                          int (*unknown)(char *param, char *val, const char *doing))
{
    args = skip_spaces(args);
    if (*args)
        pr_debug("doing %s, parsing ARGS: '%s'\n", doing, args);

    while (*args) {
        char *param, *val;
        bool irq_was_disabled = irqs_disabled();
        args = next_arg(args, &param, &val);
        int ret = parse_one(param, val, doing, params, num, min_level, max_level, unknown);
        if (irq_was_disabled && !irqs_disabled())
            pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

        switch (ret) {
        case 0:
            continue;
        case -ENOENT:
            pr_err("%s: Unknown parameter `%s'\n", doing, param);
            return ret;
        case -ENOSPC:
            pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ?: "", param);
            return ret;
        default:
            pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ?: "", param);
            return ret;
        }
    }
    return 0;
}

// A missing value counts as "1".
extern "C" int param_set_bool(const char *val, const struct kernel_param *kp)
{
    if (!val)
        val = "1";
    switch (val[0]) {
    case 'y': case 'Y': case '1':
        *(bool *)kp->arg = true;
        return 0;
    case 'n': case 'N': case '0':
        *(bool *)kp->arg = false;
        return 0;
    default:
        return -EINVAL;
    }
}

extern "C" int param_get_bool(char *buffer, const struct kernel_param *kp)
{
    return sprintf(buffer, "%c", *(bool *)kp->arg ? 'Y' : 'N');
}

extern "C" int param_set_int(const char *val, const struct kernel_param *kp)
{
    return kstrtoint(val, 0, (int *)kp->arg);
}

extern "C" int param_get_int(char *buffer, const struct kernel_param *kp)
{
    return scnprintf(buffer, 4096, "%i", *(int *)kp->arg);
}

extern "C" int param_set_uint(const char *val, const struct kernel_param *kp)
{
    return kstrtouint(val, 0, (unsigned int *)kp->arg);
}

extern "C" int param_get_uint(char *buffer, const struct kernel_param *kp)
{
    return scnprintf(buffer, 4096, "%u", *(unsigned int *)kp->arg);
}

// The numeric types: parsed in base 0, shown with their own format.
#define STANDARD_PARAM(name, type, format, parse)                                     \
    extern "C" int param_set_##name(const char *val, const struct kernel_param *kp)  \
    {                                                                                \
        return parse(val, 0, (type *)kp->arg);                                       \
    }                                                                                \
    extern "C" int param_get_##name(char *buffer, const struct kernel_param *kp)     \
    {                                                                                \
        return scnprintf(buffer, 4096, format, *(type *)kp->arg);                    \
    }                                                                                \
    extern "C" const struct kernel_param_ops param_ops_##name = {                    \
        .flags = 0, .set = param_set_##name, .get = param_get_##name, .free = nullptr, \
    };                                                                               \
    EXPORT_SYMBOL(param_set_##name);                                                 \
    EXPORT_SYMBOL(param_get_##name);                                                 \
    EXPORT_SYMBOL(param_ops_##name)

STANDARD_PARAM(byte, u8, "%hhu", kstrtou8);
STANDARD_PARAM(short, s16, "%hi", kstrtos16);
STANDARD_PARAM(ushort, u16, "%hu", kstrtou16);
STANDARD_PARAM(long, long, "%li", kstrtol);
STANDARD_PARAM(ulong, unsigned long, "%lu", kstrtoul);

// As bool, storing the negation.
// A bool parsed as param_set_bool does, into v.
static int parse_bool(const char *val, const struct kernel_param *kp, bool *v)
{
    struct kernel_param dummy = *kp;
    dummy.arg = v;
    return param_set_bool(val, &dummy);
}

extern "C" int param_set_invbool(const char *val, const struct kernel_param *kp)
{
    bool v;
    int ret = parse_bool(val, kp, &v);
    if (ret == 0)
        *(bool *)kp->arg = !v;
    return ret;
}

extern "C" int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
    return sprintf(buffer, "%c", *(bool *)kp->arg ? 'N' : 'Y');
}

// As bool, storing 0 or 1 into an int.
extern "C" int param_set_bint(const char *val, const struct kernel_param *kp)
{
    bool v;
    int ret = parse_bool(val, kp, &v);
    if (ret == 0)
        *(int *)kp->arg = v;
    return ret;
}

extern "C" int param_set_copystring(const char *val, const struct kernel_param *kp)
{
    const struct kparam_string *kps = kp->str;
    if (strlen(val) + 1 > kps->maxlen) {
        pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
        return -ENOSPC;
    }
    strcpy(kps->string, val);
    return 0;
}

extern "C" int param_get_string(char *buffer, const struct kernel_param *kp)
{
    const struct kparam_string *kps = kp->str;
    return (int)strlcpy(buffer, kps->string, kps->maxlen);
}

extern "C" const struct kernel_param_ops param_ops_invbool = {
    .flags = 0, .set = param_set_invbool, .get = param_get_invbool, .free = nullptr,
};
extern "C" const struct kernel_param_ops param_ops_bint = {
    .flags = KERNEL_PARAM_FL_NOARG, .set = param_set_bint, .get = param_get_int, .free = nullptr,
};
extern "C" const struct kernel_param_ops param_ops_string = {
    .flags = 0, .set = param_set_copystring, .get = param_get_string, .free = nullptr,
};
EXPORT_SYMBOL(param_set_invbool);
EXPORT_SYMBOL(param_get_invbool);
EXPORT_SYMBOL(param_set_bint);
EXPORT_SYMBOL(param_set_copystring);
EXPORT_SYMBOL(param_get_string);
EXPORT_SYMBOL(param_ops_invbool);
EXPORT_SYMBOL(param_ops_bint);
EXPORT_SYMBOL(param_ops_string);

extern "C" const struct kernel_param_ops param_ops_bool = {
    .flags = KERNEL_PARAM_FL_NOARG, .set = param_set_bool, .get = param_get_bool, .free = nullptr,
};
extern "C" const struct kernel_param_ops param_ops_int = {
    .flags = 0, .set = param_set_int, .get = param_get_int, .free = nullptr,
};
extern "C" const struct kernel_param_ops param_ops_uint = {
    .flags = 0, .set = param_set_uint, .get = param_get_uint, .free = nullptr,
};
EXPORT_SYMBOL(param_ops_bool);
EXPORT_SYMBOL(param_ops_int);
EXPORT_SYMBOL(param_ops_uint);
EXPORT_SYMBOL(param_set_bool);
EXPORT_SYMBOL(param_get_bool);
EXPORT_SYMBOL(param_set_int);
EXPORT_SYMBOL(param_get_int);
EXPORT_SYMBOL(param_set_uint);
EXPORT_SYMBOL(param_get_uint);

extern "C" void __kernel_param_lock(void)
{
    mutex_lock(&param_lock);
}

extern "C" void __kernel_param_unlock(void)
{
    mutex_unlock(&param_lock);
}

extern "C" void destroy_params(const struct kernel_param *params, unsigned num)
{
    for (unsigned i = 0; i < num; i++)
        if (params[i].ops->free)
            params[i].ops->free(params[i].arg);
}
