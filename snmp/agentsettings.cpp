/*
 * Fills AgentSettings from environment variables, falling back to built-in values when a variable
 * is unset or empty. Both community settings fall back to the shared community, which itself falls
 * back to the built-in one. A malformed number of seconds logs a warning and keeps the struct's
 * default.
 */
#include "snmp/agentsettings.h"

#include <syslog.h>

#include <cstdlib>

#include "common/errors.h"
#include "common/logging.h"

namespace vorn {

namespace {

constexpr const char* kDefaultListen = "udp:0.0.0.0:161";
constexpr const char* kDefaultCommunity = "quaxle";

std::string Text(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset and yields the fallback.
    return value != nullptr && *value != '\0' ? value : fallback;
}

std::chrono::seconds Seconds(const char* name, std::chrono::seconds fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    char* end = nullptr;
    const long long seconds = std::strtoll(value, &end, 10);
    // "90s" leaves end at 's', and "-5" parses but is negative; each logs a warning and keeps the
    // fallback, while "0" is accepted.
    if (*end != '\0' || seconds < 0) {
        LogEvent(LOG_WARNING, SOURCE_SNMP, UNKNOWN, std::string(name) + " is no number of seconds; the default applies");
        return fallback;
    }
    return std::chrono::seconds(seconds);
}

}  // namespace

AgentSettings AgentSettings::FromEnvironment() {
    AgentSettings settings;
    const std::string community = Text("VORN_SNMP_COMMUNITY", kDefaultCommunity);
    settings.engine.listen = Text("VORN_SNMP_LISTEN", kDefaultListen);
    settings.engine.writeCommunity = Text("VORN_SNMP_WRITE_COMMUNITY", community);
    settings.engine.readCommunity = Text("VORN_SNMP_READ_COMMUNITY", community);
    settings.engine.trapSink = Text("VORN_SNMP_TRAP_SINK", "");
    // The struct's own initial values are passed as the fallbacks, so they stay the only defaults.
    settings.sessionIdle = Seconds("VORN_SNMP_SESSION_IDLE", settings.sessionIdle);
    settings.editTimeout = Seconds("VORN_SNMP_EDIT_TIMEOUT", settings.editTimeout);
    return settings;
}

}  // namespace vorn
