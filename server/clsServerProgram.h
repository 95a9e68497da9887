#pragma once

#include "common/clsClientList.h"
#include "common/clsConfiguration.h"
#include "common/clsLog.h"
#include "common/clsPacketQueue.h"
#include "common/clsSocket.h"
#include "server/clsRelay.h"

#include <functional>
#include <memory>
#include <string>

namespace kestrova::server {

// The server program's process-wide objects (the log, the configuration, the
// roster, the packet queue and the relay) with its start-up steps and its exit
// procedure. Window and event loop are wired in from outside through the hooks.
class clsServerProgram {
public:
    static constexpr const char* kTitle = "KestrovaServer";
    static constexpr int kMajor = 1;
    static constexpr int kMinor = 0;
    static constexpr int kRevision = 29;
    static constexpr const char* kLogFile = "kestrovaserver.log";
    static constexpr const char* kConfigFile = "kestrovaserver.cfg";

    explicit clsServerProgram(clsSocketFactory& factory);
    ~clsServerProgram();
    clsServerProgram(const clsServerProgram&) = delete;
    clsServerProgram& operator=(const clsServerProgram&) = delete;

    // "1.0 build 29"
    static std::string VersionText();
    // "KestrovaServer 1.0 build 29": the tray's tool tip.
    static std::string TitleAndVersion();
    // "KestrovaServer version 1.0 build 29", as the log header names the program.
    static std::string VersionLine();

    // Starts the log afresh in the directory, then reads the configuration,
    // then makes the relay. False when a step fails; StartError() says why.
    bool Start(const std::string& directory);
    const std::string& StartError() const { return mStartError; }

    // Opens the listener on the configured port.
    bool Listen();
    // Says why the last Listen (or Restart) did not open the listener.
    std::string ListenFailureText() const;

    // Ends the program: closes the log, then CloseWindow, then Quit. Runs once;
    // later calls (the window's close request among them) do nothing.
    void ExitProgram();
    bool Exiting() const { return mExiting; }

    std::function<void()> CloseWindow;
    std::function<void()> Quit;

    const std::string& Directory() const { return mDirectory; }
    std::string LogPath() const;
    std::string ConfigPath() const;

    clsLog& AppLog() { return mLog; }
    clsConfiguration& AppConfig() { return mConfig; }
    clsClientList& Clients() { return mClients; }
    clsPacketQueue& Packets() { return mPackets; }
    // The relay; only after a successful Start.
    clsRelay& Relay() { return *mRelay; }
    bool Started() const { return mRelay != nullptr; }

private:
    void ReleaseLog();

    clsSocketFactory& mFactory;
    clsLog mLog;
    clsConfiguration mConfig;
    clsClientList mClients;
    clsPacketQueue mPackets;
    // Declared last: destroyed first, while everything it refers to lives.
    std::unique_ptr<clsRelay> mRelay;

    std::string mDirectory;
    std::string mStartError;
    bool mExiting = false;
};

} // namespace kestrova::server
