#include "core.h"
#include "pysock.h"
#include "storage.h"
#include "auth/auth.h"

namespace kvq {

void define_core(py::module_ m) {
    register_socket_types(m);
    m.attr("KvqClassifier") = py::none();
    init_helpers(m);
    init_storage(m);
    add_login_classes(m);
    build_worker_class(m);
    build_connector_class(m);
    init_queuecheck(m);
    init_dlmcheck(m);
}

}  // namespace kvq
