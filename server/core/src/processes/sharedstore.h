// The store that the server processes of one launcher share: sessions,
// edit locks and mark times, per-user transfer counts, the generations of
// each profile's configuration, the queue counts text and named locks.
//
// Rules:
// - the launcher creates the store (a memory file) before it starts the
//   processes; each process maps it and names its own index;
// - one process-shared robust mutex guards the tables; the next holder
//   goes on after a process that died holding it (its critical sections
//   are a few stores long: a process killed inside one may leave one entry
//   twice or one count off, never a table that cannot be read);
// - no call waits for anything but that mutex (and a named lock's own),
//   and no Python object is touched here: callers hold the GIL or not as
//   they like;
// - tables have sizes fixed at the store's creation (settings of the
//   launcher): a full table refuses the new entry (false, or Got::Full),
//   never overwrites another one; one slot of each stays empty, so that no
//   search for a key or a free place goes round a table, and every loop
//   under the mutex is bounded by its table's size;
// - times are wall-clock seconds (sessions, as the processes' time-outs
//   are) or CLOCK_MONOTONIC seconds (mark times, the same on every
//   process of the machine).
#pragma once

#include <pthread.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvq::shared {

constexpr int kMaxProcesses = 32;
// The keyed table of documents in edit: values are their holders' user ids.
constexpr int kEditLocks = 0;
constexpr int kMarkTimes = 1;  // times of database edit marks

// The state a session's activity time may have besides a time.
constexpr double kNoActivity = -1;  // held by connections alone (no time-out)
constexpr double kEnded = -2;       // logged out or timed out: goes with its next release

// The sizes of the tables (slots).  The defaults cover 501 clients of each
// of 32 processes.
struct Sizes {
    int sessions = 16384;
    int entries = 16384;   // documents in edit and mark times
    int counters = 16384;  // counts per key and rate buckets
};
constexpr int kMinTableSize = 16;

// The outcome of a request for a slot or a count.
enum class Got {
    Ok,
    Cap,        // the key holds its cap already
    Full,       // no free slot
    FullFirst,  // no free slot, first refusal since the table filled: log it
};
inline bool full(Got g) { return g == Got::Full || g == Got::FullFirst; }

// The kinds of configuration that every process keeps read and that one
// process may change (server/README.md, "State shared between processes"):
// each has a generation per profile, bumped by the process that changed it
// once the change is committed, compared by every process before it uses
// what it read.
enum Generation : int {
    kRightsGeneration = 0,  // users, groups and their rights
    kArchivesGeneration,    // the archive table and tree
    kColumnsGeneration,     // the columns of the index tables and the state columns
    kGridGeneration,        // the grid-field library's columns
    kGenerations
};

struct SessionKey {
    std::string profile;
    int64_t uid = 0;
    std::string sid;
};

struct SessionState {
    double last = kNoActivity;  // wall-clock seconds, or one of the two states
    double timeout = 0;         // seconds a session with a time lives after it
    long connections = 0;       // connections holding it, all processes
};

// A value of the keyed tables: an integer or a float, told apart.
struct Value {
    bool is_float = false;
    int64_t i = 0;
    double f = 0;
};

class Store {
public:
    // A new store in a memory file; its descriptor stays open (and is
    // inherited by the processes).  Throws std::runtime_error (also for a
    // size below kMinTableSize).
    static int create(const Sizes& sizes = Sizes{});
    Sizes sizes() const;
    // Maps the store of `fd` for the process `index` (0 ... kMaxProcesses-1).
    Store(int fd, int index);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    int index() const { return index_; }

    // A process that starts (again) holds nothing yet: its connection and
    // transfer counts of an earlier life are dropped, sessions held by
    // connections alone that are left without any are removed, and the
    // documents in edit of users left without any session are freed.
    void reset_process();

    // ---- sessions
    // A connection of this process holds the session (`timeout` >= 0 gives
    // it a time-out from now; < 0: held by connections alone).  A new
    // connection counts once: `new_connection` false only marks it entered.
    // A new session of a user who holds `max_per_user` (> 0) sessions
    // already ends the user's session that has rested longest without a
    // connection; Got::Cap when each of them has one.
    bool enter(const SessionKey& k, double now, double timeout, bool new_connection) {
        return enter_session(k, now, timeout, new_connection, 0) == Got::Ok;
    }
    Got enter_session(const SessionKey& k, double now, double timeout, bool new_connection,
                      long max_per_user);
    std::optional<SessionState> find(const SessionKey& k);
    // Activity of a session with a time-out.
    void touch(const SessionKey& k, double now);
    // The session ends with its next release (logout, time-out).
    void end(const SessionKey& k);
    // A connection of this process lets the session go; true when the
    // session is gone (removed now or before): no connection holds it and no
    // time-out keeps it.
    bool release(const SessionKey& k, double now, bool connection);
    // For each key, whether the store holds it as a live session (not
    // ended): one holding of the mutex for all of them.
    std::vector<bool> alive(const std::vector<SessionKey>& keys);
    // A live session of the user (any process), and the connections of the
    // user's sessions held by other processes.
    bool user_has_session(const std::string& profile, int64_t uid);
    // Removes the sessions past their time-out (or ended) that no release
    // has removed yet, whatever process entered them, and frees the
    // documents in edit of users left without a session; their keys, and
    // in `freed` (when given) the documents freed (profile, document, holder),
    // whose database marks the caller ends.
    struct Freed {
        std::string profile;
        int64_t key, holder;
    };
    std::vector<SessionKey> sweep(double now, std::vector<Freed>* freed = nullptr);
    long user_connections_elsewhere(const std::string& profile, int64_t uid);

    // ---- keyed tables (edit locks, mark times): (table, profile, key)
    std::optional<Value> get(int table, const std::string& profile, int64_t key);
    bool put(int table, const std::string& profile, int64_t key, const Value& v) {
        return put_entry(table, profile, key, v) == Got::Ok;
    }
    Got put_entry(int table, const std::string& profile, int64_t key, const Value& v);
    // The entries of a profile's table holding the integer `value`.
    long count_value(int table, const std::string& profile, int64_t value);
    bool erase(int table, const std::string& profile, int64_t key);
    // The entries of a table over all profiles (no scan).
    long table_total(int table);
    // The entries of a profile (every profile when empty) in the order
    // they were made.
    std::vector<std::pair<std::string, std::pair<int64_t, Value>>> items(
        int table, const std::string& profile);

    // ---- per-key counts of this process against a cap over all processes
    bool take(const std::string& key, long cap) { return take_count(key, cap) == Got::Ok; }
    Got take_count(const std::string& key, long cap);
    void give(const std::string& key);
    // `n` of `key` at once, all or none, the total within `cap` (a job's
    // memory in units); given back together.
    Got take_counts(const std::string& key, long n, long cap);
    void give_counts(const std::string& key, long n);
    // The held count of `key` over all processes.
    long held(const std::string& key);

    // ---- token buckets over all processes: at most `burst` events at
    // once per key, refilled by `rate` per second (`now`: CLOCK_MONOTONIC
    // seconds).  A full table first forgets the buckets that have filled up.
    Got rate(const std::string& key, double rate, double burst, double now);
    // ---- refused logins per address over all processes (`now`:
    // CLOCK_MONOTONIC seconds).  A refusal counts one more (from none again
    // after `forget` seconds without one) and gives the count; a login let
    // in forgets the address's refusals (0).  A full table first forgets the
    // records whose refusals are past `forget` and whose hold has ended;
    // -1 when it is still full (`first_full` then tells whether this is the
    // first refusal since the table had room, the one to log).
    long login_refusal(const std::string& key, bool refused, double now, double forget,
                       bool* first_full = nullptr);
    // The address's connections are held back until `until` (`until` <=
    // `now` ends the hold; a full table forgets as above); false when the
    // table is full.
    bool hold_address(const std::string& key, double until, double now, double forget);
    double address_held_until(const std::string& key);
    // The refusals counted for the address now (none past `forget`).
    long login_refusals(const std::string& key, double now, double forget);

    // ---- windows of events over all processes, one per key (the server's
    // own names: the dumps, the log lines of refused requests): at most
    // `limit` events per `window` seconds (`now`: CLOCK_MONOTONIC seconds);
    // Got::Cap for an event beyond it, which the window counts.  At most
    // kWindows keys; a further one is refused (Got::Full).
    static constexpr int kWindows = 8;
    Got window(const std::string& key, double now, long limit, double window);
    // The events a window of `key` refused and that has ended since (each
    // counted for one caller only: the first to ask).
    long window_skipped(const std::string& key, double now);

    // ---- the generations of a profile's configuration (see Generation)
    uint64_t generation(const std::string& profile, int kind);
    void bump_generation(const std::string& profile, int kind);

    // ---- the queue counts text of a profile (false: too long / none yet)
    bool set_counts(const std::string& profile, const std::string& text);
    std::optional<std::string> counts(const std::string& profile);

    // ---- connections of the processes, for sharing out new ones
    // A process that serves (true from its start until it ends) and the
    // number of its connections now.
    void set_running(bool running);
    void set_load(long connections);
    // No other serving process holds fewer connections than `mine`.
    bool least_loaded(long mine);
    // The processes that serve now (at least this one).
    int serving();
    // Connections taken by all processes since the start: while it grows,
    // the others are taking what this process leaves them.
    void count_accept();
    uint64_t accepts();

    // ---- named locks, for threads of every process
    // The lock's number for `name` (made on first use); -1 when the table
    // is full.
    int lock_id(const std::string& name);
    // Waits (without a limit when `timeout` < 0); false when the time ran
    // out.
    bool lock(int id, double timeout);
    bool try_lock(int id);
    void unlock(int id);

    // The store's own: its memory and its tables.
    struct Layout;
    struct Tables;

private:
    class Guard;
    int profile_slot(const std::string& profile, bool add);
    Tables tables();
    void free_edits_without_session(const std::vector<std::pair<uint8_t, int64_t>>& users,
                                    std::vector<Freed>* freed = nullptr);
    void remove_edit_entry(int i);
    // The slot of a keyed entry (made, with its place in the order, when
    // `add`); -1 when there is none or no room.
    int entry_slot(int table, const std::string& profile, int64_t key, bool add, bool& no_room);
    Layout* l_ = nullptr;
    std::size_t size_ = 0;
    int index_ = 0;
};

// Robust, process-shared mutex: init and lock that recovers a dead holder.
void init_shared_mutex(pthread_mutex_t* m);
int lock_shared_mutex(pthread_mutex_t* m, const timespec* until);

}  // namespace kvq::shared
