// helmd's command table: one entry per line of the command catalog.

#include "common/constants.h"
#include "common/errors.h"
#include "control/command_dispatcher.h"
#include "control/command_parts.h"

CommandDispatcher::CommandDispatcher(CommandParts& parts) {
// Entries are keyed by code. emplace keeps the first line when two share a code. The reply code
// adds the reply bits to the code. Handlers capture parts by reference, so parts must outlive the
// dispatcher.
#define VORN_COMMAND(id, code, act, user, right, reply, log, part, handler)                                \
    commands_.emplace(code, CommandEntry{code, USER_TYPE_##user, RIGHT_##right, code + (reply), UserLog::log, \
                                         [&parts](const Variant& request) { return parts.part.handler(request); }});
#include "common/commands.def"
#undef VORN_COMMAND
}

bool IsNoUserLogCode(long long code) {
    switch (code) {
// Built from the same catalog as the table, so a duplicated code fails to compile here as a
// repeated case label.
#define VORN_COMMAND(id, code, act, user, right, reply, log, ...) \
    case code:                                                    \
        return UserLog::log == UserLog::UNLOGGED;
#include "common/commands.def"
#undef VORN_COMMAND
        // A code absent from the catalog counts as logged.
        default:
            return false;
    }
}
