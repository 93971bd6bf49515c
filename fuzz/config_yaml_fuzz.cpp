// The configuration decoder on arbitrary file contents: an error value or a record, never a
// crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "conf/app_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto conf = gw::conf::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (conf) (void)gw::conf::CheckLogSettings(*conf);
  return 0;
}
