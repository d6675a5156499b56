/*
 * Parses and writes JSON while keeping integers beyond 64 bits exact. Text runs through a SAX
 * handler that builds the tree, counts nesting and, for parse_json() and parse_json_checked(),
 * stores oversized integers as binary values tagged with a subtype. dump_json() recognises those
 * tags and copies the bytes out unquoted, leaving the rest to the library. The tag is the link
 * between both directions: a value that loses its subtype is no longer treated as a number.
 */
#include "platform/json.hpp"
#include "platform/json_input.hpp"

#include <algorithm>

namespace djt {
namespace {

// The two tags must differ: both kinds are written as they stand, but only the first may count as
// an integer.
constexpr std::uint64_t big_integer_subtype = 0x7b;
constexpr std::uint64_t json_text_subtype = 0x7c;

// An integer literal (no fraction, no exponent): too large for 64 bits when it reaches number_float.
bool is_integer_literal(std::string_view text) {
  // One leading minus is allowed, so "-12" passes, while "1.5", "1e30" and a bare "-" do not.
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_big_integer(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == big_integer_subtype;
}

Json big_integer(std::string_view digits) {
  return Json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), big_integer_subtype);
}

using DomBuilder = nlohmann::detail::json_sax_dom_parser<Json>;

// The DOM builder, refusing nesting beyond max_json_depth as it opens each container (the
// parser itself keeps its nesting in a vector, so only the tree is at risk).
class BoundedSax : public DomBuilder {
 public:
  BoundedSax(Json& root, bool allow_exceptions) : DomBuilder(root, allow_exceptions) {}

  bool start_object(std::size_t size) { return enter() && DomBuilder::start_object(size); }
  bool start_array(std::size_t size) { return enter() && DomBuilder::start_array(size); }
  // Leaving a container gives its level back, so siblings do not add up: "[[1],[2]]" reaches depth
  // 2, not 3.
  bool end_object() {
    --depth_;
    return DomBuilder::end_object();
  }
  bool end_array() {
    --depth_;
    return DomBuilder::end_array();
  }
  [[nodiscard]] bool too_deep() const { return too_deep_; }

 private:
  // Runs before the base class creates the container. With a bound of 256, the 257th open level
  // returns false, which stops the parser at once.
  bool enter() {
    too_deep_ = ++depth_ > max_json_depth;
    return !too_deep_;
  }
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

// Also keeps integer literals too large for 64 bits exactly.
class BigIntegerSax : public BoundedSax {
 public:
  using BoundedSax::BoundedSax;

  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    if (is_integer_literal(text)) {
      // The library's handler takes its binary by non-const reference, so the bytes are copied
      // into a named variable first.
      auto digits = big_integer(text).get_binary();
      return BoundedSax::binary(digits);
    }
    return BoundedSax::number_float(value, text);
  }
};

template <class Sax>
Json parse_quietly(std::string_view text) {
  Json root;
  Sax sax(root, false);
  // The last two arguments demand that the whole text is consumed and that comments are errors.
  const bool ok = Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true, false);
  // After a failure root may hold a half-built tree, so a discarded value is returned in its
  // place.
  if (!ok || sax.is_errored() || sax.too_deep()) return Json(Json::value_t::discarded);
  return root;
}

// Big integers and JSON texts: written as their bytes stand.
bool is_verbatim(const Json& value) {
  if (!value.is_binary() || !value.get_binary().has_subtype()) return false;
  const auto subtype = value.get_binary().subtype();
  return subtype == big_integer_subtype || subtype == json_text_subtype;
}

bool contains_verbatim(const Json& value) {
  if (is_verbatim(value)) return true;
  if (value.is_structured())
    for (const auto& item : value) if (contains_verbatim(item)) return true;
  return false;
}

void write(const Json& value, std::string& out) {
  if (is_verbatim(value)) {
    const auto& bytes = value.get_binary();
    // One allocation for a large text, with room for the message's closing bytes.
    if (out.capacity() - out.size() < bytes.size()) out.reserve(out.size() + bytes.size() + 256);
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());  // no temporary copy
  } else if (!contains_verbatim(value)) {
    // A subtree without tagged values goes to the library in one call. The hand-written branches
    // below handle just the containers on the way to a tagged value.
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ',';
      first = false;
      // Keys pass through the library too, so quotes and control characters are escaped as in
      // ordinary output.
      out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += ':';
      write(item, out);
    }
    out += '}';
  } else {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      write(item, out);
    }
    out += ']';
  }
}

}  // namespace

std::string u128_to_string(u128 value) {
  // The loop below yields no digits for zero.
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    // Digits come out lowest first: 120 gives "021", which is then reversed.
    digits += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

bool json_is_integer(const Json& value) { return value.is_number_integer() || is_big_integer(value); }

Json json_u128(u128 value) {
  // 18446744073709551615 is still a plain number; one more becomes tagged digits.
  if (value <= std::numeric_limits<std::uint64_t>::max()) return Json(static_cast<std::uint64_t>(value));
  return big_integer(u128_to_string(value));
}

std::optional<u128> json_to_u128(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // This test is also true for unsigned numbers, which have already returned, so what remains is
  // signed and may be negative.
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<u128>(v);
  }
  if (!is_big_integer(value)) return std::nullopt;
  const auto& digits = value.get_binary();
  // The largest 128-bit value has 39 digits, so longer text cannot fit.
  if (digits.empty() || digits.size() > 39 || digits[0] == '-') return std::nullopt;
  u128 result = 0;
  constexpr u128 max = ~u128(0);
  for (std::uint8_t c : digits) {
    const unsigned d = c - '0';
    // Checked before multiplying, because u128 arithmetic wraps silently. At the 39th digit of the
    // maximum, ending in 5, result equals (max - 5) / 10 and passes; with a final 6 the limit
    // drops by one and the value is refused.
    if (result > (max - d) / 10) return std::nullopt;
    result = result * 10 + d;
  }
  return result;
}

Json parse_json(std::string_view text) { return parse_quietly<BigIntegerSax>(text); }

Json parse_json_standard(std::string_view text) { return parse_quietly<BoundedSax>(text); }

Expected<Json> parse_json_checked(std::string_view text) {
  Json root;
  // Exceptions are enabled here because the parser's message is wanted; they end in the catch
  // below.
  BigIntegerSax sax(root, true);
  try {
    Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  // Refusing a level stops the parser without an exception, so this case has to be asked for
  // separately.
  if (sax.too_deep()) return fail("parse error: JSON nested deeper than " + std::to_string(max_json_depth) + " levels");
  return root;
}

Json json_text(std::vector<std::uint8_t> text) { return Json::binary(std::move(text), json_text_subtype); }

std::string dump_json(const Json& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace djt
