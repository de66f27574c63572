// Information lists: keyword/value pairs of a station, handed to the library
// as one text with NULs inside it.
#pragma once

#include "platform.h"

// Every comma becomes a NUL, and two NULs end the list.
WideString MakeCommaList(const WideChar* token);

// The token as it is, ended by one NUL; the library splits it.
WideString MakeRawList(const WideChar* token);
