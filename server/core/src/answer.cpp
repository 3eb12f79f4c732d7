// The answer builder (see answer.h).
#include "answer.h"

#include "vk/module.h"

namespace kvq {

const char* error_type(ErrorAnswer kind) {
    switch (kind) {
        case ErrorAnswer::error: return "respError";
        case ErrorAnswer::denied: return "respDenied";
        case ErrorAnswer::doc_error: return "respDocError";
        case ErrorAnswer::save_error: return "respSaveError";
        case ErrorAnswer::save_admin_error: return "respSaveAdminError";
    }
    // Only a value outside the enumerators gets here, and it is answered as a plain error.
    return "respError";
}

py::dict Answer::keywords() const {
    py::dict kw;
// An unset slot is a null object and is skipped; a member set to None holds an object and is
// passed on.
#define KVQ_ANSWER_KEYWORD(n) \
    if (v_[k_##n]) kw[VK_NAME(#n)] = v_[k_##n];
    KVQ_ANSWER_MEMBERS(KVQ_ANSWER_KEYWORD)
#undef KVQ_ANSWER_KEYWORD
    return kw;
}

py::object Answer::bytes(py::handle m) const {
    return m.attr(VK_NAME("create_xml_request"))(**keywords());
}

}  // namespace kvq
