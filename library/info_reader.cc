#include "info_reader.h"

#include <string_view>

#include "utf.h"

namespace {

using Item = std::basic_string_view<VextalChar>;

bool IsSeparator(VextalChar unit) {
    return unit == ' ' || (unit >= '\t' && unit <= '\r') || unit == ',' || unit == ';' || unit == '=';
}

void SplitOnSeparators(Item text, std::vector<Item>& items) {
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && IsSeparator(text[at])) ++at;
        size_t start = at;
        while (at < text.size() && !IsSeparator(text[at])) ++at;
        if (at > start) items.push_back(text.substr(start, at - start));
    }
}

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string Utf8(Item item) { return Utf16ToUtf8(item.data(), item.size(), Utf16Invalid::Replace); }

}  // namespace

std::string ReadInformationList(const VextalChar* list, const char* what, Pairs& pairs) {
    pairs.clear();
    if (list == nullptr) return {};
    // Stop one item past the limit: enough to know the list is too long,
    // without walking a list of any length.
    constexpr size_t kMaxItems = 2 * kMaxPairs;
    std::vector<Item> items;
    for (const VextalChar* at = list; *at != 0 && items.size() <= kMaxItems;) {
        Item item(at);
        items.push_back(item);
        at += item.size() + 1;
    }
    if (items.size() == 1) {
        Item text = items[0];
        items.clear();
        SplitOnSeparators(text, items);
    }
    if (items.size() > kMaxItems) {
        return std::string(what) + " has more than " + std::to_string(kMaxPairs) + " keyword/value pairs";
    }
    if (items.size() % 2 != 0) {
        return std::string(what) + " has an odd number of items (" + std::to_string(items.size()) +
               "): every keyword needs a value";
    }
    for (size_t i = 0; i < items.size(); i += 2) {
        std::string keyword = Lower(Utf8(items[i]));
        if (items[i].size() > kMaxKeywordLength) {
            return std::string(what) + ": keyword '" + keyword + "' is longer than " +
                   std::to_string(kMaxKeywordLength) + " characters";
        }
        if (items[i + 1].size() > kMaxValueLength) {
            return std::string(what) + ": value of '" + keyword + "' is longer than " +
                   std::to_string(kMaxValueLength) + " characters";
        }
        if (FindValue(pairs, keyword.c_str()) != nullptr) {
            return std::string(what) + ": keyword '" + keyword + "' is given twice";
        }
        pairs.push_back({std::move(keyword), Utf8(items[i + 1])});
    }
    return {};
}

const std::string* FindValue(const Pairs& pairs, const char* keyword) {
    for (const Pair& pair : pairs) {
        if (pair.keyword == keyword) return &pair.value;
    }
    return nullptr;
}
