"""Logins through the running server: the launcher (velkorn-server) as its
own process on a fresh test database, 16 clients over TLS, each logging in
again and again on its open connection (every login makes a new session).
Prints logins per second and the latency (median, p99) for a database user
(stored hash at the default cost) and for directory users (bind against the
test slapd over plain LDAP and over LDAPS), and, measured in the same run,
the references (each half before and half after its case): bare
PBKDF2-HMAC-SHA256 checks at the same cost spread over all cores (one
process per core), in checks per second; for the directory
users the directory exchange of a login done with bare libldap calls by as
many threads as there are clients (kvq_bind_bench: new connection, simple
bind, the test search, unbind) against the same slapd, in exchanges per
second, and the bare bind with the entry's DN (no look-up of the principal
name) beside it.

Not part of ctest.  Needs the local MariaDB and slapd and a build with the
launcher and the modules:

    export VK_VAR=$PWD/build/var    # the tests' services
    scripts/mariadb.sh start && scripts/slapd.sh start
    set -a; eval "$(scripts/mariadb.sh env)"; eval "$(scripts/slapd.sh env)"; set +a
    cmake --build build --target velkorn-server kvqServerCore velkorn_proc ...
    cmake --build build --target kvq_bind_bench      # the bench builds it too
    VK_MODULE_DIR=build/modules /usr/bin/python3 server/core/bench/login_bench.py \
        [--build build] [--clients 16] [--seconds 10]
"""
import argparse
import base64
import hashlib
import multiprocessing
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path[:0] = [os.path.join(ROOT, "server", "core", "tests"), os.path.join(ROOT, "tests")]

DEFAULT_COST = 600000
LDAP_PORT = int(os.environ.get("VK_LDAP_PORT", "53389"))
LDAPS_PORT = int(os.environ.get("VK_LDAPS_PORT", "53636"))
LDAP_PW = os.environ.get("VK_LDAP_USERPW", "Geheim-123")
DIRECTORY_USERS = ["alice", "bob", "carol", "o'brien", "star*user", "paren(x)", "back\\slash"]


def pbkdf2(password, iterations, salt):
    return hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations, 32)


def stored_hash(password, iterations):
    salt = os.urandom(16)
    return "$pbkdf2-sha256$%d$%s$%s" % (iterations, base64.b64encode(salt).decode(),
                                        base64.b64encode(pbkdf2(password, iterations, salt)).decode())


def bare_check_seconds(iterations, rounds=15):
    salt = os.urandom(16)
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        pbkdf2("pw-bench", iterations, salt)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def _bare_checks(n):
    salt = os.urandom(16)
    for _ in range(n):
        pbkdf2("pw-bench", DEFAULT_COST, salt)
    return n


def bare_parallel_rate(checks, procs):
    """Bare checks per second with `procs` processes sharing `checks` checks."""
    per = max(1, checks // procs)
    with multiprocessing.Pool(procs) as pool:
        pool.map(_bare_checks, [1] * procs)            # processes up
        t = time.perf_counter()
        done = sum(pool.map(_bare_checks, [per] * procs))
        return done / (time.perf_counter() - t)


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def start_launcher(exe, folder, profiles, port, settings=()):
    env = {k: v for k, v in os.environ.items() if k != "VELKORN_PASSWORD_ITERATIONS"}
    env["velkorn-archiv"] = folder
    log = open(os.path.join(folder, "launcher.out"), "wb")
    p = subprocess.Popen([exe, "--home", folder, "--log-folder", os.path.join(folder, "log"), "--port", str(port),
                          "--workers", "2", "--log-level", "WARNING"]
                         + [a for s in settings for a in ("--set", s)] + profiles,
                         env=env, stdout=log, stderr=subprocess.STDOUT, cwd=folder)
    deadline = time.time() + 30
    import socket
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p
        except OSError:
            if p.poll() is not None or time.time() > deadline:
                p.kill()
                log.close()
                raise SystemExit("launcher did not start:\n%s" % open(log.name, errors="replace").read()[-3000:])
            time.sleep(0.1)


def run_case(serverkit, mods, port, profile, names, password, clients, seconds):
    """16 clients log in until the time is up; returns (logins, elapsed, latencies)."""
    conns = [serverkit.connect(mods, port, tls=True, timeout=120) for _ in range(clients)]
    for i, c in enumerate(conns):                      # warm-up, and a check that it logs in
        a = c.login(profile, names[i % len(names)], password)
        if a.reqtype != "respAuth":
            raise SystemExit("%s %s: %s %s" % (profile, names[i % len(names)], a.reqtype, a.data))
    latencies, failures, lock = [], [], threading.Lock()
    start = threading.Barrier(clients + 1)
    stop_at = [0.0]

    def worker(i, c):
        mine = []
        start.wait()
        while time.perf_counter() < stop_at[0] and len(mine) < 100000:
            t = time.perf_counter()
            a = c.login(profile, names[i % len(names)], password)
            mine.append(time.perf_counter() - t)
            if a.reqtype != "respAuth":
                failures.append(a.data)
        with lock:
            latencies.extend(mine)

    threads = [threading.Thread(target=worker, args=(i, c)) for i, c in enumerate(conns)]
    for t in threads:
        t.start()
    stop_at[0] = time.perf_counter() + seconds
    t0 = time.perf_counter()
    start.wait()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - t0
    for c in conns:
        c.close()
    if failures:
        raise SystemExit("%d logins refused: %s" % (len(failures), failures[0]))
    return len(latencies), elapsed, latencies


def bind_rate(exe, uri, ca, names, password, clients, seconds, dn=False):
    """Directory exchanges per second of the bare libldap reference."""
    cmd = [exe, "--uri", uri, "--domain", "velkorn.test", "--clients", str(clients), "--seconds", str(seconds)]
    if uri.startswith("ldaps:"):
        cmd += ["--ca", ca]
    if dn:
        cmd.append("--dn")
    out = subprocess.run(cmd + names, input=password + "\n", capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit("kvq_bind_bench failed:\n%s%s" % (out.stdout, out.stderr))
    fields = out.stdout.split()
    return float(fields[fields.index("rate") + 1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.environ.get("VK_BUILD_DIR") or os.path.join(ROOT, "build"))
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--check-threads", type=int, default=0,
                    help="threads of the password checks (0: the server's default, one per core; "
                         "1: one check at a time, as a single login thread does them)")
    args = ap.parse_args()
    # The launcher runs in a folder of its own: it needs the modules' folder
    # as an absolute path.
    os.environ["VK_MODULE_DIR"] = os.path.abspath(os.environ.get("VK_MODULE_DIR")
                                                  or os.path.join(args.build, "modules"))
    sys.path.insert(0, os.environ["VK_MODULE_DIR"])
    import serverkit
    import vkdb
    mods = serverkit.load_mods()
    exe = os.path.join(os.path.abspath(args.build), "bin", "velkorn-server")
    built = subprocess.run(["cmake", "--build", args.build, "--target", "kvq_bind_bench"],
                           capture_output=True, text=True)
    if built.returncode != 0:
        raise SystemExit("kvq_bind_bench not built:\n%s%s" % (built.stdout, built.stderr))
    bind_exe = os.path.join(os.path.abspath(args.build), "server", "core", "kvq_bind_bench")
    ca = os.path.join(vkdb.VAR_DIR, "slapd", "ssl", "ca-cert.pem")

    db = vkdb.fresh_database(36, "loginbench")
    folder = tempfile.mkdtemp(prefix="login-bench-")
    proc = None
    try:
        db_users = ["user%02d" % i for i in range(args.clients)]
        rows = [(100 + i, n, stored_hash("pw-bench", DEFAULT_COST), "enabled") for i, n in enumerate(db_users)]
        rows += [(200 + i, n, None, "enabled,from_ad") for i, n in enumerate(DIRECTORY_USERS)]
        cur = db.conn.cursor()
        cur.executemany("INSERT INTO sys_user (userid, username, userpass, flags) VALUES (%s, %s, %s, %s)", rows)
        cur.execute("INSERT INTO sys_group (groupid, groupname, flags) VALUES (20, 'staff', 'enabled')")
        cur.executemany("INSERT INTO sys_groupuser (groupid, userid) VALUES (20, %s)", [(100 + i,) for i in range(4)])
        cur.executemany("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES (%s, %s, %s, 'read')",
                        [(1, 100, 0), (2, 0, 20), (3, 0, 0)])
        db.conn.commit()

        serverkit.make_certs(folder)
        profiles = [
            serverkit.write_profile(mods, folder, db, "bench", connection=(
                "Domain=velkorn.test\ndomaincontroller=127.0.0.1:%d\n" % LDAP_PORT)),
            serverkit.write_profile(mods, folder, db, "benchs", connection=(
                "Domain=velkorn.test\ndomaincontroller=127.0.0.1\nldap_ssl=true\nldap_ssl_port=%d\n"
                "ldap_ssl_cert=%s\n" % (LDAPS_PORT, ca))),
        ]
        port = serverkit.free_port()
        proc = start_launcher(exe, folder, profiles, port,
                              ["check_threads=%d" % args.check_threads] if args.check_threads else [])

        bare = bare_check_seconds(DEFAULT_COST)
        cpus = os.cpu_count()
        # Each reference runs half of a case's time before the case and half
        # after it, so that a change of the machine's load during the run
        # weighs on both sides of the ratio alike.
        per_half = max(1, int(round(args.seconds / 2 / bare))) * cpus
        print("login benchmark: launcher over TLS, %d clients, %.0f s per case, %d CPUs, check threads %s"
              % (args.clients, args.seconds, cpus, args.check_threads or "one per core"))
        print("reference: one bare PBKDF2-HMAC-SHA256 check at %d iterations: %.1f ms"
              % (DEFAULT_COST, bare * 1e3))
        cases = [("database user, stored hash %d iterations" % DEFAULT_COST, "bench", db_users, "pw-bench", None),
                 ("directory user, bind over plain LDAP", "bench", DIRECTORY_USERS, LDAP_PW,
                  "ldap://127.0.0.1:%d" % LDAP_PORT),
                 ("directory user, bind over LDAPS", "benchs", DIRECTORY_USERS, LDAP_PW,
                  "ldaps://127.0.0.1:%d" % LDAPS_PORT)]
        for title, profile, names, password, uri in cases:
            half = args.seconds / 2
            if uri is None:
                reference = lambda: bare_parallel_rate(per_half, cpus)
            else:
                reference = lambda: bind_rate(bind_exe, uri, ca, names, password, args.clients, half)
            before = reference()
            n, elapsed, lat = run_case(serverkit, mods, port, profile, names, password, args.clients, args.seconds)
            after = reference()
            ref = (before + after) / 2
            rate = n / elapsed
            print("%s:\n  %d logins in %.1f s: %.1f logins/s; latency median %.1f ms, p99 %.1f ms"
                  % (title, n, elapsed, rate, statistics.median(lat) * 1e3, percentile(lat, 0.99) * 1e3))
            if uri is None:
                print("  reference, bare checks over all cores: %.1f/s (%.1f before, %.1f after)"
                      % (ref, before, after))
                print("  %.3f of the rate of bare checks over all cores (ratio); %.2f ms per login = %.3f x one bare check"
                      % (rate / ref, 1e3 / rate, (1.0 / rate) / bare))
                continue
            by_dn = bind_rate(bind_exe, uri, ca, names, password, args.clients, half, dn=True)
            print("  reference, %d threads of bare libldap calls against the same slapd: the login's directory "
                  "exchange (bind with the principal name, the DN looked up as this directory asks, test search) "
                  "%.1f/s (%.1f before, %.1f after); bare bind with the DN and test search %.1f/s"
                  % (args.clients, ref, before, after, by_dn))
            print("  %.3f of the rate of the login's directory exchange (ratio); %.3f of the bare bind's"
                  % (rate / ref, rate / by_dn))
    finally:
        if proc is not None:
            proc.terminate()
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
        db.drop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
