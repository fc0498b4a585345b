// The output helpers of sequential files: an append must leave one byte of
// the buffer free, else the buffer is marked overflowed.
#include <tovra/ktest.h>
#include <tovra/seq_file.h>
#include <tovra/string.h>

KTEST(seq_file, appends_keep_one_byte_free)
{
    char buf[8];
    struct seq_file m = { buf, sizeof(buf), 0, 0 };

    KEXPECT_EQ(seq_puts(&m, "1234567"), 0);
    KEXPECT_EQ(m.count, 7u);
    KEXPECT_EQ(seq_puts(&m, ""), 0);
    KEXPECT_EQ(seq_printf(&m, "%d", 8), -1, "the 8th byte would fill the buffer");
    KEXPECT_EQ(m.count, sizeof(buf));
    KEXPECT_EQ(seq_putc(&m, 'x'), -1);

    m.count = 7;
    KEXPECT_EQ(seq_putc(&m, '8'), 0, "putc may use the last byte");
    KEXPECT(memcmp(buf, "12345678", 8) == 0);

    m.count = 0;
    KEXPECT_EQ(seq_printf(&m, "%s:%3d", "ab", 5), 0);
    KEXPECT_EQ(m.count, 6u);
    KEXPECT(memcmp(buf, "ab:  5", 6) == 0);
    KEXPECT_EQ(seq_puts(&m, "cd"), -1);
    KEXPECT_EQ(m.count, sizeof(buf));
}
