/*
 * Runs the chat relay over a pool of sockets. Slot 0 listens, and each accepted connection takes a
 * later slot and gets a client record in the roster. That record is also indexed by socket index
 * and by serial. Socket events enter through Guard, which logs exceptions and then closes
 * connections whose unsent data grew past kMaxUnsentBytes. Arriving bytes are cut into packets on
 * the shared queue, and ProcessPackets dispatches each packet as coming from its sender, found by
 * serial. mFreeHint is the lowest slot worth searching for reuse.
 */
#include "server/clsRelay.h"

#include "common/clsConfiguration.h"
#include "common/clsLog.h"
#include "common/modEnums.h"

#include <cmath>
#include <exception>

namespace kestrova::server {

namespace {

const char* const kServerName = "Server";
const char* const kInvalidNickname = "Invalid nickname";
const char* const kRestarting = "Restarting";
const char* const kReasonQuit = "Quit";
const char* const kReasonSocketClosed = "Socket closed";
const char* const kPortKey = "localport";

std::string Encoded(int32_t cmd, const std::string& source, const std::string& arg0 = {}) {
    clsPacket packet;
    packet.SetCmd(cmd);
    packet.SetSourceDest(source);
    packet.SetArg(0, arg0);
    return packet.Encode();
}

} // namespace

clsRelay::clsRelay(clsSocketFactory& factory, clsLog& log, clsConfiguration& config, std::string configPath,
                   clsClientList& clients, clsPacketQueue& packets)
    : mFactory(factory), mLog(log), mConfig(config), mConfigPath(std::move(configPath)), mClients(clients),
      mPackets(packets) {
    // Pool members start at index 1 and NewPoolSocket uses the current size as the index, so a
    // socket's index is also its position in mSockets.
    mSockets.push_back(mFactory.NewSocket(0));
    WireSocket(*mSockets[0]);
}

clsRelay::~clsRelay() {
    // The handlers capture this and the sockets are destroyed only after this body runs, so they
    // are cleared first.
    for (auto& socket : mSockets) {
        socket->OnConnectionRequest = nullptr;
        socket->OnDataArrival = nullptr;
        socket->OnClose = nullptr;
    }
}

void clsRelay::WireSocket(clsSocket& socket) {
    socket.OnConnectionRequest = [this](int16_t index, clsSocket::RequestId request) {
        Guard("ConnectionRequest", [&] { ConnectionRequest(index, request); });
    };
    socket.OnDataArrival = [this](int16_t index, long) { Guard("DataArrival", [&] { DataArrival(index); }); };
    socket.OnClose = [this](int16_t index) { Guard("Close", [&] { SocketClose(index); }); };
}

// DropOverflowed runs only after a handler returns normally; records noted by a handler that threw
// wait in mOverflowed until the next guarded event.
void clsRelay::Guard(const char* where, const std::function<void()>& handler) {
    try {
        handler();
        DropOverflowed();
    } catch (const clsError& e) {
        Log(std::string("Error in ") + where + ": " + e.Source() + ": " + e.Description());
    } catch (const std::exception& e) {
        Log(std::string("Error in ") + where + ": " + e.what());
    }
}

void clsRelay::Log(const std::string& line) {
    try {
        mLog.Add(line);
    } catch (const std::exception&) {
        // A log that cannot be written must not stop the relay.
    }
}

void clsRelay::Counters() {
    if (UpdateCounters) UpdateCounters();
}

void clsRelay::ClientList() {
    if (RefreshClientList) RefreshClientList();
}

std::vector<std::string> clsRelay::ClientListLines() const {
    std::vector<std::string> lines;
    lines.reserve(mClients.Expose().Count());
    for (const auto& entry : mClients.Expose())
        lines.push_back(entry.second->Validated() ? entry.first : "-" + entry.first);
    return lines;
}

// ---- configuration and listening ------------------------------------------

bool clsRelay::ReadPort(int32_t& port, std::string& why) const {
    const auto root = mConfig.Root(false);
    const clsConfigValue* value = root->Find(kPortKey);
    // Sections and text are refused. 8080 passes, while 0, 70000 and 80.5 fail the range or
    // whole-number test; the negated comparison also rejects NaN.
    if (!value || value->IsSection() || !value->IsNumber()) {
        why = "the configuration has no numeric \"localport\"";
        return false;
    }
    const double number = value->AsNumber();
    if (!(number >= 1 && number <= 65535) || std::floor(number) != number) {
        why = "\"localport\" is not a port number from 1 to 65535";
        return false;
    }
    port = static_cast<int32_t>(number);
    return true;
}

bool clsRelay::Listen() {
    clsSocket& listener = *mSockets[0];
    // The listener is closed and mListening is cleared before any check, so a bad port leaves the
    // relay not listening at all.
    listener.Close();
    mListening = false;
    listener.SetProtocol(clsSocket::sckTCPProtocol);
    int32_t port = 0;
    // ReadPort writes its reason straight into mListenError, which stays set until a later success
    // clears it.
    if (!ReadPort(port, mListenError)) {
        Log("Cannot listen: " + mListenError);
        return false;
    }
    listener.SetLocalPort(port);
    if (!listener.Listen()) {
        mListenError = listener.LastError();
        Log("Cannot listen on port " + std::to_string(port) + ": " + mListenError);
        return false;
    }
    mListenError.clear();
    mListening = true;
    Log("Listening on port " + std::to_string(listener.LocalPort()));
    return true;
}

bool clsRelay::ReloadConfiguration() {
    try {
        // Failures are logged and reported as false rather than thrown, so Restart still goes on
        // to Listen.
        mConfig.LoadConfiguration(mConfigPath);
        return true;
    } catch (const std::exception& e) {
        Log(std::string("Cannot read the configuration, keeping the previous one: ") + e.what());
        return false;
    }
}

bool clsRelay::Restart() {
    bool listening = false;
    Guard("Restart", [&] {
        // The notice goes out while the roster still holds every connection. The roster and both
        // indexes are then cleared directly, without DropClient, so no quit messages or failure
        // counts follow.
        BroadcastText(Encoded(pcBroadcast, kServerName, kRestarting));
        for (std::size_t i = 1; i < mSockets.size(); ++i) {
            if (mSockets[i]->State() != clsSocket::sckClosed) mSockets[i]->Close();
        }
        // Every member has been closed, so the search for a free slot starts again at 1.
        mFreeHint = 1;
        mClients.Clear();
        mBySocket.clear();
        mBySerial.clear();
        mOverflowed.clear();
        mConnectedClients = 0;
        ClientList();
        Counters();
        ReloadConfiguration();
        listening = Listen();
    });
    // listening stays false when Guard caught an exception before Listen returned.
    return listening;
}

void clsRelay::Broadcast(const std::string& text) {
    if (text.empty()) return;
    Guard("Broadcast", [&] { BroadcastText(Encoded(pcBroadcast, kServerName, text)); });
}

// ---- connections ----------------------------------------------------------

clsSocket& clsRelay::NewPoolSocket() {
    const auto index = static_cast<int16_t>(mSockets.size());
    mSockets.push_back(mFactory.NewSocket(index));
    WireSocket(*mSockets.back());
    return *mSockets.back();
}

void clsRelay::ConnectionRequest(int16_t index, clsSocket::RequestId request) {
    // Only the listener at slot 0 offers requests; any other index is ignored.
    if (index != 0) return;
    Log("Incoming connection");

    // This is a trial call: when no unique nickname can be made, the request is refused before any
    // slot is taken or created.
    try {
        (void)mClients.UniqueNick();
    } catch (const clsError& e) {
        Log("Connection refused: " + e.Description());
        return; // not accepted: the listener closes the request
    }

    clsSocket* member = nullptr;
    // The first slot from the hint that is not connected is reused; with slots 1 to 3 connected
    // and the hint at 1, slot 4 is chosen if it exists, otherwise a new slot is made.
    for (std::size_t i = mFreeHint; i < mSockets.size(); ++i) {
        if (mSockets[i]->State() != clsSocket::sckConnected) {
            member = mSockets[i].get();
            break;
        }
    }
    if (member) {
        // A member that went down without a close event may still carry a
        // user: drop that stale record before the member serves anyone else.
        auto stale = mBySocket.find(member->Index());
        if (stale != mBySocket.end()) DropClient(stale->second->NickName(), kReasonSocketClosed);
        member->Close();
        Log("Reusing socket");
    } else {
        // The current size is the next index, so a new slot is made only while that index is at
        // most kHighestPoolIndex.
        if (mSockets.size() > static_cast<std::size_t>(kHighestPoolIndex)) {
            Log("Connection refused: no free socket");
            return;
        }
        member = &NewPoolSocket();
        member->Close();
        Log("Loading new socket");
    }
    const std::string nick = mClients.UniqueNick();

    member->Accept(request);
    // Slots from the old hint up to this member were all connected, so the next search may start
    // just after it.
    mFreeHint = static_cast<std::size_t>(member->Index()) + 1;
    ++mConnectedClients;
    ++mConnectionAttempts;
    Counters();
    Log("Accepted connection from " + member->RemoteHostIP());

    auto client = std::make_shared<clsClient>();
    client->SetSocket(member);
    client->SetValidated(false);
    client->SetNickName(nick);
    // Serials are never reused, so a packet cut by a replaced record cannot reach the slot's next
    // connection through mBySerial.
    client->SetSerial(mNextSerial++);
    client->SetMaxPacketLength(kMaxPacketLength);
    mClients.Add(client, &mPackets);
    mBySocket[member->Index()] = client;
    mBySerial[client->Serial()] = client;
    ClientList();
}

void clsRelay::DataArrival(int16_t index) {
    // Slot 0 and indexes outside the pool are ignored.
    if (index <= 0 || index >= static_cast<int16_t>(mSockets.size())) return;
    std::string data;
    mSockets[index]->GetData(data);
    auto it = mBySocket.find(index);
    if (it == mBySocket.end()) return; // nobody's connection any more (the user quit)
    // It is held as a shared pointer so the record outlives its removal from the roster during
    // dispatch, for example when the user quits.
    ClientPtr record = it->second;

    record->AddBuffer(data);
    ProcessPackets();
    // An arrival of very many packets is cut and dispatched in rounds.
    while (record->Backlogged() && !record->Failed()) {
        record->ResumeExtraction();
        ProcessPackets();
    }
    // A failed stream is dropped only after the packets it already produced have been dispatched.
    if (record->Failed()) DropFailedStream(record);
}

void clsRelay::DropFailedStream(const ClientPtr& record) {
    // A record whose slot now serves another connection, or that is already gone from the index,
    // is left alone.
    auto it = mBySocket.find(record->Socket() ? record->Socket()->Index() : -1);
    if (it == mBySocket.end() || it->second != record) return;
    Log("Closing the connection of " + record->NickName() + ": " + record->FailReason());
    // The socket is aborted and its slot freed before DropClient, so the slot can be reused as
    // soon as the record is gone.
    record->Socket()->Abort();
    MemberFreed(record->Socket()->Index());
    DropClient(record->NickName(), kReasonSocketClosed);
}

void clsRelay::MemberFreed(int16_t index) {
    // This only ever lowers the hint: freeing slot 2 while the hint is 5 sets it to 2, and freeing
    // slot 7 leaves it at 5.
    if (index > 0 && static_cast<std::size_t>(index) < mFreeHint) mFreeHint = static_cast<std::size_t>(index);
}

void clsRelay::SocketClose(int16_t index) {
    // The listener closing is no client leaving.
    if (index == 0) return;
    MemberFreed(index);
    auto it = mBySocket.find(index);
    if (it != mBySocket.end()) {
        DropClient(it->second->NickName(), kReasonSocketClosed);
    } else {
        // A close on a slot with no record counts as a failed attempt.
        ++mFailedAttempts;
        Counters();
    }
}

void clsRelay::RemoveRecord(const ClientPtr& record) {
    if (record->Socket()) {
        auto it = mBySocket.find(record->Socket()->Index());
        // The index entry is erased only while it still points at this record, because the slot
        // may already serve a newer connection.
        if (it != mBySocket.end() && it->second == record) mBySocket.erase(it);
    }
    mBySerial.erase(record->Serial());
    mClients.Remove(record->NickName());
}

void clsRelay::DropClient(const std::string& nick, const std::string& reason) {
    ClientPtr record = mClients.Find(nick);
    if (!record) return;
    if (!record->Validated()) ++mFailedAttempts;
    RemoveRecord(record);
    // The record is removed first, so the quit message goes only to those who remain.
    BroadcastText(Encoded(pcQuit, nick, reason));
    --mConnectedClients;
    Log("Client " + nick + " disconnected (" + reason + ").");
    Counters();
    ClientList();
}

// ---- sending --------------------------------------------------------------

void clsRelay::NoteOverflow(const ClientPtr& record) {
    const clsSocket* socket = record->Socket();
    // The record is only noted here; the drop waits for DropOverflowed after the guarded handler,
    // so a broadcast never removes roster entries while it is iterating over them.
    if (socket && socket->PendingBytes() > kMaxUnsentBytes) mOverflowed.push_back(record);
}

void clsRelay::SendTo(const ClientPtr& record, const std::string& text) {
    record->Send(text);
    NoteOverflow(record);
}

void clsRelay::BroadcastText(const std::string& text) {
    // Every connection in roster order, as the roster's broadcast does, noting
    // on the way the ones whose unsent data has grown too large.
    for (const auto& entry : mClients.Expose())
        SendTo(entry.second, text);
}

void clsRelay::DropOverflowed() {
    while (!mOverflowed.empty()) {
        ClientPtr record = mOverflowed.back();
        mOverflowed.pop_back();
        // A record that is no longer in the roster under its name is skipped, so a record noted
        // twice is dropped only once.
        if (mClients.Find(record->NickName()) != record) continue; // already gone
        Log("Closing the connection of " + record->NickName() + ": too much unsent data");
        record->Socket()->Abort();
        MemberFreed(record->Socket()->Index());
        DropClient(record->NickName(), kReasonSocketClosed);
    }
}

// ---- dispatch -------------------------------------------------------------

void clsRelay::ProcessPackets() {
    // Each packet is popped before dispatch, so a clsError from one packet does not stop the rest;
    // other exceptions go on to Guard.
    while (mPackets.Count() != 0) {
        std::unique_ptr<clsPacket> packet = mPackets.Pop();
        try {
            Dispatch(*packet);
        } catch (const clsError& e) {
            Log("Error in ProcessPackets: " + e.Source() + ": " + e.Description());
        }
    }
}

void clsRelay::Dispatch(const clsPacket& packet) {
    // The sender is the connection that cut the packet, under its current
    // nickname; a connection that is gone by now sends nothing.
    auto found = mBySerial.find(packet.OwnerSerial());
    if (found == mBySerial.end()) return;
    ClientPtr sender = found->second.lock();
    // The roster check also rejects a stale record whose nickname now belongs to another record.
    if (!sender || mClients.Find(sender->NickName()) != sender) return;
    const std::string nick = sender->NickName();
    const bool validated = sender->Validated();

    switch (packet.Cmd()) {
    case pcMessage:
        // An unvalidated connection may only send a nickname.
        if (!validated) return;
        BroadcastText(Encoded(pcMessage, nick, packet.Arg(0)));
        Log("- " + nick + ": " + packet.Arg(0));
        return;
    case pcAction:
        if (!validated) return;
        BroadcastText(Encoded(pcAction, nick, packet.Arg(0)));
        Log("** " + nick + " " + packet.Arg(0));
        return;
    case pcNick:
        HandleNick(sender, packet.Arg(0));
        return;
    case pcQuit:
        if (!validated) return;
        DropClient(nick, kReasonQuit);
        return;
    case pcTransferRequest: {
        if (!validated) return;
        ClientPtr target = mClients.Find(packet.Arg(0));
        if (!target) return; // an offer to nobody goes nowhere
        clsPacket offer;
        offer.SetCmd(pcTransferRequest);
        offer.SetSourceDest(nick);
        // Arguments 1 to 4 of the request become arguments 0 to 3 of the offer, since argument 0
        // named the target and the source field now names the sender.
        for (int i = 0; i < 4; ++i)
            offer.SetArg(i, packet.Arg(i + 1));
        SendTo(target, offer.Encode());
        return;
    }
    default:
        return; // unknown codes and malformed packets are ignored
    }
}

void clsRelay::HandleNick(const ClientPtr& sender, const std::string& wanted) {
    const std::string old = sender->NickName();
    if (!mClients.ValidNick(wanted)) {
        SendTo(sender, Encoded(pcError, kServerName, kInvalidNickname));
        // A validated user keeps both name and connection after an invalid rename.
        if (sender->Validated()) return;
        // A refused first nickname ends the connection once the error is out.
        sender->Socket()->Close();
        MemberFreed(sender->Socket()->Index());
        // DropClient is not used here, so no quit is broadcast, because other users never learned
        // of this connection.
        RemoveRecord(sender);
        ++mFailedAttempts;
        --mConnectedClients;
        ClientList();
        Counters();
        return;
    }

    const std::string nickPacket = Encoded(pcNick, old, wanted);
    // A first nickname is told only to its sender, since the others do not know this connection
    // yet; a rename goes to everyone, the sender included.
    if (sender->Validated())
        BroadcastText(nickPacket);
    else
        SendTo(sender, nickPacket);
    mClients.Rename(old, wanted);
    Log("** " + old + " is now known as " + wanted);

    if (!sender->Validated()) {
        // For a new user the order is: the nick reply, pcValidated, the client list, and then the
        // join broadcast, which also reaches the new user.
        SendTo(sender, Encoded(pcValidated, kServerName));
        mClients.Validate(wanted);
        mClients.SendClientList(wanted);
        // It is checked again because the client list is written through the roster, not through
        // SendTo.
        NoteOverflow(sender);
        BroadcastText(Encoded(pcJoined, kServerName, wanted));
    }
    ClientList();
}

} // namespace kestrova::server
