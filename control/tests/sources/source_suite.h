#pragma once
// A board with helmd, the media daemon and the supervisor (both played by the
// stand-in), an administrator and an ordinary user, and a watch on what helmd
// broadcasts.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/wait.h"
#include "control/tests/device/device_helpers.h"
#include "control/tests/helmd_fixture.h"

namespace helmd_test {

inline std::string Message(const Variant& reply) {
    return GetFieldOr(kReturnMessage, reply, Variant("")).get<std::string>();
}

// One case of an edge table: a change of the valid request, and the code and
// message it must be answered with (the message of a range or type error
// begins with the key and a blank; that of a text error is the key alone).
struct EdgeCase {
    const char* label;
    std::string key;
    std::optional<Variant> value;  // nullopt: the key is left out
    long long code;
    std::string message;
};

// The members and bodies helmd broadcast, in order, up to and including the
// first `last`; helmd sends a command's signals in order, so no settle time
// is needed.
class BroadcastWatch {
public:
    BroadcastWatch() {
        bus_.Connect();
        bus_.AddMatch(kSignalInterface);
    }
    std::vector<std::string> Until(const std::string& last) {
        std::vector<std::string> seen;
        const auto deadline = std::chrono::steady_clock::now() + kEventMargin;
        while (std::chrono::steady_clock::now() < deadline) {
            bus_.Wait(100);
            for (ReplyMessage m = bus_.PopMessage(); m.IsValid(); m = bus_.PopMessage()) {
                if (dbus_message_get_type(m.Raw()) != DBUS_MESSAGE_TYPE_SIGNAL || m.GetInterface() != kSignalInterface) {
                    continue;
                }
                seen.push_back(m.GetMember() + " " + VariantToText(ReadVariant(m)));
                if (seen.back() == last) return seen;
            }
        }
        ADD_FAILURE() << "no " << last;
        return seen;
    }
    void Clear() {
        bus_.Wait(0);
        while (bus_.PopMessage().IsValid()) {
        }
    }

private:
    BusConnection bus_;
};

inline std::string Broadcast(const std::string& member, const std::string& key, long long id) {
    return member + " " + VariantToText(MapVariant{{key, id}});
}

class SourceSuite : public HelmdSuite {
protected:
    static void SetUpTestSuite() {
        HelmdSuite::SetUpTestSuite();
        PrepareStandinDaemons();
        AddAccount("viewer", "user", 1, 1, 1);
        mediad_ = new StandinDaemon(kMediadBusName);
        keeperd_ = new StandinDaemon(kKeeperdBusName);
        ASSERT_TRUE(mediad_->Ready() && keeperd_->Ready());
    }
    static void TearDownTestSuite() {
        delete mediad_;
        delete keeperd_;
        mediad_ = keeperd_ = nullptr;
        HelmdSuite::TearDownTestSuite();
    }
    void SetUp() override {
        admin_ = SessionFor("admin");
        viewer_ = SessionFor("viewer");
        ClearStandinCalls();
        watch_.Clear();
    }
    void TearDown() override {
        for (const auto& entry : std::filesystem::directory_iterator(StandinDirectory())) {
            if (entry.path().extension() == ".reply") std::filesystem::remove(entry.path());
        }
    }

    Variant Run(MapVariant request, const std::string& session) {
        request[kSession] = session;
        return client_->Command(request);
    }
    Variant Run(const MapVariant& request) { return Run(request, admin_); }

    // Makes the stand-in answer `member` with {"return_code": code, "return_message": message}.
    static void AnswerWith(const std::string& member, long long code, const std::string& message) {
        std::ofstream(StandinDirectory() + "/" + member + ".reply")
            << kReturnCode << "=" << code << " " << kReturnMessage << "=" << message;
    }
    static void SetStates(long long channel, long long timer, long long audio, long long video) {
        Sql(kConfigDatabasePath, "UPDATE record_channel_list SET record_timer_state=" + std::to_string(timer) +
                                     ", record_audio_activity_detector_state=" + std::to_string(audio) +
                                     ", record_video_activity_detector_state=" + std::to_string(video) +
                                     " WHERE record_channel_id=" + std::to_string(channel) + ";");
    }
    static std::string Column(const std::string& table, const std::string& column, const std::string& key,
                              long long id) {
        return Sql(kConfigDatabasePath,
                   "SELECT " + column + " FROM " + table + " WHERE " + key + "=" + std::to_string(id) + ";");
    }

    // Runs every case against `valid`: each is answered with its code and
    // message and changes neither the table nor calls anybody.
    void ExpectRefusals(const MapVariant& valid, const std::vector<EdgeCase>& cases, const std::string& table) {
        for (const EdgeCase& c : cases) {
            MapVariant request = valid;
            if (c.value) {
                request[c.key] = *c.value;
            } else {
                request.erase(c.key);
            }
            const std::string before = Sql(kConfigDatabasePath, "SELECT * FROM " + table + ";");
            ClearStandinCalls();
            const Variant reply = Run(request);
            EXPECT_EQ(ReturnCode(reply), c.code) << c.label;
            if (c.code == UNKNOWN) {
                EXPECT_EQ(Message(reply).rfind(c.message + " ", 0), 0u) << c.label << ": " << Message(reply);
            } else {
                EXPECT_EQ(Message(reply), c.message) << c.label;
            }
            EXPECT_EQ(Sql(kConfigDatabasePath, "SELECT * FROM " + table + ";"), before) << c.label;
            EXPECT_EQ(StandinCalls(), "") << c.label;
        }
    }

    static inline StandinDaemon* mediad_ = nullptr;
    static inline StandinDaemon* keeperd_ = nullptr;
    std::string admin_;
    std::string viewer_;
    BroadcastWatch watch_;
};

inline std::string Repeat(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

}  // namespace helmd_test
