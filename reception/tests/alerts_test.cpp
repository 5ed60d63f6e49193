// Alerts: the chain's decisions over time, contact checks, masking, the
// retry schedule and the message texts; then the chain in this process
// against a loopback webhook, with the reply link and the desk's state.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "alerts/alert_messages.h"
#include "alerts/mail_message.h"
#include "alerts/reply_links.h"
#include "alerts/alert_options.h"
#include "alerts/alert_policy.h"
#include "alerts/alert_setup.h"
#include "alerts/alert_worker.h"
#include "metrics/metrics.h"
#include "commands/config_file.h"
#include "store/database.h"
#include "store/notifications.h"
#include "store/staff.h"
#include "store/schema.h"
#include "store/clock.h"
#include "rules/validation.h"
#include "loopback_server.h"
#include "commands/options.h"
#include "store/outbox.h"
#include "reception_test_support.h"
#include "desk/staff_import.h"
#include "commands/start_checks.h"
#include "http/access_log.h"
#include "text/code_page.h"
#include "text/utf8.h"

#include <sodium.h>

namespace {

using nlohmann::json;
constexpr std::int64_t s = 1000;

struct ChainCase {
  const char* name;
  GuestTimes guest;
  ChainProgress progress;
  std::int64_t now;
  std::vector<AlertStep> due;
};

TEST(AlertPolicy, ChainDecisionsOverTime) {
  const FrontDeskPolicy policy{60 * s, 300 * s, 30};
  const std::int64_t t = 1000000 * s;  // the announcement
  const std::optional<std::int64_t> none;
  const ChainCase cases[] = {
      {"host polling, guest just announced", {t, none, none, t - 5 * s, none}, {}, t + 1 * s, {}},
      {"host offline when announced", {t, none, none, t - 31 * s, none}, {}, t, {AlertStep::host}},
      {"host never polled", {t, none, none, none, none}, {}, t, {AlertStep::host}},
      {"unseen at the escalation time, not before", {t, none, none, t - 1 * s, none}, {}, t + 60 * s, {}},
      {"unseen past the escalation time", {t, none, none, t - 1 * s, none}, {}, t + 61 * s, {AlertStep::host}},
      {"host step once", {t, none, none, none, none}, {true, false}, t + 61 * s, {}},
      {"on screen: no host step, team after 300 s from delivery",
       {t, t + 10 * s, none, t + 10 * s, none}, {}, t + 305 * s, {}},
      {"on screen, past 300 s", {t, t + 10 * s, none, t + 10 * s, none}, {}, t + 311 * s, {AlertStep::team}},
      {"never on screen: team 300 s after the announcement", {t, none, none, none, none}, {true, false}, t + 301 * s,
       {AlertStep::team}},
      {"both due at once, host first", {t, none, none, none, none}, {}, t + 301 * s, {AlertStep::host, AlertStep::team}},
      {"team step once", {t, none, none, none, none}, {true, true}, t + 900 * s, {}},
      {"acknowledged: nothing", {t, none, t + 2 * s, none, none}, {}, t + 900 * s, {}},
      {"notifier offline, the host's page open", {t, none, none, none, t + 40 * s}, {}, t + 1 * s, {}},
      {"notifier offline, the page closed since", {t, none, none, none, t - 1 * s}, {}, t, {AlertStep::host}},
      {"the page open but the guest not on it past the escalation time", {t, none, none, t - 1 * s, t + 100 * s}, {},
       t + 61 * s, {AlertStep::host}},
  };
  for (const ChainCase& c : cases) EXPECT_EQ(dueSteps(c.guest, c.progress, c.now, policy), c.due) << c.name;
}

TEST(AlertPolicy, ContactChecksAndMasking) {
  const std::pair<std::string, bool> emails[] = {
      {"", true}, {"anna@example.com", true}, {"a.b+c@sub.example.org", true},
      {"anna", false}, {"@example.com", false}, {"anna@", false}, {"an na@example.com", false},
      {"anna@exa\tmple.com", false}, {"a@b@c", false}, {"Anna <anna@example.com>", false},
      {"anna@example.com\r\nBcc: x@y", false}, {std::string(243, 'a') + "@example.com", false},
      {std::string(242, 'a') + "@example.com", true}};
  for (const auto& [address, ok] : emails) EXPECT_EQ(checkEmail(address).empty(), ok) << address;
  const std::pair<std::string, bool> urls[] = {
      {"", true}, {"https://push.example.com/topic/abc", true}, {"http://127.0.0.1:8080/hook", true},
      {"ftp://example.com/", false}, {"file:///etc/passwd", false}, {"https://", false}, {"https:///path", false},
      {"https://example.com/a b", false}, {"javascript:alert(1)", false}, {"HTTPS://example.com", false},
      {"https://example.com/" + std::string(2028, 'x'), true}, {"https://example.com/" + std::string(2029, 'x'), false}};
  for (const auto& [url, ok] : urls) EXPECT_EQ(checkAlertUrl(url).empty(), ok) << url;
  const std::pair<const char*, const char*> masked[] = {
      {"https://user:secret@hooks.example.com:8443/services/T0/B1/XYZ?token=1", "https://hooks.example.com:8443"},
      {"http://push.example.com/topic-secret", "http://push.example.com"},
      {"smtp://mail.example.com:587", "smtp://mail.example.com:587"},
      {"anna.mueller@example.com", "…@example.com"},
      {"no-at-sign", "…"}};
  for (const auto& [target, shown] : masked) EXPECT_EQ(maskedTarget(target), shown) << target;
}

TEST(AlertPolicy, RetrySchedule) {
  const std::int64_t now = 5000 * s;
  auto http = [](long status, std::optional<std::int64_t> retryAfter = std::nullopt) {
    return SendOutcome{false, false, false, status, retryAfter, ""};
  };
  const SendOutcome refused{false, false, true, 0, std::nullopt, "Couldn't connect"};
  EXPECT_EQ(retryAt(refused, 1, now), now + 5 * s);
  EXPECT_EQ(retryAt(http(500), 2, now), now + 30 * s);
  EXPECT_EQ(retryAt(http(503), 3, now), now + 120 * s);
  EXPECT_EQ(retryAt(http(503), 4, now), std::nullopt) << "three retries, then final";
  EXPECT_EQ(retryAt(http(429, 60), 1, now), now + 60 * s) << "a later Retry-After wins";
  EXPECT_EQ(retryAt(http(429, 1), 2, now), now + 30 * s) << "an earlier one does not";
  EXPECT_EQ(retryAt(http(503, 999999), 1, now), now + 3600 * s) << "capped at an hour";
  for (long final : {400L, 401L, 403L, 404L, 410L}) EXPECT_EQ(retryAt(http(final), 1, now), std::nullopt) << final;
  EXPECT_EQ(retryAt(SendOutcome{true, false, false, 200, std::nullopt, ""}, 1, now), std::nullopt);
  // Mail reply codes: 4xx is transient, 5xx permanent.
  EXPECT_EQ(retryAt(SendOutcome{false, true, false, 451, std::nullopt, ""}, 1, now), now + 5 * s);
  EXPECT_EQ(retryAt(SendOutcome{false, true, false, 550, std::nullopt, ""}, 1, now), std::nullopt);
}

TEST(AlertMessages, WebhookBodyAndMailHeaders) {
  setenv("TZ", "CET-1", 1);
  tzset();
  AlertFacts facts{AlertStep::host, "Zoë\r\nBcc: x@evil", "Anna Schmidt", "Room 2", 1767346205000LL,
                   1767346205000LL + 125 * s, "http://desk.example/ack/TOKEN"};
  json body = json::parse(webhookBody(facts));
  EXPECT_EQ(body["arrivedAt"], "2026-01-02T10:30:05+01:00");
  EXPECT_EQ(body["waitingSeconds"], 125);
  EXPECT_EQ(body["acknowledgeUrl"], "http://desk.example/ack/TOKEN");
  EXPECT_EQ(body["host"], "Anna Schmidt");
  EXPECT_EQ(body["text"].get<std::string>().find('\n'), std::string::npos) << "one line for chat";
  facts.step = AlertStep::team;
  facts.acknowledgeUrl = "";
  EXPECT_TRUE(json::parse(webhookBody(facts))["acknowledgeUrl"].is_null());
  // The team's mail names the host in its subject and carries the reply link;
  // a guest who just arrived has not waited "0 s".
  facts.acknowledgeUrl = "http://desk.example/ack/TEAM";
  facts.guest = "Ada";
  std::string team = emailMessage({"desk@example.com", "team@example.com", "k2@desk.example"}, facts);
  EXPECT_NE(team.find("\r\nSubject: Not acknowledged: Ada waiting for Anna Schmidt\r\n"), std::string::npos) << team;
  EXPECT_NE(team.find("Is someone on the way? Tell the desk: http://desk.example/ack/TEAM\r\n"), std::string::npos);
  facts.now = facts.arrivedAt + 900;
  EXPECT_EQ(chatLine(facts), "Ada is waiting at reception for Anna Schmidt (Room 2): not acknowledged yet.");
  EXPECT_NE(emailMessage({"d@x.example", "t@x.example", "k3@x.example"}, facts).find("Waiting: less than 10 s\r\n"),
            std::string::npos);
  facts.guest = "Zoë\r\nBcc: x@evil";
  facts.now = 1767346205000LL + 125 * s;

  facts.step = AlertStep::host;
  facts.acknowledgeUrl = "http://desk.example/ack/TOKEN";
  std::string mail = emailMessage({"desk@example.com", "anna@example.com", "k1@desk.example"}, facts);
  std::string headers = mail.substr(0, mail.find("\r\n\r\n"));
  EXPECT_NE(headers.find("Date: Fri, 02 Jan 2026 10:32:10 +0100\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Message-ID: <k1@desk.example>\r\n"), std::string::npos);
  EXPECT_NE(headers.find("Subject: =?UTF-8?B?"), std::string::npos) << "a non-ASCII subject is encoded";
  EXPECT_EQ(headers.find("\nBcc"), std::string::npos) << "a guest's name cannot add a header";
  EXPECT_NE(mail.find("http://desk.example/ack/TOKEN\r\n"), std::string::npos);
  EXPECT_EQ(std::regex_search(mail, std::regex("[^\r]\n")), false) << "CRLF line ends only";
  EXPECT_EQ(encodedHeaderValue("Guest waiting: Ada"), "Guest waiting: Ada");
  // A long name splits between characters into words of at most 75 characters.
  std::string encoded = encodedHeaderValue("Guest waiting: " + std::string(30, 'x') + std::string(20, '\xC3') );
  for (std::size_t at = 0, end; at < encoded.size(); at = end + 3) {
    end = encoded.find("\r\n ", at);
    if (end == std::string::npos) end = encoded.size();
    EXPECT_LE(end - at, 75u);
  }
}

// Texts from a restored database or a hostile client: the header encoder
// always ends (100 bytes of 0x80 looped forever before) with whole,
// valid characters in words of at most 75; logs show control characters.
TEST(AlertMessages, InvalidUtf8AndControlCharacters) {
  const std::string invalid(100, '\x80');
  std::string encoded = encodedHeaderValue("Guest waiting: " + invalid);
  std::string decoded;
  for (std::size_t at = 0; at < encoded.size();) {
    std::size_t end = encoded.find("\r\n ", at);
    if (end == std::string::npos) end = encoded.size();
    std::string word = encoded.substr(at, end - at);
    EXPECT_LE(word.size(), 75u);
    ASSERT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
    std::string base64 = word.substr(10, word.size() - 12);
    std::string bytes(base64.size(), '\0');
    std::size_t length = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size(), base64.c_str(), base64.size(),
                                nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL), 0);
    bytes.resize(length);
    EXPECT_TRUE(isValidUtf8(bytes)) << "each word holds whole characters";
    decoded += bytes;
    at = end + 3;
  }
  std::string replaced;
  for (int at = 0; at < 100; ++at) replaced += "\uFFFD";
  EXPECT_EQ(decoded, "Guest waiting: " + replaced);
  AlertFacts facts{AlertStep::host, "Zo\xEB", "Anna Schmidt", "\xC3", 0, 0, ""};
  EXPECT_TRUE(isValidUtf8(emailMessage({"desk@example.com", "anna@example.com", "k@d"}, facts)));

  struct Case {
    std::string text;
    std::string valid;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"Zoë", "Zoë", "Zoë"},
      {"caf\xC3", "caf\uFFFD", "caf\\xc3"},
      {"\xE0\x80\xAF/", "\uFFFD\uFFFD\uFFFD/", "\\xe0\\x80\\xaf/"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", "\\xed\\xa0\\x80"},
      {"a\nadded 0\x1b[2J", "a\nadded 0\x1b[2J", "a\\x0aadded 0\\x1b[2J"},
      {"\x9b" "2J", "\uFFFD" "2J", "\\x9b" "2J"},  // C1 CSI as a byte
      {"\xC2\x9B" "2J\x7f", "\xC2\x9B" "2J\x7f", "\\xc2\\x9b" "2J\\x7f"},  // U+009B and DEL
      {"\xC2\xA0\xE2\x80\x9B", "\xC2\xA0\xE2\x80\x9B", "\xC2\xA0\xE2\x80\x9B"},  // 0x9B inside a character is no control
  };
  for (const Case& test : cases) {
    EXPECT_EQ(withValidUtf8(test.text), test.valid) << test.shown;
    EXPECT_EQ(escapedControls(test.text), test.shown);
  }
  AccessEntry entry{"127.0.0.1", 0, "GET", "/\xC2\x9B[2J?key=secret", "HTTP/1.1", 200, 5, "", "agent\x9b[31m\"x\""};
  std::string line = accessLogLine(entry);
  EXPECT_NE(line.find("\"GET /\\xc2\\x9b[2J?key=- HTTP/1.1\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"agent\\x9b[31m\\\"x\\\"\"\n"), std::string::npos) << line;
}

TEST(AlertOptions, ParsedAndChecked) {
  ReceptionOptions options;
  EXPECT_EQ(parseCommandLine({"--smtp-url", "smtps://mail.example.com:465", "--smtp-from", "desk@example.com",
                              "--smtp-tls", "none", "--team-webhook", "https://chat.example/hook", "--public-url",
                              "https://desk.example.com", "--alert-claim-seconds", "5"},
                             options),
            "");
  EXPECT_FALSE(options.alerts.smtpRequireTls);
  EXPECT_EQ(options.alerts.claimSeconds, 5);
  EXPECT_EQ(options.alerts.publicUrl, "https://desk.example.com/");
  const std::vector<std::string> refused[] = {
      {"--smtp-url", "http://mail.example.com"}, {"--smtp-url", "smtp://m"}, {"--smtp-tls", "maybe"},
      {"--team-webhook", "ftp://x"}, {"--team-email", "team"}, {"--smtp-user", "u"}, {"--public-url", "desk"},
      {"--alert-claim-seconds", "0"}, {"--alert-claim-seconds", "3601"}, {"--alert-claim-seconds", "-5"}};
  for (const auto& arguments : refused) {
    ReceptionOptions o;
    EXPECT_NE(parseCommandLine(arguments, o), "") << arguments[0] << " " << arguments[1];
  }
  // Options that go together may stand on separate lines of a configuration
  // file: they are checked once the whole file and command line are read.
  TemporaryDirectory directory;
  std::string file = (directory.path / "reception.conf").string();
  std::ofstream(file) << "smtp-url = smtp://127.0.0.1:2525\nsmtp-from = desk@example.com\n"
                         "tls-cert = cert.pem\ntls-key = key.pem\n";
  ReceptionOptions configured;
  EXPECT_EQ(parseOptions({"--config", file}, configured), "");
  EXPECT_EQ(configured.alerts.smtpFrom, "desk@example.com");
  EXPECT_EQ(configured.tlsKey, "key.pem");
  std::ofstream(file) << "smtp-url = smtp://127.0.0.1:2525\n";
  ReceptionOptions alone;
  EXPECT_EQ(parseOptions({"--config", file}, alone), "--smtp-url needs --smtp-from");
  EXPECT_EQ(urlHostName("https://user:pw@Desk.example.com:8443/x"), "Desk.example.com");
  EXPECT_EQ(urlHostName("http://[::1]:80/"), "[::1]");
}

TEST(AlertContactsCsv, ImportChecksAndExportWritesTheColumns) {
  const std::string csv =
      "first_name,last_name,Email,alert_url\n"
      "Anna,Schmidt,anna@example.com,https://push.example.com/t\n"
      "Hans,Meier,hans at example,\n"
      "Lena,Berg,,ftp://files.example.com/\n"
      "Ole,Dahl,,\n";
  ImportPreview preview = previewStaffImport(csv, {});
  ASSERT_EQ(preview.added.size(), 2u);
  EXPECT_EQ(preview.added[0].contact.email, "anna@example.com");
  EXPECT_EQ(preview.added[0].contact.alertUrl, "https://push.example.com/t");
  EXPECT_EQ(preview.added[1].contact.email, "");
  ASSERT_EQ(preview.rejected.size(), 2u);
  EXPECT_EQ(preview.rejected[0].line, 3u);
  EXPECT_NE(preview.rejected[0].reason.find("email"), std::string::npos);
  EXPECT_EQ(preview.rejected[1].line, 4u);
  EXPECT_NE(preview.rejected[1].reason.find("http://"), std::string::npos);
  std::vector<StaffRow> staff = {{1, "Anna", "Schmidt", "Anna Schmidt", {}}, {2, "Ole", "Dahl", "Ole Dahl", {}}};
  std::string exported = staffCsv(staff, {{1, {"anna@example.com", "https://push.example.com/t"}}});
  EXPECT_EQ(exported, "\xEF\xBB\xBF" "first_name,last_name,email,alert_url\r\n"
                      "Anna,Schmidt,anna@example.com,https://push.example.com/t\r\nOle,Dahl,,\r\n");
  ImportPreview back = previewStaffImport(exported, {});
  ASSERT_EQ(back.added.size(), 2u);
  EXPECT_EQ(back.added[0].contact.alertUrl, "https://push.example.com/t");
}

// The chain in this process, on the fake clock, against a loopback webhook
// that answers 500 once and then 200.
class AlertChainTest : public FakeClockServiceTest {
 protected:
  // The hooks listen on loopback: allowed as --alert-allow-loopback does.
  void SetUp() override {
    settings_.desk.alertTargets.allowLoopback = true;
    FakeClockServiceTest::SetUp();
  }
  AlertSettings settings() {
    AlertSettings alerts;
    alerts.targets.allowLoopback = true;
    alerts.publicUrl = "http://127.0.0.1/";
    alerts.policy = FrontDeskPolicy{60 * s, 300 * s, 30};
    return alerts;
  }
  json guestOf(std::int64_t id) {
    json desk = state();
    for (const json& guest : desk["notifications"]) {
      if (guest["id"] == id) return guest;
    }
    return json();
  }
};

std::string headerOf(const std::string& request, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(request, match, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase))) return "";
  return match[1];
}

json bodyOf(const std::string& request) { return json::parse(request.substr(request.find("\r\n\r\n") + 4), nullptr, false); }

TEST_F(AlertChainTest, PushRetriedWithOneKeyReplyLinkAcknowledgesAndWithdrawalCancels) {
  LoopbackServer hook({{httpResponse("no", "500 Internal Server Error")}, {httpResponse("ok")}});
  ASSERT_TRUE(hook.listening());
  std::string pushUrl = "http://user:pw@" + hook.host() + "/push/secret-topic";
  RawReply bad = post("/api/desk/staff", json{{"name", "Anna Host"}, {"email", "anna"}}.dump());
  EXPECT_EQ(bad.status, 400);
  RawReply added = post("/api/desk/staff", json{{"name", "Anna Host"}, {"alertUrl", pushUrl}}.dump());
  ASSERT_EQ(added.status, 201) << added.body;
  std::int64_t host = json::parse(added.body)["id"];
  EXPECT_EQ(send("PUT", "/api/desk/staff/" + std::to_string(host), json{{"alertUrl", "ftp://x"}}.dump()).status, 400);
  EXPECT_EQ(send("PUT", "/api/desk/staff/999", json{{"email", "a@b.c"}}.dump()).status, 404);
  ASSERT_EQ(send("PUT", "/api/desk/staff/" + std::to_string(host),
                 json{{"email", "anna@example.com"}, {"alertUrl", pushUrl}}.dump()).status, 200);
  json staff = state()["staff"];
  ASSERT_EQ(staff.size(), 1u);
  EXPECT_EQ(staff[0]["email"], "anna@example.com");
  EXPECT_EQ(staff[0]["alertUrl"], pushUrl);

  // The host never polled: the host step at once. No SMTP here, so push only.
  std::int64_t guest = announce(host, "Ada Lovelace", "Room 2");
  AlertSettings alerts = settings();
  std::uint64_t retriesBefore = counterValue(Counter::alertPushRetry);
  std::uint64_t sentBefore = counterValue(Counter::alertPushSent);
  runAlertPass(alerts, fakeNow);
  ASSERT_EQ(hook.requests().size(), 1u);
  json pending = guestOf(guest)["alerts"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["channel"], "push");
  EXPECT_EQ(pending[0]["state"], "pending");
  EXPECT_EQ(pending[0]["status"], 500);
  EXPECT_EQ(pending[0]["error"], "the push address answered 500") << "the reason in words, for the board";
  {
    // The outbox keeps a placeholder, never the link; only the hash of the link sent is saved.
    ReadSession session;
    Statement outbox = session.prepare("SELECT payload FROM alert_outbox");
    ASSERT_EQ(outbox.step(), SQLITE_ROW);
    EXPECT_NE(outbox.text(0).find("{reply-link}"), std::string::npos);
    EXPECT_EQ(outbox.text(0).find("/ack/"), std::string::npos);
    EXPECT_EQ(bodyOf(hook.requests()[0])["acknowledgeUrl"].get<std::string>().rfind("http://127.0.0.1/ack/", 0), 0u);
  }
  fakeNow += 4 * s;
  runAlertPass(alerts, fakeNow);
  EXPECT_EQ(hook.requests().size(), 1u) << "the retry waits 5 s";
  fakeNow += 1 * s;
  runAlertPass(alerts, fakeNow);
  std::vector<std::string> requests = hook.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rfind("POST /push/secret-topic ", 0), 0u);
  EXPECT_EQ(headerOf(requests[0], "Content-Type"), "application/json");
  EXPECT_FALSE(headerOf(requests[0], "Idempotency-Key").empty());
  EXPECT_EQ(headerOf(requests[0], "Idempotency-Key"), headerOf(requests[1], "Idempotency-Key"));
  json body = bodyOf(requests[1]);
  EXPECT_EQ(body["guest"], "Ada Lovelace");
  EXPECT_EQ(body["note"], "Room 2");
  EXPECT_EQ(body["waitingSeconds"], 0);
  EXPECT_EQ(guestOf(guest)["alerts"][0]["state"], "sent");
  EXPECT_EQ(counterValue(Counter::alertPushRetry) - retriesBefore, 1u) << "the metrics count each attempt";
  EXPECT_EQ(counterValue(Counter::alertPushSent) - sentBefore, 1u);
  // Each attempt is audited with the target masked to scheme and host.
  std::string audit = get("/api/desk/audit").body;
  EXPECT_NE(audit.find("push to http://" + hook.host() + ": failed: the push address answered 500, retrying"),
            std::string::npos) << audit;
  EXPECT_NE(audit.find("push to http://" + hook.host() + ": sent (200)"), std::string::npos);
  EXPECT_EQ(audit.find("secret-topic"), std::string::npos);
  EXPECT_EQ(audit.find("user:pw"), std::string::npos);
  runAlertPass(alerts, fakeNow + 1000 * s);
  EXPECT_EQ(hook.requests().size(), 2u) << "the team step had no channel; the host step is not repeated";

  // The reply link: GET changes nothing, POST acknowledges once.
  std::string link = body["acknowledgeUrl"];
  ASSERT_EQ(link.rfind("http://127.0.0.1/ack/", 0), 0u);
  std::string path = link.substr(std::string("http://127.0.0.1").size());
  RawReply page = send("GET", path);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("I'm on my way"), std::string::npos);
  EXPECT_NE(page.body.find("Ada Lovelace"), std::string::npos);
  EXPECT_TRUE(guestOf(guest)["archivedAt"].is_null());
  RawReply thanks = send("POST", path, "", "application/x-www-form-urlencoded");
  EXPECT_EQ(thanks.status, 200);
  EXPECT_NE(thanks.body.find("Thanks: the desk knows you are on your way."), std::string::npos);
  EXPECT_EQ(guestOf(guest)["archivedBy"], "reply");
  EXPECT_EQ(send("POST", path, "", "application/x-www-form-urlencoded").status, 410);
  EXPECT_EQ(send("GET", path).status, 410);
  std::string unknown = "/ack/" + std::string(43, 'A');
  RawReply nothing = send("GET", unknown);
  EXPECT_EQ(nothing.status, 404);
  EXPECT_EQ(nothing.body.find("Ada"), std::string::npos);
  EXPECT_EQ(send("GET", "/ack/short").status, 404);

  // A guest withdrawn while a retry is pending: the retry is never sent.
  LoopbackServer failing({{httpResponse("no", "503 Service Unavailable")}});
  ASSERT_EQ(send("PUT", "/api/desk/staff/" + std::to_string(host), json{{"alertUrl", "http://" + failing.host() + "/"}}.dump())
                .status, 200);
  EXPECT_EQ(state()["staff"][0]["email"], "anna@example.com") << "a member left out is kept";
  std::int64_t second = announce(host, "Grace Hopper", "");
  runAlertPass(alerts, fakeNow);
  ASSERT_EQ(failing.requests().size(), 1u);
  ASSERT_EQ(post("/api/desk/notifications/" + std::to_string(second) + "/archive", "{}").status, 200);
  EXPECT_EQ(guestOf(second)["alerts"][0]["state"], "cancelled") << "shown at once";
  fakeNow += 10 * s;
  runAlertPass(alerts, fakeNow);
  EXPECT_EQ(failing.requests().size(), 1u);
  EXPECT_EQ(guestOf(second)["alerts"][0]["state"], "cancelled");

  // The retention deletes a finished guest's alerts with the guest.
  RetentionCount deleted;
  ASSERT_EQ(deleteExpiredRecords(fakeNow + 1, deleted), Outcome::ok);
  EXPECT_TRUE(state()["notifications"].empty());
  for (const char* table : {"alert_outbox", "alert_step", "reply_token"}) {
    ReadSession session;
    Statement count = session.prepare(std::string("SELECT count(*) FROM ") + table);
    ASSERT_EQ(count.step(), SQLITE_ROW);
    EXPECT_EQ(count.integer(0), 0) << table;
  }

  // An import saves the contact columns with the new staff.
  json import = {{"csv", "first_name,last_name,email\nOle,Dahl,ole@example.com\n"}, {"apply", true}};
  ASSERT_EQ(post("/api/desk/staff/import", import.dump()).status, 200);
  json imported = state()["staff"];
  ASSERT_EQ(imported.size(), 2u);
  EXPECT_EQ(imported[0]["displayName"], "Ole Dahl") << "by last name";
  EXPECT_EQ(imported[0]["email"], "ole@example.com");
  EXPECT_NE(get("/api/desk/staff.csv").body.find("Ole,Dahl,ole@example.com,\r\n"), std::string::npos);
}

// Of the instances sharing the database, one sends each message: one claimed
// by another sender is left to it, and taken again here once the claim runs
// out (that sender died mid-send), so nothing is lost and nothing sent twice.
TEST_F(AlertChainTest, AMessageClaimedElsewhereIsLeftToItAndRetakenWhenTheClaimRunsOut) {
  // Answered slowly, so that two senders at once both find the message due.
  ScriptedResponse slow{httpResponse("no", "500 Internal Server Error"), 8, 40};
  LoopbackServer hook({slow, {httpResponse("ok")}, {httpResponse("ok")}});
  ASSERT_TRUE(hook.listening());
  RawReply added = post("/api/desk/staff", json{{"name", "Anna Host"}, {"alertUrl", "http://" + hook.host() + "/p"}}.dump());
  ASSERT_EQ(added.status, 201) << added.body;
  std::int64_t guest = announce(json::parse(added.body)["id"], "Ada Lovelace", "");
  AlertSettings alerts = settings();
  std::thread otherSender([&] { runAlertPass(alerts, fakeNow); });
  runAlertPass(alerts, fakeNow);
  otherSender.join();
  ASSERT_EQ(hook.requests().size(), 1u) << "two senders, one send";  // answered 500: retried in 5 s
  std::int64_t id = 0;
  {
    ReadSession session;
    Statement outbox = session.prepare("SELECT id FROM alert_outbox");
    ASSERT_EQ(outbox.step(), SQLITE_ROW);
    id = outbox.integer(0);
  }
  fakeNow += 5 * s;
  EXPECT_TRUE(claimOutboxItem(id, fakeNow)) << "another instance's sender takes it, and dies";
  EXPECT_FALSE(claimOutboxItem(id, fakeNow)) << "a message is claimed once";
  runAlertPass(alerts, fakeNow);
  runAlertPass(alerts, fakeNow + outboxClaimMs - 1);
  EXPECT_EQ(hook.requests().size(), 1u) << "left to the sender that claimed it";
  fakeNow += outboxClaimMs;
  runAlertPass(alerts, fakeNow);
  EXPECT_EQ(hook.requests().size(), 2u);
  EXPECT_EQ(guestOf(guest)["alerts"][0]["state"], "sent");
  EXPECT_FALSE(claimOutboxItem(id, fakeNow + 1000 * s)) << "a message sent is never claimed again";
  runAlertPass(alerts, fakeNow + 1000 * s);
  EXPECT_EQ(hook.requests().size(), 2u);
}

// Alert targets: refused where they are entered (form and CSV, whose
// preview shows each line's contact and what happens to it) and again when
// connecting, after the name is resolved.
TEST_F(AlertChainTest, TargetsRefusedWhereEnteredAndWhenConnecting) {
  AlertTargetRule strict;
  AlertTargetRule own;
  own.ownListeners = {{"127.0.0.1", 8080}, {"0.0.0.0", 9464}};
  own.allowLoopback = true;
  const std::tuple<const char*, const AlertTargetRule*, const char*> urls[] = {
      {"https://push.example.com/t", &strict, ""},
      {"http://203.0.113.9:8080/x", &strict, ""},
      {"http://127.0.0.1/x", &strict, "loopback"},
      {"http://127.1/x", &strict, "loopback"},
      {"http://2130706433/x", &strict, "loopback"},
      {"http://LocalHost./x", &strict, "loopback"},
      {"http://push.localhost/x", &strict, "loopback"},
      {"http://[::1]:8080/x", &strict, "loopback"},
      {"http://[::ffff:127.0.0.1]/x", &strict, "loopback"},
      {"http://169.254.169.254/latest/meta-data", &strict, "link-local"},
      {"http://[fe80::1]/x", &strict, "link-local"},
      {"http://224.0.0.1/x", &strict, "multicast"},
      {"http://[ff02::1]/x", &strict, "multicast"},
      {"http://255.255.255.255/x", &strict, "multicast"},
      {"http://0.0.0.0:8080/x", &strict, "unspecified"},
      {"http://[::]/x", &strict, "unspecified"},
      {"http://127.0.0.1:8081/x", &own, ""},
      {"http://user:pw@127.0.0.1:8080/x", &own, "own listeners"},
      {"http://127.0.0.5:9464/metrics", &own, "own listeners"},
  };
  for (const auto& [url, rule, refused] : urls) {
    std::string problem = checkPushAddress(url, *rule);
    if (*refused == '\0') {
      EXPECT_EQ(problem, "") << url;
    } else {
      EXPECT_NE(problem.find(refused), std::string::npos) << url << ": " << problem;
    }
  }
  EXPECT_NE(checkContact({"x@[127.0.0.1]", ""}, strict), "");
  EXPECT_EQ(checkContact({"x@example.com", "https://push.example.com/"}, strict), "");

  // The form and the CSV, with the service's own listener known.
  settings_.desk.alertTargets.ownListeners = {{"127.0.0.1", port_}};
  configureService(settings_);
  RawReply linkLocal = post("/api/desk/staff", json{{"name", "Anna Host"}, {"alertUrl", "http://169.254.169.254/"}}.dump());
  EXPECT_EQ(linkLocal.status, 400);
  EXPECT_NE(linkLocal.body.find("link-local"), std::string::npos);
  addStaffMember("Ole", "Dahl");
  std::string self = "http://127.0.0.1:" + std::to_string(port_) + "/api/desk/state";
  json preview = json::parse(post("/api/desk/staff/import",
                                  json{{"csv", "first_name,last_name,email,alert_url\n"
                                               "Anna,Schmidt,anna@example.com,https://push.example.com/t\n"
                                               "Ole,Dahl,ole@example.com,\n"
                                               "Max,Self,," + self + "\n"
                                               "Eva,Meta,,http://[fe80::1%25eth0]/\n"
                                               "Tom,Plain,,\n"},
                                       {"apply", false}}.dump()).body);
  ASSERT_EQ(preview["added"].size(), 2u);
  EXPECT_EQ(preview["added"][0]["alertUrl"], "https://push.example.com/t");
  EXPECT_EQ(preview["added"][0]["contact"], "set");
  EXPECT_EQ(preview["added"][1]["contact"], "none");
  ASSERT_EQ(preview["unchanged"].size(), 1u);
  EXPECT_EQ(preview["unchanged"][0]["email"], "ole@example.com");
  EXPECT_EQ(preview["unchanged"][0]["contact"], "kept") << "an import changes no existing member's contact";
  ASSERT_EQ(preview["rejected"].size(), 2u);
  EXPECT_NE(preview["rejected"][0]["reason"].get<std::string>().find("own listeners"), std::string::npos);
  EXPECT_NE(preview["rejected"][1]["reason"].get<std::string>().find("link-local"), std::string::npos);

  // Entered while loopback was allowed, sent when it is not: refused when
  // connecting, for good, and the receiver never hears of the guest.
  LoopbackServer hook({{httpResponse("ok")}});
  ASSERT_TRUE(hook.listening());
  std::int64_t host = addStaffMember("Lena", "Berg");
  ASSERT_EQ(send("PUT", "/api/desk/staff/" + std::to_string(host), json{{"alertUrl", "http://" + hook.host() + "/p"}}.dump())
                .status, 200);
  std::int64_t guest = announce(host, "Ada Lovelace", "");
  AlertSettings alerts = settings();
  alerts.targets.allowLoopback = false;
  runAlertPass(alerts, fakeNow);
  runAlertPass(alerts, fakeNow + 60 * s);
  EXPECT_TRUE(hook.requests().empty());
  json tried = guestOf(guest)["alerts"];
  ASSERT_EQ(tried.size(), 1u);
  EXPECT_EQ(tried[0]["state"], "failed");
  EXPECT_NE(tried[0]["error"].get<std::string>().find("loopback"), std::string::npos) << tried[0];
}

// Reply links: over HTTPS on its port when HTTPS is on, and never in the
// access log (target or Referer) in a form that acknowledges a guest.
TEST(ReplyLinks, HttpsByDefaultAndMaskedInTheAccessLog) {
  AlertSettings plain;
  AlertSettings tls;
  AlertSettings standard;
  ASSERT_EQ(prepareAlertSettings(AlertOptions{}, defaultPublicUrl("desk.example.com", 8080, 0), plain), "");
  ASSERT_EQ(prepareAlertSettings(AlertOptions{}, defaultPublicUrl("desk.example.com", 80, 8443), tls), "");
  ASSERT_EQ(prepareAlertSettings(AlertOptions{}, defaultPublicUrl("desk.example.com", 80, 443), standard), "");
  EXPECT_EQ(plain.publicUrl.rfind("http://", 0), 0u);
  EXPECT_NE(plain.publicUrl.find(":8080/"), std::string::npos);
  EXPECT_EQ(tls.publicUrl.rfind("https://", 0), 0u);
  EXPECT_NE(tls.publicUrl.find(":8443/"), std::string::npos);
  EXPECT_EQ(standard.publicUrl.find(':', 8), std::string::npos) << standard.publicUrl;

  const std::string token = "Qx7kZ9mPaw3LrT5vNc8YhB2dFg6JsE4uKo1WiXqRtyU";
  std::string line = accessLogLine(AccessEntry{"192.0.2.1", 0, "POST", "/ack/" + token + "?via=mail", "HTTP/1.1", 200,
                                               10, "https://desk.example.com/ack/" + token, "Mozilla"});
  EXPECT_EQ(line.find(token.substr(4)), std::string::npos) << line;
  EXPECT_NE(line.find("\"POST /ack/Qx7k-?via=mail HTTP/1.1\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"https://desk.example.com/ack/Qx7k-\""), std::string::npos) << line;

  // The link goes where the placeholder is: a guest's name holding the
  // placeholder's text is left alone.
  AlertFacts facts{AlertStep::host, "{reply-link}", "Anna", "", 0, 0, "{reply-link}"};
  json body = json::parse(withReplyLink(false, webhookBody(facts), "https://d/ack/T"));
  EXPECT_EQ(body["acknowledgeUrl"], "https://d/ack/T");
  EXPECT_EQ(body["guest"], "{reply-link}");
  std::string mail = withReplyLink(true, emailMessage(MailHeaders{"a@b.c", "d@e.f", "k@d"}, facts), "https://d/ack/T");
  EXPECT_NE(mail.find("Tell the desk: https://d/ack/T\r\n"), std::string::npos);
  EXPECT_NE(mail.find("Guest: {reply-link}"), std::string::npos);
}

}  // namespace
