// The whole road with the real helmd: curl -> nginx -> webd -> helmd, for
// the login, a session's commands, the documentation and the log archive.
#include <future>

#include "common/testing/process_scan.h"
#include "common/testing/standin_hold.h"
#include "common/upload.h"

#include "gateway_fixture.h"

using namespace webd_test;

namespace {

// Runs against a board with the real helmd behind the web server. Every helper is static and
// reaches the board over HTTP through Curl.
class HelmdGateway : public BoardSuite<GatewayBoard::Helmd::kReal> {
protected:

    // When bodyFile is given, curl stores the answer's body there, so downloads can be checked
    // byte for byte and by size.
    static HttpAnswer Get(const std::string& query, const std::string& bodyFile = {}) {
        return Curl(Board().Web().Url("/api?" + query), {}, bodyFile);
    }
    // Logs in as the administrator and returns the session. The checks inside do not stop the
    // caller, which asserts on the returned session itself.
    static std::string Login() {
        const Json::Value document = Get("act=login&user_login=admin&user_password=bexor").Json();
        EXPECT_TRUE(document["success"].asBool()) << document;
        EXPECT_EQ(document["return_code"].asInt(), 1);
        return document["session"].asString();
    }
    // The JSON is written to a file and sent with --data-binary, so curl passes it unchanged,
    // newlines and escapes included, as the comment cases below need.
    static HttpAnswer PostJson(const std::string& json) {
        const std::string body = RootPath("/tmp/command.json");
        WriteText(body, json);
        return Curl(Board().Web().Url("/api"), {"-H", "Content-Type: application/json", "--data-binary", "@" + body});
    }
    static HttpAnswer Upload(const std::string& image, const std::string& query) {
        // The file name hashes image and query, so uploads sent concurrently from other threads
        // use different files. Each file is removed once curl returns.
        const std::string file = RootPath("/tmp/upload-" + std::to_string(std::hash<std::string>()(image + query)));
        WriteText(file, image);
        HttpAnswer answer = Curl(Board().Web().Url("/api/upload?" + query),
                                 {"-H", "Content-Type: application/octet-stream", "--data-binary", "@" + file});
        std::filesystem::remove(file);
        return answer;
    }
    // The session of an ordinary user with every right but an administrator's.
    static std::string UserSession(const std::string& admin) {
        // add_user's answer is not checked. A failure shows up as a wrong session at the caller's
        // size assertion.
        PostJson(R"({"act":"add_user","session":")" + admin +
                 R"(","user_login":"operator","user_password":"rotarepo","user_type":"user","user_name":"Operator",)"
                 R"("user_export_rule":1,"user_delete_rule":1,"user_record_rule":1})");
        return Get("act=login&user_login=operator&user_password=rotarepo").Json()["session"].asString();
    }
    static bool BodyDirectoryEmpties() {
        // Polls for up to five seconds for the upload body directory to empty, instead of checking
        // once right after the answer.
        return WaitUntil([] { return std::filesystem::is_empty(UploadBodyDirectory()); }, std::chrono::seconds(5));
    }
    static std::vector<std::string> ScratchDirectories() {
        std::vector<std::string> found;
        // Collects entries under the board's /tmp whose names begin with export_logs. The archive
        // test expects none once both exports end.
        for (const auto& entry : std::filesystem::directory_iterator(RootPath("/tmp"))) {
            if (entry.path().filename().string().rfind("export_logs", 0) == 0) found.push_back(entry.path());
        }
        return found;
    }

};

TEST_F(HelmdGateway, LoginCommandsAndLogout) {
    EXPECT_TRUE(Get("act=help").Json()["success"].asBool());
    const std::string session = Login();
    // A session is 32 characters.
    ASSERT_EQ(session.size(), 32u);

    const Json::Value info = Get("act=get_all_info&session=" + session).Json();
    EXPECT_EQ(info["return_code"].asInt(), 6);
    EXPECT_EQ(info["webd"].asString(), "webd, ver=5.2.557");
    // unix_time as a 64-bit integer shows that get_time ran under the session.
    EXPECT_TRUE(Get("act=get_time&session=" + session).Json()["unix_time"].isInt64());

    // The same command as a JSON body.
    const std::string body = RootPath("/tmp/time.json");
    WriteText(body, R"({"act":"get_time","session":")" + session + "\"}");
    EXPECT_TRUE(Curl(Board().Web().Url("/api"), {"-H", "Content-Type: application/json", "--data-binary", "@" + body})
                    .Json()["unix_time"]
                    .isInt64());

    EXPECT_TRUE(Get("act=logout&session=" + session).Json()["success"].asBool());
    // After logout, the same session is refused with 32801, the code the gateway's unit test
    // expects for a LOGIN error.
    const Json::Value refused = Get("act=get_time&session=" + session).Json();
    EXPECT_FALSE(refused["success"].asBool());
    EXPECT_EQ(refused["return_code"].asInt(), 32801);
}

TEST_F(HelmdGateway, DocumentationIsFoundOr404BeforeAnyBody) {
    const std::string session = Login();
    const std::string document = kVornShareDir + "KRS-T340.2_en.pdf";
    // The document is removed first, so the first request meets the not-found case: 404, an empty
    // body file and a DOC_NOT_FIND log line.
    std::filesystem::remove(document);
    const std::string file = RootPath("/tmp/doc");
    HttpAnswer answer = Get("act=get_documentation&documentation_lang=en&session=" + session, file);
    EXPECT_EQ(answer.httpStatus, 404);
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    EXPECT_TRUE(Board().Log().WaitFor("DOC_NOT_FIND|KRS-T340.2_en.pdf"));

    // A PDF-shaped body of about ten kilobytes. Content-Length must equal its size and the saved
    // file must equal it exactly.
    const std::string pdf = "%PDF-1.4\n" + std::string(10000, 'd') + "\n%%EOF\n";
    WriteText(document, pdf);
    answer = Get("act=get_documentation&documentation_lang=en&session=" + session, file);
    EXPECT_EQ(answer.httpStatus, 200);
    EXPECT_EQ(answer.Header("Content-Disposition"), "attachment; filename=\"KRS-T340.2_en.pdf\"");
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(pdf.size()));
    EXPECT_EQ(ReadText(file), pdf);

    // A language that names a path never reaches a file.
    const Json::Value refused = Get("act=get_documentation&documentation_lang=../../x&session=" + session).Json();
    // The path-like language is refused with an error code instead of any file.
    EXPECT_EQ(refused["return_code"].asInt(), 32796);
}

TEST_F(HelmdGateway, LogArchivesPassUnzipAlsoInParallel) {
    const std::string session = Login();
    std::vector<std::future<HttpAnswer>> answers;
    // Two archives are requested at once from separate threads, each saved to its own zip, so
    // concurrent exports must not disturb each other.
    for (int i = 0; i < 2; ++i) {
        answers.push_back(std::async(std::launch::async, [session, i] {
            return Get("act=get_all_logs&session=" + session, RootPath("/tmp/logs" + std::to_string(i) + ".zip"));
        }));
    }
    for (int i = 0; i < 2; ++i) {
        const HttpAnswer answer = answers[i].get();
        const std::string file = RootPath("/tmp/logs" + std::to_string(i) + ".zip");
        EXPECT_EQ(answer.httpStatus, 200);
        EXPECT_EQ(answer.Header("Content-type"), "application/zip");
        EXPECT_EQ(answer.Header("Content-Disposition").rfind("attachment; filename=\"KRS-R340.2_", 0), 0u);
        // The declared length must equal the saved file's size, and unzip -t must find every entry
        // intact.
        EXPECT_EQ(answer.Header("Content-Length"), std::to_string(std::filesystem::file_size(file)));
        Child unzip({"unzip", "-t", file});
        EXPECT_EQ(unzip.Finish().status, 0) << file;
        Child list({"unzip", "-l", file});
        const std::string listing = list.Finish().out;
        // Each archive must list process, disk and mount output, the configuration database and
        // the log folder.
        for (const char* entry : {"ps", "df", "mount", "config.db", "log/"}) {
            EXPECT_NE(listing.find(entry), std::string::npos) << entry << "\n" << listing;
        }
    }
    EXPECT_TRUE(ScratchDirectories().empty()) << "each export removes its own files";
}

TEST_F(HelmdGateway, AnArchiveThatCannotBeMadeIsAnErrorNotAZip) {
    const std::string session = Login();
    // No folder for the archive's files.
    const std::string tmp = RootPath("/tmp");
    // The board's /tmp is moved aside and replaced by a plain file, so the archive's files have no
    // folder. It is restored right after the request, before any assertion could end the test.
    std::filesystem::rename(tmp, tmp + ".saved");
    WriteText(tmp, "not a folder");
    const HttpAnswer answer = Get("act=get_all_logs&session=" + session);
    std::filesystem::remove(tmp);
    std::filesystem::rename(tmp + ".saved", tmp);
    // The failure comes back as a JSON error without a Content-Disposition, not as a download.
    EXPECT_EQ(answer.Header("Content-type"), "application/json");
    EXPECT_EQ(answer.Header("Content-Disposition"), "");
    EXPECT_EQ(answer.Json()["return_code"].asInt(), 32785);
    EXPECT_FALSE(answer.Json()["success"].asBool());
}

// An upload becomes the staging file only once helmd has accepted its
// session and the right for its command, and stays there for the upgrade
// it starts; a refused one leaves nothing.
TEST_F(HelmdGateway, AnUploadIsTakenOverOnlyForItsAcceptedCommand) {
    const std::string admin = Login();
    const std::string user = UserSession(admin);
    ASSERT_EQ(user.size(), 32u);
    // Four refusals with the code each must get: no session, a session helmd never issued, a user
    // without the upgrade right, and a valid session whose command takes no upload.
    const struct {
        const char* label;
        std::string query;
        int code;
    } refused[] = {
        {"no session", "act=upgrade_firmware", 32784},
        {"unknown session", "act=upgrade_firmware&session=" + std::string(32, '0'), 32801},
        {"no right", "act=upgrade_firmware&session=" + user, 32801},
        {"another command", "act=get_time&session=" + admin, 24},
    };
    // The staging file is removed first, so its absence after each refusal shows the refused
    // upload did not create it.
    std::filesystem::remove(kPostFilePath);
    for (const auto& c : refused) {
        const HttpAnswer answer = Upload("not the administrator's image", c.query);
        EXPECT_EQ(answer.httpStatus, 200) << c.label;
        EXPECT_EQ(answer.Json()["return_code"].asInt(), c.code) << c.label << " " << answer.body;
        // The request echoed as the client sent it: the stored body's name is webd's own.
        EXPECT_EQ(answer.body.find(kUploadFile), std::string::npos) << c.label << " " << answer.body;
        EXPECT_EQ(answer.body.find(UploadBodyDirectory()), std::string::npos) << c.label << " " << answer.body;
        EXPECT_FALSE(std::filesystem::exists(kPostFilePath)) << c.label;
        EXPECT_TRUE(BodyDirectoryEmpties()) << c.label;
    }

    // An administrator's image under a slow check, with other uploads sent meanwhile.
    std::string image(2 * 1024 * 1024 + 3, '\0');
    // A little over 2 MiB filled from each byte's position, so a swapped or cut image would
    // compare unequal.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 131) ^ (i >> 9));
    WriteText(RootPath("/var/lib/standin/test_firmware.delay"), "1\n");
    WriteText(RootPath("/var/lib/standin/test_firmware.seen"), "");
    WriteText(RootPath("/var/lib/standin/firmware.seen"), "");
    // The stand-in notes its call before it takes its time.
    const auto checks = [] {
        const std::string calls = ReadText(RootPath("/var/log/standin-calls.log"));
        size_t count = 0;
        for (size_t at = calls.find("test_firmware.sh"); at != std::string::npos;
             at = calls.find("test_firmware.sh", at + 1)) {
            ++count;
        }
        return count;
    };
    const size_t checksBefore = checks();
    vorn::test::StandinHold upgradeHeld("firmware.sh");  // the upgrade waits before it reads its image
    auto upgrade = std::async(std::launch::async, [&] { return Upload(image, "act=upgrade_firmware&session=" + admin); });
    // Waits until a new check has begun, so the uploads below arrive while the administrator's
    // image is being checked.
    EXPECT_TRUE(WaitUntil([&] { return checks() > checksBefore; }, std::chrono::seconds(30))) << "the check began";
    for (const auto& c : refused) Upload("a swapped image", c.query);
    const HttpAnswer answer = upgrade.get();
    std::filesystem::remove(RootPath("/var/lib/standin/test_firmware.delay"));
    // The upgrade must succeed, and the check must have seen exactly the administrator's bytes,
    // not an upload sent meanwhile.
    EXPECT_EQ(answer.Json()["return_code"].asInt(), 67) << answer.body;
    EXPECT_EQ(answer.Json()["upgrade_time"].asInt(), 300) << answer.body;
    EXPECT_TRUE(ReadText(RootPath("/var/lib/standin/test_firmware.seen")) == image) << "the administrator's image";
    std::filesystem::remove(RootPath("/var/lib/standin/test_firmware.seen"));
    EXPECT_TRUE(BodyDirectoryEmpties());
    // Another image while that upgrade is under way is refused before it
    // touches the upgrade's own.
    const HttpAnswer second = Upload("a second image", "act=upgrade_firmware&session=" + admin);
    // While the held upgrade runs, a second image gets the low bits of UPGRADE and leaves no
    // stored body.
    EXPECT_EQ(second.Json()["return_code"].asInt(), UPGRADE & 0xFFFF) << second.body;
    EXPECT_FALSE(second.Json()["success"].asBool()) << second.body;
    EXPECT_TRUE(BodyDirectoryEmpties());
    // Releasing the hold lets the upgrade script go on to read its image.
    upgradeHeld.Release();
    // The upgrade script, started a second after the answer, finds the image.
    const std::string upgradeSaw = RootPath("/var/lib/standin/firmware.seen");
    EXPECT_TRUE(WaitUntil([&] { return !ReadText(upgradeSaw).empty(); }));
    EXPECT_TRUE(ReadText(upgradeSaw) == image) << "the upgrade finds the administrator's image";
    std::filesystem::remove(upgradeSaw);
    // Waits until no process named by kFirmwareScriptPath is left, so the following requests meet
    // no running upgrade.
    EXPECT_TRUE(WaitUntil([] { return !vorn::test::SomeProcessNames(kFirmwareScriptPath); })) << "the upgrade ends";

    // Another upgrade without an upload of its own is refused, naming what
    // is missing, and never runs with the image before.
    const size_t checksAfter = checks();
    // Both a GET and a JSON body without an upload are refused with the name kUploadFile. An
    // unchanged check count shows the earlier image was not reused.
    for (const HttpAnswer& again : {Get("act=upgrade_firmware&session=" + admin),
                                    PostJson(R"({"act":"upgrade_firmware","session":")" + admin + "\"}")}) {
        EXPECT_EQ(again.Json()["return_code"].asInt(), ARGUMENT & 0xFFFF) << again.body;
        EXPECT_EQ(again.Json()["message"].asString(), kUploadFile) << again.body;
    }
    EXPECT_EQ(checks(), checksAfter);

    // A rejected image is not kept either.
    WriteText(RootPath("/var/lib/standin/fail/test_firmware.sh"), "1\n");
    const HttpAnswer rejected = Upload("a bad image", "act=upgrade_firmware&session=" + admin);
    std::filesystem::remove(RootPath("/var/lib/standin/fail/test_firmware.sh"));
    // The rejected image gets 32785, and neither the staging file nor a stored body is left
    // behind.
    EXPECT_EQ(rejected.Json()["return_code"].asInt(), 32785) << rejected.body;
    EXPECT_FALSE(std::filesystem::exists(kPostFilePath));
    EXPECT_TRUE(BodyDirectoryEmpties());
}

// The bus carries a text only up to a NUL byte: such a text is refused, not
// stored cut.
TEST_F(HelmdGateway, ATextWithANulByteIsRefusedNotCut) {
    const std::string session = Login();
    const auto setInfo = [&](const std::string& description) {
        return PostJson(R"({"act":"set_info","session":")" + session + R"(","device_description":")" + description +
                        "\"}")
            .Json();
    };
    // A known description is set first, so each refusal can be shown to leave it unchanged.
    ASSERT_TRUE(setInfo("Before")["success"].asBool());
    // The second text starts with the NUL, so a cut copy of it would be empty.
    for (const char* description : {R"(A\u0000B)", R"(\u0000\u00ff)"}) {
        const Json::Value answer = setInfo(description);
        EXPECT_FALSE(answer["success"].asBool()) << description;
        EXPECT_EQ(answer["return_code"].asInt(), ARGUMENT & 0xFFFF) << description;
        EXPECT_EQ(answer["message"].asString(), "device_description") << description;
        EXPECT_EQ(Get("act=get_info&session=" + session).Json()["device_description"].asString(), "Before")
            << description;
    }
}

// helmd runs what a request says: the first value of a name given twice in a
// query, the object of a JSON body outside its comments. A body that says
// two things gets the argument error, as an unparsable one runs nothing. No
// reboot runs, though each request carries one beside an administrator's
// session.
TEST_F(HelmdGateway, ARequestRunsOnlyWhatItSays) {
    const std::string admin = Login();
    const std::string getTime = R"({"act":"get_time","session":")" + admin + "\"";
    // The object is never closed, so the body does not parse. It must get the UNKNOWN code, with
    // the reboot left unrun.
    const Json::Value unparsable = PostJson(R"({"act":"reboot","session":")" + admin + "\"").Json();
    ASSERT_EQ(unparsable["return_code"].asInt(), UNKNOWN & 0xFFFF) << unparsable;
    // Each body names a reboot in a way that competes with get_time: a repeated key, a second
    // object, an object after a line comment, or a key after a block comment. Each must be refused
    // with ARGUMENT.
    for (const std::string& body : {R"({"act":"get_time","act":"reboot","session":")" + admin + "\"}",
                                    getTime + R"(} {"act":"reboot"})",
                                    getTime + "} // c\n{\"act\":\"reboot\"}",
                                    getTime + R"(, /* c */ "act":"reboot"})"}) {
        const Json::Value answer = PostJson(body).Json();
        EXPECT_FALSE(answer["success"].asBool()) << body << " " << answer;
        EXPECT_EQ(answer["return_code"].asInt(), ARGUMENT & 0xFFFF) << body << " " << answer;
    }
    // Here the reboot sits only inside comments or in the query's second act, so each request must
    // run get_time.
    const std::vector<HttpAnswer> runs{PostJson(getTime + R"( /*,"act":"reboot"*/})"),
                                       PostJson("// {\"act\":\"reboot\"}\n" + getTime + R"(} // {"act":"reboot"})"),
                                       Get("act=get_time&session=" + admin + "&act=reboot")};
    for (const HttpAnswer& run : runs) {
        const Json::Value answer = run.Json();
        EXPECT_TRUE(answer["success"].asBool()) << answer;
        EXPECT_TRUE(answer["unix_time"].isInt64()) << "get_time ran: " << answer;
    }
    // helmd logs its commands in the order it runs them: once a later
    // login is logged, a reboot would have been.
    const auto logins = [] {
        const auto lines = Board().Log().Lines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.find("|OK_API_LOGIN|") != std::string::npos; });
    };
    const auto before = logins();
    Login();
    // Once a later login line appears, the log has caught up past every request above, so no
    // OK_API_REBOOT line can still be pending.
    ASSERT_TRUE(WaitUntil([&] { return logins() > before; }));
    for (const auto& line : Board().Log().Lines()) EXPECT_EQ(line.find("OK_API_REBOOT"), std::string::npos) << line;
}

// One record_channel_id as JSON text, with whether helmd must accept it.
struct NumberCase {
    const char* label;
    std::string value;  // JSON text of record_channel_id
    bool accepted;
};

// A number as a JSON integer and as its decimal text, over GET and in a JSON
// body, with the same range; anything else refused.
TEST_F(HelmdGateway, NumbersAsIntegersAndAsTheirDecimalText) {
    const std::string session = Login();
    // Only zero, as a JSON integer or as the text "0", is accepted. Signs, blanks, hex, fractions,
    // letters, empty text and a value beyond range are refused.
    const NumberCase cases[] = {
        {"integer", "0", true},
        {"text", "\"0\"", true},
        {"negative", "-1", false},
        {"negative text", "\"-1\"", false},
        {"too large", "\"99999999999999999999\"", false},
        {"plus", "\"+0\"", false},
        {"blank", "\" 0\"", false},
        {"hex", "\"0x0\"", false},
        {"fraction", "\"0.0\"", false},
        {"letters", "\"0a\"", false},
        {"empty", "\"\"", false},
    };
    for (const auto& c : cases) {
        const Json::Value json =
            PostJson(R"({"act":"get_timer_list","session":")" + session + R"(","record_channel_id":)" + c.value + "}")
                .Json();
        EXPECT_EQ(json["success"].asBool(), c.accepted) << c.label << " " << json;
        if (c.accepted) {
            // An accepted value must also run the command and give its success code.
            EXPECT_EQ(json["return_code"].asInt(), 43) << c.label;
        }
        // Non-text values and the empty text have no query form, so the quotes are stripped from
        // the rest.
        if (c.value.front() != '"' || c.value.size() < 3) continue;
        const std::string text = c.value.substr(1, c.value.size() - 2);
        if (text.find(' ') != std::string::npos || text.find('+') != std::string::npos)
            continue;  // not as written in a URL
        // The same characters sent as a query value must get the same verdict as in the JSON body.
        const Json::Value get = Get("act=get_timer_list&record_channel_id=" + text + "&session=" + session).Json();
        EXPECT_EQ(get["success"].asBool(), c.accepted) << c.label << " over GET " << get;
    }
}

// A failed export is a 404 without a body; the log line says why.
TEST_F(HelmdGateway, AFailedExportNamesItsReasonInTheLog) {
    const std::string session = Login();
    // The first slot's mount path. Its database file is removed, so the first case finds none.
    const std::string slot = StorageSlotTable.at(0).mountPath;
    std::filesystem::create_directories(slot);
    std::filesystem::remove(slot + kStorageDatabaseFile);
    const std::string noDatabase = RootPath("/tmp/no-database");
    // Each case is a failing export together with the log line that must explain it: a slot
    // without a database, a slot id not in the table, and a database without the chunk.
    const struct {
        const char* label;
        std::function<HttpAnswer()> request;
        std::string logged;
    } cases[] = {
        {"slot without a database",
         [&] {
             return Get("act=get_chunk&chunk_id=5&storage_slot_id=0&export_type=wav&device_export_pattern=x&session=" +
                        session);
         },
         "NO_EXPORT_FILE|return_code=32821 return_message=STORAGE_DATABASE_EMPTY slot 0"},
        {"no such slot",
         [&] {
             return Get("act=get_chunk&chunk_id=5&storage_slot_id=7&export_type=wav&device_export_pattern=x&session=" +
                        session);
         },
         "NO_EXPORT_FILE|return_code=32821 return_message=STORAGE_DATABASE_EMPTY slot 7"},
        {"no such chunk, integers in JSON",
         [&] {
             // Creates the slot's database from the storage schema, so this case gets past the
             // missing database and fails on the chunk itself.
             Child sqlite({"sh", "-c", "sqlite3 '" + slot + kStorageDatabaseFile + "' < '" + kStorageSchemaPath + "'"});
             EXPECT_EQ(sqlite.Finish().status, 0);
             // Sent as JSON, so the ids arrive as integers rather than as query text.
             return PostJson(R"({"act":"get_chunk","chunk_id":5,"storage_slot_id":0,"export_type":"wav",)"
                             R"("device_export_pattern":"x","session":")" +
                             session + "\"}");
         },
         "NO_EXPORT_FILE|return_code=32821 return_message=no chunk 5 in " + slot},
    };
    // The cases run in array order. The third creates the database only after the first two have
    // found none.
    for (const auto& c : cases) {
        const HttpAnswer answer = c.request();
        EXPECT_EQ(answer.httpStatus, 404) << c.label;
        EXPECT_EQ(answer.body, "") << c.label;
        EXPECT_TRUE(Board().Log().WaitFor(c.logged)) << c.label << ": " << c.logged;
    }
    // Removes the database the third case created.
    std::filesystem::remove(slot + kStorageDatabaseFile);
}

}  // namespace
