// The ELF loader: 32-bit i386 executables, position-independent ones, a
// program interpreter, the break area, and the initial stack with its
// auxiliary vector. Every header field is checked (binfmt_elf_check.cpp)
// before it is used; segments are mapped from the page cache, never copied.
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/binfmts.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/sched.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/cred.h>
#include <tovra/security.h>
#include <tovra/random.h>
#include <tovra/signal.h>
#include <tovra/utsname.h>
#include <tovra/module.h>
#include <tovra/init.h>
#include <tovra/uaccess.h>
#include <tovra/export.h>
#include <uapi/tovra/elf.h>
#include <uapi/tovra/personality.h>
#include <x86/processor.h>
#include <x86/process.h>
#include <x86/ptrace.h>
#include <x86/vdso.h>
#include "binfmt_elf_check.h"

using namespace elf_check;

extern "C" {
// The handler table the rest of the kernel reaches this loader through: init_elf_binfmt registers
// it, and load_elf_binary names it as the process's format with set_binfmt. The list head starts
// out pointing at itself, so it is valid before registration links it in.
struct tovra_binfmt elf_format = {
    .lh = LIST_HEAD_INIT(elf_format.lh),
    .module = THIS_MODULE,
    .load_binary = load_elf_binary,
    .load_shlib = load_elf_library,
    .core_dump = elf_core_dump,
    .min_coredump = PAGE_SIZE,
};
}

extern "C" {
unsigned long elf_map(struct file *filep, unsigned long addr, const Elf32_Phdr *eppnt, int prot,
                      int type, unsigned long total_size);
int padzero(unsigned long elf_bss);
}

namespace {

// Error values and kernel addresses alike.
bool bad_map(unsigned long a)
{
    // One comparison catches both cases, because a negative errno seen as an unsigned long lies at
    // the very top of the address range: -ENOMEM is 0xfffffff4. TASK_SIZE itself is already out of
    // range.
    return a >= TASK_SIZE;
}

// Turns a value that bad_map rejected into an errno. A real error value passes through unchanged;
// an address outside user space carries no errno, so it becomes -EINVAL.
int map_error(unsigned long a)
{
    return IS_ERR_VALUE(a) ? (int)(long)a : -EINVAL;
}

// The ELF and mmap permission bits are ordered differently, so p_flags can't be passed on as it
// is: PF_R is 4 while PROT_READ is 1, and PF_X is 1 while PROT_EXEC is 4.
unsigned long prot_of(u32 p_flags)
{
    return (p_flags & PF_R ? PROT_READ : 0) | (p_flags & PF_W ? PROT_WRITE : 0) |
           (p_flags & PF_X ? PROT_EXEC : 0);
}

bool file_can_mmap(struct file *file)
{
    return file->f_op && file->f_op->mmap;
}

// Reads exactly size bytes at pos: 0, -EIO for a short read, or the error.
int read_exact(struct file *file, loff_t pos, void *buf, unsigned long size)
{
    int n = kernel_read(file, pos, (char *)buf, size);
    // Tested before the cast below, which would turn a negative errno into a large length and
    // report it as -EIO.
    if (n < 0)
        return n;
    return (unsigned long)n == size ? 0 : -EIO;
}

// The program headers of eh, checked already: a kmalloc'd copy or an error.
Elf32_Phdr *read_phdrs(struct file *file, const Elf32_Ehdr &eh, int *err)
{
    // The size follows from the header alone, so callers run exec_header or interp_header first.
    // On success the caller owns the copy and frees it with kfree; on failure nothing is left
    // allocated and *err holds the reason.
    u32 size = phdrs_size(eh);
    auto *ph = (Elf32_Phdr *)kmalloc(size, GFP_KERNEL);
    if (!ph) {
        *err = -ENOMEM;
        return nullptr;
    }
    *err = read_exact(file, eh.e_phoff, ph, size);
    if (*err) {
        kfree(ph);
        return nullptr;
    }
    return ph;
}

// Rounds the stack top up to a page, then moves it down by 0 to 0x7ff whole pages when
// randomization applies. With 4 KiB pages the largest shift is 0x7ff000 bytes, just under 8 MiB.
// It reads PF_RANDOMIZE, so the flag must be settled before the call.
unsigned long randomize_stack_top(unsigned long stack_top)
{
    if ((current->flags & PF_RANDOMIZE) && !(current->personality & ADDR_NO_RANDOMIZE)) {
        unsigned long random_variable = prandom_u32() & 0x7ff;
        return PAGE_ALIGN(stack_top) - (random_variable << PAGE_SHIFT);
    }
    return PAGE_ALIGN(stack_top);
}

// The interpreter: maps its segments as one reserved span. Its load
// address (its relocation), or an error value (bad_map).
unsigned long load_elf_interp(const Elf32_Ehdr &ex, struct file *interpreter,
                              unsigned long no_base)
{
    int err = interp_header(ex, file_can_mmap(interpreter));
    if (err)
        return (unsigned long)err;
    Elf32_Phdr *phdrs = read_phdrs(interpreter, ex, &err);
    if (!phdrs)
        return (unsigned long)err;

    // The result when total_mapping_size finds no span to map; the later failure paths replace it.
    unsigned long error = (unsigned long)-EINVAL;
    unsigned long load_addr = 0;
    bool load_addr_set = false;
    u32 last_bss = 0, elf_bss = 0;
    u32 total_size = total_mapping_size(phdrs, ex.e_phnum);
    if (!total_size)
        goto out;

    for (unsigned i = 0; i < ex.e_phnum; i++) {
        const Elf32_Phdr &ph = phdrs[i];
        if (ph.p_type != PT_LOAD)
            continue;
        unsigned long type = MAP_PRIVATE | MAP_DENYWRITE;
        u32 vaddr = ph.p_vaddr;
        // A fixed-position interpreter, and each segment after the first, must land at an exact
        // address. For the first segment of a relocatable one under a biased program, load_addr
        // becomes -vaddr, so the address passed to elf_map is 0 and the kernel is free to pick a
        // place.
        if (ex.e_type == ET_EXEC || load_addr_set)
            type |= MAP_FIXED;
        else if (no_base && ex.e_type == ET_DYN)
            load_addr = -vaddr;
        // Checked before mapping, so that nothing is mapped outside user space.
        if (segment_ok(load_addr_set ? (u32)load_addr : 0, ph)) {
            error = (unsigned long)-ENOMEM;
            goto out;
        }
        // The first mapping reserves the whole span, cut back to its segment.
        unsigned long map_addr = elf_map(interpreter, load_addr + vaddr, &ph,
                                         (int)prot_of(ph.p_flags), (int)type,
                                         load_addr_set ? 0 : total_size);
        error = map_addr;
        if (bad_map(map_addr))
            goto out;
        // The relocation is the distance between where the first page landed and where the file
        // asked for it. If vaddr 0x1000 is mapped at 0xb7701000, load_addr is 0xb7700000, and it
        // is added to every later vaddr.
        if (!load_addr_set && ex.e_type == ET_DYN) {
            load_addr = map_addr - page_start(vaddr);
            load_addr_set = true;
        }
        // Also set for ET_EXEC, whose load_addr stays 0. From here on total_size is passed as 0,
        // so the span is reserved once only.
        load_addr_set = true;
        // Repeated because the check before the first mapping used base 0; the real base is known
        // only now.
        if (segment_ok((u32)load_addr, ph)) {
            error = (unsigned long)-ENOMEM;
            goto out;
        }
        // elf_bss tracks the highest end of file data and last_bss the highest end of memory. The
        // gap between the two is what has to read as zero.
        u32 k = (u32)load_addr + ph.p_vaddr + ph.p_filesz;
        if (k > elf_bss)
            elf_bss = k;
        k = (u32)load_addr + ph.p_vaddr + ph.p_memsz;
        if (k > last_bss)
            last_bss = k;
    }

    if (last_bss > elf_bss) {
        // The rest of the last file page, then anonymous memory.
        if (padzero(elf_bss)) {
            error = (unsigned long)-EFAULT;
            goto out;
        }
        unsigned long from = PAGE_ALIGN(elf_bss), to = PAGE_ALIGN(last_bss);
        // Both ends may round to the same page, and then padzero has done all the work. For 0x2100
        // and 0x2f00, both become 0x3000 and nothing is mapped.
        if (to > from) {
            error = vm_brk(from, to - from);
            if (bad_map(error))
                goto out;
        }
    }
    // Replaces the last mapping's address with the relocation, which the caller needs both for the
    // entry point and for v.base.
    error = load_addr;
out:
    kfree(phdrs);
    return error;
}

// Strings, random bytes and the pointer tables the program starts with,
// below bprm->p; the credentials are the new ones already.
int create_elf_tables(struct tovra_binprm *bprm, const Elf32_Ehdr &exec, unsigned long load_addr,
                      unsigned long interp_load_addr, unsigned long entry)
{
    struct mm_struct *mm = current->mm;
    // p moves down from here: first the platform string, then 16 bytes, then the tables. The
    // address of each string or block is kept, since the auxiliary vector points back to it.
    unsigned long p = arch_align_stack(bprm->p);

    const char *k_platform = utsname()->machine;
    size_t len = strlen(k_platform) + 1;
    p -= len;
    if (copy_to_user(user_ptr<void>(p), k_platform, len))
        return -EFAULT;
    unsigned long u_platform = p;

    u8 k_rand_bytes[16];
    prandom_bytes(k_rand_bytes, sizeof(k_rand_bytes));
    p -= sizeof(k_rand_bytes);
    if (copy_to_user(user_ptr<void>(p), k_rand_bytes, sizeof(k_rand_bytes)))
        return -EFAULT;
    unsigned long u_rand_bytes = p;

    const struct cred *cred = current_cred();
    unsigned long vdso = (unsigned long)mm->context.vdso;
    struct auxv_values v = {};
    v.vdso = (u32)vdso;
    // Without a vdso the base is 0, and an offset must not be added to it, so the entry is
    // reported as 0 too.
    v.vsyscall = vdso ? (u32)vdso_sym(vdso, VDSO32_vsyscall) : 0;
    v.hwcap = boot_cpu_data.x86_capability[0];
    // load_addr is the address that file offset 0 has in memory, so adding e_phoff gives the
    // headers: 0x8048000 + 0x34 is 0x8048034.
    v.phdr = (u32)(load_addr + exec.e_phoff);
    v.phnum = exec.e_phnum;
    v.base = (u32)interp_load_addr;
    v.entry = (u32)entry;
    // The munged forms can't fail: an id with no mapping in the namespace is reported as the
    // overflow id.
    v.uid = from_kuid_munged(cred->user_ns, cred->uid);
    v.euid = from_kuid_munged(cred->user_ns, cred->euid);
    v.gid = from_kgid_munged(cred->user_ns, cred->gid);
    v.egid = from_kgid_munged(cred->user_ns, cred->egid);
    v.secure = security_bprm_secureexec(bprm);
    v.random = (u32)u_rand_bytes;
    v.execfn = (u32)bprm->exec;
    v.platform = (u32)u_platform;
    v.has_execfd = bprm->interp_flags & BINPRM_FLAGS_EXECFD;
    v.execfd = bprm->interp_data;
    u32 auxv[auxv_max_words];
    unsigned words = build_auxv(auxv, v);
    static_assert(auxv_max_words <= AT_VECTOR_SIZE);
    // The copy kept in mm is filled with zeros past the words in use, so its tail holds no
    // leftovers.
    for (unsigned i = 0; i < AT_VECTOR_SIZE; i++)
        mm->saved_auxv[i] = i < words ? auxv[i] : 0;

    // Room for argc, both pointer tables with their null ends and the auxiliary vector is set
    // aside at once, as the table is then written upwards from sp. A result of 0 means failure.
    u32 sp = table_sp((u32)p, (u32)bprm->argc, (u32)bprm->envc, words);
    if (!sp)
        return -EFAULT;
    bprm->p = sp;
    down_read(&mm->mmap_sem);
    // sp may lie below the pages the stack has so far, so the stack area is extended to hold it
    // before the first write. The lookup needs mmap_sem.
    struct vm_area_struct *vma = find_extend_vma(mm, sp);
    up_read(&mm->mmap_sem);
    if (!vma)
        return -EFAULT;

    user_ptr<u32> w(sp);
    if (put_user((u32)bprm->argc, w++))
        return -EFAULT;
    // The strings lie in order from arg_start: argv, then envp.
    unsigned long s = mm->arg_start;
    mm->arg_end = s;
    for (int i = 0; i < bprm->argc; i++) {
        if (put_user((u32)s, w++))
            return -EFAULT;
        // The count includes the terminating NUL, so adding it to s reaches the next string: "ls"
        // counts 3. A fault gives 0, and a string with no end within the limit gives more than the
        // limit.
        long n = strnlen_user(user_ptr<const char>(s), MAX_ARG_STRLEN);
        if (!n || n > MAX_ARG_STRLEN)
            return -EINVAL;
        s += n;
    }
    if (put_user(0u, w++))
        return -EFAULT;
    // The first environment string starts right where the last argument ends, so one address
    // serves as both bounds, and s carries on without a reset.
    mm->arg_end = mm->env_start = s;
    for (int i = 0; i < bprm->envc; i++) {
        if (put_user((u32)s, w++))
            return -EFAULT;
        long n = strnlen_user(user_ptr<const char>(s), MAX_ARG_STRLEN);
        if (!n || n > MAX_ARG_STRLEN)
            return -EINVAL;
        s += n;
    }
    if (put_user(0u, w++))
        return -EFAULT;
    mm->env_end = s;
    if (copy_to_user(w, auxv, words * sizeof(u32)))
        return -EFAULT;
    return 0;
}

} // namespace

extern "C" {

// Maps one segment from its file. A non-zero total_size asks for the whole image's span first and
// then unmaps all but this segment's part, so the chosen place has room for the segments that
// follow. For a span of 0x4a10 and a segment of 0x2000, 0x5000 is mapped and the upper 0x3000
// released.
unsigned long elf_map(struct file *filep, unsigned long addr, const Elf32_Phdr *eppnt, int prot,
                      int type, unsigned long total_size)
{
    struct map_geometry g = map_geometry((u32)addr, *eppnt);
    // A segment without file data maps nothing here: the break covers it.
    if (!g.size)
        return addr;
    if (total_size) {
        total_size = PAGE_ALIGN(total_size);
        unsigned long map_addr = vm_mmap(filep, g.addr, total_size, prot, type, g.offset);
        if (!bad_map(map_addr) && total_size > g.size)
            vm_munmap(map_addr + g.size, total_size - g.size);
        return map_addr;
    }
    return vm_mmap(filep, g.addr, g.size, prot, type, g.offset);
}

// Maps the whole pages between the two ends and puts an empty break area at the upper one. For
// 0x804a123 and 0x804c010 it maps 0x804b000 up to 0x804d000, and the break starts at 0x804d000.
// The partial page below start is left to padzero. The break is set even when there is nothing to
// map.
int set_brk(unsigned long start, unsigned long end)
{
    start = PAGE_ALIGN(start);
    end = PAGE_ALIGN(end);
    if (end > start) {
        unsigned long addr = vm_brk(start, end - start);
        if (bad_map(addr))
            return map_error(addr);
    }
    current->mm->start_brk = current->mm->brk = end;
    return 0;
}

// Zeroes from elf_bss to the end of its page, where the file mapping may have brought in bytes
// that follow the data. For 0x804a123 that is 0xedd bytes, up to 0x804b000; an address on a page
// boundary needs nothing. It writes to user memory, so an unwritable page gives -EFAULT.
int padzero(unsigned long elf_bss)
{
    unsigned long nbyte = elf_bss & ~PAGE_MASK;
    if (nbyte) {
        nbyte = PAGE_SIZE - nbyte;
        if (clear_user(user_ptr<void>(elf_bss), nbyte))
            return -EFAULT;
    }
    return 0;
}

int load_elf_binary(struct tovra_binprm *bprm)
{
    // These start as null because the exit labels at the end are shared and look at whatever has
    // been acquired by then.
    struct file *interpreter = nullptr;
    char *elf_interpreter = nullptr;
    Elf32_Phdr *elf_phdata = nullptr;
    unsigned long load_addr = 0, load_bias = 0;
    bool load_addr_set = false;
    unsigned long start_code, end_code, start_data, end_data;
    unsigned long elf_bss, elf_brk, elf_entry, interp_load_addr = 0;
    struct scan sc;
    int retval;
    struct pt_regs *regs = task_pt_regs(current);
    struct {
        Elf32_Ehdr elf_ex;
        Elf32_Ehdr interp_elf_ex;
    } *loc = (decltype(loc))kmalloc(sizeof(*loc), GFP_KERNEL);
    if (!loc)
        return -ENOMEM;

    static_assert(sizeof(loc->elf_ex) <= BINPRM_BUF_SIZE);
    // The header is copied out of bprm->buf because the interpreter's first bytes are read into
    // the same buffer further down.
    memcpy(&loc->elf_ex, bprm->buf, sizeof(loc->elf_ex));
    const Elf32_Ehdr &ex = loc->elf_ex;
    retval = exec_header(ex, file_can_mmap(bprm->file));
    if (retval)
        goto out;
    elf_phdata = read_phdrs(bprm->file, ex, &retval);
    if (!elf_phdata)
        goto out;

    sc = scan_phdrs(elf_phdata, ex.e_phnum);
    if (sc.interp >= 0) {
        const Elf32_Phdr &ph = elf_phdata[sc.interp];
        retval = interp_name_size(ph.p_filesz);
        if (retval)
            goto out_free_ph;
        retval = -ENOMEM;
        elf_interpreter = (char *)kmalloc(ph.p_filesz, GFP_KERNEL);
        if (!elf_interpreter)
            goto out_free_ph;
        retval = read_exact(bprm->file, ph.p_offset, elf_interpreter, ph.p_filesz);
        if (retval)
            goto out_free_interp;
        retval = interp_name_terminated(elf_interpreter, ph.p_filesz);
        if (retval)
            goto out_free_interp;
        interpreter = open_exec(elf_interpreter);
        // On success this is only part of a pointer, not an error; the read_exact below overwrites
        // it before it can be returned.
        retval = (int)PTR_ERR(interpreter);
        if (IS_ERR(interpreter)) {
            interpreter = nullptr;
            goto out_free_interp;
        }
        // An interpreter its user may not read makes the image undumpable.
        would_dump(bprm, interpreter);
        retval = read_exact(interpreter, 0, bprm->buf, BINPRM_BUF_SIZE);
        if (retval)
            goto out_free_dentry;
        memcpy(&loc->interp_elf_ex, bprm->buf, sizeof(loc->interp_elf_ex));
        retval = interp_ident(loc->interp_elf_ex);
        if (retval)
            goto out_free_dentry;
    }

    // The point of no return: failures from here on end the process.
    retval = flush_old_exec(bprm);
    if (retval)
        goto out_free_dentry;

    current->mm->def_flags = 0;
    // Any stack setting other than an explicit non-executable one makes readable mappings
    // executable as well, as older programs expect.
    if (sc.stack != EXSTACK_DISABLE_X)
        current->personality |= READ_IMPLIES_EXEC;
    // Must come before setup_arg_pages, since randomize_stack_top tests this flag; the choice of
    // load_bias and of the break depends on it too.
    if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
        current->flags |= PF_RANDOMIZE;

    setup_new_exec(bprm);

    retval = setup_arg_pages(bprm, randomize_stack_top(TASK_SIZE), sc.stack);
    if (retval < 0) {
        send_sig(SIGKILL, current, 0);
        goto out_free_dentry;
    }
    current->mm->start_stack = bprm->p;

    elf_bss = 0;
    elf_brk = 0;
    start_code = ~0UL;
    end_code = 0;
    start_data = 0;
    end_data = 0;

    for (unsigned i = 0; i < ex.e_phnum; i++) {
        const Elf32_Phdr &ph = elf_phdata[i];
        if (ph.p_type != PT_LOAD)
            continue;

        // Both values are 0 for the first segment, so this waits until an earlier segment has left
        // a gap. It runs before the next segment is mapped, so that segment's MAP_FIXED mapping
        // goes over these pages and not the other way round.
        if (unlikely(elf_brk > elf_bss)) {
            // The previous segment's bss: mapped now, its partial page zeroed.
            retval = set_brk(elf_bss + load_bias, elf_brk + load_bias);
            if (retval) {
                send_sig(SIGKILL, current, 0);
                goto out_free_dentry;
            }
            unsigned long nbyte = (elf_bss + load_bias) & ~PAGE_MASK;
            if (nbyte) {
                nbyte = PAGE_SIZE - nbyte;
                // Stops at the end of the segment's memory. With elf_bss 0x804a100 and elf_brk
                // 0x804a300, the page has 0xf00 bytes left but only 0x200 are cleared.
                if (nbyte > elf_brk - elf_bss)
                    nbyte = elf_brk - elf_bss;
                // A read-only segment keeps its bytes; the fault is ignored.
                (void)clear_user(user_ptr<void>(elf_bss + load_bias), nbyte);
            }
        }

        // Checked before mapping, so that nothing lands outside user space.
        retval = segment_ok(0, ph);
        if (retval) {
            send_sig(SIGKILL, current, 0);
            goto out_free_dentry;
        }

        int elf_flags = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
        unsigned long vaddr = ph.p_vaddr;
        // Only the first segment of a position-independent program may be placed freely. With
        // randomization the bias stays 0 and the kernel picks the place; otherwise et_dyn_bias
        // supplies it. Later segments keep their distance from the first.
        if (ex.e_type == ET_EXEC || load_addr_set)
            elf_flags |= MAP_FIXED;
        else if (ex.e_type == ET_DYN)
            load_bias = current->flags & PF_RANDOMIZE ? 0 : et_dyn_bias((u32)vaddr);

        unsigned long error = elf_map(bprm->file, load_bias + vaddr, &ph,
                                      (int)prot_of(ph.p_flags), elf_flags, 0);
        if (bad_map(error)) {
            send_sig(SIGKILL, current, 0);
            retval = map_error(error);
            goto out_free_dentry;
        }

        if (!load_addr_set) {
            load_addr_set = true;
            // The address at which file offset 0 would lie, which create_elf_tables uses to find
            // the program headers.
            load_addr = ph.p_vaddr - ph.p_offset;
            if (ex.e_type == ET_DYN) {
                // Corrects the bias by the difference between the page asked for and the page
                // received. With bias 0, vaddr 0 and a mapping at 0xb7700000, the bias becomes
                // 0xb7700000; if the request was met, nothing changes.
                load_bias += error - page_start((u32)(load_bias + vaddr));
                load_addr += load_bias;
            }
        }

        // These limits are collected without the bias, which is added once after the loop. The
        // in-loop bss code adds it itself for that reason.
        unsigned long k = ph.p_vaddr;
        if (k < start_code)
            start_code = k;
        if (start_data < k)
            start_data = k;
        k = ph.p_vaddr + ph.p_filesz;
        if (k > elf_bss)
            elf_bss = k;
        if ((ph.p_flags & PF_X) && end_code < k)
            end_code = k;
        if (end_data < k)
            end_data = k;
        k = ph.p_vaddr + ph.p_memsz;
        if (k > elf_brk)
            elf_brk = k;
    }

    elf_entry = ex.e_entry + load_bias;
    elf_bss += load_bias;
    elf_brk += load_bias;
    start_code += load_bias;
    end_code += load_bias;
    start_data += load_bias;
    end_data += load_bias;

    // Covers the gap after the highest segment and sets the final break, replacing any set inside
    // the loop.
    retval = set_brk(elf_bss, elf_brk);
    if (retval) {
        send_sig(SIGKILL, current, 0);
        goto out_free_dentry;
    }
    // With no gap the page tail is left alone, so a program without bss isn't ended over a last
    // page it can't write.
    if (likely(elf_bss != elf_brk) && unlikely(padzero(elf_bss))) {
        send_sig(SIGSEGV, current, 0);
        retval = -EFAULT;
        goto out_free_dentry;
    }

    if (interpreter) {
        // The returned relocation becomes interp_load_addr, and adding the interpreter's own
        // e_entry gives the first instruction to run. The sum is checked again because e_entry may
        // push it out of user space.
        elf_entry = load_elf_interp(loc->interp_elf_ex, interpreter, load_bias);
        if (!bad_map(elf_entry)) {
            interp_load_addr = elf_entry;
            elf_entry += loc->interp_elf_ex.e_entry;
        }
        if (bad_map(elf_entry)) {
            force_sig(SIGSEGV, current);
            retval = map_error(elf_entry);
            goto out_free_dentry;
        }
        // Pairs with the write denial that open_exec placed on the file. The pointer is cleared
        // once the reference is dropped, so the exit path can't release it twice.
        allow_write_access(interpreter);
        fput(interpreter);
        interpreter = nullptr;
        kfree(elf_interpreter);
        elf_interpreter = nullptr;
    } else if (bad_map(elf_entry)) {
        force_sig(SIGSEGV, current);
        retval = -EINVAL;
        goto out_free_dentry;
    }

    // Freed here because the failures below jump to out, which releases only loc.
    kfree(elf_phdata);
    elf_phdata = nullptr;
    set_binfmt(&elf_format);

    retval = arch_setup_additional_pages(bprm, sc.interp >= 0);
    if (retval < 0) {
        send_sig(SIGKILL, current, 0);
        goto out;
    }

    // Has to come before create_elf_tables, which reads the ids for the auxiliary vector from
    // current_cred.
    install_exec_creds(bprm);
    // The last argument is the program's own entry even when an interpreter runs first; the
    // interpreter learns from it where to jump when it is done.
    retval = create_elf_tables(bprm, ex, load_addr, interp_load_addr, ex.e_entry + load_bias);
    if (retval < 0) {
        send_sig(SIGKILL, current, 0);
        goto out;
    }
    current->mm->end_code = end_code;
    current->mm->start_code = start_code;
    current->mm->start_data = start_data;
    current->mm->end_data = end_data;
    // Set a second time because create_elf_tables has moved bprm->p down to the finished tables.
    current->mm->start_stack = bprm->p;

    // Both ends move together, so the break area stays empty.
    if ((current->flags & PF_RANDOMIZE) && randomize_va_space > 1)
        current->mm->brk = current->mm->start_brk = arch_randomize_brk(current->mm);

    if (current->personality & MMAP_PAGE_ZERO) {
        // Old programs expect a readable page at address 0.
        (void)vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC,
                      MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, 0);
    }

    // No values of the old image may reach the new one. The i386 ABI also gives dx a meaning at
    // entry: a function to register with atexit, where 0 means none.
    regs->ax = regs->bx = regs->cx = regs->dx = 0;
    regs->si = regs->di = regs->bp = 0;
    start_thread(regs, elf_entry, bprm->p);
    retval = 0;
out:
    kfree(loc);
    return retval;

// The labels undo the steps in reverse order and fall through. The interpreter is tested because a
// program without one arrives here too; kfree accepts the null name such a program has.
out_free_dentry:
    if (interpreter) {
        allow_write_access(interpreter);
        fput(interpreter);
    }
out_free_interp:
    kfree(elf_interpreter);
out_free_ph:
    kfree(elf_phdata);
    goto out;
}

// Maps a fixed-address library with exactly one loadable segment into the current process. No
// stack, break or credentials change; the caller gets 0 or an error.
int load_elf_library(struct file *file)
{
    Elf32_Ehdr elf_ex;
    int retval = -ENOEXEC;
    if (kernel_read(file, 0, (char *)&elf_ex, sizeof(elf_ex)) != (int)sizeof(elf_ex))
        return -ENOEXEC;
    // The limit of two headers, with the entry size check, is what lets the table fit in the
    // two-element array below.
    if (!magic_ok(elf_ex) || elf_ex.e_type != ET_EXEC || elf_ex.e_phnum > 2 ||
        !machine_ok(elf_ex) || !file_can_mmap(file) || elf_ex.e_phentsize != sizeof(Elf32_Phdr))
        return -ENOEXEC;
    if (elf_ex.e_phnum < 1)
        return -ENOEXEC;

    Elf32_Phdr ph[2];
    u32 size = phdrs_size(elf_ex);
    if (kernel_read(file, elf_ex.e_phoff, (char *)ph, size) != (int)size)
        return -ENOEXEC;
    int loads = 0, which = -1;
    for (int i = 0; i < elf_ex.e_phnum; i++)
        if (ph[i].p_type == PT_LOAD) {
            loads++;
            which = i;
        }
    // which is an index only if a loadable header was found, so this test also keeps -1 from being
    // used.
    if (loads != 1)
        return -ENOEXEC;
    const Elf32_Phdr &eppnt = ph[which];
    // Checked before mapping: the library stays in user space.
    if (segment_ok(0, eppnt))
        return -EINVAL;

    // A mapping starts on a page, so address and file offset both go back by the in-page part and
    // the length grows by it. For p_vaddr 0x60001080 the start is 0x60001000, with 0x80 more bytes
    // mapped from 0x80 earlier in the file.
    unsigned long start = page_start(eppnt.p_vaddr);
    unsigned long error = vm_mmap(file, start, eppnt.p_filesz + page_offset(eppnt.p_vaddr),
                                  PROT_READ | PROT_WRITE | PROT_EXEC,
                                  MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE,
                                  eppnt.p_offset - page_offset(eppnt.p_vaddr));
    // The library isn't relocated, so any address but the requested one is a failure.
    if (error != start)
        return bad_map(error) ? map_error(error) : -EINVAL;

    unsigned long elf_bss = eppnt.p_vaddr + eppnt.p_filesz;
    if (padzero(elf_bss))
        return -EFAULT;
    unsigned long len = PAGE_ALIGN(eppnt.p_filesz + eppnt.p_vaddr);
    unsigned long bss = eppnt.p_memsz + eppnt.p_vaddr;
    // padzero has cleared up to len, the end of the last file page; only memory beyond that needs
    // anonymous pages.
    if (bss > len) {
        error = vm_brk(len, bss - len);
        if (bad_map(error))
            return map_error(error);
    }
    retval = 0;
    return retval;
}

} // extern "C"

extern "C" {

static int __init init_elf_binfmt(void)
{
    register_binfmt(&elf_format);
    return 0;
}

// Built in, this is never called and not kept.
static void __exit exit_elf_binfmt(void)
{
    unregister_binfmt(&elf_format);
}

} // extern "C"
// Registers the format at the core initcall level, ahead of the later initcall levels.
core_initcall(init_elf_binfmt);
module_exit(exit_elf_binfmt);
