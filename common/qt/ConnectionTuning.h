#pragma once

namespace kestrova {

// Sets the options every chat connection gets: TCP_NODELAY, so that short
// lines leave at once, and keep-alive probes after a minute of silence, every
// 10 s, 6 of them, so that a vanished peer is dropped within about two minutes.
void TuneChatConnection(int fd);

} // namespace kestrova
