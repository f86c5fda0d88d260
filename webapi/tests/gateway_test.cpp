// One request through the gateway with helmd played by a function: what is
// forwarded, and the answer written back.
#include <gtest/gtest.h>

#include <json/json.h>

#include "common/constants.h"
#include "common/errors.h"
#include "common/testing/log_capture.h"
#include "common/testing/variant_printer.h"
#include "exchange_doubles.h"
#include "webapi/gateway.h"

using namespace vorn;
using webd_test::MemoryOutput;
using webd_test::TableRequest;

namespace {

// Stands in for helmd with a lambda. Each command map the gateway would send is appended to
// forwarded_, and reply_ is handed back as helmd's answer. So a test sets reply_ before a request
// and inspects forwarded_ and the written text afterwards.
class GatewayTest : public ::testing::Test {
protected:
    // gateway_ is declared after registry_, reply_ and forwarded_, so all three are already
    // constructed when the gateway is built with registry_ and a lambda that reaches the other two
    // through this.
    GatewayTest()
        : gateway_(
              [this](const Variant& request) {
                  forwarded_.push_back(request);
                  // The lambda's return type is deduced as a Variant, so each call returns a copy
                  // of reply_ as it is at that moment; reassigning reply_ between requests changes
                  // only the next answer.
                  return reply_;
              },
              registry_) {}

    // Serves one CGI-style request made of an environment table and a body, and returns everything
    // the gateway wrote, headers included. REMOTE_ADDR is added with emplace, so a caller's own
    // entry would win. A test that needs no address must build a TableRequest itself.
    std::string Serve(std::map<std::string, std::string> params, std::string body = {}) {
        params.emplace("REMOTE_ADDR", "127.0.0.1");
        TableRequest request(std::move(params), std::move(body));
        MemoryOutput out;
        gateway_.Serve(request, out);
        return out.text;
    }
    // A GET carries its command only in QUERY_STRING. For example, "act=help" is forwarded as a
    // map holding act plus the ip the gateway adds.
    std::string Get(const std::string& query) { return Serve({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}}); }
    // CONTENT_LENGTH is derived from the body's real size, so the declared and sent lengths agree.
    // Because emplace keeps existing keys, a caller's extra entries override the method, type or
    // length.
    std::string PostJson(const std::string& body, std::map<std::string, std::string> extra = {}) {
        extra.emplace("REQUEST_METHOD", "POST");
        extra.emplace("CONTENT_TYPE", "application/json");
        extra.emplace("CONTENT_LENGTH", std::to_string(body.size()));
        return Serve(std::move(extra), body);
    }

    // Returns what follows the first CRLF CRLF. For example, "A: b\r\n\r\n{}" yields "{}". An
    // answer with no blank line yields an empty string.
    static std::string RenderedBody(const std::string& answer) {
        const auto end = answer.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : answer.substr(end + 4);
    }
    // The JSON document of an answer.
    static Json::Value Document(const std::string& answer) {
        Json::Value root;
        // A failed parse is not checked and leaves root null. A member read from a bad answer is
        // then null, with asInt giving 0 and asString giving "", so the test fails on the value
        // instead of throwing.
        Json::Reader().parse(RenderedBody(answer), root);
        return root;
    }

    ExportRegistry registry_;
    // helmd's codes carry 0x10000 above the command id. The tests expect the rendered document to
    // show only the bare id: 0x10000 + OK_API_GET_HELP appears as OK_API_GET_HELP.
    Variant reply_ = MapVariant{{kReturnCode, 0x10000LL + OK_API_GET_HELP}};
    std::vector<Variant> forwarded_;
    Gateway gateway_;
};

TEST_F(GatewayTest, AGetQueryIsTheCommandWithTheClientsAddress) {
    const std::string answer = Get("act=help&ip=1.2.3.4&x=1");
    ASSERT_EQ(forwarded_.size(), 1u);
    // The address the web server saw, not the one the request claims.
    EXPECT_EQ(forwarded_[0], Variant(MapVariant{{"act", "help"}, {"ip", "127.0.0.1"}, {"x", "1"}}));
    // The expected header block is rebuilt from the measured body, so Content-length must equal
    // the exact byte count after the blank line.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n\r\n") + 4),
              "Content-type: application/json\r\nContent-length: " +
                  std::to_string(answer.size() - answer.find("\r\n\r\n") - 4) + "\r\n\r\n");
    EXPECT_EQ(Document(answer)["return_code"].asInt(), OK_API_GET_HELP);
    EXPECT_TRUE(Document(answer)["success"].asBool());
}

TEST_F(GatewayTest, SuccessRepliesCarryTheBareIdAndGetAllInfoNamesTheGateway) {
    reply_ = MapVariant{{kReturnCode, 0x10000LL + OK_API_GET_ALL_INFO}, {"helmd", "helmd, ver=5.2.557"}};
    const Json::Value document = Document(Get("act=get_all_info&session=s"));
    EXPECT_EQ(document["return_code"].asInt(), OK_API_GET_ALL_INFO);
    // The gateway adds its own version member for get_all_info, while helmd's member passes
    // through unchanged.
    EXPECT_EQ(document["webd"].asString(), "webd, ver=5.2.557");
    EXPECT_EQ(document["helmd"].asString(), "helmd, ver=5.2.557");
}

TEST_F(GatewayTest, ErrorRepliesCarryTheLow16BitsAndTheMessage) {
    // The document keeps only the low 16 bits of the error code (32801 for LOGIN), and the message
    // exactly as given, trailing space included.
    reply_ = ErrorDetails(LOGIN, "act=get_time ");
    Json::Value document = Document(Get("act=get_time"));
    EXPECT_FALSE(document["success"].asBool());
    EXPECT_EQ(document["return_code"].asInt(), 32801);
    EXPECT_EQ(document["message"].asString(), "act=get_time ");
    reply_ = ErrorDetails(NO_FUNCTION);
    // An error built without a message renders an empty message text.
    EXPECT_EQ(Document(Get("act=x"))["message"].asString(), "");
}

TEST_F(GatewayTest, NoExportFileIsA404WithoutBody) {
    reply_ = ErrorDetails(NO_EXPORT_FILE);
    // This one reply is answered as a failed download, not a JSON error: octet-stream type, a 404
    // status and nothing after the blank line.
    EXPECT_EQ(Get("act=get_chunk"), "Content-type: application/octet-stream\r\nStatus: 404 Not Found\r\n\r\n");
}

TEST_F(GatewayTest, AReplyWithoutReturnCodeGetsTheUnknownError) {
    // A map lacking kReturnCode is answered as the unknown error 32784, and its message starts
    // with "return_code ". rfind with position 0 is a prefix test.
    reply_ = MapVariant{{"x", "1"}};
    const Json::Value document = Document(Get("act=help"));
    EXPECT_EQ(document["return_code"].asInt(), 32784);
    EXPECT_EQ(document["message"].asString().rfind("return_code ", 0), 0u);
}

TEST_F(GatewayTest, EmptyChunkInfoIsAnEmptyList) {
    // The list flag makes the gateway add chunk_info_list from its registry, which is empty here.
    // The exact text pins the writer's layout: three-space indent, keys in sorted order, and a
    // closing newline.
    reply_ = MapVariant{{kReturnCode, 0x10000LL + kExportListFlag + OK_API_GET_CHUNK_INFO}};
    EXPECT_EQ(RenderedBody(Get("act=get_chunk_info&session=s")),
              "{\n   \"chunk_info_list\" : [],\n   \"return_code\" : 70,\n   \"success\" : true\n}\n");
}

TEST_F(GatewayTest, ChunkInfoListsOnlyTheCallersDownloadWithItsSessionAsText) {
    std::string refusal;
    const std::string mine = "12e45678901234567890123456789012";
    // refusal is an out-parameter this test never reads. Two downloads are registered, and only
    // the one whose id equals the request's session parameter is listed.
    registry_.Register(mine, 9, 4096, refusal);
    registry_.Register("00000000000000000000000000000002", 10, 8192, refusal);
    reply_ = MapVariant{{kReturnCode, 0x10000LL + kExportListFlag + OK_API_GET_CHUNK_INFO}};
    const Json::Value list = Document(Get("act=get_chunk_info&session=" + mine))["chunk_info_list"];
    ASSERT_EQ(list.size(), 1u);
    // The session comes back as a JSON string, while the id and sizes come back as 64-bit
    // integers. The send count is 0 because nothing has been sent for this download.
    EXPECT_EQ(list[0]["session"], Json::Value(mine));
    EXPECT_EQ(list[0]["chunk_id"], Json::Value(Json::Int64(9)));
    EXPECT_EQ(list[0]["chunk_total_size"], Json::Value(Json::Int64(4096)));
    EXPECT_EQ(list[0]["chunk_send_size"], Json::Value(Json::Int64(0)));
}

TEST_F(GatewayTest, LogoutStopChunkExportAndLoginStopTheSessionsDownload) {
    // Each case pairs a success code with the reply member naming the session whose download must
    // stop: session for logout and stop_chunk_export, last session for login.
    const struct {
        long long code;
        std::string key;
    } cases[] = {{OK_API_LOGOUT, kSession}, {OK_API_STOP_CHUNK_EXPORT, kSession}, {OK_API_LOGIN, kLastSession}};
    for (const auto& item : cases) {
        std::string refusal;
        // The download is registered again on every pass, so each case starts with one under "old"
        // and must leave the registry at zero.
        registry_.Register("old", 1, 10, refusal);
        reply_ = MapVariant{{kReturnCode, 0x10000LL + item.code}, {item.key, "old"}};
        Get("act=x&session=old");
        // The code is streamed so that a failure names the case it came from.
        EXPECT_EQ(registry_.Size(), 0u) << item.code;
    }
}

TEST_F(GatewayTest, JsonMembersKeepTheirKinds) {
    // Whole JSON numbers such as 3.0 are forwarded as 64-bit integers and fractional ones as
    // doubles. The expected map is written in key order, with ip added as for a GET.
    PostJson(R"({"act":"help","n":3.0,"d":2.5,"s":"x"})");
    ASSERT_EQ(forwarded_.size(), 1u);
    EXPECT_EQ(forwarded_[0], Variant(MapVariant{{"act", "help"}, {"d", 2.5}, {"ip", "127.0.0.1"}, {"n", 3LL}, {"s", "x"}}));
}

TEST_F(GatewayTest, AnUnsupportedMemberIsRefusedAndLoggedByNameOnly) {
    LogCapture log;
    // The single unsupported member keep makes the whole body refused with 400, and nothing is
    // forwarded. The checks below confirm the password value shows up neither in the answer nor in
    // any captured log line, only the member's name.
    const std::string answer = PostJson(R"({"act":"login","user_login":"admin","user_password":"bexor","keep":true})");
    EXPECT_EQ(answer.rfind("Status: 400 Bad Request\r\nContent-type: application/json\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.find("bexor"), std::string::npos) << answer;
    EXPECT_TRUE(forwarded_.empty());
    EXPECT_TRUE(log.Contains("UNKNOWN_JSON_BODY|unsupported members: keep"));
    for (const auto& line : log.Texts()) EXPECT_EQ(line.find("bexor"), std::string::npos) << line;
}

// The bus would carry the text cut at its NUL byte.
TEST_F(GatewayTest, ATextWithANulByteIsRefusedByItsKey) {
    // The second case puts the NUL in a key. std::string("a\0b", 3) keeps the byte a plain literal
    // would stop at, so the expected message is the full three-byte key.
    const struct {
        std::string body;
        std::string key;
    } cases[] = {{R"({"act":"set_info","device_description":"A\u0000B"})", "device_description"},
                 {R"({"act":"set_info","a\u0000b":"1"})", std::string("a\0b", 3)}};
    for (const auto& c : cases) {
        const Json::Value document = Document(PostJson(c.body));
        // ARGUMENT & 0xFFFF is the low-16-bit form the document carries.
        EXPECT_EQ(document["return_code"].asInt(), ARGUMENT & 0xFFFF) << c.body;
        EXPECT_EQ(document["message"].asString(), c.key) << c.body;
    }
    EXPECT_TRUE(forwarded_.empty());
}

TEST_F(GatewayTest, ATopLevelArrayGetsTheUnknownError) {
    // An array cannot become a command map, so it gets the unknown error and nothing is forwarded.
    EXPECT_EQ(Document(PostJson("[1,2]"))["return_code"].asInt(), 32784);
    EXPECT_TRUE(forwarded_.empty());
}

TEST_F(GatewayTest, BodySizesFromMissingToForged) {
    const std::string body = R"({"act":"help"})";
    const Variant help = MapVariant{{"act", "help"}, {"ip", "127.0.0.1"}};
    // No CONTENT_LENGTH at all: the body is read to its end.
    Serve({{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "application/json"}}, body);
    ASSERT_EQ(forwarded_.size(), 1u);
    EXPECT_EQ(forwarded_[0], help);
    // An empty one: no body.
    Serve({{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "application/json"}, {"CONTENT_LENGTH", ""}}, body);
    // An empty CONTENT_LENGTH means no body is read, so the forwarded map holds only the added ip.
    EXPECT_EQ(forwarded_.back(), Variant(MapVariant{{"ip", "127.0.0.1"}}));

    // The first two lengths exceed kMaxJsonBody (1048576); 1048577 is one byte over. The others do
    // not parse as a usable length: too many digits, a sign, or trailing letters.
    const struct {
        std::string length;
        std::string message;
    } refused[] = {{"1000000000000", "Request body larger than 1048576 bytes"},
                   {"1048577", "Request body larger than 1048576 bytes"},
                   {"99999999999999999999999", "Bad CONTENT_LENGTH"},
                   {"-1", "Bad CONTENT_LENGTH"},
                   {"12abc", "Bad CONTENT_LENGTH"}};
    for (const auto& item : refused) {
        // The request is built here instead of through Serve so the test keeps it and can ask
        // BodyRead. A refused length must be decided before any byte is consumed.
        TableRequest request({{"REQUEST_METHOD", "POST"},
                              {"CONTENT_TYPE", "application/json"},
                              {"CONTENT_LENGTH", item.length},
                              {"REMOTE_ADDR", "127.0.0.1"}},
                             body);
        MemoryOutput out;
        gateway_.Serve(request, out);
        const Json::Value document = Document(out.text);
        EXPECT_EQ(document["return_code"].asInt(), UNKNOWN_JSON_BODY & 0xFFFF) << item.length;
        EXPECT_EQ(document["message"].asString(), item.message) << item.length;
        EXPECT_EQ(request.BodyRead(), 0u) << "nothing read for a refused length";
    }
    // A body longer than the cap without a length.
    Serve({{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "application/json"}},
          std::string(Gateway::kMaxJsonBody + 10, ' '));
    // An oversized body without a length is not forwarded, so the count stays at the two earlier
    // calls.
    EXPECT_EQ(forwarded_.size(), 2u);
}

TEST_F(GatewayTest, OtherContentTypesAndMethodsGetTheClientsError) {
    LogCapture log;
    // A POST in another media type gets 415 with a JSON document, and the log line names the type
    // that was sent.
    const std::string type = Serve({{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "text/plain"}}, "{}");
    EXPECT_EQ(type.rfind("Status: 415 Unsupported Media Type\r\n", 0), 0u) << type;
    EXPECT_EQ(Document(type)["return_code"].asInt(), UNKNOWN_JSON_TYPE & 0xFFFF);
    EXPECT_TRUE(log.Contains("UNKNOWN_JSON_TYPE|text/plain"));
    const std::string method = Serve({{"REQUEST_METHOD", "PUT"}});
    // Other methods get 405 with an Allow header listing the three accepted methods.
    EXPECT_EQ(method.rfind("Status: 405 Method Not Allowed\r\nAllow: GET, POST, OPTIONS\r\n", 0), 0u) << method;
    EXPECT_TRUE(log.Contains("UNKNOWN_HTTP_METOD|"));
    // OPTIONS is answered with an empty header block and nothing more.
    EXPECT_EQ(Serve({{"REQUEST_METHOD", "OPTIONS"}}), "\r\n");
    EXPECT_TRUE(forwarded_.empty());
    // The media type decides, its parameters aside, in any letter case.
    Serve({{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "Application/JSON; charset=utf-8"}}, R"({"act":"help"})");
    // A mixed-case type with a charset parameter is still JSON and gets forwarded.
    EXPECT_EQ(forwarded_.size(), 1u);
}

TEST_F(GatewayTest, MissingParametersGetTheUnknownError) {
    // Each missing CGI parameter is reported with its name as the message.
    EXPECT_EQ(Document(Serve({{"QUERY_STRING", "act=help"}}))["message"].asString(), "REQUEST_METHOD");
    EXPECT_EQ(Document(Serve({{"REQUEST_METHOD", "GET"}}))["message"].asString(), "QUERY_STRING");
    // Built without Serve, because Serve always adds REMOTE_ADDR.
    TableRequest noAddress(std::map<std::string, std::string>{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "act=help"}});
    MemoryOutput out;
    gateway_.Serve(noAddress, out);
    EXPECT_EQ(Document(out.text)["message"].asString(), "REMOTE_ADDR");
    EXPECT_TRUE(forwarded_.empty());
}

TEST_F(GatewayTest, AnUploadOutsideTheBodyDirectoryIsRefused) {
    // The body file lies outside the upload body directory. The request is refused as an argument
    // error naming REQUEST_BODY_FILE, and nothing is forwarded.
    const std::string answer = Serve({{"REQUEST_METHOD", "POST"},
                                      {"CONTENT_TYPE", "application/octet-stream"},
                                      {"REQUEST_BODY_FILE", "/etc/passwd"},
                                      {"QUERY_STRING", "act=upgrade_firmware"}});
    EXPECT_EQ(Document(answer)["return_code"].asInt(), ARGUMENT & 0xFFFF);
    EXPECT_EQ(Document(answer)["message"].asString(), "REQUEST_BODY_FILE");
    EXPECT_TRUE(forwarded_.empty());
}

}  // namespace
