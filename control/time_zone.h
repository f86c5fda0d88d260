#pragma once
// Local time of the configured zone. The board's clocks stay in UTC and the
// zone is never applied to the operating system; whoever needs a local time
// (the log archive name, export file names) adds the zone's current offset,
// asked from the platform's date tool each time.

#include <string>

// The zone's current offset from UTC in seconds, positive east of Greenwich,
// from "TZ=<zone> date +%::z". A zone at offset 0 must be "UTC" or a zone of
// the time zone database: any other name is one the date tool does not know
// (it silently falls back to UTC for those), and raises the error triple
// {@Fast_CGI, ARGUMENT, "timezone"}. A failing date tool raises EXEC_COMMAND.
int GetTimeZoneOffset(const std::string& zone);

// The zone's current abbreviation as the date tool prints it ("UTC", "MSK").
std::string GetTimeZoneAbbreviation(const std::string& zone);
