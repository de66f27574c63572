#include "info_list.h"

namespace {

// The length of a NUL-terminated text, four units a step: a token may be long
// and every report measures one.
size_t TextLength(const WideChar* text) {
    size_t length = 0;
    for (;; length += 4) {
        if (text[length] == 0) return length;
        if (text[length + 1] == 0) return length + 1;
        if (text[length + 2] == 0) return length + 2;
        if (text[length + 3] == 0) return length + 3;
    }
}

}  // namespace

void MakeCommaList(const WideChar* token, WideString& list) {
    size_t length = TextLength(token);
    list.resize(length + 2);
    WideChar* out = list.data();
    // A select rather than a branch, so that the loop runs many units a step.
    for (size_t i = 0; i < length; ++i) out[i] = token[i] == ',' ? WideChar{0} : token[i];
    out[length] = 0;
    out[length + 1] = 0;
}

void MakeRawList(const WideChar* token, WideString& list) {
    list.assign(token, TextLength(token));
    list.push_back(0);
}
