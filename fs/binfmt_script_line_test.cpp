// The "#!" line of a script: interpreter, single argument, and the lines
// that name no interpreter.
#include <gtest/gtest.h>
#include <cstring>
#include <tovra/errno.h>
#include "binfmt_script_line.h"

namespace {

// Runs script_line::parse on a zero-filled 128-byte copy of each sample and keeps the results as
// strings, since the pointers parse returns lead into that local buffer. A table covers accepted
// and refused lines; two further tests cover lines longer than the buffer and a buffer that must
// stay untouched.
struct parsed {
    int err;
    std::string interp, arg;
    bool has_arg;
};

parsed run(const char *text, size_t len)
{
    char buf[128] = {};
    // Text longer than the buffer arrives without a terminator; parse writes its own at byte 127.
    __builtin_memcpy(buf, text, len < sizeof(buf) ? len : sizeof(buf));
    const char *interp = nullptr, *arg = nullptr;
    parsed p = { script_line::parse(buf, sizeof(buf), &interp, &arg), "", "", false };
    if (p.err == 0) {
        p.interp = interp;
        p.has_arg = arg != nullptr;
        if (arg)
            p.arg = arg;
    }
    return p;
}

parsed run(const char *text) { return run(text, __builtin_strlen(text)); }

} // namespace

TEST(binfmt_script_line, table)
{
    struct row {
        const char *text;
        int err;
        const char *interp, *arg;
    };
    const row rows[] = {
        { "#!/bin/sh\necho hi\n", 0, "/bin/sh", nullptr },
        { "#! /usr/bin/tool  two words  \t\nrest", 0, "/usr/bin/tool", "two words" },
        { "#!\t/x\t-f\n", 0, "/x", "-f" },
        { "#!/x -a -b -c", 0, "/x", "-a -b -c" },           // no newline at all
        { "#!relative/path arg\n", 0, "relative/path", "arg" },
        { "#!/x   \n", 0, "/x", nullptr },                   // trailing blanks only
        { "#!   \n/bin/sh\n", -ENOEXEC, nullptr, nullptr },  // marker and blanks only
        { "#!\n", -ENOEXEC, nullptr, nullptr },
        { "#!", -ENOEXEC, nullptr, nullptr },
        { "#/bin/sh\n", -ENOEXEC, nullptr, nullptr },
        { "!#/bin/sh\n", -ENOEXEC, nullptr, nullptr },
        { "\x7f" "ELF", -ENOEXEC, nullptr, nullptr },
    };
    for (const row &r : rows) {
        parsed p = run(r.text);
        EXPECT_EQ(p.err, r.err) << r.text;
        // Refused rows have a null interp, which must not reach the string comparison below.
        if (r.err || p.err)
            continue;
        EXPECT_EQ(p.interp, r.interp) << r.text;
        EXPECT_EQ(p.has_arg, r.arg != nullptr) << r.text;
        // The argument is compared only when one is expected; has_arg has already told a missing
        // one from an empty one.
        if (r.arg) {
            EXPECT_EQ(p.arg, r.arg) << r.text;
        }
    }
}

TEST(binfmt_script_line, a_long_line_is_cut_at_the_buffer_end)
{
    // 200 characters: the argument keeps what lies in the first 127 bytes.
    std::string line = "#!/bin/interp ";
    while (line.size() < 200)
        line += 'a';
    parsed p = run(line.c_str(), line.size());
    ASSERT_EQ(p.err, 0);
    EXPECT_EQ(p.interp, "/bin/interp");
    // The prefix is 14 characters long, so 127 - 14 = 113 of the 'a's remain.
    EXPECT_EQ(p.arg.size(), 127u - __builtin_strlen("#!/bin/interp "));

    // An interpreter name that alone fills the buffer.
    std::string name = "#!/";
    while (name.size() < 200)
        name += 'n';
    p = run(name.c_str(), name.size());
    ASSERT_EQ(p.err, 0);
    // Bytes 2 to 126 hold the name: 127 bytes before the terminator, less the two of the marker.
    EXPECT_EQ(p.interp.size(), 125u);
    EXPECT_FALSE(p.has_arg);
}

TEST(binfmt_script_line, a_file_that_is_not_a_script_is_left_alone)
{
    char buf[128];
    __builtin_memset(buf, 'x', sizeof(buf));
    buf[0] = '#';
    const char *i, *a;
    EXPECT_EQ(script_line::parse(buf, sizeof(buf), &i, &a), -ENOEXEC);
    for (char c : buf)
        if (c != 'x' && c != '#') {
            FAIL() << "changed";
        }
    // Byte 127 is where parse cuts a script's line, so an 'x' here shows that the marker is
    // checked before anything is written.
    EXPECT_EQ(buf[127], 'x');
}
