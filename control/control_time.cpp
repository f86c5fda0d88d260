// Time settings: the "time_config" row of config.db, the NTP daemon's files and
// the clocks. "set_time" checks the request and queues InternalTimeHandler,
// which applies it on the "dbus" thread and then has every daemon restarted.

#include <sys/stat.h>

#include <climits>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "common/file_replace.h"
#include "common/paths.h"
#include "common/program_exec.h"
#include "common/system_exec.h"
#include "control/control_time.h"
#include "control/time_zone.h"

namespace {

constexpr std::size_t kMaxZoneLength = 100;
constexpr long long kWaitAfterSetTime = 80;
constexpr const char* kCopyClockToHardware = "hwclock --systohc --utc";

// The time zone database the platform's date tool reads (a simulated board
// links the machine's own there).
std::string TimeZoneDatabaseDir() { return RootPath("/usr/share/zoneinfo"); }

bool IsZoneName(const std::string& zone) {
    return !zone.empty() && Utf8Length(zone) <= kMaxZoneLength &&
           CheckAllowedCharacters(zone, kLatinLetters + kDigits + "/+-");
}

// True when the zone names a compiled zone file of the time zone database.
// The name alphabet has no "." and no leading "/" is taken, so the lookup
// stays inside the database directory.
bool IsDatabaseZone(const std::string& zone) {
    if (!IsZoneName(zone) || zone.front() == '/') return false;
    const std::string path = TimeZoneDatabaseDir() + "/" + zone;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::ifstream file(path, std::ios::binary);
    char magic[4] = {};
    return file.read(magic, sizeof(magic)) && std::string(magic, sizeof(magic)) == "TZif";
}

// "+hh:mm:ss" (the form of "date +%::z") as seconds; false for anything else.
bool ParseUtcOffset(const std::string& text, int& seconds) {
    int hours = 0, minutes = 0, rest = 0;
    char sign = 0, separator1 = 0, separator2 = 0;
    std::istringstream stream(text);
    stream >> sign >> hours >> separator1 >> minutes >> separator2 >> rest;
    if (!stream || (sign != '+' && sign != '-') || separator1 != ':' || separator2 != ':' || hours < 0 ||
        hours > 99 || minutes < 0 || minutes > 59 || rest < 0 || rest > 59) {
        return false;
    }
    seconds = (sign == '-' ? -1 : 1) * (hours * 3600 + minutes * 60 + rest);
    return true;
}

// The date tool's settings for reading the clock in a zone.
vorn::ProgramOptions InZone(const std::string& zone) { return {.environment = {"TZ=" + zone}}; }

// The NTP server of a request as a normalised dotted address.
std::string NtpServerOf(const Variant& request, const std::string& where) {
    const std::string server = NormalizeIpv4(GetStringField(kNtpServer, request, where));
    if (server.empty()) ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kNtpServer), where);
    return server;
}

std::string ReadFileOrEmpty(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return file ? text.str() : std::string();
}

// ntp.conf without any line that mentions "server" (commented ones too),
// with one line for the configured server and an empty last line.
std::string NtpConfWithServer(const std::string& current, const std::string& server) {
    std::istringstream lines(current);
    std::string text;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("server") == std::string::npos) text += line + "\n";
    }
    text += "server " + server + " iburst prefer maxpoll 7\n";
    return text + "\n";
}

void RunNtpInitScript(const std::string& action) { vorn::ExecProgram({kNtpInitScript, action}, {0}); }

}  // namespace

int GetTimeZoneOffset(const std::string& zone) {
    const std::vector<std::string> date = {"date", "+%::z"};
    const std::string output = vorn::ExecProgram(date, {0}, InZone(zone));
    int offset = 0;
    if (!ParseUtcOffset(output, offset)) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(EXEC_COMMAND, vorn::CommandText(date, InZone(zone)) + " : " + output),
                   WHERE);
    }
    // The date tool answers +00:00:00 for a name it does not know, so a zero
    // offset is only believed for UTC itself or a zone of the database (GMT,
    // Etc/UTC, Europe/London in winter).
    if (offset == 0 && zone != "UTC" && !IsDatabaseZone(zone)) {
        ThrowError(SOURCE_FAST_CGI, ErrorDetails(ARGUMENT, kTimezone), WHERE);
    }
    return offset;
}

std::string GetTimeZoneAbbreviation(const std::string& zone) {
    const std::string output = vorn::ExecProgram({"date", "+%Z"}, {0}, InZone(zone));
    return output.substr(0, output.find('\n'));
}

Variant TimeLogsPart::GetTimeInfo(const Variant&) {
    auto database = MakeLockDatabase(kConfigDatabasePath);
    return database->GetCommand(kTimeConfig, {kTimezone, kNtpServer, kNtpEnable}, {WhereEqual(kTimeConfigId, 0)}, 1,
                                kDatabaseTimeout);
}

Variant TimeLogsPart::GetTime(const Variant&) {
    return MapVariant{{kUnixTime, static_cast<long long>(std::time(nullptr))}};
}

Variant TimeLogsPart::SetTime(const Variant& request) {
    const std::string where = WHERE;
    const std::string zone = GetStringField(kTimezone, request, where);
    if (!IsZoneName(zone)) ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kTimezone), where);
    GetTimeZoneOffset(zone);

    if (GetInt64Field(kNtpEnable, request, 0, 1, where) == 1) {
        // Refuse a server that does not answer before anything is changed.
        vorn::ExecProgram({"ntpdate", "-q", NtpServerOf(request, where)}, {0});
    } else {
        GetInt64Field(kUnixTime, request, 0, LLONG_MAX, where);
    }
    Defer([this, request] { InternalTimeHandler(request); });
    return MapVariant{{kWaitTime, kWaitAfterSetTime}};
}

// Every step that fails ends the task with its error, which the "dbus" thread
// logs: the row is then left as it was and no restart is asked for, so the
// daemons never restart as if the change had been made.
void TimeLogsPart::InternalTimeHandler(const Variant& request) {
    const std::string where = WHERE;
    CallModule(kReplaydBusName, kArchiveStopMember, Variant());
    CallModule(kMediadBusName, kStopChannelMember, Variant());

    const std::string zone = GetStringField(kTimezone, request, where);
    MapVariant row{{kTimezone, zone}};
    if (GetInt64Field(kNtpEnable, request, 0, 1, where) == 1) {
        const std::string server = NtpServerOf(request, where);
        RunNtpInitScript("stop");
        try {
            vorn::ExecProgram({"ntpdate", server}, {0});
            SystemExec(kCopyClockToHardware, {0});
        } catch (...) {
            // Logged, and the change goes on: the NTP daemon started below
            // sets the clock once the server answers.
            ExceptionHandler(true);
        }
        ReplaceFileContents(kNtpConfPath, NtpConfWithServer(ReadFileOrEmpty(kNtpConfPath), server));
        RunNtpInitScript("start");
        row.emplace(kNtpEnable, 1LL);
        row.emplace(kNtpServer, server);
    } else {
        RunNtpInitScript("stop");
        ReplaceFileContents(kNtpDefaultsPath, "# Daemon is disabled\nDAEMON=/bin/false\n");
        const long long unixTime = GetInt64Field(kUnixTime, request, 0, LLONG_MAX, where);
        if (unixTime >= 1) {
            vorn::ExecProgram({"date", "--utc", "--set", "@" + std::to_string(unixTime)}, {0});
            SystemExec(kCopyClockToHardware, {0});
        }
        row.emplace(kNtpEnable, 0LL);
    }
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        database->SetCommand(kTimeConfig, "0", row, kDatabaseTimeout);
    }
    SendSignal(kRestartAllModulesMember, Variant());
}
