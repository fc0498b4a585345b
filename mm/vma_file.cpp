// The file references of a region: vm_file, and vm_prfile when a stacked
// file system records its own file as well.
#include <tovra/fs.h>
#include <tovra/file.h>
#include <tovra/mm.h>

extern "C" void vma_do_get_file(struct vm_area_struct *vma)
{
    get_file(vma->vm_file);
    if (vma->vm_prfile)
        get_file(vma->vm_prfile);
}

extern "C" void vma_do_fput(struct vm_area_struct *vma)
{
    fput(vma->vm_file);
    if (vma->vm_prfile)
        fput(vma->vm_prfile);
}

extern "C" struct file *vma_do_pr_or_file(struct vm_area_struct *vma)
{
    return vma->vm_prfile ? vma->vm_prfile : vma->vm_file;
}

extern "C" void vma_do_file_update_time(struct vm_area_struct *vma)
{
    // The fault does not fail for a time stamp.
    (void)file_update_time(vma->vm_file);
    if (vma->vm_prfile)
        (void)file_update_time(vma->vm_prfile);
}
