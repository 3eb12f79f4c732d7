// The search run in the archive database and the holiday deputies, against
// the project's local MariaDB: a procedure with the parameter list of the
// real search procedure that records what arrives, and the real procedure
// on a small archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <fcntl.h>
#include <map>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kvq/common_db.h"
#include "kvq/search_processing.h"
#include "kvq/text.h"
#include "test_db.h"

// Drives the archive search and the holiday deputy lookup end to end against MariaDB databases
// that are built once for the suite and dropped at its end. The parameter tests push a TkvqSearch
// through TkvqSearchProcessing::Search and then read table rec, where the recorder procedure
// leaves the arguments of the last call, so received() has to run before the next search. The poll
// test runs the real procedure on the seeded archive with the user list from GetHolidayDeputyList.
// That lookup takes its connection from SharedConnection(), which the tests point at a local
// connection and set back to null before it goes away.
extern char** environ;

using namespace kvq;
using vksql::Connection;
using vksql::Engine;
using vksql::EngineOptions;
using vksql::quote_ident;
using vksql::testdb::url;

namespace {

// Runs an SQL file (with DELIMITER blocks) through the mariadb client.
void load_sql_file(const std::string& db, const std::string& path) {
    auto u = url();
    std::vector<std::string> args = {"mariadb",
                                     "--no-defaults",
                                     "--protocol=tcp",
                                     "--host=" + u.host,
                                     "--port=" + std::to_string(u.port),
                                     "--user=" + u.user,
                                     "--password=" + u.password,
                                     "--database=" + db,
                                     "--batch",
                                     "--default-character-set=utf8mb4"};
    // The pointers in argv refer into the strings of args, so args must neither grow nor go out of
    // scope before the spawn call has returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The spawn call finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child gets the SQL file as its standard input. The client then handles DELIMITER itself,
    // a client command that the server would reject if the file were sent through a connection.
    posix_spawn_file_actions_addopen(&fa, 0, path.c_str(), O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "mariadb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // A fatal assertion returns from this helper only, which is why it returns void; the caller
    // goes on with its next statement.
    ASSERT_EQ(rc, 0) << "mariadb client not started";
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit status means something only after a normal exit, so WIFEXITED is tested first; a
    // client ended by a signal counts as a failure too.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path;
}

std::string u8(const std::u16string& s) { return Utf16ToUtf8(s); }

// The whole part of a TDateTime is the day and the fraction the time, so floor gives today's
// midnight; adding 1 gives tomorrow's midnight and 0.5 noon.
TDateTime today() { return std::floor(Now()); }

std::string day_text(TDateTime d) { return u8(FormatDateTime(u"yyyy-mm-dd", d, FormatSettings{})); }

// Three databases: `real_` of schema 36 with the search procedure, `rec_`
// with a procedure of the same parameters that records its arguments, and
// `odd_` with a search procedure of one parameter.
class SearchDb : public ::testing::Test {
protected:
    // The order matters: the real procedure has to be loaded before its parameters can be read,
    // the recorder is built from those entries, and the rows are seeded last, into the finished
    // schema.
    static void SetUpTestSuite() {
        // The process id keeps test runs going on at the same time out of each other's databases.
        std::string base = "vkt_kvqsearch_" + std::to_string(getpid());
        real_ = base + "_real";
        rec_ = base + "_rec";
        odd_ = base + "_odd";
        auto admin = Engine::create(url(), EngineOptions{});
        auto c = admin->connect();
        for (const auto& n : {real_, rec_, odd_}) {
            // A run that ended before its teardown may have left databases under a reused process
            // id, and CREATE DATABASE would fail on them.
            c.execute("DROP DATABASE IF EXISTS " + quote_ident(n));
            c.execute("CREATE DATABASE " + quote_ident(n) +
                      " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
        }
        load_sql_file(real_, KVQ_SOURCE_DIR "/db/schema36.sql");
        load_sql_file(real_, KVQ_SOURCE_DIR "/db/sp_search.sql");
        // The recorder, declared from the real procedure's own entries.
        auto params = c.execute(
            "SELECT PARAMETER_MODE, PARAMETER_NAME, DTD_IDENTIFIER FROM information_schema.PARAMETERS"
            " WHERE SPECIFIC_SCHEMA = :db AND SPECIFIC_NAME = 'sp_search'"
            " AND ROUTINE_TYPE = 'PROCEDURE' ORDER BY ORDINAL_POSITION",
            {{"db", real_}});
        std::string decl, body;
        int ord = 0;
        // Each parameter adds one piece to the declaration and one INSERT to the body. A first
        // parameter p with mode IN and type INT gives "IN p INT" and " INSERT INTO rec VALUES (1,
        // 'p', p);". The order of the rows keeps the order of the real parameter list.
        for (const auto& row : params.rows) {
            const std::string& name = row[1].str();
            names_.push_back(name);
            decl += std::string(decl.empty() ? "" : ", ") + row[0].str() + " " + name + " " +
                    row[2].str();
            body += " INSERT INTO rec VALUES (" + std::to_string(++ord) + ", '" + name + "', " +
                    name + ");";
        }
        auto r = Engine::create(url(rec_), EngineOptions{})->connect();
        // A nullable LONGTEXT takes an argument of whatever type as text, so the number -1 is read
        // back as "-1", while NULL stays distinct from an empty string.
        r.execute("CREATE TABLE rec (ord INT, name VARCHAR(64), val LONGTEXT NULL)");
        // This database does not get the full schema, so the membership table that the access test
        // fills is created by hand.
        r.execute("CREATE TABLE sys_groupuser (groupid INT NOT NULL, userid INT NOT NULL,"
                  " PRIMARY KEY (groupid, userid))");
        // The DELETE at the start leaves only the latest call in rec. The single result row serves
        // the column test: a number, a text of 2000 characters and a short text.
        r.execute("CREATE PROCEDURE sp_search(" + decl + ") BEGIN DELETE FROM rec;" + body +
                  " SELECT 42 AS num, REPEAT('a', 2000) AS longtext_col, 'x' AS txt; END");
        auto o = Engine::create(url(odd_), EngineOptions{})->connect();
        // With only prm_searchtype declared, a search that sets its other parameters has to fail
        // here.
        o.execute("CREATE PROCEDURE sp_search(IN prm_searchtype INT) BEGIN SELECT 1 AS x; END");
        seed_real();
    }
    // Uses a fresh connection without a default database, since the connections of the setup were
    // local to it.
    static void TearDownTestSuite() {
        auto admin = Engine::create(url(), EngineOptions{});
        auto c = admin->connect();
        for (const auto& n : {real_, rec_, odd_}) c.execute("DROP DATABASE IF EXISTS " + quote_ident(n));
    }

    // Users 5, 7, 8, 9; user 5 stands in for 7 today, 7 for 9; 8's absence
    // is over.  Archive 1 lists for all four; resubmissions: 1 (user 5,
    // open), 2 (user 5, done), 3 (user 7), 4 (user 9), 5 (user 8), 6 (user
    // 5, after this week).  Document 2 has index field add_1 "Tom & Jerry".
    static void seed_real() {
        auto c = Engine::create(url(real_), EngineOptions{})->connect();
        c.execute("INSERT INTO sys_user (userid, username) VALUES (5, 'eva'), (7, 'gina'),"
                  " (8, 'hans'), (9, 'ida')");
        c.execute("INSERT INTO sys_arc (arcid, arcname, tblname) VALUES (1, 'A', 'a')");
        c.execute("INSERT INTO sys_arcxs (arcid, userid, groupid, rights) VALUES"
                  " (1, 5, 0, 'list'), (1, 7, 0, 'list'), (1, 8, 0, 'list'), (1, 9, 0, 'list')");
        c.execute("INSERT INTO sys_doc (gdocid, arcid, userid, docname) VALUES (1, 1, 5, 'eins'),"
                  " (2, 1, 5, 'zwei')");
        // An index field needs both its entry in sys_addfields and a column of the same name in
        // sys_docidx_0; the ALTER TABLE below supplies the column.
        c.execute("INSERT INTO sys_addfields (addfieldid, fieldname, `type`, indextableid)"
                  " VALUES (1, 'add_1', 0, 0)");
        c.execute("ALTER TABLE sys_docidx_0 ADD COLUMN add_1 VARCHAR(255) NULL");
        c.execute("INSERT INTO sys_docidx_0 (gdocid, add_1) VALUES (1, 'Tom'), (2, 'Tom & Jerry')");
        // Taken once, so that all dates below count from the same midnight even if the day changes
        // during seeding.
        const TDateTime t = today();
        // Status 4 on resubmission 2 is what the poll test filters out, and the date 30 days ahead
        // puts number 6 beyond the poll's upper bound of 6 days.
        c.execute(
            "INSERT INTO sys_timer (timid, gdocid, userid_work, `status`, `date`) VALUES"
            " (1, 1, 5, 0, :d), (2, 1, 5, 4, :d), (3, 1, 7, 0, :d), (4, 2, 9, 0, :d),"
            " (5, 2, 8, 0, :d), (6, 2, 5, 0, :late)",
            {{"d", day_text(t)}, {"late", day_text(t + 30)}});
        // The deputy is userid_dst and the absent user userid_src. The first two periods run from
        // yesterday to tomorrow; the one of user 8 ended yesterday, so it must not count today.
        c.execute("INSERT INTO sys_holiday (userid_src, userid_dst, `start`, `end`) VALUES"
                  " (7, 5, :y, :tm), (9, 7, :y, :tm), (8, 5, :y2, :y)",
                  {{"y", day_text(t - 1)}, {"tm", day_text(t + 1)}, {"y2", day_text(t - 5)}});
    }

    // Static because the whole suite shares one set of databases; SetUpTestSuite fills the names
    // before the first test runs.
    static inline std::string real_, rec_, odd_;
    // The parameter names of the real procedure in declared order; their number tells how many
    // rows one recorded call must leave.
    static inline std::vector<std::string> names_;
};

// What the recorder received: name -> text, or nullopt for NULL.
std::map<std::string, std::optional<std::string>> received(Connection& c) {
    std::map<std::string, std::optional<std::string>> out;
    // The map sorts by name, so comparisons do not depend on the order of the parameters; a name
    // that came twice would show as a map smaller than names_.
    for (const auto& row : c.execute("SELECT name, val FROM rec ORDER BY ord").rows)
        out[row[0].str()] = row[1].is_null() ? std::nullopt : std::optional(row[1].str());
    return out;
}

// A search that runs without access test and with columns chosen.
std::unique_ptr<TkvqSearch> plain_search() {
    auto s = std::make_unique<TkvqSearch>();
    // A search whose SelectedCols is null ends in the general error, as the failure test shows, so
    // even the plainest search names one column.
    s->SelectedCols = Variant(u"gdocid");
    return s;
}

using Expect = std::map<std::string, std::optional<std::string>>;
// Shorthand for the expected maps: it turns into an optional without a value, which is how
// received() reports NULL.
const std::nullopt_t NUL = std::nullopt;

}  // namespace

TEST_F(SearchDb, EveryParameterOfTheProcedureGetsItsValueOrNull) {
    auto c = Engine::create(url(rec_), EngineOptions{})->connect();
    TkvqSearchProcessing proc;
    EXPECT_EQ(proc.Version, 36);
    EXPECT_EQ(proc.Fqry->Name, u"spSearch36");
    std::u16string err;

    // A fresh search: the conditional values and the twelve names this
    // client never sets arrive as NULL.
    auto s = plain_search();
    ASSERT_NE(proc.Search(&c, s.get(), err, nullptr), nullptr) << u8(err);
    auto got = received(c);
    // One entry per declared parameter: the recorder ran to its end and no two parameters share a
    // name.
    ASSERT_EQ(got.size(), names_.size());
    // The defaults come in different forms that must not be mixed up: -1 for unset ids and limits,
    // "0" for flags, an empty text for unset lists and XML, and NULL for values that are not
    // passed at all.
    const Expect fresh = {
        {"prm_searchtype", "-1"}, {"prm_version", "36"}, {"prm_arcid", ""}, {"prm_order", NUL},
        {"prm_direction", NUL}, {"prm_limit", "-1"}, {"prm_userid", "-1"},
        {"prm_searchuserid", "-1"}, {"prm_searchuser_negated", "0"}, {"prm_searchgroupid", "-1"},
        {"prm_searchgroup_negated", "0"}, {"prm_searchdate", NUL}, {"prm_searchdate_high", NUL},
        {"prm_searchdate_negated", "0"}, {"prm_sqlwhere_only", "0"}, {"prm_sqlwhere", ""},
        {"prm_sqlwhere_operator", "and"}, {"prm_ftx_fields", "-1"}, {"prm_ftx", NUL},
        {"prm_ftx_negated", "0"}, {"prm_matchagainst", "0"}, {"prm_natural_mode", "0"},
        {"prm_boolean_mode", "0"}, {"prm_with_query_expansion", "0"}, {"prm_result_type", NUL},
        {"prm_selected_cols", "gdocid"}, {"prm_addfield_xml", ""}, {"prm_stsfield_xml", ""},
        {"prm_xmlpath", NUL}, {"prm_count", "0"}, {"prm_checkout", NUL}, {"prm_resub", NUL},
        {"prm_resub_negated", "0"}, {"prm_state", "0"}, {"prm_notstate", "0"},
        {"prm_gdocid", ""}, {"prm_gdocid_with_symlink", "0"}, {"prm_refsearch", NUL},
        {"prm_refsearch_negated", "0"}, {"prm_timref", ""}, {"prm_resubdate", ""},
        {"prm_resubdate_high", ""}, {"prm_resubdate_negated", "0"}, {"prm_resubalarm", ""},
        {"prm_resubalarm_high", ""}, {"prm_resubalarm_negated", "0"}, {"prm_resubstate", "-1"},
        {"prm_resubnotstate", "-1"}, {"prm_resubstate_negated", "0"}, {"prm_resubuserid", "-1"},
        {"prm_resubuserid_list", ""}, {"prm_resubuserid_negated", "0"},
        {"prm_resubcontrollerid", "-1"}, {"prm_resubcontrollerid_negated", "0"},
        {"prm_docname", NUL}, {"prm_docname_negated", "0"}, {"prm_grouplist", NUL},
        {"prm_searchdatetype", "0"}, {"prm_filetype", NUL}, {"prm_filetype_negated", "0"},
        {"prm_debug", "1"}, {"prm_abo_userid", NUL}, {"prm_usesearch35", "0"},
        {"prm_userlist", "-1"}, {"prm_rightsmask", NUL},
        // never set by this client
        {"prm_archive", NUL}, {"prm_groupby", NUL}, {"prm_selectedcols_inresub", NUL},
        {"prm_grouptype", NUL}, {"prm_searchuser", NUL}, {"prm_store", NUL}, {"prm_mandant", NUL},
        {"prm_usertype", NUL}, {"prm_searchgroup", NUL}, {"prm_dmsadmin", NUL},
        {"prm_recordarchive", NUL}, {"prm_root", NUL}};
    // Compares the whole map, so a parameter that is added to the procedure but not listed above
    // fails the test as well.
    EXPECT_EQ(got, fresh);
    // A search that ran leaves Debug on, matching the recorded prm_debug of "1", and Verify off;
    // the failure test shows Verify on after an error.
    EXPECT_TRUE(s->Debug);
    EXPECT_FALSE(s->Verify);

    // Every criterion set: each reaches its own parameter.
    s = plain_search();
    s->SearchType = 2;
    s->Order = Variant(u"docname desc");
    s->Direction = Variant(u"desc");
    s->MaxValues = 50;
    // The ids differ from each other (7, 8, 9 here, 11 and 12 for the resubmission), so two values
    // swapped between parameters would be noticed.
    s->UserContext = 7;
    s->SearchUserID = 8;
    s->SearchUserNegated = true;
    s->SearchGroupID = 9;
    s->SearchGroupNegated = true;
    s->SearchDateNegated = true;
    s->SetSQLWhereOnly(true);
    s->SQLWhere = Variant(u"pagecount = 1");
    s->SQLWhereOperator = u"or";
    s->FtxFields = 3;
    s->SearchString = Variant(u"Haus");
    s->SearchStringNegated = true;
    s->ResultType = Variant(int32_t(2));
    s->SelectedCols = Variant(u"gdocid,docname");
    s->SetAddFieldXML(Variant(u"<a/>"));
    s->SetStsFieldXML(Variant(u"<s/>"));
    s->Count = true;
    // Zero is a real value here: it must arrive as "0", whereas the untouched field of the fresh
    // search arrived as NULL. The same holds for AboUserid below.
    s->CheckOut = 0;
    s->State = 4;
    s->NotState = 8;
    s->GdocIDWithSymLink = true;
    s->RefSearch = Variant(u"Rechnung");
    s->RefSearchNegated = true;
    s->TimRef->SetCommaText(u"3,4");
    s->ResubDate = Variant(u"2024-03-01");
    s->ResubDateHigh = Variant(u"2024-03-17");
    s->ResubDateNegated = true;
    s->ResubAlarm = Variant(u"2024-02-01");
    s->ResubAlarmHigh = Variant(u"2024-02-02");
    s->ResubAlarmNegated = true;
    s->ResubState = 4;
    s->ResubNotState = 2;
    s->ResubStateNegated = true;
    s->ResubUserID = 11;
    s->ResubUserIDList = u"5,7,9";
    s->ResubUserIDNegated = true;
    s->ResubControllerID = 12;
    s->ResubControllerIDNegated = true;
    s->DocName = Variant(u"Brief");
    s->DocNameNegated = true;
    s->GroupList->SetCommaText(u"3,4");
    s->SearchDateType = 8;
    s->FileType = Variant(u"pdf");
    s->FileTypeNegated = true;
    s->AboUserid = 0;
    s->UseSearch35 = true;
    s->UserList->SetCommaText(u"5,6");
    s->RightsMask = 2;
    ASSERT_NE(proc.Search(&c, s.get(), err, nullptr), nullptr) << u8(err);
    got = received(c);
    // Leaves out parameters with rules of their own, such as prm_arcid, prm_resub and the
    // full-text modes; ValueRulesOfSingleCriteria covers those.
    const Expect all = {
        {"prm_searchtype", "2"}, {"prm_order", "docname desc"}, {"prm_direction", "desc"},
        {"prm_limit", "50"}, {"prm_userid", "7"}, {"prm_searchuserid", "8"},
        {"prm_searchuser_negated", "1"}, {"prm_searchgroupid", "9"},
        {"prm_searchgroup_negated", "1"}, {"prm_searchdate_negated", "1"},
        {"prm_sqlwhere_only", "1"}, {"prm_sqlwhere", "pagecount = 1"},
        {"prm_sqlwhere_operator", "or"}, {"prm_ftx_fields", "3"}, {"prm_ftx", "Haus"},
        {"prm_ftx_negated", "1"}, {"prm_result_type", "2"},
        {"prm_selected_cols", "gdocid,docname"}, {"prm_addfield_xml", "<a/>"},
        {"prm_stsfield_xml", "<s/>"}, {"prm_count", "1"}, {"prm_checkout", "0"},
        {"prm_state", "4"}, {"prm_notstate", "8"}, {"prm_gdocid_with_symlink", "1"},
        {"prm_refsearch", "Rechnung"}, {"prm_refsearch_negated", "1"}, {"prm_timref", "3,4"},
        {"prm_resubdate", "2024-03-01"}, {"prm_resubdate_high", "2024-03-17"},
        {"prm_resubdate_negated", "1"}, {"prm_resubalarm", "2024-02-01"},
        {"prm_resubalarm_high", "2024-02-02"}, {"prm_resubalarm_negated", "1"},
        {"prm_resubstate", "4"}, {"prm_resubnotstate", "2"}, {"prm_resubstate_negated", "1"},
        {"prm_resubuserid", "11"}, {"prm_resubuserid_list", "5,7,9"},
        {"prm_resubuserid_negated", "1"}, {"prm_resubcontrollerid", "12"},
        {"prm_resubcontrollerid_negated", "1"}, {"prm_docname", "Brief"},
        {"prm_docname_negated", "1"}, {"prm_grouplist", "3,4"}, {"prm_searchdatetype", "8"},
        {"prm_filetype", "pdf"}, {"prm_filetype_negated", "1"}, {"prm_abo_userid", "0"},
        {"prm_usesearch35", "1"}, {"prm_userlist", "5,6"}, {"prm_rightsmask", "2"}};
    // No expected value here is NULL, so a name missing from the recording, which the lookup adds
    // as an empty optional, also fails.
    for (const auto& [name, want] : all) {
        EXPECT_EQ(got[name], want) << name;
    }
}

// Each case changes a few fields of a plain search and checks only the parameters it lists, so
// rules in which one field decides the value of another can be seen one at a time.
TEST_F(SearchDb, ValueRulesOfSingleCriteria) {
    auto c = Engine::create(url(rec_), EngineOptions{})->connect();
    TkvqSearchProcessing proc;
    TDateTime d = 0;
    // The time of 14:30 is there to be dropped: the date case expects "2024-03-05" for d and
    // "2024-03-06" for d + 1. A date given as text is passed on unchanged instead.
    ASSERT_TRUE(TryEncodeDateTime({2024, 3, 5, 14, 30, 0, 0}, d));
    struct Case {
        const char* what;
        std::function<void(TkvqSearch&)> set;
        Expect want;
    };
    // The selected archive joins the list only when it is not in it: "1,2" with 9 becomes "1,2,9",
    // while "1,9" stays as it is. Likewise a negation of the resubmission flag counts only when
    // the flag itself has a value, and an empty order arrives as NULL.
    const std::vector<Case> cases = {
        {"archive appended", [](TkvqSearch& s) { s.ArcID->SetCommaText(u"1,2"); s.SelectedArcID = 9; },
         {{"prm_arcid", "1,2,9"}}},
        {"archive present", [](TkvqSearch& s) { s.ArcID->SetCommaText(u"1,9"); s.SelectedArcID = 9; },
         {{"prm_arcid", "1,9"}}},
        {"documents", [](TkvqSearch& s) { s.GdocID->SetCommaText(u"10,11"); },
         {{"prm_gdocid", "10,11"}}},
        {"one document", [](TkvqSearch& s) { s.GdocID->SetCommaText(u"10"); },
         {{"prm_gdocid", "10"}}},
        {"natural wins",
         [](TkvqSearch& s) {
             // Both modes are asked for at once; natural mode is sent as 1 and boolean mode as 0.
             // Without FtxMatchAgainst, as a later case shows, the modes and the query expansion
             // all arrive as 0.
             s.FtxMatchAgainst = s.FtxNaturalMode = s.FtxBooleanMode = true;
             s.FtxWithQueryExpansion = true;
         },
         {{"prm_matchagainst", "1"}, {"prm_natural_mode", "1"}, {"prm_boolean_mode", "0"},
          {"prm_with_query_expansion", "1"}}},
        {"boolean", [](TkvqSearch& s) { s.FtxMatchAgainst = s.FtxBooleanMode = true; },
         {{"prm_natural_mode", "0"}, {"prm_boolean_mode", "1"}}},
        {"modes without match",
         [](TkvqSearch& s) { s.FtxNaturalMode = s.FtxBooleanMode = s.FtxWithQueryExpansion = true; },
         {{"prm_matchagainst", "0"}, {"prm_natural_mode", "0"}, {"prm_boolean_mode", "0"},
          {"prm_with_query_expansion", "0"}}},
        {"resub null negated", [](TkvqSearch& s) { s.InResubNegated = true; },
         {{"prm_resub", NUL}, {"prm_resub_negated", "0"}}},
        {"resub set", [](TkvqSearch& s) { s.InResub = Variant(true); s.InResubNegated = true; },
         {{"prm_resub", "1"}, {"prm_resub_negated", "1"}}},
        {"resub text", [](TkvqSearch& s) { s.InResub = Variant(u"False"); },
         {{"prm_resub", "0"}, {"prm_resub_negated", "0"}}},
        {"user list from user id", [](TkvqSearch& s) { s.UserID = 0; },
         {{"prm_userlist", "0"}}},
        {"date value", [d](TkvqSearch& s) { s.SearchDate = Variant::FromDate(d); s.SearchDateHigh = Variant::FromDate(d + 1); },
         {{"prm_searchdate", "2024-03-05"}, {"prm_searchdate_high", "2024-03-06"}}},
        {"date text", [](TkvqSearch& s) { s.SearchDate = Variant(u"2024-03-05  00:00:00"); },
         {{"prm_searchdate", "2024-03-05  00:00:00"}, {"prm_searchdate_high", NUL}}},
        {"empty order", [](TkvqSearch& s) { s.Order = Variant(u""); }, {{"prm_order", NUL}}},
        {"lists", [](TkvqSearch& s) { s.TimRef->SetCommaText(u"7"); s.GroupList->Add(u"a b"); },
         {{"prm_timref", "7"}, {"prm_grouplist", "\"a b\""}}},
        {"add-field text kept escaped", [](TkvqSearch& s) {
             // The search owns its field criteria, so the field is moved into AddFields and must
             // not be used through f afterwards.
             auto f = std::make_unique<TkvqAddField>();
             f->SetName(u"add_1");
             f->Value = Variant(u"Tom & Jerry");
             s.AddFields.push_back(std::move(f));
         },
         {}},
    };
    for (const auto& k : cases) {
        // A new search per case keeps one case's criteria out of the next; the processing object
        // is reused on purpose, so values left in its parameters would show up as well.
        auto s = plain_search();
        k.set(*s);
        std::u16string err;
        ASSERT_NE(proc.Search(&c, s.get(), err), nullptr) << k.what << ": " << u8(err);
        auto got = received(c);
        for (const auto& [name, want] : k.want) {
            EXPECT_EQ(got[name], want) << k.what << " " << name;
        }
        // For the cases whose name starts with "archive", the search object is checked too: Search
        // writes the joined list back into ArcID instead of only sending it.
        if (std::string(k.what).rfind("archive", 0) == 0) {
            EXPECT_EQ(s->ArcID->CommaText(), Utf8ToUtf16(*got["prm_arcid"])) << k.what;
        }
        // This case has no expected map, because only the escaping matters and not the rest of the
        // XML: the "&" must arrive as "&amp;".
        if (std::string(k.what).rfind("add-field", 0) == 0) {
            EXPECT_NE(got["prm_addfield_xml"]->find("Tom &amp; Jerry"), std::string::npos)
                << *got["prm_addfield_xml"];
        }
    }
}

// The recorder database is enough here, since only the decision before the procedure call is
// tested.
TEST_F(SearchDb, AccessTestBeforeTheCall) {
    auto c = Engine::create(url(rec_), EngineOptions{})->connect();
    // The table belongs to the whole suite, so the memberships are set up from empty.
    c.execute("DELETE FROM sys_groupuser");
    c.execute("INSERT INTO sys_groupuser (groupid, userid) VALUES (1, 7), (3, 7)");
    // user 9 in 300 groups, more than a joined id list of the server's
    // default length holds
    for (int g = 1000; g < 1300; g += 50) {
        // Six rounds of 50 rows cover groups 1000 to 1299. The first row of a round opens the list
        // and the others follow a comma: "(1000, 9), (1001, 9)" and so on.
        std::string values;
        for (int i = g; i < g + 50; ++i) values += (i > g ? ", (" : "(") + std::to_string(i) + ", 9)";
        c.execute("INSERT INTO sys_groupuser (groupid, userid) VALUES " + values);
    }
    // Goes through the same translation as the message under test, so the comparison does not
    // depend on the language in use.
    const std::u16string denied = TranslateShared(u"Keine Berechtigung diese Suche durchzuführen");
    struct Case {
        int32_t user, group;
        int64_t context;
        const char16_t* groups;
        bool allowed;
    };
    // User 5 is allowed in context 5 without any membership, but refused in context 7. Group 3 is
    // allowed for user 7, who is in it, and refused for user 8; with no context it passes only
    // when GroupList is not empty. Group 1299 is the last one of user 9 and would be lost if the
    // id list were cut short.
    const Case cases[] = {
        {0, -1, -1, u"", true},   {5, 3, 5, u"", true},    {5, -1, 7, u"", false},
        {-1, 3, -1, u"", false},  {-1, 3, -1, u"x", true}, {-1, 3, 7, u"", true},
        {-1, 3, 8, u"", false},   {-1, 0, 8, u"", false},  {-1, 1299, 9, u"", true},
        {5, 1, 7, u"", true},  // the user test fails, the group test allows
    };
    TkvqSearchProcessing proc;
    for (const auto& k : cases) {
        auto s = plain_search();
        s->UserID = k.user;
        s->GroupID = k.group;
        s->UserContext = k.context;
        s->GroupList->SetCommaText(k.groups);
        // An allowed search would add archive 4 to ArcID, so an empty ArcID after a refusal shows
        // that the test came before any change to the search.
        s->SelectedArcID = 4;
        // A leftover text shows that Search clears the message on success and replaces it on
        // refusal.
        std::u16string err = u"old";
        TkvqDataSet* r = proc.Search(&c, s.get(), err);
        std::string what = std::to_string(k.user) + "/" + std::to_string(k.group) + "/" +
                           std::to_string(k.context);
        if (k.allowed) {
            // The result is the data set held by the processing object, not one handed over to the
            // caller, so it must not be used after proc is gone.
            EXPECT_EQ(r, proc.Fqry.get()) << what;
            EXPECT_EQ(err, u"") << what;
        } else {
            EXPECT_EQ(r, nullptr) << what;
            EXPECT_EQ(err, denied) << what;
            // nothing of the search changed
            EXPECT_EQ(s->ArcID->Count(), 0u) << what;
            EXPECT_FALSE(s->Debug || s->Verify) << what;
        }
    }
}

TEST_F(SearchDb, FailuresGiveTheGeneralErrorAndMarkTheSearch) {
    const std::u16string general = TranslateShared(u"Es hat einen Fehler bei der Suche gegeben");
    TkvqSearchProcessing proc;
    std::u16string err = u"old";
    auto s = plain_search();
    // no connection, no search: nothing, no message
    EXPECT_EQ(proc.Search(nullptr, s.get(), err), nullptr);
    // The old text is gone although nothing ran: a missing connection gives a null result and an
    // empty message, not the general error.
    EXPECT_EQ(err, u"");
    auto rec = Engine::create(url(rec_), EngineOptions{})->connect();
    EXPECT_EQ(proc.Search(&rec, nullptr, err), nullptr);
    EXPECT_EQ(err, u"");
    Connection closed = Engine::create(url(rec_), EngineOptions{})->connect();
    closed.close();
    EXPECT_EQ(proc.Search(&closed, s.get(), err), nullptr);
    // The calls that end before the search starts leave Verify untouched; only the failures
    // further down set it.
    EXPECT_FALSE(s->Verify);

    // no columns chosen
    s->SelectedCols = Variant::Null();
    EXPECT_EQ(proc.Search(&rec, s.get(), err), nullptr);
    EXPECT_EQ(err, general);
    // Verify marks the search as failed, which tells this case from the quiet returns above.
    EXPECT_TRUE(s->Verify);

    // a procedure that does not declare what the client sets, and none
    auto odd = Engine::create(url(odd_), EngineOptions{})->connect();
    // The first round keeps the procedure with its single parameter, the second drops it before
    // searching. The database then stays without it, so nothing later in the suite may count on
    // it.
    for (const char* drop : {"", "DROP PROCEDURE sp_search"}) {
        if (*drop) odd.execute(drop);
        s = plain_search();
        EXPECT_EQ(proc.Search(&odd, s.get(), err), nullptr) << drop;
        EXPECT_EQ(err, general);
        EXPECT_TRUE(s->Verify);
    }
    // the connection still serves the next search
    s = plain_search();
    // Uses the connection and the processing object that have just seen failures: neither may be
    // left in a state that spoils a correct search.
    EXPECT_NE(proc.Search(&rec, s.get(), err), nullptr) << u8(err);
    EXPECT_EQ(err, u"");
}

TEST_F(SearchDb, NamedColumnsComeAsText) {
    auto c = Engine::create(url(rec_), EngineOptions{})->connect();
    TkvqSearchProcessing proc;
    std::u16string err;
    auto s = plain_search();
    TkvqDataSet* r = proc.Search(&c, s.get(), err);
    ASSERT_NE(r, nullptr);
    // Without a column list, values keep their database type and full length: the number is an
    // int64 and the long text has all 2000 characters.
    EXPECT_EQ(r->FieldValue(0, u"num"), Variant(int64_t(42)));
    EXPECT_EQ(r->FieldValue(0, u"longtext_col").AsStringRef().size(), 2000u);
    // "NUM" against the column num shows that the names match without regard to case.
    const std::vector<std::u16string> cols = {u"NUM", u"longtext_col"};
    r = proc.Search(&c, s.get(), err, &cols);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->FieldValue(0, u"num"), Variant(u"42"));
    // A column named in the list comes as text of at most 1024 characters, so the 2000 letters are
    // cut; the number 42 turns into "42" in the same way.
    EXPECT_EQ(r->FieldValue(0, u"longtext_col").AsStringRef(), std::u16string(1024, u'a'));
    EXPECT_EQ(r->FieldValue(0, u"txt"), Variant(u"x"));
}

TEST_F(SearchDb, ResubmissionPollOnTheRealProcedure) {
    auto c = Engine::create(url(real_), EngineOptions{})->connect();
    // GetHolidayDeputyList takes no connection argument and uses this shared pointer. It points at
    // a local variable, so it is set back to null at the end of the test.
    SharedConnection() = &c;
    const TDateTime t = today();
    // User 5 stands in for 7, and 7 for 9, which gives "5,7,9"; 8 is missing because that absence
    // ended yesterday.
    std::u16string deputies = GetHolidayDeputyList(5, t, t);
    EXPECT_EQ(deputies, u"5,7,9");

    TkvqSearchProcessing proc;
    TkvqSearch s;
    s.Reset();
    s.ID = 1;
    // The upper bound of today plus 6 days keeps resubmission 6, due in 30 days, out of the
    // result.
    s.ResubDateHigh = Variant(Utf8ToUtf16(day_text(t + 6)));
    s.UserContext = 5;
    s.SearchType = 4;
    s.SelectedCols = Variant(
        u"gdocid,editmode,arcid,timid,tmr.timref,date,alarm,tmr.modified,tmr.groupid,userid_shed,"
        u"userid_work, IF (tmr.groupid <> 0, grwork.groupname, suwork.username) AS user_work, "
        u"sushed.username as user_shed, status, tmr.options");
    // Together with the negation below this asks for every state but 4, which removes resubmission
    // 2.
    s.ResubState = 4;
    s.ResubStateNegated = true;
    s.ResubUserIDList = deputies;
    std::u16string err;
    // Naming the column makes timid come as text, so the values can be collected and compared as
    // strings.
    const std::vector<std::u16string> cols = {u"timid"};
    TkvqDataSet* r = proc.Search(&c, &s, err, &cols);
    ASSERT_NE(r, nullptr) << u8(err);
    std::vector<std::u16string> timids;
    for (size_t i = 0; i < r->Rows.size(); ++i)
        timids.push_back(r->FieldValue(i, u"timid").AsStringRef());
    // The search sets no order, so the ids are sorted before comparing; as single digits they sort
    // the same as text and as numbers.
    std::sort(timids.begin(), timids.end());
    // Numbers 1, 3 and 4 belong to users 5, 7 and 9 of the deputy list. Number 5 belongs to user
    // 8, who is not in it, and 2 and 6 fall to the state and the date.
    EXPECT_EQ(timids, (std::vector<std::u16string>{u"1", u"3", u"4"}));

    // an index-field criterion whose value holds "&"
    TkvqSearch f;
    f.UserContext = 5;
    f.SelectedCols = Variant(u"gdocid");
    auto field = std::make_unique<TkvqAddField>();
    field->SetName(u"add_1");
    field->Value = Variant(u"Tom & Jerry");
    f.AddFields.push_back(std::move(field));
    r = proc.Search(&c, &f, err);
    ASSERT_NE(r, nullptr) << u8(err);
    // Document 1 holds only "Tom", so a single hit shows that the whole value, "&" included,
    // reached the comparison after being escaped in the XML.
    ASSERT_EQ(r->Rows.size(), 1u);
    EXPECT_EQ(r->FieldValue(0, u"gdocid"), Variant(int64_t(2)));
    SharedConnection() = nullptr;
}

TEST_F(SearchDb, HolidayDeputies) {
    // a table of our own per case, in a scratch copy of the schema
    auto c = Engine::create(url(rec_), EngineOptions{})->connect();
    c.execute("DROP TABLE IF EXISTS sys_holiday");
    c.execute("CREATE TABLE sys_holiday (holid INT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
              " userid_src INT NOT NULL, userid_dst INT NOT NULL, `start` DATETIME NOT NULL,"
              " `end` DATETIME NOT NULL)");
    SharedConnection() = &c;
    const TDateTime t = today();
    // Counts the prepared statements executed in this session. It has to ask on the connection
    // that the lookup uses, since each session has its own counter; the difference of two readings
    // is the number of lookups.
    auto lookups = [&c] {
        auto r = c.execute("SHOW SESSION STATUS LIKE 'Com_stmt_execute'");
        return std::stoll(r.rows[0][1].str());
    };
    // dst stands in for src; the offsets are in days, so 0.5 means today at noon.
    struct Row {
        int src, dst;
        double from, to;  // days from today
    };
    struct Case {
        const char* what;
        std::vector<Row> rows;
        bool anyPeriod;
        const char16_t* want;
        int lookups;  // -1: not counted
    };
    // There is one lookup per listed user: 5, 7 and 9 make three. Depth first means that 9, found
    // under 7, comes before 8, the second one found under 5. In the cycle, 7 leads back to 5,
    // which is already listed and is not followed again, so the search ends after two lookups. A
    // period starting exactly at the given midnight counts, one starting at noon does not.
    const std::vector<Case> cases = {
        {"no row", {}, false, u"5", 1},
        {"chain", {{7, 5, -1, 1}, {9, 7, -1, 1}}, false, u"5,7,9", 3},
        {"depth first", {{7, 5, -1, 1}, {8, 5, -1, 1}, {9, 7, -1, 1}}, false, u"5,7,9,8", 4},
        {"cycle", {{7, 5, -1, 1}, {5, 7, -1, 1}}, false, u"5,7", 2},
        {"ended yesterday", {{7, 5, -3, -1}}, false, u"5", -1},
        {"starts later today", {{7, 5, 0.5, 2}}, false, u"5", -1},
        {"starts today at midnight", {{7, 5, 0, 2}}, false, u"5,7", -1},
        {"any period", {{7, 5, -30, -20}, {9, 7, 10, 20}}, true, u"5,7,9", -1},
    };
    for (const auto& k : cases) {
        c.execute("DELETE FROM sys_holiday");
        for (const auto& r : k.rows)
            c.execute("INSERT INTO sys_holiday (userid_src, userid_dst, `start`, `end`)"
                      " VALUES (:s, :d, :a, :b)",
                      {{"s", r.src}, {"d", r.dst}, {"a", DateTimeToSql(t + r.from)},
                       {"b", DateTimeToSql(t + r.to)}});
        // Read after the inserts, because they bind parameters and may raise the same counter.
        long long before = lookups();
        // NAN for both bounds drops the period test, so absences long past or still to come count
        // as well.
        std::u16string got = k.anyPeriod ? GetHolidayDeputyList(5, NAN, NAN)
                                         : GetHolidayDeputyList(5, t, t);
        long long n = lookups() - before;
        EXPECT_EQ(got, k.want) << k.what;
        if (k.lookups >= 0) {
            EXPECT_EQ(n, k.lookups) << k.what;
        }
    }

    // database errors end quietly; a row without the deputy column raises
    c.execute("DROP TABLE sys_holiday");
    // With the table gone the query fails, and the list falls back to the user alone instead of
    // raising.
    EXPECT_EQ(GetHolidayDeputyList(5, t, t), u"5");
    c.execute("CREATE TABLE sys_holiday (userid_dst INT, `start` DATETIME, `end` DATETIME)");
    // The row matches user 5 as deputy, so the lookup finds it and then fails on reading
    // userid_src, which this table lacks. An empty table would not get that far.
    c.execute("INSERT INTO sys_holiday VALUES (5, NOW(), NOW())");
    // a new link: the old one keeps its statement prepared on the old table
    auto fresh = Engine::create(url(rec_), EngineOptions{})->connect();
    SharedConnection() = &fresh;
    EXPECT_THROW(GetHolidayDeputyList(5, NAN, NAN), std::out_of_range);
    // Both c and fresh are about to go out of scope; the null also sets up the last check, where a
    // lookup without a connection gives just the user.
    SharedConnection() = nullptr;
    EXPECT_EQ(GetHolidayDeputyList(5, t, t), u"5");
}
