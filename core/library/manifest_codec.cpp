// The manifest's file form. Manifests reach a million entries, so the array is read and
// written directly rather than through a JSON tree (which would cost several times the file
// in memory and time). On any failure the text goes once more through the core's JSON parser,
// so a corrupt file is reported in that parser's own words.
#include <charconv>
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "library/cloud_id.hpp"
#include "library/manifest.hpp"
#include "platform/bytes.hpp"
#include "platform/utf8.hpp"

namespace djt::library {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Copies stretches that need no escape in one go and breaks them only at a quote, a backslash or a
// control byte. Bytes from 0x80 up pass through unchanged, without a UTF-8 check.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, start, i - start);
    // The next stretch begins after the escaped byte: a"b is written as a, then the escaped quote,
    // then b.
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Other control bytes get the four-digit form from their two halves, so 0x1f ends in 1 and f
      // after the fixed zeros.
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text, start, text.size() - start);
  out += '"';
}

void append_unsigned(std::string& out, u128 value) {
  // The largest 128-bit value has 39 digits, so 40 places are enough. They are filled from the
  // back: 407 stores 7, 0, 4 and reads forwards from p.
  char digits[40];
  char* p = digits + sizeof digits;
  // The body runs once even for zero, which gives the digit 0 rather than nothing.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  out.append(p, static_cast<std::size_t>(digits + sizeof digits - p));
}

// Strict RFC 8259 reader specialised for the manifest's shape.
class ManifestReader {
 public:
  using Refill = std::function<std::size_t(char*, std::size_t)>;

  // Reads the caller's text in place, so that text must outlive the reader. eof_ keeps its default
  // true, and with it ensure returns at once and refill_ stays unused.
  explicit ManifestReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
  // Reads through a window that `refill` tops up (0 = end of input), so a large manifest never
  // sits in memory as text.
  explicit ManifestReader(Refill refill) : refill_(std::move(refill)), eof_(false) { p_ = end_ = buffer_.data(); }

  // The reading functions below treat the window's end like the end of the input and fail there.
  // Only this loop tells the two apart, by reading the entry again with more bytes.
  bool read(const std::function<void(LibraryManifestEntry&&)>& sink) {
    if (!skip_ws_between()) return false;
    if (!consume('[')) return p_ == end_ ? syntax() : shape("a library manifest must be a JSON array");
    if (!skip_ws_between()) return false;
    if (consume(']')) return trailer();
    for (std::size_t index = 0;; ++index) {
      // With at least 256 KiB ahead, or all that is left, the second reading below is needed only
      // for an entry longer than that.
      if (!ensure(kWindow)) return false;
      LibraryManifestEntry entry;
      // An entry cut by the window's end is read again once the window holds more.
      for (;;) {
        const char* start = p_;
        if (read_entry(entry, index)) break;
        // At the end of input more bytes can't help, and a shape error concerns a value already
        // seen to be well formed or nested too deep.
        if (eof_ || shape_) return false;
        const auto held = static_cast<std::size_t>(end_ - start);
        // Rewound before ensure, which keeps only the bytes from p_ on. start itself is useless
        // afterwards, since the window may move.
        p_ = start;
        // syntax keeps a message that is already there, so one from the cut attempt would hide a
        // later one.
        message_.clear();
        // Asking for more than twice what is held makes progress certain and repeated readings
        // few. With 300 KiB held it wants 600 + 256 = 856 KiB.
        if (!ensure(2 * held + kWindow)) return false;
        entry = {};
      }
      // Handed over before the following comma or bracket is checked, so the sink may receive
      // entries from a text that later proves corrupt.
      sink(std::move(entry));
      if (!skip_ws_between()) return false;
      // A closing bracket right after the comma is not an entry, so a trailing comma fails in
      // read_entry.
      if (consume(',')) { if (!skip_ws_between()) return false; continue; }
      if (consume(']')) return trailer();
      return syntax();
    }
  }

  const std::string& message() const { return message_; }

 private:
  // One bit for each required field. genre and scannerVersion have none because they may be
  // absent.
  enum Field : unsigned { kTrack = 1, kFolder = 2, kPath = 4, kBytes = 8, kModified = 16, kAvailable = 32, kOffered = 64 };
  // All seven bits together: 1 + 2 + 4 + 8 + 16 + 32 + 64 = 127.
  static constexpr unsigned kRequired = 127;

  // Takes the keys in any order. The caller must have set entry to its defaults, since absent
  // optional fields are left alone.
  bool read_entry(LibraryManifestEntry& entry, std::size_t index) {
    index_ = index;
    if (!consume('{')) return at_value() ? shape("entry " + std::to_string(index) + " is not an object") : syntax();
    unsigned seen = 0;
    skip_ws();
    // An empty object is valid JSON, so it is reported as lacking trackId, the first name in the
    // table.
    if (consume('}')) return missing(seen);
    std::string key;
    for (;;) {
      if (!read_string(key)) return false;
      skip_ws();
      if (!consume(':')) return syntax();
      skip_ws();
      bool ok;
      // A repeated key overwrites the earlier value. The bit is set even when reading fails, which
      // has no effect because the entry is given up just below.
      if (key == "trackId") ok = read_string_field(entry.track_id, "trackId"), seen |= kTrack;
      else if (key == "folderId") ok = read_string_field(entry.folder_id, "folderId"), seen |= kFolder;
      else if (key == "sourceRelativePath") ok = read_string_field(entry.source_relative_path, "sourceRelativePath"), seen |= kPath;
      else if (key == "bytes") ok = read_unsigned(entry.bytes, "bytes"), seen |= kBytes;
      else if (key == "modifiedAtMs") ok = read_u128(entry.modified_at_ms, "modifiedAtMs"), seen |= kModified;
      else if (key == "genre") ok = read_genre(entry.genre);
      else if (key == "available") ok = read_bool(entry.available, "available"), seen |= kAvailable;
      else if (key == "offered") ok = read_bool(entry.offered, "offered"), seen |= kOffered;
      else if (key == "scannerVersion") ok = read_scanner_version(entry.scanner_version);
      else ok = skip_value(0);
      if (!ok) return false;
      skip_ws();
      if (consume(',')) { skip_ws(); continue; }
      if (consume('}')) return missing(seen);
      // A number cut by the window's end also fails here: 12 out of 1234 reads as complete, but
      // neither comma nor brace follows, so read tries the entry again.
      return syntax();
    }
  }

  bool missing(unsigned seen) {
    if (seen == kRequired) return true;
    static constexpr std::pair<Field, const char*> names[] = {
        {kTrack, "trackId"}, {kFolder, "folderId"}, {kPath, "sourceRelativePath"}, {kBytes, "bytes"},
        {kModified, "modifiedAtMs"}, {kAvailable, "available"}, {kOffered, "offered"}};
    // Table order decides which of several missing fields is named.
    for (const auto& [bit, name] : names)
      if (!(seen & bit)) return shape("entry " + std::to_string(index_) + ": missing field `" + name + "`");
    return true;
  }

  bool wrong_type(const char* field, const char* expected) {
    return shape("entry " + std::to_string(index_) + ": invalid type for `" + field + "`: expected " + expected);
  }

  bool read_string_field(std::string& out, const char* field) {
    if (p_ < end_ && *p_ == '"') return read_string(out);
    // A well-formed value of another type is a shape error. Anything else, including a value cut
    // by the window, is a syntax error and may be read again.
    return at_value() ? wrong_type(field, "a string") : syntax();
  }

  bool read_genre(std::optional<std::string>& genre) {
    // Reset rather than left alone, so that null after an earlier genre key in the same entry
    // wins.
    if (literal("null")) { genre.reset(); return true; }
    std::string text;
    if (p_ < end_ && *p_ == '"') {
      if (!read_string(text)) return false;
      genre = std::move(text);
      return true;
    }
    return at_value() ? wrong_type("genre", "a string or null") : syntax();
  }

  bool read_bool(bool& out, const char* field) {
    if (literal("true")) { out = true; return true; }
    if (literal("false")) { out = false; return true; }
    return at_value() ? wrong_type(field, "a boolean") : syntax();
  }

  // Digits of a non-negative integer literal; anything else of number form is a wrong type.
  bool read_integer(u128& out, bool& overflow, const char* field, const char* expected) {
    const char* start = p_;
    // A leading zero stands alone, so 01 leaves a digit behind and is refused by the test below.
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // No digit at all covers a minus sign and other types. Thus -1, 1.0 and 1e3 are all refused,
    // even where the value would be whole.
    if (p_ == start || (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9')))) {
      p_ = start;
      return at_value() ? wrong_type(field, expected) : syntax();
    }
    out = 0;
    overflow = false;
    constexpr u128 kMax = ~u128{0};
    for (const char* d = start; d < p_; ++d) {
      const auto digit = static_cast<unsigned>(*d - '0');
      // Tests before multiplying, so out can't wrap. With a limit of 255, digit 5 allows up to 25
      // and 255 passes, while digit 6 allows up to 24 and 256 is refused.
      if (out > (kMax - digit) / 10) { overflow = true; break; }
      out = out * 10 + digit;
    }
    return true;
  }

  bool read_unsigned(std::uint64_t& out, const char* field) {
    u128 value;
    bool overflow;
    if (!read_integer(value, overflow, field, "an unsigned 64-bit integer")) return false;
    // Two limits apply: overflow means beyond 128 bits, the comparison catches what lies between
    // 64 and 128.
    if (overflow || value > std::numeric_limits<std::uint64_t>::max()) return wrong_type(field, "an unsigned 64-bit integer");
    out = static_cast<std::uint64_t>(value);
    return true;
  }

  bool read_u128(u128& out, const char* field) {
    bool overflow;
    if (!read_integer(out, overflow, field, "an unsigned 128-bit integer")) return false;
    return overflow ? wrong_type(field, "an unsigned 128-bit integer") : true;
  }

  bool read_scanner_version(std::uint16_t& out) {
    u128 value;
    bool overflow;
    if (literal("null")) return wrong_type("scannerVersion", "an unsigned 16-bit integer");
    if (!read_integer(value, overflow, "scannerVersion", "an unsigned 16-bit integer")) return false;
    if (overflow || value > 0xffff) return wrong_type("scannerVersion", "an unsigned 16-bit integer");
    out = static_cast<std::uint16_t>(value);
    return true;
  }

  // Reads a JSON string at p_ (which must be '"'), decoding escapes and checking UTF-8.
  bool read_string(std::string& out) {
    // Only keys can arrive here without a quote, as the other callers look for it first.
    if (p_ >= end_ || *p_ != '"') return at_value() ? shape("entry " + std::to_string(index_) + ": expected a key") : syntax();
    ++p_;
    out.clear();
    for (;;) {
      const char* run = p_;
      // Plain ASCII is passed over and appended as one run; quotes, escapes, control bytes and
      // longer UTF-8 sequences leave the loop.
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, static_cast<std::size_t>(p_ - run));
      // The string has no closing quote within the window. Mid-file this leads read to fetch more
      // and begin the entry again.
      if (p_ >= end_) return syntax();
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') { ++p_; return true; }
      // JSON allows control characters in strings only in escaped form.
      if (c < 0x20) return syntax();
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence(p_, end_);
        // A malformed sequence and one cut by the window both give 0. The second succeeds when the
        // entry is read again.
        if (n == 0) return syntax();
        out.append(p_, n);
        p_ += n;
        continue;
      }
      ++p_;  // backslash
      if (p_ >= end_) return syntax();
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp;
          if (!hex4(cp)) return syntax();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low;
            // A high surrogate means nothing alone; the low half must follow directly as another
            // escape.
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return syntax();
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return syntax();
            // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low surrogate without a high one before it is no character and has no UTF-8 form.
            return syntax();
          }
          append_utf8(out, cp);
          break;
        }
        default: return syntax();
      }
    }
  }

  // May stop with p_ partway through the digits, so a caller has to fail rather than go on. The
  // digits 00e9 build up to 0xE9, four bits at a time.
  bool hex4(char32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit_value(*p_++);
      if (digit < 0) return false;
      cp = cp << 4 | static_cast<char32_t>(digit);
    }
    return true;
  }

  // Length of the well-formed UTF-8 sequence at p (non-ASCII lead byte), or 0.
  static std::size_t utf8_sequence(const char* p, const char* end) {
    const auto b0 = static_cast<unsigned char>(p[0]);
    // Checks the end before reading, and by default accepts the whole range of continuation bytes.
    // The narrower ranges below apply to the second byte only.
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      if (p + i >= end) return false;
      const auto b = static_cast<unsigned char>(p[i]);
      return b >= lo && b <= hi;
    };
    // Leads C0 and C1 are left out because they could only encode ASCII in two bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    // A second byte below A0 would be an overlong form of a shorter sequence.
    if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    // Above 9F the sequence would encode a surrogate, D800 to DFFF.
    if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    // As with E0, a second byte below 90 would be overlong.
    if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    // Above 8F the value would pass U+10FFFF, the last code point. For the same reason leads from
    // F5 up fall through to 0.
    if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // Skips any JSON value (fields this version does not know).
  bool skip_value(int depth) {
    // Each level is one recursive call, so the limit bounds the stack. It is a shape error, which
    // keeps read from trying the entry again with a larger window.
    if (depth > 512) return shape("entry " + std::to_string(index_) + ": nesting too deep");
    if (p_ >= end_) return syntax();
    // Receives strings only to have them checked; the text is dropped.
    std::string scratch;
    switch (*p_) {
      case '"': return read_string(scratch);
      case '{':
      case '[': {
        // Both are taken from the opening bracket before p_ moves past it.
        const char close = *p_ == '{' ? '}' : ']';
        const bool object = *p_ == '{';
        ++p_;
        skip_ws();
        if (consume(close)) return true;
        for (;;) {
          if (object) {
            if (p_ >= end_ || *p_ != '"' || !read_string(scratch)) return syntax();
            skip_ws();
            if (!consume(':')) return syntax();
            skip_ws();
          }
          if (!skip_value(depth + 1)) return false;
          skip_ws();
          if (consume(',')) { skip_ws(); continue; }
          if (consume(close)) return true;
          return syntax();
        }
      }
      case 't': return literal("true") || syntax();
      case 'f': return literal("false") || syntax();
      case 'n': return literal("null") || syntax();
      default: return skip_number() || syntax();
    }
  }

  bool skip_number() {
    // Works on a copy, so p_ stays put unless the whole number is well formed.
    const char* q = p_;
    auto digits = [&] {
      const char* s = q;
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
      return q > s;
    };
    if (q < end_ && *q == '-') ++q;
    // After a leading zero no more digits are taken. In 012 the rest is left for the caller, which
    // finds no comma or bracket.
    if (q < end_ && *q == '0') ++q;
    else if (!digits()) return false;
    if (q < end_ && *q == '.') { ++q; if (!digits()) return false; }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (!digits()) return false;
    }
    p_ = q;
    return true;
  }

  // Whether a well-formed value of some type starts here (so a mismatch is a shape error).
  bool at_value() {
    const char* save = p_;
    const bool ok = skip_value(0);
    // Only a look ahead: the position returns, but a message from a failed skip stays until shape
    // replaces it.
    p_ = save;
    return ok;
  }

  bool literal(std::string_view word) {
    // The length test keeps memcmp within the window. What follows the word is left to the caller,
    // which expects a comma or a closing bracket.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool trailer() {
    if (!skip_ws_between()) return false;
    // Whitespace has been skipped across windows by now, so p_ at end_ is the true end of the
    // input and any other byte is an error.
    return p_ == end_ || syntax();
  }

  // Whitespace between values, which may run past the window.
  bool skip_ws_between() {
    for (;;) {
      skip_ws();
      if (p_ < end_ || eof_) return true;
      // Every successful call here either brings bytes or sets eof_, so the loop ends.
      if (!ensure(kWindow)) return false;
    }
  }

  // At least `wanted` bytes ahead of p_, or all that is left. Moves the unread bytes to the
  // front of the window, so only p_ may point into it across this call.
  bool ensure(std::size_t wanted) {
    if (eof_ || static_cast<std::size_t>(end_ - p_) >= wanted) return true;
    const auto held = static_cast<std::size_t>(end_ - p_);
    // Comes before the resize, which keeps the front of the buffer. Source and target may overlap,
    // hence memmove.
    if (held && p_ != buffer_.data()) std::memmove(buffer_.data(), p_, held);
    // Four times what is wanted, so refills (and the move above) stay rare.
    if (buffer_.size() < 4 * wanted) buffer_.resize(4 * wanted);
    std::size_t filled = held;
    // refill may deliver less than asked, so it is called until the buffer is full or the input
    // ends.
    while (filled < buffer_.size()) {
      const std::size_t n = refill_(buffer_.data() + filled, buffer_.size() - filled);
      // A read error ends the reading for good: p_ and end_ are not renewed on this path. The
      // message is general, so whoever supplies refill has to note the cause.
      if (n == static_cast<std::size_t>(-1)) return syntax();
      if (n == 0) { eof_ = true; break; }
      filled += n;
    }
    // Set anew because the resize may have moved the buffer.
    p_ = buffer_.data();
    end_ = p_ + filled;
    return true;
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool consume(char c) {
    if (p_ < end_ && *p_ == c) { ++p_; return true; }
    return false;
  }

  bool syntax() {
    // The first message stands, including a more exact one from shape.
    if (message_.empty()) message_ = "invalid JSON in library manifest";
    return false;
  }
  bool shape(std::string message) {
    // Replaces any message, since looking ahead with at_value may have left a general one.
    message_ = std::move(message);
    shape_ = true;
    return false;
  }

 public:
  bool shape_error() const { return shape_; }

 private:
  // The first refill makes the buffer four times this size, 1 MiB.
  static constexpr std::size_t kWindow = 256 * 1024;

  const char* p_;
  const char* end_;
  Refill refill_;
  std::string buffer_;
  bool eof_ = true;
  std::size_t index_ = 0;
  std::string message_;
  bool shape_ = false;
};

// Captures the JSON parser's message for a syntax error; accepts everything else.
struct SyntaxProbe : nlohmann::json_sax<Json> {
  std::string message;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    message = error.what();
    // Returning false stops the parser at the first error.
    return false;
  }
};

}  // namespace

// Shared by the file form and the bridge text, so a change of order or spelling here alters both.
// There is no space between tokens, and the fixed keys need no escaping.
void append_manifest_entry(std::string& out, const LibraryManifestEntry& entry) {
  out += "{\"trackId\":";
  append_json_string(out, entry.track_id);
  out += ",\"folderId\":";
  append_json_string(out, entry.folder_id);
  out += ",\"sourceRelativePath\":";
  append_json_string(out, entry.source_relative_path);
  out += ",\"bytes\":";
  append_unsigned(out, entry.bytes);
  out += ",\"modifiedAtMs\":";
  append_unsigned(out, entry.modified_at_ms);
  out += ",\"genre\":";
  if (entry.genre) append_json_string(out, *entry.genre);
  else out += "null";
  out += entry.available ? ",\"available\":true" : ",\"available\":false";
  out += entry.offered ? ",\"offered\":true" : ",\"offered\":false";
  out += ",\"scannerVersion\":";
  append_unsigned(out, entry.scanner_version);
  out += '}';
}

std::string encode_manifest(const std::vector<LibraryManifestEntry>& entries) {
  std::string out;
  // Two brackets and an estimate of 256 bytes an entry; longer entries only make the string grow.
  out.reserve(2 + entries.size() * 256);
  out += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    append_manifest_entry(out, entries[i]);
  }
  out += ']';
  return out;
}

namespace {

// The JSON parser has the last word on syntax, and its message is the one reported.
Expected<void> reading_error(std::string_view text, const std::string& reader_message) {
  SyntaxProbe probe;
  // For [1,] the parser's syntax message is returned, although the reader had stopped earlier at
  // the 1. For [1] the parser has no complaint, so the reader's message that entry 0 is not an
  // object is used.
  if (!Json::sax_parse(text.begin(), text.end(), &probe) && !probe.message.empty()) return fail(probe.message);
  return fail(reader_message);
}

}  // namespace

Json manifest_list_json(const std::vector<LibraryManifestEntry>& entries, std::size_t size_hint) {
  std::vector<std::uint8_t> text;
  // The hint only saves regrowth; a wrong one does not change the text.
  text.reserve(size_hint + 2);
  std::string scratch;
  text.push_back('[');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) text.push_back(',');
    // One string serves all entries, so its storage can be reused.
    scratch.clear();
    append_manifest_entry(scratch, entries[i]);
    text.insert(text.end(), scratch.begin(), scratch.end());
  }
  text.push_back(']');
  return json_text(std::move(text));
}

Expected<std::vector<LibraryManifestEntry>> decode_manifest(std::string_view text) {
  std::vector<LibraryManifestEntry> entries;
  ManifestReader reader(text);
  if (reader.read([&](LibraryManifestEntry&& entry) { entries.push_back(std::move(entry)); })) return entries;
  // Entries read before the error are dropped with the local list.
  return std::move(reading_error(text, reader.message())).take_error();
}

Expected<void> decode_manifest_stream(const std::function<std::size_t(char*, std::size_t)>& refill,
                                      const std::function<void(LibraryManifestEntry&&)>& sink,
                                      const std::function<std::string()>& whole_text) {
  ManifestReader reader(refill);
  if (reader.read(sink)) return {};
  // The full text is asked for only now, after the reader has failed, so a good file is not held
  // in memory as text.
  return reading_error(whole_text(), reader.message());
}

bool valid_manifest_entry(const LibraryManifestEntry& entry) noexcept {
  if (!is_cloud_id(entry.track_id) || !is_cloud_id(entry.folder_id)) return false;
  const std::string_view path = entry.source_relative_path;
  if (path.empty() || path.size() > kMaxManifestRelativePath || path.front() == '/') return false;
  std::size_t start = 0;
  // The bound includes the size itself. After the last component start is one past it, which ends
  // the loop.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    // Only a whole component counts: a/../b is refused, while a..b and a/.../b pass.
    if (path.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace djt::library
