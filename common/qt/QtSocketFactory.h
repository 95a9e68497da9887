#pragma once

#include "common/clsSocket.h"

namespace kestrova {

// Makes the members of a socket array as Qt sockets.
class QtSocketFactory : public clsSocketFactory {
public:
    std::unique_ptr<clsSocket> NewSocket(int16_t index) override;
};

} // namespace kestrova
