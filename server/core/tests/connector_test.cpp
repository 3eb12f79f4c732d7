// The connector over real sockets (plain and TLS) in an embedded
// interpreter.  The XML object format is replaced by a small stand-in made
// with ElementTree, so framing, routing and session checks are tested here
// on their own; the module tests drive the real modules end to end.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "core.h"

namespace py = pybind11;

PYBIND11_EMBEDDED_MODULE(kvq_t, m) {
    py::dict ns;
    // Functions defined by the exec keep this dict as their globals, so int, setattr and the
    // import statements find their builtins here, also long after this body has returned.
    ns["__builtins__"] = py::module_::import("builtins");
    py::exec(R"(
import types
import xml.etree.ElementTree as ET

class kvqReq:
    def __init__(self, **kw):
        self.reqtype = None; self.profile = None; self.userid = None; self.sessionid = None
        self.parameter = None; self.data = None; self.datatype = None; self.lang = None
        self.sock = None; self.gdocid = None; self.error = False; self.errortext = ''
        self.tasks = []; self.need_reconnect = False
        self.__dict__.update(kw)

class Other:
    pass

def xml_to_object(text):
    root = ET.fromstring(text)
    r = kvqReq() if root.tag.lower() == 'kvqreq' else Other()
    for c in root:
        if c.tag == 'tasks':
            r.tasks = [types.SimpleNamespace(task=t.text) for t in c]
            continue
        v = c.text
        if c.get('typ') == 'int':
            v = int(v)
        setattr(r, c.tag, v)
    return r

def create_xml_request(**kw):
    body = ''.join('<%s>%s</%s>' % (k, v, k) for k, v in kw.items())
    return ('<kvqReq>%s</kvqReq>' % body).encode('ascii', 'xmlcharrefreplace')

EC_OK, EC_NODATABASEENGINE, EC_NORECONNECT, EC_FUNCTIONNOTFOUND, EC_WORKERTHREADERROR = 0, 1, 2, 3, 4
)",
             ns);
    for (auto kv : ns) {
        std::string k = py::str(kv.first).cast<std::string>();
        if (k != "__builtins__") m.attr(k.c_str()) = kv.second;
    }
    kvq::init_core(m);
}

namespace {

// Keeps one interpreter alive around the tests. Ending it in TearDown finalises Python before
// static destructors run.
class Interp : public ::testing::Environment {
public:
    void SetUp() override { guard_ = std::make_unique<py::scoped_interpreter>(); }
    void TearDown() override { guard_.reset(); }

private:
    std::unique_ptr<py::scoped_interpreter> guard_;
};
// Runs before main, so the environment is registered before the tests start; gtest owns and
// deletes the object.
const auto* env = ::testing::AddGlobalTestEnvironment(new Interp);

// Runs one script as a test body and turns its traceback into a non-fatal failure. BaseException
// is caught, so even sys.exit(0) in a script counts as a failure.
void run_script(const char* file) {
    py::gil_scoped_acquire gil;
    py::dict g;
    g["__builtins__"] = py::module_::import("builtins");
    g["path"] = file;
    py::exec(R"(
import runpy, traceback
try:
    runpy.run_path(path, run_name="kvq_script")
    failure = None
except BaseException:
    failure = traceback.format_exc()
)",
             g);
    if (!g["failure"].is_none()) ADD_FAILURE() << g["failure"].cast<std::string>();
}

TEST(Connector, PlainFramingRoutingAndSessions) {
    // The directory macro must be a string literal, since it is joined to the file name at compile
    // time.
    run_script(KVQ_TEST_SOURCE_DIR "/cpp_connector_plain.py");
}
TEST(Connector, TlsHandshakesAndRefusals) {
    run_script(KVQ_TEST_SOURCE_DIR "/cpp_connector_tls.py");
}
TEST(Worker, DispatchAndGeneralErrorAnswer) {
    run_script(KVQ_TEST_SOURCE_DIR "/cpp_worker_dispatch.py");
}
TEST(QueueCheck, CountsAndPublishes) { run_script(KVQ_TEST_SOURCE_DIR "/cpp_queuecheck.py"); }

}  // namespace
