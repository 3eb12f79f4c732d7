// OAuth2 access tokens for the mail login (SASL XOAUTH2).
//
// get_access_token posts one refresh-token grant (RFC 6749, section 6) to
// the provider's token endpoint with libcurl and gives (access token,
// refresh token or None); nothing is cached.  Providers are named exactly
// "microsoft" or "google"; any other name sends nothing and gives
// (None, None), as does an answer without an access token (logged as a
// warning with the endpoint's error fields).  An endpoint that cannot be
// reached raises ConnectionError; an answer that is not a JSON object
// raises RuntimeError.  The endpoints are the providers' public ones and
// can be moved by settings:
//   VELKORN_OAUTH_MICROSOFT_AUTHORITY  base of the Microsoft authority; the
//       tenant is appended, then "/oauth2/v2.0/token"
//       (default "https://login.microsoftonline.com/")
//   VELKORN_OAUTH_GOOGLE_TOKEN_URL     Google's token endpoint
//       (default "https://oauth2.googleapis.com/token")
// Neither tokens nor the client secret ever reach a log or an error text.
//
// generate_oauth2_string gives the XOAUTH2 initial response
// "user=<name>\x01auth=Bearer <token>\x01\x01", base64 text or raw bytes.
#pragma once

#include <pybind11/pybind11.h>

namespace vko __attribute__((visibility("hidden"))) {
    namespace py = pybind11;

    // Initialises libcurl and adds get_access_token and
    // generate_oauth2_string to `m`.
    void init_tokens(py::module_ & m);

}  // namespace )
