#pragma once

#include "common/clsPacket.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::test {

// The complete text of a packet, as a peer would write it.
inline std::string Packet(int32_t cmd, const std::string& source, const std::vector<std::string>& args = {}) {
    clsPacket p;
    p.SetCmd(cmd);
    p.SetSourceDest(source);
    for (int i = 0; i < static_cast<int>(args.size()); ++i)
        p.SetArg(i, args[i]);
    return p.Encode();
}

} // namespace kestrova::test
