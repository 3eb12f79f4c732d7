// LDAP helpers against the test directory of scripts/slapd.sh, filter
// escaping, naming-context arithmetic and the stored password hashes.
#include <gtest/gtest.h>
#include <ldap.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "auth/checkpool.h"
#include "auth/ldapconn.h"
#include "auth/password.h"

using namespace kvq::auth;

namespace {

// A variable set to the empty string counts as unset, so VK_LDAP_PORT="" still gives port 53389
// and not an address that ends in a colon.
std::string env_or(const char* name, const std::string& dflt) {
    const char* v = std::getenv(name);
    return v && *v ? v : dflt;
}
std::string plain_uri() { return "LDAP://127.0.0.1:" + env_or("VK_LDAP_PORT", "53389"); }
std::string ssl_uri() { return "LDAPS://127.0.0.1:" + env_or("VK_LDAPS_PORT", "53636"); }
// VK_VAR replaces the whole var directory: with VK_VAR=/tmp/v the file is
// /tmp/v/slapd/ssl/ca-cert.pem. KVQ_SOURCE_DIR has to be defined by the build.
std::string ca_file() {
    return env_or("VK_VAR", std::string(KVQ_SOURCE_DIR) + "/var") + "/slapd/ssl/ca-cert.pem";
}
// Compared letter for letter with what the server names as its defaultNamingContext, so case and
// spacing count here.
const std::string kBase = "dc=velkorn,dc=test";
// Shared by the binds as alice, bob and carol. TraceFile looks for this very text in the trace, so
// a value that also occurs in a name there, such as "carol", would fail that test.
std::string password() { return env_or("VK_LDAP_USERPW", "Geheim-123"); }

// Sets no TLS demands: a caller that wants them calls require_tls before its first bind or
// start_tls. Both timeouts are set so that a silent server ends a test instead of hanging it.
std::unique_ptr<LdapConn> open(const std::string& uri) {
    auto c = std::make_unique<LdapConn>(uri);
    Options o;
    o.timeout = o.network_timeout = 5;
    c->set_options(o);
    return c;
}

}  // namespace

TEST(FilterEscape, SpecialCharactersBecomeHexPairs) {
    // The case with the nul passes its length, 5, to the constructor; built from the bare literal,
    // the string would end at the nul and hold "nul". Letters outside ASCII pass through
    // unchanged.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"alice", "alice"},
        {"star*user", "star\\2auser"},
        {"paren(x)", "paren\\28x\\29"},
        {"back\\slash", "back\\5cslash"},
        {std::string("nul\0x", 5), "nul\\00x"},
        {"*)(objectClass=*", "\\2a\\29\\28objectClass=\\2a"},
        {"o'brien äö", "o'brien äö"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_filter_value(c.in), c.out) << c.in;
}

// The way back from a naming context lowers the case, DC=A,DC=B giving a.b, so the round trip
// holds for a name that is lower case to begin with, such as x.y.z.
TEST(NamingContext, DomainAndBaseDn) {
    EXPECT_EQ(base_dn_of_domain("a.b"), "DC=a,DC=b");
    EXPECT_EQ(base_dn_of_domain("corp"), "DC=corp");
    EXPECT_EQ(domain_of_naming_context("DC=A,DC=B"), "a.b");
    EXPECT_EQ(domain_of_naming_context("dc=velkorn,dc=test"), "velkorn.test");
    EXPECT_EQ(domain_of_naming_context(base_dn_of_domain("x.y.z")), "x.y.z");
}

TEST(PasswordHash, VerifiesOnlyItsOwnPassword) {
    // The rounds are passed here, so the result does not hang on VELKORN_PASSWORD_ITERATIONS.
    std::string h = hash_password("s3cret äö", 1000);
    EXPECT_TRUE(is_password_hash(h));
    // rfind with position 0 tries the start of the string alone, which makes it a test for a
    // prefix. The rounds stand in the hash as text, so a hash can be checked after the setting has
    // changed.
    EXPECT_EQ(h.rfind("$pbkdf2-sha256$1000$", 0), 0u) << h;
    EXPECT_TRUE(verify_password("s3cret äö", h));
    // Differs from the real password in its last letter, so a check that cut off the end or
    // ignored accents would show here.
    EXPECT_FALSE(verify_password("s3cret äo", h));
    EXPECT_FALSE(verify_password("", h));
    // Salted: the same password gives another hash each time.
    EXPECT_NE(h, hash_password("s3cret äö", 1000));
}

TEST(PasswordHash, OldFormsAndDamagedHashesAreNoHashes) {
    std::string h = hash_password("pw", 1000);
    std::string damaged = h;
    // Picks a letter that differs from the present one, A becoming B and anything else A, so the
    // hash is changed whatever it ended in.
    damaged.back() = damaged.back() == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verify_password("pw", damaged));
    // The search for "$" from index 16 starts inside "1000" and finds the one at 19, so the sixth
    // string is a whole hash whose rounds alone were replaced by 0. The last one is cut short by
    // four characters.
    for (std::string s :
         {std::string(""), std::string("admin"), std::string("4F2A9C"),
          std::string("$pbkdf2-sha256$$$"), std::string("$pbkdf2-sha256$abc$AAAA$AAAA"),
          std::string("$pbkdf2-sha256$0$") + h.substr(h.find('$', 16) + 1),
          h.substr(0, h.size() - 4)}) {
        // The three functions must agree on a string that is no hash: not recognised, 0 rounds,
        // and no password matches it, even the one it was made from.
        EXPECT_FALSE(is_password_hash(s)) << s;
        EXPECT_EQ(hash_iterations(s), 0) << s;
        EXPECT_FALSE(verify_password("pw", s)) << s;
    }
}

// password_iterations has to read the environment at each call, since the value changes several
// times within one process.
TEST(PasswordHash, IterationSetting) {
    setenv("VELKORN_PASSWORD_ITERATIONS", "2000", 1);
    EXPECT_EQ(password_iterations(), 2000);
    // Without a second argument hash_password takes its rounds from the setting.
    EXPECT_EQ(hash_password("x").rfind("$pbkdf2-sha256$2000$", 0), 0u);
    // "12" is a proper number but too low to be taken, and "5000x" is refused as a whole, not read
    // as 5000. A refused value gives the default, not the nearest allowed one.
    for (const char* bad : {"12", "abc", "-5", "5000x"}) {
        setenv("VELKORN_PASSWORD_ITERATIONS", bad, 1);
        EXPECT_EQ(password_iterations(), kDefaultIterations) << bad;
    }
    // The environment belongs to the whole process; left set, the last bad value would reach the
    // tests that run after this one.
    unsetenv("VELKORN_PASSWORD_ITERATIONS");
    EXPECT_EQ(password_iterations(), kDefaultIterations);
}

TEST(PasswordHash, ChecksOfALogin) {
    const std::string low = hash_password("pw", 1000);
    EXPECT_EQ(hash_iterations(low), 1000);
    EXPECT_EQ(hash_iterations("pw"), 0);
    struct Case {
        std::string clear, stored;
        // False stands for a caller that has already matched the password by other means and wants
        // just the new hash.
        bool verify;
        // Rounds of the new hash to make after a match, 0 for none. In the third row the stored
        // hash has 1000 and 2000 are asked for, so a new one of 2000 comes out.
        int rehash;
        bool ok, new_hash;
    } cases[] = {
        {"pw", low, true, 0, true, false},      // plain check
        {"px", low, true, 2000, false, false},  // wrong: nothing made anew
        {"pw", low, true, 2000, true, true},    // fewer rounds than the setting
        {"pw", "", false, 1000, true, true},    // old form that matched
        {"pw", "damaged", true, 1000, false, false},
    };
    for (const Case& c : cases) {
        PasswordCheck k;
        k.clear = c.clear;
        k.stored = c.stored;
        k.verify = c.verify;
        k.rehash = c.rehash;
        // Without a verify step run() has nothing to decide the match by, so the caller's result
        // goes in beforehand and must still stand afterwards.
        k.ok = !c.verify;
        EXPECT_TRUE(k.has_work());
        k.run();
        EXPECT_EQ(k.ok, c.ok) << c.clear << " " << c.stored;
        // An empty new_hash means there is nothing to store. The second row matters most: a hash
        // made from the wrong "px" would replace the user's real password if it were saved.
        EXPECT_EQ(!k.new_hash.empty(), c.new_hash) << c.stored;
        // A stored value that cannot be read, as in the last row, counts as a failed check and not
        // as an error.
        EXPECT_TRUE(k.error.empty());
        if (c.new_hash) {
            EXPECT_EQ(hash_iterations(k.new_hash), c.rehash);
            EXPECT_TRUE(verify_password(c.clear, k.new_hash));
        }
    }
}

// A failed check of a hash of fewer rounds, padded to the setting, costs
// what the decoy of an unknown name costs (a lower bound only: a busy
// machine makes anything slower); the pad never makes it pass.
TEST(PasswordHash, FailedCheapCheckCostsTheDecoy) {
    const int cost = 200000;
    const std::string low = hash_password("pw-ö", 1000);
    // The decoy is a well-formed hash of the asked rounds that this password must not match.
    EXPECT_FALSE(verify_password("pw-ö", decoy_hash(cost)));
    EXPECT_EQ(hash_iterations(decoy_hash(cost)), cost);
    auto seconds = [](auto&& f) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // The smallest of three runs is kept, since a pause of the machine can lengthen a run but not
    // shorten it.
    double decoy = 1e9, padded = 1e9;
    for (int i = 0; i < 3; ++i) {
        decoy = std::min(decoy, seconds([&] {
                             PasswordCheck k;
                             k.clear = "pw-ß";
                             k.stored = decoy_hash(cost);
                             k.run();
                             EXPECT_FALSE(k.ok);
                         }));
        padded = std::min(padded, seconds([&] {
                              PasswordCheck k;
                              k.clear = "pw-ß";
                              k.stored = low;
                              k.rehash = cost;
                              // The stored hash takes 1000 rounds and the pad 199000 more,
                              // together the 200000 of the decoy.
                              k.pad = cost - 1000;
                              k.run();
                              EXPECT_FALSE(k.ok);
                              // rehash is set, but the password was wrong, so no new hash may
                              // appear.
                              EXPECT_TRUE(k.new_hash.empty());
                          }));
    }
    // Without the pad the check would do 1000 of 200000 rounds, about a two-hundredth of the
    // decoy's time, far below the half asked for here.
    EXPECT_GE(padded, 0.5 * decoy) << padded << " s against " << decoy << " s";
}

// Every task ends once: its work on a pool thread, then its done; a
// stopped pool runs only the done of what it had not begun.
TEST(CheckPool, RunsInParallelAndEndsEveryTask) {
    CheckPool pool(4);
    EXPECT_EQ(pool.size(), 4u);
    std::atomic<int> running{0}, most{0}, done{0};
    std::mutex mu;
    std::set<std::thread::id> ids;
    for (int i = 0; i < 16; ++i)
        pool.submit(
            [&] {
                int now = ++running;
                // Keeps the highest count seen. A failed exchange loads the current value into m:
                // with now 3 and m 2, if another thread has stored 4 meanwhile, m becomes 4 and
                // the loop ends.
                for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
                }
                // Holds the task long enough for others to overlap with it; tasks that end at once
                // might follow one another and leave most at 1.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                --running;
                std::lock_guard<std::mutex> g(mu);
                ids.insert(std::this_thread::get_id());
            },
            [&](bool ran) {
                EXPECT_TRUE(ran);
                ++done;
            });
    // The tasks refer to locals that are destroyed before the pool, so all of them must have ended
    // before the test returns.
    for (int i = 0; i < 500 && done < 16; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(done, 16);
    EXPECT_GT(most, 1);  // not one after the other
    // The submitting thread must not do the work itself. ids is read without the lock because done
    // reached 16 and each task adds its id before its done is counted.
    EXPECT_FALSE(ids.count(std::this_thread::get_id()));
}

// Checks of addresses refused before wait behind the others', and never
// take every thread: a login from an address that has not failed is checked
// next, however many suspects are queued.
TEST(CheckPool, SuspectKeysLeaveRoomForTheOthers) {
    CheckPool pool(2);
    std::promise<void> release;
    // One set_value opens the gate for all tasks that share it, also for those that start
    // afterwards.
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> started{0};
    std::mutex mu;
    std::vector<std::string> order;
    std::atomic<int> done{0};
    auto task = [&](std::string name, bool wait) {
        // name and wait are copied, as the task runs after this call has returned; the rest are
        // locals of the test and are taken by reference.
        return [&, name, wait] {
            ++started;
            {
                std::lock_guard<std::mutex> g(mu);
                order.push_back(name);
            }
            if (wait) gate.wait();
        };
    };
    auto count = [&](bool) { ++done; };
    // many suspects, each of its own address: one thread stays free of them
    for (int i = 0; i < 20; ++i)
        pool.submit("s" + std::to_string(i), task("s" + std::to_string(i), true), count, true);
    for (int i = 0; i < 100 && started < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Gives a second suspect time to start by mistake. The count must stay at 1 although a thread
    // is idle and 19 more are queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(started, 1);
    // Has to start while the first suspect still holds its thread, and so takes the second place
    // in order.
    pool.submit("clean", task("clean", false), count, false);
    for (int i = 0; i < 200 && started < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        std::lock_guard<std::mutex> g(mu);
        ASSERT_EQ(order.size(), 2u);
        EXPECT_EQ(order[1], "clean");
    }
    release.set_value();
    for (int i = 0; i < 500 && done < 21; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The 20 suspects and the clean one: those held back are delayed, not dropped.
    EXPECT_EQ(done, 21);
    pool.stop();
}

// The order in which one thread takes the checks queued behind a check
// that holds it: a login from an address that comes after the others is
// checked within the first few, however many checks wait before it and
// of whatever addresses (a burst of first logins of many addresses, a flood
// from one, addresses refused before).
TEST(CheckPool, ANewAddressIsCheckedSoonWhateverWaitsBeforeIt) {
    struct Queued {
        std::string key;
        int tasks;
        bool suspect;
    };
    struct Case {
        const char* what;
        std::vector<Queued> before;
        std::size_t within;  // the newcomer among the first so many taken after the gate
    };
    // Gives n keys with one check each: many("s-", 60, true) makes s-0 to s-59.
    auto many = [](const char* prefix, int n, bool suspect) {
        std::vector<Queued> v;
        for (int i = 0; i < n; ++i) v.push_back({prefix + std::to_string(i), 1, suspect});
        return v;
    };
    const std::vector<Case> cases = {
        {"many addresses, one check each", many("ä-", 60, false), 2},
        {"one address, many checks", {{"flood", 60, false}}, 2},
        {"addresses refused before", many("s-", 60, true), 1},
        {"both",
         [&] {
             // Queues 90 checks: 30 addresses with one each, 30 from a single address and 30
             // suspects.
             auto v = many("ß-", 30, false);
             v.push_back({"flood", 30, false});
             auto s = many("s-", 30, true);
             v.insert(v.end(), s.begin(), s.end());
             return v;
         }(),
         2},
    };
    for (const Case& c : cases) {
        // A fresh pool for each case, so no turns are carried over from the case before.
        CheckPool pool(1);
        std::promise<void> release;
        std::shared_future<void> gate = release.get_future().share();
        std::promise<void> held;
        std::mutex mu;
        std::vector<std::string> order;
        std::atomic<int> done{0};
        auto count = [&](bool) { ++done; };
        pool.submit(
            "gate",
            [&] {
                held.set_value();
                gate.wait();
            },
            count);
        // The only thread must be inside the gate before anything else is queued; otherwise it
        // could take early checks before the newcomer is there, and order would say nothing about
        // the choice.
        held.get_future().wait();
        // Starts at 1 for the gate task. For 60 checks before the newcomer total ends at 62, while
        // order gets 61 entries, as the gate writes none.
        int total = 1;
        for (const Queued& q : c.before)
            for (int i = 0; i < q.tasks; ++i, ++total)
                pool.submit(
                    q.key,
                    [&, k = q.key] {
                        std::lock_guard<std::mutex> g(mu);
                        order.push_back(k);
                    },
                    count, q.suspect);
        pool.submit(
            "newcomer",
            [&] {
                std::lock_guard<std::mutex> g(mu);
                order.push_back("newcomer");
            },
            count);
        ++total;
        release.set_value();
        for (int i = 0; i < 1000 && done < total; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(done, total) << c.what;
        // Counted from 0, so within 2 allows one other check before the newcomer and within 1
        // allows none. A missing newcomer gives the size of order and fails as well.
        const auto at = std::find(order.begin(), order.end(), "newcomer") - order.begin();
        EXPECT_LT(std::size_t(at), c.within) << c.what;
        // the others' checks are all done as well, each once
        EXPECT_EQ(order.size(), std::size_t(total - 1)) << c.what;
    }
}

// An address refused while its checks wait goes behind the others at once,
// and the checks that waited before it keep their turns.
TEST(CheckPool, AnAddressRefusedMeanwhileGoesBehindTheOthers) {
    CheckPool pool(1);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> held;
    std::mutex mu;
    std::vector<std::string> order;
    std::atomic<int> done{0};
    auto count = [&](bool) { ++done; };
    auto note = [&](std::string k) {
        return [&, k] {
            std::lock_guard<std::mutex> g(mu);
            order.push_back(k);
        };
    };
    pool.submit(
        "gate",
        [&] {
            held.set_value();
            gate.wait();
        },
        count);
    held.get_future().wait();
    for (int i = 0; i < 10; ++i) pool.submit("flood", note("flood"), count);
    for (int i = 0; i < 3; ++i) pool.submit("ümit", note("ümit"), count);
    // The suspect mark on this one check applies to the key, so the ten flood checks queued
    // earlier move back with it.
    pool.submit("flood", note("flood"), count, true);  // its first check was refused elsewhere
    pool.submit("李雷", note("李雷"), count);
    release.set_value();
    for (int i = 0; i < 500 && done < 16; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(done, 16);
    ASSERT_EQ(order.size(), 15u);
    // The first four places belong to the three checks of ümit and the one of 李雷, in whatever
    // order; the 11 of flood follow. The size check above must hold for begin() + 4 to be valid.
    EXPECT_EQ(std::vector<std::string>(order.begin() + 4, order.end()),
              std::vector<std::string>(11, "flood"));
}

// No more checks run at once than the pool's share says, read again as it
// changes; a stop still ends every queued task.
TEST(CheckPool, RunsNoMoreThanItsShare) {
    // Declared before the pool because the pool's callback refers to it, and atomic because it
    // changes while the pool's threads are at work.
    std::atomic<unsigned> share{1};
    CheckPool pool(4, [&] { return share.load(); });
    std::atomic<int> running{0}, most{0}, done{0}, skipped{0};
    auto work = [&] {
        int now = ++running;
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        --running;
    };
    // Both counters have the same type, so the conditional yields the counter itself and the
    // increment reaches it.
    auto count = [&](bool ran) { ++(ran ? done : skipped); };
    for (int i = 0; i < 12; ++i) pool.submit("a" + std::to_string(i % 3), work, count);
    for (int i = 0; i < 500 && done < 12; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(done, 12);
    EXPECT_EQ(most, 1);
    // If 0 were taken literally, the next four tasks would stay queued and done would stop at 12.
    share = 0;  // read as one
    for (int i = 0; i < 4; ++i) pool.submit("b", work, count);
    for (int i = 0; i < 500 && done < 16; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(done, 16);
    EXPECT_EQ(most, 1);
    // Below the four threads of the pool, so that the share is what limits the count. most is not
    // reset between the steps and holds the peak of the whole test.
    share = 3;
    for (int i = 0; i < 24; ++i) pool.submit("c" + std::to_string(i), work, count);
    for (int i = 0; i < 500 && done < 40; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(done, 40);
    EXPECT_GT(most, 1);
    EXPECT_LE(most, 3);
    // With a share of one the gate task uses it up, so the five tasks queued behind it cannot
    // begin though other threads are idle.
    share = 1;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> held;
    pool.submit(
        "d",
        [&] {
            held.set_value();
            gate.wait();
        },
        count);
    held.get_future().wait();
    for (int i = 0; i < 5; ++i) pool.submit("e", work, count);
    // stop has to wait for the running task, which ends when the gate opens; called on this thread
    // it would block before release is reached.
    std::thread stopper([&] { pool.stop(); });
    // Lets the stop take hold before the gate opens; otherwise a freed thread could begin a queued
    // task, which would count as done instead of skipped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
    stopper.join();
    // The 40 from before and the gate task. It is read straight after the join, so stop may return
    // only when the done of all tasks has run.
    EXPECT_EQ(done, 41);
    EXPECT_EQ(skipped, 5);
}

TEST(CheckPool, StopSkipsQueuedWorkButEndsIt) {
    CheckPool pool(1);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> began;
    std::atomic<int> worked{0}, skipped{0}, finished{0};
    auto work = [&] {
        // A promise can be set once and a second set_value throws, so the first task alone
        // reports.
        if (worked++ == 0) began.set_value();
        gate.wait();
    };
    auto done = [&](bool ran) { ++(ran ? finished : skipped); };
    for (int i = 0; i < 5; ++i) pool.submit(work, done);
    began.get_future().wait();
    std::thread stopper([&] { pool.stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
    stopper.join();
    EXPECT_EQ(worked, 1);  // the one that had begun
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(skipped, 4);
    pool.submit(work, done);  // after the stop: done at once
    // Checked without waiting, so a stopped pool must call done(false) inside submit itself.
    EXPECT_EQ(skipped, 5);
    pool.stop();
}

TEST(LdapConn, BindOutcomesAreToldApart) {
    auto c = open(plain_uri());
    std::string err;
    // A refused bind comes back as an LDAP code and does not throw, and the same connection serves
    // for the next attempt.
    EXPECT_EQ(c->simple_bind("cn=alice,ou=people," + kBase, "wrong", err),
              LDAP_INVALID_CREDENTIALS);
    // A principal name is no distinguished name for this directory.
    EXPECT_EQ(c->simple_bind("alice@velkorn.test", password(), err), LDAP_INVALID_DN_SYNTAX);
    EXPECT_EQ(c->simple_bind("cn=alice,ou=people," + kBase, password(), err), LDAP_SUCCESS) << err;
    EXPECT_FALSE(c->encrypted());
    auto found =
        c->search(kBase, LDAP_SCOPE_SUBTREE,
                  "(userPrincipalName=" + escape_filter_value("star*user@velkorn.test") + ")");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].dn, "cn=star*user,ou=people," + kBase);
    // An unescaped "*" would have matched more than the one entry.
    EXPECT_GT(c->search(kBase, LDAP_SCOPE_SUBTREE, "(cn=*)").size(), 1u);
    c->unbind();
}

TEST(LdapConn, RootDseNamesTheNamingContext) {
    auto c = open(plain_uri());
    // An empty base with base scope reads the root DSE, here without a bind. The last argument
    // names the one attribute wanted.
    auto found = c->search("", LDAP_SCOPE_BASE, "(objectClass=*)", "defaultNamingContext");
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(found[0].values.size(), 1u);
    EXPECT_EQ(found[0].values[0], kBase);
}

TEST(LdapConn, TlsBothWays) {
    {
        auto c = open(plain_uri());
        // The CA has to be known before start_tls, as the server's certificate is checked during
        // that handshake. The bind follows it, so the password travels encrypted.
        c->require_tls(ca_file());
        c->start_tls();
        EXPECT_TRUE(c->encrypted());
        std::string err;
        EXPECT_EQ(c->simple_bind("cn=bob,ou=people," + kBase, password(), err), LDAP_SUCCESS)
            << err;
    }
    {
        auto c = open(ssl_uri());
        c->require_tls(ca_file());
        std::string err;
        EXPECT_EQ(c->simple_bind("cn=bob,ou=people," + kBase, password(), err), LDAP_SUCCESS)
            << err;
        // Asked after the bind, since an LDAPS connection is set up with the first operation.
        EXPECT_TRUE(c->encrypted());
    }
    {
        // Without the test CA the certificate is refused.
        auto c = open(ssl_uri());
        c->require_tls("/etc/ssl/certs/ca-certificates.crt");
        std::string err;
        // Over LDAPS the handshake is part of connecting, so a refused certificate looks like a
        // server that cannot be reached. start_tls is a step of its own and throws instead.
        EXPECT_EQ(c->simple_bind("cn=bob,ou=people," + kBase, password(), err), LDAP_SERVER_DOWN);
        auto p = open(plain_uri());
        p->require_tls("/etc/ssl/certs/ca-certificates.crt");
        EXPECT_THROW(p->start_tls(), LdapError);
    }
}

TEST(LdapConn, UnreachableServer) {
    // Relies on nothing listening on port 9 of this machine, so the connection is refused at once.
    auto c = open("LDAP://127.0.0.1:9");
    std::string err;
    EXPECT_EQ(c->simple_bind("cn=x", "y", err), LDAP_SERVER_DOWN);
    EXPECT_NE(err.find("Can't contact LDAP server"), std::string::npos) << err;
}

TEST(TraceFile, HoldsTheCallsButNoPassword) {
    auto path = std::filesystem::temp_directory_path() / "kvq_auth_trace_test.log";
    {
        // Lives in a block of its own, so the trace is finished before it is read below. It is
        // declared before the connection and outlasts it.
        TraceFile t(path.string(), 9);
        auto c = open(plain_uri());
        std::string err;
        c->simple_bind("cn=carol,ou=people," + kBase, password(), err);
        c->search(kBase, LDAP_SCOPE_SUBTREE, "(cn=carol)");
        c->unbind();
    }
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    std::filesystem::remove(path);
    // The 0 at the end is LDAP_SUCCESS, so this also needs the bind to have worked. The name is
    // logged in full and the password replaced.
    EXPECT_NE(text.find("ldap_simple_bind_s(cn=carol,ou=people,dc=velkorn,dc=test, <hidden>) = 0"),
              std::string::npos);
    EXPECT_NE(text.find("ldap_search_ext_s"), std::string::npos);
    EXPECT_EQ(text.find(password()), std::string::npos);
}
