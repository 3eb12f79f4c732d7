/*
 * Sets up the module in one fixed order: socket types, shared parts, job queue and outcome type
 * first, then helpers, storage and login, and last the worker, connector and check classes.
 */
#include "core.h"
#include "worker/atomic.h"
#include "sockets/pysock.h"
#include "worker/jobqueue.h"
#include "processes/shared.h"
#include "auth/auth.h"
#include "vk/pyutil.h"
#include "worker/bind.h"

namespace kvq {

void init_core(py::module_ m) {
    register_socket_types(m);
    init_shared(m);
    register_job_queue(m);
    register_outcome_unknown(m);
    m.attr(VK_NAME("KvqClassifier")) = py::none();
    init_helpers(m);
    init_line_writer(m);
    init_storage(m);
    init_login(m);
    init_worker(m);
    init_connector(m);
    init_queuecheck(m);
    init_dlmcheck(m);
}

}  // namespace kvq
