#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>

namespace {

// One Qt application object for the whole run, so that sockets, timers and
// child processes have an event loop to be driven by.
class QtCoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!QCoreApplication::instance()) mApp = std::make_unique<QCoreApplication>(mArgc, mArgv);
    }
    void TearDown() override { mApp.reset(); }

private:
    int mArgc = 1;
    char mName[15] = "kestrova_tests";
    char* mArgv[2] = {mName, nullptr};
    std::unique_ptr<QCoreApplication> mApp;
};

[[maybe_unused]] const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new QtCoreEnvironment);

} // namespace
