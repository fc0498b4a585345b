// /proc/mtrr through its requests: counted adds that the file's close
// deletes, uncounted adds and deletes by range, reads of registers in bytes
// (a range at 4 GiB reads as zeros) and pages, bad arguments, and the
// requests and writes refused without the administrator capability.
// Without the registers (the emulator's default processor) the file is
// absent.
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/mtrr.h>

namespace {

constexpr char FILE_NAME[] = "/proc/mtrr";

// regnum is the input and the other fields are the answer. Clearing g first keeps values from an
// earlier register out of it.
long get_page(int fd, unsigned int reg, mtrr_gentry *g)
{
    *g = {};
    g->regnum = reg;
    return p_ioctl(fd, MTRRIOC_GET_PAGE_ENTRY, (long)g);
}

// The register holding exactly [base, base + size) pages, or -1.
int find_pages(int fd, unsigned long base, unsigned int size)
{
    mtrr_gentry g;
    // Register numbers start at 0, and the first one the request refuses ends the search, so the
    // count need not be known.
    for (unsigned int i = 0; get_page(fd, i, &g) == 0; i++)
        if (g.size == size && g.base == base)
            return (int)i;
    return -1;
}

// Runs in a child that inherits the descriptor its parent opened with full rights. The refusals
// therefore show that the capability is asked for at each request and write, not only at the open.
int unprivileged(void *arg)
{
    int fd = (int)(long)arg;
    // Gives up all three user ids; this affects the child alone, and main keeps its rights for the
    // requests that follow.
    u_setresuid(65534, 65534, 65534);
    mtrr_gentry g = {};
    expect("GET_ENTRY unprivileged", p_ioctl(fd, MTRRIOC_GET_ENTRY, (long)&g), 0);
    mtrr_sentry s = { 0xa0400000, 0x10000, MTRR_TYPE_UNCACHABLE };
    expect("ADD_ENTRY unprivileged: EPERM", p_ioctl(fd, MTRRIOC_ADD_ENTRY, (long)&s), -EPERM);
    expect("KILL_ENTRY unprivileged: EPERM", p_ioctl(fd, MTRRIOC_KILL_ENTRY, (long)&s), -EPERM);
    // sizeof counts the terminator, so one is taken off and the write ends with the newline.
    const char line[] = "base=0xa0400000 size=0x10000 type=uncachable\n";
    expect("write unprivileged: EPERM", p_write(fd, line, sizeof(line) - 1), -EPERM);
    // Failures seen in the child reach the parent only through this exit status.
    return all_ok ? 0 : 1;
}

void bad_arguments(int fd)
{
    mtrr_gentry g = { 1000, 0, 0, 0 };
    expect("GET_ENTRY of register 1000: EINVAL", p_ioctl(fd, MTRRIOC_GET_ENTRY, (long)&g), -EINVAL);
    expect("GET_ENTRY to a kernel address: EFAULT", p_ioctl(fd, MTRRIOC_GET_ENTRY, (long)P_KADDR), -EFAULT);
    expect("ADD_ENTRY from a kernel address: EFAULT", p_ioctl(fd, MTRRIOC_ADD_ENTRY, (long)P_KADDR), -EFAULT);
    expect("unknown request: ENOTTY", p_ioctl(fd, 0x4d99, 0), -ENOTTY);
    // Each case breaks one rule and keeps to the others: 0x30000 is a multiple of 4 KiB but not a
    // power of two, and 0xa0000800 lies 2 KiB past a page boundary. The page request counts in 4
    // KiB units, so its base 0x10000000 means 2^40 bytes. As all are refused, main starts with its
    // ranges unused.
    struct {
        const char *name;
        unsigned int cmd;
        mtrr_sentry s;
        long err;
    } cases[] = {
        { "ADD_ENTRY, base not a 4 KiB multiple", MTRRIOC_ADD_ENTRY, { 0xa0000800, 0x10000, 1 }, -EINVAL },
        { "ADD_ENTRY, size not a 4 KiB multiple", MTRRIOC_ADD_ENTRY, { 0xa0000000, 0x10800, 1 }, -EINVAL },
        { "ADD_ENTRY, size not a power of two", MTRRIOC_ADD_ENTRY, { 0xa0000000, 0x30000, 1 }, -EINVAL },
        { "ADD_ENTRY, type 2", MTRRIOC_ADD_ENTRY, { 0xa0000000, 0x10000, 2 }, -EINVAL },
        { "ADD_ENTRY, type 9", MTRRIOC_ADD_ENTRY, { 0xa0000000, 0x10000, 9 }, -EINVAL },
        { "ADD_ENTRY, size 0", MTRRIOC_ADD_ENTRY, { 0xa0000000, 0, 1 }, -EINVAL },
        { "SET_PAGE_ENTRY beyond the address width", MTRRIOC_SET_PAGE_ENTRY, { 0x10000000, 0x10, 1 }, -EINVAL },
        { "KILL_ENTRY of no range", MTRRIOC_KILL_ENTRY, { 0xa0700000, 0x10000, 0 }, -EINVAL },
        { "DEL_ENTRY of no range", MTRRIOC_DEL_ENTRY, { 0xa0700000, 0x10000, 0 }, -EINVAL },
    };
    for (auto &c : cases)
        expect(c.name, p_ioctl(fd, c.cmd, (long)&c.s), c.err);
}

} // namespace

int main(int, char **, char **)
{
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    long fd = p_open(FILE_NAME, P_O_RDWR);
    // Only a missing file counts as a machine without the registers; another error falls through
    // to the check below and fails.
    if (fd == -ENOENT) {
        check("no registers: no /proc/mtrr", true, "");
        return 0;
    }
    check("open /proc/mtrr", fd >= 0, "refused");
    if (fd < 0)
        return 1;
    bad_arguments((int)fd);

    // Counted: twice the same range, then one delete; the close deletes
    // what is left.
    mtrr_sentry wc = { 0xa0000000, 0x10000, MTRR_TYPE_WRCOMB };
    // The add requests return the register's number, which the following steps compare with and
    // look up.
    long reg = p_ioctl((int)fd, MTRRIOC_ADD_ENTRY, (long)&wc);
    check("ADD_ENTRY", reg >= 0, "refused");
    expect("ADD_ENTRY again: the same register", p_ioctl((int)fd, MTRRIOC_ADD_ENTRY, (long)&wc), reg);
    // Two adds made the count 2 and this leaves 1, so the range must still be there for GET_ENTRY,
    // until the close takes the last count.
    expect("DEL_ENTRY", p_ioctl((int)fd, MTRRIOC_DEL_ENTRY, (long)&wc), reg);
    mtrr_gentry g = { (unsigned int)reg, 0, 0, 0 };
    expect("GET_ENTRY", p_ioctl((int)fd, MTRRIOC_GET_ENTRY, (long)&g), 0);
    expect("its base", g.base, 0xa0000000);
    expect("its size", g.size, 0x10000);
    expect("its type", g.type, MTRR_TYPE_WRCOMB);

    // At 4 GiB: bytes cannot say it, pages can.
    mtrr_sentry high = { 0x100000, 0x40000, MTRR_TYPE_UNCACHABLE };
    // In 4 KiB pages: 0x100000 of them are 4 GiB, the base, and 0x40000 are 1 GiB, the size.
    long hreg = p_ioctl((int)fd, MTRRIOC_ADD_PAGE_ENTRY, (long)&high);
    check("ADD_PAGE_ENTRY at 4 GiB", hreg >= 0, "refused");
    // The answer fields start as 1, so zeros afterwards can only have been written by the request.
    g = { (unsigned int)hreg, 1, 1, 1 };
    expect("GET_ENTRY at 4 GiB", p_ioctl((int)fd, MTRRIOC_GET_ENTRY, (long)&g), 0);
    check("reads as zeros", g.base == 0 && g.size == 0 && g.type == 0, "not hidden");
    expect("GET_PAGE_ENTRY at 4 GiB", get_page((int)fd, (unsigned int)hreg, &g), 0);
    check("its pages", g.base == 0x100000 && g.size == 0x40000 && g.type == 0, "wrong");

    // Uncounted: stays after the close until deleted by range.
    mtrr_sentry wb = { 0xa0100000, 0x100000, MTRR_TYPE_WRBACK };
    // SET_ENTRY adds without counting the range for this descriptor, so the close below leaves it
    // in place.
    long wreg = p_ioctl((int)fd, MTRRIOC_SET_ENTRY, (long)&wb);
    check("SET_ENTRY", wreg >= 0, "refused");

    // Must run before the close, as the child uses the same open file. The parent still holds it,
    // so the child's exit is not the last close and deletes nothing.
    expect("unprivileged requests", u_fork_wait(unprivileged, (void *)fd), 0);
    p_close((int)fd);

    long again = p_open(FILE_NAME, P_O_RDONLY);
    check("open again", again >= 0, "refused");
    // find_pages wants pages: 0xa0000000 >> 12 is 0xa0000, and 0x10000 bytes are 0x10 pages.
    expect("the counted ranges went with the close", find_pages((int)again, 0xa0000, 0x10), -1);
    expect("the page range too", find_pages((int)again, 0x100000, 0x40000), -1);
    expect("the uncounted one stays", find_pages((int)again, 0xa0100, 0x100), wreg);
    // Accepted on a descriptor opened only for reading. It returns the number of the register it
    // freed, and the range is given in bytes again.
    expect("KILL_ENTRY", p_ioctl((int)again, MTRRIOC_KILL_ENTRY, (long)&wb), wreg);
    expect("gone", find_pages((int)again, 0xa0100, 0x100), -1);
    p_close((int)again);
    return all_ok ? 0 : 1;
}
