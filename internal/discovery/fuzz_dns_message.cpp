// Fuzz target over the DNS codec: any packet must decode or fail cleanly, and
// whatever decodes must encode again, to bytes that decode to the same
// message (the second encoding equals the first).
#include <cstdint>

#include "cmake/fuzz/fuzz_abort.h"
#include "internal/discovery/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dns = discovery::dns;
  auto m = dns::Decode({data, size});
  if (!m) return 0;
  std::vector<uint8_t> first;
  if (auto st = dns::Encode(*m, first); !st) FuzzAbort("decoded message does not encode", st.error().Text());
  auto again = dns::Decode(first);
  if (!again) FuzzAbort("encoded message does not decode", again.error().Text());
  std::vector<uint8_t> second;
  if (auto st = dns::Encode(*again, second); !st) FuzzAbort("re-decoded message does not encode", st.error().Text());
  if (first != second) FuzzAbort("encoding is not stable", "");
  for (const auto* section : {&m->answers, &m->authorities, &m->additionals}) {
    for (const auto& r : *section) {
      if (!dns::SameRecord(r, r) && dns::EncodeRdata(r)) FuzzAbort("record differs from itself", r.name);
    }
  }
  return 0;
}
