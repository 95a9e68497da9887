// Stream framing: a byte stream fed in arbitrary cuts gives the same packets
// and the same failure state as the whole stream in one piece, and the
// buffer never holds more than the limit plus a prefix.
#include "common/clsClient.h"
#include "common/clsPacketQueue.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using kestrova::clsClient;
using kestrova::clsPacketQueue;

namespace {

constexpr int32_t kLimit = 4096;

struct Outcome {
    std::vector<std::string> packets;
    bool failed = false;
};

void Drain(clsClient& client, clsPacketQueue& queue, Outcome& out) {
    for (;;) {
        while (queue.Count() > 0) {
            auto p = queue.Pop();
            out.packets.push_back(std::to_string(p->Cmd()) + "|" + p->SourceDest() + "|" + p->Arg(0) + "|" +
                                  p->Arg(1) + "|" + p->Arg(4) + "|" + p->OwnerClient());
        }
        if (!client.Backlogged()) break;
        client.ResumeExtraction();
    }
}

Outcome Feed(std::string_view stream, const std::vector<size_t>& cuts) {
    clsPacketQueue queue;
    clsClient client;
    client.SetNickName("peer");
    client.SetPacketQueue(&queue);
    client.SetMaxPacketLength(kLimit);
    Outcome out;
    size_t pos = 0;
    for (size_t cut : cuts) {
        const size_t end = std::min(stream.size(), pos + cut);
        client.AddBuffer(stream.substr(pos, end - pos));
        if (client.BufferedBytes() > kLimit + clsClient::kMaxPrefixLength + 1) std::abort();
        Drain(client, queue, out);
        pos = end;
    }
    client.AddBuffer(stream.substr(pos));
    Drain(client, queue, out);
    out.failed = client.Failed();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first byte chooses the cut lengths; the rest is the stream.
    const unsigned seed = data[0];
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<size_t> cuts;
    unsigned state = seed * 2654435761u + 1;
    for (size_t total = 0; total < stream.size();) {
        state = state * 1103515245u + 12345u;
        const size_t len = seed == 0 ? 1 : (state >> 16) % 17;
        cuts.push_back(len);
        total += len == 0 ? 1 : len;
    }
    const Outcome whole = Feed(stream, {});
    const Outcome pieces = Feed(stream, cuts);
    if (whole.failed != pieces.failed || whole.packets != pieces.packets) std::abort();
    return 0;
}
