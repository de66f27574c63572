// The band of a frequency, which tells reports of one station apart.
#pragma once

#include <span>
#include <string_view>

// A frequency in hertz (decimal digits) gives the amateur band that holds it
// ("20m", "70cm"), or else its whole megahertz ("13MHz"), written into
// scratch; any other text stands for itself, and no frequency for no band.
std::string_view BandName(std::string_view frequency, char (&scratch)[24]);

// The names of the amateur bands BandName knows, the lowest first.
std::span<const char* const> AmateurBands();

// A band as a person may write it when asking for one: in any case ("20M",
// "13mhz") or as a frequency ("14074000"), named as BandName names it, in
// scratch when need be; any other text stands for itself.
std::string_view BandAsNamed(std::string_view given, char (&scratch)[24]);
