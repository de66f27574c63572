#include "utf8_list.h"

#include <algorithm>
#include <string_view>

#include "utf.h"

Utf8List MakeUtf8List(const char* bytes, size_t length, const char* what, std::basic_string<VextalChar>& units) {
    Utf8List made;
    units.clear();
    if (bytes == nullptr && length > 0) {
        made.error = std::string(what) + " is null, with a length of " + std::to_string(length);
        return made;
    }
    std::string_view list(bytes, length);
    while (!list.empty() && list.back() == '\0') list.remove_suffix(1);
    size_t number = 1;
    for (size_t at = 0; at < list.size(); ++number) {
        size_t end = std::min(list.find('\0', at), list.size());
        if (end == at) {
            made.error = std::string(what) + ": item " + std::to_string(number) +
                         " is empty (two NULs in a row): every keyword and value needs a character";
            units.clear();
            return made;
        }
        made.wellFormed = AppendUtf8AsUtf16(list.data() + at, end - at, units) && made.wellFormed;
        units += VextalChar(0);
        at = end + 1;
    }
    units += VextalChar(0);
    return made;
}
