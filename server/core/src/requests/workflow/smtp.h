// One SMTP delivery over libcurl: connect, STARTTLS, sign-in (password or
// XOAUTH2 bearer), MAIL/RCPT/DATA, QUIT.
//
// Rules:
// - No Python here; the caller releases the GIL around smtp_send().
// - The failed step is named from libcurl's result and, where one result
//   covers two steps, from the last command seen on the wire.  The wire
//   trace keeps command verbs and server replies only: never an AUTH line,
//   its continuation lines, or the message.
// - Every step (connection, each reply) waits at most `timeout_s`.
// - A message that the server accepted counts as delivered, whatever
//   happens to the connection afterwards (a failing QUIT included).
// - Certificates are checked against the system store, or the CA file named
//   in `cafile` when it is not empty; the host name is always checked.
#pragma once

#include <string>
#include <vector>

namespace kvq __attribute__((visibility("hidden"))) {

    struct SmtpJob {
        std::string host;
        long port = 25;
        bool starttls = false;          // STARTTLS required before anything else
        std::string user;               // sign-in user (password or XOAUTH2)
        std::string password;           // password sign-in when !oauth and user set
        std::string bearer;             // access token for XOAUTH2
        bool oauth = false;             // XOAUTH2 instead of a password
        std::string from;               // envelope sender (bare address)
        std::vector<std::string> rcpt;  // envelope recipients (bare addresses)
        std::string message;            // the whole message, CR LF line ends
        long timeout_s = 20;
        std::string cafile;
    };

    struct SmtpOutcome {
        std::string step;    // "" when delivered; else connect/starttls/login/oauth_auth/sendmail
        std::string detail;  // libcurl's text of the failure
        std::string reply;   // the server's last reply line
    };

    // Steps as the wire trace saw them; exposed for tests of the naming.
    enum class SmtpCmd { None, Ehlo, StartTls, Auth, Mail, Rcpt, Data, Quit };

    struct SmtpTrace {
        SmtpCmd last = SmtpCmd::None;
        bool auth_open = false;       // AUTH sent, no final reply yet
        bool auth_ok = false;         // 235 received
        bool data_accepted = false;   // 250 after the message
        bool signin_missing = false;  // the server offered no sign-in we could use
        std::string reply;

        void out_line(const char* data, std::size_t n);
        void in_line(const char* data, std::size_t n);
    };

    // The failed step for libcurl's result `code` (CURLcode) after `trace`.
    std::string smtp_step(int code, const SmtpTrace& trace, const SmtpJob& job);

    SmtpOutcome smtp_send(const SmtpJob& job);

    // `text` with every line end (LF, CR LF, a lone CR) made CR LF.
    std::string crlf_lines(const std::string& text);

    // True when `text` holds CR, LF or NUL.
    // Whether `address` is one plain mail address as the envelope carries it
    // (optionally in one pair of angle brackets): local part "@" domain, no
    // blanks, controls, brackets, quotes or separators, so that nothing can
    // be added to MAIL FROM or RCPT TO.
    bool plain_address(const std::string& address);

    bool has_line_break(const std::string& text);

}  // namespace )
