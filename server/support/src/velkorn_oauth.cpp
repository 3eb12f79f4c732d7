// velkorn_oauth: OAuth2 access tokens for the mail login (oauth_tokens.h)
// and the desktop clipboard helpers (oauth_clipboard.h).
#include "oauth_clipboard.h"
#include "oauth_tokens.h"
#include "vk/module.h"

VK_MODULE(velkorn_oauth, m) {
    vko::init_tokens(m);     // libcurl, then the token calls
    vko::init_clipboard(m);  // Xlib for threads and its error handlers, then the clipboard calls
}
