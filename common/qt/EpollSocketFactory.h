#pragma once

#include "common/clsSocket.h"

#include <memory>

namespace kestrova {

class EpollLoop;

// Makes the members of a socket array as epoll sockets, all on one loop.
class EpollSocketFactory : public clsSocketFactory {
public:
    EpollSocketFactory();
    ~EpollSocketFactory() override;
    std::unique_ptr<clsSocket> NewSocket(int16_t index) override;

private:
    std::shared_ptr<EpollLoop> mLoop;
};

} // namespace kestrova
