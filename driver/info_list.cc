#include "info_list.h"

WideString MakeCommaList(const WideChar* token) {
    WideString list(token);
    for (WideChar& unit : list) {
        if (unit == ',') unit = 0;
    }
    list.append(2, WideChar{0});
    return list;
}

WideString MakeRawList(const WideChar* token) {
    WideString list(token);
    list.push_back(0);
    return list;
}
