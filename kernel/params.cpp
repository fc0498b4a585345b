// Parameters on the command line: splitting it into name=value words and
// applying the words to registered parameters.
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/ctype.h>
#include <tovra/moduleparam.h>
#include <tovra/kstrtox.h>
#include <tovra/mutex.h>
#include <tovra/export.h>
#include <tovra/list.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/bug.h>
#include <tovra/mm.h>
#include <x86/irqflags.h>


// Serialises every set and get of a parameter.
extern "C" {
// Held by parse_one around the set call, and param_array_set stops the kernel when it is not. It
// also keeps a charp string alive while it is read, because param_set_charp frees the old string
// under it.
DEFINE_MUTEX(param_lock);
}

static char dash2underscore(char c)
{
    return c == '-' ? '_' : c;
}

// Compares exactly n characters, with '-' and '_' equal on both sides, so "foo-bar" matches
// "foo_bar". It does not stop at a terminator by itself: callers pass strlen + 1, so the
// terminator is compared too, which rules out mere prefixes and ends the loop before it reads past
// a shorter b.
extern "C" bool parameqn(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (dash2underscore(a[i]) != dash2underscore(b[i]))
            return false;
    return true;
}

// Tests whether a begins with b. A shorter a fails on its terminator, and *len, the length of b,
// is written only on a match.
extern "C" bool parameq_start(const char *a, const char *b, size_t *len)
{
    size_t i = 0;
    for (; b[i]; i++)
        if (dash2underscore(a[i]) != dash2underscore(b[i]))
            return false;
    *len = i;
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
    // The name's length once, not once for every parameter compared.
    size_t len = strlen(param) + 1;
    // The first entry with the name decides; later entries of the same name are not looked at.
    for (unsigned i = 0; i < num_params; i++) {
        if (!parameqn(param, params[i].name, len))
            continue;
        // A known parameter of another level counts as success without being set. This keeps it
        // from the unknown handler and from an error, so the same command line can be parsed once
        // per level range.
        if (params[i].level < min_level || params[i].level > max_level)
            return 0;
        // A bare name gives a null val. Only types flagged KERNEL_PARAM_FL_NOARG get to see it,
        // which is why the numeric, string and array setters can use val without a check.
        if (!val && !(params[i].ops->flags & KERNEL_PARAM_FL_NOARG))
            return -EINVAL;
        pr_debug("handling %s with %p\n", param, params[i].ops->set);
        // Taken after the lookup and held until set has returned. A set function therefore must
        // not take param_lock again.
        mutex_guard g(&param_lock);
        return params[i].ops->set(val, &params[i]);
    }
    if (handle_unknown) {
        pr_debug("doing %s: %s='%s'\n", doing, param, val);
        // The handler's result goes back to parse_args as it is: 0 accepts the word, anything else
        // ends the parsing.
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

    // An opening quote around the whole word is stepped over, so the name starts after it. In
    // "foo=a b" with the quotes outside, the blank at index 5 does not end the word, the closing
    // quote at index 7 does get counted, and it is cut off further down.
    if (*args == '"') {
        args++;
        in_quote = true;
        quoted = true;
    }
    for (i = 0; args[i]; i++) {
        if (isspace(args[i]) && !in_quote)
            break;
        // Only the first '=' splits, so a=b=c gives the value b=c. Index 0 doubles as "none
        // found", hence a word such as =x stays whole and has no value.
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
        // For foo="a b" the value starts at index 4 with the quote; val moves on to 5 and the
        // quote at index 8 becomes the terminator, leaving a b. Quotes further inside a value stay
        // in it.
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    // The closing partner of the quote skipped at the start. The test of i covers a word that is
    // nothing but one quote, where args[i - 1] would lie before the word.
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';

    char *next;
    // At the end of the string next stays on the terminator instead of stepping past it, and the
    // empty rest ends the loop in parse_args.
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
    // The string is cut up in place, so it must be writable. It must also outlive the parsing when
    // a charp is set before the slab works, since the variable then points into it.
    args = skip_spaces(args);
    if (*args)
        pr_debug("doing %s, parsing ARGS: '%s'\n", doing, args);

    while (*args) {
        char *param, *val;
        // Sampled before the setter runs, to name the option whose handler turned interrupts on
        // while the caller had them off.
        bool irq_was_disabled = irqs_disabled();
        args = next_arg(args, &param, &val);
        int ret = parse_one(param, val, doing, params, num, min_level, max_level, unknown);
        if (irq_was_disabled && !irqs_disabled())
            pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

        // The first failure ends the parsing: words already applied stay applied, and the rest of
        // the line is not looked at.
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
    // Only the first character counts, so "yes" and "1" are both true and "nope" is false. "on"
    // and an empty value fail and leave the variable as it was.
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
    // Base 0 takes the radix from the prefix: 0x10 stores 16 and 010 stores 8.
    return kstrtoint(val, 0, (int *)kp->arg);
}

extern "C" int param_get_int(char *buffer, const struct kernel_param *kp)
{
    // scnprintf returns the characters really written, without the terminator, and param_array_get
    // relies on that as the length of an element.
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

// Each line makes a set and get pair with its ops table. The type must be that of the variable
// behind arg, because both functions reach it through a cast; a wider or narrower one would touch
// neighbouring bytes or only part of the value.
STANDARD_PARAM(byte, u8, "%hhu", kstrtou8);
STANDARD_PARAM(short, s16, "%hi", kstrtos16);
STANDARD_PARAM(ushort, u16, "%hu", kstrtou16);
STANDARD_PARAM(long, long, "%li", kstrtol);
STANDARD_PARAM(ulong, unsigned long, "%lu", kstrtoul);

// As bool, storing the negation.
// A bool parsed as param_set_bool does, into v.
static int parse_bool(const char *val, const struct kernel_param *kp, bool *v)
{
    // A copy of the descriptor with arg redirected lets param_set_bool write to v, so the real
    // variable, which may not be a bool, is untouched until the caller has seen success.
    struct kernel_param dummy = *kp;
    dummy.arg = v;
    return param_set_bool(val, &dummy);
}

extern "C" int param_set_invbool(const char *val, const struct kernel_param *kp)
{
    bool v;
    int ret = parse_bool(val, kp, &v);
    // v is set only on success, so a refused value neither reads it nor changes the variable.
    if (ret == 0)
        *(bool *)kp->arg = !v;
    return ret;
}

extern "C" int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
    // Negated again, so a reader sees what was written: setting y stores false, and false is shown
    // as Y.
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
    // maxlen includes the terminator: with 8, seven characters fit and eight are refused with
    // -ENOSPC, which parse_args reports as too large. The old string survives a refusal.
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
    // The bound is the size of the source, not of buffer, so buffer needs room for maxlen bytes.
    return (int)strlcpy(buffer, kps->string, kps->maxlen);
}

extern "C" const struct kernel_param_ops param_ops_invbool = {
    .flags = 0, .set = param_set_invbool, .get = param_get_invbool, .free = nullptr,
};
// A bare name stores 1. Reading goes through param_get_int, so the value shows as 0 or 1 rather
// than N or Y.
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

// The flag is what lets a bare name through parse_one to the "1" default in param_set_bool.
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

// ---- Strings the parameter code allocated ---------------------------------------
// A charp variable points either into the command line or the module's
// argument string (never freed here) or at the val of one of these.
extern "C" {
// The variable holds the address of val, not of the allocation, so it cannot be passed to kfree
// itself; the list leads back from val to the header.
struct kmalloced_param {
    struct list_head list;      // in kmalloced_params, under kmalloced_params_lock
    char val[];
};
LIST_HEAD(kmalloced_params);
}
// Its own lock: module unloading frees strings without param_lock.
static DEFINE_SPINLOCK(kmalloced_params_lock);

static char *kmalloc_parameter(size_t size)
{
    // Allocated before the spinlock is taken, since GFP_KERNEL may sleep. The size must already
    // include the string's terminator.
    auto *p = (struct kmalloced_param *)kmalloc(sizeof(struct kmalloced_param) + size, GFP_KERNEL);
    if (!p)
        return nullptr;
    spin_guard g(&kmalloced_params_lock);
    list_add(&p->list, &kmalloced_params);
    return p->val;
}

// Frees param only when this code allocated it.
extern "C" void maybe_kfree_parameter(void *param)
{
    struct kmalloced_param *p, *found = nullptr;
    {
        spin_guard g(&kmalloced_params_lock);
        list_for_each_entry(p, &kmalloced_params, list) {
            // Matched by address, not by content. Null or a pointer into the command line matches
            // nothing, found stays null and kfree does nothing.
            if (p->val == param) {
                list_del(&p->list);
                found = p;
                break;
            }
        }
    }
    kfree(found);
}

#define CHARP_MAX 1024

extern "C" int param_set_charp(const char *val, const struct kernel_param *kp)
{
    // Looking one character past the limit is enough to tell 1024, which is accepted, from
    // anything longer, without walking the whole of an overlong string.
    size_t len = strnlen(val, CHARP_MAX + 1);
    if (len > CHARP_MAX) {
        pr_err("%s: string parameter too long\n", kp->name);
        return -ENOSPC;
    }
    char **var = (char **)kp->arg;
    // The new copy first: a failed allocation leaves the old value in place.
    char *copy = (char *)val;
    // Before the allocator is up, the variable simply points at val. A later set replaces that
    // pointer, and maybe_kfree_parameter leaves the old text alone because it is not on the list.
    if (slab_is_available()) {
        copy = kmalloc_parameter(len + 1);
        if (!copy)
            return -ENOMEM;
        memcpy(copy, val, len + 1);
    }
    maybe_kfree_parameter(*var);
    *var = copy;
    return 0;
}
EXPORT_SYMBOL(param_set_charp);

extern "C" int param_get_charp(char *buffer, const struct kernel_param *kp)
{
    // The caller should hold param_lock, or a set running at the same time could free the string
    // being printed.
    return scnprintf(buffer, 4096, "%s", *(char **)kp->arg);
}
EXPORT_SYMBOL(param_get_charp);

extern "C" void param_free_charp(void *arg)
{
    // arg is the address of the variable, not the string. The variable is not cleared, so it must
    // not be read afterwards.
    maybe_kfree_parameter(*(char **)arg);
}
EXPORT_SYMBOL(param_free_charp);

extern "C" const struct kernel_param_ops param_ops_charp = {
    .flags = 0, .set = param_set_charp, .get = param_get_charp, .free = param_free_charp,
};
EXPORT_SYMBOL(param_ops_charp);

// ---- Arrays -----------------------------------------------------------------------
// Comma-separated values, each set by the element type into the next element.
// param_lock held. Pieces are cut in place and stay cut: a string element
// set before the slab works points at its piece.
static int param_array(const char *name, const char *val, unsigned int min, unsigned int max,
                       void *elem, unsigned int elemsize, const struct kernel_param_ops *ops,
                       s16 level, unsigned int *num)
{
    struct kernel_param kp = {};
    kp.name = name;
    kp.ops = ops;
    kp.level = level;
    kp.arg = elem;
    *num = 0;
    char *piece = (char *)val;
    for (;;) {
        // Checked before each piece is stored, so nothing lands past the array. With max 2,
        // "1,2,3" stores 1 and 2, then fails at the third piece with *num at 2.
        if (*num == max) {
            pr_err("%s: can only take %i arguments\n", name, (int)max);
            return -EINVAL;
        }
        size_t len = strcspn(piece, ",");
        // The cut overwrites the separator, so it is saved to tell a comma from the end of the
        // value. Empty pieces are passed on too: "1,2," has a third, empty one, which the element
        // type accepts or refuses.
        char save = piece[len];
        piece[len] = '\0';
        int ret = ops->set(piece, &kp);
        // Elements set before the failing one keep their new values, and *num counts them.
        if (ret != 0)
            return ret;
        kp.arg = (char *)kp.arg + elemsize;
        (*num)++;
        if (save != ',')
            break;
        piece += len + 1;
    }
    if (*num < min) {
        pr_err("%s: needs at least %i arguments\n", name, (int)min);
        return -EINVAL;
    }
    return 0;
}

extern "C" int param_array_set(const char *val, const struct kernel_param *kp)
{
    // The count is optional. Without a count variable it goes into a temporary and is lost, and
    // param_array_get then shows all max elements.
    const struct kparam_array *arr = kp->arr;
    unsigned int temp_num;
    BUG_ON(!mutex_is_locked(&param_lock));
    return param_array(kp->name, val, 1, arr->max, arr->elem, arr->elemsize, arr->ops,
                       kp->level, arr->num ? arr->num : &temp_num);
}

// Each element's text goes through a page of its own, so that no element
// type writes past the caller's page, however many elements there are.
extern "C" int param_array_get(char *buffer, const struct kernel_param *kp)
{
    const struct kparam_array *arr = kp->arr;
    unsigned int num = arr->num ? *arr->num : arr->max;
    char *tmp = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!tmp)
        return -ENOMEM;
    // Copied so that arg can be moved from element to element while the caller's descriptor stays
    // constant.
    struct kernel_param p = *kp;
    size_t off = 0;
    int ret = 0;
    // The limit keeps the last byte for the terminator. With a page of 4096 and off at 4094, the
    // comma fills 4094, the element is cut to 0 bytes, and the terminator goes to 4095. Text that
    // does not fit is dropped without an error.
    for (unsigned int i = 0; i < num && off < PAGE_SIZE - 1; i++) {
        if (i)
            buffer[off++] = ',';
        p.arg = (char *)arr->elem + (size_t)arr->elemsize * i;
        ret = arr->ops->get(tmp, &p);
        if (ret < 0)
            break;
        size_t n = min((size_t)ret, PAGE_SIZE - 1 - off);
        memcpy(buffer + off, tmp, n);
        off += n;
    }
    kfree(tmp);
    // Tested only after tmp is freed, so a failing element does not leak the page. With no
    // elements ret is still 0 and the result is an empty string.
    if (ret < 0)
        return ret;
    buffer[off] = '\0';
    return (int)off;
}

// Every element, not just the count: a later write of fewer values leaves
// the earlier copies past its count, owned by nobody else. Elements never
// set hold nothing the element type allocated.
extern "C" void param_array_free(void *arg)
{
    // For an array parameter, the arg that destroy_params hands over is the kparam_array
    // descriptor, not the first element.
    const struct kparam_array *arr = (const struct kparam_array *)arg;
    if (!arr->ops->free)
        return;
    for (unsigned int i = 0; i < arr->max; i++)
        arr->ops->free((char *)arr->elem + (size_t)arr->elemsize * i);
}

extern "C" const struct kernel_param_ops param_array_ops = {
    .flags = 0, .set = param_array_set, .get = param_array_get, .free = param_array_free,
};
EXPORT_SYMBOL(param_array_ops);

// Lets other code hold off setters while it uses a parameter's variable. It must not be called
// from a set function run by parse_one, which already holds this mutex.
extern "C" void __kernel_param_lock(void)
{
    mutex_lock(&param_lock);
}

extern "C" void __kernel_param_unlock(void)
{
    mutex_unlock(&param_lock);
}

// Releases what the values own, not the params table itself. Types without a free function, such
// as the numeric ones, are passed over.
extern "C" void destroy_params(const struct kernel_param *params, unsigned num)
{
    for (unsigned i = 0; i < num; i++)
        if (params[i].ops->free)
            params[i].ops->free(params[i].arg);
}
