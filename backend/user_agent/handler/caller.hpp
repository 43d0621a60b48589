#pragma once
// The pure steps of reading a caller's request and shaping what goes back: no coroutine, no socket,
// so that they can be fuzzed alone.
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/utils/error.hpp"

namespace pellorand::handler {

// The caller's body as one JSON value: text after it is ignored, the literal null stands for an
// empty object, any other value that is not an object is refused. Numbers become doubles and the
// keys of every object are put in byte order, as a generic map holds them: the wire form of params.
// The result is always an object, in pooled storage (move-construct what keeps it).
Result<boost::json::value> DecodeBody(std::string_view body);

// The key a caller presents: what follows "Bearer " (exactly so), else the whole header value.
std::string_view PresentedKey(std::string_view authorization);

// Empty or only white space: no client key, whatever a key list says.
bool BlankKey(std::string_view key);

// A key as it may appear in logs: never whole.
std::string MaskKey(std::string_view key);

// The text of one server-sent event for a streamed piece: a chat-completion chunk object gets the
// role "assistant" on its first choice's delta when that has none, and is written again compactly;
// anything that is not a JSON object passes unchanged.
std::string ChunkEventText(std::string_view chunk);

// "data: " + text + "\n\n".
void AppendEvent(std::string& out, std::string_view text);

// The closing event of a stream.
inline constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";

}  // namespace pellorand::handler
