// Rows kept packed in mapped blocks (see PackedRows in vksql/sql.h).
//
// A row is its number of values, then for each value its kind and its
// content: 8 bytes of a number, the length and bytes of a text, a date or
// time as its fields.  A row never spans two blocks; one larger than a
// block gets a block of its own size.  The first block of a store is a
// small one from the heap: most results are a few rows, and a mapping of
// its own (mmap, its first page's fault, munmap) cost such a call more
// than the rest of its rows' handling.  Only a result that outgrows it
// gets mapped blocks, each going back to the system when let go.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "vksql/sql.h"

namespace vksql {

namespace {

constexpr std::size_t kBlock = std::size_t(1) << 20;
constexpr std::size_t kFirst = std::size_t(16) << 10;  // the heap block's size

bool is_text(Kind k) {
    return k == Kind::Text || k == Kind::Bytes || k == Kind::Decimal || k == Kind::Set;
}
bool is_time(Kind k) { return k == Kind::Date || k == Kind::DateTime || k == Kind::Time; }

std::size_t packed_size(const Row& row) {
    std::size_t n = sizeof(std::uint32_t);
    for (const Value& v : row) {
        n += 1;
        if (is_text(v.kind()))
            n += sizeof(std::uint64_t) + v.str().size();
        else if (is_time(v.kind()))
            n += sizeof(DateTime);
        else if (v.kind() != Kind::Null)
            n += 8;
    }
    return n;
}

template <class T>
void put(char*& at, const T& v) {
    std::memcpy(at, &v, sizeof v);
    at += sizeof v;
}
template <class T>
T get(const char*& at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    at += sizeof v;
    return v;
}

}  // namespace

PackedRows::~PackedRows() { restart(); }

void PackedRows::restart() {
    for (std::size_t b = 0; b < blocks_.size(); ++b) let_go(b);
    blocks_.clear();
    count_ = 0;
}

void PackedRows::let_go(std::size_t b) {
    Block& k = blocks_[b];
    if (k.p && k.heap)
        std::free(k.p);
    else if (k.p)
        ::munmap(k.p, k.cap);
    k = Block{};
}

std::size_t PackedRows::held_bytes() const {
    std::size_t n = 0;
    for (const Block& b : blocks_) n += b.cap;
    return n;
}

void PackedRows::take(Row&& row) {
    const std::size_t need = packed_size(row);
    if (blocks_.empty() && need <= kFirst) {
        void* p = std::malloc(kFirst);
        if (!p) throw std::bad_alloc();
        blocks_.push_back(Block{static_cast<char*>(p), kFirst, 0, true});
    } else if (blocks_.empty() || blocks_.back().cap - blocks_.back().used < need) {
        static const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
        std::size_t cap = need > kBlock ? (need + page - 1) / page * page : kBlock;
        void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        blocks_.push_back(Block{static_cast<char*>(p), cap, 0});
    }
    Block& b = blocks_.back();
    char* at = b.p + b.used;
    put(at, static_cast<std::uint32_t>(row.size()));
    for (const Value& v : row) {
        const Kind k = v.kind();
        put(at, static_cast<std::uint8_t>(k));
        if (is_text(k)) {
            put(at, static_cast<std::uint64_t>(v.str().size()));
            std::memcpy(at, v.str().data(), v.str().size());
            at += v.str().size();
        } else if (is_time(k)) {
            put(at, v.dt());
        } else if (k == Kind::Float) {
            put(at, v.as_double());
        } else if (k == Kind::UInt) {
            put(at, v.as_uint());
        } else if (k == Kind::Int) {
            put(at, v.as_int());
        }
    }
    b.used += need;
    ++count_;
    Row().swap(row);
}

Row PackedRows::read_row(const char*& at) {
    const auto n = get<std::uint32_t>(at);
    Row row;
    row.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto k = static_cast<Kind>(get<std::uint8_t>(at));
        if (is_text(k)) {
            const auto len = get<std::uint64_t>(at);
            row.push_back(Value::text(std::string(at, len), k));
            at += len;
        } else if (is_time(k)) {
            const auto t = get<DateTime>(at);
            row.push_back(k == Kind::Date       ? Value::date(t.year, t.month, t.day)
                          : k == Kind::DateTime ? Value::datetime(t)
                                                : Value::time(t));
        } else if (k == Kind::Float) {
            row.emplace_back(get<double>(at));
        } else if (k == Kind::UInt) {
            row.emplace_back(static_cast<unsigned long long>(get<std::uint64_t>(at)));
        } else if (k == Kind::Int) {
            row.emplace_back(static_cast<long long>(get<std::int64_t>(at)));
        } else {
            row.emplace_back();
        }
    }
    return row;
}

}  // namespace vksql
