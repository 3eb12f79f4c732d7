#include "core.h"
#include "pysock.h"
#include "shared.h"
#include "storage.h"
#include "auth/auth.h"

namespace kvq {

void init_core(py::module_ m) {
    register_socket_types(m);
    init_shared(m);
    m.attr("KvqClassifier") = py::none();
    init_helpers(m);
    init_storage(m);
    init_login(m);
    init_worker(m);
    init_connector(m);
    init_queuecheck(m);
    init_dlmcheck(m);
}

}  // namespace kvq
