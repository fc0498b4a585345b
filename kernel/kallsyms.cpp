// The kernel's symbol table. tools/kallsyms.py builds it from the linked
// image (see cmake/kernel.cmake); it is read-only, so no lookup locks.
// Also the /proc/kallsyms listing.
#include <tovra/kallsyms.h>
#include <tovra/module.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>

extern "C" {

extern const unsigned long kallsyms_num_syms;
extern const unsigned long kallsyms_addresses[];
extern const u8 kallsyms_names[];
extern const unsigned long kallsyms_markers[];
extern const u8 kallsyms_token_table[];
extern const u16 kallsyms_token_index[];

extern char _stext[], _etext[], _sinittext[], _einittext[];

static bool is_kernel_inittext(unsigned long addr)
{
    return addr >= (unsigned long)_sinittext && addr <= (unsigned long)_einittext;
}

static bool is_kernel_text(unsigned long addr)
{
    return addr >= (unsigned long)_stext && addr <= (unsigned long)_etext;
}

static bool is_ksym_addr(unsigned long addr)
{
    return is_kernel_text(addr) || is_kernel_inittext(addr);
}

// Copies the name of the entry at `off` (without its type letter) into
// `result`, at most maxlen - 1 characters; returns the next entry's offset.
static unsigned int kallsyms_expand_symbol(unsigned int off, char *result, size_t maxlen)
{
    const u8 *data = &kallsyms_names[off];
    unsigned int len = *data++;
    bool skipped_first = false;

    off += len + 1;
    while (len--) {
        const char *tptr = (const char *)&kallsyms_token_table[kallsyms_token_index[*data++]];
        for (; *tptr; tptr++) {
            if (!skipped_first) {
                skipped_first = true;
                continue;
            }
            if (maxlen <= 1)
                goto done;
            *result++ = *tptr;
            maxlen--;
        }
    }
done:
    if (maxlen)
        *result = '\0';
    return off;
}

// Offset in kallsyms_names of entry `pos`: from its group's marker, skip
// the entries before it.
static unsigned int get_symbol_offset(unsigned long pos)
{
    const u8 *name = &kallsyms_names[kallsyms_markers[pos >> 8]];
    for (unsigned long i = 0; i < (pos & 0xFF); i++)
        name += *name + 1;
    return (unsigned int)(name - kallsyms_names);
}

// Entry containing `addr` (the first of aliases), or -1 when the table
// has no symbol at or below it.
static long get_symbol_pos(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
    unsigned long num = kallsyms_num_syms;
    if (!num || kallsyms_addresses[0] > addr)
        return -1;

    unsigned long low = 0, high = num;
    while (high - low > 1) {
        unsigned long mid = low + (high - low) / 2;
        if (kallsyms_addresses[mid] <= addr)
            low = mid;
        else
            high = mid;
    }
    while (low && kallsyms_addresses[low - 1] == kallsyms_addresses[low])
        low--;

    unsigned long start = kallsyms_addresses[low];
    unsigned long end = 0;
    for (unsigned long i = low + 1; i < num; i++) {
        if (kallsyms_addresses[i] > start) {
            end = kallsyms_addresses[i];
            break;
        }
    }
    // A core-text symbol never runs on into the start-up text behind it.
    unsigned long region_end = is_kernel_inittext(addr) ? (unsigned long)_einittext
                                                         : (unsigned long)_etext;
    if (!end || end > region_end)
        end = region_end;

    if (symbolsize)
        *symbolsize = end - start;
    if (offset)
        *offset = addr - start;
    return (long)low;
}

bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
                                 unsigned long *offset)
{
    if (is_ksym_addr(addr))
        return get_symbol_pos(addr, symbolsize, offset) >= 0;
    char namebuf[KSYM_NAME_LEN];
    return module_address_lookup(addr, symbolsize, offset, nullptr, namebuf) != nullptr;
}
EXPORT_SYMBOL_GPL(kallsyms_lookup_size_offset);

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
                            char **modname, char *namebuf)
{
    namebuf[KSYM_NAME_LEN - 1] = '\0';
    namebuf[0] = '\0';
    if (is_ksym_addr(addr)) {
        long pos = get_symbol_pos(addr, symbolsize, offset);
        if (pos < 0)
            return nullptr;
        kallsyms_expand_symbol(get_symbol_offset((unsigned long)pos), namebuf, KSYM_NAME_LEN);
        if (modname)
            *modname = nullptr;
        return namebuf;
    }
    return module_address_lookup(addr, symbolsize, offset, modname, namebuf);
}

// The name, size and offset of a core-kernel symbol; -ERANGE outside them.
static int lookup_core_symbol(unsigned long addr, unsigned long *size, unsigned long *offset,
                              char *name)
{
    name[0] = '\0';
    name[KSYM_NAME_LEN - 1] = '\0';
    if (!is_ksym_addr(addr))
        return -ERANGE;
    long pos = get_symbol_pos(addr, size, offset);
    if (pos < 0)
        return -ERANGE;
    kallsyms_expand_symbol(get_symbol_offset((unsigned long)pos), name, KSYM_NAME_LEN);
    return 0;
}

int lookup_symbol_name(unsigned long addr, char *symname)
{
    if (!is_ksym_addr(addr))
        return lookup_module_symbol_name(addr, symname);
    return lookup_core_symbol(addr, nullptr, nullptr, symname);
}

int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset,
                        char *modname, char *name)
{
    if (!is_ksym_addr(addr))
        return lookup_module_symbol_attrs(addr, size, offset, modname, name);
    int ret = lookup_core_symbol(addr, size, offset, name);
    if (!ret)
        modname[0] = '\0';
    return ret;
}

unsigned long kallsyms_lookup_name(const char *name)
{
    char namebuf[KSYM_NAME_LEN];
    unsigned int off = 0;
    for (unsigned long i = 0; i < kallsyms_num_syms; i++) {
        off = kallsyms_expand_symbol(off, namebuf, sizeof(namebuf));
        if (strcmp(namebuf, name) == 0)
            return kallsyms_addresses[i];
    }
    return module_kallsyms_lookup_name(name);
}
EXPORT_SYMBOL_GPL(kallsyms_lookup_name);

int kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long),
                            void *data)
{
    char namebuf[KSYM_NAME_LEN];
    unsigned int off = 0;
    for (unsigned long i = 0; i < kallsyms_num_syms; i++) {
        off = kallsyms_expand_symbol(off, namebuf, sizeof(namebuf));
        int ret = fn(data, namebuf, nullptr, kallsyms_addresses[i]);
        if (ret)
            return ret;
    }
    return module_kallsyms_on_each_symbol(fn, data);
}
EXPORT_SYMBOL_GPL(kallsyms_on_each_symbol);

// "name+0xoff/0xsize [module]", or the address in hex when no symbol holds it.
static int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, bool add_offset)
{
    char *modname;
    unsigned long offset, size;

    address += symbol_offset;
    const char *name = kallsyms_lookup(address, &size, &offset, &modname, buffer);
    if (!name)
        return snprintf(buffer, KSYM_SYMBOL_LEN, "0x%lx", address - symbol_offset);

    if (name != buffer)
        strcpy(buffer, name);
    int len = (int)strlen(buffer);
    offset -= symbol_offset;
    if (add_offset)
        len += snprintf(buffer + len, KSYM_SYMBOL_LEN - len, "+%#lx/%#lx", offset, size);
    if (modname)
        len += snprintf(buffer + len, KSYM_SYMBOL_LEN - len, " [%s]", modname);
    return len;
}

int sprint_symbol(char *buffer, unsigned long address)
{
    return __sprint_symbol(buffer, address, 0, true);
}
EXPORT_SYMBOL_GPL(sprint_symbol);

int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
    return __sprint_symbol(buffer, address, 0, false);
}
EXPORT_SYMBOL_GPL(sprint_symbol_no_offset);

// A return address may lie just past a call that ends its function: look up
// the byte before it.
int sprint_backtrace(char *buffer, unsigned long address)
{
    return __sprint_symbol(buffer, address, -1, true);
}

void __print_symbol(const char *fmt, unsigned long address)
{
    char buffer[KSYM_SYMBOL_LEN];
    sprint_symbol(buffer, address);
    printk(fmt, buffer);
}
EXPORT_SYMBOL(__print_symbol);

} // extern "C"

// One open /proc/kallsyms.
struct kallsym_iter {
    loff_t pos;
    unsigned long value;
    unsigned int nameoff;       // of the entry at pos
    char type;
    char name[KSYM_NAME_LEN];
    char module_name[60];       // empty for the kernel's symbols
    int exported;
};

extern "C" {

// The type letter of the entry at off: the first character of its first token.
static char kallsyms_get_symbol_type(unsigned int off)
{
    return (char)kallsyms_token_table[kallsyms_token_index[kallsyms_names[off + 1]]];
}

// Fills iter with kernel symbol pos; false past the table.
static bool update_iter(struct kallsym_iter *iter, loff_t pos)
{
    iter->module_name[0] = '\0';
    iter->exported = 0;
    if (pos < 0)
        return false;
    if ((unsigned long long)pos >= kallsyms_num_syms) {
        iter->pos = pos;
        return module_get_kallsym((unsigned int)(pos - kallsyms_num_syms), &iter->value,
                                  &iter->type, iter->name, iter->module_name,
                                  &iter->exported) == 0;
    }
    // Reading in order expands each entry once.
    if (pos != iter->pos)
        iter->nameoff = get_symbol_offset((unsigned long)pos);
    iter->value = kallsyms_addresses[pos];
    iter->type = kallsyms_get_symbol_type(iter->nameoff);
    iter->nameoff = kallsyms_expand_symbol(iter->nameoff, iter->name, sizeof(iter->name));
    iter->pos = pos + 1;
    return true;
}

static void *s_next(struct seq_file *m, void *p, loff_t *pos)
{
    (*pos)++;
    if (!update_iter((struct kallsym_iter *)m->private_, *pos))
        return nullptr;
    return p;
}

static void *s_start(struct seq_file *m, loff_t *pos)
{
    if (!update_iter((struct kallsym_iter *)m->private_, *pos))
        return nullptr;
    return m->private_;
}

static void s_stop(struct seq_file *m, void *p)
{
}

static int s_show(struct seq_file *m, void *p)
{
    auto *iter = (struct kallsym_iter *)m->private_;
    if (!iter->name[0])
        return 0;
    if (iter->module_name[0]) {
        char type = iter->exported ? (char)(iter->type & ~0x20) : (char)(iter->type | 0x20);
        seq_printf(m, "%pK %c %s\t[%s]\n", (void *)iter->value, type, iter->name,
                   iter->module_name);
    } else {
        seq_printf(m, "%pK %c %s\n", (void *)iter->value, iter->type, iter->name);
    }
    return 0;
}

static const struct seq_operations kallsyms_op = {
    .start = s_start,
    .stop = s_stop,
    .next = s_next,
    .show = s_show,
};

static int kallsyms_open(struct inode *inode, struct file *file)
{
    auto *iter = (struct kallsym_iter *)__seq_open_private(file, &kallsyms_op,
                                                           sizeof(struct kallsym_iter));
    if (!iter)
        return -ENOMEM;
    // Not the next position in sequence: the first read finds its entry.
    iter->pos = -1;
    return 0;
}

static const struct file_operations kallsyms_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = kallsyms_open,
    .release = seq_release_private,
};

static int __init kallsyms_init(void)
{
    proc_create("kallsyms", 0444, nullptr, &kallsyms_operations);
    return 0;
}

} // extern "C"

device_initcall(kallsyms_init);
