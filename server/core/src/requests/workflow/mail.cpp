// Mail of the worker thread (see mail.h for the rules).
#include "requests/workflow/mail.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "core.h"
#include "worker/handler.h"
#include "requests/workflow/smtp.h"
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/translate.h"
#include "vk/module.h"
#include "vk/text.h"
#include "vk/model.h"
#include "vk/values.h"
#include "vk/history_tasks.h"
#include "vkproc/api.h"
#include "vk/setting.h"

namespace kvq {

namespace {

// The profile's settings, a missing one read as None (a stand-in profile).
vk::view::Con settings_of(py::handle con) { return vk::con(con, vk::or_none); }

// The bare address of a sender setting ("Name <a@b>" or "a@b").
py::str address_of(py::handle text) {
    // None is caught first because py::str would turn it into the text "None", which parseaddr
    // would read as an address. parseaddr returns a pair of display name and address, and index 1
    // picks the bare address.
    if (text.is_none()) return py::str("");
    return vk::imported("email.utils").attr("parseaddr")(py::str(text))[py::int_(1)];
}

// None counts as unbroken, so callers may pass optional values such as a missing sender or file
// name without a check of their own.
bool breaks_lines(py::handle text) { return !text.is_none() && has_line_break(vk::str_text(text)); }

// Builds the triple of type, value and traceback known from Python's sys.exc_info, with None as
// the traceback. The transport reports failures as plain text, and log_smtp_failure uses this to
// hand them to the logger in the shape of an exception.
py::object exc_tuple(const std::string& detail) {
    py::object cls = py::reinterpret_borrow<py::object>(PyExc_ConnectionError);
    return py::make_tuple(cls, cls(detail), py::none());
}

py::object new_message() {
    return vk::imported("email.mime.multipart").attr("MIMEMultipart")("multipart");
}

// The charset is fixed to utf-8, so umlauts in the translated lines and in users' text can be
// encoded.
py::object text_part(py::handle body, const char* subtype) {
    return vk::imported("email.mime.text").attr("MIMEText")(body, subtype, "utf-8");
}

// ------------------------------------------------------------------ bodies

// The plain-text body of the document mails: one line per document, then
// the short message when there is one.
py::str text_body(py::handle ids, py::handle shortmsg) {
    // The line is translated once with its %s still in place and then filled for each document.
    // Ids 12 and 15 give two lines, one with gdocid:12 and one with gdocid:15; an empty list gives
    // none.
    py::str line = vk::tr("Das Dokument kann über gdocid:%s geöffnet werden\n");
    py::str out("");
    for (py::handle id : ids) out = py::str(out + vk::pformat(line, py::make_tuple(id)));
    // Line breaks arrive in the short message as two written characters, a backslash and an n. The
    // replace turns each such pair into a real newline; html_body turns the same pair into a BR
    // tag.
    if (vk::truthy(shortmsg))
        out = py::str(out + vk::tr("Kurzmitteilung:\n") + shortmsg.attr("replace")("\\n", "\n"));
    return out;
}

// The HTML body: the notice form (info line, footer) or the link-mail form
// (short message, bare end).
py::str html_body(py::handle ids, py::handle info, py::handle shortmsg, bool notice) {
    // Callers pass an empty string for the part their form does not have: send_wfmail has no short
    // message and link_message has no info.
    std::string head =
        "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html;charset=iso-8859-1\">"
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">"
        "<HTML><HEAD>"
        "<META http-equiv=Content-Type content=\"text/html; charset=iso-8859-1\">"
        "<META content=\"velkorn Archiv V3\" name=GENERATOR>"
        "<STYLE></STYLE></HEAD><BODY bgColor=#ffffff>"
        "<DIV><FONT face=Arial size=2>";
    py::str out(head);
    // What users wrote is text, never markup.
    py::object escape = vk::imported("html").attr("escape");
    // The info is escaped before it is filled into the line, so an angle bracket in it shows as a
    // character and opens no tag. An empty info leaves the whole line out.
    if (notice && vk::truthy(info))
        out = py::str(
            out + vk::pformat(py::str("Info: %s<BR><BR>"), py::make_tuple(escape(py::str(info)))));
    out = py::str(
        out +
        vk::tr("Klicken Sie auf den nachstehenden Link, um das Dokument im velkorn-Archiv Viewer "
               "zu öffnen:") +
        py::str(" "));
    py::str link("<A href=gdocid:%s>Zum Dokument</A></FONT>&nbsp;<BR></DIV>");
    for (py::handle id : ids) out = py::str(out + vk::pformat(link, py::make_tuple(id)));
    // Escaping runs first and the replacement of the written line breaks second. The other way
    // round, the inserted BR tags would be escaped themselves and show up as text in the mail.
    if (!notice && vk::truthy(shortmsg))
        out = py::str(out + py::str("<BR><DIV><STRONG><FONT face=Arial size=2>") +
                      vk::tr("Kurzmitteilung:") + py::str("</STRONG><BR>") +
                      escape(py::str(shortmsg)).attr("replace")("\\n", "<BR>") +
                      py::str("</FONT><BR><BR></DIV>"));
    if (notice)
        out = py::str(out + py::str("<DIV><STRONG><FONT face=Arial><EM>velkorn-<FONT "
                                    "color=#ff6600 >Archiv</FONT></STRONG> "
                                    "Dokumentenmanagement</EM></FONT><BR></BODY></HTML>"));
    else
        out = py::str(out + py::str("</BODY></HTML>"));
    return out;
}

// ------------------------------------------------------------------ transport

// The OAuth file: the path itself when absolute, else in the server's own
// folder, else in the installation folder; none when in neither.
py::object oauth_file(py::handle self, py::handle setting, py::object& tried) {
    // The out parameter tried serves the log: after a result of None it holds the last path that
    // was looked at. On a hit in the server's own folder it is left as it was, so it has a meaning
    // just for the failed search.
    py::object path = vk::imported("os.path");
    py::object srv = vk::worker(self).kvqserver();
    if (vk::truthy(path.attr("isabs")(setting))) {
        tried = py::reinterpret_borrow<py::object>(setting);
        return vk::truthy(path.attr("exists")(setting)) ? tried : py::object(py::none());
    }
    // The server's own folder is searched first, so a file there hides one with the same name in
    // the installation folder.
    py::object first = path.attr("join")(vk::server(srv).mypath(), setting);
    if (vk::truthy(path.attr("exists")(first))) return first;
    tried = path.attr("join")(vk::server(srv).kvqpath(), setting);
    return vk::truthy(path.attr("exists")(tried)) ? tried : py::object(py::none());
}

// The bearer token of the OAuth sign-in, from the configuration file that
// `smtp_oauth` names; false when the file is not found.
bool oauth_sign_in(py::handle self, py::handle con, const vk::Logger& log, py::handle name,
                   SmtpJob& job) {
    // Sets job.oauth and job.bearer and leaves the other fields of the job to the caller. A file
    // that is not found gives false; a read error, invalid JSON or a missing key raises through
    // send_smtpmail instead of giving a step name.
    py::object setting = vk::con(con).smtp_oauth();
    log.debug("%s using oauth login via oauth_file '%s'", name, setting);
    py::object tried = py::none();
    py::object file = oauth_file(self, setting, tried);
    if (file.is_none()) {
        log.error("%s Konnte OAuth Konfiguration nicht finden %s", name, tried);
        return false;
    }
    // The file is closed explicitly on both paths: the catch block closes it after a failed read
    // and passes the exception on. It is read as bytes because the content has to be decrypted
    // before it can be parsed as JSON.
    py::object f = vk::imported("builtins").attr("open")(file, "rb");
    py::object blob;
    try {
        blob = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    log.debug("%s decrypting oauth_file", name);
    py::object conf = vk::imported("json").attr("loads")(
        vk::imported("kvqServerCore").attr("dpapi").attr("decryptData")(blob));
    py::object provider = conf["provider"];
    log.debug("%s fetching tokens from %s", name, provider);
    py::object tokens =
        vk::imported("velkorn_oauth")
            .attr("get_access_token")(provider, conf["client_id"], conf["client_secret"],
                                      conf["tenant_id"], conf["refresh_token"]);
    py::object token = tokens[py::int_(0)];
    job.oauth = true;
    // No token (unknown provider, refused grant): the server refuses the
    // empty bearer and the step is named as a refused sign-in.
    job.bearer = token.is_none() ? std::string() : vk::str_text(token);
    return true;
}

// The step of the send that failed, in the log.
void log_smtp_failure(const vk::Logger& log, py::handle name, py::handle con,
                      const SmtpOutcome& out) {
    // The message is picked by the name of the step in which smtp_send stopped. Four steps have a
    // text of their own; any other name is logged as a failed send together with the sign-in user.
    // The oauth_auth branch logs the server's reply, the others the detail text.
    const std::string& step = out.step;
    py::object server = settings_of(con).smtpserver();
    py::object port = py::getattr(con, "smtpport", py::int_(25));
    py::object detail = exc_tuple(out.detail);
    if (step == "connect")
        log.trace_tr(vk::level::ERROR, detail, "%s Fehler beim Verbinden mit dem SMTP Server %s:%s",
                     name, server, port);
    else if (step == "starttls")
        log.trace(vk::level::ERROR, detail, "%s Fehler bei STARTTLS", name);
    else if (step == "oauth_auth")
        log.error("%s Nicht authentifiziert: %s", name, log_text(py::str(out.reply)));
    else if (step == "login")
        log.trace_tr(vk::level::ERROR, detail, "%s Fehler beim Anmelden am SMTP Server %s:%s", name,
                     server, port);
    else
        log.trace_tr(vk::level::ERROR, detail,
                     "%s Fehler beim Versenden einer LinkMail Absender: %s", name,
                     settings_of(con).authuser());
}

// Returns the name of the failed step, or an empty string when the mail went out, so callers test
// the result for truth. Addresses are checked first, then the host, then the sign-in data, and the
// transport runs last. A refused address therefore costs neither a token request nor a connection.
// The steps "sendmail", "connect" and "oauth_conf" can be set here before smtp_send runs.
py::object send_smtpmail(py::object self, py::object con, py::object recp, py::object msg) {
    py::object name = vk::worker(self).name();
    vk::Logger log(vk::worker(self).log());
    log.debug("%s send_smtpmail", name);

    SmtpJob job;
    const std::string oauth = vk::str_text(settings_of(con).smtp_oauth(), vk::NoneAs::empty);
    const std::string authuser = vk::str_text(settings_of(con).authuser(), vk::NoneAs::empty);
    const bool usetls = settings_of(con).usetls();
    py::object server = settings_of(con).smtpserver();
    // 25 stands in for a missing attribute, not for a value of None, which would fail in the cast
    // to long below.
    py::object port = py::getattr(con, "smtpport", py::int_(25));
    job.host = vk::str_text(settings_of(con).smtpserver(), vk::NoneAs::empty);
    job.port = port.cast<long>();
    // A password never travels in clear: every sign-in runs STARTTLS.
    job.starttls = usetls || !oauth.empty() || !authuser.empty();
    job.user = authuser;
    // This is the sender of the SMTP envelope: the sign-in user when there is one, else the bare
    // address of sendername. The From header is separate; it is already in msg when the message
    // gets here.
    job.from =
        authuser.empty() ? vk::str_text(address_of(settings_of(con).sendername())) : authuser;
    // The setting is rounded up to whole seconds with a minimum of one: 12.3 becomes 13, and both
    // 0.2 and 0 become 1. Cutting off the fraction would turn 0.2 into 0.
    double t = vk::setting(self, vk::settings::smtp_timeout);
    job.timeout_s = std::max(1L, static_cast<long>(std::ceil(t)));
    if (const char* ca = std::getenv("VELKORN_SMTP_CAFILE")) job.cafile = ca;

    // Addresses that would end a command line never reach the wire.
    bool unsafe = has_line_break(job.from);
    // One bad recipient refuses the mail for all of them, so a list is never delivered in part
    // because of this check. Refused addresses still enter job.rcpt, but the job is not sent then.
    for (py::handle r : recp) {
        std::string a = vk::str_text(r);
        unsafe = unsafe || has_line_break(a) || !plain_address(a);
        job.rcpt.push_back(a);
    }
    if (unsafe) {
        log.tr(vk::level::ERROR, "%s Fehler beim Versenden einer LinkMail Absender: %s", name,
               log_text(py::str(job.from)));
        return py::str("sendmail");
    }
    // An empty host is reported as a failed connect without calling smtp_send, so callers see the
    // same step name as for a server that cannot be reached.
    if (job.host.empty()) {
        log.tr(vk::level::ERROR, "%s Fehler beim Verbinden mit dem SMTP Server %s:%s", name, server,
               port);
        return py::str("connect");
    }

    // OAuth takes precedence: with both smtp_oauth and authuser set, authpass is not read, while
    // authuser remains the user and the envelope sender of the job. With neither set, the job
    // carries no credentials.
    if (!oauth.empty()) {
        if (!oauth_sign_in(self, con, log, name, job)) return py::str("oauth_conf");
    } else if (!authuser.empty()) {
        job.password = vk::str_text(settings_of(con).authpass(), vk::NoneAs::empty);
    }

    // Python's as_bytes ends lines with a bare LF by default, while SMTP expects CR LF, so the
    // message is converted before it enters the job.
    py::bytes raw = msg.attr("as_bytes")();
    job.message = crlf_lines(raw.cast<std::string>());

    // The job holds C++ strings and plain values but no Python object, so the transport can run
    // without the GIL and other Python threads go on during the network waits. The outcome lives
    // outside the block and is read after the GIL is back.
    SmtpOutcome out;
    {
        py::gil_scoped_release nogil;
        out = smtp_send(job);
    }
    // The secrets are not needed any more.
    std::fill(job.password.begin(), job.password.end(), '\0');
    std::fill(job.bearer.begin(), job.bearer.end(), '\0');

    const std::string& step = out.step;
    if (step.empty()) {
        if (job.oauth)
            log.debug("%s Anmeldung per OAuth2 erfolgreich...", name);
        else if (!authuser.empty())
            log.debug("%s Anmeldung erfolgreich...", name);
        return py::str("");
    }
    log_smtp_failure(log, name, con, out);
    return py::str(step);
}

// ------------------------------------------------------------------ notice

py::object profile_of(py::handle self) {
    // The profile is found through the worker's current job, so the job must be set before this is
    // called.
    return vk::server(vk::worker(self).kvqserver())
        .con()[vk::req(vk::worker(self).job()).profile()];
}

// True means that the transport returned no failed step. False covers a failed send as well as a
// list in which no recipient has a usable address; in that second case no message is built.
bool send_wfmail(py::object self, py::object wf, py::object recipients, py::object subject) {
    vk::Logger log(vk::worker(self).log());
    py::object name = vk::worker(self).name();
    log.debug("%s send_wfmail", name);
    py::object con = profile_of(self);
    py::object gdocid = vk::workflow(wf).gdocid();
    py::list ids;
    // The entry may name one document or a list of them. Both are brought to a list here because
    // the two body builders loop over the ids.
    if (py::isinstance<py::list>(gdocid))
        ids = py::list(gdocid);
    else
        ids.append(gdocid);
    py::list addrs;
    // A recipient without an address, or with a line break in it, is passed over and the others
    // still get the mail: of three users, one without an address, two are written to. The link
    // mail is stricter and refuses the whole request over a broken address.
    for (py::handle r : recipients) {
        py::object mail = vk::user(r, vk::or_none).email();
        if (!vk::truthy(mail)) continue;
        if (breaks_lines(mail)) {
            log.warning("%s Mailadresse mit Zeilenumbruch wird übergangen: %s", name,
                        log_text(mail));
            continue;
        }
        addrs.append(mail);
    }
    if (py::len(addrs) == 0) return false;
    py::object msg = new_message();
    msg["Subject"] = vk::pformat(py::str("velkorn Archiv: %s"), py::make_tuple(subject));
    // From: the sign-in user with TLS, else the sender setting; either one
    // missing falls back to the other's address.
    std::string from = settings_of(con).usetls()
                           ? vk::str_text(settings_of(con).authuser(), vk::NoneAs::empty)
                           : vk::str_text(settings_of(con).sendername(), vk::NoneAs::empty);
    // With TLS and no authuser, From becomes the bare address out of sendername; without TLS and
    // without a sendername, it becomes authuser. When both settings are empty, the message gets no
    // From header.
    if (from.empty()) from = vk::str_text(address_of(settings_of(con).sendername()));
    if (from.empty()) from = vk::str_text(settings_of(con).authuser(), vk::NoneAs::empty);
    if (!from.empty() && !has_line_break(from)) msg["From"] = py::str(from);
    msg["To"] = vk::join(", ", addrs);
    msg.attr("attach")(text_part(text_body(ids, py::str("")), "plain"));
    msg.attr("attach")(
        text_part(html_body(ids, py::getattr(wf, "info", py::str("")), py::str(""), true), "html"));
    // The call goes through the Python attribute and not straight to the C++ function, so a
    // replacement set on the Python side is used here too.
    py::object r = self.attr("send_smtpmail")(con, addrs, msg);
    return !vk::truthy(r);
}

// A mail that went out, in the history of `gdocid` (one id or a list):
// written as the requesting user, the recipients joined by ",".
void record_sent(const Handler& h, vk::Task task, py::handle recps, py::handle gdocid) {
    // Both mail requests call this after a send without a failed step, so a refused or failed mail
    // leaves no entry of this kind.
    py::object entry = vk::doc_class("VelkornHistory")();
    vk::history(entry).set_userid(vk::req(h.job).userid());
    vk::history(entry).set_taskid(py::int_(vk::code(task)));
    vk::history(entry).set_value1(vk::join(",", recps));
    vk::proc::write_history(
        h.proc(), {.history = entry, .profile = h.profile, .gdocid = gdocid, .logid = h.name});
}

// ------------------------------------------------------------------ link mail

// What both mail requests begin with: the handler entered under the
// request's name, its log, thread name, job and profile, and the profile
// object.
struct MailRequest {
    // The handler must stay the first member: members are initialised in the order of declaration,
    // and log, name, job and profile are read from it. Since log is a reference into the handler,
    // a copied MailRequest would still refer to the original's logger.
    Handler h;
    const vk::Logger& log;
    py::object name, job, profile, con;
    MailRequest(py::object self, py::handle m, const char* what)
        : h(self, m), log(h.log), name(h.name), job(h.job), profile(h.profile) {
        h.enter(what);
        con = profile_of(self);
    }
};

py::object refused_text() {
    return vk::tr(
        "Ungültige Zeichen (Zeilenumbruch) in Empfänger, Absender, Betreff oder "
        "Dateiname");
}

// The answer to a mail whose addresses, names, subject or file names break lines.
void send_refused(const Handler& h) { h.send(refusal(refused_text()).userid(0)); }

// What a link mail's parameter names: recipients, documents, a short text.
struct LinkItems {
    py::list recps, ids;
    py::object shortmsg = py::str("");
};

// Sorts the items by prefix; one without a known prefix is a recipient. Two plain items and
// "gdocid:12,15" give two recipients and the ids "12" and "15", still as strings. A second gdocid
// or mailbody item replaces the first, while recipients add up. A string parameter is cut at each
// semicolon, list elements are taken whole.
LinkItems link_items(py::handle param) {
    LinkItems out;
    py::object items = py::isinstance<py::str>(param) ? vk::split(param, ";")
                                                      : py::reinterpret_borrow<py::object>(param);
    for (py::handle it : items) {
        py::str s(it);
        // The slices start right behind the prefix: "mailbody:" has nine characters and "gdocid:"
        // seven. A changed prefix needs its number changed with it.
        if (vk::truthy(s.attr("startswith")("mailbody:")))
            out.shortmsg = s[py::slice(9, std::nullopt, std::nullopt)];
        else if (vk::truthy(s.attr("startswith")("gdocid:")))
            out.ids = py::list(vk::split(s[py::slice(7, std::nullopt, std::nullopt)], ","));
        else
            out.recps.append(s);
    }
    return out;
}

void refuse_mail(const Handler& h, py::object text, ErrorAnswer kind = ErrorAnswer::error) {
    h.send(refusal(std::move(text), kind).userid(0));
}

// A link mail is about documents: without one it would carry any text to
// anyone in the archive's name.  So many recipients and plain addresses
// only.  True when refused (and answered).
bool link_refused(const MailRequest& req, const LinkItems& l) {
    // The tests run in a fixed order and the first hit sends its answer. A caller that gets true
    // must return without answering again.
    const Handler& h = req.h;
    if (py::len(l.ids) == 0) {
        req.log.warning("%s reqLinkMail abgelehnt: kein Dokument angegeben", req.name);
        refuse_mail(h, vk::tr("Keine Berechtigung"), ErrorAnswer::denied);
        return true;
    }
    // The limit itself is still allowed: with a setting of 20, a mail to 20 recipients passes and
    // one to 21 is refused.
    const auto most = std::size_t(vk::setting(h.self, vk::settings::linkmail_max_recipients));
    if (py::len(l.recps) > most) {
        req.log.warning("%s reqLinkMail abgelehnt: %d Empfänger", req.name,
                        py::int_(py::len(l.recps)));
        refuse_mail(h, vk::pformat(vk::tr("Zu viele Empfänger (höchstens %d)"),
                                   py::make_tuple(py::int_(static_cast<long long>(most)))));
        return true;
    }
    for (py::handle r : l.recps) {
        if (breaks_lines(r)) continue;  // answered later with the line-break refusal
        if (!plain_address(vk::str_text(r))) {
            req.log.warning("%s reqLinkMail abgelehnt: ungültige Empfängeradresse %s", req.name,
                            log_text(r));
            refuse_mail(h, vk::tr("Ungültige Empfängeradresse"));
            return true;
        }
    }
    return false;
}

// Links go out only for documents the user may read: their ids as numbers
// in `nums`; false when one is not readable (and answered).
bool readable_documents(const MailRequest& req, const LinkItems& l, py::list& nums) {
    // Stops at the first document that is not readable and answers for that one. An id that is no
    // number counts as not readable, which is why ValueError and TypeError are taken here; other
    // Python errors go on to the caller.
    const Handler& h = req.h;
    for (py::handle id : l.ids) {
        // Stays a null object when to_int throws. The answer below then names the id as it was
        // sent: "abc" is answered as "abc", while an unreadable "12" is answered as the number 12.
        py::object num;
        bool readable = false;
        try {
            num = vk::to_int(id);
            readable =
                vk::rights(h.self.attr("check_docrights")(py::arg("gdocid") = num)).may_read();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
        if (!readable) {
            req.log.warning("%s reqLinkMail: keine Leseberechtigung für Dokument %s", req.name,
                            log_text(id));
            h.send(refusal(vk::tr("Keine Berechtigung"), ErrorAnswer::denied)
                       .userid(0)
                       .gdocid(num ? num : py::object(py::reinterpret_borrow<py::object>(id))));
            return false;
        }
        nums.append(num);
    }
    return true;
}

// The link mail in the sender's name.
py::object link_message(py::handle con, const LinkItems& l, py::handle display, py::handle sender) {
    py::object msg = new_message();
    // With TLS the mail goes out under the sign-in user, and the requesting user appears by
    // display name in the subject. Without TLS the requesting user is the From header and the
    // subject names nobody.
    if (settings_of(con).usetls()) {
        msg["Subject"] =
            vk::pformat(py::str("velkorn-Archiv Dokument von %s"), py::make_tuple(display));
        std::string from = vk::str_text(settings_of(con).authuser(), vk::NoneAs::empty);
        if (from.empty()) from = vk::str_text(sender);
        msg["From"] = py::str(from);
    } else {
        msg["Subject"] = py::str("velkorn-Archiv Dokument");
        msg["From"] =
            vk::imported("email.utils").attr("formataddr")(py::make_tuple(display, sender));
    }
    msg["To"] = vk::join(", ", l.recps);
    msg.attr("attach")(text_part(text_body(l.ids, l.shortmsg), "plain"));
    msg.attr("attach")(text_part(html_body(l.ids, py::str(""), l.shortmsg, false), "html"));
    return msg;
}

}  // namespace

void req_linkmail(py::object self, py::handle m) {
    MailRequest req(self, m, "reqLinkMail");
    // The names are bound to the members of MailRequest by position, not by name, so this list and
    // the one in req_smtpmail must follow the order in which the struct declares them.
    auto& [h, log, name, job, profile, con] = req;
    // The user's record supplies the display name and address for the mail. When there is none,
    // the request ends in a LookupError before the parameter is looked at.
    py::object user = vk::proc::read_user(
        con,
        {.db = vk::worker(self).db()[profile], .userid = vk::req(job).userid(), .logid = name});
    if (user.is_none())
        vk::raise_with(py::reinterpret_borrow<py::object>(PyExc_LookupError),
                       vk::pformat(py::str("Benutzer %s nicht gefunden"),
                                   py::make_tuple(vk::req(job).userid())));
    py::object param = vk::req(job).parameter();
    if (param.is_none())
        vk::raise_with(py::reinterpret_borrow<py::object>(PyExc_ValueError),
                       py::str("reqLinkMail ohne Parameter"));
    const LinkItems l = link_items(param);
    // Both checks have already sent their answer when they stop the request, so the method just
    // returns.
    if (link_refused(req, l)) return;
    py::list nums;
    if (!readable_documents(req, l, nums)) return;

    // A missing display name becomes an empty string, since formatting None into the subject would
    // print the word "None".
    py::object display = vk::user(user, vk::or_none).displayname();
    if (display.is_none()) display = py::str("");
    py::object sender = vk::user(user, vk::or_none).email();
    // A user without an address sends in the name of the profile's sender.
    if (!vk::truthy(sender)) sender = address_of(settings_of(con).sendername());
    // The check runs after the fallback above, so a sender address taken from the profile is
    // covered as well. link_refused lets recipients with line breaks pass, so the loop over them
    // is what refuses those.
    bool unsafe = breaks_lines(display) || breaks_lines(sender);
    for (py::handle r : l.recps) unsafe = unsafe || breaks_lines(r);
    if (unsafe) {
        log.warning("%s reqLinkMail abgelehnt: Zeilenumbruch in Adresse oder Name", name);
        return send_refused(h);
    }

    // The result is the name of the failed step. When it is empty, the history entry is written
    // before the answer is sent.
    py::object r = self.attr("send_smtpmail")(con, l.recps, link_message(con, l, display, sender));
    if (!vk::truthy(r)) {
        py::object a = h.answer("respOK", vk::tr("reqLinkMail ausgeführt"));
        record_sent(h, vk::Task::link_mailed, l.recps, l.ids);
        h.send(a);
        return;
    }
    Answer failed = refusal().userid(0);
    // Without a document the answer names none.
    if (py::len(nums) > 0) failed.gdocid(nums[py::int_(-1)]);
    h.send(failed.data(vk::tr(vk::pformat(py::str("(Fehler bei %s)"), py::make_tuple(r)))));
}

namespace {

// ------------------------------------------------------------------ administrator mail

enum Target { kText, kHtml, kName, kAddr, kSubject, kRecp, kTargets };

// Pairs the two spellings of a field: the prefix with its colon for string and list parameters,
// the bare key for dict parameters. Several rows may share a target. For a dict they are applied
// in table order, so with both "mailbody" and "text" present the value of "text" is kept.
struct Prefix {
    const char* prefix;
    const char* key;
    Target target;
};

// The colon is part of the prefix, so "sender:" does not match an entry that begins with
// "sendermail:", and the order of such rows does not matter for matching.
const Prefix kPrefixes[] = {
    {"mailbody:", "mailbody", kText},
    {"text:", "text", kText},
    {"html:", "html", kHtml},
    {"sender:", "sender", kName},
    {"displayname:", "displayname", kName},
    {"sendermail:", "sendermail", kAddr},
    {"from:", "from", kAddr},
    {"subject:", "subject", kSubject},
    {"to:", "to", kRecp},
    {"recp:", "recp", kRecp},
};

// None marks a part that did not arrive. attach_files needs both parts and passes over an
// attachment that lacks one.
struct Attachment {
    py::object b64 = py::none();
    py::object filename = py::none();
};

void attachment_items(py::handle items, Attachment& a) {
    for (py::handle it : items) {
        py::str s(it);
        if (vk::truthy(s.attr("startswith")("base64:")))
            a.b64 = s[py::slice(7, std::nullopt, std::nullopt)];
        else if (vk::truthy(s.attr("startswith")("filename:")))
            a.filename = s[py::slice(9, std::nullopt, std::nullopt)];
    }
}

// Accepts three shapes of one attachment: a dict with the keys base64 and filename, a string whose
// prefixed items are separated by "|", or another iterable of prefixed items. The order of the
// items does not matter, and unknown ones are ignored.
Attachment attachment_of(py::handle el) {
    Attachment a;
    if (py::isinstance<py::dict>(el)) {
        py::dict d = py::reinterpret_borrow<py::dict>(el);
        if (d.contains("base64")) a.b64 = d["base64"];
        if (d.contains("filename")) a.filename = d["filename"];
    } else if (py::isinstance<py::str>(el)) {
        attachment_items(vk::split(el, "|"), a);
    } else {
        attachment_items(el, a);
    }
    return a;
}

std::vector<Attachment> attachments_of(py::handle data) {
    std::vector<Attachment> out;
    if (data.is_none()) return out;
    if (py::isinstance<py::str>(data)) {
        for (py::handle one : vk::split(data, ";")) out.push_back(attachment_of(one));
    } else if (py::isinstance<py::dict>(data)) {
        out.push_back(attachment_of(data));
    } else if (py::isinstance<py::list>(data) || py::isinstance<py::tuple>(data)) {
        py::sequence seq = py::reinterpret_borrow<py::sequence>(data);
        // A list of exactly two strings is read as the two items of a single attachment, such as
        // "base64:QUJD" and "filename:a.txt". With any other length or element type, each element
        // is an attachment of its own.
        if (py::len(seq) == 2 && py::isinstance<py::str>(seq[0]) &&
            py::isinstance<py::str>(seq[1])) {
            Attachment a;
            attachment_items(seq, a);
            out.push_back(a);
        } else {
            for (py::handle el : seq) out.push_back(attachment_of(el));
        }
    }
    return out;
}

// Checks the alphabet but not the length or the padding, and an empty text passes. The characters
// are taken as unsigned char because isalnum is undefined for negative values, which bytes of
// umlauts could otherwise have.
bool base64_text(const std::string& s) {
    for (unsigned char ch : s)
        if (!(std::isalnum(ch) || ch == '+' || ch == '/' || ch == '=' || ch == '\r' || ch == '\n'))
            return false;
    return true;
}

// The base64 text in lines of 78 characters (line ends already in the text
// are kept and counted).
py::str wrapped(py::handle text) {
    // A text of 200 characters is cut at 78 and 156 into pieces of 78, 78 and 44. One of up to 78
    // characters comes back unchanged.
    py::str s(text);
    Py_ssize_t n = py::len(s);
    if (n <= 78) return s;
    py::list pieces;
    for (Py_ssize_t i = 0; i < n; i += 78) pieces.append(s[py::slice(i, std::min(n, i + 78), 1)]);
    return vk::join("\n", pieces);
}

// The administrator mail's values by their prefixes (or keys of a dict).
struct MailFields {
    // Indexed by Target, with kTargets as the size. The recipients go to recps instead, so the
    // slot of kRecp keeps its empty string. The constructor fills all slots because a default
    // py::object is a null pointer and could not be tested for truth.
    py::object val[kTargets];
    py::list recps;
    MailFields() {
        for (auto& v : val) v = py::str("");
    }
    // A later value for the same target replaces the earlier one, and that holds for the whole
    // recipient list too: "to:" followed by "recp:" keeps the addresses of "recp:".
    void put(Target t, py::object v) {
        if (t == kRecp)
            recps = py::list(vk::split(py::str(v), ","));
        else
            val[t] = v;
    }
};

MailFields mail_fields(py::handle param) {
    // A parameter of another type, None included, leaves all fields empty, and the request then
    // ends at its check for recipients.
    MailFields out;
    if (py::isinstance<py::dict>(param)) {
        py::dict d = py::reinterpret_borrow<py::dict>(param);
        for (const auto& p : kPrefixes)
            if (d.contains(p.key)) out.put(p.target, d[p.key]);
    } else if (py::isinstance<py::str>(param) || py::isinstance<py::list>(param) ||
               py::isinstance<py::tuple>(param)) {
        py::object entries = py::isinstance<py::str>(param)
                                 ? vk::split(param, ";")
                                 : py::reinterpret_borrow<py::object>(param);
        for (py::handle e : entries) {
            py::str s(e);
            for (const auto& p : kPrefixes) {
                if (!vk::truthy(s.attr("startswith")(p.prefix))) continue;
                // The value is what follows the prefix: "subject:Test" puts "Test" into the
                // subject. The search stops at the first matching row, and an entry without a
                // known prefix is dropped.
                Py_ssize_t len = static_cast<Py_ssize_t>(std::strlen(p.prefix));
                out.put(p.target, s[py::slice(len, std::nullopt, std::nullopt)]);
                break;
            }
        }
    }
    return out;
}

// The attachments in base64 text; any other is left out with a warning.
void attach_files(py::handle msg, const std::vector<Attachment>& atts, const vk::Logger& log,
                  py::handle name) {
    py::object base = vk::imported("email.mime.base").attr("MIMEBase");
    for (const auto& a : atts) {
        // An attachment without content or without a file name is passed over with no log line;
        // the warning below is for text outside the base64 alphabet.
        if (!vk::truthy(a.b64) || !vk::truthy(a.filename)) continue;
        if (!base64_text(vk::str_text(a.b64))) {
            log.warning("%s Anhang %s enthält keinen gültigen Base64-Text und wird nicht versendet",
                        name, log_text(a.filename));
            continue;
        }
        py::object part = base("application", "octet-stream");
        // The payload is base64 text already, so it is set as it stands and the header declares
        // the encoding. Encoding it again would leave the recipient with base64 text in place of
        // the file.
        part.attr("set_payload")(wrapped(a.b64));
        part["Content-Transfer-Encoding"] = "base64";
        part.attr("add_header")("content-disposition", "attachment",
                                py::arg("filename") = file_name_of(a.filename));
        msg.attr("attach")(part);
    }
}

py::object admin_message(const MailFields& mf, const std::vector<Attachment>& atts,
                         const vk::Logger& log, py::handle name) {
    const py::object* val = mf.val;
    py::object msg = new_message();
    msg["Subject"] = py::str(val[kSubject]);
    // Without a display name the address is used in its place. The caller makes sure that the
    // address is not None before it builds the message.
    py::object display = vk::truthy(val[kName]) ? val[kName] : val[kAddr];
    msg["From"] =
        vk::imported("email.utils").attr("formataddr")(py::make_tuple(display, val[kAddr]));
    msg["To"] = vk::join(", ", mf.recps);
    // The text and HTML parts are attached just when they have content, so a mail may consist of
    // attachments alone.
    if (vk::truthy(val[kText])) msg.attr("attach")(text_part(py::str(val[kText]), "plain"));
    if (vk::truthy(val[kHtml])) msg.attr("attach")(text_part(py::str(val[kHtml]), "html"));
    attach_files(msg, atts, log, name);
    return msg;
}

}  // namespace

void req_smtpmail(py::object self, py::handle m) {
    MailRequest req(self, m, "reqSMTPMail");
    auto& [h, log, name, job, profile, con] = req;
    // The admin check comes before the parameter and the data are read, so other users get the
    // same answer whatever they sent.
    if (!logged_in(h).admin) {
        h.send(answer_of("respAuthError", vk::tr("Keine Berechtigung")));
        return;
    }
    MailFields mf = mail_fields(vk::req(job).parameter());
    py::object* val = mf.val;
    std::vector<Attachment> atts = attachments_of(vk::req(job).data());
    // Missing sender values are filled from the profile before the line-break check, so the
    // configured values go through it too. A missing sendername stays None, which breaks_lines
    // accepts and the later test turns into a ValueError.
    if (!vk::truthy(val[kName])) val[kName] = settings_of(con).authuser();
    if (!vk::truthy(val[kAddr])) {
        py::object sn = settings_of(con).sendername();
        val[kAddr] = sn.is_none() ? sn : py::object(address_of(sn));
    }
    if (py::len(mf.recps) == 0) {
        h.send(h.refuse(vk::tr("Keine Empfänger übergegeben")));
        return;
    }
    bool unsafe =
        breaks_lines(val[kName]) || breaks_lines(val[kAddr]) || breaks_lines(val[kSubject]);
    for (py::handle r : mf.recps) unsafe = unsafe || breaks_lines(r);
    for (const auto& a : atts) unsafe = unsafe || breaks_lines(a.filename);
    if (unsafe) {
        log.warning(
            "%s reqSMTPMail abgelehnt: Zeilenumbruch in Adresse, Name, Betreff oder Dateiname",
            name);
        return send_refused(h);
    }
    if (val[kAddr].is_none())
        vk::raise_with(py::reinterpret_borrow<py::object>(PyExc_ValueError),
                       py::str("reqSMTPMail: keine Absenderadresse"));

    py::object r = self.attr("send_smtpmail")(con, mf.recps, admin_message(mf, atts, log, name));
    if (vk::truthy(r)) {
        h.send(
            refusal(vk::tr(vk::pformat(py::str("(Fehler bei %s)"), py::make_tuple(r)))).userid(0));
        return;
    }
    py::object a = h.answer("respOK", vk::tr("reqSMTPMail ausgeführt"));
    // The history entry is written under document 0, as this mail is not tied to a document of the
    // archive.
    record_sent(h, vk::Task::mail_sent, mf.recps, py::int_(0));
    h.send(a);
}

void add_mail(vk::ClassBuilder& b, py::handle) {
    // Wait for the connection and for each reply of the mail server.
    b.def("send_smtpmail", &send_smtpmail, py::arg("_con"), py::arg("recp"), py::arg("msg"));
    b.def("send_wfmail", &send_wfmail, py::arg("wf"), py::arg("recipients"), py::arg("subject"));
}

}  // namespace kvq
