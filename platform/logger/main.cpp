// vorn-syslogd: the system logger of a simulated board. Receives the
// daemons' syslog datagrams on $VORN_ROOT/dev/log and stores each line in
// $VORN_ROOT/var/log/sqlite3/logs.db (table by priority), with a plain copy in
// $VORN_ROOT/var/log/messages. Runs in the foreground until SIGTERM or SIGINT;
// it never runs without a board root, so the machine's /dev/log stays alone.
//   vorn-syslogd [--lines-per-table N]   each table keeps its newest N lines
//                                        (100000 by default)

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/constants.h"
#include "common/paths.h"
#include "common/unique_fd.h"
#include "platform/logger/line_queue.h"
#include "platform/logger/log_database.h"
#include "platform/logger/log_writer.h"
#include "platform/logger/messages_file.h"
#include "platform/logger/syslog_socket.h"

namespace {

using namespace syslogd;

// Lines waiting for the database beyond this many are dropped (and counted).
constexpr std::size_t kQueueLimit = 100000;

bool IsMachineRoot(const std::string& root) {
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(root, error);
    return error || resolved == "/";
}

// The writer thread, closed and joined on every way out of main.
class WriterThread {
public:
    WriterThread(LogWriter& writer, LineQueue& queue)
        : queue_(queue), thread_([&writer, &queue] { writer.Run(queue); }) {}
    ~WriterThread() {
        queue_.Close();
        thread_.join();
    }
    WriterThread(const WriterThread&) = delete;
    WriterThread& operator=(const WriterThread&) = delete;

private:
    LineQueue& queue_;
    std::thread thread_;
};

// Queues every datagram until a stop signal; datagrams already waiting when
// it comes are queued too. Returns the number dropped on a full queue.
unsigned long long ReceiveUntilStopped(SyslogSocket& socket, int stopFd, LineQueue& queue) {
    unsigned long long dropped = 0;
    bool stopping = false;
    while (!stopping) {
        pollfd watched[2] = {{socket.Fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "vorn-syslogd: poll: %s\n", std::strerror(errno));
            stopping = true;
        }
        if ((watched[1].revents & POLLIN) != 0) stopping = true;
        while (auto datagram = socket.Receive()) {
            if (!queue.Push({std::time(nullptr), std::move(*datagram)})) ++dropped;
        }
    }
    return dropped;
}

// The value of "--lines-per-table N", the default without options, or
// nothing for anything else.
std::optional<long long> LinesPerTableOf(int argc, char** argv) {
    if (argc == 1) return kDefaultLinesPerTable;
    if (argc != 3 || std::strcmp(argv[1], "--lines-per-table") != 0) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long lines = std::strtoll(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != '\0' || lines < 1) return std::nullopt;
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<long long> linesPerTable = LinesPerTableOf(argc, argv);
    if (!linesPerTable) {
        std::fprintf(stderr, "usage: %s [--lines-per-table N] (the board root comes from VORN_ROOT)\n", argv[0]);
        return 2;
    }
    const std::string& root = VornRoot();
    if (root.empty() || IsMachineRoot(root)) {
        std::fprintf(stderr, "vorn-syslogd: VORN_ROOT must name a board root other than /; "
                             "refusing to take the machine's /dev/log\n");
        return 2;
    }

    // Stop signals are read from a descriptor, by the main thread only; the
    // writer thread inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const UniqueFd stopFd(signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!stopFd.IsOpen()) {
        std::fprintf(stderr, "vorn-syslogd: signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    try {
        namespace fs = std::filesystem;
        const std::string socketPath = RootPath("/dev/log");
        fs::create_directories(fs::path(socketPath).parent_path());
        fs::create_directories(fs::path(kLogsDatabasePath).parent_path());

        // The database exists before the socket does: whoever sees the
        // socket can read the tables.
        LogDatabase database(kLogsDatabasePath, *linesPerTable);
        MessagesFile messages(RootPath("/var/log/messages"));
        SyslogSocket socket(socketPath);
        LineQueue queue(kQueueLimit);
        LogWriter writer(database, messages);
        unsigned long long dropped = 0;
        {
            WriterThread writerThread(writer, queue);
            std::fprintf(stderr, "vorn-syslogd: listening on %s, storing into %s\n", socketPath.c_str(),
                         kLogsDatabasePath.c_str());
            dropped = ReceiveUntilStopped(socket, stopFd.Get(), queue);
        }
        const WriterCounts& counts = writer.Counts();
        std::fprintf(stderr,
                     "vorn-syslogd: stopped; %llu lines stored (%llu not of the system's form), %llu empty, "
                     "%llu lost to the database, %llu dropped on a full queue, %llu cut to the buffer\n",
                     counts.stored, counts.unparsable, counts.empty, counts.lost, dropped, socket.Truncated());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vorn-syslogd: %s\n", error.what());
        return 1;
    }
}
