/*
 * Formats an entry's message from a template and typed values into a Buffer. AppendMessage picks
 * one of three paths: the template copied unchanged; appendFormatted, which parses each
 * placeholder's flags, width, precision and verb into Options and hands the next value to
 * appendVerb; or appendJoined, which prints every value in its default form. appendVerb picks a
 * writer by value kind and verb, then padFrom pads everything written since its start offset. Bad
 * verbs, missing or extra values and bad star arguments are written into the output as "%!"
 * markers instead of failing.
 */
#include "logging/core/message.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace gw::logging::core {
namespace {

constexpr std::string_view kLowerHex = "0123456789abcdef";
constexpr std::string_view kUpperHex = "0123456789ABCDEF";

// One placeholder's flags, width and precision.
struct Options {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  // -1 means no width was given, and padFrom then leaves the output as it is.
  int width = -1;
  // -1 means no precision; after a '.' with no digits appendFormatted stores 0 instead, so "%.s"
  // prints nothing.
  int precision = -1;
};

// Counts code points by counting every byte that is not a UTF-8 continuation byte (10xxxxxx):
// "héllo" has 6 bytes and counts 5. A stray invalid byte counts as one, so padding works in
// characters, not bytes.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The first `runes` code points of s.
std::string_view firstRunes(std::string_view s, std::size_t runes) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Returns at the lead byte of the first code point not kept, so the last kept one keeps its
      // continuation bytes: "héllo" with runes 2 gives "hé" (3 bytes), and runes 0 gives an empty
      // view.
      if (seen == runes) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

// Appends the text already placed at out[start..] padded to the width in opts.
void padFrom(Buffer& out, std::size_t start, const Options& opts, bool zero_allowed) {
  // Width is a minimum only: nothing is ever cut off.
  if (opts.width < 0) return;
  const std::string_view written(out.data() + start, out.size() - start);
  const std::size_t length = runeCount(written);
  const auto width = static_cast<std::size_t>(opts.width);
  if (length >= width) return;
  const std::size_t fill = width - length;
  // The '-' flag left-justifies with trailing spaces and wins over '0'.
  if (opts.minus) {
    out.append(fill, ' ');
    return;
  }
  // Shift what was written right and fill in front; zeros go after a sign or a 0x prefix.
  std::size_t lead = 0;
  // Zero fill applies only when the caller says the value is numeric; texts, characters and
  // booleans get blanks even under '0'.
  const bool zeros = opts.zero && zero_allowed;
  if (zeros) {
    if (!written.empty() && (written[0] == '-' || written[0] == '+' || written[0] == ' ')) lead = 1;
    // A 0x, 0X, 0b or 0o prefix also stays in front of the zeros: "-0x1f" at width 8 has lead 3
    // and fill 3 and becomes "-0x0001f".
    if (written.size() >= lead + 2 && written[lead] == '0' &&
        (written[lead + 1] == 'x' || written[lead + 1] == 'X' || written[lead + 1] == 'b' ||
         written[lead + 1] == 'o')) {
      lead += 2;
    }
  }
  const std::size_t old_size = out.size();
  // The buffer grows by fill bytes first; then the part after lead moves right by fill and the gap
  // is filled, so "42" at width 5 without '0' becomes "   42".
  out.append(fill, ' ');
  char* base = out.at(start);
  std::memmove(base + lead + fill, base + lead, old_size - start - lead);
  std::memset(base + lead, zeros ? '0' : ' ', fill);
}

// Writes a code point as UTF-8; invalid ones as U+FFFD.
void appendRune(Buffer& out, std::int64_t r) {
  // Negative values, values above U+10FFFF and surrogate halves all come out as U+FFFD.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  const auto c = static_cast<std::uint32_t>(r);
  // One to four bytes by the size of the code point: U+00E9 becomes 0xC3 0xA9, the lead byte
  // taking the bits above the low six.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t min = 0;
  // Lead bytes 0xC0, 0xC1 and those above 0xF4 start no valid sequence; ASCII bytes also return 0,
  // so both callers handle them before calling.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s counts as invalid.
  if (i + n > s.size()) return 0;
  // 0x7F >> n keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four.
  std::uint32_t c = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (a value below the least that needs n bytes, such as E0 80 80 for
  // zero), values above U+10FFFF and surrogates.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
}

// One byte as "\x" and two lowercase hex digits: 0x1B becomes "\x1b".
void appendEscapedByte(Buffer& out, unsigned char b) {
  out.append("\\x");
  out.push_back(kLowerHex[b >> 4]);
  out.push_back(kLowerHex[b & 0xF]);
}

// Escapes one ASCII byte inside a quoted text; returns false for bytes that stand as they are.
bool appendAsciiEscape(Buffer& out, unsigned char b, char quote) {
  switch (b) {
    case '\a':
      out.append("\\a");
      return true;
    case '\b':
      out.append("\\b");
      return true;
    case '\f':
      out.append("\\f");
      return true;
    case '\n':
      out.append("\\n");
      return true;
    case '\r':
      out.append("\\r");
      return true;
    case '\t':
      out.append("\\t");
      return true;
    case '\v':
      out.append("\\v");
      return true;
    case '\\':
      out.append("\\\\");
      return true;
    default:
      break;
  }
  // Only the enclosing quote character is escaped: a ' inside "%q" of a text stays as it is.
  if (b == static_cast<unsigned char>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
    return true;
  }
  // Remaining control bytes have no letter escape and become \x escapes; printable ASCII returns
  // false for the caller to copy.
  if (b < 0x20 || b == 0x7F) {
    appendEscapedByte(out, b);
    return true;
  }
  return false;
}

// A double-quoted text with escapes, as "%q" shows it.
void appendQuoted(Buffer& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!appendAsciiEscape(out, b, '"')) out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const std::size_t n = utf8Length(s, i);
    // A byte that starts no valid sequence is escaped alone and the scan resumes at the next byte;
    // valid multibyte characters are copied unescaped.
    if (n == 0) {
      appendEscapedByte(out, b);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

// A single-quoted character, as "%q" shows an integer.
void appendQuotedRune(Buffer& out, std::int64_t r) {
  out.push_back('\'');
  // ASCII values get the same escapes as texts, with ' as the quote, so 10 gives '\n'; anything
  // else goes through appendRune, so invalid code points show as U+FFFD.
  if (r >= 0 && r < 0x80) {
    if (!appendAsciiEscape(out, static_cast<unsigned char>(r), '\'')) {
      out.push_back(static_cast<char>(r));
    }
  } else {
    appendRune(out, r);
  }
  out.push_back('\'');
}

// Hex digits of a text's bytes.
void appendHexBytes(Buffer& out, std::string_view s, const Options& opts, bool upper) {
  const std::string_view digits = upper ? kUpperHex : kLowerHex;
  // Precision counts bytes, not digits: "%.1x" of "hi" gives "68".
  if (opts.precision >= 0 && static_cast<std::size_t>(opts.precision) < s.size()) {
    s = s.substr(0, static_cast<std::size_t>(opts.precision));
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    // With the space flag bytes are separated and '#' prefixes each one; without it '#' prefixes
    // only the first: "% #x" of "hi" gives "0x68 0x69", "%#x" gives "0x6869".
    if (opts.space && i > 0) out.push_back(' ');
    if (opts.sharp && (opts.space || i == 0)) out.append(upper ? "0X" : "0x");
    const auto b = static_cast<unsigned char>(s[i]);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
}

// An integer given as sign and magnitude, in a base, with the flags and precision of opts.
void appendInteger(Buffer& out, bool negative, std::uint64_t magnitude, int base, bool upper,
                   const Options& opts) {
  // The 64 binary digits of the largest magnitude fit; the p > digits check caps precision zeros
  // at the buffer's 72 characters.
  char digits[72];
  char* end = digits + sizeof(digits);
  char* p = end;
  const std::string_view set = upper ? kUpperHex : kLowerHex;
  // Zero with an explicit precision of 0 gets no digits, so "%.0d" of 0 prints only what the sign
  // flags add.
  if (magnitude == 0 && opts.precision != 0) *--p = '0';
  while (magnitude != 0) {
    *--p = set[magnitude % static_cast<unsigned>(base)];
    magnitude /= static_cast<unsigned>(base);
  }
  while (opts.precision > 0 && end - p < opts.precision && p > digits) *--p = '0';
  // The sign comes before any prefix, the order padFrom expects when it places zeros.
  if (negative) {
    out.push_back('-');
  } else if (opts.plus) {
    out.push_back('+');
  } else if (opts.space) {
    out.push_back(' ');
  }
  if (opts.sharp) {
    if (base == 16) out.append(upper ? "0X" : "0x");
    if (base == 2) out.append("0b");
    // Octal '#' adds a leading 0 only when the digits do not already start with one: "%#o" of 8
    // gives "010", and "%#.3o" of 8 also gives "010".
    if (base == 8 && (p == end || *p != '0')) out.push_back('0');
  }
  out.append(std::string_view(p, static_cast<std::size_t>(end - p)));
}

// Returns true when v was NaN or infinite and has been written; NaN ignores every sign flag.
bool appendNonFinite(Buffer& out, double v, const Options& opts) {
  if (std::isnan(v)) {
    out.append("NaN");
    return true;
  }
  if (std::isinf(v)) {
    // Positive infinity carries '+' unless the space flag is set without '+', which gives " Inf".
    out.append(v < 0 ? "-Inf" : (opts.plus ? "+Inf" : (opts.space ? " Inf" : "+Inf")));
    return true;
  }
  return false;
}

// The shortest form that reads back as the same number: plain digits for exponents from -4 to
// 20, otherwise d.ddde+XX, as the default form of a float.
void appendShortestFloat(Buffer& out, double v, const Options& opts, bool upper) {
  char sci[64];
  // Without a precision, to_chars gives the shortest digits that read back as v, e.g. 1234.5 as
  // "1.2345e+03".
  const auto r = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e_pos = text.find('e');
  const std::string_view mantissa = text.substr(0, e_pos);
  int exponent = 0;
  // The exponent's '+' is skipped because from_chars does not accept a leading plus sign.
  std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+' ? 1 : 0),
                  text.data() + text.size(), exponent);
  char digit_buf[32];
  std::size_t ndigits = 0;
  for (char c : mantissa) {
    // Digits without the point: "1.2345e+03" gives "12345" with exponent 3.
    if (c != '.') digit_buf[ndigits++] = c;
  }
  const std::string_view digits(digit_buf, ndigits);

  if (negative) {
    out.push_back('-');
  } else if (opts.plus) {
    out.push_back('+');
  } else if (opts.space) {
    out.push_back(' ');
  }
  // appendFloat calls this only when precision is -1, so eprec is 6 here: exponents from -4 to 5
  // print plainly, while 1e6 gives "1e+06" and 0.00001 gives "1e-05".
  const int eprec = opts.precision >= 0 ? opts.precision : 6;
  if (exponent < -4 || exponent >= eprec) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back(upper ? 'E' : 'e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits, as in "1e+06".
    if (magnitude < 10) out.push_back('0');
    out.appendInt(magnitude);
    return;
  }
  if (exponent < 0) {
    out.append("0.");
    // A small number gets "0." and (-exponent - 1) zeros before its digits: 0.001, exponent -3,
    // becomes "0.001".
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
    return;
  }
  const auto int_digits = static_cast<std::size_t>(exponent) + 1;
  // Whole numbers are padded with zeros up to exponent+1 digits, so 100 ("1e+02") becomes "100";
  // otherwise the point goes after exponent+1 digits, so 1234.5 stays "1234.5".
  if (digits.size() <= int_digits) {
    out.append(digits);
    out.append(int_digits - digits.size(), '0');
  } else {
    out.append(digits.substr(0, int_digits));
    out.push_back('.');
    out.append(digits.substr(int_digits));
  }
}

void appendFloat(Buffer& out, double v, char verb, const Options& opts) {
  if (appendNonFinite(out, v, opts)) return;
  const bool upper = verb == 'E' || verb == 'G' || verb == 'X';
  // 'v', 'g' and 'G' without precision take the shortest form; with a precision they use to_chars'
  // general format below.
  if ((verb == 'v' || verb == 'g' || verb == 'G') && opts.precision < 0) {
    appendShortestFloat(out, v, opts, upper);
    return;
  }
  // signbit keeps '+' and ' ' off negatives and off -0.0; the conversion below writes their '-'.
  if (!std::signbit(v)) {
    if (opts.plus) {
      out.push_back('+');
    } else if (opts.space) {
      out.push_back(' ');
    }
  }
  // The e and f forms default to 6 digits of precision: "%f" of 3.14159265 gives "3.141593".
  const int precision = opts.precision >= 0 ? opts.precision : 6;
  std::chars_format format = std::chars_format::fixed;
  switch (verb) {
    case 'e':
    case 'E':
      format = std::chars_format::scientific;
      break;
    case 'g':
    case 'G':
    case 'v':
      format = std::chars_format::general;
      break;
    case 'x':
    case 'X':
      format = std::chars_format::hex;
      break;
    default:
      break;
  }
  const std::size_t start = out.size();
  // At most 400 bytes are converted in place from dst, and the length committed is how far
  // to_chars wrote; when a fixed-format number does not fit, to_chars fails and nothing is
  // committed.
  char* dst = out.tail(400);
  if (format == std::chars_format::hex) {
    // Hex floats carry a 0x prefix in front of the digits.
    const bool negative = std::signbit(v);
    char* p = dst;
    // to_chars' hex format writes no 0x prefix, so the sign and prefix go in front of the
    // converted magnitude: 1.0 gives "0x1p+0".
    if (negative) *p++ = '-';
    *p++ = '0';
    *p++ = 'x';
    const auto r = opts.precision >= 0
                       ? std::to_chars(p, dst + 400, std::fabs(v), format, opts.precision)
                       : std::to_chars(p, dst + 400, std::fabs(v), format);
    out.commit(static_cast<std::size_t>(r.ptr - dst));
  } else {
    const auto r = std::to_chars(dst, dst + 400, v, format, precision);
    out.commit(r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - dst) : 0);
  }
  // Upper-case verbs raise every letter this call wrote, prefix and exponent included: "%X" of 1.0
  // gives "0X1P+0".
  if (upper) {
    for (std::size_t i = start; i < out.size(); ++i) {
      char& c = *out.at(i);
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
}

// Type names for the "%!verb(type=value)" and "%!(EXTRA ...)" markers; all three error kinds
// report "error".
std::string_view typeName(const Arg& arg) {
  switch (arg.kind) {
    case Arg::Kind::Text:
      return "string";
    case Arg::Kind::Int:
      return "int";
    case Arg::Kind::Uint:
      return "uint";
    case Arg::Kind::Float:
      return "float64";
    case Arg::Kind::Bool:
      return "bool";
    case Arg::Kind::Err:
    case Arg::Kind::Code:
    case Arg::Kind::StdCode:
      return "error";
    case Arg::Kind::Pointer:
      return "pointer";
  }
  return "?";
}

// The text of a value that prints as a text: a text itself or an error's message. Error codes
// are looked up into `scratch`.
std::string_view textOf(const Arg& arg, std::span<char> scratch) {
  switch (arg.kind) {
    case Arg::Kind::Text:
    case Arg::Kind::Err:
      return arg.text;
    case Arg::Kind::Code:
      return arg.code->message(scratch.data(), scratch.size());
    case Arg::Kind::StdCode: {
      // std::error_code has no buffer form; strerror_r gives the same text for system errors.
      if (arg.std_code->category() == std::system_category() ||
          arg.std_code->category() == std::generic_category()) {
        return ::strerror_r(arg.std_code->value(), scratch.data(), scratch.size());
      }
      // Codes of other categories print as the word "error".
      return "error";
    }
    default:
      // appendVerb calls this only for the text kinds; others give an empty view.
      return {};
  }
}

// Shows a value with a verb its kind does not take: "%d" of the text x gives "%!d(string=x)", the
// value printed as "%v" does.
void appendBadVerb(Buffer& out, std::string_view verb, const Arg& arg) {
  out.append("%!");
  out.append(verb);
  out.push_back('(');
  out.append(typeName(arg));
  out.push_back('=');
  AppendValue(out, arg);
  out.push_back(')');
}

// Formats one value for one verb.
void appendVerb(Buffer& out, std::string_view verb_text, const Options& opts, const Arg& arg) {
  // A multi-byte verb maps to '\0', which no case matches, so it ends in appendBadVerb with its
  // full text.
  const char verb = verb_text.size() == 1 ? verb_text[0] : '\0';
  const std::size_t start = out.size();
  // Decides whether padFrom may fill with zeros: set for integers, floats and pointers, cleared
  // again for the character forms.
  bool numeric = false;
  switch (arg.kind) {
    case Arg::Kind::Text:
    case Arg::Kind::Err:
    case Arg::Kind::Code:
    case Arg::Kind::StdCode: {
      // Room for an error code's message when textOf has to look it up.
      char scratch[256];
      std::string_view s = textOf(arg, scratch);
      switch (verb) {
        case 'v':
        case 's':
          // Precision cuts to that many code points, so a multibyte character is never split.
          if (opts.precision >= 0) s = firstRunes(s, static_cast<std::size_t>(opts.precision));
          out.append(s);
          break;
        case 'q':
          if (opts.precision >= 0) s = firstRunes(s, static_cast<std::size_t>(opts.precision));
          appendQuoted(out, s);
          break;
        case 'x':
        case 'X':
          appendHexBytes(out, s, opts, verb == 'X');
          break;
        default:
          appendBadVerb(out, verb_text, arg);
          return;
      }
      break;
    }
    case Arg::Kind::Int:
    case Arg::Kind::Uint: {
      const bool negative = arg.kind == Arg::Kind::Int && arg.i < 0;
      // 0 minus the unsigned cast of a negative gives its magnitude without signed overflow, so
      // INT64_MIN yields 9223372036854775808.
      const std::uint64_t magnitude = arg.kind == Arg::Kind::Uint
                                          ? arg.u
                                          : (negative ? 0 - static_cast<std::uint64_t>(arg.i)
                                                      : static_cast<std::uint64_t>(arg.i));
      // Unsigned values above U+10FFFF become -1, which appendRune turns into U+FFFD; signed
      // values pass as they are and are checked there.
      const std::int64_t as_rune = arg.kind == Arg::Kind::Uint
                                       ? (arg.u > 0x10FFFF ? -1 : static_cast<std::int64_t>(arg.u))
                                       : arg.i;
      numeric = true;
      switch (verb) {
        case 'v':
        case 'd':
          appendInteger(out, negative, magnitude, 10, false, opts);
          break;
        case 'b':
          appendInteger(out, negative, magnitude, 2, false, opts);
          break;
        case 'o':
          appendInteger(out, negative, magnitude, 8, false, opts);
          break;
        // "%O" always prints 0o after the sign and clears '#' so no second leading 0 is added: -8
        // gives "-0o10".
        case 'O': {
          Options prefixed = opts;
          prefixed.sharp = false;
          if (negative) out.push_back('-');
          out.append("0o");
          appendInteger(out, false, magnitude, 8, false, prefixed);
          break;
        }
        case 'x':
        case 'X':
          appendInteger(out, negative, magnitude, 16, verb == 'X', opts);
          break;
        case 'c':
          appendRune(out, as_rune);
          numeric = false;
          break;
        case 'q':
          appendQuotedRune(out, as_rune);
          numeric = false;
          break;
        case 'U': {
          out.append("U+");
          const std::size_t digits_at = out.size();
          // The sign is dropped and the digits are upper-case hex with no flags; fewer than four
          // are zero-filled on the left, so 0x41 gives "U+0041".
          appendInteger(out, false, magnitude, 16, true, Options{});
          const std::size_t written = out.size() - digits_at;
          if (written < 4) {
            // At least four hex digits.
            const std::size_t fill = 4 - written;
            out.append(fill, '0');
            char* base = out.at(digits_at);
            std::memmove(base + fill, base, written);
            std::memset(base, '0', fill);
          }
          numeric = false;
          break;
        }
        default:
          appendBadVerb(out, verb_text, arg);
          return;
      }
      break;
    }
    case Arg::Kind::Float:
      switch (verb) {
        case 'v':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'x':
        case 'X':
          appendFloat(out, arg.f, verb, opts);
          numeric = true;
          break;
        default:
          appendBadVerb(out, verb_text, arg);
          return;
      }
      break;
    case Arg::Kind::Bool:
      if (verb != 'v' && verb != 't') {
        appendBadVerb(out, verb_text, arg);
        return;
      }
      out.append(arg.b ? "true" : "false");
      break;
    case Arg::Kind::Pointer: {
      const auto address = reinterpret_cast<std::uintptr_t>(arg.p);
      switch (verb) {
        case 'v':
          // A null pointer under "%v" prints "<nil>"; any other falls through to "%p", which
          // always adds the 0x prefix.
          if (address == 0) {
            out.append("<nil>");
            break;
          }
          [[fallthrough]];
        case 'p': {
          Options hex = opts;
          hex.sharp = true;
          appendInteger(out, false, address, 16, false, hex);
          break;
        }
        case 'x':
        case 'X':
          appendInteger(out, false, address, 16, verb == 'X', opts);
          break;
        case 'd':
          appendInteger(out, false, address, 10, false, opts);
          break;
        default:
          appendBadVerb(out, verb_text, arg);
          return;
      }
      numeric = true;
      break;
    }
  }
  // Padding covers everything written for this value; the appendBadVerb branches return earlier
  // and are never padded.
  padFrom(out, start, opts, numeric);
}

void appendJoined(Buffer& out, std::span<const Arg> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A blank goes only between two neighbours for which isText is false; a text value joins its
    // neighbours with no separator.
    if (i > 0 && !args[i].isText() && !args[i - 1].isText()) out.push_back(' ');
    AppendValue(out, args[i]);
  }
}

// Reads a decimal number at templ[i]; returns -1 when there is none.
int readNumber(std::string_view templ, std::size_t& i) {
  if (i >= templ.size() || templ[i] < '0' || templ[i] > '9') return -1;
  int n = 0;
  while (i < templ.size() && templ[i] >= '0' && templ[i] <= '9') {
    // Digits past the cap are still consumed but no longer added, so n stays at most 9999999 and
    // cannot overflow.
    if (n < 1000000) n = n * 10 + (templ[i] - '0');
    ++i;
  }
  return n;
}

// A "*" width or precision takes an integer value.
bool takeStar(std::span<const Arg> args, std::size_t& next, int& into) {
  if (next >= args.size()) return false;
  // The value is consumed even when it is rejected, so the next placeholder takes the one after
  // it.
  const Arg& a = args[next++];
  // Only integers within plus or minus one million are taken; any other kind or size returns false
  // and leaves into unchanged.
  if (a.kind == Arg::Kind::Int && a.i >= -1000000 && a.i <= 1000000) {
    into = static_cast<int>(a.i);
    return true;
  }
  if (a.kind == Arg::Kind::Uint && a.u <= 1000000) {
    into = static_cast<int>(a.u);
    return true;
  }
  return false;
}

void appendFormatted(Buffer& out, std::string_view templ, std::span<const Arg> args) {
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < templ.size()) {
    const std::size_t percent = templ.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(templ.substr(i));
      break;
    }
    out.append(templ.substr(i, percent - i));
    i = percent + 1;

    Options opts;
    // Flags may come in any order and repeat; the first other character ends them.
    for (; i < templ.size(); ++i) {
      const char c = templ[i];
      if (c == '+') {
        opts.plus = true;
      } else if (c == '-') {
        opts.minus = true;
      } else if (c == '#') {
        opts.sharp = true;
      } else if (c == ' ') {
        opts.space = true;
      } else if (c == '0') {
        opts.zero = true;
      } else {
        break;
      }
    }
    if (i < templ.size() && templ[i] == '*') {
      ++i;
      if (!takeStar(args, next, opts.width)) out.append("%!(BADWIDTH)");
      // A negative star width means left-justify at its absolute size: "%*d" with -5 pads to 5 on
      // the right.
      if (opts.width < 0) {
        opts.minus = true;
        opts.width = -opts.width;
      }
    } else {
      // readNumber gives -1 when no digits follow, meaning no width.
      opts.width = readNumber(templ, i);
    }
    if (i < templ.size() && templ[i] == '.') {
      ++i;
      if (i < templ.size() && templ[i] == '*') {
        ++i;
        // A missing, non-integer or negative precision value is reported and ignored.
        if (!takeStar(args, next, opts.precision) || opts.precision < 0) {
          out.append("%!(BADPREC)");
          opts.precision = -1;
        }
      } else {
        opts.precision = readNumber(templ, i);
        // A '.' with no digits means precision 0.
        if (opts.precision < 0) opts.precision = 0;
      }
    }
    // A template ending inside a placeholder, such as "a %-", writes NOVERB and stops.
    if (i >= templ.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    // The verb is one character, which may take several bytes.
    std::size_t verb_length = 1;
    if (static_cast<unsigned char>(templ[i]) >= 0x80) {
      verb_length = utf8Length(templ, i);
      // An invalid byte becomes a one-byte verb, which no case in appendVerb matches, so it is
      // reported as a bad verb.
      if (verb_length == 0) verb_length = 1;
    }
    const std::string_view verb = templ.substr(i, verb_length);
    i += verb_length;
    // "%%" writes a percent sign and takes no value.
    if (verb == "%") {
      out.push_back('%');
      continue;
    }
    // When the values run out the placeholder shows as a marker such as "%!d(MISSING)", and
    // parsing goes on.
    if (next >= args.size()) {
      out.append("%!");
      out.append(verb);
      out.append("(MISSING)");
      continue;
    }
    appendVerb(out, verb, opts, args[next++]);
  }
  // Unused values are listed after the text: template "x" with two Int values 1 and 2 gives
  // "x%!(EXTRA int=1, int=2)".
  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      out.append(typeName(args[k]));
      out.push_back('=');
      AppendValue(out, args[k]);
    }
    out.push_back(')');
  }
}

}  // namespace

// The default form is "%v" with no flags, width or precision.
void AppendValue(Buffer& out, const Arg& arg) { appendVerb(out, "v", Options{}, arg); }

void AppendMessage(Buffer& out, std::string_view templ, std::span<const Arg> args) {
  // With no values the template is copied literally: "%d" and "%%" stay as written.
  if (args.empty()) {
    out.append(templ);
  } else if (!templ.empty()) {
    appendFormatted(out, templ, args);
  } else {
    // An empty template with values joins them in their default forms.
    appendJoined(out, args);
  }
}

}  // namespace gw::logging::core
