// MP4 items, read as the box tree they are: `moov/udta/meta/ilst`, nothing else.
#include <algorithm>
#include <array>

#include "library/tag_containers.hpp"
#include "platform/utf8.hpp"

namespace djt::library::tags {

namespace {

// One box: its type and where its contents lie, clipped to its parent.
struct Box {
  std::string_view type;
  std::uint64_t contents = 0;
  std::uint64_t end = 0;
};

// The box whose header starts at `pos` in [pos, parent_end), or nothing when the header does not
// fit or its size cannot be (a box too small for its own header).
std::optional<Box> box_at(Bytes header, std::uint64_t pos, std::uint64_t parent_end) {
  if (header.size() < 8 || parent_end - pos < 8) return std::nullopt;
  std::uint64_t size = be32(header.data());
  std::uint64_t header_size = 8;
  if (size == 1) {
    if (header.size() < 16) return std::nullopt;
    size = be64(header.data() + 8);
    header_size = 16;
  } else if (size == 0) {
    size = parent_end - pos;  // to the end of its parent
  }
  if (size < header_size) return std::nullopt;
  return Box{{reinterpret_cast<const char*>(header.data() + 4), 4}, pos + header_size,
             pos + std::min(size, parent_end - pos)};
}

// Box types are four printable bytes (© is 0xA9); anything else is not an MP4 file.
bool plausible_type(std::string_view type) {
  return std::all_of(type.begin(), type.end(), [](char c) {
    const auto byte = static_cast<std::uint8_t>(c);
    return (byte >= 0x20 && byte <= 0x7E) || byte == 0xA9;
  });
}

// Calls `visit(box)` for each child box in bytes [from, to) of an in-memory box, until it
// returns false.
template <typename Visit>
void each_child(Bytes bytes, std::size_t from, std::size_t to, Visit visit) {
  to = std::min(to, bytes.size());
  while (from + 8 <= to) {
    const auto box = box_at(bytes.subspan(from, to - from), from, to);
    if (!box || !visit(*box)) return;
    from = static_cast<std::size_t>(box->end);
  }
}

std::optional<Box> child(Bytes bytes, std::size_t from, std::size_t to, std::string_view type) {
  std::optional<Box> found;
  each_child(bytes, from, to, [&](const Box& box) {
    if (box.type == type) found = box;
    return !found;
  });
  return found;
}

// The items the reader takes, in the order they apply (a later one wins a field).
enum Item : std::size_t { kNam, kArtist, kAlbumArtist, kAlbum, kGnre, kGen, kDay, kCmt, kTmpo, kFreeBpm, kFreeKey, kItems };
constexpr std::array<std::string_view, kItems> kItemTags{"TITLE", "ARTIST", "ARTIST", "ALBUM", "GENRE",
                                                          "GENRE", "YEAR",   "COMMENT", "BPM", "BPM", "KEY"};

std::optional<Item> item_of(std::string_view type) {
  static constexpr std::array<std::pair<std::string_view, Item>, 9> kAtoms{{
      {"\xA9nam", kNam}, {"\xA9" "ART", kArtist}, {"aART", kAlbumArtist}, {"\xA9" "alb", kAlbum},
      {"gnre", kGnre}, {"\xA9gen", kGen}, {"\xA9" "day", kDay}, {"\xA9" "cmt", kCmt}, {"tmpo", kTmpo},
  }};
  for (const auto& [atom, item] : kAtoms)
    if (atom == type) return item;
  return std::nullopt;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The freeform ("----") items DJ software writes key and tempo into: iTunes' own mean, with
// the names that taggers and key detectors use.
std::optional<Item> freeform_item(std::string_view mean, std::string_view name) {
  if (mean != "com.apple.iTunes") return std::nullopt;
  if (equals_ascii_nocase(name, "initialkey") || equals_ascii_nocase(name, "KEY")) return kFreeKey;
  if (equals_ascii_nocase(name, "BPM")) return kFreeBpm;
  return std::nullopt;
}

// The contents of a full box's text (`mean`, `name`): past the version and flags.
std::string_view full_box_text(Bytes bytes, const Box& box) {
  if (box.end - box.contents < 4) return {};
  return as_chars(bytes.subspan(box.contents + 4, box.end - box.contents - 4));
}

// The items of one `ilst`: the value of the first of each kind with a non-empty value.
using Values = std::array<Bytes, kItems>;

void collect_items(Bytes bytes, const Box& ilst, Values& values) {
  each_child(bytes, ilst.contents, ilst.end, [&](const Box& item) {
    std::optional<Item> kind = item_of(item.type);
    std::string_view mean, name;
    std::optional<Box> data;
    each_child(bytes, item.contents, item.end, [&](const Box& part) {
      if (part.type == "data" && !data) data = part;
      if (item.type == "----" && part.type == "mean") mean = full_box_text(bytes, part);
      if (item.type == "----" && part.type == "name") name = full_box_text(bytes, part);
      return true;
    });
    if (item.type == "----") kind = freeform_item(mean, name);
    // The value follows the data box's type and locale words.
    if (kind && data && data->end > data->contents + 8 && values[*kind].empty())
      values[*kind] = bytes.subspan(data->contents + 8, data->end - data->contents - 8);
    return true;
  });
}

// `meta` is a full box in MP4 files and a plain one in QuickTime files.
std::size_t meta_children(Bytes bytes, const Box& meta) {
  const std::size_t at = static_cast<std::size_t>(meta.contents);
  if (starts_with(bytes, at + 4, "hdlr") || starts_with(bytes, at + 4, "ilst")) return at;
  return at + 4;
}

void apply_items(const Values& values, MediaMetadata& m) {
  bool applied = false;
  for (std::size_t i = 0; i < kItems; ++i) {
    const Bytes value = values[i];
    if (value.empty()) continue;
    if (i == kTmpo && value.size() <= 8) {
      std::uint64_t number = 0;
      for (auto byte : value) number = (number << 8) | byte;
      if (const auto tempo = static_cast<std::uint32_t>(number); tempo != 0) {
        m.bpm = tempo;
        applied = true;
      }
      continue;
    }
    if (i == kGnre) {
      // The ID3v1 genre number plus one.
      if (value.size() != 2) continue;
      const std::uint32_t number = be16(value.data());
      if (const auto name = number > 0 ? id3v1_genre(number - 1) : std::nullopt) {
        m.genre = std::string(*name);
        applied = true;
      }
      continue;
    }
    std::string text = lossy_utf8(as_chars(value));
    if (i == kGen) text = id3_genre(std::move(text));
    apply_named_tag(m, kItemTags[i], text);
    applied = true;
  }
  if (applied) m.metadata_source = "embedded:mp4";
}

}  // namespace

void read_mp4_items(TagFile& file, std::uint64_t start, MediaMetadata& m) {
  constexpr std::uint64_t kFileEnd = UINT64_MAX;
  std::vector<std::uint8_t> header_bytes, udta_bytes;
  // The top level, then `moov`'s children: a header at a time, so that neither the audio nor
  // the sample tables are ever read.
  std::optional<Box> moov;
  for (std::uint64_t pos = start; !moov;) {
    const auto box = box_at(file.at(pos, 16, header_bytes), pos, kFileEnd);
    if (!box || !plausible_type(box->type)) return;
    if (box->type == "moov") moov = box;
    pos = box->end;
  }
  std::optional<Box> udta;
  for (std::uint64_t pos = moov->contents; !udta;) {
    const auto box = box_at(file.at(pos, 16, header_bytes), pos, moov->end);
    if (!box) return;
    if (box->type == "udta") udta = box;
    pos = box->end;
  }
  // The tags are the contents of `udta`, read at once (its first kTagReadBytes; cover art
  // usually comes last).
  const Bytes bytes = file.at(udta->contents, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                  udta->end - udta->contents, kTagReadBytes)),
                              udta_bytes);
  const auto meta = child(bytes, 0, bytes.size(), "meta");
  if (!meta) return;
  const auto ilst = child(bytes, meta_children(bytes, *meta), static_cast<std::size_t>(meta->end), "ilst");
  if (!ilst) return;
  Values values{};
  collect_items(bytes, *ilst, values);
  apply_items(values, m);
}

}  // namespace djt::library::tags
