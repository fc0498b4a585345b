// The Intel update format: sanity checks, signature matching and the
// choice of patches to keep. Touches no hardware, so that it runs on the
// host too (on the host tests' fabricated files).
#include <x86/microcode_intel.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/string.h>

extern "C" {

static unsigned int sum_dwords(const void *p, size_t bytes)
{
    const u8 *b = (const u8 *)p;
    unsigned int sum = 0;
    for (size_t i = 0; i + 4 <= bytes; i += 4) {
        unsigned int v;
        memcpy(&v, b + i, 4);
        sum += v;
    }
    return sum;
}

static int sigmatch(unsigned int s1, unsigned int s2, unsigned int p1, unsigned int p2)
{
    return s1 == s2 && ((p1 & p2) || (p1 == 0 && p2 == 0));
}

int microcode_sanity_check(const void *mc, int print_err)
{
    const struct microcode_header_intel *hdr = (const struct microcode_header_intel *)mc;
    u64 total = get_totalsize(hdr), data = get_datasize(hdr);

    if (data + MC_HEADER_SIZE > total) {
        if (print_err)
            printk(KERN_ERR "error! Bad data size in microcode data file\n");
        return -EINVAL;
    }
    if (hdr->ldrver != 1 || hdr->hdrver != 1) {
        if (print_err)
            printk(KERN_ERR "error! Unknown microcode update format\n");
        return -EINVAL;
    }
    u64 ext_table_size = total - (data + MC_HEADER_SIZE);
    const struct extended_sigtable *ext = nullptr;
    if (ext_table_size) {
        if (ext_table_size < EXT_HEADER_SIZE ||
            (ext_table_size - EXT_HEADER_SIZE) % EXT_SIGNATURE_SIZE) {
            if (print_err)
                printk(KERN_ERR "error! Small exttable size in microcode data file\n");
            return -EINVAL;
        }
        ext = (const struct extended_sigtable *)((const u8 *)mc + MC_HEADER_SIZE + data);
        // 64-bit: a huge count must not wrap into a plausible size.
        if ((u64)ext->count * EXT_SIGNATURE_SIZE + EXT_HEADER_SIZE != ext_table_size) {
            if (print_err)
                printk(KERN_ERR "error! Bad exttable size in microcode data file\n");
            return -EFAULT;
        }
        if (sum_dwords(ext, ext_table_size)) {
            if (print_err)
                printk(KERN_WARNING "aborting, bad extended signature table checksum\n");
            return -EINVAL;
        }
    }
    if (sum_dwords(mc, MC_HEADER_SIZE + data)) {
        if (print_err)
            printk(KERN_ERR "aborting, bad checksum\n");
        return -EINVAL;
    }
    if (!ext)
        return 0;
    for (unsigned int i = 0; i < ext->count; i++) {
        const struct extended_signature *s = &ext->sigs[i];
        if (hdr->sig + hdr->pf + hdr->cksum != s->sig + s->pf + s->cksum) {
            if (print_err)
                printk(KERN_ERR "aborting, bad checksum\n");
            return -EINVAL;
        }
    }
    return 0;
}

static const struct extended_sigtable *ext_table(const struct microcode_header_intel *hdr)
{
    if (get_totalsize(hdr) <= (u64)get_datasize(hdr) + MC_HEADER_SIZE)
        return nullptr;
    return (const struct extended_sigtable *)((const u8 *)hdr + MC_HEADER_SIZE + get_datasize(hdr));
}

int get_matching_sig(unsigned int csig, int cpf, const void *mc)
{
    const struct microcode_header_intel *hdr = (const struct microcode_header_intel *)mc;
    if (sigmatch(hdr->sig, csig, hdr->pf, cpf))
        return 1;
    const struct extended_sigtable *ext = ext_table(hdr);
    if (!ext)
        return 0;
    for (unsigned int i = 0; i < ext->count; i++)
        if (sigmatch(ext->sigs[i].sig, csig, ext->sigs[i].pf, cpf))
            return 1;
    return 0;
}

int update_match_revision(const struct microcode_header_intel *mc_header, int rev)
{
    return mc_header->rev > (unsigned int)rev;
}

int get_matching_microcode(unsigned int csig, int cpf, const void *mc, int rev)
{
    if (!update_match_revision((const struct microcode_header_intel *)mc, rev))
        return 0;
    return get_matching_sig(csig, cpf, mc);
}

int matching_model_microcode(const struct microcode_header_intel *mc_header, unsigned int sig)
{
    unsigned int x86 = get_x86_family(sig), model = get_x86_model(sig);
    if (get_x86_family(mc_header->sig) == x86 && get_x86_model(mc_header->sig) == model)
        return 1;
    const struct extended_sigtable *ext = ext_table(mc_header);
    if (!ext)
        return 0;
    for (unsigned int i = 0; i < ext->count; i++)
        if (get_x86_family(ext->sigs[i].sig) == x86 && get_x86_model(ext->sigs[i].sig) == model)
            return 1;
    return 0;
}

unsigned int _save_mc(struct microcode_intel **mc_saved, u8 *ucode_ptr, unsigned int num_saved)
{
    const struct microcode_header_intel *mc_header = (const struct microcode_header_intel *)ucode_ptr;
    bool found = false;
    for (unsigned int i = 0; i < num_saved; i++) {
        const struct microcode_header_intel *kept = &mc_saved[i]->hdr;
        if (!get_matching_sig(kept->sig, kept->pf, ucode_ptr))
            continue;
        found = true;
        if (mc_header->rev > kept->rev)
            mc_saved[i] = (struct microcode_intel *)ucode_ptr;
    }
    // Further distinct patches beyond the list's end are left out.
    if (!found && num_saved < MAX_UCODE_COUNT)
        mc_saved[num_saved++] = (struct microcode_intel *)ucode_ptr;
    return num_saved;
}

enum ucode_state get_matching_model_microcode(u8 *data, size_t size, unsigned int sig,
                                struct microcode_intel **mc_saved, unsigned int *num_saved)
{
    // On a malformed patch nothing of this scan stays: work on a copy.
    struct microcode_intel *kept[MAX_UCODE_COUNT];
    unsigned int n = *num_saved;
    bool any = false;
    memcpy(kept, mc_saved, n * sizeof(kept[0]));
    size_t leftover = size;
    while (leftover) {
        if (leftover < MC_HEADER_SIZE)
            return UCODE_ERROR;
        const struct microcode_header_intel *hdr = (const struct microcode_header_intel *)data;
        unsigned int mc_size = get_totalsize(hdr);
        if (mc_size > leftover || microcode_sanity_check(data, 0) < 0)
            return UCODE_ERROR;
        if (matching_model_microcode(hdr, sig)) {
            n = _save_mc(kept, data, n);
            any = true;
        }
        data += mc_size;
        leftover -= mc_size;
    }
    if (!any)
        return UCODE_NFOUND;
    memcpy(mc_saved, kept, n * sizeof(kept[0]));
    *num_saved = n;
    return UCODE_OK;
}

}
