// The profile's database connection against the project's MariaDB, whose
// certificate (scripts/mariadb.sh) comes from the test authority and names
// localhost and 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kvq/credentials.h"
#include "kvq/profile_db.h"
#include "kvq/text.h"
#include "test_db.h"

using namespace kvq;
namespace fs = std::filesystem;

namespace {

std::string test_ca() {
    const char* var = std::getenv("VK_VAR");
    return std::string(var && *var ? var : KVQ_SOURCE_DIR "/build/var") + "/mariadb/ssl/ca-cert.pem";
}

std::string scrambled(const std::string& clear) {
    return Utf16ToUtf8(EncodeHexXor(Utf8ToUtf16(clear), GlobalKey()));
}

class ProfileDb : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvq-profile-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(home_, ec);
        EXPECT_FALSE(ec) << home_ << ": " << ec.message();
    }
    // A profile file in the fixture folder: the test database's account,
    // `extra` added to section "Connection".
    IniFile profile(const std::string& extra, const std::string& host = "127.0.0.1",
                    const std::string& pass = "") {
        const auto u = vksql::testdb::url();
        const std::string path = home_ + "/p.con";
        std::ofstream f(path, std::ios::binary);
        f << "[Server]\r\nServer=127.0.0.1\r\n[Connection]\r\nServer=" << host
          << "\r\nPort=" << u.port << "\r\nUser=" << scrambled(u.user)
          << "\r\nPass=" << (pass.empty() ? scrambled(u.password) : pass)
          << "\r\nsuuser=" << scrambled(vksql::testdb::env("VK_DB_SEARCH_USER", "velkorn_search"))
          << "\r\nsupass="
          << scrambled(vksql::testdb::env("VK_DB_SEARCH_PASSWORD", "velkorn_search")) << "\r\n"
          << extra;
        f.close();
        return IniFile(path, IniFile::Encoding::Ansi);
    }
    std::string home_;
};

std::string who(ProfileDatabase& db) {
    auto r = db.Connection().execute("SELECT CURRENT_USER()");
    return r.rows.at(0).at(0).str();
}

std::string cipher(ProfileDatabase& db) {
    auto r = db.Connection().execute("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    return r.rows.empty() ? "" : r.rows[0][1].str();
}

}  // namespace

TEST_F(ProfileDb, BothAccountsOverVerifiedTls) {
    ProfileDatabase main(profile("ssl_ca=" + test_ca() + "\r\n"), home_);
    EXPECT_EQ(main.Tls().ca, test_ca());
    EXPECT_TRUE(main.Tls().verify);
    main.Open();
    EXPECT_EQ(who(main).substr(0, who(main).find('@')), vksql::testdb::url().user);
    EXPECT_FALSE(cipher(main).empty());
    main.Close();
    EXPECT_FALSE(main.Connected());
    EXPECT_THROW(main.Connection(), vksql::Error);
    main.Open();  // again after a close, from the engine's own copy of the account
    EXPECT_TRUE(main.Connected());

    ProfileDatabase search(profile("ssl_ca=" + test_ca() + "\r\n"), home_, ProfileAccount::Search);
    search.Open();
    EXPECT_EQ(who(search).substr(0, who(search).find('@')),
              vksql::testdb::env("VK_DB_SEARCH_USER", "velkorn_search"));
}

// The default "ca.pem" found by the server's rule below the program's
// folder, by host name and by address; the client files when found.
TEST_F(ProfileDb, CertificatesFoundBelowTheProgramFolder) {
    for (const char* sub : {"certs", "bin/certs"}) {
        fs::remove_all(home_ + "/certs");
        fs::remove_all(home_ + "/bin");
        fs::create_directories(home_ + "/" + sub);
        fs::copy_file(test_ca(), home_ + "/" + sub + "/ca.pem");
        for (const char* host : {"localhost", "127.0.0.1"}) {
            SCOPED_TRACE(std::string(sub) + " " + host);
            ProfileDatabase db(profile("", host), home_);
            EXPECT_EQ(db.Tls().ca, home_ + "/" + sub + "/ca.pem");
            EXPECT_TRUE(db.Tls().cert.empty());
            db.Open();
            EXPECT_FALSE(cipher(db).empty());
        }
    }
    const std::string client = fs::path(test_ca()).parent_path() / "client-cert.pem";
    ProfileDatabase db(profile("ssl_clientcert=" + client + "\r\nssl_clientkey=nowhere.pem\r\n"),
                       home_);
    EXPECT_EQ(db.Tls().cert, client);
    EXPECT_TRUE(db.Tls().key.empty());
}

// A certificate the profile's authority did not sign fails the connect: a
// foreign authority, and the system's store when the profile names no file
// that exists.
TEST_F(ProfileDb, ForeignAuthorityRefused) {
    for (const std::string ca : {"/etc/ssl/certs/ca-certificates.crt", "missing.pem"}) {
        SCOPED_TRACE(ca);
        ProfileDatabase db(profile("ssl_ca=" + ca + "\r\n"), home_);
        EXPECT_THROW(db.Open(), vksql::Error);
        EXPECT_FALSE(db.Connected());
    }
}

// Values that do not unscramble name the file and key, never the value.
TEST_F(ProfileDb, UnreadableAccountNamesTheFile) {
    for (const std::string bad : {"zz", "4G41"}) {
        SCOPED_TRACE(bad);
        try {
            ProfileDatabase db(profile("", "127.0.0.1", bad), home_);
            ADD_FAILURE() << "no error";
        } catch (const ProfileError& e) {
            std::string text = e.what();
            const size_t at = text.find(home_ + "/p.con");
            ASSERT_NE(at, std::string::npos) << text;
            text.erase(at, home_.size() + 6);  // the folder's random name may hold anything
            EXPECT_NE(text.find("\"Pass\""), std::string::npos) << text;
            EXPECT_EQ(text.find(bad), std::string::npos) << text;
        }
    }
}

TEST(ProfileDbSettings, DefaultsAndCertificateSearch) {
    auto ini = IniFile::FromText("[Connection]\nServer=db.example\nPort=x\nDB=arch\nUser=\nPass=\n");
    ProfileDatabase db(ini, "/nonexistent");
    EXPECT_EQ(db.Host(), "db.example");
    EXPECT_EQ(db.Port(), 3306u);
    EXPECT_EQ(db.Database(), "arch");
    EXPECT_TRUE(db.Tls().ca.empty());  // "ca.pem" nowhere: the system's store
    EXPECT_TRUE(db.Tls().verify);
    EXPECT_EQ(FindCertFile("/x", ""), "");
}
