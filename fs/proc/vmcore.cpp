// /proc/vmcore: in a kernel started to capture a crashed one, the crashed
// kernel's memory as an ELF core file. The old header is rewritten once at
// start-up (<tovra/vmcore_elf.h>); the file is that header, the merged
// notes, then each load segment read straight from the old memory.
#include <tovra/crash_dump.h>
#include <tovra/vmcore_elf.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/list.h>
#include <tovra/mm.h>
#include <tovra/printk.h>
#include <tovra/proc_fs.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/vmalloc.h>
#include <x86/page.h>

// One load segment: whole pages of the old memory at a place in the file.
struct vmcore {
    // Link in vmcore_list.
    struct list_head list;
    // Physical address in the old memory of the segment's first byte.
    u64 paddr;
    u64 size;
    // Counted from the start of the whole file, header and notes included, so it compares directly
    // with a read position.
    loff_t offset;
};

extern "C" {

// Walked front to back while the position advances, so segments must lie in ascending offset order
// with no gap: a position below a segment's offset would make the subtraction wrap.
LIST_HEAD(vmcore_list);
char *elfcorebuf;
size_t elfcorebuf_sz;
// The size that gives the page order when the header buffer is freed; elfcorebuf_sz is the length
// readers see.
size_t elfcorebuf_sz_orig;
char *elfnotes_buf;
size_t elfnotes_sz;
u64 vmcore_size;
struct proc_dir_entry *proc_vmcore;
// Optional filter, at most one at a time. While it is null every frame counts as RAM.
int (*oldmem_pfn_is_ram)(unsigned long pfn);

int register_oldmem_pfn_is_ram(int (*fn)(unsigned long pfn))
{
    // Two callers at once: one wins, the other sees it.
    if (cmpxchg(&oldmem_pfn_is_ram, (int (*)(unsigned long)) nullptr, fn) != nullptr)
        return -EBUSY;
    return 0;
}
EXPORT_SYMBOL_GPL(register_oldmem_pfn_is_ram);

void unregister_oldmem_pfn_is_ram(void)
{
    WRITE_ONCE(oldmem_pfn_is_ram, nullptr);
    wmb();
}
EXPORT_SYMBOL_GPL(unregister_oldmem_pfn_is_ram);

static bool pfn_is_ram(unsigned long pfn)
{
    // Loaded once, so the pointer tested is the pointer called even if it is unregistered in
    // between.
    int (*fn)(unsigned long) = READ_ONCE(oldmem_pfn_is_ram);
    return !fn || fn(pfn);
}

// Copies count bytes starting at physical address *ppos, one page at a time, and moves *ppos
// along. Frames the filter rejects read as zeros, so the length and the file offsets stay the
// same. The result is count or a negative error, never a short count; after an error *ppos stands
// past the pages already done.
ssize_t read_from_oldmem(char *buf, size_t count, u64 *ppos, int userbuf)
{
    if (!count)
        return 0;
    unsigned long offset = (unsigned long)(*ppos & ~PAGE_MASK);
    u64 pfn = *ppos >> PAGE_SHIFT;
    ssize_t read = 0;
    do {
        // Only the first page can start part-way. For *ppos 0x1ff0 and count 0x20, the first pass
        // takes 0x10 bytes at offset 0xff0 of frame 1, the second 0x10 bytes at offset 0 of frame
        // 2.
        size_t nr_bytes = min(count, (size_t)(PAGE_SIZE - offset));
        // Past what a frame number holds: no such memory.
        if (pfn > ULONG_MAX)
            return -EFAULT;
        if (!pfn_is_ram((unsigned long)pfn)) {
            if (userbuf) {
                if (clear_user(user_ptr<void>((unsigned long)buf), nr_bytes))
                    return -EFAULT;
            } else {
                memset(buf, 0, nr_bytes);
            }
        } else {
            ssize_t tmp = copy_oldmem_page((unsigned long)pfn, buf, nr_bytes, offset, userbuf);
            if (tmp < 0)
                return tmp;
        }
        *ppos += nr_bytes;
        count -= nr_bytes;
        buf += nr_bytes;
        read += (ssize_t)nr_bytes;
        pfn++;
        offset = 0;
    } while (count);
    return read;
}

// Weak default, replaced by any strong definition of the same name. It leaves *addr alone, so
// vmcore_init goes on with the address already in elfcorehdr_addr.
__weak int elfcorehdr_alloc(unsigned long long *addr, unsigned long long *size)
{
    return 0;
}

__weak void elfcorehdr_free(unsigned long long addr)
{
}

// The destination is a kernel buffer of the parser's, hence the 0 for userbuf.
__weak ssize_t elfcorehdr_read(char *buf, size_t count, u64 *ppos)
{
    return read_from_oldmem(buf, count, ppos, 0);
}

__weak ssize_t elfcorehdr_read_notes(char *buf, size_t count, u64 *ppos)
{
    return read_from_oldmem(buf, count, ppos, 0);
}

__weak int remap_oldmem_pfn_range(struct vm_area_struct *vma, unsigned long from,
                                  unsigned long pfn, unsigned long size, pgprot_t prot)
{
    // The length is rounded up so that a partly used last page is checked too: 0x1800 bytes check
    // two frames.
    if (!oldmem_range_mappable(pfn, PAGE_ALIGN(size) >> PAGE_SHIFT))
        return -EINVAL;
    return remap_pfn_range(vma, from, pfn, size, prot);
}

// Copies to the reader's buffer; false on a fault.
static bool copy_out(char *dst, const char *src, size_t n, int userbuf)
{
    if (!userbuf) {
        memcpy(dst, src, n);
        return true;
    }
    return !copy_to_user(user_ptr<char>((unsigned long)dst), src, n);
}

static ssize_t __read_vmcore(char *buffer, size_t buflen, loff_t *fpos, int userbuf)
{
    // At or past the end a read returns 0, end of file. This also keeps the subtraction below from
    // wrapping.
    if (buflen == 0 || *fpos < 0 || (u64)*fpos >= vmcore_size)
        return 0;
    if (buflen > vmcore_size - (u64)*fpos)
        buflen = (size_t)(vmcore_size - (u64)*fpos);
    ssize_t acc = 0;
    // The four move together: each later part works out its place from *fpos and its room from
    // buflen.
    auto advance = [&](size_t n) {
        buflen -= n;
        *fpos += n;
        buffer += n;
        acc += (ssize_t)n;
    };

    // The header, then the notes: this kernel's buffers.
    const struct {
        const char *buf;
        size_t size;
    } parts[] = { { elfcorebuf, elfcorebuf_sz }, { elfnotes_buf, elfnotes_sz } };
    u64 part_start = 0;
    for (const auto &p : parts) {
        // With a 0x1000-byte header, 0x1000 bytes of notes, *fpos 0xff0 and buflen 0x20, the
        // header gives its last 0x10 bytes and the notes, now at 0, the other 0x10. An empty part
        // is passed over.
        if ((u64)*fpos < part_start + p.size) {
            size_t at = (size_t)((u64)*fpos - part_start);
            size_t tsz = min(p.size - at, buflen);
            if (!copy_out(buffer, p.buf + at, tsz, userbuf))
                return -EFAULT;
            advance(tsz);
            if (!buflen)
                return acc;
        }
        part_start += p.size;
    }
    struct vmcore *m;
    list_for_each_entry(m, &vmcore_list, list) {
        if ((u64)*fpos >= (u64)m->offset + m->size)
            continue;
        // File position to old physical address: a segment at offset 0x3000 with paddr 0x100000
        // serves position 0x3800 from 0x100800. This is a local copy for read_from_oldmem to move;
        // *fpos is moved by advance.
        u64 start = m->paddr + ((u64)*fpos - (u64)m->offset);
        size_t tsz = (size_t)min((u64)m->offset + m->size - (u64)*fpos, (u64)buflen);
        ssize_t tmp = read_from_oldmem(buffer, tsz, &start, userbuf);
        if (tmp < 0)
            return tmp;
        advance(tsz);
        if (!buflen)
            return acc;
    }
    return acc;
}

static ssize_t read_vmcore(struct file *file, user_ptr<char> buffer, size_t buflen, loff_t *fpos)
{
    // The destination is a user address throughout.
    return __read_vmcore((char *)buffer.addr(), buflen, fpos, 1);
}

// Every page is mapped when the mapping is made: a fault is an access
// outside them.
static int mmap_vmcore_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    return VM_FAULT_SIGBUS;
}

extern const struct vm_operations_struct vmcore_mmap_ops;
const struct vm_operations_struct vmcore_mmap_ops = {
    .fault = mmap_vmcore_fault,
};

static int mmap_vmcore(struct file *file, struct vm_area_struct *vma)
{
    u64 size = vma->vm_end - vma->vm_start;
    u64 start = (u64)vma->vm_pgoff << PAGE_SHIFT;
    // Two comparisons instead of start + size, which could wrap for a huge vm_pgoff.
    if (start > vmcore_size || size > vmcore_size - start)
        return -EINVAL;
    if (vma->vm_flags & (VM_WRITE | VM_EXEC))
        return -EPERM;
    // Without the VM_MAY bits a later mprotect cannot add write or execute access.
    vma->vm_flags &= ~(VM_MAYWRITE | VM_MAYEXEC);
    vma->vm_flags |= VM_MIXEDMAP;
    vma->vm_ops = &vmcore_mmap_ops;

    // Bytes mapped so far: where the next part goes in the mapping, and how much to zap on
    // failure.
    u64 len = 0;
    auto advance = [&](u64 n) {
        size -= n;
        start += n;
        len += n;
    };
    if (start < elfcorebuf_sz) {
        // The header comes from the page allocator and is physically contiguous, so one starting
        // frame covers it. A failure here returns directly, as no earlier part has been mapped.
        unsigned long pfn = __pa(elfcorebuf + start) >> PAGE_SHIFT;
        u64 tsz = min((u64)elfcorebuf_sz - start, size);
        if (remap_pfn_range(vma, vma->vm_start, pfn, (unsigned long)tsz, vma->vm_page_prot))
            return -EAGAIN;
        advance(tsz);
        if (!size)
            return 0;
    }
    if (start < (u64)elfcorebuf_sz + elfnotes_sz) {
        // The notes are contiguous only in kernel virtual addresses, so they are mapped from kaddr
        // and not from a frame number.
        void *kaddr = elfnotes_buf + (start - elfcorebuf_sz);
        u64 tsz = min((u64)elfcorebuf_sz + elfnotes_sz - start, size);
        if (remap_vmalloc_range_partial(vma, vma->vm_start + (unsigned long)len, kaddr,
                                        (unsigned long)tsz))
            goto fail;
        advance(tsz);
        if (!size)
            return 0;
    }
    struct vmcore *m;
    list_for_each_entry(m, &vmcore_list, list) {
        if (start >= (u64)m->offset + m->size)
            continue;
        // The shift below drops any offset within a page, so segments must begin on page
        // boundaries both in the file and in the old memory.
        u64 paddr = m->paddr + (start - (u64)m->offset);
        u64 tsz = min((u64)m->offset + m->size - start, size);
        if (remap_oldmem_pfn_range(vma, vma->vm_start + (unsigned long)len,
                                   (unsigned long)(paddr >> PAGE_SHIFT), (unsigned long)tsz,
                                   vma->vm_page_prot))
            goto fail;
        advance(tsz);
        if (!size)
            return 0;
    }
    return 0;
fail:
    // The mapping itself stays the caller's to remove: only its pages go.
    zap_page_range(vma, vma->vm_start, (unsigned long)len, nullptr);
    return -EAGAIN;
}

extern const struct file_operations proc_vmcore_operations;
const struct file_operations proc_vmcore_operations = {
    .llseek = default_llseek,
    .read = read_vmcore,
    .mmap = mmap_vmcore,
};

// The parser's access to the old memory and to this kernel's allocators.
static int hook_read(void *ctx, void *buf, size_t count, u64 pos)
{
    ssize_t n = elfcorehdr_read((char *)buf, count, &pos);
    return n < 0 ? (int)n : 0;
}

static int hook_read_notes(void *ctx, void *buf, size_t count, u64 pos)
{
    ssize_t n = elfcorehdr_read_notes((char *)buf, count, &pos);
    return n < 0 ? (int)n : 0;
}

static void *hook_alloc_header(void *ctx, size_t size)
{
    // Zeroed because whole pages of this buffer can be mapped to user space. The size passed to
    // hook_free_header must give the same order.
    return (void *)__get_free_pages(GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN, get_order(size));
}

static void hook_free_header(void *ctx, void *buf, size_t size)
{
    free_pages((unsigned long)buf, get_order(size));
}

static void *hook_alloc_notes(void *ctx, size_t size)
{
    // vmalloc_user zeroes the memory and marks it as mappable to user space, which
    // remap_vmalloc_range_partial requires.
    return vmalloc_user(size);
}

static void *hook_alloc_temp(void *ctx, size_t size)
{
    // Not zeroed, unlike the other two buffers.
    return vmalloc(size);
}

static void hook_vfree(void *ctx, void *buf)
{
    vfree(buf);
}

static int hook_add_segment(void *ctx, u64 paddr, u64 size, u64 offset)
{
    auto *m = (struct vmcore *)kzalloc(sizeof(struct vmcore), GFP_KERNEL);
    if (!m)
        return -ENOMEM;
    m->paddr = paddr;
    m->size = size;
    m->offset = (loff_t)offset;
    // Appended, so the list keeps the order in which the parser reports the segments.
    list_add_tail(&m->list, &vmcore_list);
    return 0;
}

// Leaves the list empty and usable, so a repeated call does nothing.
static void free_segments(void)
{
    struct vmcore *m, *n;
    list_for_each_entry_safe(m, n, &vmcore_list, list) {
        list_del(&m->list);
        kfree(m);
    }
}

static void hook_drop_segments(void *ctx)
{
    free_segments();
}

static void hook_log(void *ctx, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprintk(fmt, args);
    va_end(args);
}

static const struct vmcore_hooks vmcore_hooks = {
    .ctx = nullptr,
    .read = hook_read,
    .read_notes = hook_read_notes,
    .alloc_header = hook_alloc_header,
    .free_header = hook_free_header,
    .alloc_notes = hook_alloc_notes,
    .free_notes = hook_vfree,
    .alloc_temp = hook_alloc_temp,
    .free_temp = hook_vfree,
    .add_segment = hook_add_segment,
    .drop_segments = hook_drop_segments,
    .log = hook_log,
};

int vmcore_init(void)
{
    unsigned long long hdr_size = 0;
    int rc = elfcorehdr_alloc(&elfcorehdr_addr, &hdr_size);
    if (rc)
        return rc;
    // From ELFCORE_ADDR_ERR upwards the value is no address: there is no old header to read, and
    // start-up succeeds without creating the file.
    if (!(elfcorehdr_addr < ELFCORE_ADDR_ERR))
        return 0;
    struct vmcore_layout l;
    rc = parse_crash_elf_headers(&vmcore_hooks, elfcorehdr_addr, &l);
    if (rc) {
        pr_warn("Kdump: vmcore not initialized\n");
        return rc;
    }
    // Taken over only after a successful parse; on failure the globals keep their empty values,
    // which vmcore_cleanup accepts.
    elfcorebuf = l.elfcorebuf;
    elfcorebuf_sz = l.elfcorebuf_sz;
    elfcorebuf_sz_orig = l.elfcorebuf_sz_orig;
    elfnotes_buf = l.elfnotes_buf;
    elfnotes_sz = l.elfnotes_sz;
    vmcore_size = l.vmcore_size;
    elfcorehdr_free(elfcorehdr_addr);
    // The old header has been given back, so its address must not be used again.
    elfcorehdr_addr = ELFCORE_ADDR_ERR;

    // Created last, since a reader may arrive as soon as the entry exists and needs the buffers,
    // list and sizes in place. Only the owner may read it, as it exposes the old kernel's memory.
    proc_vmcore = proc_create("vmcore", S_IRUSR, nullptr, &proc_vmcore_operations);
    if (proc_vmcore)
        proc_set_size(proc_vmcore, (loff_t)vmcore_size);
    return 0;
}
fs_initcall(vmcore_init);

// Takes the file away before freeing what its reads use. Pointers and sizes are reset, so a second
// call finds nothing to free.
void vmcore_cleanup(void)
{
    if (proc_vmcore) {
        proc_remove(proc_vmcore);
        proc_vmcore = nullptr;
    }
    free_segments();
    if (elfcorebuf)
        free_pages((unsigned long)elfcorebuf, get_order(elfcorebuf_sz_orig));
    elfcorebuf = nullptr;
    // vfree accepts null, so this needs no test of its own.
    vfree(elfnotes_buf);
    elfnotes_buf = nullptr;
    elfcorebuf_sz = elfcorebuf_sz_orig = elfnotes_sz = 0;
    vmcore_size = 0;
}

} // extern "C"
