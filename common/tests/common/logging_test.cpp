/*
 * Checks the exact syslog lines that each LogEvent overload writes, captured in call order by
 * LogCapture. Lines have the form "source|decimal code|NAME|message": an enum source is written
 * with '@', a string source is written as given, and a missing or null message leaves the last
 * field empty.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include "common/logging.h"
#include "common/testing/log_capture.h"

namespace {

TEST(LogEvent, LineForms) {
    LogCapture capture;
    LogEvent(LOG_ERR, SOURCE_DATABASE, UNKNOWN, std::string("M"));
    LogEvent(LOG_ERR, SOURCE_DATABASE, UNKNOWN, std::string());
    LogEvent(LOG_ERR, SOURCE_DATABASE, UNKNOWN, "");
    LogEvent(LOG_NOTICE, SOURCE_BUSINESS, OK_MODULE_STARTED);
    LogEvent(LOG_INFO, std::string("operator"), OK_API_LOGIN, std::string("act=login "));
    // 65537 is 0x10000 + 1, which still maps to the API name for id 1.
    LogEvent(LOG_INFO, std::string("operator"), 0x10000 + OK_API_LOGIN, std::string("x"));
    LogEvent(LOG_INFO, std::string("system"), 0x10000 + OK_API_GET_INFO);
    // 0x7777, which is 30583, has no name and logs as UNKNOWN, but its number is kept.
    LogEvent(LOG_WARNING, SOURCE_USER, 0x7777, std::string("odd"));
    // The message is copied as it is: '|', newlines and printf directives are neither escaped nor
    // expanded.
    LogEvent(LOG_DEBUG, SOURCE_USER, OK, std::string("a|b\n%s%n"));
    LogEvent(LOG_CRIT, SOURCE_USER, OK, static_cast<const char*>(nullptr));

    const std::vector<std::pair<int, std::string>> expected = {
        {LOG_ERR, "@Database|32784|UNKNOWN|M"},
        {LOG_ERR, "@Database|32784|UNKNOWN|"},
        {LOG_ERR, "@Database|32784|UNKNOWN|"},
        {LOG_NOTICE, "@Business|32841|OK_MODULE_STARTED|"},
        {LOG_INFO, "operator|1|OK_API_LOGIN|act=login "},
        {LOG_INFO, "operator|65537|OK_API_LOGIN|x"},
        {LOG_INFO, "system|65541|OK_API_GET_INFO|"},
        {LOG_WARNING, "@User|30583|UNKNOWN|odd"},
        {LOG_DEBUG, "@User|32768|OK|a|b\n%s%n"},
        {LOG_CRIT, "@User|32768|OK|"},
    };
    EXPECT_EQ(capture.Lines(), expected);
}

}  // namespace
