// The store of the server processes (see sharedstore.h).
#include "processes/sharedstore.h"

#include <sys/mman.h>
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

constexpr uint32_t kMagic = 0x766b7332;  // layout version of the store
constexpr int kProfiles = 16;
constexpr int kName = 64;
constexpr int kSessions = 8192;
constexpr int kEntries = 8192;
constexpr int kCounters = 2048;
constexpr int kCountsText = 8192;
constexpr int kLocks = 64;
constexpr int kSid = 48;
constexpr int kKey = 96;

enum : uint8_t { kEmpty = 0, kUsed = 1 };

struct SessionSlot {
    uint8_t state;
    uint8_t profile;
    int64_t uid;
    char sid[kSid];
    double last;
    double timeout;
    int16_t conns[kMaxProcesses];
};

struct EntrySlot {
    uint8_t state;
    uint8_t table;
    uint8_t profile;
    uint8_t is_float;
    int64_t key;
    int64_t i;
    double f;
    uint64_t seq;
};

struct CounterSlot {
    uint8_t state;
    char key[kKey];
    int16_t held[kMaxProcesses];
};

struct NamedLock {
    uint8_t used;
    char name[kName];
    pthread_mutex_t mu;
};

uint64_t fnv(const void* p, std::size_t n, uint64_t h = 1469598103934665603ull) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    return h;
}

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

uint64_t slot_hash(const SessionSlot& s) { return session_hash(s.profile, s.uid, s.sid); }
uint64_t slot_hash(const EntrySlot& s) { return entry_hash(s.table, s.profile, s.key); }
uint64_t slot_hash(const CounterSlot& s) { return fnv(s.key, std::strlen(s.key)); }

// Linear probing with backward-shift deletion: no tombstones, so a table
// that sees many logins over the years never slows down.
template <class Slot, int N, class Match>
int probe(Slot (&t)[N], uint64_t h, Match match, bool add) {
    int first_free = -1;
    for (int n = 0, i = int(h % N); n < N; ++n, i = (i + 1) % N) {
        if (t[i].state == kEmpty) {
            first_free = i;
            break;
        }
        if (match(t[i])) return i;
    }
    if (!add || first_free < 0) return -1;
    std::memset(&t[first_free], 0, sizeof(Slot));
    t[first_free].state = kUsed;
    return first_free;
}

template <class Slot, int N>
void remove_slot(Slot (&t)[N], int i) {
    int j = i;
    for (;;) {
        j = (j + 1) % N;
        if (t[j].state == kEmpty) break;
        const int k = int(slot_hash(t[j]) % N);
        const bool between = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (!between) {
            t[i] = t[j];
            i = j;
        }
    }
    std::memset(&t[i], 0, sizeof(Slot));
}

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

struct Store::Layout {
    uint32_t magic;
    pthread_mutex_t mu;
    uint64_t seq;
    uint32_t table_entries[256];  // entries per keyed table: an empty one is not scanned
    int32_t load[kMaxProcesses];    // connections of each process
    uint8_t running[kMaxProcesses];
    uint64_t accepts;               // connections taken by all processes so far
    char profiles[kProfiles][kName];
    uint64_t generation[kProfiles][kGenerations];
    uint32_t counts_len[kProfiles];
    uint8_t counts_set[kProfiles];
    char counts[kProfiles][kCountsText];
    SessionSlot sessions[kSessions];
    EntrySlot entries[kEntries];
    CounterSlot counters[kCounters];
    NamedLock locks[kLocks];
};

class Store::Guard {
public:
    explicit Guard(Layout* l) : l_(l) { lock_shared_mutex(&l_->mu, nullptr); }
    ~Guard() { pthread_mutex_unlock(&l_->mu); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    Layout* l_;
};

void init_shared_mutex(pthread_mutex_t* m) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
}

int lock_shared_mutex(pthread_mutex_t* m, const timespec* until) {
    int rc = until ? pthread_mutex_timedlock(m, until) : pthread_mutex_lock(m);
    if (rc == EOWNERDEAD) {
        // The holder died: what it guarded is as it left it.
        pthread_mutex_consistent(m);
        rc = 0;
    }
    return rc;
}

int Store::create() {
    int fd = ::memfd_create("velkorn-shared", MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
    if (::ftruncate(fd, off_t(sizeof(Layout))) != 0) {
        int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("ftruncate: ") + std::strerror(err));
    }
    void* p = ::mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("mmap: ") + std::strerror(err));
    }
    auto* l = static_cast<Layout*>(p);  // zero-filled by the kernel
    init_shared_mutex(&l->mu);
    for (NamedLock& n : l->locks) init_shared_mutex(&n.mu);
    l->magic = kMagic;
    ::munmap(p, sizeof(Layout));
    return fd;
}

Store::Store(int fd, int index) : size_(sizeof(Layout)), index_(index) {
    if (index < 0 || index >= kMaxProcesses) throw std::runtime_error("process index out of range");
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) throw std::runtime_error(std::string("mmap: ") + std::strerror(errno));
    l_ = static_cast<Layout*>(p);
    if (l_->magic != kMagic) {
        ::munmap(p, size_);
        throw std::runtime_error("not a store of this server version");
    }
}

Store::~Store() {
    if (l_) ::munmap(l_, size_);
}

int Store::profile_slot(const std::string& profile, bool add) {
    for (int i = 0; i < kProfiles; ++i) {
        if (l_->profiles[i][0] == '\0') {
            if (!add || profile.empty() || profile.size() >= kName) return -1;
            copy_text(l_->profiles[i], kName, profile);
            return i;
        }
        if (profile == l_->profiles[i]) return i;
    }
    return -1;
}

void Store::reset_process() {
    Guard g(l_);
    std::vector<std::pair<uint8_t, int64_t>> ended;
    for (int i = 0; i < kSessions;) {
        SessionSlot& s = l_->sessions[i];
        if (s.state == kUsed && s.conns[index_] != 0) {
            s.conns[index_] = 0;
            if (s.last == kNoActivity && total(s.conns) == 0) {
                ended.push_back({s.profile, s.uid});
                remove_slot(l_->sessions, i);
                continue;  // the slot holds a shifted entry now
            }
        }
        ++i;
    }
    // The documents in edit of users left without a session are free again,
    // as the end of their last session frees them.
    for (const auto& [p, uid] : ended) {
        bool has = false;
        for (const SessionSlot& s : l_->sessions)
            has = has || (s.state == kUsed && s.profile == p && s.uid == uid && s.last != kEnded);
        if (has) continue;
        for (int i = 0; i < kEntries;) {
            const EntrySlot& e = l_->entries[i];
            if (e.state == kUsed && e.table == kEditLocks && e.profile == p && !e.is_float && e.i == uid) {
                remove_slot(l_->entries, i);
                --l_->table_entries[kEditLocks];
                continue;
            }
            ++i;
        }
    }
    for (int i = 0; i < kCounters;) {
        CounterSlot& c = l_->counters[i];
        if (c.state == kUsed && c.held[index_] != 0) {
            c.held[index_] = 0;
            if (total(c.held) == 0) {
                remove_slot(l_->counters, i);
                continue;
            }
        }
        ++i;
    }
}

// ---- sessions

namespace {
template <class L>
int find_session(L* l, int prof, const SessionKey& k, bool add) {
    if (prof < 0 || k.sid.size() >= std::size_t(kSid)) return -1;
    const auto p = uint8_t(prof);
    int i = probe(
        l->sessions, session_hash(p, k.uid, k.sid.c_str()),
        [&](const SessionSlot& s) { return s.profile == p && s.uid == k.uid && k.sid == s.sid; },
        add);
    if (i >= 0 && add && l->sessions[i].sid[0] == '\0') {
        SessionSlot& s = l->sessions[i];
        s.profile = p;
        s.uid = k.uid;
        copy_text(s.sid, kSid, k.sid);
        s.last = kNoActivity;
    }
    return i;
}
}  // namespace

bool Store::enter(const SessionKey& k, double now, double timeout, bool new_connection) {
    Guard g(l_);
    int i = find_session(l_, profile_slot(k.profile, true), k, true);
    if (i < 0) return false;
    SessionSlot& s = l_->sessions[i];
    if (timeout >= 0) {
        s.last = now;
        s.timeout = timeout;
    }
    if (new_connection && s.conns[index_] < INT16_MAX) ++s.conns[index_];
    return true;
}

std::optional<SessionState> Store::find(const SessionKey& k) {
    Guard g(l_);
    int i = find_session(l_, profile_slot(k.profile, false), k, false);
    if (i < 0) return std::nullopt;
    const SessionSlot& s = l_->sessions[i];
    return SessionState{s.last, s.timeout, total(s.conns)};
}

void Store::touch(const SessionKey& k, double now) {
    Guard g(l_);
    int i = find_session(l_, profile_slot(k.profile, false), k, false);
    if (i >= 0 && l_->sessions[i].last != kNoActivity) l_->sessions[i].last = now;
}

void Store::end(const SessionKey& k) {
    Guard g(l_);
    int i = find_session(l_, profile_slot(k.profile, false), k, false);
    if (i >= 0 && l_->sessions[i].last != kNoActivity) l_->sessions[i].last = kEnded;
}

bool Store::release(const SessionKey& k, double now, bool connection) {
    Guard g(l_);
    int i = find_session(l_, profile_slot(k.profile, false), k, false);
    if (i < 0) return true;
    SessionSlot& s = l_->sessions[i];
    if (connection && s.conns[index_] > 0) --s.conns[index_];
    bool gone;
    if (s.last == kNoActivity)
        gone = total(s.conns) == 0;
    else
        // A session with a time-out lives until it; its connections do not
        // keep it (as in one process).
        gone = s.last == kEnded || s.last + s.timeout <= now;
    if (gone) remove_slot(l_->sessions, i);
    return gone;
}

bool Store::user_has_session(const std::string& profile, int64_t uid) {
    Guard g(l_);
    const int p = profile_slot(profile, false);
    if (p < 0) return false;
    for (const SessionSlot& s : l_->sessions)
        if (s.state == kUsed && s.profile == p && s.uid == uid && s.last != kEnded) return true;
    return false;
}

long Store::user_connections_elsewhere(const std::string& profile, int64_t uid) {
    Guard g(l_);
    const int p = profile_slot(profile, false);
    if (p < 0) return 0;
    long n = 0;
    for (const SessionSlot& s : l_->sessions) {
        if (s.state != kUsed || s.profile != p || s.uid != uid) continue;
        for (int q = 0; q < kMaxProcesses; ++q)
            if (q != index_) n += s.conns[q];
    }
    return n;
}

// ---- keyed tables

int Store::entry_slot(int table, const std::string& profile, int64_t key, bool add) {
    const int p = profile_slot(profile, add);
    if (p < 0) return -1;
    const auto t = uint8_t(table), pp = uint8_t(p);
    int i = probe(
        l_->entries, entry_hash(t, pp, key),
        [&](const EntrySlot& e) { return e.table == t && e.profile == pp && e.key == key; }, add);
    if (i >= 0 && l_->entries[i].seq == 0) {  // new: its place in the order
        EntrySlot& e = l_->entries[i];
        ++l_->table_entries[t];
        e.table = t;
        e.profile = pp;
        e.key = key;
        e.seq = ++l_->seq;
    }
    return i;
}

std::optional<Value> Store::get(int table, const std::string& profile, int64_t key) {
    Guard g(l_);
    const int i = entry_slot(table, profile, key, false);
    if (i < 0) return std::nullopt;
    const EntrySlot& e = l_->entries[i];
    return Value{e.is_float != 0, e.i, e.f};
}

bool Store::put(int table, const std::string& profile, int64_t key, const Value& v) {
    Guard g(l_);
    const int i = entry_slot(table, profile, key, true);
    if (i < 0) return false;
    EntrySlot& e = l_->entries[i];
    e.is_float = v.is_float;
    e.i = v.i;
    e.f = v.f;
    return true;
}

bool Store::erase(int table, const std::string& profile, int64_t key) {
    Guard g(l_);
    const int i = entry_slot(table, profile, key, false);
    if (i < 0) return false;
    remove_slot(l_->entries, i);
    --l_->table_entries[uint8_t(table)];
    return true;
}

std::vector<std::pair<std::string, std::pair<int64_t, Value>>> Store::items(int table,
                                                                             const std::string& profile) {
    std::vector<std::pair<uint64_t, std::pair<std::string, std::pair<int64_t, Value>>>> found;
    {
        Guard g(l_);
        const int p = profile.empty() ? -1 : profile_slot(profile, false);
        if ((!profile.empty() && p < 0) || l_->table_entries[uint8_t(table)] == 0) return {};
        for (const EntrySlot& e : l_->entries) {
            if (e.state != kUsed || e.table != table || (p >= 0 && e.profile != p)) continue;
            found.push_back({e.seq, {l_->profiles[e.profile], {e.key, Value{e.is_float != 0, e.i, e.f}}}});
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, std::pair<int64_t, Value>>> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// ---- counts

bool Store::take(const std::string& key, long cap) {
    if (key.size() >= std::size_t(kKey)) return false;
    Guard g(l_);
    int i = probe(
        l_->counters, fnv(key.data(), key.size()), [&](const CounterSlot& c) { return key == c.key; }, true);
    if (i < 0) return false;
    CounterSlot& c = l_->counters[i];
    if (c.key[0] == '\0') copy_text(c.key, kKey, key);
    if (total(c.held) >= cap || c.held[index_] == INT16_MAX) {
        if (total(c.held) == 0) remove_slot(l_->counters, i);
        return false;
    }
    ++c.held[index_];
    return true;
}

void Store::give(const std::string& key) {
    if (key.size() >= std::size_t(kKey)) return;
    Guard g(l_);
    int i = probe(
        l_->counters, fnv(key.data(), key.size()), [&](const CounterSlot& c) { return key == c.key; }, false);
    if (i < 0) return;
    CounterSlot& c = l_->counters[i];
    if (c.held[index_] > 0) --c.held[index_];
    if (total(c.held) == 0) remove_slot(l_->counters, i);
}

// ---- generations and counts text

uint64_t Store::generation(const std::string& profile, int kind) {
    if (kind < 0 || kind >= kGenerations) return 0;
    Guard g(l_);
    const int p = profile_slot(profile, false);
    return p < 0 ? 0 : l_->generation[p][kind];
}

void Store::bump_generation(const std::string& profile, int kind) {
    if (kind < 0 || kind >= kGenerations) return;
    Guard g(l_);
    const int p = profile_slot(profile, true);
    if (p >= 0) ++l_->generation[p][kind];
}

bool Store::set_counts(const std::string& profile, const std::string& text) {
    Guard g(l_);
    const int p = profile_slot(profile, true);
    if (p < 0) return false;
    if (text.size() >= std::size_t(kCountsText)) {
        l_->counts_set[p] = 0;
        return false;
    }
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

bool Store::least_loaded(long mine) {
    for (int q = 0; q < kMaxProcesses; ++q)
        if (q != index_ && __atomic_load_n(&l_->running[q], __ATOMIC_ACQUIRE) &&
            __atomic_load_n(&l_->load[q], __ATOMIC_RELAXED) < mine)
            return false;
    return true;
}

// ---- named locks

int Store::lock_id(const std::string& name) {
    if (name.empty() || name.size() >= std::size_t(kName)) return -1;
    Guard g(l_);
    for (int i = 0; i < kLocks; ++i) {
        NamedLock& n = l_->locks[i];
        if (!n.used) {
            copy_text(n.name, kName, name);
            n.used = 1;
            return i;
        }
        if (name == n.name) return i;
    }
    return -1;
}

bool Store::lock(int id, double timeout) {
    if (timeout < 0) return lock_shared_mutex(&l_->locks[id].mu, nullptr) == 0;
    const timespec until = deadline(timeout);
    return lock_shared_mutex(&l_->locks[id].mu, &until) == 0;
}

bool Store::try_lock(int id) {
    int rc = pthread_mutex_trylock(&l_->locks[id].mu);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&l_->locks[id].mu);
        rc = 0;
    }
    return rc == 0;
}

void Store::unlock(int id) { pthread_mutex_unlock(&l_->locks[id].mu); }

}  // namespace kvq::shared
