// Query reading and URL masking on arbitrary request targets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"token", "instanceId", "password"}) {
    (void)gw::http::getQuery(target, name);
  }
  // Masking keeps everything but secret values, so it never grows past the input plus masks.
  auto masked = gw::http::MaskedUrl(target, {"token", "password", "pwd"});
  if (masked.size() > 3 * size + 3) std::abort();
  return 0;
}
