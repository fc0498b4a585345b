// The character-set registry: the built-in default table, lookups by name
// and alias, double registration, and removal.
#include <tovra/ktest.h>
#include <tovra/nls.h>
#include <tovra/module.h>
#include <tovra/errno.h>

namespace {

int test_uni2char(wchar16_t uni, unsigned char *out, int boundlen)
{
    return -EINVAL;
}

int test_char2uni(const unsigned char *raw, int boundlen, wchar16_t *uni)
{
    return -EINVAL;
}

} // namespace

KTEST(nls, default_table)
{
    struct nls_table *t = load_nls("default");
    KASSERT(t != nullptr);
    KEXPECT(t->owner == nullptr);
    wchar16_t u = 0;
    unsigned char b = 0xE9, out[2] = {};
    KEXPECT_EQ(t->char2uni(&b, 1, &u), 1);
    KEXPECT_EQ(u, 0xE9);
    b = 0;
    KEXPECT_EQ(t->char2uni(&b, 1, &u), -EINVAL, "byte 0 is no character");
    KEXPECT_EQ(t->uni2char(0xFF, out, 2), 1);
    KEXPECT_EQ(out[0], 0xFF);
    KEXPECT_EQ(t->uni2char(0x100, out, 2), -EINVAL);
    KEXPECT_EQ(t->uni2char(0x41, out, 0), -ENAMETOOLONG);
    KEXPECT_EQ(nls_tolower(t, 'Q'), 'q');
    KEXPECT_EQ(nls_toupper(t, 'q'), 'Q');
    KEXPECT_EQ(nls_tolower(t, 0xC9), 0xC9, "only ASCII letters change case");
    unload_nls(t);
    unload_nls(nullptr);
    // Without a "utf8" table the default one stands in.
    KEXPECT(load_nls_default() != nullptr);
}

KTEST(nls, register_find_unregister)
{
    static struct nls_table table = {
        .charset = "ktest-set",
        .alias = "ktest-alias",
        .uni2char = test_uni2char,
        .char2uni = test_char2uni,
        .charset2lower = nullptr,
        .charset2upper = nullptr,
        .owner = nullptr,
        .next = nullptr,
    };
    KEXPECT(load_nls("ktest-set") == nullptr);
    KEXPECT_EQ(register_nls(&table), 0);
    KEXPECT_EQ(register_nls(&table), -EBUSY, "already on the list");
    KEXPECT(load_nls("ktest-set") == &table);
    KEXPECT(load_nls("ktest-alias") == &table);
    KEXPECT(load_nls("ktest") == nullptr, "names compare whole");
    KEXPECT(load_nls("default") != &table, "the default table is still found");
    KEXPECT_EQ(unregister_nls(&table), 0);
    KEXPECT_EQ(unregister_nls(&table), -EINVAL);
    KEXPECT(load_nls("ktest-set") == nullptr);
    KEXPECT_EQ(register_nls(&table), 0, "registered again after removal");
    KEXPECT_EQ(unregister_nls(&table), 0);

    // The default table ends the list, so its next is null like a new
    // table's: registering it again is refused and leaves it as it was.
    static struct module other;
    struct nls_table *def = load_nls("default");
    KASSERT(def != nullptr);
    KEXPECT_EQ(__register_nls(def, &other), -EBUSY);
    KEXPECT(def->owner == nullptr, "owner %p", def->owner);
    def->owner = nullptr;
    unload_nls(def);
}
