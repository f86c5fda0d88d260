// The whole road with the real helmd: curl -> nginx -> webd -> helmd, for
// the login, a session's commands, the documentation and the log archive.
#include <future>

#include "gateway_fixture.h"

using namespace webd_test;

namespace {

class HelmdGateway : public BoardSuite<GatewayBoard::Helmd::kReal> {
protected:

    static HttpAnswer Get(const std::string& query, const std::string& bodyFile = {}) {
        return Curl(Board().Web().Url("/api?" + query), {}, bodyFile);
    }
    static std::string Login() {
        const Json::Value document = Get("act=login&user_login=admin&user_password=bexor").Json();
        EXPECT_TRUE(document["success"].asBool()) << document;
        EXPECT_EQ(document["return_code"].asInt(), 1);
        return document["session"].asString();
    }
    static std::vector<std::string> ScratchDirectories() {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(RootPath("/tmp"))) {
            if (entry.path().filename().string().rfind("export_logs", 0) == 0) found.push_back(entry.path());
        }
        return found;
    }

};

TEST_F(HelmdGateway, LoginCommandsAndLogout) {
    EXPECT_TRUE(Get("act=help").Json()["success"].asBool());
    const std::string session = Login();
    ASSERT_EQ(session.size(), 32u);

    const Json::Value info = Get("act=get_all_info&session=" + session).Json();
    EXPECT_EQ(info["return_code"].asInt(), 6);
    EXPECT_EQ(info["webd"].asString(), "webd, ver=5.2.557");
    EXPECT_TRUE(Get("act=get_time&session=" + session).Json()["unix_time"].isInt64());

    // The same command as a JSON body.
    const std::string body = RootPath("/tmp/time.json");
    WriteText(body, R"({"act":"get_time","session":")" + session + "\"}");
    EXPECT_TRUE(Curl(Board().Web().Url("/api"), {"-H", "Content-Type: application/json", "--data-binary", "@" + body})
                    .Json()["unix_time"]
                    .isInt64());

    EXPECT_TRUE(Get("act=logout&session=" + session).Json()["success"].asBool());
    const Json::Value refused = Get("act=get_time&session=" + session).Json();
    EXPECT_FALSE(refused["success"].asBool());
    EXPECT_EQ(refused["return_code"].asInt(), 32801);
}

TEST_F(HelmdGateway, DocumentationIsFoundOr404BeforeAnyBody) {
    const std::string session = Login();
    const std::string document = kVornShareDir + "KRS-T340.2_en.pdf";
    std::filesystem::remove(document);
    const std::string file = RootPath("/tmp/doc");
    HttpAnswer answer = Get("act=get_documentation&documentation_lang=en&session=" + session, file);
    EXPECT_EQ(answer.httpStatus, 404);
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    EXPECT_TRUE(Board().Log().WaitFor("DOC_NOT_FIND|KRS-T340.2_en.pdf"));

    const std::string pdf = "%PDF-1.4\n" + std::string(10000, 'd') + "\n%%EOF\n";
    WriteText(document, pdf);
    answer = Get("act=get_documentation&documentation_lang=en&session=" + session, file);
    EXPECT_EQ(answer.httpStatus, 200);
    EXPECT_EQ(answer.Header("Content-Disposition"), "attachment; filename=\"KRS-T340.2_en.pdf\"");
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(pdf.size()));
    EXPECT_EQ(ReadText(file), pdf);

    // A language that names a path never reaches a file.
    const Json::Value refused = Get("act=get_documentation&documentation_lang=../../x&session=" + session).Json();
    EXPECT_EQ(refused["return_code"].asInt(), 32796);
}

TEST_F(HelmdGateway, LogArchivesPassUnzipAlsoInParallel) {
    const std::string session = Login();
    std::vector<std::future<HttpAnswer>> answers;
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
        EXPECT_EQ(answer.Header("Content-Length"), std::to_string(std::filesystem::file_size(file)));
        Child unzip({"unzip", "-t", file});
        EXPECT_EQ(unzip.Finish().status, 0) << file;
        Child list({"unzip", "-l", file});
        const std::string listing = list.Finish().out;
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
    std::filesystem::rename(tmp, tmp + ".saved");
    WriteText(tmp, "not a folder");
    const HttpAnswer answer = Get("act=get_all_logs&session=" + session);
    std::filesystem::remove(tmp);
    std::filesystem::rename(tmp + ".saved", tmp);
    EXPECT_EQ(answer.Header("Content-type"), "application/json");
    EXPECT_EQ(answer.Header("Content-Disposition"), "");
    EXPECT_EQ(answer.Json()["return_code"].asInt(), 32785);
    EXPECT_FALSE(answer.Json()["success"].asBool());
}

}  // namespace
