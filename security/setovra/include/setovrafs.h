#pragma once
// The control file system's fixed inode numbers, the permissions of the
// security class its files ask, and what the tests and the exec hook use.
#include "setovra_server.h"

struct vfsmount;
struct task_struct;
struct dentry;
struct path;

#define STV_MAGIC 0xf97cff8c

// Root files by inode number (the position in the root table).
enum : unsigned long {
    STV_INO_LOAD = 3,
    STV_INO_ENFORCE = 4,
    STV_INO_CONTEXT = 5,
    STV_INO_ACCESS = 6,
    STV_INO_CREATE = 7,
    STV_INO_RELABEL = 8,
    STV_INO_USER = 9,
    STV_INO_POLICYVERS = 10,
    STV_INO_COMMIT_BOOLS = 11,
    STV_INO_MLS = 12,
    STV_INO_DISABLE = 13,
    STV_INO_MEMBER = 14,
    STV_INO_CHECKREQPROT = 15,
    STV_INO_REJECT_UNKNOWN = 17,
    STV_INO_DENY_UNKNOWN = 18,
    STV_INO_STATUS = 19,
    STV_INO_POLICY = 20,
    STV_INO_LAST = STV_INO_POLICY,
};

#define SECURITY__COMPUTE_AV       0x00000001u
#define SECURITY__COMPUTE_CREATE   0x00000002u
#define SECURITY__COMPUTE_MEMBER   0x00000004u
#define SECURITY__CHECK_CONTEXT    0x00000008u
#define SECURITY__LOAD_POLICY      0x00000010u
#define SECURITY__COMPUTE_RELABEL  0x00000020u
#define SECURITY__COMPUTE_USER     0x00000040u
#define SECURITY__SETENFORCE       0x00000080u
#define SECURITY__SETBOOL          0x00000100u
#define SECURITY__SETSECPARAM      0x00000200u
#define SECURITY__SETCHECKREQPROT  0x00000400u
#define SECURITY__READ_POLICY      0x00000800u

extern "C" {
extern struct path setovra_null;   // descriptors closed at exec are replaced by it
extern int bool_num;
extern char policy_opened;
int task_has_security(struct task_struct *tsk, u32 perms);
void stv_remove_entries(struct dentry *de);
// The internal mount (null before start-up or without the module).
struct vfsmount *setovrafs_mount(void);
}

// Decodes a create query's object name in place ('+' a blank, "%XX" a
// byte); -EINVAL for a bad hexadecimal digit.
int stv_decode_objname(char *s);
