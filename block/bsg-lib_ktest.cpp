// The bsg job library over a transport queue of the test's own: jobs carry
// the message, both payloads as scatter lists and the driver area; the
// driver's reply, result and reply length come back on the request; the
// node is made for request-based queues only.
#include <tovra/ktest.h>
#include <tovra/blkdev.h>
#include <tovra/bsg.h>
#include <tovra/device.h>
#include <tovra/scatterlist.h>
#include <tovra/scsi_ioctl.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace {

// What the job function saw and is to answer.
struct job_seen {
    // Counts job function runs, so a test can tell that one message made exactly one job.
    int calls;
    unsigned int request_len;
    u8 request[8];
    unsigned int out_len, in_len;
    int out_cnt, in_cnt;
    u8 out_first;
    // Compared inside job_fn, as the job is freed before the test could look at it.
    bool dd_behind;
    // The answer.
    int result;
    // Bytes job_fn writes to the reply, which is the request's sense buffer; keep it within
    // SCSI_SENSE_BUFFERSIZE.
    unsigned int reply_len;
    unsigned int copy_len;      // bytes written into the reply payload
    unsigned int rcv_len;       // bytes the driver reports received
};

// Shared by job_fn and the tests that send messages. Each of them clears it and fills in the
// answer before sending, because job_fn reads the answer while the request executes.
job_seen seen;

// Must not be zero, or bsg_create_job leaves dd_data null and the dd_behind check fails.
constexpr int DD_SIZE = 24;

// Plays the driver: records what the job carries, writes the answer chosen in seen and completes
// the job before returning. Returning 0 lets bsg_request_fn go on to the next request.
int job_fn(struct bsg_job *job)
{
    seen.calls++;
    seen.request_len = job->request_len;
    // Bounded by the size of seen.request; request_len above still records the full length.
    memcpy(seen.request, job->request, min(job->request_len, 8u));
    seen.out_len = job->request_payload.payload_len;
    seen.out_cnt = job->request_payload.sg_cnt;
    seen.in_len = job->reply_payload.payload_len;
    seen.in_cnt = job->reply_payload.sg_cnt;
    seen.dd_behind = job->dd_data == (void *)(job + 1);
    // A count of zero means no scatter list was made. One byte is enough, since the message fills
    // its whole output with one value.
    if (seen.out_cnt)
        sg_copy_to_buffer(job->request_payload.sg_list, seen.out_cnt, &seen.out_first, 1);
    if (seen.in_cnt) {
        // Static because 4096 bytes are too much for a kernel stack. A test's copy_len must not
        // exceed this size.
        static u8 answer[4096];
        memset(answer, 0xa5, sizeof(answer));
        sg_copy_from_buffer(job->reply_payload.sg_list, seen.in_cnt, answer, seen.copy_len);
    }
    memset(job->reply, 0x3c, seen.reply_len);
    job->reply_len = seen.reply_len;
    // Has to be the last use of the job, which may be freed once it is completed.
    bsg_job_done(job, seen.result, seen.rcv_len);
    return 0;
}

// A device and a queue set up through the library for one test. The constructor stops at the first
// failure and leaves the reason in err, which a test checks before using the queue; the destructor
// undoes only the steps that were reached.
struct transport {
    struct device *dev = nullptr;
    struct request_queue *q = nullptr;
    int err = -ENOMEM;

    transport()
    {
        dev = root_device_register("bsg_ktest_host");
        if (IS_ERR(dev)) {
            err = (int)PTR_ERR(dev);
            // Cleared so that the destructor does not take the error pointer for a registered
            // device.
            dev = nullptr;
            return;
        }
        q = blk_init_queue(bsg_request_fn, nullptr);
        if (!q)
            return;
        err = bsg_setup_queue(dev, q, "bsg_ktest", job_fn, DD_SIZE);
    }
    // The node goes first so that nothing new can be sent, then the queue, and last the device
    // that the queue's queuedata points to. If setup failed before a node existed,
    // bsg_unregister_queue returns at once.
    ~transport()
    {
        if (q) {
            bsg_unregister_queue(q);
            blk_cleanup_queue(q);
        }
        if (dev)
            root_device_unregister(dev);
    }
    transport(const transport &) = delete;
    transport &operator=(const transport &) = delete;
};

// Sends a message with out bytes to the device and room for in bytes back.
struct message {
    struct request *rq = nullptr, *rsp = nullptr;
    // The request points here for its reply, so the message has to outlive the execution.
    u8 sense[SCSI_SENSE_BUFFERSIZE];
    u8 *out = nullptr, *in = nullptr;
    int err = 0;

    // Builds a request ready to execute. Input always goes through a companion request on next_rq,
    // even without output, because the library looks for the reply payload only there.
    message(struct request_queue *q, unsigned int out_len, unsigned int in_len)
    {
        // A zero length still allocates one byte, so that a null pointer below can only mean a
        // failed allocation.
        out = (u8 *)kmalloc(out_len ? out_len : 1, GFP_KERNEL);
        in = (u8 *)kzalloc(in_len ? in_len : 1, GFP_KERNEL);
        rq = blk_get_request(q, WRITE, GFP_KERNEL);
        if (!rq || !out || !in) {
            err = -ENOMEM;
            return;
        }
        rq->cmd_type = REQ_TYPE_BLOCK_PC;
        static const u8 msg[] = { 0x11, 0x22, 0x33, 0x44, 0x55 };
        memcpy(rq->cmd, msg, sizeof(msg));
        rq->cmd_len = sizeof(msg);
        rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
        memset(sense, 0, sizeof(sense));
        rq->sense = sense;
        rq->sense_len = 0;
        memset(out, 0x7e, out_len);
        if (out_len)
            err = blk_rq_map_kern(q, rq, out, out_len, GFP_KERNEL);
        if (!err && in_len) {
            rsp = blk_get_request(q, READ, GFP_KERNEL);
            if (!rsp) {
                err = -ENOMEM;
                return;
            }
            rsp->cmd_type = REQ_TYPE_BLOCK_PC;
            rq->next_rq = rsp;
            err = blk_rq_map_kern(q, rsp, in, in_len, GFP_KERNEL);
        }
    }
    ~message()
    {
        if (rsp)
            blk_put_request(rsp);
        if (rq) {
            // The companion was put just above, so the link is cleared before the main request
            // goes back.
            rq->next_rq = nullptr;
            blk_put_request(rq);
        }
        kfree(out);
        kfree(in);
    }
    message(const message &) = delete;
    message &operator=(const message &) = delete;
};

} // namespace

// Sends 1536 bytes with room for 512 and has the driver return 300, so that full, partial and
// untouched parts can be told apart.
KTEST(bsg_lib, a_job_carries_both_payloads_and_returns_the_reply)
{
    transport t;
    KASSERT(t.err == 0, "setup: %d", t.err);
    KEXPECT(t.q->bsg_dev.class_dev, "a request-based queue gets a node");
    KEXPECT(test_bit(QUEUE_FLAG_BIDI, &t.q->queue_flags));

    seen = {};
    seen.result = 0;
    seen.reply_len = 12;
    seen.copy_len = 300;
    seen.rcv_len = 300;
    message m(t.q, 1536, 512);
    KASSERT(m.err == 0, "mapping: %d", m.err);
    KEXPECT_EQ(blk_execute_rq(t.q, nullptr, m.rq, 0), 0);

    KEXPECT_EQ(seen.calls, 1);
    KEXPECT_EQ(seen.request_len, 5u);
    KEXPECT(seen.request[0] == 0x11 && seen.request[4] == 0x55, "message bytes");
    KEXPECT_EQ(seen.out_len, 1536u);
    KEXPECT(seen.out_cnt >= 1);
    KEXPECT_EQ(seen.out_first, 0x7e);
    KEXPECT_EQ(seen.in_len, 512u);
    KEXPECT(seen.in_cnt >= 1);
    KEXPECT(seen.dd_behind, "driver data directly behind the job");

    KEXPECT_EQ(m.rq->errors, 0);
    KEXPECT_EQ(m.rq->sense_len, 12u, "the driver's reply length");
    // A 12-byte reply fills indexes 0 to 11; index 12 keeps the zero the constructor wrote.
    KEXPECT(m.sense[0] == 0x3c && m.sense[11] == 0x3c && m.sense[12] == 0, "reply bytes");
    KEXPECT_EQ(m.rq->resid_len, 0u, "the request payload counts as sent");
    KEXPECT_EQ(m.rsp->resid_len, 512u - 300u, "reply payload residue");
    // The input buffer starts zeroed, so index 300 shows that the copy ended after 300 bytes.
    KEXPECT(m.in[0] == 0xa5 && m.in[299] == 0xa5 && m.in[300] == 0, "reply payload data");
}

// The driver writes a 40-byte reply, but the negative result makes bsg_job_done report 4 bytes.
// With no data on either side the request has no bio, so the job gets no scatter lists.
KTEST(bsg_lib, a_failed_job_returns_only_the_result_word)
{
    transport t;
    KASSERT(t.err == 0, "setup: %d", t.err);

    seen = {};
    seen.result = -EIO;
    seen.reply_len = 40;
    message m(t.q, 0, 0);
    KASSERT(m.err == 0, "mapping: %d", m.err);
    KEXPECT_EQ(blk_execute_rq(t.q, nullptr, m.rq, 0), -EIO);
    KEXPECT_EQ(seen.calls, 1);
    KEXPECT_EQ(seen.out_len, 0u, "no payload, no scatter list");
    KEXPECT_EQ(m.rq->errors, -EIO);
    KEXPECT_EQ(m.rq->sense_len, 4u);
}

KTEST(bsg_lib, reply_payload_longer_than_the_room_warns)
{
    transport t;
    KASSERT(t.err == 0, "setup: %d", t.err);

    // Must be announced before the request runs, since the warning is raised while the job
    // completes.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    seen = {};
    seen.reply_len = 0;
    seen.copy_len = 512;
    seen.rcv_len = 1024;    // the driver claims more than the 512 bytes of room
    message m(t.q, 0, 512);
    KASSERT(m.err == 0, "mapping: %d", m.err);
    (void)blk_execute_rq(t.q, nullptr, m.rq, 0);
    // The library subtracts min(1024, 512), which leaves 0, where a plain unsigned subtraction
    // would leave a huge residue.
    KEXPECT_EQ(m.rsp->resid_len, 0u, "the residue never wraps");
}

KTEST(bsg_lib, a_queue_without_request_function_gets_no_node)
{
    struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
    KASSERT(q);
    struct device *dev = root_device_register("bsg_ktest_stacked");
    KASSERT(!IS_ERR(dev));
    // Success does not imply a node: a queue without a request function returns 0 and leaves
    // class_dev null.
    KEXPECT_EQ(bsg_register_queue(q, dev, "bsg_ktest_stacked", nullptr), 0);
    KEXPECT(!q->bsg_dev.class_dev);
    // Callers may unregister without knowing whether a node was made, as the null class_dev ends
    // the call early.
    bsg_unregister_queue(q);
    blk_cleanup_queue(q);
    root_device_unregister(dev);
}
