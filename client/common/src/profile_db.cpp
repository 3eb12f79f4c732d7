/*
 * Turns the Connection section of a profile into settings for a MySQL link and manages that one
 * link. The constructor only decodes and collects; the server is first contacted in Open, and
 * Connection throws unless the link is open. After Close, Open can connect again through the
 * engine it kept. The clear password stays in the settings only until the engine exists, and the
 * destructor wipes what is left.
 */
#include "kvq/profile_db.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "kvq/credentials.h"
#include "kvq/text.h"

namespace kvq {

namespace {

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// clear() alone only sets the length and would leave the characters in the buffer, so they are
// overwritten first.
void wipe(std::string& s) {
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}
void wipe(std::u16string& s) {
    std::fill(s.begin(), s.end(), u'\0');
    s.clear();
}

// One scrambled account value in clear; the scrambled text is no secret,
// the result is.
std::string unscramble(const IniFile& profile, std::u16string_view key,
                       const std::u16string& name) {
    std::optional<std::u16string> clear;
    try {
        clear = TryDecodeHexXor(profile.ReadString(u"Connection", key, u""), GlobalKey());
    } catch (const std::exception& e) {
        // the key file: its error text names that file, never the key
        throw ProfileError(e.what());
    }
    if (!clear)
        throw ProfileError("\"" + Utf16ToUtf8(key) + "\" in " + Utf16ToUtf8(name) +
                           " is not a scrambled value of this installation");
    std::string text = Utf16ToUtf8(*clear);
    // The UTF-16 form is wiped here; the returned UTF-8 text is the caller's to wipe, which the
    // class does in Open and in its destructor.
    wipe(*clear);
    return text;
}

}  // namespace

// Tries the name as given, then below home: with "/opt/x/" and "ca.pem" that is
// /opt/x/certs/ca.pem, then /opt/x/bin/certs/ca.pem. The result is empty if none exists.
std::string FindCertFile(const std::string& home, const std::string& name) {
    if (name.empty()) return {};
    if (exists(name)) return name;
    std::string base = home;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    for (const char* sub : {"/certs/", "/bin/certs/"})
        if (exists(base + sub + name)) return base + sub + name;
    return {};
}

ProfileDatabase::ProfileDatabase(const IniFile& profile, const std::string& home,
                                 ProfileAccount account) {
    const std::u16string file =
        Utf8ToUtf16(profile.Path().empty() ? "the profile" : profile.Path());
    const bool search = account == ProfileAccount::Search;
    url_.scheme = "mysql+native";
    url_.user = unscramble(profile, search ? u"suuser" : u"User", file);
    url_.password = unscramble(profile, search ? u"supass" : u"Pass", file);
    url_.host = Utf16ToUtf8(profile.ReadString(u"Connection", u"Server", u""));
    url_.port = static_cast<unsigned>(profile.ReadInteger(u"Connection", u"Port", 3306));
    url_.database = Utf16ToUtf8(profile.ReadString(u"Connection", u"DB", u""));
    url_.query = {{"charset", "utf8mb4"}, {"collation", "utf8mb4_unicode_ci"}};
    // One pooled link and no overflow hold this object to a single server connection.
    options_.pool_size = 1;
    options_.max_overflow = 0;
    options_.statement_cache = 16;
    options_.ssl.verify = true;
    auto file_of = [&](std::u16string_view key, std::u16string_view def) {
        return FindCertFile(home, Utf16ToUtf8(profile.ReadString(u"Connection", key, def)));
    };
    // Only the CA has a default name; without entries the client certificate and key stay empty.
    options_.ssl.ca = file_of(u"ssl_ca", u"ca.pem");
    options_.ssl.cert = file_of(u"ssl_clientcert", u"");
    options_.ssl.key = file_of(u"ssl_clientkey", u"");
}

ProfileDatabase::~ProfileDatabase() {
    Close();
    wipe(url_.user);
    wipe(url_.password);
}

vksql::Connection& ProfileDatabase::Open() {
    if (Connected()) return connection_;
    if (!engine_) {
        // If create throws, the password is still there for another attempt. Once it succeeds,
        // later calls reuse the engine and don't need it.
        engine_ = vksql::Engine::create(url_, options_);
        wipe(url_.password);
    }
    connection_ = engine_->connect();
    return connection_;
}

bool ProfileDatabase::Connected() const { return engine_ && !connection_.closed(); }

vksql::Connection& ProfileDatabase::Connection() {
    if (!Connected())
        throw vksql::Error(vksql::ErrorKind::Interface, 0, "the database connection is not open",
                           {}, false);
    return connection_;
}

void ProfileDatabase::Close() {
    if (!engine_) return;
    connection_.close();
    engine_->dispose();  // the pooled link too
}

}  // namespace kvq
