// A report's pairs as the SQLite store keeps them: the JSON object the
// collector writes ({"frequency":"14074000","mode":"FT8"}) split into the
// array of its keys, a text that repeats from report to report and is
// stored once, and the array of its values, kept with the report. Joining
// the two gives back the same bytes.
#pragma once

#include <string>
#include <string_view>

// False, keys and values unspecified, when object is not a JSON object of
// string values written without blanks; the store keeps such a one whole.
bool SplitPairs(std::string_view object, std::string& keys, std::string& values);

// False when the two are not arrays of as many strings.
bool JoinPairs(std::string_view keys, std::string_view values, std::string& object);
