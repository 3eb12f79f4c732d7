// What a search shows its user: the listing columns of every document he
// may list, the content of a document (its full texts `doctxt`, `doctags`,
// `fieldtxt`, `annotxt` and its index values) only where he may read it,
// and an index field only where he holds its field read right.
//
// Rules, applied to every search (reqSearch, stored searches, their runs):
// - a search that filters by content (the full-text search, a text column
//   or an index field named in the condition, an index- or state-field
//   condition with a value) finds only documents he may read (the search's rights
//   mask gets `RIGHT_READ`): what he may not read cannot decide whether a
//   document is a hit;
// - a condition on an index or state field narrows the search to the
//   archives in which he may read that field (a state-field condition also
//   counts as one on content);
// - a sort key on content stays only when he may read every archive the
//   search covers (and the field in each of them), and the search then
//   finds only documents he may read; otherwise the key is dropped;
// - a selected content column is emptied (None) in the rows of documents he
//   may not read (neither in their own archive, nor by their entries, nor
//   in a searched archive they are linked into, which found them), and an
//   index field in each row where the document's load would not show it:
//   he reads it neither in the row's own archive nor in an archive the
//   document is linked into and he reads it in (his rights there or the
//   document's entries): any such archive in a search that lists by links
//   (`gdocidwithsymlink`), a searched one in a search of named archives;
//   the links are read only for rows that need them; a field he may read
//   in none of the archives searched (in a search of any archive:
//   nowhere) is left out of the answer;
// - a state column (docstate_<n>) holds the bits of several state fields
//   and bits of no field (the documents' own marks, always shown): a
//   selected one keeps in each row the bits of the fields he may read in
//   its archive, for documents he may read; a condition on it (the
//   condition compares the column as a whole) or the search's
//   state/notstate bits count as one on the state fields concerned, and a
//   sort by it as one on each of its fields.
// - the field text holds every index value of a document: a selected one
//   is made of the fields he reads in the row's own archive where he does
//   not read them all (fieldtext.h), also for a row of an archive the
//   search does not cover; a condition on it, a sort by it, a MATCH
//   over the texts or a pattern search over it alone keeps to the archives
//   where he reads every field, a pattern search over it and other texts
//   leaves it out where he does not;
// - a field condition is read in the one form settle_conditions leaves, by
//   this step and by the search procedure alike; a resubmission's notes
//   are the procedure's to empty (it reads the rows).
// A field's read right is the OR of the access rows that apply to the
// searching users as the field checks count them: user rows of the users,
// group rows of their groups, the default row (user 0, group 0) only for
// users without a group.  Searches that name no content cost nothing more;
// one that does reads the user's archive rights (and the field rights of
// the fields it names) once, and the rights of single documents only for
// rows of archives that do not grant the read right themselves.
#pragma once

#include <memory>

#include "worker/requests.h"

namespace kvq {

// The field conditions of a search in the one form that the rights step
// and the search procedure both read, before either reads them:
// - `addfields` and `statefields` are None or lists of index fields
//   (VelkornAddfield) and state fields (VelkornStatefield); an entry of
//   another class, or another kind of container, is refused;
// - an index field's value is its private member; a plain member `value`
//   that the object reader put beside it (the client's object form) moves
//   there when the private one holds no value, and goes either way;
// - a state field's value the same; its bit mask and state column are the
//   definition's of its id (what a client sends for them is dropped), and
//   a state-field condition whose id names no state field is refused.
// - the search's texts (settle_texts below) are texts.
// Returns the refusal's text, empty when the search may run.
std::string settle_conditions(const Job& j, py::handle sobj);

// The texts of a search that the rights step reads (`selected_cols`,
// `order`, `sqlwhere`, `searchstring`) in the form the search procedure
// receives them: a list, tuple or set of texts reaches the procedure
// joined by "," (the SQL layer's form of such a value), so it is joined
// here once and both read that one text; a member of another kind of
// container, or one holding other than texts, is refused.  Run again on
// what a stored search adds.  Returns the refusal's text, empty when all
// are texts, numbers or None.
std::string settle_texts(py::handle sobj);

// The ids of a user, group or archive list (a list, or a text of ids
// separated by ","); items that are no numbers are left out.
py::list id_list(py::handle v);

class SearchRights {
public:
    SearchRights(const Job& j, py::object self, py::object sobj);
    ~SearchRights();
    SearchRights(const SearchRights&) = delete;
    SearchRights& operator=(const SearchRights&) = delete;

    // Before the search call: the search object reduced to what the user
    // may filter and sort by, with the columns the rows' check needs.
    void prepare();
    // After it: the result pair (rows, column names) with what the user may
    // not read emptied and the check's own columns removed.
    py::object finish(py::object result);

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace kvq
