#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <tovra/ucs2_string.h>

TEST(ucs2, lengths)
{
    const ucs2_char_t s[] = { 'a', 0x00e9, 0xffff, 'z', 0 };
    EXPECT_EQ(ucs2_strlen(s), 4ul);
    EXPECT_EQ(ucs2_strnlen(s, 10), 4ul);
    EXPECT_EQ(ucs2_strnlen(s, 2), 2ul);
    EXPECT_EQ(ucs2_strnlen(s, 0), 0ul);
    EXPECT_EQ(ucs2_strsize(s, 100), 8ul);   // bytes, without the zero unit
    EXPECT_EQ(ucs2_strsize(s, 5), 4ul);     // an odd byte count rounds down
    const ucs2_char_t empty[] = { 0 };
    EXPECT_EQ(ucs2_strlen(empty), 0ul);

    // No unit at or past maxlength is read: the string runs into a guard page.
    long page = sysconf(_SC_PAGESIZE);
    char *map = (char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mprotect(map + page, page, PROT_NONE);
    ucs2_char_t *tail = (ucs2_char_t *)(map + page) - 3;
    tail[0] = tail[1] = tail[2] = 'x';
    EXPECT_EQ(ucs2_strnlen(tail, 3), 3ul);
    EXPECT_EQ(ucs2_strsize(tail, 6), 6ul);
    EXPECT_EQ(ucs2_strsize(tail, 7), 6ul);
    munmap(map, 2 * page);
}

TEST(ucs2, compare)
{
    const ucs2_char_t abc[] = { 'a', 'b', 'c', 0 };
    const ucs2_char_t abd[] = { 'a', 'b', 'd', 0 };
    const ucs2_char_t ab[] = { 'a', 'b', 0 };
    const ucs2_char_t hi[] = { 'a', 0x8000, 0 };
    struct {
        const ucs2_char_t *a, *b;
        size_t len;
        int want;
    } cases[] = {
        { abc, abc, 10, 0 }, { abc, abd, 10, -1 }, { abd, abc, 10, 1 }, { abc, abd, 2, 0 },
        { ab, abc, 10, -1 }, { abc, ab, 10, 1 }, { abc, abd, 0, 0 },
        { hi, abc, 10, 1 },     // units compare unsigned
    };
    for (auto &c : cases)
        EXPECT_EQ(ucs2_strncmp(c.a, c.b, c.len), c.want) << c.len;
}
