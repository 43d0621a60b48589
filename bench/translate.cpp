// How long the translated APIs take to turn one large agent's request into the chat completion a
// gateway gets: 60 tools (functions, a namespace, a free-form tool, a built-in one) and 200 KB of
// history (messages, tool calls and their outputs), decoded as the relay decodes a body. Prints one
// JSON line per API with the median and p95 thread CPU time of a translation, in ms.
//   translate-bench [runs]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/user_agent/translate/anthropic.hpp"
#include "backend/user_agent/translate/responses.hpp"
#include "core/utils/json.hpp"

namespace {

using namespace pellorand;
namespace bj = boost::json;

// Both request builders size their tool lists from this number, so a tool added by hand to one of
// them needs its loop shortened by one to keep the "tools" figure in the output true.
constexpr int kTools = 60;
// Bounds the history alone. The tool schemas come on top, so the printed request_bytes is larger.
constexpr std::size_t kHistoryBytes = 200 * 1024;

// Counts only CPU time spent by the calling thread, so time spent preempted or asleep is left out.
// Seconds and nanoseconds are joined into ms: 2 s and 500000 ns give 2000.5.
double ThreadMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::string Schema(int i) {
  // Doubled braces are fmt's escape for a literal brace; only the single {} takes the index, which
  // makes each tool's schema text differ.
  return fmt::format(R"({{"type":"object","properties":{{"path":{{"type":"string","description":"file {}"}},)"
                     R"("limit":{{"type":"integer"}},"flags":{{"type":"array","items":{{"type":"string"}}}}}},"required":["path"]}})",
                     i);
}

// A line of text about this long, as a history holds them.
std::string Text(std::size_t i) {
  return fmt::format("step {} of the task: read the file, change the function, run the tests and report ", i) +
         std::string(160, 'x');
}

std::string ResponsesBody() {
  std::string tools;
  // The 8 left out are added below: 5 functions inside the namespace, the custom tool and 2
  // built-in ones, so 52 + 8 = 60. The namespace wrapper itself is not counted.
  for (int i = 0; i < kTools - 8; ++i) {
    tools += fmt::format(R"({{"type":"function","name":"tool_{}","description":"Does step {}.","strict":false,"parameters":{}}},)",
                         i, i, Schema(i));
  }
  tools += R"({"type":"namespace","name":"agents","description":"Sub-agents.","tools":[)";
  for (int i = 0; i < 5; ++i) {
    tools += fmt::format(R"({{"type":"function","name":"agent_{}","parameters":{}}}{})", i, Schema(i), i < 4 ? "," : "");
  }
  tools += R"(]},{"type":"custom","name":"apply_patch","description":"Patch.","format":{"type":"grammar","syntax":"lark","definition":"start: x"}},)";
  tools += R"({"type":"local_shell"},{"type":"web_search"})";
  std::string input = R"({"type":"message","role":"developer","content":[{"type":"input_text","text":"rules"}]})";
  // The size is checked only between turns, so the history ends at or slightly over the limit and
  // every function_call keeps its output with the same call_id.
  for (std::size_t i = 0; input.size() < kHistoryBytes; ++i) {
    input += fmt::format(R"(,{{"type":"message","role":"user","content":[{{"type":"input_text","text":"{}"}}]}})", Text(i));
    input += R"(,{"type":"reasoning","summary":[],"encrypted_content":"abc"})";
    // Arguments are a JSON string holding JSON, hence the escaped quotes. The modulo keeps names
    // within the declared tools: turn 52 calls tool_0 again.
    input += fmt::format(R"(,{{"type":"function_call","call_id":"c{}","name":"tool_{}","arguments":"{{\"path\":\"/src/{}.cpp\"}}"}})", i,
                         i % (kTools - 8), i);
    input += fmt::format(R"(,{{"type":"function_call_output","call_id":"c{}","output":"{}"}})", i, Text(i));
    input += fmt::format(R"(,{{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"{}"}}]}})", Text(i));
  }
  return fmt::format(R"({{"model":"m","stream":true,"store":false,"reasoning":{{"summary":"auto"}},"include":["reasoning.encrypted_content"],)"
                     R"("prompt_cache_key":"k","tool_choice":"auto","parallel_tool_calls":true,"tools":[{}],"input":[{}]}})",
                     tools, input);
}

std::string MessagesBody() {
  std::string tools;
  // Each entry ends in a comma because the web search tool always follows, making 59 + 1 = 60.
  for (int i = 0; i < kTools - 1; ++i) {
    tools += fmt::format(R"({{"name":"Tool{}","description":"Does step {}.","input_schema":{}}},)", i, i, Schema(i));
  }
  tools += R"({"type":"web_search_20250305","name":"web_search"})";
  std::string messages = R"({"role":"user","content":"start"})";
  for (std::size_t i = 0; messages.size() < kHistoryBytes; ++i) {
    // Here the tool input is a nested object, not a string as in the other API. The id is repeated
    // by the tool_result in the user message that follows.
    messages += fmt::format(
        R"(,{{"role":"assistant","content":[{{"type":"thinking","thinking":"hm","signature":"s"}},{{"type":"text","text":"{}"}},)"
        R"({{"type":"tool_use","id":"t{}","name":"Tool{}","input":{{"path":"/src/{}.cpp"}}}}]}})",
        Text(i), i, i % (kTools - 1), i);
    messages += fmt::format(R"(,{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"t{}","content":"{}"}},)"
                            R"({{"type":"text","text":"<system-reminder>{}</system-reminder>","cache_control":{{"type":"ephemeral"}}}}]}})",
                            i, Text(i), i);
    messages += R"(,{"role":"system","content":"reminder"})";
  }
  return fmt::format(R"({{"model":"m","max_tokens":32000,"stream":true,"thinking":{{"type":"adaptive"}},)"
                     R"("system":[{{"type":"text","text":"You are an agent."}}],"tools":[{}],"messages":[{}]}})",
                     tools, messages);
}

template <typename Translate>
void Measure(const char* api, const std::string& text, int runs, Translate translate) {
  // Parsing happens once, before the clock starts, and every run translates the same body.
  auto body = json::Parse(text, {.as_map = true}).value();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const double start = ThreadMs();
    // The callbacks return only a bool, so the translated result is built and destroyed inside the
    // timed span.
    if (!translate(body)) {
      std::fprintf(stderr, "translate-bench: %s: the request was refused\n", api);
      std::exit(1);
    }
    // The elapsed time is computed before push_back runs, so growth of the vector is not measured.
    ms.push_back(ThreadMs() - start);
  }
  std::sort(ms.begin(), ms.end());
  // Indexes into the sorted times: 200 runs give 100 for the median, the upper of the two middle
  // values, and 190 for p95. One run gives 0 for both, which is why runs must be at least 1.
  std::printf("{\"api\":\"%s\",\"tools\":%d,\"request_bytes\":%zu,\"runs\":%d,\"median_ms\":%.4f,\"p95_ms\":%.4f}\n", api,
              kTools, text.size(), runs, ms[ms.size() / 2], ms[ms.size() * 95 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which max raises to 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  Measure("responses", ResponsesBody(), runs, [](const bj::value& body) {
    return translate::FromResponsesRequest(body.get_object(), bj::array{}).ok();
  });
  Measure("messages", MessagesBody(), runs, [](const bj::value& body) { return translate::MessagesRequest(body).ok(); });
  return 0;
}
