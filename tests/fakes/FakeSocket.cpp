/*
 * Implements the fake socket's calls by recording them in public fields a test reads. Its
 * test-side methods fire the same callbacks a real socket would.
 */
#include "fakes/FakeSocket.h"

namespace kestrova::fakes {

void FakeSocket::Close() {
    ++closeCalls;
    state = sckClosed;
    listening = false;
    inbox.clear();
}

// Goes through Close, so an abort also raises closeCalls and empties the inbox.
void FakeSocket::Abort() {
    ++abortCalls;
    Close();
}

bool FakeSocket::Listen() {
    if (failListen) {
        lastError = "The bound address is already in use";
        return false;
    }
    listening = true;
    return true;
}

void FakeSocket::Connect() {
    ++connectCalls;
    state = 6;
}

// The peer address comes from the factory's peers map when the request is listed there; otherwise
// the previous remoteIP stays.
void FakeSocket::Accept(RequestId request) {
    accepted.push_back(request);
    state = sckConnected;
    if (mFactory) {
        auto it = mFactory->peers.find(request);
        if (it != mFactory->peers.end()) remoteIP = it->second;
    }
}

// A moved-from string is left unspecified, so the clear makes sure the inbox starts empty for the
// next Deliver.
void FakeSocket::GetData(std::string& data) {
    data = std::move(inbox);
    inbox.clear();
}

// The callback receives the total bytes waiting, not just this delivery.
void FakeSocket::Deliver(const std::string& data) {
    inbox += data;
    if (OnDataArrival) OnDataArrival(Index(), static_cast<long>(inbox.size()));
}

void FakeSocket::PeerClose() {
    state = sckClosed;
    if (OnClose) OnClose(Index());
}

void FakeSocket::Request(RequestId request) {
    if (OnConnectionRequest) OnConnectionRequest(Index(), request);
}

std::string FakeSocket::TakeSent() {
    std::string out = std::move(sent);
    sent.clear();
    return out;
}

// The factory keeps a plain pointer in made while the caller owns the socket.
std::unique_ptr<clsSocket> FakeSocketFactory::NewSocket(int16_t index) {
    auto socket = std::make_unique<FakeSocket>(index, this);
    made.push_back(socket.get());
    return socket;
}

FakeSocket* FakeSocketFactory::At(int16_t index) const {
    for (auto* s : made)
        if (s->Index() == index) return s;
    return nullptr;
}

} // namespace kestrova::fakes
