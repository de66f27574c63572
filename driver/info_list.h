// Information lists: keyword/value pairs of a station, handed to the library
// as one text with NULs inside it. Both builders write into list, reusing its
// storage, since a long option file builds one list a line.
#pragma once

#include "platform.h"

// Every comma becomes a NUL, and two NULs end the list.
void MakeCommaList(const WideChar* token, WideString& list);

// The token as it is, ended by one NUL; the library splits it.
void MakeRawList(const WideChar* token, WideString& list);
