// Runs a search object directly in the archive database: the access test,
// then the database's search procedure with the criteria as named
// parameters; the rows come back as a row set owned by the processor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kvq/base_objects.h"
#include "kvq/common_db.h"
#include "kvq/search.h"
#include "vksql/sql.h"

namespace kvq {

class TkvqSearchProcessing : public TkvqBaseSearchProcessing {
public:
    TkvqSearchProcessing();
    void Reset() { Version = 36; }

    // The result of the last search that passed the access test; the
    // processor owns it and replaces it on the next search.
    std::unique_ptr<TkvqDataSet> Fqry;

    // Runs `SearchObj` on `Cnt` (the caller's connection).  Returns Fqry
    // open on the procedure's rows, or nullptr: without connection or search
    // (ErrorStr empty), when access is denied, or on any error (ErrorStr
    // holds the message; the search's `Verify` is set).  Columns named in
    // `SList` come as text of up to 1024 characters.  May add
    // `SelectedArcID` to `ArcID` and sets `Debug`.  Never throws.
    TkvqDataSet* Search(vksql::Connection* Cnt, TkvqSearch* SearchObj, std::u16string& ErrorStr,
                        const std::vector<std::u16string>* SList = nullptr);

    // The named values the search passes to the procedure, in the order
    // they are set (Null for a value set to NULL); names left out reach the
    // procedure as NULL.  Raises std::runtime_error where the search cannot
    // run (a Null `SelectedCols`).
    static vksql::Params ProcedureValues(TkvqSearch& SearchObj);
};

}  // namespace kvq
