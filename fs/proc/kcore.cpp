// /proc/kcore: kernel virtual memory as a 32-bit ELF core file. The header
// is generated on every read; a virtual address v lies at file offset
// (v - PAGE_OFFSET) mod 2^32 + the header size, so the direct map follows
// the header.
#include <tovra/kcore.h>
#include <tovra/capability.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/memblock.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/proc_fs.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/vmalloc.h>
#include <uapi/tovra/elfcore.h>
#include "internal.h"

namespace {

constexpr int NT_TASKSTRUCT = 4;
constexpr unsigned int PRSTATUS_SIZE = sizeof(struct elf_prstatus);
constexpr unsigned int NOTE_NAME_SIZE = 8;      // "CORE" and its NUL, padded
static_assert(sizeof(Elf32_Ehdr) == 52 && sizeof(Elf32_Phdr) == 32 && sizeof(Elf32_Nhdr) == 12);

constexpr size_t note_size(size_t desc) { return sizeof(Elf32_Nhdr) + NOTE_NAME_SIZE + ALIGN(desc, 4); }

size_t notes_size()
{
    return note_size(PRSTATUS_SIZE) + note_size(sizeof(elf_prpsinfo)) +
           note_size(sizeof(struct task_struct));
}

// Offset 0 of the file is PAGE_OFFSET; addresses below it wrap to the top.
u64 kcore_offset(unsigned long addr) { return (u32)(addr - PAGE_OFFSET); }

class read_guard {
public:
    explicit read_guard(rwlock_t *l) : l_(l) { read_lock(l_); }
    ~read_guard() { unlock(); }
    void unlock()
    {
        if (l_)
            read_unlock(l_);
        l_ = nullptr;
    }
    read_guard(const read_guard &) = delete;
    read_guard &operator=(const read_guard &) = delete;
private:
    rwlock_t *l_;
};

} // namespace

extern "C" {

LIST_HEAD(kclist_head);
DEFINE_RWLOCK(kclist_lock);
int kcore_need_update = 1;
struct proc_dir_entry *proc_root_kcore;
struct kcore_list kcore_vmalloc, kcore_modules;

void kclist_add(struct kcore_list *new_area, void *addr, size_t size, int type)
{
    new_area->addr = (unsigned long)addr;
    new_area->size = size;
    new_area->type = type;
    write_lock(&kclist_lock);
    list_add_tail(&new_area->list, &kclist_head);
    write_unlock(&kclist_lock);
}

// Under kclist_lock: the program-header count and the header size.
static size_t get_kcore_size(int *nphdr, size_t *elf_buflen)
{
    u64 size = 0;
    struct kcore_list *m;
    *nphdr = 1;     // the note segment
    list_for_each_entry(m, &kclist_head, list) {
        u64 end = kcore_offset(m->addr) + m->size;
        if (end > size)
            size = end;
        (*nphdr)++;
    }
    *elf_buflen = ALIGN(sizeof(Elf32_Ehdr) + (*nphdr + 2) * sizeof(Elf32_Phdr) + notes_size(),
                        PAGE_SIZE);
    return size + *elf_buflen;
}

static char *store_note(char *p, int type, const void *desc, size_t descsz)
{
    Elf32_Nhdr nh = { 5, (Elf32_Word)descsz, (Elf32_Word)type };
    memcpy(p, &nh, sizeof(nh));
    p += sizeof(nh);
    memcpy(p, "CORE", 5);
    p += NOTE_NAME_SIZE;
    if (desc)
        memcpy(p, desc, descsz);
    return p + ALIGN(descsz, 4);
}

// Into a zeroed buffer of elf_buflen bytes, under kclist_lock.
static void elf_kcore_store_hdr(char *bufp, int nphdr, size_t elf_buflen)
{
    auto *elf = (Elf32_Ehdr *)bufp;
    memcpy(elf->e_ident, ELFMAG, SELFMAG);
    elf->e_ident[EI_CLASS] = ELFCLASS32;
    elf->e_ident[EI_DATA] = ELFDATA2LSB;
    elf->e_ident[EI_VERSION] = EV_CURRENT;
    elf->e_type = 4;        // core
    elf->e_machine = EM_386;
    elf->e_version = EV_CURRENT;
    elf->e_phoff = sizeof(Elf32_Ehdr);
    elf->e_ehsize = sizeof(Elf32_Ehdr);
    elf->e_phentsize = sizeof(Elf32_Phdr);
    elf->e_phnum = (Elf32_Half)nphdr;

    auto *phdr = (Elf32_Phdr *)(bufp + sizeof(Elf32_Ehdr));
    phdr->p_type = PT_NOTE;
    phdr->p_offset = sizeof(Elf32_Ehdr) + nphdr * sizeof(Elf32_Phdr);
    phdr->p_filesz = notes_size();
    phdr++;

    struct kcore_list *m;
    list_for_each_entry(m, &kclist_head, list) {
        phdr->p_type = PT_LOAD;
        phdr->p_flags = PF_R | PF_W | PF_X;
        phdr->p_offset = (Elf32_Off)(kcore_offset(m->addr) + elf_buflen);
        phdr->p_vaddr = m->addr;
        phdr->p_filesz = phdr->p_memsz = m->size;
        phdr->p_align = PAGE_SIZE;
        phdr++;
    }

    char *p = bufp + sizeof(Elf32_Ehdr) + nphdr * sizeof(Elf32_Phdr);
    p = store_note(p, NT_PRSTATUS, nullptr, PRSTATUS_SIZE);

    elf_prpsinfo info = {};
    info.pr_sname = 'R';
    strlcpy(info.pr_fname, "vmtovra", sizeof(info.pr_fname));
    strlcpy(info.pr_psargs, saved_command_line, sizeof(info.pr_psargs));
    p = store_note(p, NT_PRPSINFO, &info, sizeof(info));

    store_note(p, NT_TASKSTRUCT, current, sizeof(struct task_struct));
}

static int kcore_update_ram(void)
{
    auto *ent = (struct kcore_list *)kmalloc(sizeof(struct kcore_list), GFP_KERNEL);
    if (!ent)
        return -ENOMEM;
    ent->addr = PAGE_OFFSET;
    ent->size = (size_t)max_low_pfn << PAGE_SHIFT;
    ent->type = KCORE_RAM;

    LIST_HEAD(garbage);
    write_lock(&kclist_lock);
    if (kcore_need_update) {
        struct kcore_list *m, *n;
        list_for_each_entry_safe(m, n, &kclist_head, list) {
            if (m->type == KCORE_RAM || m->type == KCORE_VMEMMAP)
                list_move(&m->list, &garbage);
        }
        list_add_tail(&ent->list, &kclist_head);
    } else {
        list_add(&ent->list, &garbage);
    }
    kcore_need_update = 0;
    int nphdr;
    size_t elf_buflen;
    proc_root_kcore->size = (loff_t)get_kcore_size(&nphdr, &elf_buflen);
    write_unlock(&kclist_lock);

    struct kcore_list *m, *n;
    list_for_each_entry_safe(m, n, &garbage, list) {
        list_del(&m->list);
        kfree(m);
    }
    return 0;
}

static int open_kcore(struct inode *inode, struct file *filp)
{
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    if (READ_ONCE(kcore_need_update)) {
        int err = kcore_update_ram();
        if (err)
            return err;
    }
    if (i_size_read(inode) != proc_root_kcore->size) {
        mutex_guard g(&inode->i_mutex);
        i_size_write(inode, proc_root_kcore->size);
    }
    return 0;
}

static ssize_t read_kcore(struct file *file, user_ptr<char> buffer, size_t buflen, loff_t *fpos)
{
    ssize_t acc = 0;
    int nphdr;
    size_t elf_buflen;

    read_guard g(&kclist_lock);
    size_t size = get_kcore_size(&nphdr, &elf_buflen);
    if (buflen == 0 || *fpos < 0 || (u64)*fpos >= size)
        return 0;
    if (buflen > size - (size_t)*fpos)
        buflen = size - (size_t)*fpos;

    if ((u64)*fpos < elf_buflen) {
        size_t tsz = min(elf_buflen - (size_t)*fpos, buflen);
        char *elf_buf = (char *)kzalloc(elf_buflen, GFP_ATOMIC);
        if (!elf_buf)
            return -ENOMEM;
        elf_kcore_store_hdr(elf_buf, nphdr, elf_buflen);
        g.unlock();
        unsigned long left = copy_to_user(buffer, elf_buf + *fpos, tsz);
        kfree(elf_buf);
        if (left)
            return -EFAULT;
        buflen -= tsz;
        *fpos += tsz;
        buffer += tsz;
        acc += tsz;
        if (buflen == 0)
            return acc;
    } else {
        g.unlock();
    }

    // One page of bounce buffer: kernel memory is read where a fault can be
    // caught, and vmalloc space through the allocator's own walk.
    char *bounce = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!bounce)
        return acc ? acc : -ENOMEM;
    unsigned long start = (unsigned long)(*fpos - elf_buflen) + PAGE_OFFSET;
    size_t tsz = min((size_t)(PAGE_SIZE - (start & ~PAGE_MASK)), buflen);
    ssize_t err = 0;
    while (buflen) {
        int type = -1;
        {
            read_guard rg(&kclist_lock);
            struct kcore_list *m;
            list_for_each_entry(m, &kclist_head, list) {
                if (start >= m->addr && (u64)start < (u64)m->addr + m->size) {
                    type = m->type;
                    break;
                }
            }
        }
        if (type < 0) {
            if (clear_user(buffer, tsz)) {
                err = -EFAULT;
                break;
            }
        } else {
            if (is_vmalloc_or_module_addr((void *)start)) {
                memset(bounce, 0, tsz);
                vread(bounce, (char *)start, tsz);
            } else if (probe_kernel_read(bounce, (void *)start, tsz)) {
                memset(bounce, 0, tsz);
            }
            if (copy_to_user(buffer, bounce, tsz)) {
                err = -EFAULT;
                break;
            }
        }
        buflen -= tsz;
        *fpos += tsz;
        buffer += tsz;
        acc += tsz;
        start += tsz;
        tsz = min((size_t)PAGE_SIZE, buflen);
    }
    kfree(bounce);
    return err ? err : acc;
}

extern const struct file_operations proc_kcore_operations = {
    .llseek = default_llseek,
    .read = read_kcore,
    .open = open_kcore,
};

static int __init proc_kcore_init(void)
{
    proc_root_kcore = proc_create("kcore", S_IRUSR, nullptr, &proc_kcore_operations);
    if (!proc_root_kcore) {
        pr_err("couldn't create /proc/kcore\n");
        return 0;
    }
    kclist_add(&kcore_vmalloc, (void *)VMALLOC_START, VMALLOC_END - VMALLOC_START, KCORE_VMALLOC);
    kclist_add(&kcore_modules, (void *)MODULES_VADDR, MODULES_END - MODULES_VADDR, KCORE_VMALLOC);
    kcore_update_ram();
    return 0;
}
fs_initcall(proc_kcore_init);

} // extern "C"
