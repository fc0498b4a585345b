// The embedded controller against a simulated one: QEMU has none, so a
// table of our own describes an EC device (ports, GPE, an EC operation
// region with fields and _Qxx methods) and the EC's ports reach a small
// model of the controller (256 bytes of RAM, an event queue, slow or dead
// answers) that the cases drive. The driver binds to the device through
// the namespace scan as it would to a real one.
#include <acpi/achware.h>
#include <acpi/acpi_bus.h>
#include <tovra/acpi_ec.h>
#include <tovra/completion.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/kthread.h>
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/printk.h>
#include <tovra/ioport.h>
#include <tovra/string.h>
#include <tovra/workqueue.h>
#include "ktest_aml.h"

namespace {

constexpr unsigned long EC_DATA = 0x62;
constexpr unsigned long EC_CMD = 0x66;
constexpr u8 EC_GPE = 0x0E;

// --- The fixture table ---------------------------------------------------------

// The table stays loaded for good: methods run from its bytes.
u8 ssdt[1024];
bool fixture_loaded;
acpi_handle tec0;
const char *const broken_ecs[] = {"\\_SB.TEC1", "\\_SB.TEC2"};

// Scope(\_SB) { Device(TEC0) { ... } }
bool build_ssdt()
{
    ktest_aml_writer w = ktest_aml_begin(ssdt, sizeof(ssdt));
    w.put(0x10);  // Scope
    u32 scope = w.open();
    w.bytes('\\');
    w.seg("_SB_");
    u32 dev = w.device("TEC0");
    w.name_str("_HID", "PNP0C09");
    // Data port first, then command/status; both one byte.
    w.put(0x08);
    w.seg("_CRS");
    w.put(0x11);
    u32 buf = w.open();
    w.bytes(0x0A, 18);
    w.bytes(0x47, 0x01, EC_DATA, 0, EC_DATA, 0, 0, 1);
    w.bytes(0x47, 0x01, EC_CMD, 0, EC_CMD, 0, 0, 1);
    w.bytes(0x79, 0x00);
    w.close(buf);
    w.name_int("_GPE", EC_GPE);
    // Every transaction takes the firmware's global lock.
    w.name_int("_GLK", 1);
    w.name_int("QCNT", 0);
    // OperationRegion(ERAM, EmbeddedControl, 0, 0x100)
    w.bytes(0x5B, 0x80);
    w.seg("ERAM");
    w.bytes(0x03, 0x00, 0x0B, 0x00, 0x01);
    // Field(ERAM, ByteAcc) { Offset(0x20), BYT0, 8, BYT1, 8 }
    w.bytes(0x5B, 0x81);
    u32 f1 = w.open();
    w.seg("ERAM");
    w.bytes(0x01, 0x00, 0x40, 0x10);
    w.seg("BYT0");
    w.put(8);
    w.seg("BYT1");
    w.put(8);
    w.close(f1);
    // Field(ERAM, WordAcc) { Offset(0x10), WRD0, 16 }
    w.bytes(0x5B, 0x81);
    u32 f2 = w.open();
    w.seg("ERAM");
    w.bytes(0x02, 0x00, 0x40, 0x08);
    w.seg("WRD0");
    w.put(16);
    w.close(f2);
    // _Q22: Increment(QCNT); Notify(\_SB.TEC0, 0x80)
    u32 m = w.method("_Q22", 0);
    w.put(0x75);
    w.seg("QCNT");
    w.put(0x86);
    w.root_path("_SB_", "TEC0");
    w.bytes(0x0A, 0x80);
    w.close(m);
    // _Q0A: Store(0x5A, BYT1)
    m = w.method("_Q0A", 0);
    w.bytes(0x70, 0x0A, 0x5A);
    w.seg("BYT1");
    w.close(m);
    // RDB_: Return(BYT0); WRB_(1): Store(Arg0, BYT0); RDW_: Return(WRD0)
    m = w.method("RDB_", 0);
    w.put(0xA4);
    w.seg("BYT0");
    w.close(m);
    m = w.method("WRB_", 1);
    w.bytes(0x70, 0x68);
    w.seg("BYT0");
    w.close(m);
    m = w.method("RDW_", 0);
    w.put(0xA4);
    w.seg("WRD0");
    w.close(m);
    w.close(dev);
    // Broken ECs: one port only; a GPE the machine does not have.
    dev = w.device("TEC1");
    w.name_str("_HID", "PNP0C09");
    w.put(0x08);
    w.seg("_CRS");
    w.put(0x11);
    buf = w.open();
    w.bytes(0x0A, 10, 0x47, 0x01, 0x68, 0, 0x68, 0, 0, 1, 0x79, 0x00);
    w.close(buf);
    w.name_int("_GPE", EC_GPE);
    w.close(dev);
    dev = w.device("TEC2");
    w.name_str("_HID", "PNP0C09");
    w.put(0x08);
    w.seg("_CRS");
    w.put(0x11);
    buf = w.open();
    w.bytes(0x0A, 18, 0x47, 0x01, 0x6A, 0, 0x6A, 0, 0, 1, 0x47, 0x01, 0x6B, 0, 0x6B, 0, 0, 1, 0x79,
            0x00);
    w.close(buf);
    w.name_int("_GPE", 0x400);
    w.close(dev);
    w.close(scope);
    ktest_aml_finish(w, "EC TEST");
    return w.fits();
}

// --- The simulated controller -------------------------------------------------

enum class phase : u8 { idle, read_addr, write_addr, write_data };

struct ec_model {
    raw_spinlock_t lock;  // guards everything below; taken inside ec->lock
    u8 ram[256];
    u8 events[16];
    u32 nevents;
    u8 status;
    u8 out;               // the output buffer
    u8 in;                // the input buffer while IBF is set
    bool in_cmd;
    phase ph;
    u8 addr;
    int latency;          // status reads a written byte waits before it is taken
    int waited;
    bool hold;            // written bytes wait for model_process()
    bool never_ready;     // the input buffer never empties
    bool spurious_obf;    // a junk byte appears after each byte written to a write command
    bool sample_gpe;      // record whether the EC's GPE is enabled at each command
    u8 endless_event;     // non-zero: every query answers it, the queue never empties
    int gpe_enabled_at_command;
    char log[512];        // host accesses: cXX command, dXX data written, rXX data read
    u32 loglen;
};

ec_model model;

void model_log(char kind, u8 v)
{
    static const char hex[] = "0123456789abcdef";
    if (model.loglen + 4 < sizeof(model.log)) {
        char *p = model.log + model.loglen;
        p[0] = kind;
        p[1] = hex[v >> 4];
        p[2] = hex[v & 15];
        p[3] = ' ';
        p[4] = 0;
        model.loglen += 4;
    }
}

void model_output(u8 v)
{
    model.out = v;
    model.status |= ACPI_EC_FLAG_OBF;
}

// Under model.lock: the controller takes the byte in its input buffer.
void model_take_input()
{
    const u8 b = model.in;
    model.status &= (u8)~ACPI_EC_FLAG_IBF;
    if (model.in_cmd) {
        // A new command drops an output byte nobody fetched.
        model.status &= (u8)~ACPI_EC_FLAG_OBF;
        model.ph = phase::idle;
        switch (b) {
        case ACPI_EC_COMMAND_READ:
            model.ph = phase::read_addr;
            break;
        case ACPI_EC_COMMAND_WRITE:
            model.ph = phase::write_addr;
            break;
        case ACPI_EC_BURST_ENABLE:
            model.status |= ACPI_EC_FLAG_BURST;
            model_output(0x90);
            break;
        case ACPI_EC_BURST_DISABLE:
            model.status &= (u8)~ACPI_EC_FLAG_BURST;
            break;
        case ACPI_EC_COMMAND_QUERY: {
            u8 e = model.endless_event;
            if (e) {
                model_output(e);
                break;
            }
            if (model.nevents) {
                e = model.events[0];
                memmove(model.events, model.events + 1, --model.nevents);
            }
            if (!model.nevents)
                model.status &= (u8)~ACPI_EC_FLAG_SCI;
            model_output(e);
            break;
        }
        }
        return;
    }
    switch (model.ph) {
    case phase::read_addr:
        model_output(model.ram[b]);
        model.ph = phase::idle;
        break;
    case phase::write_addr:
        model.addr = b;
        model.ph = phase::write_data;
        if (model.spurious_obf)
            model_output(0xEE);
        break;
    case phase::write_data:
        model.ram[model.addr] = b;
        model.ph = phase::idle;
        if (model.spurious_obf)
            model_output(0xEE);
        break;
    case phase::idle:
        break;
    }
}

u8 model_read(unsigned long port)
{
    raw_spin_guard_irqsave g(&model.lock);
    if (port == EC_CMD) {
        if (model.never_ready)
            return (u8)(model.status | ACPI_EC_FLAG_IBF);
        if ((model.status & ACPI_EC_FLAG_IBF) && !model.hold && ++model.waited > model.latency)
            model_take_input();
        return model.status;
    }
    if (port == EC_DATA) {
        model.status &= (u8)~ACPI_EC_FLAG_OBF;
        model_log('r', model.out);
        return model.out;
    }
    return 0xFF;
}

void model_write(unsigned long port, u8 v)
{
    raw_spin_guard_irqsave g(&model.lock);
    if (port != EC_CMD && port != EC_DATA)
        return;
    model.in_cmd = port == EC_CMD;
    if (model.in_cmd) {
        model.status |= ACPI_EC_FLAG_CMD;
        if (model.sample_gpe) {
            acpi_event_status st = 0;
            acpi_get_gpe_status(nullptr, EC_GPE, &st);
            model.gpe_enabled_at_command = (st & ACPI_EVENT_FLAG_ENABLED) != 0;
        }
    } else {
        model.status &= (u8)~ACPI_EC_FLAG_CMD;
    }
    model_log(model.in_cmd ? 'c' : 'd', v);
    model.in = v;
    model.status |= ACPI_EC_FLAG_IBF;
    model.waited = 0;
    if (!model.hold && !model.never_ready && model.latency == 0)
        model_take_input();
}

const struct acpi_ec_io_ops model_ops = {.read = model_read, .write = model_write};

struct model_shape {
    int latency;
    bool hold;
    bool never_ready;
    bool spurious_obf;
};

void model_reset(model_shape s = {})
{
    raw_spin_guard_irqsave g(&model.lock);
    memset(model.ram, 0, sizeof(model.ram));
    model.nevents = 0;
    model.status = 0;
    model.ph = phase::idle;
    model.latency = s.latency;
    model.waited = 0;
    model.hold = s.hold;
    model.never_ready = s.never_ready;
    model.spurious_obf = s.spurious_obf;
    model.sample_gpe = false;
    model.endless_event = 0;
    model.gpe_enabled_at_command = -1;
    model.log[0] = 0;
    model.loglen = 0;
}

void model_push_event(u8 e)
{
    raw_spin_guard_irqsave g(&model.lock);
    model.events[model.nevents++] = e;
    model.status |= ACPI_EC_FLAG_SCI;
}

bool model_input_pending()
{
    raw_spin_guard_irqsave g(&model.lock);
    return model.status & ACPI_EC_FLAG_IBF;
}

// The controller's firmware takes the byte the host wrote.
void model_process()
{
    raw_spin_guard_irqsave g(&model.lock);
    if (model.status & ACPI_EC_FLAG_IBF)
        model_take_input();
}

void model_release()
{
    raw_spin_guard_irqsave g(&model.lock);
    model.hold = false;
    model.never_ready = false;
}

bool log_is(const char *want)
{
    raw_spin_guard_irqsave g(&model.lock);
    return !strcmp(model.log, want);
}

// --- The fixture: the table loaded, the device scanned, the driver bound ---

struct acpi_ec *fixture_ec(struct ktest *__kt)
{
    if (acpi_disabled)
        return nullptr;
    if (!fixture_loaded) {
        fixture_loaded = true;
        raw_spin_lock_init(&model.lock);
        model_reset();
        WRITE_ONCE(acpi_ec_io, &model_ops);
        KEXPECT(build_ssdt());
        KEXPECT_EQ(acpi_load_table((struct acpi_table_header *)ssdt), (acpi_status)AE_OK);
        if (acpi_get_handle(nullptr, "\\_SB.TEC0", &tec0) != AE_OK)
            tec0 = nullptr;
        KEXPECT(tec0);
        if (tec0) {
            acpi_scan_lock_acquire();
            KEXPECT_EQ(acpi_bus_scan(tec0), 0);
            // The broken ones after it: they must leave it first.
            for (const char *path : broken_ecs) {
                acpi_handle h;
                KEXPECT(acpi_get_handle(nullptr, path, &h) == AE_OK && !acpi_bus_scan(h), "%s", path);
            }
            acpi_scan_lock_release();
        }
    }
    KEXPECT(first_ec && first_ec->handle == tec0, "the table's EC is the first");
    if (!first_ec || !tec0 || first_ec->handle != tec0)
        return nullptr;
    model_reset();
    return first_ec;
}

struct acpi_device *fixture_device()
{
    struct acpi_device *adev = nullptr;
    if (!tec0 || acpi_bus_get_device(tec0, &adev))
        return nullptr;
    return adev;
}

acpi_status eval_int(const char *method, unsigned long long *v)
{
    return acpi_evaluate_integer(tec0, method, nullptr, v);
}

// A longer deadline keeps a host that holds the guest up from restarting
// a transaction in the middle of a case; a short one makes a dead
// controller quick to give up on.
class ec_delay_guard {
public:
    explicit ec_delay_guard(unsigned int ms) : saved_(ec_delay) { ec_delay = ms; }
    ~ec_delay_guard() { ec_delay = saved_; }

private:
    unsigned int saved_;
};

// Runs one read in a thread of its own while the case plays the controller.
struct reader {
    u8 addr;
    u8 value;
    int result;
    struct completion done;
};

int reader_fn(void *p)
{
    auto *r = (struct reader *)p;
    r->result = ec_read(r->addr, &r->value);
    complete(&r->done);
    return 0;
}

// Queries run on the notify queue and queue their methods on the other
// one: twice makes sure both ran. Before the ACPI queues exist the work
// runs on the system queue.
void flush_acpi_work()
{
    for (int i = 0; i < 2; i++) {
        acpi_os_wait_events_complete();
        flush_workqueue(system_wq);
    }
}

}  // namespace

// Reads, writes and raw commands step through the status bits the same
// way whether the controller answers at once, after a few status reads,
// while the driver busy-waits, or with junk in its output buffer during
// writes.
KTEST(acpi_ec, transactions_step_through_the_controller)
{
    struct acpi_ec *ec = fixture_ec(__kt);
    if (!ec)
        return;
    ec_delay_guard d(60000);
    const struct {
        const char *what;
        model_shape shape;
        bool msi;
    } cases[] = {
        {"answers at once", {0, false, false, false}, false},
        {"answers after three status reads", {3, false, false, false}, false},
        {"answers after forty status reads, busy-waiting", {40, false, false, false}, true},
        {"a spurious output byte during writes", {2, false, false, true}, false},
    };
    for (const auto &c : cases) {
        model_reset(c.shape);
        model.ram[0x20] = 0x5A;
        EC_FLAGS_MSI = c.msi;
        u8 v = 0;
        KEXPECT_EQ(ec_read(0x20, &v), 0, "%s", c.what);
        KEXPECT_EQ(v, 0x5A, "%s", c.what);
        KEXPECT_EQ(ec_write(0x21, 0xA5), 0, "%s", c.what);
        KEXPECT_EQ(model.ram[0x21], 0xA5, "%s", c.what);
        u8 ack = 0;
        KEXPECT_EQ(ec_transaction(ACPI_EC_BURST_ENABLE, nullptr, 0, &ack, 1), 0, "%s", c.what);
        KEXPECT_EQ(ack, 0x90, "%s", c.what);
        KEXPECT_EQ(ec_transaction(ACPI_EC_BURST_DISABLE, nullptr, 0, nullptr, 0), 0, "%s", c.what);
        KEXPECT(log_is("c80 d20 r5a c81 d21 da5 c82 r90 c83 "), "%s: %s", c.what, model.log);
        KEXPECT(!ec->curr, "%s", c.what);
    }
    EC_FLAGS_MSI = 0;
    KEXPECT(ec_get_handle() == tec0);
    // Bytes the caller did not give.
    KEXPECT_EQ(ec_transaction(ACPI_EC_COMMAND_READ, nullptr, 1, nullptr, 0), -EINVAL);
    u8 r;
    KEXPECT_EQ(ec_transaction(ACPI_EC_COMMAND_READ, &r, 1, nullptr, 1), -EINVAL);
}

// A controller that never takes a byte: every attempt ends at its deadline,
// five of them, and the caller gets -ETIME (AML: AE_TIME); the driver is
// free for the next transaction at once.
KTEST(acpi_ec, a_dead_controller_times_out)
{
    struct acpi_ec *ec = fixture_ec(__kt);
    if (!ec)
        return;
    unsigned long long x;
    {
        ec_delay_guard d(10);
        model_reset({0, false, true, false});
        u8 v = 0xEE;
        KEXPECT_EQ(ec_read(0x20, &v), -ETIME);
        KEXPECT_EQ(eval_int("RDB_", &x), (acpi_status)AE_TIME);
        KEXPECT(log_is(""), "%s", model.log);
        KEXPECT(!ec->curr);
    }
    // The controller comes back.
    ec_delay_guard d(60000);
    model_release();
    model.ram[0x20] = 0x42;
    KEXPECT_EQ(eval_int("RDB_", &x), (acpi_status)AE_OK);
    KEXPECT_EQ(x, 0x42ull);
}

// The EC space as AML sees it: a byte field is one transaction; a word
// field is two byte reads, low byte first, inside burst mode; a blocked
// EC (system sleep) refuses AML until the early unblock.
KTEST(acpi_ec, aml_fields_reach_the_controller)
{
    struct acpi_ec *ec = fixture_ec(__kt);
    if (!ec)
        return;
    ec_delay_guard d(60000);
    unsigned long long x = 0;
    union acpi_object arg;
    arg.integer.type = ACPI_TYPE_INTEGER;
    arg.integer.value = 0x68;
    struct acpi_object_list args = {1, &arg};
    KEXPECT_EQ(acpi_evaluate_object(tec0, "WRB_", &args, nullptr), (acpi_status)AE_OK);
    KEXPECT_EQ(model.ram[0x20], 0x68);
    KEXPECT_EQ(eval_int("RDB_", &x), (acpi_status)AE_OK);
    KEXPECT_EQ(x, 0x68ull);
    KEXPECT(log_is("c81 d20 d68 c80 d20 r68 "), "%s", model.log);

    model_reset();
    model.ram[0x10] = 0x34;
    model.ram[0x11] = 0x12;
    KEXPECT_EQ(eval_int("RDW_", &x), (acpi_status)AE_OK);
    KEXPECT_EQ(x, 0x1234ull);
    KEXPECT(log_is("c82 r90 c80 d10 r34 c80 d11 r12 c83 "), "%s", model.log);

    acpi_ec_block_transactions();
    KEXPECT_EQ(eval_int("RDB_", &x), (acpi_status)AE_BAD_PARAMETER);
    u8 v;
    KEXPECT_EQ(ec_read(0x20, &v), -EINVAL);
    acpi_ec_unblock_transactions_early();
    KEXPECT_EQ(eval_int("RDB_", &x), (acpi_status)AE_OK);

    // Accesses the space cannot serve, straight at the handler.
    const struct {
        u32 function;
        u64 address;
        u32 bits;
        bool value;
    } bad[] = {
        {ACPI_READ, 0x100, 8, true},
        {ACPI_READ, 0xFF, 16, true},   // its second byte is past the space
        {ACPI_WRITE, 0xFE, 32, true},
        {2, 0x10, 8, true},
        {ACPI_READ, 0x10, 8, false},
    };
    model_reset();
    for (const auto &b : bad) {
        u64 value = 0;
        KEXPECT_EQ(acpi_ec_space_handler(b.function, b.address, b.bits, b.value ? &value : nullptr,
                                         ec, nullptr),
                   (acpi_status)AE_BAD_PARAMETER, "function %u at %#llx, %u bits", b.function,
                   (unsigned long long)b.address, b.bits);
    }
    KEXPECT(log_is(""), "nothing reaches the controller: %s", model.log);
}

namespace {

// An EC description table with the fixture's ports and GPE, naming path.
template <size_t N> struct ecdt_naming {
    struct acpi_table_ecdt t;
    char rest[N];
} __attribute__((packed));

template <size_t N> ecdt_naming<N> make_ecdt(const char (&path)[N])
{
    ecdt_naming<N> ecdt = {};
    memcpy(ecdt.t.header.signature, ACPI_SIG_ECDT, 4);
    ecdt.t.header.length = sizeof(ecdt);
    ecdt.t.control = {ACPI_ADR_SPACE_SYSTEM_IO, 8, 0, 0, EC_CMD};
    ecdt.t.data = {ACPI_ADR_SPACE_SYSTEM_IO, 8, 0, 0, EC_DATA};
    ecdt.t.gpe = EC_GPE;
    memcpy((char *)&ecdt + offsetof(struct acpi_table_ecdt, id), path, N);
    return ecdt;
}

int callback_calls;
int query_callback(void *data)
{
    callback_calls += (int)(unsigned long)data;
    return 0;
}

u32 notified_value;
int notify_calls;
void record_notify(acpi_handle h, u32 value, void *)
{
    if (h == tec0) {
        notified_value = value;
        notify_calls++;
    }
}

bool has_query_handler(struct acpi_ec *ec, u8 bit, bool method)
{
    mutex_guard m(&ec->mutex);
    struct acpi_ec_query_handler *h;
    list_for_each_entry(h, &ec->list, node)
        if (h->query_bit == bit && (method ? h->handle && !h->func : h->func != nullptr))
            return true;
    return false;
}

}  // namespace

// Events: the GPE handler queues a query when the controller has one; the
// number it answers runs the _Qxx method of that number (which may itself
// use the EC) or, taking precedence, the callback added last; 0 runs
// nothing. An event seen at the end of a transaction is fetched at once.
KTEST(acpi_ec, queries_run_their_handlers)
{
    struct acpi_ec *ec = fixture_ec(__kt);
    if (!ec)
        return;
    ec_delay_guard d(60000);
    KEXPECT(has_query_handler(ec, 0x22, true));
    KEXPECT(has_query_handler(ec, 0x0A, true));
    KASSERT(acpi_install_notify_handler(tec0, ACPI_DEVICE_NOTIFY, record_notify, nullptr) == AE_OK);
    unsigned long long before = 0, after = 0;
    KEXPECT_EQ(eval_int("QCNT", &before), (acpi_status)AE_OK);

    // The method through the GPE: it counts and notifies the device.
    model_reset();
    model_push_event(0x22);
    notify_calls = 0;
    KEXPECT_EQ(acpi_ec_gpe_handler(nullptr, EC_GPE, ec), ACPI_INTERRUPT_HANDLED | ACPI_REENABLE_GPE);
    flush_acpi_work();
    KEXPECT_EQ(eval_int("QCNT", &after), (acpi_status)AE_OK);
    KEXPECT_EQ(after, before + 1);
    KEXPECT_EQ(notify_calls, 1);
    KEXPECT_EQ(notified_value, 0x80u);
    KEXPECT(log_is("c84 r22 "), "%s", model.log);
    KEXPECT(!(model.status & ACPI_EC_FLAG_SCI));

    // A callback added later takes the event; the method does not run.
    KEXPECT_EQ(acpi_ec_add_query_handler(ec, 0x22, nullptr, query_callback, (void *)3), 0);
    callback_calls = 0;
    model_reset();
    model_push_event(0x22);
    acpi_ec_gpe_handler(nullptr, EC_GPE, ec);
    flush_acpi_work();
    KEXPECT_EQ(callback_calls, 3);
    KEXPECT_EQ(eval_int("QCNT", &before), (acpi_status)AE_OK);
    KEXPECT_EQ(before, after, "the method stayed quiet");

    // Removing the number removes both; the event then runs nothing.
    acpi_ec_remove_query_handler(ec, 0x22);
    KEXPECT(!has_query_handler(ec, 0x22, true) && !has_query_handler(ec, 0x22, false));
    model_reset();
    model_push_event(0x22);
    acpi_ec_gpe_handler(nullptr, EC_GPE, ec);
    flush_acpi_work();
    KEXPECT_EQ(eval_int("QCNT", &after), (acpi_status)AE_OK);
    KEXPECT_EQ(after, before);
    KEXPECT_EQ(callback_calls, 3);
    KEXPECT(log_is("c84 r22 "), "%s", model.log);
    acpi_handle q22;
    KASSERT(acpi_get_handle(tec0, "_Q22", &q22) == AE_OK);
    KEXPECT_EQ(acpi_ec_add_query_handler(ec, 0x22, q22, nullptr, nullptr), 0);

    // An event bit with nothing queued answers 0: nothing runs.
    model_reset();
    {
        raw_spin_guard_irqsave g(&model.lock);
        model.status |= ACPI_EC_FLAG_SCI;
    }
    acpi_ec_gpe_handler(nullptr, EC_GPE, ec);
    flush_acpi_work();
    KEXPECT(log_is("c84 r00 "), "%s", model.log);
    KEXPECT_EQ(eval_int("QCNT", &before), (acpi_status)AE_OK);
    KEXPECT_EQ(before, after);

    // An event up at the end of a read: queried before the read returns;
    // its method writes the EC from the work queue.
    model_reset();
    model.ram[0x20] = 0x11;
    model_push_event(0x0A);
    u8 v = 0;
    KEXPECT_EQ(ec_read(0x20, &v), 0);
    KEXPECT_EQ(v, 0x11);
    flush_acpi_work();
    KEXPECT_EQ(model.ram[0x21], 0x5A);
    KEXPECT(log_is("c80 d20 r11 c84 r0a c81 d21 d5a "), "%s", model.log);
    acpi_remove_notify_handler(tec0, ACPI_DEVICE_NOTIFY, record_notify);
}

// The GPE path moves a transaction on as the controller takes each byte.
// GPEs that find nothing to do and carry no event are counted: more than
// the threshold in one transaction is a storm, after which transactions
// run with the GPE disabled.
KTEST(acpi_ec, gpes_drive_transactions_and_storms_switch_to_polling)
{
    struct acpi_ec *ec = fixture_ec(__kt);
    if (!ec)
        return;
    ec_delay_guard d(60000);
    // Each byte waits for the controller's firmware, which then raises
    // the GPE.
    model_reset({0, true, false, false});
    model.ram[0x30] = 0x77;
    struct reader r = {0x30, 0, 1, {}};
    init_completion(&r.done);
    struct task_struct *t = kthread_run(reader_fn, &r, "ec_reader");
    KASSERT(!IS_ERR(t));
    // Three bytes: command, address, the answer.
    for (int gpes = 0; gpes < 3 && !completion_done(&r.done); gpes++) {
        if (!sleep_until([&r] { return model_input_pending() || completion_done(&r.done); }, 60)) {
            KEXPECT(false, "the driver wrote nothing");
            break;
        }
        model_process();
        KEXPECT_EQ(acpi_ec_gpe_handler(nullptr, EC_GPE, ec), ACPI_INTERRUPT_HANDLED | ACPI_REENABLE_GPE);
    }
    model_release();
    wait_for_completion(&r.done);
    KEXPECT_EQ(r.result, 0);
    KEXPECT_EQ(r.value, 0x77);
    KEXPECT(log_is("c80 d30 r77 "), "%s", model.log);
    KEXPECT(!test_bit(EC_FLAGS_GPE_STORM, &ec->flags));

    // Nine empty GPEs while the controller holds the command.
    model_reset({0, true, false, false});
    r = {0x30, 0, 1, {}};
    init_completion(&r.done);
    {
        ktest_console_capture cap;
        t = kthread_run(reader_fn, &r, "ec_reader");
        KASSERT(!IS_ERR(t));
        KEXPECT(sleep_until([] { return model_input_pending(); }, 60));
        for (int i = 0; i < 9; i++)
            acpi_ec_gpe_handler(nullptr, EC_GPE, ec);
        model_release();
        model_process();
        wait_for_completion(&r.done);
        KEXPECT_EQ(r.result, 0);
        KEXPECT(cap.contains("ACPI : EC: GPE storm detected(9 GPEs), transactions will use polling mode"),
                "%s", cap.finish());
    }
    KEXPECT(test_bit(EC_FLAGS_GPE_STORM, &ec->flags));

    // In storm mode the GPE is off during a transaction and on after it.
    model_reset();
    model.sample_gpe = true;
    u8 v;
    KEXPECT_EQ(ec_read(0x30, &v), 0);
    KEXPECT_EQ(model.gpe_enabled_at_command, 0);
    acpi_event_status st = 0;
    KEXPECT_EQ(acpi_get_gpe_status(nullptr, EC_GPE, &st), (acpi_status)AE_OK);
    KEXPECT(st & ACPI_EVENT_FLAG_ENABLED);
    KEXPECT(st & ACPI_EVENT_FLAG_HAS_HANDLER);
    clear_bit(EC_FLAGS_GPE_STORM, &ec->flags);
    model_reset();
    model.sample_gpe = true;
    KEXPECT_EQ(ec_read(0x30, &v), 0);
    KEXPECT_EQ(model.gpe_enabled_at_command, 1);
}

// Unbinding the driver takes the handlers away and leaves no EC for the
// exported calls; an ECDT naming the device sets up a boot EC that serves
// AML until the driver binds again and takes the same record over.
KTEST(acpi_ec, ecdt_boot_ec_and_the_driver_take_turns)
{
    struct acpi_ec *ec = fixture_ec(__kt);
    if (!ec)
        return;
    ec_delay_guard d(60000);
    struct acpi_device *adev = fixture_device();
    KASSERT(adev);
    KEXPECT(!strcmp(adev->pnp.device_name, "Embedded Controller"));
    KEXPECT(!strcmp(adev->pnp.device_class, "embedded_controller"));
    device_release_driver(&adev->dev);
    KEXPECT(first_ec == nullptr);
    u8 v;
    KEXPECT_EQ(ec_read(0x20, &v), -ENODEV);
    KEXPECT_EQ(ec_write(0x20, 1), -ENODEV);
    KEXPECT(ec_get_handle() == nullptr);
    unsigned long long x;
    KEXPECT(eval_int("RDB_", &x) != AE_OK);
    acpi_event_status st = 0;
    acpi_get_gpe_status(nullptr, EC_GPE, &st);
    KEXPECT(!(st & (ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER)), "%#x", st);

    static const char path[] = "\\_SB.TEC0";
    auto ecdt = make_ecdt(path);
    {
        ktest_console_capture cap;
        KEXPECT_EQ(acpi_ec_probe_ecdt_table(&ecdt.t), 0);
        KEXPECT(cap.contains("ACPI : EC: EC description table is found, configuring boot EC"));
    }
    KASSERT(boot_ec && first_ec == boot_ec);
    struct acpi_ec *boot = boot_ec;
    KEXPECT(boot->handle == tec0);
    KEXPECT_EQ(boot->command_addr, EC_CMD);
    KEXPECT_EQ(boot->data_addr, EC_DATA);
    model_reset();
    model.ram[0x20] = 0x99;
    KEXPECT_EQ(eval_int("RDB_", &x), (acpi_status)AE_OK);
    KEXPECT_EQ(x, 0x99ull);
    KEXPECT_EQ(acpi_boot_ec_enable(), 0);

    KEXPECT_EQ(device_attach(&adev->dev), 1);
    KEXPECT(first_ec == boot, "the driver took the boot EC's record");
    KEXPECT(boot_ec == nullptr);
    KEXPECT(adev->driver_data == boot);
    KEXPECT(has_query_handler(boot, 0x22, true));
    KEXPECT_EQ(eval_int("RDB_", &x), (acpi_status)AE_OK);
}

// A boot EC the table names by an unknown path is found under the root:
// any EC device may claim it. One the driver cannot parse leaves it as it
// was, serving the exported calls; the good device then adopts it.
KTEST(acpi_ec, a_boot_ec_survives_a_broken_device_and_is_adopted)
{
    struct acpi_ec *ec = fixture_ec(__kt);
    if (!ec)
        return;
    ec_delay_guard d(60000);
    struct acpi_device *adev = fixture_device();
    KASSERT(adev);
    device_release_driver(&adev->dev);
    KASSERT(first_ec == nullptr);

    static const char path[] = "\\_SB.NONE";
    auto ecdt = make_ecdt(path);
    KEXPECT_EQ(acpi_ec_probe_ecdt_table(&ecdt.t), 0);
    KASSERT(boot_ec && first_ec == boot_ec);
    struct acpi_ec *boot = boot_ec;
    KEXPECT(boot->handle == ACPI_ROOT_OBJECT);

    {
        const char *broken = broken_ecs[0];     // a single port
        acpi_handle h;
        struct acpi_device *bdev = nullptr;
        KASSERT(acpi_get_handle(nullptr, broken, &h) == AE_OK && !acpi_bus_get_device(h, &bdev),
                "%s", broken);
        device_attach(&bdev->dev);
        KEXPECT(!bdev->driver_data, "%s", broken);
        KEXPECT(boot_ec == boot && first_ec == boot, "%s", broken);
        KEXPECT(boot->handle == ACPI_ROOT_OBJECT, "%s", broken);
        KEXPECT(boot->command_addr == EC_CMD && boot->data_addr == EC_DATA && boot->gpe == EC_GPE,
                "%s: cmd %#lx data %#lx gpe %#lx", broken, boot->command_addr, boot->data_addr,
                boot->gpe);
        model_reset();
        model.ram[0x20] = 0x5A;
        u8 v = 0;
        KEXPECT_EQ(ec_read(0x20, &v), 0, "%s", broken);
        KEXPECT_EQ(v, 0x5A, "%s", broken);
    }

    KEXPECT_EQ(device_attach(&adev->dev), 1);
    KEXPECT(first_ec == boot && adev->driver_data == boot && boot->handle == tec0);
    {
        ktest_console_capture cap;
        device_release_driver(&adev->dev);
        KEXPECT(!cap.contains("failed to remove"), "%s", cap.finish());
    }
    KEXPECT(first_ec == nullptr);
    unsigned long long x;
    KEXPECT(eval_int("RDB_", &x) != AE_OK, "no handler left behind");
    KEXPECT_EQ(device_attach(&adev->dev), 1);
    model_reset();
    model.ram[0x20] = 0x99;
    KEXPECT_EQ(eval_int("RDB_", &x), (acpi_status)AE_OK);
    KEXPECT_EQ(x, 0x99ull);
}

// Resuming on a machine that needs it drains the events that piled up
// while the EC was blocked, running their handlers; a controller that
// never runs dry is given up on after 100.
KTEST(acpi_ec, resume_drains_stale_events)
{
    struct acpi_ec *ec = fixture_ec(__kt);
    if (!ec)
        return;
    ec_delay_guard d(60000);
    unsigned long long before = 0, after = 0;
    KEXPECT_EQ(eval_int("QCNT", &before), (acpi_status)AE_OK);
    EC_FLAGS_CLEAR_ON_RESUME = 1;
    acpi_ec_block_transactions();
    model_push_event(0x22);
    model_push_event(0x33);
    model_push_event(0x22);
    {
        ktest_console_capture cap;
        acpi_ec_unblock_transactions();
        KEXPECT(cap.contains("ACPI : EC: 3 stale EC events cleared"), "%s", cap.finish());
    }
    flush_acpi_work();
    KEXPECT(log_is("c84 r22 c84 r33 c84 r22 c84 r00 "), "%s", model.log);
    KEXPECT_EQ(eval_int("QCNT", &after), (acpi_status)AE_OK);
    KEXPECT_EQ(after, before + 2);

    model_reset();
    model.endless_event = 0x33;
    {
        ktest_console_capture cap;
        acpi_ec_block_transactions();
        acpi_ec_unblock_transactions();
        KEXPECT(cap.contains("ACPI : EC: Warning: Maximum of 100 stale EC events cleared"), "%s",
                cap.finish());
    }
    EC_FLAGS_CLEAR_ON_RESUME = 0;
    u8 v;
    KEXPECT_EQ(ec_read(0x20, &v), 0, "not blocked any more");
}

// EC devices the driver cannot use stay without it and keep nothing: not
// the first EC's place, not their ports, not a GPE handler.
KTEST(acpi_ec, broken_devices_are_refused)
{
    struct acpi_ec *ec = fixture_ec(__kt);
    if (!ec)
        return;
    for (const char *path : broken_ecs) {
        acpi_handle h;
        struct acpi_device *adev = nullptr;
        KASSERT(acpi_get_handle(nullptr, path, &h) == AE_OK && !acpi_bus_get_device(h, &adev), "%s", path);
        KEXPECT(!adev->driver && !adev->driver_data, "%s", path);
    }
    KEXPECT(first_ec == ec);
    static const unsigned long ports[] = {0x6A, 0x6B};
    for (unsigned long port : ports) {
        struct resource *r = request_region(port, 1, "ktest");
        KEXPECT(r, "port %#lx is free", port);
        if (r)
            release_region(port, 1);
    }
}

// The firmware's global lock: the EC device asks for it (_GLK), so every
// transaction above took it; here it is owned while held and free after.
KTEST(acpi_ec, global_lock_is_taken_and_given_back)
{
    if (acpi_disabled)
        return;
    struct acpi_table_header *t;
    acpi_size len = 0;
    if (acpi_get_table_with_size(ACPI_SIG_FACS, 1, &t, &len) != AE_OK)
        return;
    auto *facs = (struct acpi_table_facs *)t;
    u32 handle = 0;
    KEXPECT_EQ(acpi_acquire_global_lock(100, &handle), (acpi_status)AE_OK);
    KEXPECT(handle != 0);
    KEXPECT_EQ(READ_ONCE(facs->global_lock) & 3u, 2u, "owned, nobody waiting");
    // The kernel's other users wait for it.
    u32 other = 0;
    KEXPECT_EQ(acpi_acquire_global_lock(10, &other), (acpi_status)AE_TIME);
    KEXPECT_EQ(acpi_release_global_lock(handle + 1), (acpi_status)AE_NOT_ACQUIRED);
    KEXPECT_EQ(acpi_release_global_lock(handle), (acpi_status)AE_OK);
    KEXPECT_EQ(READ_ONCE(facs->global_lock) & 3u, 0u);
    KEXPECT_EQ(acpi_release_global_lock(handle), (acpi_status)AE_NOT_ACQUIRED);
    acpi_os_unmap_memory(t, len);
}
