#include "common/qt/EpollSocketFactory.h"

#include "common/qt/EpollLoop.h"
#include "common/qt/EpollSocket.h"

namespace kestrova {

EpollSocketFactory::EpollSocketFactory() = default;

EpollSocketFactory::~EpollSocketFactory() = default;

std::unique_ptr<clsSocket> EpollSocketFactory::NewSocket(int16_t index) {
    // Made on first use, so that a factory may exist before the Qt application.
    if (!mLoop) mLoop = EpollLoop::Instance();
    return std::make_unique<EpollSocket>(index, mLoop);
}

} // namespace kestrova
