// The one list of texts that travels as a single delimited text: every
// split and join of the client side goes through it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvq {

class DelimitedList {
public:
    // Quote characters in use: quotation mark, apostrophe, blank, or none.
    static constexpr char16_t QuotationMark = u'"';
    static constexpr char16_t Apostrophe = u'\'';
    static constexpr char16_t Blank = u' ';
    static constexpr char16_t NoQuote = 0;

    DelimitedList() = default;
    DelimitedList(char16_t delimiter, char16_t quote, bool strict)
        : Delimiter(delimiter), QuoteChar(quote), StrictDelimiter(strict) {}

    std::vector<std::u16string> Items;
    char16_t Delimiter = u',';
    char16_t QuoteChar = QuotationMark;
    // Strict: only the delimiter separates items and blanks belong to them.
    // Otherwise blanks and control characters outside quotes separate items
    // as well and surround them unseen.
    bool StrictDelimiter = false;

    // Writing: items joined by the delimiter.  An item is quoted (quote
    // characters inside doubled) when it holds the delimiter or the quote
    // character, and when not strict also when it is empty or holds a blank
    // or control character.  A list of one empty item is two quote
    // characters, so that it reads back as one item.
    std::u16string DelimitedText() const;
    // Reading: an empty text holds no item; an item that begins with the
    // quote character runs to the next undoubled quote character (or the end
    // of the text), and what follows it up to the next delimiter is an item
    // of its own; a delimiter at the very end adds an empty item.
    void SetDelimitedText(std::u16string_view text);

    // The comma text: delimiter ",", quotation marks, not strict, whatever
    // the list's own settings.
    std::u16string CommaText() const;
    void SetCommaText(std::u16string_view text);

    size_t Count() const { return Items.size(); }
    void Add(std::u16string item) { Items.push_back(std::move(item)); }
    void Clear() { Items.clear(); }
    // Position of the first item equal to `text` without regard to case, or -1.
    int IndexOf(std::u16string_view text) const;
};

}  // namespace kvq
