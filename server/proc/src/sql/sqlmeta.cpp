// Reflected tables, their columns and the column types of the SQL layer
// (rules in sqlmeta.h).
#include "sql/sqlmeta.h"

#include <pybind11/stl.h>

#include <functional>
#include <string>
#include <vector>

#include "sql/sqlengine.h"
#include "sql/sqlerrors.h"
#include "sql/sqlpy.h"
#include "sql/sqlrows.h"
#include "vk/pyclass.h"
#include "vk/text.h"

namespace vkp {

namespace {

// Three views of the same Column objects, filled by make_table: `cols` holds each column in table
// order, while the two maps keep the first column for a given name or lower-cased name.
struct ColumnCollection {
    py::list cols;
    py::dict by_name;
    py::dict by_lower;
    // Both maps go to find_name, which gives a null pointer when the name is unknown. `attr` picks
    // the exception: Python's hasattr() and getattr() with a default understand only
    // AttributeError, while a subscript is expected to raise KeyError.
    py::object get(py::handle name, bool attr) const {
        PyObject* o = find_name(by_name, by_lower, name);
        if (!o) {
            if (attr) vk::raise_with(PyExc_AttributeError, py::str(name));
            vk::raise_with(PyExc_KeyError, py::str(name));
        }
        return py::reinterpret_borrow<py::object>(o);
    }
};

// Holds the table's name, not the Table, so a column can outlive its table without keeping it
// alive.
struct Column {
    std::string name;
    py::object type;
    bool nullable = true, primary_key = false, autoincrement = false;
    py::object server_default;
    std::string table;
};

// `columns` is held as a Python object so that each read of `columns` or `c` gives the same
// collection instead of a new copy.
struct Table {
    std::string name;
    py::object metadata;
    py::object columns;  // ColumnCollection
};

}  // namespace

// Gives a null object, not None, when `table` is no Table of this layer, so callers must test for
// null before use. Otherwise the result is the collection's own map of exact name to Column, not a
// copy: changing it would change the table.
py::object column_names(py::handle table) {
    if (!py::isinstance<Table>(table)) return py::object();
    const py::object& columns = table.cast<const Table&>().columns;
    if (!py::isinstance<ColumnCollection>(columns)) return py::object();
    return columns.cast<const ColumnCollection&>().by_name;
}

namespace {

// Lets callers name a column by text or by the Column itself; of a Column only the name is used.
std::string key_name(py::handle k) {
    if (py::isinstance<py::str>(k)) return k.cast<std::string>();
    if (py::isinstance<Column>(k)) return k.cast<Column&>().name;
    vk::raise_with(PyExc_TypeError, "column names or columns expected");
}

// Builds the statement text from a map of column -> value, keeping the
// Python values for the execution (their conversion needs the connection).
Statement built(const std::function<vksql::Statement(const vksql::TableDef&, const vksql::Params&,
                                                     const vksql::Params&)>& make,
                py::handle table, py::handle values, py::handle where) {
    // The builder learns from `v` and `w` only which columns are used and which values are null; 0
    // stands for any value that is not null. The real values wait in `vals` and `wheres`, in the
    // same order.
    vksql::Params v, w;
    std::vector<py::object> vals, wheres;
    // A null handle or None adds nothing, which is how insert, delete and select leave out the map
    // they do not use. Both outputs grow together, so position i in one belongs to position i in
    // the other.
    auto collect = [](py::handle m, vksql::Params& out, std::vector<py::object>& keepv) {
        if (!m || m.is_none()) return;
        for (auto [k, val] : py::reinterpret_borrow<py::dict>(m)) {
            out.emplace_back(key_name(k), val.is_none() ? vksql::Value() : vksql::Value(0));
            keepv.push_back(py::reinterpret_borrow<py::object>(val));
        }
    };
    collect(values, v, vals);
    collect(where, w, wheres);
    vksql::Statement s;
    try {
        s = make(names_def(table), v, w);
    } catch (const vksql::Error& e) {
        // Does not return, so below this point `s` holds a finished statement.
        raise_sql_error(e);
    }
    Statement out;
    out.sql = s.sql;
    out.verb = s.verb;
    // Pairs the builder's placeholder names with the kept values by position. This relies on
    // s.params listing the values first, one for each even when null, and then only the conditions
    // that are not null. With values {a: None, b: 5} and where {c: None, d: 7}, the three names
    // receive None, 5 and 7.
    std::size_t pi = 0;
    for (auto& val : vals) out.params[py::str(s.params[pi++].first)] = val;
    // A null condition has no placeholder to bind, so it must not advance `pi`; otherwise the
    // conditions after it would receive each other's names.
    for (auto& val : wheres)
        if (!val.is_none()) out.params[py::str(s.params[pi++].first)] = val;
    return out;
}

// Indexed by vksql::TypeClass and sized by Other, which therefore has to stay its last enumerator.
// init_sql_types fills it.
py::handle g_type_classes[int(vksql::TypeClass::Other) + 1];

// Makes an instance of the Python class for the column's type. `length` is passed even when
// unknown, as None; the other attributes exist only when the definition has them. Precision 10 and
// scale 2 without a length become cls(length=None, precision=10, scale=2), and a signed column has
// no `unsigned` attribute at all.
py::object make_type(const vksql::ColumnDef& c) {
    py::handle cls = g_type_classes[int(c.type)];
    py::dict kw;
    kw["length"] = c.length ? py::object(py::int_(*c.length)) : py::object(py::none());
    if (c.unsigned_) kw["unsigned"] = py::bool_(true);
    if (c.precision) kw["precision"] = py::int_(*c.precision);
    if (c.scale) kw["scale"] = py::int_(*c.scale);
    if (!c.charset.empty()) kw["charset"] = py::str(c.charset);
    if (!c.collation.empty()) kw["collation"] = py::str(c.collation);
    if (!c.members.empty()) kw["values"] = py::tuple(py::cast(c.members));
    return cls(**kw);
}

// Turns a definition from the client library into the Python objects. `meta` is the MetaData that
// the table will name as its owner.
py::object make_table(const vksql::TableDef& d, py::object meta) {
    ColumnCollection cc;
    for (const auto& c : d.columns) {
        Column col;
        col.name = c.name;
        col.type = make_type(c);
        col.nullable = c.nullable;
        col.primary_key = c.primary_key;
        col.autoincrement = c.autoincrement;
        col.server_default =
            c.default_value ? py::object(py::str(*c.default_value)) : py::object(py::none());
        col.table = d.name;
        // `col` is moved from here, so the name below is read from `c`.
        py::object o = py::cast(std::move(col));
        py::str n(c.name);
        cc.cols.append(o);
        // The first column wins in both maps. Given "Id" and then "ID", by_name holds both, while
        // by_lower["id"] stays with "Id".
        if (!cc.by_name.contains(n)) cc.by_name[n] = o;
        py::object low = vk::lower(n);
        if (!cc.by_lower.contains(low)) cc.by_lower[low] = o;
    }
    Table t;
    t.name = d.name;
    t.metadata = std::move(meta);
    t.columns = py::cast(std::move(cc));
    return py::cast(std::move(t));
}

// Keeps the tables read so far under the name they were asked for, so two spellings of one name
// are two entries. An entry stays until it is reflected again or the map is cleared.
struct MetaData {
    py::object bind;
    py::dict tables;
};

// Takes the Python object, not the struct, because the new Table keeps a reference to it. The
// entry is stored only after reading and building have succeeded, so a failure leaves an earlier
// one in place. Tables handed out before are not updated; they keep the columns they were made
// with.
py::object reflect_into(py::object self, const std::string& name) {
    MetaData& m = self.cast<MetaData&>();
    if (m.bind.is_none())
        vk::raise_with(sql_error(E_Interface), "MetaData is not bound to an engine");
    py::object t = make_table(reflect_table(m.bind, name), self);
    m.tables[py::str(name)] = t;
    return t;
}

}  // namespace

// Rebuilds just enough of a definition for the statement builders: the table's name and its column
// names in table order. Types, keys and defaults stay at their initial values, so a builder must
// not depend on them.
vksql::TableDef names_def(py::handle table) {
    const Table& t = table.cast<const Table&>();
    vksql::TableDef d;
    d.name = t.name;
    for (py::handle c : t.columns.cast<ColumnCollection&>().cols) {
        vksql::ColumnDef cd;
        cd.name = c.cast<Column&>().name;
        d.columns.push_back(std::move(cd));
    }
    return d;
}

// Has to run before the first reflection, since make_type calls the classes stored here.
void init_sql_types(py::module_& m) {
    vk::ClassBuilder tb(m, "TypeEngine");
    tb.def(
        "__init__",
        [](py::object self, py::object length, py::kwargs kw) {
            // Set even when None, because __repr__ reads it without checking.
            self.attr("length") = length;
            // Any keyword becomes an attribute, so make_type can pass a new one without a change
            // here.
            for (auto [k, v] : kw) py::setattr(self, k, v);
        },
        py::arg("length") = py::none());
    tb.def("__repr__", [](py::object self) {
        py::object cls = py::type::of(self);
        py::object length = self.attr("length");
        // A type with length 40 shows as VARCHAR(length=40), one without as DATE().
        if (length.is_none()) return py::str("{}()").format(cls.attr("__name__"));
        return py::str("{}(length={!r})").format(cls.attr("__name__"), length);
    });
    py::object TypeEngine = tb.finish();
    auto type = [&](const char* name, py::object base) {
        return vk::ClassBuilder(m, name, base).finish();
    };
    py::object Integer = type("Integer", TypeEngine);
    py::object INTEGER = type("INTEGER", Integer);
    py::object SMALLINT = type("SMALLINT", Integer);
    py::object BIGINT = type("BIGINT", Integer);
    // The bases decide what isinstance() answers: a TINYINT is also a SMALLINT and a MEDIUMINT
    // also an INTEGER, while a BIGINT is an Integer but not an INTEGER.
    py::object TINYINT = type("TINYINT", SMALLINT);
    py::object MEDIUMINT = type("MEDIUMINT", INTEGER);
    py::object String = type("String", TypeEngine);
    py::object VARCHAR = type("VARCHAR", String);
    py::object CHAR = type("CHAR", String);
    py::object Unicode = type("Unicode", String);
    py::object TEXT = type("TEXT", String);
    py::object ENUM = type("ENUM", String);
    py::object SET = type("SET", String);
    py::object DATE = type("DATE", TypeEngine);
    py::object DATETIME = type("DATETIME", TypeEngine);
    py::object TIMESTAMP = type("TIMESTAMP", DATETIME);
    py::object TIME = type("TIME", TypeEngine);
    py::object YEAR = type("YEAR", TypeEngine);
    py::object FLOAT = type("FLOAT", TypeEngine);
    py::object DOUBLE = type("DOUBLE", TypeEngine);
    py::object DECIMAL = type("DECIMAL", TypeEngine);
    py::object BIT = type("BIT", TypeEngine);
    // The binary types stay outside String, so a test for String tells text columns from those
    // holding bytes.
    py::object BINARY = type("BINARY", TypeEngine);
    py::object VARBINARY = type("VARBINARY", TypeEngine);
    py::object BLOB = type("BLOB", TypeEngine);
    py::object JSON = type("JSON", TypeEngine);
    py::object OTHER = type("NullType", TypeEngine);
    using TC = vksql::TypeClass;
    // The reference is given up to the table for good. A TypeClass without a line below would
    // leave a null handle, and make_type would fail on a column of that type.
    auto set_tc = [&](TC t, py::object c) { g_type_classes[int(t)] = c.release(); };
    set_tc(TC::TinyInt, TINYINT);
    set_tc(TC::SmallInt, SMALLINT);
    set_tc(TC::MediumInt, MEDIUMINT);
    set_tc(TC::Integer, INTEGER);
    set_tc(TC::BigInt, BIGINT);
    set_tc(TC::Decimal, DECIMAL);
    set_tc(TC::Float, FLOAT);
    set_tc(TC::Double, DOUBLE);
    set_tc(TC::Bit, BIT);
    set_tc(TC::Char, CHAR);
    set_tc(TC::Varchar, VARCHAR);
    set_tc(TC::Text, TEXT);
    set_tc(TC::Enum, ENUM);
    set_tc(TC::Set, SET);
    set_tc(TC::Binary, BINARY);
    set_tc(TC::Varbinary, VARBINARY);
    set_tc(TC::Blob, BLOB);
    set_tc(TC::Date, DATE);
    set_tc(TC::DateTime, DATETIME);
    set_tc(TC::Timestamp, TIMESTAMP);
    set_tc(TC::Time, TIME);
    set_tc(TC::Year, YEAR);
    set_tc(TC::Json, JSON);
    set_tc(TC::Other, OTHER);
    // Further names for the same class objects, so their instances still show as DECIMAL and
    // INTEGER.
    m.attr("NUMERIC") = DECIMAL;
    m.attr("INT") = INTEGER;
}

namespace {

void init_column_collection(py::module_& m) {
    // Python calls __getattr__ only after the normal lookup has failed, so a column called "keys"
    // or "items" is reached by subscript, not as an attribute.
    py::class_<ColumnCollection>(m, "ColumnCollection",
                                 "The columns of a table, by name and in table order.")
        .def("__getattr__", [](const ColumnCollection& c, py::str n) { return c.get(n, true); })
        .def("__getitem__",
             [](const ColumnCollection& c, py::object k) -> py::object {
                 // An integer is a position and follows the rules of a list: 0 is the first
                 // column, -1 the last, and one out of range raises IndexError.
                 if (PyLong_Check(k.ptr())) return c.cols[k];
                 return c.get(k, false);
             })
        .def("__iter__", [](const ColumnCollection& c) { return py::iter(c.cols); })
        .def("__len__", [](const ColumnCollection& c) { return py::len(c.cols); })
        .def("__contains__",
             [](const ColumnCollection& c, py::object k) {
                 // Text is compared with the exact names only, without the lower-case map.
                 // Anything else, such as a Column, is sought among the column objects themselves.
                 if (py::isinstance<py::str>(k)) return c.by_name.contains(k);
                 return c.cols.contains(k);
             })
        .def("keys", [](const ColumnCollection& c) { return py::list(c.by_name.attr("keys")()); })
        .def("values", [](const ColumnCollection& c) { return py::list(c.cols); })
        .def("items", [](const ColumnCollection& c) { return py::list(c.by_name.attr("items")()); })
        .def(
            "get",
            [](const ColumnCollection& c, py::object k, py::object d) -> py::object {
                try {
                    return c.get(k, false);
                } catch (py::key_error&) {
                    return d;
                }
            },
            py::arg("key"), py::arg("default") = py::none());
}

void init_column(py::module_& m) {
    py::class_<Column>(m, "Column", "A reflected column.")
        .def_readonly("name", &Column::name)
        .def_property_readonly("key", [](const Column& c) { return c.name; })
        .def_readonly("type", &Column::type)
        .def_readonly("nullable", &Column::nullable)
        .def_readonly("primary_key", &Column::primary_key)
        .def_readonly("autoincrement", &Column::autoincrement)
        .def_readonly("server_default", &Column::server_default)
        .def_readonly("table_name", &Column::table)
        .def("__repr__", [](const Column& c) {
            return py::str("Column({!r}, {!r}, table=<{}>)").format(c.name, c.type, c.table);
        });
}

void init_table(py::module_& m) {
    py::class_<Table>(m, "Table", "A reflected table; statements are built on its columns.")
        .def_readonly("name", &Table::name)
        .def_readonly("metadata", &Table::metadata)
        .def_readonly("columns", &Table::columns)
        .def_readonly("c", &Table::columns)
        .def_property_readonly("primary_key",
                               [](const Table& t) {
                                   // Built anew at each read, in table order, and empty for a
                                   // table without a primary key; changing the list does not
                                   // affect the table.
                                   py::list out;
                                   for (py::handle c : t.columns.cast<ColumnCollection&>().cols)
                                       if (c.cast<Column&>().primary_key) out.append(c);
                                   return out;
                               })
        .def(
            "insert",
            [](py::object self, py::object values, py::kwargs kw) {
                // A fresh map, so the caller's own is left untouched. Keywords go in last and win:
                // insert({"a": 1}, a=2) binds 2.
                py::dict v;
                if (!values.is_none())
                    for (auto [k, x] : py::reinterpret_borrow<py::dict>(values)) v[k] = x;
                for (auto [k, x] : kw) v[k] = x;
                // Without values the columns are unknown and no text can be built yet; the
                // statement carries the table instead, and its `sql` stays empty.
                if (py::len(v) == 0) {
                    Statement s;
                    s.verb = vksql::Statement::Verb::Insert;
                    s.insert_table = self;
                    return s;
                }
                return built([](const vksql::TableDef& t, const vksql::Params& a,
                                const vksql::Params&) { return vksql::build_insert(t, a); },
                             self, v, py::none());
            },
            py::arg("values") = py::none())
        .def(
            "update",
            [](py::object self, py::object values, py::object where) {
                // build_update already takes the table, the values and the conditions in this
                // order, so it needs no adapter as the other builders do.
                return built(&vksql::build_update, self, values, where);
            },
            py::arg("values"), py::arg("where") = py::none())
        .def(
            "delete",
            [](py::object self, py::object where) {
                return built([](const vksql::TableDef& t, const vksql::Params&,
                                const vksql::Params& w) { return vksql::build_delete(t, w); },
                             self, py::none(), where);
            },
            py::arg("where") = py::none())
        .def(
            "select",
            [](py::object self, py::object columns, py::object where, py::object order_by) {
                // Both arguments are iterated, so even a single name has to come in a list: the
                // text "id" would be read as the columns "i" and "d". None leaves the vector
                // empty.
                std::vector<std::string> cols, order;
                if (!columns.is_none())
                    for (py::handle c : columns) cols.push_back(key_name(c));
                if (!order_by.is_none())
                    for (py::handle c : order_by) order.push_back(key_name(c));
                // Capturing `cols` and `order` by reference is sound because built() calls the
                // function before it returns and does not keep it.
                return built(
                    [&](const vksql::TableDef& t, const vksql::Params&, const vksql::Params& w) {
                        return vksql::build_select(t, cols, w, order);
                    },
                    self, py::none(), where);
            },
            py::arg("columns") = py::none(), py::arg("where") = py::none(),
            py::arg("order_by") = py::none())
        .def("__repr__", [](const Table& t) { return "Table(" + t.name + ")"; });
}

void init_metadata(py::module_& m) {
    py::class_<MetaData>(m, "MetaData", "The tables read from one database, bound to an engine.")
        .def(py::init([](py::object bind) {
                 // Being unbound is no error yet; reflect_into raises when a table has to be read,
                 // and `bind` may be set before that.
                 return MetaData{bind, py::dict()};
             }),
             py::arg("bind") = py::none())
        .def_readwrite("bind", &MetaData::bind)
        .def_readonly("tables", &MetaData::tables)
        .def(
            "reflect_table",
            [](py::object self, std::string name) { return reflect_into(self, name); },
            py::arg("name"), "Reads the table's columns from the database (again).")
        .def(
            "table",
            [](py::object self, std::string name) -> py::object {
                // A held table is returned without asking the database, so a later change to its
                // definition shows only after reflect_table() or clear().
                MetaData& m = self.cast<MetaData&>();
                py::str key(name);
                if (m.tables.contains(key)) return m.tables[key];
                return reflect_into(self, name);
            },
            py::arg("name"), "The table of that name, read from the database when not held yet.")
        .def("__contains__", [](const MetaData& m, py::object k) { return m.tables.contains(k); })
        .def("clear", [](MetaData& m) { m.tables.clear(); });
}

}  // namespace

// Must run before the first reflection, because make_table's py::cast fails for a class not
// registered yet. The statement methods likewise need the Statement class that init_sql_engine
// creates.
void init_sql_tables(py::module_& m) {
    init_column_collection(m);
    init_column(m);
    init_table(m);
    init_metadata(m);
}

}  // namespace vkp
