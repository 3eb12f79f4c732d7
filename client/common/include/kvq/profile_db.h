// The archive database of a connection profile, opened by a client program
// (the import program, the tray program, the grid-field library) with one
// connection of the project's SQL layer.  The rules every client keeps:
//
//  - The account is the profile's own ("User"/"Pass" of section
//    "Connection") or its search account ("suuser"/"supass"), stored
//    scrambled by the server: it is unscrambled with the installation's key
//    (GlobalKey(), the server's key file or its built-in key), whatever the
//    profile's "edition".  A value that does not unscramble, or a key file
//    that cannot be used, is a ProfileError naming the profile file, never
//    the value.  The clear account is kept only by the connection's engine
//    (for opening again); every other copy is overwritten once used.
//  - Host "Server", port "Port" (3306 when missing or not a number) and
//    database "DB" of section "Connection".
//  - TLS is always required, and the server's certificate is always checked
//    with its host name (or IP address): against the certificate authority
//    "ssl_ca" of section "Connection" (default "ca.pem"), found by the
//    server's rule below the program's folder (FindCertFile); without such
//    a file against the system's trust store.  The client certificate and
//    key ("ssl_clientcert", "ssl_clientkey") are given when found.  A failed
//    check is a failed connect.
//  - Texts travel as utf8mb4 (collation utf8mb4_unicode_ci), as the
//    server's own connections do.
//  - One connection, used by one thread at a time; values always bound.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "kvq/ini_file.h"
#include "vksql/sql.h"

namespace kvq {

enum class ProfileAccount {
    Main,    // "User" / "Pass"
    Search,  // "suuser" / "supass"
};

// A profile whose account cannot be read.  The text names the file.
class ProfileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A certificate file as the server finds it, first match wins: the name
// itself (relative to the current folder), <home>/certs/<name>,
// <home>/bin/certs/<name>.  Empty for an empty name or when none exists.
std::string FindCertFile(const std::string& home, const std::string& name);

class ProfileDatabase {
public:
    // Reads the settings of `profile` (an opened profile file); `home` is
    // the folder the certificate search starts from (the program's own).
    // Raises ProfileError.  Connects nothing.
    ProfileDatabase(const IniFile& profile, const std::string& home,
                    ProfileAccount account = ProfileAccount::Main);
    ~ProfileDatabase();
    ProfileDatabase(const ProfileDatabase&) = delete;
    ProfileDatabase& operator=(const ProfileDatabase&) = delete;

    const std::string& Host() const { return url_.host; }
    unsigned Port() const { return url_.port; }
    const std::string& Database() const { return url_.database; }
    const vksql::SslFiles& Tls() const { return options_.ssl; }

    // Opens the connection (again after Close); raises vksql::Error when the
    // server cannot be reached, refuses the account or fails the
    // certificate check.
    vksql::Connection& Open();
    bool Connected() const;
    // The open connection; raises vksql::Error(Interface) when there is none.
    vksql::Connection& Connection();
    void Close();

private:
    vksql::Url url_;
    vksql::EngineOptions options_;
    std::shared_ptr<vksql::Engine> engine_;
    vksql::Connection connection_;
};

}  // namespace kvq
