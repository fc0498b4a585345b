#include <gtest/gtest.h>
#include <ctype.h>
#include <string>
#include "host_doubles.h"
#include <tovra/textsearch.h>
#include <tovra/errno.h>
#include <tovra/string.h>

namespace {

// A plain search algorithm for the tests: gathers the blocks, then compares
// at every position from the state's offset on.
struct naive_priv {
    unsigned int len;
    char pattern[32];
};
int destroyed;

struct ts_config *naive_init(const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
    if (len > sizeof(naive_priv::pattern))
        return (struct ts_config *)ERR_PTR(-E2BIG);
    struct ts_config *conf = alloc_ts_config(sizeof(naive_priv), gfp);
    if (IS_ERR(conf))
        return conf;
    auto *p = (naive_priv *)ts_config_priv(conf);
    p->len = len;
    __builtin_memcpy(p->pattern, pattern, len);
    conf->flags = flags;
    return conf;
}

unsigned int naive_find(struct ts_config *conf, struct ts_state *state)
{
    auto *p = (naive_priv *)ts_config_priv(conf);
    std::string text;
    const u8 *blk;
    while (unsigned int n = conf->get_next_block(text.size(), &blk, conf, state))
        text.append((const char *)blk, n);
    bool icase = conf->flags & TS_IGNORECASE;
    for (size_t i = state->offset; i + p->len <= text.size(); i++) {
        size_t j = 0;
        while (j < p->len && (icase ? ::tolower(text[i + j]) == ::tolower(p->pattern[j])
                                    : text[i + j] == p->pattern[j]))
            j++;
        if (j == p->len) {
            state->offset = i + 1;
            return i;
        }
    }
    return UINT_MAX;
}

void naive_destroy(struct ts_config *) { destroyed++; }
void *naive_pattern(struct ts_config *conf) { return ((naive_priv *)ts_config_priv(conf))->pattern; }
unsigned int naive_pattern_len(struct ts_config *conf) { return ((naive_priv *)ts_config_priv(conf))->len; }

struct ts_ops naive_ops = {
    .name = "naive",
    .init = naive_init,
    .find = naive_find,
    .destroy = naive_destroy,
    .get_pattern = naive_pattern,
    .get_pattern_len = naive_pattern_len,
};

struct Registered {
    Registered() { EXPECT_EQ(textsearch_register(&naive_ops), 0); }
    ~Registered() { EXPECT_EQ(textsearch_unregister(&naive_ops), 0); }
};

TEST(textsearch, finds_patterns)
{
    Registered reg;
    struct { const char *pattern, *text; int flags; unsigned int want; } cases[] = {
        { "abc", "xxabcxx", 0, 2 },
        { "abc", "abc", 0, 0 },
        { "abc", "ab", 0, UINT_MAX },
        { "abc", "", 0, UINT_MAX },
        { "ABC", "xxabc", 0, UINT_MAX },
        { "ABC", "xxabc", TS_IGNORECASE, 2 },
        { "a", "bbba", 0, 3 },
        { "aab", "aaab", 0, 1 },
    };
    for (auto &c : cases) {
        struct ts_config *conf = textsearch_prepare("naive", c.pattern, strlen(c.pattern), GFP_KERNEL, c.flags);
        ASSERT_FALSE(IS_ERR(conf));
        EXPECT_EQ(conf->ops, &naive_ops);
        EXPECT_EQ(textsearch_get_pattern_len(conf), strlen(c.pattern));
        struct ts_state state;
        EXPECT_EQ(textsearch_find_continuous(conf, &state, c.text, strlen(c.text)), c.want)
            << c.pattern << " in " << c.text;
        textsearch_destroy(conf);
    }

    // Later matches, with a finish callback after each search.
    struct ts_config *conf = textsearch_prepare("naive", "ab", 2, GFP_KERNEL, 0);
    ASSERT_FALSE(IS_ERR(conf));
    static int finished;
    conf->finish = [](struct ts_config *, struct ts_state *) { finished++; };
    struct ts_state state;
    const char *text = "ab_ab__ab";
    EXPECT_EQ(textsearch_find_continuous(conf, &state, text, 9), 0u);
    EXPECT_EQ(textsearch_next(conf, &state), 3u);
    EXPECT_EQ(textsearch_next(conf, &state), 7u);
    EXPECT_EQ(textsearch_next(conf, &state), UINT_MAX);
    EXPECT_EQ(finished, 4);
    int before = destroyed;
    textsearch_destroy(conf);
    EXPECT_EQ(destroyed, before + 1);
}

TEST(textsearch, registry_errors)
{
    Registered reg;
    struct ts_ops dup = naive_ops;
    EXPECT_EQ(textsearch_register(&dup), -EEXIST);
    EXPECT_EQ(textsearch_unregister(&dup), -ENOENT);
    for (int missing = 0; missing < 5; missing++) {
        struct ts_ops bad = naive_ops;
        bad.name = "other";
        switch (missing) {
        case 0: bad.name = nullptr; break;
        case 1: bad.init = nullptr; break;
        case 2: bad.find = nullptr; break;
        case 3: bad.get_pattern = nullptr; break;
        case 4: bad.get_pattern_len = nullptr; break;
        }
        EXPECT_EQ(textsearch_register(&bad), -EINVAL) << "missing " << missing;
    }

    EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "x", 0, GFP_KERNEL, 0)), -EINVAL);
    EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "0123456789012345678901234567890123", 34, GFP_KERNEL, 0)), -E2BIG);
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "x", 1, GFP_KERNEL, 0)), -ENOMEM);
    host_alloc_fail_countdown = -1;

    int requests = host_request_module_count;
    EXPECT_EQ(PTR_ERR(textsearch_prepare("zzz", "x", 1, GFP_KERNEL, 0)), -ENOENT);
    EXPECT_EQ(host_request_module_count, requests);
    EXPECT_EQ(PTR_ERR(textsearch_prepare("zzz", "x", 1, GFP_KERNEL, TS_AUTOLOAD)), -ENOENT);
    EXPECT_EQ(host_request_module_count, requests + 1);
    EXPECT_STREQ(host_request_module_name, "ts_zzz");
}

// Autoloading: the stand-in loader registers the algorithm on request.
struct ts_ops loaded_ops;
int load_module(const char *name)
{
    if (strcmp(name, "ts_loaded"))
        return -ENOENT;
    loaded_ops = naive_ops;
    loaded_ops.name = "loaded";
    return textsearch_register(&loaded_ops);
}

TEST(textsearch, autoload_registers_and_finds)
{
    host_request_module_hook = load_module;
    struct ts_config *conf = textsearch_prepare("loaded", "b", 1, GFP_KERNEL, TS_AUTOLOAD);
    host_request_module_hook = nullptr;
    ASSERT_FALSE(IS_ERR(conf));
    struct ts_state state;
    EXPECT_EQ(textsearch_find_continuous(conf, &state, "abc", 3), 1u);
    textsearch_destroy(conf);
    EXPECT_EQ(textsearch_unregister(&loaded_ops), 0);
}

} // namespace
