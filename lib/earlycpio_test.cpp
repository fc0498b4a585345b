#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <random>
#include <string>
#include <tovra/earlycpio.h>
#include <tovra/string.h>

namespace {

struct entry_spec {
    std::string name;
    std::string data;
    u32 mode = 0100644;
    std::string magic = "070701";
    long long namesize = -1;    // -1: the name's length plus its NUL
    long long filesize = -1;    // -1: the data's length
};

std::string hex8(u32 v)
{
    std::string s(8, '0');
    for (int i = 7; i >= 0; i--, v >>= 4)
        s[i] = "0123456789ABCDEF"[v & 15];
    return s;
}

void pad4(std::string &s)
{
    while (s.size() % 4)
        s += '\0';
}

std::string entry(const entry_spec &e)
{
    u32 namesize = e.namesize >= 0 ? e.namesize : e.name.size() + 1;
    u32 filesize = e.filesize >= 0 ? e.filesize : e.data.size();
    u32 f[13] = { 1, e.mode, 0, 0, 1, 0, filesize, 0, 0, 0, 0, namesize, 0 };
    std::string s = e.magic;
    for (u32 v : f)
        s += hex8(v);
    s += e.name;
    if (e.namesize < 0)
        s += '\0';
    pad4(s);
    s += e.data;
    pad4(s);
    return s;
}

std::string trailer() { return entry({ .name = "TRAILER!!!", .data = "", .mode = 0 }); }

// Holds a copy of an archive that ends exactly at an inaccessible page, so
// that any read past its end faults.
class guarded {
public:
    explicit guarded(const std::string &bytes)
    {
        size_t page = sysconf(_SC_PAGESIZE);
        size_ = (bytes.size() + page - 1) / page * page + page;
        map_ = (char *)mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mprotect(map_ + size_ - page, page, PROT_NONE);
        data_ = map_ + size_ - page - bytes.size();
        memcpy(data_, bytes.data(), bytes.size());
        len_ = bytes.size();
    }
    ~guarded() { munmap(map_, size_); }
    char *data() const { return data_; }
    size_t len() const { return len_; }

private:
    char *map_, *data_;
    size_t size_, len_;
};

const char *const ucode = "kernel/x86/microcode/";

struct cpio_data find(const std::string &path, const guarded &g, long *next = nullptr)
{
    long dummy = -1;
    return find_cpio_data(path.c_str(), g.data(), g.len(), next ? next : &dummy);
}

} // namespace

TEST(earlycpio, finds_second_entry_and_next_offset)
{
    std::string a = entry({ .name = "kernel/x86/microcode", .data = "", .mode = 040755 });
    std::string b = entry({ .name = "kernel/x86/microcode/GenuineIntel.bin", .data = "INTEL-UCODE" });
    std::string c = entry({ .name = "kernel/x86/microcode/AuthenticAMD.bin", .data = "AMD" });
    guarded g(a + b + c + trailer());

    long next = -1;
    struct cpio_data cd = find("kernel/x86/microcode/GenuineIntel.bin", g, &next);
    ASSERT_NE(cd.data, nullptr);
    EXPECT_EQ(std::string((char *)cd.data, cd.size), "INTEL-UCODE");
    EXPECT_STREQ(cd.name, "");
    EXPECT_EQ(next, (long)(a.size() + b.size()));

    // A directory that matches the prefix is passed over; the rest of the
    // name is returned; the search goes on from the next offset.
    cd = find(ucode, g, &next);
    EXPECT_STREQ(cd.name, "GenuineIntel.bin");
    struct cpio_data cd2 = find_cpio_data(ucode, g.data() + next, g.len() - next, &next);
    EXPECT_STREQ(cd2.name, "AuthenticAMD.bin");
    EXPECT_EQ(std::string((char *)cd2.data, cd2.size), "AMD");
    EXPECT_EQ(next, (long)c.size());   // relative to where that search began
}

TEST(earlycpio, misses_and_malformed_headers_end_empty)
{
    std::string b = entry({ .name = "kernel/x86/microcode/GenuineIntel.bin", .data = "X" });
    std::string bad_hex = b;
    bad_hex[20] = 'g';                              // inside the mode field
    struct {
        const char *what;
        std::string archive;
        std::string path;
        bool found;
    } cases[] = {
        { "prefix differs", b + trailer(), "kernel/x86/microcode/AuthenticAMD", false },
        { "path longer than name", b + trailer(), std::string(ucode) + "GenuineIntel.bin.x", false },
        { "crc magic", entry({ .name = "kernel/x86/microcode/a", .data = "X", .magic = "070702" }), ucode, true },
        { "bad magic", entry({ .name = "kernel/x86/microcode/a", .data = "X", .magic = "070703" }), ucode, false },
        { "old binary magic", entry({ .name = "kernel/x86/microcode/a", .data = "X", .magic = "070707" }), ucode, false },
        { "non-hex header ends the search", bad_hex + b, ucode, false },
        { "zero padding skipped", std::string(8, '\0') + trailer() + std::string(12, '\0') + b, ucode, true },
        { "data past the end", entry({ .name = "kernel/x86/microcode/a", .data = "XY", .filesize = 64 }), ucode, false },
        { "huge file size", entry({ .name = "kernel/x86/microcode/a", .data = "XY", .filesize = 0xffffffff }), ucode, false },
        { "huge name size", entry({ .name = "kernel/x86/microcode/a", .data = "", .namesize = 0xfffffffd }), ucode, false },
        { "not a regular file", entry({ .name = "kernel/x86/microcode/a", .data = "X", .mode = 0120777 }) + trailer(), ucode, false },
        { "header only", std::string("070701") + std::string(104, '0'), "", false },
        { "empty archive", "", ucode, false },
    };
    for (auto &c : cases) {
        guarded g(c.archive);
        long next = -7;
        struct cpio_data cd = find(c.path, g, &next);
        EXPECT_EQ(cd.data != nullptr, c.found) << c.what;
        if (!c.found) {
            EXPECT_EQ(cd.size, 0u) << c.what;
            EXPECT_STREQ(cd.name, "") << c.what;
            EXPECT_EQ(next, -7) << c.what;
        }
    }
}

// Every place of every field is checked, the fields the search does not
// read as well: a byte just outside the digit and letter ranges, or one
// that looks like a digit once its case bit or top bit is dropped, ends the
// search; upper- and lower-case letters are digits everywhere.
TEST(earlycpio, every_header_place_is_checked)
{
    const std::string b = entry({ .name = "kernel/x86/microcode/GenuineIntel.bin", .data = "X" });
    const unsigned char bad[] = { '/', ':', '@', 'G', '`', 'g', 0x10, 0x19, 0xb0, 0xc1, 0xe6 };
    for (size_t at = 6; at < 110; at++) {
        for (unsigned char c : bad) {
            std::string a = b;
            a[at] = (char)c;
            guarded g(a);
            EXPECT_EQ(find(ucode, g).data, nullptr) << "byte " << (int)c << " at " << at;
        }
        // The field's own value with its digit in the other case still
        // finds the file (only digits that are letters change).
        std::string a = b;
        if ((a[at] | 0x20) >= 'a' && (a[at] | 0x20) <= 'f')
            a[at] = (char)(a[at] ^ 0x20);
        guarded g(a);
        EXPECT_NE(find(ucode, g).data, nullptr) << "case flipped at " << at;
    }
}

// The search runs over a trailer and its zero padding into a second
// archive, as with concatenated archives, and ends quietly after the last.
TEST(earlycpio, concatenated_archives_and_trailer_end)
{
    std::string first = entry({ .name = "etc/x", .data = "1" }) + trailer();
    first += std::string(512 - first.size() % 512, '\0');
    std::string second = entry({ .name = "kernel/x86/microcode/GenuineIntel.bin", .data = "U" }) + trailer();
    second += std::string(512 - second.size() % 512, '\0');
    guarded g(first + second);
    struct cpio_data cd = find(ucode, g);
    ASSERT_NE(cd.data, nullptr);
    EXPECT_EQ(*(char *)cd.data, 'U');
    EXPECT_EQ(find("missing/", g).data, nullptr);
}

TEST(earlycpio, long_name_is_cut_without_reading_past_the_field)
{
    std::string rest = "abcdefghijklmnopqrstuvwxyz0123";
    // The name field holds no NUL and ends exactly at the archive's end.
    std::string name = std::string(ucode) + rest;
    std::string e = entry({ .name = name, .data = "", .namesize = (long long)name.size() });
    while (e.size() != 110 + name.size()) {
        rest += 'x';
        name = std::string(ucode) + rest;
        e = entry({ .name = name, .data = "", .namesize = (long long)name.size() });
    }
    guarded g(e);
    struct cpio_data cd = find(ucode, g);
    ASSERT_NE(cd.data, nullptr);
    EXPECT_EQ(std::string(cd.name), rest.substr(0, MAX_CPIO_FILE_NAME - 1));
    EXPECT_EQ(cd.size, 0u);

    // Exactly 17 characters fit whole.
    guarded g17(entry({ .name = std::string(ucode) + "0123456789abcdefg", .data = "Z" }));
    EXPECT_STREQ(find(ucode, g17).name, "0123456789abcdefg");
}

// Every truncation and random corruption of a good archive: no read outside
// the buffer (the guard page would fault), and a result lies inside it.
TEST(earlycpio, truncated_or_corrupt_archives_stay_in_bounds)
{
    std::string good = entry({ .name = "kernel/x86/microcode", .data = "", .mode = 040755 }) +
                       entry({ .name = "kernel/x86/microcode/GenuineIntel.bin", .data = std::string(37, 'u') }) +
                       trailer();
    auto check = [](const std::string &bytes, const char *what, size_t n) {
        guarded g(bytes);
        long next = -1;
        struct cpio_data cd = find(ucode, g, &next);
        if (cd.data) {
            ASSERT_GE((char *)cd.data, g.data()) << what << " " << n;
            ASSERT_LE((char *)cd.data + cd.size, g.data() + g.len()) << what << " " << n;
            ASSERT_GE(next, 0) << what << " " << n;
            ASSERT_LE((size_t)next, g.len()) << what << " " << n;
            ASSERT_LT(strnlen(cd.name, sizeof(cd.name)), sizeof(cd.name)) << what << " " << n;
        }
    };
    for (size_t n = 0; n <= good.size(); n++)
        check(good.substr(0, n), "prefix", n);

    std::mt19937 rng(1234);
    for (int iter = 0; iter < 3000; iter++) {
        std::string bad = good;
        int flips = 1 + rng() % 4;
        for (int k = 0; k < flips; k++) {
            size_t pos = rng() % bad.size();
            bad[pos] = rng() % 3 == 0 ? "0123456789abcdefF"[rng() % 17] : (char)rng();
        }
        check(bad.substr(0, rng() % (bad.size() + 1)), "corrupt", iter);
    }
}
