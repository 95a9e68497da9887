#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova {

class clsSocket;
class clsPacketQueue;

// The record of one chat user: nickname, validation state, the socket that
// reaches the user, the queue that receives the user's packets, and the
// framing that cuts the user's byte stream into packets.
class clsClient {
public:
    // Largest packet body a record accepts unless its owner says otherwise.
    static constexpr int32_t kDefaultMaxPacketLength = 16 * 1024 * 1024;
    // A length prefix is digits with blanks around them; anything longer is not one.
    static constexpr std::size_t kMaxPrefixLength = 32;
    // Packets cut per extraction before the record waits for its queue to drain.
    static constexpr int32_t kQueueHighWater = 4096;

    const std::string& NickName() const { return mNickName; }
    void SetNickName(std::string nick) { mNickName = std::move(nick); }

    bool Validated() const { return mValidated; }
    void SetValidated(bool validated) { mValidated = validated; }

    // A number the owner gives each connection; stamped on every packet cut.
    uint64_t Serial() const { return mSerial; }
    void SetSerial(uint64_t serial) { mSerial = serial; }

    clsSocket* Socket() const { return mSocket; }
    void SetSocket(clsSocket* socket) { mSocket = socket; }

    clsPacketQueue* PacketQueue() const { return mPacketQueue; }
    void SetPacketQueue(clsPacketQueue* queue) { mPacketQueue = queue; }

    // Hands a complete packet text to the socket.
    void Send(const std::string& text);

    // Appends received bytes and queues every complete packet among them.
    void AddBuffer(std::string_view data);

    // Queues further complete packets that were held back because the queue
    // reached kQueueHighWater; true if any remain held back afterwards.
    bool ResumeExtraction();
    // True while complete packets may still wait in the buffer.
    bool Backlogged() const { return mBacklogged; }

    // Largest body length this record accepts; a larger announced length fails the stream.
    int32_t MaxPacketLength() const { return mMaxPacketLength; }
    void SetMaxPacketLength(int32_t length) { mMaxPacketLength = length; }

    // A stream whose length prefix is not a number, is negative or exceeds the
    // maximum cannot be resynchronised: nothing more is queued from it.
    bool Failed() const { return mFailed; }
    const std::string& FailReason() const { return mFailReason; }

    // Starts the stream afresh (a record reused for a new connection).
    void ResetStream();

    // Bytes received and not yet cut into packets.
    std::size_t BufferedBytes() const { return mReceiveBuffer.size() - mReadPos; }

private:
    void ExtractPackets();
    void Fail(std::string reason);

    std::string mNickName;
    bool mValidated = false;
    uint64_t mSerial = 0;
    clsSocket* mSocket = nullptr;
    clsPacketQueue* mPacketQueue = nullptr;

    std::string mReceiveBuffer;
    std::size_t mReadPos = 0; // characters before this position are consumed
    int32_t mPendingLength = 0;
    int32_t mMaxPacketLength = kDefaultMaxPacketLength;
    bool mBacklogged = false;
    bool mFailed = false;
    std::string mFailReason;
};

} // namespace kestrova
