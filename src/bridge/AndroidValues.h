#pragma once
// What the native object's value functions answer (getMac, getVer,
// getPrinters, getNetWorkState, getIsMaster). The page reads them without a
// round trip to the terminal, so they are baked into the object's script.

#include "foundation/TSysset.h"

#include <string>
#include <vector>

namespace ktv {

struct AndroidValues {
    std::string mac;
    std::string ver;
    std::vector<std::string> printers; // installed printers' names, in the system's order
    std::string netWorkState = "1";
    std::string isMaster;
    bool operator==(const AndroidValues &) const = default;
};

// The values as the terminal knows them now: the settings' deviceMac,
// clientVer and sMasterDevice, the printers installed on this PC
// (QPrinterInfo's order) and "1" for the network state (the terminal has no
// offline check of its own; it always reports online). Main thread: the
// printer list asks the print system, which may take a moment.
AndroidValues androidValuesOf(const TSysset &sysset);

} // namespace ktv
