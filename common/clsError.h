#pragma once

#include <stdexcept>
#include <string>

namespace kestrova {

// The one exception type of the shared classes: error code -1, the raising
// class's name as source, and the message text.
class clsError : public std::runtime_error {
public:
    clsError(std::string source, const std::string& description)
        : std::runtime_error(description), mSource(std::move(source)), mDescription(description) {}

    int Number() const { return -1; }
    const std::string& Source() const { return mSource; }
    const std::string& Description() const { return mDescription; }

private:
    std::string mSource;
    std::string mDescription;
};

} // namespace kestrova
