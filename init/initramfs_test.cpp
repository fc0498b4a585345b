// The unpacker against a file system of the test's own (the system calls it
// makes are defined here), with archives built case by case: valid ones,
// cut-off ones, hostile ones, raw and through a stand-in compressor.
// The file types, open flags and at-flags are the C library's here: the
// same values as the kernel's, whose headers would clash with it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/kdev_t.h>
#include <tovra/user_ptr.h>
#include <tovra/time.h>
#include <tovra/decompress/generic.h>
#include "initramfs.h"

namespace {

// ---- The file system the unpacker sees ----

struct node {
    unsigned mode = 0;          // type and permissions
    unsigned uid = 0, gid = 0;
    unsigned rdev = 0;
    // Stays -1 until do_utimes sets it, so a -1 in dump() marks an entry whose time was not
    // applied, as with the file whose body is cut off.
    long mtime = -1;
    std::string data;           // a file's contents or a link's target
};

// A name holds a shared node: two names on one node are a hard link, and an open descriptor keeps
// its node alive after the name is gone. The name map is sorted, which fixes the order of lines in
// dump().
struct fake_fs {
    std::map<std::string, std::shared_ptr<node>> names;   // "" is the directory unpacked in
    std::map<int, std::pair<std::shared_ptr<node>, size_t>> fds;   // node, position
    int next_fd = 3;
    // The limit is on the sum of bytes written to the whole file system, kept in written, not on
    // the size of one file.
    int refuse_writes_after = -1;                           // bytes; -1: never
    long written = 0;
};
fake_fs fs;

// Reduces a path to the key used in fs.names by dropping empty and "." components: "//d/./f"
// becomes "d/f" and "/" becomes "". A ".." is kept as an ordinary component and is not resolved.
std::string norm(user_ptr<const char> p)
{
    std::string in = reinterpret_cast<const char *>(p.addr()), out;
    size_t i = 0;
    // The bound includes in.size(): without a further slash j is set to the end, the last
    // component is taken, and i then lies one past the end and stops the loop.
    while (i <= in.size()) {
        size_t j = in.find('/', i);
        if (j == std::string::npos)
            j = in.size();
        std::string c = in.substr(i, j - i);
        if (!c.empty() && c != ".")
            out += (out.empty() ? "" : "/") + c;
        i = j + 1;
    }
    return out;
}

// "d/f" gives "d"; a name without a slash gives "", the root's key, so top-level names need no
// special case in the callers.
std::string parent(const std::string &p)
{
    size_t k = p.rfind('/');
    return k == std::string::npos ? "" : p.substr(0, k);
}

// Links are not followed here, so a link to a directory does not count as a directory.
bool is_dir(const std::string &p)
{
    auto it = fs.names.find(p);
    return it != fs.names.end() && S_ISDIR(it->second->mode);
}

// 0 when path may be created: its parent is a directory and it is free.
long creatable(const std::string &p)
{
    // The empty key is the root itself, which reset_fs has already put there.
    if (p.empty())
        return -EEXIST;
    if (!is_dir(parent(p)))
        return -ENOENT;
    return fs.names.count(p) ? -EEXIST : 0;
}

// A change in a directory sets its time to "now".
constexpr long NOW = 99999;

// The parent must exist: operator[] would otherwise insert a null node and the access would crash.
// Callers first check creatable() or that the name itself is present. A directory whose time was
// set too early therefore shows 99999 in dump().
void touch_parent(const std::string &p)
{
    fs.names[parent(p)]->mtime = NOW;
}

// Common to files, directories, nodes and links. The mode must carry the type bits already, since
// it is stored as it is. Nothing changes when the path cannot be created, and a new node starts
// with owner 0:0 and time -1.
long create(user_ptr<const char> path, unsigned mode, unsigned rdev = 0, std::string data = "")
{
    std::string p = norm(path);
    if (long e = creatable(p))
        return e;
    touch_parent(p);
    auto n = std::make_shared<node>();
    n->mode = mode;
    n->rdev = rdev;
    n->data = data;
    fs.names[p] = n;
    return 0;
}

// Follows one link at most and returns null for a missing name or a dangling link. With follow off
// the link's own node comes back, which the calls that act on the link itself need.
std::shared_ptr<node> lookup(user_ptr<const char> path, bool follow = true)
{
    std::string p = norm(path);
    auto it = fs.names.find(p);
    if (it == fs.names.end())
        return nullptr;
    if (follow && S_ISLNK(it->second->mode)) {
        // Targets here are relative to the link's directory.
        std::string t = parent(p);
        // The link "d/l" with the target "f" leads to "d/f". The joined text is not passed through
        // norm(), so a target has to be written in plain form to be found.
        t += (t.empty() ? "" : "/") + it->second->data;
        auto jt = fs.names.find(t);
        return jt == fs.names.end() ? nullptr : jt->second;
    }
    return it->second;
}

std::shared_ptr<node> by_fd(unsigned int fd)
{
    auto it = fs.fds.find((int)fd);
    return it == fs.fds.end() ? nullptr : it->second.first;
}

// ---- Archives ----

std::string hex8(unsigned long v)
{
    std::string s(8, '0');
    // Fills from the last digit backwards, four bits a step: 0x12345 gives "00012345". Bits above
    // the 32nd are dropped.
    for (int i = 7; i >= 0; i--, v >>= 4)
        s[i] = "0123456789abcdef"[v & 15];
    return s;
}

// Aligns the length of the string so far, so it gives the right padding only if the string began
// at an aligned offset. For the name "d/f", 110 + 4 = 114 bytes grow to 116.
void pad4(std::string &s)
{
    while (s.size() % 4)
        s += '\0';
}

// The defaults describe a plain 0644 file. Setting namesize, filesize, magic or terminate makes
// the header disagree with the bytes that follow, which is how the malformed cases are built.
struct ent {
    std::string name;
    unsigned mode = S_IFREG | 0644;
    std::string body;
    unsigned long ino = 0, nlink = 1, mtime = 1234, uid = 0, gid = 0;
    unsigned long rmajor = 0, rminor = 0;
    long namesize = -1;                 // -1: the name, its terminator
    long filesize = -1;                 // -1: the body's length
    std::string magic = "070701";
    bool terminate = true;              // write the name's terminator
};

// Entries appended to an archive that starts at a 4-aligned offset.
std::string entry(const ent &e)
{
    // Entries that leave ino at 0 get a fresh number from 100 up, clear of the 1, 7 and 9 set by
    // hand, so entries are not linked to each other by accident.
    static unsigned long next_ino = 100;
    std::string h = e.magic;
    unsigned long namesize = e.namesize >= 0 ? e.namesize : e.name.size() + 1;
    // Thirteen numbers of eight digits after the six bytes of magic make a 110-byte header. Cases
    // that patch a header rely on this order: filesize is number 6, at offset 6 + 8 * 6 = 54, and
    // namesize is number 11, at 94.
    unsigned long fields[13] = { e.ino ? e.ino : next_ino++, e.mode, e.uid, e.gid, e.nlink,
                                 e.mtime, e.filesize >= 0 ? (unsigned long)e.filesize : e.body.size(),
                                 0, 0, e.rmajor, e.rminor, namesize, 0 };
    for (unsigned long f : fields)
        h += hex8(f);
    // The name area holds namesize bytes, whatever the name.
    std::string area = e.name;
    if (e.terminate)
        area += '\0';
    // Cuts or extends the name to the stated size: "zero" with namesize 0 leaves no bytes, and "a"
    // with namesize 4000 is followed by 3999 zeros.
    area.resize(namesize, '\0');
    h += area;
    pad4(h);
    h += e.body;
    pad4(h);
    return h;
}

// 110 bytes of header and 11 of name, padded from 121 to 124. The case with the last padding
// missing cuts it back to 121.
std::string trailer()
{
    ent t;
    t.name = "TRAILER!!!";
    t.mode = 0;
    t.ino = 1;
    return entry(t);
}

// Directories, files and links get different default times (1000, 2000, 3000), so a time applied
// to the wrong entry shows in the dump.
std::string ent_dir(const std::string &name, unsigned long mtime = 1000)
{
    ent e;
    e.name = name;
    e.mode = S_IFDIR | 0755;
    e.mtime = mtime;
    return entry(e);
}

std::string ent_file(const std::string &name, const std::string &body, unsigned long mtime = 2000)
{
    ent e;
    e.name = name;
    e.body = body;
    e.mtime = mtime;
    return entry(e);
}

std::string ent_link(const std::string &name, const std::string &target)
{
    ent e;
    e.name = name;
    e.mode = S_IFLNK | 0777;
    e.body = target;
    e.mtime = 3000;
    return entry(e);
}

// The stand-in compressor: magic 0x1f 0x8b, a 32-bit little-endian length,
// then the data as it is. The decompressor hands it on in 7-byte pieces, so
// that entries straddle the pieces.
std::string packed(const std::string &data)
{
    std::string s = "\x1f\x8b";
    unsigned long n = data.size();
    // Low byte first: a length of 240 is stored as f0 00 00 00.
    for (int i = 0; i < 4; i++)
        s += (char)(n >> (8 * i));
    return s + data;
}

const char *decompressor_error;

// Success needs flush to take each piece whole. On success posp receives the six header bytes plus
// the length, which tells the caller where the input after this stream begins.
int fake_decompress(unsigned char *in, long len, decompress_fill_fn, decompress_flush_fn flush,
                    unsigned char *, long *posp, decompress_error_fn error)
{
    if (len < 6) {
        error("fake: short header");
        return -1;
    }
    // Only the top byte needs widening: shifted by 24 as an int it could reach the sign bit, while
    // the others stay well within range.
    unsigned long n = in[2] | in[3] << 8 | in[4] << 16 | (unsigned long)in[5] << 24;
    // The length check above keeps len - 6 from going negative, which as an unsigned number would
    // let any length pass.
    if (n > (unsigned long)len - 6) {
        *posp = len;
        // Reported before the first flush, so a truncated stream leaves no files behind.
        error(decompressor_error = "fake: truncated");
        return -1;
    }
    // The last piece takes what remains: 20 bytes go out as 7, 7 and 6.
    for (unsigned long off = 0; off < n; off += 7) {
        unsigned long k = n - off < 7 ? n - off : 7;
        if (flush(in + 6 + off, k) != (long)k) {
            error("fake: write error");
            return -1;
        }
    }
    *posp = 6 + n;
    return 0;
}

// ---- What the file system holds afterwards ----

std::string type_of(unsigned mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR: return "dir";
    case S_IFREG: return "file";
    case S_IFLNK: return "link";
    case S_IFCHR: return "chr";
    case S_IFBLK: return "blk";
    case S_IFIFO: return "fifo";
    case S_IFSOCK: return "sock";
    }
    return "?";
}

// One line per name: "name type perms uid:gid mtime [contents|target|major:minor]".
std::string dump()
{
    std::string out;
    for (auto &[name, n] : fs.names) {
        // The root is there in each run and would only add the same line to each expectation.
        if (name.empty())
            continue;
        // The longest text, four octal digits, two 32-bit numbers and a 64-bit time with its sign,
        // takes 48 characters and a terminator.
        char line[64];
        snprintf(line, sizeof(line), " %o %u:%u %ld", n->mode & 07777, n->uid, n->gid, n->mtime);
        out += name + " " + type_of(n->mode) + line;
        if (S_ISREG(n->mode) || S_ISLNK(n->mode))
            out += " " + n->data;
        // The node keeps the number just as sys_mknod received it, so decoding it here also checks
        // the unpacker's encoding. The minor 0x12345 must come back as 74565.
        if (S_ISCHR(n->mode) || S_ISBLK(n->mode)) {
            dev_t d = new_decode_dev(n->rdev);
            out += " " + std::to_string(MAJOR(d)) + ":" + std::to_string(MINOR(d));
        }
        out += "\n";
    }
    return out;
}

// A fresh fake_fs also clears the byte count and the write limit and restarts descriptors at 3, so
// a test that wants a limit must set it after this call.
void reset_fs()
{
    fs = fake_fs();
    auto root = std::make_shared<node>();
    root->mode = S_IFDIR | 0755;
    fs.names[""] = root;
    decompressor_error = nullptr;
}

// With msg the caller judges the outcome; without it a message counts as a failure. The file
// system is left as it was unpacked, so a test can go on to look at fs after the return.
std::string unpack(std::string archive, const char **msg = nullptr)
{
    reset_fs();
    const char *m = unpack_to_rootfs(archive.data(), archive.size());
    if (msg)
        *msg = m;
    else
        EXPECT_EQ(m, nullptr) << m;
    EXPECT_TRUE(fs.fds.empty()) << "descriptors left open";
    return dump();
}

// ---- Table of archives ----

struct archive_case {
    const char *what;
    std::string archive;
    const char *message;     // nullptr: none
    std::string expect;      // dump() afterwards
};

// Takes an explicit length because a literal such as "\0\0" turned into a string by itself would
// end at its first zero byte.
std::string s(const char *p, size_t n) { return std::string(p, n); }

std::vector<archive_case> cases()
{
    std::string zeros4(4, '\0'), zeros512(512, '\0');
    ent e;
    std::vector<archive_case> v;

    // Creating dev/console and dev/sda3 sets the time of dev to 99999, so the expected 1500 holds
    // only if directory times are applied after the contents.
    v.push_back({ "every kind of entry; directory times set after their contents",
                  ent_dir("d") + ent_file("d/f", "hello") + ent_link("d/l", "f") + ent_dir("dev", 1500) +
                      [] { ent c; c.name = "dev/console"; c.mode = S_IFCHR | 0600; c.rmajor = 5; c.rminor = 1; c.uid = 7; c.gid = 8; return entry(c); }() +
                      [] { ent c; c.name = "dev/sda3"; c.mode = S_IFBLK | 0660; c.rmajor = 8; c.rminor = 0x12345; return entry(c); }() +
                      [] { ent c; c.name = "p"; c.mode = S_IFIFO | 0644; return entry(c); }() +
                      [] { ent c; c.name = "sock"; c.mode = S_IFSOCK | 0755; return entry(c); }() +
                      [] { ent c; c.name = "x"; c.mode = S_IFREG | 04755; c.uid = 1000; c.gid = 100; c.body = "abc"; return entry(c); }() +
                      trailer() + zeros512,
                  nullptr,
                  "d dir 755 0:0 1000\n"
                  "d/f file 644 0:0 2000 hello\n"
                  "d/l link 777 0:0 3000 f\n"
                  "dev dir 755 0:0 1500\n"
                  "dev/console chr 600 7:8 1234 5:1\n"
                  "dev/sda3 blk 660 0:0 1234 8:74565\n"
                  "p fifo 644 0:0 1234\n"
                  "sock sock 755 0:0 1234\n"
                  "x file 4755 1000:100 1234 abc\n" });

    {
        // The first entry of the pair has no body and the second brings "data"; both names must
        // show it because they share one node.
        ent a; a.name = "a"; a.ino = 7; a.nlink = 2;
        ent b = a; b.name = "b"; b.body = "data";
        ent c = a; c.name = "c"; c.body = "new";    // same inode, after the trailer: a new file
        v.push_back({ "a hard link stored twice gives one file; the trailer forgets the table",
                      entry(a) + entry(b) + trailer() + entry(c) + trailer(), nullptr,
                      "a file 644 0:0 1234 data\nb file 644 0:0 1234 data\nc file 644 0:0 1234 new\n" });
    }
    {
        ent a; a.name = "n1"; a.ino = 9; a.nlink = 2; a.mode = S_IFCHR | 0600; a.rmajor = 1; a.rminor = 3;
        ent b = a; b.name = "n2";
        v.push_back({ "a linked device node", entry(a) + entry(b) + trailer(), nullptr,
                      "n1 chr 600 0:0 1234 1:3\nn2 chr 600 0:0 1234 1:3\n" });
    }
    // The first archive is 116 + 124 = 240 bytes, so with 512 zeros the second still starts at a
    // multiple of four.
    v.push_back({ "two archives with zero padding between them",
                  ent_file("a", "1") + trailer() + zeros512 + ent_file("b", "2") + trailer(), nullptr,
                  "a file 644 0:0 2000 1\nb file 644 0:0 2000 2\n" });
    v.push_back({ "the old portable format is named", [] { ent o; o.name = "a"; o.magic = "070707"; return entry(o); }(),
                  "incorrect cpio method used: use -H newc option", "" });
    v.push_back({ "a wrong magic", [] { ent o; o.name = "a"; o.magic = "070702"; return entry(o); }(),
                  "no cpio magic", "" });
    // Bytes just outside the ranges of hexadecimal digits.
    // Bytes just outside the ranges of hexadecimal digits, in either half of
    // a number; 0x10..0x19 and 0x41 | 0x80 look like digits in lower case
    // or without their top bit.
    for (char bad : { 'g', 'G', ':', '/', '@', '`', '\xb0', '\x10', '\x19', '\x11', '\xc1', '\xe6' })
        for (int at : { 3, 4, 7 })
            v.push_back({ "a header number that is no number", [bad, at] { std::string a = ent_file("a", "x"); a[6 + 8 * 6 + at] = bad; return a; }(),
                          "invalid cpio header", "" });
    {
        // Every digit and letter in every place of a number.
        ent a; a.name = "a"; a.uid = 0x01234567; a.gid = 0x89abcdef; a.mtime = 0x7edcba98; a.body = "1";
        // Here the digits run downwards where a has them upwards, so a digit in an even place
        // there is in an odd place here. Both times have the top bit clear and stay positive in 32
        // signed bits.
        ent b = a; b.name = "b"; b.uid = 0xfedcba98; b.gid = 0x76543210; b.mtime = 0x3f2e1d0c;
        v.push_back({ "header numbers with every digit", entry(a) + entry(b) + trailer(), nullptr,
                      "a file 644 19088743:2309737967 2128394904 1\n"
                      "b file 644 4275878552:1985229328 1059986700 1\n" });
    }
    // Bytes 6 to 109 are the header's numbers. The name starts at 110 and keeps its case, so the
    // file must still be called "a".
    v.push_back({ "header numbers in upper case",
                  [] { std::string a = ent_file("a", "1"); for (size_t i = 6; i < 110; i++) a[i] = (char)toupper(a[i]); return a + trailer(); }(),
                  nullptr, "a file 644 0:0 2000 1\n" });
    v.push_back({ "text that is neither an archive nor compressed", "hello world", "junk in compressed archive", "" });
    v.push_back({ "a name without its terminator is skipped",
                  [] { ent o; o.name = "abcdefg"; o.terminate = false; o.namesize = 7; return entry(o); }() + ent_file("ok", "1") + trailer(),
                  nullptr, "ok file 644 0:0 2000 1\n" });
    // Both skipped entries carry a body, so "ok" is found only if name, body and padding are all
    // stepped over. The long name has 4096 characters and a terminator, a namesize of 4097.
    v.push_back({ "names of length 0 and above 4096 are skipped by offset",
                  [] { ent o; o.name = "zero"; o.namesize = 0; o.body = "abc"; return entry(o); }() +
                      [] { ent o; o.name = std::string(4096, 'n'); o.body = "abc"; return entry(o); }() +
                      ent_file("ok", "1") + trailer(),
                  nullptr, "ok file 644 0:0 2000 1\n" });
    // 4095 characters and the terminator make a namesize of exactly 4096.
    v.push_back({ "the longest name is taken", ent_file(std::string(4095, 'm'), "z") + trailer(), nullptr,
                  std::string(4095, 'm') + " file 644 0:0 2000 z\n" });
    v.push_back({ "names with .. are skipped, leading slashes dropped",
                  ent_file("../up", "1") + ent_dir("d") + ent_file("d/../../up2", "2") + ent_file("/abs", "3") + ent_file("//d/./f", "4") +
                      ent_link("../l", "x") + trailer(),
                  nullptr, "abs file 644 0:0 2000 3\nd dir 755 0:0 1000\nd/f file 644 0:0 2000 4\n" });
    // Unlike a name, a target has no terminator in the archive, so the limit applies to the body's
    // length itself.
    v.push_back({ "a link target above 4096 bytes is skipped", ent_link("l", std::string(4097, 't')) + ent_file("ok", "1") + trailer(),
                  nullptr, "ok file 644 0:0 2000 1\n" });
    v.push_back({ "a link target of 4096 bytes is taken", ent_link("l", std::string(4096, 't')) + trailer(),
                  nullptr, "l link 777 0:0 3000 " + std::string(4096, 't') + "\n" });
    // The directory is dropped along with its unexpected body: no "d" appears in the result.
    v.push_back({ "a body of another type is skipped",
                  [] { ent o; o.name = "d"; o.mode = S_IFDIR | 0755; o.body = "junk"; return entry(o); }() + ent_file("ok", "1") + trailer(),
                  nullptr, "ok file 644 0:0 2000 1\n" });
    // The time 1000 noted for the directory must not land on the file that took its name, hence
    // the expected 2000.
    v.push_back({ "an empty directory in a file's way goes",
                  ent_dir("a") + ent_file("a", "x") + trailer(), nullptr, "a file 644 0:0 2000 x\n" });
    v.push_back({ "a file in a directory's way goes", ent_file("a", "x") + ent_dir("a") + trailer(), nullptr,
                  "a dir 755 0:0 1000\n" });
    // Header and name take 112 bytes, so five bytes of the body are left. They reach the file, but
    // its time is not set and stays -1.
    v.push_back({ "a file's body cut off", ent_file("a", "0123456789").substr(0, 112 + 5), "truncated archive",
                  "a file 644 0:0 -1 01234\n" });
    // The entry before the cut is complete and keeps its time; the eight bytes after it are too
    // few for a header.
    v.push_back({ "a header cut off", ent_file("a", "1") + std::string("07070100"), "truncated archive",
                  "a file 644 0:0 2000 1\n" });
    v.push_back({ "a body size beyond the data", [] { ent o; o.name = "a"; o.body = "wxyz"; o.filesize = 0x7fffffff; return entry(o); }(),
                  "truncated archive", "a file 644 0:0 -1 wxyz\n" });
    v.push_back({ "a name size beyond the data", [] { ent o; o.name = "a"; o.namesize = 4000; return entry(o).substr(0, 200); }(),
                  "truncated archive", "" });
    // In 32 bits, 110 + 0xffffffff wraps to 109, which rounds up to 112, exactly where the entry
    // "x" starts. A wrapped sum would unpack it as if nothing were wrong.
    v.push_back({ "a name size of 2^32 - 1 skips past the end, not over a few bytes",
                  [] { std::string a = ent_file("a", ""); a.replace(6 + 8 * 11, 8, "ffffffff"); return a; }() +
                      ent_file("x", "hidden") + trailer(),
                  "truncated archive", "" });
    v.push_back({ "even the last padding missing is a cut", ent_file("a", "1") + trailer().substr(0, 110 + 11),
                  "truncated archive", "a file 644 0:0 2000 1\n" });

    // Through the stand-in compressor.
    v.push_back({ "a compressed archive", packed(ent_dir("d") + ent_file("d/f", "hello world, longer than a piece") + trailer()), nullptr,
                  "d dir 755 0:0 1000\nd/f file 644 0:0 2000 hello world, longer than a piece\n" });
    // The first stream is 6 + 240 = 246 bytes long, so six zeros bring the second one to offset
    // 252.
    v.push_back({ "two compressed archives with zero padding between them",
                  packed(ent_file("a", "1") + trailer()) + zeros4 + s("\0\0", 2) + packed(ent_file("b", "2") + trailer()), nullptr,
                  "a file 644 0:0 2000 1\nb file 644 0:0 2000 2\n" });
    v.push_back({ "a raw archive followed by a compressed one",
                  ent_file("a", "1") + trailer() + packed(ent_file("b", "2") + trailer()), nullptr,
                  "a file 644 0:0 2000 1\nb file 644 0:0 2000 2\n" });
    v.push_back({ "one compressed stream holding two archives and padding",
                  packed(ent_file("a", "1") + trailer() + zeros4 + ent_file("b", "2") + trailer() + zeros4), nullptr,
                  "a file 644 0:0 2000 1\nb file 644 0:0 2000 2\n" });
    v.push_back({ "junk after an archive inside a compressed stream",
                  packed(ent_file("a", "1") + trailer() + "junk"), "junk in compressed archive", "a file 644 0:0 2000 1\n" });
    // The archive ends at 240 in the unpacked data, so two zeros put the next header at 242, off
    // the four-byte grid. The second file must not appear.
    v.push_back({ "misaligned padding inside a compressed stream",
                  packed(ent_file("a", "1") + trailer() + s("\0\0", 2) + ent_file("b", "2")), "broken padding", "a file 644 0:0 2000 1\n" });
    // The input itself is complete here, so the expected message differs from the one for a raw
    // archive that is cut off.
    v.push_back({ "a compressed stream that ends inside an entry",
                  packed(ent_file("a", "1") + ent_file("b", "2").substr(0, 50)), "junk in compressed archive", "a file 644 0:0 2000 1\n" });
    // The header promises 240 bytes but only 34 follow, so the decompressor gives up before
    // handing anything on.
    v.push_back({ "a failing decompressor: its message comes first",
                  packed(ent_file("a", "1") + trailer()).substr(0, 40), "fake: truncated", "" });
    return v;
}

} // namespace

// ---- The system calls the unpacker makes ----

extern "C" {
// Opens through a link if its target exists. For a dangling link the creation fails with -EEXIST,
// since the link's own name is taken. A directory cannot be opened at all.
long sys_open(user_ptr<const char> filename, int flags, umode_t mode)
{
    std::string p = norm(filename);
    auto n = lookup(filename);
    if (!n) {
        if (!(flags & O_CREAT))
            return -ENOENT;
        if (long e = create(filename, S_IFREG | (mode & 07777)))
            return e;
        n = fs.names[p];
    } else if (S_ISDIR(n->mode)) {
        return -EISDIR;
    } else if (flags & O_TRUNC) {
        n->data.clear();
    }
    // Numbers are not reused until the next reset, so a descriptor used after its close gives
    // -EBADF instead of reaching another file.
    fs.fds[fs.next_fd] = { n, 0 };
    return fs.next_fd++;
}

long sys_write(unsigned int fd, user_ptr<const char> buf, size_t count)
{
    auto it = fs.fds.find((int)fd);
    if (it == fs.fds.end())
        return -EBADF;
    // A write that would pass the limit is refused whole, not shortened, and does not count
    // towards the total.
    if (fs.refuse_writes_after >= 0 && fs.written + (long)count > fs.refuse_writes_after)
        return -ENOSPC;
    auto &[n, pos] = it->second;
    std::string bytes(reinterpret_cast<const char *>(buf.addr()), count);
    // A position past the end, possible once another open has truncated the node, is filled with
    // zeros first.
    if (n->data.size() < pos)
        n->data.resize(pos, '\0');
    // Overwrites what is there and extends the rest: three bytes at position 4 of a six-byte file
    // replace two and leave seven.
    size_t keep = n->data.size() - pos;
    n->data.replace(pos, count < keep ? count : keep, bytes);
    pos += count;
    fs.written += count;
    return (long)count;
}

long sys_close(unsigned int fd)
{
    // erase() returns how many entries it removed, so closing a descriptor twice gives -EBADF.
    return fs.fds.erase((int)fd) ? 0 : -EBADF;
}

long sys_ftruncate(unsigned int fd, unsigned long length)
{
    auto n = by_fd(fd);
    if (!n)
        return -EBADF;
    // Only the bytes written are kept: the size itself is not compared.
    return 0;
}

long sys_fchown(unsigned int fd, uid_t user, gid_t group)
{
    auto n = by_fd(fd);
    if (!n)
        return -EBADF;
    n->uid = user;
    n->gid = group;
    return 0;
}

long sys_fchmod(unsigned int fd, umode_t mode)
{
    auto n = by_fd(fd);
    if (!n)
        return -EBADF;
    // The type bits stay and the twelve permission bits are replaced, set-user-ID included, which
    // the 4755 case depends on.
    n->mode = (n->mode & S_IFMT) | (mode & 07777);
    return 0;
}

long sys_mkdir(user_ptr<const char> pathname, umode_t mode)
{
    return create(pathname, S_IFDIR | (mode & 07777));
}

long sys_mknod(user_ptr<const char> filename, umode_t mode, unsigned int dev)
{
    // The type comes from the caller's mode, unlike in sys_mkdir, which sets its own.
    return create(filename, mode, dev);
}

long sys_symlink(user_ptr<const char> oldname, user_ptr<const char> newname)
{
    // The target is copied up to its terminator and kept as written, without norm(), so dump()
    // shows the archive's exact text.
    return create(newname, S_IFLNK | 0777, 0, reinterpret_cast<const char *>(oldname.addr()));
}

long sys_link(user_ptr<const char> oldname, user_ptr<const char> newname)
{
    // A link as the old name is itself linked, not what it points to.
    auto n = lookup(oldname, false);
    if (!n)
        return -ENOENT;
    std::string p = norm(newname);
    if (long e = creatable(p))
        return e;
    touch_parent(p);
    // Both names now hold the same node: data, owner, mode and time set through one show under the
    // other.
    fs.names[p] = n;
    return 0;
}

long sys_unlink(user_ptr<const char> pathname)
{
    std::string p = norm(pathname);
    auto it = fs.names.find(p);
    if (it == fs.names.end())
        return -ENOENT;
    if (S_ISDIR(it->second->mode))
        return -EISDIR;
    touch_parent(p);
    // Only the name goes; the node lives on while another name or an open descriptor holds it.
    fs.names.erase(it);
    return 0;
}

long sys_rmdir(user_ptr<const char> pathname)
{
    std::string p = norm(pathname);
    if (!is_dir(p))
        return -ENOTDIR;
    for (auto &[name, n] : fs.names) {
        // The slash right after the prefix matters: "dev/console" keeps "dev" from being removed,
        // but a sibling called "device" does not.
        if (name.size() > p.size() && name.compare(0, p.size(), p) == 0 && name[p.size()] == '/')
            return -ENOTEMPTY;
    }
    touch_parent(p);
    fs.names.erase(p);
    return 0;
}

static long chown_common(user_ptr<const char> filename, uid_t user, gid_t group, bool follow)
{
    auto n = lookup(filename, follow);
    if (!n)
        return -ENOENT;
    n->uid = user;
    n->gid = group;
    return 0;
}

long sys_chown(user_ptr<const char> filename, uid_t user, gid_t group)
{
    return chown_common(filename, user, group, true);
}

long sys_lchown(user_ptr<const char> filename, uid_t user, gid_t group)
{
    return chown_common(filename, user, group, false);
}

long sys_chmod(user_ptr<const char> filename, umode_t mode)
{
    // Follows links, so a mode set on a link's path would change the target and show up in its
    // line.
    auto n = lookup(filename);
    if (!n)
        return -ENOENT;
    n->mode = (n->mode & S_IFMT) | (mode & 07777);
    return 0;
}

// The kernel's 64-byte record: st_mode is the 16 bits at offset 8.
long sys_newlstat(user_ptr<const char> filename, user_ptr<struct stat> statbuf)
{
    // The link itself is described, so the caller can tell a link in an entry's way from the thing
    // it points to.
    auto n = lookup(filename, false);
    if (!n)
        return -ENOENT;
    auto *st = reinterpret_cast<unsigned char *>(statbuf.addr());
    // struct stat is the C library's type here, with a layout of its own, so the record is written
    // as bytes by offset and not through the members.
    memset(st, 0, 64);
    u16 m = (u16)n->mode;
    memcpy(st + 8, &m, sizeof(m));
    return 0;
}

long do_utimes(int dfd, user_ptr<const char> filename, struct timespec *times, int flags)
{
    EXPECT_EQ(dfd, AT_FDCWD);
    EXPECT_EQ(flags, AT_SYMLINK_NOFOLLOW);
    // The time goes to the link itself, in line with the flag checked above; following it would
    // overwrite the target's time.
    auto n = lookup(filename, false);
    if (!n)
        return -ENOENT;
    // Access and modification time must be the same whole second. Only the second of the pair is
    // stored.
    EXPECT_EQ(times[0].tv_sec, times[1].tv_sec);
    EXPECT_EQ(times[1].tv_nsec, 0);
    n->mtime = times[1].tv_sec;
    return 0;
}

decompress_fn *decompress_method(const unsigned char *inbuf, long len, const char **name)
{
    // The length is tested first so that an input of one byte is not read past. Null for other
    // input is what the plain-text case runs into.
    if (len >= 2 && inbuf[0] == 0x1f && inbuf[1] == 0x8b) {
        if (name)
            *name = "fake";
        return fake_decompress;
    }
    if (name)
        *name = nullptr;
    return nullptr;
}
} // extern "C"

TEST(initramfs, archives_from_the_table)
{
    for (const archive_case &c : cases()) {
        SCOPED_TRACE(c.what);
        const char *msg = nullptr;
        // Passing msg leaves the judgement to the checks below, since many cases expect a message.
        std::string got = unpack(c.archive, &msg);
        if (c.message)
            EXPECT_STREQ(msg, c.message);
        else
            EXPECT_EQ(msg, nullptr) << msg;
        EXPECT_EQ(got, c.expect);
    }
}

TEST(initramfs, every_cut_of_an_archive_fails_or_unpacks_a_prefix)
{
    // A cut anywhere must never crash, leak a descriptor or invent content:
    // what is there is a prefix of the full result.
    std::vector<std::string> parts = { ent_dir("d"), ent_file("d/f", "hello"), ent_link("d/l", "f"),
                                       ent_file("g", "0123456789abc"), trailer() };
    std::string full;
    std::vector<size_t> ends;           // a cut there is a shorter archive
    for (auto &p : parts) {
        full += p;
        ends.push_back(full.size());
    }
    // Called without msg, so the full archive must unpack without a message before it serves as
    // the reference.
    std::string whole = unpack(full);
    for (size_t cut = 1; cut < full.size(); cut++) {
        SCOPED_TRACE(cut);
        const char *msg = nullptr;
        unpack(full.substr(0, cut), &msg);
        for (auto &[name, n] : fs.names) {
            if (name.empty() || S_ISDIR(n->mode))
                continue;
            // Compares names only: a file cut in its body rightly has fewer bytes than in the full
            // result.
            EXPECT_NE(whole.find(name + " "), std::string::npos) << name;
        }
        // A cut exactly between two entries is accepted although the trailer is missing. The full
        // length, last in ends, is not reached by the loop.
        if (std::find(ends.begin(), ends.end(), cut) == ends.end())
            EXPECT_STREQ(msg, "truncated archive");
        else
            EXPECT_EQ(msg, nullptr);
    }
}

// A full root file system: the file that does not fit is removed, never
// left cut short, and the entries after it are still unpacked.
TEST(initramfs, a_refused_write_loses_only_that_file)
{
    // With room for 6 bytes, "small" takes 5 and the 22 bytes of the next body are refused; with 0
    // both files are lost. The directory needs no writes and must appear either way.
    for (int room : { 0, 6 }) {
        reset_fs();
        fs.refuse_writes_after = room;
        std::string a = ent_file("s", "small") + ent_file("a", "data that does not fit") +
                        ent_dir("d") + trailer();
        const char *msg = unpack_to_rootfs(a.data(), a.size());
        EXPECT_EQ(msg, nullptr);
        EXPECT_EQ(dump(), room ? "d dir 755 0:0 1000\ns file 644 0:0 2000 small\n"
                               : "d dir 755 0:0 1000\n") << room;
        EXPECT_TRUE(fs.fds.empty());
    }
}

// An archive that ends right after a short unterminated name: nothing past
// the input is read (a page no one mapped follows it here).
TEST(initramfs, a_name_at_the_end_of_the_input_is_not_read_past)
{
    long page = sysconf(_SC_PAGESIZE);
    auto *map = (char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    // With the second page closed to all access, reading one byte beyond the archive faults at
    // once.
    ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
    // Lengths of 2 mod 4: the name area is just the name, read in place.
    for (const char *name : { "TR", "TRAILER!!!" }) {
        SCOPED_TRACE(name);
        ent e;
        e.name = name;
        e.terminate = false;
        e.namesize = (long)strlen(name);
        std::string a = entry(e);
        a.resize(110 + e.namesize);    // no padding after the name
        // Places the archive so that its last byte is the last one of the readable page.
        char *at = map + page - a.size();
        memcpy(at, a.data(), a.size());
        reset_fs();
        // Called directly, because unpack() takes a std::string and would copy the archive away
        // from the page's edge.
        const char *msg = unpack_to_rootfs(at, a.size());
        EXPECT_EQ(msg, nullptr) << msg;
        // Neither name ends in a zero byte, so the entry is skipped without a message and leaves
        // nothing behind.
        EXPECT_EQ(dump(), "");
    }
    munmap(map, 2 * page);
}
