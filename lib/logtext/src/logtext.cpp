#include "logtext.h"

namespace kvq {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void put_hex_byte(std::string& out, unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

void put_u(std::string& out, unsigned cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
}

// Length of the UTF-8 sequence at s[i] when it is well formed, else 0.
std::size_t utf8_len(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (b(k) < 0x80 || b(k) > 0xBF) return 0;
    return len;
}

// Longest prefix of at most `limit` bytes that does not end inside a
// multi-byte character.
std::size_t cut_point(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return s.size();
    std::size_t cut = limit;
    for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++k)
        --cut;
    return cut;
}

// User objects carry their password in "password" (administration saves).
constexpr std::string_view kAlways[] = {"sessionid", "_kvqReq__sessionid", "password"};
constexpr std::string_view kCredentials[] = {"_kvqReq__data", "data", "parameter",
                                             "_kvqReq__parameter"};

bool ends_name(char c) {
    return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_name_at(std::string_view s, std::size_t pos, std::string_view name) {
    if (s.compare(pos, name.size(), name) != 0) return false;
    std::size_t after = pos + name.size();
    return after >= s.size() || ends_name(s[after]);
}

// Name of the secret element whose start tag begins at s[lt] ('<'), or an
// empty view.
std::string_view secret_at(std::string_view s, std::size_t lt, bool credentials) {
    for (std::string_view n : kAlways)
        if (is_name_at(s, lt + 1, n)) return n;
    if (credentials)
        for (std::string_view n : kCredentials)
            if (is_name_at(s, lt + 1, n)) return n;
    return {};
}

// Position just behind the end tag of `name` that follows `from`, or npos.
std::size_t past_end_tag(std::string_view s, std::size_t from, std::string_view name) {
    for (std::size_t c = s.find("</", from); c != std::string_view::npos; c = s.find("</", c + 2)) {
        if (!is_name_at(s, c + 2, name)) continue;
        std::size_t gt = s.find('>', c + 2 + name.size());
        return gt == std::string_view::npos ? gt : gt + 1;
    }
    return std::string_view::npos;
}

}  // namespace

std::string log_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c >= 0x20 && c != 0x7F)
                out += char(c);
            else if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else
                put_hex_byte(out, c);
            ++i;
            continue;
        }
        std::size_t len = utf8_len(s, i);
        if (len == 0) {
            put_hex_byte(out, c);
            ++i;
            continue;
        }
        unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
        if (len == 2 && c == 0xC2 && c1 <= 0x9F) {
            put_u(out, c1);  // C1 control, NEL among them
        } else if (len == 3 && c == 0xE2 && c1 == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            put_u(out, 0x2000u | (static_cast<unsigned char>(s[i + 2]) & 0x3F));
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string cut_secrets(std::string_view frame, std::size_t limit) {
    // Requests that carry a password (the directory requests carry the bind
    // password in their parameter).
    const bool credentials = frame.find("reqAuthenticate") != std::string_view::npos ||
                             frame.find("reqSavePassword") != std::string_view::npos ||
                             frame.find("reqADTree") != std::string_view::npos ||
                             frame.find("reqADUser") != std::string_view::npos;
    std::string_view s = frame.substr(0, cut_point(frame, limit));
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, lt - i));
        std::string_view name = secret_at(s, lt, credentials);
        if (name.empty()) {
            out += '<';
            i = lt + 1;
            continue;
        }
        std::size_t gt = s.find('>', lt + 1 + name.size());
        if (gt == std::string_view::npos) break;  // nothing after it can be shown safely
        if (s[gt - 1] == '/') {                   // an empty element
            i = gt + 1;
            continue;
        }
        i = past_end_tag(s, gt + 1, name);
        if (i == std::string_view::npos) break;
    }
    return out;
}

std::string cut_for_dump(std::string_view frame, std::size_t limit) {
    std::string out = cut_secrets(frame, limit);
    static constexpr std::string_view kName = "sessionid";
    for (std::size_t i = 0; i + kName.size() <= out.size(); ++i) {
        std::size_t k = 0;
        while (k < kName.size() && (out[i + k] | 0x20) == kName[k]) ++k;
        if (k < kName.size()) continue;
        // From the start of the element that names it; an end tag cuts
        // from the start tag before it (its name may be the damaged one).
        std::size_t lt = out.rfind('<', i);
        if (lt != std::string::npos && lt + 1 < out.size() && out[lt + 1] == '/' && lt > 0) {
            const std::size_t start = out.rfind('<', lt - 1);
            if (start != std::string::npos) lt = start;
        }
        out.resize(lt == std::string::npos ? i : lt);
        break;
    }
    return out;
}

std::string log_value(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return log_escape(text);
    std::size_t cut = limit;
    // Back to the start of a UTF-8 character (continuation bytes 10xxxxxx).
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return log_escape(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " Bytes)";
}

std::string frame_for_log(std::string_view frame, std::size_t limit) {
    std::string shown = cut_secrets(frame, limit);
    if (frame.size() > limit) shown += "...";
    return log_escape(shown);
}

}  // namespace kvq
