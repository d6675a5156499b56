// libFuzzer entry for the tag reader: any bytes must parse without leaving the buffer, and
// every text it keeps must be valid UTF-8 (the JSON writer throws otherwise).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "library/tag_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto metadata = djt::library::parse_media_metadata({data, size});
  djt::Json json = metadata;
  (void)json.dump();
  if (metadata.metadata_source.empty()) std::abort();
  return 0;
}
