/*
 * Replays scripted SMTP conversations into a trace and checks which step is named as the failing
 * one, from the curl result code, that trace and the job's settings. No server or network is
 * involved: each conversation is a list of prefixed lines that replay() feeds in order. Two
 * further tests cover the text helpers that normalise and detect line breaks and the check on
 * envelope addresses.
 */
#include <gtest/gtest.h>
#include <curl/curl.h>

#include <string>
#include <vector>

#include "requests/workflow/smtp.h"

namespace {

using kvq::SmtpJob;
using kvq::SmtpTrace;

// Feeds a wire exchange: lines beginning with "C:" go out, "S:" come in.
SmtpTrace replay(const std::vector<std::string>& wire) {
    SmtpTrace t;
    for (const auto& l : wire) {
        // The two-character prefix is cut off and the line end added, so "S:220 hi" arrives as
        // "220 hi\r\n". An entry shorter than its prefix would make substr throw.
        std::string line = l.substr(2) + "\r\n";
        if (l[0] == 'C')
            t.out_line(line.data(), line.size());
        else
            t.in_line(line.data(), line.size());
    }
    return t;
}

TEST(SmtpStep, NamedFromResultAndLastCommand) {
    // The jobs differ only in what they ask for: nothing, TLS alone, TLS with a user, and TLS with
    // a user and a token.
    SmtpJob plain, tls, pw, oauth;
    tls.starttls = pw.starttls = oauth.starttls = true;
    pw.user = oauth.user = "u@example.org";
    oauth.oauth = true;
    struct Case {
        const char* what;
        int code;
        std::vector<std::string> wire;
        const SmtpJob* job;
        std::string step;
    };
    // Ends after the EHLO reply, so a case built on it starts where STARTTLS, AUTH or the mail
    // itself would follow.
    const std::vector<std::string> hello = {"S:220 hi", "C:EHLO me", "S:250 ok"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> w = hello;
        w.insert(w.end(), more.begin(), more.end());
        return w;
    };
    // The code alone does not settle the step: CURLE_LOGIN_DENIED gives "login" for pw but
    // "oauth_auth" for oauth. An empty step means the server had already accepted the message,
    // even if the connection failed afterwards.
    const Case cases[] = {
        {"no greeting", CURLE_OPERATION_TIMEDOUT, {}, &plain, "connect"},
        {"refused", CURLE_COULDNT_CONNECT, {}, &pw, "connect"},
        {"EHLO refused, plain",
         CURLE_WEIRD_SERVER_REPLY,
         {"S:220 hi", "C:EHLO me"},
         &plain,
         "sendmail"},
        {"EHLO refused, TLS wanted",
         CURLE_WEIRD_SERVER_REPLY,
         {"S:220 hi", "C:EHLO me"},
         &tls,
         "starttls"},
        {"STARTTLS refused", CURLE_USE_SSL_FAILED, with({"C:STARTTLS", "S:454 no"}), &pw,
         "starttls"},
        {"certificate", CURLE_PEER_FAILED_VERIFICATION, with({"C:STARTTLS", "S:220 go"}), &pw,
         "starttls"},
        {"password refused", CURLE_LOGIN_DENIED,
         with({"C:AUTH LOGIN", "S:334 VXNlcm5hbWU6", "C:dTE=", "S:334 UGFzc3dvcmQ6",
               "C:cA==", "S:535 no"}),
         &pw, "login"},
        {"token refused", CURLE_LOGIN_DENIED, with({"C:AUTH XOAUTH2 eA==", "S:535 no"}), &oauth,
         "oauth_auth"},
        // a password whose base64 form reads like a command is still part of AUTH
        {"auth continuation", CURLE_RECV_ERROR,
         with({"C:AUTH LOGIN", "S:334 VXNlcm5hbWU6", "C:QUIT"}), &pw, "login"},
        {"all recipients", CURLE_SEND_ERROR,
         with({"C:MAIL FROM:<a@b>", "S:250 ok", "C:RCPT TO:<c@d>", "S:550 no"}), &plain,
         "sendmail"},
        {"data refused", CURLE_SEND_ERROR, with({"C:DATA", "S:354 go", "S:554 no"}), &plain,
         "sendmail"},
        {"dropped after acceptance", CURLE_RECV_ERROR,
         with({"C:DATA", "S:354 go", "S:250 queued", "C:QUIT"}), &plain, ""},
        {"delivered", CURLE_OK, with({"C:DATA", "S:354 go", "S:250 queued"}), &plain, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kvq::smtp_step(c.code, replay(c.wire), *c.job), c.step) << c.what;

    // No AUTH line was sent here, yet a sign-in step is expected; the job's oauth setting picks
    // which of the two names.
    SmtpTrace missing = replay(hello);
    missing.signin_missing = true;
    EXPECT_EQ(kvq::smtp_step(CURLE_ABORTED_BY_CALLBACK, missing, pw), "login");
    EXPECT_EQ(kvq::smtp_step(CURLE_ABORTED_BY_CALLBACK, missing, oauth), "oauth_auth");
}

TEST(SmtpText, LineEndsAndBreaks) {
    EXPECT_EQ(kvq::crlf_lines("a\nb\r\nc\rd\n"), "a\r\nb\r\nc\r\nd\r\n");
    // A lone CR followed by a CRLF pair makes two breaks, not three.
    EXPECT_EQ(kvq::crlf_lines("\r\r\n"), "\r\n\r\n");
    // A NUL counts as a break too; its string needs the explicit length 3, or it would end at "a".
    for (const std::string& s : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)})
        EXPECT_TRUE(kvq::has_line_break(s));
    EXPECT_FALSE(kvq::has_line_break("Müller, Vera <v@example.org>"));
}

TEST(SmtpAddress, OnlyPlainAddressesReachTheEnvelope) {
    struct Case {
        std::string address;
        bool plain;
    };
    // Outer spaces and one enclosing pair of angle brackets are tolerated. The last entry is
    // refused though well formed: 250 + 5 makes 255 characters.
    const Case cases[] = {
        {"vera@example.org", true},
        {" vera@example.org ", true},
        {"<vera@example.org>", true},
        {"v.m-ueller+archiv@mail.example.org", true},
        {"c@x> NOTIFY=SUCCESS", false},  // parameters after the address
        {"<c@x> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;a@b", false},
        {"c@x ORCPT=rfc822;d@y", false},
        {"Vera <vera@example.org>", false},  // a display name is no envelope address
        {"vera@example.org\r\nRCPT TO:<x@y>", false},
        {std::string("a@b\0c", 5), false},
        {"\"a b\"@example.org", false},
        {"a@b@c", false},
        {"@example.org", false},
        {"vera@", false},
        {"vera", false},
        {"", false},
        {"<>", false},
        {"a,b@example.org", false},
        {std::string(250, 'a') + "@b.de", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kvq::plain_address(c.address), c.plain) << c.address;
}

}  // namespace
