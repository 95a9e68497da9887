// Packet bodies: decoding never fails or reads out of bounds, and what
// decodes as a packet encodes and decodes back to the same packet.
#include "common/clsPacket.h"
#include "common/modEnums.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using kestrova::clsPacket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    clsPacket packet;
    packet.SetOwnerClient("owner");
    packet.Decode(body);
    if (packet.OwnerClient() != "owner") std::abort();
    if (packet.Cmd() == kestrova::pcMalformed) return 0;

    const std::string wire = packet.Encode();
    const auto colon = wire.find(':');
    if (colon == std::string::npos || std::stoul(wire.substr(0, colon)) != wire.size() - colon - 1)
        std::abort();
    clsPacket again;
    again.Decode(std::string_view(wire).substr(colon + 1));
    if (again.SourceDest() != packet.SourceDest() || again.Cmd() != packet.Cmd()) std::abort();
    // Empty slots are not transmitted, so the filled ones close up.
    std::vector<std::string> filled;
    for (int i = 0; i < clsPacket::kArgCount; ++i)
        if (!packet.Arg(i).empty()) filled.push_back(packet.Arg(i));
    for (int i = 0; i < clsPacket::kArgCount; ++i) {
        const std::string expected = i < static_cast<int>(filled.size()) ? filled[i] : std::string();
        if (again.Arg(i) != expected) std::abort();
    }
    return 0;
}
