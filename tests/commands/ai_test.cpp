// The AI assistant commands: settings in "ai.json" and the environment, and the model
// commands against the loopback chat-completions mock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../support/peer_process.hpp"
#include "ai/ai.hpp"
#include "node_fixture.hpp"

using tw::Json;
using twtest::DesktopNode;

namespace {

// Variables left in the process would change the key, model or proxy the commands report, so each
// test starts without them. The settings test calls this again after its own setenv calls, because
// the environment outlives a test.
void clean_env() {
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                        "OPENROUTER_API_KEY", "ZOZERADI_VA_ZOZAZ"})
    unsetenv(v);
}

// Reads in binary so the comparison is byte for byte. A file that cannot be opened gives an empty
// string.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A failed command is recorded without stopping the test, and the result is then a null Json, so a
// lookup such as ["proxy"] yields null instead of parsing the error text.
Json call_ok(DesktopNode& n, const std::string& name, Json args = Json::object()) {
  auto r = n.call(name, std::move(args));
  EXPECT_TRUE(r.ok) << name << ": " << r.payload;
  return r.ok ? r.json() : Json();
}

}  // namespace

// Steps build on each other: the key saved first is the one whose hint must survive the later
// blank save, and the environment is set once the file's own values have been checked.
TEST(AiCommands, SettingsKeepTheKeyHiddenAndFollowTheEnvironment) {
  clean_env();
  DesktopNode n;
  const auto path = n.state->data_dir / "ai.json";
  EXPECT_EQ(n.call("ai_config_get").payload,
            R"({"hasKey":false,"keyHint":"","model":"openai/gpt-4o-mini","baseUrl":")" +
                std::string(tw::ai::kDefaultBaseUrl) + R"(","proxy":""})");

  // Eight characters give no hint; nine give "…" and the last four.
  EXPECT_EQ(call_ok(n, "ai_config_set", {{"apiKey", " 12345678 "}})["keyHint"], "");
  // A null model leaves the default in place, and a blank proxy is stored as empty. The key has
  // twelve characters, so its hint is "…" and 6789.
  Json v = call_ok(n, "ai_config_set", {{"apiKey", "sk-123456789"}, {"model", nullptr}, {"proxy", "  "}});
  EXPECT_EQ(v["hasKey"], true);
  EXPECT_EQ(v["keyHint"], "…6789");
  EXPECT_EQ(n.call("ai_config_get").payload.find("sk-1234"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds the key in plain text, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The whole text is compared, which fixes the member order, the two-space indent and the absence
  // of a final newline.
  EXPECT_EQ(file_text(path), "{\n  \"apiKey\": \"sk-123456789\",\n  \"model\": \"openai/gpt-4o-mini\",\n  \"baseUrl\": \"" +
                                 std::string(tw::ai::kDefaultBaseUrl) + "\",\n  \"proxy\": \"\"\n}");

  // Blank key and model keep theirs; the proxy is replaced whenever given.
  v = call_ok(n, "ai_config_set", {{"apiKey", ""}, {"model", "  "}, {"proxy", " http://127.0.0.1:3128 "}});
  EXPECT_EQ(v["keyHint"], "…6789");
  EXPECT_EQ(v["model"], "openai/gpt-4o-mini");
  EXPECT_EQ(v["proxy"], "http://127.0.0.1:3128");
  EXPECT_EQ(call_ok(n, "ai_config_set", {{"proxy", ""}})["proxy"], "");

  setenv("HTTPS_PROXY", "socks5://127.0.0.1:1080", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:8080", 1);
  // The saved proxy is empty here, so the environment supplies one: the socks5 address in
  // HTTPS_PROXY is passed over and the http address in HTTP_PROXY is taken.
  EXPECT_EQ(call_ok(n, "ai_config_get")["proxy"], "http://127.0.0.1:8080");
  setenv("ZOZERADI_VA_ZOZAZ", " env/model ", 1);
  // The environment's model, trimmed, wins in the answer, while the file still receives the value
  // that was given.
  EXPECT_EQ(call_ok(n, "ai_config_set", {{"model", "file/model"}})["model"], "env/model");
  EXPECT_NE(file_text(path).find("\"model\": \"file/model\""), std::string::npos);
  clean_env();

  // A file that is not the settings object reads as the defaults; a save starts from them.
  for (const char* bad : {R"({"apiKey": null})", R"({"apiKey":"a","apiKey":"b"})", "{} x", ""}) {
    // The four texts are a null key, a repeated member, trailing text and an empty file. The
    // temporary stream closes at the end of this statement, so the text is on disk before the
    // command reads it.
    std::ofstream(path, std::ios::trunc) << bad;
    EXPECT_EQ(call_ok(n, "ai_config_get")["hasKey"], false) << bad;
  }
  setenv("OPENROUTER_API_KEY", " from-env-key ", 1);
  EXPECT_EQ(call_ok(n, "ai_config_get")["keyHint"], "…-key");
  // Only the model is given, yet the key in effect, trimmed from the environment, is written to
  // the file with it.
  call_ok(n, "ai_config_set", {{"model", "m"}});
  EXPECT_NE(file_text(path).find("\"apiKey\": \"from-env-key\""), std::string::npos);
  clean_env();
}

TEST(AiCommands, ModelCommandsAgainstTheMock) {
  clean_env();
  tw::test::PeerProcess mock("ai-mock.mjs");
  const std::string base = mock.info().at("baseUrl");
  DesktopNode n;
  auto model = [&](const std::string& m) { call_ok(n, "ai_config_set", {{"model", m}}); };
  // Leaves no saved card, so the refusals for a missing card further down are reached.
  sql(n, "DELETE FROM profile");

  // Must come before the settings below: with no key the command refuses, and the base URL does
  // not point at the mock yet.
  EXPECT_EQ(n.call("ai_chat", {{"prompt", "привет"}}).payload,
            "не задан API-ключ OpenRouter (Настройки ИИ → «Ключ API»)");
  call_ok(n, "ai_config_set", {{"apiKey", "sk-test"}, {"baseUrl", base}, {"model", "mock/echo"}});

  // Free chat: the prompt as sent, after the system line with the time.
  EXPECT_EQ(n.call("ai_chat", {{"prompt", " \n "}}).payload, "пустой запрос");
  Json reply = call_ok(n, "ai_chat", {{"prompt", "  как дела? "}});
  EXPECT_EQ(reply["model"], "mock/answered");
  EXPECT_EQ(reply["totalTokens"], 18);
  // With mock/echo the answer's text is itself the JSON list of messages sent, so the test can
  // read what reached the service: element 0 is the system line, element 1 the user's.
  Json sent = Json::parse(reply["content"].get<std::string>());
  const std::string system = sent[0]["content"];
  // rfind with position 0 is a prefix test. The date and time that follow change from run to run,
  // so only the text around them is compared.
  EXPECT_EQ(system.rfind("Ты помощник в приложении tarnwick Node (поиск работы). Сегодня ", 0), 0u);
  EXPECT_NE(system.find("+00:00. Отвечай по-русски, кратко и по делу."), std::string::npos);
  EXPECT_EQ(sent[1]["content"], "  как дела? ");

  // Card commands need the saved card; the vacancy is measured trimmed and sent as it came.
  EXPECT_EQ(n.call("ai_improve_profile").payload, "сначала заполните и сохраните карточку в разделе «Профиль»");
  // Nineteen letters plus four spaces make 23 characters and are still refused, while twenty pass
  // and reach the card check. The length is therefore checked before the card.
  const std::string v19 = "  " + std::string(19, 'x') + "  ";
  const std::string v20 = "  " + std::string(20, 'x') + "  ";
  EXPECT_EQ(n.call("ai_analyze_job", {{"vacancy", v19}}).payload, "вставьте текст вакансии (минимум 20 символов)");
  EXPECT_EQ(n.call("ai_analyze_job", {{"vacancy", v20}}).payload,
            "сначала заполните и сохраните карточку в разделе «Профиль»");
  sql(n, "INSERT INTO profile(id, headline, roles, skills, location, remote, salary) VALUES (1, 'Go', 'backend', "
         "'Go, SQL', 'Пермь', 1, '300')");
  // The echoed reply is a list, not the object asked for: the command still succeeds, with 0
  // percent, empty lists and the reply's text in raw.
  Json job = call_ok(n, "ai_analyze_job", {{"vacancy", v20}});
  EXPECT_EQ(job["matchPercent"], 0);
  EXPECT_EQ(job["mustHave"], Json::array());
  const std::string user = Json::parse(job["raw"].get<std::string>())[1]["content"];
  // The card is sent with its names in alphabetical order, remote as a boolean, and without fields
  // that were not filled, such as about.
  EXPECT_EQ(user.rfind("Моя карточка (JSON):\n{\"headline\":\"Go\",\"location\":\"Пермь\",\"remote\":true,"
                       "\"roles\":\"backend\",\"salary\":\"300\",\"skills\":\"Go, SQL\"}\n\nТекст вакансии:\n" +
                           v20 + "\n\nВерни JSON строго такого вида:\n",
                       0),
            0u)
      << user;

  // Whole numbers are clamped to 0..100, so 150 gives 100 and -5 gives 0. A fraction or a quoted
  // number is not converted and counts as 0.
  const struct {
    const char* percent;
    int64_t want;
  } percents[] = {{"150", 100}, {"-5", 0}, {"72.5", 0}, {"\"80\"", 0}, {"55", 55}};
  for (const auto& p : percents) {
    // The text after "mock/say:" is what the mock replies. Here the JSON sits inside a code fence,
    // which the command has to see through.
    model(std::string("mock/say:```json\n{\"match_percent\":") + p.percent +
          ",\"summary\":\"Подходит\",\"must_have\":[\"SQL\",\"  \",5],\"gaps\":[\" Kafka \"],\"cover_letter\":\"Здравствуйте\"}\n```");
    job = call_ok(n, "ai_analyze_job", {{"vacancy", v20}});
    EXPECT_EQ(job["matchPercent"], p.want) << p.percent;
  }
  // These checks read the reply of the last round. Three items were sent and two strings remain,
  // one of them empty, and " Kafka " comes back trimmed.
  EXPECT_EQ(job["mustHave"], Json({"SQL", ""}));
  EXPECT_EQ(job["gaps"], Json({"Kafka"}));
  EXPECT_EQ(job["summary"], "Подходит");
  EXPECT_EQ(job["coverLetter"], "Здравствуйте");

  model("mock/improve");
  Json improved = call_ok(n, "ai_improve_profile");
  EXPECT_EQ(improved["roles"], Json({"backend", "sre"}));
  EXPECT_EQ(improved["skills"], Json({"Docker", "Go"}));
  EXPECT_EQ(improved["location"], "Пермь");
  model("mock/improve-text");
  EXPECT_EQ(n.call("ai_improve_profile").payload, "модель вернула не JSON: Карточка уже хороша, менять нечего.");
  model("mock/say:не JSON вовсе");
  // A reply with no JSON becomes an error that quotes the model's words, so the user sees what it
  // said.
  EXPECT_EQ(n.call("ai_analyze_job", {{"vacancy", v20}}).payload, "модель вернула не JSON: не JSON вовсе");

  // The search plan: read from prose, made from the query when there is no JSON, and an empty
  // q lists the directory.
  EXPECT_EQ(n.call("ai_search_cards", {{"query", " ab "}}).payload,
            "опишите, кого ищем (например: «backend разработчик на Go удалённо»)");
  model("mock/prose");
  Json plan = call_ok(n, "ai_search_cards", {{"query", "гошник в Казани"}});
  EXPECT_EQ(plan["planQuery"], "golang postgres");
  EXPECT_EQ(plan["planRemoteOnly"], true);
  EXPECT_EQ(plan["planLocation"], "Казань");
  EXPECT_EQ(plan["hits"], Json::array());
  EXPECT_EQ(plan["reply"]["model"], "mock/answered");
  model("mock/plan-text");
  // With no plan to read, the query itself is searched for, its outer spaces kept.
  EXPECT_EQ(call_ok(n, "ai_search_cards", {{"query", " гошник "}})["planQuery"], " гошник ");
}

// The model commands read the card or search the index in a step of their own: the Relays
// screen's list answers while the service holds the request.
TEST(AiCommands, OtherCommandsAnswerWhileTheServiceHoldsARequest) {
  using namespace std::chrono_literals;
  clean_env();
  tw::test::PeerProcess mock("ai-mock.mjs");
  DesktopNode n;
  // mock/hold keeps each request open until the test sends "release", so the test decides how long
  // the service is busy.
  call_ok(n, "ai_config_set", {{"apiKey", "sk-test"}, {"baseUrl", mock.info().at("baseUrl")}, {"model", "mock/hold"}});
  sql(n, "INSERT INTO profile(id, headline, roles, skills, location, remote, salary) VALUES (1, 'Go', 'backend', "
         "'Go, SQL', 'Пермь', 1, '300')");
  const struct {
    const char* command;
    Json args;
  } cases[] = {
      {"ai_improve_profile", Json::object()},
      {"ai_analyze_job", {{"vacancy", "Backend-разработчик на Go, удалённо"}}},
      {"ai_search_cards", {{"query", "разработчик на Go"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The callback shares ownership of the promise, so it stays valid even if a failed assertion
    // ends the test before the answer arrives.
    auto p = std::make_shared<std::promise<twtest::Outcome>>();
    auto finished = p->get_future();
    // Invoked directly because n.call returns only with the outcome, which cannot come before the
    // release below.
    ASSERT_TRUE(n.dispatcher->invoke(tw::app::Call{c.command, c.args}, [p](bool ok, std::string payload) {
      p->set_value(twtest::Outcome{ok, std::move(payload)});
    }));
    // Waits until the mock reports the held request. Without this, the list could answer before
    // the model command had got as far as the service, and the check would prove nothing.
    ASSERT_NE(mock.next_line().find("held"), std::string::npos);
    auto listed = n.call("relays_list");
    EXPECT_TRUE(listed.ok) << listed.payload;
    // A zero wait only polls: the model command must still be pending after the list has answered.
    EXPECT_EQ(finished.wait_for(0s), std::future_status::timeout) << "the list waited for the service";
    // Has to precede get(), which would otherwise block on a request that is still held.
    mock.send_line("release");
    auto done = finished.get();
    EXPECT_TRUE(done.ok) << done.payload;
  }
}
