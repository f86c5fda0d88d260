// vorn-watchdog-standin DEVICE LOG: the simulated board's hardware watchdog.
// Makes DEVICE a FIFO and reads every opener in turn, appending one line per
// event to LOG: "open", "timeout <seconds>" (the record the preloaded shim
// writes for the time-out request), "keepalive" for every other byte,
// "magic close" for 'V', and "close" or "close without magic" when the writer
// closes (a real driver keeps counting after the latter). Runs until killed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

class EventLog {
public:
    explicit EventLog(const char* path) : file_(std::fopen(path, "a")) {}
    ~EventLog() {
        if (file_ != nullptr) std::fclose(file_);
    }
    bool IsOpen() const { return file_ != nullptr; }
    void Line(const std::string& text) {
        std::fprintf(file_, "%s\n", text.c_str());
        std::fflush(file_);
    }

private:
    std::FILE* file_;
};

// One writer from open to close.
void ServeWriter(int fd, EventLog& log) {
    log.Line("open");
    bool magic = false;
    std::string record;
    bool inRecord = false;
    char buffer[256];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            const char byte = buffer[i];
            if (inRecord) {
                if (byte == '\n') {
                    log.Line("timeout " + record);
                    inRecord = false;
                    record.clear();
                } else {
                    record += byte;
                }
            } else if (byte == 'T') {
                inRecord = true;
            } else if (byte == 'V') {
                log.Line("magic close");
                magic = true;
            } else {
                log.Line("keepalive");
                magic = false;
            }
        }
    }
    log.Line(magic ? "close" : "close without magic");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DEVICE LOG\n", argv[0]);
        return 2;
    }
    unlink(argv[1]);
    if (mkfifo(argv[1], 0600) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    EventLog log(argv[2]);
    if (!log.IsOpen()) {
        std::perror(argv[2]);
        return 1;
    }
    for (;;) {
        // Blocks until a writer opens the device, as the driver's open does not.
        const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            std::perror(argv[1]);
            return 1;
        }
        ServeWriter(fd, log);
        close(fd);
    }
}
