// Per-user accounting records. Only the record of UID 0 exists so far.
#include <tovra/cred.h>
#include <tovra/bug.h>
#include <tovra/export.h>

extern "C" {

// Never freed: the initial credentials and every task of root hold it.
struct user_struct root_user = {
    .__count = { 1 },
    .processes = { 1 },
    .uid = GLOBAL_ROOT_UID,
};

// FIXME(#15): the UID hash, alloc_uid and find_user; a record whose count
// reaches 0 leaves the hash and is freed then. Until then only root_user
// exists, and it never reaches 0.
void free_uid(struct user_struct *up)
{
    if (!up)
        return;
    WARN_ON(atomic_dec_and_test(&up->__count));
}
EXPORT_SYMBOL_GPL(free_uid);

} // extern "C"
