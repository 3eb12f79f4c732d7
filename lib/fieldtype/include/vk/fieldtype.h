// Kinds of index fields (additional fields).  The value is the field's
// stored type (`type` of sys_addfields, `type` of the object model's
// field), which clients and the server compare by these names.
#pragma once

namespace vk {

enum eAddFieldType {
    zfld00_Universal,
    zfld01_Datum,
    zfld02_Auswahl,
    zfld03_MehrfachAuswahl,
    zfld04_NichtDefiniert,
    zfld05_Intervall,
    zfld06_GanzZahl,
    zfld07_FliessKomma,
    zfld08_Waehrung,
    zfld09_Status,
    zfld10_Document,
    zfld11_DLM,
    zfld12_DLMDate,
    zfld13_Grid,
    zfld14_GridColumn,
};

}  // namespace vk
