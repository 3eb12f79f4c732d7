// Load test of the connector: 64 concurrent connections send request frames
// over plain TCP and TLS; the same clients then drive a minimal echo server
// over the same framing on the same loopback, which is the limit.  Modes:
//   plain, tls            the connector answers itself (reqQueueCount): read,
//                         framing, XML object, routing, answer;
//   workers, tls-workers  a request of a logged-in session, handed to four
//                         stand-in workers that answer at once: adds the
//                         hand-off through the request queue and the GIL.
// Connector and echo take turns for a few rounds, so that both see the same
// load of the machine.  Prints requests per second, the 99th-percentile
// latency, the CPU time the server's threads spent per request (which,
// unlike the rates, depends less on what else the machine is doing) and the
// ratio connector / echo of each round, then the smallest and the median.
//
//   kvq_loadtest [seconds per run (default 2)] [connections (default 64)]
//                [rounds (default 3)] [one mode (default all)]
//
// Uses the real velkorn_xml/velkorn_doc when they import, else a small
// ElementTree stand-in (said in the output).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <pybind11/embed.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core.h"
#include "net/framing.h"
#include "sockets/netio.h"

namespace py = pybind11;
using Clock = std::chrono::steady_clock;

static bool g_real_xml = false;

PYBIND11_EMBEDDED_MODULE(kvq_bench, m) {
    try {
        py::module_ xml = py::module_::import("velkorn_xml");
        py::module_ doc = py::module_::import("velkorn_doc");
        m.attr("xml_to_object") = xml.attr("xml_to_object");
        m.attr("create_xml_request") = xml.attr("create_xml_request");
        m.attr("kvqReq") = doc.attr("kvqReq");
        g_real_xml = true;
    } catch (py::error_already_set&) {
        py::dict ns;
        ns["__builtins__"] = py::module_::import("builtins");
        py::exec(R"(
import xml.etree.ElementTree as ET
class kvqReq:
    def __init__(self, **kw):
        self.reqtype = None; self.profile = None; self.userid = None; self.sessionid = None
        self.tasks = []; self.lang = None
        self.__dict__.update(kw)
def xml_to_object(text):
    r = kvqReq()
    for c in ET.fromstring(text):
        setattr(r, c.tag, int(c.text) if c.get('typ') == 'int' else c.text)
    return r
def create_xml_request(**kw):
    return ('<kvqReq>%s</kvqReq>' % ''.join('<%s>%s</%s>' % (k, v, k) for k, v in kw.items())).encode()
)",
                 ns);
        m.attr("xml_to_object") = ns["xml_to_object"];
        m.attr("create_xml_request") = ns["create_xml_request"];
        m.attr("kvqReq") = ns["kvqReq"];
    }
    kvq::init_core(m);
}

namespace {

// What every answer of the connector must contain: the queue-load text.
const std::string kCountText = "Hauptserver: 3;Queueserver 01: 0";
// ... and every answer of the stand-in workers.
const std::string kWorkerText = "von Worker";

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 200; ++i) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
    }
    std::perror("connect");
    std::exit(1);
}

struct Result {
    double rps = 0, p99_ms = 0;
    long n = 0;
    double cpu_us = 0;  // CPU time of the serving threads per request
};

// Time each thread of this process has run, in nanoseconds, by thread id.
std::vector<std::pair<long, double>> threads_cpu_ns() {
    std::vector<std::pair<long, double>> out;
    std::error_code ec;
    for (auto& d : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        long tid = std::atol(d.path().filename().c_str());
        std::ifstream f(d.path() / "schedstat");
        double ns = 0;
        // first field: time on the CPU (an integer, no locale involved)
        if (f >> ns) out.emplace_back(tid, ns);
    }
    return out;
}

// CPU time the threads not in `skip` spent between two readings.
double server_cpu_ns(const std::vector<std::pair<long, double>>& before,
                     const std::vector<std::pair<long, double>>& after,
                     const std::set<long>& skip) {
    double sum = 0;
    for (auto& [tid, ns] : after) {
        if (skip.count(tid)) continue;
        double was = 0;
        for (auto& [t0, n0] : before)
            if (t0 == tid) was = n0;
        sum += ns - was;
    }
    return sum;
}

// `conns` clients, each: send one request, read the answer to its end tag.
// The CPU time of every other thread of the process (the server's: the
// connector and whatever threads it uses, or the echo server) is measured.
// The first answer on each connection must contain `expect`, so the run is
// known to measure the intended path and not, say, a refusal.
Result drive(int port, bool tls, int conns, double seconds, const std::string& request,
             const std::string& expect) {
    SSL_CTX* cctx = nullptr;
    if (tls) {
        cctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(cctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);
    }
    std::vector<int> fds;
    std::vector<SSL*> ssls;
    for (int i = 0; i < conns; ++i) {
        int fd = connect_to(port);
        fds.push_back(fd);
        SSL* s = nullptr;
        if (tls) {
            s = SSL_new(cctx);
            SSL_set_fd(s, fd);
            if (SSL_connect(s) != 1) {
                std::fprintf(stderr, "TLS connect failed\n");
                std::exit(1);
            }
        }
        ssls.push_back(s);
    }
    std::atomic<bool> stop{false}, go{false};
    std::atomic<int> wrong{-1};
    std::vector<std::string> first(static_cast<std::size_t>(conns));
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(conns));
    std::vector<std::thread> th;
    std::set<long> skip{long(::getpid())};  // the main thread and the clients
    std::mutex skip_mu;
    std::atomic<int> ready{0};
    for (int i = 0; i < conns; ++i) {
        th.emplace_back([&, i]() {
            {
                std::lock_guard<std::mutex> g(skip_mu);
                skip.insert(long(::syscall(SYS_gettid)));
            }
            ++ready;
            while (!go.load()) std::this_thread::yield();
            char buf[8192];
            std::string got;
            while (!stop.load()) {
                auto t0 = Clock::now();
                if (tls ? SSL_write(ssls[i], request.data(), int(request.size())) <= 0
                        : ::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL) <= 0)
                    return;
                got.clear();
                while (!kvq::ends_with_end_tag(got)) {
                    long n = tls ? SSL_read(ssls[i], buf, sizeof buf)
                                 : ::recv(fds[i], buf, sizeof buf, 0);
                    if (n <= 0) return;
                    got.append(buf, std::size_t(n));
                }
                lat[i].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (lat[i].size() == 1 && got.find(expect) == std::string::npos) {
                    first[std::size_t(i)] = got;
                    wrong = i;
                    return;
                }
            }
        });
    }
    while (ready.load() < conns) std::this_thread::yield();
    auto t0 = Clock::now();
    auto cpu0 = threads_cpu_ns();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    auto cpu1 = threads_cpu_ns();
    double el = std::chrono::duration<double>(Clock::now() - t0).count();
    for (int i = 0; i < conns; ++i)
        ::shutdown(fds[i], SHUT_RDWR);  // frees a client waiting on an answer
    for (auto& t : th) t.join();
    if (wrong.load() >= 0) {
        std::fprintf(stderr, "unexpected answer (wanted \"%s\"): %s\n", expect.c_str(),
                     first[std::size_t(wrong.load())].c_str());
        std::exit(1);
    }
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    Result r;
    r.n = long(all.size());
    r.rps = double(all.size()) / el;
    r.p99_ms = all.empty() ? 0 : all[std::size_t(double(all.size() - 1) * 0.99)];
    r.cpu_us = all.empty() ? 0 : server_cpu_ns(cpu0, cpu1, skip) / 1000.0 / double(all.size());
    for (int i = 0; i < conns; ++i) {
        if (ssls[i]) SSL_free(ssls[i]);
        ::close(fds[i]);
    }
    if (cctx) SSL_CTX_free(cctx);
    return r;
}

// Minimal echo server over the same framing: one poll loop, per-connection
// buffers, the message sent back once complete.
class Echo {
public:
    Echo(kvq::TlsContext* ctx) : l_("127.0.0.1", 0, 128), ctx_(ctx) {
        th_ = std::thread([this] { loop(); });
    }
    ~Echo() {
        stop_ = true;
        th_.join();
    }
    int port() const { return l_.local_port(); }

private:
    struct C {
        std::shared_ptr<kvq::Conn> c;
        kvq::FrameBuffer b{1 << 20};
        bool ready = false;
        bool gone = false;
    };
    void loop() {
        std::vector<std::unique_ptr<C>> cs;
        char buf[16384];
        while (!stop_) {
            std::vector<pollfd> p{{l_.fd(), POLLIN, 0}};
            for (auto& c : cs) p.push_back({c->c->fd(), POLLIN, 0});
            if (::poll(p.data(), p.size(), 100) <= 0) continue;
            if (p[0].revents) {
                std::string ip;
                int port, fd;
                while ((fd = l_.accept_one(ip, port)) >= 0) {
                    auto c = std::make_unique<C>();
                    c->c = std::make_shared<kvq::Conn>(fd, ip, port);
                    if (ctx_) c->c->start_tls(ctx_->get());
                    c->ready = !ctx_;
                    cs.push_back(std::move(c));
                }
            }
            for (std::size_t k = 1; k < p.size(); ++k) {
                if (!p[k].revents) continue;
                C& c = *cs[k - 1];
                if (!c.ready) {
                    std::string err;
                    auto st = c.c->handshake_step(err);
                    if (st == kvq::Conn::Step::Done) c.ready = true;
                    if (st == kvq::Conn::Step::Failed || st == kvq::Conn::Step::Closed)
                        c.gone = true;
                    continue;
                }
                for (;;) {
                    long n;
                    try {
                        n = c.c->read_some(buf, sizeof buf);
                    } catch (...) {
                        n = 0;
                    }
                    // A closed connection leaves the poll set (the clients of
                    // one round end theirs before the next round).
                    if (n == 0) c.gone = true;
                    if (n <= 0) break;
                    if (c.b.append(buf, std::size_t(n)) == kvq::FrameBuffer::State::Complete) {
                        std::string m = c.b.take();
                        try {
                            c.c->send_all(m.data(), m.size(), 5);
                        } catch (...) {
                        }
                        break;
                    }
                }
            }
            std::erase_if(cs, [](const std::unique_ptr<C>& c) { return c->gone; });
        }
    }
    kvq::Listener l_;
    kvq::TlsContext* ctx_;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

// Stand-in for the server's workers (as many as the launcher starts by
// default): each takes requests from the queue the connector fills, the way
// a worker does, and ends each at once: answer written, then the connection
// may send its next request.  Measures the hand-off from the connector to the
// workers (queue, wake-up, interpreter lock), not the work of a request.
class Workers {
public:
    Workers(py::object queue, py::object answer, int n) : q_(queue), answer_(answer) {
        for (int i = 0; i < n; ++i) th_.emplace_back([this] { run(); });
    }
    // Call without the GIL.
    ~Workers() {
        stop_ = true;
        for (auto& t : th_) t.join();
        py::gil_scoped_acquire gil;
        q_ = py::object();
        answer_ = py::object();
    }

private:
    void run() {
        py::gil_scoped_acquire gil;
        py::object empty = py::module_::import("queue").attr("Empty");
        while (!stop_) {
            py::object job;
            try {
                job = q_.attr("get")(true, 0.1);
            } catch (py::error_already_set& e) {
                if (e.matches(empty)) continue;
                throw;
            }
            py::object sock = job.attr("sock");
            try {
                sock.attr("sendall")(answer_);
            } catch (py::error_already_set&) {
            }
            sock.attr("end_request")();
        }
    }
    py::object q_, answer_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> th_;
};

struct Options {
    double secs = 2.0;
    int conns = 64, rounds = 3;
    std::string only;  // one mode, or several separated by ","; all when empty
};

// The command line; false (usage printed) for values out of bounds.
bool parse_options(int argc, char** argv, Options& o) {
    if (argc > 1) o.secs = std::atof(argv[1]);
    if (argc > 2) o.conns = std::atoi(argv[2]);
    if (argc > 3) o.rounds = std::atoi(argv[3]);
    if (argc > 4) o.only = argv[4];
    if (o.secs > 0 && o.secs <= 60 && o.conns >= 1 && o.conns <= 400 && o.rounds >= 1 &&
        o.rounds <= 20)
        return true;
    std::fprintf(stderr,
                 "usage: %s [seconds 0-60] [connections 1-400] [rounds 1-20] "
                 "[plain|tls|workers|tls-workers]\n",
                 argv[0]);
    return false;
}

// The benchmark's folder with a test certificate, and the stand-in server
// object that a connector is started over (`start(sub, session)` gives the
// connector and its port).
const char* const kSetup = R"(
import os, subprocess, queue, sys, types, logging
sys.stderr.reconfigure(encoding="utf-8", errors="backslashreplace")
sys.stdout.reconfigure(encoding="utf-8", errors="backslashreplace")
logging.getLogger("Main").setLevel(logging.ERROR)
os.makedirs(os.path.join(folder, "tls", "certs"), exist_ok=True)
os.makedirs(os.path.join(folder, "plain"), exist_ok=True)
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                "-keyout", os.path.join(folder, "tls", "certs", "kvqServer36.key"),
                "-out", os.path.join(folder, "tls", "certs", "kvqServer36.crt")], check=True, capture_output=True)
import kvq_bench
class P: profile = "demo"; auto_reconnect = False; user_timeout = 600
class S:
    connections = {"demo": P()}; main = P(); profiles = ["demo"]
    def __getitem__(self, k): return self.connections[k]
def server(sub, session):
    # With a session: user 1 is logged in with session "s" and active.
    users = {(1, "s"): []} if session else {}
    active = {(1, "s"): None} if session else {}
    return types.SimpleNamespace(con=S(), mypath=os.path.join(folder, sub), kvqpath=folder, server="127.0.0.1",
        use_servername=True, nossl=False, develop=False, logpath=folder,
        authuser={"demo": users}, active_user={"demo": active}, queue_counts={"demo": {"Hauptserver": 3, "Queueserver 01": 0}},
        requestqueue=queue.Queue(), resultqueue=queue.Queue(), kvqLogin=types.SimpleNamespace(queue=queue.Queue()))
def start(sub, session):
    import socket
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
    c = kvq_bench.VelkornSocketConnector(server(sub, session), port)
    c.start()
    return c, port
)";

// The module folder on the path, then kSetup run in a scope of its own in
// `dir`; that scope is returned.
py::dict set_up(const std::string& dir) {
    const char* env = std::getenv("VK_MODULE_DIR");
    py::module_::import("sys").attr("path").attr("insert")(0, env ? env : KVQ_MODULE_DIR);
    py::dict g;
    g["__builtins__"] = py::module_::import("builtins");
    g["folder"] = dir;
    py::exec(kSetup, g);
    return g;
}

// The request frames the clients send and the stand-in workers' answer.
struct Requests {
    std::string count;   // answered by the connector itself
    std::string worker;  // of a session, handed to the workers
    py::object worker_answer;
};

Requests make_requests() {
    py::object create = py::module_::import("kvq_bench").attr("create_xml_request");
    Requests r;
    r.count = create(py::arg("reqtype") = "reqQueueCount", py::arg("profile") = "demo",
                     py::arg("userid") = 1, py::arg("sessionid") = "s")
                  .cast<std::string>();
    r.worker = create(py::arg("reqtype") = "reqGetDocument", py::arg("profile") = "demo",
                      py::arg("userid") = 1, py::arg("sessionid") = "s", py::arg("gdocid") = 100)
                   .cast<std::string>();
    r.worker_answer =
        create(py::arg("reqtype") = "respOK", py::arg("data") = "Antwort " + kWorkerText);
    return r;
}

void print_setting(const Options& o, const Requests& r) {
    std::printf("XML object format: %s\n",
                g_real_xml ? "velkorn_xml" : "ElementTree stand-in (velkorn_xml not importable)");
    std::printf("request: %zu bytes, answered by the connector with the queue loads \"%s\"\n",
                r.count.size(), kCountText.c_str());
    std::printf("workers: %zu bytes, of a session, answered by 4 stand-in workers\n",
                r.worker.size());
    std::printf("%d connections, %.1f s per run, %d rounds of connector then echo\n\n", o.conns,
                o.secs, o.rounds);
    std::printf("%-11s %-10s %12s %10s %12s\n", "mode", "server", "req/s", "p99 ms", "CPU us/req");
}

struct Mode {
    const char* name;
    bool tls, workers;
};

bool selected(const Options& o, const Mode& mode) {
    return o.only.empty() ||
           ("," + o.only + ",").find(std::string(",") + mode.name + ",") != std::string::npos;
}

// The ratios connector / echo of each round (requests per second, and CPU
// per request the other way round).
struct Ratios {
    std::vector<double> rate, cpu;
};

// Connector and echo in turns, each round printed.  Call without the GIL.
Ratios run_rounds(const Options& o, const Mode& mode, int port, const std::string& dir,
                  const std::string& request, const std::string& expect) {
    std::unique_ptr<kvq::TlsContext> ctx;
    if (mode.tls)
        ctx = std::make_unique<kvq::TlsContext>(dir + "/tls/certs/kvqServer36.crt",
                                                dir + "/tls/certs/kvqServer36.key");
    Echo echo(ctx.get());
    Ratios out;
    for (int r = 0; r < o.rounds; ++r) {
        Result rc = drive(port, mode.tls, o.conns, o.secs, request, expect);
        Result re = drive(echo.port(), mode.tls, o.conns, o.secs, request, request);
        std::printf("%-11s %-10s %12.0f %10.2f %12.1f\n", mode.name, "connector", rc.rps, rc.p99_ms,
                    rc.cpu_us);
        std::printf("%-11s %-10s %12.0f %10.2f %12.1f\n", mode.name, "echo", re.rps, re.p99_ms,
                    re.cpu_us);
        out.rate.push_back(re.rps > 0 ? rc.rps / re.rps : 0.0);
        out.cpu.push_back(rc.cpu_us > 0 ? re.cpu_us / rc.cpu_us : 0.0);
        std::printf("%-11s round %d ratio connector/echo: %.2f (CPU per request: %.2f)\n",
                    mode.name, r + 1, out.rate.back(), out.cpu.back());
    }
    return out;
}

void print_summary(const Mode& mode, Ratios r) {
    std::sort(r.rate.begin(), r.rate.end());
    std::sort(r.cpu.begin(), r.cpu.end());
    std::printf(
        "%-11s ratio connector/echo min/median: %.2f / %.2f (CPU per request: %.2f / "
        "%.2f)\n\n",
        mode.name, r.rate.front(), r.rate[r.rate.size() / 2], r.cpu.front(),
        r.cpu[r.cpu.size() / 2]);
}

// One mode: a connector started over the stand-in server (with the workers
// for a mode that has them), its rounds against the echo, its summary.
void run_mode(const Options& o, const Mode& mode, py::dict g, const std::string& dir,
              const Requests& req) {
    py::tuple cp = g["start"](mode.tls ? "tls" : "plain", mode.workers);
    py::object conn = cp[0];
    const int port = cp[1].cast<int>();
    const std::string& request = mode.workers ? req.worker : req.count;
    const std::string& expect = mode.workers ? kWorkerText : kCountText;
    std::unique_ptr<Workers> workers;
    if (mode.workers)
        workers = std::make_unique<Workers>(conn.attr("kvqserver").attr("requestqueue"),
                                            req.worker_answer, 4);
    Ratios ratios;
    {
        py::gil_scoped_release nogil;
        ratios = run_rounds(o, mode, port, dir, request, expect);
        workers.reset();
    }
    conn.attr("shutdown")();
    conn.attr("join")();
    print_summary(mode, std::move(ratios));
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_options(argc, argv, o)) return 2;
    ::signal(SIGPIPE, SIG_IGN);
    py::scoped_interpreter interp(false);
    const std::string dir = "/tmp/kvq_loadtest_" + std::to_string(::getpid());
    py::dict g = set_up(dir);
    const Requests req = make_requests();
    print_setting(o, req);
    for (Mode mode : {Mode{"plain", false, false}, Mode{"tls", true, false},
                      Mode{"workers", false, true}, Mode{"tls-workers", true, true}})
        if (selected(o, mode)) run_mode(o, mode, g, dir, req);
    py::module_::import("shutil").attr("rmtree")(dir, true);
    return 0;
}
