// STANDIN(16): the page-cache symbolic-link operations of the path-walk
// side, until they land.
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/standin_super.h>

extern "C" {

__attribute__((weak)) extern const struct inode_operations page_symlink_inode_operations = {
    .follow_link = page_follow_link_light,
    .readlink = generic_readlink,
    .put_link = page_put_link,
};

} // extern "C"
