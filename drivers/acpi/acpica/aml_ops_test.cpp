// The AML interpreter's operators, one table of cases over small crafted
// definition blocks: arithmetic, logic, shifts and bits, conversions,
// comparisons, the targets of Store, CopyObject and Divide, control flow,
// buffer fields and field units, and hostile byte code that must end in a
// status rather than a crash.
#include <gtest/gtest.h>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <acpi/acpi.h>
#include <acpi/acpixf.h>
#include "acpi_namespace.h"

namespace {

// A small AML writer: each helper returns the bytes of one term.
using Aml = std::vector<u8>;

// Joins terms by plain concatenation, with no separator and no length added. AML nests by
// position, so a helper that needs a length wraps the result in pkg, and an order mistake in the
// list silently becomes a different program.
Aml cat(std::initializer_list<Aml> parts)
{
    Aml r;
    for (const Aml &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

// The shortest package length that covers itself and `body`.
Aml pkg(const Aml &body)
{
    // The length counts its own bytes as well as the body, so the size of the encoding depends on
    // the value it holds. A 62-byte body gives 63, which fits the one-byte form as 0x3F; a 63-byte
    // body would give 64, which does not, so it moves to two bytes and becomes 65.
    u32 n = (u32)body.size();
    Aml r;
    if (n + 1 < 0x40) {
        r.push_back((u8)(n + 1));
    } else if (n + 2 < 0x1000) {
        // From two bytes up, the lead byte has the count of following bytes in its top two bits
        // and the low four bits of the length in its bottom nibble; bits 4 and 5 stay clear. A
        // length of 65 (0x41) becomes 0x41, 0x04.
        n += 2;
        r = {(u8)(0x40 | (n & 0x0F)), (u8)(n >> 4)};
    } else {
        // A body of 0xFFE bytes is the first to land here: the length is 0x1001, written as 0x81,
        // 0x00, 0x01. The three-byte form holds 20 bits, and a longer body would lose its upper
        // bits without notice, as nothing checks for it.
        n += 3;
        r = {(u8)(0x80 | (n & 0x0F)), (u8)(n >> 4), (u8)(n >> 12)};
    }
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

// Encodes an integer constant in the shortest form: the one-byte Zero and One opcodes, then a
// byte, word, dword or qword prefix with the value little-endian. I(0x1FF) gives 0x0B, 0xFF, 0x01.
// Use it where AML expects a term; places that take a raw byte, such as a package's element count
// or a Match operator, need the byte itself.
Aml I(u64 v)
{
    if (v <= 1)
        return {(u8)v};
    // The order of the tests matters: each one relies on the smaller ranges having returned
    // already.
    if (v <= 0xFF)
        return {0x0A, (u8)v};
    if (v <= 0xFFFF)
        return {0x0B, (u8)v, (u8)(v >> 8)};
    if (v <= 0xFFFFFFFF)
        return {0x0C, (u8)v, (u8)(v >> 8), (u8)(v >> 16), (u8)(v >> 24)};
    Aml r = {0x0E};
    for (int i = 0; i < 8; i++)
        r.push_back((u8)(v >> (8 * i)));
    return r;
}

// Writes the string prefix, the characters and the terminating NUL that marks the end in AML.
// There is no length field, so a string holding a NUL cannot be written this way.
Aml S(const char *s)
{
    Aml r = {0x0D};
    while (*s)
        r.push_back((u8)*s++);
    r.push_back(0);
    return r;
}

// Buffer(size) { bytes }
Aml Buf(std::initializer_list<u8> bytes, int size = -1)
{
    // The declared size is a full integer term and may differ from the number of bytes given.
    // Buf({7}, 3) yields 0x11, 0x04, 0x0A, 0x03, 0x07: three bytes declared, one supplied, and the
    // interpreter has to fill the rest.
    Aml body = I(size < 0 ? bytes.size() : (u64)size);
    body.insert(body.end(), bytes.begin(), bytes.end());
    return cat({{0x11}, pkg(body)});
}

// Package(count) { elements }
Aml Pkg(std::initializer_list<Aml> elems, int count = -1)
{
    // Unlike a buffer's size, the element count is one raw byte, so it goes up to 255. Pkg({I(1)},
    // 3) yields 0x12, 0x03, 0x03, 0x01, which declares three elements and initialises one.
    Aml body = {(u8)(count < 0 ? elems.size() : (size_t)count)};
    for (const Aml &e : elems)
        body.insert(body.end(), e.begin(), e.end());
    return cat({{0x12}, pkg(body)});
}

// A name segment (four characters, the rest padded with '_'), with a
// leading "\\" kept.
Aml N(const char *s)
{
    Aml r;
    if (*s == '\\')
        r.push_back((u8)*s++);
    // Exactly four characters come out whatever the input: the pointer stops at the terminator
    // while padding is added, and characters after the fourth are dropped. One segment is all this
    // can write, so longer paths have to be spelled out as bytes.
    for (int i = 0; i < 4; i++)
        r.push_back(*s ? (u8)*s++ : '_');
    return r;
}

// Local0 to Local7 are the opcodes 0x60 to 0x67. The index is not checked: L(8) would come out as
// 0x68, which is Arg0.
Aml L(int n) { return {(u8)(0x60 + n)}; }
// Arg0 to Arg6 follow the locals at 0x68 to 0x6E, so n must stay in 0 to 6.
Aml A(int n) { return {(u8)(0x68 + n)}; }
const Aml Z = {0x00};    // Zero, and the null target
const Aml One = {0x01};
// All bits set in the width of the table's integers, so its value depends on the revision of the
// block: 0xFFFFFFFF in a 32-bit table, 64 ones otherwise.
const Aml Ones = {0xFF};
// The Debug object, an extended opcode of two bytes that can stand as a store target.
const Aml Dbg = {0x5B, 0x31};

// Puts an opcode before its operands in the order given. The number of operands is not checked
// against the opcode, which is what lets the hostile cases leave some out. Operators with a target
// need Z in that place when the result is not stored, or the next term would be read as the
// target.
Aml op(u8 code, std::initializer_list<Aml> args)
{
    Aml r = {code};
    for (const Aml &a : args)
        r.insert(r.end(), a.begin(), a.end());
    return r;
}

// Same as op for opcodes in the extended set, which are reached through the 0x5B prefix.
Aml ext(u8 code, std::initializer_list<Aml> args)
{
    return cat({{0x5B}, op(code, args)});
}

Aml Ret(const Aml &v) { return op(0xA4, {v}); }
Aml Store(const Aml &v, const Aml &t) { return op(0x70, {v, t}); }
Aml CopyObject(const Aml &v, const Aml &t) { return op(0x9D, {v, t}); }
// The predicate sits inside the package length together with the body, so the interpreter can skip
// the whole If from its start.
Aml If(const Aml &pred, const Aml &body) { return cat({{0xA0}, pkg(cat({pred, body}))}); }
// Else is a separate term, not part of the If package, and has to come directly after the If it
// belongs to.
Aml Else(const Aml &body) { return cat({{0xA1}, pkg(body)}); }
Aml While(const Aml &pred, const Aml &body) { return cat({{0xA2}, pkg(cat({pred, body}))}); }
Aml Name(const char *n, const Aml &v) { return cat({{0x08}, N(n), v}); }
// The low three bits of flags hold the argument count. A caller's byte code carries no count of
// its own, so this number decides how many terms after the method's name are taken as arguments.
Aml Method(const char *n, u8 flags, const Aml &body)
{
    return cat({{0x14}, pkg(cat({N(n), {flags}, body}))});
}

// OperationRegion(name, SystemMemory, base, len)
Aml MemRegion(const char *n, u32 base, u32 len)
{
    // Base and length are integer terms and may take any encoded width, whereas the 0x00 before
    // them is the raw address space byte for SystemMemory.
    return cat({ext(0x80, {N(n), {0x00}, I(base), I(len)})});
}

// Field(region, ByteAcc, NoLock, Preserve) { name, bits, ... }
Aml Field(const char *region, std::initializer_list<std::pair<const char *, u8>> units)
{
    // The 0x01 is the raw flags byte: byte access in the low bits, with lock and update rule left
    // at zero for NoLock and Preserve.
    Aml body = cat({N(region), {0x01}});
    for (auto &u : units) {
        Aml seg = N(u.first);
        body.insert(body.end(), seg.begin(), seg.end());
        // A unit's width is encoded as a package length, and writing it as a single byte is valid
        // only below 0x40. The units follow one another without gaps, so each one's bit offset is
        // the sum of the widths before it.
        body.push_back(u.second);
    }
    return cat({{0x5B, 0x81}, pkg(body)});
}

// The simulated memory behind SystemMemory regions, a byte at a time.
std::map<u64, u8> memory;

// Stands in for the hardware behind the region. Values are split little-endian over the addressed
// bytes: a 16-bit write of 0xBEEF at 0x1000 puts 0xEF at 0x1000 and 0xBE at 0x1001. Widths are
// taken in whole bytes. The two context pointers are unused, as the state is in the global map.
acpi_status memory_handler(u32 function, acpi_physical_address address, u32 bits, u64 *value,
                           void *, void *)
{
    if (function == ACPI_WRITE) {
        for (u32 i = 0; i < bits / 8; i++)
            memory[address + i] = (u8)(*value >> (8 * i));
        return AE_OK;
    }
    u64 v = 0;
    // Indexing the map creates a missing byte as zero, so memory that was not written reads as
    // zero and a read can make the map grow.
    for (u32 i = 0; i < bits / 8; i++)
        v |= (u64)memory[address + i] << (8 * i);
    *value = v;
    return AE_OK;
}

// The objects every case can use, beside its method M000 (one argument).
Aml common_objects()
{
    // Expected values throughout the cases rest on these initial contents, so changing one means
    // checking every case that names it. The four units add up to 8 + 4 + 12 + 8 = 32 bits and
    // fill the 4-byte region exactly; FLD1 and FLD2 share the byte at 0x1001.
    return cat({
        Name("INT0", I(0x10)),
        Name("STR0", S("abc")),
        Name("BUF0", Buf({1, 2, 3, 4})),
        Name("PKG0", Pkg({I(1), S("two"), Buf({3})})),
        MemRegion("REG0", 0x1000, 4),
        Field("REG0", {{"FLD0", 8}, {"FLD1", 4}, {"FLD2", 12}, {"FLD3", 8}}),
        // Method(SET1, 1) { Store(0x55, Arg0) }: a callee writing through
        // a reference argument.
        Method("SET1", 1, Store(I(0x55), A(0))),
        // Method(ADD2, 2) { Return(Add(Arg0, Arg1)) }
        Method("ADD2", 2, Ret(op(0x72, {A(0), A(1), Z}))),
    });
}

// Tells run_case which member of Want to compare; status means that the evaluation's return code
// is compared and a returned object is not looked at.
enum class Kind : u8 { integer, string, buffer, status };

// The expected outcome of one case. Members other than the one chosen by kind are ignored, and the
// makers below fill them by position, so reordering the fields means changing those too.
struct Want {
    Kind kind;
    u64 i = 0;
    std::string s;
    Aml b;
    acpi_status status = AE_OK;
};

Want Int(u64 v) { return {Kind::integer, v, {}, {}, AE_OK}; }
Want Str(const char *s) { return {Kind::string, 0, s, {}, AE_OK}; }
Want Bytes(Aml b) { return {Kind::buffer, 0, {}, std::move(b), AE_OK}; }
// Expects a status alone. It also serves for success without a value: Fails(AE_OK) is how a method
// that returns nothing is described, since the other kinds demand an object.
Want Fails(acpi_status st) { return {Kind::status, 0, {}, {}, st}; }

// One row of a test table. The revision comes last with a default, so a row that wants 64-bit
// integers leaves it out and a 32-bit row ends in 1.
struct OpCase {
    const char *asl;  // what the body says, for a failing case
    Aml body;         // the body of Method(M000, 1)
    Want want;        // what M000(0x21) returns
    u8 revision = 2;  // 1: 32-bit integers
};

// Loads the common objects and M000 and evaluates M000(0x21).
void run_case(const OpCase &c)
{
    // Adds the case's text to each failure reported until the function returns, which is needed
    // because all rows fail at the same source lines.
    SCOPED_TRACE(c.asl);
    // The map is global and outlives the namespace, so bytes written by the previous case would
    // otherwise show up in this one's fields.
    memory.clear();
    Aml aml = cat({common_objects(), Method("M000", 1, c.body)});
    // Each case loads its own namespace, and the tables count on that: one case decrements INT0 to
    // 0x0F and the next still expects to increment it from 0x10.
    acpi_loaded_namespace ns({acpi_ssdt(aml, c.revision)});
    // Must come before the evaluation: without an installed handler, an access to the region at
    // 0x1000 would go to the built-in one instead of the map. A failed ASSERT returns from this
    // function, so the remaining rows still run.
    ASSERT_EQ(acpi_install_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_SYSTEM_MEMORY,
                                                 memory_handler, nullptr, nullptr),
              (acpi_status)AE_OK);
    union acpi_object arg;
    arg.integer.type = ACPI_TYPE_INTEGER;
    arg.integer.value = 0x21;
    struct acpi_object_list args = {1, &arg};
    // Asks the evaluation to allocate the result, which this function then owns and frees. The
    // pointer starts out null so that a call that returned no object can be recognised below.
    struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status st = acpi_evaluate_object(nullptr, "\\M000", &args, &out);
    auto *o = (union acpi_object *)out.pointer;
    // Tested first because a case of this kind may rightly end without an object, which the next
    // branch counts as a failure.
    if (c.want.kind == Kind::status) {
        EXPECT_EQ(st, c.want.status) << acpi_format_exception(st);
    } else if (st != AE_OK || !o) {
        // Both the status and the pointer are ruled out here, so the branches after this one can
        // read the object.
        ADD_FAILURE() << "status " << acpi_format_exception(st);
    } else if (c.want.kind == Kind::integer) {
        EXPECT_EQ(o->type, (u32)ACPI_TYPE_INTEGER);
        // EXPECT_EQ reports a wrong type but carries on, so the type is tested again before the
        // matching union member is read; a string's pointer and length must not be taken for an
        // integer.
        if (o->type == ACPI_TYPE_INTEGER) {
            EXPECT_EQ(o->integer.value, c.want.i) << std::hex << o->integer.value;
        }
    } else if (c.want.kind == Kind::string) {
        EXPECT_EQ(o->type, (u32)ACPI_TYPE_STRING);
        if (o->type == ACPI_TYPE_STRING) {
            // Built from the reported length and not from the terminator, so a wrong length or an
            // embedded NUL makes the comparison fail.
            EXPECT_EQ(std::string(o->string.pointer, o->string.length), c.want.s);
        }
    } else {
        EXPECT_EQ(o->type, (u32)ACPI_TYPE_BUFFER);
        if (o->type == ACPI_TYPE_BUFFER) {
            EXPECT_EQ(Aml(o->buffer.pointer, o->buffer.pointer + o->buffer.length), c.want.b);
        }
    }
    // The object and the string or buffer data it points to belong to this allocation, so the
    // release has to wait until the comparisons are done.
    ACPI_FREE(out.pointer);
    // Whatever happened, the namespace still answers.
    acpi_handle h;
    EXPECT_EQ(acpi_get_handle(nullptr, "\\INT0", &h), (acpi_status)AE_OK);
    // Done while ns is still alive, since the namespace goes away when the function returns.
    acpi_remove_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_SYSTEM_MEMORY, memory_handler);
}

// Two results packed into one integer: high << 16 | low.
Aml pack2(const Aml &high, const Aml &low)
{
    // Or(ShiftLeft(high, 16), low), so that one return value can prove two results. A remainder of
    // 2 and a quotient of 3 come back as 0x20003. The low part must stay below 0x10000 or it runs
    // into the high one; cases with a larger value mask it first.
    return op(0x7D, {op(0x79, {high, I(16), Z}), low, Z});
}

// This is the 64-bit form. Cases with revision 1 spell out 0xFFFFFFFF instead, because truth there
// is all ones in 32 bits.
const u64 T = ~0ull;  // Ones: a true comparison

}  // namespace

// Covers wrap-around at both integer widths. Subtract(5, 7) is all ones but the lowest bit, cut to
// 0xFFFFFFFE in 32 bits, and 0x10000 squared is 2^32, which leaves 0 there. The bit searches count
// from one so that zero can mean no bit: 0x100 has bit 8 set and gives 9, and 0x28 has bit 3
// lowest and gives 4.
TEST(AmlOperators, ArithmeticShiftsAndBits)
{
    // The Z that ends most operand lists is the null target: the result is returned and stored
    // nowhere. Increment and Decrement have no target, as their operand is both source and
    // destination.
    const OpCase cases[] = {
        {"Add(5, 7)", Ret(op(0x72, {I(5), I(7), Z})), Int(12)},
        {"Add(Ones, 2)", Ret(op(0x72, {Ones, I(2), Z})), Int(1)},
        {"Subtract(5, 7)", Ret(op(0x74, {I(5), I(7), Z})), Int(~1ull)},
        {"Subtract(5, 7) in 32 bits", Ret(op(0x74, {I(5), I(7), Z})), Int(0xFFFFFFFE), 1},
        {"Multiply(0x10000, 0x10000)", Ret(op(0x77, {I(0x10000), I(0x10000), Z})), Int(0x100000000ull)},
        {"Multiply(0x10000, 0x10000) in 32 bits", Ret(op(0x77, {I(0x10000), I(0x10000), Z})), Int(0), 1},
        {"Mod(17, 5)", Ret(op(0x85, {I(17), I(5), Z})), Int(2)},
        {"Divide(17, 5) returns the quotient", Ret(op(0x78, {I(17), I(5), Z, Z})), Int(3)},
        {"Increment(Local0) from 0x21", cat({Store(A(0), L(0)), op(0x75, {L(0)}), Ret(L(0))}), Int(0x22)},
        {"Decrement(INT0)", cat({op(0x76, {N("INT0")}), Ret(N("INT0"))}), Int(0x0F)},
        {"Increment returns the new value", Ret(op(0x75, {N("INT0")})), Int(0x11)},
        {"ShiftLeft(1, 40)", Ret(op(0x79, {One, I(40), Z})), Int(1ull << 40)},
        {"ShiftLeft(1, 64)", Ret(op(0x79, {One, I(64), Z})), Int(0)},
        {"ShiftRight(0x80000000_00000000, 63)", Ret(op(0x7A, {I(1ull << 63), I(63), Z})), Int(1)},
        {"ShiftRight(Ones, 28) in 32 bits", Ret(op(0x7A, {Ones, I(28), Z})), Int(0xF), 1},
        {"And(0xF0F0, 0x3C3C)", Ret(op(0x7B, {I(0xF0F0), I(0x3C3C), Z})), Int(0x3030)},
        {"Or(0xF000, 0x000F)", Ret(op(0x7D, {I(0xF000), I(0x000F), Z})), Int(0xF00F)},
        {"XOr(0xFF00, 0x0FF0)", Ret(op(0x7F, {I(0xFF00), I(0x0FF0), Z})), Int(0xF0F0)},
        {"NAnd(0xFF, 0x0F)", Ret(op(0x7C, {I(0xFF), I(0x0F), Z})), Int(~0x0Full)},
        {"NOr(0xF0, 0x0F) in 32 bits", Ret(op(0x7E, {I(0xF0), I(0x0F), Z})), Int(0xFFFFFF00), 1},
        {"Not(0)", Ret(op(0x80, {Z, Z})), Int(T)},
        {"Not(0x0F) in 32 bits", Ret(op(0x80, {I(0x0F), Z})), Int(0xFFFFFFF0), 1},
        {"FindSetLeftBit(0x100)", Ret(op(0x81, {I(0x100), Z})), Int(9)},
        {"FindSetLeftBit(0)", Ret(op(0x81, {Z, Z})), Int(0)},
        {"FindSetRightBit(0x28)", Ret(op(0x82, {I(0x28), Z})), Int(4)},
        {"FindSetRightBit(1 << 63)", Ret(op(0x82, {I(1ull << 63), Z})), Int(64)},
        // The operands are converted to integers: a string reads as hex,
        // a buffer as its bytes little-endian.
        {"Add(\"1F\", 1)", Ret(op(0x72, {S("1F"), One, Z})), Int(0x20)},
        {"Add(Buffer{1, 2}, 0)", Ret(op(0x72, {Buf({1, 2}), Z, Z})), Int(0x0201)},
        {"Add(Arg0, INT0)", Ret(op(0x72, {A(0), N("INT0"), Z})), Int(0x31)},
        {"ADD2(3, 4): a method call as operand", Ret(cat({N("ADD2"), I(3), I(4)})), Int(7)},
    };
    for (const auto &c : cases)
        run_case(c);
}

// AML has no opcodes of its own for not-equal, less-or-equal and greater-or-equal; they are
// written as LNot (0x92) around the opposite comparison. LLessEqual(4, 4) is therefore
// LNot(LGreater(4, 4)), which is true.
TEST(AmlOperators, LogicalAndComparisons)
{
    // The last row depends on run_case's argument: Arg0 is 0x21, which is not below 0x20, so the
    // Else branch returns 2.
    const OpCase cases[] = {
        {"LAnd(1, 2)", Ret(op(0x90, {One, I(2)})), Int(T)},
        {"LAnd(1, 0)", Ret(op(0x90, {One, Z})), Int(0)},
        {"LOr(0, 0)", Ret(op(0x91, {Z, Z})), Int(0)},
        {"LOr(0, 5)", Ret(op(0x91, {Z, I(5)})), Int(T)},
        {"LNot(0) in 32 bits", Ret(op(0x92, {Z})), Int(0xFFFFFFFF), 1},
        {"LNot(7)", Ret(op(0x92, {I(7)})), Int(0)},
        {"LEqual(3, 3)", Ret(op(0x93, {I(3), I(3)})), Int(T)},
        {"LGreater(3, 4)", Ret(op(0x94, {I(3), I(4)})), Int(0)},
        {"LLess(3, 4)", Ret(op(0x95, {I(3), I(4)})), Int(T)},
        {"LNotEqual(3, 4)", Ret(op(0x92, {op(0x93, {I(3), I(4)})})), Int(T)},
        {"LLessEqual(4, 4)", Ret(op(0x92, {op(0x94, {I(4), I(4)})})), Int(T)},
        {"LGreaterEqual(3, 4)", Ret(op(0x92, {op(0x95, {I(3), I(4)})})), Int(0)},
        // Unsigned: Ones is the largest.
        {"LGreater(Ones, 1)", Ret(op(0x94, {Ones, One})), Int(T)},
        {"LEqual(\"abc\", STR0)", Ret(op(0x93, {S("abc"), N("STR0")})), Int(T)},
        {"LLess(\"abc\", \"abd\")", Ret(op(0x95, {S("abc"), S("abd")})), Int(T)},
        {"LLess(\"ab\", \"abc\"): a prefix is less", Ret(op(0x95, {S("ab"), S("abc")})), Int(T)},
        {"LGreater(\"b\", \"abc\")", Ret(op(0x94, {S("b"), S("abc")})), Int(T)},
        {"LEqual(BUF0, Buffer{1, 2, 3, 4})", Ret(op(0x93, {N("BUF0"), Buf({1, 2, 3, 4})})), Int(T)},
        {"LEqual(BUF0, Buffer{1, 2, 3})", Ret(op(0x93, {N("BUF0"), Buf({1, 2, 3})})), Int(0)},
        // The second operand takes the first's type: "10" is 0x10.
        {"LEqual(INT0, \"10\")", Ret(op(0x93, {N("INT0"), S("10")})), Int(T)},
        {"If/Else on the comparison",
         cat({If(op(0x95, {A(0), I(0x20)}), Ret(I(1))), Else(Ret(I(2)))}), Int(2)},
    };
    for (const auto &c : cases)
        run_case(c);
}

// Explicit and implicit conversions read strings differently: ToInteger("123") is decimal 123,
// while a string used as an arithmetic operand is read as hex. Output widths follow the integer
// width, so ToHexString gives eight digits in a 32-bit table.
TEST(AmlOperators, Conversions)
{
    // In the Match rows the braced {4}, {1} and {0} are raw operator bytes, not integer terms.
    // With greater-than 4 over 1, 5, 9 the first hit is 5 at index 1; with equal to 7 nothing
    // matches and the answer is Ones. The final Z is the index where the search starts.
    const OpCase cases[] = {
        {"ToInteger(\"0x1F\")", Ret(op(0x99, {S("0x1F"), Z})), Int(0x1F)},
        {"ToInteger(\"123\"): explicit is decimal", Ret(op(0x99, {S("123"), Z})), Int(123)},
        {"ToInteger(Buffer{0x34, 0x12})", Ret(op(0x99, {Buf({0x34, 0x12}), Z})), Int(0x1234)},
        {"ToInteger(Buffer of 9 bytes) keeps 8",
         Ret(op(0x99, {Buf({1, 2, 3, 4, 5, 6, 7, 8, 9}), Z})), Int(0x0807060504030201ull)},
        {"ToBuffer(0x0201) in 32 bits", Ret(op(0x96, {I(0x0201), Z})), Bytes({1, 2, 0, 0}), 1},
        {"ToBuffer(\"ab\") keeps the terminator", Ret(op(0x96, {S("ab"), Z})), Bytes({'a', 'b', 0})},
        {"ToHexString(0x1A) in 32 bits", Ret(op(0x98, {I(0x1A), Z})), Str("0000001A"), 1},
        {"ToHexString(Buffer{1, 0xAB})", Ret(op(0x98, {Buf({1, 0xAB}), Z})), Str("0x01,0xAB")},
        {"ToDecimalString(1234)", Ret(op(0x97, {I(1234), Z})), Str("1234")},
        {"ToDecimalString(Buffer{7, 200})", Ret(op(0x97, {Buf({7, 200}), Z})), Str("7,200")},
        {"ToString(Buffer{'h', 'i', 0, 'x'}, Ones)", Ret(op(0x9C, {Buf({'h', 'i', 0, 'x'}), Ones, Z})),
         Str("hi")},
        {"ToString(Buffer{'a', 'b', 'c'}, 2)", Ret(op(0x9C, {Buf({'a', 'b', 'c'}), I(2), Z})), Str("ab")},
        {"ToBCD(1234)", Ret(ext(0x29, {I(1234), Z})), Int(0x1234)},
        {"FromBCD(0x1234)", Ret(ext(0x28, {I(0x1234), Z})), Int(1234)},
        {"Concatenate(\"ab\", \"cd\")", Ret(op(0x73, {S("ab"), S("cd"), Z})), Str("abcd")},
        {"Concatenate(Buffer{1}, Buffer{2, 3})", Ret(op(0x73, {Buf({1}), Buf({2, 3}), Z})), Bytes({1, 2, 3})},
        {"Concatenate(1, 2) in 32 bits", Ret(op(0x73, {I(1), I(2), Z})), Bytes({1, 0, 0, 0, 2, 0, 0, 0}), 1},
        {"Mid(\"abcdef\", 2, 3)", Ret(op(0x9E, {S("abcdef"), I(2), I(3), Z})), Str("cde")},
        {"Mid(\"abc\", 2, 10) stops at the end", Ret(op(0x9E, {S("abc"), I(2), I(10), Z})), Str("c")},
        {"SizeOf(STR0)", Ret(op(0x87, {N("STR0")})), Int(3)},
        {"SizeOf(BUF0)", Ret(op(0x87, {N("BUF0")})), Int(4)},
        {"SizeOf(PKG0)", Ret(op(0x87, {N("PKG0")})), Int(3)},
        {"ObjectType(STR0)", Ret(op(0x8E, {N("STR0")})), Int(ACPI_TYPE_STRING)},
        {"ObjectType(PKG0)", Ret(op(0x8E, {N("PKG0")})), Int(ACPI_TYPE_PACKAGE)},
        {"ObjectType(FLD0)", Ret(op(0x8E, {N("FLD0")})), Int(ACPI_TYPE_FIELD_UNIT)},
        {"DerefOf(Index(PKG0, 1))", Ret(op(0x83, {op(0x88, {N("PKG0"), One, Z})})), Str("two")},
        {"DerefOf(Index(BUF0, 3))", Ret(op(0x83, {op(0x88, {N("BUF0"), I(3), Z})})), Int(4)},
        {"Match(Package{1, 5, 9}, MGT, 4, MTR, 0, 0)",
         Ret(op(0x89, {Pkg({I(1), I(5), I(9)}), {4}, I(4), {0}, Z, Z})), Int(1)},
        {"Match with no hit gives Ones",
         Ret(op(0x89, {Pkg({I(1), I(5), I(9)}), {1}, I(7), {0}, Z, Z})), Int(T)},
        {"CondRefOf(NOPE, Local0)", Ret(ext(0x12, {N("NOPE"), L(0)})), Int(0)},
        {"CondRefOf(INT0, Local0) then DerefOf(Local0)",
         cat({If(ext(0x12, {N("INT0"), L(0)}), Ret(op(0x83, {L(0)}))), Ret(Z)}), Int(0x10)},
    };
    for (const auto &c : cases)
        run_case(c);
}

// Where each result lands: Divide's remainder and quotient in their own
// targets, stores into locals, arguments, named objects (which keep their
// type), elements, references, and CopyObject (which changes the type).
TEST(AmlOperators, TargetsOfStoreCopyObjectAndDivide)
{
    // Divide names the remainder's target before the quotient's, and the packed results show a
    // swap at once: 0x21 divided by 8 leaves 1 and gives 4, hence 0x10004. In the row without a
    // quotient target, Local1 is preset to Ones and read back as 0xFF, which proves that it was
    // left alone. Storing to a local that holds an Index reference replaces the reference, so BUF0
    // stays unchanged there, whereas SET1 writes through the reference in its argument.
    const OpCase cases[] = {
        {"Divide(17, 5, Local0, Local1): remainder, then quotient",
         cat({op(0x78, {I(17), I(5), L(0), L(1)}), Ret(pack2(L(0), L(1)))}), Int(0x20003)},
        {"Divide(Arg0, 8, INT0, Local1)",
         cat({op(0x78, {A(0), I(8), N("INT0"), L(1)}), Ret(pack2(N("INT0"), L(1)))}), Int(0x10004)},
        {"Divide(100, 7, Zero, Local1): no remainder target",
         cat({op(0x78, {I(100), I(7), Z, L(1)}), Ret(L(1))}), Int(14)},
        {"Divide(100, 7, Local0, Zero): no quotient target",
         cat({Store(Ones, L(1)), op(0x78, {I(100), I(7), L(0), Z}), Ret(pack2(L(0), op(0x7B, {L(1), I(0xFF), Z})))}),
         Int(0x200FF)},
        {"Divide's remainder into a field, quotient into an element",
         cat({op(0x78, {I(0x47), I(0x10), N("FLD0"), op(0x88, {N("BUF0"), I(2), Z})}),
              Ret(pack2(N("FLD0"), op(0x83, {op(0x88, {N("BUF0"), I(2), Z})})))}),
         Int(0x70004)},
        {"Add(2, 3, Local2) stores and returns", Ret(op(0x72, {op(0x72, {I(2), I(3), L(2)}), L(2), Z})), Int(10)},
        {"Store(0x41, STR0): the string keeps its type",
         cat({Store(I(0x41), N("STR0")), Ret(N("STR0"))}), Str("0000000000000041")},
        {"Store(\"12\", INT0): the integer reads hex", cat({Store(S("12"), N("INT0")), Ret(N("INT0"))}), Int(0x12)},
        {"Store(0x0605, BUF0): the buffer keeps its length",
         cat({Store(I(0x0605), N("BUF0")), Ret(N("BUF0"))}), Bytes({5, 6, 0, 0})},
        {"Store(Buffer{9, 9, 9, 9, 9, 9}, BUF0) is cut to 4",
         cat({Store(Buf({9, 9, 9, 9, 9, 9}), N("BUF0")), Ret(N("BUF0"))}), Bytes({9, 9, 9, 9})},
        {"Store(Buffer{9}, BUF0) zero-fills the rest",
         cat({Store(Buf({9}), N("BUF0")), Ret(N("BUF0"))}), Bytes({9, 0, 0, 0})},
        {"CopyObject(0x41, STR0): now an integer",
         cat({CopyObject(I(0x41), N("STR0")), Ret(op(0x8E, {N("STR0")}))}), Int(ACPI_TYPE_INTEGER)},
        {"CopyObject(\"xy\", INT0)", cat({CopyObject(S("xy"), N("INT0")), Ret(N("INT0"))}), Str("xy")},
        {"Store(\"xy\", Local0) then Store(5, Local0): locals take any type",
         cat({Store(S("xy"), L(0)), Store(I(5), L(0)), Ret(L(0))}), Int(5)},
        {"Store(7, Arg0): a value argument is a local copy",
         cat({Store(I(7), A(0)), Ret(A(0))}), Int(7)},
        {"Store(Local0, Local1) copies: a later change stays apart",
         cat({Store(Buf({1, 2}), L(0)), Store(L(0), L(1)), Store(I(9), op(0x88, {L(0), Z, Z})), Ret(L(1))}),
         Bytes({1, 2})},
        {"Store(0xAA, Index(BUF0, 1))", cat({Store(I(0xAA), op(0x88, {N("BUF0"), One, Z})), Ret(N("BUF0"))}),
         Bytes({1, 0xAA, 3, 4})},
        {"Store(\"new\", Index(PKG0, 0))",
         cat({Store(S("new"), op(0x88, {N("PKG0"), Z, Z})), Ret(op(0x83, {op(0x88, {N("PKG0"), Z, Z})}))}),
         Str("new")},
        {"Store(Index(BUF0, 2), Local0) then a store through Local0",
         cat({Store(op(0x88, {N("BUF0"), I(2), Z}), L(0)), Store(I(0x77), L(0)), Ret(N("BUF0"))}),
         Bytes({1, 2, 3, 4})},
        {"Store(0x33, RefOf(INT0)) stores into INT0",
         cat({Store(I(0x33), op(0x71, {N("INT0"), Z})), Ret(N("INT0"))}), Int(0x33)},
        {"SET1(RefOf(INT0)): the callee stores through its argument",
         cat({cat({N("SET1"), op(0x71, {N("INT0"), Z})}), Ret(N("INT0"))}), Int(0x55)},
        {"Store(5, Debug) is no place to keep", cat({Store(I(5), Dbg), Ret(I(6))}), Int(6)},
        {"Not(0xF0, Local3) in 32 bits", cat({op(0x80, {I(0xF0), L(3)}), Ret(L(3))}), Int(0xFFFFFF0F), 1},
        {"ToHexString(0xAB, Local0)", cat({op(0x98, {I(0xAB), L(0)}), Ret(L(0))}), Str("00000000000000AB")},
    };
    for (const auto &c : cases)
        run_case(c);
}

// Offsets are in bits for CreateBitField and CreateField but in bytes for the fixed-width fields.
// Bit 9 of BUF0 is bit 1 of its second byte, 0x02, and reads as 1. Eight bits from bit 4 take the
// high nibble of 0x01 and the low nibble of 0x02, giving 0x20.
TEST(AmlOperators, ControlFlowFieldsAndBufferFields)
{
    // The While(One) rows end solely through Break or Return, so a fault in either shows up as a
    // loop that does not finish by its predicate. In the Continue row Local0 runs from 1 to 9 and
    // even values are skipped, which leaves 1 + 3 + 5 + 7 + 9 = 25.
    const OpCase cases[] = {
        {"While counts to 10",
         cat({Store(Z, L(0)), While(op(0x95, {L(0), I(10)}), op(0x75, {L(0)})), Ret(L(0))}), Int(10)},
        {"Break leaves the loop",
         cat({Store(Z, L(0)),
              While(One, cat({op(0x75, {L(0)}), If(op(0x93, {L(0), I(3)}), {0xA5})})), Ret(L(0))}),
         Int(3)},
        {"Continue skips the rest: the sum of odd numbers below 10",
         cat({Store(Z, L(0)), Store(Z, L(1)),
              While(op(0x95, {L(0), I(9)}),
                    cat({op(0x75, {L(0)}), If(op(0x93, {op(0x7B, {L(0), One, Z}), Z}), {0x9F}),
                         op(0x72, {L(1), L(0), L(1)})})),
              Ret(L(1))}),
         Int(25)},
        {"Return from inside nested While and If",
         cat({While(One, While(One, If(One, Ret(I(0x42))))), Ret(Z)}), Int(0x42)},
        {"Else after a false If", cat({If(Z, Store(I(1), L(0))), Else(Store(I(2), L(0))), Ret(L(0))}), Int(2)},
        {"A method without Return", Store(I(1), L(0)), Fails(AE_OK)},
        {"CreateByteField(BUF0, 2, BYT0)", cat({op(0x8C, {N("BUF0"), I(2), N("BYT0")}), Ret(N("BYT0"))}), Int(3)},
        {"CreateWordField(BUF0, 1, WRD0)", cat({op(0x8B, {N("BUF0"), One, N("WRD0")}), Ret(N("WRD0"))}),
         Int(0x0302)},
        {"CreateDWordField(BUF0, 0, DWD0)", cat({op(0x8A, {N("BUF0"), Z, N("DWD0")}), Ret(N("DWD0"))}),
         Int(0x04030201)},
        {"CreateBitField(BUF0, 9, BIT0)", cat({op(0x8D, {N("BUF0"), I(9), N("BIT0")}), Ret(N("BIT0"))}), Int(1)},
        {"CreateField(BUF0, 4, 8, FLDX)", cat({ext(0x13, {N("BUF0"), I(4), I(8), N("FLDX")}), Ret(N("FLDX"))}),
         Int(0x20)},
        {"A store through a buffer field writes the buffer",
         cat({op(0x8B, {N("BUF0"), One, N("WRD0")}), Store(I(0xBEEF), N("WRD0")), Ret(N("BUF0"))}),
         Bytes({1, 0xEF, 0xBE, 4})},
        {"A bit field keeps its neighbours",
         cat({op(0x8D, {N("BUF0"), Z, N("BIT0")}), Store(Z, N("BIT0")), Ret(N("BUF0"))}), Bytes({0, 2, 3, 4})},
        {"CreateQWordField of a 64-bit buffer field",
         cat({op(0x8F, {Buf({1, 2, 3, 4, 5, 6, 7, 8}), Z, N("QWD0")}), Ret(N("QWD0"))}),
         Int(0x0807060504030201ull)},
        {"CreateQWordField past a 4-byte buffer", op(0x8F, {N("BUF0"), Z, N("QWD0")}), Fails(AE_AML_BUFFER_LIMIT)},
        // The field units FLD0 (8 bits), FLD1 (4), FLD2 (12), FLD3 (8) lie
        // at 0x1000 in the order given.
        {"Field units pack their bits",
         cat({Store(I(0x11), N("FLD0")), Store(I(0x0F), N("FLD1")), Store(I(0xABC), N("FLD2")),
              Store(I(0x99), N("FLD3")), Ret(pack2(N("FLD2"), N("FLD1")))}),
         Int(0xABC000F)},
        {"A field unit is cut to its width", cat({Store(I(0x1FF), N("FLD1")), Ret(N("FLD1"))}), Int(0xF)},
        {"A field write keeps the other units (Preserve)",
         cat({Store(I(0xABC), N("FLD2")), Store(I(5), N("FLD1")), Ret(N("FLD2"))}), Int(0xABC)},
        {"Increment(FLD3)", cat({Store(I(0x7F), N("FLD3")), op(0x75, {N("FLD3")}), Ret(N("FLD3"))}), Int(0x80)},
        {"A buffer longer than its data is zero-filled", Ret(Buf({7}, 3)), Bytes({7, 0, 0})},
        {"Package(3){1}: SizeOf counts the declared elements", Ret(op(0x87, {Pkg({I(1)}, 3)})), Int(3)},
    };
    for (const auto &c : cases)
        run_case(c);
    // The field writes reach the region's bytes in their places.
    memory.clear();
    // Repeats the steps of run_case by hand because the check is on the simulated memory after the
    // evaluation, which run_case does not compare. FLD2 is stored before FLD1, so the later write
    // has to keep the nibble of FLD2 in the byte they share.
    Aml aml = cat({common_objects(),
                   Method("M000", 1, cat({Store(I(0x11), N("FLD0")), Store(I(0xABC), N("FLD2")),
                                           Store(I(0x5), N("FLD1")), Store(I(0x99), N("FLD3"))}))});
    acpi_loaded_namespace ns({acpi_ssdt(aml)});
    ASSERT_EQ(acpi_install_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_SYSTEM_MEMORY,
                                                 memory_handler, nullptr, nullptr),
              (acpi_status)AE_OK);
    union acpi_object arg;
    arg.integer.type = ACPI_TYPE_INTEGER;
    // M000 declares one argument, so one is passed, but this body does not read it.
    arg.integer.value = 0;
    struct acpi_object_list args = {1, &arg};
    // The method returns nothing, so no result buffer is given. The ASSERT stops the test here on
    // failure, before bytes are compared that were not written.
    ASSERT_EQ(acpi_evaluate_object(nullptr, "\\M000", &args, nullptr), (acpi_status)AE_OK);
    EXPECT_EQ(memory[0x1000], 0x11);
    // FLD1 takes the low nibble of this byte and the lowest nibble of FLD2 the high one: 0x5 and
    // the C of 0xABC make 0xC5. The remaining 0xAB fills the next byte.
    EXPECT_EQ(memory[0x1001], 0xC5);
    EXPECT_EQ(memory[0x1002], 0xAB);
    EXPECT_EQ(memory[0x1003], 0x99);
    acpi_remove_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_SYSTEM_MEMORY, memory_handler);
}

// Hostile method bodies: each ends its evaluation with the status named,
// and neither reads past the table nor harms the namespace.
TEST(AmlOperators, HostileBodiesEndInAStatus)
{
    // Several bodies are raw bytes because the helpers would write correct lengths. 0x3F claims 63
    // bytes where a few follow; 0x7F selects the two-byte form with bits 4 and 5 set; 0xC0
    // announces three more length bytes. In the huge buffer the length of 6 is right, covering
    // itself, the dword prefix and four bytes, so the size alone is at fault. run_case puts M000
    // last, so a missing operand has no later term to be taken from.
    const OpCase cases[] = {
        {"Divide by zero with both targets", op(0x78, {I(1), Z, L(0), L(1)}), Fails(AE_AML_DIVIDE_BY_ZERO)},
        {"Divide with its quotient target cut off", op(0x78, {I(9), I(2), L(0)}), Fails(AE_AML_NO_OPERAND)},
        {"Add with no operands", {0x72}, Fails(AE_AML_NO_OPERAND)},
        {"Store into a method", Store(One, N("ADD2")), Fails(AE_AML_OPERAND_TYPE)},
        {"Store into a string constant", Store(One, S("x")), Fails(AE_AML_OPERAND_TYPE)},
        {"Divide into Ones", op(0x78, {I(9), I(2), Ones, L(0)}), Fails(AE_AML_OPERAND_TYPE)},
        {"Index of an integer", Ret(op(0x88, {N("INT0"), Z, Z})), Fails(AE_AML_OPERAND_TYPE)},
        {"Store past a package", Store(One, op(0x88, {N("PKG0"), I(3), Z})), Fails(AE_AML_PACKAGE_LIMIT)},
        {"DerefOf an integer", Ret(op(0x83, {I(5)})), Fails(AE_AML_OPERAND_TYPE)},
        {"If whose length runs past the method", {0xA0, 0x3F, 0x01}, Fails(AE_AML_NO_OPERAND)},
        {"If whose two-byte length sets reserved bits", {0xA0, 0x7F, 0x01, 0x01}, Fails(AE_AML_BAD_OPCODE)},
        {"While whose four-byte length is cut off", {0xA2, 0xC0, 0x01}, Fails(AE_AML_NO_OPERAND)},
        {"Buffer whose length runs past the method", Ret({0x11, 0x3F, 0x0A, 0x10}), Fails(AE_AML_NO_OPERAND)},
        {"Package whose length runs past the method", Ret({0x12, 0x3F, 0x02, 0x01}), Fails(AE_AML_NO_OPERAND)},
        {"Buffer of size 0xFFFFFFFF", Ret({0x11, 0x06, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF}), Fails(AE_AML_BUFFER_LIMIT)},
        {"a string with no terminator", Ret({0x0D, 'a', 'b'}), Fails(AE_AML_NO_OPERAND)},
        {"a QWord prefix cut off", Ret({0x0E, 1, 2, 3}), Fails(AE_AML_NO_OPERAND)},
        {"an unknown extended opcode", {0x5B, 0xFE}, Fails(AE_AML_BAD_OPCODE)},
        {"an unknown opcode as an operand", Ret(op(0x72, {{0x03}, One, Z})), Fails(AE_AML_BAD_OPCODE)},
        {"a multi-name prefix cut off", Ret({0x2F, 0x03, 'I', 'N', 'T', '0'}), Fails(AE_AML_NO_OPERAND)},
        {"Continue outside While", {0x9F}, Fails(AE_AML_NO_WHILE)},
        {"ToString of a package", Ret(op(0x9C, {N("PKG0"), Ones, Z})), Fails(AE_AML_OPERAND_TYPE)},
        {"a call with too few arguments", Ret(cat({N("ADD2"), I(3)})), Fails(AE_AML_NO_OPERAND)},
        {"Mid of an integer", Ret(op(0x9E, {I(5), Z, One, Z})), Fails(AE_AML_OPERAND_TYPE)},
    };
    for (const auto &c : cases)
        run_case(c);
}

// Whole definition blocks that are broken: the load reports a failure or
// keeps what came before the fault; nothing reads past the table's end.
TEST(AmlOperators, HostileTablesLoadOnlyTheirGoodPart)
{
    // Comes before each broken tail in the block, so it has been defined by the time the loader
    // reaches the fault.
    const Aml good = Name("GOOD", I(7));
    // Only the tail varies. In the Field rows the length 0x0B means 11 bytes: itself, four of
    // region name, one of flags, four of unit name and one of width. The first of them lacks that
    // width byte; the second is complete but names an integer. The Method's 0x4F, 0xFF decodes to
    // 0xFFF, or 4095 bytes.
    struct {
        const char *what;
        Aml tail;
    } cases[] = {
        {"a package length whose four bytes are cut off", {0x10, 0xC0, 0x01}},
        {"a one-byte length of zero", {0x10, 0x00}},
        {"a Method whose length is past the table", {0x14, 0x4F, 0xFF, 'M', '0', '0', '1', 0x00}},
        {"an unknown opcode", {0x02, 0x03, 0x04}},
        {"an unknown extended opcode", {0x5B, 0xEE, 0x00}},
        {"a name with a digit first", {0x08, '1', 'A', 'B', 'C', 0x00}},
        {"a Field with its last unit cut off",
         cat({MemRegion("RGX0", 0x2000, 4), {0x5B, 0x81, 0x0B}, N("RGX0"), {0x01}, N("FX00")})},
        {"a Field of a name that is no region", cat({{0x5B, 0x81, 0x0B}, N("GOOD"), {0x01}, N("FX00"), {0x08}})},
        {"a Device with an empty name", {0x5B, 0x82, 0x02, 0x00}},
        {"scopes nested past any sense",
         [] {
             // Wraps the innermost Name in 300 Scope terms, each naming the root, and has pkg
             // compute the length anew at every level. All lengths are correct, so the nesting
             // depth is the single thing that strains the loader. The lambda is called on the spot
             // to serve as an initialiser.
             Aml a = Name("DEEP", Z);
             for (int i = 0; i < 300; i++)
                 a = cat({{0x10}, pkg(cat({{'\\', 0x00}, a}))});
             return a;
         }()},
        {"an OperationRegion cut off after its space", {0x5B, 0x80, 'R', 'G', 'Y', '0', 0x00}},
        {"a Buffer of 0xFFFFFFFF bytes in a Name", {0x08, 'B', 'I', 'G', '0', 0x11, 0x06, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Aml aml = cat({good, c.tail});
        // Declared inside the loop but outliving acpi_terminate below, which it has to: methods
        // keep pointers into the table's bytes instead of copying them.
        std::vector<u8> t = acpi_ssdt(aml);
        EXPECT_EQ(acpi_initialize_subsystem(), (acpi_status)AE_OK);
        // The returned status is not compared, because a broken tail may give a failure or a
        // partial load; what counts is that GOOD can be evaluated afterwards.
        acpi_load_table((struct acpi_table_header *)t.data());
        struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
        // Unlike in run_case, a failed ASSERT here leaves the test itself, so the rows after it
        // are not run. It also guards the read of the result on the next line.
        ASSERT_EQ(acpi_evaluate_object(nullptr, "\\GOOD", nullptr, &out), (acpi_status)AE_OK);
        EXPECT_EQ(((union acpi_object *)out.pointer)->integer.value, 7u);
        ACPI_FREE(out.pointer);
        // Pairs with the initialisation at the top of the loop, so that the next table is loaded
        // into a new namespace and its GOOD does not meet the one from this round.
        acpi_terminate();
    }
}
