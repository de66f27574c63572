// Information lists in both forms through the library's list reader, and
// through VextalSeenCallsign into the buffer and out as datagrams to the
// discard port on loopback. The input is UTF-16 units, little-endian: the
// remote list, then after a unit 0xFFFF the local one; each gets the two
// NULs every list ends in.
#include <cstdint>

#include "fuzz_support.h"
#include "info_reader.h"
#include "vextal.h"

namespace {

using Units = std::basic_string<VextalChar>;

Units Terminated(Units list) {
    list += VextalChar(0);
    list += VextalChar(0);
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const VextalChar host[] = {'1', '2', '7', '.', '0', '.', '0', '.', '1', 0}, port[] = {'9', 0};
    VextalInitialize(host, port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Units units = UnitsFromPairs(data, size);
    size_t split = units.find(VextalChar(0xFFFF));
    Units remote = Terminated(units.substr(0, split));
    Units local = Terminated(split == Units::npos ? Units() : units.substr(split + 1));
    InformationList list;
    ReadInformationList(remote.c_str(), "Remote", list);
    ReadInformationList(local.c_str(), "Local", list);
    VextalSeenCallsign(remote.c_str(), local.c_str(), 0x81);
    VextalChar message[256];
    VextalGetInformation(message, 256);
    return 0;
}
