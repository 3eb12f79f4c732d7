// Typed views of the rights entries and the connection profiles, in the
// manner of vk/model.h (which includes this header at its end; include
// vk/model.h, not this one).  The constructors of these classes set their
// names themselves, so the lists have no default column.
#pragma once

// clang-format off
// VelkornRights, a rights entry of an archive or a document.  Its ids and
// `rights` are properties over the stored private names; the ids and the
// user and group take their first value only (an int, a VelkornUser, a
// VelkornGroup), and `rights` reads the mask packed from the flags afresh.
#define VK_RIGHTS_ATTRS(X) \
    X(user, "user", -, Obj) \
    X(group, "group", -, Obj) \
    X(userid, "userid", -, Obj) \
    X(groupid, "groupid", -, Obj) \
    X(arcid, "arcid", -, Obj) \
    X(gdocid, "gdocid", -, Obj) \
    X(rights, "rights", -, Obj) \
    X(modified, "modified", -, Bool) \
    X(deleted, "deleted", -, Bool) \
    X(userlist, "userlist", -, Obj) \
    X(grouplist, "grouplist", -, Obj) \
    X(arctempid, "arctempid", -, Obj)

// The rights of a VelkornRights entry, one flag each with its bit of the
// mask, in the class's order.  The view reads a flag as its property (the
// stored flag, which every write of the mask or of a flag sets), so it gives
// what `entry.admin` gives in Python; the module builds the class's flags and
// the mask's bits from this list.  A flag named like the view's own
// `read`/`write` or a C++ keyword takes "may_" (as on VelkornFieldRight).
#define VK_RIGHTS_FLAG_ATTRS(X) \
    X(list, "list", 1, Bool) \
    X(may_read, "read", 2, Bool) \
    X(may_modify, "modify", 4, Bool) \
    X(may_write, "write", 8, Bool) \
    X(mail, "mail", 16, Bool) \
    X(docprint, "docprint", 32, Bool) \
    X(link, "link", 64, Bool) \
    X(docimport, "docimport", 128, Bool) \
    X(history, "history", 256, Bool) \
    X(move, "move", 512, Bool) \
    X(awrite, "awrite", 1024, Bool) \
    X(aread, "aread", 2048, Bool) \
    X(amodify, "amodify", 4096, Bool) \
    X(apwrite, "apwrite", 8192, Bool) \
    X(apread, "apread", 16384, Bool) \
    X(workflowbreak, "workflowbreak", 32768, Bool) \
    X(logread, "logread", 65536, Bool) \
    X(admin, "admin", 131072, Bool) \
    X(may_delete, "delete", 262144, Bool) \
    X(may_export, "export", 524288, Bool) \
    X(revsave, "revsave", 1048576, Bool) \
    X(apmodify, "apmodify", 2097152, Bool)

// VelkornFieldRight, the right of a user or group on one field: the same
// kind of properties as a rights entry, with the three rights as flags
// (`may_read` for "read": `read` and `write` are the view's own).
#define VK_FIELD_RIGHT_ATTRS(X) \
    X(userid, "userid", -, Obj) \
    X(groupid, "groupid", -, Obj) \
    X(user, "user", -, Obj) \
    X(group, "group", -, Obj) \
    X(arcid, "arcid", -, Obj) \
    X(gdocid, "gdocid", -, Obj) \
    X(fieldid, "fieldid", -, Obj) \
    X(fieldpos, "fieldpos", -, Obj) \
    X(rights, "rights", -, Obj) \
    X(may_read, "read", -, Bool) \
    X(may_write, "write", -, Bool) \
    X(may_modify, "modify", -, Bool) \
    X(modified, "modified", -, Bool) \
    X(deleted, "deleted", -, Bool)

// VelkornCon, one connection profile: what the profile's constructor sets
// and reads from its file (the settings of the expiry run, mail, updates and
// the client account among them), the engine and link it keeps, the tables
// it binds, and the class attributes of its waits and pool.
#define VK_CON_ATTRS(X) \
    X(log, "log", -, Obj) \
    X(mypath, "mypath", -, Obj) \
    X(profile, "profile", -, Obj) \
    X(confile, "confile", -, Obj) \
    X(version, "version", -, Obj) \
    X(engine, "engine", -, Obj) \
    X(db, "db", -, Obj) \
    X(tables, "tables", -, Obj) \
    X(meta, "meta", -, Obj) \
    X(server_config, "server_config", -, Obj) \
    X(sys_docidx, "sys_docidx", -, Obj) \
    X(queue, "queue", -, Obj) \
    X(db_encoding, "db_encoding", -, Obj) \
    X(server, "server", -, Obj) \
    X(port, "port", -, Obj) \
    X(db_name, "db_name", -, Obj) \
    X(user, "user", -, Obj) \
    X(password, "password", -, Obj) \
    X(db_engine, "db_engine", -, Obj) \
    X(mysql_encoding, "mysql_encoding", -, Obj) \
    X(db_collation, "db_collation", -, Obj) \
    X(db_ssl_ca, "db_ssl_ca", -, Obj) \
    X(db_ssl_clientcert, "db_ssl_clientcert", -, Obj) \
    X(db_ssl_clientkey, "db_ssl_clientkey", -, Obj) \
    X(pool_recycle, VK_SETTING_TEXT(pool_recycle), -, Obj) \
    X(retry_pause, VK_SETTING_TEXT(retry_pause), -, Obj) \
    X(min_pool_size, "min_pool_size", -, Obj) \
    X(lock_wait_timeout, VK_SETTING_TEXT(lock_wait_timeout), -, Obj) \
    X(expired_dir, "expired_dir", -, Obj) \
    X(check_time, "check_time", -, Obj) \
    X(dont_check_expired, "dont_check_expired", -, Bool) \
    X(archive_rs, "archive_rs", -, Obj) \
    X(archive_nrs, "archive_nrs", -, Obj) \
    X(ini, "ini", -, Obj) \
    X(smtpserver, "smtpserver", -, Obj) \
    X(smtpport, "smtpport", -, Obj) \
    X(smtp_oauth, "smtp_oauth", -, Obj) \
    X(usetls, "usetls", -, Bool) \
    X(authuser, "authuser", -, Obj) \
    X(authpass, "authpass", -, Obj) \
    X(sendername, "sendername", -, Obj) \
    X(uncclientspooler, "uncclientspooler", -, Obj) \
    X(max_row_size, "max_row_size", -, Obj) \
    X(kvquser, "kvquser", -, Obj) \
    X(kvqpass, "kvqpass", -, Obj) \
    X(update_files, "update_files", -, Obj) \
    X(update_dirs, "update_dirs", -, Obj) \
    X(sys_doctxt, "sys_doctxt", -, Obj) \
    X(sys_timer, "sys_timer", -, Obj) \
    X(sys_timerhist, "sys_timerhist", -, Obj) \
    X(sys_doclifecycle, "sys_doclifecycle", -, Obj) \
    X(undistributed, "undistributed", -, Obj) \
    X(undistributed_arcid, "undistributed_arcid", -, Obj)

// VelkornConnections, the set of profiles the server opens: the profiles by
// key, the first one (`main`) and the links by key.
#define VK_CONNECTIONS_ATTRS(X) \
    X(log, "log", -, Obj) \
    X(connections, "connections", -, Obj) \
    X(main, "main", -, Obj) \
    X(profiles, "profiles", -, Obj) \
    X(db, "db", -, Obj)
// clang-format on
// clang-format on

namespace vk __attribute__((visibility("hidden"))) {
    namespace view {

    // VelkornRights.
    class Rights : public View {
    public:
        using View::View;
        VK_RIGHTS_ATTRS(VK_VIEW_MEMBER)
        VK_RIGHTS_FLAG_ATTRS(VK_VIEW_MEMBER)
    };

    // One flag of a rights entry (`&view::Rights::admin`), for code that
    // asks the same of several entries.
    using RightFlag = bool (Rights::*)() const;

    // VelkornFieldRight.
    class FieldRight : public View {
    public:
        using View::View;
        VK_FIELD_RIGHT_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornCon.
    class Con : public View {
    public:
        using View::View;
        VK_CON_ATTRS(VK_VIEW_MEMBER)
    };

    // VelkornConnections.
    class Connections : public View {
    public:
        using View::View;
        VK_CONNECTIONS_ATTRS(VK_VIEW_MEMBER)
    };

    }  // namespace view

    inline view::Rights rights(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::Rights(o, missing);
    }
    // The bit of each flag in a rights mask (`vk::right_bit::admin`).
    namespace right_bit {
#define VK_RIGHT_BIT(member, name, bit, kind) inline constexpr long member = bit;
    VK_RIGHTS_FLAG_ATTRS(VK_RIGHT_BIT)
#undef VK_RIGHT_BIT
    }  // namespace right_bit
    inline view::FieldRight field_right(py::handle o,
                                        view::Missing missing = view::Missing::Raise) {
        return view::FieldRight(o, missing);
    }
    inline view::Con con(py::handle o, view::Missing missing = view::Missing::Raise) {
        return view::Con(o, missing);
    }
    inline view::Connections connections(py::handle o,
                                         view::Missing missing = view::Missing::Raise) {
        return view::Connections(o, missing);
    }

}  // namespace )
