// The unpacker of the initial RAM file system: a byte-stream state machine
// over cpio "newc" archives, raw or decompressed, creating what they hold
// through the ordinary system calls of the calling process. Portable: the
// host tests run it against a file system of their own.
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/init.h>
#include <tovra/kdev_t.h>
#include <tovra/syscalls.h>
#include <tovra/fs_attr.h>
#include <tovra/time.h>
#include <tovra/decompress/generic.h>
#include <uapi/tovra/stat.h>
#include <uapi/tovra/fcntl.h>
#include <tovra/earlycpio.h>
#include "initramfs.h"

extern "C" {

// Names are at most this long, terminator included.
#define PATH_MAX_NAME 4096
// The name area of an entry whose header starts 4-aligned: header and name
// end on a 4-byte boundary.
#define N_ALIGN(len) ((((len) + 1) & ~3) + 2)
#define CPIO_HEADER_SIZE 110

const char *__initdata message;

static void __init error(const char *x)
{
    if (!message)
        message = x;
}

// The hard-link table: names of entries with two or more links, by inode.
struct hash {
    int ino, minor, major;
    umode_t mode;
    struct hash *next;
    char name[N_ALIGN(PATH_MAX_NAME)];
};
struct hash *__initdata head[32];

static inline int hash_bucket(int major, int minor, int ino)
{
    unsigned long tmp = ino + minor + (major << 3);
    tmp += tmp >> 5;
    return tmp & 31;
}

static char *__init find_link(int major, int minor, int ino, umode_t mode, char *name)
{
    struct hash **p, *q;
    for (p = head + hash_bucket(major, minor, ino); *p; p = &(*p)->next) {
        if ((*p)->ino != ino || (*p)->minor != minor || (*p)->major != major)
            continue;
        if (((*p)->mode ^ mode) & S_IFMT)
            continue;
        return (*p)->name;
    }
    q = (struct hash *)kmalloc(sizeof(struct hash), GFP_KERNEL);
    if (!q)
        panic("can't allocate link hash entry");
    q->major = major;
    q->minor = minor;
    q->ino = ino;
    q->mode = mode;
    strlcpy(q->name, name, sizeof(q->name));
    q->next = nullptr;
    *p = q;
    return nullptr;
}

static void __init free_hash(void)
{
    for (struct hash **p = head; p < head + 32; p++) {
        while (*p) {
            struct hash *q = *p;
            *p = q->next;
            kfree(q);
        }
    }
}

// Times relative to the current directory, of the object itself (never
// through a final symbolic link).
static long __init do_utime(const char *filename, time_t mtime)
{
    struct timespec t[2];
    t[0].tv_sec = mtime;
    t[0].tv_nsec = 0;
    t[1].tv_sec = mtime;
    t[1].tv_nsec = 0;
    return do_utimes(AT_FDCWD, as_user_ptr(filename), t, AT_SYMLINK_NOFOLLOW);
}

// Directories created, newest first: their times are set last, since every
// entry made inside one changes its time.
struct dir_entry {
    struct dir_entry *next;
    time_t mtime;
    char name[];
};
struct dir_entry *__initdata dir_list;

static void __init dir_add(const char *name, time_t mtime)
{
    size_t n = strlen(name) + 1;
    auto *de = (struct dir_entry *)kmalloc(sizeof(struct dir_entry) + n, GFP_KERNEL);
    if (!de)
        panic("can't allocate dir_entry buffer");
    memcpy(de->name, name, n);
    de->mtime = mtime;
    de->next = dir_list;
    dir_list = de;
}

// A directory that went to make room for another object keeps no time.
static void __init dir_forget(const char *name)
{
    for (struct dir_entry **p = &dir_list; *p;) {
        struct dir_entry *de = *p;
        if (strcmp(de->name, name) == 0) {
            *p = de->next;
            kfree(de);
        } else {
            p = &de->next;
        }
    }
}

static void __init dir_utime(void)
{
    while (dir_list) {
        struct dir_entry *de = dir_list;
        dir_list = de->next;
        do_utime(de->name, de->mtime);
        kfree(de);
    }
}

time_t __initdata mtime;

// The parsed header of the current entry.
unsigned long __initdata ino, major, minor, nlink;
umode_t __initdata mode;
unsigned long __initdata body_len, name_len;
uid_t __initdata uid;
gid_t __initdata gid;
unsigned __initdata rdev;

// Reads the 12 numeric fields after the magic (the check field is not
// read); false when one is not 8 hexadecimal digits.
static bool __init parse_header(const char *s)
{
    unsigned long parsed[12];
    u32 bad = 0;
    for (int i = 0; i < 12; i++)
        parsed[i] = cpio_hex8(s + 6 + 8 * i, &bad);
    if (bad & 0x80808080u)
        return false;
    ino = parsed[0];
    mode = (umode_t)parsed[1];
    uid = parsed[2];
    gid = parsed[3];
    nlink = parsed[4];
    mtime = (time_t)parsed[5];
    body_len = parsed[6];
    major = parsed[7];
    minor = parsed[8];
    rdev = new_encode_dev(MKDEV(parsed[9] & 0xfff, parsed[10] & MINORMASK));
    name_len = parsed[11];
    return true;
}

// The machine's state.
enum state {
    Start,
    Collect,
    GotHeader,
    SkipIt,
    GotName,
    CopyFile,
    GotSymlink,
    Reset
};
enum state __initdata state;
static enum state __initdata next_state;

char *__initdata victim;
unsigned long __initdata byte_count;
loff_t __initdata this_header, next_header;

static inline void __init eat(unsigned long n)
{
    victim += n;
    this_header += n;
    byte_count -= n;
}

__initdata char *vcollected;
__initdata char *collected;
long __initdata remains;
__initdata char *collect;

static void __init read_into(char *buf, unsigned size, enum state next)
{
    if (byte_count >= size) {
        collected = victim;
        eat(size);
        state = next;
    } else {
        collect = collected = buf;
        remains = size;
        next_state = next;
        state = Collect;
    }
}

__initdata char *header_buf, *symlink_buf, *name_buf;

static int __init do_start(void)
{
    read_into(header_buf, CPIO_HEADER_SIZE, GotHeader);
    return 0;
}

static int __init do_collect(void)
{
    unsigned long n = remains;
    if (byte_count < n)
        n = byte_count;
    memcpy(collect, victim, n);
    eat(n);
    collect += n;
    if ((remains -= n) != 0)
        return 1;
    state = next_state;
    return 0;
}

static int __init do_header(void)
{
    if (memcmp(collected, "070707", 6) == 0) {
        error("incorrect cpio method used: use -H newc option");
        return 1;
    }
    if (memcmp(collected, "070701", 6)) {
        error("no cpio magic");
        return 1;
    }
    // A field that is no number would put every later offset out of step.
    if (!parse_header(collected)) {
        error("invalid cpio header");
        return 1;
    }
    // In 64 bits: the name area of a length near 2^32 would wrap to a few
    // bytes, and the skip land inside the entry.
    next_header = this_header + N_ALIGN((loff_t)name_len) + body_len;
    next_header = (next_header + 3) & ~3;
    state = SkipIt;
    next_state = Reset;
    if (name_len == 0 || name_len > PATH_MAX_NAME)
        return 0;
    if (S_ISLNK(mode)) {
        if (body_len > PATH_MAX_NAME)
            return 0;
        collect = collected = symlink_buf;
        remains = N_ALIGN(name_len) + body_len;
        next_state = GotSymlink;
        state = Collect;
        return 0;
    }
    if (S_ISREG(mode) || !body_len)
        read_into(name_buf, N_ALIGN(name_len), GotName);
    return 0;
}

static int __init do_skip(void)
{
    if (this_header + (loff_t)byte_count < next_header) {
        eat(byte_count);
        return 1;
    }
    eat((unsigned long)(next_header - this_header));
    state = next_state;
    return 0;
}

static int __init do_reset(void)
{
    while (byte_count && *victim == '\0')
        eat(1);
    if (byte_count && (this_header & 3))
        error("broken padding");
    return 1;
}

// A name ends with its terminator inside its length; nothing past that
// length is read (it may lie at the very end of the input).
static bool __init name_terminated(const char *name)
{
    return name[name_len - 1] == '\0';
}

// Makes the collected name usable, or refuses it: it must end with its
// terminator inside its length, and has no ".." component (an archive
// stays below the directory it is unpacked in). Leading slashes go: names
// are relative to that directory.
static char *__init checked_name(char *name)
{
    if (!name_terminated(name))
        return nullptr;
    while (*name == '/')
        name++;
    if (!*name)
        return nullptr;
    for (const char *p = name; *p;) {
        const char *end = p;
        while (*end && *end != '/')
            end++;
        if (end - p == 2 && p[0] == '.' && p[1] == '.')
            return nullptr;
        p = *end ? end + 1 : end;
    }
    return name;
}

// Makes room for an object of type fmode at path: an object of another
// type there goes (a directory only when empty). fmode 0: whatever is there.
static void __init clean_path(const char *path, umode_t fmode)
{
    struct stat st;
    if (!sys_newlstat(as_user_ptr(path), as_user_ptr(&st)) && (st.st_mode ^ fmode) & S_IFMT) {
        if (S_ISDIR(st.st_mode)) {
            if (sys_rmdir(as_user_ptr(path)) == 0)
                dir_forget(path);
        } else
            sys_unlink(as_user_ptr(path));
    }
}

// 1: the name was made a hard link of an earlier entry; -1: that failed
// and the entry is dropped; 0: the name is new (and remembered if linked).
static int __init maybe_link(const char *name)
{
    if (nlink >= 2) {
        char *old = find_link(major, minor, ino, mode, const_cast<char *>(name));
        if (old) {
            clean_path(name, 0);
            return sys_link(as_user_ptr((const char *)old), as_user_ptr(name)) < 0 ? -1 : 1;
        }
    }
    return 0;
}

__initdata int wfd;

static int __init do_name(void)
{
    state = SkipIt;
    next_state = Reset;
    if (!name_terminated(collected))
        return 0;
    if (strcmp(collected, "TRAILER!!!") == 0) {
        free_hash();
        return 0;
    }
    char *name = checked_name(collected);
    if (!name)
        return 0;
    clean_path(name, mode);
    if (S_ISREG(mode)) {
        int ml = maybe_link(name);
        if (ml >= 0) {
            int openflags = O_WRONLY | O_CREAT;
            if (ml != 1)
                openflags |= O_TRUNC;
            wfd = (int)sys_open(as_user_ptr((const char *)name), openflags, mode);
            if (wfd >= 0) {
                sys_fchown(wfd, uid, gid);
                sys_fchmod(wfd, mode);
                if (body_len)
                    sys_ftruncate(wfd, body_len);
                vcollected = kstrdup(name, GFP_KERNEL);
                if (!vcollected) {
                    sys_close(wfd);
                    error("out of memory");
                    return 1;
                }
                state = CopyFile;
            }
        }
    } else if (S_ISDIR(mode)) {
        sys_mkdir(as_user_ptr((const char *)name), mode);
        sys_chown(as_user_ptr((const char *)name), uid, gid);
        sys_chmod(as_user_ptr((const char *)name), mode);
        dir_add(name, mtime);
    } else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
        if (maybe_link(name) == 0) {
            sys_mknod(as_user_ptr((const char *)name), mode, rdev);
            sys_chown(as_user_ptr((const char *)name), uid, gid);
            sys_chmod(as_user_ptr((const char *)name), mode);
            do_utime(name, mtime);
        }
    }
    return 0;
}

// Writes all of buf; false once the file refuses a byte.
static bool __init xwrite(int fd, const char *p, unsigned long count)
{
    while (count) {
        long rv = sys_write(fd, as_user_ptr(p), count);
        if (rv <= 0) {
            printk(KERN_ERR "Initramfs unpacking: %s dropped: write failed (%ld)\n", vcollected,
                   rv);
            return false;
        }
        p += rv;
        count -= rv;
    }
    return true;
}

static void __init close_body(void)
{
    sys_close(wfd);
    do_utime(vcollected, mtime);
    kfree(vcollected);
    vcollected = nullptr;
}

static int __init do_copy(void)
{
    unsigned long n = byte_count < body_len ? byte_count : body_len;
    if (!xwrite(wfd, victim, n)) {
        // A file cut short (its size already set, the rest zeros) would
        // pass for whole: it goes, and the rest of its body is skipped.
        sys_unlink(as_user_ptr((const char *)vcollected));
        close_body();
        state = SkipIt;
        return 0;
    }
    eat(n);
    body_len -= n;
    if (body_len)
        return 1;
    close_body();
    state = SkipIt;
    return 0;
}

static int __init do_symlink(void)
{
    collected[N_ALIGN(name_len) + body_len] = '\0';
    const char *target = collected + N_ALIGN(name_len);
    char *name = checked_name(collected);
    if (name) {
        clean_path(name, 0);
        sys_symlink(as_user_ptr(target), as_user_ptr((const char *)name));
        sys_lchown(as_user_ptr((const char *)name), uid, gid);
        do_utime(name, mtime);
    }
    state = SkipIt;
    next_state = Reset;
    return 0;
}

extern int (*const actions[])(void) = {
    [Start] = do_start,
    [Collect] = do_collect,
    [GotHeader] = do_header,
    [SkipIt] = do_skip,
    [GotName] = do_name,
    [CopyFile] = do_copy,
    [GotSymlink] = do_symlink,
    [Reset] = do_reset,
};

static long __init write_buffer(char *buf, unsigned long len)
{
    byte_count = len;
    victim = buf;
    while (!actions[state]())
        ;
    return len - byte_count;
}

// The decompressors' output: may hold several archives and padding.
static long __init flush_buffer(void *bufv, unsigned long len)
{
    char *buf = (char *)bufv;
    long origLen = len;
    if (message)
        return -1;
    long written;
    while ((written = write_buffer(buf, len)) < (long)len && !message) {
        char c = buf[written];
        if (c == '0') {
            buf += written;
            len -= written;
            state = Start;
        } else if (c == 0) {
            buf += written;
            len -= written;
            state = Reset;
        } else {
            error("junk in compressed archive");
        }
    }
    return message ? -1 : origLen;
}

static void __init decompress_error(const char *x)
{
    error(x);
}

const char *__init unpack_to_rootfs(char *buf, unsigned long len)
{
    long written;
    decompress_fn *decompress;
    const char *compress_name;

    header_buf = (char *)kmalloc(CPIO_HEADER_SIZE, GFP_KERNEL);
    symlink_buf = (char *)kmalloc(PATH_MAX_NAME + N_ALIGN(PATH_MAX_NAME) + 1, GFP_KERNEL);
    name_buf = (char *)kmalloc(N_ALIGN(PATH_MAX_NAME), GFP_KERNEL);
    if (!header_buf || !symlink_buf || !name_buf)
        panic("can't allocate buffers");

    state = Start;
    this_header = 0;
    message = nullptr;
    while (!message && len) {
        loff_t saved_offset = this_header;
        if (*buf == '0' && !(this_header & 3)) {
            state = Start;
            written = write_buffer(buf, len);
            buf += written;
            len -= written;
            continue;
        }
        if (!*buf) {
            buf++;
            len--;
            this_header++;
            continue;
        }
        this_header = 0;
        decompress = decompress_method((const unsigned char *)buf, (long)len, &compress_name);
        long my_inptr = 0;
        if (decompress) {
            int res = decompress((unsigned char *)buf, (long)len, nullptr, flush_buffer, nullptr,
                                 &my_inptr, decompress_error);
            if (res)
                error("decompressor failed");
        } else {
            error("junk in compressed archive");
        }
        if (state != Reset)
            error("junk in compressed archive");
        // Never step back or past the end, whatever the decompressor said.
        if (my_inptr < 0 || (unsigned long)my_inptr > len)
            my_inptr = len;
        this_header = saved_offset + my_inptr;
        buf += my_inptr;
        len -= my_inptr;
    }
    // Input that ends inside an entry is a damaged archive, not a finished
    // one.
    if (!message && state != Start && state != Reset)
        error("truncated archive");
    if (state == CopyFile) {
        sys_close(wfd);
        kfree(vcollected);
        vcollected = nullptr;
    }
    dir_utime();
    free_hash();
    kfree(name_buf);
    kfree(symlink_buf);
    kfree(header_buf);
    return message;
}

} // extern "C"
