#pragma once
// JSON encoding in the three flavours callers need, on top of the program's JSON layer.
#include <string>

#include <boost/json/value.hpp>

#include "core/utils/error.hpp"

namespace pellorand {

// Compact JSON with HTML-sensitive characters escaped, ended by a line feed. A null pointer is an
// absent value and fails with "input for encoding is nil"; a JSON null encodes as "null\n".
Result<std::string> EncodeJSON(const boost::json::value* v);
// The same text, or "" when the value is absent or cannot be encoded.
std::string JSONEncode(const boost::json::value* v);
// The same text on one line (line feeds removed), or the error's text in place of the JSON.
std::string EncodeToString(const boost::json::value* v);

}  // namespace pellorand
