#pragma once
// Descriptor multiplexing objects ("[eventpoll]" files): the hook the final
// release of any file takes when epoll sets still watch it.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/fs_file.h>
#include <uapi/tovra/eventpoll.h>


extern "C" {
// Removes every watch on file from every set; under epmutex.
void eventpoll_release_file(struct file *file);
// Per user, on the fs.epoll.max_user_watches sysctl.
extern long max_user_watches;
}

namespace epoll_detail {
// Tests only: called when a watch has left its file's list, with the
// file's f_lock still held.
extern void (*unlinked_hook)(struct file *file);
}

// The final release of a file: most files were never watched.
static inline void eventpoll_release(struct file *file)
{
    if (likely(list_empty_careful(&file->f_ep_links)))
        return;
    eventpoll_release_file(file);
}
