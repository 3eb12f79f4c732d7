// The one way the server's C++ reaches the database: statements of the SQL
// layer (velkorn_proc.sql) with named, bound parameters, run on a connection
// of a profile.
//
//   py::dict p;
//   p["g"] = gdocid;
//   py::list rows = vk::db::rows(db, "select arcid from sys_doc where gdocid = :g", p);
//   std::string ids = vk::db::in_list("i", ids, p);        // ":i0, :i1, ..."
//   vk::db::retried(con, db, vk::db::statement(sql, p), vk::db::Fetch::One);
//
// Rules:
// - Values travel only as bound parameters (":name"); table and column names
//   come from the server's own definitions, quoted with backticks.
// - Lists of values go through in_list() (IN (...)) and values_rows()
//   (multi-row VALUES); nobody builds them by hand.
// - retried() runs a failed statement once more through the profile's
//   try_again, whose error reaches the caller; a step that falls back instead
//   catches with vk::recover (vk/pyutil.h).
// - Keywords in lower case.
// - GIL held; the SQL layer lets it go while the statement runs.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "vk/module.h"
#include "vk/pyutil.h"

namespace vk __attribute__((visibility("hidden"))) {
    namespace db {
    namespace py = pybind11;

    // The SQL layer's module.
    inline py::object sql() { return vk::imported("velkorn_proc").attr(VK_NAME("sql")); }

    enum class Fetch { None, One, All };

    // The SQL layer's direct entry (velkorn_proc.sql._direct, a capsule): a
    // statement run on one of the layer's own connections exactly as
    // Connection.execute runs it, fetched as `fetch` (a Fetch) asks, without
    // the Python calls, statement object and result object between.  `stmt`
    // is a Statement or a text; or it is null and `text`/`params` (null: no
    // values) are the statement.  A new reference, or null with the Python
    // error set.  Any other object given as a connection takes the Python
    // path, so stand-ins and wrappers keep working.
    // `statement` makes a Statement of `text` and a copy of `params` (null:
    // none), as the class does when called.
    struct DirectSql {
        PyTypeObject* connection;  // the exact class of the layer's connections
        PyObject* (*run)(PyObject* conn, PyObject* stmt, const char* text, Py_ssize_t len,
                         PyObject* params, int fetch);
        PyObject* (*statement)(const char* text, Py_ssize_t len, PyObject* params);
    };
    inline constexpr const char* kDirectSqlCapsule = "velkorn_proc.sql._direct";

    // The direct entry, or null where the layer has none; looked up once (a
    // pointer to a plain C++ table that lives as long as the process, so a
    // function-local static of the toolkit).
    inline const DirectSql* direct() {
        // per-process: the SQL layer's direct entry, looked up once
        static const DirectSql* api = nullptr;
        static bool looked = false;  // the GIL guards both
        if (!looked) {
            py::object cap = py::getattr(sql(), VK_NAME("_direct"), py::none());
            if (PyCapsule_IsValid(cap.ptr(), kDirectSqlCapsule))
                api = static_cast<const DirectSql*>(
                    PyCapsule_GetPointer(cap.ptr(), kDirectSqlCapsule));
            looked = true;
        }
        return api;
    }

    // A statement with its bound values.
    inline py::object statement(std::string_view text, const py::dict& params = py::dict()) {
        if (const DirectSql* d = direct()) {
            PyObject* st =
                d->statement(text.data(), static_cast<Py_ssize_t>(text.size()), params.ptr());
            if (!st) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(st);
        }
        return sql().attr(VK_NAME("Statement"))(py::str(text.data(), text.size()), params);
    }

    // Runs through the direct entry when `db` is one of the layer's
    // connections; false when it is not (the caller takes the Python path).
    inline bool run_direct(py::handle db, PyObject* st, std::string_view text, PyObject* params,
                           Fetch f, py::object& out) {
        const DirectSql* d = direct();
        if (!d || Py_TYPE(db.ptr()) != d->connection) return false;
        PyObject* r = d->run(db.ptr(), st, text.data(), static_cast<Py_ssize_t>(text.size()),
                             params, static_cast<int>(f));
        if (!r) throw py::error_already_set();
        out = py::reinterpret_steal<py::object>(r);
        return true;
    }

    // The result of a statement as `f` asks for it: the cursor, the first row
    // (None when there is none) or the list of rows.
    inline py::object fetched(py::object result, Fetch f) {
        if (f == Fetch::One) return result.attr(VK_NAME("fetchone"))();
        if (f == Fetch::All) return result.attr(VK_NAME("fetchall"))();
        return result;
    }

    // Runs a statement object on `db`.
    inline py::object run(py::handle db, py::handle st, Fetch f = Fetch::None) {
        py::object out;
        if (run_direct(db, st.ptr(), {}, nullptr, f, out)) return out;
        return fetched(db.attr(VK_NAME("execute"))(st), f);
    }
    // Runs `text` with `params` on `db` as `f` asks.
    inline py::object run_text(py::handle db, std::string_view text, const py::dict& params,
                               Fetch f) {
        py::object out;
        if (run_direct(db, nullptr, text, params.ptr(), f, out)) return out;
        return run(db, statement(text, params), f);
    }
    // Runs `text` with `params` on `db` and returns its result (the cursor).
    inline py::object run(py::handle db, std::string_view text,
                          const py::dict& params = py::dict()) {
        return run_text(db, text, params, Fetch::None);
    }
    // Every row of `text`.
    inline py::list rows(py::handle db, std::string_view text,
                         const py::dict& params = py::dict()) {
        return py::list(run_text(db, text, params, Fetch::All));
    }
    // The first row of `text`, None when there is none.
    inline py::object one(py::handle db, std::string_view text,
                          const py::dict& params = py::dict()) {
        return run_text(db, text, params, Fetch::One);
    }

    // The profile's second attempt of a failed statement: try_again(sql=st,
    // db=db[, fetchone/fetchall=True]).
    inline py::object try_again(py::handle con, py::handle db, py::handle st, Fetch f) {
        py::object again = con.attr(VK_NAME("try_again"));
        if (f == Fetch::One)
            return again(py::arg("sql") = st, py::arg("db") = db, py::arg("fetchone") = true);
        if (f == Fetch::All)
            return again(py::arg("sql") = st, py::arg("db") = db, py::arg("fetchall") = true);
        return again(py::arg("sql") = st, py::arg("db") = db);
    }

    // Runs a statement; when it fails with an ordinary error, `on_failure(e)`
    // writes the log line and the statement runs once more through the
    // profile's try_again, whose errors reach the caller.
    // The first attempt is `first()` where a reader runs the statement its
    // own way (the statement and the fetch `f` are what try_again runs).
    template <typename First, typename OnFailure>
    py::object retried_after(py::handle con, py::handle db, py::handle st, Fetch f, First&& first,
                             OnFailure&& on_failure) {
        try {
            return first();
        } catch (py::error_already_set& e) {
            vk::recover(e);
            on_failure(e);
        }
        return try_again(con, db, st, f);
    }
    template <typename OnFailure>
    py::object retried(py::handle con, py::handle db, py::handle st, Fetch f,
                       OnFailure&& on_failure) {
        return retried_after(
            con, db, st, f, [&] { return run(db, st, f); }, on_failure);
    }
    inline py::object retried(py::handle con, py::handle db, py::handle st, Fetch f = Fetch::None) {
        return retried(con, db, st, f, [](py::error_already_set&) {});
    }
    inline py::object retried(py::handle con, py::handle db, std::string_view text,
                              const py::dict& params, Fetch f = Fetch::None) {
        return retried(con, db, statement(text, params), f);
    }

    // Every row of `text`, run once more through try_again when it fails.
    inline py::list rows_retried(py::handle con, py::handle db, std::string_view text,
                                 const py::dict& params = py::dict()) {
        return py::list(retried(con, db, statement(text, params), Fetch::All));
    }

    // A table or column name of the server's own definitions, quoted with
    // backticks (a backtick inside doubled).
    inline std::string quoted(std::string_view name) {
        std::string out = "`";
        for (char ch : name) {
            if (ch == '`') out += '`';
            out += ch;
        }
        return out + "`";
    }
    inline std::string quoted(py::handle name) { return quoted(vk::utf8(py::str(name))); }

    // "insert into <table> (`a`, `b`) values (:c0, :c1)" over the columns and
    // values of `cols`, in their order; the values are added to `params`.
    // `table` is quoted already.
    inline std::string insert(std::string_view table, const py::dict& cols, py::dict& params) {
        std::string names, values;
        long i = 0;
        for (auto [k, v] : cols) {
            std::string p = "c" + std::to_string(i++);
            params[py::str(p)] = v;
            names += (names.empty() ? "" : ", ") + quoted(k);
            values += (values.empty() ? ":" : ", :") + p;
        }
        return "insert into " + std::string(table) + " (" + names + ") values (" + values + ")";
    }

    // "update <table> set `a` = :c0, `b` = :c1" over the columns and values of
    // `cols`, in their order (the caller adds its where clause); the values
    // are added to `params`.  `table` is quoted already.
    inline std::string update(std::string_view table, const py::dict& cols, py::dict& params) {
        std::string set;
        long i = 0;
        for (auto [k, v] : cols) {
            std::string p = "c" + std::to_string(i++);
            params[py::str(p)] = v;
            set += (set.empty() ? "" : ", ") + quoted(k) + " = :" + p;
        }
        return "update " + std::string(table) + " set " + set;
    }

    // ":p0, :p1, ..." for the items of `values` (with `prefix` for p), which
    // are added to `params`; empty for no items.
    inline std::string in_list(const char* prefix, py::handle values, py::dict& params) {
        std::string out;
        long i = 0;
        for (py::handle v : values) {
            std::string name = std::string(prefix) + std::to_string(i++);
            if (!out.empty()) out += ", ";
            out += ":" + name;
            params[py::str(name)] = v;
        }
        return out;
    }

    // "(:p0_0, :p0_1), (:p1_0, :p1_1), ..." for rows of `width` values each:
    // `value(i, k)` gives the k-th value of row i, added to `params` as
    // "<prefix><i>_<k>".
    template <typename Value>
    std::string values_rows(const char* prefix, long count, long width, Value&& value,
                            py::dict& params) {
        std::string out;
        for (long i = 0; i < count; ++i) {
            out += i ? ", (" : "(";
            for (long k = 0; k < width; ++k) {
                std::string name =
                    std::string(prefix) + std::to_string(i) + "_" + std::to_string(k);
                if (k) out += ", ";
                out += ":" + name;
                params[py::str(name)] = value(i, k);
            }
            out += ")";
        }
        return out;
    }

    }  // namespace db
}  // namespace )
