/*
 * Creates each socket-array member as a QtSocket carrying its given index.
 */
#include "common/qt/QtSocketFactory.h"

#include "common/qt/QtSocket.h"

namespace kestrova {

std::unique_ptr<clsSocket> QtSocketFactory::NewSocket(int16_t index) {
    return std::make_unique<QtSocket>(index);
}

} // namespace kestrova
