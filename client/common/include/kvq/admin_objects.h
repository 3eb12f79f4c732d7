// Administration objects of the user directory and the archive
// definitions: users, groups, archives with their rights entries and field
// rights.  The message parser writes them for the server's administration
// and reads them from the catalogue's answers (an archive with the index
// and state fields the server assigns to it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvq/base_objects.h"
#include "kvq/delimited_list.h"
#include "kvq/guid.h"
#include "kvq/objects.h"

namespace kvq {

// A user; the login name is `Name`, `UserID` the user's own id.
// `Password` travels as the caller holds it (the transfer form).
class TkvqUser : public TkvqBaseObject {
public:
    int64_t UserID = 0;
    int32_t Rights = 0;
    int64_t Role = 0;
    std::u16string DisplayName;
    int64_t SrcUserID = 0;
    std::u16string Email;
    int32_t Flags = 0;
    std::u16string Password;
    std::unique_ptr<DelimitedList> Employees = NewStrictList();
};

// A group; its name is `Name`, its id `ID`.
class TkvqGroup : public TkvqBaseObject {
public:
    std::unique_ptr<DelimitedList> Members = NewStrictList();
    int64_t Role = 0;
    int32_t Flags = 0;
    std::u16string ADPath;
    std::u16string Email;
};

// One rights entry of an archive, for a user or a group (-1: none).
class TkvqRights {
public:
    int32_t ArcID = -1;
    std::u16string ArcTempID{kNullGuid};
    int32_t Userid = -1;
    int32_t Groupid = -1;
    int32_t Rights = 0;
    bool Modified = false;
    bool Deleted = false;
};

// The field rights of one index or state field, by the field's id as text.
struct TkvqFieldRightList {
    std::u16string FieldID;
    OwnedList<TkvqFieldRight> Rights;
};

// An archive; its name is `Name`, its id `ID`, its type `Typ`.  It owns its
// rights lists and the entries in them.
class TkvqArchive : public TkvqBaseObject {
public:
    std::u16string TblName;
    int64_t Lgrid = 0;
    int32_t Flags = 0;
    std::u16string BackPic;
    int32_t Options = 0;
    std::u16string DefDocName;
    int32_t StorageID = 0;
    int64_t Rights = 0;
    OwnedList<TkvqRights> RightsListA;
    OwnedList<TkvqRights> RightsListB;
    std::vector<TkvqFieldRightList> AddfieldRights;
    std::vector<TkvqFieldRightList> StatefieldRights;
    bool ModifiedUser = false;
    bool ModifiedAddfields = false;
    bool ModifiedStatefields = false;
    int32_t Duration = 0;
    std::u16string Interval;
    // The index and state fields assigned to the archive, as the catalogue's
    // answers (reqReadArchives) carry them, each with the field rights the
    // answer names (FieldRights); read only, never written back.
    OwnedList<TkvqAddField> Addfields;
    OwnedList<TkvqStateField> Statefields;
};

}  // namespace kvq
