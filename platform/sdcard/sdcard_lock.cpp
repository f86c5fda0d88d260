// Stand-in for the "lock" attribute that the board's SD card driver offers
// in sysfs: a FUSE file mounted over a regular file of the stand-in device
// tree. Reading it gives "locked" or "unlocked"; writing "setpw<p>",
// "clrpw<p>", "unlock<p>" or "erase" acts on the card as the driver does,
// and a command the card refuses fails the write (EIO), so a card that
// carries a password refuses the probe of a new one.
//
// The card's password and lock flag live in a state directory (files
// "password" and "locked"), read at every access, so a test or the board's
// operator can change the card between accesses. While that directory holds
// a file "hold", a read of the lock attribute waits, as a card slow to
// answer keeps its driver waiting: a test holds the card's check with it.
//
// With --on-retry it stands in for the card's "unlock_retry" attribute
// instead: writing "1" makes the driver detect the card again, which the
// board's hot-plug handler follows with a presence signal; here COMMAND is
// run for that (not waited for). Reading gives back what was last written.
//
//   vorn-sdcard-lock STATE_DIR LOCK_FILE     (daemonises; umount LOCK_FILE ends it)
//   vorn-sdcard-lock STATE_DIR RETRY_FILE --on-retry COMMAND [ARGUMENT...]

#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string stateDirectory;
// The requests are served by several threads, so that one held read keeps
// nothing else waiting; they act on the card one at a time.
std::mutex cardLock;
// The unlock_retry stand-in: the re-detection command, and the value last
// written (one thread serves the file).
std::vector<std::string> retryCommand;
std::string retryValue = "0\n";

struct CardState {
    std::string password;
    bool locked = false;
};

std::string ReadFirstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

CardState LoadState() {
    CardState state;
    state.password = ReadFirstLine(stateDirectory + "/password");
    state.locked = ReadFirstLine(stateDirectory + "/locked") == "1";
    return state;
}

bool StoreState(const CardState& state) {
    std::ofstream password(stateDirectory + "/password", std::ios::trunc);
    password << state.password << '\n';
    std::ofstream locked(stateDirectory + "/locked", std::ios::trunc);
    locked << (state.locked ? "1" : "0") << '\n';
    return password.good() && locked.good();
}

std::string Content() {
    if (!retryCommand.empty()) return retryValue;
    return LoadState().locked ? "locked\n" : "unlocked\n";
}

// The card detected again: the command runs on its own, its end is not
// waited for (children are reaped by ignoring SIGCHLD).
int Retry(const std::string& written) {
    std::string value = written;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\0')) value.pop_back();
    retryValue = value + "\n";
    if (value != "1") return 0;
    std::vector<char*> arguments;
    for (std::string& argument : retryCommand) arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) return -EIO;
    if (child == 0) {
        execvp(arguments[0], arguments.data());
        _exit(127);
    }
    return 0;
}

bool StartsWith(const std::string& text, const char* prefix, std::string& rest) {
    const std::size_t length = std::strlen(prefix);
    if (text.compare(0, length, prefix) != 0) return false;
    rest = text.substr(length);
    return true;
}

// The driver's answer to one command: 0 or a negative errno.
int Apply(std::string command) {
    while (!command.empty() && (command.back() == '\n' || command.back() == '\0')) command.pop_back();
    CardState state = LoadState();
    std::string password;
    if (StartsWith(command, "setpw", password)) {
        if (password.empty() || !state.password.empty()) return -EIO;
        state.password = password;
    } else if (StartsWith(command, "clrpw", password)) {
        if (state.password.empty() || password != state.password || state.locked) return -EIO;
        state.password.clear();
    } else if (StartsWith(command, "unlock", password)) {
        if (!state.locked || password != state.password) return -EIO;
        state.locked = false;
    } else if (command == "erase") {
        state = CardState{};
    } else {
        return -EINVAL;
    }
    return StoreState(state) ? 0 : -EIO;
}

int GetAttr(const char* path, struct stat* info, fuse_file_info*) {
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    std::memset(info, 0, sizeof(*info));
    info->st_mode = S_IFREG | 0644;
    info->st_nlink = 1;
    info->st_size = 4096;  // as sysfs reports its attributes
    info->st_mtime = info->st_atime = info->st_ctime = std::time(nullptr);
    return 0;
}

int Open(const char* path, fuse_file_info* file) {
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    file->direct_io = 1;  // every read asks the card again
    return 0;
}

void WaitWhileHeld() {
    const std::string hold = stateDirectory + "/hold";
    while (::access(hold.c_str(), F_OK) == 0) ::usleep(100000);
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*) {
    if (retryCommand.empty()) WaitWhileHeld();
    std::lock_guard<std::mutex> lock(cardLock);
    const std::string text = Content();
    if (offset >= static_cast<off_t>(text.size())) return 0;
    const size_t count = std::min(size, text.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, text.data() + offset, count);
    return static_cast<int>(count);
}

int Write(const char*, const char* buffer, size_t size, off_t, fuse_file_info*) {
    const std::string text(buffer, size);
    std::lock_guard<std::mutex> lock(cardLock);
    const int result = retryCommand.empty() ? Apply(text) : Retry(text);
    return result < 0 ? result : static_cast<int>(size);
}

int Truncate(const char*, off_t, fuse_file_info*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    const bool retry = argc > 4 && std::strcmp(argv[3], "--on-retry") == 0;
    if (argc != 3 && !retry) {
        std::fprintf(stderr, "usage: %s STATE_DIR LOCK_FILE\n       %s STATE_DIR RETRY_FILE --on-retry COMMAND [ARGUMENT...]\n",
                     argv[0], argv[0]);
        return 2;
    }
    stateDirectory = argv[1];
    if (retry) {
        retryCommand.assign(argv + 4, argv + argc);
        signal(SIGCHLD, SIG_IGN);
    }
    fuse_operations operations{};
    operations.getattr = GetAttr;
    operations.open = Open;
    operations.read = Read;
    operations.write = Write;
    operations.truncate = Truncate;
    char program[] = "vorn-sdcard-lock";
    char option[] = "-o";
    char options[] = "fsname=sdcard-lock,subtype=sdcard";
    char* fuseArgs[] = {program, option, options, argv[2], nullptr};
    return fuse_main(4, fuseArgs, &operations, nullptr);
}
