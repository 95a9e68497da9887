/*
 * Cuts a user's received byte stream into packets framed as a decimal length, a colon and that
 * many bytes of body, and queues each packet stamped with the nickname and serial. AddBuffer
 * appends bytes and ExtractPackets works through them: mReadPos marks what is consumed, and
 * mPendingLength holds an announced length whose body has not fully arrived. Extraction pauses
 * while the queue holds kQueueHighWater packets until ResumeExtraction continues it. A bad prefix
 * leaves a failed state that only ResetStream clears.
 */
#include "common/clsClient.h"

#include "common/clsPacket.h"
#include "common/clsPacketQueue.h"
#include "common/clsSocket.h"

#include <memory>

namespace kestrova {

namespace {
const char* const kBadPrefix = "Invalid packet length prefix";
const char* const kTooLong = "Packet length exceeds the limit";
} // namespace

void clsClient::Send(const std::string& text) {
    if (mSocket) mSocket->SendData(text);
}

void clsClient::AddBuffer(std::string_view data) {
    if (mFailed) return;
    mReceiveBuffer.append(data);
    ExtractPackets();
}

bool clsClient::ResumeExtraction() {
    if (!mFailed && mBacklogged) ExtractPackets();
    return mBacklogged;
}

void clsClient::ResetStream() {
    mReceiveBuffer.clear();
    mReadPos = 0;
    mPendingLength = 0;
    mBacklogged = false;
    mFailed = false;
    mFailReason.clear();
}

void clsClient::Fail(std::string reason) {
    mFailed = true;
    mFailReason = std::move(reason);
    mReceiveBuffer.clear();
    mReadPos = 0;
    mPendingLength = 0;
    mBacklogged = false;
}

void clsClient::ExtractPackets() {
    mBacklogged = false;
    for (;;) {
        // Trace of "5:hello3:": prefix 5 is read, "hello" is cut, then "3:" is consumed with 3
        // pending, and the buffer ends empty until three more bytes arrive.
        const std::size_t available = mReceiveBuffer.size() - mReadPos;
        if (mPendingLength != 0) {
            if (available < static_cast<std::size_t>(mPendingLength)) break;
            if (mPacketQueue && mPacketQueue->Count() >= kQueueHighWater) {
                mBacklogged = true;
                break;
            }
            auto packet = std::make_unique<clsPacket>();
            packet->Decode(std::string_view(mReceiveBuffer).substr(mReadPos, mPendingLength));
            packet->SetOwnerClient(mNickName);
            packet->SetOwnerSerial(mSerial);
            mReadPos += mPendingLength;
            mPendingLength = 0;
            // Without a queue the decoded packet is discarded when packet leaves scope.
            if (mPacketQueue) mPacketQueue->Add(std::move(packet));
            continue;
        }
        const std::string_view rest = std::string_view(mReceiveBuffer).substr(mReadPos);
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) {
            // Without a colon, more than kMaxPrefixLength waiting characters cannot be a prefix;
            // fewer may still be completed by later bytes.
            if (rest.size() > kMaxPrefixLength) {
                Fail(kBadPrefix);
                return;
            }
            break;
        }
        std::string_view prefix = rest.substr(0, colon);
        while (!prefix.empty() && prefix.front() == ' ')
            prefix.remove_prefix(1);
        while (!prefix.empty() && prefix.back() == ' ')
            prefix.remove_suffix(1);
        int32_t length = 0;
        if (colon > kMaxPrefixLength || !ParseDecimal(prefix, length)) {
            Fail(kBadPrefix);
            return;
        }
        if (length > mMaxPacketLength) {
            Fail(kTooLong);
            return;
        }
        mReadPos += colon + 1;
        // A length of zero leaves nothing pending, so no packet is cut and the next prefix is
        // read.
        mPendingLength = length;
    }
    // Drop what has been consumed so the buffer holds only what still waits.
    if (mReadPos > 0) {
        mReceiveBuffer.erase(0, mReadPos);
        mReadPos = 0;
    }
}

} // namespace kestrova
