// velkorn-converter: a converter host.  Serves the converter host protocol
// (convproto.h) with the same engine as the local renderer, one request per
// connection, at most --workers at a time.
//   velkorn-converter [--host ADDR] [--port N] [--config renderer.cfg]
//                     [--workers N] [--max-input BYTES] [--timeout SECONDS]
//                     [--render-timeout SECONDS] [--max-pixels N]
//                     [--root DIR ...]
// A request that names a path ("inputfile") is served only when the path
// lies inside one of the --root folders (none by default).
// Each rendering runs in a child process of this program (its job mode,
// "--render-job"), killed after --render-timeout seconds (120): the answer
// is then the error "rendering took longer than N s".  No page larger than
// --max-pixels (2^26) is decoded.  The job's files lie in a folder of its
// own below the configuration's tempdir (default: TMPDIR or /tmp).
// Prints "listening on ADDR:PORT" once it accepts connections (port 0
// picks a free one).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "convproto.h"
#include "render.h"

using nlohmann::json;

namespace {

struct Options {
    std::string host = "127.0.0.1", config;
    int port = 50010, workers = 4;
    std::size_t max_input = std::size_t(512) << 20;
    std::vector<std::string> roots;  // real paths
    double timeout = 60, render_timeout = 120;
    std::string self, tempdir;  // this program; folder of the jobs' folders
};

// per-process: settings given at start, the same in every process
vkplat::RenderSettings g_settings;

// A folder for one job's files, removed with what is left in it.
class JobFolder {
public:
    explicit JobFolder(const std::string& below) {
        std::string tmpl = below + "/velkorn-converter-XXXXXX";
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("cannot make a folder below " + below);
        path_ = tmpl;
    }
    ~JobFolder() { ::rmdir(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

bool inside_roots(const std::string& path, const std::vector<std::string>& roots) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return false;
    std::string real = buf;
    for (const std::string& r : roots)
        if (real.size() > r.size() && real.compare(0, r.size(), r) == 0 &&
            (r.back() == '/' || real[r.size()] == '/'))
            return true;
    return false;
}

std::string handle(int fd, const Options& o) {
    std::string text;
    if (!vkplat::recv_frame(fd, text, vkplat::kMaxHeader, o.timeout)) return {};
    json h = json::parse(text, nullptr, false);
    if (h.is_discarded() || !h.is_object()) return json{{"error", "bad request header"}}.dump();
    try {
        std::string data;
        if (h.value("file", json()).is_number_unsigned()) {
            std::size_t n = h["file"].get<std::size_t>();
            if (n > o.max_input) return json{{"error", "file too large"}}.dump();
            data.resize(n);
            if (!vkplat::recv_exact(fd, data.data(), n, o.timeout)) return {};
        } else if (h.value("inputfile", json()).is_string()) {
            if (!inside_roots(h["inputfile"].get<std::string>(), o.roots))
                return json{{"error", "path outside the host's folders"}}.dump();
            std::ifstream in(h["inputfile"].get<std::string>(), std::ios::binary);
            if (!in)
                return json{{"error", "cannot read " + h["inputfile"].get<std::string>()}}.dump();
            data.assign(std::istreambuf_iterator<char>(in), {});
        } else {
            return json{{"error", "no input file"}}.dump();
        }
        // Annotation streams are read off the connection; the engine does not draw them.
        std::size_t total = 0;
        for (auto& s : h.value("streams", json::array())) {
            std::size_t n = s.at(1).get<std::size_t>();
            total += n;
            if (total > o.max_input) return json{{"error", "streams too large"}}.dump();
            std::string skip(n, '\0');
            if (!vkplat::recv_exact(fd, skip.data(), n, o.timeout)) return {};
        }
        std::string type = h.value("outtype", std::string());
        vkplat::OutType t = vkplat::out_type(type);
        int page = t == vkplat::OutType::Png
                       ? vkplat::option_page(h.value("pngoptions", std::string()), 0)
                       : 0;
        JobFolder work(o.tempdir);
        std::string out = vkplat::render_in_child(o.self, work.path(), data, t, page, g_settings,
                                                  o.render_timeout);
        return json{{"result", {{type, vkplat::base64(out)}}}}.dump();
    } catch (const std::exception& e) {
        return json{{"error", e.what()}}.dump();
    }
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return false;
        std::string v = argv[++i];
        if (a == "--host")
            o.host = v;
        else if (a == "--port")
            o.port = std::atoi(v.c_str());
        else if (a == "--config")
            o.config = v;
        else if (a == "--workers")
            o.workers = std::max(1, std::atoi(v.c_str()));
        else if (a == "--max-input")
            o.max_input = std::size_t(std::atoll(v.c_str()));
        else if (a == "--timeout")
            o.timeout = std::atof(v.c_str());
        else if (a == "--render-timeout")
            o.render_timeout = std::atof(v.c_str());
        else if (a == "--max-pixels")
            g_settings.max_pixels = std::uint64_t(std::atoll(v.c_str()));
        else if (a == "--root") {
            char buf[PATH_MAX];
            if (!::realpath(v.c_str(), buf)) return false;
            o.roots.push_back(buf);
        } else
            return false;
    }
    return o.port >= 0 && o.port <= 65535 && o.render_timeout > 0 && g_settings.max_pixels > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--render-job") return vkplat::render_job(argc, argv);
    Options o;
    // The configuration first, so that the command line's --max-pixels wins.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--config") o.config = argv[i + 1];
    if (!o.config.empty()) {
        try {
            g_settings = vkplat::read_render_config(o.config, o.tempdir);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velkorn-converter: %s\n", e.what());
            return 1;
        }
    }
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--host ADDR] [--port N] [--config FILE] [--workers N] "
                     "[--max-input BYTES] [--timeout SECONDS] [--render-timeout SECONDS] "
                     "[--max-pixels N] [--root DIR ...]\n",
                     argv[0]);
        return 2;
    }
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::perror("velkorn-converter: /proc/self/exe");
        return 1;
    }
    o.self.assign(self, std::size_t(n));
    if (o.tempdir.empty())
        o.tempdir =
            std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    struct stat st {};
    if (::stat(o.tempdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ::access(o.tempdir.c_str(), W_OK) != 0) {
        std::fprintf(stderr, "velkorn-converter: tempdir is no writable folder: %s\n",
                     o.tempdir.c_str());
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lst, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(o.port));
    if (::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1 ||
        ::bind(lst, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(lst, 64) != 0) {
        std::perror("velkorn-converter: listen");
        return 1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("listening on %s:%d\n", o.host.c_str(), ntohs(addr.sin_port));
    std::fflush(stdout);
    std::vector<std::thread> pool;
    for (int i = 0; i < o.workers; ++i)
        pool.emplace_back([&] {
            for (;;) {
                int fd = ::accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                std::string answer = handle(fd, o);
                if (!answer.empty()) vkplat::send_frame(fd, answer, o.timeout);
                ::close(fd);
            }
        });
    for (auto& t : pool) t.join();
}
