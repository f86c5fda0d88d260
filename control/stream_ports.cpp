#include "control/stream_ports.h"

#include <algorithm>
#include <array>

namespace {

// The web server (80, 443), the SNMP agent and its traps (161, 162) and the
// web gateway's FastCGI socket (9000). Stream ports start at 1024, so only
// the last one can collide today; the others keep the list true to the
// device.
constexpr std::array<long long, 5> kSystemPorts = {80, 161, 162, 443, 9000};

}  // namespace

bool IsSystemPort(long long port) {
    return std::find(kSystemPorts.begin(), kSystemPorts.end(), port) != kSystemPorts.end();
}
