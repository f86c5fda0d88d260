// vorn-syslogd as the daemons meet it: a child process under the test's board
// root, fed through the common library's LogEvent and raw datagrams, checked
// through the rows of the real logs.db.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/paths.h"
#include "common/testing/wait.h"
#include "common/unique_fd.h"
#include "platform/logger/log_database.h"

// Declared here for CurrentEnvironment, which walks this process's own environment to hand it to
// the spawned logger.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The built logger under the binary directory given at compile time.
const std::string kLoggerProgram = std::string(VORN_BINARY_DIR) + "/bin/vorn-syslogd";

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    return environment;
}

// The environment with VORN_ROOT removed, and set to `root` when given.
std::vector<std::string> EnvironmentWithRoot(const std::optional<std::string>& root) {
    std::vector<std::string> environment;
    for (const auto& entry : CurrentEnvironment()) {
        // rfind at position 0 matches only at the start, so exactly the entries beginning
        // "VORN_ROOT=" are dropped.
        if (entry.rfind("VORN_ROOT=", 0) != 0) environment.push_back(entry);
    }
    if (root) environment.push_back("VORN_ROOT=" + *root);
    return environment;
}

sockaddr_un LogAddress() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most sizeof(sun_path) - 1 bytes are copied into the zeroed address, so the last byte
    // stays the terminating NUL.
    RootPath("/dev/log").copy(address.sun_path, sizeof(address.sun_path) - 1);
    return address;
}

bool IsSocket(const std::string& path) {
    struct stat status{};
    return lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// A socket file is not enough: one left by an ended logger refuses datagrams.
bool SomeoneListens() {
    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = LogAddress();
    // On a unix datagram socket connect checks the peer at once. It fails with ECONNREFUSED on a
    // file nobody is bound to and with ENOENT when the file is missing.
    return connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

// One vorn-syslogd process; killed if a test leaves it running.
class LoggerProcess {
public:
    // The environment is passed explicitly, so a test can remove or change VORN_ROOT for the child
    // alone; options follow the program name in argv.
    explicit LoggerProcess(const std::vector<std::string>& environment = CurrentEnvironment(),
                           const std::vector<std::string>& options = {}) {
        std::vector<char*> argv{const_cast<char*>(kLoggerProgram.c_str())};
        for (const auto& option : options) argv.push_back(const_cast<char*>(option.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        // A failed spawn leaves pid_ at -1, which every method treats as a process that has
        // already ended.
        if (posix_spawn(&pid_, kLoggerProgram.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    }
    ~LoggerProcess() {
        // Only a process not yet reaped is killed and reaped here, so a test that failed midway
        // leaves no logger bound to the root.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    LoggerProcess(const LoggerProcess&) = delete;
    LoggerProcess& operator=(const LoggerProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // True once the socket is bound (the database exists by then).
    bool WaitUntilListening() {
        // Polls until the socket answers or the process ends. A logger that exits early, such as
        // one refusing its arguments, gives false without waiting out the full time.
        return pid_ > 0 && WaitUntil([this] { return SomeoneListens() || Exited(); }) && !Exited();
    }

    // The exit status once the process ended by itself, or -1.
    int WaitForExit() {
        int status = 0;
        // Gives -1 both when the wait runs out and when the process ended by a signal instead of
        // returning from main.
        if (!WaitUntil([&] { return Exited(&status); })) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // An exit status of 0 shows the logger took the signal through its signal descriptor and
    // returned normally rather than being killed.
    int Stop(int signal = SIGTERM) {
        kill(pid_, signal);
        return WaitForExit();
    }

private:
    bool Exited(int* status = nullptr) {
        if (pid_ <= 0) return true;
        int local = 0;
        // WNOHANG makes this a poll: any return other than pid_ means the process still runs. Once
        // it is reaped, pid_ is cleared so no later kill can reach a reused pid.
        if (waitpid(pid_, &local, WNOHANG) != pid_) return false;
        pid_ = -1;
        if (status != nullptr) *status = local;
        return true;
    }

    pid_t pid_ = -1;
};

// One stored line as the tests read it back, column for column.
struct Row {
    long long timestamp = 0;
    int severity = 0;
    std::string source;
    long long code = 0;
    std::string details;
};

std::string ColumnBytes(sqlite3_stmt* statement, int column) {
    // Reading through the blob accessor with its byte count keeps embedded NULs and bytes that are
    // not UTF-8, such as the 0xFF 0xFE of the long-line test. A NULL column gives an empty text.
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
    return bytes == nullptr ? std::string() : std::string(bytes, sqlite3_column_bytes(statement, column));
}

// The rows of a log table in the order they were stored.
std::vector<Row> Rows(const std::string& table) {
    std::vector<Row> rows;
    sqlite3* database = nullptr;
    // A database that cannot be opened yet yields no rows, so the waits below keep polling until
    // the logger has created it.
    if (sqlite3_open_v2(kLogsDatabasePath.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(database);
        return rows;
    }
    // Waits up to five seconds for the logger's write transaction instead of failing with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(database, 5000);
    // A table name cannot be bound as a parameter and is pasted in; callers pass only the four
    // table names. rowid order is taken as the order in which lines were stored.
    const std::string sql = "SELECT timestamp, severity, source, code, details FROM " + table + " ORDER BY rowid;";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(database, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            rows.push_back({sqlite3_column_int64(statement, 0), sqlite3_column_int(statement, 1),
                            ColumnBytes(statement, 2), sqlite3_column_int64(statement, 3),
                            ColumnBytes(statement, 4)});
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(database);
    return rows;
}

const std::vector<std::string> kTables = {"error_log", "system_log", "user_log", "debug_log"};

std::size_t TotalRows() {
    std::size_t total = 0;
    for (const auto& table : kTables) total += Rows(table).size();
    return total;
}

bool WaitForTotalRows(std::size_t count) {
    // The condition is at least, not exactly; a test needing an exact total checks it afterwards
    // with TotalRows.
    return WaitUntil([count] { return TotalRows() >= count; });
}

// Sends one datagram as it is, as a sender other than the common library would.
void SendDatagram(const std::string& datagram) {
    // The socket is blocking, so sendto waits for room when the logger's queue is full instead of
    // failing with EAGAIN.
    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = LogAddress();
    // This ASSERT only returns from this function, but the failure still marks the test.
    ASSERT_EQ(sendto(fd.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                     sizeof(address)),
              static_cast<ssize_t>(datagram.size()))
        << std::strerror(errno);
}

std::string ReadFile(const std::string& path) {
    // Binary mode keeps the file's bytes exactly as written.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class SyslogdTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string root = VornRoot();
        // remove_all below would wipe whatever VORN_ROOT names, so it runs only for a root inside
        // a "/test-roots/" directory. Each test then starts from an empty root.
        ASSERT_NE(root.find("/test-roots/"), std::string::npos) << "VORN_ROOT is not a test root: " << root;
        fs::remove_all(root);
        fs::create_directories(root);
    }
};

TEST_F(SyslogdTest, StoresEveryPriorityInItsTable) {
    struct Case {
        int priority;
        std::string source;
        int code;
        std::string text;
        std::string table;
    };
    // One line per priority from critical to debug, including details holding pipes and quotes and
    // an empty details text.
    const std::vector<Case> cases = {
        {LOG_CRIT, "@GStreamer", GST_SET_STATE, "pipeline refused PLAYING", "error_log"},
        {LOG_ERR, "@Database", UNKNOWN, R"(it's a "quoted" text | with pipes|)", "error_log"},
        {LOG_WARNING, "@Storage", STORAGE_BLOCKED, "", "error_log"},
        {LOG_NOTICE, "@User", OK_MODULE_STARTED, "helmd", "system_log"},
        {LOG_INFO, "alice", 0x10000 + OK_API_SET_TIME, R"({"timezone": "UTC"})", "user_log"},
        {LOG_DEBUG, "@Timers", OK_TIMER_START, "timer 3", "debug_log"},
    };
    LoggerProcess logger;
    ASSERT_TRUE(logger.WaitUntilListening());

    // The logger stamps each line with the time it received it, so every row must fall between
    // these two clock reads.
    const long long before = std::time(nullptr);
    for (const auto& c : cases) LogEvent(c.priority, c.source, c.code, c.text);
    ASSERT_TRUE(WaitForTotalRows(cases.size()));
    const long long after = std::time(nullptr);

    std::map<std::string, std::vector<Row>> stored;
    for (const auto& table : kTables) stored[table] = Rows(table);
    std::map<std::string, std::size_t> next;
    // Rows are matched to cases in order within each table, with next acting as a per-table
    // cursor.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " " + std::to_string(c.code));
        ASSERT_LT(next[c.table], stored[c.table].size());
        const Row& row = stored[c.table][next[c.table]++];
        EXPECT_GE(row.timestamp, before);
        EXPECT_LE(row.timestamp, after);
        // The stored severity equals the priority given to LogEvent, so no facility bits remain in
        // it.
        EXPECT_EQ(row.severity, c.priority);
        EXPECT_EQ(row.source, c.source);
        EXPECT_EQ(row.code, c.code);
        EXPECT_EQ(row.details, c.text);
    }
    // No table may hold more rows than its cases.
    for (const auto& table : kTables) EXPECT_EQ(next[table], stored[table].size()) << table;
    EXPECT_EQ(logger.Stop(), 0);
}

TEST_F(SyslogdTest, KeepsLinesOfOtherFormsWholeUnderUnknown) {
    struct Case {
        std::string datagram;
        std::string table;
        int severity;
        std::string details;
    };
    // ntpd's line has no "|" fields, and the bare text has neither priority nor tag, so it gets
    // notice. "not a number" fails as a code, and "@Timers|12" has only one "|". Each becomes an
    // @Unknown row with its tag in front of the text.
    const std::vector<Case> cases = {
        {"<11>Jan  1 00:00:00 ntpd[12]: time reset +0.3 s", "error_log", 3, "ntpd: time reset +0.3 s"},
        {"no priority, no tag", "system_log", 5, "no priority, no tag"},
        {"<14>Dec 12 18:14:40 helmd[7]: alice|not a number|X|y", "user_log", 6, "helmd: alice|not a number|X|y"},
        {"<15>helmd[7]: @Timers|12", "debug_log", 7, "helmd: @Timers|12"},
    };
    LoggerProcess logger;
    ASSERT_TRUE(logger.WaitUntilListening());
    for (const auto& c : cases) SendDatagram(c.datagram);
    SendDatagram("");      // nothing to store
    SendDatagram("<13>");  // nor here
    // Datagrams are handled in order: once this line is in, so is the rest.
    LogEvent(LOG_NOTICE, SOURCE_USER, OK_MODULE_STARTED, "still here");
    // The empty and the priority-only datagrams add no row, so the total is the four cases plus
    // the closing line.
    ASSERT_TRUE(WaitForTotalRows(cases.size() + 1));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram);
        const auto rows = Rows(c.table);
        ASSERT_FALSE(rows.empty());
        // front() is each case's row because every case goes to a different table, and "still
        // here" follows the bare text in system_log.
        EXPECT_EQ(rows.front().severity, c.severity);
        EXPECT_EQ(rows.front().source, "@Unknown");
        EXPECT_EQ(rows.front().code, UNKNOWN);
        EXPECT_EQ(rows.front().details, c.details);
    }
    EXPECT_EQ(Rows("system_log").back().details, "still here");
    EXPECT_EQ(TotalRows(), cases.size() + 1);
    EXPECT_EQ(logger.Stop(), 0);
}

TEST_F(SyslogdTest, StoresALongLineWithAnyBytesWhole) {
    // About 100 KB of text, within the 256 KiB receive buffer, holding a line feed and two bytes
    // that are not UTF-8.
    const std::string text = "first line\nsecond \xff\xfe line " + std::string(100000, 'x');
    LoggerProcess logger;
    ASSERT_TRUE(logger.WaitUntilListening());
    LogEvent(LOG_ERR, SOURCE_BUSINESS, EXEC_COMMAND, text);
    ASSERT_TRUE(WaitForTotalRows(1));
    EXPECT_EQ(Rows("error_log").at(0).details, text);
    EXPECT_EQ(logger.Stop(), 0);

    // The plain copy keeps one line per message.
    const std::string messages = ReadFile(RootPath("/var/log/messages"));
    // In the plain copy the line feed appears as "#012", while 0xFF and 0xFE pass through
    // unchanged.
    EXPECT_NE(messages.find("|EXEC_COMMAND|first line#012second \xff\xfe line xxx"), std::string::npos);
    // With the embedded line feed escaped, the file holds only the newline ending the single line.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1);
}

TEST_F(SyslogdTest, StopSignalEndsCleanlyAfterStoringQueuedLines) {
    // Fewer lines than a unix datagram socket queues, so none waits on the sender.
    constexpr int kLines = 8;
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        // Each round starts without a database, so its rows are that round's eight lines alone.
        fs::remove(kLogsDatabasePath);
        LoggerProcess logger;
        ASSERT_TRUE(logger.WaitUntilListening());
        for (int i = 0; i < kLines; ++i) LogEvent(LOG_NOTICE, SOURCE_USER, OK, "line " + std::to_string(i));
        // A zero exit after the signal means main returned normally. WriterThread's destructor
        // closes the queue and joins the writer before that, so the rows below are complete.
        EXPECT_EQ(logger.Stop(signal), 0);
        // The logger unlinks its own socket file on the way out.
        EXPECT_FALSE(fs::exists(RootPath("/dev/log")));
        const auto rows = Rows("system_log");
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(kLines));
        EXPECT_EQ(rows.back().details, "line " + std::to_string(kLines - 1));
    }
}

TEST_F(SyslogdTest, ReceivesWhileAReaderHoldsTheDatabase) {
    constexpr int kLines = 100;
    LoggerProcess logger;
    ASSERT_TRUE(logger.WaitUntilListening());

    sqlite3* reader = nullptr;
    // A second connection takes the write lock and holds it through the whole sending loop.
    ASSERT_EQ(sqlite3_open_v2(kLogsDatabasePath.c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);

    // A blocking sender with a time-out: it only gets through while the
    // logger keeps emptying its socket, database or not.
    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const timeval limit{2, 0};
    // Two seconds per send: if the logger stopped reading while the database is locked, sendto
    // would fail with a time-out.
    setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    const sockaddr_un address = LogAddress();
    for (int i = 0; i < kLines; ++i) {
        const std::string datagram = "<13>test: @User|32768|OK|line " + std::to_string(i);
        ASSERT_EQ(sendto(fd.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                         sizeof(address)),
                  static_cast<ssize_t>(datagram.size()))
            << "line " << i << ": " << std::strerror(errno);
    }
    // Releasing the lock lets the writer's pending transaction go through.
    sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(reader);

    ASSERT_TRUE(WaitForTotalRows(kLines));
    EXPECT_EQ(Rows("system_log").size(), static_cast<std::size_t>(kLines));
    EXPECT_EQ(logger.Stop(), 0);
}

// Whether thread `tid` of this process sleeps now (in a blocked call).
bool ThreadSleeps(pid_t tid) {
    // The thread's stat line under /proc/self/task gives its scheduler state right after the
    // command name.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::ostringstream copy;
    copy << stat.rdbuf();  // a thread that has ended gives nothing, not a throw
    const std::string text = copy.str();
    // The command name sits in parentheses and may itself contain ")", so the last one marks its
    // end. The state letter follows one blank later, and "S" is an interruptible sleep.
    const auto end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

// A logger that reads nothing for a while (stopped here, as a starved one
// would be) has its socket's queue fill after a few lines. The daemons' lines
// wait for room instead of being lost: every one reaches the database.
TEST_F(SyslogdTest, LinesWaitForALoggerThatFallsBehind) {
    constexpr int kLines = 40;  // several times what the socket queues
    LoggerProcess logger;
    ASSERT_TRUE(logger.WaitUntilListening());
    // SIGSTOP freezes the whole logger, so nothing empties its socket until SIGCONT.
    ASSERT_EQ(kill(logger.Pid(), SIGSTOP), 0);
    std::atomic<pid_t> sender{0};
    std::atomic<bool> sent{false};
    std::thread lines([&] {
        // The sender's thread id is published for ThreadSleeps before the first send.
        sender = gettid();
        for (int i = 0; i < kLines; ++i) LogEvent(LOG_NOTICE, SOURCE_USER, OK, "line " + std::to_string(i));
        sent = true;
    });
    // The sender either waits for room or, losing lines, is already done.
    EXPECT_TRUE(WaitUntil([&] { return sent || (sender != 0 && ThreadSleeps(sender)); }));
    ASSERT_EQ(kill(logger.Pid(), SIGCONT), 0);
    // A sender waiting for room can finish only after SIGCONT lets the logger read again.
    lines.join();
    // All forty lines must be stored, none lost while the logger was stopped.
    EXPECT_TRUE(WaitForTotalRows(kLines)) << TotalRows() << " of " << kLines << " lines stored";
    // The last line arriving last shows the waiting sends kept their order.
    EXPECT_EQ(Rows("system_log").back().details, "line " + std::to_string(kLines - 1));
    EXPECT_EQ(logger.Stop(), 0);
}

TEST_F(SyslogdTest, RefusesToRunWithoutABoardRoot) {
    const bool machineLogExists = fs::exists("/dev/log");
    // An unset and an empty root fail the empty check, while "/", "//" and "/." all resolve to the
    // machine root. Each must make the logger exit with 2 before it creates any socket.
    for (const auto& root : std::vector<std::optional<std::string>>{std::nullopt, "", "/", "//", "/."}) {
        SCOPED_TRACE(root ? "VORN_ROOT=" + *root : "no VORN_ROOT");
        LoggerProcess logger(EnvironmentWithRoot(root));
        EXPECT_EQ(logger.WaitForExit(), 2);
    }
    // These runs neither create nor remove the machine's /dev/log.
    EXPECT_EQ(fs::exists("/dev/log"), machineLogExists);
}

TEST_F(SyslogdTest, LeavesAnotherLoggersSocketAlone) {
    LoggerProcess first;
    ASSERT_TRUE(first.WaitUntilListening());
    LoggerProcess second;
    // The second logger finds the socket answering and throws from the socket constructor, so no
    // destructor unlinks the first logger's file. main's catch then returns 1.
    EXPECT_EQ(second.WaitForExit(), 1);
    LogEvent(LOG_DEBUG, SOURCE_USER, OK, "to the first");
    ASSERT_TRUE(WaitForTotalRows(1));
    EXPECT_EQ(Rows("debug_log").at(0).details, "to the first");
    EXPECT_EQ(first.Stop(), 0);
}

TEST_F(SyslogdTest, ReplacesASocketLeftByAnEndedLogger) {
    {
        // A socket file nobody listens on any more.
        fs::create_directories(RootPath("/dev"));
        // The socket is bound and then closed at the end of the block, leaving its file with
        // nobody listening.
        UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM, 0));
        const sockaddr_un address = LogAddress();
        ASSERT_EQ(bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    }
    ASSERT_TRUE(IsSocket(RootPath("/dev/log")));
    LoggerProcess logger;
    // The logger's probe gets ECONNREFUSED, so it unlinks the old file and binds its own.
    ASSERT_TRUE(logger.WaitUntilListening());
    // Priority info sends the line to user_log.
    LogEvent(LOG_INFO, "bob", OK_API_LOGOUT);
    ASSERT_TRUE(WaitForTotalRows(1));
    EXPECT_EQ(Rows("user_log").at(0).source, "bob");
    EXPECT_EQ(logger.Stop(), 0);
}

TEST_F(SyslogdTest, ChildrenInheritNoDescriptorOfTheLogger) {
    LoggerProcess logger;
    ASSERT_TRUE(logger.WaitUntilListening());
    LogEvent(LOG_ERR, SOURCE_USER, UNKNOWN, "open everything");
    ASSERT_TRUE(WaitForTotalRows(1));

    const std::string process = "/proc/" + std::to_string(logger.Pid());
    int checked = 0;
    // Lists the logger's open descriptors through /proc, each entry a link to what it refers to.
    for (const auto& entry : fs::directory_iterator(process + "/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        // Descriptors the logger opened itself (others came from this test).
        if (target.rfind(VornRoot(), 0) != 0 && target.rfind("socket:", 0) != 0 &&
            target.rfind("anon_inode:", 0) != 0) {
            continue;
        }
        std::ifstream info(process + "/fdinfo/" + entry.path().filename().string());
        std::string key;
        std::string flags;
        // fdinfo lists "key: value" pairs; the loop reads pairs until it reaches "flags:".
        while (info >> key >> flags && key != "flags:") {
        }
        SCOPED_TRACE(target);
        // The flags are printed in octal, hence base 8; O_CLOEXEC must be set on each descriptor
        // checked.
        EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u);
        ++checked;
    }
    EXPECT_GE(checked, 4);  // database, messages, socket, signal descriptor
    EXPECT_EQ(logger.Stop(), 0);
}

TEST_F(SyslogdTest, RotationScriptCleanAllEmptiesEveryTable) {
    const std::string script = std::string(VORN_SOURCE_DIR) + "/platform/root/opt/vorn/scripts/logdbrotate.sh";
    LoggerProcess logger;
    ASSERT_TRUE(logger.WaitUntilListening());
    for (const int priority : {LOG_ERR, LOG_NOTICE, LOG_INFO, LOG_DEBUG}) LogEvent(priority, "carol", OK_API_LOG);
    ASSERT_TRUE(WaitForTotalRows(4));

    // The "rotate" command is expected to fail and leave all four rows in place.
    EXPECT_NE(std::system((script + " rotate 2>/dev/null").c_str()), 0);
    EXPECT_EQ(TotalRows(), 4u);
    // clean_all must empty all four tables while the logger still holds the database open.
    ASSERT_EQ(std::system((script + " clean_all").c_str()), 0);
    EXPECT_EQ(TotalRows(), 0u);
    EXPECT_EQ(ReadFile(RootPath("/var/log/standin-calls.log")), "logdbrotate.sh rotate\nlogdbrotate.sh clean_all\n");

    // The logger goes on writing into the emptied tables.
    LogEvent(LOG_NOTICE, SOURCE_USER, OK, "after the clean");
    // With the count starting from zero again, one row shows the logger went on writing after the
    // tables were emptied.
    ASSERT_TRUE(WaitForTotalRows(1));
    EXPECT_EQ(Rows("system_log").at(0).details, "after the clean");
    EXPECT_EQ(logger.Stop(), 0);
}

// The logger rotates as it stores: each table keeps its newest lines up to
// the limit, in their order, and a table under its limit loses nothing.
TEST_F(SyslogdTest, KeepsTheNewestLinesUpToTheLimitOfEachTable) {
    constexpr int kLimit = 50;
    constexpr int kLines = 180;
    // The limit goes in through the command-line option, the way main parses it.
    LoggerProcess logger(CurrentEnvironment(), {"--lines-per-table", std::to_string(kLimit)});
    ASSERT_TRUE(logger.WaitUntilListening());
    // Blocking sends: none is dropped on a full socket.
    for (int i = 0; i < kLines; ++i) SendDatagram("<13>test: @User|32768|OK|line " + std::to_string(i));
    // Three info lines for user_log, far under its limit.
    for (int i = 0; i < 3; ++i) SendDatagram("<14>test: alice|65537|OK_API_LOGIN|login " + std::to_string(i));
    // Datagrams are handled and stored in order, so once the last user line is in, every system
    // line is stored too.
    ASSERT_TRUE(WaitUntil([] { return Rows("user_log").size() == 3; }));

    const auto rows = Rows("system_log");
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kLimit));
    for (int i = 0; i < kLimit; ++i) EXPECT_EQ(rows[i].details, "line " + std::to_string(kLines - kLimit + i));
    // user_log, being under its limit, still keeps its first line.
    EXPECT_EQ(Rows("user_log").front().details, "login 0");
    EXPECT_EQ(logger.Stop(), 0);
}

TEST_F(SyslogdTest, RefusesABadLineLimit) {
    // Zero and -5 are under 1, and "12x" has trailing text. A lone option or a different option
    // name fails the argument check, and twenty nines overflow strtoll. Each must exit with 2.
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
             {"--lines-per-table", "0"}, {"--lines-per-table", "-5"}, {"--lines-per-table", "12x"},
             {"--lines-per-table"}, {"--lines", "10"}, {"--lines-per-table", "99999999999999999999"}}) {
        LoggerProcess logger(CurrentEnvironment(), options);
        EXPECT_EQ(logger.WaitForExit(), 2) << options.front() << " " << options.back();
    }
    // Arguments are checked before the database is opened, so none of these runs creates the file.
    EXPECT_FALSE(fs::exists(kLogsDatabasePath));
}

// At its limit the file stops growing: the pages the oldest lines free take
// the new ones. Both columns a reader filters on are indexed.
TEST_F(SyslogdTest, TheFileStaysWithinItsSizeAtTheLimit) {
    constexpr long long kLimit = 2000;
    fs::create_directories(fs::path(kLogsDatabasePath).parent_path());
    // The LogDatabase runs inside the test process, with no logger, so the file can be measured
    // directly.
    syslogd::LogDatabase database(kLogsDatabasePath, kLimit);
    std::vector<syslogd::StoredLine> batch;
    for (int i = 0; i < 250; ++i) {
        // 250 lines of 100 bytes each, spread over seven distinct codes so the code index holds
        // several keys.
        batch.push_back({1700000000 + i, LOG_ERR, {"@Storage", 32790 + i % 7, std::string(100, 'x')}});
    }
    const auto fill = [&](int batches) {
        for (int i = 0; i < batches; ++i) ASSERT_EQ(database.Store(batch), "");
    };
    // 2000 / 250 = 8 batches fill the table exactly to its limit.
    fill(static_cast<int>(kLimit / 250));
    const auto sizeAtTheLimit = fs::file_size(kLogsDatabasePath);
    // Forty more batches, or 10000 lines, make 12000 in all, six times the limit. The count must
    // stay at 2000 and the file may grow by at most a quarter.
    fill(5 * static_cast<int>(kLimit / 250));
    EXPECT_EQ(Rows("error_log").size(), static_cast<std::size_t>(kLimit));
    // Six times the lines went in; the indexes' pages settle a little fuller.
    EXPECT_LE(fs::file_size(kLogsDatabasePath), sizeAtTheLimit + sizeAtTheLimit / 4);

    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(kLogsDatabasePath.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader,
                                 "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                                 "name IN ('error_log_timestamp', 'error_log_code', 'debug_log_code');",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    // All three index names queried must exist, one on each filtered column of error_log and one
    // on debug_log's code.
    EXPECT_EQ(sqlite3_column_int(statement, 0), 3);
    sqlite3_finalize(statement);
    sqlite3_close(reader);
}

}  // namespace
