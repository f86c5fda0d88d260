#include <pthread.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "common/constants.h"
#include "common/errors.h"
#include "common/logging.h"
#include "control/helmd.h"

namespace {

// Commands that never get a user log line.
constexpr std::array<long long, 48> kNoUserLogCodes = {
    0,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 22, 24, 38, 39, 40,
    43, 48, 50, 51, 56, 60, 61, 62, 66, 68, 69, 70, 71, 73, 74, 75, 76, 77, 82, 83, 84, 85, 86, 87,
};

// Codes the log commands leave out of their answers.
constexpr std::array<long long, 17> kHiddenLogCodes = {
    0x8000, 29,     80,     0x8001, 0x8025, 0x802E, 0x802F, 0x8032, 0x8033,
    0x8034, 0x8038, 0x8039, 0x803A, 0x803B, 0x8041, 0x8042, 0x8048,
};

constexpr int kLoginCommandId = 1;

}  // namespace

bool IsNoUserLogCode(long long code) {
    return std::find(kNoUserLogCodes.begin(), kNoUserLogCodes.end(), code) != kNoUserLogCodes.end();
}

bool IsHiddenLogCode(long long code) {
    return std::find(kHiddenLogCodes.begin(), kHiddenLogCodes.end(), code) != kHiddenLogCodes.end();
}

VectorVariant& AppendVectorVariant(VectorVariant& rows, const Variant& value) {
    if (value.is<VectorVariant>()) {
        const auto& more = value.get<VectorVariant>();
        rows.insert(rows.end(), more.begin(), more.end());
    }
    return rows;
}

VectorVariant RowsOf(const Variant& result) {
    if (result.is<MapVariant>()) return VectorVariant{result};
    VectorVariant rows;
    return AppendVectorVariant(rows, result);
}

Variant Helmd::Dispatch(const Variant& request) {
    const std::string where = WHERE;
    std::string actingUser = kSystem;
    try {
        const std::string act = GetStringField(kAct, request, where);
        const auto id = CommandIdByName.find(act);
        if (id == CommandIdByName.end()) ThrowError(SOURCE_BUSINESS, ErrorDetails(NO_FUNCTION, act), where);
        const CommandEntry& entry = commands_.at(id->second);

        if (entry.userType != USER_TYPE_ANYONE) {
            const std::string session = GetStringField(kSession, request, where);
            actingUser = CheckUserSession(session, entry.userType, entry.rights);
            if (actingUser.empty()) {
                ThrowError(SOURCE_BUSINESS, ErrorDetails(LOGIN, VariantToText(request)), where);
            }
        }

        MapVariant reply{{kReturnCode, entry.replyCode | kReplyFlag}};
        const Variant result = (this->*entry.handler)(request);
        if (result.is<VectorVariant>()) {
            VectorVariant list = result.get<VectorVariant>();
            if (list.empty()) ThrowError(SOURCE_BUSINESS, ErrorDetails(INTERNAL, act), where);
            const std::string key = list.back().get<std::string>();
            list.pop_back();
            reply.emplace(key, std::move(list));
        } else if (result.is<MapVariant>()) {
            for (const auto& [key, value] : result.get<MapVariant>()) reply.emplace(key, value);
        }

        if (entry.replyCode < kReplyFlag && !IsNoUserLogCode(entry.replyCode)) {
            if (entry.id == kLoginCommandId) actingUser = GetStringField(kUserLogin, request, where);
            LogEvent(LOG_INFO, actingUser, static_cast<int>(entry.replyCode), VariantToText(request));
        }
        return reply;
    } catch (...) {
        const auto [source, details, thrownWhere] = ExceptionHandler(false);
        long long code = UNKNOWN;
        const Variant returned = GetFieldOr(kReturnCode, details, Variant());
        if (returned.is<long long>() && returned.get<long long>() >= 0 && returned.get<long long>() <= 0xFFFF) {
            code = returned.get<long long>();
        }
        LogEvent(LOG_ERR, source, static_cast<int>(code), VariantToText(details) + " " + thrownWhere);
        return details.is<MapVariant>() ? details : ErrorDetails(code);
    }
}

namespace {

// While the "message" thread runs a command: the tasks its handler posted,
// held back until the command's reply has gone out.
thread_local std::vector<std::function<void()>>* tTasksAfterReply = nullptr;

}  // namespace

void Helmd::PostTask(void (Helmd::*task)(const Variant&), const Variant& argument) {
    std::function<void()> bound = [this, task, argument] { (this->*task)(argument); };
    if (tTasksAfterReply != nullptr) {
        tTasksAfterReply->push_back(std::move(bound));
    } else {
        PostTask(std::move(bound));
    }
}

void Helmd::MessageTask() {
    pthread_setname_np(pthread_self(), "message");
    for (RequestItem item = requests_.Pop(); !item.last; item = requests_.Pop()) {
        std::vector<std::function<void()>> tasks;
        tTasksAfterReply = &tasks;
        Variant answer;
        try {
            answer = Dispatch(item.request);
        } catch (...) {
            answer = std::get<1>(ExceptionHandler(true));
        }
        tTasksAfterReply = nullptr;
        item.reply.Send(answer);
        for (auto& task : tasks) PostTask(std::move(task));
    }
}
