// URL helpers: splitting, building (IPv6 brackets, the "fld" scheme) and the probe.
#include <string>

#include <gtest/gtest.h>

#include "kovacredential/cred_request.h"
#include "kovacredential/cred_request_util.h"
#include "platform/kova_log.h"
#include "simlib/loopback_server.h"
#include "support/interpose.h"

namespace {

using KOVA::CredRequestUtil;

// Every way a text is split: schemes and default ports, bracketed IPv6, no scheme, the
// case-sensitive prefix, the last colon winning, a query without a path, an unclosed bracket
// (which fails after the scheme's defaults were set), and an empty text, which leaves the
// outputs untouched.
TEST(ParseURL, SplitsEveryForm) {
    const struct {
        const char *url;
        bool ok;
        const char *scheme, *host, *port;
    } cases[] = {
        {"http://nas.example/webapi/query.cgi?x=1", true, "http", "nas.example", "80"},
        {"https://nas.example:5001/", true, "https", "nas.example", "5001"},
        {"https://nas.example", true, "https", "nas.example", "443"},
        {"https://[fe80::1]:5001/webapi", true, "https", "[fe80::1]", "5001"},
        {"http://[::1]/x", true, "http", "[::1]", "80"},
        {"https://[fe80::1", false, "https", "", "443"},
        {"nas.local", true, "http", "nas.local", "80"},
        {"nas.local:", true, "http", "nas.local", ""},
        {"HTTPS://h/", true, "http", "HTTPS", ""},
        {"http://u:p@h:81/", true, "http", "u:p@h", "81"},
        {"host?x=1", true, "http", "host?x=1", "80"},
        {"", false, "s?", "h?", "p?"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        std::string scheme = "s?", host = "h?", port = "p?";
        EXPECT_EQ(CredRequestUtil::ParseURL(c.url, scheme, host, port), c.ok);
        EXPECT_EQ(scheme + " " + host + " " + port,
                  std::string(c.scheme) + " " + c.host + " " + c.port);
    }
}

// The port is always written, only IPv6 literals are bracketed, and "fld" (in lower case only)
// means HTTPS below "/direct".
TEST(GetURL, BuildsEveryForm) {
    const struct {
        const char *scheme, *host;
        int port;
        const char *path, *url;
    } cases[] = {
        {"https", "a.b", 443, "webapi/query.cgi", "https://a.b:443/webapi/query.cgi"},
        {"http", "10.0.0.1", 5000, "/x", "http://10.0.0.1:5000//x"},
        {"fld", "1.2.3.4", 443, "webapi/auth.cgi", "https://1.2.3.4:443/direct/webapi/auth.cgi"},
        {"FLD", "h", 1, "p", "FLD://h:1/p"},
        {"http", "::1", 5000, "x", "http://[::1]:5000/x"},
        {"https", "fe80::1%eth0", 5001, "", "https://[fe80::1%eth0]:5001/"},
        {"http", "nas.local", 80, "", "http://nas.local:80/"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CredRequestUtil::GetURL(c.scheme, c.host, c.port, c.path), c.url);
    }
    KOVA::CredRequest req;
    ASSERT_TRUE(req.SetURL("http", "::1", 5000, "webapi/query.cgi"));
    EXPECT_EQ(req.GetURL(), "http://[::1]:5000/webapi/query.cgi");
}

// What a log record shows of a URL: the password of the user information, which ends at the
// last '@' (so a password with an unencoded '#', '/' or '?' is hidden whole, and an '@' further
// on hides more, never less), and the values of the secret parameters of query and fragment.
TEST(UrlForLog, HidesPasswordsAndSecretParameters) {
    const std::pair<const char *, const char *> cases[] = {
        {"https://admin:S3cret@nas:5001/webapi/x?a=b", "https://admin:***@nas:5001/webapi/x?a=b"},
        {"u:p:q@h", "u:***@h"},
        {"http://admin@nas/", "http://admin@nas/"},
        {"http://[::1]:80/", "http://[::1]:80/"},
        {"", ""},
        {"http://admin:PW#USER@127.0.0.1:1/x", "http://admin:***@127.0.0.1:1/x"},
        {"http://admin:PW/USER@127.0.0.1:1/x", "http://admin:***@127.0.0.1:1/x"},
        {"http://admin:PW?USER@127.0.0.1:1/x?a=1", "http://admin:***@127.0.0.1:1/x?a=1"},
        {"http://a:b@c@h/", "http://a:***@h/"},
        {"http://nas:5000/a:b@c", "http://nas:***@c"},
        {"http://127.0.0.1:1/x?_sid=S1D&KovaToken=T0K&passwd=PW&account=admin",
         "http://127.0.0.1:1/x?_sid=***&KovaToken=***&passwd=***&account=admin"},
        {"http://h/x#password=PW&token=T&v=1", "http://h/x#password=***&token=***&v=1"},
        {"http://h/x?%5Fsid=S&PASSWORD=P&otp_code=123456&sid=",
         "http://h/x?%5Fsid=***&PASSWORD=***&otp_code=***&sid="},
        {"http://h/x?sidebar=1&mypasswd=2&_sid", "http://h/x?sidebar=1&mypasswd=2&_sid"},
        {"https://u:p@h/x?a=1;access_token=A?csrf_token=C#_sid=S",
         "https://u:***@h/x?a=1;access_token=***?csrf_token=***#_sid=***"},
        {"http://nas/x?mail=a@b&_sid=S", "http://nas/x?mail=a@b&_sid=***"},
        {"nas/x?next=http://h&_sid=S", "nas/x?next=http://h&_sid=***"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kova::UrlForLog(c.first), c.second) << c.first;
    }
}

// The probe answers through the static error; CredRequest::isURLValid is the same probe.
TEST(TestURL, AnsweringServerAndFailures) {
    kovasim::LoopbackServer server;
    server.Route("GET", "/ok", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("pong", "text/plain");
    });
    ASSERT_TRUE(server.Start());
    kova_test::ClearLog();
    CredRequestUtil::m_errCode = 0;
    EXPECT_TRUE(CredRequestUtil::TestURL(server.BaseUrl() + "/ok"));
    EXPECT_EQ(CredRequestUtil::m_errCode, 0);
    EXPECT_EQ(server.CountPath("/ok"), 1u);

    EXPECT_FALSE(CredRequestUtil::TestURL(server.BaseUrl() + "/missing"));
    EXPECT_EQ(CredRequestUtil::m_errCode, KOVA::CRED_REQ_ERR_QUERY_FAIL);
    EXPECT_TRUE(kova_test::LogHas("cred_request_util:"));
    EXPECT_TRUE(kova_test::LogHas("Cred Error:[" + server.BaseUrl() + "/missing][14]"))
        << kova_test::LogDump();
    // The record hides a password (one with a '#' whole) and the secret parameters.
    std::string secret = server.BaseUrl() + "/missing?_sid=SID1&KovaToken=TOK1&passwd=PW1";
    secret.insert(secret.find("://") + 3, "probe:S3#cret@");
    EXPECT_FALSE(CredRequestUtil::TestURL(secret));
    EXPECT_TRUE(kova_test::LogHas("Cred Error:[http://probe:***@" + server.BaseUrl().substr(7) +
                                  "/missing?_sid=***&KovaToken=***&passwd=***]"))
        << kova_test::LogDump();
    for (const char *leak : {"SID1", "TOK1", "PW1", "S3#cret"}) {
        EXPECT_FALSE(kova_test::LogHas(leak)) << leak;
    }

    CredRequestUtil::m_errCode = 0;
    EXPECT_FALSE(CredRequestUtil::TestURL(""));
    EXPECT_EQ(CredRequestUtil::m_errCode, KOVA::CRED_REQ_ERR_QUERY_FAIL);

    KOVA::CredRequest req;
    CredRequestUtil::m_errCode = 0;
    EXPECT_TRUE(req.isURLValid(server.BaseUrl() + "/ok"));
    EXPECT_FALSE(req.isURLValid(server.BaseUrl() + "/missing"));
    EXPECT_EQ(CredRequestUtil::m_errCode, KOVA::CRED_REQ_ERR_QUERY_FAIL);
    EXPECT_EQ(server.CountPath("/ok"), 2u);
}

}  // namespace
