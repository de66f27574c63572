// The band of a frequency, which tells reports of one station apart.
#pragma once

#include <string_view>

// A frequency in hertz (decimal digits) gives the amateur band that holds it
// ("20m", "70cm"), or else its whole megahertz ("13MHz"), written into
// scratch; any other text stands for itself, and no frequency for no band.
std::string_view BandName(std::string_view frequency, char (&scratch)[24]);
