#include "pair_arrays.h"

namespace {

// The end of the JSON string that starts at from, or npos. Its insides are
// not checked: whatever they are, they are copied back unchanged.
size_t StringEnd(std::string_view text, size_t from) {
    if (from >= text.size() || text[from] != '"') return std::string_view::npos;
    for (size_t i = from + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// Reads the string at at, appends it to out, and moves at past it.
bool TakeString(std::string_view text, size_t& at, std::string& out) {
    size_t end = StringEnd(text, at);
    if (end == std::string_view::npos) return false;
    out.append(text, at, end - at);
    at = end;
    return true;
}

}  // namespace

bool SplitPairs(std::string_view object, std::string& keys, std::string& values) {
    keys.assign(1, '[');
    values.assign(1, '[');
    if (object.size() < 2 || object.front() != '{') return false;
    size_t at = 1;
    if (object[at] == '}') {
        keys += ']';
        values += ']';
        return at + 1 == object.size();
    }
    for (;;) {
        if (!TakeString(object, at, keys) || at >= object.size() || object[at++] != ':' ||
            !TakeString(object, at, values) || at >= object.size()) {
            return false;
        }
        char next = object[at++];
        if (next == '}') break;
        if (next != ',') return false;
        keys += ',';
        values += ',';
    }
    keys += ']';
    values += ']';
    return at == object.size();
}

bool JoinPairs(std::string_view keys, std::string_view values, std::string& object) {
    object.assign(1, '{');
    if (keys.size() < 2 || values.size() < 2 || keys.front() != '[' || values.front() != '[') return false;
    size_t k = 1, v = 1;
    if (keys[k] == ']' || values[v] == ']') {
        object += '}';
        return keys == "[]" && values == "[]";
    }
    for (;;) {
        if (!TakeString(keys, k, object)) return false;
        object += ':';
        if (!TakeString(values, v, object) || k >= keys.size() || v >= values.size()) return false;
        char nextKey = keys[k++], nextValue = values[v++];
        if (nextKey != nextValue) return false;
        if (nextKey == ']') break;
        if (nextKey != ',') return false;
        object += ',';
    }
    object += '}';
    return k == keys.size() && v == values.size();
}
