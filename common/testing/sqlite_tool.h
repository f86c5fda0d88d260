#pragma once
// Test helper: runs SQL on a database file with the sqlite3 tool, as a person
// on the board would, and returns its output without the final newlines. It
// waits up to 5 s for a daemon's writer rather than failing at once.

#include <cstdio>
#include <string>

inline std::string RunSqliteTool(const std::string& database, const std::string& statement) {
    const std::string command = "sqlite3 -cmd '.timeout 5000' '" + database + "' \"" + statement + "\"";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    while (pipe != nullptr && fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
    if (pipe != nullptr) pclose(pipe);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}
