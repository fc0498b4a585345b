// The registry of character-set tables: found by name or alias, the
// module of a missing one requested on demand, and the built-in "default"
// table (bytes 0x01-0xFF as U+0001-U+00FF).
#include <tovra/nls.h>
#include <tovra/module.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/errno.h>

namespace {

struct case_map {
    unsigned char m[256];
};

// Only the ASCII letters change case in the default table.
constexpr case_map make_case_map(bool lower)
{
    case_map c = {};
    for (int i = 0; i < 256; i++) {
        int v = i;
        if (lower && i >= 'A' && i <= 'Z')
            v = i + ('a' - 'A');
        if (!lower && i >= 'a' && i <= 'z')
            v = i - ('a' - 'A');
        c.m[i] = (unsigned char)v;
    }
    return c;
}

constexpr case_map default_lower = make_case_map(true);
constexpr case_map default_upper = make_case_map(false);
static_assert(default_lower.m['Q'] == 'q' && default_upper.m['q'] == 'Q' &&
              default_lower.m[0xC0] == 0xC0);

} // namespace

extern "C" {

static int uni2char(wchar16_t uni, unsigned char *out, int boundlen)
{
    if (boundlen <= 0)
        return -ENAMETOOLONG;
    // Only the first page has a mapping: the byte is the code point.
    if (uni == 0 || uni > 0xFF)
        return -EINVAL;
    out[0] = (unsigned char)uni;
    return 1;
}

static int char2uni(const unsigned char *rawstring, int boundlen, wchar16_t *uni)
{
    if (boundlen <= 0)
        return -EINVAL;
    *uni = rawstring[0];
    return *uni ? 1 : -EINVAL;
}

struct nls_table default_table = {
    .charset = "default",
    .alias = nullptr,
    .uni2char = uni2char,
    .char2uni = char2uni,
    .charset2lower = default_lower.m,
    .charset2upper = default_upper.m,
    .owner = nullptr,
    .next = nullptr,
};

// The registry, default table first; guarded by nls_lock.
static struct nls_table *tables = &default_table;
DEFINE_SPINLOCK(nls_lock);

int __register_nls(struct nls_table *nls, struct module *owner)
{
    if (nls->next)
        return -EBUSY;
    spin_guard g(&nls_lock);
    // The last table on the list has no next either: a registered table's
    // owner is never touched, or lookups would pin another module.
    for (struct nls_table *t = tables; t; t = t->next)
        if (t == nls)
            return -EBUSY;
    nls->owner = owner;
    nls->next = tables;
    tables = nls;
    return 0;
}

int unregister_nls(struct nls_table *nls)
{
    spin_guard g(&nls_lock);
    for (struct nls_table **tmp = &tables; *tmp; tmp = &(*tmp)->next) {
        if (nls == *tmp) {
            *tmp = nls->next;
            nls->next = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}

static struct nls_table *find_nls(const char *charset)
{
    spin_guard g(&nls_lock);
    struct nls_table *nls;
    for (nls = tables; nls; nls = nls->next) {
        if (!strcmp(nls->charset, charset))
            break;
        if (nls->alias && !strcmp(nls->alias, charset))
            break;
    }
    if (nls && !try_module_get(nls->owner))
        nls = nullptr;
    return nls;
}

struct nls_table *load_nls(const char *charset)
{
    struct nls_table *nls = find_nls(charset);
    if (nls)
        return nls;
    // Whatever the loader says, a table may have appeared meanwhile.
    request_module("nls_%s", charset);
    return find_nls(charset);
}

void unload_nls(struct nls_table *nls)
{
    if (nls)
        module_put(nls->owner);
}

struct nls_table *load_nls_default(void)
{
    struct nls_table *nls = load_nls("utf8");
    return nls ? nls : &default_table;
}

} // extern "C"
