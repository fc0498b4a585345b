// System V IPC through the ipc system call: message queues (types, copies,
// limits, blocking hand-over, removal under waiters), semaphore sets (atomic
// arrays, ranges, undo at exit, removal under sleepers, limits raised so
// far that sizes would wrap), shared memory
// (attach across processes, removal while attached), permissions for
// another user, the old structure layouts, /proc/sysvipc, the IPC sysctls
// and a new IPC namespace.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <uapi/tovra/msg.h>
#include <uapi/tovra/sem.h>
#include <uapi/tovra/shm.h>
#include <uapi/tovra/time.h>

namespace {

constexpr unsigned long CLONE_NEWIPC_FLAG = 0x08000000;

// Results come back raw, so a failure is a negative errno that the tests compare directly. The
// pointer is passed after third, which is the order the system call takes.
long ipc(unsigned call, long first, long second = 0, long third = 0, const void *ptr = nullptr,
         long fifth = 0)
{
    return u_sys(__NR_ipc, (long)call, first, second, third, (long)ptr, fifth);
}

long msgget(key_t key, int flg) { return ipc(MSGGET, key, flg); }
long msgctl(long id, int cmd, void *buf) { return ipc(MSGCTL, id, cmd, 0, buf); }
long semget(key_t key, int n, int flg) { return ipc(SEMGET, key, n, flg); }
long semop(long id, sembuf *sops, unsigned n) { return ipc(SEMOP, id, n, 0, sops); }
long semctl(long id, int num, int cmd, unsigned long arg = 0)
{
    // SEMCTL takes a pointer to its argument, not the argument itself, so a local copy is passed
    // by address. It holds either a plain value (SETVAL) or the address of a caller's buffer
    // (GETALL, IPC_STAT) cast to a number.
    unsigned long a = arg;
    return ipc(SEMCTL, id, num, cmd, &a);
}
long shmget(key_t key, unsigned long size, int flg) { return ipc(SHMGET, key, (long)size, flg); }
long shmctl(long id, int cmd, void *buf) { return ipc(SHMCTL, id, cmd, 0, buf); }
long shmdt(const void *addr) { return ipc(SHMDT, 0, 0, 0, addr); }
// The address, or a negative errno.
long shmat(long id, const void *addr, int flg)
{
    unsigned long raddr = 0;
    // The kernel stores the address in raddr and returns 0. A high address becomes a negative
    // long, so callers treat only values between -4095 and -1 as errors.
    long r = ipc(SHMAT, id, flg, (long)&raddr, addr);
    return r ? r : (long)raddr;
}

// The text is longer than the 8192-byte limit so that send_text can fill 8193 bytes for the msgmax
// test without running past the array.
struct msg64 {
    long mtype;
    char mtext[8200];
};

long msgsnd(long id, msg64 *m, unsigned long len, int flg) { return ipc(MSGSND, id, (long)len, flg, m); }
// The modern form: the type in the fifth argument.
long msgrcv(long id, msg64 *m, unsigned long len, long type, int flg)
{
    // Version 1 in the upper 16 bits makes the kernel take ptr as the buffer itself and the type
    // from the fifth argument. With version 0 both come from a small structure, as in receive_one.
    return ipc(MSGRCV | (1 << 16), id, (long)len, flg, m, type);
}

// A null text sends the byte pattern 0, 1, 2 and so on, repeating after 255. len must not exceed
// the 8200 bytes of mtext. IPC_NOWAIT is the default so that a full queue gives EAGAIN instead of
// hanging the test.
long send_text(long id, long type, const char *text, unsigned long len, int flg = IPC_NOWAIT)
{
    static msg64 m;
    m.mtype = type;
    for (unsigned long i = 0; i < len; i++)
        m.mtext[i] = text ? text[i] : (char)i;
    return msgsnd(id, &m, len, flg);
}

int exit_status(long pid)
{
    int st = 0;
    u_wait4(pid, &st, 0, nullptr);
    // The exit code sits in bits 8 to 15 of the wait status: a child that returns 101 gives
    // 0x6500, and this yields 101.
    return (st >> 8) & 0xff;
}

// One queue serves nearly all steps, and each step relies on the messages and limits left by the
// one before, so steps can't be reordered freely.
void messages()
{
    long id = msgget(IPC_PRIVATE, 0600);
    check("private queue created", id >= 0, "msgget failed");
    expect("private key: a new queue each time, even with IPC_EXCL",
           msgget(IPC_PRIVATE, IPC_CREAT | IPC_EXCL | 0600) != id, 1);

    // The queue becomes a(7), b(3), c(5), d(3). Type -5 takes b, the older of the lowest type;
    // MSG_EXCEPT 7 then skips a and takes c. That leaves a and d, so copy position 1, counted from
    // 0, is d.
    const long types[] = { 7, 3, 5, 3 };
    for (int i = 0; i < 4; i++)
        send_text(id, types[i], "abcd" + i, 1);
    static msg64 m;
    expect("type -5: lowest type up to 5 first", msgrcv(id, &m, 8, -5, IPC_NOWAIT), 1);
    expect("... the first of type 3", m.mtext[0], 'b');
    expect("MSG_EXCEPT 7: first of another type", msgrcv(id, &m, 8, 7, IPC_NOWAIT | MSG_EXCEPT), 1);
    expect("... type 5", m.mtype, 5);
    expect("MSG_COPY needs IPC_NOWAIT", msgrcv(id, &m, 8, 0, MSG_COPY), -EINVAL);
    expect("MSG_COPY position 1", msgrcv(id, &m, 8, 1, MSG_COPY | IPC_NOWAIT), 1);
    expect("... copies the second message", m.mtext[0], 'd');
    msqid64_ds ds;
    // The count must still be 2 here: a copy leaves both a and d in place for the steps below.
    msgctl(id, IPC_STAT | IPC_64, &ds);
    expect("MSG_COPY leaves the queue", ds.msg_qnum, 2);
    expect("MSG_COPY beyond the end: ENOMSG", msgrcv(id, &m, 8, 5, MSG_COPY | IPC_NOWAIT), -ENOMSG);
    expect("type 99 absent: ENOMSG", msgrcv(id, &m, 8, 99, IPC_NOWAIT), -ENOMSG);
    // The most negative type bounds nothing: the lowest type comes first.
    expect("most negative type: a message", msgrcv(id, &m, 8, -2147483647L - 1, IPC_NOWAIT), 1);
    expect("... the lowest type", m.mtype, 3);
    // Only a is left, so the second call finds nothing and returns at once because of IPC_NOWAIT.
    // The queue must be empty here, since type 0 below takes the oldest message.
    msgrcv(id, &m, 8, 0, IPC_NOWAIT);
    msgrcv(id, &m, 8, 0, IPC_NOWAIT);

    send_text(id, 1, nullptr, 8192);
    // The refused message stays queued, and the MSG_NOERROR call then takes that same message and
    // drops its last 8092 bytes. The round trip therefore needs a fresh message.
    expect("short buffer: E2BIG", msgrcv(id, &m, 100, 0, IPC_NOWAIT), -E2BIG);
    expect("MSG_NOERROR truncates", msgrcv(id, &m, 100, 0, IPC_NOWAIT | MSG_NOERROR), 100);
    send_text(id, 1, nullptr, 8192);
    expect("8192 bytes round trip (three blocks)", msgrcv(id, &m, 8192, 0, IPC_NOWAIT), 8192);
    bool same = true;
    // This is the pattern send_text writes for a null text: byte 300, for example, must be
    // (char)300, which is 44.
    for (int i = 0; i < 8192; i++)
        same &= m.mtext[i] == (char)i;
    check("8192 bytes intact", same, "text differs");
    expect("above msgmax: EINVAL", send_text(id, 1, nullptr, 8193), -EINVAL);
    expect("type 0: EINVAL", send_text(id, 0, "x", 1), -EINVAL);
    expect("unreadable message: EFAULT", ipc(MSGSND, id, 4, IPC_NOWAIT, (void *)0xc0000000), -EFAULT);
    expect("negative id: EINVAL", send_text(-1, 1, "x", 1), -EINVAL);

    // Queue size 3: three empty messages fill it.
    msgctl(id, IPC_STAT | IPC_64, &ds);
    ds.msg_qbytes = 3;
    expect("IPC_SET qbytes 3", msgctl(id, IPC_SET | IPC_64, &ds), 0);
    // Empty messages add no bytes, so this shows that the number of messages is held to msg_qbytes
    // too: the fourth would make 4 against a limit of 3.
    for (int i = 0; i < 3; i++)
        send_text(id, 1, "", 0);
    expect("fourth empty message: EAGAIN", send_text(id, 1, "", 0), -EAGAIN);

    // Old layout: saturated 16-bit counts, full 32-bit copies.
    msqid_ds old = {};
    // msg_qbytes stays 0 from the initialiser, which selects the 32-bit msg_lqbytes; 100000 would
    // not fit the 16-bit field. The mode has to be given because IPC_SET stores it as well.
    old.msg_perm.mode = 0600;
    old.msg_lqbytes = 100000;
    expect("old IPC_SET with qbytes 0 takes lqbytes", msgctl(id, IPC_SET, &old), 0);
    for (int i = 0; i < 3; i++)
        msgrcv(id, &m, 8, 0, IPC_NOWAIT);
    // Nine messages of 7800 bytes make 70200, above the 65535 a 16-bit count can hold but within
    // the new limit of 100000. The three empty messages are drained first.
    for (int i = 0; i < 9; i++)
        send_text(id, 1, nullptr, 7800);
    msgctl(id, IPC_STAT, &old);
    expect("old IPC_STAT: msg_cbytes saturates", old.msg_cbytes, 65535);
    expect("old IPC_STAT: msg_lcbytes full", old.msg_lcbytes, 70200);
    expect("old IPC_STAT: msg_lqbytes", old.msg_lqbytes, 100000);
    msginfo info;
    long maxid = msgctl(0, MSG_INFO, &info);
    check("MSG_INFO: highest slot", maxid >= id % 32768, "too small");
    expect("MSG_INFO: our messages counted", info.msgmap >= 9, 1);
    // An identifier is a sequence number times 32768 plus the slot, so the remainder is the slot.
    // MSG_STAT takes the slot and returns the full identifier.
    long slot = id % 32768;
    expect("MSG_STAT by slot gives the identifier", msgctl(slot, MSG_STAT | IPC_64, &ds), id);
    expect("IPC_RMID", msgctl(id, IPC_RMID, nullptr), 0);
    expect("removed id: EINVAL", send_text(id, 1, "x", 1), -EINVAL);
    long again = msgget(IPC_PRIVATE, 0600);
    // A stale identifier gives EIDRM only when its slot is occupied again under another sequence
    // number; for an empty slot it gives EINVAL, as just tested. The check runs only if the new
    // queue landed in the same slot.
    if (again % 32768 == slot)
        expect("old id in a reused slot: EIDRM", send_text(id, 1, "x", 1), -EIDRM);
    msgctl(again, IPC_RMID, nullptr);
    msgctl(msgget(IPC_PRIVATE, 0600), IPC_RMID, nullptr);

    // The multiplexer itself.
    expect("call code 5: ENOSYS", ipc(5, 0), -ENOSYS);
    expect("call code 25: ENOSYS", ipc(25, 0), -ENOSYS);
    // Even GETVAL, which uses no argument, needs a non-null pointer here; the semctl wrapper
    // always supplies one.
    expect("semctl without argument pointer: EINVAL", ipc(SEMCTL, 0, 0, GETVAL, nullptr), -EINVAL);
    expect("old msgrcv without kludge: EINVAL", ipc(MSGRCV, 0, 8, 0, nullptr), -EINVAL);
    expect("shmat version 1: EINVAL", ipc(SHMAT | (1 << 16), 0, 0, 0, nullptr), -EINVAL);
    long sid = ipc(SEMGET | (7 << 16), IPC_PRIVATE, 1, 0600);
    check("only the low 16 bits select the call", sid >= 0, "semget with a version failed");
    semid64_ds sds = {};
    semctl(sid, 0, IPC_STAT | IPC_64, (unsigned long)&sds);
    sds.sem_perm.uid = 1000;
    sds.sem_perm.gid = 1000;
    sds.sem_perm.mode = 0640;
    expect("IPC_SET to uid 1000", semctl(sid, 0, IPC_SET | IPC_64, (unsigned long)&sds), 0);
    semctl(sid, 0, IPC_STAT | IPC_64, (unsigned long)&sds);
    // IPC_SET changes the owner but not the creator, so cuid stays 0 while uid becomes 1000.
    expect("... owner, creator and mode", sds.sem_perm.uid == 1000 && sds.sem_perm.cuid == 0 && sds.sem_perm.mode == 0640, 1);
    sds.sem_perm.uid = 0xffffffff;
    expect("IPC_SET to an unmappable uid: EINVAL", semctl(sid, 0, IPC_SET | IPC_64, (unsigned long)&sds), -EINVAL);
    semctl(sid, 0, IPC_RMID);
}

struct rcv_plan {
    long id;
    unsigned long bufsz;
};

// Runs in a child and blocks, since no IPC_NOWAIT is given. The exit code tells the parent the
// outcome: 0 for the text "hello", 100 for E2BIG, 101 for EIDRM, 1 for anything else.
int receive_one(void *arg)
{
    auto *p = (rcv_plan *)arg;
    static msg64 m;
    // Old form: buffer and type through the kludge.
    struct { msg64 *msgp; long type; } k = { &m, 0 };
    long r = ipc(MSGRCV, p->id, (long)p->bufsz, 0, &k);
    if (r == -E2BIG)
        return 100;
    if (r == -EIDRM)
        return 101;
    return r == 5 && m.mtext[0] == 'h' ? 0 : 1;
}

void message_waiters()
{
    long id = msgget(IPC_PRIVATE, 0600);
    rcv_plan plan = { id, 64 };
    long pid = u_fork_child(receive_one, &plan);
    // The receiver must be asleep before the send. Otherwise the message could be queued first and
    // picked up later, and the direct hand-over would not be exercised.
    u_wait_asleep(pid);
    expect("hand-over to a waiting receiver", send_text(id, 1, "hello", 5), 0);
    expect("receiver got the message", exit_status(pid), 0);
    msqid64_ds ds;
    msgctl(id, IPC_STAT | IPC_64, &ds);
    expect("handed over, not queued", ds.msg_qnum, 0);
    expect("lrpid is the receiver", ds.msg_lrpid, pid);

    // The buffer of 10 is too small for the 20 bytes sent. The sender wakes the receiver with
    // E2BIG and queues the message instead of losing it, hence the count of 1 below.
    plan.bufsz = 10;
    pid = u_fork_child(receive_one, &plan);
    u_wait_asleep(pid);
    send_text(id, 1, nullptr, 20);
    expect("receiver with a short buffer gets E2BIG", exit_status(pid), 100);
    msgctl(id, IPC_STAT | IPC_64, &ds);
    expect("... and the message is queued", ds.msg_qnum, 1);

    // The first queue still holds that 20-byte message, so a receiver there would return at once.
    // A fresh, empty queue makes it sleep until the removal.
    long id2 = msgget(IPC_PRIVATE, 0600);
    plan.id = id2;
    pid = u_fork_child(receive_one, &plan);
    u_wait_asleep(pid);
    msgctl(id2, IPC_RMID, nullptr);
    expect("waiting receiver gets EIDRM on removal", exit_status(pid), 101);
    msgctl(id, IPC_RMID, nullptr);
}

long getval(long id, int n) { return semctl(id, n, GETVAL); }

void semaphores()
{
    expect("251 semaphores: EINVAL", semget(IPC_PRIVATE, 251, 0600), -EINVAL);
    long id = semget(0x5e301, 5, IPC_CREAT | IPC_EXCL | 0600);
    check("set of 5 created", id >= 0, "semget failed");
    // A size of 0 matches an existing set of any size, while asking for more semaphores than it
    // has is refused.
    expect("nsems 0 finds the set", semget(0x5e301, 0, 0), id);
    expect("nsems 6 on a set of 5: EINVAL", semget(0x5e301, 6, 0), -EINVAL);
    expect("IPC_CREAT|IPC_EXCL on an existing key: EEXIST", semget(0x5e301, 5, IPC_CREAT | IPC_EXCL), -EEXIST);
    expect("SETVAL 32768: ERANGE", semctl(id, 0, SETVAL, 32768), -ERANGE);
    expect("SETVAL -1: ERANGE", semctl(id, 0, SETVAL, (unsigned long)-1), -ERANGE);
    expect("SETVAL semnum 5: EINVAL", semctl(id, 5, SETVAL, 1), -EINVAL);
    uint16_t vals[5] = { 1, 2, 3, 40000, 5 };
    // All values are checked before the first is stored. 40000 fits uint16_t but exceeds the
    // maximum of 32767, so semaphore 1 must keep its initial 0.
    expect("SETALL with 40000: ERANGE", semctl(id, 0, SETALL, (unsigned long)vals), -ERANGE);
    expect("... changes nothing", getval(id, 1), 0);
    vals[3] = 4;
    semctl(id, 0, SETALL, (unsigned long)vals);
    uint16_t got[5] = {};
    semctl(id, 0, GETALL, (unsigned long)got);
    // Each semaphore becomes one decimal digit: 1 + 20 + 300 + 4000 + 50000 = 54321, so a swapped
    // or lost value shows up.
    expect("GETALL reads SETALL", got[0] + got[1] * 10 + got[2] * 100 + got[3] * 1000 + got[4] * 10000, 54321);

    // The first decrement alone would succeed and take the 1 to 0, but the second cannot, so the
    // whole array must fail and the first step be taken back.
    sembuf two_dec[2] = { { 0, -1, IPC_NOWAIT }, { 0, -1, IPC_NOWAIT } };
    expect("two decrements of a 1: EAGAIN", semop(id, two_dec, 2), -EAGAIN);
    expect("... value stays 1", getval(id, 0), 1);
    sembuf zero = { 1, 0, IPC_NOWAIT };
    expect("wait-for-zero on 2: EAGAIN", semop(id, &zero, 1), -EAGAIN);
    semctl(id, 2, SETVAL, 32767);
    sembuf inc = { 2, 1, 0 };
    expect("above 32767: ERANGE", semop(id, &inc, 1), -ERANGE);
    semctl(id, 2, SETVAL, 0);
    // Only the first element is passed, as the count is 1. Raising by 32767 with SEM_UNDO records
    // -32767 to be applied at exit. A second raise would take the record out of range unless the
    // SETVAL in between had cleared it.
    sembuf undo_big[2] = { { 2, 32767, SEM_UNDO }, { 3, 1, SEM_UNDO } };
    expect("adjustment at -32767 fits", semop(id, undo_big, 1), 0);
    semctl(id, 2, SETVAL, 0);   // clears the adjustment
    expect("SETVAL cleared the adjustment", semop(id, undo_big, 1), 0);
    sembuf undo_dec = { 2, -32767, SEM_UNDO };
    semop(id, &undo_dec, 1);    // adjustment back to 0
    // Semaphore 2 goes from 1 to 0 and semaphore 4 from 5 to 6, so the combined figure below is 0
    // * 10 + 6.
    sembuf more[2] = { { 2, -1, SEM_UNDO | IPC_NOWAIT }, { 4, 1, 0 } };
    semctl(id, 2, SETVAL, 1);
    expect("array ok", semop(id, more, 2), 0);
    expect("... both applied", getval(id, 2) * 10 + getval(id, 4), 6);
    sembuf out = { 5, 1, 0 };
    expect("semaphore 5 of 5: EFBIG", semop(id, &out, 1), -EFBIG);
    // The limit on operations per call is 32 here, so 40 are refused whatever they would do.
    sembuf many[40] = {};
    for (auto &s : many)
        s = { 4, 0, IPC_NOWAIT };
    expect("40 operations over semopm: E2BIG", semop(id, many, 40), -E2BIG);
    expect("no operations: EINVAL", semop(id, many, 0), -EINVAL);
    expect("unreadable operations: EFAULT", ipc(SEMOP, id, 1, 0, (void *)0xc0000000), -EFAULT);
    timespec ts = { 0, 1000000 };
    // Semaphore 1 holds 2 and nobody lowers it, so this wait for zero can end only by the timeout
    // of 1 ms.
    sembuf blocker = { 1, 0, 0 };
    expect("timed wait expires: EAGAIN", ipc(SEMTIMEDOP, id, 1, 0, &blocker, (long)&ts), -EAGAIN);
    // Nanoseconds must stay below 1000000000, so the call fails without sleeping.
    ts.tv_nsec = 1000000000;
    expect("bad timeout: EINVAL", ipc(SEMTIMEDOP, id, 1, 0, &blocker, (long)&ts), -EINVAL);
    expect("GETPID after our semop", semctl(id, 4, GETPID), u_getpid());

    semid64_ds ds;
    expect("IPC_STAT", semctl(id, 0, IPC_STAT | IPC_64, (unsigned long)&ds), 0);
    expect("... nsems", ds.sem_nsems, 5);
    expect("SEM_STAT by slot gives the identifier", semctl(id % 32768, 0, SEM_STAT | IPC_64, (unsigned long)&ds), id);
    semid_ds old;
    semctl(id, 0, IPC_STAT, (unsigned long)&old);
    expect("old IPC_STAT: nsems", old.sem_nsems, 5);
    expect("old IPC_STAT: mode", old.sem_perm.mode, 0600);
    semctl(id, 0, IPC_RMID);
}

struct sem_plan {
    long id;
};

// Takes 2 from semaphore 0 with SEM_UNDO, then sleeps on semaphore 1 as a gate. The parent can
// look at the lowered value while the child sleeps, and raising semaphore 1 lets it exit, which
// triggers the undo.
int undo_and_wait(void *arg)
{
    long id = ((sem_plan *)arg)->id;
    sembuf dec = { 0, -2, SEM_UNDO };
    semop(id, &dec, 1);
    sembuf gate = { 1, -1, 0 };
    return semop(id, &gate, 1) == 0 ? 0 : 1;
}

int two_element_sleeper(void *arg)
{
    long id = ((sem_plan *)arg)->id;
    // Both elements act on the same semaphore, so it must reach 2 before the call can complete,
    // and the sleeper counts twice in GETNCNT.
    sembuf two[2] = { { 1, -1, 0 }, { 1, -1, 0 } };
    long r = semop(id, two, 2);
    return r == -EIDRM ? 101 : r == 0 ? 0 : 1;
}

int dec_one(void *arg)
{
    long id = ((sem_plan *)arg)->id;
    sembuf d = { 1, -1, 0 };
    return semop(id, &d, 1) == 0 ? 0 : 1;
}

int dec_and_report(void *arg)
{
    long id = ((sem_plan *)arg)->id;
    sembuf d = { 1, -1, 0 };
    if (semop(id, &d, 1))
        return 1;
    // Which of the two sleepers was served first: the other still waits.
    return (int)semctl(id, 1, GETNCNT) + 10;
}

void wait_ncnt(long id, int n, long want)
{
    // Polls until exactly want decrements are waiting on semaphore n. This is how the parent knows
    // that a child is really asleep in semop before it goes on.
    while (semctl(id, n, GETNCNT) != want)
        p_sleep_ms(1);
}

void semaphore_sleepers()
{
    long id = semget(IPC_PRIVATE, 2, 0600);
    sem_plan plan = { id };
    semctl(id, 0, SETVAL, 5);
    long pid = u_fork_child(undo_and_wait, &plan);
    wait_ncnt(id, 1, 1);
    expect("child took 2 with SEM_UNDO", getval(id, 0), 3);
    sembuf up = { 1, 1, 0 };
    semop(id, &up, 1);
    expect("gate opened", exit_status(pid), 0);
    // The value goes from 5 to 3 and back to 5. It is read only after exit_status has waited for
    // the child, because the undo happens during its exit.
    expect("exit undid the 2", getval(id, 0), 5);

    pid = u_fork_child(undo_and_wait, &plan);
    wait_ncnt(id, 1, 1);
    // The sleeping child has lowered the value to 3, so this brings it to 32767. Its undo of +2
    // would give 32769 and is cut to the maximum.
    sembuf fill = { 0, 32764, 0 };
    semop(id, &fill, 1);
    semop(id, &up, 1);
    exit_status(pid);
    expect("undo past 32767 clamps", getval(id, 0), 32767);

    pid = u_fork_child(two_element_sleeper, &plan);
    wait_ncnt(id, 1, 2);
    expect("GETNCNT counts both elements", semctl(id, 1, GETNCNT), 2);
    long pid2 = u_fork_child(dec_one, &plan);
    wait_ncnt(id, 1, 3);
    // One unit is not enough for the pair, which arrived first, so the later single decrement
    // takes it. A sleeper that cannot finish does not hold up the others.
    semop(id, &up, 1);
    expect("single decrement served", exit_status(pid2), 0);
    expect("pair still waits", semctl(id, 1, GETNCNT), 2);
    semctl(id, 0, IPC_RMID);
    expect("removal wakes the sleeper with EIDRM", exit_status(pid), 101);

    // Served in arrival order: each raise lets exactly the oldest sleeper in.
    id = semget(IPC_PRIVATE, 2, 0600);
    plan.id = id;
    long first = u_fork_child(dec_and_report, &plan);
    wait_ncnt(id, 1, 1);
    long second = u_fork_child(dec_and_report, &plan);
    wait_ncnt(id, 1, 2);
    semop(id, &up, 1);
    expect("the first sleeper is served first", exit_status(first), 11);
    // Raised only after the first child has been reaped, so that its count of the other sleeper is
    // taken while that one still waits.
    semop(id, &up, 1);
    expect("then the second", exit_status(second), 10);

    expect("raise semopm to 100", p_write_text("/proc/sys/kernel/sem", "250 32000 100 128\n"), 18);
    static sembuf many[65];
    for (auto &s : many)
        s = { 0, 1, 0 };
    expect("65 operations in one call", semop(id, many, 65), 0);
    expect("... all applied", getval(id, 0), 65);
    // Puts the limit of 32 back for the whole namespace; proc_and_sysctls later expects to read
    // exactly these four values.
    p_write_text("/proc/sys/kernel/sem", "250 32000 32 128\n");
    seminfo si;
    expect("SEM_INFO returns the highest slot", semctl(0, 0, SEM_INFO, (unsigned long)&si) >= id % 32768, 1);
    expect("... and counts our semaphores", si.semaem >= 2, 1);
    semctl(id, 0, IPC_RMID);
}

// Root may raise the semaphore limits without bound: a set or an operation
// array whose size in bytes wraps must be refused, not allocated short, and
// a count of semaphores in use that would wrap is over semmns.
// In a namespace of its own, so that the limits die with it.
int huge_sizes(void *)
{
    // Each failed check sets a bit of its own, so the exit code names the failures: 2 alone means
    // the oversized set was not refused with ENOMEM. The highest bit is 5, so the value fits the 8
    // bits of an exit code.
    int bad = 0;
    bad |= (p_write_text("/proc/sys/kernel/sem", "2147483647 2147483647 715827883 128\n") < 0) << 0;
    // 67108865 semaphores of 64 bytes: the block would wrap to a few bytes.
    bad |= (semget(IPC_PRIVATE, 67108865, 0600) != -ENOMEM) << 1;
    // This one semaphore makes the next check meaningful: 1 + 2147483647 is 2147483648, too large
    // for a signed 32-bit count.
    long id = semget(IPC_PRIVATE, 1, 0600);
    bad |= (id < 0) << 2;
    // One semaphore in use and the most the set limit allows: above semmns.
    bad |= (semget(IPC_PRIVATE, 2147483647, 0600) != -ENOSPC) << 5;
    // 715827883 operations of 6 bytes wrap to 2 bytes.
    static sembuf one = { 0, 1, 0 };
    bad |= (semop(id, &one, 715827883) != -ENOMEM) << 3;
    // The refused array must not have run even its first operation, which would have raised the
    // value to 1.
    bad |= (getval(id, 0) != 0) << 4;
    return bad;
}

void semaphore_limits()
{
    // With no stack given the child continues here on its own copy of memory, as after a fork, but
    // in a new IPC namespace. Its raised limits don't reach the parent.
    long pid = u_clone(CLONE_NEWIPC_FLAG | 17 /* SIGCHLD */, nullptr, nullptr, 0, nullptr);
    if (pid == 0)
        u_exit(huge_sizes(nullptr));
    expect("sets, semaphore counts and operation arrays that would wrap are refused", exit_status(pid), 0);
}

int touch_segment(void *arg)
{
    long id = *(long *)arg;
    long a = shmat(id, nullptr, 0);
    // Only -4095 to -1 are errors, so a valid address in the upper half of the address space is
    // not mistaken for one.
    if (a < 0 && a > -4096)
        return 1;
    char *p = (char *)a;
    // Offset 4095 lies outside the 1 byte asked for, but memory is mapped in whole pages, so the
    // last byte of the page is shared as well. The write to p[1] lets the parent check the other
    // direction.
    int ok = p[0] == 'A' && p[4095] == 'Z';
    p[1] = 'B';
    return ok ? 0 : 2;
}

void shared_memory()
{
    long id = shmget(0x5301, 1, IPC_CREAT | 0600);
    check("segment of 1 byte", id >= 0, "shmget failed");
    expect("same key with 4096: EINVAL", shmget(0x5301, 4096, 0), -EINVAL);
    expect("size 0: EINVAL", shmget(IPC_PRIVATE, 0, 0600), -EINVAL);
    expect("above shmmax: EINVAL", shmget(IPC_PRIVATE, 0x2000001, 0600), -EINVAL);
    long a = shmat(id, nullptr, 0);
    check("attached", a > 0 || a < -4096, "shmat failed");
    char *p = (char *)a;
    p[0] = 'A';
    p[4095] = 'Z';
    long child = u_fork_child(touch_segment, &id);
    expect("another process sees the data", exit_status(child), 0);
    expect("... and we see its write", p[1], 'B');
    shmid64_ds ds;
    shmctl(id, IPC_STAT | IPC_64, &ds);
    // The child never detached, but its exit dropped its attachment, so only ours is left.
    expect("one attachment", ds.shm_nattch, 1);
    expect("segsz as asked", ds.shm_segsz, 1);
    expect("cpid", ds.shm_cpid, u_getpid());

    // Removal of an attached segment is deferred: the memory and identifier live on until the last
    // detach, while the key is released at once, which lets shmget create a new segment under
    // 0x5301 below.
    expect("IPC_RMID while attached", shmctl(id, IPC_RMID, nullptr), 0);
    p[2] = 'C';
    expect("still usable", p[2], 'C');
    shmctl(id, IPC_STAT | IPC_64, &ds);
    expect("marked SHM_DEST with a private key", (ds.shm_perm.mode & SHM_DEST) && ds.shm_perm.key == 0, 1);
    long fresh = shmget(0x5301, 4096, IPC_CREAT | 0600);
    check("the key is free again", fresh >= 0 && fresh != id, "no new segment");
    expect("unaligned detach: EINVAL", shmdt(p + 1), -EINVAL);
    expect("detach", shmdt(p), 0);
    expect("destroyed at the last detach", shmctl(id, IPC_STAT | IPC_64, &ds) < 0, 1);
    expect("second detach: EINVAL", shmdt(p), -EINVAL);

    // One byte past a page boundary: SHM_RND clears the low 12 bits and gives 0x50001000, while
    // without it the address is refused.
    long fixed = 0x50001001;
    expect("unaligned without SHM_RND: EINVAL", shmat(fresh, (void *)fixed, 0), -EINVAL);
    expect("SHM_RND rounds down", shmat(fresh, (void *)fixed, SHM_RND), 0x50001000);
    expect("over an attachment: EINVAL", shmat(fresh, (void *)0x50001000, 0), -EINVAL);
    expect("SHM_REMAP without address: EINVAL", shmat(fresh, nullptr, SHM_REMAP), -EINVAL);
    shmdt((void *)0x50001000);
    // Two pages occupy 0x50001000 to 0x50002fff, so 0x50002000 is mapped but is not the start of
    // the attachment, and only the start can be detached.
    long two = shmget(IPC_PRIVATE, 8192, 0600);
    shmat(two, (void *)0x50001000, 0);
    expect("detach inside an attachment: EINVAL", shmdt((void *)0x50002000), -EINVAL);
    expect("detach at its start", shmdt((void *)0x50001000), 0);
    shmctl(two, IPC_RMID, nullptr);
    shminfo oldinfo;
    shmctl(0, IPC_INFO, &oldinfo);
    expect("old IPC_INFO: shmmax", oldinfo.shmmax, 0x2000000);
    shmctl(fresh, IPC_RMID, nullptr);
    expect("removed unattached at once", shmctl(fresh, IPC_STAT | IPC_64, &ds), -EINVAL);
}

int create_and_leave(void *)
{
    // The segment is neither attached nor removed, so it is left without a living creator once
    // this child exits.
    return shmget(0x5e3b0, 4096, IPC_CREAT | 0600) >= 0 ? 0 : 1;
}

void shm_lock_and_orphans()
{
    long id = shmget(IPC_PRIVATE, 8192, 0600);
    shmid64_ds ds;
    expect("SHM_LOCK", shmctl(id, SHM_LOCK, nullptr), 0);
    shmctl(id, IPC_STAT | IPC_64, &ds);
    expect("... SHM_LOCKED in the mode", (ds.shm_perm.mode & SHM_LOCKED) != 0, 1);
    expect("SHM_UNLOCK", shmctl(id, SHM_UNLOCK, nullptr), 0);
    shmctl(id, IPC_STAT | IPC_64, &ds);
    expect("... cleared", (ds.shm_perm.mode & SHM_LOCKED) != 0, 0);
    shmctl(id, IPC_RMID, nullptr);

    expect("creator exits", u_fork_wait(create_and_leave, nullptr) >> 8, 0);
    long orphan = shmget(0x5e3b0, 0, 0);
    check("with shm_rmid_forced 0 the segment survives its creator", orphan >= 0, "gone");
    // Attached before the switch is set, because setting it destroys orphans that nobody has
    // attached. The attachment keeps this one alive until the shmdt below.
    long a = shmat(orphan, nullptr, 0);
    expect("shm_rmid_forced 1", p_write_text("/proc/sys/kernel/shm_rmid_forced", "1\n"), 2);
    expect("an attached orphan stays", shmget(0x5e3b0, 0, 0), orphan);
    shmdt((void *)a);
    expect("destroyed at its last detach", shmctl(orphan, IPC_STAT | IPC_64, &ds), -EINVAL);
    // Must be 0 again before the next child runs, or its segment would already go when that child
    // exits and the effect of setting the switch later could not be seen.
    p_write_text("/proc/sys/kernel/shm_rmid_forced", "0\n");
    u_fork_wait(create_and_leave, nullptr);
    expect("an unattached orphan survives with 0", shmget(0x5e3b0, 0, 0) >= 0, 1);
    p_write_text("/proc/sys/kernel/shm_rmid_forced", "1\n");
    expect("... and goes when the switch is set", shmget(0x5e3b0, 0, 0), -ENOENT);
    p_write_text("/proc/sys/kernel/shm_rmid_forced", "0\n");

    shm_info si;
    long max = shmctl(0, SHM_INFO, &si);
    expect("SHM_INFO with no segments of ours: counts", max >= 0 && si.used_ids >= 0, 1);
}

struct ids3 {
    long msq, sem, shm;
};

int as_other_user(void *arg)
{
    auto *ids = (ids3 *)arg;
    // Giving up all three user ids cannot be undone, so this runs in a child and the parent keeps
    // the rights it needs to clean up.
    if (u_setresuid(1000, 1000, 1000))
        return 10;
    int bad = 0;
    bad |= (msgget(0x5e305, 0400) != -EACCES) << 0;
    bad |= (msgget(0x5e305, 0) != ids->msq) << 9;     // asks for no right
    bad |= (send_text(ids->msq, 1, "x", 1) != -EACCES) << 1;
    static msg64 m;
    bad |= (msgrcv(ids->msq, &m, 8, 0, IPC_NOWAIT) != -EACCES) << 2;
    // Reading and writing go by the mode bits and fail with EACCES; removal goes by ownership and
    // fails with EPERM.
    bad |= (msgctl(ids->msq, IPC_RMID, nullptr) != -EPERM) << 3;
    sembuf s = { 0, 1, 0 };
    bad |= (semop(ids->sem, &s, 1) != -EACCES) << 4;
    bad |= (semctl(ids->sem, 0, IPC_RMID) != -EPERM) << 5;
    bad |= (shmat(ids->shm, nullptr, 0) != -EACCES) << 6;
    bad |= (shmctl(ids->shm, IPC_RMID, nullptr) != -EPERM) << 7;
    bad |= (shmat(ids->shm, nullptr, SHM_RDONLY) != -EACCES) << 8;
    // Its own queue: a size above msgmnb needs CAP_SYS_RESOURCE.
    long own = msgget(IPC_PRIVATE, 0600);
    msqid64_ds ds;
    msgctl(own, IPC_STAT | IPC_64, &ds);
    ds.msg_qbytes = 16385;
    bad |= (msgctl(own, IPC_SET | IPC_64, &ds) != -EPERM) << 10;
    ds.msg_qbytes = 100;
    bad |= (msgctl(own, IPC_SET | IPC_64, &ds) != 0) << 11;
    // The owner's bits count before the group's: 0060 refuses the owner.
    ds.msg_perm.mode = 0060;
    msgctl(own, IPC_SET | IPC_64, &ds);
    bad |= (send_text(own, 1, "x", 1) != -EACCES) << 12;
    bad |= (msgctl(own, IPC_RMID, nullptr) != 0) << 13;
    return bad;
}

void permissions()
{
    ids3 ids;
    // The queue has a key because the child also looks it up with msgget; the other two objects
    // are reached by identifier only. All of them give rights to their owner alone.
    ids.msq = msgget(0x5e305, IPC_CREAT | 0600);
    ids.sem = semget(IPC_PRIVATE, 1, 0600);
    ids.shm = shmget(IPC_PRIVATE, 4096, 0600);
    expect("uid 1000 is refused everywhere", u_fork_wait(as_other_user, &ids) >> 8, 0);
    msgctl(ids.msq, IPC_RMID, nullptr);
    semctl(ids.sem, 0, IPC_RMID);
    shmctl(ids.shm, IPC_RMID, nullptr);
}

bool contains(const char *hay, long n, const char *needle)
{
    // Works by length, so hay needs no terminator. A negative n from a failed read finds nothing.
    long m = (long)u_strlen(needle);
    for (long i = 0; i + m <= n; i++)
        if (u_memcmp(hay + i, needle, (size_t)m) == 0)
            return true;
    return false;
}

void proc_and_sysctls()
{
    long id = msgget(0x12345, IPC_CREAT | 0640);
    static char buf[4096];
    long n = p_read_text("/proc/sysvipc/msg", buf, sizeof(buf));
    check("msg header", contains(buf, n, "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n"), buf);
    // The key 0x12345 is 74565 in decimal, padded on the left to ten columns.
    check("our queue listed", contains(buf, n, "     74565 "), buf);
    msgctl(id, IPC_RMID, nullptr);
    n = p_read_text("/proc/sysvipc/sem", buf, sizeof(buf));
    check("sem header", contains(buf, n, "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n"), buf);
    n = p_read_text("/proc/sysvipc/shm", buf, sizeof(buf));
    check("shm header", n > 0 && contains(buf, n, "  cpid  lpid nattch "), buf);

    // 163847 is 5 * 32768 + 7, that is sequence 5 in slot 7. The request holds for one creation
    // only, as the second queue shows.
    expect("msg_next_id written", p_write_text("/proc/sys/kernel/msg_next_id", "163847\n"), 7);
    id = msgget(IPC_PRIVATE, 0600);
    expect("the next queue gets exactly that identifier", id, 5 * 32768 + 7);
    long id2 = msgget(IPC_PRIVATE, 0600);
    check("the one after is ordinary again", id2 != id && id2 / 32768 != 5, "same sequence");
    msgctl(id, IPC_RMID, nullptr);
    msgctl(id2, IPC_RMID, nullptr);
    expect("shm_rmid_forced 2: EINVAL", p_write_text("/proc/sys/kernel/shm_rmid_forced", "2\n"), -EINVAL);
    n = p_read_text("/proc/sys/kernel/sem", buf, sizeof(buf));
    check("sem limits", contains(buf, n, "250\t32000\t32\t128"), buf);
    n = p_read_text("/proc/sys/kernel/msgmni", buf, sizeof(buf));
    // The text is terminated so that it can be written back unchanged, newline included, which is
    // why the write must return n.
    buf[n > 0 ? n : 0] = 0;
    expect("msgmni written back", p_write_text("/proc/sys/kernel/msgmni", buf), n);
    n = p_read_text("/proc/sys/kernel/auto_msgmni", buf, sizeof(buf));
    expect("writing msgmni turns auto_msgmni off", buf[0], '0');
    // Turned on again because namespaces() expects msgmni to be recomputed when a namespace comes
    // or goes.
    p_write_text("/proc/sys/kernel/auto_msgmni", "1\n");
    n = p_read_text("/proc/sys/kernel/auto_msgmni", buf, sizeof(buf));
    expect("auto_msgmni back on", buf[0], '1');
    expect("msgsize_max 64: EINVAL", p_write_text("/proc/sys/fs/mqueue/msgsize_max", "64\n"), -EINVAL);
    expect("msgsize_max 128 accepted", p_write_text("/proc/sys/fs/mqueue/msgsize_max", "128\n"), 4);
    p_write_text("/proc/sys/fs/mqueue/msgsize_max", "8192\n");
}

long read_number(const char *path)
{
    char buf[24];
    long n = p_read_text(path, buf, sizeof(buf));
    long v = 0;
    // Stops at the first character that is not a digit, such as the newline, and gives 0 when the
    // read fails.
    for (long i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; i++)
        v = v * 10 + (buf[i] - '0');
    return v;
}

// Set by the parent before it clones, so the child finds the outer value in its copy of memory.
long outer_msgmni;

int in_new_namespace(void *)
{
    int bad = 0;
    // The automatic msgmni is shared out among the namespaces: with a second one each gets half.
    bad |= (read_number("/proc/sys/kernel/msgmni") != outer_msgmni / 2) << 3;
    bad |= (msgget(0x5e3a1, 0) != -ENOENT) << 0;
    bad |= (p_write_text("/proc/sys/kernel/msgmax", "100\n") != 4) << 1;
    // The same key as the parent's queue yields a separate one here. It is left in place on
    // purpose, for the parent to confirm that it went with the namespace.
    long id = msgget(0x5e3a1, IPC_CREAT | 0600);
    bad |= (id < 0) << 2;
    return bad;
}

void namespaces()
{
    long id = msgget(0x5e3a1, IPC_CREAT | 0600);
    outer_msgmni = read_number("/proc/sys/kernel/msgmni");
    char before[64], mine[64];
    // readlink adds no terminator, so the result is checked by its length and first 5 bytes.
    long n1 = u_sys(__NR_readlink, (long)"/proc/self/ns/ipc", (long)mine, sizeof(mine));
    check("ns/ipc link", n1 > 5 && u_memcmp(mine, "ipc:[", 5) == 0, "no link");
    long pid = u_clone(CLONE_NEWIPC_FLAG | 17 /* SIGCHLD */, nullptr, nullptr, 0, nullptr);
    if (pid == 0)
        u_exit(in_new_namespace(nullptr));
    expect("new namespace: own tables, limits and half the automatic msgmni", exit_status(pid), 0);
    expect("our msgmni is back once it is gone", read_number("/proc/sys/kernel/msgmni"), outer_msgmni);
    long n = p_read_text("/proc/sys/kernel/msgmax", before, sizeof(before));
    check("our msgmax unchanged", n > 0 && u_memcmp(before, "8192", 4) == 0, before);
    // Our own queue has to go first: it has the same key, and the lookup below would otherwise
    // find it instead of showing that nothing is left.
    expect("our queue survives", msgctl(id, IPC_RMID, nullptr), 0);
    expect("the child's queue died with its namespace", msgget(0x5e3a1, 0), -ENOENT);
}

} // namespace

// The groups run one after another in the same IPC namespace and share its limits, so each must
// restore the settings it changes.
int main(int, char **, char **)
{
    messages();
    message_waiters();
    semaphores();
    semaphore_sleepers();
    semaphore_limits();
    shared_memory();
    shm_lock_and_orphans();
    permissions();
    proc_and_sysctls();
    namespaces();
    return all_ok ? 0 : 1;
}
