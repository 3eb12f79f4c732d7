// The store of the server processes (see sharedstore.h).
#include "processes/sharedstore.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace kvq::shared {

namespace {

// Keeps the state shared by the server processes in one memory file: hash tables of fixed size for
// sessions, keyed entries and counters, and small arrays for profiles, windows and named locks.
// create() lays the file out, then each process maps it through the constructor, which checks the
// layout. Work on the tables runs under one mutex held by Guard. It uses slot indexes, which hold
// only until the next removal, since a removal shifts entries. Loads, running flags and the accept
// count are atomics instead, and named locks have their own mutexes.
constexpr uint32_t kMagic = 0x766b7333;  // layout version of the store
// Places for profile names are not given back, so a seventeenth different profile gets none for
// the life of the store.
constexpr int kProfiles = 16;
// Includes the closing zero byte: names of up to 63 bytes fit, longer ones are refused rather than
// cut.
constexpr int kName = 64;
constexpr int kCountsText = 8192;
constexpr int kLocks = 64;
constexpr int kSid = 48;
constexpr int kKey = 96;

// Empty must be zero, because fresh memory and removed slots are all zero bytes.
enum : uint8_t { kEmpty = 0, kUsed = 1 };

// One session of one user. Profile, uid and sid together are its identity; the profile is an index
// into Layout::profiles.
struct SessionSlot {
    uint8_t state;
    uint8_t profile;
    int64_t uid;
    char sid[kSid];
    // Time of the last activity, or one of two marks: kNoActivity for a session without a
    // time-out, which lives by its connections, and kEnded for one that was ended.
    double last;
    double timeout;
    // Connections counted by process, so that the share of a process that died can be taken out
    // without touching the others.
    int16_t conns[kMaxProcesses];
};

struct EntrySlot {
    uint8_t state;
    uint8_t table;
    uint8_t profile;
    // Tells which of `i` and `f` carries the value.
    uint8_t is_float;
    int64_t key;
    int64_t i;
    double f;
    // Place in the order of insertion. Numbers start at 1, so 0 marks a slot that probe() has just
    // made and nobody has filled yet.
    uint64_t seq;
};

// The kinds of counter slots.
enum : uint8_t { kCount = 0, kBucket = 1, kRecord = 2 };

struct CounterSlot {
    uint8_t state;
    uint8_t bucket;  // kBucket: a token bucket (tokens, at, rate, burst); kRecord: an
                     // address's refused logins (tokens: count, at: last, rate: held until)
    char key[kKey];
    // Units taken by each process, kept apart for the same reason as a session's connections.
    int16_t held[kMaxProcesses];
    double tokens, at, rate, burst;
};

// The tables of the store: which one a full-table refusal is about.
enum TableId { kSessionTable = 0, kEntryTable = 1, kCounterTable = 2, kTableKinds = 3 };

// A window of events (Store::window).
struct WindowSlot {
    char key[kName];  // empty: a free slot
    double start, length;
    long used, skipped;  // of the window that runs
    long ended_skipped;  // of windows that ended, not told yet
};

// Once a place has its name it keeps it, so an id from lock_id() stays good as long as the store.
struct NamedLock {
    uint8_t used;
    char name[kName];
    pthread_mutex_t mu;
};

// Passing an earlier result as `h` continues that hash, which is how keys of several fields are
// hashed.
uint64_t fnv(const void* p, std::size_t n, uint64_t h = 1469598103934665603ull) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    return h;
}

// Hashes field by field, not the struct as a whole, so padding bytes cannot make equal keys
// differ.
uint64_t session_hash(uint8_t profile, int64_t uid, const char* sid) {
    uint64_t h = fnv(&profile, 1);
    h = fnv(&uid, sizeof uid, h);
    return fnv(sid, std::strlen(sid), h);
}

uint64_t entry_hash(uint8_t table, uint8_t profile, int64_t key) {
    uint64_t h = fnv(&table, 1);
    h = fnv(&profile, 1, h);
    return fnv(&key, sizeof key, h);
}

// These must give the same hash as the lookup of the same key: remove_slot() computes an entry's
// home from them, and a difference would move entries to where probe() does not find them.
uint64_t slot_hash(const SessionSlot& s) { return session_hash(s.profile, s.uid, s.sid); }
uint64_t slot_hash(const EntrySlot& s) { return entry_hash(s.table, s.profile, s.key); }
uint64_t slot_hash(const CounterSlot& s) { return fnv(s.key, std::strlen(s.key)); }

// Linear probing with backward-shift deletion: no tombstones, so a table
// that sees many logins over the years never slows down.  One slot always
// stays empty (`used` < n - 1 before an addition), so that both loops end
// at an empty slot; they are bounded by the table's size all the same.
template <class Slot, class Match>
int probe(Slot* t, int n, uint32_t& used, uint64_t h, Match match, bool add, bool& no_room) {
    no_room = false;
    int first_free = -1;
    // Starts at the key's home and wraps at the end: with 8 slots and a hash of 14 the order is 6,
    // 7, 0, 1 and so on.
    for (int k = 0, i = int(h % uint64_t(n)); k < n; ++k, i = (i + 1) % n) {
        if (t[i].state == kEmpty) {
            first_free = i;
            break;
        }
        if (match(t[i])) return i;
    }
    if (!add) return -1;
    // With 16 slots the fifteenth entry still goes in and the sixteenth is refused.
    if (first_free < 0 || used + 1 >= uint32_t(n)) {
        no_room = true;
        return -1;
    }
    // The slot comes back zeroed except for its state; callers recognise a new one by its empty
    // key or zero `seq` and must fill in the key before anything else is removed.
    std::memset(static_cast<void*>(&t[first_free]), 0, sizeof(Slot));
    t[first_free].state = kUsed;
    ++used;
    return first_free;
}

// Closes the gap at `i` by pulling later entries of the same run back into it. Afterwards index
// `i` may hold another entry and other entries may have moved too, so indexes and references taken
// earlier must be looked up again.
template <class Slot>
void remove_slot(Slot* t, int n, uint32_t& used, int i) {
    int j = i;
    for (int k = 1; k < n; ++k) {
        j = (j + 1) % n;
        if (t[j].state == kEmpty) break;
        const int home = int(slot_hash(t[j]) % uint64_t(n));
        // An entry whose home lies after the gap, up to its own place, must stay, or a search from
        // its home would miss it. With 8 slots, the gap at 6 and the entry at 1, home 7 stays,
        // while home 6 moves into the gap.
        const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (!between) {
            t[i] = t[j];
            i = j;
        }
    }
    // By now `i` is the last gap, not necessarily the slot the caller named.
    std::memset(static_cast<void*>(&t[i]), 0, sizeof(Slot));
    if (used > 0) --used;
}

// Cuts what does not fit and always closes with a zero byte. The callers here check the length
// first, so that two long names cannot become one.
void copy_text(char* out, std::size_t cap, const std::string& in) {
    std::size_t n = std::min(cap - 1, in.size());
    std::memcpy(out, in.data(), n);
    out[n] = '\0';
}

long total(const int16_t (&c)[kMaxProcesses]) {
    long n = 0;
    for (int16_t v : c) n += v;
    return n;
}

// Turns a span into the absolute real-time moment that pthread_mutex_timedlock expects. For 1.5 s
// at 10.7 s the nanoseconds reach 1.2 billion, and the carry makes it 12.2 s.
timespec deadline(double seconds) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    double whole;
    double frac = std::modf(seconds, &whole);
    ts.tv_sec += time_t(whole);
    ts.tv_nsec += long(frac * 1e9);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

}  // namespace

// The fixed part at the start of the memory file, followed by the three tables. All processes read
// it with the same struct, so a change to a field here or in a slot is a change of layout and
// needs a new kMagic.
struct Store::Layout {
    uint32_t magic;
    pthread_mutex_t mu;
    // The last number given to an entry; it is raised before use.
    uint64_t seq;
    uint32_t table_entries[256];  // entries per keyed table: an empty one is not scanned
    int32_t load[kMaxProcesses];  // connections of each process
    uint8_t running[kMaxProcesses];
    uint64_t accepts;  // connections taken by all processes so far
    // Filled from the front without gaps. Slots keep the index instead of the name, so a name must
    // not move.
    char profiles[kProfiles][kName];
    uint64_t generation[kProfiles][kGenerations];
    uint32_t counts_len[kProfiles];
    // Tells an empty text that was set from no text at all.
    uint8_t counts_set[kProfiles];
    char counts[kProfiles][kCountsText];
    NamedLock locks[kLocks];
    // The tables' sizes, slots in use and whether their filling was told.
    int32_t size[kTableKinds];
    uint32_t used[kTableKinds];
    uint8_t full_told[kTableKinds];
    WindowSlot windows[Store::kWindows];
    uint64_t offset[kTableKinds];  // of each table from the layout's start
};

namespace {
// Rounds up to a multiple of 64: 64 stays 64, 65 becomes 128.
constexpr std::size_t align_up(std::size_t n) { return (n + 63) & ~std::size_t(63); }

std::size_t layout_size(const Sizes& z, uint64_t (&offset)[kTableKinds]);
}  // namespace

// Addresses within this process's own mapping. Other processes may map the file elsewhere, which
// is why the file itself holds offsets.
struct Store::Tables {
    SessionSlot* sessions;
    EntrySlot* entries;
    CounterSlot* counters;
    int ns, ne, nc;
};

Store::Tables Store::tables() {
    char* base = reinterpret_cast<char*>(l_);
    return Tables{reinterpret_cast<SessionSlot*>(base + l_->offset[kSessionTable]),
                  reinterpret_cast<EntrySlot*>(base + l_->offset[kEntryTable]),
                  reinterpret_cast<CounterSlot*>(base + l_->offset[kCounterTable]),
                  l_->size[kSessionTable],
                  l_->size[kEntryTable],
                  l_->size[kCounterTable]};
}

namespace {
// Used by create() to lay out the file and by the constructor to check it, so both agree on where
// each table starts.
std::size_t layout_size(const Sizes& z, uint64_t (&offset)[kTableKinds]) {
    std::size_t at = align_up(sizeof(Store::Layout));
    offset[kSessionTable] = at;
    at = align_up(at + sizeof(SessionSlot) * std::size_t(z.sessions));
    offset[kEntryTable] = at;
    at = align_up(at + sizeof(EntrySlot) * std::size_t(z.entries));
    offset[kCounterTable] = at;
    return align_up(at + sizeof(CounterSlot) * std::size_t(z.counters));
}

// A refusal for want of room in table `t`: the first one since the table
// filled is to be logged; the table counts as filled until half of it is
// free again.
Got refused_full(Store::Layout* l, int t) {
    if (l->full_told[t]) return Got::Full;
    l->full_told[t] = 1;
    return Got::FullFirst;
}

void freed(Store::Layout* l, int t) {
    // To be called after removals. With 1000 slots the flag falls at 499 in use, not at 500, so a
    // table that hovers near its limit does not cause a log line for each refusal.
    if (l->full_told[t] && l->used[t] < uint32_t(l->size[t]) / 2) l->full_told[t] = 0;
}
}  // namespace

// Holds the store's mutex for a scope. The mutex is not recursive: a method that has a Guard must
// not call another one that takes it, only the helpers that expect it held.
class Store::Guard {
public:
    explicit Guard(Layout* l) : l_(l) { lock_shared_mutex(&l_->mu, nullptr); }
    ~Guard() { pthread_mutex_unlock(&l_->mu); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    Layout* l_;
};

// Shared lets threads of different processes use the mutex. Robust makes the death of a holder
// show up as EOWNERDEAD at the next lock; otherwise the waiters would hang.
void init_shared_mutex(pthread_mutex_t* m) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
}

// Without `until` it waits with no limit, otherwise up to that absolute time. Returns 0 when the
// mutex is held, else the error code, such as ETIMEDOUT.
int lock_shared_mutex(pthread_mutex_t* m, const timespec* until) {
    int rc = until ? pthread_mutex_timedlock(m, until) : pthread_mutex_lock(m);
    // Unless the mutex is marked consistent before its unlock, it becomes unusable for everyone.
    if (rc == EOWNERDEAD) {
        // The holder died: what it guarded is as it left it.
        pthread_mutex_consistent(m);
        rc = 0;
    }
    return rc;
}

// Makes the memory file and returns its descriptor, which the caller then owns. It is
// close-on-exec, so a program started by exec has it only if the starter arranges for that.
int Store::create(const Sizes& z) {
    for (int n : {z.sessions, z.entries, z.counters})
        if (n < kMinTableSize || n > (1 << 24)) throw std::runtime_error("table size out of range");
    uint64_t offset[kTableKinds];
    const std::size_t size = layout_size(z, offset);
    int fd = ::memfd_create("velkorn-shared", MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
    // The kernel fills the new length with zeros, which already makes every table empty.
    if (::ftruncate(fd, off_t(size)) != 0) {
        int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("ftruncate: ") + std::strerror(err));
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("mmap: ") + std::strerror(err));
    }
    auto* l = static_cast<Layout*>(p);  // zero-filled by the kernel
    init_shared_mutex(&l->mu);
    // All named locks are made ready here, before any has a name, so lock_id() only has to hand
    // out places.
    for (NamedLock& n : l->locks) init_shared_mutex(&n.mu);
    l->size[kSessionTable] = z.sessions;
    l->size[kEntryTable] = z.entries;
    l->size[kCounterTable] = z.counters;
    for (int t = 0; t < kTableKinds; ++t) l->offset[t] = offset[t];
    // Written after the sizes and offsets; the constructor refuses memory without it.
    l->magic = kMagic;
    ::munmap(p, size);
    // The memory outlives the mapping just removed, as long as a descriptor or another mapping
    // refers to it.
    return fd;
}

// Maps the file as process `index`, the position of this process in all the per-process arrays.
// The descriptor is not closed here and stays with the caller.
Store::Store(int fd, int index) : index_(index) {
    if (index < 0 || index >= kMaxProcesses) throw std::runtime_error("process index out of range");
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw std::runtime_error(std::string("fstat: ") + std::strerror(errno));
    size_ = std::size_t(st.st_size);
    // Checked before the mapping is read, because access past the end of a file that is too short
    // would kill the process.
    if (size_ < sizeof(Layout)) throw std::runtime_error("not a store of this server version");
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) throw std::runtime_error(std::string("mmap: ") + std::strerror(errno));
    l_ = static_cast<Layout*>(p);
    uint64_t offset[kTableKinds];
    // The magic comes first, since the sizes have a meaning only in a matching layout. The sizes
    // must then lead to exactly the length of the file.
    if (l_->magic != kMagic ||
        layout_size(Sizes{l_->size[kSessionTable], l_->size[kEntryTable], l_->size[kCounterTable]},
                    offset) != size_) {
        ::munmap(p, size_);
        // A constructor that throws gets no destructor call, hence the unmapping by hand just
        // above.
        l_ = nullptr;
        throw std::runtime_error("not a store of this server version");
    }
}

Store::~Store() {
    // Only the mapping goes. The counts of this process stay in the store until reset_process()
    // runs under the same index.
    if (l_) ::munmap(l_, size_);
}

Sizes Store::sizes() const {
    // Read without the mutex: the sizes are written in create() and not changed afterwards.
    return Sizes{l_->size[kSessionTable], l_->size[kEntryTable], l_->size[kCounterTable]};
}

// Index of a profile, claiming a free place when `add`; -1 when it is unknown, has a name that
// does not fit, or finds no place. The mutex must be held.
int Store::profile_slot(const std::string& profile, bool add) {
    for (int i = 0; i < kProfiles; ++i) {
        // Places are filled in order and stay filled, so the first free one ends the search.
        if (l_->profiles[i][0] == '\0') {
            if (!add || profile.empty() || profile.size() >= kName) return -1;
            copy_text(l_->profiles[i], kName, profile);
            return i;
        }
        if (profile == l_->profiles[i]) return i;
    }
    return -1;
}

namespace {
void drop_holder_count(EntrySlot* t, int n, uint32_t& used, uint32_t (&per_table)[256],
                       uint8_t profile, int64_t holder);
}  // namespace

// An entry of the documents in edit goes, with its count of its holder's.
void Store::remove_edit_entry(int i) {
    Tables t = tables();
    // A copy, not a reference: remove_slot() may put another entry in this place, and the holder
    // is still needed below.
    const EntrySlot e = t.entries[i];
    remove_slot(t.entries, t.ne, l_->used[kEntryTable], i);
    --l_->table_entries[e.table];
    // Other tables and float values have no holder's count, so this function serves to remove
    // entries of any table.
    if (e.table == kEditLocks && !e.is_float)
        drop_holder_count(t.entries, t.ne, l_->used[kEntryTable], l_->table_entries, e.profile,
                          e.i);
    freed(l_, kEntryTable);
}

// Expects the mutex to be held and the ended sessions to be removed or marked already; `out`, when
// given, receives what was freed.
void Store::free_edits_without_session(const std::vector<std::pair<uint8_t, int64_t>>& users,
                                       std::vector<Freed>* out) {
    // The documents in edit of users left without a session are free again,
    // as the end of their last session frees them.
    Tables t = tables();
    for (const auto& [p, uid] : users) {
        bool has = false;
        for (int i = 0; i < t.ns && !has; ++i) {
            const SessionSlot& s = t.sessions[i];
            // A session marked as ended does not keep the user's documents, even while it still
            // has connections.
            has = s.state == kUsed && s.profile == p && s.uid == uid && s.last != kEnded;
        }
        if (has || l_->table_entries[kEditLocks] == 0) continue;
        for (int i = 0, k = 0; i < t.ne && k < t.ne; ++k) {
            const EntrySlot& e = t.entries[i];
            if (e.state == kUsed && e.table == kEditLocks && e.profile == p && !e.is_float &&
                e.i == uid) {
                // Recorded before the removal, after which `e` may refer to another entry.
                if (out) out->push_back(Freed{l_->profiles[p], e.key, uid});
                remove_edit_entry(i);
                continue;  // the slot holds a shifted entry now
            }
            ++i;
        }
    }
}

// Takes back what an earlier process of this index held when it went: its connections and its
// counted units. It must run before this process counts anything of its own.
void Store::reset_process() {
    Guard g(l_);
    Tables t = tables();
    std::vector<std::pair<uint8_t, int64_t>> ended;
    // Each step either moves on or removes an entry: at most twice the size.
    for (int i = 0, k = 0; i < t.ns && k < 2 * t.ns; ++k) {
        SessionSlot& s = t.sessions[i];
        if (s.state == kUsed && s.conns[index_] != 0) {
            s.conns[index_] = 0;
            // Only a session without a time-out ends with its last connection; one with a time-out
            // is left to sweep().
            if (s.last == kNoActivity && total(s.conns) == 0) {
                ended.push_back({s.profile, s.uid});
                remove_slot(t.sessions, t.ns, l_->used[kSessionTable], i);
                freed(l_, kSessionTable);
                continue;  // the slot holds a shifted entry now
            }
        }
        ++i;
    }
    free_edits_without_session(ended);
    for (int i = 0, k = 0; i < t.nc && k < 2 * t.nc; ++k) {
        CounterSlot& c = t.counters[i];
        // Buckets and address records belong to no process and stay as they are.
        if (c.state == kUsed && !c.bucket && c.held[index_] != 0) {
            c.held[index_] = 0;
            if (total(c.held) == 0) {
                remove_slot(t.counters, t.nc, l_->used[kCounterTable], i);
                freed(l_, kCounterTable);
                continue;
            }
        }
        ++i;
    }
}

// ---- sessions

namespace {
int find_session(SessionSlot* t, int n, uint32_t& used, int prof, const SessionKey& k, bool add,
                 bool& no_room) {
    no_room = false;
    // An id that is too long is refused, not cut, as two cut ids could match. `no_room` stays
    // false, so this is not taken for a full table.
    if (prof < 0 || k.sid.size() >= std::size_t(kSid)) return -1;
    const auto p = uint8_t(prof);
    int i = probe(
        t, n, used, session_hash(p, k.uid, k.sid.c_str()),
        [&](const SessionSlot& s) { return s.profile == p && s.uid == k.uid && k.sid == s.sid; },
        add, no_room);
    // An empty sid marks a slot that probe() has just made. Its identity is filled in at once
    // because slot_hash() reads it at the next removal.
    if (i >= 0 && add && t[i].sid[0] == '\0') {
        SessionSlot& s = t[i];
        s.profile = p;
        s.uid = k.uid;
        copy_text(s.sid, kSid, k.sid);
        s.last = kNoActivity;
    }
    return i;
}
}  // namespace

// Uses the local `t` of the calling method and needs the mutex held.
#define VK_FIND_SESSION(prof, key, add, no_room) \
    find_session(t.sessions, t.ns, l_->used[kSessionTable], prof, key, add, no_room)

Got Store::enter_session(const SessionKey& k, double now, double timeout, bool new_connection,
                         long max_per_user) {
    Guard g(l_);
    Tables t = tables();
    const int prof = profile_slot(k.profile, true);
    bool no_room = false;
    // Looks without adding first, so that the limit per user is checked before a slot is taken.
    int i = VK_FIND_SESSION(prof, k, false, no_room);
    if (i < 0 && prof >= 0 && max_per_user > 0) {
        // A new session: the user's others, and the one of them that has
        // rested longest without a connection.
        long mine = 0;
        int idle = -1;
        for (int j = 0; j < t.ns; ++j) {
            const SessionSlot& s = t.sessions[j];
            if (s.state != kUsed || s.profile != prof || s.uid != k.uid) continue;
            ++mine;
            if (total(s.conns) == 0 && (idle < 0 || s.last < t.sessions[idle].last)) idle = j;
        }
        // With a limit of 3 and three sessions, the idle one that rested longest makes room for
        // the new one; if all three have connections, the new one is refused.
        if (mine >= max_per_user) {
            if (idle < 0) return Got::Cap;
            remove_slot(t.sessions, t.ns, l_->used[kSessionTable], idle);
        }
    }
    if (i < 0) i = VK_FIND_SESSION(prof, k, true, no_room);
    // Without `no_room` the profile or the session id was not acceptable; that gives Full but does
    // not count as the table filling up.
    if (i < 0) return no_room ? refused_full(l_, kSessionTable) : Got::Full;
    SessionSlot& s = t.sessions[i];
    // A negative time-out leaves `last` alone, so a new session then keeps kNoActivity and lives
    // by its connections.
    if (timeout >= 0) {
        s.last = now;
        s.timeout = timeout;
    }
    // Stops at the largest int16_t instead of wrapping to a negative count.
    if (new_connection && s.conns[index_] < INT16_MAX) ++s.conns[index_];
    return Got::Ok;
}

std::optional<SessionState> Store::find(const SessionKey& k) {
    Guard g(l_);
    Tables t = tables();
    bool no_room;
    int i = VK_FIND_SESSION(profile_slot(k.profile, false), k, false, no_room);
    if (i < 0) return std::nullopt;
    const SessionSlot& s = t.sessions[i];
    // A copy made under the mutex. An ended session that is not removed yet is found as well, with
    // kEnded as its `last`.
    return SessionState{s.last, s.timeout, total(s.conns)};
}

void Store::touch(const SessionKey& k, double now) {
    Guard g(l_);
    Tables t = tables();
    bool no_room;
    int i = VK_FIND_SESSION(profile_slot(k.profile, false), k, false, no_room);
    // A session without a time-out keeps its mark; a time in its place would turn it into one that
    // expires.
    if (i >= 0 && t.sessions[i].last != kNoActivity) t.sessions[i].last = now;
}

void Store::end(const SessionKey& k) {
    Guard g(l_);
    Tables t = tables();
    bool no_room;
    int i = VK_FIND_SESSION(profile_slot(k.profile, false), k, false, no_room);
    // Only marks the session; release() or sweep() removes it later. One without a time-out is
    // left to its connections.
    if (i >= 0 && t.sessions[i].last != kNoActivity) t.sessions[i].last = kEnded;
}

// Gives back one connection if asked and removes the session if it is over. True means that it is
// gone, also when it was not there to begin with.
bool Store::release(const SessionKey& k, double now, bool connection) {
    Guard g(l_);
    Tables t = tables();
    bool no_room;
    int i = VK_FIND_SESSION(profile_slot(k.profile, false), k, false, no_room);
    if (i < 0) return true;
    SessionSlot& s = t.sessions[i];
    if (connection && s.conns[index_] > 0) --s.conns[index_];
    bool gone;
    if (s.last == kNoActivity)
        gone = total(s.conns) == 0;
    else
        // A session with a time-out lives until it; its connections do not
        // keep it (as in one process).
        gone = s.last == kEnded || s.last + s.timeout <= now;
    if (gone) {
        remove_slot(t.sessions, t.ns, l_->used[kSessionTable], i);
        freed(l_, kSessionTable);
    }
    return gone;
}

// Answers for all keys under one hold of the mutex, in the order of the keys. A session past its
// time-out still counts as alive until it is removed.
std::vector<bool> Store::alive(const std::vector<SessionKey>& keys) {
    std::vector<bool> out(keys.size(), false);
    Guard g(l_);
    Tables t = tables();
    for (std::size_t n = 0; n < keys.size(); ++n) {
        bool no_room;
        const int i =
            VK_FIND_SESSION(profile_slot(keys[n].profile, false), keys[n], false, no_room);
        out[n] = i >= 0 && t.sessions[i].last != kEnded;
    }
    return out;
}

#undef VK_FIND_SESSION

std::vector<SessionKey> Store::sweep(double now, std::vector<Freed>* freed_edits) {
    Guard g(l_);
    Tables t = tables();
    std::vector<SessionKey> out;
    std::vector<std::pair<uint8_t, int64_t>> ended;
    for (int i = 0, k = 0; i < t.ns && k < 2 * t.ns; ++k) {
        const SessionSlot& s = t.sessions[i];
        // An ended session waits for its last connection to go, one with a time-out goes by time
        // alone, and one with kNoActivity is not touched here.
        const bool past = s.state == kUsed && s.last != kNoActivity &&
                          (s.last == kEnded ? total(s.conns) == 0 : s.last + s.timeout <= now);
        if (past) {
            // Copied out before the removal changes what `s` refers to.
            out.push_back(SessionKey{l_->profiles[s.profile], s.uid, s.sid});
            ended.push_back({s.profile, s.uid});
            remove_slot(t.sessions, t.ns, l_->used[kSessionTable], i);
            continue;
        }
        ++i;
    }
    freed(l_, kSessionTable);
    // Runs after all removals, so a user with another session left keeps the documents in edit.
    free_edits_without_session(ended, freed_edits);
    return out;
}

bool Store::user_has_session(const std::string& profile, int64_t uid) {
    Guard g(l_);
    Tables t = tables();
    const int p = profile_slot(profile, false);
    if (p < 0) return false;
    // A scan, because the hash includes the session id, which is not known here.
    for (int i = 0; i < t.ns; ++i) {
        const SessionSlot& s = t.sessions[i];
        if (s.state == kUsed && s.profile == p && s.uid == uid && s.last != kEnded) return true;
    }
    return false;
}

long Store::user_connections_elsewhere(const std::string& profile, int64_t uid) {
    Guard g(l_);
    Tables t = tables();
    const int p = profile_slot(profile, false);
    if (p < 0) return 0;
    long n = 0;
    for (int i = 0; i < t.ns; ++i) {
        const SessionSlot& s = t.sessions[i];
        if (s.state != kUsed || s.profile != p || s.uid != uid) continue;
        for (int q = 0; q < kMaxProcesses; ++q)
            if (q != index_) n += s.conns[q];
    }
    return n;
}

// ---- keyed tables

namespace {
// The count of documents in edit of a holder: an entry of its own table.
constexpr uint8_t kEditCounts = 255;

// Finds or adds an entry and, for a new one, fills in its key, counts it for its table and numbers
// it. An entry that exists keeps its number and so its place in the order.
int entry_probe(EntrySlot* t, int n, uint32_t& used, uint32_t (&per_table)[256], uint64_t& seq,
                uint8_t table, uint8_t profile, int64_t key, bool add, bool& no_room) {
    int i = probe(
        t, n, used, entry_hash(table, profile, key),
        [&](const EntrySlot& e) {
            return e.table == table && e.profile == profile && e.key == key;
        },
        add, no_room);
    if (i >= 0 && t[i].seq == 0) {  // new: its place in the order
        EntrySlot& e = t[i];
        ++per_table[table];
        e.table = table;
        e.profile = profile;
        e.key = key;
        e.seq = ++seq;
    }
    return i;
}

void drop_holder_count(EntrySlot* t, int n, uint32_t& used, uint32_t (&per_table)[256],
                       uint8_t profile, int64_t holder) {
    bool no_room;
    uint64_t seq = 0;
    const int c =
        entry_probe(t, n, used, per_table, seq, kEditCounts, profile, holder, false, no_room);
    if (c < 0) return;
    // The last document of a holder takes the count entry with it. That removal can shift other
    // entries, so the caller's indexes are stale afterwards.
    if (--t[c].i <= 0) {
        remove_slot(t, n, used, c);
        --per_table[kEditCounts];
    }
}
}  // namespace

int Store::entry_slot(int table, const std::string& profile, int64_t key, bool add, bool& no_room) {
    no_room = false;
    // Adding an entry also claims a place for its profile. If that fails, `no_room` stays false
    // and put_entry answers Full without the first-time notice.
    const int p = profile_slot(profile, add);
    if (p < 0) return -1;
    Tables t = tables();
    return entry_probe(t.entries, t.ne, l_->used[kEntryTable], l_->table_entries, l_->seq,
                       uint8_t(table), uint8_t(p), key, add, no_room);
}

std::optional<Value> Store::get(int table, const std::string& profile, int64_t key) {
    Guard g(l_);
    bool no_room;
    const int i = entry_slot(table, profile, key, false, no_room);
    if (i < 0) return std::nullopt;
    const EntrySlot& e = tables().entries[i];
    return Value{e.is_float != 0, e.i, e.f};
}

Got Store::put_entry(int table, const std::string& profile, int64_t key, const Value& v) {
    Guard g(l_);
    Tables t = tables();
    bool no_room;
    int i = entry_slot(table, profile, key, true, no_room);
    if (i < 0) return no_room ? refused_full(l_, kEntryTable) : Got::Full;
    EntrySlot& e = t.entries[i];
    // A new slot is zeroed, so a zero here means that no holder has been counted for it yet.
    const bool counted = table == kEditLocks && !e.is_float && e.i != 0;
    // Needed for a new entry or a change of holder. When a document goes from user 3 to user 5,
    // the count of 5 rises first and that of 3 falls after, so a lack of room leaves the old state
    // whole.
    if (table == kEditLocks && (!counted || e.i != v.i) && !v.is_float) {
        // The holder's count of documents in edit goes with the entry.
        const int c = entry_probe(t.entries, t.ne, l_->used[kEntryTable], l_->table_entries,
                                  l_->seq, kEditCounts, e.profile, v.i, true, no_room);
        if (c < 0) {
            // An entry just made must go again if its holder's count found no room; one that
            // existed stays with its old holder.
            if (!counted) remove_edit_entry(i);
            return refused_full(l_, kEntryTable);
        }
        ++t.entries[c].i;
        if (counted)
            drop_holder_count(t.entries, t.ne, l_->used[kEntryTable], l_->table_entries, e.profile,
                              e.i);
        // Slots may have moved: find the entry again.
        i = entry_slot(table, profile, key, false, no_room);
    }
    EntrySlot& f = t.entries[i];
    f.is_float = v.is_float;
    f.i = v.i;
    f.f = v.f;
    return Got::Ok;
}

long Store::count_value(int table, const std::string& profile, int64_t value) {
    Guard g(l_);
    if (table == kEditLocks) {
        bool no_room;
        // The number is kept as an entry whose key is the holder, so this is a single lookup; the
        // other tables are scanned below.
        const int c = entry_slot(kEditCounts, profile, value, false, no_room);
        return c < 0 ? 0 : long(tables().entries[c].i);
    }
    Tables t = tables();
    const int p = profile_slot(profile, false);
    if (p < 0) return 0;
    long n = 0;
    for (int i = 0; i < t.ne; ++i) {
        const EntrySlot& e = t.entries[i];
        n += e.state == kUsed && e.table == table && e.profile == p && !e.is_float && e.i == value;
    }
    return n;
}

bool Store::erase(int table, const std::string& profile, int64_t key) {
    Guard g(l_);
    bool no_room;
    const int i = entry_slot(table, profile, key, false, no_room);
    if (i < 0) return false;
    // Serves every table; the holder's count is adjusted only for documents in edit.
    remove_edit_entry(i);
    return true;
}

long Store::table_total(int table) {
    Guard g(l_);
    return long(l_->table_entries[uint8_t(table)]);
}

std::vector<std::pair<std::string, std::pair<int64_t, Value>>> Store::items(
    int table, const std::string& profile) {
    std::vector<std::pair<uint64_t, std::pair<std::string, std::pair<int64_t, Value>>>> found;
    {
        // The mutex is held only while the entries are copied; the sort below does not make other
        // processes wait.
        Guard g(l_);
        Tables t = tables();
        // -1 stands for all profiles when the name is empty, while an unknown name gives an empty
        // list.
        const int p = profile.empty() ? -1 : profile_slot(profile, false);
        if ((!profile.empty() && p < 0) || l_->table_entries[uint8_t(table)] == 0) return {};
        for (int i = 0; i < t.ne; ++i) {
            const EntrySlot& e = t.entries[i];
            if (e.state != kUsed || e.table != table || (p >= 0 && e.profile != p)) continue;
            found.push_back(
                {e.seq, {l_->profiles[e.profile], {e.key, Value{e.is_float != 0, e.i, e.f}}}});
        }
    }
    // The slots lie in hash order; the sequence numbers bring back the order of insertion, as in a
    // Python dict.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, std::pair<int64_t, Value>>> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// ---- counts

namespace {
// Matches by the key text alone and not by the kind of slot, so one key must serve only one of
// counts, buckets or records.
int counter_probe(CounterSlot* t, int n, uint32_t& used, const std::string& key, bool add,
                  bool& no_room) {
    int i = probe(
        t, n, used, fnv(key.data(), key.size()), [&](const CounterSlot& c) { return key == c.key; },
        add, no_room);
    if (i >= 0 && t[i].key[0] == '\0') copy_text(t[i].key, kKey, key);
    return i;
}
}  // namespace

Got Store::take_count(const std::string& key, long cap) { return take_counts(key, 1, cap); }

// Takes all `n` or nothing, measured against the sum over all processes: with 8 held, a cap of 10
// refuses 3 and takes nothing.
Got Store::take_counts(const std::string& key, long n, long cap) {
    if (key.size() >= std::size_t(kKey)) return Got::Cap;
    Guard g(l_);
    Tables t = tables();
    bool no_room;
    int i = counter_probe(t.counters, t.nc, l_->used[kCounterTable], key, true, no_room);
    if (i < 0) return refused_full(l_, kCounterTable);
    CounterSlot& c = t.counters[i];
    if (total(c.held) + n > cap || c.held[index_] + n > INT16_MAX) {
        // A sum of zero here means a slot without any units, which would only fill the table.
        if (total(c.held) == 0) remove_slot(t.counters, t.nc, l_->used[kCounterTable], i);
        return Got::Cap;
    }
    c.held[index_] = static_cast<int16_t>(c.held[index_] + n);
    return Got::Ok;
}

void Store::give_counts(const std::string& key, long n) {
    if (key.size() >= std::size_t(kKey)) return;
    Guard g(l_);
    Tables t = tables();
    bool no_room;
    int i = counter_probe(t.counters, t.nc, l_->used[kCounterTable], key, false, no_room);
    if (i < 0) return;
    CounterSlot& c = t.counters[i];
    // A process gives back only from its own share, and not below zero, so a surplus return cannot
    // lower the count of another.
    c.held[index_] = static_cast<int16_t>(std::max<long>(0, c.held[index_] - n));
    if (total(c.held) == 0) {
        remove_slot(t.counters, t.nc, l_->used[kCounterTable], i);
        freed(l_, kCounterTable);
    }
}

void Store::give(const std::string& key) { give_counts(key, 1); }

long Store::held(const std::string& key) {
    if (key.size() >= std::size_t(kKey)) return 0;
    Guard g(l_);
    Tables t = tables();
    bool no_room;
    int i = counter_probe(t.counters, t.nc, l_->used[kCounterTable], key, false, no_room);
    return i < 0 ? 0 : total(t.counters[i].held);
}

// Takes one token from the bucket of `key`. Ok means that there was one, Cap that the caller has
// to wait.
Got Store::rate(const std::string& key, double rate, double burst, double now) {
    if (key.size() >= std::size_t(kKey)) return Got::Cap;
    Guard g(l_);
    Tables t = tables();
    bool no_room;
    int i = counter_probe(t.counters, t.nc, l_->used[kCounterTable], key, true, no_room);
    if (i < 0) {
        // Buckets that have filled up again are the same as new ones.
        for (int j = 0, k = 0; j < t.nc && k < 2 * t.nc; ++k) {
            const CounterSlot& c = t.counters[j];
            // With 2 tokens at time 10, a rate of 1 and a burst of 5, the bucket is full again at
            // 13 and can go.
            if (c.state == kUsed && c.bucket == kBucket &&
                c.tokens + (now - c.at) * c.rate >= c.burst) {
                remove_slot(t.counters, t.nc, l_->used[kCounterTable], j);
                continue;
            }
            ++j;
        }
        freed(l_, kCounterTable);
        i = counter_probe(t.counters, t.nc, l_->used[kCounterTable], key, true, no_room);
        if (i < 0) return refused_full(l_, kCounterTable);
    }
    CounterSlot& b = t.counters[i];
    // A new slot starts with a full bucket, so a first burst passes at once.
    if (b.bucket != kBucket) {
        b.bucket = kBucket;
        b.tokens = burst;
        b.at = now;
    }
    // Set at each call, so changed limits also apply to buckets that exist.
    b.rate = rate;
    b.burst = burst;
    // With 1 token, a rate of 2 and 3 seconds gone there are 7, or `burst` if that is less. A
    // clock set back adds nothing rather than taking tokens away.
    b.tokens = std::min(burst, b.tokens + std::max(0.0, now - b.at) * rate);
    b.at = now;
    // The refill is already stored, so fractions of a token add up over refused calls.
    if (b.tokens < 1.0) return Got::Cap;
    b.tokens -= 1.0;
    return Got::Ok;
}

namespace {
// The record of `key`, made when `add` (a full table first forgets the
// records that keep nothing: no refusal within `forget`, no hold); -1
// when there is none or no room.
int record_slot(CounterSlot* t, int n, uint32_t& used, const std::string& key, bool add, double now,
                double forget, bool& purged) {
    bool no_room;
    int i = counter_probe(t, n, used, key, add, no_room);
    if (i >= 0 || !add || !no_room) return i;
    for (int j = 0, k = 0; j < n && k < 2 * n; ++k) {
        const CounterSlot& c = t[j];
        // In a record `rate` holds the end of the hold, so a record goes only when both its
        // refusals are old and its hold is over.
        if (c.state == kUsed && c.bucket == kRecord && now - c.at > forget && c.rate <= now) {
            remove_slot(t, n, used, j);
            continue;
        }
        ++j;
    }
    // Tells the caller to run freed(), which needs the layout and not just the table.
    purged = true;
    return counter_probe(t, n, used, key, true, no_room);
}
}  // namespace

long Store::login_refusal(const std::string& key, bool refused, double now, double forget,
                          bool* first_full) {
    // The result is the number of refusals so far with this one, 0 after a login that was
    // accepted, and -1 when the refusal could not be recorded.
    if (key.size() >= std::size_t(kKey)) return -1;
    Guard g(l_);
    Tables t = tables();
    bool purged = false;
    int i =
        record_slot(t.counters, t.nc, l_->used[kCounterTable], key, refused, now, forget, purged);
    if (purged) freed(l_, kCounterTable);
    if (i < 0) {
        if (!refused) return 0;
        const Got got = refused_full(l_, kCounterTable);
        if (first_full) *first_full = got == Got::FullFirst;
        return -1;
    }
    CounterSlot& c = t.counters[i];
    if (c.bucket != kRecord) {
        c.bucket = kRecord;
        c.tokens = 0;
        c.at = now;
        c.rate = 0;
    }
    if (!refused) {
        c.tokens = 0;
        // A hold that still runs keeps the record; only the count of refusals has been cleared.
        if (c.rate <= now) {
            remove_slot(t.counters, t.nc, l_->used[kCounterTable], i);
            freed(l_, kCounterTable);
        }
        return 0;
    }
    // A long enough pause starts the count anew: with `forget` at 600, a refusal at 701 after one
    // at 100 counts as the first.
    if (now - c.at > forget) c.tokens = 0;
    c.at = now;
    c.tokens += 1;
    return long(c.tokens);
}

bool Store::hold_address(const std::string& key, double until, double now, double forget) {
    if (key.size() >= std::size_t(kKey)) return false;
    Guard g(l_);
    Tables t = tables();
    // A time that is not in the future lifts the hold; no record is made for that.
    const bool hold = until > now;
    bool purged = false;
    int i = record_slot(t.counters, t.nc, l_->used[kCounterTable], key, hold, now, forget, purged);
    if (purged) freed(l_, kCounterTable);
    // Lifting a hold that does not exist is a success; setting one without room is a failure.
    if (i < 0) return !hold;
    CounterSlot& c = t.counters[i];
    if (c.bucket != kRecord) {
        c.bucket = kRecord;
        c.tokens = 0;
        c.at = now;
    }
    c.rate = hold ? until : 0;
    // Without a hold and without refusals the record says nothing any more.
    if (!hold && c.tokens == 0) {
        remove_slot(t.counters, t.nc, l_->used[kCounterTable], i);
        freed(l_, kCounterTable);
    }
    return true;
}

double Store::address_held_until(const std::string& key) {
    if (key.size() >= std::size_t(kKey)) return 0;
    Guard g(l_);
    Tables t = tables();
    bool no_room;
    const int i = counter_probe(t.counters, t.nc, l_->used[kCounterTable], key, false, no_room);
    // The end of the hold as stored, which may lie in the past; the caller compares it with the
    // time. 0 means no hold.
    return i < 0 || t.counters[i].bucket != kRecord ? 0.0 : t.counters[i].rate;
}

long Store::login_refusals(const std::string& key, double now, double forget) {
    if (key.size() >= std::size_t(kKey)) return 0;
    Guard g(l_);
    Tables t = tables();
    bool no_room;
    const int i = counter_probe(t.counters, t.nc, l_->used[kCounterTable], key, false, no_room);
    // Old refusals read as none, but the record stays; this method changes nothing.
    if (i < 0 || t.counters[i].bucket != kRecord || now - t.counters[i].at > forget) return 0;
    return long(t.counters[i].tokens);
}

Got Store::window(const std::string& key, double now, long limit, double window) {
    if (key.empty() || key.size() >= std::size_t(kName)) return Got::Full;
    Guard g(l_);
    WindowSlot* w = nullptr;
    // Runs past a free slot, since the key may stand further on; stopping there could give one key
    // two windows.
    for (WindowSlot& slot : l_->windows) {
        if (key == slot.key) {
            w = &slot;
            break;
        }
        if (!w && slot.key[0] == '\0') w = &slot;  // the first free one, unless the key follows
    }
    if (!w) return Got::Full;
    if (w->key[0] == '\0') {
        copy_text(w->key, kName, key);
        // So far back that the test below opens the first window at `now`.
        w->start = -1e18;
        w->used = w->skipped = w->ended_skipped = 0;
    }
    w->length = window;
    if (now - w->start >= window) {
        w->start = now;
        w->used = 0;
        // What the finished window refused is set aside for window_skipped(). With a limit of 3,
        // five events leave 2 here once the next window opens.
        w->ended_skipped += w->skipped;
        w->skipped = 0;
    }
    if (w->used >= limit) {
        ++w->skipped;
        return Got::Cap;
    }
    ++w->used;
    return Got::Ok;
}

long Store::window_skipped(const std::string& key, double now) {
    Guard g(l_);
    for (WindowSlot& w : l_->windows) {
        if (key != w.key) continue;
        // A window can run out with no further event to close it, so its refusals are moved here
        // as well.
        if (now - w.start >= w.length) {
            w.ended_skipped += w.skipped;
            w.skipped = 0;
        }
        const long n = w.ended_skipped;
        // Cleared with the report, so each refusal is told once.
        w.ended_skipped = 0;
        return n;
    }
    return 0;
}

// ---- generations and counts text

uint64_t Store::generation(const std::string& profile, int kind) {
    if (kind < 0 || kind >= kGenerations) return 0;
    Guard g(l_);
    const int p = profile_slot(profile, false);
    // 0 also stands for a profile that the store does not know yet.
    return p < 0 ? 0 : l_->generation[p][kind];
}

void Store::bump_generation(const std::string& profile, int kind) {
    if (kind < 0 || kind >= kGenerations) return;
    Guard g(l_);
    // Adds an unknown profile, so that a change is not lost when it comes before any other use of
    // the profile.
    const int p = profile_slot(profile, true);
    if (p >= 0) ++l_->generation[p][kind];
}

bool Store::set_counts(const std::string& profile, const std::string& text) {
    Guard g(l_);
    const int p = profile_slot(profile, true);
    if (p < 0) return false;
    if (text.size() >= std::size_t(kCountsText)) {
        // A text that does not fit withdraws the old one too, so readers get none instead of an
        // outdated one.
        l_->counts_set[p] = 0;
        return false;
    }
    // No zero byte is added; the length stored next marks the end.
    std::memcpy(l_->counts[p], text.data(), text.size());
    l_->counts_len[p] = uint32_t(text.size());
    l_->counts_set[p] = 1;
    return true;
}

std::optional<std::string> Store::counts(const std::string& profile) {
    Guard g(l_);
    const int p = profile_slot(profile, false);
    if (p < 0 || !l_->counts_set[p]) return std::nullopt;
    return std::string(l_->counts[p], l_->counts_len[p]);
}

// ---- connections of the processes

// Each process writes only its own two numbers and the others merely read
// them to share out new connections: single atomic loads and stores, no
// mutex (the connector sets its load on every pass of its loop).

void Store::set_running(bool running) {
    // The load is cleared before the flag is published. A process that sees the flag through its
    // acquiring load then sees this 0 or a newer number, not one left by a predecessor.
    __atomic_store_n(&l_->load[index_], 0, __ATOMIC_RELAXED);
    __atomic_store_n(&l_->running[index_], uint8_t(running), __ATOMIC_RELEASE);
}

void Store::set_load(long connections) {
    // Written only when it changed: the numbers of all processes share a
    // cache line, which a store on every pass would take from the others.
    const int32_t v = int32_t(std::min<long>(connections, INT32_MAX));
    if (__atomic_load_n(&l_->load[index_], __ATOMIC_RELAXED) != v)
        __atomic_store_n(&l_->load[index_], v, __ATOMIC_RELAXED);
}

void Store::count_accept() { __atomic_add_fetch(&l_->accepts, 1, __ATOMIC_RELAXED); }

uint64_t Store::accepts() { return __atomic_load_n(&l_->accepts, __ATOMIC_RELAXED); }

// True unless another running process has strictly fewer connections: with 5 here, others at 5 and
// 7 give true, one at 4 gives false. With equal loads each may take the connection.
bool Store::least_loaded(long mine) {
    for (int q = 0; q < kMaxProcesses; ++q)
        if (q != index_ && __atomic_load_n(&l_->running[q], __ATOMIC_ACQUIRE) &&
            __atomic_load_n(&l_->load[q], __ATOMIC_RELAXED) < mine)
            return false;
    return true;
}

int Store::serving() {
    int n = 0;
    for (int q = 0; q < kMaxProcesses; ++q)
        n += q == index_ || __atomic_load_n(&l_->running[q], __ATOMIC_ACQUIRE) != 0;
    return n;
}

// ---- named locks

int Store::lock_id(const std::string& name) {
    if (name.empty() || name.size() >= std::size_t(kName)) return -1;
    Guard g(l_);
    for (int i = 0; i < kLocks; ++i) {
        NamedLock& n = l_->locks[i];
        // Names are filled in from the front, so the first unused place proves that the name is
        // new.
        if (!n.used) {
            copy_text(n.name, kName, name);
            n.used = 1;
            return i;
        }
        if (name == n.name) return i;
    }
    return -1;
}

// `id` must come from lock_id(), as it is not checked. The store's mutex is not involved, so a
// long wait here does not hold up the tables.
bool Store::lock(int id, double timeout) {
    if (timeout < 0) return lock_shared_mutex(&l_->locks[id].mu, nullptr) == 0;
    const timespec until = deadline(timeout);
    return lock_shared_mutex(&l_->locks[id].mu, &until) == 0;
}

bool Store::try_lock(int id) {
    int rc = pthread_mutex_trylock(&l_->locks[id].mu);
    // The same treatment of a dead holder as in lock_shared_mutex(); trylock takes the mutex in
    // that case too.
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&l_->locks[id].mu);
        rc = 0;
    }
    return rc == 0;
}

// A robust mutex belongs to the thread that took it, so that same thread has to unlock it.
void Store::unlock(int id) { pthread_mutex_unlock(&l_->locks[id].mu); }

}  // namespace kvq::shared
