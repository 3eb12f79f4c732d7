// Mail of the worker thread: the SMTP transport send_smtpmail, the
// resubmission notice send_wfmail, and the requests reqLinkMail and
// reqSMTPMail.
//
// Rules:
// - Messages are built with Python's email package; the transport is
//   libcurl (smtp.h), run with the GIL released.
// - A recipient, sender or subject that holds CR, LF or NUL is refused
//   before any connection is made: it would add headers or commands.
// - Passwords, client secrets, tokens and the sign-in string never reach a
//   log, an error text or an answer.
#pragma once

#include <pybind11/pybind11.h>

#include "vk/pyclass.h"
#include "worker/bind.h"

namespace kvq __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

}  // namespace )
