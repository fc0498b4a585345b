/*
 * Host tests of kernel parameter handling: how a command line is cut into words, how a word finds
 * its table entry, and how the typed set and get callbacks convert, store, show and refuse values.
 * The parser tests go through small wrappers that copy the text into a writable buffer, because
 * words are cut in place. Most checks compare return codes, stored values and shown text with
 * tables of expected results. The string tests switch host_slab_available between the early and
 * the running state and use the length of kmalloced_params to see which copies are still alive.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <tovra/kernel.h>
#include <tovra/moduleparam.h>
#include <tovra/string.h>
#include <tovra/list.h>
#include "host_doubles.h"

// Gains one node for each string copy that param_set_charp allocates and loses it when the copy is
// freed, so its length before and after a step shows leaks and missing frees.
extern "C" struct list_head kmalloced_params;

namespace {

// One parsed word. has_val separates "b=", which has an empty value, from "b", which has none; val
// is empty in both cases.
struct word { std::string name; std::string val; bool has_val; };

std::vector<word> split(const char *text)
{
    // The words are copied into strings because next_arg hands out pointers into buf, which the
    // next call of split overwrites.
    std::vector<word> out;
    static char buf[512];
    // The copy stops one byte short of the end, and a static array starts zeroed, so the last byte
    // stays NUL even for text that fills the buffer.
    strncpy(buf, text, sizeof(buf) - 1);
    // Leading blanks are skipped here, before the first next_arg. The blanks after a word are
    // next_arg's to skip, or the loop would find an extra empty word at the end of "  lead   trail
    // ".
    char *args = skip_spaces(buf);
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        out.push_back({ param, val ? val : "", val != nullptr });
    }
    return out;
}

TEST(params, next_arg_splits_words_names_and_values)
{
    // Only the first equals sign splits, so "k=v=w" gives k and "v=w". Quotes may enclose the
    // value or the whole word and are removed either way, and an unclosed quote runs to the end of
    // the text.
    struct { const char *text; std::vector<word> want; } cases[] = {
        { "a b=c", { { "a", "", false }, { "b", "c", true } } },
        { "b= c", { { "b", "", true }, { "c", "", false } } },
        { "x=\"one two\" y", { { "x", "one two", true }, { "y", "", false } } },
        { "\"q=1 2\" z", { { "q", "1 2", true }, { "z", "", false } } },
        { "k=v=w", { { "k", "v=w", true } } },
        { "  lead   trail  ", { { "lead", "", false }, { "trail", "", false } } },
        { "\"unterminated value", { { "unterminated value", "", false } } },
    };
    for (auto &c : cases) {
        auto got = split(c.text);
        // The sizes must match before the loop below, which indexes want by the positions of got.
        ASSERT_EQ(got.size(), c.want.size()) << c.text;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].name, c.want[i].name) << c.text;
            EXPECT_EQ(got[i].has_val, c.want[i].has_val) << c.text;
            EXPECT_EQ(got[i].val, c.want[i].val) << c.text;
        }
    }
}

// Targets of the table below. They keep their values from one test to the next, so a test sets the
// ones it checks before it parses.
bool flag;
int number;
// The fourth field is the level. some_flag at -1 is applied by a pass over -1 to -1, and a_number
// at 3 only by a pass whose range includes 3.
const kernel_param test_params[] = {
    { "some_flag", &param_ops_bool, 0644, -1, { &flag } },
    { "a_number", &param_ops_int, 0644, 3, { &number } },
};

std::vector<std::string> unknown_seen;
// Returning 0 lets parse_args go on with the next word. The words are kept in the form
// "name=value", or the bare name when val is null.
int record_unknown(char *param, char *val, const char *doing)
{
    unknown_seen.push_back(std::string(param) + (val ? "=" + std::string(val) : ""));
    return 0;
}

// Runs one pass over the levels min to max. Without with_unknown there is no handler, and an
// unmatched word becomes an error instead of being recorded.
int parse(const char *text, s16 min, s16 max, bool with_unknown = true)
{
    static char buf[256];
    strncpy(buf, text, sizeof(buf) - 1);
    return parse_args("test", buf, test_params, 2, min, max, with_unknown ? record_unknown : nullptr);
}

TEST(params, parse_args_applies_words_by_name_and_level)
{
    flag = false;
    number = 0;
    unknown_seen.clear();
    // Dashes match underscores; a bare bool is true; level 3 is skipped
    // outside its pass.
    EXPECT_EQ(parse("some-flag a_number=7 other=1", -1, -1), 0);
    EXPECT_TRUE(flag);
    EXPECT_EQ(number, 0);
    // a_number is absent from this list although its value was not applied: a name that is in the
    // table but at another level is skipped, not reported as unknown.
    EXPECT_EQ(unknown_seen, std::vector<std::string>{ "other=1" });
    EXPECT_EQ(parse("a_number=0x10", 3, 3), 0);
    // The text was "0x10", so the base comes from the prefix.
    EXPECT_EQ(number, 16);
}

TEST(params, parse_args_reports_errors_and_stops)
{
    number = 5;
    EXPECT_EQ(parse("a_number", 3, 3), -EINVAL);           // a value is required
    EXPECT_EQ(parse("a_number=x", 3, 3), -EINVAL);
    EXPECT_EQ(parse("a_number=99999999999", 3, 3), -ERANGE);
    // None of the three refused values reached the variable: it still holds the 5 set at the
    // start.
    EXPECT_EQ(number, 5);
    EXPECT_EQ(parse("nobody=1", -1, -1, false), -ENOENT);
    EXPECT_EQ(parse("some_flag=maybe", -1, -1), -EINVAL);
}

TEST(params, parameq_treats_dash_and_underscore_alike)
{
    EXPECT_TRUE(parameq("a-b_c", "a_b-c"));
    EXPECT_FALSE(parameq("a_b", "a_bc"));
    // Only the first four characters count: "abc_" and "abc-" are equal, and the differing x and y
    // lie past the limit.
    EXPECT_TRUE(parameqn("abc_x", "abc-y", 4));
    // A word starting with a whole entry name, dashes as underscores; the
    // length is the name's.
    struct {
        const char *word, *name;
        bool match;
        size_t len;
    } cases[] = {
        { "console=ttyS0", "console=", true, 8 },
        { "no-hlt", "no_hlt", true, 6 },
        { "no_hltx", "no-hlt", true, 6 },
        { "no", "no_hlt", false, 0 },
        { "quiet", "quieter", false, 0 },
        { "xquiet", "quiet", false, 0 },
    };
    for (auto &c : cases) {
        // 99 is a filler that no row expects, so a match that fails to store the length shows up.
        // After a mismatch the length is not checked.
        size_t len = 99;
        EXPECT_EQ(parameq_start(c.word, c.name, &len), c.match) << c.word << " " << c.name;
        if (c.match) {
            EXPECT_EQ(len, c.len) << c.word;
        }
    }
}

}  // namespace

// The standard types: each value parsed, stored in the variable's own width
// and shown back in the type's format; out-of-range and malformed values
// refused, the variable left alone.
TEST(params, standard_types_store_and_show)
{
    u8 b = 7;
    s16 sh = 7;
    u16 us = 7;
    long l = 7;
    unsigned long ul = 7;
    bool inv = false;
    int bi = 7;
    // The rows run in order on the same variables, so a refused value must show what the row
    // before it left: 256 for the byte still shows 255. The ulong rows expect a 32-bit unsigned
    // long, where 4294967295 is the largest value and one more is -ERANGE. A null val stands for a
    // bare word without an equals sign, which bint takes as true.
    struct { const char *name; const struct kernel_param_ops *ops; void *arg; const char *val;
             int ret; const char *shown; } cases[] = {
        { "byte", &param_ops_byte, &b, "255", 0, "255" },
        { "byte", &param_ops_byte, &b, "256", -ERANGE, "255" },
        { "byte", &param_ops_byte, &b, "0x10", 0, "16" },
        { "short", &param_ops_short, &sh, "-32768", 0, "-32768" },
        { "short", &param_ops_short, &sh, "32768", -ERANGE, "-32768" },
        { "ushort", &param_ops_ushort, &us, "65535", 0, "65535" },
        { "ushort", &param_ops_ushort, &us, "-1", -EINVAL, "65535" },
        { "long", &param_ops_long, &l, "-2147483648", 0, "-2147483648" },
        { "long", &param_ops_long, &l, "12x", -EINVAL, "-2147483648" },
        { "ulong", &param_ops_ulong, &ul, "4294967295", 0, "4294967295" },
        { "ulong", &param_ops_ulong, &ul, "4294967296", -ERANGE, "4294967295" },
        // The variable holds the negation; the file shows the value given.
        { "invbool", &param_ops_invbool, &inv, "y", 0, "Y" },
        { "invbool", &param_ops_invbool, &inv, "0", 0, "N" },
        { "invbool", &param_ops_invbool, &inv, "maybe", -EINVAL, "N" },
        { "bint", &param_ops_bint, &bi, "Y", 0, "1" },
        { "bint", &param_ops_bint, &bi, nullptr, 0, "1" },
        { "bint", &param_ops_bint, &bi, "n", 0, "0" },
    };
    for (auto &c : cases) {
        struct kernel_param kp = {};
        kp.name = c.name;
        kp.ops = c.ops;
        kp.arg = c.arg;
        EXPECT_EQ(c.ops->set(c.val, &kp), c.ret) << c.name << " " << (c.val ? c.val : "(none)");
        char buf[64] = {};
        // get runs after failed sets too, which is how the table proves that the old value
        // survived.
        EXPECT_GT(c.ops->get(buf, &kp), 0);
        EXPECT_STREQ(buf, c.shown) << c.name << " " << (c.val ? c.val : "(none)");
    }
    // The variable is read directly because get negates it back: the accepted "0" shows as N but
    // is stored as true.
    EXPECT_TRUE(inv) << "the last good invbool value was 0";
}

// A string parameter takes at most maxlen - 1 characters and shows at most
// maxlen bytes.
TEST(params, copied_string_respects_its_buffer)
{
    char text[6] = "init";
    // The limit includes the NUL. With 6 bytes "hello" fits exactly, while "hello!" would need 7
    // and is refused before anything is written.
    struct kparam_string kps = { sizeof(text), text };
    struct kernel_param kp = {};
    kp.name = "s";
    kp.ops = &param_ops_string;
    kp.str = &kps;
    EXPECT_EQ(param_ops_string.set("hello", &kp), 0);
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ(param_ops_string.set("hello!", &kp), -ENOSPC);
    EXPECT_STREQ(text, "hello");
    char buf[16];
    EXPECT_EQ(param_ops_string.get(buf, &kp), 5);
    EXPECT_STREQ(buf, "hello");
}

namespace {

size_t kmalloced_count()
{
    size_t n = 0;
    for (struct list_head *p = kmalloced_params.next; p != &kmalloced_params; p = p->next)
        n++;
    return n;
}

// Sets host_slab_available for one scope and puts the earlier value back in the destructor, so a
// test that leaves early does not change the state for the tests after it.
struct slab_state {
    explicit slab_state(bool on) : saved(host_slab_available) { host_slab_available = on; }
    ~slab_state() { host_slab_available = saved; }
    bool saved;
};

} // namespace

// Before the slab works a string points into the command line; afterwards
// each value is a copy of its own, the one it replaces freed, and a string
// that was never copied is never freed.
TEST(params, charp_copies_after_start_up_and_frees_only_its_copies)
{
    char *s = nullptr;
    struct kernel_param kp = {};
    kp.name = "s";
    kp.ops = &param_ops_charp;
    kp.arg = &s;
    char cmdline[] = "boot";
    {
        slab_state slab(false);
        EXPECT_EQ(param_set_charp(cmdline, &kp), 0);
        // The pointer itself is compared: with the slab off, no copy is made and s is the caller's
        // buffer.
        EXPECT_EQ(s, cmdline);
    }
    slab_state slab(true);
    // Counting is relative to this point, so copies left by anything that ran earlier do not
    // matter.
    size_t before = kmalloced_count();
    char first[] = "first";
    EXPECT_EQ(param_set_charp(first, &kp), 0);
    EXPECT_NE(s, first);
    EXPECT_STREQ(s, "first");
    EXPECT_EQ(kmalloced_count(), before + 1);
    EXPECT_EQ(param_set_charp("second", &kp), 0);
    EXPECT_STREQ(s, "second");
    // The second set adds one copy and frees the first, so the total stays one above the start.
    EXPECT_EQ(kmalloced_count(), before + 1) << "the first copy was not freed";
    char buf[64];
    EXPECT_EQ(param_ops_charp.get(buf, &kp), 6);
    EXPECT_STREQ(buf, "second");

    // A failed copy keeps the old value.
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(param_set_charp("third", &kp), -ENOMEM);
    host_alloc_fail_countdown = -1;
    EXPECT_STREQ(s, "second");

    param_free_charp(&s);
    EXPECT_EQ(kmalloced_count(), before);
    // s now points at a local array that is not on the list. Freeing it must leave the count
    // alone, as the array never came from the allocator.
    s = cmdline;
    param_free_charp(&s);
    EXPECT_EQ(kmalloced_count(), before);
}

TEST(params, charp_takes_at_most_1024_characters)
{
    slab_state slab(true);
    char *s = nullptr;
    struct kernel_param kp = {};
    kp.name = "s";
    kp.ops = &param_ops_charp;
    kp.arg = &s;
    // One string exactly at the limit and one a single character over it; the NUL is not part of
    // the 1024.
    std::string fits(1024, 'a'), too_long(1025, 'b');
    EXPECT_EQ(param_set_charp(fits.c_str(), &kp), 0);
    EXPECT_EQ(param_set_charp(too_long.c_str(), &kp), -ENOSPC);
    EXPECT_EQ(std::string(s), fits);
    param_free_charp(&s);
}

namespace {

// An array parameter with room for three ints. Elements start at 7 and the count at 9, which is
// more than the capacity, so anything a set leaves untouched is visible. arr points at the
// object's own members and kp at arr, so a copied object would still refer to the original.
struct int_array {
    int elem[3] = { 7, 7, 7 };
    unsigned int num = 9;
    struct kparam_array arr = { 3, sizeof(int), &num, &param_ops_int, elem };
    struct kernel_param kp = {};
    int_array()
    {
        kp.name = "arr";
        kp.ops = &param_array_ops;
        kp.arr = &arr;
    }
    int set(const char *text)
    {
        // param_array_set cuts the text at the commas, so it gets a writable copy and not the
        // caller's literal.
        char buf[64];
        strncpy(buf, text, sizeof(buf) - 1);
        buf[sizeof(buf) - 1] = 0;
        // The array calls are made with the parameter lock held, in get as well as here.
        __kernel_param_lock();
        int ret = param_array_set(buf, &kp);
        __kernel_param_unlock();
        return ret;
    }
    std::string get()
    {
        static char page[4096];
        __kernel_param_lock();
        int n = param_array_get(page, &kp);
        __kernel_param_unlock();
        EXPECT_EQ(n, (int)strlen(page));
        return page;
    }
};

} // namespace

// Each piece goes to the element type; the first error stops the walk with
// the elements before it set; a fourth element for three is refused.
TEST(params, array_sets_elements_until_the_first_error)
{
    // num counts the elements stored before the walk ended, on failure too. "4,5,6,7" stores three
    // and then fails for lack of room; "11," stores 11 and then fails on the empty piece after the
    // comma.
    struct { const char *val; int ret; unsigned int num; const char *shown; } cases[] = {
        { "1,2,3", 0, 3, "1,2,3" },
        { "0x10", 0, 1, "16" },
        { "4,5,6,7", -EINVAL, 3, "4,5,6" },
        { "8,x,9", -EINVAL, 1, "8" },
        { "10,99999999999", -ERANGE, 1, "10" },
        { "", -EINVAL, 0, "" },
        { "11,", -EINVAL, 1, "11" },
    };
    for (auto &c : cases) {
        // A new object for each row, so no element or count carries over from the row before.
        int_array a;
        EXPECT_EQ(a.set(c.val), c.ret) << c.val;
        EXPECT_EQ(a.num, c.num) << c.val;
        EXPECT_EQ(a.get(), c.shown) << c.val;
    }
}

// Without a count the whole capacity is shown; a count is not needed to set.
TEST(params, array_without_count_shows_every_element)
{
    int_array a;
    a.arr.num = nullptr;
    EXPECT_EQ(a.set("1,2"), 0);
    // The set changed two elements; the third still holds its starting 7 and is shown because no
    // count limits the output.
    EXPECT_EQ(a.get(), "1,2,7");
}

// Many elements never write past the page that the reader gave.
TEST(params, array_text_stays_inside_one_page)
{
    static int elem[500];
    // Each value prints as 11 characters, or 12 with its comma, so 500 of them need about 6000
    // bytes, well over one page.
    for (int &e : elem)
        e = -1000000000;
    struct kparam_array arr = { 500, sizeof(int), nullptr, &param_ops_int, elem };
    struct kernel_param kp = {};
    kp.name = "big";
    kp.ops = &param_array_ops;
    kp.arr = &arr;
    // The 16 bytes past the page are guards: a 'G' still at index 4096 shows that nothing was
    // written beyond the NUL at 4095.
    static char page[4096 + 16];
    memset(page, 'G', sizeof(page));
    __kernel_param_lock();
    int n = param_array_get(page, &kp);
    __kernel_param_unlock();
    EXPECT_EQ(n, 4095);
    EXPECT_EQ(page[4095], '\0');
    EXPECT_EQ(page[4096], 'G');
}

// Before the slab works each string element points at its own piece of
// the command line.
TEST(params, array_of_strings_before_start_up_points_at_the_pieces)
{
    slab_state slab(false);
    char *names[3] = {};
    unsigned int num = 0;
    struct kparam_array arr = { 3, sizeof(char *), &num, &param_ops_charp, names };
    struct kernel_param kp = {};
    kp.name = "names";
    kp.ops = &param_array_ops;
    kp.arr = &arr;
    char val[] = "alpha,beta";
    __kernel_param_lock();
    EXPECT_EQ(param_array_set(val, &kp), 0);
    __kernel_param_unlock();
    EXPECT_EQ(num, 2u);
    // The first element is the start of val itself, and the comma after "alpha" has become its
    // NUL.
    EXPECT_EQ(names[0], val);
    EXPECT_STREQ(names[0], "alpha");
    EXPECT_STREQ(names[1], "beta");
}

// Freeing an array of strings frees each copy it made.
TEST(params, array_of_strings_frees_each_copy)
{
    slab_state slab(true);
    char *names[3] = {};
    unsigned int num = 0;
    struct kparam_array arr = { 3, sizeof(char *), &num, &param_ops_charp, names };
    struct kernel_param kp = {};
    kp.name = "names";
    kp.ops = &param_array_ops;
    kp.arr = &arr;
    size_t before = kmalloced_count();
    char val[] = "alpha,beta";
    __kernel_param_lock();
    EXPECT_EQ(param_array_set(val, &kp), 0);
    __kernel_param_unlock();
    EXPECT_EQ(num, 2u);
    EXPECT_STREQ(names[0], "alpha");
    EXPECT_STREQ(names[1], "beta");
    EXPECT_EQ(kmalloced_count(), before + 2);
    // free takes the kparam_array, not the kernel_param, and hands each element to the element
    // type's own free.
    param_array_ops.free(&arr);
    EXPECT_EQ(kmalloced_count(), before);
}

// A write of fewer values than the last one leaves copies past the new
// count; freeing the array frees those too.
TEST(params, array_of_strings_frees_copies_past_a_shorter_write)
{
    slab_state slab(true);
    char *names[3] = {};
    unsigned int num = 0;
    struct kparam_array arr = { 3, sizeof(char *), &num, &param_ops_charp, names };
    struct kernel_param kp = {};
    kp.name = "names";
    kp.ops = &param_array_ops;
    kp.arr = &arr;
    size_t before = kmalloced_count();
    char three[] = "alpha,beta,gamma", one[] = "delta";
    __kernel_param_lock();
    EXPECT_EQ(param_array_set(three, &kp), 0);
    EXPECT_EQ(param_array_set(one, &kp), 0);
    __kernel_param_unlock();
    EXPECT_EQ(num, 1u);
    EXPECT_STREQ(names[0], "delta");
    // "delta" replaced and freed "alpha", while "beta" and "gamma" stay allocated beyond the count
    // of 1: three copies in all. A free that stopped at num would leak two of them.
    EXPECT_EQ(kmalloced_count(), before + 3);
    param_array_ops.free(&arr);
    EXPECT_EQ(kmalloced_count(), before);
}
