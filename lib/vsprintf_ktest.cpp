// The formatter and parsers as the kernel build compiles them (freestanding,
// optimised, libgcc for 64-bit arithmetic): a few results whose code paths
// differ most from the host build.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/string.h>

KTEST(fmt, formats_wide_and_extended_values)
{
    char buf[64];
    static const u8 v6[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4 };

    KEXPECT_EQ(snprintf(buf, sizeof(buf), "%llu", ~0ULL), 20);
    KEXPECT(!strcmp(buf, "18446744073709551615"), "got '%s'", buf);
    snprintf(buf, sizeof(buf), "%lld|%#llx|%-5d|", LLONG_MIN, 0x123456789aULL, -7);
    KEXPECT(!strcmp(buf, "-9223372036854775808|0x123456789a|-7   |"), "got '%s'", buf);
    snprintf(buf, sizeof(buf), "%pI6c %p", v6, (void *)0xc0001000);
    KEXPECT(!strcmp(buf, "::ffff:1.2.3.4 c0001000"), "got '%s'", buf);
    KEXPECT_EQ(snprintf(buf, 4, "%s", "truncated"), 9);
    KEXPECT(!strcmp(buf, "tru"), "got '%s'", buf);
}

KTEST(fmt, parses_numbers)
{
    unsigned long long u = 0;
    long long s = 0;
    int a = 0;
    char word[8];

    KEXPECT_EQ(kstrtoull("18446744073709551615", 10, &u), 0);
    KEXPECT(u == ~0ULL);
    KEXPECT_EQ(kstrtoull("18446744073709551616", 10, &u), -ERANGE);
    KEXPECT_EQ(kstrtoll("-9223372036854775808", 0, &s), 0);
    KEXPECT(s == LLONG_MIN);
    KEXPECT_EQ(sscanf("0x1f word", "%i %7s", &a, word), 2);
    KEXPECT_EQ(a, 31);
    KEXPECT_EQ(memparse("2G", nullptr), 2147483648ULL);
}
