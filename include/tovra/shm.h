#pragma once
// System V shared memory: segments are unlinked in-memory (or huge-page)
// files; each attachment maps a wrapper file of its own.
#include <tovra/ipc.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/shm.h>

struct file;
struct task_struct;
struct user_struct;

struct shmid_kernel {
    struct kern_ipc_perm shm_perm;  // mode also holds SHM_DEST and SHM_LOCKED
    struct file *shm_file;
    unsigned long shm_nattch;
    unsigned long shm_segsz;
    time_t shm_atim;
    time_t shm_dtim;
    time_t shm_ctim;
    pid_t shm_cprid;
    pid_t shm_lprid;
    struct user_struct *mlock_user;
    struct task_struct *shm_creator;    // NULL once the creator exited
};

extern "C" {
long sys_shmget(key_t key, size_t size, int shmflg);
long do_shmat(int shmid, user_ptr<char> shmaddr, int shmflg, unsigned long *raddr,
              unsigned long shmlba);
long sys_shmat(int shmid, user_ptr<char> shmaddr, int shmflg);
long sys_shmdt(user_ptr<char> shmaddr);
long sys_shmctl(int shmid, int cmd, user_ptr<void> buf);
void exit_shm(struct task_struct *task);
void shm_destroy_orphaned(struct ipc_namespace *ns);
bool is_file_shm_hugepages(struct file *file);
void shm_init(void);
}
