// The band and mode filters of query and of the web view, read as the
// store files reports: a band the collector knows (an amateur band of
// BandName's table, or one a kept report has, such as 13MHz; either may
// be named by a frequency in hertz), a mode a kept report has. Anything else
// is refused, with what the collector knows named, rather than finding
// nothing. Letters A to Z are taken in any case, as callsigns and modes are
// compared; any other letter must be given as it was sent.
#pragma once

#include <string>
#include <string_view>

#include "store.h"

// band: as the store files it, empty for any; false with error when given
// is none the collector knows.
bool ResolveBand(ReportStore& store, const std::string& given, std::string& band, std::string& error);
// mode: in upper case, as the store files it; false with error likewise.
bool ResolveMode(ReportStore& store, const std::string& given, std::string& mode, std::string& error);

// Whether text has letters that the comparison of callsigns takes only in
// the case given: every byte beyond ASCII.
bool BeyondAscii(std::string_view text);
