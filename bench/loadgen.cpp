// Load generator for the chat relay, and for an IRC server doing the same job.
//
// Opens N connections to 127.0.0.1:PORT, validates each one (a nickname in the relay's own
// protocol; NICK/USER and JOIN of one channel in IRC), lets S of them send chat lines for a
// while, reads everything on every connection and prints one line of key=value results.
// Every line carries its send time (steady clock, ns), its sender and a sequence number, so a
// receiver measures the end-to-end latency and notices gaps.
//
// Modes:
//   saturate  each sender keeps at most W of its own lines in flight (see "window" below)
//   rate      the senders together send R lines per second, spread evenly
//   setup     connect and validate only; reports the set-up time
//   fanout    idle validated users; one line at a time from one user, measuring the time
//             until every connection has received it
//
// Window: in the relay's protocol every line comes back to its sender, so a line leaves the
// sender's window when its own echo arrives. An IRC server does not echo a PRIVMSG to its
// sender; there connection 0 never sends and acts as observer: a line leaves its sender's
// window when the observer has received it.
//
// Standard library and POSIX only; one thread, one epoll set.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kProgram = "loadgen";
// Size of the one read buffer shared by all connections; a recv that fills it completely is taken
// as a sign that more data may be waiting on that socket.
constexpr std::size_t kReadChunk = 256 * 1024;
// Upper bound on events taken from one epoll_wait call; any further ready descriptors are reported
// again in the next round.
constexpr int kMaxEvents = 1024;
constexpr int64_t kQuietNs = 200'000'000; // no data for this long ends the settle phase
// Epoll tag of the timer; connection events carry their index instead, which stays below the user
// count and so never equals this value.
constexpr uint64_t kTimerTag = UINT64_MAX;
constexpr int kMaxAttempts = 5; // connects per connection during set-up (a reset one is opened anew)
// Command numbers of the relay's protocol as they appear in a packet body; HandleKestrova
// dispatches on them and ignores any other number.
constexpr int kPcJoined = 1;
constexpr int kPcMessage = 2;
constexpr int kPcValidated = 7;
constexpr int kPcQuit = 8;
constexpr int kPcError = 9;

enum class Proto { Kestrova, Irc };
enum class Mode { Saturate, Rate, Setup, Fanout };

// Every timestamp and deadline in the program uses this base, including the one written into each
// chat line, so send and receive times taken in this one process are comparable.
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Exit status 2 marks a failed run; the result line is only printed after a normal finish, so a
// caller sees either one result line or an error on stderr.
[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "%s: error: %s\n", kProgram, message.c_str());
    std::fflush(stderr);
    std::exit(2);
}

// Must be called right after the failing call, before anything else can change errno.
std::string Errno(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// %g drops trailing zeros, so 60 prints as 60 and 0.5 as 0.5 in error messages.
std::string Seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
    Proto proto = Proto::Kestrova;
    Mode mode = Mode::Saturate;
    std::string serverName = "server";
    // Required; ParseOptions rejects 0.
    int port = 0;
    int users = 100;
    // Forced to 0 in setup mode and to 1 in fanout mode, whatever was given.
    int senders = 10;
    int window = 8;
    double rate = 200;    // lines per second in all (rate mode)
    double duration = 10; // send phase, seconds
    double drain = 5;     // wait for outstanding lines after the send phase
    double setupTimeout = 60;
    double settleMax = 10; // longest wait for the set-up traffic to calm down
    double deadline = 0;   // hard limit for the whole run; 0: derived from the others
    // 0 disables the /proc samples, and the server fields are then reported as na.
    int pid = 0;
    // Minimum length of each chat text; a text that is already longer is left as it is.
    int textBytes = 40;
    int lines = 1; // fanout mode: lines sent one after another
    // 0 means no limit on connections that are open but not yet ready.
    int maxPending = 0;
    std::string channel = "#bench";
    // Empty means derived from the process id in ParseOptions.
    std::string nickPrefix;
    bool verbose = false;
};

void Usage() {
    std::printf(
        "usage: %s --port PORT [options]\n"
        "       %s --free-port          print a free TCP port on 127.0.0.1 and exit\n"
        "  --proto kestrova|irc      protocol (default kestrova)\n"
        "  --mode saturate|rate|setup|fanout (default saturate)\n"
        "  --server NAME             label printed as server=NAME\n"
        "  --users N                 connections (default 100)\n"
        "  --senders S               sending connections (default 10)\n"
        "  --window W                saturate: lines in flight per sender (default 8)\n"
        "  --rate R                  rate: lines per second, all senders together (default 200)\n"
        "  --duration SEC            send phase (default 10)\n"
        "  --drain SEC               wait for outstanding lines afterwards (default 5)\n"
        "  --setup-timeout SEC       connect and validate within this time (default 60)\n"
        "  --settle SEC              longest wait for set-up traffic to calm down (default 10)\n"
        "  --deadline SEC            hard limit for the whole run (default: the sum of the above + 10)\n"
        "  --lines K                 fanout: lines sent one after another (default 1)\n"
        "  --max-pending P           at most P connections connecting or validating at once (0: all)\n"
        "  --text-bytes B            pad each chat text to B bytes (default 40)\n"
        "  --pid PID                 server process, for CPU time and memory from /proc\n"
        "  --channel NAME            IRC channel (default #bench)\n"
        "  --nick-prefix P           nickname prefix (default derived from the process id)\n"
        "  --verbose                 progress on stderr\n",
        kProgram, kProgram);
}

// Accepts only a whole non-negative number; trailing text such as "10s" or an empty value ends the
// program.
double ParseDouble(const char* name, const char* text) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || v < 0) Fail(std::string("bad value for ") + name + ": " + text);
    return v;
}

// Accepts 0 to 10,000,000 in base 10; the upper bound keeps the result within int.
int ParseInt(const char* name, const char* text) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v > 10'000'000)
        Fail(std::string("bad value for ") + name + ": " + text);
    return static_cast<int>(v);
}

// Tries up to 200 random ports from 10000 to 29999, binding each to the loopback address and
// closing it at once; the first that binds is returned.
int FreePort() {
    // A port below the ephemeral range, so that no outgoing connection of ours can hold it.
    std::mt19937 rng(static_cast<unsigned>(NowNs() ^ getpid()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        int port = 10000 + static_cast<int>(rng() % 20000);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) Fail(Errno("socket"));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok) return port;
    }
    Fail("no free port found");
}

// Options are read in order, so a later one overrides an earlier; --help and --free-port act at
// once and exit, even without --port, and every option but --verbose takes the next argument as
// its value.
Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage();
            std::exit(0);
        }
        if (a == "--free-port") {
            std::printf("%d\n", FreePort());
            std::exit(0);
        }
        if (a == "--verbose") {
            o.verbose = true;
            continue;
        }
        if (i + 1 >= argc) Fail("missing value after " + std::string(a));
        const char* v = argv[++i];
        if (a == "--proto") {
            std::string_view p = v;
            if (p == "kestrova")
                o.proto = Proto::Kestrova;
            else if (p == "irc")
                o.proto = Proto::Irc;
            else
                Fail("unknown protocol " + std::string(p));
        } else if (a == "--mode") {
            std::string_view m = v;
            if (m == "saturate")
                o.mode = Mode::Saturate;
            else if (m == "rate")
                o.mode = Mode::Rate;
            else if (m == "setup")
                o.mode = Mode::Setup;
            else if (m == "fanout")
                o.mode = Mode::Fanout;
            else
                Fail("unknown mode " + std::string(m));
        } else if (a == "--server") {
            o.serverName = v;
        } else if (a == "--port") {
            o.port = ParseInt("--port", v);
        } else if (a == "--users") {
            o.users = ParseInt("--users", v);
        } else if (a == "--senders") {
            o.senders = ParseInt("--senders", v);
        } else if (a == "--window") {
            o.window = ParseInt("--window", v);
        } else if (a == "--rate") {
            o.rate = ParseDouble("--rate", v);
        } else if (a == "--duration") {
            o.duration = ParseDouble("--duration", v);
        } else if (a == "--drain") {
            o.drain = ParseDouble("--drain", v);
        } else if (a == "--setup-timeout") {
            o.setupTimeout = ParseDouble("--setup-timeout", v);
        } else if (a == "--settle") {
            o.settleMax = ParseDouble("--settle", v);
        } else if (a == "--deadline") {
            o.deadline = ParseDouble("--deadline", v);
        } else if (a == "--pid") {
            o.pid = ParseInt("--pid", v);
        } else if (a == "--text-bytes") {
            o.textBytes = ParseInt("--text-bytes", v);
        } else if (a == "--lines") {
            o.lines = ParseInt("--lines", v);
        } else if (a == "--max-pending") {
            o.maxPending = ParseInt("--max-pending", v);
        } else if (a == "--channel") {
            o.channel = v;
        } else if (a == "--nick-prefix") {
            o.nickPrefix = v;
        } else {
            Fail("unknown option " + std::string(a) + " (try --help)");
        }
    }
    if (o.port <= 0 || o.port > 65535) Fail("--port is required (1-65535)");
    if (o.users < 1) Fail("--users must be at least 1");
    // The checks below see these forced sender counts, not what --senders said.
    if (o.mode == Mode::Setup) o.senders = 0;
    if (o.mode == Mode::Fanout) o.senders = 1;
    // Connection 0 never sends: it is the IRC observer, and kept so in both protocols alike.
    if (o.senders > 0 && o.users < o.senders + 1) Fail("--users must exceed --senders by at least 1");
    // Setup mode sends nothing, so a single IRC user is allowed there.
    if (o.proto == Proto::Irc && o.users < 2 && o.mode != Mode::Setup)
        Fail("IRC needs at least 2 users (the sender gets no copy of its own line)");
    if (o.mode == Mode::Saturate && o.window < 1) Fail("--window must be at least 1");
    if (o.mode == Mode::Rate && o.rate <= 0) Fail("--rate must be positive");
    if (o.textBytes > 400) Fail("--text-bytes at most 400");
    if (o.lines < 1) o.lines = 1;
    if (o.nickPrefix.empty()) {
        // Short enough for IRC's 9-character nicknames with five digits of index.
        const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
        // Example: process id 1000 gives digits[1000 % 26 = 12] = 'm' and digits[38 % 36 = 2] =
        // 'c', so the prefix "umc".
        unsigned p = static_cast<unsigned>(getpid());
        o.nickPrefix = std::string("u") + digits[p % 26] + digits[(p / 26) % 36];
    }
    // With the defaults: 60 + 10 + (10 + 5) + 10 = 95 s. In fanout each line may wait drain
    // seconds plus one, so 3 lines with drain 5 give 3 * 6 = 18 s for the send part.
    if (o.deadline <= 0) {
        double sendPart = o.mode == Mode::Fanout ? o.lines * (o.drain + 1) : o.duration + o.drain;
        o.deadline = o.setupTimeout + o.settleMax + sendPart + 10;
    }
    return o;
}

// ---------------------------------------------------------------------------------------------
// Latency histogram in microseconds: exact below 1024 us, then 1024 steps per power of two.

class Histogram {
public:
    // Group 0 holds exact values; group g from 1 holds values whose top bit is bit g + 9, in steps
    // of 2^(g-1). A 64-bit value's top bit is at most bit 63, so g stays at most 54 and every
    // value finds a bucket among the 56 groups.
    Histogram() : mCounts(kSub * 56, 0) {}

    void Add(uint64_t us) {
        ++mCounts[Index(us)];
        ++mTotal;
        mMax = std::max(mMax, us);
    }
    uint64_t Total() const { return mTotal; }
    uint64_t Max() const { return mMax; }

    // The smallest bucket value at or below which a fraction p of the samples lie.
    uint64_t Percentile(double p) const {
        if (mTotal == 0) return 0;
        // Rounds p * total up to a whole rank: 0.99 of 150 samples is 148.5, giving rank 149; 0.99
        // of 1000 samples is 990.0, which stays 990.
        uint64_t rank = static_cast<uint64_t>(p * static_cast<double>(mTotal) + 0.999999);
        rank = std::clamp<uint64_t>(rank, 1, mTotal);
        uint64_t seen = 0;
        for (std::size_t i = 0; i < mCounts.size(); ++i) {
            seen += mCounts[i];
            // Reports the bucket's lower bound, so above 1023 us the result may lie below the true
            // sample by less than one step: 3001 us reports 3000.
            if (seen >= rank) return std::min(Value(i), mMax);
        }
        return mMax;
    }

private:
    static constexpr uint64_t kSubBits = 10;
    static constexpr uint64_t kSub = 1u << kSubBits;

    // Example: 3000 has its top bit at 11, so shift 1; 3000 >> 1 = 1500 gives index 1024 * 2 +
    // (1500 - 1024) = 2524, the same bucket as 3001.
    static std::size_t Index(uint64_t v) {
        if (v < kSub) return v;
        uint64_t msb = 63 - static_cast<uint64_t>(__builtin_clzll(v));
        uint64_t shift = msb - kSubBits;
        return kSub * (1 + shift) + ((v >> shift) - kSub);
    }
    // Inverse of Index for a bucket's lowest value: 2524 gives shift 1 and (1024 + 476) << 1 =
    // 3000.
    static uint64_t Value(std::size_t i) {
        if (i < kSub) return i;
        uint64_t shift = i / kSub - 1;
        return (kSub + i % kSub) << shift;
    }

    std::vector<uint64_t> mCounts;
    uint64_t mTotal = 0;
    uint64_t mMax = 0;
};

// ---------------------------------------------------------------------------------------------
// The server's process, read from /proc.

struct ProcSample {
    // False when no pid was given or /proc/PID/stat could not be parsed; Report then prints na.
    bool valid = false;
    // User plus system CPU time of the process, in seconds.
    double cpuSeconds = 0;
    // From the VmRSS and VmHWM lines of /proc/PID/status, in KiB; they stay 0 if a line is absent.
    long rssKib = 0;
    long hwmKib = 0;
};

ProcSample SampleProcess(int pid) {
    ProcSample s;
    if (pid <= 0) return s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto paren = text.rfind(')');
    if (paren == std::string::npos) return s;
    // The command name in parentheses may itself contain spaces or ')', so the fields are split
    // only after the last ')' and the space following it.
    std::istringstream fields(text.substr(paren + 2));
    std::vector<std::string> f;
    for (std::string t; fields >> t;)
        f.push_back(t);
    // After the command name: state is field 3; utime and stime are fields 14 and 15.
    if (f.size() < 13) return s;
    // utime and stime are counted in clock ticks; dividing by the kernel's tick rate gives
    // seconds.
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // rfind at position 0 is a prefix test; atol skips the spaces after the label and stops at
        // " kB".
        if (line.rfind("VmRSS:", 0) == 0) s.rssKib = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) s.hwmKib = std::atol(line.c_str() + 6);
    }
    s.valid = true;
    return s;
}

// ---------------------------------------------------------------------------------------------
// Small parsing helpers.

bool ParseU64(std::string_view s, uint64_t& out) {
    // Accepts decimal digits only, covering the whole view: no sign, no space, and a value beyond
    // 64 bits fails.
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string_view NextToken(std::string_view& s) {
    // Splits at the first space; with none, the whole rest is the token and s becomes empty. Two
    // spaces in a row yield an empty token.
    auto sp = s.find(' ');
    std::string_view t = s.substr(0, sp);
    s = sp == std::string_view::npos ? std::string_view() : s.substr(sp + 1);
    return t;
}

// ---------------------------------------------------------------------------------------------
// The generator.

enum class ConnState : uint8_t { Idle, Connecting, Handshake, Ready, Closed };

// State of one connection; its position in mConns is also its epoll tag.
struct Conn {
    int fd = -1;
    ConnState state = ConnState::Idle;
    // Mirrors whether EPOLLOUT is in the epoll interest, so Arm skips needless epoll_ctl calls.
    bool writeArmed = false;
    bool validated = false; // pcValidated seen, or IRC welcome seen
    uint8_t attempt = 0;    // reconnects after a reset during set-up; part of the nickname
    // Unparsed tail of received data: an incomplete packet or line waiting for more bytes.
    std::string in;
    // Bytes queued for sending; outPos counts those already sent, and Flush resets both once all
    // of it is out.
    std::string out;
    std::size_t outPos = 0;
};

// One sending connection; senders are numbered from 0 and use connections 1 to S, so connection 0
// never sends.
struct Sender {
    uint32_t conn = 0;
    // Next sequence number, which also equals the count of lines appended so far.
    uint64_t seq = 0;
    // Lines queued and not yet freed by their echo (relay) or the observer's copy (IRC).
    uint32_t inflight = 0;
    // True while this sender's index sits in mRefill, so it is queued at most once per batch.
    bool refill = false;
};

// Drives all connections from one epoll loop through the phases set-up, settle, send, drain and
// done, then prints the report.
class LoadGen {
public:
    explicit LoadGen(Options o) : mOpt(std::move(o)), mReadBuf(kReadChunk) {}

    int Run() {
        Prepare();
        // Deadlines start after Prepare, so raising limits and creating the epoll set do not count
        // against them.
        mStartNs = NowNs();
        mHardDeadlineNs = mStartNs + Sec(mOpt.deadline);
        mSetupDeadlineNs = mStartNs + Sec(mOpt.setupTimeout);
        mProcStart = SampleProcess(mOpt.pid);
        // A pid that was given but cannot be read ends the run before any connection is made.
        if (mOpt.pid > 0 && !mProcStart.valid) Fail("cannot read /proc/" + std::to_string(mOpt.pid));
        mFirstConnectNs = NowNs();
        OpenMore();
        Loop();
        Report();
        return 0;
    }

private:
    enum class Phase { Setup, Settle, Send, Drain, Done };

    // Seconds to nanoseconds, truncating: 0.5 gives 500,000,000.
    static int64_t Sec(double s) { return static_cast<int64_t>(s * 1e9); }

    bool Irc() const { return mOpt.proto == Proto::Irc; }
    // Connections that receive a copy of each line.
    uint64_t ReceiversPerLine() const { return Irc() ? mOpt.users - 1 : mOpt.users; }

    // A reconnected connection asks for a fresh nickname: the server may still hold the old one.
    std::string Nick(uint32_t i) const {
        std::string nick = mOpt.nickPrefix + std::to_string(i);
        // Example: prefix "umc", connection 12 on its third connect (attempt 2) asks for
        // "umc12r2".
        if (mConns[i].attempt > 0) nick += "r" + std::to_string(mConns[i].attempt);
        return nick;
    }

    // Connected and not lost: a connection whose send failed may have been closed, or opened
    // again during set-up, while its input was being parsed.
    bool Live(uint32_t i) const {
        return mConns[i].state == ConnState::Handshake || mConns[i].state == ConnState::Ready;
    }

    void Log(const std::string& text) {
        if (mOpt.verbose)
            std::fprintf(stderr, "%s: %.3f s %s\n", kProgram, (NowNs() - mStartNs) / 1e9, text.c_str());
    }

    void Prepare() {
        // Descriptors: one per connection plus the epoll set, the timer and stdio.
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        rlim_t need = static_cast<rlim_t>(mOpt.users) + 32;
        if (lim.rlim_cur < need) {
            rlimit want = lim;
            want.rlim_cur = need;
            // Raising the hard limit only works with the privilege to do so; otherwise setrlimit
            // fails and the run ends with the current hard limit in the message.
            if (want.rlim_max < need) want.rlim_max = need;
            if (setrlimit(RLIMIT_NOFILE, &want) != 0)
                Fail("need " + std::to_string(need) + " open files, the hard limit is " +
                     std::to_string(lim.rlim_max) + " and cannot be raised (" + std::strerror(errno) + ")");
        }
        // Each connection to the one address and port needs its own local port.
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        long lo = 0, hi = 0;
        // If the file cannot be read, the check is skipped.
        if (range >> lo >> hi && hi - lo + 1 < mOpt.users)
            Fail(std::to_string(mOpt.users) + " connections need as many local ports; the ephemeral range " +
                 std::to_string(lo) + "-" + std::to_string(hi) +
                 " is smaller (widen net.ipv4.ip_local_port_range)");

        mEpoll = epoll_create1(EPOLL_CLOEXEC);
        if (mEpoll < 0) Fail(Errno("epoll_create1"));
        mTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (mTimer < 0) Fail(Errno("timerfd_create"));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kTimerTag;
        if (epoll_ctl(mEpoll, EPOLL_CTL_ADD, mTimer, &ev) != 0) Fail(Errno("epoll_ctl timer"));

        // Every connection slot exists from the start, so references into mConns stay valid for
        // the whole run; Open fills the slots in index order.
        mConns.resize(mOpt.users);
        for (int s = 0; s < mOpt.senders; ++s)
            mSenders.push_back(Sender{static_cast<uint32_t>(1 + s)});
        // One expected sequence number per receiver and sender pair; with no senders one column is
        // still reserved, so the vector is never empty.
        mNextSeq.assign(static_cast<std::size_t>(mOpt.users) * std::max(1, mOpt.senders), 0);
        mText.reserve(512);
    }

    // ---- connections ------------------------------------------------------------------------

    void OpenMore() {
        // Opens in index order while the connections open but not yet ready stay below maxPending.
        // Example: 1000 users with --max-pending 50 open 0 to 49 at once; each that becomes ready
        // lets BecomeReady open one more. A reopened connection reuses its index and does not
        // advance mOpened.
        while (mOpened < static_cast<uint32_t>(mOpt.users) &&
               (mOpt.maxPending == 0 || mOpened - mReady < static_cast<uint32_t>(mOpt.maxPending))) {
            Open(mOpened++);
        }
    }

    // Starts a non-blocking connect whose completion later shows up as EPOLLOUT or an error and is
    // handled by Connected; any failure other than EINPROGRESS ends the run.
    void Open(uint32_t i) {
        Conn& c = mConns[i];
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) Fail(Errno("socket") + " (connection " + std::to_string(i) + ")");
        int one = 1;
        // Chat lines are small; disabling Nagle's algorithm sends each one at once, so coalescing
        // does not add to the measured latency.
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(mOpt.port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
            Fail(Errno("connect to 127.0.0.1") + " (port " + std::to_string(mOpt.port) + ", connection " +
                 std::to_string(i) + ")");
        c.state = ConnState::Connecting;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u64 = i;
        if (epoll_ctl(mEpoll, EPOLL_CTL_ADD, c.fd, &ev) != 0) Fail(Errno("epoll_ctl add"));
        // Write interest is on while connecting, since that is how completion is reported.
        c.writeArmed = true;
    }

    void Arm(uint32_t i, bool write) {
        Conn& c = mConns[i];
        if (c.writeArmed == write) return;
        epoll_event ev{};
        ev.events = EPOLLIN | (write ? EPOLLOUT : 0u);
        ev.data.u64 = i;
        if (epoll_ctl(mEpoll, EPOLL_CTL_MOD, c.fd, &ev) != 0) Fail(Errno("epoll_ctl mod"));
        c.writeArmed = write;
    }

    // A reset or timeout goes to Lost, which during set-up opens the connection again; any other
    // connect error ends the run.
    void Connected(uint32_t i) {
        Conn& c = mConns[i];
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == ECONNRESET || err == ETIMEDOUT) {
            Lost(i, std::strerror(err));
            return;
        }
        if (err != 0)
            Fail("connect to 127.0.0.1:" + std::to_string(mOpt.port) + " failed: " + std::strerror(err) +
                 " (connection " + std::to_string(i) + ")");
        c.state = ConnState::Handshake;
        ++mConnected;
        std::string nick = Nick(i);
        if (Irc()) {
            // IRC registration: NICK then USER; the server's 001 reply triggers the JOIN in
            // HandleIrc.
            c.out += "NICK " + nick + "\r\nUSER " + nick + " 0 * :" + nick + "\r\n";
        } else {
            // A first nickname request has an empty source.
            std::string body = " 6 " + std::to_string(nick.size()) + ":" + nick;
            // Framed as length, colon, body. Example: nickname "umc0" gives body " 6 4:umc0" of 9
            // bytes, sent as "9: 6 4:umc0".
            c.out += std::to_string(body.size()) + ":" + body;
        }
        Flush(i);
    }

    // Counts a connection as ready once; the state check makes a repeated join notice or 366
    // harmless. The last one records when set-up ended, any earlier one may open the next pending
    // connection.
    void BecomeReady(uint32_t i) {
        Conn& c = mConns[i];
        if (c.state != ConnState::Handshake) return;
        c.state = ConnState::Ready;
        ++mReady;
        if (mReady == static_cast<uint32_t>(mOpt.users)) {
            mReadyNs = NowNs();
            Log("all " + std::to_string(mReady) + " connections validated");
        } else {
            OpenMore();
        }
    }

    void Lost(uint32_t i, const std::string& why) {
        Conn& c = mConns[i];
        if (c.state == ConnState::Closed) return;
        bool settingUp = mPhase == Phase::Setup || mPhase == Phase::Settle;
        // attempt counts earlier connects, so with kMaxAttempts 5 a connection is reopened after
        // losses on attempts 0 to 3, and the loss of its fifth connect ends the run.
        if (settingUp && c.state != ConnState::Ready && c.attempt + 1 < kMaxAttempts) {
            // A burst of connects can overflow a small listen queue; a client would try again.
            close(c.fd);
            if (c.state == ConnState::Handshake) --mConnected;
            uint8_t attempt = static_cast<uint8_t>(c.attempt + 1);
            // Resetting the whole Conn drops the lost socket's buffered input and output; closing
            // the descriptor has already taken it out of the epoll set, so Open can add the new
            // one.
            c = Conn{};
            c.attempt = attempt;
            ++mRetries;
            Log("connection " + std::to_string(i) + " opened again after: " + why);
            Open(i);
            return;
        }
        // A loss during set-up or settle that is not retried ends the run; later losses only close
        // the connection and are counted in the report.
        if (settingUp)
            Fail("connection " + std::to_string(i) + " (" + Nick(i) + ") lost during set-up: " + why);
        close(c.fd);
        c.fd = -1;
        c.state = ConnState::Closed;
        ++mClosed;
        // Only the first loss is kept, for the note on stderr after the report.
        if (mFirstClose.empty()) mFirstClose = "connection " + std::to_string(i) + ": " + why;
    }

    // Writes as much queued output as the socket takes; on EAGAIN it waits for EPOLLOUT, on any
    // other failure the connection is lost. MSG_NOSIGNAL turns a write to a closed peer into an
    // error instead of a SIGPIPE signal.
    void Flush(uint32_t i) {
        Conn& c = mConns[i];
        if (c.state == ConnState::Closed) return;
        while (c.outPos < c.out.size()) {
            ssize_t n = send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
            if (n > 0) {
                c.outPos += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                Arm(i, true);
                return;
            }
            Lost(i, Errno("send"));
            return;
        }
        c.out.clear();
        c.outPos = 0;
        // With everything sent, write interest is dropped, except while still connecting, where it
        // signals completion.
        if (c.state != ConnState::Connecting) Arm(i, false);
    }

    void Readable(uint32_t i) {
        // At most four reads per event, so one busy connection cannot hold the loop; data left
        // over raises EPOLLIN again in the next round.
        for (int round = 0; round < 4; ++round) {
            Conn& c = mConns[i];
            if (!Live(i)) return;
            ssize_t n = recv(c.fd, mReadBuf.data(), mReadBuf.size(), 0);
            if (n > 0) {
                // All lines parsed from this chunk share one receive time, which OnLine uses for
                // their latency.
                mNowNs = NowNs();
                mLastRxNs = mNowNs;
                mBytesIn += static_cast<uint64_t>(n);
                Consume(i, mReadBuf.data(), static_cast<std::size_t>(n));
                // A short read means the socket had nothing more for now.
                if (static_cast<std::size_t>(n) < mReadBuf.size()) return;
                continue;
            }
            if (n == 0) {
                Lost(i, "closed by the server");
                return;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            Lost(i, Errno("recv"));
            return;
        }
    }

    // Parses what arrived; a partial packet or line waits in the connection's buffer.
    void Consume(uint32_t i, const char* data, std::size_t len) {
        Conn& c = mConns[i];
        // Usual case with no leftover: the chunk is parsed in place from the read buffer and only
        // an incomplete tail is copied.
        if (c.in.empty()) {
            std::size_t used = Parse(i, data, len);
            // Parsing may have lost or reopened the connection; the old socket's bytes must then
            // not be kept in its buffer.
            if (Live(i) && used < len) mConns[i].in.assign(data + used, len - used);
            return;
        }
        c.in.append(data, len);
        std::size_t used = Parse(i, c.in.data(), c.in.size());
        if (Live(i)) mConns[i].in.erase(0, used);
    }

    std::size_t Parse(uint32_t i, const char* p, std::size_t len) {
        return Irc() ? ParseIrc(i, p, len) : ParseKestrova(i, p, len);
    }

    // ---- the relay's own protocol -------------------------------------------------------------

    std::size_t ParseKestrova(uint32_t i, const char* p, std::size_t len) {
        // Packets are "length:body"; returns the bytes consumed, leaving an incomplete packet,
        // from its length prefix on, for the next read.
        std::size_t pos = 0;
        while (pos < len) {
            const char* colon = static_cast<const char*>(std::memchr(p + pos, ':', len - pos));
            if (colon == nullptr) {
                // More than 16 bytes without a colon cannot be a length prefix; a shorter run may
                // still be one split across reads.
                if (len - pos > 16)
                    Fail("no length prefix from the server on connection " + std::to_string(i));
                break;
            }
            std::string_view digits(p + pos, static_cast<std::size_t>(colon - (p + pos)));
            uint64_t bodyLen = 0;
            if (!ParseU64(digits, bodyLen))
                Fail("bad length prefix '" + std::string(digits) + "' from the server");
            std::size_t bodyStart = static_cast<std::size_t>(colon - p) + 1;
            // Body not complete yet: stop and keep the packet for the next read.
            if (len - bodyStart < bodyLen) break;
            HandleKestrova(i, std::string_view(p + bodyStart, bodyLen));
            pos = bodyStart + bodyLen;
            // If handling the packet lost the connection, everything counts as consumed so nothing
            // of it is kept.
            if (!Live(i)) return len;
        }
        return pos;
    }

    // A body is "source command", optionally followed by " length:argument", and the argument is
    // cut to its stated length. Example: "umc3 2 5:hello" gives command kPcMessage and argument
    // "hello".
    void HandleKestrova(uint32_t i, std::string_view body) {
        std::string_view rest = body;
        std::string_view source = NextToken(rest);
        uint64_t cmd = 0;
        // A body whose second token is not a number is ignored.
        if (!ParseU64(NextToken(rest), cmd)) return;
        std::string_view arg;
        if (!rest.empty()) {
            auto colon = rest.find(':');
            uint64_t n = 0;
            if (colon != std::string_view::npos && ParseU64(rest.substr(0, colon), n))
                arg = rest.substr(colon + 1, n);
        }
        switch (cmd) {
        case kPcMessage:
            OnLine(i, arg);
            break;
        case kPcValidated:
            mConns[i].validated = true;
            break;
        case kPcJoined:
            // The announcement of one's own arrival ends the handshake.
            if (mConns[i].state == ConnState::Handshake && mConns[i].validated && arg == Nick(i))
                BecomeReady(i);
            break;
        case kPcQuit:
            // Quits during set-up are not counted.
            if (mPhase != Phase::Setup) ++mQuits;
            break;
        case kPcError:
            // A refusal during the handshake ends the run; after it, errors are only counted and
            // the first one kept.
            if (mConns[i].state == ConnState::Handshake)
                Fail("server refused nickname " + Nick(i) + ": " + std::string(arg));
            ++mServerErrors;
            if (mFirstServerError.empty()) mFirstServerError = std::string(arg);
            break;
        default:
            break;
        }
        (void)source;
    }

    // ---- IRC ----------------------------------------------------------------------------------

    std::size_t ParseIrc(uint32_t i, const char* p, std::size_t len) {
        // Splits on '\n' and drops a trailing '\r', so bare LF lines are accepted too; returns the
        // bytes consumed and keeps an unterminated line.
        std::size_t pos = 0;
        while (pos < len) {
            const char* nl = static_cast<const char*>(std::memchr(p + pos, '\n', len - pos));
            if (nl == nullptr) break;
            std::size_t end = static_cast<std::size_t>(nl - p);
            std::string_view line(p + pos, end - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            HandleIrc(i, line);
            pos = end + 1;
            if (!Live(i)) return len;
        }
        return pos;
    }

    void HandleIrc(uint32_t i, std::string_view line) {
        std::string_view rest = line;
        // A leading ":prefix" is skipped, so the command is the first remaining token.
        if (!rest.empty() && rest.front() == ':') NextToken(rest);
        std::string_view cmd = NextToken(rest);
        if (cmd == "PRIVMSG") {
            // The trailing parameter after " :" is the chat text; the target before it is not
            // checked.
            auto text = rest.find(" :");
            if (text != std::string_view::npos) OnLine(i, rest.substr(text + 2));
            return;
        }
        if (cmd == "PING") {
            Conn& c = mConns[i];
            // The reply carries the PING's parameters unchanged.
            c.out += "PONG ";
            c.out.append(rest.data(), rest.size());
            c.out += "\r\n";
            Flush(i);
            return;
        }
        if (cmd == "001") {
            Conn& c = mConns[i];
            // The validated flag keeps a second 001 from sending JOIN again.
            if (c.state == ConnState::Handshake && !c.validated) {
                c.validated = true;
                c.out += "JOIN " + mOpt.channel + "\r\n";
                Flush(i);
            }
            return;
        }
        if (cmd == "366") {
            // End of the channel's member list: the join is complete.
            if (mConns[i].state == ConnState::Handshake && mConns[i].validated) BecomeReady(i);
            return;
        }
        // Three-character commands starting with 4 or 5 are IRC error replies.
        bool numericError = cmd.size() == 3 && (cmd[0] == '4' || cmd[0] == '5');
        if (numericError || cmd == "ERROR") {
            if (mConns[i].state == ConnState::Handshake)
                Fail("server refused connection " + std::to_string(i) + " (" + Nick(i) +
                     "): " + std::string(line));
            ++mServerErrors;
            if (mFirstServerError.empty()) mFirstServerError = std::string(line);
        }
    }

    // ---- chat lines ---------------------------------------------------------------------------

    // Text of a line: send time in ns, sender index, sequence number, then padding.
    void AppendLine(Sender& s, uint32_t senderIndex) {
        Conn& c = mConns[s.conn];
        if (c.state == ConnState::Closed) return;
        int64_t ts = NowNs();
        char buf[512];
        // Example: time 1234567890123, sender 0 and sequence 7 give "1234567890123 0 7", 17 bytes;
        // with --text-bytes 40 a space and 22 'x' follow, 40 bytes in all.
        int n = std::snprintf(buf, sizeof buf, "%lld %u %llu", static_cast<long long>(ts), senderIndex,
                              static_cast<unsigned long long>(s.seq));
        std::string_view text(buf, static_cast<std::size_t>(n));
        mText.assign(text);
        if (static_cast<int>(mText.size()) < mOpt.textBytes) {
            mText.push_back(' ');
            mText.resize(static_cast<std::size_t>(mOpt.textBytes), 'x');
        }
        if (Irc()) {
            c.out += "PRIVMSG ";
            c.out += mOpt.channel;
            c.out += " :";
            c.out += mText;
            c.out += "\r\n";
        } else {
            // Relay packets carry the sender's nickname as source. Example: nickname "umc1" and a
            // 40-byte text give a body of 4 + 3 + 2 + 1 + 40 = 50 bytes, sent as "50:umc1 2 40:"
            // followed by the text.
            const std::string& nick = mSenderNicks[senderIndex];
            std::string len = std::to_string(mText.size());
            std::size_t body = nick.size() + 3 + len.size() + 1 + mText.size();
            c.out += std::to_string(body);
            c.out += ':';
            c.out += nick;
            c.out += " 2 ";
            c.out += len;
            c.out += ':';
            c.out += mText;
        }
        // Fanout keeps one slot per line, indexed by sequence number, since its single sender
        // numbers lines from 0.
        if (mOpt.mode == Mode::Fanout) {
            mFanoutSentNs.push_back(ts);
            mFanoutCount.push_back(0);
            mFanoutLastNs.push_back(0);
        }
        ++s.seq;
        // The line counts as in flight as soon as it is queued, before Flush has sent it.
        ++s.inflight;
        ++mSent;
    }

    void OnLine(uint32_t receiver, std::string_view text) {
        // Lines outside the send and drain phases, such as late arrivals from settle, are counted
        // apart and not measured.
        if (mPhase != Phase::Send && mPhase != Phase::Drain) {
            ++mStray;
            return;
        }
        std::string_view rest = text;
        uint64_t ts = 0, sid = 0, seq = 0;
        // The sender index comes from the text itself, so an index beyond the senders is rejected
        // as malformed rather than used.
        if (!ParseU64(NextToken(rest), ts) || !ParseU64(NextToken(rest), sid) ||
            !ParseU64(NextToken(rest), seq) || sid >= mSenders.size()) {
            ++mMalformed;
            return;
        }
        // Latency uses the time the chunk was read, not when it is parsed; a negative difference
        // is recorded as 0.
        int64_t latency = mNowNs - static_cast<int64_t>(ts);
        mHist.Add(latency > 0 ? static_cast<uint64_t>(latency) / 1000 : 0);
        ++mDelivered;
        mLastDeliveryNs = mNowNs;
        uint64_t& expect = mNextSeq[static_cast<std::size_t>(receiver) * mSenders.size() + sid];
        // Example: expecting 5, sequence 8 adds 3 gaps and expects 9 next; a later 6 counts as out
        // of order and leaves the gap count as it is.
        if (seq == expect) {
            ++expect;
        } else if (seq > expect) {
            mGaps += seq - expect;
            expect = seq + 1;
        } else {
            ++mOutOfOrder;
        }
        Sender& s = mSenders[sid];
        // Own echo (relay) or the observer's copy (IRC) frees a place in the sender's window.
        bool frees = Irc() ? receiver == 0 : receiver == s.conn;
        if (frees && s.inflight > 0) {
            --s.inflight;
            if (!s.refill) {
                s.refill = true;
                mRefill.push_back(static_cast<uint32_t>(sid));
            }
        }
        // seq indexes the fanout slots; a number beyond them is ignored.
        if (mOpt.mode == Mode::Fanout && seq < mFanoutCount.size()) {
            ++mFanoutCount[seq];
            mFanoutLastNs[seq] = mNowNs;
        }
    }

    // Runs after each batch of epoll events, so all window places freed in a batch are refilled
    // together and each sender is flushed once. Outside the saturate send phase the queue is only
    // emptied and nothing is sent.
    void RefillSenders() {
        if (mPhase != Phase::Send || mOpt.mode != Mode::Saturate) {
            for (uint32_t sid : mRefill)
                mSenders[sid].refill = false;
            mRefill.clear();
            return;
        }
        for (uint32_t sid : mRefill) {
            Sender& s = mSenders[sid];
            s.refill = false;
            // Example: window 8 with 5 in flight appends 3 lines.
            while (s.inflight < static_cast<uint32_t>(mOpt.window))
                AppendLine(s, sid);
            Flush(s.conn);
        }
        mRefill.clear();
    }

    // Line k is due at send start + k * interval and goes to sender k modulo the sender count; a
    // late wake-up sends every overdue line at once. Example: rate 200 gives 5,000,000 ns per
    // line; with 10 senders each sends 20 lines per second.
    void SendDueRateLines() {
        int64_t interval = static_cast<int64_t>(1e9 / mOpt.rate);
        int64_t now = NowNs();
        std::vector<uint32_t> touched;
        // Lines due at or after the end of the send phase are never sent.
        while (mSendStartNs + static_cast<int64_t>(mRateIndex) * interval <= std::min(now, mSendEndNs - 1)) {
            uint32_t sid = static_cast<uint32_t>(mRateIndex % mSenders.size());
            AppendLine(mSenders[sid], sid);
            touched.push_back(sid);
            ++mRateIndex;
        }
        // Each sender is flushed once, however many lines it got.
        std::sort(touched.begin(), touched.end());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        for (uint32_t sid : touched)
            Flush(mSenders[sid].conn);
        // The timer is set for the next line's due time, even when that lies past the end; Advance
        // disarms it then.
        ArmTimer(mSendStartNs + static_cast<int64_t>(mRateIndex) * interval);
    }

    void ArmTimer(int64_t atNs) {
        itimerspec t{};
        // Absolute CLOCK_MONOTONIC time split into seconds and nanoseconds: 5,250,000,000 becomes
        // 5 s and 250,000,000 ns.
        t.it_value.tv_sec = atNs / 1'000'000'000;
        t.it_value.tv_nsec = atNs % 1'000'000'000;
        timerfd_settime(mTimer, TFD_TIMER_ABSTIME, &t, nullptr);
    }

    // ---- phases -------------------------------------------------------------------------------

    void StartSend() {
        // Sampled here so the report can separate the server's CPU and memory of set-up from those
        // of sending.
        mProcReady = SampleProcess(mOpt.pid);
        mPhase = Phase::Send;
        mSendStartNs = NowNs();
        mSendEndNs = mSendStartNs + Sec(mOpt.duration);
        // Filled in sender order, so AppendLine indexes it by sender index.
        for (const Sender& s : mSenders)
            mSenderNicks.push_back(Nick(s.conn));
        Log("send phase");
        switch (mOpt.mode) {
        case Mode::Saturate:
            for (uint32_t sid = 0; sid < mSenders.size(); ++sid) {
                mSenders[sid].refill = true;
                mRefill.push_back(sid);
            }
            RefillSenders();
            break;
        case Mode::Rate:
            SendDueRateLines();
            break;
        case Mode::Fanout:
            SendFanoutLine();
            break;
        case Mode::Setup:
            break;
        }
    }

    void SendFanoutLine() {
        Sender& s = mSenders[0];
        AppendLine(s, 0);
        Flush(s.conn);
        // Each fanout line gets drain seconds to reach every receiver before Advance moves on to
        // the next.
        mFanoutLineDeadlineNs = NowNs() + Sec(mOpt.drain);
    }

    // Moves the phases forward; returns the longest time epoll may sleep, in ms.
    int Advance() {
        int64_t now = NowNs();
        // Checked on every loop pass in every phase; passing it ends the run without a report.
        if (now > mHardDeadlineNs)
            Fail("hard deadline of " + Seconds(mOpt.deadline) + " s reached in phase " + PhaseName());
        switch (mPhase) {
        case Phase::Setup:
            // Setup mode stops here; the other modes settle first, waiting for the set-up traffic
            // to pass.
            if (mReady == static_cast<uint32_t>(mOpt.users)) {
                if (mOpt.mode == Mode::Setup) {
                    mProcReady = SampleProcess(mOpt.pid);
                    mPhase = Phase::Done;
                    return 0;
                }
                mPhase = Phase::Settle;
                mSettleStartNs = now;
                // Quiet time counts from now, so settle lasts at least 200 ms.
                mLastRxNs = now;
                Log("settling");
                return 10;
            }
            if (now > mSetupDeadlineNs)
                Fail("only " + std::to_string(mReady) + " of " + std::to_string(mOpt.users) +
                     " connections validated within " + Seconds(mOpt.setupTimeout) + " s (" +
                     std::to_string(mConnected) + " connected)");
            return 50;
        case Phase::Settle:
            if (now - mLastRxNs >= kQuietNs || now - mSettleStartNs > Sec(mOpt.settleMax)) {
                // Settle's length is kept for the report as settle_s.
                mSettleNs = now - mSettleStartNs;
                StartSend();
                return 0;
            }
            return 10;
        case Phase::Send:
            if (mOpt.mode == Mode::Fanout) {
                // The latest line is done once every receiver has it; fanout has no drain phase
                // and ends after its last line.
                bool complete = !mFanoutCount.empty() && mFanoutCount.back() >= ReceiversPerLine();
                if (complete || now > mFanoutLineDeadlineNs) {
                    if (mFanoutCount.size() < static_cast<std::size_t>(mOpt.lines)) {
                        SendFanoutLine();
                        return 0;
                    }
                    mPhase = Phase::Done;
                    mSendEndNs = now;
                }
                return 10;
            }
            if (now >= mSendEndNs) {
                // Disarming matters in rate mode, where the timer may already point past the end.
                timerfd_settime(mTimer, 0, &kDisarm, nullptr);
                mPhase = Phase::Drain;
                mDrainEndNs = now + Sec(mOpt.drain);
                Log("draining");
                return 0;
            }
            // Sleeps until just after the end of sending, but at most 100 ms; 2.5 ms left gives 2
            // + 1 = 3 ms.
            return static_cast<int>(std::min<int64_t>((mSendEndNs - now) / 1'000'000 + 1, 100));
        case Phase::Drain:
            // Drain ends early once every expected copy has arrived: in the relay each line
            // reaches all users, in IRC all but its sender.
            if (mDelivered >= mSent * ReceiversPerLine() || now >= mDrainEndNs) {
                mPhase = Phase::Done;
                return 0;
            }
            return 10;
        case Phase::Done:
            return 0;
        }
        return 10;
    }

    const char* PhaseName() const {
        switch (mPhase) {
        case Phase::Setup:
            return "set-up";
        case Phase::Settle:
            return "settle";
        case Phase::Send:
            return "send";
        case Phase::Drain:
            return "drain";
        case Phase::Done:
            return "done";
        }
        return "?";
    }

    // Each pass advances the phases, waits for events, handles them, then refills the saturate
    // windows freed by that batch.
    void Loop() {
        std::vector<epoll_event> events(kMaxEvents);
        while (true) {
            int timeout = Advance();
            if (mPhase == Phase::Done) break;
            int n = epoll_wait(mEpoll, events.data(), kMaxEvents, timeout);
            if (n < 0) {
                if (errno == EINTR) continue;
                Fail(Errno("epoll_wait"));
            }
            for (int k = 0; k < n; ++k) {
                uint64_t tag = events[k].data.u64;
                if (tag == kTimerTag) {
                    // Reading the expiration count clears the timer's readability; the count is
                    // not used, since SendDueRateLines works from due times.
                    uint64_t expirations = 0;
                    (void)!read(mTimer, &expirations, sizeof expirations);
                    if (mPhase == Phase::Send && mOpt.mode == Mode::Rate) SendDueRateLines();
                    continue;
                }
                uint32_t i = static_cast<uint32_t>(tag);
                Conn& c = mConns[i];
                if (c.state == ConnState::Closed) continue;
                uint32_t ev = events[k].events;
                // While connecting, any readiness or error means the connect finished; Connected
                // reads which.
                if (c.state == ConnState::Connecting) {
                    if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) Connected(i);
                    continue;
                }
                if (ev & EPOLLIN) Readable(i);
                if (Live(i) && (ev & EPOLLOUT)) Flush(i);
                // Reading first lets a final recv report end of stream or the error itself; an
                // error or hang-up without readable data is treated as a loss here.
                if (Live(i) && (ev & (EPOLLERR | EPOLLHUP)) && !(ev & EPOLLIN))
                    Lost(i, "socket error or hang-up");
            }
            RefillSenders();
        }
    }

    // ---- results ------------------------------------------------------------------------------

    void Report() {
        ProcSample end = SampleProcess(mOpt.pid);
        // Example: 1000 lines in the relay with 100 users expect 100,000 deliveries; 99,950
        // delivered gives lost=50.
        uint64_t expected = mSent * ReceiversPerLine();
        uint64_t lost = expected > mDelivered ? expected - mDelivered : 0;
        double setup = mReadyNs > 0 ? (mReadyNs - mFirstConnectNs) / 1e9 : 0;
        // Throughput runs from send start to the last delivery, or to the end of sending if
        // nothing arrived after the start. Example: 40,000 deliveries over 2.5 s give
        // delivered_per_s=16000.
        int64_t window = (mLastDeliveryNs > mSendStartNs ? mLastDeliveryNs : mSendEndNs) - mSendStartNs;
        double perSec = window > 0 ? mDelivered / (window / 1e9) : 0;
        rusage self{};
        getrusage(RUSAGE_SELF, &self);
        double ownCpu = self.ru_utime.tv_sec + self.ru_utime.tv_usec / 1e6 + self.ru_stime.tv_sec +
                        self.ru_stime.tv_usec / 1e6;
        const char* mode = "";
        switch (mOpt.mode) {
        case Mode::Saturate:
            mode = "saturate";
            break;
        case Mode::Rate:
            mode = "rate";
            break;
        case Mode::Setup:
            mode = "setup";
            break;
        case Mode::Fanout:
            mode = "fanout";
            break;
        }
        std::ostringstream o;
        o.setf(std::ios::fixed);
        o.precision(3);
        o << "server=" << mOpt.serverName << " proto=" << (Irc() ? "irc" : "kestrova")
          << " users=" << mOpt.users << " senders=" << mSenders.size() << " mode=" << mode;
        if (mOpt.mode == Mode::Saturate) o << " window=" << mOpt.window;
        if (mOpt.mode == Mode::Rate) o << " rate=" << mOpt.rate;
        o << " connections=" << mConnected << " setup_s=" << setup << " settle_s=" << mSettleNs / 1e9
          << " sent=" << mSent << " delivered=" << mDelivered << " expected=" << expected << " lost=" << lost;
        o.precision(0);
        o << " delivered_per_s=" << perSec;
        o << " p50_us=" << mHist.Percentile(0.50) << " p99_us=" << mHist.Percentile(0.99)
          << " max_us=" << mHist.Max();
        if (mOpt.mode == Mode::Fanout) {
            // Per line: the time until the last connection had it; the worst line is reported.
            uint64_t worst = 0;
            bool complete = true;
            for (std::size_t k = 0; k < mFanoutCount.size(); ++k) {
                if (mFanoutCount[k] < ReceiversPerLine()) complete = false;
                // A line no one received keeps a last time of 0 and adds nothing to the worst
                // time.
                if (mFanoutLastNs[k] > mFanoutSentNs[k])
                    worst = std::max<uint64_t>(worst, (mFanoutLastNs[k] - mFanoutSentNs[k]) / 1000);
            }
            o << " fanout_us=" << worst << " fanout_complete=" << (complete ? 1 : 0);
        }
        o << " gaps=" << mGaps << " out_of_order=" << mOutOfOrder << " malformed=" << mMalformed
          << " reconnects=" << mRetries << " closed=" << mClosed << " quits=" << mQuits
          << " server_errors=" << mServerErrors;
        o.precision(3);
        if (end.valid && mProcStart.valid) {
            o << " server_cpu_s=" << end.cpuSeconds - mProcStart.cpuSeconds;
            if (mProcReady.valid) o << " server_cpu_send_s=" << end.cpuSeconds - mProcReady.cpuSeconds;
            o << " server_rss_kib=" << end.rssKib << " server_hwm_kib=" << end.hwmKib
              << " server_rss_start_kib=" << mProcStart.rssKib;
            if (mProcReady.valid) {
                o << " server_rss_ready_kib=" << mProcReady.rssKib;
                o.precision(0);
                // Memory growth over set-up, per user: 5,000 KiB more for 100 users gives 51200
                // bytes.
                o << " rss_per_user_b="
                  << (mProcReady.rssKib - mProcStart.rssKib) * 1024.0 / static_cast<double>(mOpt.users);
                o.precision(3);
            }
        } else {
            // Without readable /proc samples the server fields are printed as na.
            o << " server_cpu_s=na server_rss_kib=na server_hwm_kib=na";
        }
        o << " loadgen_cpu_s=" << ownCpu << " bytes_in=" << mBytesIn;
        std::printf("%s\n", o.str().c_str());
        std::fflush(stdout);
        // The first loss and server error go to stderr, so stdout keeps only the one result line.
        if (!mFirstClose.empty())
            std::fprintf(stderr, "%s: first lost connection: %s\n", kProgram, mFirstClose.c_str());
        if (!mFirstServerError.empty())
            std::fprintf(stderr, "%s: first server error: %s\n", kProgram, mFirstServerError.c_str());
    }

    // All-zero timer value; timerfd_settime with it stops the timer.
    static constexpr itimerspec kDisarm{};

    Options mOpt;
    std::vector<char> mReadBuf;
    int mEpoll = -1;
    int mTimer = -1;
    Phase mPhase = Phase::Setup;
    std::vector<Conn> mConns;
    std::vector<Sender> mSenders;
    std::vector<std::string> mSenderNicks;
    std::vector<uint64_t> mNextSeq; // per receiver and sender: the next sequence number expected
    // Sender indexes with a freed window place, waiting for RefillSenders.
    std::vector<uint32_t> mRefill;
    // Reused buffer for the text of the line being built.
    std::string mText;

    // mOpened counts slots opened at least once, mConnected those currently past connect, mReady
    // those validated and joined.
    uint32_t mOpened = 0;
    uint32_t mConnected = 0;
    uint32_t mReady = 0;
    uint64_t mSent = 0;
    uint64_t mDelivered = 0;
    uint64_t mGaps = 0;
    uint64_t mOutOfOrder = 0;
    uint64_t mMalformed = 0;
    uint64_t mStray = 0;
    uint64_t mClosed = 0;
    uint64_t mRetries = 0;
    uint64_t mQuits = 0;
    uint64_t mServerErrors = 0;
    uint64_t mBytesIn = 0;
    // Index of the next rate-mode line; its due time is derived from it.
    uint64_t mRateIndex = 0;
    std::string mFirstClose;
    std::string mFirstServerError;
    Histogram mHist;

    // Per fanout line, indexed by sequence number: send time, copies received and time of the
    // latest copy.
    std::vector<int64_t> mFanoutSentNs;
    std::vector<uint64_t> mFanoutCount;
    std::vector<int64_t> mFanoutLastNs;
    int64_t mFanoutLineDeadlineNs = 0;

    // Time of the latest recv, used as the arrival time of every line parsed from it.
    int64_t mNowNs = 0;
    int64_t mStartNs = 0;
    int64_t mHardDeadlineNs = 0;
    int64_t mSetupDeadlineNs = 0;
    int64_t mFirstConnectNs = 0;
    int64_t mReadyNs = 0;
    int64_t mSettleStartNs = 0;
    int64_t mSettleNs = 0;
    // Time of the latest received data; settle waits until it is kQuietNs old.
    int64_t mLastRxNs = 0;
    int64_t mSendStartNs = 0;
    int64_t mSendEndNs = 0;
    int64_t mDrainEndNs = 0;
    int64_t mLastDeliveryNs = 0;
    ProcSample mProcStart;
    ProcSample mProcReady;
};

} // namespace

int main(int argc, char** argv) {
    // ParseOptions exits on any bad argument, so the generator only sees checked options.
    Options options = ParseOptions(argc, argv);
    LoadGen gen(std::move(options));
    return gen.Run();
}
