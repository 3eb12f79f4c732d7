// The user database entry of the process's effective user.
#pragma once

#include <pwd.h>

#include <string>

namespace kvq::detail {

// Null when the user has no entry; `buf` holds the entry's texts.
const passwd* OwnPasswd(passwd& pw, std::string& buf);

}  // namespace kvq::detail
