// The HTTP surface through Debian's nginx: request forms, the command helmd
// receives (echoed back by the stand-in) and the answer the client gets.
#include <fcntl.h>

#include <future>

#include "gateway_fixture.h"
#include "common/upload.h"

using namespace webd_test;

namespace {

class HttpSuite : public BoardSuite<GatewayBoard::Helmd::kStandin> {
protected:

    // Builds the URL as "/api?" plus the query exactly as given, so each table row reaches nginx
    // with its encoding and repeated names unchanged.
    static HttpAnswer Get(const std::string& query) { return Curl(Board().Web().Url("/api?" + query)); }
    // The body goes through a file and curl's --data-binary "@file", which sends the bytes as they
    // are; newlines and carriage returns in the comment cases would otherwise be stripped. Every
    // call reuses the same file, so each one overwrites the body of the call before.
    static HttpAnswer Post(const std::string& contentType, const std::string& body, const std::string& path = "/api") {
        const std::string file = RootPath("/tmp/post-body");
        WriteText(file, body);
        return Curl(Board().Web().Url(path), {"-X", "POST", "-H", "Content-Type: " + contentType, "--data-binary", "@" + file});
    }
    // The command helmd received, as the stand-in echoes it.
    static Json::Value Received(const HttpAnswer& answer) { return answer.Json()["request"]; }

    // Expected JSON is compared as a Json::Value, not as text, so member order and the spacing of
    // webd's answers do not matter.
    static Json::Value Parse(const std::string& text) {
        Json::Value root;
        Json::Reader().parse(text, root);
        return root;
    }

};

// One row of the query table: the query string sent, and the JSON object helmd should receive for
// it, with the "ip" that webd adds.
struct QueryCase {
    const char* query;
    const char* received;  // the command helmd gets, as JSON
};

// Names each case by its quoted query in googletest's output.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << '"' << c.query << '"'; }

class QueryForms : public HttpSuite, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryForms, ReachHelmdAsWritten) {
    const HttpAnswer answer = Get(GetParam().query);
    EXPECT_EQ(answer.httpStatus, 200);
    EXPECT_EQ(answer.Header("Content-type"), "application/json");
    EXPECT_EQ(answer.Header("Content-length"), std::to_string(answer.body.size()));
    EXPECT_EQ(Received(answer), Parse(GetParam().received)) << answer.body;
    EXPECT_TRUE(answer.Json()["success"].asBool());
    EXPECT_EQ(answer.Json()["return_code"].asInt(), 3);
}

// These rows fix how the query is read. For a repeated name the first non-empty value wins:
// "x=1&x=2" gives "1", but "x=&x=2" gives "2". A name whose only value is empty is dropped ("a=").
// An empty name is kept ("=5"). Percent escapes and "+" pass through undecoded. A client's own
// "ip" is replaced.
INSTANTIATE_TEST_SUITE_P(
    Table, QueryForms,
    ::testing::Values(QueryCase{"act=help&x=1&x=2", R"({"act":"help","x":"1","ip":"127.0.0.1"})"},
                      QueryCase{"act=help&session=good&session=bad", R"({"act":"help","session":"good","ip":"127.0.0.1"})"},
                      QueryCase{"act=help&x=&x=2", R"({"act":"help","x":"2","ip":"127.0.0.1"})"},
                      QueryCase{"act=login&user_login=a%20b+c", R"({"act":"login","user_login":"a%20b+c","ip":"127.0.0.1"})"},
                      QueryCase{"act=help&a=&b=2", R"({"act":"help","b":"2","ip":"127.0.0.1"})"},
                      QueryCase{"act=help&=5", R"({"act":"help","":"5","ip":"127.0.0.1"})"},
                      // The client's address is the one nginx saw.
                      QueryCase{"ip=1.2.3.4&act=help", R"({"act":"help","ip":"127.0.0.1"})"}));

// Each parameter is a raw JSON body that carries comments.
class CommentedBodies : public HttpSuite, public ::testing::WithParamInterface<const char*> {};

// Comments before, inside and after the object are skipped: helmd gets what
// the object says outside them.
TEST_P(CommentedBodies, ReachHelmdWithoutTheirComments) {
    // Some bodies hide a second "act" or "x" inside a comment. Helmd still gets act "help" and x
    // "1", so nothing in a comment counts as a member.
    const HttpAnswer answer = Post("application/json", GetParam());
    EXPECT_EQ(answer.httpStatus, 200);
    EXPECT_EQ(Received(answer), Parse(R"({"act":"help","x":"1","ip":"127.0.0.1"})")) << answer.body;
    EXPECT_TRUE(answer.Json()["success"].asBool());
}

// The fifth body ends in a line comment with no newline after it. The last ends with a block
// comment spanning lines, then CRLF.
INSTANTIATE_TEST_SUITE_P(Table, CommentedBodies,
                         ::testing::Values("/* c */ {\"act\":\"help\",\"x\":\"1\"}",
                                           "// c\n{\"act\":\"help\",\"x\":\"1\"}",
                                           "{\"act\":/* c */\"help\", // c\n\"x\":\"1\"}",
                                           R"({"act":"help","x":"1" /*,"act":"login","x":"2"*/})",
                                           R"({"act":"help","x":"1"} // {"act":"login"})",
                                           "{\"act\":\"help\",\"x\":\"1\"} /* a\n b */\r\n"));

// A JSON 3.0 reaches helmd as an integer and 2.5 stays a double. Text stays text, and the "ip" in
// the body is replaced by the address nginx saw.
TEST_F(HttpSuite, JsonMembersKeepTheirKinds) {
    const HttpAnswer answer = Post("application/json", R"({"act":"help","n":3.0,"d":2.5,"s":"x","ip":"1.2.3.4"})");
    const Json::Value received = Received(answer);
    EXPECT_TRUE(received["n"].isInt64() && received["n"].asInt64() == 3) << answer.body;
    EXPECT_TRUE(!received["d"].isInt64() && received["d"].asDouble() == 2.5) << answer.body;
    EXPECT_EQ(received["s"], "x");
    EXPECT_EQ(received["ip"], "127.0.0.1");
}

// A body of about 20 KB must reach helmd whole; the echoed "pad" is compared byte for byte.
TEST_F(HttpSuite, ALongBodyIsReadWhole) {
    const std::string pad(20000, 'p');
    const HttpAnswer answer = Post("application/json", R"({"act":"help","pad":")" + pad + "\"}");
    EXPECT_EQ(Received(answer)["pad"].asString(), pad);
}

// A JSON body is recognised by its media type. Case does not matter, and parameters or spaces
// around it are allowed. Each body echoes its own Content-Type text back in "t", so a mix-up
// between loop runs would show.
TEST_F(HttpSuite, AJsonBodyIsKnownByItsMediaType) {
    for (const std::string type : {"application/json; charset=utf-8", "Application/JSON", "application/json ;charset=UTF-8",
                                   " application/json"}) {
        const HttpAnswer answer = Post(type, R"({"act":"help","t":")" + type + "\"}");
        EXPECT_EQ(answer.httpStatus, 200) << type;
        EXPECT_EQ(Received(answer)["t"], type) << answer.body;
    }
}

// The label names the generated test. A curl option starting "BODY:" is replaced by "@file" after
// the rest of the option is written to that file. logLine is text the board log must show. Status,
// code and message make up the whole expected answer.
struct RefusedCase {
    const char* label;
    std::vector<std::string> curl;  // method, header and body options
    int status;
    int code;
    const char* logLine;
    const char* message;
};

class RefusedRequests : public HttpSuite, public ::testing::WithParamInterface<RefusedCase> {};

// A request webd will not serve gets the client's error and its code, and
// reaches no command.
TEST_P(RefusedRequests, GetTheClientsErrorAndNothingIsForwarded) {
    const RefusedCase& c = GetParam();
    const size_t callsBefore = Board().Standin().Calls().size();
    const std::string file = RootPath("/tmp/refused-body");
    std::vector<std::string> options = c.curl;
    for (auto& option : options) {
        if (option.rfind("BODY:", 0) == 0) {
            WriteText(file, option.substr(5));
            option = "@" + file;
        }
    }
    // The query always asks for "help". A refusal must come from the method, media type or body,
    // not from the act.
    const HttpAnswer answer = Curl(Board().Web().Url("/api?act=help"), options);
    EXPECT_EQ(answer.httpStatus, c.status) << answer.body;
    EXPECT_EQ(answer.Header("Content-type"), "application/json");
    // The answer must be exactly these three members, and nothing echoed from the request.
    EXPECT_EQ(answer.Json(), Parse(std::string(R"({"success":false,"return_code":)") + std::to_string(c.code) +
                                   R"(,"message":")" + c.message + "\"}"))
        << answer.body;
    EXPECT_TRUE(Board().Log().WaitFor(c.logLine)) << c.logLine;
    // Some bodies carry the password "bexor". No log line may contain it, even when the request is
    // refused.
    for (const auto& line : Board().Log().Lines()) EXPECT_EQ(line.find("bexor"), std::string::npos) << line;
    EXPECT_EQ(Board().Standin().Calls().size(), callsBefore) << "nothing forwarded";
}

// A member of an unsupported kind gets HTTP 400, and a wrong media type 415. A wrong method gets
// 405 and a log line with nothing after the bar. Body-shape errors come back with HTTP 200 and
// 32796. The form_post row uses curl's -d, which sends the form media type.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedRequests,
    ::testing::Values(
        RefusedCase{"boolean_member",
                    {"-H", "Content-Type: application/json", "--data-binary",
                     R"(BODY:{"act":"login","user_login":"admin","user_password":"bexor","keep":true})"},
                    400, 32793, "UNKNOWN_JSON_BODY|unsupported members: keep", "unsupported members: keep"},
        // Not exactly one JSON object with unique names: the argument
        // error, and nothing runs.
        RefusedCase{"member_named_twice",
                    {"-H", "Content-Type: application/json", "--data-binary",
                     R"(BODY:{"act":"help","user_login":"admin","user_password":"bexor","act":"login"})"},
                    200, 32796, "ARGUMENT|JSON body names a member twice", "JSON body names a member twice"},
        RefusedCase{"text_after_the_object",
                    {"-H", "Content-Type: application/json", "--data-binary", R"(BODY:{"act":"help"} {"act":"reboot"})"},
                    200, 32796, "ARGUMENT|JSON body holds text after the object",
                    "JSON body holds text after the object"},
        // A comment ends where the parser ends it: what follows is text, and
        // it hides no second name.
        RefusedCase{"text_after_a_comment",
                    {"-H", "Content-Type: application/json", "--data-binary",
                     "BODY:{\"act\":\"help\"} // c\n{\"act\":\"login\",\"user_login\":\"admin\",\"user_password\":\"bexor\"}"},
                    200, 32796, "ARGUMENT|JSON body holds text after the object",
                    "JSON body holds text after the object"},
        RefusedCase{"member_named_twice_beside_a_comment",
                    {"-H", "Content-Type: application/json", "--data-binary",
                     R"(BODY:{"act":"help", /* c */ "act":"login","user_login":"admin","user_password":"bexor"})"},
                    200, 32796, "ARGUMENT|JSON body names a member twice", "JSON body names a member twice"},
        RefusedCase{"form_post", {"-d", "BODY:act=help"}, 415, 32792,
                    "UNKNOWN_JSON_TYPE|application/x-www-form-urlencoded", "application/x-www-form-urlencoded"},
        RefusedCase{"text_post", {"-H", "Content-Type: text/plain; charset=utf-8", "--data-binary", "BODY:{}"}, 415, 32792,
                    "UNKNOWN_JSON_TYPE|text/plain; charset=utf-8", "text/plain; charset=utf-8"},
        RefusedCase{"put", {"-X", "PUT"}, 405, 32791, "UNKNOWN_HTTP_METOD|", "PUT"},
        RefusedCase{"delete", {"-X", "DELETE"}, 405, 32791, "UNKNOWN_HTTP_METOD|", "DELETE"}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// A 405 answer names, in its Allow header, the methods served.
TEST_F(HttpSuite, MethodNotAllowedNamesTheMethodsServed) {
    EXPECT_EQ(Curl(Board().Web().Url("/api?act=help"), {"-X", "PUT"}).Header("Allow"), "GET, POST, OPTIONS");
}

// OPTIONS is answered with 200 and no body at all.
TEST_F(HttpSuite, OptionsGetsAnEmptyAnswer) {
    const HttpAnswer answer = Curl(Board().Web().Url("/api"), {"-X", "OPTIONS"});
    EXPECT_EQ(answer.httpStatus, 200);
    EXPECT_EQ(answer.body, "");
}

// A body that parses but is an array, not an object, gets 32784 with HTTP 200, unlike the refusals
// in the table.
TEST_F(HttpSuite, ATopLevelArrayGetsTheUnknownError) {
    const HttpAnswer answer = Post("application/json", "[1,2]");
    EXPECT_EQ(answer.httpStatus, 200);
    EXPECT_EQ(answer.Json()["return_code"].asInt(), 32784);
    EXPECT_FALSE(answer.Json()["success"].asBool());
}

TEST_F(HttpSuite, HelmdErrorsKeepTheirCodeAndMessage) {
    Board().Standin().SetReply("get_time", R"({"return_code":32801,"return_message":"act=get_time "})");
    const HttpAnswer answer = Get("act=get_time&session=x");
    // The reply is cleared before the checks, so a failing expectation cannot leave it in place
    // for later tests.
    Board().Standin().ClearReply("get_time");
    // Helmd's code 32801 reaches the client as it is, and its return_message becomes "message",
    // trailing space included.
    EXPECT_EQ(answer.Json(), Parse(R"({"success":false,"return_code":32801,"message":"act=get_time "})"));
}

TEST_F(HttpSuite, NoExportFileIs404WithoutBody) {
    // Helmd's 32821 for get_chunk becomes an HTTP 404 with an empty body, not a JSON error.
    Board().Standin().SetReply("get_chunk", R"({"return_code":32821})");
    const HttpAnswer answer = Get("act=get_chunk&session=x");
    Board().Standin().ClearReply("get_chunk");
    EXPECT_EQ(answer.httpStatus, 404);
    EXPECT_EQ(answer.body, "");
}

TEST_F(HttpSuite, EmptyChunkInfo) {
    Board().Standin().SetReply("get_chunk_info", R"({"return_code":327750})");  // 0x10000 + 0x40000 + 70
    const HttpAnswer answer = Get("act=get_chunk_info&session=x");
    Board().Standin().ClearReply("get_chunk_info");
    // Once the added bits are removed, helmd's 327750 reaches the client as 70. A successful
    // get_chunk_info that names no chunks still gets an empty chunk_info_list.
    EXPECT_EQ(answer.Json(), Parse(R"({"chunk_info_list":[],"return_code":70,"success":true})"));
}

// webd takes nothing over itself: the command names the body nginx stored,
// for helmd to take over once it knows the sender, and nginx removes it when
// the request ends.
TEST_F(HttpSuite, AnUploadIsNamedToHelmdAndLeavesNothingBehind) {
    // Removed first, so the later check proves that no file appears at kPostFilePath.
    std::filesystem::remove(kPostFilePath);
    // 3 MiB plus 17 bytes, a size that is not a round number of any block.
    const std::string image(3 * 1024 * 1024 + 17, 'i');
    const HttpAnswer answer = Post("application/octet-stream", image, "/api/upload?act=upgrade_firmware&session=s");
    EXPECT_EQ(answer.httpStatus, 200);
    EXPECT_EQ(Received(answer)["act"], "upgrade_firmware");
    // The command names the body under nginx's body directory. After the answer, that directory
    // must empty within 5 s.
    const std::string named = Received(answer)["upload_file"].asString();
    EXPECT_EQ(named.rfind(UploadBodyDirectory() + "/", 0), 0u) << answer.body;
    EXPECT_FALSE(std::filesystem::exists(kPostFilePath)) << "nothing staged before helmd knows the sender";
    EXPECT_TRUE(WaitUntil([] { return std::filesystem::is_empty(UploadBodyDirectory()); },
                          std::chrono::seconds(5)))
        << "nginx removes its stored body";

    // Only an upload names a body: a client's own name never reaches helmd.
    EXPECT_FALSE(Received(Get("act=help&upload_file=/etc/passwd")).isMember("upload_file"));
    // A client's own upload_file, in a query or in a JSON body, is dropped from the command.
    EXPECT_FALSE(Received(Post("application/json", R"({"act":"help","upload_file":"/etc/passwd"})")).isMember("upload_file"));
}

// An upload's command comes from its query string, read as any other.
TEST_F(HttpSuite, AnUploadsQueryKeepsTheFirstValueOfAName) {
    // The upload query repeats act and session. Helmd gets the first value of each, as with /api
    // queries.
    const HttpAnswer answer =
        Post("application/octet-stream", "an image", "/api/upload?act=upgrade_firmware&session=s&act=help&session=t");
    EXPECT_EQ(answer.httpStatus, 200);
    EXPECT_EQ(Received(answer)["act"], "upgrade_firmware") << answer.body;
    EXPECT_EQ(Received(answer)["session"], "s") << answer.body;
}

// Above the largest firmware image the board takes, nginx refuses the body.
TEST_F(HttpSuite, AnUploadAboveTheLargestImageIsRefused) {
    const size_t callsBefore = Board().Standin().Calls().size();
    const std::string image(64 * 1024 * 1024 + 1, 'i');
    EXPECT_EQ(Post("application/octet-stream", image, "/api/upload?act=upgrade_firmware&session=s").httpStatus, 413);
    EXPECT_EQ(Board().Standin().Calls().size(), callsBefore);
    EXPECT_TRUE(std::filesystem::is_empty(UploadBodyDirectory()));
}

TEST_F(HttpSuite, UploadsOnlyFromTheBodyDirectory) {
    // An existing file at kPostFilePath, checked at the end to prove no upload path wrote over it.
    WriteText(kPostFilePath, "earlier upload");
    // Through nginx outside the upload location there is no stored body.
    HttpAnswer answer = Post("application/octet-stream", "image", "/api?act=upgrade_firmware&session=s");
    // Outside /api/upload nginx passes no REQUEST_BODY_FILE, so the upgrade fails with the
    // argument error naming that parameter.
    EXPECT_EQ(answer.Json(), Parse(R"({"success":false,"return_code":32796,"message":"REQUEST_BODY_FILE"})"));
    // Straight to the FastCGI port, naming another file.
    const std::string secret = RootPath("/var/lib/vorn/users.db");
    // The forged names are an absolute path outside the body directory, a path that climbs out of
    // it with "..", and an empty name. Each must fail the same way, and the target file must
    // survive.
    for (const std::string& forged : {secret, UploadBodyDirectory() + "/../../vorn/users.db", std::string("")}) {
        // Talking FastCGI straight to webd's port skips nginx, so these parameters arrive exactly
        // as set here.
        const std::string raw = FastCgiExchange(Board().WebdProcess().Port(), {{"REQUEST_METHOD", "POST"},
                                                        {"CONTENT_TYPE", "application/octet-stream"},
                                                        {"REQUEST_BODY_FILE", forged},
                                                        {"QUERY_STRING", "act=upgrade_firmware&session=s"},
                                                        {"REMOTE_ADDR", "127.0.0.1"}});
        // The raw answer is searched with webd's own JSON spacing, ' : ' between name and value.
        EXPECT_NE(raw.find("\"message\" : \"REQUEST_BODY_FILE\""), std::string::npos) << forged << "\n" << raw;
    }
    EXPECT_TRUE(std::filesystem::exists(secret));
    EXPECT_EQ(ReadText(kPostFilePath), "earlier upload");
    // A link inside the body directory is refused as well.
    const std::string link = UploadBodyDirectory() + "/0000000001";
    std::filesystem::create_symlink(secret, link);
    const std::string raw = FastCgiExchange(Board().WebdProcess().Port(), {{"REQUEST_METHOD", "POST"},
                                                    {"CONTENT_TYPE", "application/octet-stream"},
                                                    {"REQUEST_BODY_FILE", link},
                                                    {"QUERY_STRING", "act=upgrade_firmware"},
                                                    {"REMOTE_ADDR", "127.0.0.1"}});
    // The link is removed before the checks, so later tests that expect an empty body directory
    // are not affected.
    std::filesystem::remove(link);
    EXPECT_NE(raw.find("\"message\" : \"REQUEST_BODY_FILE\""), std::string::npos) << raw;
    EXPECT_EQ(ReadText(kPostFilePath), "earlier upload");
}

TEST_F(HttpSuite, ForgedOrMissingBodyLengthsStraightToFastCgi) {
    // POST parameters without CONTENT_LENGTH. The lambda below copies them and adds a given
    // length.
    const std::map<std::string, std::string> post{
        {"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "application/json"}, {"REMOTE_ADDR", "127.0.0.1"}};
    auto with = [&](const std::string& length) {
        auto params = post;
        params["CONTENT_LENGTH"] = length;
        return params;
    };
    const std::string body = R"({"act":"help","n":1})";
    // No CONTENT_LENGTH: the body is read to its end.
    EXPECT_NE(FastCgiExchange(Board().WebdProcess().Port(), post, body).find("\"n\" : 1"), std::string::npos);
    // The rows are a length far above the limit, 2^64 (beyond 64 bits), a negative value and text.
    // Each must give 32793.
    for (const std::string length : {"1000000000000", "18446744073709551616", "-5", "x"}) {
        const std::string raw = FastCgiExchange(Board().WebdProcess().Port(), with(length), body);
        EXPECT_NE(raw.find("\"return_code\" : 32793"), std::string::npos) << length << "\n" << raw;
    }
    // A length shorter than the body: only that much is read.
    const std::string raw = FastCgiExchange(Board().WebdProcess().Port(), with("14"), R"({"act":"help"} and more)");
    EXPECT_NE(raw.find("\"act\" : \"help\""), std::string::npos) << raw;
    // Through nginx a body above 1 MiB never reaches webd.
    EXPECT_EQ(Post("application/json", std::string(1024 * 1024 + 1, ' ')).httpStatus, 413);
    EXPECT_EQ(Get("act=help").httpStatus, 200) << "webd still serves";
}

TEST_F(HttpSuite, ParallelCommandsNeverOverlapAtHelmd) {
    constexpr int kClients = 3;
    std::filesystem::remove(Board().Standin().LogPath());
    std::vector<std::future<HttpAnswer>> answers;
    for (int i = 0; i < kClients; ++i) {
        answers.push_back(std::async(std::launch::async, [i] { return Get("act=help&delay_ms=400&i=" + std::to_string(i)); }));
    }
    for (int i = 0; i < kClients; ++i) {
        const HttpAnswer answer = answers[i].get();
        // The i echoed in each reply must be the client's own, so replies are never swapped
        // between clients.
        EXPECT_EQ(Received(answer)["i"].asString(), std::to_string(i)) << "each client gets its own reply";
    }
    const auto calls = Board().Standin().Calls();
    ASSERT_EQ(calls.size(), static_cast<size_t>(kClients));
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].inFlight, 1) << calls[i].request;
        if (i > 0) {
            // Each call arrives at least 390 ms after the one before, 10 ms short of the 400 ms
            // delay to allow for timing slack.
            EXPECT_GE(calls[i].receivedMs - calls[i - 1].receivedMs, 390) << "sent only after the reply before";
        }
    }
}

}  // namespace
