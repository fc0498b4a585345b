#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <tovra/kernel.h>
#include <tovra/moduleparam.h>
#include <tovra/string.h>

namespace {

struct word { std::string name; std::string val; bool has_val; };

std::vector<word> split(const char *text)
{
    std::vector<word> out;
    static char buf[512];
    strncpy(buf, text, sizeof(buf) - 1);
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
        ASSERT_EQ(got.size(), c.want.size()) << c.text;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].name, c.want[i].name) << c.text;
            EXPECT_EQ(got[i].has_val, c.want[i].has_val) << c.text;
            EXPECT_EQ(got[i].val, c.want[i].val) << c.text;
        }
    }
}

bool flag;
int number;
const kernel_param test_params[] = {
    { "some_flag", &param_ops_bool, 0644, -1, { &flag } },
    { "a_number", &param_ops_int, 0644, 3, { &number } },
};

std::vector<std::string> unknown_seen;
int record_unknown(char *param, char *val, const char *doing)
{
    unknown_seen.push_back(std::string(param) + (val ? "=" + std::string(val) : ""));
    return 0;
}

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
    EXPECT_EQ(unknown_seen, std::vector<std::string>{ "other=1" });
    EXPECT_EQ(parse("a_number=0x10", 3, 3), 0);
    EXPECT_EQ(number, 16);
}

TEST(params, parse_args_reports_errors_and_stops)
{
    number = 5;
    EXPECT_EQ(parse("a_number", 3, 3), -EINVAL);           // a value is required
    EXPECT_EQ(parse("a_number=x", 3, 3), -EINVAL);
    EXPECT_EQ(parse("a_number=99999999999", 3, 3), -ERANGE);
    EXPECT_EQ(number, 5);
    EXPECT_EQ(parse("nobody=1", -1, -1, false), -ENOENT);
    EXPECT_EQ(parse("some_flag=maybe", -1, -1), -EINVAL);
}

TEST(params, parameq_treats_dash_and_underscore_alike)
{
    EXPECT_TRUE(parameq("a-b_c", "a_b-c"));
    EXPECT_FALSE(parameq("a_b", "a_bc"));
    EXPECT_TRUE(parameqn("abc_x", "abc-y", 4));
}

}  // namespace
