// The ELF format's core writer: a file header, a PT_NOTE header and one
// PT_LOAD per region, the notes (per thread its status with the general
// registers and its other register sets; for the process its command line,
// signal, auxiliary vector and mapped files), then the memory the dump
// filter selects, page-aligned, with unpopulated pages left as holes. Every
// write goes through dump_emit/dump_skip: the limit or a signal just ends
// the file early.
#include <tovra/coredump.h>
#include <tovra/fs.h>
#include <tovra/binfmts.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/mm.h>
#include <tovra/kernel_stat.h>
#include <tovra/highmem.h>
#include <tovra/cred.h>
#include <tovra/rcupdate.h>
#include <tovra/regset.h>
#include <tovra/uaccess.h>
#include <tovra/time.h>
#include <tovra/namei.h>
#include <uapi/tovra/elfcore.h>
#include <x86/vdso.h>

struct memelfnote {
    const char *name;
    u32 type;
    u32 datasz;
    void *data;
};

extern "C" {
static size_t notesize(struct memelfnote *en);
static int writenote(struct memelfnote *men, struct coredump_params *cprm);
}

namespace {

// A file note is dropped rather than grow this large.
constexpr size_t MAX_FILE_NOTE_SIZE = 4 << 20;

// One per stopped thread; the dumping thread first.
struct elf_thread_core_info {
    struct elf_thread_core_info *next;
    struct task_struct *task;
    struct elf_prstatus prstatus;
    struct memelfnote *notes;       // one per register set of the view; [0] is the status
};

struct elf_note_info {
    struct elf_thread_core_info *thread;
    struct memelfnote psinfo;
    struct memelfnote signote;
    struct memelfnote auxv;
    struct memelfnote files;
    siginfo_t csigdata;
    size_t size;
    unsigned int thread_notes;      // entries of each thread's notes
};

void fill_note(struct memelfnote *note, const char *name, u32 type, u32 sz, void *data)
{
    note->name = name;
    note->type = type;
    note->datasz = sz;
    note->data = data;
}

void to_elf_tv(cputime_t t, struct elf_timeval *tv)
{
    struct timeval v;
    jiffies_to_timeval(t, &v);
    tv->tv_sec = (s32)v.tv_sec;
    tv->tv_usec = (s32)v.tv_usec;
}

void fill_prstatus(struct elf_prstatus *prstatus, struct task_struct *p, int signr)
{
    prstatus->pr_info.si_signo = prstatus->pr_cursig = (s16)signr;
    prstatus->pr_sigpend = (u32)p->pending.signal.sig[0];
    prstatus->pr_sighold = (u32)p->blocked.sig[0];
    rcu_read_lock();
    prstatus->pr_ppid = task_pid_vnr(rcu_dereference(p->real_parent));
    rcu_read_unlock();
    prstatus->pr_pid = task_pid_vnr(p);
    prstatus->pr_pgrp = task_pgrp_vnr(p);
    prstatus->pr_sid = task_session_vnr(p);
    if (thread_group_leader(p)) {
        // The leader's times are the whole group's.
        struct task_cputime cputime;
        thread_group_cputime(p, &cputime);
        to_elf_tv(cputime.utime, &prstatus->pr_utime);
        to_elf_tv(cputime.stime, &prstatus->pr_stime);
    } else {
        to_elf_tv(p->utime, &prstatus->pr_utime);
        to_elf_tv(p->stime, &prstatus->pr_stime);
    }
    to_elf_tv(p->signal->cutime, &prstatus->pr_cutime);
    to_elf_tv(p->signal->cstime, &prstatus->pr_cstime);
}

int fill_psinfo(struct elf_prpsinfo *psinfo, struct task_struct *p, struct mm_struct *mm)
{
    memset(psinfo, 0, sizeof(*psinfo));
    unsigned long len = mm->arg_end - mm->arg_start;
    if (len >= ELF_PRARGSZ)
        len = ELF_PRARGSZ - 1;
    if (copy_from_user(psinfo->pr_psargs, user_ptr<const void>(mm->arg_start), len))
        return -EFAULT;
    for (unsigned long i = 0; i < len; i++)
        if (psinfo->pr_psargs[i] == 0)
            psinfo->pr_psargs[i] = ' ';
    psinfo->pr_psargs[len] = 0;

    rcu_read_lock();
    psinfo->pr_ppid = task_pid_vnr(rcu_dereference(p->real_parent));
    rcu_read_unlock();
    psinfo->pr_pid = task_pid_vnr(p);
    psinfo->pr_pgrp = task_pgrp_vnr(p);
    psinfo->pr_sid = task_session_vnr(p);

    long state = READ_ONCE(p->state);
    unsigned int i = state ? (unsigned int)ffz(~(unsigned long)state) + 1 : 0;
    psinfo->pr_state = (char)i;
    psinfo->pr_sname = i > 5 ? '.' : "RSDTZW"[i];
    psinfo->pr_zomb = psinfo->pr_sname == 'Z';
    psinfo->pr_nice = (char)task_nice(p);
    psinfo->pr_flag = p->flags;
    rcu_read_lock();
    const struct cred *cred = __task_cred(p);
    psinfo->pr_uid = high2lowuid(from_kuid_munged(cred->user_ns, cred->uid));
    psinfo->pr_gid = high2lowgid(from_kgid_munged(cred->user_ns, cred->gid));
    rcu_read_unlock();
    strncpy(psinfo->pr_fname, p->comm, sizeof(psinfo->pr_fname));
    return 0;
}

// The auxiliary vector up to and including its AT_NULL pair.
void fill_auxv_note(struct memelfnote *note, struct mm_struct *mm)
{
    unsigned int i = 0;
    while (i + 2 < AT_VECTOR_SIZE && mm->saved_auxv[i] != AT_NULL)
        i += 2;
    fill_note(note, "CORE", NT_AUXV, (i + 2) * sizeof(unsigned long), mm->saved_auxv);
}

void fill_siginfo_note(struct memelfnote *note, siginfo_t *csigdata, const siginfo_t *siginfo)
{
    memset(csigdata, 0, sizeof(*csigdata));
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    int err = copy_siginfo_to_user(user_ptr<siginfo_t>((unsigned long)csigdata), siginfo);
    set_fs(old_fs);
    (void)err;  // a kernel buffer cannot fault
    fill_note(note, "CORE", NT_SIGINFO, sizeof(*csigdata), csigdata);
}

// NT_FILE: count, page size, (start, end, page offset) per file-backed
// region, then their paths one after the other. 0, or an error when the
// note cannot be built (it is then left out).
int fill_files_note(struct memelfnote *note)
{
    struct mm_struct *mm = current->mm;
    unsigned int count = (unsigned int)mm->map_count;
    if (count == 0 || count > UINT_MAX / 64)
        return -EINVAL;
    size_t size = round_up((size_t)count * 64, PAGE_SIZE);
    for (;;) {
        if (size >= MAX_FILE_NOTE_SIZE)
            return -EINVAL;
        u32 *data = (u32 *)vmalloc(size);
        if (!data)
            return -ENOMEM;
        u32 *start_end_ofs = data + 2;
        char *name_base = (char *)(start_end_ofs + 3 * count);
        char *name_curpos = name_base;
        size_t remaining = size - (size_t)(name_base - (char *)data);
        unsigned int n = 0;
        bool grow = false;
        for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
            struct file *file = vma->vm_file;
            if (!file)
                continue;
            char *filename = d_path(&file->f_path, name_curpos, (int)remaining);
            if (IS_ERR(filename)) {
                if (PTR_ERR(filename) == -ENAMETOOLONG) {
                    grow = true;
                    break;
                }
                continue;
            }
            // d_path puts the name at the end of the space it was given.
            size_t len = (size_t)(name_curpos + remaining - filename);
            memmove(name_curpos, filename, len);
            name_curpos += len;
            remaining -= len;
            *start_end_ofs++ = (u32)vma->vm_start;
            *start_end_ofs++ = (u32)vma->vm_end;
            *start_end_ofs++ = (u32)vma->vm_pgoff;
            n++;
        }
        if (grow) {
            vfree(data);
            size = size * 5 / 4;
            continue;
        }
        data[0] = n;
        data[1] = PAGE_SIZE;
        // Regions without a file took no triple: close the gap.
        unsigned int unused = count - n;
        if (unused) {
            memmove(name_base - unused * 3 * sizeof(u32), name_base,
                    (size_t)(name_curpos - name_base));
            name_curpos -= unused * 3 * sizeof(u32);
        }
        fill_note(note, "CORE", NT_FILE, (u32)(name_curpos - (char *)data), data);
        return 0;
    }
}

bool fill_thread_core_info(struct elf_thread_core_info *t, const struct user_regset_view *view,
                           int signr, size_t *total)
{
    fill_prstatus(&t->prstatus, t->task, signr);
    const struct user_regset *gen = &view->regsets[0];
    (void)gen->get(t->task, gen, 0, sizeof(t->prstatus.pr_reg), t->prstatus.pr_reg, nullptr);
    fill_note(&t->notes[0], "CORE", NT_PRSTATUS, sizeof(t->prstatus), &t->prstatus);
    *total += notesize(&t->notes[0]);

    for (unsigned int i = 1; i < view->n; ++i) {
        const struct user_regset *regset = &view->regsets[i];
        if (!regset->core_note_type || !regset->get)
            continue;
        if (regset->active && regset->active(t->task, regset) <= 0)
            continue;
        unsigned int size = regset->n * regset->size;
        if (!size)
            continue;
        void *data = kmalloc(size, GFP_KERNEL);
        if (unlikely(!data))
            continue;
        if (regset->get(t->task, regset, 0, size, data, nullptr)) {
            kfree(data);
            continue;
        }
        if (regset->core_note_type == NT_PRFPREG) {
            t->prstatus.pr_fpvalid = 1;
            fill_note(&t->notes[i], "CORE", NT_PRFPREG, size, data);
        } else {
            fill_note(&t->notes[i], "TOVRA", regset->core_note_type, size, data);
        }
        *total += notesize(&t->notes[i]);
    }
    return true;
}

bool fill_note_info(Elf32_Ehdr *elf, int phdrs, struct elf_note_info *info,
                    const siginfo_t *siginfo)
{
    struct task_struct *dump_task = current;
    const struct user_regset_view *view = task_user_regset_view(dump_task);

    info->size = 0;
    info->thread = nullptr;
    struct elf_prpsinfo *psinfo = (struct elf_prpsinfo *)kmalloc(sizeof(*psinfo), GFP_KERNEL);
    if (!psinfo) {
        info->psinfo.data = nullptr;
        return false;
    }
    fill_note(&info->psinfo, "CORE", NT_PRPSINFO, sizeof(*psinfo), psinfo);

    info->thread_notes = 0;
    for (unsigned int i = 0; i < view->n; ++i)
        if (view->regsets[i].core_note_type)
            ++info->thread_notes;
    if (WARN_ON(info->thread_notes == 0) ||
        WARN_ON(view->regsets[0].core_note_type != NT_PRSTATUS))
        return false;
    info->thread_notes = view->n;

    // The header.
    memset(elf, 0, sizeof(*elf));
    memcpy(elf->e_ident, ELFMAG, SELFMAG);
    elf->e_ident[EI_CLASS] = ELFCLASS32;
    elf->e_ident[EI_DATA] = ELFDATA2LSB;
    elf->e_ident[EI_VERSION] = EV_CURRENT;
    elf->e_type = ET_CORE;
    elf->e_machine = view->e_machine;
    elf->e_version = EV_CURRENT;
    elf->e_phoff = sizeof(Elf32_Ehdr);
    elf->e_flags = 0;
    elf->e_ehsize = sizeof(Elf32_Ehdr);
    elf->e_phentsize = sizeof(Elf32_Phdr);
    elf->e_phnum = (Elf32_Half)phdrs;

    // One record per stopped thread, the dumper first.
    for (struct core_thread *ct = &dump_task->mm->core_state->dumper; ct; ct = ct->next) {
        size_t sz = sizeof(struct elf_thread_core_info) +
                    info->thread_notes * sizeof(struct memelfnote);
        struct elf_thread_core_info *t = (struct elf_thread_core_info *)kzalloc(sz, GFP_KERNEL);
        if (unlikely(!t))
            return false;
        t->notes = (struct memelfnote *)(t + 1);
        t->task = ct->task;
        if (ct->task == dump_task || !info->thread) {
            t->next = info->thread;
            info->thread = t;
        } else {
            t->next = info->thread->next;
            info->thread->next = t;
        }
    }
    for (struct elf_thread_core_info *t = info->thread; t; t = t->next)
        if (!fill_thread_core_info(t, view, siginfo->si_signo, &info->size))
            return false;

    fill_psinfo(psinfo, dump_task->group_leader, dump_task->mm);
    info->size += notesize(&info->psinfo);
    fill_siginfo_note(&info->signote, &info->csigdata, siginfo);
    info->size += notesize(&info->signote);
    fill_auxv_note(&info->auxv, current->mm);
    info->size += notesize(&info->auxv);
    if (fill_files_note(&info->files) == 0)
        info->size += notesize(&info->files);
    return true;
}

// The notes in file order: per thread its status first; the process-wide
// notes after the dumping thread's status.
bool write_note_info(struct elf_note_info *info, struct coredump_params *cprm)
{
    bool first = true;
    for (struct elf_thread_core_info *t = info->thread; t; t = t->next, first = false) {
        if (!writenote(&t->notes[0], cprm))
            return false;
        if (first) {
            if (!writenote(&info->psinfo, cprm) || !writenote(&info->signote, cprm) ||
                !writenote(&info->auxv, cprm))
                return false;
            if (info->files.data && !writenote(&info->files, cprm))
                return false;
        }
        for (unsigned int i = 1; i < info->thread_notes; ++i)
            if (t->notes[i].data && !writenote(&t->notes[i], cprm))
                return false;
    }
    return true;
}

void free_note_info(struct elf_note_info *info)
{
    struct elf_thread_core_info *threads = info->thread;
    while (threads) {
        struct elf_thread_core_info *t = threads;
        threads = t->next;
        WARN_ON(t->notes[0].data && t->notes[0].data != &t->prstatus);
        for (unsigned int i = 1; i < info->thread_notes; ++i)
            kfree(t->notes[i].data);
        kfree(t);
    }
    kfree(info->psinfo.data);
    vfree(info->files.data);
}

// Regions dumped whole whatever the filter says.
bool always_dump_vma(struct vm_area_struct *vma)
{
    return vma == get_gate_vma(current->mm) || arch_vma_name(vma);
}

struct vm_area_struct *first_vma(struct mm_struct *mm, struct vm_area_struct *gate_vma)
{
    return mm->mmap ? mm->mmap : gate_vma;
}

struct vm_area_struct *next_vma(struct vm_area_struct *this_vma, struct vm_area_struct *gate_vma)
{
    if (this_vma->vm_next)
        return this_vma->vm_next;
    return this_vma == gate_vma ? nullptr : gate_vma;
}

u32 vma_flags(const struct vm_area_struct *vma)
{
    return (vma->vm_flags & VM_READ ? PF_R : 0) | (vma->vm_flags & VM_WRITE ? PF_W : 0) |
           (vma->vm_flags & VM_EXEC ? PF_X : 0);
}

} // namespace

extern "C" {

static size_t notesize(struct memelfnote *en)
{
    return sizeof(Elf32_Nhdr) + round_up(strlen(en->name) + 1, 4) + round_up(en->datasz, 4);
}

static int writenote(struct memelfnote *men, struct coredump_params *cprm)
{
    Elf32_Nhdr en;
    en.n_namesz = (u32)strlen(men->name) + 1;
    en.n_descsz = men->datasz;
    en.n_type = men->type;
    return dump_emit(cprm, &en, sizeof(en)) && dump_emit(cprm, men->name, (int)en.n_namesz) &&
           dump_align(cprm, 4) && dump_emit(cprm, men->data, (int)men->datasz) &&
           dump_align(cprm, 4);
}

static unsigned long vma_dump_size(struct vm_area_struct *vma, unsigned long mm_flags)
{
    auto filter = [mm_flags](int bit) { return (mm_flags & (1UL << bit)) != 0; };
    unsigned long whole = vma->vm_end - vma->vm_start;

    if (always_dump_vma(vma))
        return whole;
    if (vma->vm_flags & VM_DONTDUMP)
        return 0;
    if (vma->vm_flags & VM_HUGETLB) {
        bool shared = vma->vm_flags & VM_SHARED;
        return filter(shared ? MMF_DUMP_HUGETLB_SHARED : MMF_DUMP_HUGETLB_PRIVATE) ? whole : 0;
    }
    // Device memory and raw frames: reading them may have effects.
    if (vma->vm_flags & (VM_IO | VM_PFNMAP))
        return 0;
    if (vma->vm_flags & VM_SHARED) {
        // Shared memory with no name left counts as anonymous.
        bool unlinked = !vma->vm_file || file_inode(vma->vm_file)->i_nlink == 0;
        return filter(unlinked ? MMF_DUMP_ANON_SHARED : MMF_DUMP_MAPPED_SHARED) ? whole : 0;
    }
    if (vma->anon_vma && filter(MMF_DUMP_ANON_PRIVATE))
        return whole;
    if (!vma->vm_file)
        return 0;
    if (filter(MMF_DUMP_MAPPED_PRIVATE))
        return whole;
    // An ELF file's first page lets a debugger find its build.
    if (filter(MMF_DUMP_ELF_HEADERS) && vma->vm_pgoff == 0 && (vma->vm_flags & VM_READ)) {
        u32 word;
        mm_segment_t old_fs = get_fs();
        set_fs(USER_DS);
        bool got = !copy_from_user(&word, user_ptr<const void>(vma->vm_start), sizeof(word));
        set_fs(old_fs);
        if (got && !memcmp(&word, ELFMAG, SELFMAG))
            return PAGE_SIZE;
    }
    return 0;
}

int elf_core_dump(struct coredump_params *cprm)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *gate_vma = get_gate_vma(mm);
    int has_dumped = 0;

    // Regions, the gate region, and the notes.
    unsigned int segs = (unsigned int)mm->map_count + (gate_vma ? 1 : 0) + 1;
    Elf32_Half e_phnum = segs >= PN_XNUM ? PN_XNUM : (Elf32_Half)segs;

    struct elf_note_info info = {};
    Elf32_Shdr *shdr4extnum = nullptr;
    Elf32_Ehdr *elf = (Elf32_Ehdr *)kmalloc(sizeof(*elf), GFP_KERNEL);
    if (!elf)
        return 0;
    if (!fill_note_info(elf, e_phnum, &info, cprm->siginfo))
        goto cleanup;
    has_dumped = 1;

    {
        loff_t offset = sizeof(*elf) + (loff_t)segs * sizeof(Elf32_Phdr);
        loff_t note_offset = offset;
        offset += info.size;
        loff_t dataoff = offset = round_up(offset, PAGE_SIZE);

        // The memory to write of each region, fixed now for headers and data.
        unsigned long *vma_filesz = nullptr;
        unsigned int nr_vmas = segs - 1;
        vma_filesz = (unsigned long *)vmalloc(nr_vmas * sizeof(*vma_filesz));
        if (!vma_filesz)
            goto cleanup;
        {
            loff_t data_size = 0;
            unsigned int i = 0;
            // Every user of mm is stopped: the region list stays as it is.
            for (struct vm_area_struct *vma = first_vma(mm, gate_vma); vma && i < nr_vmas;
                 vma = next_vma(vma, gate_vma)) {
                vma_filesz[i] = vma_dump_size(vma, cprm->mm_flags);
                data_size += vma_filesz[i++];
            }
            loff_t e_shoff = offset + data_size;

            if (e_phnum == PN_XNUM) {
                shdr4extnum = (Elf32_Shdr *)kzalloc(sizeof(*shdr4extnum), GFP_KERNEL);
                if (!shdr4extnum)
                    goto free_sizes;
                shdr4extnum->sh_size = 1;
                shdr4extnum->sh_link = 0;
                shdr4extnum->sh_info = segs;
                elf->e_shoff = (Elf32_Off)e_shoff;
                elf->e_shentsize = sizeof(Elf32_Shdr);
                elf->e_shnum = 1;
                elf->e_shstrndx = 0;
            }
        }

        if (!dump_emit(cprm, elf, sizeof(*elf)))
            goto free_sizes;
        {
            Elf32_Phdr phdr4note = {};
            phdr4note.p_type = PT_NOTE;
            phdr4note.p_offset = (Elf32_Off)note_offset;
            phdr4note.p_filesz = (Elf32_Word)info.size;
            if (!dump_emit(cprm, &phdr4note, sizeof(phdr4note)))
                goto free_sizes;
        }
        {
            unsigned int i = 0;
            for (struct vm_area_struct *vma = first_vma(mm, gate_vma); vma && i < nr_vmas;
                 vma = next_vma(vma, gate_vma)) {
                Elf32_Phdr phdr = {};
                phdr.p_type = PT_LOAD;
                phdr.p_offset = (Elf32_Off)offset;
                phdr.p_vaddr = (Elf32_Addr)vma->vm_start;
                phdr.p_paddr = 0;
                phdr.p_filesz = (Elf32_Word)vma_filesz[i++];
                phdr.p_memsz = (Elf32_Word)(vma->vm_end - vma->vm_start);
                offset += phdr.p_filesz;
                phdr.p_flags = vma_flags(vma);
                phdr.p_align = PAGE_SIZE;
                if (!dump_emit(cprm, &phdr, sizeof(phdr)))
                    goto free_sizes;
            }
        }
        if (!write_note_info(&info, cprm))
            goto free_sizes;
        if (!dump_skip(cprm, (size_t)(dataoff - cprm->written)))
            goto free_sizes;

        {
            unsigned int i = 0;
            for (struct vm_area_struct *vma = first_vma(mm, gate_vma); vma && i < nr_vmas;
                 vma = next_vma(vma, gate_vma)) {
                unsigned long end = vma->vm_start + vma_filesz[i++];
                for (unsigned long addr = vma->vm_start; addr < end; addr += PAGE_SIZE) {
                    down_read(&mm->mmap_sem);
                    struct page *page = get_dump_page(addr);
                    up_read(&mm->mmap_sem);
                    bool stop;
                    if (page) {
                        void *kaddr = kmap(page);
                        stop = !dump_emit(cprm, kaddr, PAGE_SIZE);
                        kunmap(page);
                        put_page(page);
                    } else {
                        stop = !dump_skip(cprm, PAGE_SIZE);
                    }
                    if (stop)
                        goto free_sizes;
                }
            }
        }
        if (e_phnum == PN_XNUM)
            dump_emit(cprm, shdr4extnum, sizeof(*shdr4extnum));
free_sizes:
        vfree(vma_filesz);
    }

cleanup:
    free_note_info(&info);
    kfree(shdr4extnum);
    kfree(elf);
    return has_dumped;
}

} // extern "C"
