// A front for the toolkit's tables that are looked up by a C text (interned
// names, imported modules).  Nearly every caller passes the same literal
// again and again, so a slot chosen by the text's address answers without
// measuring or hashing the text; the text is still compared with the
// table's own copy, so a buffer that now holds another text never finds
// the old entry.  Touched with the GIL held only.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vk __attribute__((visibility("hidden"))) {

    template <std::size_t N>
    class ByAddress {
        static_assert((N & (N - 1)) == 0, "a power of two");

    public:
        // The value kept for `text`, or null.
        PyObject* find(const char* text) const {
            const Slot& s = slots_[index(text)];
            return s.text == text && std::strcmp(s.key, text) == 0 ? s.value : nullptr;
        }
        // `key`: the table's own copy of the text, alive as long as `value`.
        void put(const char* text, const char* key, PyObject* value) {
            slots_[index(text)] = {text, key, value};
        }

    private:
        struct Slot {
            const char* text = nullptr;
            const char* key = nullptr;
            PyObject* value = nullptr;
        };
        static std::size_t index(const char* p) {
            const auto a = reinterpret_cast<std::uintptr_t>(p);
            return std::size_t((a >> 3) ^ (a >> 13)) & (N - 1);
        }
        std::array<Slot, N> slots_{};
    };

}  // namespace )
