// The one system call through which every System V IPC call arrives on
// i386: the call code is the low 16 bits, the version the high 16.
#include <tovra/msg.h>
#include <tovra/sem.h>
#include <tovra/shm.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>

// Splits the call word and forwards to the handler for that code, so call 0x00010015 becomes
// version 1 and code 0x15. The generic arguments change meaning with the code: ptr may be a
// buffer, an operation array or the address of a further argument, and third may be a flag word or
// a user address. An unknown code gives -ENOSYS.
extern "C" long sys_ipc(unsigned int call, int first, unsigned long second, unsigned long third,
                        user_ptr<void> ptr, long fifth)
{
    int version = (int)(call >> 16);
    call &= 0xffff;
    switch (call) {
    case SEMOP:
        // A null timeout makes this the untimed form of the case below.
        return sys_semtimedop(first, user_ptr<struct sembuf>(ptr.addr()), (unsigned)second,
                              nullptr);
    case SEMTIMEDOP:
        return sys_semtimedop(first, user_ptr<struct sembuf>(ptr.addr()), (unsigned)second,
                              user_ptr<const struct timespec>((unsigned long)fifth));
    case SEMGET:
        return sys_semget(first, (int)second, (int)third);
    case SEMCTL: {
        if (!ptr)
            return -EINVAL;
        u32 arg;
        // ptr does not hold the semctl argument but points to a 32-bit word that does, so one
        // extra fetch is needed.
        if (get_user(arg, user_ptr<const u32>(ptr.addr())))
            return -EFAULT;
        return sys_semctl(first, (int)second, (int)third, arg);
    }
    case MSGSND:
        return sys_msgsnd(first, ptr, second, (int)third);
    case MSGRCV:
        if (version == 0) {
            if (!ptr)
                return -EINVAL;
            // Version 0 callers pack the buffer address and the message type into one structure
            // behind ptr. Other versions pass ptr as the buffer itself and the type in fifth.
            ipc_kludge tmp;
            if (copy_from_user(&tmp, ptr, sizeof(tmp)))
                return -EFAULT;
            return sys_msgrcv(first, user_ptr<void>(tmp.msgp), second, tmp.msgtyp, (int)third);
        }
        return sys_msgrcv(first, ptr, second, fifth, (int)third);
    case MSGGET:
        return sys_msgget((key_t)first, (int)second);
    case MSGCTL:
        return sys_msgctl(first, (int)second, ptr);
    case SHMAT: {
        if (version == 1)
            return -EINVAL;
        unsigned long raddr;
        long ret = do_shmat(first, user_ptr<char>(ptr.addr()), (int)second, &raddr, SHMLBA);
        if (ret)
            return ret;
        // The attach address cannot be the return value here: it goes to the 32-bit user word at
        // third, and success returns 0.
        return put_user((u32)raddr, user_ptr<u32>(third)) ? -EFAULT : 0;
    }
    case SHMDT:
        return sys_shmdt(user_ptr<char>(ptr.addr()));
    case SHMGET:
        return sys_shmget((key_t)first, second, (int)third);
    case SHMCTL:
        return sys_shmctl(first, (int)second, ptr);
    default:
        return -ENOSYS;
    }
}
