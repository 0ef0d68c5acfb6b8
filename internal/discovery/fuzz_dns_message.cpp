// Fuzz target over the DNS codec: any packet must decode or fail cleanly, and
// whatever decodes must encode again, to bytes that decode to the same
// message (the second encoding equals the first).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/discovery/dns_message.h"

namespace {

[[noreturn]] void Abort(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dns = discovery::dns;
  auto m = dns::Decode({data, size});
  if (!m) return 0;
  std::vector<uint8_t> first;
  if (auto st = dns::Encode(*m, first); !st) Abort("decoded message does not encode", st.error().Text());
  auto again = dns::Decode(first);
  if (!again) Abort("encoded message does not decode", again.error().Text());
  std::vector<uint8_t> second;
  if (auto st = dns::Encode(*again, second); !st) Abort("re-decoded message does not encode", st.error().Text());
  if (first != second) Abort("encoding is not stable", "");
  for (const auto* section : {&m->answers, &m->authorities, &m->additionals}) {
    for (const auto& r : *section) {
      if (!dns::SameRecord(r, r) && dns::EncodeRdata(r)) Abort("record differs from itself", r.name);
    }
  }
  return 0;
}
