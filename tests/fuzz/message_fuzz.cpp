// Gateway envelopes on arbitrary bytes: what decodes must encode and decode again to the same
// envelope, and every record read from its payload must survive being written and read again.
#include "backend/gateway/message.hpp"
#include "core/utils/json.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using namespace pellorand;
namespace bj = boost::json;
using fuzz::Show;

// Compares records through their JSON form: a payload that decodes is written, read into a second
// record and written again, and both writings must be equal. A payload that does not fit this
// Record ends the check without failing.
template <typename Record>
void CheckRecord(const gateway::GenericMessage& m) {
  Record r;
  const auto err = gateway::DecodePayload(m, r);
  // Whatever the Record type, a missing payload must give exactly this error.
  if (m.PayloadMissing) {
    FUZZ_CHECK(err.Text() == gateway::kMissingPayloadError, err.Text());
    return;
  }
  if (err) return;
  const bj::value once = gateway::ToJson(r);
  Record back;
  const auto again = gateway::FromJson(once, back);
  FUZZ_CHECK(!again, Show(once) + ": " + again.Text());
  FUZZ_CHECK(gateway::ToJson(back) == once, Show(once) + " -> " + Show(gateway::ToJson(back)));
}

void CheckEnvelope(const gateway::GenericMessage& m) {
  FUZZ_CHECK(m.ID() == m.SessionId + ":" + m.RequestId, m.ID());
  auto wire = gateway::Encode(m);
  // JSON has no NaN or infinity, so Encode must fail; ModelDump returns plain text and must carry
  // the failure in it.
  if (!m.PayloadMissing && fuzz::HasNonFinite(m.Payload)) {
    FUZZ_CHECK(!wire, *wire);
    FUZZ_CHECK(m.ModelDump().starts_with("Error marshaling message: "), m.ModelDump());
    return;
  }
  FUZZ_CHECK(wire, wire.error().Text());
  FUZZ_CHECK(m.ModelDump() == *wire, *wire);
  auto back = gateway::Decode(*wire);
  FUZZ_CHECK(back, *wire + ": " + back.error().Text());
  // Written again, a missing payload is null.
  FUZZ_CHECK(!back->PayloadMissing, *wire);
  FUZZ_CHECK(back->Timestamp == m.Timestamp, *wire);
  // Text that is not valid UTF-8 may come back altered, so only valid text has to match.
  const auto same_text = [](const std::string& sent, const std::string& got) {
    return !fuzz::ValidUtf8(sent) || sent == got;
  };
  FUZZ_CHECK(same_text(m.Command, back->Command) && same_text(m.SessionId, back->SessionId) &&
                 same_text(m.RequestId, back->RequestId),
             *wire);
  // The conditional yields a temporary, which this reference keeps alive to the end of the
  // function.
  const bj::value& payload = m.PayloadMissing ? bj::value() : m.Payload;
  FUZZ_CHECK(fuzz::SameJson(payload, back->Payload), *wire + " -> " + Show(back->Payload));
  auto rewired = gateway::Encode(*back);
  FUZZ_CHECK(rewired, rewired.error().Text());
  // Byte-for-byte equality is required only when all three strings and the payload survive writing
  // unchanged; otherwise the second encoding merely has to succeed.
  const bool exact = fuzz::ValidUtf8(m.Command) && fuzz::ValidUtf8(m.SessionId) && fuzz::ValidUtf8(m.RequestId) &&
                     fuzz::WritesBackUnchanged(payload);
  FUZZ_CHECK(!exact || *rewired == *wire, *wire + " -> " + *rewired);
}

}  // namespace

// One decoded envelope is tried as each record type in turn, whatever its command says.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = gateway::Decode(fuzz::AsText(data, size));
  if (!m) {
    FUZZ_CHECK(!m.error().Text().empty(), fuzz::AsText(data, size));
    return 0;
  }
  CheckEnvelope(*m);
  CheckRecord<gateway::LLMRequest>(*m);
  CheckRecord<gateway::LLMResponse>(*m);
  CheckRecord<gateway::ErrorResponse>(*m);
  CheckRecord<gateway::MetricRequest>(*m);
  CheckRecord<gateway::MetricResponse>(*m);
  CheckRecord<gateway::Metadata>(*m);
  CheckRecord<gateway::ModelMetrics>(*m);
  return 0;
}
